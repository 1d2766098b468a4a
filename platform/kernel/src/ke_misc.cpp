// Floating-point state brackets, bug checks and breakpoints.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "sched_state.h"

using plat::CurrentExec;
using plat::ExecState;
using plat::Verifier;

NTSTATUS KeSaveFloatingPointState(PKFLOATING_SAVE save) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSaveFloatingPointState");
  ExecState& e = CurrentExec();
  *save = KFLOATING_SAVE{};
  e.fpSaves.push_back(save);
  return STATUS_SUCCESS;
}

NTSTATUS KeRestoreFloatingPointState(PKFLOATING_SAVE save) {
  ExecState& e = CurrentExec();
  if (e.fpSaves.empty() || e.fpSaves.back() != save) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "KeRestoreFloatingPointState(%p) without a matching KeSaveFloatingPointState (%d saved)",
                  (void*)save, (int)e.fpSaves.size());
    Verifier("floating point", text);
  }
  e.fpSaves.pop_back();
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
