// "AA_Topology" on the miniport rig: the descriptor for feature
// combinations, the node handlers' channel and size rules, record-source
// changes and the record monitor.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "controlpanel.h"
#include "formatbroker.h"
#include "micmonitorentries.h"
#include "miniport_rig.h"
#include "mixerline.h"
#include "topology_dump.h"
#include "topologycommon.h"
#include "topologyfilter.h"

namespace {

using minitest::Plan;

// Drives the topology code on the miniport rig, where the shared Plan() describes the device.
// TopologyRig turns a Combination into plan entries and Init() builds the filter from them, so
// controls and registry values have to be set between the two. Send() passes a request to a
// property handler with buffers of the caller's exact sizes, and Control objects log what the
// mixer lines pass on to them. The tests go from descriptors and failed allocations through the
// handlers to the capture flags and the microphone monitor. Decibels are LONGs in 1/65536 dB, so
// 1.5 dB is 98304.
constexpr LONG TopoDb(double db) { return static_cast<LONG>(db * 65536.0); }

// A family control: logs what it is set to, answers a range record with
// its channel count in word 2 and its own range, and refuses what it is told to.
class Control : public IAudioEffect {
 public:
  Control(bool stereo, LONG word1 = 0) : stereo_(stereo), word1_(word1) {}
  STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
  // Only counts and never deletes: the objects live on the stack or in a fixture, and the tests
  // compare refs with 0 at the end to see that each reference was given back.
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
  STDMETHODIMP SetParameters(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  // A null side is one the caller leaves alone. The values are logged before the refusal is
  // decided, so a refused value is in the log too; only the left value is compared with `refused`.
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override {
    if (left) log.push_back("L" + std::to_string(*left) + "@" + std::to_string(tag));
    if (right) log.push_back("R" + std::to_string(*right) + "@" + std::to_string(tag));
    if (left && refused == *left) return STATUS_INVALID_DEVICE_REQUEST;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override {
    // Any size but the 32 bytes of the range record fails and leaves the buffer untouched.
    if (!data || size != 32) return STATUS_UNSUCCESSFUL;
    auto* r = static_cast<ControlRange*>(data);
    r->Word1 = word1_;
    // 1 makes the line stereo and 0 makes it mono, which decides whether the volume handler
    // accepts channel 1.
    r->Exposed = stereo_ ? 1 : 0;
    r->Maximum = TopoDb(12);
    r->Minimum = TopoDb(-34.5);
    r->Step = TopoDb(1.5);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Process(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Reset() override { return STATUS_NOT_IMPLEMENTED; }
  long refs = 0;
  // A value that no test sends, so nothing is refused until a test picks another one.
  LONG refused = 0x7FFFFFFF;
  std::vector<std::string> log;

 private:
  bool stereo_;
  LONG word1_;
};

struct Combination {
  const char* name;
  // In the rows below, 1 gives no recording mux and no k14 pin, 2 gives no k0 render pin, and 3
  // gives both sides.
  ULONG capabilities;
  std::vector<ULONG> features;  // list 1
  std::vector<ULONG> controls;  // list 2
  const char* os;
  // The whole text expected from topotest::Dump(); tests that do not compare it leave it empty.
  std::string dump;
};

// The builder's descriptor on a miniport whose family answers `c`.
struct TopologyRig {
  explicit TopologyRig(const Combination& c) : rig(1, c.os) {
    // The real builder has to be in the factory table before Init(), which builds the filter.
    rig.ChangeFactories([](MiniportFactories& f) { f.BuildTopologyFilter = BuildTopologyDescriptor; });
    Plan().pair.CapabilityBits = c.capabilities;
    // Features and controls are flags by index, so their order in the lists does not matter: {3,
    // 13, 6, 7} just sets four entries.
    for (ULONG f : c.features) Plan().features[f] = 1;
    for (ULONG t : c.controls) Plan().topologyFeatures[t] = 1;
  }
  NTSTATUS Init() {
    NTSTATUS status = rig.InitTopology();
    // The descriptor is fetched only after a successful init and stays null otherwise, so Dump()
    // needs a successful Init() first.
    if (NT_SUCCESS(status)) status = rig.miniport->GetDescription(&descriptor);
    return status;
  }
  std::string Dump() { return topotest::Dump(descriptor, rig.miniport); }
  LONG NodeOf(ULONG line) { return rig.miniport->MixerLines()->NodeByLineIndex(line); }
  CMixerLine* Line(ULONG line) { return rig.miniport->MixerLines()->FindLine(line); }

  minitest::MiniportRig rig;
  PPCFILTER_DESCRIPTOR descriptor = nullptr;
};

const Combination kCombinations[] = {
    // Line in with both controls: playback through its volume and mute, capture through its input volume.
    {"LineInBothControls", 3, {0}, {0, 7}, "xp",
     "P0 k0 in AUDIO -\nP1 k1 in LINE_CONNECTOR LINE_IN\nP2 k13 out SPEAKER VOLUME_CONTROL\nP3 k14 out AUDIO -\n"
     "N0 L30 VOLUME WAVE_VOLUME 4b\nN1 L1 VOLUME LINE_IN_VOLUME 4b\nN2 L10 MUTE LINE_MUTE 13b\n"
     "N3 L23 VOLUME LINE_IN_VOLUME 4b\nN4 L22 MUX RECORDING_SOURCE 12\nN5 L21 SUM - -\n"
     "N6 L8 VOLUME MASTER_VOLUME 4b\nN7 L19 MUTE MASTER_MUTE 13b\n"
     "P0>N5.1\nP1>N1.1\nN1.0>N2.1\nN2.0>N5.2\nN5.0>N6.1\nN6.0>N7.1\nN7.0>P2\n"
     "P0>N0.1\nN0.0>N4.1\nP1>N3.1\nN3.0>N4.2\nN4.0>P3\nsel 1=8 2=1\n"},
    // Without its capture control the line's volume feeds a bare node.
    {"LineInPlaybackControlOnly", 3, {0}, {0}, "xp",
     "P0 k0 in AUDIO -\nP1 k1 in LINE_CONNECTOR LINE_IN\nP2 k13 out SPEAKER VOLUME_CONTROL\nP3 k14 out AUDIO -\n"
     "N0 L30 VOLUME WAVE_VOLUME 4b\nN1 L1 VOLUME LINE_IN_VOLUME 4b\nN2 L10 MUTE LINE_MUTE 13b\n"
     "N3 L46 MUTE - -\nN4 L22 MUX RECORDING_SOURCE 12\nN5 L21 SUM - -\n"
     "N6 L8 VOLUME MASTER_VOLUME 4b\nN7 L19 MUTE MASTER_MUTE 13b\n"
     "P0>N5.1\nP1>N1.1\nN1.0>N2.1\nN2.0>N5.2\nN5.0>N6.1\nN6.0>N7.1\nN7.0>P2\n"
     "P0>N0.1\nN0.0>N4.1\nN1.0>N3.1\nN3.0>N4.2\nN4.0>P3\nsel 1=8 2=1\n"},
    // No playback control: a switch node, then the input volume (or the bare node in its place).
    {"LineInSwitchOnly", 3, {0}, {}, "xp",
     "P0 k0 in AUDIO -\nP1 k1 in LINE_CONNECTOR LINE_IN\nP2 k13 out SPEAKER VOLUME_CONTROL\nP3 k14 out AUDIO -\n"
     "N0 L30 VOLUME WAVE_VOLUME 4b\nN1 L39 AGC {E23E291E-1B5B} 21+23\nN2 L46 MUTE - -\n"
     "N3 L22 MUX RECORDING_SOURCE 12\nN4 L21 SUM - -\nN5 L8 VOLUME MASTER_VOLUME 4b\nN6 L19 MUTE MASTER_MUTE 13b\n"
     "P0>N4.1\nN4.0>N5.1\nN5.0>N6.1\nN6.0>P2\n"
     "P0>N0.1\nN0.0>N3.1\nP1>N1.1\nN1.0>N2.1\nN2.0>N3.2\nN3.0>P3\nsel 1=8 2=1\n"},
    // The S/PDIF output path with and without the OS that drops lines 59 and 66.
    {"SpdifOutXp", 1, {12}, {}, "xp",
     "P0 k0 in AUDIO -\nP1 k13 out SPEAKER VOLUME_CONTROL\nP2 k12 in AUDIO -\nP3 k15 out SPDIF {2C42DDBD-85D3}\n"
     "N0 L21 SUM - -\nN1 L8 VOLUME MASTER_VOLUME 4b\nN2 L19 MUTE MASTER_MUTE 13b\nN3 L65 MUTE - 13b\n"
     "N4 L66 MUX - -\n"
     "P0>N0.1\nP2>N3.1\nN3.0>N4.1\nN4.0>P3\nN0.0>N1.1\nN1.0>N2.1\nN2.0>P1\nsel\n"},
    {"SpdifOutVista", 1, {12}, {}, "vista",
     "P0 k0 in AUDIO -\nP1 k13 out SPEAKER VOLUME_CONTROL\nP2 k12 in AUDIO -\nP3 k15 out SPDIF {2C42DDBD-85D3}\n"
     "N0 L21 SUM - -\nN1 L8 VOLUME MASTER_VOLUME 4b\nN2 L19 MUTE MASTER_MUTE 13b\nN3 L65 MUTE - 13b\n"
     "P0>N0.1\nP2>N3.1\nN3.0>P3\nN0.0>N1.1\nN1.0>N2.1\nN2.0>P1\nsel\n"},
    // A system without non-PCM streams gets no S/PDIF output pins; the nodes stay unconnected.
    {"SpdifOutWithoutNonPcm", 1, {12}, {}, "98",
     "P0 k0 in AUDIO -\nP1 k13 out SPEAKER VOLUME_CONTROL\n"
     "N0 L21 SUM - -\nN1 L8 VOLUME MASTER_VOLUME 4b\nN2 L19 MUTE MASTER_MUTE 13b\nN3 L65 MUTE - 13b\n"
     "N4 L66 MUX - -\n"
     "P0>N0.1\nN0.0>N1.1\nN1.0>N2.1\nN2.0>P1\nsel\n"},
    // Capture only: microphone with boost, volume and input volume; S/PDIF in; the two mixes.
    {"CaptureMicSpdifInMixes", 2, {3, 13, 6, 7}, {6, 2, 9}, "xp",
     "P0 k4 in MICROPHONE -\nP1 k7 in ANALOG_CONNECTOR {3EC8502B-5D89}\nP2 k8 in ANALOG_CONNECTOR {00DFF078-96E3}\n"
     "P3 k11 in SPDIF {5AEA5794-AA8A}\nP4 k13 out SPEAKER VOLUME_CONTROL\nP5 k14 out AUDIO -\n"
     "N0 L14 AGC {2BC31D6A-96E3} 21+23\nN1 L4 VOLUME MIC_VOLUME 4b\nN2 L13 MUTE MIC_MUTE 13b\n"
     "N3 L26 VOLUME MIC_VOLUME 4b\nN4 L64 MUTE - 13b\nN5 L59 AGC {D0DF1519-7207} 21+23\n"
     "N6 L31 VOLUME {1AD247ED-96E3} 4b\nN7 L32 VOLUME {22B0EAFE-96E3} 4b\nN8 L22 MUX RECORDING_SOURCE 12\n"
     "N0.0>N3.1\nN3.0>N8.1\nP3>N4.1\nN4.0>N5.1\nN5.0>N8.2\nP1>N6.1\nN6.0>N8.3\nP2>N7.1\nN7.0>N8.4\nN8.0>P5\n"
     "sel 1=4 2=7 3=9 4=10\n"},
    // A microphone without volume or input volume: its input is numbered but unconnected.
    {"MicWithoutControls", 3, {3}, {}, "xp",
     "P0 k0 in AUDIO -\nP1 k4 in MICROPHONE -\nP2 k13 out SPEAKER VOLUME_CONTROL\nP3 k14 out AUDIO -\n"
     "N0 L30 VOLUME WAVE_VOLUME 4b\nN1 L42 AGC {E23E291E-1B5B} 21+23\nN2 L49 MUTE - -\n"
     "N3 L22 MUX RECORDING_SOURCE 12\nN4 L21 SUM - -\nN5 L8 VOLUME MASTER_VOLUME 4b\nN6 L19 MUTE MASTER_MUTE 13b\n"
     "P0>N4.1\nN4.0>N5.1\nN5.0>N6.1\nN6.0>P2\nP0>N0.1\nN0.0>N3.1\nN3.0>P3\nsel 1=8 2=4\n"},
};

class TopologyCombination : public ::testing::TestWithParam<Combination> {};

TEST_P(TopologyCombination, DescriptorMatchesTheDevicesFeatures) {
  const Combination& c = GetParam();
  TopologyRig t(c);
  // ASSERT, because the checks below read through the descriptor, which is null after a failed
  // init.
  ASSERT_EQ(t.Init(), STATUS_SUCCESS);
  EXPECT_EQ(t.descriptor->AutomationTable, &g_ControlPanelAutomationTable);
  EXPECT_EQ(t.descriptor->Version, 0u);
  EXPECT_EQ(t.descriptor->CategoryCount, 0u);
  EXPECT_EQ(t.Dump(), c.dump);
  // Whatever its kind, a pin has one analog data range of plain KSDATARANGE size, 64 bytes, and
  // takes no connections from clients.
  for (ULONG i = 0; i < t.descriptor->PinCount; ++i) {
    const KSPIN_DESCRIPTOR& pin = t.descriptor->Pins[i].KsPinDescriptor;
    EXPECT_EQ(pin.DataRangesCount, 1u);
    EXPECT_EQ(pin.DataRanges[0]->FormatSize, 64u);
    EXPECT_TRUE(IsEqualGUIDAligned(pin.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
    EXPECT_EQ(pin.Communication, KSPIN_COMMUNICATION_NONE);
  }
}

// gtest builds the test names from `name`, so each has to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Combinations, TopologyCombination, ::testing::ValuesIn(kCombinations),
                         [](const auto& info) { return std::string(info.param.name); });

// The rows show the order of precedence: TvTunerNameCD wins over AuxInNameCD, which wins over
// LineInNameCD. With none of them set the pin stays a CD player without a name.
TEST(TopologyPins, TheCdPinsNameFollowsTheFirstSetRegistryValue) {
  struct Case {
    std::vector<std::u16string> set;
    std::string pin;
  } cases[] = {
      {{}, "CD_PLAYER -"},
      {{u"LineInNameCD"}, "ANALOG_CONNECTOR LINE_IN"},
      {{u"AuxInNameCD", u"LineInNameCD"}, "TV_TUNER {AF24C5CC-A32D}"},
      {{u"TvTunerNameCD", u"AuxInNameCD"}, "TV_TUNER {32E06BEE-BD20}"},
  };
  for (const Case& c : cases) {
    // A fresh rig for each row, with the values stored before Init(), because the names are
    // settled when the filter is built.
    TopologyRig t({"cd", 1, {2, 1}, {}, "xp", ""});
    for (const auto& name : c.set) t.rig.StoreDword(name, 1);
    // The aux pin has a value of its own: 0 in the first row and 1 in the others, which gives it
    // the two names checked below.
    t.rig.StoreDword(u"AuxLineIn1NameAux", c.set.empty() ? 0 : 1);
    ASSERT_EQ(t.Init(), STATUS_SUCCESS);
    const std::string dump = t.Dump();
    // The line break at the end makes the match cover the rest of the pin's line, so a longer name
    // cannot pass.
    EXPECT_NE(dump.find("k3 in " + c.pin + "\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find(c.set.empty() ? "k2 in ANALOG_CONNECTOR {AF24C5CC-A32D}" : "k2 in ANALOG_CONNECTOR {3A8FE731-DA60}"),
              std::string::npos)
        << dump;
  }
}

// Pass n fails the n-th pool allocation, so the sweep hits the allocations of the init one after
// the other and ends with the first pass in which no failure was injected.
TEST(TopologyBuild, EachFailedAllocationUnwindsTheInit) {
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n);
    TopologyRig t({"all", 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14}, {0, 1, 2, 3, 6, 7, 9, 13, 15}, "xp", ""});
    // Armed after the rig is built, so its construction cannot be what fails.
    t.rig.dm().machine().faults().FailNth(plat::FaultKind::Pool, n);
    const NTSTATUS status = t.rig.InitTopology();
    // Read before Clear(), which in turn comes before Finish(), so that the teardown runs without
    // injected failures.
    const bool injected = t.rig.dm().machine().faults().Injected(plat::FaultKind::Pool) != 0;
    t.rig.dm().machine().faults().Clear();
    // A pass may also succeed in spite of an injected failure; then the sweep just goes on. After
    // a failed init the miniport has to look as if it had not been tried: no blocks under the
    // topology's tag, no mixer lines and no selector inputs.
    if (!NT_SUCCESS(status)) {
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(t.rig.dm().machine().pool().Stats(kTopologyTag).liveBlocks, 0u);
      EXPECT_EQ(t.rig.miniport->MixerLines(), nullptr);
      EXPECT_EQ(t.rig.miniport->m_RecSelCount, 0);
    }
    EXPECT_TRUE(t.rig.Finish().empty());
    if (!injected) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      // With N allocations the loop ends at n = N + 1, so this asks for at least 40 of them.
      EXPECT_GT(n, 40u) << "the build allocates its blocks, pins and lines";
      break;
    }
    // Ends the loop if failures were still being injected after far more passes than a build
    // needs.
    ASSERT_LT(n, 2000u) << "the sweep does not end";
  }
}

// --- Node requests -------------------------------------------------------------------------

struct Request {
  ULONG verb;
  ULONG id;
  ULONG node;
  std::vector<LONG> instance;  // the channel and what follows
  ULONG valueSize;
  // Copied to the start of the buffer, for gets too, when the buffer has at least 4 bytes.
  LONG value = 0;
};
struct Answer {
  NTSTATUS status;
  // The size the handler reported, while `value` holds the whole buffer that the request brought.
  ULONG valueSize;
  std::vector<UCHAR> value;
};

Answer Send(CMiniportAA* miniport, const Request& r, PCPFNPROPERTY_HANDLER handler) {
  PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, r.id, r.verb, handler};
  // Exactly the caller's sizes, as the port hands them on.
  std::vector<LONG> instance = r.instance;
  // Allocated to the exact size, and null for size 0, so that a write past the end leaves the
  // block and a memory checker can catch it.
  std::unique_ptr<UCHAR[]> value(r.valueSize ? new UCHAR[r.valueSize] : nullptr);
  // The fill keeps a byte that the handler did not write from passing for a zero. A buffer under 4
  // bytes goes to the handler with nothing but the fill.
  if (r.valueSize) std::memset(value.get(), 0xEE, r.valueSize);
  if (r.valueSize >= 4) std::memcpy(value.get(), &r.value, 4);
  PCPROPERTY_REQUEST pc = {};
  pc.MajorTarget = static_cast<IMiniportTopology*>(miniport);
  pc.Node = r.node;
  pc.PropertyItem = &item;
  pc.Verb = r.verb;
  pc.InstanceSize = static_cast<ULONG>(instance.size() * sizeof(LONG));
  pc.Instance = instance.empty() ? nullptr : instance.data();
  pc.ValueSize = r.valueSize;
  pc.Value = value.get();
  // Braced initialisers are evaluated from left to right, so the handler has run before
  // pc.ValueSize is read.
  Answer a{handler(&pc), pc.ValueSize, {}};
  if (r.valueSize) a.value.assign(value.get(), value.get() + r.valueSize);
  return a;
}

LONG Word(const Answer& a, size_t i) {
  LONG w;
  // Copies the bytes, since a byte vector holds no LONG objects to point at. The answer must have
  // at least (i + 1) * 4 bytes.
  std::memcpy(&w, a.value.data() + i * 4, 4);
  return w;
}

constexpr ULONG kGet = KSPROPERTY_TYPE_GET, kSet = KSPROPERTY_TYPE_SET, kSupport = KSPROPERTY_TYPE_BASICSUPPORT;

// A device with stereo line in, a mono microphone volume, a switch, PC beep and the master lines.
struct HandlerRig : ::testing::Test {
  HandlerRig() : t({"handlers", 3, {0, 1, 3, 4, 6, 12}, {0, 2, 7}, "xp", ""}) {
    Plan().controls[1] = &lineVol;
    Plan().controls[4] = &micVol;
    Plan().controls[8] = &master;
    Plan().controls[10] = &lineMute;
    Plan().controls[22] = &record;
    EXPECT_EQ(t.Init(), STATUS_SUCCESS);
  }
  ~HandlerRig() override {
    // Finish() ends the miniport first, so the counts then show whether its lines gave back their
    // references.
    t.rig.Finish();
    for (Control* c : {&lineVol, &micVol, &master, &lineMute, &record}) EXPECT_EQ(c->refs, 0);
  }
  Answer Volume(Request r) { return Send(t.rig.miniport, r, HandleVolumeProperty); }
  Answer Boolean(Request r) { return Send(t.rig.miniport, r, HandleBooleanProperty); }
  Answer Mux(Request r) { return Send(t.rig.miniport, r, HandleMuxProperty); }
  ULONG N(ULONG line) { return static_cast<ULONG>(t.NodeOf(line)); }

