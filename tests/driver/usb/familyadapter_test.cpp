// A family object aggregated in the real adapter over a family A device
// model: the adapter's start sends every saved control value to the chip,
// and a power cycle through the adapter's power interface sends them again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_rig.h"
#include "devicefamily.h"
#include "featureunitvolume.h"
#include "sharedmutecontrol.h"
#include "sim/families/chip_device.h"

namespace usbtest {
namespace {

// Converts decibels to fixed point with 16 fractional bits: 0.25 becomes 16384 and -46.5 becomes
// -3047424.
constexpr LONG AdapterDb(double db) { return static_cast<LONG>(db * 65536.0); }
const VolumeRange kAdapterMasterRange = {AdapterDb(0), AdapterDb(-46.5), AdapterDb(0.25)};

// Stands in for a concrete family: it supplies three controls, and turns the register restore and
// LED callbacks into state the test can read back through its own pointer.
class AggregatedFamily : public CDeviceFamily {
 public:
  static constexpr ULONG kPoolTag = MakeTag("FamT");
  explicit AggregatedFamily(PUNKNOWN outer) : CDeviceFamily(outer, kPoolTag) { m_nFilterPairs = 1; }

  // The test expects the requests in the order the controls are added here, so swapping two
  // AddControl calls breaks the expected lists. Once one call fails, the later ones are skipped
  // and the first failure is returned.
  STDMETHODIMP BuildControls() override {
    auto master = new (NonPagedPool, m_PoolTag) CFeatureUnitVolume(m_pAdapter, ControlMasterVol, 0x0025,
                                                                   0xFFFF0002, 0x0002000D);
    if (master) master->InitRange(&kAdapterMasterRange, 1, 0);
    NTSTATUS s = AddControl(0, master);
    auto mute = new (NonPagedPool, m_PoolTag) CSharedMuteControl(m_pAdapter, ControlMasterMute, 0, 0xFFFF0001,
                                                                 0x0001000D);
    if (mute) mute->SetEnabled(1, 1);
    if (NT_SUCCESS(s)) s = AddControl(0, mute);
    // One saved value holds two channels: 0xFE00FF00 is expected on the wire as "00 FF" for 0201,
    // then "00 FE" for 0202, so low word first and low byte first within each.
    auto mic = new (NonPagedPool, m_PoolTag) CFeatureUnitVolume(m_pAdapter, ControlMicVol, 0xFE00FF00, 0x02020102,
                                                                0x00020009);
    if (mic) mic->InitRange(&kAdapterMasterRange, 0, 1);
    if (NT_SUCCESS(s)) s = AddControl(0, mic);
    return s;
  }
  STDMETHODIMP CreateStreams() override { return STATUS_SUCCESS; }
  STDMETHODIMP RestoreRegisters() override {
    ++restores;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP SetMuteLed(BOOLEAN mute) override {
    leds.push_back(mute);
    return STATUS_SUCCESS;
  }
  int restores = 0;
  std::vector<BOOLEAN> leds;
};

NTSTATUS CreateAggregated(PUNKNOWN* inner, PUNKNOWN outer) {
  return CreateDeviceFamilyObject<AggregatedFamily>(inner, outer);
}

// The replaced table entry is tied to this object's lifetime, so it must be constructed before the
// rig starts and outlive it.
struct FactoryInPlace {
  plat::SeamRestorer<FamilyFactoryTable> restore =
      g_FamilyFactorySeam.Change([](FamilyFactoryTable& f) { f[ChipFamilyA] = CreateAggregated; });
};

// The class requests the device received (SET_CUR to a unit), as text.
std::vector<std::string> UnitRequests(AdapterRig& rig, size_t from) {
  // Passing an earlier log size as from limits the result to requests made since then; 0 takes the
  // whole log.
  std::vector<std::string> out;
  std::vector<plat::usb::ControlRecord> log = rig.bus.ControlLog(rig.port);
  for (size_t i = from; i < log.size(); ++i) {
    const auto& r = log[i];
    // 0x21 is a host-to-device class request addressed to an interface, so standard requests and
    // reads are left out.
    if (r.setup.bmRequestType != 0x21 || r.setup.bRequest != 0x01) continue;
    char line[64];
    // wValue 0x0200, wIndex 0x0D00 and data 25 00 give "0200 0D00: 25 00".
    std::snprintf(line, sizeof line, "%04X %04X:", r.setup.wValue, r.setup.wIndex);
    std::string text = line;
    for (uint8_t b : r.data) {
      std::snprintf(line, sizeof line, " %02X", b);
      text += line;
    }
    // The suffix makes a stalled request differ from the expected text, so a rejected write can't
    // pass as a delivered one.
    out.push_back(text + (r.stalled ? " stalled" : ""));
  }
  return out;
}

TEST(FamilyInTheAdapter, StartAndEveryReturnToD0SendTheSavedValues) {
  FactoryInPlace factory;
  AdapterRig rig(sim::families::CreateChipDevice('A'));
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  // The downcast holds only because the factory above creates AggregatedFamily for ChipFamilyA.
  auto family = static_cast<AggregatedFamily*>(rig.adapter->GetDeviceFamily());
  ASSERT_NE(family, nullptr);
  const std::vector<std::string> saved = {"0200 0D00: 25 00", "0100 0D00: 00", "0201 0900: 00 FF",
                                          "0202 0900: 00 FE"};
  EXPECT_EQ(UnitRequests(rig, 0), saved);
  EXPECT_EQ(family->restores, 1);

  // The mute takes the adapter's way to the family for its LED.
  FamilyControl control{};
  ASSERT_EQ(static_cast<IDeviceFamilyInfo*>(family)->GetControl(0, ControlMasterMute, &control), STATUS_SUCCESS);
  // This also changes the saved mute, which is why the later list has 01 where the first had 00.
  LONG on = 1;
  ASSERT_EQ(control.Effect->SetChannelValues(&on, nullptr, ControlMasterMute), STATUS_SUCCESS);
  EXPECT_EQ(family->leds, (std::vector<BOOLEAN>{TRUE}));

  IAdapterPowerManagement* power = nullptr;
  ASSERT_EQ(rig.unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)),
            STATUS_SUCCESS);
  const std::vector<std::string> afterMute = {"0200 0D00: 25 00", "0100 0D00: 01", "0201 0900: 00 FF",
                                              "0202 0900: 00 FE"};
  POWER_STATE state;
  // The first D0 comes without a preceding D3 and must still send everything; D3 itself must send
  // nothing.
  for (DEVICE_POWER_STATE s : {PowerDeviceD0, PowerDeviceD3, PowerDeviceD0}) {
    // Taken before the state change, so each pass compares only its own requests.
    size_t from = rig.bus.ControlLog(rig.port).size();
    state.DeviceState = s;
    power->PowerChangeState(state);
    EXPECT_EQ(UnitRequests(rig, from), s == PowerDeviceD0 ? afterMute : std::vector<std::string>{}) << s;
  }
  // One restore from the start plus one for each of the two D0 steps; D3 adds none.
  EXPECT_EQ(family->restores, 3);
  // Gives back the reference QueryInterface took, before the rig is checked for problems.
  power->Release();
  // Removed while in D0: the family gives back its timer resolution request.
  EXPECT_EQ(rig.Problems(), "");
}

}  // namespace
}  // namespace usbtest
