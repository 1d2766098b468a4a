/*
 * Builds and runs the controls of a HID-register chip that has a stereo variant (7305) and
 * multichannel ones. BuildControls reads two vendor registers to settle the variant, then adds the
 * switches, reads the settings, builds the jack table and adds the control nodes. That order
 * matters, because the nodes depend on the capability bits, switches and settings fixed before
 * them. m_Variant and m_FrontMute outlive the build: StereoAlternateSetting and
 * ApplySpeakerConfiguration decide by them. SetNonAudioMode keeps m_bNonAudio in step with the
 * chip's non-audio bit.
 */
#include "familye.h"

#include "chipfamily.h"
#include "familyevolume.h"
#include "featureunitvalue.h"
#include "oscode.h"
#include "sharedmutecontrol.h"

namespace {

// Levels are 16.16 dB, so a quarter is 16384. A negative level negates the whole result, as in
// -EDb(46, 2) for -46.5 dB; negating only the first argument would give -45.5 dB.
constexpr LONG EDb(LONG whole, LONG quarters = 0) { return whole * 65536 + quarters * 16384; }

constexpr HidRegisterEntry kEInitialRegisters[kFamilyERegisterCount] = {
    {0x2004, kHidRegisterRestore}, {0x3002, kHidRegisterRestore}, {0xF800, kHidRegisterRestore},
    {0x143F, kHidRegisterRestore}, {0x0000, kHidRegisterRestore}, {0x3000, kHidRegisterRestore}};

constexpr VolumeRange kEMasterRange = {EDb(0), -EDb(46, 2), EDb(0, 1)};  // 0 to -46.5 dB, 0.25 dB
constexpr VolumeRange kEInputRange = {EDb(22, 2), -EDb(36), EDb(0, 1)};  // +22.5 to -36 dB, 0.25 dB
constexpr VolumeRange kEGainRange = {EDb(33), -EDb(6), 256};            // +33 to -6 dB, 1/256 dB

// Record source, then selector input: the microphone (4) takes input 1, while sources 8 and 9
// share input 4.
constexpr InputSelectMapping kERecordInputs[] = {{1, 2}, {4, 1}, {7, 3}, {8, 4}, {9, 4}};

// Channel dwords: left selector, left channel, right selector, right channel.
constexpr ULONG kEMonoMute = 0xFFFF0001;
// EVolume(1, 2) packs to 0x02020102: selector 2 with channel 1 in the low word, selector 2 with
// channel 2 in the high word.
constexpr ULONG EVolume(UCHAR left, UCHAR right) { return 0x02 | (left << 8) | (0x02 << 16) | (ULONG(right) << 24); }
constexpr ULONG kESelector = 0xFFFF0000;
// The unit id sits in the low word and the value's size in bytes in the high word, so EUnit(13, 1)
// is 0x0001000D.
constexpr ULONG EUnit(UCHAR id, UCHAR bytes) { return id | (static_cast<ULONG>(bytes) << 16); }
// Both software volumes' sides start at -0.0625 dB in device units.
constexpr ULONG kESoftwareInitial = 0xFFF0FFF0;

constexpr CHidChipFamily::JackRow kEAnalogJacks[] = {
    {CHidChipFamily::kJackAlways, {1, 0x01, 0x21, 0}}, {9, {4, 0x02, 0x02, 0}}, {10, {5, 0x04, 0x04, 0}},
    {11, {4, 0x08, 0x08, 0}}, {3, {3, 0x80, 0x80, 0}}, {0, {2, 0x40, 0x40, 0}}};
constexpr CHidChipFamily::JackRow kEDigitalJacks[] = {{12, {11, 0x10, 0x10, 4}}, {13, {11, 0x100, 0x100, 4}}};

constexpr UCHAR kEVariantRegister = 9, kEVariantReset = 3, kESecondRegister = 8, kESecondReset = 0;
constexpr ULONG kEStereoVariant = 7305;
constexpr LONG kEDefaultEchoGain = 15 << 16;  // "AecMicGan" absent: 15 dB

// Register 3 by speaker configuration: headphones and speakers, without
// and with the front-mute flag.
struct ESpeakerRow {
  ULONG First, Last;
  USHORT Value, FrontMuted;
};
constexpr ESpeakerRow kESpeakerRows[] = {{1, 1, 0x3E, 0x02}, {3, 7, 0x3E, 0x3C}};

}  // namespace

