// A machine with the driver loaded and one chip-family device model
// plugged in, its adapter started through the real path: what the family
// tests drive the family objects and read the chip's state through.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adaptercommon.h"
#include "devicefamily.h"
#include "driver_fixture.h"
#include "sim/families/chip_device.h"
#include "usbbus.h"

namespace usbtest {

// Brings up an adapter on a simulated USB bus and keeps pointers to the device model, the adapter
// and the family for a test to use. The constructor plugs in the model, points the driver
// context's LowerDevice at the bus's device object, writes the settings and only then calls Init,
// after which the family is fetched. Requests go in through info(), Control() and Set(), and
// Held() reads back what the model took. The destructor takes the parts down in order and fails
// the test if the machine reports problems.
struct FamilyChipRig {
  // Settings values (4 bytes each) are written before the start.
  FamilyChipRig(const sim::families::ChipProfile& profile, std::vector<std::pair<std::u16string, ULONG>> settings = {})
      : busOwner(std::make_unique<plat::usb::Bus>(dm.machine(), plat::usb::BusConfig{})) {
    EXPECT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS);
    auto model = std::make_unique<sim::families::ChipDevice>(profile);
    // The raw pointer is taken before ownership moves to the bus, so chip must not be used once
    // busOwner is reset.
    chip = model.get();
    port = busOwner->Plug(std::move(model));
    savedLower = dm.Context()->LowerDevice;
    dm.Context()->LowerDevice = busOwner->Pdo(port);
    for (const auto& [name, value] : settings)
      dm.machine().registry().SetBinary(SettingsKey(), name,
                                        {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)});
    EXPECT_EQ(CreateAdapterCommonObject(&unknown), STATUS_SUCCESS);
    IAdapterCommon* common = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&common)), STATUS_SUCCESS);
    // Drops the reference QueryInterface added. The one held through unknown keeps the object
    // alive, so adapter is borrowed and ends with the destructor's Release.
    common->Release();
    adapter = static_cast<CAdapterCommon*>(common);
    DeviceIds ids{0x2E5A, 0x0017, 0};
    started = adapter->Init(nullptr, dm.Fdo(), &ids);
    IDeviceFamily* made = adapter->GetDeviceFamily();
    family = made ? static_cast<CDeviceFamily*>(static_cast<IDeviceFamilyBase*>(made)) : nullptr;
  }
  FamilyChipRig(char letter, const std::string& variant, std::vector<std::pair<std::u16string, ULONG>> settings = {})
      : FamilyChipRig(*sim::families::FindProfile(letter, variant), std::move(settings)) {}
  ~FamilyChipRig() {
    if (unknown) unknown->Release();
    // The adapter goes first, while LowerDevice still leads to a live bus; the saved pointer is
    // restored before the bus is destroyed.
    dm.Context()->LowerDevice = savedLower;
    busOwner.reset();
    std::string problems;
    for (const std::string& p : dm.Finish()) problems += p + "\n";
    EXPECT_EQ(problems, "");
  }
  std::u16string SettingsKey() { return dm.node().driverKey + u"\\Settings"; }
  IDeviceFamilyInfo* info() { return family; }
  FilterPairInfo Pair() {
    FilterPairInfo pair{};
    EXPECT_EQ(info()->GetFilterPairInfo(0, &pair), STATUS_SUCCESS);
    return pair;
  }
  bool Has(ULONG id) {
    FamilyControl control{};
    return NT_SUCCESS(info()->GetControl(0, id, &control));
  }
  IAudioEffect* Control(ULONG id) {
    FamilyControl control{};
    return NT_SUCCESS(info()->GetControl(0, id, &control)) ? control.Effect : nullptr;
  }
  NTSTATUS Set(ULONG id, LONG left, ULONG tag) {
    IAudioEffect* effect = Control(id);
    return effect ? effect->SetChannelValues(&left, nullptr, tag) : STATUS_NOT_FOUND;
  }
  // The last value the chip took for a unit's control, as a 16-bit word.
  int Held(uint8_t unit, uint8_t selector, uint8_t channel) {
    // Returns -1 when nothing was taken. Two bytes are low byte first and not sign-extended:
    // {0x80, 0xD1} gives 0xD180, which is 53632.
    auto v = chip->UnitValue(unit, selector, channel);
    if (!v || v->empty()) return -1;
    return v->size() == 2 ? ((*v)[0] | ((*v)[1] << 8)) : (*v)[0];
  }

  // Must stay declared before busOwner, whose initializer uses dm.machine().
  kttest::DriverMachine dm;
  std::unique_ptr<plat::usb::Bus> busOwner;
  sim::families::ChipDevice* chip = nullptr;
  int port = 0;
  PDEVICE_OBJECT savedLower = nullptr;
  PUNKNOWN unknown = nullptr;
  CAdapterCommon* adapter = nullptr;
  CDeviceFamily* family = nullptr;
  NTSTATUS started = STATUS_UNSUCCESSFUL;
};

}  // namespace usbtest
