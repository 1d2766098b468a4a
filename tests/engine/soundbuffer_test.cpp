// The sound buffer: its step, voice-rate and fetch-size numbers, its
// controls and states against a stand-in render voice, its binding through
// the voice manager, and the x87 class's fetch of 8-, 16-, 24- and 32-bit
// data with interpolation and the multichannel positions.
#include "soundbuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "dspcore.h"
#include "engine_fakes.h"
#include "machine.h"
#include "queryinterface.h"
#include "soundengine.h"
#include "threedvoice.h"
#include "wdm.h"

namespace {

using engine_fakes::Pcm;

// What the PCM stream is to the buffer: it answers every read with its next
// bytes (zeros once they run out) and keeps the buffer as its partner.
class SbufUpstream final : public AudioSourceDefaults<IAudioSource> {
 public:
  HRESULT QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  NTSTATUS Connect(INodeControl* p) override {
    if (p != nullptr && !NT_SUCCESS(connectStatus)) return connectStatus;
    if (p != nullptr) p->AddRef();
    if (partner != nullptr) partner->Release();
    partner = p;
    return connectStatus;
  }
  NTSTATUS Read(PVOID buffer, ULONG frames) override {
    ++reads;
    const SIZE_T bytes = static_cast<SIZE_T>(frames) * frameBytes;
    if (watched != nullptr) {
      const UCHAR* base = watched->GetFetchBuffer();
      const UCHAR* at = static_cast<const UCHAR*>(buffer);
      if (at < base || at + bytes > base + watched->GetFetchBytes()) ++overruns;
    }
    UCHAR* out = static_cast<UCHAR*>(buffer);
    for (SIZE_T i = 0; i < bytes; ++i) out[i] = position < data.size() ? data[position++] : 0;
    return STATUS_SUCCESS;
  }
  // Drops the partner as the stream's close does.
  void Close() { Connect(nullptr); }

  std::vector<UCHAR> data;
  size_t position = 0;
  ULONG frameBytes = 2;
  const CSoundBuffer* watched = nullptr;
  int reads = 0;
  int overruns = 0;
  INodeControl* partner = nullptr;
  NTSTATUS connectStatus = STATUS_SUCCESS;
};

// A render voice as the bus binding makes it: it connects itself to the
// buffer's source and records what the buffer asks of it.
class SbufVoice final : public engine_fakes::VoiceControlBase {
 public:
  SbufVoice() { live.push_back(this); }
  ~SbufVoice() {
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (*it == this) {
        live.erase(it);
        break;
      }
    }
  }
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    IVoiceControl* voice = this;
    return kttest::AnswerQuery(iid, object, {{IID_IVoiceControl, voice}, {IID_INodeControl, voice}}, E_NOINTERFACE);
  }
  ULONG AddRef() override { return ++count; }
  ULONG Release() override {
    ULONG left = --count;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Run() override {
    ++runs;
    return S_OK;
  }
  HRESULT Stop() override {
    Yield();
    ++stops;
    return S_OK;
  }
  HRESULT Service() override {
    ++services;
    return S_OK;
  }
  HRESULT SetVolume(const ULONG* lr) override {
    Yield();
    volume[0] = lr[0];
    volume[1] = lr[1];
    return S_OK;
  }
  HRESULT GetQueuedFrames(ULONG* frames) override {
    Yield();
    *frames = queued;
    return S_OK;
  }
  HRESULT SetChannelVolume(ULONG channel, ULONG v) override {
    Yield();
    channelVolumes.emplace_back(static_cast<LONG>(channel), v);
    return S_OK;
  }
  HRESULT Initialize(const VoiceInitialize* init) override {
    source = init->source;
    format = *init->format;
    return source->Connect(static_cast<IVoiceControl*>(this));
  }
  static IVoiceControl* New(RenderVoiceClass) { return new SbufVoice(); }
  static SbufVoice* Last() { return live.empty() ? nullptr : live.back(); }

  // In the race test: each call gives other contexts a turn in its middle,
  // where a voice released under it would be used after its free.
  static void Yield() {
    if (yieldInCalls) plat::SchedulePoint("render voice call");
  }
  static inline bool yieldInCalls = false;
  static inline std::vector<SbufVoice*> live;
  IAudioSource* source = nullptr;
  WAVEFORMATEX format{};
  int runs = 0, stops = 0, services = 0;
  ULONG volume[2] = {};
  ULONG queued = 0;
  std::vector<std::pair<LONG, ULONG>> channelVolumes;

 private:
  ULONG count = 1;
};

std::vector<UCHAR> Bytes16(const std::vector<int>& samples) {
  std::vector<UCHAR> out;
  for (int s : samples) {
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(s));
    out.push_back(static_cast<UCHAR>(v & 0xFF));
    out.push_back(static_cast<UCHAR>(v >> 8));
  }
  return out;
}

// `frames` interleaved frames of 16-bit `channels`: the first at the
// extremes (32767 in even channels, -32768 in odd ones), then channel c of
// frame f holds 1000 (c + 1) + f, negated in odd channels.
std::vector<UCHAR> Run16(int channels, int frames) {
  std::vector<UCHAR> out;
  for (int f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      const int sign = c % 2 == 0 ? 1 : -1;
      const std::vector<UCHAR> v = Bytes16({f == 0 ? (sign > 0 ? 32767 : -32768) : sign * (1000 * (c + 1) + f)});
      out.insert(out.end(), v.begin(), v.end());
    }
  }
  return out;
}

class SoundBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const PFN_NEW_RENDER_VOICE voice = SbufVoice::New;
    voiceSeam_ = g_RenderVoiceSeam.Install(&voice);
  }
  void Make(ULONG maxVoiceRate = 96000, ULONG maxChannels = 8, ULONG reclaim = 0, ULONG mmx = 0) {
    CpuInfo cpu = engine_fakes::ModelCpu(mmx, mmx, mmx);
    ASSERT_EQ(CreateSoundEngine(&engine_, &host_, nullptr, &cpu), S_OK);
    object_ = static_cast<CSoundEngine*>(engine_);
    ASSERT_EQ(engine_->SetMaxChannels(maxChannels), S_OK);
    ASSERT_EQ(engine_->Configure(65, 65, 0, 0, -1, 0, reclaim, maxVoiceRate, 192000, 30), S_OK);
    ASSERT_EQ(engine_->Init(48000, 2), S_OK);
  }
  void TearDown() override {
    for (IVoiceControl* v : voices_) v->Release();
    voices_.clear();
    upstream_.Close();
    EXPECT_TRUE(SbufVoice::live.empty());
    if (engine_ != nullptr) EXPECT_EQ(engine_->Release(), 0u);
    voiceSeam_.Restore();
    EXPECT_TRUE(machine_.Shutdown().empty());
  }
  CSoundBuffer* Create(const WAVEFORMATEX& f) {
    upstream_.frameBytes = f.nBlockAlign;
    IVoiceControl* voice = nullptr;
    EXPECT_EQ(engine_->CreateVoice(&voice, &upstream_, &f, 0, 0, nullptr), S_OK);
    if (voice == nullptr) return nullptr;
    voices_.push_back(voice);
    upstream_.watched = CSoundBuffer::FromVoice(voice);
    return CSoundBuffer::FromVoice(voice);
  }
  static IVoiceControl* Face(CSoundBuffer* b) { return static_cast<IVoiceControl*>(b); }
  std::vector<float> ReadMono(CSoundBuffer* b, ULONG frames) {
    std::vector<float> out(frames, -99999.0f);
    b->GetSource()->Read(out.data(), frames);
    return out;
  }

  plat::Machine machine_;
  engine_fakes::StreamHost host_;
  SbufUpstream upstream_;
  ISoundEngine* engine_ = nullptr;
  CSoundEngine* object_ = nullptr;
  std::vector<IVoiceControl*> voices_;
  plat::SeamRestorer<PFN_NEW_RENDER_VOICE> voiceSeam_;
};

// --- The numbers -----------------------------------------------------------------------------

