// The "AA_Wave" filter's node property handlers, with and without a PCM
// stream behind the request, the speaker configuration, and the filter on
// its port, opened by an application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "queryinterface.h"
#include "wave_rig.h"

namespace {

using namespace wavetest;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// --- Node property requests --------------------------------------------------------------------

// A PCM render stream as the node handlers see it: one IUnknown that
// answers IID_IPcmStreamTarget and records what it is asked.
class FakePcmStream : public IPcmStreamTarget {
 public:
  // The channel count is what Channels() reports. The level arrays always have eight slots, so a
  // count above eight would let indices run past them.
  explicit FakePcmStream(ULONG channels) : m_Channels(channels) {}
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    // Both interface ids lead to the same object, because the handlers get a bare IUnknown as the
    // minor target and have to query it for the stream interface.
    return kttest::AnswerQuery(iid, object, {{IID_IPcmStreamTarget, this}, {IID_IUnknown, this}});
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero does not delete the object: the tests keep the fake on the stack and read its
  // counter after the handlers return.
  ULONG Release() override { return --refs; }
  // The channel is used as an index without a check, and the call always succeeds. A refusal of a
  // channel at or above Channels() therefore has to come from the handler, before this method is
  // reached.
  NTSTATUS SetVolumeLevel(LONG channel, LONG level) override {
    calls.push_back("volume " + std::to_string(channel) + " " + std::to_string(level));
    volume[channel] = level;
    return STATUS_SUCCESS;
  }
  NTSTATUS SetPanLevel(LONG channel, LONG level) override {
    calls.push_back("pan " + std::to_string(channel) + " " + std::to_string(level));
    pan[channel] = level;
    return STATUS_SUCCESS;
  }
  // Reads of levels and of the frequency leave no entry in calls, so the expected call lists in
  // the tests hold the sets and the forwarded requests, not the gets.
  LONG VolumeLevel(ULONG channel) const override { return volume[channel]; }
  LONG PanLevel(ULONG channel) const override { return pan[channel]; }
  // The call is recorded before the range check, so a refused rate still appears in calls while
  // frequency keeps its old value. With 22050 stored, a set of 50 adds "frequency 50" and leaves
  // 22050.
  NTSTATUS SetFrequency(ULONG rate) override {
    calls.push_back("frequency " + std::to_string(rate));
    if (rate < 100 || rate > 200000) return STATUS_INVALID_PARAMETER;
    frequency = rate;
    return STATUS_SUCCESS;
  }
  ULONG GetFrequency() override { return frequency; }
  // Only the direction is recorded, which is enough to tell which of the two DirectSound 3D
  // handlers passed the request on.
  NTSTATUS Ds3dProperty(PPCPROPERTY_REQUEST, BOOLEAN isListener) override {
    calls.push_back(isListener ? "ds3d listener" : "ds3d buffer");
    return STATUS_SUCCESS;
  }
  NTSTATUS ForwardNodeProperty(PPCPROPERTY_REQUEST, BOOLEAN isSet) override {
    calls.push_back(isSet ? "forward set" : "forward get");
    return STATUS_SUCCESS;
  }
  NTSTATUS NodePropertyBasicSupport(PPCPROPERTY_REQUEST) override {
    calls.push_back("basic support");
    return STATUS_SUCCESS;
  }
  ULONG Channels() const override { return m_Channels; }

  // Starts at zero, not at the usual one for a new COM object, so a handler that releases exactly
  // what it acquired leaves zero again.
  ULONG refs = 0;
  std::vector<std::string> calls;
  LONG volume[8] = {};
  LONG pan[8] = {};
  ULONG frequency = 44100;

 private:
  ULONG m_Channels;
};

// A node request as the port hands it to a handler.
struct NodeRequest {
  PCPROPERTY_REQUEST request = {};
  PCPROPERTY_ITEM item = {};
  // The channel goes in the first element and the second stays zero. The size given to the handler
  // covers both, eight bytes, and a test that wants a short instance lowers InstanceSize
  // afterwards.
  LONG instance[2] = {};
  std::vector<uint8_t> value;

