// The links of the render chain, which carries the engine's output to the
// device: each link is an IRenderEndpoint that the link before it opens and
// attaches to, a provider of the data it produced (IRenderProvider), a
// consumer of its predecessor's data (IRenderConsumer), or a cyclic buffer
// others may read (IRenderBufferInfo, which the capture side reads too).
// They sit with the encoder streams, the links the chain holds between the
// engine's endpoint and the device's, so that the filters above and the
// streams here share them. Slot order is the contract.
#pragma once

#include "engineapi.h"  // first: the engine's headers over PortCls's IUnknown
#include "audionode.h"
#include "renderbufferinfo.h"
#include "stdunk.h"

// {8E37B365-9801-487D-824A-45A64ECA04BE}
inline constexpr GUID IID_IRenderEndpoint = {0x8E37B365, 0x9801, 0x487D, {0x82, 0x4A, 0x45, 0xA6, 0x4E, 0xCA, 0x04, 0xBE}};

struct IRenderEndpoint : IUnknown {
  STDMETHOD(Open)(const WAVEFORMATEX* format) PURE;
  STDMETHOD(Close)() PURE;
  STDMETHOD(Attach)(REFIID iid, IAudioNode* node) PURE;
  // Kind 1: the device power state in *value.
  STDMETHOD(SetState)(ULONG kind, ULONG* value) PURE;
};

// {6F80FF3E-6A30-4409-8456-E46C2CB4BEDD}
inline constexpr GUID IID_IRenderProvider = {0x6F80FF3E, 0x6A30, 0x4409, {0x84, 0x56, 0xE4, 0x6C, 0x2C, 0xB4, 0xBE, 0xDD}};
// {57F44E55-E64A-475D-BDDC-C58A29CCE72F}
inline constexpr GUID IID_IRenderConsumer = {0x57F44E55, 0xE64A, 0x475D, {0xBD, 0xDC, 0xC5, 0x8A, 0x29, 0xCC, 0xE7, 0x2F}};

struct IRenderProvider : IUnknown {
  // What was produced since the last call, as at most two spans of a cyclic
  // buffer; an empty second span has 0 bytes.
  STDMETHOD(GetData)(BYTE** first, ULONG* firstBytes, BYTE** second, ULONG* secondBytes) PURE;
};

struct IRenderConsumer : IUnknown {
  // One provider at a time; null removes the one held.
  STDMETHOD(SetProvider)(IRenderProvider* provider) PURE;
};

// The size both buffered links use: 512 frames for every whole 11025 Hz of
// the rate (512 frames below 11025 Hz).
inline ULONG RenderChainBufferBytes(ULONG frameBytes, ULONG rate) {
  const ULONG steps = rate >= 11025 ? rate / 11025 : 1;
  return frameBytes * 512 * steps;
}
