// Chip-family detection over every family model and variant: the family the
// strings and configuration length give, the capability word the variant
// registers give, and devices whose descriptors do not hold together.
#include <gtest/gtest.h>

#include <map>

#include "adapter_rig.h"
#include "sim/families/chip_device.h"

namespace usbtest {
namespace {

using sim::families::ChipDevice;
using sim::families::ChipProfile;

// One expected result: a device model built for this family and variant has to make
// ProbeChipCapability return this capability word.
struct Expectation {
  char family;
  const char* variant;
  ULONG capability;
};

// The table is checked from both sides: EveryFamilyAndVariant builds a device for each row, and
// EveryVariantHasAnExpectation looks for a row for each profile, so a new variant needs its row
// here. Families E and F are written in hex, so 0x1C8E is 7310 and 0x1DBB is 7611, while family G
// is written in decimal.
const Expectation kTable[] = {
    {'A', "F", 0x46000216},  {'A', "L", 0x4C000216},  {'A', "F+", 0x462B0216}, {'A', "L+", 0x4C2B0216},
    {'A', "FD", 0x46440216}, {'A', "LD", 0x4C440216}, {'A', "render-only", 0x4C000216},
    {'B', "0211", 0x53000211}, {'B', "0212", 0x00000212},
    {'C', "223", 0x223}, {'C', "219", 0x219}, {'C', "21C", 0x21C}, {'C', "218", 0x218}, {'C', "223-string50", 0x223},
    {'D', "0x01", 0x44440213}, {'D', "0x00", 0x532B0211}, {'D', "0x20", 0x532B0212}, {'D', "0x21", 0x532B0213},
    {'D', "0x40", 0x412B0212}, {'D', "0x41", 0x412B0213}, {'D', "0x61", 0x2B000213}, {'D', "0x60", 0x00000212},
    {'D', "nostring-0x00", 0x53000211}, {'D', "nostring-0x01", 0x00000212}, {'D', "nostring-0x20", 0x00000212},
    {'E', "7310", 0x1C8E}, {'E', "7311", 0x1C8F}, {'E', "7312", 0x1C90}, {'E', "7313", 0x1C91},
    {'E', "7314", 0x1C92}, {'E', "7315", 0x1C93}, {'E', "7315-other", 0x1C93}, {'E', "7305", 0x1C89},
    {'E', "render-only", 0x1C8E},
    {'F', "7611", 0x1DBB}, {'F', "7607", 0x1DB7}, {'F', "7609", 0x1DB9}, {'F', "7605", 0x1DB5},
    {'F', "7610", 0x1DBA}, {'F', "7606", 0x1DB6}, {'F', "7612", 0x1DBC}, {'F', "none", 0}, {'F', "7611-b", 0x1DBB},
    {'F', "render-only", 0x1DBB},
    {'G', "7404", 7404}, {'G', "7405", 7405}, {'G', "7416", 7416}, {'G', "7406", 7406}, {'G', "7406-1", 7406},
    {'G', "7407", 7407}, {'G', "7407-8", 7407}, {'G', "7427", 7427}, {'G', "7412", 7412}, {'G', "7412-C", 7412},
    {'G', "7413", 7413}, {'G', "7414", 7414}, {'G', "7409", 7409}, {'G', "7410", 7410}, {'G', "7411", 7411},
    {'G', "7421", 7421}, {'G', "capture-only", 7404}, {'G', "7405-monitors", 7405}, {'G', "7405-line-monitor", 7405},
};

TEST(ChipFamilyModels, ConfigurationHasTheExactLength) {
  for (char f = 'A'; f <= 'G'; ++f)
    for (const ChipProfile& p : sim::families::FamilyProfiles(f)) {
      sim::Bytes config = sim::families::BuildChipConfiguration(p);
      // The length can decide the family when no string does, so a model one byte off could be
      // taken for no family at all: 119 gives family A, 120 gives none.
      ASSERT_EQ(config.size(), p.totalLength) << f << "/" << p.variant;
      EXPECT_EQ(ValidateConfigurationDescriptor(config.data(), ULONG(config.size())), STATUS_SUCCESS)
          << f << "/" << p.variant;
    }
}

TEST(ChipFamilyModels, EveryVariantHasAnExpectation) {
  // The letters run from 'A' to 'G' here and in the test above, so the profiles of a further
  // family would go unchecked until both bounds are widened.
  for (char f = 'A'; f <= 'G'; ++f)
    for (const ChipProfile& p : sim::families::FamilyProfiles(f)) {
      bool found = false;
      for (const Expectation& e : kTable) found |= (e.family == f && p.variant == e.variant);
      EXPECT_TRUE(found) << f << "/" << p.variant;
    }
}

// Every family's object is built and starts on its model.
NTSTATUS StartStatus(char) { return STATUS_SUCCESS; }

TEST(ChipFamilyDetection, EveryFamilyAndVariant) {
  for (const Expectation& e : kTable) {
    SCOPED_TRACE(std::string(1, e.family) + "/" + e.variant);
    auto model = sim::families::CreateChipDevice(e.family, e.variant);
    // ASSERT leaves the whole test, so the rows after a model that cannot be built do not run. The
    // trace above names the row that stopped it.
    ASSERT_NE(model, nullptr);
    // The rig takes the model over and leaves the local pointer null, so from here the device is
    // reached through the rig.
    AdapterRig rig(std::move(model));
    EXPECT_EQ(rig.Start(), StartStatus(e.family));
    EXPECT_EQ(ChipFamilyLetter(rig.adapter->Detection().Family), e.family);
    // The start value is one that no row expects. Variant "none" of family F expects 0, and with a
    // start value of 0 a probe that wrote nothing would pass.
    ULONG capability = 0xFFFFFFFF;
    ASSERT_EQ(ProbeChipCapability(rig.usb(), rig.adapter->Detection(), &capability), STATUS_SUCCESS);
    EXPECT_EQ(capability, e.capability) << std::hex << capability;
    EXPECT_TRUE(rig.adapter->IsConnected());
    std::string problems = rig.Problems();
    EXPECT_EQ(problems, "");
  }
}

// A register read that stalls leaves the family's reset value deciding.
// Family B restores register 9 as read back, so its start fails with the read.
TEST(ChipFamilyDetection, UnreadableVariantRegisterKeepsTheResetValue) {
  // The capability is the word expected when the variant cannot be read, and start is what the
  // whole start returns. The two are separate because family B is still detected and probed
  // although its start fails.
  struct Case {
    char family;
    ULONG capability;
    NTSTATUS start;
  } cases[] = {{'A', 0x46000216, STATUS_SUCCESS}, {'E', 7315, STATUS_SUCCESS},
               {'F', 0x1DB7, STATUS_SUCCESS},     {'B', 0x53000211, STATUS_UNSUCCESSFUL},
               {'C', 0x219, STATUS_SUCCESS},      {'G', 7404, STATUS_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.family));
    AdapterRig rig(sim::families::CreateChipDevice(c.family));
    // The stall is set before Start, so it meets the register reads made during the start as well
    // as the read made by the probe below.
    rig.bus.StallControl(rig.port, plat::usb::ControlMatch{uint8_t(0xC3), {}, {}, {}});
    EXPECT_EQ(rig.Start(), c.start);
    ULONG capability = 0;
    // The probe is expected to succeed although its read stalls: the caller gets the family's
    // reset value and no error.
    ASSERT_EQ(ProbeChipCapability(rig.usb(), rig.adapter->Detection(), &capability), STATUS_SUCCESS);
    EXPECT_EQ(capability, c.capability) << std::hex << capability;
    EXPECT_TRUE(rig.adapter->IsConnected()) << "a stalled request is not an unplug";
    EXPECT_EQ(rig.Problems(), "");
  }
}

TEST(ChipFamilyDetection, StringsDecideBeforeTheLength) {
  // Family E's string wins over family A's length; a string 0x32 of other
  // content leaves the length to decide.
  ChipProfile e = *sim::families::FindProfile('E', "7313");
  // On its own a length of 119 means family A. With capture and HID also taken out of the profile,
  // the string is what is left to point to family E.
  e.totalLength = 119;
  e.renderChannels = {2};
  e.capture = false;
  e.hid = false;
  AdapterRig rigE(std::make_unique<ChipDevice>(e));
  EXPECT_EQ(rigE.Start(), STATUS_SUCCESS);
  EXPECT_EQ(rigE.adapter->Detection().Family, ChipFamilyE);
  EXPECT_EQ(rigE.Problems(), "");
}

// Lengths that are no family's: STATUS_UNSUCCESSFUL when string 0x32 existed,
// otherwise the failed string request's own status.
TEST(ChipFamilyDetection, NoMatchFailsTheStart) {
  // This is a copy, so the changes below do not reach the shared profile, and both blocks build
  // their device from it.
  ChipProfile p = *sim::families::FindProfile('B', "");
  p.totalLength = 120;
  p.string32 = u"USB Sound";
  {
    AdapterRig rig(std::make_unique<ChipDevice>(p));
    EXPECT_EQ(rig.Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(rig.adapter->Detection().Family, ChipFamilyNone);
    EXPECT_EQ(rig.Problems(), "");
  }
  // Without the string the request for it fails, and the start reports the status of that request.
  // The checks below accept any failure except STATUS_NOT_IMPLEMENTED, so they do not depend on
  // the exact code.
  p.string32.reset();
  {
    AdapterRig rig(std::make_unique<ChipDevice>(p));
    NTSTATUS status = rig.Start();
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_NE(status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(rig.adapter->Detection().Family, ChipFamilyNone);
    EXPECT_TRUE(rig.adapter->IsConnected());
    EXPECT_EQ(rig.Problems(), "");
  }
}

// A device whose descriptors are written by hand, to lie.
class RawDevice : public sim::DeviceModel {
 public:
  std::string Name() const override { return "raw"; }
  sim::Bytes DeviceDescriptor() const override { return device; }
  // The first two calls return config, and from the third on later is returned if a test has
  // filled it. That lets a device change its descriptor while it is being read. The counter is
  // mutable because the method is const.
  sim::Bytes ConfigurationDescriptor() const override {
    ++reads;
    return (reads > 2 && !later.empty()) ? later : config;
  }
  // An index that is missing from the map gives no string at all, which is a different case from a
  // string with the wrong content. The language is ignored.
  std::optional<sim::Bytes> StringDescriptor(uint8_t index, uint16_t) const override {
    auto it = strings.find(index);
    if (it == strings.end()) return std::nullopt;
    return it->second;
  }
  sim::Bytes device;
  sim::Bytes config, later;
  std::map<uint8_t, sim::Bytes> strings;
  mutable int reads = 0;
};

// The bytes come from a well-formed family A profile, so a test that damages one spot knows that
// this spot caused the failure.
sim::Bytes ValidDevice() {
  ChipDevice d(*sim::families::FindProfile('A', "render-only"));
  return d.DeviceDescriptor();
}
sim::Bytes ValidConfig(char family = 'A', const char* variant = "render-only") {
  return sim::families::BuildChipConfiguration(*sim::families::FindProfile(family, variant));
}

// Each case damages a valid family A device in one respect. Whatever the damage, the start must
// fail, no family may be set and no configuration descriptor may be kept.
TEST(ChipFamilyDetection, TruncatedAndLyingDescriptorsFailCleanly) {
  struct Case {
    const char* name;
    std::function<void(RawDevice&)> edit;
  } cases[] = {
      {"short device descriptor", [](RawDevice& d) { d.device.resize(8); }},
      {"device descriptor of another type", [](RawDevice& d) { d.device[1] = 2; }},
      {"configuration of 4 bytes", [](RawDevice& d) { d.config.resize(4); }},
      {"wTotalLength below 9", [](RawDevice& d) { d.config[2] = 5, d.config[3] = 0; }},
      {"configuration bLength 4", [](RawDevice& d) { d.config[0] = 4; }},
      {"wTotalLength beyond what is sent", [](RawDevice& d) { d.config.resize(60); }},
      {"bLength chain past the end", [](RawDevice& d) { d.config[9 + 9 + 9 + 12 + 10 + 9 + 9] = 200; }},
      {"zero bLength", [](RawDevice& d) { d.config[9] = 0; }},
      {"interface descriptor of 5 bytes",
       [](RawDevice& d) {
         // The interface descriptor at 9 shrinks to 5 bytes; a 4-byte filler keeps the chain intact.
         d.config[9] = 5;
         // The interface descriptor now ends at 9 + 5 = 14, and the filler covers 14 to 18, where
         // the full 9-byte descriptor would have ended. The walk over the lengths therefore still
         // fits, and the short interface descriptor is the one thing wrong.
         d.config[14] = 4;
         d.config[15] = 0xFF;
       }},
      {"wTotalLength changes between the reads",
       [](RawDevice& d) {
         d.later = d.config;
         // The low byte of wTotalLength becomes 0x40, and the high byte is already 0 because the
         // length was 119. Cut to 64 bytes, the later descriptor agrees with its own length but
         // not with the earlier reads.
         d.later[2] = 0x40;
         d.later.resize(0x40);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = std::make_unique<RawDevice>();
    raw->device = ValidDevice();
    raw->config = ValidConfig();
    // The edit has to come before the move below, since raw is null once the rig owns the device.
    c.edit(*raw);
    AdapterRig rig(std::move(raw));
    NTSTATUS status = rig.Start();
    EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
    EXPECT_EQ(rig.adapter->Detection().Family, ChipFamilyNone);
    EXPECT_EQ(rig.adapter->GetConfigurationDescriptor(), nullptr);
    EXPECT_EQ(rig.Problems(), "");
  }
}

// Only the bytes a string's bLength covers count: the units behind a short
// bLength are not family E's, so the 119-byte length makes it family A.
TEST(ChipFamilyDetection, StringLengthsAreHonoured) {
  struct Case {
    const char* name;
    uint8_t index;
    // Raw descriptor bytes: first bLength, then the descriptor type, where 3 is a string, then
    // 16-bit units with the low byte first. A bLength of 4 covers one unit and a bLength of 8
    // covers three.
    sim::Bytes string;
    ChipFamily expect;
  } cases[] = {
      {"string 0x32 shorter than its units", 0x32, {4, 3, 0x0B, 0, 0x05, 0, 0x50, 0}, ChipFamilyA},
      {"string 0x32 whole", 0x32, {8, 3, 0x0B, 0, 0x05, 0, 0x50, 0}, ChipFamilyE},
      {"string 0x32 of another type", 0x32, {8, 2, 0x0B, 0, 0x05, 0, 0x50, 0}, ChipFamilyA},
      {"string 0x50 cut after four characters", 0x50, {10, 3, '8', 0, '5', 0, '8', 0, '1', 0, 'A', 0}, ChipFamilyA},
      {"string 0x50 whole", 0x50, {12, 3, '8', 0, '5', 0, '8', 0, '1', 0, 'A', 0}, ChipFamilyG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = std::make_unique<RawDevice>();
    raw->device = ValidDevice();
    raw->config = ValidConfig();
    // This is the one string the device has. If it is not accepted, the length of the
    // configuration decides.
    raw->strings[c.index] = c.string;
    AdapterRig rig(std::move(raw));
    // The family objects stop at this device's first unit request.
    EXPECT_EQ(rig.Start(), STATUS_UNSUCCESSFUL);
    // The family is set although the start failed, because detection was already done when the
    // unit request was refused.
    EXPECT_EQ(rig.adapter->Detection().Family, c.expect);
    EXPECT_EQ(rig.Problems(), "");
  }
}

TEST(ChipFamilyDetection, PureDecisions) {
  EXPECT_EQ(FamilyFromConfigurationLength(110), ChipFamilyB);
  EXPECT_EQ(FamilyFromConfigurationLength(113), ChipFamilyC);
  EXPECT_EQ(FamilyFromConfigurationLength(199), ChipFamilyC);
  EXPECT_EQ(FamilyFromConfigurationLength(228), ChipFamilyC);
  EXPECT_EQ(FamilyFromConfigurationLength(116), ChipFamilyD);
  EXPECT_EQ(FamilyFromConfigurationLength(119), ChipFamilyA);
  EXPECT_EQ(FamilyFromConfigurationLength(315), ChipFamilyA);
  EXPECT_EQ(FamilyFromConfigurationLength(120), ChipFamilyNone);
  const UCHAR f1[] = {8, 3, 0x0A, 0, 0x21, 0, 0x59, 0};
  const UCHAR f2[] = {8, 3, 0x0D, 0, 0x06, 0, 0x50, 0};
  EXPECT_EQ(FamilyFromString32(f1, 8), ChipFamilyF);
  EXPECT_EQ(FamilyFromString32(f2, 8), ChipFamilyF);
  // The string's own bLength says 8 but 7 bytes are passed in, so the last unit is incomplete and
  // the string must not match.
  EXPECT_EQ(FamilyFromString32(f2, 7), ChipFamilyNone);
}

}  // namespace
}  // namespace usbtest
