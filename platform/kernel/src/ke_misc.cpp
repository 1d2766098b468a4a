// Floating-point state brackets, bug checks, breakpoints and the previous mode.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "ex.h"
#include "sched_state.h"

using plat::CurrentExec;
using plat::ExecState;
using plat::Verifier;

// Saves nest: fpTop is the newest save area and fpBelow stacks the older ones. After saving A and
// then B, fpTop is B, fpBelow holds A and fpSaved is 2. The area is zeroed and its address is what
// the restore matches.
NTSTATUS plat::SaveFloatingPointStateChecked(PKFLOATING_SAVE save) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSaveFloatingPointState");
  ExecState& e = CurrentExec();
  *save = KFLOATING_SAVE{};
  if (e.fpSaved) e.fpBelow.push_back(e.fpTop);
  e.fpTop = save;
  ++e.fpSaved;
  return STATUS_SUCCESS;
}

NTSTATUS plat::RestoreFloatingPointStateChecked(PKFLOATING_SAVE save) {
  ExecState& e = CurrentExec();
  // Only the innermost save may be restored. The count is tested too, because after the last
  // restore fpTop is null and would match a null argument.
  if (e.fpSaved == 0 || e.fpTop != save) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "KeRestoreFloatingPointState(%p) without a matching KeSaveFloatingPointState (%d saved)",
                  (void*)save, e.fpSaved);
    Verifier("floating point", text);
  }
  // fpBelow holds one entry fewer than fpSaved, so a non-zero count after the decrement guarantees
  // that back() exists.
  if (--e.fpSaved) {
    e.fpTop = e.fpBelow.back();
    e.fpBelow.pop_back();
  } else {
    e.fpTop = nullptr;
  }
  return STATUS_SUCCESS;
}

VOID KeBugCheckEx(ULONG bugCheckCode, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  char text[160];
  std::snprintf(text, sizeof text, "KeBugCheckEx(0x%08" PRIX32 ", 0x%" PRIXPTR ", 0x%" PRIXPTR ", 0x%" PRIXPTR ", 0x%" PRIXPTR ")",
                (uint32_t)bugCheckCode, (uintptr_t)p1, (uintptr_t)p2, (uintptr_t)p3, (uintptr_t)p4);
  Verifier("bug check", text);
}

VOID KeBugCheck(ULONG bugCheckCode) { KeBugCheckEx(bugCheckCode, 0, 0, 0, 0); }

VOID DbgBreakPoint() { Verifier("DbgBreakPoint", "DbgBreakPoint reached"); }

// A thread without an execution state counts as a kernel-mode caller.
KPROCESSOR_MODE ExGetPreviousMode(VOID) {
  const plat::ExecCore* e = plat::t_exec;
  return e ? e->previousMode : KPROCESSOR_MODE(KernelMode);
}

// Off the machine there is no request to serve: the scope changes nothing.
plat::UserRequestScope::UserRequestScope() : before_(ExGetPreviousMode()) {
  if (plat::t_exec) plat::t_exec->previousMode = UserMode;
}

// Puts back the mode found at construction, so nested scopes unwind correctly.
plat::UserRequestScope::~UserRequestScope() {
  if (plat::t_exec) plat::t_exec->previousMode = before_;
}
