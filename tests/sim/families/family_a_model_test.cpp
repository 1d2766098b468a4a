// Family A's model: its four write-only HID registers and the units of its
// control list, as the driver addresses them.
#include <gtest/gtest.h>

#include "sim/families/chip_device.h"

namespace sim::families {
namespace {

// Drives the family A device model with raw class requests and checks which ones stall and what
// state the accepted ones leave behind. The helper builds a setup packet whose length field is
// taken from the data, so a short or long report in a table also reaches the model with that
// length. The first test writes HID registers and reads them back through the model's own
// accessors, for two variants. The second writes unit controls, then the selector, and reads them
// back through UnitValue and State. Both tables run in order on one device, so a later row sees
// what earlier rows stored.
ControlResult SendToModel(DeviceModel& d, uint8_t type, uint8_t req, uint16_t value, uint16_t index, Bytes data) {
  SetupPacket s{type, req, value, index, uint16_t(data.size())};
  return d.Control(s, data);
}

TEST(FamilyAModel, HidRegisterReports) {
  struct Case {
    const char* name;
    uint16_t wValue, wIndex;
    Bytes report;
    bool stall;
  };
  // A report is 0x20, low byte, high byte, register number: {0x20, 0x04, 0x10, 0} puts 0x1004 in
  // register 0. Each stalling row starts from that shape and changes one thing: the register, the
  // first byte, the length, wValue or the interface.
  const Case cases[] = {
      {"register 0", 0x0200, 3, {0x20, 0x04, 0x10, 0}, false},
      {"register 1", 0x0200, 3, {0x20, 0x02, 0xB0, 1}, false},
      {"register 2", 0x0200, 3, {0x20, 0x04, 0x80, 2}, false},
      {"register 3", 0x0200, 3, {0x20, 0x3C, 0x00, 3}, false},
      {"register 1 again", 0x0200, 3, {0x20, 0x32, 0xB0, 1}, false},
      {"register 4 is not there", 0x0200, 3, {0x20, 0x00, 0x00, 4}, true},
      {"not a register report", 0x0200, 3, {0x21, 0x00, 0x00, 0}, true},
      {"short report", 0x0200, 3, {0x20, 0x00, 0x00}, true},
      {"long report", 0x0200, 3, {0x20, 0x00, 0x00, 0, 0}, true},
      {"feature report", 0x0300, 3, {0x20, 0x00, 0x00, 0}, true},
      {"report id 1", 0x0201, 3, {0x20, 0x00, 0x00, 0}, true},
      {"interface 2", 0x0200, 2, {0x20, 0x00, 0x00, 0}, true},
  };
  for (const char* variant : {"F", "render-only"}) {  // the 2-interface chip takes them on interface 3 too
    SCOPED_TRACE(variant);
    // A fresh device for each variant, since the write count checked below must start from zero.
    auto d = CreateChipDevice('A', variant);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(SendToModel(*d, 0x21, 0x09, c.wValue, c.wIndex, c.report).stall, c.stall);
    }
    EXPECT_EQ(d->HidRegister(0), 0x1004);
    // The second write to register 1 replaced 0xB002.
    EXPECT_EQ(d->HidRegister(1), 0xB032);
    EXPECT_EQ(d->HidRegister(2), 0x8004);
    EXPECT_EQ(d->HidRegister(3), 0x003C);
    EXPECT_EQ(d->HidRegister(4), std::nullopt);
    // Five accepted writes to four registers: the log keeps both writes to register 1 and none of
    // the stalled reports.
    EXPECT_EQ(d->HidWrites().size(), 5u);
    // Write-only: a GET_REPORT stalls.
    EXPECT_TRUE(SendToModel(*d, 0xA1, 0x01, 0x0200, 3, Bytes(4)).stall);
  }
}

TEST(FamilyAModel, UnitsOfTheControlList) {
  struct Case {
    const char* name;
    uint8_t unit, selector, channel;
    Bytes value;
    bool stall;
  };
  const Case cases[] = {
      {"MasterVol: unit 13 volume, master", 13, 2, 0, {0x25, 0x00}, false},
      {"MasterMute", 13, 1, 0, {1}, false},
      {"MicVol left", 9, 2, 1, {0x00, 0x15}, false},
      {"MicVol right", 9, 2, 2, {0x00, 0x1F}, false},
      {"MicMute", 9, 1, 0, {1}, false},
      {"LineInVol left", 11, 2, 1, {0x00, 0x80}, false},
      {"LineInVol right", 11, 2, 2, {0x00, 0x00}, false},
      {"LineInMute", 11, 1, 0, {0}, false},
      {"MicBoost: unit 8 automatic gain", 8, 7, 0, {1}, false},
      {"InputMicVol left", 8, 2, 1, {0x00, 0x0F}, false},
      {"InputMicVol right", 8, 2, 2, {0x00, 0x0F}, false},
      {"InputLineInVol left", 15, 2, 1, {0x00, 0x05}, false},
      {"InputLineInVol right", 15, 2, 2, {0x00, 0x05}, false},
      {"InputSMixVol left", 2, 2, 1, {0x00, 0x0A}, false},
      {"InputSMixVol right", 2, 2, 2, {0x00, 0x0A}, false},
      {"master volume per channel is not there", 13, 2, 1, {0, 0}, true},
      {"MicVol has no master", 9, 2, 0, {0, 0}, true},
      {"unit 15 has no mute", 15, 1, 0, {1}, true},
      {"automatic gain on a channel", 8, 7, 1, {1}, true},
      {"volume of one byte", 9, 2, 1, {0x15}, true},
      {"mute of two bytes", 9, 1, 0, {1, 0}, true},
      {"no unit 14", 14, 2, 1, {0, 0}, true},
  };
  auto d = CreateChipDevice('A');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // wValue is the selector over the channel and wIndex the unit over interface 0, so "MicVol
    // left" goes out as wValue 0x0201, wIndex 0x0900.
    EXPECT_EQ(SendToModel(*d, 0x21, 0x01, uint16_t(c.selector << 8 | c.channel), uint16_t(c.unit << 8), c.value).stall,
              c.stall);
    // Checked straight after the write, and only for accepted rows, since a stalled row may name a
    // control that does not exist.
    if (!c.stall) EXPECT_EQ(d->UnitValue(c.unit, c.selector, c.channel), c.value);
  }
  // Selector unit 7: inputs 1 to 4, wValue 0; input 0 is taken and changes nothing.
  for (uint8_t input = 1; input <= 5; ++input) {
    SCOPED_TRACE(int(input));
    const bool ok = input <= 4;
    EXPECT_EQ(SendToModel(*d, 0x21, 0x01, 0, 0x0700, {input}).stall, !ok);
    if (ok) EXPECT_EQ(d->UnitValue(7, 0, 0), Bytes{input});
  }
  EXPECT_FALSE(SendToModel(*d, 0x21, 0x01, 0, 0x0700, {0}).stall);
  // Still 4, the last good input: neither the refused 5 nor the accepted 0 replaced it.
  EXPECT_EQ(d->UnitValue(7, 0, 0), Bytes{4});
  // Input 1 is valid, so it is the nonzero wValue that stalls here.
  EXPECT_TRUE(SendToModel(*d, 0x21, 0x01, 0x0100, 0x0700, {1}).stall);
  // Units answer on interface 0 only, and only SET_CUR.
  EXPECT_TRUE(SendToModel(*d, 0x21, 0x01, 0x0100, 0x0D01, {1}).stall);
  // The mute write accepted in the table, with only the request code changed from 0x01 to 0x02.
  EXPECT_TRUE(SendToModel(*d, 0x21, 0x02, 0x0100, 0x0D00, {1}).stall);
  // State gives the two bytes as one little-endian number: {0x00, 0x15} reads as 0x1500.
  EXPECT_EQ(d->State()["unit.9.2.1"], 0x1500);
  EXPECT_EQ(d->State()["unit.7.0.0"], 4);
}

}  // namespace
}  // namespace sim::families
