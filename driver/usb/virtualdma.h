// The device's DMA channels as the wave streams see them. The device has no
// DMA: a virtual channel is a cyclic buffer whose every copy is also handed
// to a logical stream of an isochronous stream object, and whose position
// comes from that stream's clock. A wave stream asks for one with a
// DmaChannelRequest through IAdapterCommon::OpenDmaChannel.
#pragma once

#include "isostream.h"
#include "ksmedia.h"
#include "portcls.h"

inline constexpr GUID IID_IVirtualDmaStream = {0xF5E81E58, 0x7348, 0x4876, {0x9C, 0x70, 0x3D, 0xF3, 0xBA, 0xBA, 0x60, 0xBA}};

// Channel numbers of a family; the number is also the logical stream.
enum : ULONG {
  DmaChannelPcm = 0,
  DmaChannelCapture = 1,
  DmaChannelSecond = 2,
  kDmaChannelCount = 3,
};

struct DmaChannelRequest {
  ULONG FilterPair;        // 0: pair AA; 1: pair AB (no family serves it)
  ULONG Capture;           // non-zero selects channel 1
  ULONG SecondStream;      // non-zero (capture 0) selects channel 2; Start prefills 30 ms of silence
  RateChangeCallback* Callback;  // optional
  WAVEFORMATEX Format;     // 20 bytes copied, cbSize included
};

struct IVirtualDmaStream : IUnknown {
  STDMETHOD(Open)() PURE;
  STDMETHOD(SetFormatAndStart)(PWAVEFORMATEX format, UCHAR capture, UCHAR secondStream, RateChangeCallback* callback) PURE;
  STDMETHOD(Close)() PURE;
  STDMETHOD(Start)() PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Reserved6)() PURE;
  STDMETHOD(Reserved7)() PURE;
  STDMETHOD(Reserved8)() PURE;
  STDMETHOD(StoreFormat)(PWAVEFORMATEX format) PURE;
  STDMETHOD_(ULONG, GetPosition)() PURE;
  STDMETHOD(SetWritePosition)(ULONG bytes) PURE;
  STDMETHOD(SetState)(ULONG devicePowerState) PURE;
};
typedef IVirtualDmaStream* PVIRTUALDMASTREAM;
