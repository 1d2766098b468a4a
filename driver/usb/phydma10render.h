// CPhyDma10Render: the playback side of the isochronous engine. The render
// side of the driver writes a ring; each URB sends ten packets of it (a
// fractional rate puts its leftover frames into the last packet), silence
// goes out wherever the writer has not delivered, and what was sent feeds
// the render-to-capture loopback. One endpoint carries two logical streams:
// PCM (0) and the S/PDIF pass-through stream (2), which owns the endpoint
// while it has a format. Positions come from the interrupt clock, pulled
// toward the ring's fill by a drift counter, and never move backwards.
#pragma once

#include "phydma.h"

class CPhyDma10Render : public CPhyDma {
 public:
  CPhyDma10Render(PUNKNOWN outer, PUNKNOWN usbUnknown, ULONG interfaceNumber);
  ~CPhyDma10Render() override;

  STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  STDMETHODIMP InitIsoStream(ILoopbackReader* loopbackPartner) override;
  STDMETHODIMP SetFormat(PWAVEFORMATEX format, ULONG logicalStream, RateChangeCallback* callback) override;
  STDMETHODIMP Close(ULONG logicalStream) override;
  STDMETHODIMP WriteData(ULONG logicalStream, PVOID reserved, PVOID source, ULONG frames) override;
  STDMETHODIMP Start(ULONG logicalStream) override;
  STDMETHODIMP Stop(ULONG logicalStream) override;
  STDMETHODIMP_(ULONG) GetFrameSize(ULONG logicalStream) override;
  STDMETHODIMP_(ULONG) GetStreamPosition(ULONG logicalStream) override;
  STDMETHODIMP SetWritePosition(ULONG logicalStream, ULONG bytes) override;
  STDMETHODIMP_(VOID) BuildUrb(IsoIrpRecord* record) override;
  STDMETHODIMP SelectInterface(ULONG logicalStream) override;
  STDMETHODIMP SelectZeroBandwidth() override;
  STDMETHODIMP ZeroFillSent(IsoIrpRecord* record) override;
  STDMETHODIMP_(LONG) GetPacketsPerUrb() override { return kIsoPacketsPerUrb; }
  STDMETHODIMP_(LONG) GetIrpCount() override { return kIsoIrpCount; }
  STDMETHODIMP StartIsoStreaming() override;
  // Never called for render: only a capture stream is started as stream 1.
  STDMETHODIMP_(VOID) ResetStreamState(ULONG) override {}
  // The two operations the render class adds. The family fills the PCM or
  // S/PDIF size set for a format without touching the configured one.
  STDMETHOD(ComputeLogicalStreamSizes)(ULONG, PWAVEFORMATEX) { return STATUS_SUCCESS; }
  STDMETHOD_(VOID, ResetRenderPosition)(ULONG logicalStream);

 protected:
  VOID CompletedUnderLock(IsoIrpRecord* record) override;
  VOID RunningDataStep(IsoIrpRecord* record) override;
  BOOLEAN FirstCompletionRuns() const override { return TRUE; }
  BOOLEAN SizesFit(const IsoSizeSet& sizes) const override;
  // WriteData's copy of `frames` stream frames (`bytes` ring bytes, never
  // more than the ring) to `position`, under the ring lock: as they come by
  // default; a family whose device frame is not the stream's places them.
  virtual VOID CopyFramesToRing(ULONG position, const VOID* source, ULONG frames, ULONG bytes);

  static ULONG PositionOf(ULONGLONG totalMs, const IsoSizeSet& sizes);
  // Milliseconds since `start`, rounded to the nearest.
  static ULONGLONG RoundedMsSince(ULONGLONG start);
  // One drift step of a position read: the ms offset follows the counter.
  VOID DriftStep(LONGLONG* elapsed);

  LONG volatile m_bAc3Started = 0;
  LONG volatile m_bSpdifOpen = 0;
  LONG volatile m_bPcmStarted = 0;
  LONG volatile m_bPcmOpen = 0;
  WAVEFORMATEX m_SavedPcmFormat = {};
  IsoSizeSet m_PcmSizes = {};
  IsoSizeSet m_SpdifSizes = {};
  ULONGLONG m_PcmStartTime = 0;
  ULONGLONG m_SpdifStartTime = 0;
  ULONGLONG m_PcmTotalMs = 0;
  ULONGLONG m_SpdifTotalMs = 0;
  LONG m_PcmMsOffset = 0;
  ULONG m_PcmShadowWrite = 0;
  LONG volatile m_MsOffset = 0;
  ULONGLONG m_TimeBase = 0;

  PUNKNOWN m_pLoopbackUnknown = nullptr;
  ILoopbackWriter* m_pLoopbackWriter = nullptr;  // no reference of its own
  ILoopbackReader* m_pLoopbackReader = nullptr;  // no reference of its own
};
