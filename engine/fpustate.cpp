#include "fpustate.h"

#include "processor.h"

ULONG g_OldSystem = 0;
ULONG g_SavedCr0 = 0;

BOOLEAN SaveFpuState(FpuSaveArea* area) {
  if (!g_OldSystem) {
    return NT_SUCCESS(KeSaveFloatingPointState(reinterpret_cast<PKFLOATING_SAVE>(area))) ? TRUE : FALSE;
  }
  PlatSaveFpuImage(area->Bytes, &g_SavedCr0);
  return TRUE;
}

BOOLEAN RestoreFpuState(FpuSaveArea* area) {
  if (!g_OldSystem) {
    KeRestoreFloatingPointState(reinterpret_cast<PKFLOATING_SAVE>(area));
    return TRUE;
  }
  PlatRestoreFpuImage(area->Bytes, g_SavedCr0);
  return TRUE;
}

VOID IsOldSystem() { g_OldSystem = IoIsWdmVersionAvailable(1, 0x10) ? 0 : 1; }
