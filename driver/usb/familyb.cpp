/*
 * Builds the volume, mute and switch nodes of a render-only chip from a small shape record, so
 * that two chip families share one build path. BuildControls passes this family's shape to
 * BuildRenderChip, which begins the vendor build, registers the switches, adds the nodes and then
 * turns register 9 into a capability word that selects the extended functions. The order matters:
 * the S/PDIF node is added only if its switch, registered earlier, is enabled.
 */
#include "familyb.h"

#include "featureunitvalue.h"
#include "featureunitvolume.h"
#include "sharedmutecontrol.h"

namespace {

// Levels are 16.16 dB. The minus sign belongs outside the call: -BDb(46, 2) is -46.5 dB, while
// BDb(-46, 2) would be -45.5 dB.
constexpr LONG BDb(LONG whole, LONG quarters = 0) { return whole * 65536 + quarters * 16384; }

// An entry's position is its register number, and the length must equal the 16 given to the base
// constructor.
constexpr RegisterCacheEntry kBInitialRegisters[16] = {
    {0x00, 0, kRegisterAlwaysRead}, {0x00, 0, kRegisterCacheOnly}, {0x10, 0, kRegisterRestore},
    {0x20, 0, kRegisterRestore},    {0x00, 0, kRegisterCacheOnly}, {0x00, 0, kRegisterCacheOnly},
    {0x00, 0, kRegisterCacheOnly},  {0x00, 0, kRegisterCacheOnly}, {0x00, 0, kRegisterAlwaysRead},
    {0x02, 0, kRegisterStale | kRegisterRestore}, {0x00, 0, kRegisterCacheOnly}, {0x00, 0, kRegisterCacheOnly},
    {0x00, 0, kRegisterCacheOnly},  {0x00, 0, kRegisterCacheOnly}, {0x00, 0, kRegisterCacheOnly},
    {0x00, 0, kRegisterCacheOnly}};

// Register 2 bit 1 while non-audio data plays; register 3 bit 7 while stopped.
constexpr VendorNonAudioBits kBNonAudioBits = {2, 0x02, 3, 0x80};

constexpr VolumeRange kBMasterRange = {BDb(0), -BDb(46, 2), BDb(0, 1)};  // 0 to -46.5 dB, 0.25 dB

constexpr ULONG kBMonoVolume = 0xFFFF0002;  // selector 2 on channel 0
// Two halves of the same layout: 0x0102 is selector 2 on channel 1, 0x0202 the same selector on
// channel 2. The one-channel words have 0xFFFF as their high half.
constexpr ULONG kBStereoVolume = 0x02020102;
constexpr ULONG kBMonoMute = 0xFFFF0001;
constexpr ULONG kBLoudness = 0xFFFF000A;
// The unit number sits in the low byte and the value size starts at bit 16: BUnit(13, 2) is
// 0x0002000D.
constexpr ULONG BUnit(UCHAR id, UCHAR bytes) { return id | (static_cast<ULONG>(bytes) << 16); }
constexpr UCHAR kBMasterUnit = 13;

constexpr ULONG kBFeatureSpdifOut = 12;
constexpr ULONG kBTopologyLoudness = 15;
constexpr UCHAR kBVariantRegister = 9;

constexpr CHidChipFamily::JackRow kBAnalogJacks[] = {{CHidChipFamily::kJackAlways, {1, 0x01, 0x21, 0}}};
constexpr CHidChipFamily::JackRow kBDigitalJacks[] = {{kBFeatureSpdifOut, {11, 0x10, 0x10, 4}}};

// The extended functions of a capability word: the AC-3 output on the
// models without suffix or with 'S' alone, the full set on "DD".
struct BExtendedRow {
  ULONG Word;
  ULONG Extended;
};
constexpr BExtendedRow kBExtendedRows[] = {
    {0x53000211, kExtAc3Output}, {0x532B0211, kExtAc3Output}, {0x44440213, 0x61}};

}  // namespace

CDeviceFamilyB::CDeviceFamilyB(PUNKNOWN outer) : CDeviceFamilyB(outer, kPoolTag, kFamilyBStreamLayout) {}

