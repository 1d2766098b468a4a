// The PCM render stream on the main miniport: ring sizes, the state machine,
// volume and pan, format changes, node properties, rights and teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pcmrender_rig.h"

namespace {

using namespace pcmrendertest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- Ring sizes ----------------------------------------------------------------------------

TEST(PcmRenderStreamTest, RingAndPrerollFollowTheFormat) {
  struct Case {
    const char* name;
    FormatSpec format;
    bool asio;
    // Both are in bytes. Without ASIO the ring holds 50 ms and is not cut to whole frames, while
    // the pre-roll is 10 ms cut down to whole frames. 22.05 kHz 8-bit stereo is 44100 bytes a
    // second, so the ring is 2205 and the pre-roll 441, cut to 440 by the 2-byte frame. In the
    // ASIO rows the ring is the largest power of two within 50 ms: 96 kHz stereo has 19200 bytes
    // there, which gives 16384, and the pre-roll stays at 10 ms.
    ULONG ring, preroll;
  };
  const Case cases[] = {
      {"48k 16-bit stereo", Pcm(2, 48000, 16), false, 9600, 1920},
      {"44.1k 16-bit stereo", Pcm(2, 44100, 16), false, 8820, 1764},
      {"22.05k 8-bit stereo", Pcm(2, 22050, 8), false, 2205, 440},
      {"96k 24-bit 8 channels", Pcm(8, 96000, 24), false, 115200, 23040},
      {"11.025k 16-bit 6 channels", Pcm(6, 11025, 16), false, 6615, 1320},
      {"ASIO 44.1k stereo", Pcm(2, 44100, 16), true, 8192, 1764},
      {"ASIO 48k stereo", Pcm(2, 48000, 16), true, 8192, 1920},
      {"ASIO 96k stereo", Pcm(2, 96000, 16), true, 16384, 3840},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRig r;
    PVOID ring = nullptr;
    ASSERT_EQ(r.Open(c.format, c.asio ? &ring : nullptr), STATUS_SUCCESS);
    EXPECT_EQ(r.stream->RingSize(), c.ring);
    EXPECT_EQ(r.stream->PrerollBytes(), c.preroll);
    EXPECT_EQ(r.stream->ReadOffset(), c.ring - c.preroll) << "the voice starts on the last 10 ms";
    // The silence between the read offset and the ring's end counts as written before PortCls
    // copies a byte. Written less read is therefore the writer's lead from the start: 1920 - 0 at
    // 48 kHz 16-bit stereo, or 10 ms.
    EXPECT_EQ(r.stream->BytesWritten(), c.preroll);
    EXPECT_EQ(r.dma->BufferSize(), c.ring);
    EXPECT_EQ(r.dma->AllocatedBufferSize(), c.ring);
    EXPECT_EQ(r.dma->MaximumBufferSize(), 0x10000u);
    // The transfer count does not follow the ring at opening. The state test below sees it become
    // the ring's size while the stream runs and go back to 0x4000 at pause.
    EXPECT_EQ(r.dma->TransferCount(), 0x4000u);
    EXPECT_EQ(r.dma->PhysicalAddress().QuadPart, 0);
    if (c.asio) {
      // The ASIO client maps the block: header {size, read offset}, then the data.
      ASSERT_NE(ring, nullptr);
      // The client gets the start of the block, header included, whereas the DMA channel's address
      // is the data right behind the header. The sizes in the header and from the channel count
      // the data alone.
      const auto* header = static_cast<const PcmRingHeader*>(ring);
      EXPECT_EQ(header->Size, c.ring);
      EXPECT_EQ(header->ReadOffset, c.ring - c.preroll);
      EXPECT_EQ(static_cast<PVOID>(const_cast<PcmRingHeader*>(header + 1)), r.dma->SystemAddress());
    }
    // Header and data share one pool block, so an ASIO ring also counts as one.
    EXPECT_EQ(r.rig.dm().machine().pool().Stats(kPcmRingTag).liveBlocks, 1u);
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

TEST(PcmRenderStreamTest, NotificationAndPhysicalPositionFollowTheFormat) {
  struct Case {
    FormatSpec format;
    // The bytes of 2 ms, cut down to whole frames: 44.1 kHz has 88.2 frames in 2 ms, so 88 frames
    // of 4 bytes make 352.
    ULONG framing;
    // A byte position and the same position in 100 ns units. The division by the frame size comes
    // first and loses its remainder: 10^7 / 24 is 416666, times 1152000 bytes, divided by 48000,
    // is 9999984, which is 16 units short of the full second.
    LONGLONG bytes, time;
  };
  const Case cases[] = {
      {Pcm(2, 48000, 16), 384, 192, 10000},               // 1 ms
      {Pcm(2, 44100, 16), 352, 176400, 10000000},         // 1 s
      {Pcm(8, 48000, 24), 96 * 24, 1152000, 9999984},     // 1 s, 10^7 / 24 truncated first
      {Pcm(2, 22050, 8), 44 * 2, 44100, 10000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.rate);
    PcmRig r;
    ASSERT_EQ(r.Open(c.format), STATUS_SUCCESS);
    ULONG framing = 0;
    EXPECT_EQ(r.stream->SetNotificationFreq(10, &framing), 2u) << "always every 2 ms";
    EXPECT_EQ(framing, c.framing);
    // The conversion works in place: the byte count goes in and the time comes back in the same
    // variable.
    LONGLONG position = c.bytes;
    EXPECT_EQ(r.stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, c.time);
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

TEST(PcmRenderStreamTest, QueryInterfaceAnswersTheStreamsOwnInterfaces) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  for (const GUID* iid : {&IID_IUnknown, &IID_IMiniportWaveCyclicStream, &IID_IDrmAudioStream, &IID_IDmaChannel,
                          &IID_IPcmStreamTarget}) {
    PVOID p = nullptr;
    EXPECT_EQ(r.stream->QueryInterface(*iid, &p), STATUS_SUCCESS);
    ASSERT_NE(p, nullptr);
    // Each successful query adds a reference. One left behind would keep the stream alive after
    // Close and upset the teardown.
    static_cast<PUNKNOWN>(p)->Release();
  }
  // The pointer starts out non-null so that the check below proves the refusal cleared it.
  PVOID p = r.stream;
  EXPECT_EQ(r.stream->QueryInterface(IID_IAudioNode, &p), STATUS_INVALID_PARAMETER) << "the voice's side is private";
  EXPECT_EQ(p, nullptr);
  IPcmStreamTarget* target = PcmStreamFromMinorTarget(static_cast<IMiniportWaveCyclicStream*>(r.stream));
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->Channels(), 2u);
  // The helper hands back a reference of its own, which has to be released like one from
  // QueryInterface.
  target->Release();
  EXPECT_THAT(r.Finish(), IsEmpty());
}

// --- States ----------------------------------------------------------------------------------

TEST(PcmRenderStreamTest, StatesBindRunAndStopTheVoiceAsTheyShould) {
  // The steps run in order on one stream, so each row depends on the state and the voice the rows
  // before it left. Moving a row changes what the later ones should expect.
  struct Step {
    KSSTATE to;
    KSSTATE stored;
    bool running;
    std::vector<std::string> calls;  // voice calls this step made
    ULONG transferCount;
  };
  const Step steps[] = {
      {KSSTATE_ACQUIRE, KSSTATE_PAUSE, false, {}, 0x4000},  // acquire is pause; from stop nothing happens
      {KSSTATE_PAUSE, KSSTATE_PAUSE, false, {}, 0x4000},
      {KSSTATE_RUN, KSSTATE_RUN, true, {"create 3d=0 multi=0", "Run"}, 9600},
      {KSSTATE_RUN, KSSTATE_RUN, true, {}, 9600},
      {KSSTATE_ACQUIRE, KSSTATE_PAUSE, false, {"Stop"}, 0x4000},  // acquire after run stops the voice as pause does
      {KSSTATE_ACQUIRE, KSSTATE_PAUSE, false, {}, 0x4000},        // acquire after pause does nothing
      {KSSTATE_RUN, KSSTATE_RUN, true, {"Run"}, 9600},            // the voice is kept
      {KSSTATE_PAUSE, KSSTATE_PAUSE, false, {"Stop"}, 0x4000},
      {KSSTATE_STOP, KSSTATE_STOP, false, {}, 0x4000},            // stop leaves the voice alone
  };
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.to) + " to reach " + std::to_string(s.stored));
    Voices().calls.clear();
    // Something written and read, to see which counters the step resets.
    r.Write(0, std::vector<UCHAR>(400, 1));
    // The source is recorded when the voice is made, which the first run does. The steps up to and
    // including that run therefore write without reading; the later ones do both.
    if (Voices().source) r.Pull(10);
    const ULONG readOffset = r.stream->ReadOffset();
    const KSSTATE before = r.stream->State();
    EXPECT_EQ(r.stream->SetState(s.to), STATUS_SUCCESS);
    EXPECT_EQ(r.stream->State(), s.stored);
    EXPECT_EQ(r.dma->TransferCount(), s.transferCount);
    EXPECT_EQ(Voices().calls, s.calls);
    // This holds for a run that comes from another state. A run on a running stream takes neither
    // branch; the voice calls, the stored state and the transfer count are what is checked for it.
    if (s.running && before != KSSTATE_RUN) {
      EXPECT_EQ(r.stream->ReadOffset(), 7680u) << "run starts the reader on the pre-roll";
      // The position trails the clock by 1 ms, so 2 ms after run it is (2 - 1) * 192 = 192 bytes,
      // however far an earlier run had come.
      r.Advance(2 * kTicksPerMs);
      EXPECT_EQ(r.Position(), 192u) << "the clock starts again at run";
    } else if (!s.running) {
      EXPECT_EQ(r.Position(), 0u);
    }
    // Just the steps that sent Stop to a voice come here. The counters return to 0 read and 1920
    // written, but the reader stays where it was in the ring until the next run or stop moves it
    // to 9600 - 1920 = 7680.
    if (!s.running && !s.calls.empty()) {
      EXPECT_EQ(r.stream->BytesRead(), 0u) << "pause with a voice resets the counters";
      EXPECT_EQ(r.stream->BytesWritten(), 1920u);
      EXPECT_EQ(r.stream->ReadOffset(), readOffset) << "but not the read offset";
    }
    // Stop also resets the read offset and the end of the last write, which the 400 bytes written
    // above had moved, although it makes no call on the voice.
    if (s.to == KSSTATE_STOP) {
      EXPECT_EQ(r.stream->BytesRead(), 0u);
      EXPECT_EQ(r.stream->BytesWritten(), 1920u);
      EXPECT_EQ(r.stream->LastWriteEnd(), 0u);
      EXPECT_EQ(r.stream->ReadOffset(), 7680u);
    }
  }
  EXPECT_THAT(r.Finish(), IsEmpty());
  EXPECT_EQ(Voices().alive, 0) << "the stream's teardown lets its voice go";
  // The last step cleared the list and made no voice call of its own, so this Stop comes from the
  // teardown. Without it the list would be empty and back() would have nothing to return.
  EXPECT_EQ(Voices().calls.back(), "Stop");
}

