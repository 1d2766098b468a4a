#include "familya.h"

#include "familyavolume.h"
#include "featureunitvalue.h"
#include "groupvolumecontrol.h"
#include "inputselectcontrol.h"
#include "registerbitcontrol.h"
#include "settings.h"
#include "sharedmutecontrol.h"

namespace {

constexpr LONG Db(LONG whole, LONG quarters = 0) { return whole * 65536 + quarters * 16384; }

// Cache after the driver's start: every register is pushed on each power-up.
constexpr HidRegisterEntry kInitialRegisters[kFamilyARegisterCount] = {
    {0x0004, kHidRegisterRestore}, {0xB002, kHidRegisterRestore},
    {0x8004, kHidRegisterRestore}, {0x003F, kHidRegisterRestore}};

constexpr VolumeRange kMasterRange = {Db(0), -Db(46, 2), Db(0, 1)};  // 0 to -46.5 dB, 0.25 dB
constexpr VolumeRange kLineRange = {Db(12), -Db(34, 2), Db(1, 2)};   // +12 to -34.5 dB, 1.5 dB
constexpr VolumeRange kGainRange = {Db(22, 2), Db(0), Db(1, 2)};     // +22.5 to 0 dB, 1.5 dB

// The control panel's jacks: the analog outputs and inputs, then S/PDIF.
constexpr CHidChipFamily::JackRow kAnalogJacks[] = {
    {CHidChipFamily::kJackAlways, {1, 0x01, 0x21, 0}}, {9, {4, 0x02, 0x02, 0}}, {10, {5, 0x04, 0x04, 0}},
    {11, {4, 0x08, 0x08, 0}}, {3, {3, 0x80, 0x80, 0}}, {0, {2, 0x40, 0x40, 0}}};
constexpr CHidChipFamily::JackRow kDigitalJacks[] = {{12, {11, 0x10, 0x10, 4}}, {13, {11, 0x100, 0x100, 4}}};

// Record source (mixer line type) to the selector unit's input.
constexpr InputSelectMapping kRecordInputs[] = {{1, 2}, {4, 1}, {7, 3}, {8, 4}, {9, 4}};

// Channel dwords: left selector, left channel, right selector, right channel.
constexpr ULONG kMonoMute = 0xFFFF0001;     // mute, channel 0
constexpr ULONG kMonoVolume = 0xFFFF0002;   // volume, channel 0
constexpr ULONG kMonoAgc = 0xFFFF0007;      // automatic gain, channel 0
constexpr ULONG kStereoVolume = 0x02020102; // volume, channels 1 and 2
constexpr ULONG kSelector = 0xFFFF0000;     // selector unit: wValue 0
// Unit dwords: entity, AudioControl interface 0, value bytes.
constexpr ULONG Unit(UCHAR id, UCHAR bytes) { return id | (static_cast<ULONG>(bytes) << 16); }

constexpr UCHAR kVariantRegister = 9;
constexpr UCHAR kVariantReset = 3;
constexpr USHORT kModelNumber = 0x0216;  // model 534

// Register 3 per speaker configuration code, without and with the
// front-mute flag (the fronts go quiet while headphones are chosen).
struct SpeakerRow {
  ULONG Code;
  USHORT Value, FrontMuted;
};
constexpr SpeakerRow kSpeakerRows[] = {
    {1, 0x22, 0x02}, {3, 0x32, 0x30}, {4, 0x22, 0x20}, {5, 0x32, 0x30}, {6, 0x3A, 0x38}, {7, 0x3E, 0x3C}};

}  // namespace

CDeviceFamilyA::CDeviceFamilyA(PUNKNOWN outer)
    : CHidChipFamily(outer, kPoolTag, kFamilyAStreamLayout, kFamilyARegisterCount, kInitialRegisters) {}

// A refused register write ends the change quietly: the stream's interface
// selection goes on whatever the chip did.
STDMETHODIMP CDeviceFamilyA::SetNonAudioMode(BOOLEAN nonAudio, ULONG reason) {
  if (nonAudio && !m_bNonAudio) {
    if (!NT_SUCCESS(WriteHidRegister(0, kFamilyANonAudioBit, kFamilyANonAudioBit))) return STATUS_SUCCESS;
    HoldMasterMute(TRUE);
    m_bNonAudio = 1;
  } else if (!nonAudio && m_bNonAudio) {
    if (!NT_SUCCESS(WriteHidRegister(0, 0, kFamilyANonAudioBit))) return STATUS_SUCCESS;
    HoldMasterMute(FALSE);
    m_bNonAudio = 0;
  }
  if (m_bNonAudio || reason == 0 || reason == 1) {
    if (!NT_SUCCESS(WriteHidRegister(0, kFamilyARenderIdleBit, kFamilyARenderIdleBit))) return STATUS_SUCCESS;
  }
  if (!m_bNonAudio && reason == 2) WriteHidRegister(0, 0, kFamilyARenderIdleBit);
  return STATUS_SUCCESS;
}

