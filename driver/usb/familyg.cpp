/*
 * Finds out which variant of the family G chip is attached and builds its switches, jacks and
 * controls to suit. BuildControls drives the work: register 23 selects a row of the variant table,
 * register 24 tells which inputs can be monitored, and a Defaults record carries decisions from
 * the switches to the controls. The EEPROM is read through a window of vendor registers, and its
 * checked blocks are copied into settings, one of which sets the microphone's fixed gain. The
 * order matters, since the controls depend on the switches, capability bits and variant set before
 * them. A chip that only captures gets its own capture stream.
 */
#include "familyg.h"

#include "familycapturestream.h"
#include "familyevolume.h"
#include "familygvolume.h"
#include "featureunitvalue.h"
#include "kernelhelpers.h"
#include "settings.h"
#include "sharedmutecontrol.h"

namespace {

constexpr LONG GDb(LONG whole, LONG quarters = 0) { return whole * 65536 + quarters * 16384; }

// The array sits in a struct because a function cannot return a bare array.
struct GRegisterTable {
  RegisterCacheEntry Entries[kMaxVendorRegisters];
};

// Every register is stale (read before first use) unless listed here.
constexpr GRegisterTable MakeGRegisters() {
  GRegisterTable t{};
  const UCHAR stale[][2] = {{9, 0x08},  {10, 0x04}, {11, 0x4C}, {12, 0x26}, {13, 0x50}, {14, 0xC0}, {15, 0x17},
                            {16, 0x18}, {17, 0x08}, {18, 0x10}, {19, 0x31}, {20, 0x30}, {21, 0x18}, {22, 0x30},
                            {32, 0x69}, {33, 0x29}, {34, 0x69}, {35, 0x29}, {36, 0x3F}, {37, 0x3F}, {40, 0x09},
                            {41, 0x09}, {42, 0x09}, {43, 0x09}, {64, 0xA1}, {75, 0x04}, {104, 0x03}, {106, 0x20}};
  // The order of these lists counts: every entry is made stale first, and the lists below then
  // overwrite the exceptions.
  for (auto& e : t.Entries) e = RegisterCacheEntry{0, 0, kRegisterStale};
  // Only the value is filled in, so the entry keeps its stale flag.
  for (const auto& s : stale) t.Entries[s[0]].Value = s[1];
  const UCHAR restore[][2] = {{0, 0x01},  {7, 0x00},  {8, 0x00},  {39, 0x00}, {48, 0x24}, {49, 0x00},
                              {50, 0x04}, {55, 0x00}, {56, 0x00}, {57, 0x49}, {58, 0x40}};
  for (const auto& r : restore) t.Entries[r[0]] = RegisterCacheEntry{r[1], 0, kRegisterRestore};
  const UCHAR cached[][2] = {{1, 0},  {26, 0}, {27, 0}, {28, 0},    {29, 0},    {30, 0},
                             {31, 0}, {59, 0x20}, {60, 0xBD}, {61, 0x31}, {63, 0}, {79, 0}};
  for (const auto& c : cached) t.Entries[c[0]] = RegisterCacheEntry{c[1], 0, kRegisterCacheOnly};
  const UCHAR always[][2] = {{3, 4}, {38, 38}, {45, 47}, {51, 54}, {67, 74}, {76, 78},
                             {80, 82}, {84, 95}, {105, 105}, {107, 114}};
  // Both ends are included, so {38, 38} is a single register. The ranges hold the EEPROM window's
  // data registers 67 to 74 and its control register 76, which the chip changes by itself; the
  // polling in ReadEeprom relies on fresh reads of them.
  for (const auto& range : always)
    for (ULONG reg = range[0]; reg <= range[1]; ++reg)
      t.Entries[reg] = RegisterCacheEntry{0, 0, static_cast<USHORT>(kRegisterStale | kRegisterAlwaysRead)};
  // Registers 67 and 77 lie in the ranges above, which set their values to 0, so these two lines
  // must come after that loop.
  t.Entries[67].Value = 0x0D;
  t.Entries[77].Value = 0x03;
  return t;
}
// Built at compile time, so a register number past the end of the table stops the build.
constexpr GRegisterTable kGInitialRegisters = MakeGRegisters();

// Register 48 bit 1 while non-audio data plays; register 50 bit 0 while stopped.
constexpr VendorNonAudioBits kGNonAudioBits = {48, 0x02, 50, 0x01};

constexpr UCHAR kGVariantRegister = 23, kGMonitorRegister = 24;
constexpr UCHAR kGSpdifRegister = 50;

// One row per value of register 23 AND 0x1C, then bits 0 and 1 (and the
// whole low five bits) within it. First matching row wins.
struct GVariantRow {
  UCHAR Mask, Match;
  ULONG Variant;
  ULONG AddedBits;
  ULONG Extended;
};
// Where rows overlap, the narrower mask has to stand first: 0x09 must reach 7427 before the 0x1E
// row would make it 7407, and 0x04 gets the extended value 8 while 0x05 goes on to the plain 7406
// row. Together the rows cover all 32 values of the low five bits, and bits 5 to 7 play no part.
constexpr GVariantRow kGVariants[] = {
    {0x1E, 0x00, 7404, 0, 0},
    {0x1F, 0x02, 7416, kPairMicArray, 0},
    {0x1F, 0x03, 7405, 0, 0},
    {0x1F, 0x04, 7406, 0, 8},
    {0x1F, 0x07, 7407, kPairEchoCancelLoopback, 0},
    {0x1C, 0x04, 7406, 0, 0},
    {0x1F, 0x09, 7427, kPairMicArray, 0},
    {0x1E, 0x08, 7407, 0, 0},
    {0x1E, 0x0A, 7412, 0, 0},
    {0x1F, 0x0C, 7412, 0, 0},
    {0x1C, 0x0C, 7413, 0, 0},
    {0x1C, 0x10, 7414, 0, 0},
    {0x1C, 0x14, 7409, 0, 0},
    {0x1C, 0x18, 7410, 0, 0},
    {0x1F, 0x1F, 7411, kPairMicArray, 0},
    {0x1C, 0x1C, 7421, 0, 0},
};

constexpr VolumeRange kGMasterRange = {GDb(0), -GDb(46, 2), GDb(0, 1)};
constexpr VolumeRange kGMonitorRange = {GDb(22, 2), -GDb(36), GDb(0, 1)};
constexpr VolumeRange kGInputRange = {GDb(33), -GDb(6), 256};  // step 1/256 dB in 16.16
constexpr LONG kGDefaultFixedGain = 0x180000;                // +24 dB

// The low byte of each half is the audio class control code: 2 for volume here, 1 for mute and 10
// for loudness below. The byte above it is the channel.
constexpr ULONG kGStereoVolume = 0x02020102;
constexpr ULONG kGMonoMute = 0xFFFF0001;
constexpr ULONG kGLoudness = 0xFFFF000A;
constexpr ULONG kGSelector = 0xFFFF0000;
constexpr ULONG GUnit(UCHAR id, UCHAR bytes) { return id | (static_cast<ULONG>(bytes) << 16); }

// Line type, then selector input. Types 4 and 8 share input 1.
constexpr InputSelectMapping kGRecordInputs[] = {{1, 2}, {4, 1}, {7, 3}, {8, 1}};

constexpr ULONG kGFeatureLineIn = 0, kGFeatureMic = 3, kGFeatureSpdifOut = 12, kGFeatureSpdifIn = 13;
// The first column is a feature switch ID, so a jack's row is tied to the switch of the same input
// or output.
constexpr CHidChipFamily::JackRow kGAnalogJacks[] = {{CHidChipFamily::kJackAlways, {1, 0x01, 0x21, 0}},
                                                     {kGFeatureMic, {3, 0x80, 0x80, 0}},
                                                     {kGFeatureLineIn, {2, 0x40, 0x40, 0}}};
constexpr CHidChipFamily::JackRow kGDigitalJacks[] = {{kGFeatureSpdifOut, {11, 0x10, 0x10, 4}},
                                                      {kGFeatureSpdifIn, {11, 0x100, 0x100, 4}}};

// The EEPROM window.
constexpr UCHAR kGEepromDevice = 64, kGEepromAddress = 65, kGEepromData = 67, kGEepromCount = 75;
constexpr UCHAR kGEepromControl = 76, kGEepromGo = 77;
constexpr UCHAR kGEepromStart = 0x82, kGEepromBusy = 0x80, kGEepromDeviceCode = 0xA1;
// With 5 ms between polls this bounds the wait at about five seconds.
constexpr ULONG kGEepromPolls = 998;
constexpr LONGLONG kGEepromPoll = -5 * 10000;  // 5 ms, relative
// What the XOR over a stored block, its check byte included, has to come to.
constexpr UCHAR kGEepromCheck = 0xAA;

// "AEC": the echo canceller's 40-byte settings record.
struct GAecSettings {
  ULONG Word0, Word1, Word2;
  float Word3, Word4, Word5, Word6, Word7;
  ULONG Flags;
  ULONG Word9;
};
// The record is saved as raw bytes, so a field added, moved or resized here would change the
// meaning of settings already stored.
static_assert(sizeof(GAecSettings) == 40, "ten words");

constexpr ULONG kGRateVariantBits = 0x0D;  // register 23 of the 8 kHz 7413
// 8000 is 0x1F40, sent as three bytes with the low byte first.
constexpr UCHAR kGRate8000[3] = {0x40, 0x1F, 0x00};

}  // namespace

