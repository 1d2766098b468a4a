// The OS code that several parts of the driver branch on, the PortCls
// version probe, and the cached OS information record.
#pragma once

#include "portcls.h"
#include "testseam.h"

// The system the driver takes itself to run on, from the probes: the
// newest WDM version available, or a PortCls whose wave-cyclic port has no
// IPortEvents. Unknown when no probe held (the probes then run again on the
// next call).
enum OsCodeId : LONG {
  OsCodeUnknown = -1,
  OsCodeVista = 1,  // WDM 6.0
  OsCodeXp = 2,     // WDM 1.20
  OsCode2000 = 3,   // WDM 1.10
  OsCodeMe = 4,     // WDM 1.05
  OsCode98Se = 5,   // WDM 1.00
  OsCode98 = 6,     // no IPortEvents
};
#define OS_CODE_UNKNOWN (-1)

// How the driver meets one system.
enum class OsNonPcm { Never, Always, PortClsAbove3, WithUpdate };
struct OsTraits {
  LONG Code;
  // The PCM render pin takes one stream, and its close is tracked.
  BOOLEAN OnePcmRenderStream;
  // The PCM render pin offers the stereo ranges only.
  BOOLEAN StereoPcmRenderOnly;
  // PCM render goes straight to the DAC node, without the engine's nodes.
  BOOLEAN DirectRenderPath;
  // Six channels are front, centre, LFE and the side pair; the valid bits
  // of a proposed format follow its container.
  BOOLEAN SideSurroundSix;
  // The S/PDIF paths of the topology carry their switch and selector nodes.
  BOOLEAN SpdifRouteNodes;
  // The first 8-channel PCM stream gets the engine's multichannel voice.
  BOOLEAN MultichannelVoice;
  // A surprise removal powers the miniports down before PortCls sees it.
  BOOLEAN PowerDownOnSurpriseRemoval;
  // The floating-point state is saved by the driver's own path.
  BOOLEAN OwnFpuSave;
  OsNonPcm NonPcm;
};

// The row of `code`; an unknown code has a row of its own.
const OsTraits& OsTraitsOf(LONG code);
// The row of GetOsCode().
const OsTraits& GetOsTraits();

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

// What one load of the driver has found out; a new load starts with it
// empty (the system loads the driver image afresh).
struct OsCodeCache {
  LONG OsCode = OS_CODE_UNKNOWN;
  OsInfo Info = {OS_CODE_UNKNOWN, 0, 0};
  bool InfoFilled = false;
};
extern OsCodeCache g_OsCodeCache;
// The empty cache of a fresh load is its built-in: a test that loads the
// driver puts it back, as the next load of the image would find it.
extern plat::TestSeam<OsCodeCache> g_OsCodeCacheSeam;