// The caller hears whether the chip took the configuration.
NTSTATUS CDeviceFamilyA::ApplySpeakerConfiguration(ULONG code) {
  for (const SpeakerRow& row : kSpeakerRows) {
    if (row.Code != code) continue;
    return WriteHidRegister(3, m_FrontMute ? row.FrontMuted : row.Value, kHidChipSpeakerMask);
  }
  return STATUS_UNSUCCESSFUL;
}

// --- Controls ------------------------------------------------------------------------------

NTSTATUS CDeviceFamilyA::AddSwitches(BOOLEAN captures) {
  const UCHAR capture = captures ? 2 : 0;  // the capability bit as the default
  struct Row {
    ULONG Id;
    UCHAR Default;
    PCWSTR Name;
  };
  const Row features[] = {
      {9, 1, u"DisableSurround"}, {10, 1, u"DisableCenterLfe"}, {11, 1, u"DisableBack"},
      {3, capture, u"DisableMic"}, {0, capture, u"DisableLineIn"}, {6, capture, u"DisableStereoMix"},
      {12, 0, u"DisableSpdifOut"}, {13, capture, u"DisableSpdifIn"},
  };
  for (const Row& row : features) {
    NTSTATUS status = AddFeatureSwitch(0, row.Id, row.Default, row.Name);
    if (!NT_SUCCESS(status)) return status;
  }
  const Row topology[] = {{2, 1, nullptr}, {9, 1, nullptr}, {6, 1, u"DisableMicBoost"},
                          {0, 1, nullptr}, {7, 1, nullptr}, {14, 1, nullptr}};
  for (const Row& row : topology) {
    NTSTATUS status = AddTopologySwitch(0, row.Id, row.Default, row.Name);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

VOID CDeviceFamilyA::ReadSettings(PDEVICE_OBJECT device, BOOLEAN captures) {
  auto read = [device](PCWSTR name, ULONG* value) {
    return device && NT_SUCCESS(ReadWriteSetting(device, SETTING_OPERATION_READ, value, sizeof(*value), name));
  };
  auto write = [device](PCWSTR name, ULONG value) {
    if (device) ReadWriteSetting(device, SETTING_OPERATION_WRITE, &value, sizeof(value), name);
  };
  ULONG karaoke = 1;
  if (!read(u"KaraokeSupport", &karaoke) && captures) write(u"KaraokeSupport", 1);
  ULONG dralix = 1;
  if (!read(u"DralixSupport", &dralix) && karaoke == 1 && captures) write(u"DralixSupport", 1);

  ReadLedSettings(device);
  ULONG value = 0;
  m_FrontMute = read(u"MuteFrontWhenSelectHeadphone", &value) ? static_cast<UCHAR>(value) : 0;
}

NTSTATUS CDeviceFamilyA::AddControls() {
  IAdapterCommon* a = m_pAdapter;
  const ULONG tag = m_PoolTag;
  auto volume = [a, tag](ULONG id, UCHAR unit, FamilyAVolumeMapping mapping) -> CControlNode* {
    return new (NonPagedPool, tag) CFamilyAVolumeControl(a, id, 0, kStereoVolume, Unit(unit, 2), mapping);
  };
  auto value = [a, tag](ULONG id, ULONG channels, UCHAR unit) -> CControlNode* {
    return new (NonPagedPool, tag) CFeatureUnitValue(a, id, 0, channels, Unit(unit, 1));
  };

  auto master = new (NonPagedPool, tag) CGroupVolumeControl(a, ControlMasterVol, 0x0025, kMonoVolume, Unit(13, 2));
  NTSTATUS status = AddNode(master, 1, 0, &kMasterRange);
  if (!NT_SUCCESS(status)) return status;
  auto masterMute = new (NonPagedPool, tag) CSharedMuteControl(a, ControlMasterMute, 0, kMonoMute, Unit(13, 1));
  if (masterMute) masterMute->SetRefuseUnchanged(TRUE);
  if (!NT_SUCCESS(status = AddNode(masterMute, 1, 1, nullptr))) return status;
  if (!NT_SUCCESS(status = AddNode(volume(ControlMicVol, 9, FamilyAOffsetMapping), 0, 1, &kLineRange))) return status;
  if (!NT_SUCCESS(status = AddNode(value(ControlMicMute, kMonoMute, 9), 0, 1, nullptr))) return status;
  if (!NT_SUCCESS(status = AddNode(volume(ControlLineInVol, 11, FamilyAOffsetMapping), 1, 1, &kLineRange)))
    return status;
  if (!NT_SUCCESS(status = AddNode(value(ControlLineInMute, kMonoMute, 11), 1, 1, nullptr))) return status;
  if (!NT_SUCCESS(status = AddNode(value(ControlMicBoost, kMonoAgc, 8), 0, 1, nullptr))) return status;
  if (!NT_SUCCESS(status = AddNode(volume(ControlInputMicVol, 8, FamilyAGainMapping), 0, 1, &kGainRange)))
    return status;
  if (!NT_SUCCESS(status = AddNode(volume(ControlInputLineInVol, 15, FamilyAGainMapping), 1, 1, &kGainRange)))
    return status;
  auto mix = static_cast<CFamilyAVolumeControl*>(volume(ControlInputSMixVol, 2, FamilyAGainMapping));
  if (mix) mix->SetRangeWord1(1);
  if (!NT_SUCCESS(status = AddNode(mix, 1, 1, &kGainRange))) return status;
  auto record = new (NonPagedPool, tag) CInputSelectControl(a, ControlRecordSel, 0, kSelector, Unit(7, 1),
                                                            kRecordInputs, ARRAYSIZE(kRecordInputs));
  if (record) record->SetRangeWord1(1);
  if (!NT_SUCCESS(status = AddNode(record, 0, 1, nullptr))) return status;

  if (IsFeatureEnabled(0, 12)) {
    status = AddControl(0, new (NonPagedPool, tag) CHidChipRegisterBit(a, ControlSpdifOutSwitch, 1, this));
    if (!NT_SUCCESS(status)) return status;
  }
  if (IsFeatureEnabled(0, 13)) {
    m_PairInfo[0].CapabilityBits |= kPairSpdifIn;
    status = AddControl(0, new (NonPagedPool, tag) CHidChipRegisterBit(a, ControlSpdifInSwitch, 2, this));
    if (!NT_SUCCESS(status)) return status;
  }

  // The master volume moves the microphone and line-in volumes.
  master->AddMember(static_cast<CMappedVolumeControl*>(FindControlById(0, ControlMicVol)));
  master->AddMember(static_cast<CMappedVolumeControl*>(FindControlById(0, ControlLineInVol)));
  return STATUS_SUCCESS;
}

STDMETHODIMP CDeviceFamilyA::BuildControls() {
  PDEVICE_OBJECT device = m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr;
  IUsbDevice* usb = nullptr;
  BOOLEAN captures = FALSE;
  NTSTATUS status = BeginBuildControls(&usb, kPairRenders | kPairCaptures, &captures);
  if (!NT_SUCCESS(status)) return status;

  status = AddSwitches(captures);
  if (NT_SUCCESS(status)) {
    const UCHAR variant = ReadVendorRegister(usb, kVariantRegister, kVariantReset);
    ReadSettings(device, captures);
    m_PairInfo[0].SpeakerMask = 0xFF;
    m_PairInfo[0].CaptureRateBits = kRate44100 | kRate48000;
    m_PairInfo[0].RenderRateBits = kRate44100 | kRate48000;
    BuildJackTable(kAnalogJacks, ARRAYSIZE(kAnalogJacks), kDigitalJacks, ARRAYSIZE(kDigitalJacks), captures);
    status = AddControls();
    if (NT_SUCCESS(status)) {
      // Suffix letters: 'L' or 'F' from bit 4; '+' or 'D' from bits 0 and 1.
      ULONG word = kModelNumber | ((variant & 0x10) ? 0x4C000000u : 0x46000000u);
      if ((variant & 3) == 2) word |= 0x2B0000;
      if ((variant & 3) == 0) word |= 0x440000;
      m_Capability = word;
      ULONG extended = (variant & 3) == 2 ? 0x61 : 0;
      ULONG hidden = 0;
      if (device && NT_SUCCESS(ReadWriteSetting(device, SETTING_OPERATION_READ, &hidden, sizeof(hidden),
                                                u"HideExtendFunction")))
        extended &= ~hidden;
      m_PairInfo[0].ExtendedFunctionBits = extended;
    }
  }
  usb->Release();
  return status;
}