STDMETHODIMP CFamilyGMicMute::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CFamilyGMicMute>;
  static constexpr Row kServed[] = {
      {IID_IFamilyGMuteReference, Row::FaceOf<IMuteReference>},
  };
  // Only the family's own ID is answered here, with the IMuteReference face. Other IDs go on to
  // the shared mute's interfaces.
  if (!TableLists(kServed, iid)) return CSharedMuteControl::NonDelegatingQueryInterface(iid, object);
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

CDeviceFamilyG::CDeviceFamilyG(PUNKNOWN outer)
    : CVendorChipFamily(outer, kPoolTag, kFamilyGStreamLayout, RegisterValueWindow, kMaxVendorRegisters,
                        kGInitialRegisters.Entries, kGNonAudioBits) {}

// Returns the first matching row's variant. The capability bits are handed out only if the caller
// passes a place for them.
ULONG CDeviceFamilyG::VariantOf(UCHAR r23, PULONG addedBits) {
  for (const GVariantRow& row : kGVariants) {
    if ((r23 & row.Mask) != row.Match) continue;
    if (addedBits) *addedBits = row.AddedBits;
    return row.Variant;
  }
  if (addedBits) *addedBits = 0;
  return 0;
}

// The data window is registers 67 to 74, hence the limit of eight bytes. A continued read leaves
// out the device code and the go register, which the read before it has written, so it may only
// follow a successful one. A failed step skips the rest. Because of the wait, callers must run at
// APC_LEVEL or below.
NTSTATUS CDeviceFamilyG::ReadEeprom(UCHAR address, UCHAR count, PUCHAR data, BOOLEAN continued) {
  if (count > 8) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  if (!continued) status = WriteVendorRegister(kGEepromDevice, kGEepromDeviceCode, 0xFF);
  if (NT_SUCCESS(status)) status = WriteVendorRegister(kGEepromAddress, address, 0xFF);
  if (NT_SUCCESS(status)) status = WriteVendorRegister(kGEepromCount, count, 0xFF);
  if (NT_SUCCESS(status) && !continued) status = WriteVendorRegister(kGEepromGo, 1, 0xFF);
  if (NT_SUCCESS(status)) status = WriteVendorRegister(kGEepromControl, kGEepromStart, 0xFF);
  UCHAR control = 0;
  // The first look comes before any wait, so a transfer that has already finished costs no delay.
  if (NT_SUCCESS(status)) status = ReadVendorRegister(kGEepromControl, &control);
  // A transfer still busy after the last wait is not reported: the data
  // registers are read as they are.
  for (ULONG poll = 0; NT_SUCCESS(status) && (control & kGEepromBusy) && poll < kGEepromPolls; ++poll) {
    LARGE_INTEGER wait;
    wait.QuadPart = kGEepromPoll;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    status = ReadVendorRegister(kGEepromControl, &control);
  }
  for (UCHAR i = 0; NT_SUCCESS(status) && i < count; ++i) status = ReadVendorRegister(kGEepromData + i, &data[i]);
  return status;
}