TEST(SoundBufferNumbers, StepsFollowFrequencyVoiceRateAndTheEngineLimit) {
  struct Case {
    ULONG frequency, voiceRate, maxVoiceRate, step;
  } cases[] = {
      {44100, 44100, 96000, 0x10000},    // unity
      {88200, 44100, 96000, 0x20000},    // an octave up
      {100000, 44100, 96000, 0x22D40},   // limited to the engine's maximum voice rate
      {22050, 44100, 96000, 0x8000},     // an octave down
      {44100, 48000, 96000, 0xEB30},     // truncated to a multiple of 16
      {200000, 11025, 96000, 0x8B510},   // the maximum voice rate again
      {200000, 11025, 192000, 0xA0000},  // never above 10.0
      {192000, 192000, 96000, 0x8000},   // a voice above the maximum rate plays slower
      {100, 192000, 96000, 0x20},
      // Frequencies the setter refuses cannot wrap the arithmetic either.
      {0xFFFFFFFF, 11025, 0xFFFFFFFF, 0xA0000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SoundBufferStep(c.frequency, 0x10000, c.voiceRate, c.maxVoiceRate), c.step)
        << c.frequency << " Hz on " << c.voiceRate;
  }
}

TEST(SoundBufferNumbers, VoiceRateTable) {
  struct Case {
    ULONG rate;
    BOOLEAN forced44k;
    LONG index;
    ULONG voiceRate;
  } cases[] = {
      {8000, FALSE, 6, 11025},   {11025, FALSE, 6, 11025}, {11026, FALSE, 6, 22050},  {22050, FALSE, 6, 22050},
      {32000, FALSE, 6, 44100},  {44100, FALSE, 6, 44100}, {48000, TRUE, 6, 44100},   {96000, TRUE, 6, 44100},
      {48000, FALSE, 6, 48000},  {96000, FALSE, 4, 48000}, {192000, FALSE, 4, 48000}, {96000, FALSE, 5, 96000},
      {192000, FALSE, 5, 96000}, {88200, FALSE, 6, 96000}, {96001, FALSE, 6, 192000}, {192000, FALSE, 6, 192000},
      {8000, TRUE, 4, 11025},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SoundBufferVoiceRate(c.rate, c.forced44k, c.index), c.voiceRate) << c.rate << " index " << c.index;
  }
}

TEST(SoundBufferNumbers, BlocksAndFetchFrames) {
  const ULONG rates[] = {11025, 22050, 44100, 48000, 96000, 192000};
  const ULONG blocks[] = {32, 64, 128, 256, 512, 1024};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(SoundBufferBlockFrames(rates[i]), blocks[i]);
  struct Case {
    ULONG voiceRate, maxVoiceRate, frames;
  } cases[] = {{11025, 96000, 336}, {44100, 96000, 528}, {192000, 96000, 528},
               {44100, 44100, 144}, {11025, 44100, 144}, {192000, 192000, 1040}};
  for (const Case& c : cases) EXPECT_EQ(SoundBufferFetchFrames(c.voiceRate, c.maxVoiceRate), c.frames);
}

// --- Creation and the object --------------------------------------------------------------------

TEST_F(SoundBufferTest, TheEngineBuildsItsOwnBufferAndRefusesBadRequests) {
  EXPECT_EQ(GetBuiltInEngineFactories()->NewSoundBuffer, &NewEngineSoundBuffer);
  Make();
  const WAVEFORMATEX stereo = Pcm(2, 48000, 16);
  CSoundBuffer* b = Create(stereo);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(upstream_.partner, static_cast<INodeControl*>(Face(b)));
  EXPECT_TRUE(b->IsBound());
  EXPECT_EQ(b->GetPlayState(), CSoundBuffer::kPlayCreated);
  EXPECT_EQ(b->GetVoiceState(), CSoundBuffer::kVoiceSilent);
  // The render voice was granted float samples on the x87 engine.
  EXPECT_EQ(b->GetVoiceFormat().wBitsPerSample, 32);
  EXPECT_EQ(ULONG{b->GetVoiceFormat().nSamplesPerSec}, 48000u);
  EXPECT_EQ(object_->GetVoicesInUse(), 1u);

  struct Q {
    GUID iid;
    HRESULT hr;
  } queries[] = {{IID_IUnknown, S_OK},
                 {IID_INodeControl, S_OK},
                 {IID_IVoiceControl, S_OK},
                 {IID_IBufferFormat, S_OK},
                 {IID_IAudioNode, E_NOINTERFACE}};
  for (const Q& q : queries) {
    PVOID face = nullptr;
    EXPECT_EQ(Face(b)->QueryInterface(q.iid, &face), q.hr);
    if (face != nullptr) static_cast<IUnknown*>(face)->Release();
  }
  PVOID face = nullptr;
  EXPECT_EQ(b->GetSource()->QueryInterface(IID_IUnknown, &face), S_OK);
  static_cast<IUnknown*>(face)->Release();
  EXPECT_EQ(b->GetSource()->QueryInterface(IID_IVoiceControl, &face), E_NOINTERFACE);

  struct Bad {
    const char* what;
    WAVEFORMATEX format;
    IAudioSource* source;
    HRESULT hr;
  } bad[] = {
      {"no upstream", stereo, nullptr, E_INVALIDARG},
      {"block alignment not packed",
       [] {
         WAVEFORMATEX f = Pcm(2, 48000, 16);
         f.nBlockAlign = 8;
         return f;
       }(),
       &upstream_, E_INVALIDARG},
  };
  for (const Bad& c : bad) {
    IVoiceControl* v = reinterpret_cast<IVoiceControl*>(1);
    EXPECT_EQ(engine_->CreateVoice(&v, c.source, &c.format, 0, 0, nullptr), c.hr) << c.what;
    EXPECT_EQ(v, nullptr) << c.what;
  }
  EXPECT_EQ(object_->GetVoicesInUse(), 1u);
}

