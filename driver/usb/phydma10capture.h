// CPhyDma10Capture: the recording side of the isochronous engine. Completed
// IN URBs are appended to a ring by the family's data step; the capture side
// of the driver reads the ring, and its position is estimated from the
// interrupt clock, pulled toward the ring's fill by a drift counter and never
// ahead of the bytes actually received.
#pragma once

#include "phydma.h"

class CPhyDma10Capture : public CPhyDma {
 public:
  CPhyDma10Capture(PUNKNOWN outer, PUNKNOWN usbUnknown, ULONG interfaceNumber);

  STDMETHODIMP SetFormat(PWAVEFORMATEX format, ULONG logicalStream, RateChangeCallback* callback) override;
  STDMETHODIMP Close(ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP ReadData(ULONG logicalStream, PVOID destination, PVOID reserved, ULONG frames) override;
  STDMETHODIMP Start(ULONG logicalStream) override;
  STDMETHODIMP Stop(ULONG logicalStream) override;
  STDMETHODIMP_(ULONG) GetStreamPosition(ULONG logicalStream) override;
  STDMETHODIMP_(VOID) BuildUrb(IsoIrpRecord* record) override;
  STDMETHODIMP SelectInterface(ULONG logicalStream) override;
  STDMETHODIMP SelectZeroBandwidth() override;
  STDMETHODIMP_(LONG) GetPacketsPerUrb() override { return kIsoPacketsPerUrb; }
  STDMETHODIMP_(LONG) GetIrpCount() override { return kIsoIrpCount; }
  STDMETHODIMP StartIsoStreaming() override;
  STDMETHODIMP_(VOID) ResetStreamState(ULONG logicalStream) override;
  // The operation the capture class adds: the position reset after each
  // successful interface selection.
  STDMETHOD_(VOID, ResetCapturePosition)(ULONG logicalStream);

 protected:
  // What most families' data step does per URB: every packet that arrived
  // whole and non-empty goes into the ring at the write position, with the
  // ring-flag bookkeeping against the reader. A packet longer than its slot
  // is cut to the slot. Returns the bytes appended; `packets` (optional)
  // receives the number of packets that carried data. Under the ring lock.
  ULONG AppendCapturedPackets(IsoIrpRecord* record, PULONG packets);
  // One block of device bytes into the ring, with the same bookkeeping.
  VOID AppendToRing(const UCHAR* data, ULONG length);

  VOID RunningDataStep(IsoIrpRecord* record) override { ProcessCapturedData(record); }
  BOOLEAN SizesFit(const IsoSizeSet& sizes) const override;

  ULONGLONG ByteValue(ULONGLONG totalMs) const;

  ULONGLONG m_TimeBase = 0;
  ULONGLONG m_LastPositionTime = 0;
  ULONGLONG m_TotalMs = 0;
  ULONGLONG m_Carry = 0;       // 100 ns units below one millisecond
  ULONGLONG m_ByteLimit = 0;   // bytes in the ring since the last reset, the 20 ms lead included

 private:
  VOID ResetPositionsLocked();
};
