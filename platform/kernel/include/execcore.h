// The part of the running execution state that the kernel's quickest checks
// read inline (the IRQL verifier, a synchronisation point that has nothing to
// do above PASSIVE/APC level, a spin lock taken at DISPATCH_LEVEL). The
// scheduler keeps the rest of the state.
#pragma once

#include "ntdef.h"

namespace plat {

struct ExecCore {
  KIRQL irql = PASSIVE_LEVEL;
  bool isDpc = false;
  bool freeMode = false;  // its machine runs contexts on real threads
  int spinLocks = 0;      // held now
};

// The calling thread's execution state; null off the machine. The program
// that holds the platform defines it, and the driver module, loaded into that
// program, reads it there: the initial-exec model makes that one load.
extern constinit thread_local ExecCore* t_exec [[gnu::tls_model("initial-exec")]];

}  // namespace plat
