/*
 * Builds the control set of the family F chip on top of family E's device class. BuildControls
 * opens the build, reads the variant register and registers the feature and topology switches; the
 * control nodes depend on those switches, so the switches come first. The nodes are finally linked
 * as listeners: a master volume change becomes an offset in the line, microphone and CD volumes,
 * and the boost switch alters how the microphone volume is converted. The speaker setup is a
 * separate path that looks up a configuration code and writes register 3.
 */
#include "familyf.h"

#include "chipfamily.h"
#include "familyevolume.h"
#include "featureunitvalue.h"
#include "sharedmutecontrol.h"

namespace {

// 16.16 dB with the fraction in quarters: FDb(22, 2) is 22.5 dB. The fraction is added, so a
// negative level needs its minus in front of the call; FDb(-46, 2) would be -45.5 dB.
constexpr LONG FDb(LONG whole, LONG quarters = 0) { return whole * 65536 + quarters * 16384; }

// Register 4 is the chip's own: it is not pushed again after a power-up.
constexpr USHORT kFNotRestored = 0x0008;
// The position is the register number: the first entry is register 0, the fifth register 4.
constexpr HidRegisterEntry kFInitialRegisters[kFamilyERegisterCount] = {
    {0x2004, kHidRegisterRestore}, {0x3002, kHidRegisterRestore}, {0xF004, kHidRegisterRestore},
    {0x143F, kHidRegisterRestore}, {0x0000, kFNotRestored},        {0x3000, kHidRegisterRestore}};

constexpr VolumeRange kFMasterRange = {FDb(0), -FDb(46, 2), FDb(0, 1)};   // 0 to -46.5 dB, 0.25 dB
constexpr VolumeRange kFInputRange = {FDb(22, 2), -FDb(36), FDb(0, 1)};   // +22.5 to -36 dB
constexpr VolumeRange kFGainRange = {FDb(22, 2), -FDb(96), FDb(0, 1)};    // +22.5 to -96 dB

// A line type and the selector input it records from. Types 8 and 9 share input 2, so the input
// alone does not tell them apart.
constexpr InputSelectMapping kFRecordInputs[] = {{1, 4}, {3, 3}, {4, 1}, {8, 2}, {9, 2}};

constexpr ULONG kFMonoMute = 0xFFFF0001;
constexpr ULONG kFNoDeviceSide = 0xFFFFFFFF;
// Each half describes one side, with the control code 2 in its low byte and the channel above it:
// FVolume(1, 2) is 0x02020102. The right channel is widened to ULONG so that its shift by 24 is
// unsigned.
constexpr ULONG FVolume(UCHAR left, UCHAR right) { return 0x02 | (left << 8) | (0x02 << 16) | (ULONG(right) << 24); }
constexpr ULONG kFSelector = 0xFFFF0000;
constexpr ULONG FUnit(UCHAR id, UCHAR bytes) { return id | (static_cast<ULONG>(bytes) << 16); }

// The first number is the feature ID from AddSwitches that the jack belongs to, such as 9 for
// surround, so the IDs must change together.
constexpr CHidChipFamily::JackRow kFAnalogJacks[] = {
    {CHidChipFamily::kJackAlways, {1, 0x01, 0x21, 0}}, {9, {7, 0x02, 0x02, 0}}, {10, {5, 0x04, 0x04, 0}},
    {11, {4, 0x08, 0x08, 0}}, {0, {2, 0x40, 0x40, 0}}, {3, {3, 0x80, 0x80, 0}}};
constexpr CHidChipFamily::JackRow kFDigitalJacks[] = {{12, {11, 0x10, 0x10, 4}}};

constexpr UCHAR kFVariantRegister = 9, kFVariantReset = 3;

struct FSpeakerRow {
  ULONG Code;
  USHORT Value;
};
constexpr FSpeakerRow kFSpeakerRows[] = {{1, 0x20}, {4, 0x20}, {3, 0x30}, {5, 0x30}, {6, 0x38}, {7, 0x3C}};

}  // namespace

CDeviceFamilyF::CDeviceFamilyF(PUNKNOWN outer)
    : CDeviceFamilyE(outer, kPoolTag, kFamilyFStreamLayout, kFInitialRegisters) {}

