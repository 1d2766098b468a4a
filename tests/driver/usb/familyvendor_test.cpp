// Families B, C, D and G on their chip models through the real adapter:
// every variant starts with its capability word, pair capabilities and
// controls; the register cache, the volume codes, the record selects, the
// EEPROM copies and the sampling-rate requests reach the chip and Settings
// as the families define them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chip_rig.h"
#include "familycapturestream.h"
#include "iso_rig.h"
#include "familyc.h"
#include "familyg.h"
#include "familystreamlayout.h"

namespace usbtest {
namespace {

// Most tests start the real adapter on a simulated chip through FamilyChipRig, act on it through
// controls, the family object or its streams, and then read back the result. Held and Register
// show what the chip was sent, and Setting shows what the start left in the registry. Levels are
// signed 16.16 fixed-point dB throughout. A changed chip profile has to be ready before the rig is
// built, because the start already reads the chip's registers and EEPROM. Several tests are
// sequences in which later checks rely on registers or mutes set earlier.
constexpr LONG VendorDb(double db) { return LONG(db * 65536); }
// The lowest LONG, which the volume controls treat as silence rather than as a level. The code
// sent for it differs by control: 0x8000 for family C's volumes and G's monitors, 0xF000 for G's
// input volume.
constexpr LONG kMute = LONG(0x80000000u);

// Searches the whole write log, so a value that was overwritten later still counts. Use Register
// to check what the chip holds now.
bool WroteRegister(const sim::families::ChipDevice& chip, uint8_t reg, uint8_t value) {
  for (const auto& [r, v] : chip.RegisterWrites())
    if (r == reg && v == value) return true;
  return false;
}

// A value that does not exist comes back as an empty vector, which the tests use to show that
// nothing was copied.
std::vector<UCHAR> Setting(FamilyChipRig& rig, const char16_t* name) {
  auto v = rig.dm.machine().registry().GetValue(rig.SettingsKey(), name);
  return v ? v->data : std::vector<UCHAR>{};
}

// Copies at most four bytes over a zeroed word, so a short value is padded with zeros and an
// absent one reads as 0.
ULONG SettingWord(FamilyChipRig& rig, const char16_t* name) {
  const std::vector<UCHAR> d = Setting(rig, name);
  ULONG value = 0;
  std::memcpy(&value, d.data(), d.size() < 4 ? d.size() : 4);
  return value;
}

TEST(FamilyVendor, EveryVariantStartsWithItsCapabilityAndControls) {
  struct Case {
    char family;
    const char* variant;
    ULONG capability, pairBits, extended, speakers;
    // Control ids that must and must not exist. An id in neither list is not checked, so a new
    // control does not fail a row by itself.
    std::vector<ULONG> present, absent;
  };
  const std::vector<ULONG> g = {8, 19, 20, 26, 22, 53};
  const Case cases[] = {
      {'B', "0211", 0x53000211, 1, 1, 0xFF, {8, 19, 53}, {20, 22}},
      {'B', "0212", 0x00000212, 1, 0, 0xFF, {8, 19, 53}, {}},
      {'C', "223", 0x223, 3, 0, 0xFC, {8, 19, 4, 13, 14, 26, 22, 53}, {}},
      {'C', "219", 0x219, 3, 0, 0xFC, {8, 19, 4, 13, 14, 26, 22}, {}},
      {'C', "21C", 0x21C, 1, 8, 0xFF, {8, 19, 14, 26, 22}, {4, 13}},
      {'C', "218", 0x218, 3, 0, 0xFC, {8, 19, 14, 26, 22}, {4, 13}},
      {'C', "223-string50", 0x223, 3, 0, 0xFC, {8, 19, 4}, {}},
      {'D', "0x01", 0x44440213, 1, 0x61, 0xFF, {8, 19, 20, 53}, {}},
      {'D', "0x00", 0x532B0211, 1, 1, 0xFF, {20}, {}},
      {'D', "0x20", 0x532B0212, 1, 0, 0xFF, {20}, {}},
      {'D', "0x21", 0x532B0213, 1, 0, 0xFF, {20}, {}},
      {'D', "0x40", 0x412B0212, 1, 0, 0xFF, {20}, {}},
      {'D', "0x41", 0x412B0213, 1, 0, 0xFF, {20}, {}},
      {'D', "0x61", 0x2B000213, 1, 0, 0xFF, {20}, {}},
      {'D', "0x60", 0x00000212, 1, 0, 0xFF, {20}, {}},
      {'D', "nostring-0x00", 0x53000211, 1, 1, 0xFF, {8, 19, 53}, {20}},
      {'D', "nostring-0x01", 0x00000212, 1, 0, 0xFF, {8}, {20}},
      {'D', "nostring-0x20", 0x00000212, 1, 0, 0xFF, {8}, {20}},
      {'G', "7404", 7404, 3, 0, 0xFF, g, {57}},
      {'G', "7405", 7405, 3, 0, 0xFF, {8, 19, 20, 26, 22}, {53, 23}},
      {'G', "7416", 7416, 0x13, 0, 0xFF, {26}, {23}},
      {'G', "7406", 7406, 3, 8, 0xFF, g, {57}},
      {'G', "7406-1", 7406, 3, 0, 0xFF, g, {}},
      {'G', "7407", 7407, 7, 0, 0xFF, {8, 26}, {53, 23}},
      {'G', "7407-8", 7407, 3, 0, 0xFF, {26}, {23}},
      {'G', "7427", 7427, 0x13, 0, 0xFF, {26}, {23}},
      {'G', "7412", 7412, 3, 0, 0xFF, {26}, {23}},
      {'G', "7412-C", 7412, 3, 0, 0xFF, {26}, {}},
      {'G', "7413", 7413, 3, 0, 0xFF, {26}, {23}},
      {'G', "7414", 7414, 0x43, 0, 0xFF, {53, 57, 23}, {}},
      {'G', "7409", 7409, 3, 0, 0xFF, {8, 26, 22}, {23, 53}},
      {'G', "7410", 7410, 3, 0, 0xFF, {8}, {23}},
      {'G', "7411", 7411, 0x13, 0, 0xFF, {8}, {23}},
      {'G', "7421", 7421, 3, 0, 0xFF, {8}, {}},
      {'G', "capture-only", 7404, 2, 0, 0, {26, 22}, {8, 19, 20, 53}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.family) + " " + c.variant);
    FamilyChipRig rig(c.family, c.variant, {{u"DisableSpdifOut", 0}});
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    ULONG word = 0;
    EXPECT_EQ(rig.info()->QueryDeviceValue(0, &word), STATUS_SUCCESS);
    EXPECT_EQ(word, c.capability);
    // One copy of the pair's data serves the three checks below, so they all describe the same
    // query.
    const FilterPairInfo pair = rig.Pair();
    EXPECT_EQ(pair.CapabilityBits, c.pairBits);
    EXPECT_EQ(pair.ExtendedFunctionBits, c.extended);
    EXPECT_EQ(pair.SpeakerMask, c.speakers);
    for (ULONG id : c.present) EXPECT_TRUE(rig.Has(id)) << "control " << id;
    for (ULONG id : c.absent) EXPECT_FALSE(rig.Has(id)) << "control " << id;
  }
}

// Registers 2 and 3 come from the table and 9 as read back, at the start
// and again after a power-down; register 3 bit 7 is masked onto the cached
// value without asking the chip; a mask of 0 sends nothing.
TEST(FamilyVendor, RegisterCacheRestoresAndMasksAsItsFlagsSay) {
  FamilyChipRig rig('B', "0211", {{u"DisableSpdifOut", 0}});
  ASSERT_EQ(rig.started, STATUS_SUCCESS);
  auto* b = static_cast<CVendorChipFamily*>(rig.family);
  EXPECT_TRUE(WroteRegister(*rig.chip, 2, 0x10));
  EXPECT_TRUE(WroteRegister(*rig.chip, 3, 0x20));
  EXPECT_TRUE(WroteRegister(*rig.chip, 9, 0x02));
  // Changes the chip behind the cache's back. The next write must give 0x20 | 0x80 = 0xA0 from the
  // cached value; a value built from the chip's own 0x00 would be 0x80.
  rig.chip->SetRegister(3, 0x00);  // the chip's own value is never read
  // Taken after the start's own writes, so the count below covers just the two calls that follow:
  // one sends a write, the one with mask 0 does not.
  const size_t before = rig.chip->RegisterWrites().size();
  EXPECT_EQ(b->WriteVendorRegister(3, 0x80, 0x80), STATUS_SUCCESS);
  EXPECT_EQ(rig.chip->Register(3), 0xA0);
  EXPECT_EQ(b->WriteVendorRegister(3, 0x00, 0x00), STATUS_SUCCESS);
  EXPECT_EQ(rig.chip->RegisterWrites().size(), before + 1);
  // Register 16 is refused for writing and reading alike, and the failed read leaves the caller's
  // byte at 0x55.
  EXPECT_EQ(b->WriteVendorRegister(16, 0x01, 0xFF), STATUS_UNSUCCESSFUL);
  UCHAR value = 0x55;
  EXPECT_EQ(b->ReadVendorRegister(16, &value), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(value, 0x55);

  // S/PDIF output: the bit is held inverted.
  EXPECT_EQ(rig.Set(ControlSpdifOutSwitch, 1, ControlSpdifOutSwitch), STATUS_SUCCESS);
  EXPECT_EQ(rig.chip->Register(9) & 0x02, 0);
  EXPECT_EQ(rig.Set(ControlSpdifOutSwitch, 0, ControlSpdifOutSwitch), STATUS_SUCCESS);
  EXPECT_EQ(rig.chip->Register(9) & 0x02, 0x02);

  POWER_STATE d3{}, d0{};
  d3.DeviceState = PowerDeviceD3;
  d0.DeviceState = PowerDeviceD0;
  rig.family->PowerChangeState(d3);
  // Wiped while the device is in D3, so the 0x10 found after D0 can come only from the restore.
  rig.chip->SetRegister(2, 0);
  rig.family->PowerChangeState(d0);
  EXPECT_EQ(rig.chip->Register(2), 0x10);
  // The restore uses the cached value with bit 7 set, not the 0x20 the table gave at the start.
  EXPECT_EQ(rig.chip->Register(3), 0xA0) << "as last written";
  EXPECT_EQ(rig.Held(13, 2, 0), 0x0200) << "the master's start value at every Reset";

  // Non-audio data: register 2 bit 1, the stop bit, one mute reference.
  EXPECT_EQ(b->SetNonAudioMode(TRUE, 2), STATUS_SUCCESS);
  // Bit 1 joins the restored 0x10. Register 3 still holds 0xA0 from the earlier write, so it is
  // the return to PCM below that clears its bit 7.
  EXPECT_EQ(rig.chip->Register(2), 0x12);
  EXPECT_EQ(rig.chip->Register(3) & 0x80, 0x80);
  EXPECT_EQ(rig.Held(13, 1, 0), 1);
  EXPECT_EQ(b->SetNonAudioMode(FALSE, 2), STATUS_SUCCESS);
  EXPECT_EQ(rig.chip->Register(2), 0x10);
  EXPECT_EQ(rig.chip->Register(3) & 0x80, 0);
  EXPECT_EQ(rig.Held(13, 1, 0), 0);
}

TEST(FamilyVendor, StreamFormatRules) {
  struct Case {
    FamilyFormatRule rule;
    USHORT channels;
    ULONG rate;
    // Lets the rule rewrite a refused format. The first two rules refuse all the same and leave
    // the rate alone; the proposing rules succeed and change 96000 to 48000.
    BOOLEAN propose;
    NTSTATUS status;
    ULONG rateAfter;
  };
  const Case cases[] = {
      {FormatRuleStereo48, 2, 48000, FALSE, STATUS_SUCCESS, 48000},
      {FormatRuleStereo48, 2, 44100, TRUE, STATUS_UNSUCCESSFUL, 44100},
      {FormatRuleStereo, 2, 44100, FALSE, STATUS_SUCCESS, 44100},
      {FormatRuleStereo, 2, 8000, TRUE, STATUS_UNSUCCESSFUL, 8000},
      {FormatRuleStereoProposed, 6, 48000, FALSE, STATUS_UNSUCCESSFUL, 48000},
      {FormatRuleStereoProposed, 2, 96000, TRUE, STATUS_SUCCESS, 48000},
      {FormatRuleStereoWith8k, 2, 8000, FALSE, STATUS_SUCCESS, 8000},
      {FormatRuleStereoWith8k, 2, 96000, FALSE, STATUS_UNSUCCESSFUL, 96000},
      {FormatRuleStereoWith8k, 2, 96000, TRUE, STATUS_SUCCESS, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.rule)) + " " + std::to_string(c.rate));
    WAVEFORMATEX f{1, c.channels, c.rate, c.rate * 2u * c.channels, USHORT(2 * c.channels), 16, 0};
    EXPECT_EQ(FamilyCheckFormat(c.rule, &f, c.propose), c.status);
    EXPECT_EQ(f.nSamplesPerSec, c.rateAfter);
    // A rewritten format must be consistent as a whole: 48000 frames of 4 bytes are 192000 bytes
    // per second.
    if (c.rateAfter != c.rate) EXPECT_EQ(f.nAvgBytesPerSec, 192000u);
  }
}

