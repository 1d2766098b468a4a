// The floating-point bracket of the engine's service pass: the system's save
// call, or on systems older than WDM 1.10 the engine's own FXSAVE/FNSAVE.
#pragma once

#include "wdm.h"

// 528 bytes inside the engine object: room for a 512-byte FXSAVE image.
struct FpuSaveArea {
  alignas(16) UCHAR Bytes[528];
};
static_assert(sizeof(FpuSaveArea) == 528, "the engine object's save area");
static_assert(sizeof(KFLOATING_SAVE) <= sizeof(FpuSaveArea), "the system's save record must fit the area");

// Driver-wide: 1 when the system is older than WDM 1.10 and the engine saves
// the state itself. Set by IsOldSystem, which the engine base constructor runs.
extern ULONG g_OldSystem;

// Sets g_OldSystem from IoIsWdmVersionAvailable(1, 0x10).
VOID IsOldSystem();

// The own path is the processor's save sequence (CR0.TS cleared around it,
// FXSAVE or FNSAVE by the processor's FXSR bit), the same one the driver's
// bracket runs. Driver-wide: CR0 as the last own-path save found it. One saver at a time
// (the engine's service spin lock sees to that).
extern ULONG g_SavedCr0;

// 1 when the state is saved, 0 when the system refused (skip the float work).
BOOLEAN SaveFpuState(FpuSaveArea* area);
// Always 1.
BOOLEAN RestoreFpuState(FpuSaveArea* area);