NTSTATUS CDeviceFamilyF::ApplySpeakerConfiguration(ULONG code) {
  // A code without a row, such as 2, fails before anything is written. The mask limits the write
  // to the speaker bits of register 3.
  for (const FSpeakerRow& row : kFSpeakerRows)
    if (row.Code == code) return WriteHidRegister(3, row.Value, kHidChipSpeakerMask);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CDeviceFamilyF::AddSwitches(BOOLEAN captures) {
  // Without a capture side the microphone, line, CD and stereo-mix switches default to 0.
  const UCHAR capture = captures ? 2 : 0;
  struct Row {
    ULONG Id;
    UCHAR Default;
    PCWSTR Name;
  };
  const Row features[] = {
      {9, 1, u"DisableSurround"}, {10, 1, u"DisableCenterLfe"}, {11, 1, u"DisableBack"},
      {3, capture, u"DisableMic"}, {0, capture, u"DisableLineIn"}, {2, capture, u"DisableCD"},
      {6, capture, u"DisableStereoMix"}, {12, 0, u"DisableSpdifOut"},
  };
  for (const Row& row : features) {
    NTSTATUS status = AddFeatureSwitch(0, row.Id, row.Default, row.Name);
    if (!NT_SUCCESS(status)) return status;
  }
  // ID 6 decides later whether there is a boost control at all, and IDs 2 and 9 how often it is
  // linked to the microphone volume.
  const Row topology[] = {{2, 1, nullptr}, {9, 1, nullptr}, {6, 1, u"DisableMicBoost"}, {0, 1, nullptr},
                          {7, 1, nullptr}, {3, 1, nullptr}, {10, 1, nullptr},           {14, 1, nullptr}};
  for (const Row& row : topology) {
    NTSTATUS status = AddTopologySwitch(0, row.Id, row.Default, row.Name);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CDeviceFamilyF::AddControls() {
  IAdapterCommon* a = m_pAdapter;
  const ULONG tag = m_PoolTag;
  // The right channel is the one after the left: the rear volume passes 5 and gets channels 5 and
  // 6.
  auto volume = [a, tag](ULONG id, UCHAR left, UCHAR unit, FamilyEVolumeMapping mapping) {
    return new (NonPagedPool, tag)
        CFamilyEVolumeControl(a, id, 0, FVolume(left, static_cast<UCHAR>(left + 1)), FUnit(unit, 2), mapping);
  };
  auto value = [a, tag](ULONG id, UCHAR unit) -> CControlNode* {
    return new (NonPagedPool, tag) CFeatureUnitValue(a, id, 0, kFMonoMute, FUnit(unit, 1));
  };
  struct Row {
    ULONG Id;
    CControlNode* Node;
    UCHAR Exposed, Hardware;
    const VolumeRange* Range;
  };
  // Asked once and kept, because the row that creates the boost node and the test for an absent
  // row below must agree.
  const BOOLEAN boost = IsTopologyFeatureEnabled(0, 6) != 0;
  auto mix = volume(ControlInputSMixVol, 1, 2, FamilyESteppedGain);
  if (mix) mix->SetRangeWord1(1);
  // The nodes are all allocated before the first one is added, so the loop below has to dispose of
  // those it does not add.
  Row rows[] = {
      {ControlMasterVol, volume(ControlMasterVol, 1, 13, FamilyESoftwareVolume), 1, 0, &kFMasterRange},
      {ControlCentreLfeVol, volume(ControlCentreLfeVol, 3, 13, FamilyESoftwareVolume), 1, 0, &kFMasterRange},
      {ControlRearVol, volume(ControlRearVol, 5, 13, FamilyESoftwareVolume), 1, 0, &kFMasterRange},
      {ControlSideVol, volume(ControlSideVol, 7, 13, FamilyESoftwareVolume), 1, 0, &kFMasterRange},
      {ControlMasterMute, new (NonPagedPool, tag) CSharedMuteControl(a, ControlMasterMute, 0, kFMonoMute, FUnit(13, 1)),
       1, 1, nullptr},
      {ControlMicVol, volume(ControlMicVol, 1, 9, FamilyFBoostedVolume), 1, 1, &kFInputRange},
      {ControlMicMute, value(ControlMicMute, 9), 1, 1, nullptr},
      {ControlMicBoost,
       boost ? new (NonPagedPool, tag) CFeatureUnitValue(a, ControlMicBoost, 0, kFNoDeviceSide, FUnit(8, 1)) : nullptr,
       0, 0, nullptr},
      {ControlLineInVol, volume(ControlLineInVol, 1, 11, FamilyEOffsetVolume), 1, 1, &kFInputRange},
      {ControlLineInMute, value(ControlLineInMute, 11), 1, 1, nullptr},
      {ControlCdVol, volume(ControlCdVol, 1, 14, FamilyEOffsetVolume), 1, 1, &kFInputRange},
      {ControlCdMute, value(ControlCdMute, 14), 1, 1, nullptr},
      {ControlInputMicVol, volume(ControlInputMicVol, 1, 8, FamilyFBoostableGain), 1, 1, &kFGainRange},
      {ControlInputLineInVol, volume(ControlInputLineInVol, 1, 15, FamilyESteppedGain), 1, 1, &kFGainRange},
      {ControlInputCdVol, volume(ControlInputCdVol, 1, 16, FamilyESteppedGain), 1, 1, &kFGainRange},
      {ControlInputSMixVol, mix, 1, 1, &kFGainRange},
      {ControlRecordSel,
       new (NonPagedPool, tag) CFamilyERecordSelect(a, ControlRecordSel, 0, kFSelector, FUnit(7, 1), kFRecordInputs,
                                                    ARRAYSIZE(kFRecordInputs)),
       0, 1, nullptr},
      {ControlSpdifOutSwitch,
       IsFeatureEnabled(0, 12) ? new (NonPagedPool, tag) CHidChipRegisterBit(a, ControlSpdifOutSwitch, 1, this)
                               : nullptr,
       0, 0, nullptr},
  };
  const BOOLEAN spdifOut = IsFeatureEnabled(0, 12) != 0;
  NTSTATUS status = STATUS_SUCCESS;
  for (Row& row : rows) {
    const BOOLEAN absent = (row.Id == ControlMicBoost && !boost) || (row.Id == ControlSpdifOutSwitch && !spdifOut);
    // The loop goes on after a failure instead of returning, because the remaining nodes are in no
    // list yet and would leak.
    if (absent || !NT_SUCCESS(status)) {
      // Never listed: the node goes with its only reference.
      if (row.Node) {
        // A new node starts without a reference, so the count goes up to one for Release to bring
        // it back to zero and delete the node.
        row.Node->AddRef();
        row.Node->Release();
      }
      continue;
    }
    // The S/PDIF switch is a register bit and not a feature unit node, so it is added without a
    // range or exposure flags.
    status = row.Id == ControlSpdifOutSwitch ? AddControl(0, row.Node)
                                             : AddNode(row.Node, row.Exposed, row.Hardware, row.Range);
  }
  if (!NT_SUCCESS(status)) return status;

  // The input volumes exist whatever the switches say; the switches decide which of them follow
  // the master. With the master at -10 dB and line-in at 4 dB, the sum is -6 dB, step 20, sent as
  // 0xFC00.
  CControlNode* master = FindControlById(0, ControlMasterVol);
  if (IsFeatureEnabled(0, 0) && NT_SUCCESS(status))
    status = master->AddListener(FindControlById(0, ControlLineInVol));
  if (IsFeatureEnabled(0, 3) && NT_SUCCESS(status)) status = master->AddListener(FindControlById(0, ControlMicVol));
  if (IsFeatureEnabled(0, 2) && NT_SUCCESS(status)) status = master->AddListener(FindControlById(0, ControlCdVol));
  // The boost reaches the microphone volume once for each of the two
  // topology nodes it stands behind.
  CControlNode* boostNode = FindControlById(0, ControlMicBoost);
  // There is no boost node when topology switch 6 is off, as its row was skipped above.
  if (boostNode && IsFeatureEnabled(0, 3)) {
    for (ULONG id : {2u, 9u})
      if (IsTopologyFeatureEnabled(0, id) && NT_SUCCESS(status))
        status = boostNode->AddListener(FindControlById(0, ControlMicVol));
  }
  return status;
}

STDMETHODIMP CDeviceFamilyF::BuildControls() {
  PDEVICE_OBJECT device = m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr;
  IUsbDevice* usb = nullptr;
  BOOLEAN captures = FALSE;
  NTSTATUS status = BeginBuildControls(&usb, kPairRenders | kPairCaptures | kPairLoopback, &captures);
  // From here on usb holds a reference, so later failures run down to the Release at the end
  // instead of returning early.
  if (!NT_SUCCESS(status)) return status;
  const UCHAR r9 = ReadVendorRegister(usb, kFVariantRegister, kFVariantReset);

  status = AddSwitches(captures);
  if (NT_SUCCESS(status)) {
    ReadLedSettings(device);
    m_PairInfo[0].SpeakerMask = 0xFF;
    m_PairInfo[0].CaptureRateBits = kRate48000;
    m_PairInfo[0].RenderRateBits = kRate48000;
    BuildJackTable(kFAnalogJacks, ARRAYSIZE(kFAnalogJacks), kFDigitalJacks, ARRAYSIZE(kFDigitalJacks), FALSE);
    status = AddControls();
    if (NT_SUCCESS(status)) {
      const ChipFamilyTraits* traits = GetChipFamilyTraits(ChipFamilyF);
      // Without a traits entry the variant is 0. The variant and the capability carry the same
      // word.
      m_Variant = traits ? CapabilityWord(*traits, TRUE, r9, 0) : 0;
      m_Capability = m_Variant;
      m_PairInfo[0].ExtendedFunctionBits = 0;
      HideExtendedFunctions(device);
    }
  }
  usb->Release();
  return status;
}