// Family C's master volume table, microphone volume and record select as the chip receives them.
TEST(FamilyVendor, FamilyCVolumeCodesAndRecordSelect) {
  FamilyChipRig rig('C', "223");
  ASSERT_EQ(rig.started, STATUS_SUCCESS);
  struct Case {
    ULONG control;
    LONG value;
    // The address of the request at the chip: which unit, which of its controls and which channel.
    // Held looks up the last value sent there.
    uint8_t unit, selector, channel;
    // The microphone code counts 1/256 dB from -34.5 dB: 12 dB gives 46.5 * 256 = 0x2E80 and -34.5
    // dB gives 0. The master goes through a table whose lowest level is -46.5 dB, so -60 dB sends
    // the same 0xE43F.
    int sent;
  };
  const Case cases[] = {
      {ControlMasterVol, VendorDb(-1), 9, 2, 1, 0xFCFF},    {ControlMasterVol, VendorDb(-46.5), 9, 2, 1, 0xE43F},
      {ControlMasterVol, 0, 9, 2, 1, 0xFFF0},         {ControlMasterVol, kMute, 9, 2, 1, 0x8000},
      {ControlMasterVol, VendorDb(-0.25), 9, 2, 1, 0xFF3F}, {ControlMasterVol, VendorDb(-10), 9, 2, 1, 0xED3F},
      {ControlMasterVol, VendorDb(-60), 9, 2, 1, 0xE43F},   {ControlMicVol, VendorDb(12), 13, 2, 0, 0x2E80},
      {ControlMicVol, VendorDb(-34.5), 13, 2, 0, 0x0000},   {ControlMicVol, kMute, 13, 2, 0, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.control) + " " + std::to_string(c.value));
    EXPECT_EQ(rig.Set(c.control, c.value, c.control), STATUS_SUCCESS);
    EXPECT_EQ(rig.Held(c.unit, c.selector, c.channel), c.sent);
  }
  // The control rewrites the caller's value: source 7 comes back as 4, and the selector receives
  // input 1. Source 12 is refused.
  LONG source = 7;
  EXPECT_EQ(rig.Control(ControlRecordSel)->SetChannelValues(&source, nullptr, ControlRecordSel), STATUS_SUCCESS);
  EXPECT_EQ(source, 4);
  EXPECT_EQ(rig.Held(8, 0, 0), 1);
  source = 12;
  EXPECT_EQ(rig.Control(ControlRecordSel)->SetChannelValues(&source, nullptr, ControlRecordSel), STATUS_UNSUCCESSFUL);
}