// A derived family brings its own pool tag and stream layout; the register table and the non-audio
// bits stay these.
CDeviceFamilyB::CDeviceFamilyB(PUNKNOWN outer, ULONG poolTag, const FamilyStreamLayout& layout)
    : CVendorChipFamily(outer, poolTag, layout, RegisterIndexReadByteWrite, 16, kBInitialRegisters, kBNonAudioBits) {}

NTSTATUS CDeviceFamilyB::BuildRenderChip(const RenderChipShape& shape) {
  PDEVICE_OBJECT device = m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr;
  IUsbDevice* usb = nullptr;
  BOOLEAN captures = FALSE;
  NTSTATUS status = BeginVendorBuild(&usb, kPairRenders, kPairRenders, &captures);
  if (!NT_SUCCESS(status)) return status;
  // Nothing below uses the device interface, so its reference is given back at once.
  usb->Release();
  m_PairInfo[0].CapabilityBits = kPairRenders;

  status = AddFeatureSwitch(0, kBFeatureSpdifOut, 0, u"DisableSpdifOut");
  if (NT_SUCCESS(status) && shape.StereoMaster)
    status = AddTopologySwitch(0, kBTopologyLoudness, shape.String32 ? 1 : 0, nullptr);
  if (!NT_SUCCESS(status)) return status;
  m_PairInfo[0].SpeakerMask = 0xFF;
  m_PairInfo[0].CaptureRateBits = shape.RateBits;
  m_PairInfo[0].RenderRateBits = shape.RateBits;
  BuildJackTable(kBAnalogJacks, ARRAYSIZE(kBAnalogJacks), kBDigitalJacks, ARRAYSIZE(kBDigitalJacks), FALSE);

  IAdapterCommon* a = m_pAdapter;
  const ULONG tag = m_PoolTag;
  // The master volume lives in software; only Reset sends its start value.
  const ULONG initial = !shape.StereoMaster ? 0x0200 : shape.String32 ? 0xFFFFFFFF : 0x012D012D;
  // From here a failed step skips the ones after it and its status is returned below; nodes
  // already added are not taken back here.
  status = AddNode(new (NonPagedPool, tag) CFeatureUnitVolume(a, ControlMasterVol, initial,
                                                              shape.StereoMaster ? kBStereoVolume : kBMonoVolume,
                                                              BUnit(kBMasterUnit, 2)),
                   1, 0, &kBMasterRange);
  if (NT_SUCCESS(status))
    status = AddNode(new (NonPagedPool, tag) CSharedMuteControl(a, ControlMasterMute, 0, kBMonoMute, BUnit(kBMasterUnit, 1)),
                     1, 1, nullptr);
  if (NT_SUCCESS(status) && shape.StereoMaster && shape.String32)
    status = AddNode(new (NonPagedPool, tag) CFeatureUnitValue(a, ControlMasterLoudness, 1, kBLoudness,
                                                               BUnit(kBMasterUnit, 1)),
                     1, 1, nullptr);
  if (NT_SUCCESS(status) && IsFeatureEnabled(0, kBFeatureSpdifOut))
    status = AddControl(0, new (NonPagedPool, tag)
                               CVendorRegisterBit(a, ControlSpdifOutSwitch, kBVariantRegister, 1, TRUE, this));
  if (!NT_SUCCESS(status)) return status;

  // A failed read decides as the register's reset value does.
  const ChipFamilyTraits* traits = GetChipFamilyTraits(shape.StereoMaster ? ChipFamilyD : ChipFamilyB);
  const UCHAR r9 = ReadRegisterOr(kBVariantRegister, traits ? traits->VariantReset : 0);
  // Without traits the capability word is 0, which matches no row, so no extended functions are
  // set.
  m_Capability = traits ? CapabilityWord(*traits, shape.String32, r9, 0) : 0;
  m_PairInfo[0].ExtendedFunctionBits = 0;
  for (const BExtendedRow& row : kBExtendedRows)
    if (row.Word == m_Capability) m_PairInfo[0].ExtendedFunctionBits = row.Extended;
  HideExtendedFunctions(device);
  return STATUS_SUCCESS;
}

// Both flags FALSE give a one-channel master starting at 0x0200, no loudness switch or node,
// family B's traits, and 48 kHz as the only rate.
STDMETHODIMP CDeviceFamilyB::BuildControls() { return BuildRenderChip({FALSE, FALSE, kRate48000}); }
