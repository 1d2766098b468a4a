/*
 * Sets up a chip that plays and may also record: its switches, its volume, mute and selector
 * nodes, and its mute light. BuildControls reads register 26 once and lets that one value decide
 * the microphone volume's switch and nodes, the capability word and the speaker mask. The light
 * settings are read on the way, and the flags they leave steer later SetMuteLed calls. A switch or
 * node that cannot be added ends the build with its status, before the capability word is set.
 */
#include "familyc.h"

#include "familycvolume.h"
#include "featureunitvalue.h"
#include "featureunitvolume.h"
#include "sharedmutecontrol.h"

namespace {

constexpr LONG CDb(LONG whole, LONG quarters = 0) { return whole * 65536 + quarters * 16384; }

constexpr USHORT kS = kRegisterStale, kR = kRegisterRestore, kA = kRegisterAlwaysRead, kC = kRegisterCacheOnly;
// Indexed by register number; entry 26 also serves as the fallback when BuildControls cannot read
// that register.
constexpr RegisterCacheEntry kCInitialRegisters[29] = {
    {0x00, 0, kC}, {0x00, 0, kC}, {0x00, 0, kC}, {0x00, 0, kC}, {0x00, 0, kR}, {0x00, 0, kR}, {0x00, 0, kR},
    {0x00, 0, kR}, {0x00, 0, kC}, {0x00, 0, kS}, {0x00, 0, kA}, {0x00, 0, kA}, {0x98, 0, kR}, {0x0D, 0, kS},
    {0x00, 0, kC}, {0x00, 0, kC}, {0x00, 0, kS}, {0x00, 0, kS}, {0x00, 0, kS}, {0x00, 0, kS}, {0x00, 0, kC},
    {0x00, 0, kC}, {0x0D, 0, kC}, {0x00, 0, kC}, {0x00, 0, kC}, {0x00, 0, kC}, {0x0D, 0, kS}, {0x20, 0, kR},
    {0x00, 0, kS}};

// Register 27: bit 1 while non-audio data plays, bit 4 while stopped.
constexpr VendorNonAudioBits kCNonAudioBits = {27, 0x02, 27, 0x10};

constexpr VolumeRange kCMasterRange = {CDb(0), -CDb(46, 2), CDb(0, 1)};
constexpr VolumeRange kCMicRange = {CDb(12), -CDb(34, 2), CDb(1, 2)};    // +12 to -34.5 dB, 1.5 dB
// Fields run maximum, minimum, step: this range has 22.5 / 1.5 = 15 steps, the microphone range
// above 46.5 / 1.5 = 31.
constexpr VolumeRange kCInputRange = {CDb(22, 2), CDb(0), CDb(1, 2)};    // +22.5 to 0 dB, 1.5 dB

constexpr ULONG kCStereoVolume = 0x02020102;
constexpr ULONG kCMonoVolume = 0xFFFF0002;
constexpr ULONG kCMonoMute = 0xFFFF0001;
constexpr ULONG kCMonoAgc = 0xFFFF0007;
constexpr ULONG kCSelector = 0xFFFF0000;
constexpr ULONG CUnit(UCHAR id, UCHAR bytes) { return id | (static_cast<ULONG>(bytes) << 16); }

constexpr UCHAR kCVariantRegister = 26;
constexpr UCHAR kCMicVolumeBit = 0x10;
constexpr ULONG kCFeatureMic = 3, kCFeatureSpdifOut = 12;

constexpr CHidChipFamily::JackRow kCAnalogJacks[] = {{CHidChipFamily::kJackAlways, {1, 0x01, 0x21, 0}},
                                                     {kCFeatureMic, {3, 0x80, 0x80, 0}}};
constexpr CHidChipFamily::JackRow kCDigitalJacks[] = {{kCFeatureSpdifOut, {11, 0x10, 0x10, 4}}};

}  // namespace

CDeviceFamilyC::CDeviceFamilyC(PUNKNOWN outer)
    : CVendorChipFamily(outer, kPoolTag, kFamilyCStreamLayout, RegisterValueWindow, 29, kCInitialRegisters,
                        kCNonAudioBits) {}

