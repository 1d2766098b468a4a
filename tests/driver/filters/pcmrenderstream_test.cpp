// The PCM render stream on the main miniport: ring sizes, the position on
// the virtual clock, PortCls's writes and the voice's reads, the drift
// controller under both of the port's copy policies, the state machine,
// volume and pan, format changes, rights and teardown. The engine is the
// miniport's own; its voices are stand-ins that record what they are told
// and pull from the stream when a test asks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "miniport_rig.h"  // first: the driver's view of the engine's headers
#include "enginefactories.h"
#include "kernelhelpers.h"
#include "outputmodulelist.h"
#include "ksmedia.h"
#include "pcmrenderstream.h"
#include "pool.h"
#include "scheduler.h"

namespace {

using minitest::BuildFormat;
using minitest::FormatSpec;
using minitest::MiniportRig;
using minitest::Pcm;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using plat::kTicksPerMs;

constexpr ULONG kPcmPin = 2;

// --- The engine's voice ------------------------------------------------------------------

struct VoicePlan {
  HRESULT create = S_OK;          // what voice creation answers
  bool bufferFormat = true;       // the voice answers IBufferFormat
  HRESULT setFormat = S_OK;
  int alive = 0;
  std::vector<std::string> calls;  // "create 3d=0 multi=0", "Run", "Stop", "SetFrequency 22050", "SetFormat 44100"
  ULONG gains[8] = {};
  IAudioSource* source = nullptr;
};
VoicePlan& Voices() {
  static VoicePlan plan;
  return plan;
}

class FakeVoice final : public NodeControlDefaults<IVoiceControl>, public IBufferFormat {
 public:
  FakeVoice() { ++Voices().alive; }
  ~FakeVoice() { --Voices().alive; }
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    *object = nullptr;
    if (IsEqualGUIDAligned(iid, IID_IVoiceControl) || IsEqualGUIDAligned(iid, IID_IUnknown)) {
      *object = static_cast<IVoiceControl*>(this);
    } else if (IsEqualGUIDAligned(iid, IID_IBufferFormat) && Voices().bufferFormat) {
      *object = static_cast<IBufferFormat*>(this);
    }
    if (!*object) return E_NOINTERFACE;
    ++refs;
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    const ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Run() override { return Log("Run"); }
  HRESULT Stop() override { return Log("Stop"); }
  HRESULT SetFrequency(ULONG hz) override { return Log("SetFrequency " + std::to_string(hz)); }
  HRESULT SetChannelVolume(ULONG channel, ULONG volume) override {
    if (channel < 8) Voices().gains[channel] = volume;
    return S_OK;
  }
  HRESULT Initialize(const VoiceInitialize*) override { return E_NOTIMPL; }
  HRESULT SetFormat(const WAVEFORMATEX* format) override {
    Log("SetFormat " + std::to_string(format->nSamplesPerSec));
    return Voices().setFormat;
  }

 private:
  HRESULT Log(std::string call) {
    Voices().calls.push_back(std::move(call));
    return S_OK;
  }
  ULONG refs = 1;
};

HRESULT NewFakeVoice(CSoundEngine*, SoundBufferClass, const SoundBufferRequest* request) {
  if (FAILED(Voices().create)) return Voices().create;
  auto* voice = new FakeVoice();
  Voices().calls.push_back("create 3d=" + std::to_string(request->is3d) +
                           " multi=" + std::to_string(request->multichannel));
  Voices().source = request->source;
  request->source->Connect(voice);  // as the engine's voice does when it is made
  *request->out = voice;
  return S_OK;
}

}  // namespace

// The engine's library is built over its own format record, not the one
// kernel streaming declares for the driver; the slot is called with that
// type, so the stand-in is declared with it.
struct tWAVEFORMATEX;