TEST_F(SoundBufferTest, AFailingUpstreamConnectDestroysTheBuffer) {
  Make();
  upstream_.connectStatus = STATUS_UNSUCCESSFUL;
  const WAVEFORMATEX f = Pcm(1, 44100, 16);
  IVoiceControl* v = nullptr;
  EXPECT_EQ(engine_->CreateVoice(&v, &upstream_, &f, 0, 0, nullptr), static_cast<HRESULT>(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(object_->GetVoicesInUse(), 0u);
  EXPECT_EQ(object_->GetVoiceCount(), 0u);
}

// The MMX class: int16 for 8-bit and 16-bit data, floats for wider data.
TEST_F(SoundBufferTest, TheMmxClassFetchesInt16WithItsOwnRounding) {
  Make(96000, 6, 0, 1);
  const std::initializer_list<int> kStereoRun = {-3,     0,      101, 100, 32767, 32767, -32768, -32768, -32768,
                                                 32767, -1,     -2,  7,   -8,    1,     1,      -5,     -4};
  struct Case {
    const char* what;
    USHORT channels, bits;
    ULONG frequency;  // on a voice at the buffer's rate
    std::vector<UCHAR> data;
    ULONG frames;
    ULONG position;  // the plane looked at (stereo: 0 left, 1 right, 2 mean)
    std::vector<int> expected;
    ULONG engineChannels = 6;
  } cases[] = {
      {"mono 16-bit unity reads straight through", 1, 16, 44100, Bytes16({5, -7, 32767, -32768}), 4, 0,
       {5, -7, 32767, -32768}},
      {"mono 16-bit 2:1 takes every second", 1, 16, 88200, Bytes16({10, 20, 30, 40, 50, 60, 70, 80}), 4, 0,
       {10, 30, 50, 70}},
      {"the kernel at fraction 0 is not the copy", 1, 16, 66150, Bytes16({1000, 1000, 1000, 1000, 1000, 1000}), 4,
       0, {999, 999, 999, 999}},
      {"mono 8-bit unity", 1, 8, 44100, {0x80, 0xFF, 0x00, 0x81, 0x80, 0x80, 0x80, 0x80}, 4, 0,
       {0, 32512, -32768, 256}},
      {"stereo 16-bit halfway floors", 2, 16, 22050, Bytes16({-3, 5, -2, 6, 0, 0}), 2, 0, {-3, -3}},
      {"stereo mean rounds toward zero", 2, 16, 44100, Bytes16({-3, 0, 101, 100}), 2, 2, {-1, 100}},
      // Nine frames: a run of eight and one more, each plane with the extremes.
      {"stereo unity left", 2, 16, 44100, Bytes16(kStereoRun), 9, 0, {-3, 101, 32767, -32768, -32768, -1, 7, 1, -5}},
      {"stereo unity right", 2, 16, 44100, Bytes16(kStereoRun), 9, 1, {0, 100, 32767, -32768, 32767, -2, -8, 1, -4}},
      {"stereo unity mean", 2, 16, 44100, Bytes16(kStereoRun), 9, 2, {-1, 100, 32767, -32768, 0, -1, 0, 1, -4}},
      {"stereo 8-bit halfway", 2, 8, 22050, {0x00, 0x80, 0xFF, 0x80, 0x80, 0x80}, 2, 0, {-32768, -128}},
      {"eight on six folds down in Q15 and saturates", 8, 16, 48000,
       Bytes16({32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767}), 1, 2, {32767}},
      {"eight on six, one side channel", 8, 16, 48000, Bytes16({0, 0, 0, 0, 0, 0, 10000, 0}), 1, 2,
       {(10000 * 13893) >> 15}},
      {"seven on six takes the back centre twice", 7, 16, 48000, Bytes16({0, 0, 0, 0, 0, 0, 10000}), 1, 3,
       {(10000 * 18908) >> 15}},
      {"five channels write nothing", 5, 16, 48000, Bytes16({1, 2, 3, 4, 5}), 1, 0, {-9999}},
      // Nine frames at unity: a run of eight and one more, the first frame
      // at the extremes.
      {"quad unity, fourth channel", 4, 16, 48000, Run16(4, 9), 9, 3,
       {-32768, -4001, -4002, -4003, -4004, -4005, -4006, -4007, -4008}},
      {"5.1 unity, centre on position 4", 6, 16, 48000, Run16(6, 9), 9, 4,
       {32767, 3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008}},
      {"5.1 unity, back right on position 3", 6, 16, 48000, Run16(6, 9), 9, 3,
       {-32768, -6001, -6002, -6003, -6004, -6005, -6006, -6007, -6008}},
      {"7.1 unity, side left on position 6", 8, 16, 48000, Run16(8, 9), 9, 6,
       {32767, 5001, 5002, 5003, 5004, 5005, 5006, 5007, 5008}, 8},
      {"7.1 unity, back right on position 3", 8, 16, 48000, Run16(8, 9), 9, 3,
       {-32768, -8001, -8002, -8003, -8004, -8005, -8006, -8007, -8008}, 8},
      {"eight on six at unity, the left fold", 8, 16, 48000, Run16(8, 9), 9, 2,
       {19186, 3568, 3569, 3569, 3570, 3570, 3571, 3572, 3572}},
      {"eight on six at unity, the right fold", 8, 16, 48000, Run16(8, 9), 9, 3,
       {-19188, -4570, -4571, -4571, -4572, -4572, -4573, -4574, -4574}},
      {"eight on six at unity, the centre beside the folds", 8, 16, 48000, Run16(8, 9), 9, 4,
       {32767, 3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008}},
      {"eight on six at unity saturates every frame", 8, 16, 48000, Bytes16(std::vector<int>(72, 32767)), 9, 2,
       std::vector<int>(9, 32767)},
  };
  ULONG engineChannels = 6;
  for (const Case& c : cases) {
    upstream_.Close();
    for (IVoiceControl* v : voices_) v->Release();
    voices_.clear();
    if (c.engineChannels != engineChannels) {
      EXPECT_EQ(engine_->Release(), 0u);
      engine_ = nullptr;
      Make(96000, c.engineChannels, 0, 1);
      engineChannels = c.engineChannels;
    }
    const ULONG rate = c.channels > 2 ? 48000 : 44100;
    CSoundBuffer* b = Create(Pcm(c.channels, rate, c.bits));
    ASSERT_NE(b, nullptr) << c.what;
    EXPECT_EQ(b->GetVoiceFormat().wBitsPerSample, 16) << c.what;
    upstream_.data = c.data;
    upstream_.position = 0;
    ASSERT_EQ(Face(b)->SetFrequency(c.frequency), S_OK);
    std::vector<std::vector<SHORT>> planes(8, std::vector<SHORT>(c.frames, -9999));
    if (c.channels == 1) {
      b->GetSource()->Read(planes[0].data(), c.frames);
    } else if (c.channels == 2) {
      auto plane = [&](int k) { return reinterpret_cast<float*>(planes[k].data()); };
      b->GetSource()->ReadChannels(plane(2), plane(0), plane(1), c.frames);
    } else {
      PVOID ptrs[8];
      for (int p = 0; p < 8; ++p) ptrs[p] = planes[p].data();
      b->GetSource()->Read(ptrs, c.frames);
    }
    std::vector<int> got(planes[c.position].begin(), planes[c.position].end());
    EXPECT_EQ(got, c.expected) << c.what;
    // Straight through: nothing is held back in the fetch buffer.
    if (c.frequency == 44100 && c.channels == 1 && c.bits == 16) EXPECT_EQ(b->GetHeldFrames(), 0u);
  }
  // 32-bit data: floats through the shared fetch.
  upstream_.Close();
  for (IVoiceControl* v : voices_) v->Release();
  voices_.clear();
  CSoundBuffer* b = Create(Pcm(1, 48000, 32));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetVoiceFormat().wBitsPerSample, 32);
  const LONG raw[] = {1000 * 65536, -65536};
  upstream_.data.assign(reinterpret_cast<const UCHAR*>(raw), reinterpret_cast<const UCHAR*>(raw) + sizeof(raw));
  upstream_.position = 0;
  std::vector<float> out = ReadMono(b, 4);
  EXPECT_EQ(out[0], 1000.0f);
  EXPECT_EQ(out[1], -1.0f);
}

// Stepped reads of a 16-bit stereo buffer on the MMX class: every frame of a
// long read (runs of sixteen and eight and what is left) against the
// interpolation's formula, (f s1 + (0x10000 - f) s0) >> 16 in 64 bits for
// each channel and the mean rounding toward zero, with full-scale
// neighbours, fractions on both sides of a half and the phase carried from
// one read into the next; with the signal-processing kit's processor
// variant set to SSE2 and, where the processor has it, AVX2 (the fetch
// steps sixteen frames at a time there); and the mean alone, as a 3D voice
// reads it, the same means, at unity too. A mono sound made stereo (each
// frame's samples equal) takes a one-channel path of its own for the mean:
// so do such frames with a single frame whose samples differ, wherever it
// lies in the frames a read interpolates from.
class SteppedStereoReadTest : public SoundBufferTest {
 protected:
  void TearDown() override {
    DspInitCpu();
    SoundBufferTest::TearDown();
  }
  void ExpectTheFormulaForEveryFrame(DspCpu cpu);
};

TEST_F(SteppedStereoReadTest, IsTheFormulaForEveryFrameOnSse2) { ExpectTheFormulaForEveryFrame(DspCpuSse2); }

TEST_F(SteppedStereoReadTest, IsTheFormulaForEveryFrameOnAvx2) {
  if (!DspCpuAvailable(DspCpuAvx2)) GTEST_SKIP() << "the processor has no AVX2: its stepped fetch is not run";
  ExpectTheFormulaForEveryFrame(DspCpuAvx2);
}

void SteppedStereoReadTest::ExpectTheFormulaForEveryFrame(DspCpu cpu) {
  Make(96000, 6, 0, 1);
  // After the engine's start, which sets the kit to the best variant.
  ASSERT_EQ(DspSetCpu(cpu), DspOk);
  constexpr ULONG kSourceFrames = 160;
  std::vector<int> independent;
  uint32_t seed = 12345;
  for (ULONG k = 0; k < 2 * kSourceFrames; ++k) {
    seed = seed * 1664525u + 1013904223u;
    // Runs of full-scale swings between pseudo-random stretches.
    const ULONG run = (k / 2) % 24;
    independent.push_back(run < 8 ? ((k / 2 + k) % 2 ? 32767 : -32768) : static_cast<int>(seed >> 16) - 32768);
  }
  std::vector<int> twice(independent.size());
  for (ULONG k = 0; k < 2 * kSourceFrames; ++k) twice[k] = independent[k & ~1u];
  std::vector<std::vector<int>> sounds = {independent, twice};
  // One frame apart: the first, either side of eight and 32 frames, and the
  // frame after the last read of 32 at half a frame, 1.09 and two frames a
  // step (the only one that read takes from it).
  for (ULONG odd : {0u, 7u, 8u, 16u, 31u, 32u, 34u, 62u, 63u, 64u, 90u}) {
    sounds.push_back(twice);
    sounds.back()[2 * odd + 1] = twice[2 * odd] == 32767 ? 32766 : twice[2 * odd] + 1;
  }
  struct Case {
    ULONG frequency;  // on a 44100 voice
    std::vector<ULONG> reads;
  } cases[] = {
      {22050, {45}},           // halfway
      {33075, {8, 37}},        // three quarters
      {44200, {17, 16, 12}},   // a small fraction, growing
      {48000, {45}},
      {57330, {9, 7, 29}},
      {87999, {40, 5}},        // just below two frames a step
      {44100, {21, 24}},       // unity
  };
  for (const std::vector<int>& samples : sounds) {
  for (const Case& c : cases) {
    for (const bool sides : {true, false}) {
      upstream_.Close();
      for (IVoiceControl* v : voices_) v->Release();
      voices_.clear();
      CSoundBuffer* b = Create(Pcm(2, 44100, 16));
      ASSERT_NE(b, nullptr);
      upstream_.data = Bytes16(samples);
      upstream_.position = 0;
      ASSERT_EQ(Face(b)->SetFrequency(c.frequency), S_OK);
      std::vector<int> left, right, mean;
      for (ULONG n : c.reads) {
        std::vector<SHORT> l(n, -9999), r(n, -9999), m(n, -9999);
        b->GetSource()->ReadChannels(reinterpret_cast<float*>(m.data()),
                                     sides ? reinterpret_cast<float*>(l.data()) : nullptr,
                                     sides ? reinterpret_cast<float*>(r.data()) : nullptr, n);
        left.insert(left.end(), l.begin(), l.end());
        right.insert(right.end(), r.begin(), r.end());
        mean.insert(mean.end(), m.begin(), m.end());
      }
      const ULONG step = b->GetStep();
      ASSERT_EQ(step == 0x10000u, c.frequency == 44100) << c.frequency;
      ULONG phase = 0;
      for (size_t i = 0; i < left.size(); ++i, phase += step) {
        const ULONG frame = phase >> 16, f = phase & 0xFFFF;
        ASSERT_LT(frame + 1, kSourceFrames);
        auto at = [&](ULONG ch) {
          const long long s0 = samples[2 * frame + ch], s1 = samples[2 * (frame + 1) + ch];
          return static_cast<int>((static_cast<long long>(f) * s1 + static_cast<long long>(0x10000 - f) * s0) >> 16);
        };
        const int l = at(0), r = at(1);
        if (sides) {
          ASSERT_EQ(left[i], l) << c.frequency << " Hz, output " << i;
          ASSERT_EQ(right[i], r) << c.frequency << " Hz, output " << i;
        }
        ASSERT_EQ(mean[i], (l + r) / 2) << c.frequency << " Hz, output " << i << (sides ? "" : ", the mean alone")
                                        << ", sound " << &samples - sounds.data();
      }
    }
  }
  }
}

// The engine's render voices mix a 16-bit stereo buffer at unity pitch, and
// a quad, 5.1 or 7.1 one whose channels keep their own positions, straight
// from its fetch buffer: only the MMX class there, and the frames it takes
// are the ones a split read would have given, in the same order.
TEST_F(SoundBufferTest, TheFusedStereoMixIsTheSplitReadsSums) {
  struct Case {
    const char* what;
    ULONG mmx;
    USHORT channels, bits;
    ULONG frequency;  // on a 44100 voice
    bool fused;
    ULONG engineChannels = 6;
  } cases[] = {
      {"MMX class, 16-bit stereo at unity", 1, 2, 16, 44100, true},
      {"between samples", 1, 2, 16, 22050, false},
      {"x87 class", 0, 2, 16, 44100, false},
      {"8-bit stereo", 1, 2, 8, 44100, false},
      {"mono", 1, 1, 16, 44100, false},
      // Multichannel: each source channel on a voice position of its own.
      {"MMX class, 16-bit quad at unity", 1, 4, 16, 44100, true},
      {"5.1 at unity", 1, 6, 16, 44100, true},
      {"7.1 at unity on eight positions", 1, 8, 16, 44100, true, 8},
      {"7.1 folded to six", 1, 8, 16, 44100, false},
      {"5.1 between samples", 1, 6, 16, 22050, false},
      {"5.1 on the x87 class", 0, 6, 16, 44100, false},
  };
  constexpr ULONG kFrames = 11;  // a run of eight and a tail
  std::vector<int> samples;  // three reads of the widest layout
  for (int i = 0; i < 8 * 3 * static_cast<int>(kFrames); ++i) {
    samples.push_back(i % 2 ? -(i * 997 % 32768) : i * 1013 % 32768);
  }
  for (const Case& c : cases) {
    if (engine_ != nullptr) {
      upstream_.Close();
      for (IVoiceControl* v : voices_) v->Release();
      voices_.clear();
      EXPECT_EQ(engine_->Release(), 0u);
      engine_ = nullptr;
    }
    Make(96000, c.engineChannels, 0, c.mmx);
    CSoundBuffer* b = Create(Pcm(c.channels, 44100, c.bits));
    ASSERT_NE(b, nullptr) << c.what;
    ASSERT_EQ(Face(b)->SetFrequency(c.frequency), S_OK);
    PVOID found = nullptr;
    ASSERT_EQ(b->GetSource()->QueryInterface(IID_CSoundBufferSource, &found), S_OK);
    auto* source = static_cast<CSoundBufferSource*>(found);
    source->Release();
    EXPECT_EQ(source->CanMixStereo16() != FALSE, c.fused && c.channels == 2) << c.what;
    EXPECT_EQ(source->CanMixMulti16() != FALSE, c.fused && c.channels > 2) << c.what;
    if (!c.fused) continue;
    upstream_.data.clear();
    for (int v : samples) {
      const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
      upstream_.data.push_back(static_cast<UCHAR>(u & 0xFF));
      upstream_.data.push_back(static_cast<UCHAR>(u >> 8));
    }
    upstream_.position = 0;
    if (c.channels > 2) {
      // The source channel on each voice position, by layout.
      const std::vector<int> layout = c.channels == 4   ? std::vector<int>{0, 1, 2, 3}
                                      : c.channels == 6 ? std::vector<int>{0, 1, 4, 5, 2, 3}
                                                        : std::vector<int>{0, 1, 6, 7, 2, 3, 4, 5};
      const int n = c.channels;
      auto sample = [&](ULONG read, ULONG f, int p) { return samples[(read * kFrames + f) * n + layout[p]]; };
      SHORT gains[8];
      for (int p = 0; p < n; ++p) gains[p] = static_cast<SHORT>(4096 + 3000 * p);
      // Fused with position 3 left out, split, then fused again adding on
      // the odd positions only.
      std::vector<std::vector<LONG>> mixed(n, std::vector<LONG>(kFrames, 5)), again = mixed;
      LONG* planes[8] = {};
      BOOLEAN add[8] = {};
      for (int p = 0; p < n; ++p) planes[p] = p == 3 ? nullptr : mixed[p].data();
      source->MixMulti16(gains, planes, add, kFrames);
      std::vector<std::vector<SHORT>> split(n, std::vector<SHORT>(kFrames));
      PVOID ptrs[8] = {};
      for (int p = 0; p < n; ++p) ptrs[p] = split[p].data();
      source->Read(ptrs, kFrames);
      for (int p = 0; p < n; ++p) {
        planes[p] = again[p].data();
        add[p] = p % 2 == 1;
      }
      source->MixMulti16(gains, planes, add, kFrames);
      for (int p = 0; p < n; ++p) {
        for (ULONG f = 0; f < kFrames; ++f) {
          EXPECT_EQ(mixed[p][f], p == 3 ? 5 : (sample(0, f, p) * gains[p]) >> 14) << c.what << " " << p << " " << f;
          EXPECT_EQ(split[p][f], sample(1, f, p)) << c.what << " " << p << " " << f;
          EXPECT_EQ(again[p][f], (p % 2 == 1 ? 5 : 0) + ((sample(2, f, p) * gains[p]) >> 14))
              << c.what << " " << p << " " << f;
        }
      }
      continue;
    }
    // Fused, split, then fused again adding: frame f of each read is source frame f + 11 x read.
    const SHORT gains[2] = {10922, 16384};
    std::vector<LONG> left(kFrames, 5), right(kFrames, -5);
    source->MixStereo16(MixStereoQ14Plain, gains[0], gains[1], left.data(), right.data(), kFrames, FALSE);
    std::vector<SHORT> m(kFrames), l(kFrames), r(kFrames);
    source->ReadChannels(reinterpret_cast<float*>(m.data()), reinterpret_cast<float*>(l.data()),
                         reinterpret_cast<float*>(r.data()), kFrames);
    std::vector<LONG> left2(kFrames, 5), right2(kFrames, -5);
    source->MixStereo16(MixStereoQ14Sse2, gains[0], gains[1], left2.data(), right2.data(), kFrames, TRUE);
    for (ULONG f = 0; f < kFrames; ++f) {
      EXPECT_EQ(left[f], (samples[2 * f] * gains[0]) >> 14) << f;
      EXPECT_EQ(right[f], (samples[2 * f + 1] * gains[1]) >> 14) << f;
      EXPECT_EQ(l[f], samples[2 * (kFrames + f)]) << f;
      EXPECT_EQ(r[f], samples[2 * (kFrames + f) + 1]) << f;
      EXPECT_EQ(left2[f], 5 + ((samples[2 * (2 * kFrames + f)] * gains[0]) >> 14)) << f;
      EXPECT_EQ(right2[f], -5 + ((samples[2 * (2 * kFrames + f) + 1] * gains[1]) >> 14)) << f;
    }
  }
}

TEST_F(SoundBufferTest, DestructionGivesBackTheVoiceAndTheList) {
  Make();
  CSoundBuffer* b = Create(Pcm(2, 44100, 16));
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Face(b)->Run(), S_OK);
  ASSERT_EQ(SbufVoice::live.size(), 1u);
  voices_.clear();
  upstream_.watched = nullptr;
  Face(b)->Release();
  EXPECT_EQ(object_->GetVoiceCount(), 1u);  // upstream still holds it
  upstream_.Close();
  EXPECT_EQ(object_->GetVoiceCount(), 0u);
  EXPECT_EQ(object_->GetVoicesInUse(), 0u);
  EXPECT_TRUE(SbufVoice::live.empty());
}