CDeviceFamilyE::CDeviceFamilyE(PUNKNOWN outer)
    : CDeviceFamilyE(outer, kPoolTag, kFamilyEStreamLayout, kEInitialRegisters) {}

// Lets a derived family bring its own tag, layout and register table. The register count stays
// fixed, so such a table needs kFamilyERegisterCount rows.
CDeviceFamilyE::CDeviceFamilyE(PUNKNOWN outer, ULONG poolTag, const FamilyStreamLayout& layout,
                               const HidRegisterEntry* registers)
    : CHidChipFamily(outer, poolTag, layout, kFamilyERegisterCount, registers) {}

// A refused register write ends the change quietly: the stream's interface
// selection goes on whatever the chip did.
STDMETHODIMP CDeviceFamilyE::SetNonAudioMode(BOOLEAN nonAudio, ULONG reason) {
  if (nonAudio && !m_bNonAudio) {
    // m_bNonAudio changes only after the chip has taken the bit. A refused write therefore leaves
    // the old state, and the next call with the same request tries again.
    if (!NT_SUCCESS(WriteHidRegister(0, kHidChipNonAudioBit, kHidChipNonAudioBit))) return STATUS_SUCCESS;
    HoldMasterMute(TRUE);
    m_bNonAudio = 1;
    ReservedOperation(1);
  } else if (!nonAudio && m_bNonAudio) {
    if (!NT_SUCCESS(WriteHidRegister(0, 0, kHidChipNonAudioBit))) return STATUS_SUCCESS;
    HoldMasterMute(FALSE);
    m_bNonAudio = 0;
    ReservedOperation(0);
  }
  if (m_bNonAudio || reason == 0 || reason == 1) {
    if (!NT_SUCCESS(WriteHidRegister(1, 0, kFamilyEPcmBit))) return STATUS_SUCCESS;
  }
  if (!m_bNonAudio && reason == 2) WriteHidRegister(0, kFamilyEPcmBit, kFamilyEPcmBit);
  return STATUS_SUCCESS;
}

