// The device-model base: standard requests from the descriptors, HID report
// routing, descriptor building and padding.
#include <gtest/gtest.h>

#include "sim/device_model.h"

namespace sim {
namespace {

// Audio control on interface 0 and a HID interface 3 whose output reports
// set registers, as the family chips take them.
class HidRegisters : public DeviceModel {
 public:
  HidRegisters() {
    desc::ConfigurationBuilder b;
    b.Add(desc::Interface(0, 0, 0, 1, 1));
    b.Add(desc::Interface(3, 0, 1, 3, 0));
    b.Add(desc::Endpoint(0x83, 0x03, 8, 10, false));
    b.PadTo(119);
    config_ = b.Finish();
  }
  std::string Name() const override { return "hid-registers"; }
  Bytes DeviceDescriptor() const override { return desc::Device(0x0110, 0, 8, 1, 2, 3, 0, 0, 0); }
  Bytes ConfigurationDescriptor() const override { return config_; }
  std::map<std::string, int64_t> State() const override {
    auto s = DeviceModel::State();
    for (auto& [r, v] : regs_) s["reg" + std::to_string(r)] = v;
    return s;
  }

 protected:
  ControlResult SetReport(uint8_t iface, uint8_t type, uint8_t id, std::span<const uint8_t> d) override {
    if (iface != 3 || type != 2 || id != 0 || d.size() != 4 || d[0] != 0x20) return ControlResult::Stall();
    regs_[d[3]] = d[1] | d[2] << 8;
    return ControlResult::Ack(4);
  }

 private:
  Bytes config_;
  std::map<int, int> regs_;
};

ControlResult Send(DeviceModel& d, SetupPacket s, Bytes data = {}) {
  data.resize(s.wLength);
  return d.Control(s, data);
}

TEST(DeviceModel, StandardRequestsAndHidRouting) {
  HidRegisters d;
  const Bytes c = d.ConfigurationDescriptor();
  EXPECT_EQ(c.size(), 119u);
  EXPECT_EQ(Le16(&c[2]), 119);
  EXPECT_EQ(c[4], 2);  // two interfaces
  EXPECT_TRUE(Send(d, {0x00, 0x09, 2, 0, 0}).stall);  // no configuration 2
  EXPECT_FALSE(Send(d, {0x00, 0x09, 1, 0, 0}).stall);
  EXPECT_EQ(d.configuration(), 1);
  Bytes report{0x20, 0x04, 0xB0, 0x01};
  EXPECT_FALSE(d.Control({0x21, 0x09, 0x0200, 3, 4}, report).stall);
  EXPECT_EQ(d.State()["reg1"], 0xB004);
  Bytes wrongType = report;
  EXPECT_TRUE(d.Control({0x21, 0x09, 0x0300, 3, 4}, wrongType).stall);  // a feature report
  EXPECT_TRUE(d.Control({0x21, 0x09, 0x0200, 0, 4}, report).stall);    // interface 0 is no HID
  EXPECT_TRUE(Send(d, {0xA1, 0x01, 0x0100, 3, 4}).stall);                // GET_REPORT not answered
  // Endpoint halt through the standard features.
  EXPECT_FALSE(Send(d, {0x02, 0x03, 0, 0x83, 0}).stall);
  EXPECT_TRUE(d.Halted(0x83));
  ControlResult st = Send(d, {0x82, 0x00, 0, 0x83, 2});
  EXPECT_EQ(st.length, 2u);
  EXPECT_FALSE(Send(d, {0x02, 0x01, 0, 0x83, 0}).stall);
  EXPECT_FALSE(d.Halted(0x83));
  EXPECT_EQ(d.InterfaceOfEndpoint(0x83), std::optional<uint8_t>(3));
  // String 0 is the LANGID list; others stall by default.
  Bytes langs(4);
  EXPECT_EQ(d.Control({0x80, 0x06, 0x0300, 0, 4}, langs).length, 4u);
  EXPECT_EQ(Le16(&langs[2]), 0x0409);
  EXPECT_TRUE(Send(d, {0x80, 0x06, 0x0301, 0x0409, 64}).stall);
}

TEST(Descriptors, PaddingReachesEveryLengthAndParsingIsBounded) {
  for (uint16_t total : {uint16_t(18), uint16_t(20), uint16_t(110), uint16_t(265), uint16_t(315), uint16_t(600)}) {
    desc::ConfigurationBuilder b;
    b.Add(desc::Interface(0, 0, 0, 1, 1));
    b.PadTo(total);
    const Bytes c = b.Finish();
    EXPECT_EQ(c.size(), total);
    EXPECT_EQ(desc::ParseConfiguration(c).size(), 1u);
  }
  desc::ConfigurationBuilder b;
  b.Add(desc::Interface(0, 0, 0, 1, 1));
  EXPECT_THROW(b.PadTo(19), std::length_error);  // one byte cannot be a descriptor
  Bytes broken = b.Finish();
  broken[9] = 200;  // runs past the end
  EXPECT_TRUE(desc::ParseConfiguration(broken).empty());
  EXPECT_TRUE(desc::ParseConfiguration(Bytes{9, 2}).empty());
}

}  // namespace
}  // namespace sim
