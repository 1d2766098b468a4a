#include "familycapturestream.h"

#include "familyastream.h"
#include "kernelhelpers.h"

namespace {

constexpr LONG kCaptureSourceMicrophone = 4;
constexpr LONG kCaptureSourceSpdifIn = 7;
constexpr LONG kCaptureSourceStereoMix = 9;
constexpr ULONG kCaptureTagRecordSelect = ControlRecordSel;
constexpr ULONG kCaptureTagRecordMix = ControlInputSMixVol;

SHORT CaptureQ12(LONG level) { return static_cast<SHORT>(DbToGainQ12(level)); }

}  // namespace

CFamilyCaptureStream::CFamilyCaptureStream(PUNKNOWN outer, PUNKNOWN adapter, const FamilyCaptureLayout& layout,
                                           const FilterPairInfo& pair)
    : CPhyDma10Capture(outer, adapter, layout.InterfaceNumber),
      m_Layout(layout),
      m_Pair(pair),
      m_MicMono(layout.MicMonoSetting ? ReadStreamSetting(adapter, u"SetMicMonoMode") : 0) {
  m_Configured.PacketBytes = layout.BuiltPacketBytes ? layout.BuiltPacketBytes : layout.PacketBytes;
  m_Configured.UrbBytes = layout.UrbBytes;
  m_MixGain[0] = m_MixGain[1] = CaptureQ12(0);
}

CFamilyCaptureStream::~CFamilyCaptureStream() {
  if (m_pReader) m_pReader->Release();
  m_pReader = nullptr;
}

STDMETHODIMP CFamilyCaptureStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // A layout without a mix has no effect to offer.
  using Row = InterfaceRow<CFamilyCaptureStream>;
  static constexpr Row kServed[] = {
      {IID_IAudioEffect, [](CFamilyCaptureStream* self) -> PUNKNOWN {
         return self->m_Layout.Mix != CaptureMixNone ? static_cast<IAudioEffect*>(self) : nullptr;
       }},
  };
  if (!TableLists(kServed, iid)) return CPhyDma10Capture::NonDelegatingQueryInterface(iid, object);
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

STDMETHODIMP CFamilyCaptureStream::InitIsoStream(ILoopbackReader* loopbackReader) {
  NTSTATUS status = CPhyDma10Capture::InitIsoStream(loopbackReader);
  // The reader is kept (and so the render stream it lives in) only by a
  // stream that mixes; whatever happens, its reference is this stream's.
  if (loopbackReader && NT_SUCCESS(status) && m_Layout.Mix != CaptureMixNone && !m_pReader) {
    m_pReader = loopbackReader;
  } else if (loopbackReader) {
    loopbackReader->Release();
  }
  return status;
}

STDMETHODIMP CFamilyCaptureStream::CheckFormat(PWAVEFORMATEX format, ULONG, BOOLEAN propose) {
  // The chip records one stereo pair into its fixed 4-byte frame; the wider
  // layouts the render side takes are not there to record.
  if (m_Layout.Formats != FormatRuleChipChannels) return FamilyCheckFormat(m_Layout.Formats, format, propose);
  if (format && format->nChannels != 2) {
    if (!propose) return STATUS_UNSUCCESSFUL;
    format->nChannels = 0;  // not a chip format: the family proposes its own
  }
  return FamilyACheckFormat(format, propose);
}

STDMETHODIMP CFamilyCaptureStream::ComputePacketSizes(PWAVEFORMATEX format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  const ULONG c = format->nChannels, r = format->nSamplesPerSec, n = format->wBitsPerSample;
  m_CurrentFormat = *format;
  m_Configured.FrameBytes = m_Layout.FrameBytes;
  m_Configured.BytesPerMs = c * ((r / 1000) * n / 8);
  m_Configured.BytesPer10Ms = c * ((r / 100) * n / 8);
  m_Configured.PacketBytes = m_Layout.PacketBytes;
  m_Configured.UrbBytes = m_Layout.UrbBytes;
  m_Configured.RingBytes = m_Layout.RingBytes;
  return STATUS_SUCCESS;
}

STDMETHODIMP CFamilyCaptureStream::SetChannelValues(PLONG left, PLONG right, ULONG tag) {
  if (m_Layout.Mix == CaptureMixNone) return STATUS_NOT_IMPLEMENTED;
  if (tag == kCaptureTagRecordMix) {
    PLONG sides[2] = {left, right};
    for (ULONG side = 0; side < 2; ++side) {
      if (!sides[side]) continue;
      m_MixVolume[side] = *sides[side];
      m_MixGain[side] = CaptureQ12(*sides[side]);
    }
    return STATUS_SUCCESS;
  }
  if (tag != kCaptureTagRecordSelect || !left) return STATUS_SUCCESS;
  const LONG source = *left, previous = m_PreviousSelection;
  const BOOLEAN echo = m_Layout.Mix == CaptureMixStereoMixAndEchoReference || m_Layout.Mix == CaptureMixEchoReference;
  if (source == kCaptureSourceStereoMix && m_Layout.Mix != CaptureMixEchoReference) {
    if (previous != kCaptureSourceStereoMix) {
      if (m_pReader) m_pReader->Reset();
      m_ReadMode = LoopbackReadMix;
    }
    m_bMix = 1;
  } else if (echo && source == kCaptureSourceMicrophone) {
    // Only a device whose echo canceller keeps a loopback records its
    // reference; on another the mix stays as it was.
    if ((m_Pair.CapabilityBits & kPairEchoCancelLoopback) && previous != kCaptureSourceMicrophone) {
      if (m_pReader) {
        m_ReadMode = LoopbackReadLeftFromRight;
        m_pReader->Reset();
      }
      m_bMix = 1;
    }
  } else if (echo || previous == kCaptureSourceStereoMix) {
    m_bMix = 0;
    if (m_pReader) m_pReader->Reset();
  }
  m_PreviousSelection = source;
  return STATUS_SUCCESS;
}