// The caller hears whether the chip took the configuration.
NTSTATUS CDeviceFamilyE::ApplySpeakerConfiguration(ULONG code) {
  // Codes 0, 2 and those above 7 match no row and fail without a register write. Code 1 with
  // m_FrontMute set writes 0x02 instead of 0x3E, and only the bits in kHidChipSpeakerMask are
  // affected.
  for (const ESpeakerRow& row : kESpeakerRows) {
    if (code < row.First || code > row.Last) continue;
    return WriteHidRegister(3, m_FrontMute ? row.FrontMuted : row.Value, kHidChipSpeakerMask);
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CDeviceFamilyE::GetChannelOrder(PULONG order) {
  static constexpr ULONG kOrder[8] = {0, 1, 4, 5, 6, 7, 2, 3};
  // The caller's array must have room for eight entries.
  for (ULONG i = 0; i < 8; ++i) order[i] = kOrder[i];
  return STATUS_SUCCESS;
}

VOID CDeviceFamilyE::HideExtendedFunctions(PDEVICE_OBJECT device) {
  ULONG hidden = 0;
  // Bits can only be taken away here, so this has to run after ExtendedFunctionBits is set.
  // Without the setting nothing changes.
  if (ReadSetting(device, u"HideExtendFunction", &hidden)) m_PairInfo[0].ExtendedFunctionBits &= ~hidden;
}

NTSTATUS CDeviceFamilyE::AddSwitches(BOOLEAN multichannel, BOOLEAN captures) {
  const UCHAR capture = captures ? 2 : 0;  // the capability bit as the default
  struct Row {
    ULONG Id;
    UCHAR Default;
    PCWSTR Name;
    BOOLEAN Multichannel;
  };
  const Row features[] = {
      {9, 1, u"DisableSurround", TRUE},        {10, 1, u"DisableCenterLfe", TRUE},
      {11, 1, u"DisableBack", TRUE},           {3, capture, u"DisableMic", FALSE},
      {0, capture, u"DisableLineIn", TRUE},    {6, capture, u"DisableStereoMix", TRUE},
      {13, capture, u"DisableSpdifIn", TRUE},  {12, 0, u"DisableSpdifOut", TRUE},
  };
  for (const Row& row : features) {
    // The stereo variant skips the rows marked multichannel, which leaves it only the microphone
    // feature (3) here and topology switch 9 below.
    if (row.Multichannel && !multichannel) continue;
    NTSTATUS status = AddFeatureSwitch(0, row.Id, row.Default, row.Name);
    if (!NT_SUCCESS(status)) return status;
  }
  const Row topology[] = {{9, 1, nullptr, FALSE}, {2, 1, nullptr, TRUE}, {0, 1, nullptr, TRUE},
                          {7, 1, nullptr, TRUE},  {14, 1, nullptr, TRUE}};
  for (const Row& row : topology) {
    if (row.Multichannel && !multichannel) continue;
    NTSTATUS status = AddTopologySwitch(0, row.Id, row.Default, row.Name);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

VOID CDeviceFamilyE::ReadSettings(PDEVICE_OBJECT device, BOOLEAN captures, BOOLEAN* mono) {
  // The default for both settings below is 0 on Vista and 1 elsewhere. A missing one is written
  // back only if the device captures, and DralixSupport only if karaoke is also 1.
  const ULONG start = GetOsCode() == OsCodeVista ? 0 : 1;
  ULONG karaoke = start;
  if (!ReadSetting(device, u"KaraokeSupport", &karaoke) && captures) WriteSetting(device, u"KaraokeSupport", start);
  ULONG dralix = start;
  if (!ReadSetting(device, u"DralixSupport", &dralix) && karaoke == 1 && captures)
    WriteSetting(device, u"DralixSupport", start);
  ReadLedSettings(device);
  ULONG value = 1;
  // A setting that cannot be read counts as 1, so muting the front for headphones is on by
  // default.
  if (!ReadSetting(device, u"MuteFrontWhenSelectHeadphone", &value)) value = 1;
  m_FrontMute = static_cast<UCHAR>(value);
  value = 0;
  *mono = ReadSetting(device, u"SetMicMonoMode", &value) && value;
}

NTSTATUS CDeviceFamilyE::AddControls(BOOLEAN multichannel, BOOLEAN mono, LONG echoGain) {
  IAdapterCommon* a = m_pAdapter;
  const ULONG tag = m_PoolTag;
  auto volume = [a, tag](ULONG id, ULONG initial, ULONG channels, UCHAR unit, FamilyEVolumeMapping mapping) {
    return new (NonPagedPool, tag) CFamilyEVolumeControl(a, id, initial, channels, EUnit(unit, 2), mapping);
  };
  auto value = [a, tag](ULONG id, UCHAR unit) -> CControlNode* {
    return new (NonPagedPool, tag) CFeatureUnitValue(a, id, 0, kEMonoMute, EUnit(unit, 1));
  };
  // In mono mode the multichannel variant still gets its three microphone nodes, but AddNode
  // receives 0 instead of 1 for them.
  const UCHAR shown = mono ? 0 : 1;
  // The capability bits must be final by now. On the stereo variant they choose the microphone
  // gain node: with an echo canceller bit it is the canceller's own gain, otherwise a stepped gain
  // whose AddNode argument is 0 for a microphone array and 1 without one.
  const ULONG caps = m_PairInfo[0].CapabilityBits;

  NTSTATUS status =
      AddNode(volume(ControlMasterVol, kESoftwareInitial, EVolume(1, 2), 13, FamilyESoftwareVolume), 1, 1, &kEMasterRange);
  if (!NT_SUCCESS(status)) return status;
  if (multichannel) {
    // These volumes share unit 13 with the master volume, which uses channels 1 and 2; the pairs
    // here continue with channels 3 to 8.
    const struct {
      ULONG Id;
      UCHAR Left, Right;
    } speakers[] = {{ControlCentreLfeVol, 3, 4}, {ControlRearVol, 5, 6}, {ControlSideVol, 7, 8}};
    for (const auto& s : speakers) {
      status = AddNode(volume(s.Id, kESoftwareInitial, EVolume(s.Left, s.Right), 13, FamilyESoftwareVolume), 1, 1,
                       &kEMasterRange);
      if (!NT_SUCCESS(status)) return status;
    }
  }
  status = AddNode(new (NonPagedPool, tag) CSharedMuteControl(a, ControlMasterMute, 0, kEMonoMute, EUnit(13, 1)), 1, 1,
                   nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (multichannel) {
    if (!NT_SUCCESS(status = AddNode(volume(ControlMicVol, 0, EVolume(1, 2), 9, FamilyEOffsetVolume), shown, 1,
                                     &kEInputRange)))
      return status;
    if (!NT_SUCCESS(status = AddNode(value(ControlMicMute, 9), shown, 1, nullptr))) return status;
    if (!NT_SUCCESS(status = AddNode(volume(ControlLineInVol, 0, EVolume(1, 2), 11, FamilyEOffsetVolume), 1, 1,
                                     &kEInputRange)))
      return status;
    if (!NT_SUCCESS(status = AddNode(value(ControlLineInMute, 11), 1, 1, nullptr))) return status;
    if (!NT_SUCCESS(status = AddNode(volume(ControlInputMicVol, 0, EVolume(1, 2), 8, FamilyESteppedGain), shown, 1,
                                     &kEGainRange)))
      return status;
  } else if (caps & (kPairEchoCancelLoopback | kPairEchoCancel)) {
    // The canceller applies this gain itself; the device keeps what Reset sent.
    const ULONG initial = static_cast<ULONG>(CFamilyEVolumeControl::EchoGainToDevice(echoGain)) << 16;
    if (!NT_SUCCESS(status = AddNode(volume(ControlInputMicVol, initial, EVolume(1, 2), 8, FamilyEEchoGain), 0, 1,
                                     &kEMasterRange)))
      return status;
  } else {
    const UCHAR exposed = (caps & kPairMicArray) ? 0 : 1;
    if (!NT_SUCCESS(status = AddNode(volume(ControlInputMicVol, 0, EVolume(1, 2), 8, FamilyESteppedGain), exposed, 1,
                                     &kEGainRange)))
      return status;
  }
  if (multichannel) {
    if (!NT_SUCCESS(status = AddNode(volume(ControlInputLineInVol, 0, EVolume(1, 2), 15, FamilyESteppedGain), 1, 1,
                                     &kEGainRange)))
      return status;
    auto mix = volume(ControlInputSMixVol, 0, EVolume(1, 2), 2, FamilyESteppedGain);
    // The range word is changed before the node is added, which is why this node is created apart
    // from its AddNode call. The test covers an allocation that returned null.
    if (mix) mix->SetRangeWord1(1);
    if (!NT_SUCCESS(status = AddNode(mix, 1, 1, &kEGainRange))) return status;
  }
  auto record = new (NonPagedPool, tag) CFamilyERecordSelect(a, ControlRecordSel, 0, kESelector, EUnit(7, 1),
                                                             kERecordInputs, ARRAYSIZE(kERecordInputs));
  if (!NT_SUCCESS(status = AddNode(record, 0, 1, nullptr))) return status;
  // Feature 12 is the DisableSpdifOut switch, so AddSwitches has to run before this method.
  if (IsFeatureEnabled(0, 12)) {
    status = AddControl(0, new (NonPagedPool, tag) CHidChipRegisterBit(a, ControlSpdifOutSwitch, 1, this));
    if (!NT_SUCCESS(status)) return status;
  }
  if (!multichannel) return STATUS_SUCCESS;

  // The master volume moves the line-in and microphone volumes.
  CControlNode* master = FindControlById(0, ControlMasterVol);
  // Features 0 and 3 decide only whether line-in and microphone follow the master; their volume
  // nodes were added above either way. A failed first link skips the second and becomes the
  // result.
  if (IsFeatureEnabled(0, 0) && NT_SUCCESS(status))
    status = master->AddListener(FindControlById(0, ControlLineInVol));
  if (IsFeatureEnabled(0, 3) && NT_SUCCESS(status)) status = master->AddListener(FindControlById(0, ControlMicVol));
  return status;
}

UCHAR CDeviceFamilyE::StereoAlternateSetting() const {
  const UCHAR stereo = m_Layout.Render.AlternateByChannels[2];
  // Setting 1 is used for the 7305 variant and also when the layout holds 0 for two channels. The
  // answer depends on m_Variant, which BuildControls sets.
  return m_Variant != kEStereoVariant && stereo ? stereo : 1;
}

STDMETHODIMP CDeviceFamilyE::BuildControls() {
  PDEVICE_OBJECT device = m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr;
  IUsbDevice* usb = nullptr;
  BOOLEAN captures = FALSE;
  // Once this succeeds, usb holds a reference that is released at the end of the method, so later
  // steps record failure in status instead of returning early.
  NTSTATUS status = BeginBuildControls(&usb, kPairRenders | kPairCaptures, &captures);
  if (!NT_SUCCESS(status)) return status;

  const UCHAR r9 = ReadVendorRegister(usb, kEVariantRegister, kEVariantReset);
  const UCHAR r8 = ReadVendorRegister(usb, kESecondRegister, kESecondReset);
  const ChipFamilyTraits* traits = GetChipFamilyTraits(ChipFamilyE);
  // Without a traits row the variant is 0, which differs from 7305 and is therefore built as
  // multichannel.
  m_Variant = traits ? CapabilityWord(*traits, TRUE, r9, r8) : 0;
  m_Capability = m_Variant;
  const BOOLEAN multichannel = m_Variant != kEStereoVariant;
  if (!multichannel) {
    m_PairInfo[0].CapabilityBits |= kPairEchoCancelLoopback;
    ULONG feature = 0;
    if (ReadSetting(device, u"KT7305Feature", &feature)) {
      static constexpr ULONG kChoice[] = {kPairEchoCancelLoopback, kPairEchoCancel, kPairMicArray};
      // A present setting replaces the default loopback canceller: 0 selects it again, 1 the plain
      // echo canceller, 2 the microphone array, and 3 or more leaves none of them chosen here.
      m_PairInfo[0].CapabilityBits &= ~kPairEchoCancelLoopback;
      if (feature < ARRAYSIZE(kChoice)) m_PairInfo[0].CapabilityBits |= kChoice[feature];
    }
  } else if ((r9 & 0x62) == 0x22) {
    // Reached when register 9 has bits 1 and 5 set and bit 6 clear: 0x23 qualifies, 0x62 does not.
    m_PairInfo[0].ExtendedFunctionBits = kExtAc3Output | kExtDtsOutput | kExtUpmix;
  }

  status = AddSwitches(multichannel, captures);
  if (NT_SUCCESS(status)) {
    BOOLEAN mono = FALSE;
    ReadSettings(device, captures, &mono);
    m_PairInfo[0].SpeakerMask = 0xFF;
    m_PairInfo[0].CaptureRateBits = kRate48000;
    m_PairInfo[0].RenderRateBits = kRate48000;
    BuildJackTable(kEAnalogJacks, ARRAYSIZE(kEAnalogJacks), kEDigitalJacks, ARRAYSIZE(kEDigitalJacks), TRUE);
    LONG echoGain = kEDefaultEchoGain;
    ULONG saved = 0;
    // The saved number is used as 16.16 dB like the default, so 655360 means 10 dB.
    if (ReadSetting(device, u"AecMicGan", &saved)) echoGain = static_cast<LONG>(saved);
    status = AddControls(multichannel, mono, echoGain);
    // Loopback is offered only once the controls exist, and only if the stereo mix switch (feature
    // 6) is enabled.
    if (NT_SUCCESS(status) && multichannel && IsFeatureEnabled(0, 6)) m_PairInfo[0].CapabilityBits |= kPairLoopback;
    HideExtendedFunctions(device);
  }
  usb->Release();
  return status;
}