// --- Controls ----------------------------------------------------------------------------------

TEST_F(SoundBufferTest, RunStopAndTheStatesTheyLeave) {
  Make();
  CSoundBuffer* b = Create(Pcm(2, 44100, 16));
  ASSERT_NE(b, nullptr);
  SbufVoice* voice = SbufVoice::Last();
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(Face(b)->HasSpace(0), 1);
  EXPECT_EQ(Face(b)->Service(), S_OK);
  EXPECT_EQ(voice->services, 1);
  struct Step {
    HRESULT (IVoiceControl::*op)();
    ULONG play, voiceState;
    int runs, stops;
  } steps[] = {
      {&IVoiceControl::Run, CSoundBuffer::kPlayPlaying, CSoundBuffer::kVoicePlaying, 1, 0},
      {&IVoiceControl::Run, CSoundBuffer::kPlayPlaying, CSoundBuffer::kVoicePlaying, 1, 0},  // already playing
      {&IVoiceControl::Stop, CSoundBuffer::kPlayStopped, CSoundBuffer::kVoiceSilent, 1, 1},
      {&IVoiceControl::Stop, CSoundBuffer::kPlayStopped, CSoundBuffer::kVoiceSilent, 1, 1},  // already stopped
      {&IVoiceControl::Run, CSoundBuffer::kPlayPlaying, CSoundBuffer::kVoicePlaying, 2, 1},
  };
  for (const Step& s : steps) {
    EXPECT_EQ((Face(b)->*s.op)(), S_OK);
    EXPECT_EQ(b->GetPlayState(), s.play);
    EXPECT_EQ(b->GetVoiceState(), s.voiceState);
    EXPECT_EQ(voice->runs, s.runs);
    EXPECT_EQ(voice->stops, s.stops);
  }
  EXPECT_TRUE(object_->GetRunGate()->IsOpen());
  EXPECT_EQ(Face(b)->Advance(1), E_NOTIMPL);
  EXPECT_EQ(Face(b)->Mute(), E_NOTIMPL);
  EXPECT_EQ(Face(b)->Unmute(0), E_NOTIMPL);
}