namespace {

HRESULT NewFakeDirectVoice(CSoundEngine*, IVoiceControl** out, IAudioSource* source, const tWAVEFORMATEX*, ULONG,
                           IUnknown** stage) {
  if (FAILED(Voices().create)) return Voices().create;
  auto* voice = new FakeVoice();
  Voices().calls.push_back("create direct");
  Voices().source = source;
  source->Connect(voice);
  *out = voice;
  *stage = nullptr;
  return S_OK;
}

// --- The rig -----------------------------------------------------------------------------

KSDATAFORMAT* AsFormat(std::vector<uint64_t>& storage) { return reinterpret_cast<KSDATAFORMAT*>(storage.data()); }

class PcmRig {
 public:
  explicit PcmRig(std::string os = "xp") : rig(1, os) {
    Voices() = VoicePlan{};
    g_MiniportFactories.CreatePcmRenderStream = g_BuiltInMiniportFactories.CreatePcmRenderStream;
    saved = *GetEngineFactories();
    EngineFactorySlots slots = saved;
    slots.NewSoundBuffer = NewFakeVoice;
    slots.NewDirectSource = reinterpret_cast<decltype(slots.NewDirectSource)>(NewFakeDirectVoice);
    RegisterEngineFactories(&slots);
    EXPECT_EQ(rig.InitBoth(), STATUS_SUCCESS);
  }
  ~PcmRig() { RegisterEngineFactories(&saved); }

  // A PCM render stream through the miniport's NewStream; `ring` asks for an ASIO ring.
  NTSTATUS Open(const FormatSpec& spec, PVOID* ring = nullptr) {
    std::vector<uint64_t> storage = BuildFormat(spec);
    PMINIPORTWAVECYCLICSTREAM created = nullptr;
    NTSTATUS status = static_cast<IMiniportPrivate*>(rig.miniport)
                          ->NewStream(&created, nullptr, NonPagedPool, kPcmPin, FALSE, AsFormat(storage), &dma,
                                      &group, ring);
    stream = static_cast<CPcmRenderStream*>(created);
    return status;
  }
  void Close() {
    if (group) group->Release();
    if (dma) dma->Release();
    if (stream) static_cast<IMiniportWaveCyclicStream*>(stream)->Release();
    group = nullptr;
    dma = nullptr;
    stream = nullptr;
  }
  std::vector<std::string> Finish() {
    Close();
    return rig.Finish();
  }
  void Advance(int64_t ticks) { rig.dm().machine().RunFor(ticks); }
  ULONG Position() {
    ULONG position = 0xFFFFFFFF;
    EXPECT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
    return position;
  }
  // The voice's pull of `frames`, as the engine's pass makes it.
  std::vector<UCHAR> Pull(ULONG frames) {
    const ULONG frameBytes = stream->Format().nBlockAlign;
    std::vector<UCHAR> out(frames * frameBytes, 0xEE);
    EXPECT_EQ(Voices().source->Read(out.data(), frames), STATUS_SUCCESS);
    return out;
  }
  // PortCls's copy into the ring at `offset`.
  void Write(ULONG offset, std::vector<UCHAR> bytes) {
    dma->CopyTo(static_cast<PUCHAR>(dma->SystemAddress()) + offset, bytes.data(), static_cast<ULONG>(bytes.size()));
  }