// The mute LED on general-purpose output 0 (register 5 bit 0) as the two Settings ask.
TEST(FamilyVendor, FamilyCMuteLedFollowsTheMute) {
  struct Case {
    std::vector<std::pair<std::u16string, ULONG>> settings;
    // Level of the output bit while muted; unmuting must give the opposite. ReverseMuteLED drives
    // the output even without NeedMuteLED, and it decides the level when both are set.
    int mutedLevel;
  };
  const Case cases[] = {
      {{{u"NeedMuteLED", 1}}, 1},
      {{{u"ReverseMuteLED", 1}}, 0},
      {{{u"NeedMuteLED", 1}, {u"ReverseMuteLED", 1}}, 0},
  };
  for (const Case& c : cases) {
    FamilyChipRig rig('C', "223", c.settings);
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    EXPECT_EQ(rig.Set(ControlMasterMute, 1, ControlMasterMute), STATUS_SUCCESS);
    EXPECT_EQ(rig.chip->Register(5) & 1, c.mutedLevel);
    EXPECT_EQ(rig.chip->Register(6) & 1, 1);
    EXPECT_EQ(rig.Set(ControlMasterMute, 0, ControlMasterMute), STATUS_SUCCESS);
    EXPECT_EQ(rig.chip->Register(5) & 1, 1 - c.mutedLevel);
  }
}

