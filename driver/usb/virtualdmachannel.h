// CVirtualDmaChannel: one of a family's three DMA channels. PortCls sees a
// cyclic buffer (the IDmaChannel part); every copy into or out of it is also
// handed to a logical stream of an isochronous stream object, and positions
// come from that stream's clock.
#pragma once

#include "dmachannel.h"
#include "virtualdma.h"

// Channel states.
inline constexpr ULONG kVirtualDmaStopped = 0;
inline constexpr ULONG kVirtualDmaStarted = 2;

class CVirtualDmaChannel : public IVirtualDmaStream, public CDmaChannel {
 public:
  DECLARE_STD_UNKNOWN();
  // `outerUnknown` is null for every family; the adapter is not needed by the
  // channel itself. `isoStream` is not counted: the family holds it longer.
  CVirtualDmaChannel(PUNKNOWN outerUnknown, PUNKNOWN adapter, PISOSTREAM isoStream, ULONG index);

  // IVirtualDmaStream
  STDMETHODIMP Open() override;
  STDMETHODIMP SetFormatAndStart(PWAVEFORMATEX format, UCHAR capture, UCHAR secondStream,
                                 RateChangeCallback* callback) override;
  STDMETHODIMP Close() override;
  STDMETHODIMP Start() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Reserved6() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Reserved7() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Reserved8() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP StoreFormat(PWAVEFORMATEX format) override;
  STDMETHODIMP_(ULONG) GetPosition() override;
  STDMETHODIMP SetWritePosition(ULONG bytes) override;
  STDMETHODIMP SetState(ULONG devicePowerState) override;

  // IDmaChannel: copies reach the isochronous stream as well.
  STDMETHODIMP_(void) CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;
  STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override;

  friend PISOSTREAM GetChannelIsoStream(CVirtualDmaChannel* channel);

 private:
  VOID TakeFormat(const WAVEFORMATEX& format);
  // Hands `frames` stream frames to the stream (or takes them from it) in
  // pieces no larger than its ring, so one long copy cannot run past it.
  VOID WriteFrames(PUCHAR source, ULONG frames);
  VOID ReadFrames(PUCHAR destination, ULONG frames);
  PVOID RingAddress();
  VOID AdvanceRingOffset(ULONG frames, ULONG frameSize, ULONG ringSize);

  PISOSTREAM m_pIsoStream;
  UCHAR m_LogicalStream;
  LONG m_InUse = 0;
  UCHAR m_bCapture = 0;
  UCHAR m_bPrefill = 0;
  ULONG m_State = kVirtualDmaStopped;
  ULONG m_DevicePowerState = 0;
  ULONG m_BlockAlign = 0;  // 0 until a format is known: nothing is handed on
  ULONG m_RingOffset = 0;
  WAVEFORMATEX m_Format = {};
  ULONG m_LastStreamPosition = 0;
  ULONG m_VirtualPosition = 0;
  RateChangeCallback m_Callback = {};
};

// For the families: the channel's isochronous stream (not counted).
PISOSTREAM GetChannelIsoStream(CVirtualDmaChannel* channel);

// A list node holding one counted interface pointer.
struct InterfaceListNode {
  InterfaceListNode* Next;
  PUNKNOWN Interface;
};
// A node from non-paged pool with the caller's tag that holds a reference on
// `unknown`; null when the pool has no room (no reference taken then).
InterfaceListNode* NewInterfaceListNode(PUNKNOWN unknown, ULONG poolTag);
// Releases the node's reference and frees it.
VOID FreeInterfaceListNode(InterfaceListNode* node);
