// Executive services: pool and debug output. (Fast mutexes, timer resolution
// and bug checks are in ke.h.)
#pragma once

#include "ntdef.h"

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);  // tag "None"
VOID ExFreePool(PVOID P);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);  // a tag other than the block's is a verifier failure

// UserMode while the calling context serves a request that an application
// made (an IRP sent from user mode, dispatched in the application's
// thread), else KernelMode: system threads, work items, DPCs.
KPROCESSOR_MODE ExGetPreviousMode(VOID);

namespace plat {
// The application's side of a request: while it lives, the calling context
// is in the application's thread inside the kernel, so ExGetPreviousMode
// answers UserMode there. Scopes nest.
class UserRequestScope {
 public:
  UserRequestScope();
  ~UserRequestScope();
  UserRequestScope(const UserRequestScope&) = delete;
  UserRequestScope& operator=(const UserRequestScope&) = delete;

 private:
  KPROCESSOR_MODE before_;
};
}  // namespace plat

// Captured in the machine's debug log with the name of the calling context
// (formats as in rtl.h). Returns STATUS_SUCCESS.
ULONG DbgPrint(PCSTR Format, ...);
#define KdPrint(_x_) DbgPrint _x_
