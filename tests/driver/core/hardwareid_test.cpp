// ParseHardwareId over the hardware IDs the Plug and Play manager reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_fixture.h"

namespace {

using kttest::DriverMachine;
using kttest::MachineOptions;
using ::testing::IsEmpty;

// Checks which numbers ParseHardwareId reads out of a device's hardware IDs. Each table row's IDs
// go into the machine options, the device is added but not started, and the call's status and the
// three numbers it leaves in a zeroed DeviceIds are compared with the row. Two further tests make
// GetDeviceProperty fail, once for a direct call and once during a device start. Every test ends
// with Finish(), which must report nothing left behind.
struct IdCase {
  const char* name;
  std::vector<std::u16string> ids;
  USHORT vendor;
  USHORT product;
  ULONG subsystem;
  NTSTATUS status = STATUS_SUCCESS;
};

class HardwareIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(HardwareIdTest, Parses) {
  MachineOptions options;
  options.hardwareIds = GetParam().ids;
  DriverMachine dm(options);
  ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS);
  DeviceIds ids = {};
  EXPECT_EQ(ParseHardwareId(dm.Fdo(), &ids), GetParam().status);
  EXPECT_EQ(ids.VendorId, GetParam().vendor);
  EXPECT_EQ(ids.ProductId, GetParam().product);
  EXPECT_EQ(ids.SubsystemId, GetParam().subsystem);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

// A first string of `length` characters that ends in `tail`; with the
// multi-string's two terminators it fills `length` + 2 characters.
std::u16string Padded(size_t length, const std::u16string& tail) {
  // `length` must not be less than the tail's, or the unsigned subtraction wraps.
  return std::u16string(length - tail.size(), u'X') + tail;
}

// The rows also fix the order of the search: a product counts only after a vendor and a subsystem
// only after a product, so PID_0017&VID_2E5A gives vendor 0x2E5A and product 0.
INSTANTIATE_TEST_SUITE_P(
    Ids, HardwareIdTest,
    ::testing::Values(
        IdCase{"Usb", {u"USB\\VID_2E5A&PID_0017&REV_0100", u"USB\\VID_2E5A&PID_0017"}, 0x2E5A, 0x0017, 0},
        IdCase{"LowerCase", {u"usb\\vid_2e5a&pid_0017&rev_0100"}, 0x2E5A, 0x0017, 0},
        IdCase{"NoVendorPrefix", {u"USB\\PID_0017&REV_0100"}, 0, 0, 0},
        IdCase{"Pci", {u"PCI\\VEN_1102&DEV_0002&SUBSYS_80611102&REV_07"}, 0x1102, 0x0002, 0x80611102},
        IdCase{"ProductBeforeVendor", {u"USB\\PID_0017&VID_2E5A"}, 0x2E5A, 0, 0},
        IdCase{"SubsystemWithoutProduct", {u"PCI\\VEN_1102&SUBSYS_80611102"}, 0x1102, 0, 0},
        IdCase{"OnlyTheFirstString", {u"USB\\CLASS_01", u"USB\\VID_2E5A&PID_0017"}, 0, 0, 0},
        // The digits are cut at the end of the ID; nothing past it is read.
        IdCase{"EndsInVendorPrefix", {u"USB\\VID_"}, 0, 0, 0},
        IdCase{"ShortVendor", {u"USB\\VID_2E"}, 0x2E, 0, 0},
        IdCase{"ShortProduct", {u"USB\\VID_2E5A&PID_01"}, 0x2E5A, 0x01, 0},
        IdCase{"ShortSubsystem", {u"PCI\\VEN_1102&DEV_0002&SUBSYS_8061"}, 0x1102, 0x0002, 0x8061},
        IdCase{"FillsTheBuffer", {Padded(1022, u"VID_2E5A&PID_00")}, 0x2E5A, 0x00, 0},
        IdCase{"LongerThanTheBuffer", {Padded(1100, u"VID_2E5A")}, 0, 0, 0, STATUS_BUFFER_TOO_SMALL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HardwareIdTest, AFailedReadIsReturnedAndParsesNothing) {
  DriverMachine dm;
  ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS);
  // Set after AddDeviceOnly, so the failure meets the direct call below and not the adding of the
  // device.
  plat::portcls::FailCall(dm.machine(), plat::portcls::Call::GetDeviceProperty, STATUS_NO_SUCH_DEVICE);
  DeviceIds ids = {};
  EXPECT_EQ(ParseHardwareId(dm.Fdo(), &ids), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(ids.VendorId, 0);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

TEST(HardwareIdTest, AFailedReadDoesNotFailTheStart) {
  DriverMachine dm;
  plat::portcls::FailCall(dm.machine(), plat::portcls::Call::GetDeviceProperty, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(dm.Start(), STATUS_SUCCESS);
  // initIds is the copy TestAdapter::Init took, so this shows that the start went on to Init with
  // a zero vendor.
  EXPECT_EQ(kttest::TestPlan().initIds.VendorId, 0);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

}  // namespace
