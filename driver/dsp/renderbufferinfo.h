// IRenderBufferInfo: how a link of the render chain shows the ring it
// writes, so that the capture side can read what the driver plays.
#pragma once

#include "portcls.h"

// {4896880A-4973-409C-8D63-9FCCBD9683B5}
inline constexpr GUID IID_IRenderBufferInfo = {0x4896880A, 0x4973, 0x409C, {0x8D, 0x63, 0x9F, 0xCC, 0xBD, 0x96, 0x83, 0xB5}};

struct IRenderBufferInfo : IUnknown {
  // Exactly the 18-byte WAVEFORMATEX is written to `format`.
  STDMETHOD(GetBufferInfo)(BYTE** address, ULONG* bytes, WAVEFORMATEX* format) PURE;
  STDMETHOD(GetWritePosition)(ULONG* offset) PURE;
};
