#include "eventarray.h"

#include "alignednew.h"

#if defined(__i386__)
static_assert(sizeof(KEVENT) == 16, "an event is a 16-byte engine block on the 32-bit target");
#endif

VOID ClearEventArray(EngineEventArray* array) {
  for (ULONG i = 0; i < kEngineEventCount; ++i) array->Events[i] = nullptr;
}

BOOLEAN CreateEventArray(EngineEventArray* array) {
  for (ULONG i = 0; i < kEngineEventCount; ++i) {
    PKEVENT event = static_cast<PKEVENT>(AlignedNew(sizeof(KEVENT)));
    if (event == nullptr) return FALSE;
    KeInitializeEvent(event, NotificationEvent, TRUE);
    array->Events[i] = event;
  }
  return TRUE;
}

VOID FreeEventArray(EngineEventArray* array) {
  // Cleared as it goes, so a second free (or a free after a partial create)
  // never touches a block twice.
  for (ULONG i = 0; i < kEngineEventCount; ++i) {
    if (array->Events[i] != nullptr) AlignedDelete(array->Events[i]);
    array->Events[i] = nullptr;
  }
}

VOID SetEngineEvent(EngineEventArray* array, ULONG index) { KeSetEvent(array->Events[index], 0, FALSE); }

VOID ClearEngineEvent(EngineEventArray* array, ULONG index) { KeClearEvent(array->Events[index]); }

NTSTATUS WaitEventArrayEntry(EngineEventArray* array, ULONG index) {
  return KeWaitForSingleObject(array->Events[index], Executive, KernelMode, TRUE, nullptr);
}
