#include "familystreamlayout.h"

#include "adapterif.h"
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
    {2, 200, 2000, 12000, 4, RateFollowFormatWhileLineIn, TRUE, CaptureMixStereoMixAndEchoReference},
};

// Family F: as E's render side without a stereo chip; capture mixes for
// stereo mix only and keeps the rate it was opened at.
const FamilyStreamLayout kFamilyFStreamLayout = {
    {1, 768, 7680, 0, 0, WireStreamFrame, 4, {0, 0, 2, 0, 3, 0, 4, 0, 1}, FALSE},
    {2, 200, 2000, 12000, 4, RateFollowNone, FALSE, CaptureMixStereoMix},
};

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