  // The value is filled with 0xCC so that a test can tell bytes the handler wrote from bytes it
  // left alone.
  NodeRequest(CMiniportAA* miniport, ULONG node, const GUID* set, ULONG id, ULONG verb, ULONG valueSize,
              PUNKNOWN stream = nullptr, LONG channel = 0) : value(valueSize, 0xCC) {
    item = {set, id, verb, nullptr};
    instance[0] = channel;
    // MajorTarget is a plain interface pointer, so the cast decides which base of the miniport it
    // addresses. It has to be the wave interface, as for a request that arrives through the wave
    // port.
    request.MajorTarget = static_cast<IMiniportWaveCyclic*>(miniport);
    request.MinorTarget = stream;
    request.Node = node;
    request.PropertyItem = &item;
    request.Verb = verb;
    request.InstanceSize = sizeof instance;
    request.Instance = instance;
    request.ValueSize = valueSize;
    // A size of zero gives a null pointer, because data() of an empty vector need not be null.
    request.Value = valueSize ? value.data() : nullptr;
  }
  // Needs a value of at least four bytes, so tests with shorter values must not call it. The copy
  // through memcpy avoids reading a LONG through a byte pointer.
  LONG Long() const {
    LONG v;
    std::memcpy(&v, value.data(), sizeof v);
    return v;
  }
  void SetLong(LONG v) { std::memcpy(value.data(), &v, sizeof v); }
};

// Node numbers of the full descriptor (OS code 2, ControlFlags 0).
constexpr ULONG kVolumeNode = 1, k3dNode = 2, kPanNode = 4, kSrcNode = 5, kDacNode = 7;
constexpr ULONG GET = KSPROPERTY_TYPE_GET, SET = KSPROPERTY_TYPE_SET, BASIC = KSPROPERTY_TYPE_BASICSUPPORT;

class WaveNodeTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
  void SetUp() override { ASSERT_NE(w.Start(), nullptr); }
  void TearDown() override { EXPECT_THAT(w.rig.Finish(), IsEmpty()); }
  CMiniportAA* m() { return w.rig.miniport; }
  // Sends one request straight to the static handler, without a port in between. The value goes in
  // and comes back for both verbs, so a get that wrote nothing would return the caller's own
  // number. Callers therefore preset a number that differs from the expected one.
  NTSTATUS Volume(ULONG node, ULONG verb, LONG channel, LONG* value, PUNKNOWN stream = nullptr) {
    NodeRequest r(m(), node, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, verb, 4, stream, channel);
    r.SetLong(*value);
    const NTSTATUS status = CMiniportAA::HandleWaveVolume(&r.request);
    *value = r.Long();
    return status;
  }
  WaveRig w;
};

