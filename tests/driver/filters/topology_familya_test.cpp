// "AA_Topology" over the family A device model: the descriptor the real
// family's switches and controls give, and node requests that reach the
// device through its control nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter_rig.h"
#include "miniportaa.h"
#include "mixerline.h"
#include "driverglobals.h"
#include "oscode.h"
#include "portcls_machine.h"
#include "sim/families/chip_device.h"
#include "topology_dump.h"
#include "topologyfilter.h"

namespace {

// Runs the topology miniport against a simulated family A device and checks it from both ends: the
// descriptor it builds and the USB requests it sends. The fixture starts the adapter and creates
// the miniport and its port; each test then calls Init() itself before anything else. Request()
// hands a property request straight to a handler, UnitRequests() reads what reached the bus from a
// given log position on, and the last test asks the simulated chip for its selector. Decibels are
// LONGs in 1/65536 dB, so -34.5 dB is -2260992.
constexpr LONG FamilyADb(double db) { return static_cast<LONG>(db * 65536.0); }

struct FamilyATopology : ::testing::Test {
  FamilyATopology() : rig(sim::families::CreateChipDevice('A')) {
    // The S/PDIF input's system switch is there on every system but one.
    plat::portcls::SetOsProfile(rig.machine, *plat::portcls::FindOsProfile("xp"));
    // The OS code is cached, so it is reset after the profile is set and before Start(); otherwise
    // the driver could go on with the code of an earlier profile.
    kttest::ResetOsCodeCache();
    // EXPECT and not ASSERT in here, because gtest's fatal assertions return from the function,
    // which does not work in a constructor.
    EXPECT_EQ(rig.Start(), STATUS_SUCCESS);
    EXPECT_EQ(CreateMiniportAA(&unknown, IID_IUnknown, nullptr, NonPagedPool), STATUS_SUCCESS);
    PVOID topology = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IMiniportTopology, &topology), STATUS_SUCCESS);
    // The void pointer holds the address of the IMiniportTopology part, so it has to go back
    // through that type before the cast to the class.
    miniport = static_cast<CMiniportAA*>(static_cast<IMiniportTopology*>(topology));
    // Gives back the reference from QueryInterface. The one in `unknown` keeps the miniport alive,
    // so `miniport` is good only until that is released.
    miniport->Release();
    PPORT newPort = nullptr;
    EXPECT_EQ(PcNewPort(&newPort, CLSID_PortTopology), STATUS_SUCCESS);
    port = static_cast<PPORTTOPOLOGY>(newPort);
  }
  ~FamilyATopology() override {
    if (unknown) unknown->Release();
    if (port) port->Release();
    EXPECT_EQ(rig.Problems(), "");
  }
  NTSTATUS Request(ULONG verb, ULONG id, ULONG line, std::vector<LONG> instance, ULONG valueSize,
                   std::vector<UCHAR>* value, PCPFNPROPERTY_HANDLER handler) {
    PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, id, verb, handler};
    // Resizing keeps the bytes already in the buffer, so a set takes its value from what the
    // caller put there.
    value->resize(valueSize);
    PCPROPERTY_REQUEST pc = {};
    pc.MajorTarget = static_cast<IMiniportTopology*>(miniport);
    pc.Node = static_cast<ULONG>(miniport->MixerLines()->NodeByLineIndex(line));
    pc.PropertyItem = &item;
    pc.Verb = verb;
    pc.InstanceSize = static_cast<ULONG>(instance.size() * 4);
    pc.Instance = instance.data();
    pc.ValueSize = valueSize;
    pc.Value = value->data();
    NTSTATUS status = handler(&pc);
    // The handler writes back how much it answered, and the caller gets a vector of just that
    // length.
    value->resize(pc.ValueSize);
    return status;
  }
  // Class requests to the device's units since `from`, as "wValue wIndex".
  std::vector<std::string> UnitRequests(size_t from) {
    std::vector<std::string> out;
    std::vector<plat::usb::ControlRecord> log = rig.bus.ControlLog(rig.port);
    for (size_t i = from; i < log.size(); ++i) {
      // 0x21 is a host-to-device class request to an interface, so reads and standard requests are
      // left out.
      if (log[i].setup.bmRequestType != 0x21) continue;
      char text[32];
      std::snprintf(text, sizeof text, "%04X %04X", log[i].setup.wValue, log[i].setup.wIndex);
      out.push_back(text);
    }
    return out;
  }

  usbtest::AdapterRig rig;
  PUNKNOWN unknown = nullptr;
  CMiniportAA* miniport = nullptr;
  PPORTTOPOLOGY port = nullptr;
};

