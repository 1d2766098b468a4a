// Executive services: pool and debug output. (Fast mutexes, timer resolution
// and bug checks are in ke.h.)
#pragma once

#include "ntdef.h"

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);  // tag "None"
VOID ExFreePool(PVOID P);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);  // a tag other than the block's is a verifier failure

// Captured in the machine's debug log with the name of the calling context
// (formats as in rtl.h). Returns STATUS_SUCCESS.
ULONG DbgPrint(PCSTR Format, ...);
#define KdPrint(_x_) DbgPrint _x_