TEST_F(SoundBufferTest, FrequenciesOutsideTheRangeAreRefused) {
  Make();
  CSoundBuffer* b = Create(Pcm(1, 44100, 16));
  ASSERT_NE(b, nullptr);
  struct Case {
    ULONG hz;
    HRESULT hr;
    ULONG frequency;
  } cases[] = {{0, E_INVALIDARG, 44100}, {99, E_INVALIDARG, 44100},      {100, S_OK, 100},
               {200000, S_OK, 200000},   {200001, E_INVALIDARG, 200000}, {0xFFFFFFFF, E_INVALIDARG, 200000},
               {88200, S_OK, 88200}};
  for (const Case& c : cases) {
    EXPECT_EQ(Face(b)->SetFrequency(c.hz), c.hr) << c.hz;
    EXPECT_EQ(b->GetFrequency(), c.frequency) << c.hz;
  }
  // The step follows at the next read: 88200 on a 44100 voice.
  ReadMono(b, 32);
  EXPECT_EQ(b->GetStep(), 0x20000u);
}

TEST_F(SoundBufferTest, ChannelVolumesReachTheVoicePositionsTheyScale) {
  Make();
  struct Case {
    USHORT channels;
    LONG index;
    std::vector<std::pair<LONG, ULONG>> forwarded;
  } cases[] = {
      {7, 6, {{4, 0x1234}, {5, 0x1234}}},  // the back centre sits on both back positions
      {7, 4, {{6, 0x1234}}},
      {7, 5, {{7, 0x1234}}},
      {7, 3, {{3, 0x1234}}},
      {7, -1, {{-1, 0x1234}}},
      {6, 2, {{2, 0x1234}}},
      {6, -1, {{-1, 0x1234}}},
      {2, 1, {{1, 0x1234}}},
  };
  for (const Case& c : cases) {
    upstream_.Close();
    for (IVoiceControl* v : voices_) v->Release();
    voices_.clear();
    CSoundBuffer* b = Create(Pcm(c.channels, 48000, 16));
    ASSERT_NE(b, nullptr);
    SbufVoice* voice = SbufVoice::Last();
    voice->channelVolumes.clear();
    EXPECT_EQ(Face(b)->SetChannelVolume(static_cast<ULONG>(c.index), 0x1234), S_OK);
    EXPECT_EQ(voice->channelVolumes, c.forwarded) << c.channels << " channels, index " << c.index;
    for (ULONG i = 0; i < c.channels; ++i) {
      const bool set = c.index < 0 || static_cast<ULONG>(c.index) == i;
      EXPECT_EQ(b->GetChannelVolume(i), set ? 0x1234u : 0xFFFFu);
    }
    // A channel the buffer does not have changes nothing.
    voice->channelVolumes.clear();
    EXPECT_EQ(Face(b)->SetChannelVolume(c.channels, 1), E_INVALIDARG);
    EXPECT_TRUE(voice->channelVolumes.empty());
  }
}

TEST_F(SoundBufferTest, VolumesAndTheirReapplicationOnANewVoice) {
  Make();
  CSoundBuffer* b = Create(Pcm(7, 48000, 16));
  ASSERT_NE(b, nullptr);
  const ULONG pair[2] = {0x8000, 0x4000};
  EXPECT_EQ(Face(b)->SetVolume(pair), S_OK);
  EXPECT_EQ(SbufVoice::Last()->volume[0], 0x8000u);
  EXPECT_EQ(SbufVoice::Last()->volume[1], 0x4000u);
  EXPECT_EQ(b->GetAudibility(), ((0x8000u + 0x4000u) >> 1) * 0xFFFFu + 1);
  EXPECT_EQ(Face(b)->SetVolume(nullptr), E_POINTER);
  ASSERT_EQ(Face(b)->SetChannelVolume(6, 0x100), S_OK);
  // A new voice gets every channel again, through the 7-channel mapping.
  b->ReleaseVoice();
  VoiceInitialize init{};
  ASSERT_EQ(Face(b)->Initialize(&init), S_OK);
  const std::vector<std::pair<LONG, ULONG>> expected = {{0, 0x8000}, {1, 0x4000}, {2, 0xFFFF}, {3, 0xFFFF},
                                                        {6, 0xFFFF}, {7, 0xFFFF}, {4, 0x100},  {5, 0x100}};
  EXPECT_EQ(SbufVoice::Last()->channelVolumes, expected);
  EXPECT_EQ(Face(b)->Initialize(nullptr), E_INVALIDARG);
}

