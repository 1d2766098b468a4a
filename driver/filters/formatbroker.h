// CFormatBroker: the meeting point of the render and the capture path. The
// hardware render stream registers the ring it writes; the capture engine
// reads the played signal from it (wave out as record source, stereo mix)
// and is told through its callback when the render format or the record
// mode changes. One broker per main filter pair, kept in the miniport's
// m_pFormatBroker.
#pragma once

#include "renderbufferinfo.h"
#include "stdunk.h"

inline constexpr ULONG kFormatBrokerTag = MakeTag("PHCP");

// Called with the render format when the mode or the render stream changes.
typedef VOID (*PFNFORMATBROKERCALLBACK)(PVOID context, const WAVEFORMATEX* renderFormat);

class CFormatBroker : public CPoolAllocated {
 public:
  // Allocated with new (NonPagedPool, kFormatBrokerTag).
  CFormatBroker();

  // The render stream's Open: STATUS_UNSUCCESSFUL while another is
  // registered. Its ring is read until UnregisterRenderInfo, which the
  // render stream calls before its ring goes away.
  NTSTATUS RegisterRenderInfo(IRenderBufferInfo* renderInfo);
  NTSTATUS UnregisterRenderInfo();

  // 1: the loopback record source is active; 0: it is not.
  VOID SetMode(UCHAR mode);
  UCHAR GetMode() const { return m_Mode; }

  // Stores or (null) clears the callback; with a callback the render
  // format is copied to `format` when it is given.
  VOID SetCallback(PFNFORMATBROKERCALLBACK callback, PVOID context, WAVEFORMATEX* format);

  // Up to *bytes / 4 frames of 16-bit stereo render output into
  // `destination` (mix: added to what is there, clamped), *bytes set to what
  // was produced. Fails with *bytes 0 while nothing is registered and on the
  // first read after a (re)synchronisation. At DISPATCH_LEVEL.
  NTSTATUS ReadRenderOutput(PVOID destination, PULONG bytes, BOOLEAN mix);

  const WAVEFORMATEX& RenderFormat() const { return m_RenderFormat; }
  BOOLEAN Registered() const { return m_pRenderInfo != nullptr; }

 private:
  VOID NotifyChange();

  IRenderBufferInfo* m_pRenderInfo = nullptr;  // not counted: the render stream unregisters first
  PUCHAR m_pRing = nullptr;
  ULONG m_RingBytes = 0;
  ULONG m_ReadOffset = 0;
  ULONG m_Channels = 0;
  PFNFORMATBROKERCALLBACK m_pCallback = nullptr;
  PVOID m_pCallbackContext = nullptr;
  WAVEFORMATEX m_RenderFormat = {};
  SHORT m_Gain[2] = {4096, 4096};  // Q12
  UCHAR m_Mode = 0;
  UCHAR m_bSynchronised = 0;
  // Registration against the tick's reads: the render stream may close
  // while a capture tick reads its ring.
  KSPIN_LOCK m_Lock;
};