VOID CFamilyCaptureStream::ProcessPacket(PUCHAR data, ULONG length, ULONGLONG frame) {
  if (m_MicMono && m_PreviousSelection == kCaptureSourceMicrophone) {
    for (ULONG at = 0; at + 4 <= length; at += 4) {
      if (m_MicMono == 1) {
        data[at + 2] = data[at];
        data[at + 3] = data[at + 1];
      } else if (m_MicMono == 2) {
        data[at] = data[at + 2];
        data[at + 1] = data[at + 3];
      }
    }
  }
  if (m_pReader && m_bMix) m_pReader->Read(frame, m_ReadMode, length, data, &m_MixGain[0], &m_MixGain[1]);
}

// Per completed URB, under the ring lock: each packet changed in place as
// the record source asks, into the ring, then the chip's rate as the packet
// lengths show it.
STDMETHODIMP CFamilyCaptureStream::ProcessCapturedData(IsoIrpRecord* record) {
  if (!record || !record->Urb) return STATUS_INVALID_PARAMETER;
  auto& t = record->Urb->UrbIsochronousTransfer;
  const ULONG count = t.NumberOfPackets < ULONG(kIsoPacketsPerUrb) ? t.NumberOfPackets : kIsoPacketsPerUrb;
  if (m_Layout.MonoDevice) {
    AppendMonoPackets(record, count);
    return STATUS_SUCCESS;
  }
  if (m_Layout.MicMonoSetting || m_Layout.Mix != CaptureMixNone) {
    for (ULONG i = 0; i < count; ++i) {
      const USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[i];
      const ULONG offset = i * m_Live.PacketBytes;
      if (!USBD_SUCCESS(p.Status) || p.Length == 0 || offset >= m_TransferBufferBytes) continue;
      ULONG length = p.Length < m_Live.PacketBytes ? p.Length : m_Live.PacketBytes;
      if (length > m_TransferBufferBytes - offset) length = m_TransferBufferBytes - offset;
      ProcessPacket(record->Buffer + offset, length, ULONGLONG(t.StartFrame) + i);
    }
  }
  AppendCapturedPackets(record, nullptr);
  if (m_Layout.RateFollow == RateFollowNone) return STATUS_SUCCESS;
  if (m_Layout.RateFollow == RateFollowFormatWhileSpdifIn && m_PreviousSelection != kCaptureSourceSpdifIn)
    return STATUS_SUCCESS;
  const ULONG kEchoDevice = kPairRenders | kPairCaptures | kPairEchoCancelLoopback;
  if (m_Layout.RateFollow == RateFollowFormatWithEchoCanceller && m_Pair.CapabilityBits != kEchoDevice)
    return STATUS_SUCCESS;
  ULONG rate = 0;
  if (!FamilyADetectCaptureRate(t.IsoPacket, count, m_Live.PacketBytes, &rate)) return STATUS_SUCCESS;
  if (m_Layout.RateFollow != RateFollowRequest) {
    FamilyAFollowCaptureRate(rate, &m_RateFormat, &m_RateConfirmations);
    return STATUS_SUCCESS;
  }
  const WAVEFORMATEX before = m_RateFormat;
  // Only a running stream takes the request. One that is stopping, starting
  // or recovering keeps its old rate-change format, so that the next two
  // URBs at the new rate ask again; otherwise the format would already
  // hold the new rate and the change would never be asked for.
  if (FamilyAFollowCaptureRate(rate, &m_RateFormat, &m_RateConfirmations) && !RequestRateChange())
    m_RateFormat = before;
  return STATUS_SUCCESS;
}

// Each 16-bit sample of the chip's mono packets becomes a stereo frame with
// both channels equal; the ring's bookkeeping counts the stereo bytes.
VOID CFamilyCaptureStream::AppendMonoPackets(IsoIrpRecord* record, ULONG count) {
  auto& t = record->Urb->UrbIsochronousTransfer;
  UCHAR stereo[256];
  for (ULONG i = 0; i < count; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[i];
    const ULONG offset = i * m_Live.PacketBytes;
    if (!USBD_SUCCESS(p.Status) || p.Length == 0 || offset >= m_TransferBufferBytes) continue;
    ULONG length = p.Length < m_Live.PacketBytes ? p.Length : m_Live.PacketBytes;
    if (length > m_TransferBufferBytes - offset) length = m_TransferBufferBytes - offset;
    length &= ~1u;
    const UCHAR* mono = record->Buffer + offset;
    for (ULONG at = 0; at < length;) {
      ULONG chunk = 0;
      for (; at < length && chunk + 4 <= sizeof(stereo); at += 2, chunk += 4) {
        stereo[chunk] = stereo[chunk + 2] = mono[at];
        stereo[chunk + 1] = stereo[chunk + 3] = mono[at + 1];
      }
      AppendToRing(stereo, chunk);
    }
  }
}
