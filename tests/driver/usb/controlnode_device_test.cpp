// Control nodes against a family A device model on the simulated bus,
// through the real adapter: what the chip holds after each request, and a
// request the chip does not know, which it stalls.
#include <gtest/gtest.h>

#include "adapter_rig.h"
#include "featureunitvalue.h"
#include "featureunitvolume.h"
#include "inputselectcontrol.h"
#include "sharedmutecontrol.h"
#include "sim/families/chip_device.h"

namespace usbtest {
namespace {

constexpr ULONG kTag = MakeTag("FamT");
constexpr LONG Db(double db) { return static_cast<LONG>(db * 65536.0); }
const VolumeRange kMasterRange = {Db(0), Db(-46.5), Db(0.25)};
const InputSelectMapping kRecordMap[] = {{1, 2}, {4, 1}, {7, 3}, {8, 4}, {9, 4}};

// The adapter starts family A on the stock model; its pools and the device
// then take the nodes' control requests.
struct DeviceRig : AdapterRig {
  DeviceRig() : AdapterRig(sim::families::CreateChipDevice('A')) { EXPECT_EQ(Start(), STATUS_SUCCESS); }
  sim::families::ChipDevice& chip() { return *static_cast<sim::families::ChipDevice*>(device); }
  std::vector<uint8_t> Held(uint8_t unit, uint8_t selector, uint8_t channel) {
    return chip().UnitValue(unit, selector, channel).value_or(std::vector<uint8_t>{});
  }
};

TEST(ControlNodesOnTheDevice, TheChipHoldsWhatEachNodeSent) {
  DeviceRig rig;
  auto master = new (NonPagedPool, kTag) CFeatureUnitVolume(rig.adapter, ControlMasterVol, 0x0025, 0xFFFF0002,
                                                            0x0002000D);
  master->AddRef();
  master->InitRange(&kMasterRange, 1, 1);
  auto mute = new (NonPagedPool, kTag) CSharedMuteControl(rig.adapter, ControlMasterMute, 0, 0xFFFF0001, 0x0001000D);
  mute->AddRef();
  mute->SetEnabled(1, 1);
  auto select = new (NonPagedPool, kTag) CInputSelectControl(rig.adapter, ControlRecordSel, 0, 0xFFFF0000, 0x00010007,
                                                             kRecordMap, 5);
  select->AddRef();
  select->SetEnabled(0, 1);

  struct Case {
    IAudioEffect* node;
    LONG value;
    uint8_t unit, selector;
    std::vector<uint8_t> held;
  } cases[] = {
      {master, Db(0), 13, 2, {0x00, 0x00}},
      {master, Db(-46.5), 13, 2, {0x80, 0xD1}},
      {master, Db(-80), 13, 2, {0x80, 0xD1}},
      {master, Db(6), 13, 2, {0x00, 0x00}},
      {master, kVolumeMute, 13, 2, {0x00, 0x80}},
      {mute, 1, 13, 1, {0x01}},
      {mute, 0, 13, 1, {0x00}},
      {select, 4, 7, 0, {0x01}},
      {select, 8, 7, 0, {0x04}},
  };
  for (const Case& c : cases) {
    LONG value = c.value;
    EXPECT_EQ(c.node->SetChannelValues(&value, nullptr, 0), STATUS_SUCCESS) << c.value;
    EXPECT_EQ(rig.Held(c.unit, c.selector, 0), c.held) << c.value;
  }
  // Reset sends the value the chip last took.
  EXPECT_EQ(master->Reset(), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(13, 2, 0), (std::vector<uint8_t>{0x00, 0x80}));

  master->Release();
  mute->Release();
  select->Release();
  EXPECT_EQ(rig.Problems(), "");
}

TEST(ControlNodesOnTheDevice, WhatTheChipDoesNotKnowStallsAndChangesNothing) {
  DeviceRig rig;
  // Unit 15 has volumes only: a mute there is not a control of this chip.
  auto wrong = new (NonPagedPool, kTag) CFeatureUnitValue(rig.adapter, ControlLineInMute, 0, 0xFFFF0001, 0x0001000F);
  wrong->AddRef();
  wrong->SetEnabled(1, 1);
  LONG on = 1;
  EXPECT_FALSE(NT_SUCCESS(wrong->SetChannelValues(&on, nullptr, 0)));
  EXPECT_EQ(wrong->Value(0), 0);
  EXPECT_EQ(wrong->Saved(0), 0);
  EXPECT_TRUE(rig.adapter->IsConnected()) << "a stall is not an unplug";

  // A stall the bus injects on a control the chip has.
  auto mic = new (NonPagedPool, kTag) CFeatureUnitValue(rig.adapter, ControlMicMute, 0, 0xFFFF0001, 0x00010009);
  mic->AddRef();
  mic->SetEnabled(0, 1);
  const std::vector<uint8_t> before = rig.Held(9, 1, 0);  // what the start's reset sent, if anything
  rig.bus.StallControl(rig.port, plat::usb::ControlMatch{uint8_t(0x21), uint8_t(0x01), {}, {}}, 1);
  EXPECT_FALSE(NT_SUCCESS(mic->SetChannelValues(&on, nullptr, 0)));
  EXPECT_EQ(mic->Value(0), 0);
  EXPECT_EQ(rig.Held(9, 1, 0), before);
  EXPECT_EQ(mic->SetChannelValues(&on, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(9, 1, 0), (std::vector<uint8_t>{0x01}));

  wrong->Release();
  mic->Release();
  EXPECT_EQ(rig.Problems(), "");
}

}  // namespace
}  // namespace usbtest