// Family G's monitor and record volumes, on a chip whose register 24 offers both monitor paths.
TEST(FamilyVendor, FamilyGVolumeCodesAndRecordSelect) {
  // Works on a copy of the stock profile, and register 24 is changed before the rig starts because
  // the start derives the monitor controls from it.
  sim::families::ChipProfile profile = *sim::families::FindProfile('G', "7405");
  profile.registers[24] = 0x0F;
  FamilyChipRig rig(profile, {{u"DisableLinIn", 0}});
  ASSERT_EQ(rig.started, STATUS_SUCCESS);
  // The start sends the record selector its input once: the node's Reset.
  int selects = 0;
  // Goes through the control requests of the start. Request 0x01 is the audio class's SET_CUR, and
  // the high byte of wIndex is the unit, here 8, the record selector. A second request during the
  // start would fail the count.
  for (const plat::usb::ControlRecord& r : rig.busOwner->ControlLog(rig.port))
    selects += r.setup.bRequest == 0x01 && r.setup.wIndex == 0x0800 && r.setup.wValue == 0;
  EXPECT_EQ(selects, 1);
  EXPECT_EQ(rig.Held(8, 0, 0), 1);
  ASSERT_TRUE(rig.Has(ControlMicVol));
  ASSERT_TRUE(rig.Has(ControlLineInVol));
  struct Case {
    LONG master, monitor;
    // The monitor sends the sum of master and monitor as (sum / 1.5 - 4) * 256, with the sum held
    // at -36 dB or above. For -6 and +3 dB the sum is -3 dB, or -2 steps: -6 * 256 = 0xFA00. A
    // muted master gives 0x8000 whatever the monitor's own level.
    int sent;
  };
  const Case monitors[] = {
      {0, VendorDb(22.5), 0x0B00}, {VendorDb(-46.5), 0, 0xE400}, {kMute, 0, 0x8000}, {0, VendorDb(-36), 0xE400}, {VendorDb(-6), VendorDb(3), 0xFA00}};
  for (const Case& c : monitors) {
    SCOPED_TRACE(std::to_string(c.master) + " " + std::to_string(c.monitor));
    LONG master[2] = {c.master, c.master};
    // The master is set on both channels before the monitors, since the code a monitor sends is
    // worked out from the master's level.
    ASSERT_EQ(rig.Control(ControlMasterVol)->SetChannelValues(&master[0], &master[1], ControlMasterVol), STATUS_SUCCESS);
    EXPECT_EQ(rig.Set(ControlMicVol, c.monitor, ControlMicVol), STATUS_SUCCESS);
    EXPECT_EQ(rig.Held(13, 2, 1), c.sent);
    EXPECT_EQ(rig.Set(ControlLineInVol, c.monitor, ControlLineInVol), STATUS_SUCCESS);
    EXPECT_EQ(rig.Held(14, 2, 1), c.sent);
  }
  struct Input {
    LONG value;
    // The input sends (value / 1.5 - 11) * 256: 33 dB is 22 steps, so 11 * 256 = 0x0B00, and 1.5
    // dB gives -10 * 256 = 0xF600. For -3 dB the code is 0xF500, the one that belongs to 0 dB.
    int sent;
  };
  for (const Input& c : {Input{VendorDb(-3), 0xF500}, Input{VendorDb(33), 0x0B00}, Input{VendorDb(1.5), 0xF600}, Input{kMute, 0xF000}}) {
    EXPECT_EQ(rig.Set(ControlInputMicVol, c.value, ControlInputMicVol), STATUS_SUCCESS);
    EXPECT_EQ(rig.Held(10, 2, 1), c.sent);
  }
  // Values are stepped to 1/256 dB in place: 1.5 dB and half a step become 1.5 dB.
  LONG stepped = 0x18080;
  // In 16.16 a step of 1/256 dB is 0x100, so the low byte 0x80 is dropped and the caller sees the
  // value really used.
  ASSERT_EQ(rig.Control(ControlInputMicVol)->SetChannelValues(&stepped, nullptr, ControlInputMicVol), STATUS_SUCCESS);
  EXPECT_EQ(stepped, 0x18000);
  // Source 7 selects input 3, while source 2 has no input on this chip and is refused.
  EXPECT_EQ(rig.Set(ControlRecordSel, 7, ControlRecordSel), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(8, 0, 0), 3);
  EXPECT_EQ(rig.Set(ControlRecordSel, 2, ControlRecordSel), STATUS_UNSUCCESSFUL);

  // The monitor mute: the microphone effect's requests and the user's mute add up.
  PVOID object = nullptr;
  // A successful query hands out a reference, which the Release at the end of the test gives back.
  ASSERT_EQ(rig.Control(ControlMicMute)->QueryInterface(IID_IFamilyGMuteReference, &object), STATUS_SUCCESS);
  auto* mute = static_cast<IMuteReference*>(object);
  EXPECT_EQ(mute->RequestMute(TRUE), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(13, 1, 0), 1);
  EXPECT_EQ(rig.Set(ControlMicMute, 1, ControlMicMute), STATUS_SUCCESS);
  // The effect lets go while the user's mute is still set, so the chip must stay muted until the
  // user's mute goes too.
  EXPECT_EQ(mute->RequestMute(FALSE), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(13, 1, 0), 1) << "the user's mute still holds";
  EXPECT_EQ(rig.Set(ControlMicMute, 0, ControlMicMute), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(13, 1, 0), 0);
  EXPECT_EQ(mute->MuteReserved(), 1);
  EXPECT_EQ(mute->MuteUnused(), STATUS_NOT_IMPLEMENTED) << "the interface's last slot";
  mute->Release();
}