// Takes twelve bytes from 0xCA in two reads, since one read holds eight. Bytes 1 to 3 become
// floats, bytes 4 to 7 the flags with the low byte first, and bytes 8 and 9 the fixed gain. A
// failed read or check leaves the stored settings as they were.
VOID CDeviceFamilyG::CopyEchoCancellerBlock(PDEVICE_OBJECT device) {
  UCHAR b[12] = {};
  if (!NT_SUCCESS(ReadEeprom(0xCA, 8, b, FALSE)) || !NT_SUCCESS(ReadEeprom(0xD2, 4, b + 8, TRUE))) return;
  UCHAR check = kGEepromCheck;
  // The result is 0 only if the XOR of all twelve bytes is 0xAA. A block of zeros leaves 0xAA here
  // and is refused.
  for (UCHAR byte : b) check ^= byte;
  if (check != 0) return;
  // Kernel code has to save the floating-point state before it touches the floats below, and
  // nothing may return between the save and the restore.
  FpuContextArea fpu;
  if (!NT_SUCCESS(SaveFpuStateChecked(&fpu))) return;
  GAecSettings aec = {0, 0, 1, 0.0f, 5.0f, 64.0f, 2.5f, 64.0f, 0x0400000F, 0};
  // The read goes into a copy, so a failed one cannot disturb the defaults. After a successful
  // one, the words that the EEPROM does not supply keep their stored values through the rewrite.
  GAecSettings saved = aec;
  if (NT_SUCCESS(ReadWriteSetting(device, SETTING_OPERATION_READ, &saved, sizeof(saved), u"AEC"))) aec = saved;
  aec.Word3 = static_cast<float>(b[1]);
  aec.Word4 = static_cast<float>(b[2]);
  aec.Word5 = static_cast<float>(b[3]);
  aec.Flags = ULONG(b[4]) | ULONG(b[5]) << 8 | ULONG(b[6]) << 16 | ULONG(b[7]) << 24;
  ReadWriteSetting(device, SETTING_OPERATION_WRITE, &aec, sizeof(aec), u"AEC");
  RestoreFpuStateChecked(&fpu);
  // A 16.16 dB value with whole dB in byte 9 and 1/256 dB in byte 8: 0x18 and 0x80 give 0x188000,
  // which is 24.5 dB.
  WriteSetting(device, u"AecMicFixGan", (ULONG(b[9]) << 16) | (ULONG(b[8]) << 8));
}

