// The OS code that several parts of the driver branch on, the PortCls
// version probe, and the cached OS information record.
#pragma once

#include "portcls.h"

// 1 WDM 6.0, 2 WDM 1.20, 3 WDM 1.10, 4 WDM 1.05, 5 WDM 1.00, 6 a PortCls
// whose wave-cyclic port has no IPortEvents; -1 when no probe held (the
// probes then run again on the next call).
#define OS_CODE_UNKNOWN (-1)
LONG GetOsCode();

// The cached code as it stands, without probing (-1 until known).
LONG PeekOsCode();

// GetVersion of the wave-cyclic port's IPortClsVersion; 0 when unavailable.
ULONG GetPortClsVersion();

typedef struct _OsInfo {
  LONG OsCode;
  ULONG UpdateLevel;  // 0..3 on the oldest systems, else 0
  ULONG PortClsVersion;
} OsInfo, *POsInfo;

// Filled by the first call; later calls return the same record.
const OsInfo* GetOsInfo();

// Opens an absolute registry key for reading; with an empty value name the
// open itself is the answer. Otherwise copies at most `bufferSize` bytes of
// the value's data.
NTSTATUS ReadRegistryValue(PCWSTR keyPath, PCWSTR valueName, PVOID buffer, ULONG bufferSize);

// A new load of the driver starts with empty caches; a test that loads the
// driver again into the same process calls this first.
void ResetOsCodeCache();
