// The loopback buffer is not in this build yet: a render stream whose family
// asks for one fails its Init with this status instead of running without it.
#include "loopback.h"

NTSTATUS CreateLoopbackBuffer(PUNKNOWN, PUNKNOWN* inner) {
  if (inner) *inner = nullptr;
  return STATUS_NOT_IMPLEMENTED;
}
