#include "familyacapturestream.h"

#include "familyastream.h"

namespace {

constexpr USHORT kCapturePacket = 200;
constexpr USHORT kCaptureUrb = 2000;
constexpr ULONG kCaptureRing = 12000;
constexpr ULONG kCaptureFrameBytes = 4;  // stereo, 16 bits

}  // namespace

CFamilyACaptureStream::CFamilyACaptureStream(PUNKNOWN outer, PUNKNOWN adapter, ULONG interfaceNumber)
    : CPhyDma10Capture(outer, adapter, interfaceNumber) {
  m_Configured.PacketBytes = kCapturePacket;
  m_Configured.UrbBytes = kCaptureUrb;
}

STDMETHODIMP CFamilyACaptureStream::CheckFormat(PWAVEFORMATEX format, ULONG, BOOLEAN propose) {
  // The chip records one stereo pair into its fixed 4-byte frame; the wider
  // layouts the render side takes are not there to record.
  if (format && format->nChannels != 2) {
    if (!propose) return STATUS_UNSUCCESSFUL;
    format->nChannels = 0;  // not a chip format: the family proposes its own
  }
  return FamilyACheckFormat(format, propose);
}

STDMETHODIMP CFamilyACaptureStream::ComputePacketSizes(PWAVEFORMATEX format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  const ULONG c = format->nChannels, r = format->nSamplesPerSec, n = format->wBitsPerSample;
  m_CurrentFormat = *format;
  m_Configured.FrameBytes = kCaptureFrameBytes;
  m_Configured.BytesPerMs = c * ((r / 1000) * n / 8);
  m_Configured.BytesPer10Ms = c * ((r / 100) * n / 8);
  m_Configured.PacketBytes = kCapturePacket;
  m_Configured.UrbBytes = kCaptureUrb;
  m_Configured.RingBytes = kCaptureRing;
  return STATUS_SUCCESS;
}

// Per completed URB, under the ring lock: the packets into the ring, then
// the chip's rate as their average length shows it.
STDMETHODIMP CFamilyACaptureStream::ProcessCapturedData(IsoIrpRecord* record) {
  if (!record || !record->Urb) return STATUS_INVALID_PARAMETER;
  AppendCapturedPackets(record, nullptr);
  const auto& t = record->Urb->UrbIsochronousTransfer;
  const ULONG count = t.NumberOfPackets < ULONG(kIsoPacketsPerUrb) ? t.NumberOfPackets : kIsoPacketsPerUrb;
  ULONG rate = 0;
  if (!FamilyADetectCaptureRate(t.IsoPacket, count, m_Live.PacketBytes, &rate)) return STATUS_SUCCESS;
  const WAVEFORMATEX before = m_RateFormat;
  // Only a running stream takes the request. One that is stopping, starting
  // or recovering keeps its old rate-change format, so that the next two
  // URBs at the new rate ask again; otherwise the format would already
  // hold the new rate and the change would never be asked for.
  if (FamilyAFollowCaptureRate(rate, &m_RateFormat, &m_RateConfirmations) && !RequestRateChange())
    m_RateFormat = before;
  return STATUS_SUCCESS;
}