TEST_F(SoundBufferTest, PositionCountsTheSinkQueueAsFramesAt44100) {
  Make();
  struct Case {
    USHORT channels, bits;
    ULONG rate, frequency, queued, bytes;
  } cases[] = {
      {2, 16, 44100, 44100, 441, 1764}, {2, 16, 48000, 48000, 441, 1920},  // 480 frames: the sink's rate plays no part
      {1, 8, 22050, 22050, 100, 50},    {6, 24, 96000, 96000, 1000, 39168}, {1, 16, 44100, 200000, 4410, 40000},
  };
  for (const Case& c : cases) {
    upstream_.Close();
    for (IVoiceControl* v : voices_) v->Release();
    voices_.clear();
    CSoundBuffer* b = Create(Pcm(c.channels, c.rate, c.bits));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(Face(b)->SetFrequency(c.frequency), S_OK);
    SbufVoice::Last()->queued = c.queued;
    ULONG bytes = 0;
    EXPECT_EQ(Face(b)->GetQueuedFrames(&bytes), S_OK);
    EXPECT_EQ(bytes, c.bytes) << c.channels << "x" << c.bits << " at " << c.frequency;
  }
  CSoundBuffer* b = CSoundBuffer::FromVoice(voices_.back());
  // Without a voice nothing is queued; after the voice was taken the
  // answer is the fetch buffer's size and E_NOTIMPL.
  const ULONG fetchBytes = b->GetFetchBytes();
  b->TerminateVoice();
  b->ReleaseVoice();
  ULONG bytes = 1;
  EXPECT_EQ(Face(b)->GetQueuedFrames(&bytes), E_NOTIMPL);
  EXPECT_EQ(bytes, fetchBytes);
  EXPECT_EQ(Face(b)->GetQueuedFrames(nullptr), E_POINTER);
}

TEST_F(SoundBufferTest, FormatChangesOnlyWhileNotPlaying) {
  Make();
  CSoundBuffer* b = Create(Pcm(2, 44100, 16));
  ASSERT_NE(b, nullptr);
  IBufferFormat* format = nullptr;
  ASSERT_EQ(Face(b)->QueryInterface(IID_IBufferFormat, reinterpret_cast<PVOID*>(&format)), S_OK);
  format->Release();
  const WAVEFORMATEX mono22 = Pcm(1, 22050, 16);
  ASSERT_EQ(Face(b)->Run(), S_OK);
  EXPECT_EQ(format->SetFormat(&mono22), DSERR_INVALIDCALL);
  EXPECT_EQ(b->GetBufferFormat().nChannels, 2);
  EXPECT_EQ(ULONG{b->GetVoiceFormat().nSamplesPerSec}, 44100u);
  ASSERT_EQ(Face(b)->Stop(), S_OK);
  ASSERT_EQ(Face(b)->SetFrequency(30000), S_OK);
  EXPECT_EQ(format->SetFormat(&mono22), S_OK);
  EXPECT_EQ(b->GetBufferFormat().nChannels, 1);
  EXPECT_EQ(b->GetFrequency(), 22050u);
  EXPECT_EQ(ULONG{b->GetVoiceFormat().nSamplesPerSec}, 22050u);
  EXPECT_EQ(SbufVoice::live.size(), 1u);
  EXPECT_EQ(ULONG{SbufVoice::Last()->format.nSamplesPerSec}, 22050u);
  EXPECT_EQ(b->GetFetchFrames(), SoundBufferFetchFrames(22050, 96000));
  EXPECT_EQ(object_->GetVoicesInUse(), 1u);
  WAVEFORMATEX loose = mono22;
  loose.nBlockAlign = 3;
  EXPECT_EQ(format->SetFormat(&loose), E_INVALIDARG);
  EXPECT_EQ(format->SetFormat(nullptr), E_POINTER);
  EXPECT_EQ(b->GetBufferFormat().nBlockAlign, 2);
}

TEST_F(SoundBufferTest, APlayingBufferRestartsOnItsNewVoice) {
  Make();
  CSoundBuffer* b = Create(Pcm(2, 48000, 16));
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Face(b)->Run(), S_OK);
  // A speaker change rebuilds the graph: every voice goes and comes back.
  ASSERT_EQ(engine_->SetSpeakerType(6), S_OK);
  ASSERT_EQ(SbufVoice::live.size(), 1u);
  EXPECT_EQ(SbufVoice::Last()->runs, 1);
  EXPECT_EQ(b->GetPlayState(), CSoundBuffer::kPlayPlaying);
  EXPECT_EQ(b->GetVoiceState(), CSoundBuffer::kVoicePlaying);
  EXPECT_EQ(b->GetSpeakerType(), 6u);
  EXPECT_EQ(object_->GetVoicesInUse(), 1u);

  // The voice manager's own call, after the voice went away under a playing buffer.
  b->ReleaseVoice();
  EXPECT_TRUE(SbufVoice::live.empty());
  EXPECT_EQ(b->GetPlayState(), CSoundBuffer::kPlayPlaying);
  ASSERT_EQ(object_->AllocateVoice(b, 0), S_OK);
  ASSERT_EQ(SbufVoice::live.size(), 1u);
  EXPECT_EQ(SbufVoice::Last()->runs, 1);
  EXPECT_EQ(b->GetPlayState(), CSoundBuffer::kPlayPlaying);
  EXPECT_EQ(object_->GetVoicesInUse(), 1u);

  // A voice the manager took: the buffer stops and knows it was bumped.
  SbufVoice* voice = SbufVoice::Last();
  b->TerminateVoice();
  EXPECT_EQ(voice->stops, 1);
  b->ReleaseVoice();
  EXPECT_FALSE(b->IsBound());
  EXPECT_EQ(b->GetVoiceState(), CSoundBuffer::kVoiceBumped);
  EXPECT_EQ(b->GetPlayState(), CSoundBuffer::kPlayStopped);
  EXPECT_EQ(Face(b)->HasSpace(0), 0);
  // Played again, it asks for a voice of its own.
  ASSERT_EQ(Face(b)->Run(), S_OK);
  EXPECT_TRUE(b->IsBound());
  EXPECT_EQ(SbufVoice::Last()->runs, 1);
  EXPECT_EQ(b->GetVoiceState(), CSoundBuffer::kVoicePlaying);
}

TEST_F(SoundBufferTest, ReclaimingEnginesBindAtPlay) {
  Make(96000, 8, 1);
  CSoundBuffer* b = Create(Pcm(2, 48000, 16));
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->IsBound());
  EXPECT_EQ(b->GetFetchBuffer(), nullptr);
  ASSERT_EQ(Face(b)->Run(), S_OK);
  EXPECT_TRUE(b->IsBound());
  EXPECT_EQ(SbufVoice::Last()->runs, 1);
}

// --- The fetch ---------------------------------------------------------------------------------

TEST_F(SoundBufferTest, ABlockReadNeverNeedsMoreThanTheFetchBuffer) {
  const ULONG rates[] = {11025, 22050, 44100, 48000, 96000, 192000};
  const ULONG maxVoiceRates[] = {44100, 48000, 96000, 192000};
  for (ULONG maxVoiceRate : maxVoiceRates) {
    Make(maxVoiceRate);
    for (ULONG rate : rates) {
      for (ULONG frequency : {100u, rate, 200000u}) {
        upstream_.Close();
        for (IVoiceControl* v : voices_) v->Release();
        voices_.clear();
        CSoundBuffer* b = Create(Pcm(2, rate, 16));
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(ULONG{b->GetVoiceFormat().nSamplesPerSec}, rate);
        ASSERT_EQ(Face(b)->SetFrequency(frequency), S_OK);
        ASSERT_EQ(Face(b)->Run(), S_OK);
        const ULONG block = SoundBufferBlockFrames(rate);
        std::vector<float> m(block), l(block), r(block);
        upstream_.reads = upstream_.overruns = 0;
        for (int i = 0; i < 4; ++i) b->GetSource()->ReadChannels(m.data(), l.data(), r.data(), block);
        EXPECT_EQ(upstream_.overruns, 0) << rate << " Hz at " << frequency << ", max " << maxVoiceRate;
        // From a maximum voice rate of 48000 up the buffer's size is enough
        // for one fetch per block; below it a block is read in pieces.
        if (maxVoiceRate >= 48000) EXPECT_LE(upstream_.reads, 4) << rate << " Hz at " << frequency;
      }
    }
    upstream_.Close();
    for (IVoiceControl* v : voices_) v->Release();
    voices_.clear();
    EXPECT_EQ(engine_->Release(), 0u);
    engine_ = nullptr;
  }
}