// Register 24's monitor paths on the models that have them: all four bits
// give the microphone monitor (topology switch 2, controls 4 and 13, whose
// mute offers IMuteReference), bits 1 to 3 the line-in monitor (switch 0,
// controls 1 and 10) once line in is enabled.
TEST(FamilyVendor, FamilyGMonitorPathsFollowRegister24) {
  struct Case {
    const char* variant;
    // The setting disables, so 0 turns line in on. The third row has the paths in register 24 but
    // line in off: the microphone monitor remains and the line-in monitor goes.
    ULONG lineIn;  // "DisableLinIn"
    bool micMonitor, lineMonitor;
  };
  const Case cases[] = {{"7405-monitors", 0, true, true},
                        {"7405-line-monitor", 0, false, true},
                        {"7405-monitors", 1, true, false},
                        {"7405", 0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + (c.lineIn ? ", line in off" : ""));
    FamilyChipRig rig('G', c.variant, {{u"DisableLinIn", c.lineIn}});
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    EXPECT_EQ(rig.info()->IsTopologyFeatureEnabled(0, 2) != 0, c.micMonitor);
    EXPECT_EQ(rig.info()->IsTopologyFeatureEnabled(0, 0) != 0, c.lineMonitor);
    EXPECT_EQ(rig.Has(ControlMicVol), c.micMonitor);
    EXPECT_EQ(rig.Has(ControlMicMute), c.micMonitor);
    EXPECT_EQ(rig.Has(ControlLineInVol), c.lineMonitor);
    EXPECT_EQ(rig.Has(ControlLineInMute), c.lineMonitor);
    if (c.micMonitor) {
      PVOID object = nullptr;
      ASSERT_EQ(rig.Control(ControlMicMute)->QueryInterface(IID_IFamilyGMuteReference, &object), STATUS_SUCCESS);
      // Offering the interface is all that is tested here, so the reference is given back at once.
      static_cast<IMuteReference*>(object)->Release();
      // The monitor follows the master: +22.5 dB under a master at 0 dB.
      EXPECT_EQ(rig.Set(ControlMicVol, VendorDb(22.5), ControlMicVol), STATUS_SUCCESS);
      EXPECT_EQ(rig.Held(13, 2, 1), 0x0B00);
    }
  }
}