// General-purpose output 0: register 4 and 7 cleared, 5 bit 0 the level,
// 6 bit 0 its output enable. The results do not matter to the caller.
STDMETHODIMP CDeviceFamilyC::SetMuteLed(BOOLEAN on) {
  // m_bMuteLed drives the pin high for on, m_bReverseLed drives it low for on. With neither flag
  // no register is written and the call still succeeds.
  UCHAR level = 0;
  if (m_bMuteLed)
    level = on ? 1 : 0;
  else if (m_bReverseLed)
    level = on ? 0 : 1;
  else
    return STATUS_SUCCESS;
  WriteVendorRegister(4, 0, 0xFF);
  // The level goes in before the output enable, so the pin does not start out driving an older
  // level.
  WriteVendorRegister(5, level, 0x01);
  WriteVendorRegister(6, 1, 0x01);
  WriteVendorRegister(7, 0, 0xFF);
  return STATUS_SUCCESS;
}

// The reversed light wins when both light settings are set: m_bMuteLed is cleared again and the
// pin is driven high, the level SetMuteLed(FALSE) gives for that wiring.
// SetGPIO0ToHighWhenDriverInit counts only when neither light is configured, and NeedMuteLED alone
// writes no register here.
VOID CDeviceFamilyC::ReadCLedSettings(PDEVICE_OBJECT device) {
  ULONG value = 0;
  if (ReadSetting(device, u"NeedMuteLED", &value) && value) m_bMuteLed = 1;
  value = 0;
  BOOLEAN high = FALSE;
  if (ReadSetting(device, u"ReverseMuteLED", &value) && value) {
    m_bReverseLed = 1;
    m_bMuteLed = 0;
    high = TRUE;
  }
  value = 0;
  if (ReadSetting(device, u"SetGPIO0ToHighWhenDriverInit", &value) && value && !m_bMuteLed && !m_bReverseLed)
    high = TRUE;
  if (high) {
    WriteVendorRegister(5, 1, 0x01);
    WriteVendorRegister(6, 1, 0x01);
  }
}

NTSTATUS CDeviceFamilyC::AddCControls(BOOLEAN micVolume) {
  IAdapterCommon* a = m_pAdapter;
  const ULONG tag = m_PoolTag;
  NTSTATUS status = AddNode(
      new (NonPagedPool, tag) CFamilyCMasterVolume(a, ControlMasterVol, 0xFFF0FFF0, kCStereoVolume, CUnit(9, 2)), 1, 1,
      &kCMasterRange);
  if (NT_SUCCESS(status))
    status = AddNode(new (NonPagedPool, tag) CSharedMuteControl(a, ControlMasterMute, 0, kCMonoMute, CUnit(9, 1)), 1, 1,
                     nullptr);
  if (NT_SUCCESS(status) && micVolume) {
    status = AddNode(new (NonPagedPool, tag) CFamilyCMicVolume(a, ControlMicVol, 0, kCMonoVolume, CUnit(13, 2)), 0, 1,
                     &kCMicRange);
    if (NT_SUCCESS(status))
      status = AddNode(new (NonPagedPool, tag) CFeatureUnitValue(a, ControlMicMute, 0, kCMonoMute, CUnit(13, 1)), 0, 1,
                       nullptr);
  }
  if (NT_SUCCESS(status))
    status = AddNode(new (NonPagedPool, tag) CFeatureUnitValue(a, ControlMicBoost, 0, kCMonoAgc, CUnit(10, 1)), 0, 1,
                     nullptr);
  if (NT_SUCCESS(status))
    status = AddNode(new (NonPagedPool, tag) CFeatureUnitVolume(a, ControlInputMicVol, 0, kCMonoVolume, CUnit(10, 2)),
                     0, 1, &kCInputRange);
  if (NT_SUCCESS(status))
    status = AddNode(new (NonPagedPool, tag) CFamilyCRecordSelect(a, ControlRecordSel, 1, kCSelector, CUnit(8, 1)), 0,
                     1, nullptr);
  // The switch shares register 27 with the bits of kCNonAudioBits. It is left out when its feature
  // is disabled, so the feature switch must be registered before this method runs.
  if (NT_SUCCESS(status) && IsFeatureEnabled(0, kCFeatureSpdifOut))
    status = AddControl(0, new (NonPagedPool, tag) CVendorRegisterBit(a, ControlSpdifOutSwitch, 27, 6, FALSE, this));
  return status;
}

