// CFamilyCaptureStream: a chip family's recording stream (stereo, 16 bits)
// on the interface its stream layout row gives. The row says how the stream
// follows a chip that changes its recording rate by itself, whether the
// microphone may be recorded as mono, and what the stream mixes in from the
// render loopback; a stream that mixes listens to the record-select and
// record-mix controls through its IAudioEffect.
#pragma once

#include "devicefamily.h"
#include "familystreamlayout.h"
#include "phydma10capture.h"

class CFamilyCaptureStream : public CPhyDma10Capture {
 public:
  // `pair` is the family's filter pair 0 as its controls built it (the echo
  // canceller's loopback bit decides what the microphone source mixes).
  CFamilyCaptureStream(PUNKNOWN outer, PUNKNOWN adapter, const FamilyCaptureLayout& layout,
                       const FilterPairInfo& pair);
  ~CFamilyCaptureStream() override;

  STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
  // The render loopback's reader, whose reference the stream keeps; null: none.
  STDMETHODIMP InitIsoStream(ILoopbackReader* loopbackReader) override;

  STDMETHODIMP CheckFormat(PWAVEFORMATEX format, ULONG logicalStream, BOOLEAN propose) override;
  // Packets of up to 200 bytes, 2000 per URB, a ring of 12000: room for
  // stereo at either rate, whatever the chip switches to.
  STDMETHODIMP ComputePacketSizes(PWAVEFORMATEX format) override;
  STDMETHODIMP ProcessCapturedData(IsoIrpRecord* record) override;

  // The record source (tag 22) and the record-mix volumes (tag 31); always success.
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;

  UCHAR Mixing() const { return m_bMix; }
  ULONG ReadMode() const { return m_ReadMode; }
  LONG Selection() const { return m_PreviousSelection; }
  // The rate the stream follows the chip at (its rate-change format).
  ULONG FollowedRate() const { return m_RateFormat.nSamplesPerSec; }

 private:
  VOID ProcessPacket(PUCHAR data, ULONG length, ULONGLONG frame);
  VOID AppendMonoPackets(IsoIrpRecord* record, ULONG count);

  const FamilyCaptureLayout& m_Layout;
  FilterPairInfo m_Pair;
  ILoopbackReader* m_pReader = nullptr;
  UCHAR volatile m_bMix = 0;
  ULONG volatile m_ReadMode = 0;
  LONG volatile m_PreviousSelection = 0;
  LONG m_MixVolume[2] = {0, 0};
  SHORT m_MixGain[2] = {0, 0};
  ULONG m_MicMono = 0;
};