// The echo-canceller block and the array type go from the EEPROM to
// Settings when the signature and their check bytes hold.
TEST(FamilyVendor, FamilyGCopiesTheEepromIntoSettings) {
  // Byte 0 is a placeholder for the check byte. Bytes 1 to 3 become floats, bytes 4 to 7 form the
  // flags word with the lowest byte first, and byte 9 is the fixed gain in dB, 0x21 = 33.
  const UCHAR aec[12] = {0x10, 3, 7, 9, 0x1F, 0x00, 0x00, 0x04, 0x00, 0x21, 0x00, 0x00};
  UCHAR check = 0xAA;
  // The check byte is 0xAA combined by XOR with bytes 1 to 11, which gives 0x9D for this block.
  for (int i = 1; i < 12; ++i) check ^= aec[i];
  struct Case {
    const char* variant;
    bool signature, goodBlock;
  };
  for (const Case& c : {Case{"7407", true, true}, Case{"7407", true, false}, Case{"7407", false, true}}) {
    SCOPED_TRACE(std::string(c.variant) + (c.signature ? " signed" : " unsigned") + (c.goodBlock ? " good" : " bad"));
    sim::families::ChipProfile p = *sim::families::FindProfile('G', c.variant);
    std::memcpy(&p.eeprom[0xCA], aec, sizeof aec);
    // Has to follow the memcpy, which also copies the placeholder. Flipping one bit gives 0x9C,
    // and the block is then rejected.
    p.eeprom[0xCA] = c.goodBlock ? check : UCHAR(check ^ 1);
    if (!c.signature) p.eeprom[1] = 'X';
    FamilyChipRig rig(p);
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    const std::vector<UCHAR> record = Setting(rig, u"AEC");
    // Either failure alone stops the copy: no echo-canceller setting is written, and the
    // microphone keeps its default gain.
    if (!(c.signature && c.goodBlock)) {
      EXPECT_TRUE(record.empty());
      EXPECT_TRUE(Setting(rig, u"AecMicFixGan").empty());
      EXPECT_EQ(rig.Held(10, 2, 2), 0x0500) << "the +24 dB default gain";
      continue;
    }
    ASSERT_EQ(record.size(), 40u);
    float words[10];
    std::memcpy(words, record.data(), 40);
    EXPECT_EQ(words[3], 3.0f);
    EXPECT_EQ(words[4], 7.0f);
    EXPECT_EQ(words[5], 9.0f);
    EXPECT_EQ(words[6], 2.5f) << "the default kept";
    ULONG flags = 0;
    std::memcpy(&flags, record.data() + 32, 4);
    // Bytes 0x1F, 0x00, 0x00, 0x04 read lowest first. The flags sit at byte 32 of the record as an
    // integer, so the float view of that word has no meaning.
    EXPECT_EQ(flags, 0x0400001Fu);
    EXPECT_EQ(SettingWord(rig, u"AecMicFixGan"), 0x210000u) << "33 dB";
    // The formula of the input volume again: 33 / 1.5 = 22 steps, 22 - 11 = 11, sent as 11 * 256.
    EXPECT_EQ(rig.Held(10, 2, 2), 0x0B00) << "33 dB in 1.5 dB steps";
    EXPECT_EQ(rig.Held(10, 2, 1), 0x0000);
    // The fixed gain takes a user value within its range and sends nothing.
    LONG gain = VendorDb(-60);
    EXPECT_EQ(rig.Control(ControlInputMicVol)->SetChannelValues(&gain, nullptr, ControlInputMicVol), STATUS_SUCCESS);
    // The value is raised to the lower limit in the caller's variable, although the chip's gain
    // stays as it was.
    EXPECT_EQ(gain, VendorDb(-46.5));
    EXPECT_EQ(rig.Held(10, 2, 1), 0x0000);
  }
  sim::families::ChipProfile array = *sim::families::FindProfile('G', "7411");
  const UCHAR type[4] = {0x00, 0x02, 0x00, 0x00};
  std::memcpy(&array.eeprom[0xD6], type, 4);
  // The same check rule over a four-byte block: the type byte 2 is the only one after the first
  // that is not zero, so the check is 0xAA ^ 0x02 = 0xA8.
  array.eeprom[0xD6] = 0xAA ^ 0x02;
  FamilyChipRig rig(array);
  ASSERT_EQ(rig.started, STATUS_SUCCESS);
  EXPECT_EQ(SettingWord(rig, u"ARRAYTYPE"), 2u);
}

// What some variants write or ask of the chip at the start.
TEST(FamilyVendor, FamilyGVariantStartValues) {
  {
    FamilyChipRig rig('G', "7413");
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    // By the USB convention bit 7 of an endpoint address is the direction, so 0x01 is the output
    // and 0x82 the input. Both get the rate at the start, before any stream opens.
    EXPECT_EQ(rig.chip->EndpointRate(0x01), 8000u);
    EXPECT_EQ(rig.chip->EndpointRate(0x82), 8000u);
    EXPECT_EQ(SettingWord(rig, u"OutputFormat"), 8000u);
    EXPECT_EQ(SettingWord(rig, u"SpeakerConfig"), 1u);
    EXPECT_EQ(Setting(rig, u"DisableCommSpk"), std::vector<UCHAR>{0xFE});
    EXPECT_EQ(rig.Pair().CaptureRateBits, 1u);
    EXPECT_EQ(rig.Pair().RenderRateBits, 1u) << "the rate it falls back to";
  }
  {
    FamilyChipRig rig('G', "7427");
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    EXPECT_TRUE(WroteRegister(*rig.chip, 40, 0x40));
    EXPECT_EQ(SettingWord(rig, u"KaraokeSupport"), 0u);
    EXPECT_FALSE(Setting(rig, u"DralixSupport").empty());
    EXPECT_TRUE(rig.Has(ControlMasterLoudness));
  }
  {
    FamilyChipRig rig('G', "7421");
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    // Compared as bytes because the value itself is 0: an absent setting would give an empty
    // vector and fail, while SettingWord would read 0 for both.
    EXPECT_EQ(Setting(rig, u"DisabeRemoveDc"), (std::vector<UCHAR>{0, 0, 0, 0}));
  }
  {
    FamilyChipRig rig('G', "7412");
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    EXPECT_EQ(SettingWord(rig, u"KaraokeSupport"), 1u);
    EXPECT_EQ(Setting(rig, u"DisablePexaSpk"), std::vector<UCHAR>{0xFE});
  }
}

}  // namespace
}  // namespace usbtest

