#include "familystreamlayout.h"

#include "adapterif.h"
#include "familyastream.h"
#include "phydma.h"
#include "settings.h"

namespace {

// Seven URBs, as family A's ring (familyastream.cpp says why six are too
// few once the device clock runs slower than the host's).
constexpr ULONG kLayoutRingUrbs = 7;

}  // namespace

// Family A: the eight-channel frame on interface 1; stereo capture on 2
// that follows the chip's own 44.1/48 kHz switch.
const FamilyStreamLayout kFamilyAStreamLayout = {
    {1, 768, 7680, 0, 0, WireEightChannelFrame, 16, {}, TRUE},
    {2, 200, 2000, 12000, 4, RateFollowRequest, FALSE, CaptureMixNone},
};

// Family E: the stream's own frame, alternate 2, 3, 4 for 2, 4, 6 channels
// and 1 for eight; the stereo chip sends 192-byte packets. The capture side
// mixes the loopback in for stereo mix and the echo canceller.
const FamilyStreamLayout kFamilyEStreamLayout = {
    {1, 768, 7680, 192, 1920, WireStreamFrame, 4, {0, 0, 2, 0, 3, 0, 4, 0, 1}, FALSE},
    {2, 200, 2000, 12000, 4, RateFollowFormatWhileSpdifIn, TRUE, CaptureMixStereoMixAndEchoReference},
};

// Family F: as E's render side without a stereo chip; capture mixes for
// stereo mix only and keeps the rate it was opened at.
const FamilyStreamLayout kFamilyFStreamLayout = {
    {1, 768, 7680, 0, 0, WireStreamFrame, 4, {0, 0, 2, 0, 3, 0, 4, 0, 1}, FALSE},
    {2, 200, 2000, 12000, 4, RateFollowNone, FALSE, CaptureMixStereoMix},
};

// The stereo vendor-request chips: 192-byte packets in the constructor,
// sizes that follow the rate once a format is set; the second stream is
// the S/PDIF pass-through in 4-byte frames.
#define KT_STEREO_RENDER(formats) {1, 192, 1920, 0, 0, WireStreamFrame, 4, {}, FALSE, formats}
constexpr FamilyCaptureLayout kNoCapture = {};

// Families B and D: render only, B at 48 kHz alone.
const FamilyStreamLayout kFamilyBStreamLayout = {KT_STEREO_RENDER(FormatRuleStereo48), kNoCapture};
const FamilyStreamLayout kFamilyDStreamLayout = {KT_STEREO_RENDER(FormatRuleStereo), kNoCapture};

// Family C: a mono microphone in 100-byte packets, written to the ring as
// stereo frames.
const FamilyStreamLayout kFamilyCStreamLayout = {
    KT_STEREO_RENDER(FormatRuleStereoProposed),
    {2, 100, 1000, 12000, 4, RateFollowNone, FALSE, CaptureMixNone, FormatRuleStereoProposed, TRUE, 200},
};

// Family G: also 8 kHz; the microphone of a chip with an echo canceller
// records the rendered signal as its reference, and such a chip's own
// 44.1/48 kHz switch is followed.
const FamilyStreamLayout kFamilyGStreamLayout = {
    KT_STEREO_RENDER(FormatRuleStereoWith8k),
    {2, 200, 2000, 12000, 4, RateFollowFormatWithEchoCanceller, FALSE, CaptureMixEchoReference,
     FormatRuleStereoWith8k, FALSE},
};
const FamilyStreamLayout kFamilyGCaptureOnlyStreamLayout = {
    KT_STEREO_RENDER(FormatRuleStereoWith8k),
    {1, 200, 2000, 12000, 4, RateFollowFormatWithEchoCanceller, FALSE, CaptureMixEchoReference,
     FormatRuleStereoWith8k, FALSE},
};
#undef KT_STEREO_RENDER

NTSTATUS FamilyCheckFormat(FamilyFormatRule rule, PWAVEFORMATEX format, BOOLEAN propose) {
  if (!format) return STATUS_INVALID_PARAMETER;
  if (rule == FormatRuleChipChannels) return FamilyACheckFormat(format, propose);
  const ULONG r = format->nSamplesPerSec;
  BOOLEAN rate = r == 48000;
  if (rule != FormatRuleStereo48) rate = rate || r == 44100;
  if (rule == FormatRuleStereoWith8k) rate = rate || r == 8000;
  if (format->nChannels == 2 && format->wBitsPerSample == 16 && rate) return STATUS_SUCCESS;
  if (!propose || rule == FormatRuleStereo48 || rule == FormatRuleStereo) return STATUS_UNSUCCESSFUL;
  format->nChannels = 2;
  format->nSamplesPerSec = 48000;
  format->wBitsPerSample = 16;
  format->nBlockAlign = 4;
  format->nAvgBytesPerSec = 192000;
  format->cbSize = 0;
  return STATUS_SUCCESS;
}

NTSTATUS FamilyStreamFrameSizes(const WAVEFORMATEX& f, ULONG frameBytes, IsoSizeSet* sizes) {
  if (!sizes || f.nChannels == 0 || f.wBitsPerSample == 0 || frameBytes == 0) return STATUS_INVALID_PARAMETER;
  const ULONGLONG c = f.nChannels, r = f.nSamplesPerSec, n = f.wBitsPerSample;
  // Integer division in this order: 44.1 kHz keeps its odd tenth in the URB.
  const ULONGLONG perMs = c * ((r / 1000) * n / 8);
  const ULONGLONG per10Ms = c * ((r / 100) * n / 8);
  const ULONGLONG packet = (r / 1000) * frameBytes, urb = (r / 100) * frameBytes;
  if (urb > 0xFFFF || perMs > 0xFFFFFFFF || per10Ms > 0xFFFFFFFF) return STATUS_INVALID_PARAMETER;
  sizes->FrameBytes = frameBytes;
  sizes->BytesPerMs = static_cast<ULONG>(perMs);
  sizes->BytesPer10Ms = static_cast<ULONG>(per10Ms);
  sizes->PacketBytes = static_cast<USHORT>(packet);
  sizes->UrbBytes = static_cast<USHORT>(urb);
  sizes->RingBytes = kLayoutRingUrbs * sizes->UrbBytes;
  return STATUS_SUCCESS;
}

ULONG ReadStreamSetting(PUNKNOWN adapter, PCWSTR name) {
  if (!adapter) return 0;
  PVOID common = nullptr;
  if (!NT_SUCCESS(adapter->QueryInterface(IID_IAdapterCommon, &common)) || !common) return 0;
  auto* a = static_cast<IAdapterCommon*>(common);
  PDEVICE_OBJECT device = a->GetDeviceObject();
  ULONG value = 0;
  if (!device || !NT_SUCCESS(ReadWriteSetting(device, SETTING_OPERATION_READ, &value, sizeof(value), name))) value = 0;
  a->Release();
  return value;
}
