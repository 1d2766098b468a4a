// The render-to-capture loopback: the render stream writes what it actually
// sent, indexed by USB frame number; a capture stream of the same device
// reads the millisecond that matches its own packets and mixes it into, or
// puts it in place of, what it recorded.
#pragma once

#include "ksmedia.h"
#include "portcls.h"

inline constexpr GUID IID_ILoopbackWriter = {0xA7C92A47, 0x43ED, 0x437B, {0xB2, 0x5B, 0xF8, 0xCE, 0x75, 0x08, 0x9A, 0x74}};
inline constexpr GUID IID_ILoopbackReader = {0xC347791C, 0xEC84, 0x4C22, {0x80, 0xE0, 0x88, 0x23, 0x2F, 0xB2, 0x5C, 0x59}};

struct ILoopbackWriter : IUnknown {
  STDMETHOD(Init)(ULONG bytesPer10Ms) PURE;
  STDMETHOD(SetFormat)(WAVEFORMATEX format) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(ResetAgain)() PURE;  // the same operation in a second slot
  STDMETHOD(Write)(ULONGLONG startFrame, ULONG bytes, PVOID data) PURE;
};

// Read modes.
enum : ULONG {
  LoopbackReadLeftFromRight = 1,  // any mode but 2 and 3: left takes the source's second sample
  LoopbackReadMix = 2,
  LoopbackReadCopy = 3,
};

struct ILoopbackReader : IUnknown {
  STDMETHOD(SetFormat)(WAVEFORMATEX format) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(ResetAgain)() PURE;
  // Gains are Q12 (4096 = 1.0).
  STDMETHOD(Read)(ULONGLONG frame, ULONG mode, ULONG bytes, PVOID destination, PSHORT leftGain, PSHORT rightGain) PURE;
};

// Creates a loopback buffer aggregated under `outer` (the render stream) and
// returns its inner unknown with one reference. Pool tag "WAVC".
NTSTATUS CreateLoopbackBuffer(PUNKNOWN outer, PUNKNOWN* inner);