VOID CDeviceFamilyG::CopyArrayType(PDEVICE_OBJECT device) {
  UCHAR c[4] = {};
  if (!NT_SUCCESS(ReadEeprom(0xD6, 4, c, FALSE))) return;
  // All four bytes enter the check, though only byte 1 is kept.
  if ((kGEepromCheck ^ c[0] ^ c[1] ^ c[2] ^ c[3]) != 0) return;
  WriteSetting(device, u"ARRAYTYPE", c[1]);
}

// SET_CUR of 8000 Hz to both endpoints in one URB from the pool; without
// one the requests are skipped, and their results do not matter.
VOID CDeviceFamilyG::SendSamplingRequests(IUsbDevice* usb) {
  UrbEntry* entry = usb->TakeUrb();
  if (!entry) return;
  for (USHORT endpoint : {USHORT(0x0001), USHORT(0x0082)}) {
    // Built afresh for each endpoint, because the previous call has written its results into the
    // URB.
    RtlZeroMemory(entry->Urb, kUrbBlockSize);
    RtlCopyMemory(entry->Data, kGRate8000, sizeof(kGRate8000));
    // In the audio class, 0x0100 selects the endpoint's sampling frequency control.
    UsbBuildVendorRequest(entry->Urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          0, 0, 0x01, 0x0100, endpoint, entry->Data, nullptr, sizeof(kGRate8000), nullptr);
    usb->CallUsbd(entry->Urb);
  }
  usb->ReturnUrb(entry);
}

