// The second filter pair's miniport on the rig's adapter, whose family
// answers are the test's: the topology built from the pair's features, its
// node requests and the gains they keep, the wave filter's formats and
// streams, the gain wave stream over a virtual DMA channel, and every
// allocation failure of the pair's start and stream creation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_isostream.h"
#include "gainwavestream.h"
#include "kernelhelpers.h"
#include "miniport_rig.h"
#include "miniportab.h"
#include "mixerline.h"
#include "pool.h"
#include "ticktimer.h"
#include "topologyab.h"
#include "virtualdmachannel.h"

namespace {

using minitest::Plan;
using ::testing::IsEmpty;

// Levels are in 1/65536 dB, so Db(-10) is -655360. The product is rounded to nearest, which keeps
// fractional decibels from being cut toward zero.
constexpr LONG Db(double db) { return static_cast<LONG>(std::lround(db * 65536)); }
// As a ULONG this is 0xFFFFFFFF, the value of PCFILTER_NODE, so a request with it addresses the
// filter itself and no node.
constexpr LONG kFilterNode = -1;
// Chosen so that no line has this index; NodeOf then falls back to a node number outside the
// topology.
constexpr LONG kMissingLine = 999;

// The miniport with its own two ports over the rig's machine and adapter,
// and a virtual DMA channel the adapter hands out.
class AbRig {
 public:
  // Builds the miniport and two ports but runs no Init, because each test sets its features in the
  // plan first. The checks are EXPECT because gtest's fatal assertions cannot be used in a
  // constructor.
  AbRig() {
    EXPECT_EQ(CreateMiniportAB(&unknown, IID_IUnknown, nullptr, NonPagedPool), STATUS_SUCCESS);
    PVOID topology = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IMiniportTopology, &topology), STATUS_SUCCESS);
    // The void pointer holds the IMiniportTopology subobject, so it must pass through that type
    // before the downcast. A direct cast to CMiniportAB would skip the pointer adjustment between
    // the class and its bases.
    ab = static_cast<CMiniportAB*>(static_cast<IMiniportTopology*>(topology));
    // Gives back the reference QueryInterface took. From here `ab` is a borrowed pointer that
    // lives as long as `unknown` holds the object.
    ab->Release();
    PPORT port = nullptr;
    EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    topologyPort = static_cast<PPORTTOPOLOGY>(port);
    EXPECT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    wavePort = static_cast<PPORTWAVECYCLIC>(port);
  }
  ~AbRig() {
    // Reached when a failed ASSERT left the test before its own Finish; the objects are still
    // released, and the findings are dropped.
    if (!finished_) Finish();
  }
  // The channel over the stand-in stream; opened before any failure is injected.
  void AddChannel() {
    channel = new (NonPagedPool, minitest::kFakeTag) CVirtualDmaChannel(nullptr, nullptr, &iso, DmaChannelPcm);
    // The rig's own reference, given back in Finish. It keeps the channel alive across streams
    // that come and go and take their own references.
    channel->AddRef();
    EXPECT_EQ(channel->Open(), STATUS_SUCCESS);
    Plan().dmaChannel = channel;
  }
  // The miniport has one Init per interface; the cast picks the topology one here and the wave one
  // in InitWave.
  NTSTATUS InitTopology() { return static_cast<IMiniportTopology*>(ab)->Init(base.adapter, nullptr, topologyPort); }
  NTSTATUS InitWave() { return static_cast<IMiniportWaveCyclic*>(ab)->Init(base.adapter, nullptr, wavePort); }
  // Topology first, then wave, and the wave filter is not tried when the topology failed, so the
  // status is that of the first failure.
  NTSTATUS InitBoth() {
    const NTSTATUS status = InitTopology();
    return NT_SUCCESS(status) ? InitWave() : status;
  }
  // Opens pin 0 for capture and pin 2 for render. The DMA channel and service group references
  // that come back are released at once, and both start as null so that a refused call releases
  // nothing. Only the stream is left to the caller, who must release it.
  NTSTATUS NewStream(BOOLEAN capture, KSDATAFORMAT* format, PMINIPORTWAVECYCLICSTREAM* stream) {
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    const NTSTATUS status = static_cast<IMiniportWaveCyclic*>(ab)->NewStream(
        stream, nullptr, NonPagedPool, capture ? 0 : 2, capture, format, &dma, &group);
    if (dma) dma->Release();
    if (group) group->Release();
    return status;
  }
  // Tests name lines because node numbers depend on which features were built. The filter passes
  // through as -1, and a line with no node, such as kMissingLine, becomes 60.
  LONG NodeOf(LONG line) const {
    if (line == kFilterNode) return kFilterNode;
    const LONG node = ab->MixerLines()->NodeByLineIndex(static_cast<ULONG>(line));
    return node < 0 ? 60 : node;  // a node number no line owns
  }
  // A node request straight to `handler`, as PortCls hands it on.
  NTSTATUS Request(PCPFNPROPERTY_HANDLER handler, ULONG id, ULONG verb, LONG line, std::vector<LONG> instance,
                   ULONG valueSize, std::vector<UCHAR>* value, LONG given = 0) {
    // The item and the request live on the stack, so they are valid only while the handler runs;
    // nothing here outlives the call.
    PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, id, verb, handler};
    // Zeroed to the requested size before `given` is copied in, so a get starts from 0 and the
    // buffer is no longer than ValueSize says.
    value->assign(valueSize, 0);
    // The guard keeps a request of 2 bytes from being overrun by a 4-byte copy; such requests go
    // out with zeros.
    if (valueSize >= 4) std::memcpy(value->data(), &given, 4);
    PCPROPERTY_REQUEST pc = {};
    pc.MajorTarget = static_cast<IMiniportTopology*>(ab);
    pc.Node = static_cast<ULONG>(NodeOf(line));
    pc.PropertyItem = &item;
    pc.Verb = verb;
    // The size is in bytes: an instance of {1}, the right channel, is 4 bytes, and an empty one is
    // size 0 with a null pointer.
    pc.InstanceSize = static_cast<ULONG>(instance.size() * 4);
    pc.Instance = instance.empty() ? nullptr : instance.data();
    pc.ValueSize = valueSize;
    pc.Value = valueSize ? value->data() : nullptr;
    const NTSTATUS status = handler(&pc);
    // The handler writes the number of bytes it answered into ValueSize, and the vector takes that
    // length. A basic support request with 50 bytes comes back as 40, which the caller then reads
    // from value.size().
    value->resize(pc.ValueSize);
    return status;
  }
  // Sends one LONG with one channel in the instance: 0 is left, 1 right, -1 both. Mutes and record
  // source selections travel the same way, as 0 or 1 and as the mux input number.
  NTSTATUS Set(PCPFNPROPERTY_HANDLER handler, ULONG id, LONG line, LONG channel, LONG value) {
    std::vector<UCHAR> bytes;
    return Request(handler, id, KSPROPERTY_TYPE_SET, line, {channel}, 4, &bytes, value);
  }
  // Tears down in dependency order: the miniport first, then the ports it was given, then the
  // rig's channel, and the machine last, whose findings are returned. Streams must be released by
  // the caller before this. An empty result means the rig found nothing to report.
  std::vector<std::string> Finish() {
    // Set before anything is released, so the destructor does not run the teardown a second time.
    finished_ = true;
    if (unknown) unknown->Release();
    unknown = nullptr;
    ab = nullptr;
    if (topologyPort) topologyPort->Release();
    if (wavePort) wavePort->Release();
    topologyPort = nullptr;
    wavePort = nullptr;
    // Cleared before the channel's reference goes, so the plan never holds a pointer to a released
    // channel.
    Plan().dmaChannel = nullptr;
    if (channel) channel->Release();
    channel = nullptr;
    return base.Finish();
  }

  // Declared first and therefore destroyed last, after the members that were built over its
  // machine and adapter.
  minitest::MiniportRig base;
  PUNKNOWN unknown = nullptr;
  // Not counted; valid until Finish releases `unknown`.
  CMiniportAB* ab = nullptr;
  PPORTTOPOLOGY topologyPort = nullptr;
  PPORTWAVECYCLIC wavePort = nullptr;
  // The device ring is 8192 bytes. A move of the position from 8000 to 100 is thus 192 + 100 = 292
  // bytes, a case the render test uses.
  usbtest::FakeIsoStream iso{8192, 4};
  // Null until AddChannel; without it the adapter has no channel to give and NewStream fails.
  CVirtualDmaChannel* channel = nullptr;

 private:
  bool finished_ = false;
};