  // Declared before `t`, so the controls are destroyed after the miniport that points to them.
  Control lineVol{true}, micVol{false}, master{true}, lineMute{true}, record{false};
  TopologyRig t;
};

TEST_F(HandlerRig, VolumeChannelsAndSizes) {
  // Three different levels, so an answer from the wrong side or the wrong line cannot pass.
  ASSERT_EQ(t.Line(1)->SetValue(TopoDb(-3), 0), STATUS_SUCCESS);
  ASSERT_EQ(t.Line(1)->SetValue(TopoDb(-5), 1), STATUS_SUCCESS);
  ASSERT_EQ(t.Line(4)->SetValue(TopoDb(-8), 0), STATUS_SUCCESS);
  struct Case {
    const char* what;
    // The first LONG of the instance is the channel: 0 for left, 1 for right and -1 for all, which
    // a get refuses.
    Request r;
    NTSTATUS status;
    LONG value;  // the answer's word 0 on success
  } cases[] = {
      {"left", {kGet, 4, N(1), {0}, 4}, STATUS_SUCCESS, TopoDb(-3)},
      {"right of a stereo line", {kGet, 4, N(1), {1}, 4}, STATUS_SUCCESS, TopoDb(-5)},
      {"right of mono MicVol", {kGet, 4, N(4), {1}, 4}, STATUS_INVALID_PARAMETER, 0},
      {"mono left", {kGet, 4, N(4), {0}, 4}, STATUS_SUCCESS, TopoDb(-8)},
      {"all channels on a get", {kGet, 4, N(1), {-1}, 4}, STATUS_INVALID_PARAMETER, 0},
      {"channel 2", {kGet, 4, N(1), {2}, 4}, STATUS_INVALID_PARAMETER, 0},
      {"PC beep right", {kGet, 4, N(5), {1}, 4}, STATUS_INVALID_PARAMETER, 0},
      {"no instance", {kGet, 4, N(1), {}, 4}, STATUS_INVALID_PARAMETER, 0},
      {"3-byte value", {kGet, 4, N(1), {0}, 3}, STATUS_INVALID_PARAMETER, 0},
      {"no value", {kGet, 4, N(1), {0}, 0}, STATUS_INVALID_PARAMETER, 0},
      {"node -1", {kGet, 4, PCFILTER_NODE, {0}, 4}, STATUS_INVALID_PARAMETER, 0},
      {"node past the filter", {kGet, 4, 200, {0}, 4}, STATUS_INVALID_PARAMETER, 0},
      {"a mute node's line", {kGet, 4, N(10), {0}, 4}, STATUS_INVALID_PARAMETER, 0},
      {"wrong property", {kGet, 13, N(1), {0}, 4}, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"set with an 8-byte value", {kSet, 4, N(1), {0}, 8, TopoDb(-1)}, STATUS_INVALID_PARAMETER, 0},
      {"set with a 3-byte value", {kSet, 4, N(1), {0}, 3, TopoDb(-1)}, STATUS_INVALID_PARAMETER, 0},
      {"set right of mono MicVol", {kSet, 4, N(4), {1}, 4, TopoDb(-1)}, STATUS_INVALID_PARAMETER, 0},
      {"set channel 5", {kSet, 4, N(1), {5}, 4, TopoDb(-1)}, STATUS_INVALID_PARAMETER, 0},
      {"set PC beep right", {kSet, 4, N(5), {1}, 4, TopoDb(-1)}, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    const Answer a = Volume(c.r);
    EXPECT_EQ(a.status, c.status) << c.what;
    // A refused request is checked by its status alone; its buffer may be shorter than the word
    // read here.
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(a.valueSize, 4u) << c.what;
      EXPECT_EQ(Word(a, 0), c.value) << c.what;
    }
  }
  // Nothing refused reached a line.
  EXPECT_EQ(t.Line(1)->GetValue(0), TopoDb(-3));
  EXPECT_EQ(t.Line(4)->GetValue(0), TopoDb(-8));
}

TEST_F(HandlerRig, VolumeSetsReachTheLinesAndTheirControls) {
  struct Case {
    ULONG line;
    LONG channel;
    LONG value;
    LONG left, right;
  } cases[] = {
      {1, 0, TopoDb(-2), TopoDb(-2), 0}, {1, 1, TopoDb(-4), TopoDb(-2), TopoDb(-4)}, {1, -1, TopoDb(-6), TopoDb(-6), TopoDb(-6)},
      {4, 0, TopoDb(-7), TopoDb(-7), kMonoLine}, {4, -1, TopoDb(-9), TopoDb(-9), kMonoLine},
      // PC beep's control is missing: the line still is no software volume and takes what it gets.
      {5, -1, TopoDb(-70.5), TopoDb(-70.5), kMonoLine},
      // The wave-out input volume has no control: limited to -64..0 dB in whole decibels.
      {30, -1, TopoDb(-70.5), TopoDb(-64), TopoDb(-64)}, {30, 0, TopoDb(2), 0, TopoDb(-64)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Volume({kSet, 4, N(c.line), {c.channel}, 4, c.value}).status, STATUS_SUCCESS) << c.line;
    EXPECT_EQ(t.Line(c.line)->GetValue(0), c.left) << c.line << "/" << c.channel;
    EXPECT_EQ(t.Line(c.line)->GetValue(1), c.right) << c.line << "/" << c.channel;
  }
  EXPECT_EQ(lineVol.log.back(), "L" + std::to_string(TopoDb(-6)) + "@1");  // both sides: the right first
  EXPECT_EQ(lineVol.log[lineVol.log.size() - 2], "R" + std::to_string(TopoDb(-6)) + "@1");
  EXPECT_EQ(micVol.log.back(), "L" + std::to_string(TopoDb(-9)) + "@4");
}

// The buffer decides how much is answered. The full answer is 40 bytes of description, 16 of
// members header and 16 per channel: 72 for mono, 88 for stereo. A buffer too small for that gets
// the description if it has 40 bytes, and the access flags alone if it has 4. Below that the
// request fails and the size stays as it was.
TEST_F(HandlerRig, BasicSupportDescribesTheChannelsAndRanges) {
  struct Case {
    const char* what;
    ULONG line;
    PCPFNPROPERTY_HANDLER handler;
    ULONG id;
    ULONG valueSize;
    NTSTATUS status;
    ULONG answered;
    // Word 0 is the access flags (0x203: get, set and basic support) and word 1 the full size,
    // even when less is answered. Words 10 to 13 are the members header, with the number of ranges
    // in word 12. From word 14 on each range takes four words: step, reserved, minimum, maximum. A
    // row may list fewer words than the answer has; the rest is not compared.
    std::vector<LONG> words;  // the answer's words from the start
  } cases[] = {
      {"stereo volume", 1, HandleVolumeProperty, 4, 88, STATUS_SUCCESS, 88,
       {0x203, 88, 0, 0, 0, 0, VT_I4, 0, 1, 0, 2, 16, 2, 2, TopoDb(1.5), 0, TopoDb(-34.5), TopoDb(12), TopoDb(1.5), 0, TopoDb(-34.5),
        TopoDb(12)}},
      {"mono volume", 4, HandleVolumeProperty, 4, 100, STATUS_SUCCESS, 72,
       {0x203, 72, 0, 0, 0, 0, VT_I4, 0, 1, 0, 2, 16, 1, 0, TopoDb(1.5), 0, TopoDb(-34.5), TopoDb(12)}},
      {"no control: the fallback range, counted stereo", 30, HandleVolumeProperty, 4, 88, STATUS_SUCCESS, 88,
       {0x203, 88, 0, 0, 0, 0, VT_I4, 0, 1, 0, 2, 16, 2, 2, TopoDb(1), 0, TopoDb(-64), 0}},
      {"PC beep without its control: mono, the fallback range", 5, HandleVolumeProperty, 4, 88, STATUS_SUCCESS, 72,
       {0x203, 72, 0, 0, 0, 0, VT_I4, 0, 1, 0, 2, 16, 1, 0, TopoDb(1), 0, TopoDb(-64), 0}},
      {"input volume fallback", 23, HandleVolumeProperty, 4, 88, STATUS_SUCCESS, 88,
       {0x203, 88, 0, 0, 0, 0, VT_I4, 0, 1, 0, 2, 16, 2, 2, TopoDb(1.5), 0, 0, TopoDb(6)}},
      {"description only", 1, HandleVolumeProperty, 4, 87, STATUS_SUCCESS, 40, {0x203, 88, 0, 0, 0, 0, VT_I4, 0, 1, 0}},
      {"access flags only", 1, HandleVolumeProperty, 4, 39, STATUS_SUCCESS, 4, {0x203}},
      {"smallest", 1, HandleVolumeProperty, 4, 4, STATUS_SUCCESS, 4, {0x203}},
      {"too small", 1, HandleVolumeProperty, 4, 3, STATUS_INVALID_DEVICE_REQUEST, 3, {}},
      {"not a volume line", 22, HandleVolumeProperty, 4, 88, STATUS_INVALID_PARAMETER, 88, {}},
      {"stereo mute", 10, HandleBooleanProperty, 13, 88, STATUS_SUCCESS, 88,
       {0x203, 88, 0, 0, 0, 0, VT_BOOL, 0, 1, 0, 2, 16, 2, 2, 1, 0, 0, 1, 1, 0, 0, 1}},
      {"mute too small", 10, HandleBooleanProperty, 13, 2, STATUS_INVALID_DEVICE_REQUEST, 2, {}},
  };
  for (const Case& c : cases) {
    // Basic support concerns the whole line, so no channel is sent.
    const Answer a = Send(t.rig.miniport, {kSupport, c.id, N(c.line), {}, c.valueSize}, c.handler);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.valueSize, c.answered) << c.what;
    for (size_t i = 0; i < c.words.size(); ++i) {
      if (i >= 2 && i <= 5) continue;  // the type set's GUID, below
      EXPECT_EQ(Word(a, i), c.words[i]) << c.what << " word " << i;
    }
    // An answer of 4 bytes has no type set, and reading 16 bytes at offset 8 would run past its
    // buffer.
    if (c.words.size() > 2) {
      GUID set;
      std::memcpy(&set, a.value.data() + 8, sizeof set);
      EXPECT_TRUE(IsEqualGUIDAligned(set, KSPROPTYPESETID_General)) << c.what;
    }
  }
}

TEST_F(HandlerRig, BooleansAreNormalisedAndAc3MuteIsKept) {
  struct Case {
    const char* what;
    ULONG verb;
    ULONG line;
    LONG channel;
    ULONG valueSize;
    LONG value;
    NTSTATUS status;
    LONG readBack;  // line 0 value afterwards
  } cases[] = {
      {"mute left", kSet, 10, 0, 4, 7, STATUS_SUCCESS, 1},
      {"mute all", kSet, 10, -1, 4, 0, STATUS_SUCCESS, 0},
      {"mute right", kSet, 10, 1, 4, 3, STATUS_SUCCESS, 0},
      {"mute with a short value", kSet, 10, 0, 3, 1, STATUS_INVALID_PARAMETER, 0},
      {"mute channel 2", kSet, 10, 2, 4, 1, STATUS_INVALID_PARAMETER, 0},
      {"AC-3 mute", kSet, 65, 0, 4, 5, STATUS_SUCCESS, 1},
      {"volume line through the boolean handler", kSet, 1, 0, 4, 1, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    const Answer a = Boolean({c.verb, 13, N(c.line), {c.channel}, c.valueSize, c.value});
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.line != 1) EXPECT_EQ(t.Line(c.line)->GetValue(0), c.readBack) << c.what;
  }
  EXPECT_TRUE(t.rig.miniport->m_bAc3Mute);
  // The right side was sent 3 and holds 1, so both sides are normalised.
  EXPECT_EQ(t.Line(10)->GetValue(1), 1);
  struct GetCase {
    ULONG line;
    LONG channel;
    NTSTATUS status;
    LONG value;
  } gets[] = {
      {10, 0, STATUS_SUCCESS, 0}, {10, 1, STATUS_SUCCESS, 1}, {10, -1, STATUS_INVALID_PARAMETER, 0},
      {13, 0, STATUS_SUCCESS, 1},  // MicMute starts muted
      {13, 1, STATUS_INVALID_PARAMETER, 0},  // no family control, but a mono line has no right side
      {65, 0, STATUS_SUCCESS, 1},  {22, 0, STATUS_INVALID_PARAMETER, 0},
  };
  for (const GetCase& g : gets) {
    const Answer a = Boolean({kGet, 13, N(g.line), {g.channel}, 4});
    EXPECT_EQ(a.status, g.status) << g.line << "/" << g.channel;
    if (NT_SUCCESS(g.status)) EXPECT_EQ(Word(a, 0), g.value) << g.line << "/" << g.channel;
  }
  ASSERT_EQ(Boolean({kSet, 13, N(65), {0}, 4, 0}).status, STATUS_SUCCESS);
  EXPECT_FALSE(t.rig.miniport->m_bAc3Mute);
}

TEST_F(HandlerRig, RecordSourceChangesSetTheLineAndTheCaptureFlags) {
  // Inputs: 1 wave out (8), 2 line in (1), 3 aux (2), 4 microphone (4), 5 stereo mix (9).
  ASSERT_EQ(t.rig.miniport->m_RecSelCount, 5);
  // The test owns the broker. It is taken out of the miniport before it is deleted, so the
  // teardown that follows finds no stale pointer.
  CFormatBroker* broker = new (NonPagedPool, kFormatBrokerTag) CFormatBroker();
  t.rig.miniport->m_pFormatBroker = broker;
  struct Case {
    LONG input;
    NTSTATUS status;
    LONG line22;
    bool softwareMix, loopback;
    // In these rows the mode is 1 exactly where softwareMix is set, with or without the loopback.
    UCHAR brokerMode;
  } cases[] = {
      {2, STATUS_SUCCESS, 1, false, false, 0},
      {1, STATUS_SUCCESS, 8, true, false, 1},
      {5, STATUS_SUCCESS, 9, true, true, 1},  // no control on line 31: mixed in software
      {3, STATUS_SUCCESS, 2, false, false, 0},
      {4, STATUS_SUCCESS, 4, false, false, 0},
      {0, STATUS_INVALID_PARAMETER, 4, false, false, 0},
      {6, STATUS_INVALID_PARAMETER, 4, false, false, 0},
  };
  // Inputs 1 and 5 both set the software mix flag, but only 5 turns the loopback on. The two
  // refused inputs at the end leave source 4 of the row before in place.
  for (const Case& c : cases) {
    EXPECT_EQ(Mux({kSet, 12, N(22), {}, 4, c.input}).status, c.status) << c.input;
    EXPECT_EQ(t.Line(22)->GetValue(0), c.line22) << c.input;
    EXPECT_EQ(t.rig.miniport->m_bSoftwareStereoMix != 0, c.softwareMix) << c.input;
    EXPECT_EQ(t.rig.miniport->m_bRecSelLoopback != 0, c.loopback) << c.input;
    EXPECT_EQ(broker->GetMode(), c.brokerMode) << c.input;
    const Answer get = Mux({kGet, 12, N(22), {}, 4});
    EXPECT_EQ(get.status, STATUS_SUCCESS);
    EXPECT_EQ(Word(get, 0), c.status == STATUS_SUCCESS ? c.input : 4);
  }
  // The control refuses a source: the choice and the flags stay.
  record.refused = 1;
  // Input 2 stands for source 1, the value now in record.refused, and the control's status comes
  // back to the caller through the handler.
  EXPECT_EQ(Mux({kSet, 12, N(22), {}, 4, 2}).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(t.Line(22)->GetValue(0), 4);
  // Sizes and identifiers.
  EXPECT_EQ(Mux({kSet, 12, N(22), {}, 3, 1}).status, STATUS_INVALID_DEVICE_REQUEST);
  // The mux handler answers a wrong size or property id with an invalid device request, and a
  // wrong node or input number with an invalid parameter.
  EXPECT_EQ(Mux({kGet, 12, N(22), {}, 0}).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Mux({kGet, 4, N(22), {}, 4}).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Mux({kGet, 12, N(1), {}, 4}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Mux({kGet, 12, PCFILTER_NODE, {}, 4}).status, STATUS_INVALID_PARAMETER);
  t.rig.miniport->m_pFormatBroker = nullptr;
  delete broker;
}

TEST(TopologyRecordSource, AHardwareStereoMixIsNoLoopback) {
  // Created before the rig, so that it outlives the miniport that uses it.
  Control mix(true, 1);
  TopologyRig t({"mix", 3, {6}, {}, "xp", ""});
  Plan().controls[31] = &mix;
  ASSERT_EQ(t.Init(), STATUS_SUCCESS);
  ASSERT_EQ(t.rig.miniport->SetRecordSource(2), STATUS_SUCCESS);  // 1 wave out, 2 stereo mix
  EXPECT_EQ(t.Line(22)->GetValue(0), 9);
  EXPECT_TRUE(t.rig.miniport->m_bSoftwareStereoMix);
  EXPECT_FALSE(t.rig.miniport->m_bRecSelLoopback);
  // The miniport has to end before the count is read, as its line holds a reference until then.
  t.rig.Finish();
  EXPECT_EQ(mix.refs, 0);
}

TEST(TopologyRecordSource, TheWaveInitSetsTheLoopbackFromTheSavedSource) {
  struct Case {
    LONG saved;
    bool loopback;
    UCHAR mode;
  } cases[] = {{9, true, 1}, {8, false, 1}, {1, false, 0}};
  for (const Case& c : cases) {
    TopologyRig t({"saved", 3, {0, 6}, {}, "xp", ""});
    t.rig.StoreDword(u"RecordSel", static_cast<ULONG>(c.saved));
    CFormatBroker* broker = new (NonPagedPool, kFormatBrokerTag) CFormatBroker();
    t.rig.miniport->m_pFormatBroker = broker;
    // No selection is made in this test: the flags and the broker's mode come from the saved
    // source during the two inits.
    ASSERT_EQ(t.rig.InitBoth(), STATUS_SUCCESS);
    EXPECT_EQ(t.Line(22)->GetValue(0), c.saved);
    // Sources 8 and 9 both put the broker into mode 1, but only 9, the stereo mix, sets the
    // loopback.
    EXPECT_EQ(t.rig.miniport->m_bRecSelLoopback != 0, c.loopback) << c.saved;
    EXPECT_EQ(broker->GetMode(), c.mode) << c.saved;
    t.rig.miniport->m_pFormatBroker = nullptr;
    delete broker;
  }
}

// A saved stereo mix on a device that mixes the render output into its
// capture itself: the start leaves the software mix off, as a selection at
// run time does, so the recording does not carry the output twice.
TEST(TopologyRecordSource, ASavedStereoMixOnAHardwareMixIsNoLoopback) {
  Control mix(true, 1);
  TopologyRig t({"saved-mix", 3, {0, 6}, {}, "xp", ""});
  Plan().controls[31] = &mix;
  t.rig.StoreDword(u"RecordSel", 9);
  CFormatBroker* broker = new (NonPagedPool, kFormatBrokerTag) CFormatBroker();
  t.rig.miniport->m_pFormatBroker = broker;
  ASSERT_EQ(t.rig.InitBoth(), STATUS_SUCCESS);
  EXPECT_EQ(t.Line(22)->GetValue(0), 9);
  EXPECT_FALSE(t.rig.miniport->m_bRecSelLoopback);
  EXPECT_EQ(broker->GetMode(), 0);
  t.rig.miniport->m_pFormatBroker = nullptr;
  delete broker;
  t.rig.Finish();
  EXPECT_EQ(mix.refs, 0);
}

// The monitor stand-in: what the topology asks of it, as a log.
std::vector<std::string>& MonitorLog() {
  // One log for the whole process, so a test has to clear it before the part it checks.
  static std::vector<std::string> log;
  return log;
}
NTSTATUS MakeMonitor(ICaptureOwner*, CMicMonitor** monitor) {
  static int token;
  MonitorLog().push_back("create");
  *monitor = reinterpret_cast<CMicMonitor*>(&token);
  return STATUS_SUCCESS;
}
NTSTATUS OpenMonitor(CMicMonitor*, const WAVEFORMATEX* f) {
  // In the expected "open 2x48000x16 192000" the last number is 48000 frames a second times 2
  // channels times 2 bytes.
  MonitorLog().push_back("open " + std::to_string(f->nChannels) + "x" + std::to_string(f->nSamplesPerSec) + "x" +
                         std::to_string(f->wBitsPerSample) + " " + std::to_string(f->nAvgBytesPerSec));
  return STATUS_SUCCESS;
}
VOID CloseMonitor(CMicMonitor*) { MonitorLog().push_back("close"); }
VOID DeleteMonitor(CMicMonitor*) { MonitorLog().push_back("delete"); }

TEST(TopologyMonitor, TheSelectedSourcesSwitchOpensAndClosesTheMonitor) {
  // Line in and CD without playback controls: switch lines 39 and 41.
  // Before the rig: its miniport's end closes and deletes the stand-in.
  const auto monitorEntries = g_MicMonitorEntrySeam.Change([](MicMonitorEntries& f) {
    // All three entries are replaced together, since a real one would be handed the token instead
    // of a monitor object.
    f.Open = OpenMonitor;
    f.Close = CloseMonitor;
    f.Delete = DeleteMonitor;
  });
  TopologyRig t({"monitor", 3, {0, 2, 6}, {}, "xp", ""});
  t.rig.ChangeFactories([](MiniportFactories& f) { f.CreateMicMonitor = MakeMonitor; });
  MonitorLog().clear();
  ASSERT_EQ(t.Init(), STATUS_SUCCESS);
  // Inputs: 1 wave out, 2 line in, 3 CD, 4 stereo mix.
  ASSERT_EQ(t.rig.miniport->m_RecSelCount, 4);
  struct Step {
    const char* what;
    ULONG verb;  // kSet on the switch line `line`, or 0: select input `value`
    ULONG line;
    LONG value;
    std::vector<std::string> log;
  } steps[] = {
      {"line in selected, switch off", 0, 0, 2, {}},
      {"line in's switch on", kSet, 39, 1, {"create", "open 2x48000x16 192000"}},
      {"switch on again", kSet, 39, 1, {}},
      {"line in's switch off", kSet, 39, 0, {"close", "delete"}},
      {"switch on again", kSet, 39, 1, {"create", "open 2x48000x16 192000"}},
      {"stereo mix leaves it", 0, 0, 4, {}},
      {"CD with its switch off closes it", 0, 0, 3, {"close", "delete"}},
      {"wave out has no switch", 0, 0, 1, {}},
      {"switch channel 1 is refused", kSet, 41, 1, {}},
  };
  // The steps run on one rig and build on each other. The monitor opens when the selected input's
  // switch goes on, and closes when that switch goes off or when an input whose switch is off is
  // selected. Setting the switch to the value it has makes no calls, and selecting the stereo mix
  // leaves an open monitor as it is.
  for (const Step& s : steps) {
    // Cleared for each step, so that the comparison sees only the calls this step caused.
    MonitorLog().clear();
    if (s.verb == 0) {
      EXPECT_EQ(Send(t.rig.miniport, {kSet, 12, static_cast<ULONG>(t.NodeOf(22)), {}, 4, s.value}, HandleMuxProperty)
                    .status,
                STATUS_SUCCESS)
          << s.what;
    } else {
      const LONG channel = s.line == 41 ? 1 : 0;
      const NTSTATUS expected = s.line == 41 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
      // Property 21 is one of the two that a switch node offers; the dumps show such nodes as "AGC
      // ... 21+23".
      EXPECT_EQ(Send(t.rig.miniport, {s.verb, 21, static_cast<ULONG>(t.NodeOf(s.line)), {channel}, 4, s.value},
                     HandleBooleanProperty)
                    .status,
                expected)
          << s.what;
    }
    EXPECT_EQ(MonitorLog(), s.log) << s.what;
  }
  // Left open at the end: the miniport's destruction closes and deletes it.
  MonitorLog().clear();
  // Line in's switch is still on from the fifth step, so selecting the input is enough to open the
  // monitor again.
  EXPECT_EQ(Send(t.rig.miniport, {kSet, 12, static_cast<ULONG>(t.NodeOf(22)), {}, 4, 2}, HandleMuxProperty).status,
            STATUS_SUCCESS);
  EXPECT_EQ(MonitorLog(), (std::vector<std::string>{"create", "open 2x48000x16 192000"}));
  MonitorLog().clear();
  t.rig.Finish();
  EXPECT_EQ(MonitorLog(), (std::vector<std::string>{"close", "delete"}));
}

}  // namespace