// Registers the switches the variant has, seeds its settings and records in d what the later steps
// need. The helpers share status by reference: once one step fails, the following ones do nothing
// and the first error is returned.
NTSTATUS CDeviceFamilyG::AddVariantSwitches(ULONG variant, UCHAR r23, BOOLEAN captures, PDEVICE_OBJECT device,
                                            Defaults* d) {
  // Stored speaker settings win, and only missing ones are written. At the second setting comm
  // holds either the saved DisableCommSpk or 0xFE, so a missing DisablePexaSpk takes the same
  // value.
  auto speakers = [device] {
    UCHAR comm = 0, pexa = 0;
    if (!NT_SUCCESS(ReadWriteSetting(device, SETTING_OPERATION_READ, &comm, 1, u"DisableCommSpk"))) {
      comm = 0xFE;
      ReadWriteSetting(device, SETTING_OPERATION_WRITE, &comm, 1, u"DisableCommSpk");
    }
    if (!NT_SUCCESS(ReadWriteSetting(device, SETTING_OPERATION_READ, &pexa, 1, u"DisablePexaSpk")))
      ReadWriteSetting(device, SETTING_OPERATION_WRITE, &comm, 1, u"DisablePexaSpk");
    ULONG config = 0;
    if (!ReadSetting(device, u"SpeakerConfig", &config)) WriteSetting(device, u"SpeakerConfig", 1);
  };
  NTSTATUS status = STATUS_SUCCESS;
  auto lineIn = [&](UCHAR enabled) {
    if (captures && NT_SUCCESS(status)) status = AddFeatureSwitch(0, kGFeatureLineIn, enabled, u"DisableLinIn");
  };
  // The argument is the default of both S/PDIF in and line-in, while S/PDIF out starts at 0.
  auto spdif = [&](UCHAR inDefault) {
    if (NT_SUCCESS(status)) status = AddFeatureSwitch(0, kGFeatureSpdifOut, 0, u"DisableSpdifOut");
    if (captures && NT_SUCCESS(status)) status = AddFeatureSwitch(0, kGFeatureSpdifIn, inDefault, u"DisableSpdifIn");
    lineIn(inDefault);
  };
  switch (variant) {
    case 7413:
      // 7413 comes from 0x0D to 0x0F in the low five bits, and the odd values run at 8 kHz. Their
      // settings are written on each build, whatever was stored.
      if (r23 & 0x01) {
        UCHAR mask = 0xFE;
        ReadWriteSetting(device, SETTING_OPERATION_WRITE, &mask, 1, u"DisableCommSpk");
        ReadWriteSetting(device, SETTING_OPERATION_WRITE, &mask, 1, u"DisablePexaSpk");
        WriteSetting(device, u"SpeakerConfig", 1);
        lineIn(0);
        // Both endpoints run at 8 kHz: the render rate an output rate the
        // chip cannot play falls back to.
        m_PairInfo[0].CaptureRateBits = kRate8000;
        m_PairInfo[0].RenderRateBits = kRate8000;
        WriteSetting(device, u"OutputFormat", 8000);
      }
      break;
    case 7412:
      d->Karaoke = d->Dralix = 1;
      speakers();
      [[fallthrough]];
    case 7407:
    case 7427:
      // 0x09 is 7427. A 7412 that falls in from above has 0x0A to 0x0C here, so it keeps its
      // karaoke and Dralix defaults of 1.
      if ((r23 & 0x1F) == 0x09) {
        d->Karaoke = d->Dralix = 0;
        d->LoudnessFeature = 1;
        d->LoudnessInitial = 0;
      }
      lineIn(0);
      break;
    case 7406:
      d->Karaoke = d->Dralix = 1;
      spdif(0);
      speakers();
      break;
    case 7405:
    case 7416:
      d->Karaoke = d->Dralix = 1;
      lineIn(0);
      break;
    case 7404:
      // Loudness is what 7404 has beyond 7414; the rest is shared.
      d->LoudnessFeature = d->LoudnessInitial = 1;
      [[fallthrough]];
    case 7414:
      d->Karaoke = d->Dralix = 1;
      spdif(1);
      break;
    case 7421:
      WriteSetting(device, u"DisabeRemoveDc", 0);
      break;
    default: break;
  }
  return status;
}