TEST_F(FamilyATopology, TheFamilysSwitchesAndControlsShapeTheFilter) {
  ASSERT_EQ(static_cast<IMiniportTopology*>(miniport)->Init(rig.unknown, nullptr, port), STATUS_SUCCESS);
  PPCFILTER_DESCRIPTOR d = nullptr;
  // The selector can be followed through the text: P4 goes through N8 and N9 into N11.4, and "4=7"
  // says that input 4 is source 7.
  ASSERT_EQ(miniport->GetDescription(&d), STATUS_SUCCESS);
  // Line in and microphone with their volumes and mutes into the sum, the
  // microphone's boost ahead of both of its paths, S/PDIF in and stereo mix
  // only for recording.
  EXPECT_EQ(topotest::Dump(d, miniport),
            "P0 k0 in AUDIO -\nP1 k1 in LINE_CONNECTOR LINE_IN\nP2 k4 in MICROPHONE -\n"
            "P3 k7 in ANALOG_CONNECTOR {3EC8502B-5D89}\nP4 k11 in SPDIF {5AEA5794-AA8A}\n"
            "P5 k13 out SPEAKER VOLUME_CONTROL\nP6 k14 out AUDIO -\n"
            "N0 L30 VOLUME WAVE_VOLUME 4b\nN1 L1 VOLUME LINE_IN_VOLUME 4b\nN2 L10 MUTE LINE_MUTE 13b\n"
            "N3 L23 VOLUME LINE_IN_VOLUME 4b\nN4 L14 AGC {2BC31D6A-96E3} 21+23\nN5 L4 VOLUME MIC_VOLUME 4b\n"
            "N6 L13 MUTE MIC_MUTE 13b\nN7 L26 VOLUME MIC_VOLUME 4b\nN8 L64 MUTE - 13b\n"
            "N9 L59 AGC {D0DF1519-7207} 21+23\nN10 L31 VOLUME {1AD247ED-96E3} 4b\n"
            "N11 L22 MUX RECORDING_SOURCE 12\nN12 L21 SUM - -\nN13 L8 VOLUME MASTER_VOLUME 4b\n"
            "N14 L19 MUTE MASTER_MUTE 13b\n"
            "P0>N12.1\nP1>N1.1\nN1.0>N2.1\nN2.0>N12.2\nP2>N4.1\nN4.0>N5.1\nN5.0>N6.1\nN6.0>N12.3\n"
            "N12.0>N13.1\nN13.0>N14.1\nN14.0>P5\n"
            "P0>N0.1\nN0.0>N11.1\nP1>N3.1\nN3.0>N11.2\nN4.0>N7.1\nN7.0>N11.3\nP4>N8.1\nN8.0>N9.1\n"
            "N9.0>N11.4\nP3>N10.1\nN10.0>N11.5\nN11.0>P6\n"
            "sel 1=8 2=1 3=4 4=7 5=9\n");
}

