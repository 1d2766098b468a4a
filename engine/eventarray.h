// The engine's three notification events: 0 brackets the service pass, 1 and
// 2 are used by the output processing around the key shift and the voice
// effect. Each event is an engine block of its own.
#pragma once

#include "wdm.h"

inline constexpr ULONG kEngineEventCount = 3;

struct EngineEventArray {
  PKEVENT Events[kEngineEventCount];
};

VOID ClearEventArray(EngineEventArray* array);
// 1 when all three exist (signalled). 0 at the first allocation failure; the
// events made so far stay in the array for FreeEventArray.
BOOLEAN CreateEventArray(EngineEventArray* array);
VOID FreeEventArray(EngineEventArray* array);  // leaves the array cleared

VOID SetEngineEvent(EngineEventArray* array, ULONG index);
VOID ClearEngineEvent(EngineEventArray* array, ULONG index);
// PASSIVE_LEVEL only: waits without a time-out.
NTSTATUS WaitEventArrayEntry(EngineEventArray* array, ULONG index);