// Needs the line-in switch and the capability bits to be in place. In the low bits of register 24,
// 0x0F allows monitoring of both microphone and line-in, and 0x0E of line-in alone; either also
// needs a chip without echo canceller loopback and microphone array. The monitor flags set in d
// make AddGControls create the monitor volumes and mutes.
NTSTATUS CDeviceFamilyG::AddRenderSwitches(UCHAR r23, UCHAR r24, Defaults* d) {
  const ULONG caps = m_PairInfo[0].CapabilityBits;
  const BOOLEAN noExtras = !(caps & (kPairEchoCancelLoopback | kPairMicArray));
  NTSTATUS status = AddTopologySwitch(0, 15, d->LoudnessFeature ? 1 : 0, nullptr);
  if (NT_SUCCESS(status) && (r24 & 0x0F) == 0x0F && noExtras) {
    DbgPrint("Feature = %x, Can'thave = %x\n", caps, kPairEchoCancelLoopback | kPairMicArray);
    status = AddTopologySwitch(0, 2, 1, nullptr);
    d->MicMonitor = TRUE;
  }
  if (NT_SUCCESS(status) && IsFeatureEnabled(0, kGFeatureLineIn)) {
    if ((r24 & 0x0E) == 0x0E && noExtras) {
      status = AddTopologySwitch(0, 0, 1, nullptr);
      d->LineInMonitor = TRUE;
    }
    if (NT_SUCCESS(status)) status = AddTopologySwitch(0, 7, 1, nullptr);
  }
  // BuildControls has released its USB reference by now, so the requests take one of their own.
  // Failing to get it does not fail the build.
  if ((r23 & 0x1F) == kGRateVariantBits) {
    IUsbDevice* usb = nullptr;
    if (NT_SUCCESS(QueryUsb(&usb))) {
      SendSamplingRequests(usb);
      usb->Release();
    }
  }
  m_PairInfo[0].SpeakerMask = 0xFF;
  return status;
}

