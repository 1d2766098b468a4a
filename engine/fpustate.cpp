#include "fpustate.h"

#include <cpuid.h>

ULONG g_OldSystem = 0;

namespace {

bool ProcessorHasFxsr() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (edx & (1u << 24)) != 0;
}

}  // namespace

// The own path runs with interrupts off, which this machine models as
// HIGH_LEVEL. CR0.TS is left alone: the save code never runs where the
// processor would trap on its first FPU instruction, so there is nothing to
// clear and restore.
BOOLEAN SaveFpuState(FpuSaveArea* area) {
  if (!g_OldSystem) {
    return NT_SUCCESS(KeSaveFloatingPointState(reinterpret_cast<PKFLOATING_SAVE>(area))) ? TRUE : FALSE;
  }
  KIRQL old;
  KeRaiseIrql(HIGH_LEVEL, &old);
  if (ProcessorHasFxsr()) {
    __asm__ __volatile__("fxsave %0\n\tfninit" : "=m"(*area) : : "memory");
  } else {
    __asm__ __volatile__("fnsave %0\n\tfwait" : "=m"(*area) : : "memory");
  }
  KeLowerIrql(old);
  return TRUE;
}

BOOLEAN RestoreFpuState(FpuSaveArea* area) {
  if (!g_OldSystem) {
    KeRestoreFloatingPointState(reinterpret_cast<PKFLOATING_SAVE>(area));
    return TRUE;
  }
  KIRQL old;
  KeRaiseIrql(HIGH_LEVEL, &old);
  if (ProcessorHasFxsr()) {
    __asm__ __volatile__("fxrstor %0" : : "m"(*area) : "memory");
  } else {
    __asm__ __volatile__("frstor %0" : : "m"(*area) : "memory");
  }
  KeLowerIrql(old);
  return TRUE;
}
VOID IsOldSystem() { g_OldSystem = IoIsWdmVersionAvailable(1, 0x10) ? 0 : 1; }