// The topology's connections in line terms: "P<pin kind>" or "L<line>", a
// node input as "L<line>.<input>".
std::set<std::string> Connections(CMiniportAB* ab) {
  std::set<std::string> out;
  PPCFILTER_DESCRIPTOR d = nullptr;
  ab->GetDescription(&d);
  if (!d) return out;
  auto end = [&](ULONG node, ULONG pin, bool to) {
    if (node == PCFILTER_NODE) return "P" + std::to_string(ab->TopologyPins()->KindByNumber(LONG(pin)));
    const std::string line = "L" + std::to_string(ab->MixerLines()->LineIndexByNode(LONG(node)));
    return to ? line + "." + std::to_string(pin) : line;
  };
  for (ULONG i = 0; i < d->ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
    out.insert(end(c.FromNode, c.FromNodePin, false) + ">" + end(c.ToNode, c.ToNodePin, true));
  }
  return out;
}

TEST(MiniportABTopology, TheDescriptorFollowsThePairsFeatures) {
  // What is present with every feature off: wave volume 0 and mute 9 into sum 21, then master
  // volume 8 and mute 19 to the output pin, and record selector 22 to its own pin. Each case lists
  // just what its features add to this.
  const std::set<std::string> kBase = {"P0>L0.1", "L0>L9.1", "L9>L21.1", "L21>L8.1", "L8>L19.1", "L19>P13", "L22>P14"};
  struct Case {
    const char* what;
    // Indexes into two separate plan arrays: `features` turns a source on, and `switches` gives a
    // source its volume and mute path into the sum.
    std::vector<ULONG> features, switches;
    std::set<std::string> more;
  };
  const Case cases[] = {
      {"no features", {}, {}, {}},
      {"line in with its switch", {0}, {0}, {"P1>L1.1", "L1>L10.1", "L10>L21.3", "P1>L23.1", "L23>L22.1"}},
      {"line in without it", {0}, {}, {"P1>L39.1", "L39>L23.1", "L23>L22.1"}},
      {"microphone and PC beep share sum input 2",
       {3, 4},
       {2},
       {"P4>L4.1", "L4>L13.1", "L13>L21.2", "P4>L26.1", "L26>L22.4", "P5>L5.1", "L5>L16.1", "L16>L21.2"}},
      {"each source on its own fixed sum input, whatever else is built",
       {1, 2, 5, 8},
       {1, 3, 4, 5},
       {"P2>L2.1", "L2>L11.1", "L11>L21.6", "P2>L24.1", "L24>L22.2", "P3>L3.1", "L3>L12.1", "L12>L21.4", "P3>L25.1",
        "L25>L22.3", "P6>L6.1", "L6>L17.1", "L17>L21.5", "P6>L27.1", "L27>L22.5", "P10>L7.1", "L7>L18.1", "L18>L21.3",
        "P10>L28.1", "L28>L22.6"}},
      {"the S/PDIF paths and the mixes",
       {6, 7, 12, 13},
       {},
       {"P11>L64.1", "L64>L59.1", "L59>L22.7", "P12>L65.1", "L65>L66.1", "L66>P15", "P7>L31.1", "L31>L22.9",
        "P8>L32.1", "L32>L22.10"}},
  };
  // One machine for every case, a new miniport for each.
  AbRig r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The plan is shared by all cases, so both arrays are cleared; otherwise the features of an
    // earlier case would add their connections to this one.
    std::memset(Plan().features, 0, sizeof(Plan().features));
    std::memset(Plan().topologyFeatures, 0, sizeof(Plan().topologyFeatures));
    for (ULONG id : c.features) Plan().features[id] = 1;
    for (ULONG id : c.switches) Plan().topologyFeatures[id] = 1;
    // Each case needs a miniport of its own, as the topology is built in Init from the features
    // set at that moment. The rig's own miniport stays uninitialised here and lends only its
    // adapter and port.
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateMiniportAB(&unknown, IID_IUnknown, nullptr, NonPagedPool), STATUS_SUCCESS);
    PVOID topology = nullptr;
    unknown->QueryInterface(IID_IMiniportTopology, &topology);
    auto* ab = static_cast<CMiniportAB*>(static_cast<IMiniportTopology*>(topology));
    ab->Release();
    EXPECT_EQ(static_cast<IMiniportTopology*>(ab)->Init(r.base.adapter, nullptr, r.topologyPort), STATUS_SUCCESS);
    std::set<std::string> expected = kBase;
    expected.insert(c.more.begin(), c.more.end());
    EXPECT_EQ(Connections(ab), expected);
    // These three lines exist whatever the features are, though no expected connection names them.
    for (ULONG line : {33u, 34u, 35u}) EXPECT_NE(ab->MixerLines()->FindLine(line), nullptr) << line;
    unknown->Release();
  }
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(MiniportABTopology, NodeRequestsAreAnsweredAndBadOnesRefused) {
  AbRig r;
  // Line in, aux (with its switch), CD (without: a switch node), microphone (with).
  for (ULONG id : {0u, 1u, 2u, 3u}) Plan().features[id] = 1;
  Plan().topologyFeatures[1] = Plan().topologyFeatures[2] = 1;
  ASSERT_EQ(r.InitTopology(), STATUS_SUCCESS);
  constexpr ULONG G = KSPROPERTY_TYPE_GET, S = KSPROPERTY_TYPE_SET, B = KSPROPERTY_TYPE_BASICSUPPORT;
  const PCPFNPROPERTY_HANDLER vol = HandleVolumePropertyAB, boolean = HandleBooleanPropertyAB,
                              mux = HandleMuxPropertyAB, cpu = HandleCpuResourcesPropertyAB;
  // One request and its answer. The value buffer has `valueSize` bytes, and an empty `instance`
  // sends no channel at all.
  struct Case {
    const char* what;
    PCPFNPROPERTY_HANDLER handler;
    ULONG id, verb;
    LONG line;
    std::vector<LONG> instance;
    ULONG valueSize;
    NTSTATUS status;
    ULONG answered;  // ValueSize after a success
  };
  const ULONG volume = KSPROPERTY_AUDIO_VOLUMELEVEL, mute = KSPROPERTY_AUDIO_MUTE, cpuId = KSPROPERTY_AUDIO_CPU_RESOURCES;
  // Basic support answers as much as fits: nothing below 4 bytes, the 4-byte access flags at 8,
  // the 40-byte description at 50, and the description with its ranges at 72. The same mistake
  // gets a different status from each handler: a 2-byte get is an invalid parameter for volume, an
  // invalid device request for the mux and a too small buffer for the processor.
  const Case cases[] = {
      {"wave volume get", vol, volume, G, 0, {0}, 4, STATUS_SUCCESS, 4},
      {"microphone input volume, right", vol, volume, G, 26, {1}, 4, STATUS_SUCCESS, 4},
      {"both channels is no get", vol, volume, G, 0, {-1}, 4, STATUS_INVALID_PARAMETER, 0},
      {"short value", vol, volume, G, 0, {0}, 2, STATUS_INVALID_PARAMETER, 0},
      {"no instance", vol, volume, G, 0, {}, 4, STATUS_INVALID_PARAMETER, 0},
      {"the filter", vol, volume, G, kFilterNode, {0}, 4, STATUS_INVALID_PARAMETER, 0},
      {"a node without line", vol, volume, G, kMissingLine, {0}, 4, STATUS_INVALID_PARAMETER, 0},
      {"aux volume get", vol, volume, G, 2, {0}, 4, STATUS_INVALID_PARAMETER, 0},
      {"aux volume ranges", vol, volume, B, 2, {}, 72, STATUS_SUCCESS, 72},
      {"ranges without room for them", vol, volume, B, 0, {}, 50, STATUS_SUCCESS, 40},
      {"access flags alone", vol, volume, B, 0, {}, 8, STATUS_SUCCESS, 4},
      {"basic support below 4 bytes", vol, volume, B, 0, {}, 2, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"set of 8 bytes", vol, volume, S, 8, {-1}, 8, STATUS_INVALID_PARAMETER, 0},
      {"set on channel 2", vol, volume, S, 8, {2}, 4, STATUS_INVALID_PARAMETER, 0},
      {"volume on the wave mute", vol, volume, G, 9, {0}, 4, STATUS_INVALID_PARAMETER, 0},
      {"master mute, right", boolean, mute, G, 19, {1}, 4, STATUS_SUCCESS, 4},
      {"master mute description", boolean, mute, B, 19, {}, 40, STATUS_SUCCESS, 40},
      {"aux mute is not served", boolean, mute, G, 11, {0}, 4, STATUS_INVALID_PARAMETER, 0},
      {"CD switch, left", boolean, KSPROPERTY_AUDIO_AGC, G, 41, {0}, 4, STATUS_SUCCESS, 4},
      {"CD switch has no right", boolean, KSPROPERTY_AUDIO_AGC, G, 41, {1}, 4, STATUS_INVALID_PARAMETER, 0},
      {"loudness on a switch", boolean, KSPROPERTY_AUDIO_LOUDNESS, G, 41, {0}, 4, STATUS_INVALID_PARAMETER, 0},
      {"record source", mux, KSPROPERTY_AUDIO_MUX_SOURCE, G, 22, {}, 4, STATUS_SUCCESS, 4},
      {"record source, short", mux, KSPROPERTY_AUDIO_MUX_SOURCE, G, 22, {}, 2, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"record source of the filter", mux, KSPROPERTY_AUDIO_MUX_SOURCE, G, kFilterNode, {}, 4,
       STATUS_INVALID_DEVICE_REQUEST, 0},
      {"record source on a volume", mux, KSPROPERTY_AUDIO_MUX_SOURCE, G, 0, {}, 4, STATUS_INVALID_PARAMETER, 0},
      {"processor", cpu, cpuId, G, 8, {}, 4, STATUS_SUCCESS, 4},
      {"processor, short", cpu, cpuId, G, 8, {}, 2, STATUS_BUFFER_TOO_SMALL, 0},
      {"processor description", cpu, cpuId, B, 22, {}, 40, STATUS_SUCCESS, 40},
      {"processor set", cpu, cpuId, S, 8, {}, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"processor of the filter", cpu, cpuId, G, kFilterNode, {}, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UCHAR> value;
    EXPECT_EQ(r.Request(c.handler, c.id, c.verb, c.line, c.instance, c.valueSize, &value), c.status);
    // The answered size has meaning only after a success; rows that expect a refusal leave it at 0
    // and it is not compared.
    if (NT_SUCCESS(c.status)) EXPECT_EQ(value.size(), c.answered);
  }
  // The aux volume's range: -45 dB to 0 in 3 dB steps.
  std::vector<UCHAR> answer;
  ASSERT_EQ(r.Request(vol, volume, B, 2, {}, 72, &answer), STATUS_SUCCESS);
  KSPROPERTY_STEPPING_LONG range;
  // The 72 bytes are a 40-byte KSPROPERTY_DESCRIPTION, a 16-byte members header and one 16-byte
  // stepping entry, so the range starts at 40 + 16 = 56. It is copied out because a byte vector is
  // no place to read a struct from directly.
  std::memcpy(&range, answer.data() + 56, sizeof(range));
  EXPECT_EQ(range.SteppingDelta, ULONG(Db(3)));
  EXPECT_EQ(range.Bounds.SignedMinimum, Db(-45));
  EXPECT_EQ(range.Bounds.SignedMaximum, 0);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(MiniportABTopology, TheHandlersKeepTheGainsAndTheLinesPersist) {
  AbRig r;
  Plan().features[3] = 1;  // the microphone and its input volume, line 26
  ASSERT_EQ(r.InitTopology(), STATUS_SUCCESS);
  const ULONG volume = KSPROPERTY_AUDIO_VOLUMELEVEL, mute = KSPROPERTY_AUDIO_MUTE;
  // The steps run on one miniport and each starts from the state the last one left, so inserting
  // or reordering steps changes the gains expected after them.
  struct Step {
    const char* what;
    PCPFNPROPERTY_HANDLER handler;
    ULONG id;
    LONG line, channel, value;
    float left, right;  // the render gains (render steps) or the capture gains after it
    bool capture;
  };
  const float unity = AttenuationToGainFloat(0);
  // The wave is set to -10 dB while the master mute is on, so the level shows only once the mute
  // goes off. Wave and master then add in decibels: -6 and -6 give -12. For capture, mux input 7
  // has no input volume and the old gain stays; the microphone's change to -12 dB while unselected
  // is kept and takes effect when input 4 is selected again.
  const Step steps[] = {
      {"master mute on, wave -10 dB", HandleBooleanPropertyAB, mute, 19, -1, 1, 0.0f, 0.0f, false},
      {"", HandleVolumePropertyAB, volume, 0, -1, Db(-10), 0.0f, 0.0f, false},
      {"mute off", HandleBooleanPropertyAB, mute, 19, -1, 0, AttenuationToGainFloat(Db(-10)),
       AttenuationToGainFloat(Db(-10)), false},
      {"wave -6 dB, master -6 dB", HandleVolumePropertyAB, volume, 0, -1, Db(-6), AttenuationToGainFloat(Db(-6)),
       AttenuationToGainFloat(Db(-6)), false},
      {"", HandleVolumePropertyAB, volume, 8, -1, Db(-6), AttenuationToGainFloat(Db(-12)),
       AttenuationToGainFloat(Db(-12)), false},
      {"the left wave mute", HandleBooleanPropertyAB, mute, 9, 0, 1, 0.0f, AttenuationToGainFloat(Db(-12)), false},
      {"the selected microphone input", HandleVolumePropertyAB, volume, 26, -1, Db(-6), AttenuationToGainFloat(Db(-6)),
       AttenuationToGainFloat(Db(-6)), true},
      {"S/PDIF in selected: no input volume", HandleMuxPropertyAB, KSPROPERTY_AUDIO_MUX_SOURCE, 22, 0, 7,
       AttenuationToGainFloat(Db(-6)), AttenuationToGainFloat(Db(-6)), true},
      {"the microphone is not selected", HandleVolumePropertyAB, volume, 26, -1, Db(-12),
       AttenuationToGainFloat(Db(-6)), AttenuationToGainFloat(Db(-6)), true},
      {"the microphone again", HandleMuxPropertyAB, KSPROPERTY_AUDIO_MUX_SOURCE, 22, 0, 4,
       AttenuationToGainFloat(Db(-12)), AttenuationToGainFloat(Db(-12)), true},
  };
  // Gains before any request. The first capture step moves this gain without touching the mux, so
  // the microphone is already the selected source after Init.
  EXPECT_EQ(r.ab->CaptureGain(0), 1.0f);
  EXPECT_EQ(r.ab->RenderGain(0), unity);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Fatal on failure, because the gains of all later steps build on this one having been taken.
    ASSERT_EQ(r.Set(s.handler, s.id, s.line, s.channel, s.value), STATUS_SUCCESS);
    // Exact float comparison is meant: the expected value is a single conversion of the summed
    // level, so a result put together some other way may differ in its last bits.
    EXPECT_EQ(s.capture ? r.ab->CaptureGain(0) : r.ab->RenderGain(0), s.left);
    EXPECT_EQ(s.capture ? r.ab->CaptureGain(1) : r.ab->RenderGain(1), s.right);
  }
  // The pair's lines carry its index in their names.
  const auto& registry = r.base.dm().machine().registry();
  const std::u16string key = r.base.dm().node().driverKey + u"\\Settings";
  // The 1 in each name is the pair's index. It keeps these values apart from those of the main
  // pair, which are stored under the same key without it.
  for (const char16_t* name : {u"MasterVol1L", u"MasterVol1R", u"RecordSel1", u"InputMicVol1L"}) {
    EXPECT_TRUE(registry.GetValue(key, name).has_value()) << std::string(name, name + std::char_traits<char16_t>::length(name));
  }
  EXPECT_FALSE(registry.GetValue(key, u"MasterVolL").has_value()) << "the main pair's value is its own";
  EXPECT_THAT(r.Finish(), IsEmpty());
}

// --- The wave filter and the miniport --------------------------------------------------------------

TEST(MiniportABWave, DescriptorsAreHandedOutOnceEachAndThePinsMeet) {
  AbRig r;
  PPCFILTER_DESCRIPTOR d = nullptr;
  // Before either Init there is no descriptor to give, and the call is refused.
  EXPECT_EQ(r.ab->GetDescription(&d), STATUS_DEVICE_CONFIGURATION_ERROR);
  ASSERT_EQ(r.InitTopology(), STATUS_SUCCESS);
  EXPECT_EQ(r.ab->GetDescription(&d), STATUS_SUCCESS);
  EXPECT_EQ(d->PinCount, 3u);
  // The topology's descriptor was taken by the call above, so a second one is refused until
  // InitWave provides the wave filter's. Code that needs a descriptor twice has to keep the
  // pointer.
  EXPECT_EQ(r.ab->GetDescription(&d), STATUS_DEVICE_CONFIGURATION_ERROR);
  ASSERT_EQ(r.InitWave(), STATUS_SUCCESS);
  ASSERT_EQ(r.ab->GetDescription(&d), STATUS_SUCCESS);
  EXPECT_EQ(d->PinCount, 4u);
  EXPECT_EQ(d->NodeCount, 2u);
  ASSERT_EQ(d->ConnectionCount, 4u);
  EXPECT_EQ(r.ab->GetDescription(&d), STATUS_DEVICE_CONFIGURATION_ERROR);
  // Left uninitialised on purpose of the check below: all six values, the two -1 included, have to
  // be written by the call.
  LONG pins[6];
  ASSERT_EQ(r.ab->GetConnectionPins(&pins[0], &pins[1], &pins[2], &pins[3], &pins[4], &pins[5]), STATUS_SUCCESS);
  EXPECT_THAT(pins, ::testing::ElementsAre(3, 1, -1, 0, 2, -1));
  auto power = [&](ULONG state) {
    POWER_STATE p = {};
    p.DeviceState = DEVICE_POWER_STATE(state);
    r.ab->PowerChangeNotify(p);
  };
  // 0 and 5 lie outside the device states D0 to D3, which are 1 to 4. After the three
  // notifications the miniport has to stand at 1, which is D0.
  for (ULONG state : {0u, 5u, 1u}) power(state);
  EXPECT_EQ(r.ab->PowerState(), 1u);
  power(PowerDeviceD3);
  EXPECT_EQ(r.ab->PowerState(), 4u);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(MiniportABWave, CheckFormatTakesStereo16BitPcmAndAc3At48k) {
  AbRig r;
  ASSERT_EQ(r.InitBoth(), STATUS_SUCCESS);
  using minitest::Pcm;
  // The first number is the size of the whole format: 64 bytes of KSDATAFORMAT plus an 18-byte
  // WAVEFORMATEX make 82. The same sum gives 104 for the 40-byte extensible form and 90 for
  // DirectSound, which puts 8 bytes before the WAVEFORMATEX. A size of 70 fits none of them.
  const minitest::FormatSpec ac3 = {82, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL,
                                    WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 48000, 16};
  minitest::FormatSpec ac3At44 = ac3;
  ac3At44.rate = 44100;
  struct Case {
    const char* what;
    minitest::FormatSpec spec;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"44.1 kHz", Pcm(2, 44100, 16), STATUS_SUCCESS},
      {"48 kHz extensible", Pcm(2, 48000, 16, 104, WAVE_FORMAT_EXTENSIBLE), STATUS_SUCCESS},
      {"DirectSound form", Pcm(2, 48000, 16, 90), STATUS_SUCCESS},
      {"AC-3 at 48 kHz", ac3, STATUS_SUCCESS},
      {"AC-3 at 44.1 kHz", ac3At44, STATUS_INVALID_PARAMETER},
      {"mono", Pcm(1, 48000, 16), STATUS_INVALID_PARAMETER},
      {"24 bits", Pcm(2, 48000, 24), STATUS_INVALID_PARAMETER},
      {"96 kHz", Pcm(2, 96000, 16), STATUS_INVALID_PARAMETER},
      {"float tag", Pcm(2, 48000, 16, 82, 3), STATUS_INVALID_PARAMETER},
      {"an odd size", Pcm(2, 48000, 16, 70), STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Both directions take the same formats, so each case runs twice with one expected status.
    for (BOOLEAN capture : {FALSE, TRUE}) {
      SCOPED_TRACE(std::string(c.what) + (capture ? " capture" : " render"));
      // Held in 64-bit words so that the KSDATAFORMAT laid over it is aligned to 8 bytes.
      std::vector<uint64_t> format = minitest::BuildFormat(c.spec);
      // Starts as a non-null value, so that a refusal is seen to set the pointer to null and not
      // merely leave it alone.
      WAVEFORMATEX* wfx = reinterpret_cast<WAVEFORMATEX*>(1);
      EXPECT_EQ(r.ab->CheckFormat(capture, reinterpret_cast<KSDATAFORMAT*>(format.data()), &wfx), c.status);
      EXPECT_EQ(wfx != nullptr, NT_SUCCESS(c.status));
    }
  }
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(MiniportABWave, IntersectionAnswersSizesAndRefusesWhatItCannotRead) {
  AbRig r;
  r.AddChannel();
  ASSERT_EQ(r.InitBoth(), STATUS_SUCCESS);
  // A client range that is wider than the pin's: up to 8 channels, 8 to 32 bits and 8 to 96 kHz.
  // `size` goes into the header's size field and tells the callee how much of the struct it may
  // read.
  auto range = [](const GUID& specifier, ULONG size) {
    KSDATARANGE_AUDIO a = {{size, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier},
                           8, 8, 32, 8000, 96000};
    return a;
  };
  // The pin's side of the intersection, with the upper limits lowered to 16 bits and 48 kHz. The
  // result has to land on these and not on the client's 32 bits and 96 kHz.
  KSDATARANGE_AUDIO mine = range(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, sizeof(KSDATARANGE_AUDIO));
  mine.MaximumBitsPerSample = 16;
  mine.MaximumSampleFrequency = 48000;
  struct Case {
    const char* what;
    ULONG pin;
    KSDATARANGE_AUDIO client;
    ULONG length;
    NTSTATUS status;
    ULONG size;
  };
  // A length of 0 asks for the size, answered as an overflow with 104 or 90 in `size`. A length of
  // 100 is below the 104 needed and is refused. A range of 64 bytes is a bare KSDATARANGE without
  // the audio limits, so there is nothing to intersect with.
  const Case cases[] = {
      {"the size asked", 2, range(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 88), 0, STATUS_BUFFER_OVERFLOW, 104},
      {"the DirectSound size", 2, range(KSDATAFORMAT_SPECIFIER_DSOUND, 88), 0, STATUS_BUFFER_OVERFLOW, 90},
      {"too small", 2, range(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 88), 100, STATUS_BUFFER_TOO_SMALL, 0},
      {"a plain range", 2, range(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 64), 104, STATUS_NO_MATCH, 0},
      {"a bridge pin", 1, range(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 88), 104, STATUS_NO_MATCH, 0},
      {"the format", 0, range(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 88), 104, STATUS_SUCCESS, 104},
      {"the DirectSound format", 0, range(KSDATAFORMAT_SPECIFIER_DSOUND, 88), 90, STATUS_SUCCESS, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 16 words are 128 bytes, more than the largest answer of 104.
    std::vector<uint64_t> out(16, 0);
    ULONG size = 0;
    KSDATARANGE_AUDIO client = c.client;
    EXPECT_EQ(r.ab->DataRangeIntersection(c.pin, &client.DataRange, &mine.DataRange, c.length, out.data(), &size),
              c.status);
    // Rows with size 0 expect a refusal whose size is not part of the check.
    if (c.size) EXPECT_EQ(size, c.size);
    if (c.status == STATUS_SUCCESS) {
      // The result is a format the pin takes.
      WAVEFORMATEX* wfx = nullptr;
      EXPECT_EQ(r.ab->CheckFormat(TRUE, reinterpret_cast<KSDATAFORMAT*>(out.data()), &wfx), STATUS_SUCCESS);
      ASSERT_NE(wfx, nullptr);
      EXPECT_EQ(wfx->nSamplesPerSec, 48000u);
      // 4 bytes per frame is stereo at 16 bits, even though both ranges allow 8 channels.
      EXPECT_EQ(wfx->nBlockAlign, 4);
    }
  }
  // While a capture stream exists the capture pin matches nothing.
  std::vector<uint64_t> format = minitest::BuildFormat(minitest::Pcm(2, 48000, 16));
  PMINIPORTWAVECYCLICSTREAM stream = nullptr;
  ASSERT_EQ(r.NewStream(TRUE, reinterpret_cast<KSDATAFORMAT*>(format.data()), &stream), STATUS_SUCCESS);
  std::vector<uint64_t> out(16, 0);
  ULONG size = 0;
  KSDATARANGE_AUDIO client = range(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 88);
  // The request that was answered with a format in the cases above now finds no match, because the
  // open stream occupies the pin.
  EXPECT_EQ(r.ab->DataRangeIntersection(0, &client.DataRange, &mine.DataRange, 104, out.data(), &size), STATUS_NO_MATCH);
  stream->Release();
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(MiniportABWave, NewStreamRefusesWithoutATraceAndCountsWhatItBuilds) {
  AbRig r;
  ASSERT_EQ(r.InitBoth(), STATUS_SUCCESS);
  std::vector<uint64_t> good = minitest::BuildFormat(minitest::Pcm(2, 48000, 16));
  std::vector<uint64_t> mono = minitest::BuildFormat(minitest::Pcm(1, 48000, 16));
  auto format = [](std::vector<uint64_t>& f) { return reinterpret_cast<KSDATAFORMAT*>(f.data()); };
  PMINIPORTWAVECYCLICSTREAM stream = nullptr;
  // No channel from the family yet: its refusal is the answer.
  EXPECT_EQ(r.NewStream(FALSE, format(good), &stream), STATUS_NOT_IMPLEMENTED);
  // Refused for its format before the adapter is asked for a channel; the request count below
  // depends on that.
  EXPECT_EQ(r.NewStream(FALSE, format(mono), &stream), STATUS_INVALID_PARAMETER);
  PDMACHANNEL dma = nullptr;
  PSERVICEGROUP group = nullptr;
  EXPECT_EQ(static_cast<IMiniportWaveCyclic*>(r.ab)->NewStream(&stream, nullptr, NonPagedPool, 1, FALSE, format(good),
                                                               &dma, &group),
            STATUS_INVALID_PARAMETER)
      << "a bridge pin";
  EXPECT_EQ(r.ab->BusyCount(), 0);
  EXPECT_FALSE(r.ab->RenderOpen());
  // Of the three refused calls only the first got as far as the adapter: the mono format and the
  // bridge pin were turned down earlier.
  EXPECT_EQ(Plan().dmaRequests.size(), 1u);
  EXPECT_EQ(Plan().dmaRequests[0].FilterPair, 1u);

  r.AddChannel();
  ASSERT_EQ(r.NewStream(TRUE, format(good), &stream), STATUS_SUCCESS);
  EXPECT_TRUE(r.ab->CaptureOpen());
  EXPECT_EQ(r.ab->BusyCount(), 1);
  PMINIPORTWAVECYCLICSTREAM second = nullptr;
  // A second capture stream is refused while the first lives, and the busy count stays at 1, so a
  // refusal leaves no count behind that would keep the miniport busy.
  EXPECT_EQ(r.NewStream(TRUE, format(good), &second), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(r.ab->BusyCount(), 1);
  const DmaChannelRequest& asked = Plan().dmaRequests.back();
  EXPECT_EQ(asked.Capture, 1u);
  EXPECT_EQ(asked.SecondStream, 0u);
  EXPECT_EQ(asked.Callback, nullptr);
  // The last release of the stream both frees the pin and takes back its busy count. WaitIdle is
  // called only after that, with nothing left to wait for.
  stream->Release();
  EXPECT_FALSE(r.ab->CaptureOpen());
  EXPECT_EQ(r.ab->BusyCount(), 0);
  EXPECT_EQ(r.ab->WaitIdle(), STATUS_SUCCESS);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(MiniportABWave, TheDacNodeKeepsTheChannelConfiguration) {
  AbRig r;
  ASSERT_EQ(r.InitBoth(), STATUS_SUCCESS);
  struct Answered {
    NTSTATUS status;
    ULONG size;
  };
  // Sends a request to the DAC node, number 1. The major target is the wave interface here, unlike
  // in the rig's Request, which passes the topology one.
  auto request = [&](ULONG id, ULONG verb, ULONG size, LONG* value) {
    PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, id, verb, CMiniportAB::HandleChannelConfigProperty};
    PCPROPERTY_REQUEST pc = {};
    pc.MajorTarget = static_cast<IMiniportWaveCyclic*>(r.ab);
    pc.Node = 1;
    pc.PropertyItem = &item;
    pc.Verb = verb;
    pc.ValueSize = size;
    pc.Value = value;
    // The braces matter: list initialisation evaluates from left to right, so the handler has run
    // before ValueSize is read.
    return Answered{CMiniportAB::HandleChannelConfigProperty(&pc), pc.ValueSize};
  };
  LONG value = 0x3F;
  EXPECT_EQ(request(KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_SET, 4, &value).status, STATUS_SUCCESS);
  // Cleared so that the 0x3F read back can only have come from the handler.
  value = 0;
  const auto got = request(KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_GET, 4, &value);
  EXPECT_EQ(got.status, STATUS_SUCCESS);
  EXPECT_EQ(value, 0x3F);
  EXPECT_EQ(got.size, 4u);
  value = -1;
  EXPECT_EQ(request(KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, KSPROPERTY_TYPE_SET, 4, &value).status, STATUS_SUCCESS);
  EXPECT_EQ(r.ab->SpeakerGeometry(), -1);
  // The value is still -1 at this point, so a short set that got through would show in the mask
  // checked at the end.
  EXPECT_EQ(request(KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_SET, 2, &value).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(request(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 4, &value).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.ab->ChannelMask(), 0x3Fu);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

// --- The gain wave stream -----------------------------------------------------------------------

// A started pair with a stream of one direction over the rig's channel,
// running on a tick timer of the device's own that the test never lets
// fire: GetPosition drives every tick.
class StreamRig {
 public:
  // The feature, the channel and the timer are all in place before InitBoth and NewStream: the
  // topology is built from the features, and the stream needs a channel from the adapter.
  explicit StreamRig(BOOLEAN capture, ULONG rate = 48000) {
    Plan().features[3] = 1;  // the microphone input volume sets the capture gain
    r.AddChannel();
    r.base.dm().Context()->TickTimer = CTickTimer::Create();
    EXPECT_EQ(r.InitBoth(), STATUS_SUCCESS);
    std::vector<uint64_t> format = minitest::BuildFormat(minitest::Pcm(2, rate, 16));
    EXPECT_EQ(r.NewStream(capture, reinterpret_cast<KSDATAFORMAT*>(format.data()), &stream), STATUS_SUCCESS);
    gain = static_cast<CGainWaveStream*>(stream);
    PDMACHANNEL dma = nullptr;
    EXPECT_EQ(stream->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&dma)), STATUS_SUCCESS);
    // Borrowed from the stream: the reference is dropped on the next line, so the pointer is good
    // only until Finish releases the stream.
    buffer = dma;
    dma->Release();
  }
  // The stream goes first, while the timer and the channel it runs on still exist. The timer was
  // created by this rig and is deleted here, and the context's pointer is cleared before the rest
  // is torn down.
  std::vector<std::string> Finish() {
    if (stream) stream->Release();
    stream = nullptr;
    delete r.base.dm().Context()->TickTimer;
    r.base.dm().Context()->TickTimer = nullptr;
    return r.Finish();
  }
  // The channel's position moves to `bytes` (a frame is 4 bytes on both sides).
  ULONG MoveTo(ULONG bytes) {
    r.iso.position = bytes;
    ULONG position = 0;
    EXPECT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
    return position;
  }
  std::vector<SHORT> Samples(PUCHAR at, ULONG bytes) {
    std::vector<SHORT> out(bytes / 2);
    std::memcpy(out.data(), at, bytes);
    return out;
  }
  // Every sample handed to the device since the last call.
  std::vector<SHORT> Sent() {
    std::vector<SHORT> out;
    const auto writes = r.iso.Calls("WriteData");
    for (size_t i = seen_; i < writes.size(); ++i) {
      const auto& b = writes[i].bytes;
      for (size_t k = 0; k + 1 < b.size(); k += 2) out.push_back(SHORT(b[k] | (b[k + 1] << 8)));
    }
    seen_ = writes.size();
    return out;
  }

  AbRig r;
  PMINIPORTWAVECYCLICSTREAM stream = nullptr;
  CGainWaveStream* gain = nullptr;
  PDMACHANNEL buffer = nullptr;

 private:
  // Number of WriteData calls that Sent has returned so far.
  size_t seen_ = 0;
};

TEST(GainWaveStream, RenderSpansFollowTheChannelAcrossBothRingEnds) {
  StreamRig s(FALSE);
  ULONG framing = 0;
  // 2 ms is asked for and 10 ms granted. At 48000 frames of 4 bytes, 10 ms is 480 * 4 = 1920 bytes
  // of framing.
  EXPECT_EQ(s.stream->SetNotificationFreq(2, &framing), 10u);
  EXPECT_EQ(framing, 1920u);
  // Half the size of the 8192-byte device ring, so the buffer wraps twice for each turn of the
  // device and the two ends can be crossed separately.
  ASSERT_EQ(s.buffer->AllocateBuffer(4096, nullptr), STATUS_SUCCESS);
  auto* data = static_cast<PUCHAR>(s.buffer->SystemAddress());
  // Every sample is different, 1001, -1002, 1003 and so on up to 3048 in size, so one taken from
  // the wrong place is noticed. The alternating sign covers negative values in the scaling.
  for (ULONG i = 0; i < 4096 / 2; ++i) {
    const SHORT v = SHORT(i % 2 ? -1001 - SHORT(i) : 1001 + SHORT(i));
    std::memcpy(data + 2 * i, &v, 2);
  }
  const std::vector<SHORT> written = s.Samples(data, 4096);
  ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // The wave at -6 dB: the device receives each sample times the gain, truncated toward zero.
  ASSERT_EQ(s.r.Set(HandleVolumePropertyAB, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, -1, Db(-6)), STATUS_SUCCESS);
  const float g = s.r.ab->RenderGain(0);
  struct Move {
    ULONG to;              // the channel's position
    ULONG position;        // the stream's, after it
    ULONG firstSample;     // where in the written samples the move started
    ULONG samples;
  };
  // The stream's position is the channel's modulo 4096: 8000 gives 3904. The last move runs from
  // 8000 over the ring's end to 100, 192 + 100 = 292 bytes or 146 samples. Its source is samples
  // 1952 to 2047 and then 0 to 49.
  const Move moves[] = {
      {4096, 0, 0, 2048},      // ends exactly at the buffer's end
      {8000, 3904, 0, 1952},   // within the device ring
      {100, 100, 1952, 146},   // past the device ring's end: two spans, the second split at the buffer's end
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.to);
    EXPECT_EQ(s.MoveTo(m.to), m.position);
    const std::vector<SHORT> sent = s.Sent();
    // Fatal, since the loop below indexes `sent` up to this count.
    ASSERT_EQ(sent.size(), m.samples);
    for (ULONG i = 0; i < m.samples; ++i) {
      const SHORT source = written[(m.firstSample + i) % written.size()];
      // Truncation and not rounding down: at a gain of 0.5 a sample of -1503 becomes -751, not
      // -752.
      ASSERT_EQ(sent[i], SHORT(std::trunc(float(source) * g))) << i;
    }
  }
  EXPECT_EQ(s.MoveTo(100), 100u) << "no span where the channel did not move";
  EXPECT_TRUE(s.Sent().empty());
  EXPECT_EQ(s.Samples(data, 4096), written) << "the application's buffer keeps what it wrote";
  // The master mute: the device receives silence.
  ASSERT_EQ(s.r.Set(HandleBooleanPropertyAB, KSPROPERTY_AUDIO_MUTE, 19, -1, 1), STATUS_SUCCESS);
  s.MoveTo(500);
  for (SHORT v : s.Sent()) ASSERT_EQ(v, 0);
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(GainWaveStream, CapturedFramesReachTheBufferScaledByTheCaptureGains) {
  StreamRig s(TRUE);
  ASSERT_EQ(s.buffer->AllocateBuffer(4096, nullptr), STATUS_SUCCESS);
  // Only the left channel is lowered; the right one stays at unity, so a swap of the two gains
  // would fail the loop below.
  ASSERT_EQ(s.r.Set(HandleVolumePropertyAB, KSPROPERTY_AUDIO_VOLUMELEVEL, 26, 0, Db(-12)), STATUS_SUCCESS);
  ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(s.MoveTo(400), 400u);
  const std::vector<SHORT> got = s.Samples(static_cast<PUCHAR>(s.buffer->SystemAddress()), 400);
  const SHORT device = SHORT(0x5A5A);  // what the stand-in stream records
  for (size_t i = 0; i < got.size(); ++i) {
    // Samples are interleaved with the left channel first, so even indexes carry the left gain.
    const float g = i % 2 ? 1.0f : AttenuationToGainFloat(Db(-12));
    ASSERT_EQ(got[i], SHORT(std::trunc(float(device) * g))) << i;
  }
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(GainWaveStream, FormatChangesOnlyOutsideRunAndOnlyWhenTheyDiffer) {
  StreamRig s(FALSE);
  // Paused and not running, the state in which the format changes below are accepted.
  ASSERT_EQ(s.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  std::vector<uint64_t> at44 = minitest::BuildFormat(minitest::Pcm(2, 44100, 16));
  std::vector<uint64_t> mono = minitest::BuildFormat(minitest::Pcm(1, 44100, 16));
  EXPECT_EQ(s.stream->SetFormat(reinterpret_cast<KSDATAFORMAT*>(at44.data())), STATUS_SUCCESS);
  EXPECT_EQ(s.gain->StreamFormat().nSamplesPerSec, 44100u);
  EXPECT_EQ(s.stream->SetFormat(reinterpret_cast<KSDATAFORMAT*>(at44.data())), STATUS_SUCCESS);
  EXPECT_EQ(s.stream->SetFormat(reinterpret_cast<KSDATAFORMAT*>(mono.data())), STATUS_INVALID_PARAMETER);
  // 176400 bytes at 44100 frames of 4 bytes are one second, 10,000,000 units of 100 ns. At the old
  // rate of 48000 the same bytes would be 9,187,500, so this also shows that the new format is in
  // use.
  LONGLONG position = 4 * 44100;  // a second of frames
  EXPECT_EQ(s.stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 10000000);
  ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // Refused although the format equals the current one: in the run state it is the state that
  // decides, not the difference.
  EXPECT_EQ(s.stream->SetFormat(reinterpret_cast<KSDATAFORMAT*>(at44.data())), STATUS_UNSUCCESSFUL);
  // The run above succeeded without this test allocating anything, so the stream already had a
  // buffer. Freeing it is what makes the next run fail.
  s.buffer->FreeBuffer();
  ASSERT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL) << "no buffer";
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// Fails the n-th pool allocation of the pair's start and of a stream's
// creation, for every n until none is left to fail: each failure is
// answered, what was built unwinds, and releasing the miniport leaves the
// pool as it was. One machine serves every round, each with a new miniport.
TEST(MiniportABWave, EveryAllocationFailureUnwinds) {
  AbRig r;
  Plan().features[0] = Plan().topologyFeatures[0] = 1;  // a source with volume, mute and input volume
  // The channel's own allocations happen here, before any fault is set, so they are not part of
  // the sweep.
  r.AddChannel();
  std::vector<uint64_t> format = minitest::BuildFormat(minitest::Pcm(2, 48000, 16));
  auto& machine = r.base.dm().machine();
  // Taken after the rig and its channel are built; every round has to return the pool to exactly
  // this count.
  const size_t before = machine.pool().LiveBlocks();
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n);
    PUNKNOWN unknown = nullptr;
    // The counter runs on over all rounds, so only its change tells whether this round had a
    // failure.
    const uint64_t injectedBefore = machine.faults().Injected(plat::FaultKind::Pool);
    // Armed before the miniport is created, so that the factory's own allocations are counted too.
    machine.faults().FailNth(plat::FaultKind::Pool, n);
    NTSTATUS status = CreateMiniportAB(&unknown, IID_IUnknown, nullptr, NonPagedPool);
    CMiniportAB* ab = nullptr;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    if (NT_SUCCESS(status)) {
      PVOID wave = nullptr;
      unknown->QueryInterface(IID_IMiniportWaveCyclic, &wave);
      ab = static_cast<CMiniportAB*>(static_cast<IMiniportWaveCyclic*>(wave));
      ab->Release();
      status = static_cast<IMiniportTopology*>(ab)->Init(r.base.adapter, nullptr, r.topologyPort);
      if (NT_SUCCESS(status)) status = static_cast<IMiniportWaveCyclic*>(ab)->Init(r.base.adapter, nullptr, r.wavePort);
      PDMACHANNEL dma = nullptr;
      PSERVICEGROUP group = nullptr;
      if (NT_SUCCESS(status)) {
        status = static_cast<IMiniportWaveCyclic*>(ab)->NewStream(&stream, nullptr, NonPagedPool, 2, FALSE,
                                                                  reinterpret_cast<KSDATAFORMAT*>(format.data()),
                                                                  &dma, &group);
      }
      // Released whether or not the calls succeeded, as both stay null unless something was handed
      // out.
      if (dma) dma->Release();
      if (group) group->Release();
    }
    const bool injected = machine.faults().Injected(plat::FaultKind::Pool) != injectedBefore;
    // Cleared before the checks and releases, so that a fault still waiting for its turn cannot
    // strike there or in the next round.
    machine.faults().Clear();
    // A round may have had a failure and still succeed; what is demanded of a failed one is this
    // status and no stream left counted.
    if (!NT_SUCCESS(status)) {
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
      if (ab) EXPECT_EQ(ab->BusyCount(), 0);
      if (ab) EXPECT_FALSE(ab->RenderOpen());
    }
    if (stream) stream->Release();
    if (unknown) unknown->Release();
    ASSERT_EQ(machine.pool().LiveBlocks(), before) << "left behind";
    // No failure struck, so n is larger than the number of allocations and the sweep is complete.
    // This round ran undisturbed and must succeed; n above 1 proves that at least one earlier
    // round really had a failure.
    if (!injected) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      EXPECT_GT(n, 1u) << "no allocation was failed";
      break;
    }
    ASSERT_LT(n, 500u) << "the sweep does not end";
  }
  EXPECT_THAT(r.Finish(), IsEmpty());
}

}  // namespace