TEST_F(FamilyATopology, NodeRequestsReachTheDevicesControls) {
  ASSERT_EQ(static_cast<IMiniportTopology*>(miniport)->Init(rig.unknown, nullptr, port), STATUS_SUCCESS);
  std::vector<UCHAR> value;
  // The microphone's volume is a mono control: no right channel.
  EXPECT_EQ(Request(KSPROPERTY_TYPE_GET, KSPROPERTY_AUDIO_VOLUMELEVEL, 4, {1}, 4, &value, HandleVolumeProperty),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Request(KSPROPERTY_TYPE_GET, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, {1}, 4, &value, HandleVolumeProperty),
            STATUS_SUCCESS);
  // Line in's range is the device's: +12 to -34.5 dB in 1.5 dB steps, two channels.
  ASSERT_EQ(Request(KSPROPERTY_TYPE_BASICSUPPORT, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, {}, 88, &value,
                    HandleVolumeProperty),
            STATUS_SUCCESS);
  ASSERT_EQ(value.size(), 88u);
  KSPROPERTY_STEPPING_LONG ranges[2];
  // The ranges start after a 40-byte description and a 16-byte members header; 56 plus two ranges
  // of 16 bytes makes the 88.
  std::memcpy(ranges, value.data() + 56, sizeof ranges);
  for (const auto& r : ranges) {
    EXPECT_EQ(r.SteppingDelta, static_cast<ULONG>(FamilyADb(1.5)));
    EXPECT_EQ(r.Bounds.SignedMinimum, FamilyADb(-34.5));
    EXPECT_EQ(r.Bounds.SignedMaximum, FamilyADb(12));
  }
  // A level set goes to the line-in feature unit, both channels.
  size_t from = rig.bus.ControlLog(rig.port).size();
  LONG level = FamilyADb(-6);
  value.assign(4, 0);
  std::memcpy(value.data(), &level, 4);
  EXPECT_EQ(Request(KSPROPERTY_TYPE_SET, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, {-1}, 4, &value, HandleVolumeProperty),
            STATUS_SUCCESS);
  // The high byte of wValue is the volume control and the low byte the channel, and the high byte
  // of wIndex is unit 0x0B: channel 2, the right side, is written before channel 1.
  EXPECT_EQ(UnitRequests(from), (std::vector<std::string>{"0202 0B00", "0201 0B00"}));
  EXPECT_EQ(miniport->MixerLines()->FindLine(1)->GetValue(1), FamilyADb(-6));
  // Recording line in sets the device's selector; the stereo mix is the device's own, not a loopback.
  from = rig.bus.ControlLog(rig.port).size();
  EXPECT_EQ(miniport->SetRecordSource(2), STATUS_SUCCESS);
  EXPECT_EQ(UnitRequests(from), (std::vector<std::string>{"0000 0700"}));
  EXPECT_EQ(miniport->SetRecordSource(5), STATUS_SUCCESS);
  EXPECT_TRUE(miniport->m_bSoftwareStereoMix);
  EXPECT_FALSE(miniport->m_bRecSelLoopback);
  EXPECT_EQ(miniport->MixerLines()->FindLine(22)->GetValue(0), 9);
}

}  // namespace

namespace {

TEST_F(FamilyATopology, TheRecordSelectorOverEveryInputKeepsLineDeviceAndFlagsTogether) {
  ASSERT_EQ(static_cast<IMiniportTopology*>(miniport)->Init(rig.unknown, nullptr, port), STATUS_SUCCESS);
  auto* chip = static_cast<sim::families::ChipDevice*>(rig.device);
  CMixerLine* line = miniport->MixerLines()->FindLine(22);
  ASSERT_NE(line, nullptr);
  struct Case {
    LONG input;
    NTSTATUS status;
    LONG source;     // line 22 afterwards
    UCHAR selector;  // the device's selector unit 7
    BOOLEAN softwareMix, loopback;
  } cases[] = {
      {1, STATUS_SUCCESS, 8, 4, TRUE, FALSE},  {2, STATUS_SUCCESS, 1, 2, FALSE, FALSE},
      {3, STATUS_SUCCESS, 4, 1, FALSE, FALSE}, {4, STATUS_SUCCESS, 7, 3, FALSE, FALSE},
      {5, STATUS_SUCCESS, 9, 4, TRUE, FALSE},
      // Inputs the device does not have change nothing.
      {6, STATUS_INVALID_PARAMETER, 9, 4, TRUE, FALSE},  {7, STATUS_INVALID_PARAMETER, 9, 4, TRUE, FALSE},
      {8, STATUS_INVALID_PARAMETER, 9, 4, TRUE, FALSE},  {9, STATUS_INVALID_PARAMETER, 9, 4, TRUE, FALSE},
      {10, STATUS_INVALID_PARAMETER, 9, 4, TRUE, FALSE}, {0, STATUS_INVALID_PARAMETER, 9, 4, TRUE, FALSE},
  };
  // The rows run on one miniport, so their order matters: inputs 1 and 5 share the device's
  // selector value 4 and differ in the source, and each refused row expects what input 5 left
  // behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(miniport->SetRecordSource(c.input), c.status);
    EXPECT_EQ(line->GetValue(0), c.source);
    // Asks the simulated chip itself, so a line value that changed without the device would show.
    const auto selector = chip->UnitValue(7, 0, 0);
    ASSERT_TRUE(selector.has_value());
    EXPECT_EQ((*selector)[0], c.selector);
    EXPECT_EQ(miniport->m_bSoftwareStereoMix, c.softwareMix);
    EXPECT_EQ(miniport->m_bRecSelLoopback, c.loopback);
    // Values 1 and 2 are the microphone and line in; 3 is S/PDIF in, and 4 serves wave out and the
    // stereo mix.
    EXPECT_EQ(chip->AnalogInputSelected(), c.selector == 1 || c.selector == 2);
  }
}

}  // namespace