TEST_F(SoundBufferTest, SixteenBitReadsAtUnityAndBetweenSamples) {
  Make();
  struct Case {
    const char* what;
    ULONG frequency;  // on a 44100 voice
    std::initializer_list<int> samples;
    std::vector<float> expected;
  } cases[] = {
      {"unity copies", 44100, {100, -200, 32767, -32768}, {100, -200, 32767, -32768}},
      {"halfway rounds toward zero", 22050, {-3, -2, 5, 6}, {-3, -2, -2, 1}},
      {"an octave up takes every second", 88200, {10, 20, 30, 40, 50, 60, 70, 80}, {10, 30, 50, 70}},
      {"a quarter step", 11025, {0, 400, 0, 0}, {0, 100, 200, 300}},
  };
  for (const Case& c : cases) {
    upstream_.Close();
    for (IVoiceControl* v : voices_) v->Release();
    voices_.clear();
    CSoundBuffer* b = Create(Pcm(1, 44100, 16));
    ASSERT_NE(b, nullptr);
    upstream_.data = Bytes16(c.samples);
    upstream_.position = 0;
    ASSERT_EQ(Face(b)->SetFrequency(c.frequency), S_OK);
    std::vector<float> out = ReadMono(b, static_cast<ULONG>(c.expected.size()));
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

TEST_F(SoundBufferTest, MultichannelInterpolationRoundsTowardZeroAndFoldsWithoutClipping) {
  Make(96000, 6);
  struct Case {
    USHORT channels;
    std::initializer_list<int> samples;  // two frames
    ULONG position;
    float expected;  // halfway between the frames
  } cases[] = {
      {4, {-3, 5, 0, 0, -2, 6, 0, 0}, 0, -2.0f},
      {4, {-3, 5, 0, 0, -2, 6, 0, 0}, 1, 5.0f},
      // Full scale everywhere: the six-channel fold-down goes past 32767.
      {8,
       {32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767},
       2,
       0.424f * 32767 + 0.369304f * 32767 + 0.20776f * 32767},
  };
  for (const Case& c : cases) {
    upstream_.Close();
    for (IVoiceControl* v : voices_) v->Release();
    voices_.clear();
    CSoundBuffer* b = Create(Pcm(c.channels, 48000, 16));
    ASSERT_NE(b, nullptr);
    upstream_.data = Bytes16(c.samples);
    upstream_.position = 0;
    ASSERT_EQ(Face(b)->SetFrequency(24000), S_OK);  // half a frame a step
    std::vector<std::vector<float>> planes(8, std::vector<float>(2, NAN));
    PVOID ptrs[8];
    for (int p = 0; p < 8; ++p) ptrs[p] = planes[p].data();
    b->GetSource()->Read(ptrs, 2);
    EXPECT_FLOAT_EQ(planes[c.position][1], c.expected) << c.channels << " channels, position " << c.position;
  }
  EXPECT_GT(0.424f * 32767 + 0.369304f * 32767 + 0.20776f * 32767, 32767.0f);
}

TEST_F(SoundBufferTest, InterpolationCarriesItsPhaseAcrossReads) {
  Make();
  CSoundBuffer* b = Create(Pcm(1, 44100, 16));
  ASSERT_NE(b, nullptr);
  // A ramp of 4 per frame at 1.5 frames a step gives 6 per output, exactly.
  std::vector<int> ramp;
  for (int i = 0; i < 400; ++i) ramp.push_back(4 * i);
  upstream_.data.clear();
  for (int s : ramp) {
    const std::vector<UCHAR> bytes = Bytes16({s});
    upstream_.data.insert(upstream_.data.end(), bytes.begin(), bytes.end());
  }
  ASSERT_EQ(Face(b)->SetFrequency(66150), S_OK);
  std::vector<float> all;
  for (int read = 0; read < 6; ++read) {
    std::vector<float> out = ReadMono(b, 32);
    all.insert(all.end(), out.begin(), out.end());
    EXPECT_LE(b->GetHeldFrames(), b->GetFetchFrames());
  }
  EXPECT_EQ(b->GetStep(), 0x18000u);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 6.0f * static_cast<float>(i)) << "output " << i;
  // Run empties the fetch buffer; the phase stays.
  ASSERT_EQ(Face(b)->Run(), S_OK);
  EXPECT_EQ(b->GetHeldFrames(), 0u);
  EXPECT_EQ(b->GetPhase(), 0u);  // 192 steps of 1.5 end on a whole frame
}

TEST_F(SoundBufferTest, EightBitAndStereoSamplesOnTheSixteenBitScale) {
  Make();
  // Mono 8-bit: unsigned with an offset of 128.
  CSoundBuffer* b = Create(Pcm(1, 44100, 8));
  ASSERT_NE(b, nullptr);
  upstream_.data = {0x80, 0xFF, 0x00, 0x81};
  std::vector<float> out = ReadMono(b, 4);
  EXPECT_EQ(out, (std::vector<float>{0, 32512, -32768, 256}));
  // Halfway between 0x00 and 0xFF: (-32768 + 32512) / 2, toward zero.
  upstream_.Close();
  voices_.back()->Release();
  voices_.clear();
  b = Create(Pcm(1, 44100, 8));
  upstream_.data = {0x00, 0xFF, 0x80, 0x80};
  upstream_.position = 0;
  ASSERT_EQ(Face(b)->SetFrequency(22050), S_OK);
  out = ReadMono(b, 2);
  EXPECT_EQ(out, (std::vector<float>{-32768, -128}));

  struct Case {
    const char* what;
    USHORT bits;
    std::vector<UCHAR> data;
    float left, right, mean;
  } cases[] = {
      {"16-bit", 16, Bytes16({100, 301}), 100.0f, 301.0f, 200.5f},
      {"8-bit", 8, {0x90, 0x70}, 4096.0f, -4096.0f, 0.0f},
      {"24-bit maximum", 24, {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F}, 32767.996f, 32767.996f, 32767.996f},
      {"24-bit minimum", 24, {0x00, 0x00, 0x80, 0x00, 0x00, 0x80}, -32768.0f, -32768.0f, -32768.0f},
      {"24-bit small", 24, {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF}, 0.5f, -1.0f, -0.25f},
      {"32-bit", 32, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF}, 1.0f, -1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    upstream_.Close();
    for (IVoiceControl* v : voices_) v->Release();
    voices_.clear();
    b = Create(Pcm(2, 44100, c.bits));
    ASSERT_NE(b, nullptr);
    upstream_.data = c.data;
    upstream_.position = 0;
    float m[2], l[2], r[2];
    b->GetSource()->ReadChannels(m, l, r, 1);
    EXPECT_FLOAT_EQ(l[0], c.left) << c.what;
    EXPECT_FLOAT_EQ(r[0], c.right) << c.what;
    EXPECT_FLOAT_EQ(m[0], c.mean) << c.what;
  }
}

TEST_F(SoundBufferTest, MultichannelSourcesLandOnTheVoicePositions) {
  struct Case {
    const char* what;
    USHORT channels, bits;
    ULONG maxChannels;
    std::vector<float> positions;  // NaN: not written
  } cases[] = {
      {"quad", 4, 16, 8, {100, 200, 300, 400, NAN, NAN, NAN, NAN}},
      {"5.1", 6, 16, 8, {100, 200, 500, 600, 300, 400, NAN, NAN}},
      {"7.1", 8, 16, 8, {100, 200, 700, 800, 300, 400, 500, 600}},
      {"seven on eight", 7, 16, 8, {100, 200, 500, 600, 300, 400, 700, 700}},
      {"7.1 folded to six",
       8,
       16,
       6,
       {100, 200, 0.424f * 700 + 0.369304f * 500 + 0.20776f * 600, 0.424f * 800 + 0.369304f * 600 + 0.20776f * 500, 300,
        400, NAN, NAN}},
      {"seven folded to six",
       7,
       16,
       6,
       {100, 200, 0.424f * 500 + 0.577064f * 700, 0.424f * 600 + 0.577064f * 700, 300, 400, NAN, NAN}},
      {"5.1 of 24 bits", 6, 24, 8, {100, 200, 500, 600, 300, 400, NAN, NAN}},
      {"5.1 of 32 bits", 6, 32, 8, {100, 200, 500, 600, 300, 400, NAN, NAN}},
      {"five channels have no path", 5, 16, 8, {NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN}},
  };
  for (const Case& c : cases) {
    Make(96000, c.maxChannels);
    CSoundBuffer* b = Create(Pcm(c.channels, 48000, c.bits));
    ASSERT_NE(b, nullptr) << c.what;
    // Source channel k holds (k + 1) * 100 in every frame.
    upstream_.data.clear();
    upstream_.position = 0;
    for (int frame = 0; frame < 600; ++frame) {
      for (int k = 0; k < c.channels; ++k) {
        const LONG v = (k + 1) * 100;
        if (c.bits == 16) {
          const std::vector<UCHAR> bytes = Bytes16({v});
          upstream_.data.insert(upstream_.data.end(), bytes.begin(), bytes.end());
        } else if (c.bits == 24) {
          const LONG x = v * 256;
          for (int i = 0; i < 3; ++i) upstream_.data.push_back(static_cast<UCHAR>(x >> (8 * i)));
        } else {
          const LONG x = v * 65536;
          for (int i = 0; i < 4; ++i) upstream_.data.push_back(static_cast<UCHAR>(x >> (8 * i)));
        }
      }
    }
    // Interpolated reads of a constant give the constant.
    ASSERT_EQ(Face(b)->SetFrequency(47000), S_OK);
    std::vector<std::vector<float>> planes(8, std::vector<float>(64, NAN));
    PVOID ptrs[8];
    for (int p = 0; p < 8; ++p) ptrs[p] = planes[p].data();
    const int readsBefore = upstream_.reads;
    b->GetSource()->Read(ptrs, 64);
    for (int p = 0; p < 8; ++p) {
      for (int i = 0; i < 64; i += 21) {
        if (std::isnan(c.positions[p])) {
          EXPECT_TRUE(std::isnan(planes[p][i])) << c.what << " position " << p;
        } else {
          EXPECT_NEAR(planes[p][i], c.positions[p], 1e-3) << c.what << " position " << p << " frame " << i;
        }
      }
    }
    if (c.channels == 5) EXPECT_EQ(upstream_.reads, readsBefore) << c.what;
    upstream_.Close();
    for (IVoiceControl* v : voices_) v->Release();
    voices_.clear();
    EXPECT_EQ(engine_->Release(), 0u);
    engine_ = nullptr;
  }
}

TEST_F(SoundBufferTest, TheIntegerClassSendsMultichannelSourcesAtItsOwnScale) {
  // With the control panel's reverb every buffer sends; the integer class
  // sums a 16-bit source's positions in 32 bits by the voice's channel
  // count (the LFE left out) and halves the sum (quarters it for eight
  // channels), saturating; the float class scales by 0.5 (four channels)
  // or 0.25. Source channel k holds (k + 1) x `unit`.
  struct Case {
    USHORT channels;
    LONG unit;
    float integer, floating;
  } cases[] = {
      {4, 100, (100 + 200 + 300 + 400) / 2, (100 + 200 + 300 + 400) * 0.5f},
      {6, 100, (100 + 200 + 500 + 600 + 300) / 2, (100 + 200 + 500 + 600 + 300) * 0.25f},
      {8, 100, (100 + 200 + 700 + 800 + 300 + 500 + 600) / 4, (100 + 200 + 700 + 800 + 300 + 500 + 600) * 0.25f},
      {6, 4000, 32767, (4000 + 8000 + 20000 + 24000 + 12000) * 0.25f},
  };
  for (ULONG mmx : {1u, 0u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (mmx ? "integer" : "float") << ", " << c.channels << " channels of "
                                        << c.unit);
      Make(96000, 8, 0, mmx);
      IReverbControl* reverb = nullptr;
      ASSERT_EQ(engine_->QueryInterface(IID_IReverbControl, reinterpret_cast<PVOID*>(&reverb)), S_OK);
      I3DL2_LISTENERPROPERTIES room = {{-1000, 0, 0.0f, 1.0f, 1.0f, -10000, 0.0f, 0, 0.01f}, 100.0f, 100.0f, 5000.0f};
      EXPECT_EQ(reverb->SetListenerProperties(&room, 2), S_OK);
      reverb->Release();
      CSoundBuffer* b = Create(Pcm(c.channels, 48000, 16));
      ASSERT_NE(b, nullptr);
      ASSERT_NE(b->Get3dVoice(), nullptr) << "the buffer sends to the room";
      upstream_.data.clear();
      upstream_.position = 0;
      for (int frame = 0; frame < 600; ++frame) {
        for (int k = 0; k < c.channels; ++k) {
          const std::vector<UCHAR> bytes = Bytes16({static_cast<int>((k + 1) * c.unit)});
          upstream_.data.insert(upstream_.data.end(), bytes.begin(), bytes.end());
        }
      }
      std::vector<std::vector<float>> planes(8, std::vector<float>(64, 0.0f));  // room for either sample width
      PVOID ptrs[8];
      for (int p = 0; p < 8; ++p) ptrs[p] = planes[p].data();
      b->GetSource()->Read(ptrs, 64);
      const VOID* send = b->Get3dVoice()->GetSend();
      ASSERT_NE(send, nullptr);
      const float first = mmx ? float(static_cast<const SHORT*>(send)[10]) : static_cast<const float*>(send)[10];
      EXPECT_FLOAT_EQ(first, mmx ? c.integer : c.floating);
      upstream_.Close();
      for (IVoiceControl* v : voices_) v->Release();
      voices_.clear();
      EXPECT_EQ(engine_->Release(), 0u);
      engine_ = nullptr;
    }
  }
}