// Levels are first limited to the range from -64 to 0 dB and then rounded down, not towards zero:
// -10.5 dB becomes -11 and -0.25 dB becomes -1. A level one unit above -6 dB falls back to -6.
TEST_F(WaveNodeTest, LevelsSetWithoutAStreamAreWholeDecibelsBetweenMinus64AndZero) {
  struct Case {
    ULONG node;
    LONG channel;
    LONG level;
    NTSTATUS status;
    // Not looked at in the rows that expect a refusal.
    LONG stored;
  };
  // The rows cover both limits, rounding, the last valid channel 7 and its neighbours 8 and -1,
  // then a node without levels and a request that names no node at all.
  const Case cases[] = {
      {kVolumeNode, 0, 3 * kDb, STATUS_SUCCESS, 0},
      {kVolumeNode, 1, -70 * kDb, STATUS_SUCCESS, -64 * kDb},
      {kVolumeNode, 2, -10 * kDb - kDb / 2, STATUS_SUCCESS, -11 * kDb},
      {kVolumeNode, 3, -kDb / 4, STATUS_SUCCESS, -kDb},
      {kVolumeNode, 7, -64 * kDb, STATUS_SUCCESS, -64 * kDb},
      {kPanNode, 0, -6 * kDb + 1, STATUS_SUCCESS, -6 * kDb},
      {kPanNode, 7, 0x7FFFFFFF, STATUS_SUCCESS, 0},
      {kVolumeNode, 8, -kDb, STATUS_INVALID_PARAMETER, 0},
      {kVolumeNode, -1, -kDb, STATUS_INVALID_PARAMETER, 0},
      {kDacNode, 0, -kDb, STATUS_INVALID_PARAMETER, 0},
      {PCFILTER_NODE, 0, -kDb, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("node " + std::to_string(c.node) + " channel " + std::to_string(c.channel));
    LONG value = c.level;
    ASSERT_EQ(Volume(c.node, SET, c.channel, &value), c.status);
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(value, c.stored) << "the request's value holds the stored level";
    LONG got = 12345;
    ASSERT_EQ(Volume(c.node, GET, c.channel, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, c.stored);
  }
  // The two nodes keep their own levels.
  LONG got = 1;
  // Channel 1 of the volume node was set to -64 dB above and channel 1 of the pan node was never
  // set, so a shared table would show here as -64 dB where 0 is expected.
  ASSERT_EQ(Volume(kPanNode, GET, 1, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, 0);
}

TEST_F(WaveNodeTest, ShortInstanceOrValueIsRefused) {
  NodeRequest noChannel(m(), kVolumeNode, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, 4);
  // Two bytes cannot hold the LONG channel number. This is answered with STATUS_INVALID_PARAMETER,
  // unlike a short value, which gives STATUS_BUFFER_TOO_SMALL.
  noChannel.request.InstanceSize = 2;
  EXPECT_EQ(CMiniportAA::HandleWaveVolume(&noChannel.request), STATUS_INVALID_PARAMETER);
  struct Case {
    PCPFNPROPERTY_HANDLER handler;
    ULONG node;
    ULONG id;
    ULONG verb;
  };
  // The stream is needed to reach the size check of the sampling rate handler, which answers
  // STATUS_UNSUCCESSFUL when a request has no stream.
  FakePcmStream stream(2);
  for (const Case& c : {Case{CMiniportAA::HandleWaveVolume, kVolumeNode, KSPROPERTY_AUDIO_VOLUMELEVEL, GET},
                        Case{CMiniportAA::HandleWaveVolume, kPanNode, KSPROPERTY_AUDIO_VOLUMELEVEL, SET},
                        Case{CMiniportAA::HandleSamplingRate, kSrcNode, KSPROPERTY_AUDIO_SAMPLING_RATE, GET},
                        Case{CMiniportAA::HandleSamplingRate, kSrcNode, KSPROPERTY_AUDIO_SAMPLING_RATE, SET},
                        Case{CMiniportAA::HandleSpeakerProperty, kDacNode, KSPROPERTY_AUDIO_CHANNEL_CONFIG, GET},
                        Case{CMiniportAA::HandleSpeakerProperty, kDacNode, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, SET}}) {
    // Three bytes is one short of the LONG that each of these properties carries.
    NodeRequest r(m(), c.node, &KSPROPSETID_Audio, c.id, c.verb, 3, &stream);
    EXPECT_EQ(c.handler(&r.request), STATUS_BUFFER_TOO_SMALL) << "id " << c.id << " verb " << c.verb;
    // A refused request must not write a partial answer, so the fill bytes have to survive.
    EXPECT_EQ(r.value, std::vector<uint8_t>(3, 0xCC));
  }
  EXPECT_THAT(stream.calls, IsEmpty());
  // The balance has to hold on the failing paths too, where a handler may already have queried the
  // stream before it finds the value too short.
  EXPECT_EQ(stream.refs, 0u);
}

// The answer has three possible sizes: 4 bytes of access flags, 40 with the property description,
// and 184 with the member list. The last is 40 for the description, 16 for the members header and
// 8 channels of 16 bytes each.
TEST_F(WaveNodeTest, VolumeBasicSupportAnswersWhatFits) {
  struct Case {
    ULONG valueSize;
    NTSTATUS status;
    ULONG answered;
  };
  // A size between two layouts gets the smaller one: 39 bytes yields 4 and 183 yields 40. Below 4
  // bytes the request fails and its ValueSize stays as it was.
  for (const Case& c : {Case{2, STATUS_INVALID_DEVICE_REQUEST, 2}, Case{4, STATUS_SUCCESS, 4},
                        Case{39, STATUS_SUCCESS, 4}, Case{40, STATUS_SUCCESS, 40}, Case{100, STATUS_SUCCESS, 40},
                        Case{183, STATUS_SUCCESS, 40}, Case{184, STATUS_SUCCESS, 184}, Case{300, STATUS_SUCCESS, 184}}) {
    SCOPED_TRACE("value of " + std::to_string(c.valueSize));
    NodeRequest r(m(), kPanNode, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, c.valueSize);
    ASSERT_EQ(CMiniportAA::HandleWaveVolume(&r.request), c.status);
    EXPECT_EQ(r.request.ValueSize, c.answered);
    // Has to come before Long(), since the refused row has a value of just two bytes.
    if (c.status != STATUS_SUCCESS) continue;
    // The rest of a larger buffer must stay untouched, so the handler may not clear or fill more
    // than it reports in ValueSize.
    for (ULONG i = c.answered; i < c.valueSize; ++i) ASSERT_EQ(r.value[i], 0xCC) << "byte " << i;
    // The flags combine the get, set and basic support verbs: 0x1, 0x2 and 0x200.
    EXPECT_EQ(static_cast<ULONG>(r.Long()), 0x203u);
    if (c.answered < 40) continue;
    KSPROPERTY_DESCRIPTION description;
    std::memcpy(&description, r.value.data(), sizeof description);
    // The full size is given even when only the 40 byte description fits, so a caller can learn
    // from it how large a buffer to bring for the member list.
    EXPECT_EQ(description.DescriptionSize, 184u);
    EXPECT_EQ(description.PropTypeSet.Set, KSPROPTYPESETID_General);
    EXPECT_EQ(description.PropTypeSet.Id, static_cast<ULONG>(VT_I4));
    EXPECT_EQ(description.MembersListCount, 1u);
    if (c.answered < 184) continue;
    KSPROPERTY_MEMBERSHEADER members;
    std::memcpy(&members, r.value.data() + 40, sizeof members);
    EXPECT_EQ(members.MembersFlags, static_cast<ULONG>(KSPROPERTY_MEMBER_STEPPEDRANGES));
    EXPECT_EQ(members.MembersSize, 16u);
    EXPECT_EQ(members.MembersCount, 8u);
    // With this flag the members are read as one entry per channel, which is why the count is 8
    // and not 1.
    EXPECT_EQ(members.Flags, static_cast<ULONG>(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL));
    for (ULONG channel = 0; channel < 8; ++channel) {
      KSPROPERTY_STEPPING_LONG step;
      // The stepping entries begin after the description and the header, at 40 + 16 = 56. Channel
      // 7 starts at 56 + 7 * 16 = 168 and ends at 184, the full size.
      std::memcpy(&step, r.value.data() + 56 + channel * 16, sizeof step);
      EXPECT_EQ(step.SteppingDelta, 0x10000u);
      // The same limits that the set path applies to stored levels, so what is advertised and what
      // is enforced have to change together.
      EXPECT_EQ(step.Bounds.SignedMinimum, -64 * kDb);
      EXPECT_EQ(step.Bounds.SignedMaximum, 0);
    }
  }
  // Only the volume nodes answer.
  NodeRequest dac(m(), kDacNode, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 184);
  EXPECT_EQ(CMiniportAA::HandleWaveVolume(&dac.request), STATUS_INVALID_PARAMETER);
}

TEST_F(WaveNodeTest, StreamRequestsReachTheStream) {
  FakePcmStream stream(2);
  PUNKNOWN target = &stream;
  // Volume and pan by channel; the stored levels stay as they were.
  LONG level = -3 * kDb - 5;
  // A stream gets the level as sent. The filter's own path would have rounded this one down to -4
  // dB, but the read below returns -3 dB minus 5 units.
  ASSERT_EQ(Volume(kVolumeNode, SET, 1, &level, target), STATUS_SUCCESS);
  level = -kDb;
  ASSERT_EQ(Volume(kPanNode, SET, 0, &level, target), STATUS_SUCCESS);
  level = -kDb;
  EXPECT_EQ(Volume(kPanNode, SET, 2, &level, target), STATUS_INVALID_PARAMETER);  // a stereo stream
  LONG got = 0;
  ASSERT_EQ(Volume(kVolumeNode, GET, 1, &got, target), STATUS_SUCCESS);
  EXPECT_EQ(got, -3 * kDb - 5);
  ASSERT_EQ(Volume(kPanNode, GET, 0, &got, target), STATUS_SUCCESS);
  EXPECT_EQ(got, -kDb);
  // Without a stream the same node and channel answer from the filter's stored level, still 0
  // after the set on the stream.
  ASSERT_EQ(Volume(kVolumeNode, GET, 1, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, 0);

  // The sample rate.
  NodeRequest rate(m(), kSrcNode, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, GET, 8, target);
  ASSERT_EQ(CMiniportAA::HandleSamplingRate(&rate.request), STATUS_SUCCESS);
  EXPECT_EQ(rate.Long(), 44100);
  // The caller offered 8 bytes, and the handler lowers ValueSize to the 4 it filled.
  EXPECT_EQ(rate.request.ValueSize, 4u);
  NodeRequest setRate(m(), kSrcNode, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, SET, 4, target);
  setRate.SetLong(22050);
  ASSERT_EQ(CMiniportAA::HandleSamplingRate(&setRate.request), STATUS_SUCCESS);
  EXPECT_EQ(stream.frequency, 22050u);
  // A rate the stream refuses is not reported as applied.
  setRate.SetLong(50);
  EXPECT_EQ(CMiniportAA::HandleSamplingRate(&setRate.request), STATUS_INVALID_PARAMETER);

  // The refused pan on channel 2 is missing because the handler stopped it, while the refused rate
  // of 50 is present because the stream itself turned it down.
  EXPECT_THAT(stream.calls, ElementsAreArray({"volume 1 " + std::to_string(-3 * kDb - 5),
                                              "pan 0 " + std::to_string(-kDb), std::string("frequency 22050"),
                                              std::string("frequency 50")}));
  EXPECT_EQ(stream.refs, 0u) << "every request gives its stream reference back";
}

// The handlers do not share one refusal status. Rate and effect requests that do not fit give
// STATUS_UNSUCCESSFUL, volume and speaker requests STATUS_INVALID_PARAMETER, and an enable on the
// DAC node STATUS_NOT_IMPLEMENTED. The exact code is checked for each.
TEST_F(WaveNodeTest, EachHandlerRefusesWhatIsNotItsOwn) {
  FakePcmStream stream(6);
  PUNKNOWN target = &stream;
  struct Case {
    const char* what;
    PCPFNPROPERTY_HANDLER handler;
    ULONG node;
    const GUID* set;
    ULONG id;
    ULONG verb;
    bool withStream;
    NTSTATUS status;
    const char* call;  // what reaches the stream, or ""
  };
  // Two kinds of row succeed although nothing reaches a stream: a DirectSound 3D buffer set sent
  // to the filter, and an enable on the 3D node.
  const Case cases[] = {
      {"rate without a stream", CMiniportAA::HandleSamplingRate, kSrcNode, &KSPROPSETID_Audio, 8, GET, false, STATUS_UNSUCCESSFUL, ""},
      {"rate on the volume node", CMiniportAA::HandleSamplingRate, kVolumeNode, &KSPROPSETID_Audio, 8, GET, true, STATUS_UNSUCCESSFUL, ""},
      {"rate, other id", CMiniportAA::HandleSamplingRate, kSrcNode, &KSPROPSETID_Audio, 9, GET, true, STATUS_UNSUCCESSFUL, ""},
      {"volume, other id", CMiniportAA::HandleWaveVolume, kVolumeNode, &KSPROPSETID_Audio, 13, GET, true, STATUS_INVALID_PARAMETER, ""},
      {"ds3d buffer to the filter", CMiniportAA::HandleDs3dBuffer, k3dNode, &KSPROPSETID_DirectSound3DBuffer, 1, SET, false, STATUS_SUCCESS, ""},
      {"ds3d buffer to a stream", CMiniportAA::HandleDs3dBuffer, k3dNode, &KSPROPSETID_DirectSound3DBuffer, 1, SET, true, STATUS_SUCCESS, "ds3d buffer"},
      {"ds3d listener to a stream", CMiniportAA::HandleDs3dListener, k3dNode, &KSPROPSETID_DirectSound3DListener, 2, GET, true, STATUS_SUCCESS, "ds3d listener"},
      {"effect to the filter", CMiniportAA::HandleEffectProperty, k3dNode, &DSPROPSETID_EnginePrivate, 0, GET, false, STATUS_UNSUCCESSFUL, ""},
      {"effect on the DAC node", CMiniportAA::HandleEffectProperty, kDacNode, &DSPROPSETID_EnginePrivate, 0, GET, true, STATUS_UNSUCCESSFUL, ""},
      {"effect get", CMiniportAA::HandleEffectProperty, k3dNode, &DSPROPSETID_EnginePrivate, 0, GET, true, STATUS_SUCCESS, "forward get"},
      {"effect set", CMiniportAA::HandleEffectProperty, k3dNode, &DSPROPSETID_VoiceManager, 1, SET, true, STATUS_SUCCESS, "forward set"},
      {"effect basic support", CMiniportAA::HandleEffectProperty, k3dNode, &DSPROPSETID_ExtendedSource, 3, BASIC, true, STATUS_SUCCESS, "basic support"},
      {"enable on the DAC node", CMiniportAA::HandleNodeEnable, kDacNode, &KSPROPSETID_TopologyNode, 1, GET, false, STATUS_NOT_IMPLEMENTED, ""},
      {"enable on the 3D node", CMiniportAA::HandleNodeEnable, k3dNode, &KSPROPSETID_TopologyNode, 1, SET, true, STATUS_SUCCESS, ""},
      {"reset on the 3D node", CMiniportAA::HandleNodeEnable, k3dNode, &KSPROPSETID_TopologyNode, 2, SET, true, STATUS_INVALID_PARAMETER, ""},
      {"speaker, other id", CMiniportAA::HandleSpeakerProperty, kDacNode, &KSPROPSETID_Audio, 4, GET, false, STATUS_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One stream serves all rows, so calls left from the row before would otherwise count for this
    // one.
    stream.calls.clear();
    // Sixteen bytes are more than the LONG the audio handlers ask for, so a refusal here comes
    // from the node, set, id, verb or missing stream and not from the size.
    NodeRequest r(m(), c.node, c.set, c.id, c.verb, 16, c.withStream ? target : nullptr);
    EXPECT_EQ(c.handler(&r.request), c.status);
    if (*c.call) {
      EXPECT_THAT(stream.calls, ElementsAreArray({std::string(c.call)}));
    } else {
      EXPECT_THAT(stream.calls, IsEmpty());
    }
    // A request accepted without effect must leave the caller's value alone as well.
    if (!*c.call && c.status == STATUS_SUCCESS) EXPECT_EQ(r.value, std::vector<uint8_t>(16, 0xCC));
  }
  EXPECT_EQ(stream.refs, 0u);
}

// --- The speaker configuration -------------------------------------------------------------------

TEST(SpeakerTypeTest, ChannelMasksGiveTheirSpeakerTypes) {
  struct Case {
    ULONG mask;
    UCHAR disablePexaSpk;
    LONG type;
  };
  // Stereo (0x3) gives 20 when bit 0x02 is set and 0x10 is clear, else 4. Mask 0x33 gives 19 when
  // 0x04 is set and 0x20 is clear, else 3. Back and side variants share a type: 0x3F and 0x60F
  // give 6, 0xFF and 0x63F give 7. Masks with no type of their own, such as 0x1, 0 and all bits
  // set, fall back to 4.
  for (const Case& c : {Case{0x3, 0x30, 4}, Case{0x3, 0x02, 20}, Case{0x3, 0x12, 4}, Case{0x4, 0x30, 2},
                        Case{0x33, 0x30, 3}, Case{0x33, 0x04, 19}, Case{0x33, 0x24, 3}, Case{0x33, 0x02, 3},
                        Case{0x3F, 0x30, 6}, Case{0x60F, 0x30, 6}, Case{0xFF, 0x30, 7}, Case{0x63F, 0x30, 7},
                        Case{0x107, 0x30, 5}, Case{0x1, 0x30, 4}, Case{0x0, 0x30, 4}, Case{0xFFFFFFFF, 0x30, 4}}) {
    EXPECT_EQ(SpeakerTypeOfChannelMask(c.mask, c.disablePexaSpk), c.type)
        << "mask 0x" << std::hex << c.mask << " DisablePexaSpk 0x" << int(c.disablePexaSpk);
  }
}

// Adds a registered notify event to the running driver, so a test can see whether a speaker
// request signalled the application besides storing its value.
class SpeakerPropertyTest : public WaveNodeTest {
 protected:
  void SetUp() override {
    WaveNodeTest::SetUp();
    // The device's notify event, with an application's event registered.
    w.rig.dm().Context()->NotifyEvent = CNotifyEvent::Create();
    ASSERT_NE(w.rig.dm().Context()->NotifyEvent, nullptr);
    event = w.rig.dm().machine().objects().CreateUserEvent(FALSE, FALSE, EVENT_ALL_ACCESS, &eventObject);
    // The request's input is four bytes, so the handle is narrowed to a ULONG before it is copied
    // in.
    const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(event));
    std::vector<uint8_t> input(4);
    std::memcpy(input.data(), &handle, 4);
    ASSERT_EQ(w.rig.dm().Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, input, 0).status, STATUS_SUCCESS);
  }
  void TearDown() override {
    // The object is deleted and the context's pointer cleared before the base class finishes the
    // rig, so that nothing in the shutdown can reach a freed event through the context.
    delete w.rig.dm().Context()->NotifyEvent;
    w.rig.dm().Context()->NotifyEvent = nullptr;
    w.rig.dm().machine().objects().CloseHandle(event, UserMode);
    WaveNodeTest::TearDown();
  }
  // Clears the event after reading it, so each call tells only about the time since the previous
  // one.
  bool Signalled() {
    const bool set = KeReadStateEvent(static_cast<PKEVENT>(eventObject)) != 0;
    KeClearEvent(static_cast<PKEVENT>(eventObject));
    return set;
  }
  // Works like Volume, with the value going both in and out, but never puts a stream behind the
  // request.
  NTSTATUS Speaker(ULONG node, ULONG verb, ULONG id, LONG* value) {
    NodeRequest r(m(), node, &KSPROPSETID_Audio, id, verb, 4);
    r.SetLong(*value);
    const NTSTATUS status = CMiniportAA::HandleSpeakerProperty(&r.request);
    *value = r.Long();
    return status;
  }
  HANDLE event = nullptr;
  // The kernel object behind the handle. Signalled() reads and clears it directly, without going
  // through the handle.
  PVOID eventObject = nullptr;
};

TEST_F(SpeakerPropertyTest, SystemSetsAreStoredAndTheControlPanelIsTold) {
  // "CutMsSpeaker" is 1 by default: the system's values are kept and
  // answered, but the speaker configuration stays the control panel's.
  const LONG configured = m()->m_SpeakerCfg.SpeakerConfig;
  struct Case {
    ULONG node;
    ULONG id;
    LONG value;
    bool signalled;
  };
  // A channel mask signals the event, while a geometry signals it only for headphones. A geometry
  // of 5 is stored and answered like the others. Some rows set through the 3D node, yet the read
  // below always uses the DAC node, so both nodes must share the stored values.
  for (const Case& c : {Case{kDacNode, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x60F, true},
                        Case{k3dNode, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x33, true},
                        Case{kDacNode, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, KSAUDIO_STEREO_SPEAKER_GEOMETRY_WIDE, false},
                        Case{kDacNode, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, 5, false},
                        Case{k3dNode, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, KSAUDIO_STEREO_SPEAKER_GEOMETRY_HEADPHONE, true}}) {
    SCOPED_TRACE("id " + std::to_string(c.id) + " value " + std::to_string(c.value));
    LONG value = c.value;
    ASSERT_EQ(Speaker(c.node, SET, c.id, &value), STATUS_SUCCESS);
    // This also clears the event, so a signal raised by the get below would surface in the next
    // row, which fails where that row expects none.
    EXPECT_EQ(Signalled(), c.signalled);
    LONG got = 0;
    ASSERT_EQ(Speaker(kDacNode, GET, c.id, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(m()->m_SpeakerCfg.SpeakerConfig, configured);
  }
}

// With "CutMsSpeaker" 0 the system's settings become the speaker
// configuration, stored and persisted through the control panel's path.
class SystemSpeakerTest : public SpeakerPropertyTest {
 protected:
  // Done in the constructor because SetUp starts the driver, and the setting has to be in the
  // registry by then.
  SystemSpeakerTest() { w.rig.StoreDword(u"CutMsSpeaker", 0); }
  // Gives no value when the entry is missing or is not four bytes long, so a comparison with an
  // expected type fails cleanly and never reads past the data.
  std::optional<ULONG> Persisted() {
    auto value = w.rig.dm().machine().registry().GetValue(w.rig.dm().node().driverKey + u"\\Settings", u"SpeakerConfig");
    if (!value || value->data.size() != 4) return std::nullopt;
    ULONG config;
    std::memcpy(&config, value->data.data(), 4);
    return config;
  }
};

TEST_F(SystemSpeakerTest, ChannelConfigurationAndHeadphonesApplyTheirSpeakerType) {
  struct Case {
    ULONG id;
    LONG value;
    LONG speakerType;  // after the set
    bool signalled;
  };
  // A number to recognise again: applying a speaker type rewrites the configuration, and this
  // field must come through it unchanged.
  m()->m_SpeakerCfg.ListenerMode = 2;
  // The order of the rows matters. The narrow geometry changes nothing, so its expected type 5 is
  // the one left by mask 0x107 in the row before. Headphones give type 1, and a later mask of 0x3
  // leads back to stereo, type 4.
  for (const Case& c : {Case{KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x60F, 6, true},
                        Case{KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x107, 5, true},
                        Case{KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, KSAUDIO_STEREO_SPEAKER_GEOMETRY_NARROW, 5, false},
                        Case{KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, KSAUDIO_STEREO_SPEAKER_GEOMETRY_HEADPHONE, 1, true},
                        Case{KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x3, 4, true},
                        Case{KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x63F, 7, true}}) {
    SCOPED_TRACE("id " + std::to_string(c.id) + " value " + std::to_string(c.value));
    LONG value = c.value;
    ASSERT_EQ(Speaker(kDacNode, SET, c.id, &value), STATUS_SUCCESS);
    EXPECT_EQ(Signalled(), c.signalled);
    EXPECT_EQ(m()->m_SpeakerCfg.SpeakerConfig, c.speakerType);
    EXPECT_EQ(m()->m_SpeakerCfg.ListenerMode, 2) << "the listener mode stays the control panel's";
    // The registry has to agree with the configuration in memory after each row, including the
    // narrow one, where the 5 persisted earlier must still be there.
    EXPECT_EQ(Persisted(), std::optional<ULONG>(static_cast<ULONG>(c.speakerType)));
  }
}

TEST_F(SpeakerPropertyTest, DefaultsAreStereoAndNoGeometry) {
  // Both start from numbers other than the defaults, 0 against 3 and 1 against 0, so a handler
  // that wrote nothing would be noticed.
  LONG mask = 0, geometry = 1;
  ASSERT_EQ(Speaker(kDacNode, GET, KSPROPERTY_AUDIO_CHANNEL_CONFIG, &mask), STATUS_SUCCESS);
  ASSERT_EQ(Speaker(kDacNode, GET, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, &geometry), STATUS_SUCCESS);
  EXPECT_EQ(mask, 3);
  EXPECT_EQ(geometry, 0);
  EXPECT_FALSE(Signalled());
}

}  // namespace

namespace {

// "AA_Wave" registered on its port and opened by an application through
// the kernel-streaming client: the port walks the descriptor and routes
// node requests to the handlers.
class WavePortTest : public ::testing::Test {
 protected:
  // The order is fixed at its end: the port is initialised before it is registered, and the name
  // must be registered before an application can open it.
  void SetUp() override {
    ASSERT_EQ(w.rig.InitTopology(), STATUS_SUCCESS);
    PDEVICE_OBJECT device = w.rig.dm().Fdo();
    ASSERT_EQ(w.rig.wavePort->Init(device, nullptr, w.rig.unknown, w.rig.adapter, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(PcRegisterSubdevice(device, u"AA_Wave", w.rig.wavePort), STATUS_SUCCESS);
    ASSERT_EQ(plat::ks::OpenFilter(device, u"AA_Wave", &filter), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The handle is still null when SetUp stopped early, since TearDown runs then too. It is
    // closed before the rig finishes, while the device behind it still exists.
    if (filter) EXPECT_EQ(plat::ks::CloseHandle(filter), STATUS_SUCCESS);
    EXPECT_THAT(w.rig.Finish(), IsEmpty());
  }
  // The counterpart of Volume for requests through the port. The topology flag marks the property
  // as one for a node, and the channel follows the node id in the same input structure.
  NTSTATUS NodeLevel(ULONG node, ULONG verb, LONG channel, LONG* level) {
    KSNODEPROPERTY_AUDIO_CHANNEL request = {};
    request.NodeProperty.Property = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, verb | KSPROPERTY_TYPE_TOPOLOGY};
    request.NodeProperty.NodeId = node;
    request.Channel = channel;
    ULONG returned = 0;
    return plat::ks::Property(filter, &request, sizeof request, level, sizeof *level, &returned);
  }
  WaveRig w;
  HANDLE filter = nullptr;
};

TEST_F(WavePortTest, AnApplicationReadsThePinsAndReachesTheNodes) {
  ULONG pins = 0, returned = 0;
  KSPROPERTY count = {KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  ASSERT_EQ(plat::ks::Property(filter, &count, sizeof count, &pins, sizeof pins, &returned), STATUS_SUCCESS);
  EXPECT_EQ(pins, 6u);
  KSPIN_CINSTANCES instances = {};
  ASSERT_EQ(plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_CINSTANCES, WavePinPcmRender, &instances,
                                     sizeof instances, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(instances.PossibleCount, 65u);
  std::vector<uint8_t> connections;
  // The length of the connection list is not known in advance, so the helper fills a byte vector.
  // The answer starts with a header whose Count is the number of connections.
  ASSERT_EQ(plat::ks::GetMultipleItem(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, nullptr,
                                      &connections),
            STATUS_SUCCESS);
  KSMULTIPLE_ITEM header;
  std::memcpy(&header, connections.data(), sizeof header);
  EXPECT_EQ(header.Count, 12u);

  // The filter's stored level, quantised, and its refusal of a ninth channel.
  LONG level = -10 * kDb - kDb / 2;
  ASSERT_EQ(NodeLevel(kVolumeNode, SET, 0, &level), STATUS_SUCCESS);
  // Reset so that the -11 dB checked next can only come from the driver and not from the value
  // sent.
  level = 0;
  ASSERT_EQ(NodeLevel(kVolumeNode, GET, 0, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, -11 * kDb);
  EXPECT_EQ(NodeLevel(kVolumeNode, SET, 8, &level), STATUS_INVALID_PARAMETER);

  // The 3D node: DirectSound 3D sent to the filter succeeds without effect,
  // the engine's sets need a stream.
  LONG value = 0;
  KSNODEPROPERTY ds3d = {{KSPROPSETID_DirectSound3DBuffer, 1, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, k3dNode, 0};
  EXPECT_EQ(plat::ks::Property(filter, &ds3d, sizeof ds3d, &value, sizeof value, &returned), STATUS_SUCCESS);
  KSNODEPROPERTY engine = {{DSPROPSETID_EnginePrivate, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, k3dNode, 0};
  EXPECT_EQ(plat::ks::Property(filter, &engine, sizeof engine, &value, sizeof value, &returned), STATUS_UNSUCCESSFUL);
  // The speaker mask is asked of the 3D node here, which answers with the same default of 3 as the
  // DAC node.
  KSNODEPROPERTY mask = {{KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, k3dNode, 0};
  ASSERT_EQ(plat::ks::Property(filter, &mask, sizeof mask, &value, sizeof value, &returned), STATUS_SUCCESS);
  EXPECT_EQ(value, 3);

  // The PCM pin's intersection, as an application asks for a format.
  struct {
    KSP_PIN pin;
    KSMULTIPLE_ITEM list;
    KSDATARANGE_AUDIO range;
  } ask = {};
  ask.pin.Property = {KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET};
  ask.pin.PinId = WavePinPcmRender;
  // Size covers the header itself and the one range behind it, and Count is the number of ranges.
  ask.list = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
  ask.range.DataRange = {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                         KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  // Keeps the range header filled in just above and adds the limits: up to 8 channels, 16 to 24
  // bits and 8000 to 192000 Hz.
  ask.range = {ask.range.DataRange, 8, 16, 24, 8000, 192000};
  // 104 bytes are the 64 of KSDATAFORMAT and the 40 of WAVEFORMATEXTENSIBLE.
  std::vector<uint8_t> format(104);
  ASSERT_EQ(plat::ks::Property(filter, &ask, sizeof ask, format.data(), 104, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 104u);
  WAVEFORMATEXTENSIBLE wfx;
  std::memcpy(&wfx, format.data() + sizeof(KSDATAFORMAT), sizeof wfx);
  // The answer is one concrete format within the range asked for. The channel count takes the full
  // 8, but the rate stops at 96000 although up to 192000 was allowed, and the mask is 0x63F, which
  // has eight bits set to match the channels.
  EXPECT_EQ(wfx.Format.nChannels, 8);
  EXPECT_EQ(wfx.Format.nSamplesPerSec, 96000u);
  EXPECT_EQ(wfx.dwChannelMask, 0x63Fu);
}

}  // namespace