  MiniportRig rig;
  EngineFactorySlots saved{};
  CPcmRenderStream* stream = nullptr;
  PDMACHANNEL dma = nullptr;
  PSERVICEGROUP group = nullptr;
};

const FormatSpec kStereo48 = Pcm(2, 48000, 16);

// --- Ring sizes ----------------------------------------------------------------------------

TEST(PcmRenderStreamTest, RingAndPrerollFollowTheFormat) {
  struct Case {
    const char* name;
    FormatSpec format;
    bool asio;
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
    EXPECT_EQ(r.stream->BytesWritten(), c.preroll);
    EXPECT_EQ(r.dma->BufferSize(), c.ring);
    EXPECT_EQ(r.dma->AllocatedBufferSize(), c.ring);
    EXPECT_EQ(r.dma->MaximumBufferSize(), 0x10000u);
    EXPECT_EQ(r.dma->TransferCount(), 0x4000u);
    EXPECT_EQ(r.dma->PhysicalAddress().QuadPart, 0);
    if (c.asio) {
      // The ASIO client maps the block: header {size, read offset}, then the data.
      ASSERT_NE(ring, nullptr);
      const auto* header = static_cast<const PcmRingHeader*>(ring);
      EXPECT_EQ(header->Size, c.ring);
      EXPECT_EQ(header->ReadOffset, c.ring - c.preroll);
      EXPECT_EQ(static_cast<PVOID>(const_cast<PcmRingHeader*>(header + 1)), r.dma->SystemAddress());
    }
    EXPECT_EQ(r.rig.dm().machine().pool().Stats(kPcmRingTag).liveBlocks, 1u);
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

TEST(PcmRenderStreamTest, NotificationAndPhysicalPositionFollowTheFormat) {
  struct Case {
    FormatSpec format;
    ULONG framing;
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
    static_cast<PUNKNOWN>(p)->Release();
  }
  PVOID p = r.stream;
  EXPECT_EQ(r.stream->QueryInterface(IID_IAudioNode, &p), STATUS_INVALID_PARAMETER) << "the voice's side is private";
  EXPECT_EQ(p, nullptr);
  IPcmStreamTarget* target = PcmStreamFromMinorTarget(static_cast<IMiniportWaveCyclicStream*>(r.stream));
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->Channels(), 2u);
  target->Release();
  EXPECT_THAT(r.Finish(), IsEmpty());
}

// --- Position ------------------------------------------------------------------------------

TEST(PcmRenderStreamTest, PositionFollowsTheClockSinceRunAndNeverStands) {
  struct Step {
    int64_t at;        // virtual time since run, 100 ns
    ULONG position;    // reported
  };
  struct Case {
    const char* name;
    FormatSpec format;
    std::vector<Step> steps;
  };
  const int64_t ms = kTicksPerMs;
  const Case cases[] = {
      {"48k 16-bit stereo: 192 bytes a ms, a 9600-byte ring",
       kStereo48,
       {{0, 0},
        {ms, 0},
        {2 * ms - 1, 0},      // the first two milliseconds report 0
        {2 * ms, 192},        // (2 - 1) ms
        {2 * ms, 196},        // the same ms again: one frame on
        {2 * ms + 5000, 200}, // still the same ms
        {10 * ms, 1728},      // 9 ms
        {10 * ms + 9999, 1732},
        {50 * ms, 9408},
        {51 * ms, 0},         // 50 ms: the ring's size, reported modulo
        {60 * ms, 1728}}},
      {"44.1k 16-bit stereo: 176.4 bytes a ms, truncated",
       Pcm(2, 44100, 16),
       {{2 * ms, 176}, {3 * ms, 352}, {3 * ms, 356}, {11 * ms, 1764}}},
      {"96k 24-bit 8 channels: one frame is 24 bytes",
       Pcm(8, 96000, 24),
       {{2 * ms, 2304}, {2 * ms, 2328}, {2 * ms, 2352}, {4 * ms, 6912}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRig r;
    ASSERT_EQ(r.Open(c.format), STATUS_SUCCESS);
    EXPECT_EQ(r.Position(), 0u) << "not running";
    ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const int64_t start = r.rig.dm().machine().Now();
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at);
      r.Advance(start + s.at - r.rig.dm().machine().Now());
      EXPECT_EQ(r.Position(), s.position);
    }
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

TEST(PcmRenderStreamTest, TwoCallsInOneMillisecondDifferByOneFrame) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  r.Advance(7 * kTicksPerMs + kTicksPerMs / 3);
  ULONG last = r.Position();
  for (int i = 0; i < 20; ++i) {
    const ULONG next = r.Position();
    EXPECT_EQ(next, last + 4) << "call " << i;
    last = next;
  }
  EXPECT_THAT(r.Finish(), IsEmpty());
}

// --- PortCls's writes ----------------------------------------------------------------------

TEST(PcmRenderStreamTest, CopyToCountsWhatTheWriterSteppedOver) {
  struct Step {
    const char* name;
    LONG offset;       // -1: a null destination
    ULONG bytes;
    bool nullSource;
    ULONGLONG written;  // bytes written after the step (from the 1920 of the pre-roll)
    ULONG writeEnd;
  };
  const Step steps[] = {
      {"at the start", 0, 100, false, 2020, 100},
      {"right behind", 100, 100, false, 2120, 200},
      {"ahead: the gap counts", 500, 100, false, 2520, 600},
      {"up to the ring's end", 9500, 100, false, 11520, 0},
      {"again at the start", 0, 50, false, 11570, 50},
      {"before the last end: the lap counts", 10, 10, false, 21140, 20},
      {"past the ring's end: nothing", 9590, 20, false, 21140, 20},
      {"outside the ring: nothing", 9600, 0, false, 21140, 20},
      {"null destination: nothing", -1, 10, false, 21140, 20},
      {"null source: nothing", 20, 10, true, 21140, 20},
      {"nothing at the end: the gap still counts", 40, 0, false, 21160, 40},
  };
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  auto* base = static_cast<PUCHAR>(r.dma->SystemAddress());
  UCHAR fill = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::vector<UCHAR> data(s.bytes + 1, fill);
    PVOID destination = s.offset < 0 ? nullptr : base + s.offset;
    r.dma->CopyTo(destination, s.nullSource ? nullptr : data.data(), s.bytes);
    EXPECT_EQ(r.stream->BytesWritten(), s.written);
    EXPECT_EQ(r.stream->LastWriteEnd(), s.writeEnd);
    if (s.offset >= 0 && s.bytes && s.written != 21140) {
      EXPECT_EQ(base[s.offset], fill);
      EXPECT_EQ(base[s.offset + s.bytes - 1], fill);
    }
    ++fill;
  }
  // CopyFrom is not a render channel's, and Silence keeps inside the ring.
  UCHAR outside[4] = {9, 9, 9, 9};
  r.dma->CopyFrom(outside, base, 4);
  EXPECT_THAT(outside, ElementsAre(9, 9, 9, 9));
  r.stream->Silence(base + 9590, 20);
  EXPECT_NE(base[9590], 0) << "a range past the end is left alone";
  r.stream->Silence(base + 9500, 100);
  EXPECT_EQ(base[9500], 0);
  EXPECT_EQ(base[9599], 0);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(PcmRenderStreamTest, TheDmaChannelsBufferCanBeReplacedSizedAndFreed) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  r.dma->SetBufferSize(4800);
  EXPECT_EQ(r.dma->BufferSize(), 4800u);
  EXPECT_EQ(r.dma->AllocatedBufferSize(), 9600u);
  ASSERT_EQ(r.dma->AllocateBuffer(2048, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(r.dma->AllocatedBufferSize(), 2048u);
  EXPECT_EQ(r.stream->ReadOffset(), 0u);
  EXPECT_EQ(r.rig.dm().machine().pool().Stats(kPcmRingTag).liveBlocks, 1u) << "the old block is gone";
  r.dma->FreeBuffer();
  EXPECT_EQ(r.dma->SystemAddress(), nullptr);
  EXPECT_EQ(r.dma->BufferSize(), 0u);
  EXPECT_EQ(r.dma->AllocatedBufferSize(), 0u);
  // Without a ring: nothing to read, and run is refused.
  UCHAR buffer[16];
  EXPECT_EQ(static_cast<IAudioSource*>(r.stream)->Read(buffer, 4), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.stream->State(), KSSTATE_RUN) << "the state is stored all the same";
  r.dma->CopyTo(buffer, buffer, 4);  // nothing happens
  EXPECT_EQ(r.dma->AllocateBuffer(0, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

// --- The voice's reads ---------------------------------------------------------------------

TEST(PcmRenderStreamTest, DriftFollowsTheWritersLeadAtTheVoicesReads) {
  // 48 kHz stereo: the pre-roll is 1920 bytes (10 ms), 30 ms is 5760.
  struct Case {
    const char* name;
    ULONG written;  // bytes PortCls writes before the reads
    ULONG frames;   // each read's frames
    int reads;
    LONG drift;
  };
  const Case cases[] = {
      {"10 ms ahead, an empty read", 0, 0, 1, 0},
      {"below 10 ms after the read", 0, 1, 1, 1},
      {"below 10 ms twice: +1 at most", 0, 1, 3, 1},
      {"exactly 30 ms ahead", 3840, 0, 1, 0},
      {"just over 30 ms ahead", 3844, 0, 1, -1},
      {"over 30 ms three times: -1 at most", 6000, 0, 3, -1},
      {"20 ms ahead", 1920, 96, 1, 0},
      {"just 10 ms left after the read", 384, 96, 1, 0},
      {"a frame short of 10 ms after the read", 380, 96, 1, 1},
      {"10 ms short after the read: 10 ms of hurry", 0, 480, 1, 10},
      {"30 ms short: 20 ms of hurry at most", 0, 1440, 1, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRig r;
    ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
    ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    if (c.written) r.Write(0, std::vector<UCHAR>(c.written, 1));
    for (int i = 0; i < c.reads; ++i) r.Pull(c.frames);
    EXPECT_EQ(r.stream->Drift(), c.drift);
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

TEST(PcmRenderStreamTest, EachPositionMovesTheDriftIntoTheCorrection) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  r.Write(0, std::vector<UCHAR>(6000, 1));
  r.Pull(0);
  ASSERT_EQ(r.stream->Drift(), -1);
  r.Advance(2 * kTicksPerMs);
  EXPECT_EQ(r.Position(), 192u) << "the first position after run clears the drift";
  EXPECT_EQ(r.stream->Drift(), 0);
  EXPECT_EQ(r.stream->Correction(), 0);
  r.Pull(0);
  r.Advance(8 * kTicksPerMs);
  EXPECT_EQ(r.Position(), 1728u - 192u) << "1 ms slower";
  EXPECT_EQ(r.stream->Correction(), -1);
  r.Pull(0);
  r.Advance(kTicksPerMs);
  EXPECT_EQ(r.Position(), 1540u) << "10 ms less 2 is where it stood: one frame on";
  EXPECT_EQ(r.stream->Correction(), -2);
  // A reader that catches up hurries the writer again: by the 10.4 ms it
  // lacks, rounded up (a Doppler-shifted voice reads faster than the rate).
  r.Pull(2000);
  r.Pull(0);
  ASSERT_EQ(r.stream->Drift(), 11);
  r.Advance(kTicksPerMs);
  EXPECT_EQ(r.Position(), 2112u + 9u * 192u);
  EXPECT_EQ(r.stream->Correction(), 9);
  EXPECT_EQ(r.stream->Drift(), 0);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(PcmRenderStreamTest, TheVoiceReadsThePrerollThenTheDataAcrossTheRingsEnd) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<UCHAR> data(4000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i % 251 + 1);
  r.Write(0, data);
  // The pre-roll first: the last 10 ms of the zero-filled ring; this read
  // spans the ring's end.
  std::vector<UCHAR> got = r.Pull(500);  // 2000 bytes
  EXPECT_EQ(std::vector<UCHAR>(got.begin(), got.begin() + 1920), std::vector<UCHAR>(1920, 0));
  EXPECT_EQ(std::vector<UCHAR>(got.begin() + 1920, got.end()), std::vector<UCHAR>(data.begin(), data.begin() + 80));
  EXPECT_EQ(r.stream->ReadOffset(), 80u);
  got = r.Pull(480);
  EXPECT_EQ(got, std::vector<UCHAR>(data.begin() + 80, data.begin() + 2000));
  EXPECT_EQ(r.stream->BytesRead(), 3920u);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(PcmRenderStreamTest, AnUnderrunPlaysSilenceNotTheRingsOldContents) {
  struct Case {
    FormatSpec format;
    UCHAR silence;
  };
  const Case cases[] = {{Pcm(2, 48000, 16), 0x00}, {Pcm(2, 48000, 8), 0x80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.bits);
    PcmRig r;
    ASSERT_EQ(r.Open(c.format), STATUS_SUCCESS);
    ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const ULONG ring = r.stream->RingSize();
    const ULONG preroll = r.stream->PrerollBytes();
    const ULONG frameBytes = r.stream->Format().nBlockAlign;
    EXPECT_EQ(r.Pull(preroll / frameBytes), std::vector<UCHAR>(preroll, c.silence)) << "the pre-roll is silence";
    // One whole lap of data, all of it read.
    r.Write(0, std::vector<UCHAR>(ring, 0x77));
    EXPECT_EQ(r.Pull(ring / frameBytes), std::vector<UCHAR>(ring, 0x77));
    // Then half a block more than the writer gave: the ring still holds
    // the lap's bytes, but what the writer has not reached is silence.
    r.Write(0, std::vector<UCHAR>(64, 0x55));
    std::vector<UCHAR> expected(64, 0x55);
    expected.resize(128, c.silence);
    EXPECT_EQ(r.Pull(128 / frameBytes), expected);
    EXPECT_EQ(r.Pull(ring / frameBytes), std::vector<UCHAR>(ring, c.silence));
    EXPECT_EQ(r.stream->Drift(), 20) << "the writer is hurried, 20 ms at most";
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

// The port's servicing as PortCls does it after each notification of the
// render group: the position, then a copy of the application's bytes from
// its last write up to that position, in at most two pieces. Under the
// prefill policy the whole buffer is written once before run.
class ServicingPort {
 public:
  ServicingPort(PcmRig& rig, bool prefill) : r(rig), prefill_(prefill) {}
  void BeforeRun() {
    if (prefill_) Fill(r.dma->BufferSize());
  }
  void Service() {
    const ULONG size = r.dma->BufferSize();
    const ULONG position = r.Position();
    Fill((position + size - cursor_) % size);
  }

 private:
  void Fill(ULONG bytes) {
    const ULONG size = r.dma->BufferSize();
    while (bytes) {
      const ULONG piece = std::min(bytes, size - cursor_);
      std::vector<UCHAR> data(piece);
      for (UCHAR& b : data) b = next_++;
      r.Write(cursor_, data);
      cursor_ = (cursor_ + piece) % size;
      bytes -= piece;
    }
  }
  PcmRig& r;
  bool prefill_;
  ULONG cursor_ = 0;
  UCHAR next_ = 1;
};

TEST(PcmRenderStreamTest, TheWritersLeadSettlesBetween10And30MsUnderBothCopyPolicies) {
  struct Case {
    const char* name;
    bool prefill;
    ULONG blockFrames;  // the voice's read per 2 ms pass
    double startMs;     // the lead after the first pass
  };
  const Case cases[] = {
      {"fill up to the position", false, 96, 9},
      {"prefill the buffer before run", true, 96, 59},
      {"fill up to the position, a 4 ms voice block", false, 192, 11},
      {"prefill, a 4 ms voice block", true, 192, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRig r;
    ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
    ServicingPort port(r, c.prefill);
    port.BeforeRun();
    ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    double lowest = 1e9, highest = -1e9;
    const int passes = 1000;  // 2 s
    for (int pass = 0; pass < passes; ++pass) {
      r.Advance(2 * kTicksPerMs);
      if (c.blockFrames == 96 || pass % 2 == 1) r.Pull(c.blockFrames);
      port.Service();
      const double leadMs =
          (static_cast<double>(r.stream->BytesWritten()) - static_cast<double>(r.stream->BytesRead())) / 192.0;
      if (pass == 0) EXPECT_EQ(leadMs, c.startMs);
      if (pass >= 100) {  // after 200 ms
        lowest = std::min(lowest, leadMs);
        highest = std::max(highest, leadMs);
      }
    }
    EXPECT_GE(lowest, 10.0);
    EXPECT_LE(highest, 30.0);
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

// --- States ----------------------------------------------------------------------------------

TEST(PcmRenderStreamTest, StatesBindRunAndStopTheVoiceAsTheyShould) {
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
    if (Voices().source) r.Pull(10);
    const ULONG readOffset = r.stream->ReadOffset();
    const KSSTATE before = r.stream->State();
    EXPECT_EQ(r.stream->SetState(s.to), STATUS_SUCCESS);
    EXPECT_EQ(r.stream->State(), s.stored);
    EXPECT_EQ(r.dma->TransferCount(), s.transferCount);
    EXPECT_EQ(Voices().calls, s.calls);
    if (s.running && before != KSSTATE_RUN) {
      EXPECT_EQ(r.stream->ReadOffset(), 7680u) << "run starts the reader on the pre-roll";
      r.Advance(2 * kTicksPerMs);
      EXPECT_EQ(r.Position(), 192u) << "the clock starts again at run";
    } else if (!s.running) {
      EXPECT_EQ(r.Position(), 0u);
    }
    if (!s.running && !s.calls.empty()) {
      EXPECT_EQ(r.stream->BytesRead(), 0u) << "pause with a voice resets the counters";
      EXPECT_EQ(r.stream->BytesWritten(), 1920u);
      EXPECT_EQ(r.stream->ReadOffset(), readOffset) << "but not the read offset";
    }
    if (s.to == KSSTATE_STOP) {
      EXPECT_EQ(r.stream->BytesRead(), 0u);
      EXPECT_EQ(r.stream->BytesWritten(), 1920u);
      EXPECT_EQ(r.stream->LastWriteEnd(), 0u);
      EXPECT_EQ(r.stream->ReadOffset(), 7680u);
    }
  }
  EXPECT_THAT(r.Finish(), IsEmpty());
  EXPECT_EQ(Voices().alive, 0) << "the stream's teardown lets its voice go";
  EXPECT_EQ(Voices().calls.back(), "Stop");
}

TEST(PcmRenderStreamTest, AVoiceTheEngineRefusesIsRetriedAtTheNextNeed) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  Voices().create = DSERR_ALLOCATED;
  EXPECT_EQ(r.stream->SetState(KSSTATE_RUN), static_cast<NTSTATUS>(DSERR_ALLOCATED));
  EXPECT_EQ(r.stream->State(), KSSTATE_RUN);
  EXPECT_EQ(r.stream->Voice(), nullptr);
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
  ASSERT_EQ(r.rig.miniport->CreateInternalRenderStream(&format, &created, &dma, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(r.rig.miniport->BusyCount(), 0) << "no pin, no busy count";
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
  const LONG a = -6 * kDbOne, b = -3 * kDbOne;
  struct Case {
    const char* name;
    USHORT channels;
    std::vector<std::pair<LONG, LONG>> sets;  // (channel, level)
    std::vector<LONG> levels;                 // channels 0.. max(channels, 2) - 1
  };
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
    ULONG valueSize;
    NTSTATUS status;
    ULONG answered;  // the value size afterwards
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
  EXPECT_EQ(r.stream->Ds3dProperty(&request, FALSE), STATUS_UNSUCCESSFUL);
  request.PropertyItem = &listenerRecord;
  request.ValueSize = 51;
  EXPECT_EQ(r.stream->ForwardNodeProperty(&request, TRUE), STATUS_BUFFER_TOO_SMALL);
  request.ValueSize = 52;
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
  drm->Release();
  CMiniportAA* miniport = r.rig.miniport;
  r.Close();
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
  struct WithoutOutputModules {
    WithoutOutputModules() {
      const OutputModuleSlots none = {};
      RegisterOutputModules(&none);
    }
    ~WithoutOutputModules() { RegisterOutputModules(nullptr); }
  } withoutModules;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    PcmRig r;
    r.rig.dm().machine().faults().FailNth(plat::FaultKind::Pool, n);
    NTSTATUS status = r.Open(kStereo48);
    if (NT_SUCCESS(status)) {
      std::vector<uint64_t> storage = BuildFormat(Pcm(2, 44100, 16));
      status = r.stream->SetFormat(AsFormat(storage));
      EXPECT_EQ(r.stream->RingSize(), NT_SUCCESS(status) ? 8820u : 9600u) << "a refused change keeps the ring";
    } else {
      EXPECT_EQ(r.stream, nullptr);
      EXPECT_EQ(r.rig.miniport->EngineUsers(), 0);
      EXPECT_EQ(r.rig.miniport->BusyCount(), 0);
    }
    const bool injected = r.rig.dm().machine().faults().Injected(plat::FaultKind::Pool) != 0;
    r.rig.dm().machine().faults().Clear();
    if (injected) EXPECT_NE(status, STATUS_SUCCESS);
    ASSERT_THAT(r.Finish(), IsEmpty());
    if (!injected) break;
    ASSERT_LT(n, 200u) << "the sweep does not end";
  }
}

TEST(PcmRenderStreamTest, OnOsCode1TheOnePcmStreamIsFreeAgainWhenItGoes) {
  PcmRig r("vista");
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  EXPECT_TRUE(r.rig.miniport->VistaPcmOpen());
  r.Close();
  EXPECT_FALSE(r.rig.miniport->VistaPcmOpen());
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

}  // namespace