// The buffer's controls against graph rebuilds (speaker-type changes), which
// give every render voice back under the engine's configuration lock: over
// the scheduler's seeds, no control reaches a voice while it goes.
struct ControlRace {
  ISoundEngine* engine = nullptr;
  IVoiceControl* buffer = nullptr;
};

VOID Rebuild(PVOID context) {
  auto* r = static_cast<ControlRace*>(context);
  for (ULONG type : {6u, 2u, 7u, 2u}) EXPECT_EQ(r->engine->SetSpeakerType(type), S_OK);
}

VOID Control(PVOID context) {
  auto* r = static_cast<ControlRace*>(context);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r->buffer->Run(), S_OK);
    const ULONG lr[2] = {0x8000, 0x4000};
    r->buffer->SetVolume(lr);
    r->buffer->SetChannelVolume(1, 0x2000);
    r->buffer->SetFrequency(44100 + ULONG(i));
    ULONG queued = 0;
    r->buffer->GetQueuedFrames(&queued);
    r->buffer->Stop();
  }
}

TEST(SoundBufferRace, ControlsAgainstGraphRebuildsOverSeeds) {
  const PFN_NEW_RENDER_VOICE voice = SbufVoice::New;
  auto voiceSeam = g_RenderVoiceSeam.Install(&voice);
  SbufVoice::yieldInCalls = true;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    plat::MachineConfig config;
    config.seed = seed;
    plat::Machine machine(config);
    engine_fakes::StreamHost host;
    SbufUpstream upstream;
    ControlRace r;
    CpuInfo cpu = engine_fakes::ModelCpu(0, 0, 0);
    ASSERT_EQ(CreateSoundEngine(&r.engine, &host, nullptr, &cpu), S_OK);
    ASSERT_EQ(r.engine->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30), S_OK);
    ASSERT_EQ(r.engine->Init(48000, 2), S_OK);
    const WAVEFORMATEX f = Pcm(2, 48000, 16);
    ASSERT_EQ(r.engine->CreateVoice(&r.buffer, &upstream, &f, 0, 0, nullptr), S_OK);
    HANDLE threads[2] = {};
    PsCreateSystemThread(&threads[0], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Rebuild, &r);
    PsCreateSystemThread(&threads[1], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Control, &r);
    for (HANDLE h : threads) {
      PVOID thread = nullptr;
      ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
      ZwClose(h);
      KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(thread);
    }
    r.buffer->Release();
    upstream.Close();
    EXPECT_EQ(r.engine->Release(), 0u);
    EXPECT_TRUE(SbufVoice::live.empty());
    EXPECT_TRUE(machine.Shutdown().empty());
    if (HasFailure()) break;
  }
  SbufVoice::yieldInCalls = false;
}

}  // namespace
