// CGainWaveStream: the wave-cyclic stream of both pins of "AB_Wave", 16-bit
// stereo PCM at 44.1 or 48 kHz in either direction. It owns the PortCls
// cyclic buffer (it is its own IDmaChannel) and a device channel of the
// adapter; on every 2 ms tick it moves exactly the span the channel moved
// since the tick before, between the two, scaling each frame by the
// miniport's per-channel gains, and notifies the port every 10 ms.
#pragma once

#include "cyclicstreambase.h"

class CPairMiniport;
struct IGainStreamOwner;
struct IAdapterCommon;

class CGainWaveStream : public CCyclicStreamBase {
 public:
  explicit CGainWaveStream(PUNKNOWN outer) : CCyclicStreamBase(outer) {}
  ~CGainWaveStream() override;

  // The miniport's NewStream: the format, the device channel (request
  // {pair 1, direction}) with its ring, and the stream's first buffer. A
  // failure leaves nothing behind.
  NTSTATUS Init(IGainStreamOwner* owner, LONG pinKind, BOOLEAN capture, KSDATAFORMAT* dataFormat,
                IAdapterCommon* adapter);

  // --- IMiniportWaveCyclicStream (the rest is the base's)
  STDMETHODIMP SetFormat(PKSDATAFORMAT dataFormat) override;
  STDMETHODIMP GetPosition(PULONG position) override;

  // One tick: the tick timer's client while running, and GetPosition's.
  VOID ServiceTick();

  // State the tests read.
  ULONG Position() const { return m_Position; }
  ULONG DevicePosition() const { return m_DevicePosition; }
  BOOLEAN Capture() const { return m_bCapture; }

 private:
  CPairMiniport* Miniport() const;
  VOID PrepareRun() override;
  // A stopped channel reports position 0, and a started one counts from 0
  // again: the stream's idea of it follows, so no span is made of the jump.
  VOID Stopped() override { m_DevicePosition = 0; }
  VOID OnTick() override { ServiceTick(); }
  // The span [at, at + bytes) of the device ring and the stream's buffer
  // from its position on, in pieces where the buffer ends.
  VOID RenderSpan(PUCHAR base, ULONG at, ULONG bytes);
  VOID CaptureSpan(PUCHAR base, ULONG at, ULONG bytes);
  VOID ApplyGains(PUCHAR frames, ULONG bytes) const;
  ULONG CyclicBytes() { return BufferSize() < m_AllocatedSize ? BufferSize() : m_AllocatedSize; }

  IGainStreamOwner* m_pOwner = nullptr;
  BOOLEAN m_bCapture = FALSE;
  ULONGLONG m_LastNotification = 0;
  // The tick's exclusion: the timer's DPC and GetPosition try it and skip
  // the tick while the other one holds it.
  LONG volatile m_lTickBusy = 0;
  // Rendered frames are scaled here on their way to the device: the
  // channel hands what it is given on at the copy, and the application's
  // buffer keeps what the application wrote.
  static constexpr ULONG kScratchBytes = 512;
  UCHAR m_Scratch[kScratchBytes] = {};
};