NTSTATUS CDeviceFamilyG::AddGControls(const Defaults& d, BOOLEAN eepromValid, PDEVICE_OBJECT device) {
  IAdapterCommon* a = m_pAdapter;
  const ULONG tag = m_PoolTag;
  // A copy from the start of the method, so the S/PDIF input bit added further down does not
  // affect the decisions made from it.
  const ULONG caps = m_PairInfo[0].CapabilityBits;
  const BOOLEAN renders = (caps & kPairRenders) != 0;
  auto gvolume = [a, tag](ULONG id, UCHAR unit, ULONG initial, FamilyGVolumeMapping mapping) {
    return new (NonPagedPool, tag) CFamilyGVolumeControl(a, id, initial, kGStereoVolume, GUnit(unit, 2), mapping);
  };
  auto value = [a, tag](ULONG id, ULONG channels, UCHAR unit, ULONG initial) -> CControlNode* {
    return new (NonPagedPool, tag) CFeatureUnitValue(a, id, initial, channels, GUnit(unit, 1));
  };
  NTSTATUS status = STATUS_SUCCESS;
  if (renders) {
    status = AddNode(new (NonPagedPool, tag) CFamilyEVolumeControl(a, ControlMasterVol, 0, kGStereoVolume, GUnit(9, 2),
                                                                   FamilyESoftwareVolume),
                     1, 1, &kGMasterRange);
    if (NT_SUCCESS(status))
      status = AddNode(new (NonPagedPool, tag) CSharedMuteControl(a, ControlMasterMute, 0, kGMonoMute, GUnit(9, 1)), 1,
                       1, nullptr);
    if (NT_SUCCESS(status))
      status = AddNode(value(ControlMasterLoudness, kGLoudness, 9, d.LoudnessInitial), 1, 1, nullptr);
    if (NT_SUCCESS(status) && d.MicMonitor) {
      status = AddNode(gvolume(ControlMicVol, 13, 0, FamilyGMonitorVolume), 1, 1, &kGMonitorRange);
      if (NT_SUCCESS(status))
        status = AddNode(new (NonPagedPool, tag) CFamilyGMicMute(a, ControlMicMute, 0, kGMonoMute, GUnit(13, 1)), 1, 1,
                         nullptr);
    }
  }
  if (!NT_SUCCESS(status)) return status;
  // Has to run before the fixed gain is read below, because it stores AecMicFixGan. If the block
  // fails its check, a gain stored earlier is still used.
  if ((caps & kPairEchoCancelLoopback) && eepromValid) CopyEchoCancellerBlock(device);
  if ((caps & kPairMicArray) && eepromValid) CopyArrayType(device);

  // With the echo canceller the microphone gain is fixed and its node hidden, with an array it is
  // adjustable but still hidden, and only a plain microphone exposes its volume.
  if (caps & kPairEchoCancelLoopback) {
    LONG gain = kGDefaultFixedGain;
    ULONG saved = 0;
    if (eepromValid && ReadSetting(device, u"AecMicFixGan", &saved)) gain = static_cast<LONG>(saved);
    // The gain's device word goes into the upper half of the initial value, the right side; the
    // lower half stays 0.
    const ULONG initial = ULONG(CFamilyGVolumeControl::FixedGainToDevice(gain)) << 16;
    status = AddNode(gvolume(ControlInputMicVol, 10, initial, FamilyGFixedGain), 0, 0, &kGMasterRange);
  } else if (caps & kPairMicArray) {
    status = AddNode(gvolume(ControlInputMicVol, 10, 0xF500F500, FamilyGInputVolume), 0, 1, &kGInputRange);
  } else {
    status = AddNode(gvolume(ControlInputMicVol, 10, 0, FamilyGInputVolume), 1, 1, &kGInputRange);
  }
  if (NT_SUCCESS(status) && IsFeatureEnabled(0, kGFeatureLineIn)) {
    if (d.LineInMonitor) {
      status = AddNode(gvolume(ControlLineInVol, 14, 0, FamilyGMonitorVolume), 1, 1, &kGMonitorRange);
      if (NT_SUCCESS(status)) status = AddNode(value(ControlLineInMute, kGMonoMute, 14, 0), 1, 1, nullptr);
    }
    if (NT_SUCCESS(status))
      status = AddNode(gvolume(ControlInputLineInVol, 11, 0, FamilyGInputVolume), 1, 1, &kGInputRange);
  }
  if (NT_SUCCESS(status)) {
    // Two numbers stand for the microphone here: the initial value 1 is the selector input, and
    // the 4 preset below is the line type that kGRecordInputs maps to it.
    auto* record = new (NonPagedPool, tag)
        CFamilyERecordSelect(a, ControlRecordSel, 1, kGSelector, GUnit(8, 1), kGRecordInputs, ARRAYSIZE(kGRecordInputs));
    // The chip starts on its microphone (input 1, which the node's Reset
    // sends): the selection the capture stream hears when it begins to listen.
    if (record) record->PresetSelection(4);
    status = AddNode(record, 0, 1, nullptr);
  }
  if (NT_SUCCESS(status) && renders && IsFeatureEnabled(0, kGFeatureSpdifOut)) {
    status = AddControl(0, new (NonPagedPool, tag)
                               CVendorRegisterBit(a, ControlSpdifOutSwitch, kGSpdifRegister, 1, FALSE, this));
    // Other variants can have the S/PDIF input feature too, but only 7414 gets the switch and the
    // capability bit.
    if (NT_SUCCESS(status) && IsFeatureEnabled(0, kGFeatureSpdifIn) && (caps & kPairCaptures) && m_Variant == 7414) {
      m_PairInfo[0].CapabilityBits |= kPairSpdifIn;
      status = AddControl(0, new (NonPagedPool, tag)
                                 CVendorRegisterBit(a, ControlSpdifInSwitch, kGSpdifRegister, 3, FALSE, this));
    }
  }
  // Without render there is no master volume for the monitor volumes to follow.
  if (!NT_SUCCESS(status) || !renders) return status;
  CControlNode* master = FindControlById(0, ControlMasterVol);
  for (ULONG id : {ULONG(ControlLineInVol), ULONG(ControlMicVol)}) {
    CControlNode* monitor = FindControlById(0, id);
    // The monitor volumes exist only where register 24 allowed them, so a lookup may find nothing
    // to link.
    if (master && monitor && NT_SUCCESS(status)) status = master->AddListener(monitor);
  }
  return status;
}

