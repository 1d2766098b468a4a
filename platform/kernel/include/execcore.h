// The part of the running execution state that the kernel's quickest checks
// read inline (the IRQL verifier, a synchronisation point that has nothing to
// do above PASSIVE/APC level, spin locks, an event set from a DPC, a
// floating-point bracket). The
// scheduler keeps the rest of the state.
#pragma once

#include "ntdef.h"

struct _KFLOATING_SAVE;

namespace plat {

struct ExecCore {
  KIRQL irql = PASSIVE_LEVEL;
  bool isDpc = false;
  bool freeMode = false;  // its machine runs contexts on real threads
  bool chargesCalls = false;  // timing fidelity charges each synchronisation point's CPU time
  int spinLocks = 0;          // held now
  int fpSaved = 0;            // FPU states saved now and not yet restored
  _KFLOATING_SAVE* fpTop = nullptr;  // the latest of them; the scheduler keeps the others
  // ExGetPreviousMode: UserMode (1) while the context serves a request an
  // application made from user mode, else KernelMode (0).
  KPROCESSOR_MODE previousMode = 0;
};

// The calling thread's execution state; null off the machine. The program
// that holds the platform defines it, and the driver module, loaded into that
// program, reads it there: the initial-exec model makes that one load.
extern constinit thread_local ExecCore* t_exec [[gnu::tls_model("initial-exec")]];

}  // namespace plat