STDMETHODIMP CDeviceFamilyC::BuildControls() {
  PDEVICE_OBJECT device = m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr;
  IUsbDevice* usb = nullptr;
  BOOLEAN captures = FALSE;
  NTSTATUS status = BeginVendorBuild(&usb, kPairRenders | kPairCaptures, kPairRenders, &captures);
  if (!NT_SUCCESS(status)) return status;
  usb->Release();
  // A failed read decides as the register's reset value does.
  const UCHAR r26 = ReadRegisterOr(kCVariantRegister, kCInitialRegisters[kCVariantRegister].Value);

  ULONG karaoke = 0;
  // Written only when the setting cannot be read and the device records; a stored 0 is a value and
  // stays.
  if (!ReadSetting(device, u"KaraokeSupport", &karaoke) && captures) WriteSetting(device, u"KaraokeSupport", 1);
  ReadCLedSettings(device);

  struct Row {
    BOOLEAN Topology;
    ULONG Id;
    UCHAR Default;
    PCWSTR Name;
    BOOLEAN Listed;
  };
  // The microphone row is registered even when the device does not record, then with default 0.
  // Topology switch 2 is dropped when register 26 lacks the volume bit.
  const Row switches[] = {
      {FALSE, kCFeatureSpdifOut, 0, u"DisableSpdifOut", TRUE},
      {FALSE, kCFeatureMic, static_cast<UCHAR>(captures ? 1 : 0), u"DisableMic", TRUE},
      {TRUE, 2, 1, nullptr, (r26 & kCMicVolumeBit) != 0},
      {TRUE, 9, 1, nullptr, TRUE},
      {TRUE, 6, 1, u"DisableMicBoost", TRUE},
  };
  for (const Row& row : switches) {
    if (!row.Listed) continue;
    status = row.Topology ? AddTopologySwitch(0, row.Id, row.Default, row.Name)
                          : AddFeatureSwitch(0, row.Id, row.Default, row.Name);
    if (!NT_SUCCESS(status)) return status;
  }
  m_PairInfo[0].SpeakerMask = 0xFC;
  m_PairInfo[0].CaptureRateBits = kRate44100 | kRate48000;
  m_PairInfo[0].RenderRateBits = kRate44100 | kRate48000;
  BuildJackTable(kCAnalogJacks, ARRAYSIZE(kCAnalogJacks), kCDigitalJacks, ARRAYSIZE(kCDigitalJacks), FALSE);
  // The same bit lists topology switch 2 above; the two tests must stay alike, or the switch and
  // the nodes disagree.
  status = AddCControls((r26 & kCMicVolumeBit) != 0);
  if (!NT_SUCCESS(status)) return status;

  const ChipFamilyTraits* traits = GetChipFamilyTraits(ChipFamilyC);
  m_Capability = traits ? CapabilityWord(*traits, FALSE, r26, 0) : 0;
  m_PairInfo[0].ExtendedFunctionBits = 0;
  // The headphone model: its virtualiser, and both front speakers on a
  // chip without the microphone volume.
  if ((m_Capability & 0xFFFF) == 0x021C) {
    // Only the low half of the word is compared, so the upper half may differ: 0x5300021C would
    // match as well. Without traits the word is 0 and this branch is not taken.
    m_PairInfo[0].ExtendedFunctionBits = kExtHeadphoneVirtualizer;
    if (!(r26 & kCMicVolumeBit)) m_PairInfo[0].SpeakerMask = 0xFF;
  }
  HideExtendedFunctions(device);
  return STATUS_SUCCESS;
}