STDMETHODIMP CDeviceFamilyG::BuildControls() {
  PDEVICE_OBJECT device = m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr;
  IUsbDevice* usb = nullptr;
  BOOLEAN captures = FALSE;
  NTSTATUS status = BeginVendorBuild(&usb, kPairRenders | kPairCaptures, kPairCaptures, &captures);
  if (!NT_SUCCESS(status)) return status;
  // None of the steps below uses this pointer, so the reference can go before the first of their
  // early returns.
  usb->Release();
  // Without render there is one streaming interface, and it captures.
  captures = TRUE;
  m_PairInfo[0].CaptureRateBits = kRate48000;
  m_PairInfo[0].RenderRateBits = kRate48000;
  Defaults d = {};

  // Failed reads decide as the registers' reset values do.
  const UCHAR r23 = ReadRegisterOr(kGVariantRegister, 0);
  const UCHAR r24 = ReadRegisterOr(kGMonitorRegister, 0);
  ULONG added = 0;
  m_Variant = VariantOf(r23, &added);
  m_Capability = m_Variant;
  // These bits must be in place before AddRenderSwitches, which rules out monitoring by them, and
  // AddGControls, which picks the microphone's volume node by them.
  m_PairInfo[0].CapabilityBits |= added;
  // VariantOf does not hand out the extended bits, so the same first-match search runs again. Only
  // 0x04 gives a value other than 0.
  for (const GVariantRow& row : kGVariants)
    if ((r23 & row.Mask) == row.Match) {
      m_PairInfo[0].ExtendedFunctionBits = row.Extended;
      break;
    }

  status = AddFeatureSwitch(0, kGFeatureMic, 1, u"DisableMic");
  if (NT_SUCCESS(status)) status = AddVariantSwitches(m_Variant, r23, captures, device, &d);
  if (!NT_SUCCESS(status)) return status;
  // On these variants register 40 gets 0x40 and the restore flag in place of its stale entry of
  // 0x09.
  if (m_Variant == 7407 || m_Variant == 7411 || m_Variant == 7427) SetCacheEntry(40, 0x40, kRegisterRestore);

  ULONG existing = 0;
  // A stored KaraokeSupport leaves both settings alone. Otherwise its default is written, and
  // DralixSupport gets one only if it is missing too.
  if (!ReadSetting(device, u"KaraokeSupport", &existing)) {
    WriteSetting(device, u"KaraokeSupport", d.Karaoke);
    if (!ReadSetting(device, u"DralixSupport", &existing)) WriteSetting(device, u"DralixSupport", d.Dralix);
  }
  status = AddTopologySwitch(0, 9, 1, nullptr);
  // Comes after the variant switches, whose line-in switch and loudness default it reads, and
  // before AddGControls, which needs its monitor flags.
  if (NT_SUCCESS(status) && (m_PairInfo[0].CapabilityBits & kPairRenders)) status = AddRenderSwitches(r23, r24, &d);
  if (!NT_SUCCESS(status)) return status;
  BuildJackTable(kGAnalogJacks, ARRAYSIZE(kGAnalogJacks), kGDigitalJacks, ARRAYSIZE(kGDigitalJacks), TRUE);

  UCHAR signature[2] = {};
  // A failed read or a wrong signature does not fail the build: the EEPROM blocks and the stored
  // fixed gain are then ignored.
  const BOOLEAN eepromValid = NT_SUCCESS(ReadEeprom(0, 2, signature, FALSE)) &&
                              signature[0] == kEepromSignature[0] && signature[1] == kEepromSignature[1];
  status = AddGControls(d, eepromValid, device);
  if (!NT_SUCCESS(status)) return status;
  HideExtendedFunctions(device);
  return STATUS_SUCCESS;
}

// Only the capture stream of a chip without render is made here, with the capture-only layout
// instead of the one given to the constructor. The rest goes to the base class.
NTSTATUS CDeviceFamilyG::NewStreamObject(StreamObject kind, IIsoStream* stream, ULONG index, PVOID* object) {
  if (kind != FamilyObjectCaptureStream || (m_PairInfo[0].CapabilityBits & kPairRenders))
    return CVendorChipFamily::NewStreamObject(kind, stream, index, object);
  *object = nullptr;
  auto* capture = new (NonPagedPool, m_PoolTag)
      CFamilyCaptureStream(nullptr, m_pAdapter, kFamilyGCaptureOnlyStreamLayout.Capture, m_PairInfo[0]);
  if (!capture) return STATUS_INSUFFICIENT_RESOURCES;
  // A new object starts without a reference, so the one the caller will own is added here.
  capture->NonDelegatingAddRef();
  *object = static_cast<IIsoStream*>(capture);
  return STATUS_SUCCESS;
}