TEST(PcmRenderStreamTest, AVoiceTheEngineRefusesIsRetriedAtTheNextNeed) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  Voices().create = DSERR_ALLOCATED;
  // The engine's error comes back unchanged, and the state is stored even though no voice exists.
  EXPECT_EQ(r.stream->SetState(KSSTATE_RUN), static_cast<NTSTATUS>(DSERR_ALLOCATED));
  EXPECT_EQ(r.stream->State(), KSSTATE_RUN);
  EXPECT_EQ(r.stream->Voice(), nullptr);
  // Setting a frequency needs the voice, so it tries the creation again. When that fails the
  // frequency is not kept either, as the next check shows.
  EXPECT_EQ(r.stream->SetFrequency(22050), static_cast<NTSTATUS>(DSERR_ALLOCATED));
  EXPECT_EQ(r.stream->GetFrequency(), 48000u) << "the format's rate until one is set";
  Voices().create = S_OK;
  EXPECT_EQ(r.stream->SetFrequency(22050), STATUS_SUCCESS);
  EXPECT_NE(r.stream->Voice(), nullptr);
  EXPECT_THAT(Voices().calls, ElementsAre("create 3d=0 multi=0", "SetFrequency 22050"));
  EXPECT_EQ(r.stream->GetFrequency(), 22050u);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(PcmRenderStreamTest, TheVoiceKindFollowsTheStreamAndTheSystem) {
  struct Case {
    const char* name;
    std::string os;
    FormatSpec format;
    bool secondStream;  // another stream holds the engine first
    // multi=1 takes all three conditions together: eight channels, no earlier user of the engine,
    // and an OS other than code 1. The other eight-channel rows each break one of them.
    const char* create;
  };
  const Case cases[] = {
      {"stereo", "xp", Pcm(2, 48000, 16), false, "create 3d=0 multi=0"},
      {"8 channels, first user", "xp", Pcm(8, 48000, 16), false, "create 3d=0 multi=1"},
      {"8 channels, not the first user", "xp", Pcm(8, 48000, 16), true, "create 3d=0 multi=0"},
      {"8 channels on OS code 1", "vista", Pcm(8, 48000, 16), false, "create 3d=0 multi=0"},
      {"6 channels, first user", "xp", Pcm(6, 48000, 16), false, "create 3d=0 multi=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRig r(c.os);
    PcmRig* rig = &r;
    CPcmRenderStream* first = nullptr;
    PDMACHANNEL firstDma = nullptr;
    PSERVICEGROUP firstGroup = nullptr;
    if (c.secondStream) {
      ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
      // The next Open overwrites the rig's three pointers without releasing them, so the first
      // stream's references are set aside here.
      first = r.stream;
      firstDma = r.dma;
      firstGroup = r.group;
    }
    ASSERT_EQ(rig->Open(c.format), STATUS_SUCCESS);
    Voices().calls.clear();
    ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_FALSE(Voices().calls.empty());
    EXPECT_EQ(Voices().calls[0], c.create);
    // A voice's channels start at unity.
    for (ULONG i = 0; i < c.format.channels; ++i) EXPECT_EQ(Voices().gains[i], AttenuationToGainQ16(0, 0));
    // Finish releases just what the rig still points to, which is the second stream. The first
    // one's references have to go before it.
    if (first) {
      firstGroup->Release();
      firstDma->Release();
      static_cast<IMiniportWaveCyclicStream*>(first)->Release();
    }
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

TEST(PcmRenderStreamTest, TheMicrophoneMonitorsStreamHasADirectVoiceAndNoPin) {
  PcmRig r;
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  PMINIPORTWAVECYCLICSTREAM created = nullptr;
  PDMACHANNEL dma = nullptr;
  // This bypasses the rig's Open, so the rig's own pointers stay null and Finish has no stream to
  // close. The test must release both the stream and its DMA channel itself.
  ASSERT_EQ(r.rig.miniport->CreateInternalRenderStream(&format, &created, &dma, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(r.rig.miniport->BusyCount(), 0) << "no pin, no busy count";
  // The stream still counts as a user of the engine although it holds no pin. That count returns
  // to 0 once both references are released.
  EXPECT_EQ(r.rig.miniport->EngineUsers(), 1);
  ASSERT_EQ(created->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_THAT(Voices().calls, ElementsAre("create direct", "Run"));
  EXPECT_EQ(static_cast<CPcmRenderStream*>(created)->RingSize(), 9600u);
  dma->Release();
  created->Release();
  EXPECT_EQ(r.rig.miniport->EngineUsers(), 0);
  EXPECT_EQ(Voices().alive, 0);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

// --- Volume and pan --------------------------------------------------------------------------

TEST(PcmRenderStreamTest, LevelsFollowTheFrontPairInMultichannelLayouts) {
  // Two different levels, so that each result shows which front channel it came from. Level 0 is
  // no attenuation, the state of a channel nobody has set.
  const LONG a = -6 * kDbOne, b = -3 * kDbOne;
  struct Case {
    const char* name;
    USHORT channels;
    std::vector<std::pair<LONG, LONG>> sets;  // (channel, level)
    std::vector<LONG> levels;                 // channels 0.. max(channels, 2) - 1
  };
  // With four channels, 2 follows 0 and 3 follows 1. With six, 4 follows 0 and 5 follows 1; with
  // eight, 6 and 7 do so as well. Channels 2 and 3 of the six- and eight-channel rows end at the
  // louder front level: with a on channel 0 and b on channel 1 they get b, and with channel 0
  // alone lowered they stay at 0. Setting a rear channel by itself succeeds but changes nothing.
  const Case cases[] = {
      {"stereo, one side", 2, {{1, a}}, {0, a}},
      {"stereo, every channel", 2, {{-1, b}}, {b, b}},
      {"4 channels follow the front", 4, {{0, a}, {1, b}}, {a, b, a, b}},
      {"6 channels, channel 0 only", 6, {{0, a}}, {a, 0, 0, 0, a, 0}},
      {"6 channels, both front", 6, {{0, a}, {1, b}}, {a, b, b, b, a, b}},
      {"8 channels", 8, {{1, a}, {0, b}}, {b, a, b, b, b, a, b, a}},
      {"8 channels, a rear channel alone", 8, {{6, a}}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"8 channels, all", 8, {{-1, a}}, {a, a, a, a, a, a, a, a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRig r;
    ASSERT_EQ(r.Open(Pcm(c.channels, 48000, 16)), STATUS_SUCCESS);
    for (const auto& [channel, level] : c.sets) EXPECT_EQ(r.stream->SetVolumeLevel(channel, level), STATUS_SUCCESS);
    EXPECT_EQ(r.stream->Voice(), nullptr) << "a volume change does not make the voice";
    std::vector<LONG> volumes, pans;
    for (ULONG i = 0; i < c.levels.size(); ++i) volumes.push_back(r.stream->VolumeLevel(i));
    EXPECT_EQ(volumes, c.levels);
    // The pan levels follow the same rules in their own array.
    for (const auto& [channel, level] : c.sets) EXPECT_EQ(r.stream->SetPanLevel(channel, level), STATUS_SUCCESS);
    for (ULONG i = 0; i < c.levels.size(); ++i) pans.push_back(r.stream->PanLevel(i));
    EXPECT_EQ(pans, c.levels);
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

TEST(PcmRenderStreamTest, TheVoiceGetsVolumeAndPanTogetherAlsoWhenSetBeforeItExisted) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  EXPECT_EQ(r.stream->SetVolumeLevel(-1, -6 * kDbOne), STATUS_SUCCESS);
  ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(Voices().gains[0], AttenuationToGainQ16(-6 * kDbOne, 0)) << "the pin's level before run holds";
  EXPECT_EQ(Voices().gains[1], AttenuationToGainQ16(-6 * kDbOne, 0));
  // With a voice present a pan change reaches it at once. The gain is worked out from the stored
  // volume and the new pan together, so neither setting undoes the other, and channel 1 keeps its
  // pan of 0.
  EXPECT_EQ(r.stream->SetPanLevel(0, -20 * kDbOne), STATUS_SUCCESS);
  EXPECT_EQ(Voices().gains[0], AttenuationToGainQ16(-6 * kDbOne, -20 * kDbOne));
  EXPECT_EQ(Voices().gains[1], AttenuationToGainQ16(-6 * kDbOne, 0));
  EXPECT_EQ(r.stream->SetVolumeLevel(8, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.stream->SetPanLevel(100, 0), STATUS_INVALID_PARAMETER);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

// --- Formats -----------------------------------------------------------------------------------

TEST(PcmRenderStreamTest, FormatChangesReachTheVoiceAndReplaceTheRing) {
  struct Case {
    const char* name;
    bool voice;
    bool running;
    bool bufferFormat;
    HRESULT voiceAnswer;
    FormatSpec format;
    NTSTATUS status;
    ULONG rate;  // the stream's rate afterwards
    ULONG ring;
    std::vector<std::string> calls;
  };
  // The rows show the order of the checks. A running stream or an unsupported format is refused
  // before the voice is asked, and the voice is asked before the ring is touched, so its refusal
  // leaves the old format and ring in place. Its own error code is not passed on. When channels,
  // rate and sample size stay the same the change succeeds without a voice call or a new ring.
  const Case cases[] = {
      {"no voice", false, false, true, S_OK, Pcm(2, 44100, 16), STATUS_SUCCESS, 44100, 8820, {}},
      {"with a voice", true, false, true, S_OK, Pcm(6, 44100, 16), STATUS_SUCCESS, 44100, 26460, {"SetFormat 44100"}},
      {"while running", true, true, true, S_OK, Pcm(2, 44100, 16), STATUS_UNSUCCESSFUL, 48000, 9600, {}},
      {"a format the miniport refuses", false, false, true, S_OK, Pcm(2, 48000, 12), STATUS_UNSUCCESSFUL, 48000,
       9600, {}},
      {"the voice refuses", true, false, true, DSERR_INVALIDCALL, Pcm(2, 44100, 16), STATUS_UNSUCCESSFUL, 48000,
       9600, {"SetFormat 44100"}},
      {"a voice without a format interface", true, false, false, S_OK, Pcm(2, 44100, 16), STATUS_UNSUCCESSFUL,
       48000, 9600, {}},
      {"only the record's size and tag differ", true, false, true, S_OK,
       Pcm(2, 48000, 16, 104, WAVE_FORMAT_EXTENSIBLE), STATUS_SUCCESS, 48000, 9600, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRig r;
    ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
    if (c.voice) {
      ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
      // Run followed by pause leaves a voice that exists but is stopped, the condition under which
      // a format change is passed on to it.
      if (!c.running) ASSERT_EQ(r.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    }
    Voices().calls.clear();
    Voices().bufferFormat = c.bufferFormat;
    Voices().setFormat = c.voiceAnswer;
    const PVOID ringBefore = r.dma->SystemAddress();
    std::vector<uint64_t> storage = BuildFormat(c.format);
    EXPECT_EQ(r.stream->SetFormat(AsFormat(storage)), c.status);
    EXPECT_EQ(r.stream->Format().nSamplesPerSec, c.rate);
    EXPECT_EQ(r.stream->RingSize(), c.ring);
    // A new ring puts the reader on its own pre-roll, for example 8820 - 1764 = 7056. After a
    // refusal it is still at 7680.
    EXPECT_EQ(r.stream->ReadOffset(), c.ring - r.stream->PrerollBytes());
    EXPECT_EQ(Voices().calls, c.calls);
    if (!NT_SUCCESS(c.status) || c.rate == 48000) EXPECT_EQ(r.dma->SystemAddress(), ringBefore);
    EXPECT_EQ(r.rig.dm().machine().pool().Stats(kPcmRingTag).liveBlocks, 1u);
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

// --- Node properties -------------------------------------------------------------------------

TEST(PcmRenderStreamTest, BasicSupportAnswersByTheValuesSize) {
  static const GUID kPrivate = {0x24A4A6C0, 0x900D, 0x11D1, {0xB9, 0xD1, 0xD9, 0xD0, 0x9B, 0xDE, 0x7E, 0x20}};
  static const GUID kOther = {0x6D047B41, 0x7AF9, 0x11D0, {0x92, 0x94, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
  struct Case {
    const char* name;
    const GUID* set;
    ULONG id;
    // The size chooses the answer: 40 bytes or more get the whole description and 4 get the access
    // flags alone. A larger buffer is reported back as 40, the bytes used, and a refused size is
    // left as it was.
    ULONG valueSize;
    NTSTATUS status;
    ULONG answered;  // the value size afterwards
    // 0x202 is KSPROPERTY_TYPE_SET (2) with KSPROPERTY_TYPE_BASICSUPPORT (0x200): the record can
    // be set but not read. An access of 0 is still a successful answer, meaning that nothing is
    // supported.
    ULONG access;
  };
  const Case cases[] = {
      {"listener record, full description", &kPrivate, 6, 40, STATUS_SUCCESS, 40, 0x202},
      {"listener record, larger buffer", &kPrivate, 6, 64, STATUS_SUCCESS, 40, 0x202},
      {"listener record, flags alone", &kPrivate, 6, 4, STATUS_SUCCESS, 4, 0x202},
      {"listener record, too small", &kPrivate, 6, 3, STATUS_UNSUCCESSFUL, 3, 0},
      {"another id of the private set, no 3D yet", &kPrivate, 5, 40, STATUS_SUCCESS, 40, 0},
      {"another set, no 3D yet", &kOther, 1, 4, STATUS_SUCCESS, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRig r;
    ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
    PCPROPERTY_ITEM item = {c.set, c.id, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, nullptr};
    // The filler makes an access of 0 meaningful, since the stream must have written it.
    std::vector<UCHAR> value(c.valueSize, 0xCC);
    PCPROPERTY_REQUEST request = {};
    request.PropertyItem = &item;
    request.Verb = KSPROPERTY_TYPE_BASICSUPPORT;
    request.ValueSize = c.valueSize;
    request.Value = value.data();
    EXPECT_EQ(r.stream->NodePropertyBasicSupport(&request), c.status);
    EXPECT_EQ(request.ValueSize, c.answered);
    if (NT_SUCCESS(c.status)) {
      ULONG access = 0;
      std::memcpy(&access, value.data(), 4);
      EXPECT_EQ(access, c.access);
    }
    if (c.answered == 40) {
      KSPROPERTY_DESCRIPTION d;
      std::memcpy(&d, value.data(), sizeof(d));
      EXPECT_EQ(d.DescriptionSize, 40u);
      EXPECT_TRUE(IsEqualGUIDAligned(d.PropTypeSet.Set, KSPROPSETID_Audio));
      EXPECT_EQ(d.PropTypeSet.Id, 11u);
      EXPECT_EQ(d.PropTypeSet.Flags | d.MembersListCount | d.Reserved, 0u);
    }
    // The question is answered without making a voice.
    EXPECT_EQ(r.stream->Voice(), nullptr);
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

// The forwarding's own refusals; the engine's answers through a real voice
// are the scene tests' (the fake voice here carries no property set).
TEST(PcmRenderStreamTest, ThreeDForwardingRefusesWhatItCannotServe) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  EXPECT_EQ(r.stream->Ds3dProperty(nullptr, FALSE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.stream->NodePropertyBasicSupport(nullptr), STATUS_INVALID_PARAMETER);
  const GUID kPrivate = {0x24A4A6C0, 0x900D, 0x11D1, {0xB9, 0xD1, 0xD9, 0xD0, 0x9B, 0xDE, 0x7E, 0x20}};
  PCPROPERTY_ITEM listenerRecord = {&kPrivate, 6, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, nullptr};
  PCPROPERTY_ITEM position = {&KSPROPSETID_DirectSound3DBuffer, 1, KSPROPERTY_TYPE_SET, nullptr};
  std::vector<UCHAR> value(52, 0);
  PCPROPERTY_REQUEST request = {};
  request.Value = value.data();
  request.ValueSize = 52;
  request.PropertyItem = &listenerRecord;
  request.Verb = KSPROPERTY_TYPE_SET;
  // Before any DirectSound 3D request the stream forwards nothing.
  EXPECT_EQ(r.stream->ForwardNodeProperty(&request, TRUE), STATUS_UNSUCCESSFUL);
  // The first 3D request marks the stream 3D even when its voice has no property set.
  request.PropertyItem = &position;
  // The fake voice answers no property set interface, so the request itself fails. The mark it
  // leaves shows in the next call, which gets as far as checking the size instead of refusing
  // outright.
  EXPECT_EQ(r.stream->Ds3dProperty(&request, FALSE), STATUS_UNSUCCESSFUL);
  request.PropertyItem = &listenerRecord;
  request.ValueSize = 51;
  // 52 bytes is the least this record may have, so one byte less is refused for its size.
  EXPECT_EQ(r.stream->ForwardNodeProperty(&request, TRUE), STATUS_BUFFER_TOO_SMALL);
  request.ValueSize = 52;
  // The same request fails or succeeds by the second argument alone. The item allows set but not
  // get.
  EXPECT_EQ(r.stream->ForwardNodeProperty(&request, FALSE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.stream->ForwardNodeProperty(&request, TRUE), STATUS_SUCCESS);
  request.Verb = KSPROPERTY_TYPE_BASICSUPPORT;
  request.ValueSize = 4;
  EXPECT_EQ(r.stream->NodePropertyBasicSupport(&request), STATUS_SUCCESS);
  ULONG access = 0;
  std::memcpy(&access, value.data(), 4);
  EXPECT_EQ(access, 0x202u);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

// --- Rights and teardown -----------------------------------------------------------------------

TEST(PcmRenderStreamTest, RightsCountOncePerStreamAndGoWithIt) {
  // The counters belong to the miniport and move when this stream's right changes between zero and
  // non-zero. Going from TRUE to 5 leaves copy protection at 1, and going from 5 to FALSE takes it
  // back to 0.
  struct Step {
    BOOL copyProtect, digitalOff;
    LONG copyProtected, digitalOutDisabled;  // the miniport's counters afterwards
  };
  const Step steps[] = {
      {TRUE, FALSE, 1, 0}, {TRUE, FALSE, 1, 0}, {5, TRUE, 1, 1},  // any non-zero value is one right
      {FALSE, 7, 0, 1},    {FALSE, FALSE, 0, 0}, {TRUE, TRUE, 1, 1},
  };
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  PDRMAUDIOSTREAM drm = nullptr;
  ASSERT_EQ(r.stream->QueryInterface(IID_IDrmAudioStream, reinterpret_cast<PVOID*>(&drm)), STATUS_SUCCESS);
  for (const Step& s : steps) {
    DRMRIGHTS rights = {s.copyProtect, 0, s.digitalOff};
    EXPECT_EQ(drm->SetContentId(1, &rights), STATUS_SUCCESS);
    EXPECT_EQ(r.rig.miniport->m_nCopyProtected, s.copyProtected);
    EXPECT_EQ(r.rig.miniport->m_nDigitalOutDisabled, s.digitalOutDisabled);
  }
  EXPECT_EQ(drm->SetContentId(1, nullptr), STATUS_INVALID_PARAMETER);
  // This reference has to go before Close, or the stream would outlive it and its rights would
  // still be counted.
  drm->Release();
  CMiniportAA* miniport = r.rig.miniport;
  r.Close();
  // The last step left both counters at 1, so the zeros here come from the teardown and not from a
  // SetContentId call.
  EXPECT_EQ(miniport->m_nCopyProtected, 0);
  EXPECT_EQ(miniport->m_nDigitalOutDisabled, 0);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(PcmRenderStreamTest, TeardownGivesBackTheEngineTheBusyCountAndTheVoice) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(r.rig.miniport->EngineUsers(), 1);
  EXPECT_EQ(r.rig.miniport->BusyCount(), 1);
  EXPECT_TRUE(r.rig.miniport->EngineActive());
  EXPECT_EQ(Voices().alive, 1);
  // Close clears the rig's pointers as it releases them, so the Finish at the end can call it
  // again without releasing twice.
  r.Close();
  EXPECT_EQ(r.rig.miniport->EngineUsers(), 0);
  EXPECT_EQ(r.rig.miniport->BusyCount(), 0);
  EXPECT_FALSE(r.rig.miniport->EngineActive());
  EXPECT_EQ(Voices().alive, 0);
  EXPECT_EQ(r.rig.dm().machine().pool().Stats(kPcmRingTag).liveBlocks, 0u);
  EXPECT_EQ(r.rig.dm().machine().pool().Stats(kPcmRenderStreamTag).liveBlocks, 0u);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(PcmRenderStreamTest, EveryAllocationFailureOfOpeningAndAFormatChangeLeavesNothing) {
  // The output chain runs on without a module it cannot make, so the sweep
  // leaves the modules out: each failure here must fail the opening.
  const OutputModuleSlots none = {};
  auto withoutModules = g_OutputModuleSeam.Install(&none);
  // Each round makes the nth pool allocation fail on a fresh rig. Low values of n hit the opening
  // and higher ones the format change. The first n that no allocation reaches ends the sweep.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    PcmRig r;
    // The fault is armed after the rig is built, so the count starts with the allocations of Open.
    r.rig.dm().machine().faults().FailNth(plat::FaultKind::Pool, n);
    NTSTATUS status = r.Open(kStereo48);
    if (NT_SUCCESS(status)) {
      std::vector<uint64_t> storage = BuildFormat(Pcm(2, 44100, 16));
      status = r.stream->SetFormat(AsFormat(storage));
      // The format change has to be all or nothing: 8820 is the 50 ms ring of the new rate and
      // 9600 that of the old one.
      EXPECT_EQ(r.stream->RingSize(), NT_SUCCESS(status) ? 8820u : 9600u) << "a refused change keeps the ring";
    } else {
      EXPECT_EQ(r.stream, nullptr);
      EXPECT_EQ(r.rig.miniport->EngineUsers(), 0);
      EXPECT_EQ(r.rig.miniport->BusyCount(), 0);
    }
    // The result is read before the faults are cleared, and they are cleared before Finish so that
    // the teardown runs without them.
    const bool injected = r.rig.dm().machine().faults().Injected(plat::FaultKind::Pool) != 0;
    r.rig.dm().machine().faults().Clear();
    // A failed allocation must show in the status. Success here would mean that a step had
    // swallowed it.
    if (injected) EXPECT_NE(status, STATUS_SUCCESS);
    ASSERT_THAT(r.Finish(), IsEmpty());
    if (!injected) break;
    ASSERT_LT(n, 200u) << "the sweep does not end";
  }
}

TEST(PcmRenderStreamTest, OnOsCode1TheOnePcmStreamIsFreeAgainWhenItGoes) {
  PcmRig r("vista");
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  EXPECT_TRUE(r.rig.miniport->OnePcmRenderOpen());
  r.Close();
  EXPECT_FALSE(r.rig.miniport->OnePcmRenderOpen());
  // The same miniport opens a second stream, which shows that the slot itself is free again and
  // not just the flag's answer.
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

}  // namespace