namespace usbtest {
namespace {

// The chip with render, capture and the echo canceller: while the
// microphone is the record source, the left channel of every captured
// packet is the right channel the render stream sent in that USB frame;
// another source records the microphone alone.
TEST(FamilyVendor, FamilyGMicrophoneRecordsTheRenderedSignalAsItsReference) {
  // Source 4 is the microphone, which brings the reference with it; source 1 is the counter-check,
  // where the left channel must stay silent.
  for (LONG source : {4L, 1L}) {
    SCOPED_TRACE(source);
    FamilyChipRig rig('G', "7407");
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    // With a silent microphone, any sound in the recording has to come from the rendered stream.
    rig.chip->SetCaptureSource(nullptr);  // a silent microphone
    ASSERT_EQ(rig.Set(ControlRecordSel, source, ControlRecordSel), STATUS_SUCCESS);
    const FamilyStreamGroup& streams = static_cast<CHidChipFamily*>(rig.family)->Streams();
    IIsoStream* render = streams.m_pRenderStream;
    IIsoStream* capture = streams.m_pCaptureStream;
    WAVEFORMATEX wf{1, 2, 48000, 192000, 4, 16, 0};
    ASSERT_EQ(render->SetFormat(&wf, IsoLogicalPcm, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetFormat(&wf, IsoLogicalCapture, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(render->Start(IsoLogicalPcm), STATUS_SUCCESS);
    ASSERT_EQ(capture->Start(IsoLogicalCapture), STATUS_SUCCESS);

    // Left silent, right a 1 kHz tone, kept 12 ms ahead of the position.
    std::vector<short> sent;
    std::vector<short> recorded;
    uint64_t consumed = 0, written = 0;
    ULONG lastOut = 0, lastIn = 0;
    // Stands in for the client of both streams: at each call it tops up the render ring and drains
    // what capture has added.
    auto tick = std::make_unique<TickPump>([&] {
      const ULONG ring = render->GetRingSize(IsoLogicalPcm, 0);
      const ULONG p = render->GetStreamPosition(IsoLogicalPcm);
      // The position wraps, so the distance is taken modulo the ring: with a ring of 1920 bytes,
      // going from 1900 to 20 gives 40. This holds as long as less than a full ring passes between
      // two calls.
      consumed += (p + ring - lastOut) % ring;
      lastOut = p;
      // 12 ms of stereo 16-bit sound are 12 * 48 * 4 = 2304 bytes. Just the shortfall is written,
      // so the lead stays constant without overrunning data still to be played.
      if (consumed + 12 * 48 * 4 > written) {
        const ULONG frames = ULONG((consumed + 12 * 48 * 4 - written) / 4);
        std::vector<short> block(frames * 2, 0);
        for (ULONG i = 0; i < frames; ++i) {
          // The sample number counts from the start of the run, so the tone continues without a
          // jump from one block to the next.
          const size_t n = sent.size() / 2 + i;
          block[2 * i + 1] = short(std::lround(8000 * std::sin(2 * M_PI * 1000 * double(n) / 48000)));
        }
        render->WriteData(IsoLogicalPcm, nullptr, block.data(), frames);
        sent.insert(sent.end(), block.begin(), block.end());
        written += frames * 4;
      }
      const ULONG cring = capture->GetRingSize(IsoLogicalCapture, 0);
      const ULONG c = capture->GetStreamPosition(IsoLogicalCapture);
      // The distance in bytes divided by 4 gives whole stereo frames, which is what ReadData
      // takes.
      const ULONG got = (c + cring - lastIn) % cring / 4;
      lastIn = c;
      if (!got) return;
      std::vector<short> block(got * 2);
      capture->ReadData(IsoLogicalCapture, block.data(), nullptr, got);
      recorded.insert(recorded.end(), block.begin(), block.end());
    });
    rig.dm.machine().RunFor(300 * plat::kTicksPerMs);
    // The pump is cancelled before the streams stop, so it cannot read or write a stream that is
    // shutting down.
    tick->Cancel();
    EXPECT_EQ(render->Stop(IsoLogicalPcm), STATUS_SUCCESS);
    EXPECT_EQ(capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);

    // At least 200 ms of stereo must have been recorded, so the 100 ms window below lies well past
    // the start-up.
    ASSERT_GT(recorded.size(), 2u * 9600);
    // The last 100 ms recorded against what was sent, at the lag where
    // they agree.
    const size_t frames = recorded.size() / 2, window = 4800;
    const size_t from = frames - window;
    double sumRecorded = 0, sumSent = 0;
    for (size_t i = from; i < frames; ++i) {
      sumRecorded += double(recorded[2 * i]) * recorded[2 * i];
      EXPECT_EQ(recorded[2 * i + 1], 0) << "the microphone is silent";
    }
    if (source != 4) {
      EXPECT_EQ(sumRecorded, 0.0) << "no reference without the microphone source";
      continue;
    }
    long lag = -1;
    // Tries delays of up to 10 ms and takes the first at which the whole window matches. The tone
    // repeats every 48 frames, so the lag found is the smallest match and may differ from the true
    // delay by whole periods.
    for (long d = 0; d < 480 && lag < 0; ++d) {
      bool same = true;
      for (size_t i = from; i < frames && same; ++i) {
        const long k = long(i) - d;
        // The bounds are tested before the samples are read, since the window shifted by d may
        // start before the first sample sent or run past the last.
        same = k >= 0 && size_t(k) * 2 + 1 < sent.size() && recorded[2 * i] == sent[2 * size_t(k) + 1];
      }
      if (same) lag = d;
    }
    ASSERT_GE(lag, 0) << "the reference is the rendered right channel sample for sample";
    // The match above has already shown that every i - lag in the window is a valid index.
    for (size_t i = from; i < frames; ++i) sumSent += double(sent[2 * (i - lag) + 1]) * sent[2 * (i - lag) + 1];
    const double levelDb = 10 * std::log10(sumRecorded / sumSent);
    EXPECT_NEAR(levelDb, 0.0, 1e-9) << "the rendered signal at its own level";
    std::printf("echo reference: lag %ld frames, level %+.3f dB\n", lag, levelDb);
  }
}

}  // namespace
}  // namespace usbtest

namespace usbtest {
namespace {

// The captured packets' average length tells the chip's rate (48 kHz from
// 184 bytes); two URBs in a row must agree before the stream follows, and
// only a chip that renders, captures and cancels echo is followed.
TEST(FamilyVendor, FamilyGCaptureFollowsTheChipsRateOnTheSecondUrb) {
  struct Step {
    std::vector<ULONG> lengths;  // 0: a packet with an error status
    // The rate the stream follows once this step's URB is processed, not the rate of that URB.
    ULONG rate;
  };
  const std::vector<ULONG> at44(10, 176), at48(10, 192);
  // Half the packets failed, but the good ones average 192 bytes. Counting the failed ones as 0
  // would give 96 and read as 44.1 kHz.
  const std::vector<ULONG> at48WithErrors = {192, 0, 192, 0, 192, 0, 192, 0, 192, 0};
  struct Case {
    const char* variant;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"7407", {{at44, 48000}, {at44, 44100}, {at48, 44100}, {at48WithErrors, 48000}, {at44, 48000}, {at48, 48000}}},
      {"7405", {{at44, 48000}, {at44, 48000}, {at44, 48000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    FamilyChipRig rig('G', c.variant);
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    auto* capture =
        static_cast<CFamilyCaptureStream*>(static_cast<CHidChipFamily*>(rig.family)->Streams().m_pCaptureStream);
    WAVEFORMATEX wf{1, 2, 48000, 192000, 4, 16, 0};
    ASSERT_EQ(capture->SetFormat(&wf, IsoLogicalCapture, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
    // Raw storage for a hand-built URB with its packet array behind the header; the data buffer
    // holds ten slots of 200 bytes.
    std::vector<uint8_t> urb(kIsoUrbBlockBytes), buffer(2000);
    IsoIrpRecord record{};
    record.Urb = reinterpret_cast<PURB>(urb.data());
    record.Buffer = buffer.data();
    auto& t = record.Urb->UrbIsochronousTransfer;
    for (const Step& step : c.steps) {
      t.NumberOfPackets = ULONG(step.lengths.size());
      for (size_t i = 0; i < step.lengths.size(); ++i) {
        t.IsoPacket[i].Offset = ULONG(i * 200);
        t.IsoPacket[i].Length = step.lengths[i];
        t.IsoPacket[i].Status = step.lengths[i] ? USBD_STATUS_SUCCESS : USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
      }
      {
        KIRQL old;
        // USB completion routines may run at DISPATCH_LEVEL, so the data is handed over at that
        // level, and the old level is restored before the next step.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(capture->ProcessCapturedData(&record), STATUS_SUCCESS);
        KeLowerIrql(old);
      }
      EXPECT_EQ(capture->FollowedRate(), step.rate);
    }
    EXPECT_EQ(capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace usbtest

namespace usbtest {
namespace {

// An EEPROM whose busy bit never clears: each read waits 998 times 5 ms and
// then takes the data registers as they are, so the signature does not match
// and nothing is copied; the start goes on.
TEST(FamilyVendor, FamilyGStuckEepromCostsItsWaitsAndCopiesNothing) {
  sim::families::ChipProfile p = *sim::families::FindProfile('G', "7407");
  p.eepromStuck = true;
  FamilyChipRig rig(p);
  ASSERT_EQ(rig.started, STATUS_SUCCESS);
  // Simulated time in seconds, so the waits are measured exactly and do not depend on how fast the
  // test machine runs.
  const double seconds = double(rig.dm.machine().Now()) / (1000.0 * plat::kTicksPerMs);
  EXPECT_GE(seconds, 998 * 0.005);
  // One read waits 998 * 5 ms = 4.99 s. A second one would bring the total to at least 9.98 s, so
  // the limit shows that the start gives up after the signature.
  EXPECT_LT(seconds, 2 * 998 * 0.005) << "one read: the signature";
  EXPECT_TRUE(Setting(rig, u"AEC").empty());
}

}  // namespace
}  // namespace usbtest
