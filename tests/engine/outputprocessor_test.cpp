// The output processor: what the speaker type makes of the output, the block
// sizes per device rate, the ring wrap, both writer variants as the engine's
// processor picks them, the peak levels, Init's failures, the chain's branch
// choices with fake modules in the list's rows, the direct source, the
// high-rate bus, and PCM through the default chain on every speaker type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conversions.h"
#include "engine_fakes.h"
#include "faults.h"
#include "machine.h"
#include "outputprocessor.h"
#include "soundengine.h"
#include "speakerremapper.h"

namespace {

using engine_fakes::ModelCpu;
using engine_fakes::NodeBase;
using engine_fakes::NullHost;

// The main bus: 128 interleaved float frames, channel j of frame i from `value`.
class FakeBus : public NodeBase {
 public:
  NTSTATUS ReadInt6(PVOID buffer, ULONG bytes, ULONG* count) override { return Fill(6, buffer, bytes, count); }
  NTSTATUS ReadInt8(PVOID buffer, ULONG bytes, ULONG* count) override { return Fill(8, buffer, bytes, count); }

  std::function<float(ULONG channel, ULONG frame)> value = [](ULONG j, ULONG) { return 100.0f * (j + 1); };
  NTSTATUS status = STATUS_SUCCESS;
  ULONG lastSlotChannels = 0, lastBytes = 0, lastCount = 99;
  ULONG blocks = 0;

 private:
  NTSTATUS Fill(ULONG channels, PVOID buffer, ULONG bytes, ULONG* count) {
    lastSlotChannels = channels;
    lastBytes = bytes;
    lastCount = *count;
    if (status != STATUS_SUCCESS) return status;
    float* out = static_cast<float*>(buffer);
    for (ULONG i = 0; i < 128; ++i) {
      for (ULONG j = 0; j < channels; ++j) out[i * channels + j] = value(j, blocks * 128 + i);
    }
    ++blocks;
    *count = 0;
    return STATUS_SUCCESS;
  }
};

// A node that adds `level` times the pair number + 1 into each pair it is asked for.
class AddingNode : public NodeBase {
 public:
  NTSTATUS ReadFloat2(float* a, float* b, ULONG* f, ULONG frames, ULONG) override {
    calls.push_back(2);
    this->frames = frames;
    Add(a, b, f, frames, 1);
    return STATUS_SUCCESS;
  }
  NTSTATUS ReadFloat4(float* a0, float* a1, ULONG* af, float* b0, float* b1, ULONG* bf, ULONG frames,
                      ULONG) override {
    calls.push_back(4);
    Add(a0, a1, af, frames, 1);
    Add(b0, b1, bf, frames, 2);
    return STATUS_SUCCESS;
  }
  NTSTATUS ReadFloat6(float* a0, float* a1, ULONG* af, float* b0, float* b1, ULONG* bf, float* c0, float* c1,
                      ULONG* cf, ULONG frames, ULONG) override {
    calls.push_back(6);
    Add(a0, a1, af, frames, 1);
    Add(b0, b1, bf, frames, 2);
    Add(c0, c1, cf, frames, 3);
    return STATUS_SUCCESS;
  }
  NTSTATUS ReadFloat8(float* a0, float* a1, ULONG* af, float* b0, float* b1, ULONG* bf, float* c0, float* c1,
                      ULONG* cf, float* d0, float* d1, ULONG* df, ULONG frames, ULONG) override {
    calls.push_back(8);
    Add(a0, a1, af, frames, 1);
    Add(b0, b1, bf, frames, 2);
    Add(c0, c1, cf, frames, 3);
    Add(d0, d1, df, frames, 4);
    return STATUS_SUCCESS;
  }
  float level = 1.0f;
  std::vector<int> calls;
  ULONG frames = 0;
  std::vector<ULONG> flagsSeen;

 private:
  void Add(float* p0, float* p1, ULONG* flag, ULONG frames, ULONG pair) {
    flagsSeen.push_back(*flag);
    for (ULONG i = 0; i < frames; ++i) {
      p0[i] = (*flag ? p0[i] : 0.0f) + level * float(pair);
      p1[i] = (*flag ? p1[i] : 0.0f) + level * float(pair);
    }
    *flag = 1;
  }
};

class FakeConsumer : public INodeControl {
 public:
  HRESULT QueryInterface(REFIID, PVOID*) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT Run() override { log += "run "; return 0x11; }
  HRESULT Stop() override { log += "stop "; return 0x12; }
  HRESULT Service() override { log += "service "; return 0x13; }
  HRESULT SetFrequency(ULONG) override { return E_NOTIMPL; }
  HRESULT SetVolume(const ULONG*) override { return E_NOTIMPL; }
  HRESULT GetQueuedFrames(ULONG* frames) override { *frames = 77; return 0x14; }
  HRESULT Advance(ULONG frames) override { log += "advance " + std::to_string(frames) + " "; return 0x15; }
  HRESULT Mute() override { return E_NOTIMPL; }
  HRESULT Unmute(ULONG) override { return E_NOTIMPL; }
  HRESULT HasSpace(ULONG) override { return 0x16; }
  LONG refs = 0;
  std::string log;
};

// --- Module rows with fakes that record what the chain asks of them -----------------

struct ModuleLog {
  std::string calls;
  int created = 0, destroyed = 0;
  int failCreateAt = 0;  // the nth create of a rate-stage or dither object fails
  int rateCreates = 0;
  std::vector<float> gains;
  float target = 0;
  bool eventClearDuringShift = false;
  EngineEventArray* events = nullptr;
};
ModuleLog* g_log = nullptr;

// One fake for every kind: what the chain asks of it goes into the log.
class FakeModule final : public IOutputModule {
 public:
  explicit FakeModule(OutputModuleKind kind) : kind_(kind) { ++g_log->created; }
  ~FakeModule() override { ++g_log->destroyed; }

  ULONG Process(float* const* in, float* const* out, ULONG frames) override {
    switch (kind_) {
      case kOutputModuleRemapper: g_log->calls += "remap "; break;
      case kOutputModuleEqualizer: g_log->calls += "eq "; break;
      case kOutputModulePitchShifter:
        g_log->calls += "shift ";
        g_log->eventClearDuringShift = KeReadStateEvent(g_log->events->Events[1]) == 0;
        break;
      case kOutputModuleBassManager: g_log->calls += "bass "; break;
      case kOutputModuleUpsampler:
        for (ULONG i = 0; i < 512; ++i) out[0][i] = in[0][i / 4];
        return 512;
      case kOutputModuleDecimator: {
        // Every sixth sample, the phase carried from block to block.
        ULONG n = 0;
        for (ULONG i = 0; i < frames; ++i) {
          if (phase_++ % 6 == 0) out[0][n++] = in[0][i];
        }
        return n;
      }
      case kOutputModuleDither: g_log->calls += "dither "; break;
      case kOutputModuleConditioner: g_log->calls += "condition " + std::to_string(frames) + " "; break;
      case kOutputModuleRoomVirtualizer: g_log->calls += "room "; break;
      default: break;
    }
    return frames;
  }
  VOID Apply(const OutputModuleSetting& s) override {
    switch (s.what) {
      case kOutputSettingChannelAzimuth:
        g_log->calls += "azimuth " + std::to_string(s.index) + ":" + std::to_string(int(s.azimuth)) + " ";
        break;
      case kOutputSettingResetMeters: g_log->calls += "meters "; break;
      case kOutputSettingSemitones: g_log->calls += "semitones " + std::to_string(s.value) + " "; break;
      case kOutputSettingWeightingFilter: g_log->calls += "weighting " + std::to_string(s.rate) + " "; break;
      case kOutputSettingLeveller: g_log->calls += "leveller " + std::to_string(s.value) + " "; break;
      case kOutputSettingChannelGains: g_log->gains.assign(s.gains, s.gains + 8); break;
      case kOutputSettingTargetLevel: g_log->target = s.level; break;
      default: break;
    }
  }

 private:
  OutputModuleKind kind_;
  int phase_ = 0;
};

template <OutputModuleKind K>
IOutputModule* MakeFake(const OutputModuleSetup&) {
  return new FakeModule(K);
}
template <OutputModuleKind K>
IOutputModule* MakeRateFake(const OutputModuleSetup&) {
  if (++g_log->rateCreates == g_log->failCreateAt) return nullptr;
  return new FakeModule(K);
}
IOutputModule* MakeNothing(const OutputModuleSetup&) { return nullptr; }

// Every kind but the convolver (it needs a coefficient table).
std::vector<OutputModuleRow> FakeRows() {
  return {
      {kOutputModuleRemapper, MakeFake<kOutputModuleRemapper>},
      {kOutputModuleEqualizer, MakeFake<kOutputModuleEqualizer>},
      {kOutputModulePitchShifter, MakeFake<kOutputModulePitchShifter>},
      {kOutputModuleBassManager, MakeFake<kOutputModuleBassManager>},
      {kOutputModuleUpsampler, MakeRateFake<kOutputModuleUpsampler>},
      {kOutputModuleDecimator, MakeRateFake<kOutputModuleDecimator>},
      {kOutputModuleDither, MakeRateFake<kOutputModuleDither>},
      {kOutputModuleConditioner, MakeFake<kOutputModuleConditioner>},
      {kOutputModuleRoomVirtualizer,
       [](const OutputModuleSetup& setup) -> IOutputModule* {
         g_log->calls += "room mode " + std::to_string(setup.mode) + " ";
         return new FakeModule(kOutputModuleRoomVirtualizer);
       }},
  };
}

// The rows without those of `kinds`.
std::vector<OutputModuleRow> Without(std::vector<OutputModuleRow> rows, std::initializer_list<OutputModuleKind> kinds) {
  std::erase_if(rows, [&](const OutputModuleRow& row) { return std::find(kinds.begin(), kinds.end(), row.kind) != kinds.end(); });
  return rows;
}

CpuInfo Cpu(ULONG sse) { return ModelCpu(1, sse, sse); }

struct Ring {
  explicit Ring(ULONG bytes) : data(bytes, 0xAB) {}
  std::vector<UCHAR> data;
  ULONG pos = 0;
  SHORT Short(ULONG index) const {
    SHORT v;
    std::memcpy(&v, data.data() + 2 * index, 2);
    return v;
  }
};

class OutputProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log_;
    UseNoModules();
    MakeEngine(1);
  }
  void TearDown() override {
    DestroyProcessor();
    if (iface_ != nullptr) EXPECT_EQ(iface_->Release(), 0u);
    modules_.Restore();
    EXPECT_EQ(log_.created, log_.destroyed);
    g_log = nullptr;
    std::vector<std::string> problems = machine_.Shutdown();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  void MakeEngine(ULONG sse) {
    if (iface_ != nullptr) iface_->Release();
    CpuInfo cpu = Cpu(sse);
    ASSERT_EQ(CreateSoundEngine(&iface_, &host_, nullptr, &cpu), S_OK);
    engine_ = static_cast<CSoundEngine*>(iface_);
    params_ = engine_->GetParams();
    log_.events = engine_->GetEventArray();
  }
  void UseNoModules() {
    const OutputModuleSlots none = {};
    modules_ = g_OutputModuleSeam.Install(&none);
  }
  void UseFakeModules() { UseRows(FakeRows()); }
  // The rows stay with the fixture while processors may read them.
  void UseRows(std::vector<OutputModuleRow> rows) {
    rows_ = std::move(rows);
    const OutputModuleSlots slots = {rows_.data(), rows_.size()};
    modules_ = g_OutputModuleSeam.Install(&slots);
  }
  HRESULT Make(ULONG type, ULONG mix = 8, ULONG outputRate = 48000) {
    DestroyProcessor();
    params_->speakerType = static_cast<LONG>(type);
    processor_ = new COutputProcessor();
    return processor_->Init(engine_, &bus_, type, outputRate == 44100 ? 44100 : 48000, outputRate, mix);
  }
  void DestroyProcessor() {
    delete processor_;
    processor_ = nullptr;
  }
  ULONG FrameBytes() const {
    return processor_->GetOutputChannels() * (processor_->GetSampleFormat() == 0 ? 2 : 4);
  }
  // One block into a fresh ring that holds exactly it (at 16 bits).
  std::vector<SHORT> RenderOne() {
    Ring ring(512 * 8 * 2);
    EXPECT_EQ(processor_->Render(ring.data.data(), ring.data.size(), &ring.pos), STATUS_SUCCESS);
    const ULONG samples = processor_->GetLastOutputFrames() * processor_->GetOutputChannels();
    std::vector<SHORT> out(samples);
    std::memcpy(out.data(), ring.data.data(), samples * 2);
    return out;
  }

  plat::Machine machine_;
  NullHost host_;
  ISoundEngine* iface_ = nullptr;
  CSoundEngine* engine_ = nullptr;
  CEngineParams* params_ = nullptr;
  FakeBus bus_;
  COutputProcessor* processor_ = nullptr;
  ModuleLog log_;
  plat::SeamRestorer<OutputModuleSlots> modules_;
  std::vector<OutputModuleRow> rows_;
};

TEST_F(OutputProcessorTest, SpeakerTypeTableGivesChannelsAndBassLayout) {
  struct Case {
    ULONG type, outputs, bassLayout;
    bool lfe;
    ULONG treatedAs;
  };
  const Case cases[] = {
      {1, 2, 2, false, 1}, {2, 2, 2, false, 4}, {4, 2, 2, false, 4}, {3, 4, 4, false, 3}, {5, 4, 4, false, 5},
      {6, 6, 5, true, 6},  {7, 8, 7, true, 7},  {19, 6, 4, true, 19}, {20, 6, 2, true, 20},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Make(c.type), S_OK) << c.type;
    EXPECT_EQ(processor_->GetOutputChannels(), c.outputs) << c.type;
    EXPECT_EQ(processor_->GetBassLayout(), c.bassLayout) << c.type;
    EXPECT_EQ(processor_->GetLfeOutput() != 0, c.lfe) << c.type;
    EXPECT_EQ(processor_->GetSpeakerType(), c.treatedAs) << c.type;
  }
  for (ULONG bad : {0u, 8u, 18u, 21u}) {
    SpeakerLayout layout;
    EXPECT_FALSE(GetSpeakerLayout(bad, &layout)) << bad;
    EXPECT_EQ(Make(bad), E_INVALIDARG) << bad;
  }
  EXPECT_EQ(Make(7, 4), E_INVALIDARG);  // the bus delivers 6- or 8-channel frames only
}

TEST_F(OutputProcessorTest, BlockSizesPerDeviceRate) {
  UseFakeModules();
  struct Case {
    ULONG rate;
    std::vector<ULONG> frames;  // over consecutive blocks
  };
  const Case cases[] = {
      {44100, {128, 128}}, {48000, {128, 128}}, {96000, {256, 256}}, {192000, {512, 512}},
      {8000, {22, 21, 21, 22, 21, 21}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Make(1, 8, c.rate), S_OK);
    Ring ring(1 << 16);
    for (ULONG n : c.frames) {
      const ULONG before = ring.pos;
      ASSERT_EQ(processor_->Render(ring.data.data(), ring.data.size(), &ring.pos), STATUS_SUCCESS);
      EXPECT_EQ(processor_->GetLastOutputFrames(), n) << c.rate;
      EXPECT_EQ(ring.pos - before, n * 4) << c.rate;
      EXPECT_NE(log_.calls.find("condition " + std::to_string(n) + " "), std::string::npos) << c.rate;
    }
    EXPECT_EQ(bus_.lastSlotChannels, 8u);
    EXPECT_EQ(bus_.lastBytes, 8u * 512);
    EXPECT_EQ(bus_.lastCount, 0u);
    log_.calls.clear();
  }
  // At 96 kHz the output is the half-band interpolation of the block: DC
  // comes through on both phases once the filter has filled.
  UseNoModules();
  ASSERT_EQ(Make(7, 8, 96000), S_OK);
  for (int block = 0; block < 2; ++block) {
    std::vector<SHORT> out = RenderOne();
    ASSERT_EQ(out.size(), 256u * 8);
    if (block == 1) {
      EXPECT_EQ(out[200 * 8 + 0], 100);  // front left: 100 * 1.000288 rounds to 100
      EXPECT_EQ(out[201 * 8 + 2], 500);  // centre
    }
  }
}

TEST_F(OutputProcessorTest, MissingRateModulesGiveSilenceAtTheDeviceRate) {
  UseNoModules();
  for (ULONG rate : {192000u, 8000u}) {
    ASSERT_EQ(Make(1, 8, rate), S_OK);
    EXPECT_EQ(processor_->CountRateStageObjects(), 0u);
    std::vector<SHORT> out = RenderOne();
    EXPECT_EQ(out.size(), (rate == 8000 ? 21u : 512u) * 2) << rate;
    for (SHORT s : out) ASSERT_EQ(s, 0) << rate;
  }
}

TEST_F(OutputProcessorTest, RingWrapAtAndAcrossTheEnd) {
  ASSERT_EQ(Make(7), S_OK);  // 8 channels, 16 bytes a frame
  bus_.value = [](ULONG j, ULONG i) { return float(1000 * j + i); };
  const ULONG fb = 16;
  struct Case {
    ULONG ringFrames, startFrame;
    ULONG endPos;  // bytes
  };
  const Case cases[] = {
      {128, 0, 0},             // the block is the ring
      {384, 256, 0},           // ends exactly at the end
      {200, 100, 28 * fb},     // 100 frames to the end, 28 from the base
      {300, 299, 127 * fb},    // one frame before the end
  };
  for (const Case& c : cases) {
    bus_.blocks = 0;
    Ring ring(c.ringFrames * fb);
    ring.pos = c.startFrame * fb;
    ASSERT_EQ(processor_->Render(ring.data.data(), ring.data.size(), &ring.pos), STATUS_SUCCESS);
    EXPECT_EQ(ring.pos, c.endPos) << c.ringFrames << " " << c.startFrame;
    for (ULONG i = 0; i < 128; ++i) {
      const ULONG frame = (c.startFrame + i) % c.ringFrames;
      // Position 0 is front left (bus channel 0), position 2 the centre (channel 4).
      EXPECT_EQ(ring.Short(frame * 8 + 0), SHORT(i)) << c.ringFrames << " frame " << i;
      EXPECT_EQ(ring.Short(frame * 8 + 2), SHORT(4000 + i)) << c.ringFrames << " frame " << i;
    }
    // Frames the block does not reach are untouched.
    for (ULONG f = 0; f < c.ringFrames; ++f) {
      const bool written = (f + c.ringFrames - c.startFrame) % c.ringFrames < 128;
      if (!written) EXPECT_EQ(ring.data[f * fb], 0xAB) << f;
    }
  }
}

TEST_F(OutputProcessorTest, RenderRefusesARingItCannotWriteAndKeepsBusErrors) {
  ASSERT_EQ(Make(4), S_OK);
  Ring ring(512);
  ring.pos = 512;
  EXPECT_EQ(processor_->Render(ring.data.data(), 512, &ring.pos), STATUS_INVALID_PARAMETER);
  ring.pos = 0;
  EXPECT_EQ(processor_->Render(nullptr, 512, &ring.pos), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(processor_->Render(ring.data.data(), 2, &ring.pos), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bus_.blocks, 0u);

  bus_.status = STATUS_INSUFFICIENT_RESOURCES;
  ring.pos = 64;
  EXPECT_EQ(processor_->ReadInt2(ring.data.data(), 512, &ring.pos), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ring.pos, 64u);
  for (UCHAR byte : ring.data) ASSERT_EQ(byte, 0xAB);
}

TEST_F(OutputProcessorTest, TheEnginesProcessorPicksTheWriterVariant) {
  bus_.value = [](ULONG j, ULONG) { return j == 0 ? 32766.5f : -0.5f; };
  struct Case {
    ULONG sse;
    SHORT left, right;
  };
  const Case cases[] = {{0, 32767, -1}, {1, 32766, 0}};
  for (const Case& c : cases) {
    DestroyProcessor();
    MakeEngine(c.sse);
    ASSERT_EQ(Make(7), S_OK);
    EXPECT_EQ(processor_->UsesSse() != 0, c.sse != 0);
    std::vector<SHORT> out = RenderOne();
    EXPECT_EQ(out[0], c.left) << c.sse;
    EXPECT_EQ(out[1], c.right) << c.sse;
    EXPECT_EQ(out[8 * 127], c.left) << c.sse;
  }
}

TEST_F(OutputProcessorTest, SampleFormatIsTakenAtInit) {
  struct Case {
    LONG format;
    ULONG frameBytes;
    uint32_t word;  // front left 1.0
  };
  const Case cases[] = {{2, 32, 65536}, {3, 32, 256}, {5, 32, 0x38000000}};  // 2^-15 as a float
  bus_.value = [](ULONG j, ULONG) { return j == 0 ? 1.0f : 0.0f; };
  for (const Case& c : cases) {
    params_->sampleFormat = c.format;
    ASSERT_EQ(Make(7), S_OK);
    params_->sampleFormat = 0;  // later changes wait for the next Init
    Ring ring(128 * 32);
    ASSERT_EQ(processor_->Render(ring.data.data(), ring.data.size(), &ring.pos), STATUS_SUCCESS);
    EXPECT_EQ(FrameBytes(), c.frameBytes);
    EXPECT_EQ(ring.pos, 0u);
    uint32_t word;
    std::memcpy(&word, ring.data.data() + 32 * 5, 4);
    EXPECT_EQ(word, c.word) << c.format;
  }
  // An unknown code writes nothing but still moves on by four bytes a sample.
  params_->sampleFormat = 4;
  ASSERT_EQ(Make(4), S_OK);
  Ring ring(4096);
  ASSERT_EQ(processor_->Render(ring.data.data(), ring.data.size(), &ring.pos), STATUS_SUCCESS);
  EXPECT_EQ(ring.pos, 128u * 8);
  for (UCHAR byte : ring.data) ASSERT_EQ(byte, 0xAB);
}

TEST_F(OutputProcessorTest, PeakLevelsSitAtFixedPlaces) {
  for (ULONG p = 0; p < 8; ++p) params_->outputPeak[p] = SHORT(10 * (p + 1));  // plane order
  struct Case {
    ULONG type;
    std::vector<SHORT> peaks;
  };
  const Case cases[] = {
      {1, {10, 20, -1, -1, -1, -1, -1, -1}},
      {3, {10, 20, 0, 0, 30, 40, -1, -1}},
      {6, {10, 20, 50, 60, 30, 40, -1, -1}},
      {7, {10, 20, 50, 60, 30, 40, 70, 80}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Make(c.type), S_OK);
    std::vector<SHORT> peaks(8, -1);
    const ULONG n = processor_->GetOutputChannels();
    EXPECT_EQ(processor_->GetOutputPeakLevels(peaks.data(), n), S_OK);
    EXPECT_EQ(peaks, c.peaks) << c.type;
    std::vector<SHORT> untouched(8, -1);
    for (ULONG wrong : {0u, n - 1, n + 1}) {
      EXPECT_EQ(processor_->GetOutputPeakLevels(untouched.data(), wrong), E_INVALIDARG) << c.type << " " << wrong;
      EXPECT_EQ(untouched, std::vector<SHORT>(8, -1));
    }
  }
}

TEST_F(OutputProcessorTest, InitFailsOnlyForTheBufferBlockAndRateObjects) {
  // The buffer block is Init's first allocation.
  processor_ = new COutputProcessor();
  machine_.faults().FailNth(plat::FaultKind::Pool, 1);
  EXPECT_EQ(processor_->Init(engine_, &bus_, 7, 48000, 48000, 8), E_OUTOFMEMORY);
  EXPECT_FALSE(processor_->HasBufferBlock());
  EXPECT_EQ(bus_.partner, nullptr);  // it stops before connecting to the bus
  DestroyProcessor();

  // Every rate-stage or dither object that cannot be made fails Init; the
  // objects made before it and the buffer block are gone, and destroying the
  // processor afterwards frees nothing twice.
  UseFakeModules();
  params_->dither = 1;
  struct Case {
    ULONG type, rate;
    int failAt;
  };
  const Case cases[] = {
      {7, 192000, 1}, {7, 192000, 8},   // upsamplers
      {6, 8000, 3},                     // decimators
      {6, 8000, 7}, {7, 48000, 5},      // ditherers, after the decimators or alone
  };
  for (const Case& c : cases) {
    log_.rateCreates = 0;
    log_.failCreateAt = c.failAt;
    const int destroyedBefore = log_.destroyed;
    EXPECT_EQ(Make(c.type, 8, c.rate), E_OUTOFMEMORY) << c.rate << " " << c.failAt;
    EXPECT_FALSE(processor_->HasBufferBlock());
    EXPECT_EQ(processor_->CountRateStageObjects(), 0u);
    EXPECT_EQ(log_.destroyed - destroyedBefore, c.failAt - 1) << "the rate objects made before the failure";
    DestroyProcessor();
  }
  log_.failCreateAt = 0;
  log_.rateCreates = 0;
  ASSERT_EQ(Make(6, 8, 8000), S_OK);
  EXPECT_EQ(processor_->CountRateStageObjects(), 12u);  // a decimator and a ditherer per channel

  // The optional modules may all be missing: Init still succeeds.
  std::vector<OutputModuleRow> failing = FakeRows();
  for (OutputModuleRow& row : failing) {
    if (row.kind == kOutputModuleEqualizer || row.kind == kOutputModuleBassManager) row.Create = MakeNothing;
  }
  UseRows(failing);
  ASSERT_EQ(Make(7), S_OK);
  EXPECT_FALSE(processor_->HasEqualizer());
  EXPECT_FALSE(processor_->HasBassManager());
  EXPECT_TRUE(processor_->HasConditioner());
  EXPECT_EQ(RenderOne().size(), 128u * 8);
}

// A row without a Create is a missing module, as no row is: the chain leaves
// the step out, and a rate stage without its row does not fail Init.
TEST_F(OutputProcessorTest, ARowWithoutCreateIsAMissingModule) {
  const struct {
    OutputModuleKind kind;
    ULONG rate;
  } cases[] = {{kOutputModuleEqualizer, 48000}, {kOutputModuleUpsampler, 192000}, {kOutputModuleDecimator, 8000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<OutputModuleRow> rows = FakeRows();
    for (OutputModuleRow& row : rows) {
      if (row.kind == c.kind) row.Create = nullptr;
    }
    UseRows(rows);
    params_->dither = 0;
    ASSERT_EQ(Make(6, 8, c.rate), S_OK);
    EXPECT_EQ(processor_->CountRateStageObjects(), 0u);
    EXPECT_EQ(processor_->HasEqualizer(), c.kind != kOutputModuleEqualizer);
    EXPECT_TRUE(processor_->HasConditioner());
    DestroyProcessor();
  }
}

TEST_F(OutputProcessorTest, InitSetsUpTheModulesItFinds) {
  UseFakeModules();
  params_->speakerAzimuth[3] = 110.0f;
  params_->levellerEnable = 1;
  params_->placementDirty = 0;
  params_->channelVolume[1] = -6 * 65536;
  ASSERT_EQ(Make(7, 8, 96000), S_OK);
  EXPECT_TRUE(processor_->HasRemapper());
  EXPECT_TRUE(processor_->HasEqualizer());
  EXPECT_TRUE(processor_->HasBassManager());
  EXPECT_TRUE(processor_->HasConditioner());
  EXPECT_FALSE(processor_->HasPitchShifter());
  EXPECT_FALSE(processor_->HasConvolver());  // no virtualiser on, no coefficient table
  EXPECT_NE(log_.calls.find("azimuth 3:110 "), std::string::npos);
  EXPECT_NE(log_.calls.find("azimuth 7:"), std::string::npos);
  EXPECT_EQ(params_->placementDirty, kAllChanged);
  EXPECT_NE(log_.calls.find("weighting 96000 leveller 1 "), std::string::npos);
  EXPECT_EQ(params_->roomChanged, 1);
  // The volumes reach the conditioner as linear gains.
  ASSERT_EQ(log_.gains.size(), 8u);
  EXPECT_FLOAT_EQ(log_.gains[0], 1.0f);
  EXPECT_FLOAT_EQ(log_.gains[1], float(DbToGainQ10(-6 * 65536)) / 1024.0f);
  EXPECT_EQ(params_->channelVolumeDirty & kOutputProcessorBit, 0);
  // A later change arrives at the next block.
  params_->channelVolume[0] = -100 * 65536;
  params_->levellerTarget = 6 * 65536;
  params_->channelVolumeDirty = kAllChanged;
  RenderOne();
  EXPECT_FLOAT_EQ(log_.gains[0], 0.0f);
  EXPECT_FLOAT_EQ(log_.target, float(DbToGainQ10(6 * 65536)) / 1024.0f);
}

TEST_F(OutputProcessorTest, ChainOrderWithEveryModulePresent) {
  UseFakeModules();
  params_->dither = 1;
  params_->karaoke = 1;
  params_->keyShift = 1;
  params_->keyShiftSemitones = 3;
  ASSERT_EQ(Make(7), S_OK);
  EXPECT_TRUE(processor_->IsKeyShiftOn());
  params_->placementMode = 1;
  params_->placementDirty = kAllChanged;
  params_->karaokeDirty = 0;
  log_.calls.clear();
  RenderOne();
  EXPECT_EQ(log_.calls,
            "shift remap eq bass condition 128 dither dither dither dither dither dither dither dither ");
  EXPECT_TRUE(log_.eventClearDuringShift);
  EXPECT_NE(KeReadStateEvent(engine_->GetEventArray()->Events[1]), 0);
  // The bypass switch leaves the bass manager out; dither is for 16-bit output only.
  params_->bassBypass = 1;
  log_.calls.clear();
  RenderOne();
  EXPECT_EQ(log_.calls.find("bass"), std::string::npos);
}

TEST_F(OutputProcessorTest, KaraokeChangesTakeEffectAtTheNextBlock) {
  UseFakeModules();
  ASSERT_EQ(Make(7), S_OK);
  EXPECT_FALSE(processor_->IsKeyShiftOn());
  params_->karaoke = 1;
  params_->keyShift = 1;
  params_->keyShiftSemitones = -4;
  params_->vocalCancel = 1;
  params_->vocalCancelLevel = 100;
  params_->karaokeDirty = kKaraokeDirtyKeyShift | kKaraokeDirtyVocalCancel;
  std::vector<SHORT> out = RenderOne();
  EXPECT_EQ(params_->karaokeDirty, 0);
  EXPECT_TRUE(processor_->IsKeyShiftOn());
  EXPECT_TRUE(processor_->HasPitchShifter());
  EXPECT_EQ(processor_->GetKeyShiftSemitones(), -4);
  EXPECT_NE(log_.calls.find("semitones -4 "), std::string::npos);
  // Level 100: every pair becomes second minus first, the centre is gone.
  // Output order L, R, C, LFE, BL, BR, SL, SR; the bus gives 100 .. 800 in plane order.
  const std::vector<SHORT> want = {100, 100, 0, 600, 100, 100, 100, 100};
  EXPECT_EQ(std::vector<SHORT>(out.begin(), out.begin() + 8), want);
  // Off again: the shifter goes.
  params_->keyShift = 0;
  params_->karaokeDirty = kKaraokeDirtyKeyShift;
  RenderOne();
  EXPECT_FALSE(processor_->HasPitchShifter());
}

// Step 7's choices, read off the front left output of one block (the bus
// gives 100 .. 800 in plane order) and the modules that ran.
TEST_F(OutputProcessorTest, DownmixBranchBySwitchesAndModules) {
  struct Case {
    const char* what;
    ULONG type;
    LONG flags, matrix, placement, room;
    bool modules;
    SHORT left;
    const char* ran;
  };
  // Plain stereo: 100 + 0.70795 (500 + 600) + 300 + 700; weighted: the back
  // and side sums 1000 and 1200 weighted 0.87096 and 0.48978; matrix:
  // 0.376 L + 0.265832 C - the back and side terms; headphone fold: half of
  // L + BL + 0.871 SL + 0.49 SR + 0.707107 C + LFE.
  const Case cases[] = {
      {"plain stereo", 1, 0, 0, 0, 0, false, 1879, ""},
      {"weighted stereo", 4, 0, 1, 0, 0, false, 2337, ""},
      {"matrix stereo", 1, 1, 1, 0, 0, false, -123, ""},
      {"plain, bit 0", 1, 1, 0, 0, 0, false, 1879, ""},
      {"headphone fold", 1, 8, 0, 0, 0, false, 1178, ""},
      {"bit 3 is for headphones only", 4, 8, 0, 0, 0, false, 1879, ""},
      {"remapper before the fold", 1, 0, 1, 1, 0, true, 1879, "remap "},
      {"room virtualiser instead", 4, 0, 0, 0, 1, true, 100, "room mode 1 room "},
      {"type 2 runs as type 4", 2, 0, 0, 0, 1, true, 100, "room mode 1 room "},
      {"room mode 0 on headphones", 1, 0, 0, 0, 1, true, 100, "room mode 0 room "},
      {"placement needs its remapper", 6, 0, 1, 1, 0, false, 100, ""},
      {"remapper replaces the fold", 6, 0, 1, 1, 0, true, 100, "remap "},
      {"surround fold", 3, 0, 0, 0, 0, false, 879, ""},
      {"weighted surround pair", 6, 0, 1, 0, 0, false, 100, ""},
  };
  for (const Case& c : cases) {
    UseNoModules();
    if (c.modules) {
      UseRows(Without(FakeRows(), {kOutputModuleEqualizer, kOutputModuleBassManager, kOutputModuleConditioner}));
    }
    params_->downmixFlags = c.flags;
    params_->matrixDownmix = c.matrix;
    params_->placementMode = c.placement;
    params_->roomVirtualizer = c.room;
    ASSERT_EQ(Make(c.type), S_OK) << c.what;
    log_.calls.clear();
    std::vector<SHORT> out = RenderOne();
    EXPECT_EQ(out[0], c.left) << c.what;
    EXPECT_EQ(log_.calls, c.ran) << c.what;
  }
}

// Without the coefficient file there is no convolver to make: switching the
// virtualiser on fails (the engine then answers E_OUTOFMEMORY), off always
// succeeds, and Init goes on without it.
TEST_F(OutputProcessorTest, HeadphoneConvolverNeedsTheCoefficientTable) {
  UseFakeModules();
  ASSERT_EQ(engine_->GetCoefficientTable(), nullptr);
  params_->headphoneVirtualizer = 1;
  ASSERT_EQ(Make(1), S_OK);
  EXPECT_FALSE(processor_->HasConvolver());
  EXPECT_FALSE(processor_->EnableHeadphoneConvolver(1));
  EXPECT_TRUE(processor_->EnableHeadphoneConvolver(0));
  processor_->SetHeadphoneConvolverLevel(3);
  EXPECT_EQ(processor_->GetVirtualizerLevel(), 3);
  EXPECT_EQ(RenderOne().size(), 256u);
}

TEST_F(OutputProcessorTest, RoomVirtualizerFollowsItsSwitchBetweenBlocks) {
  UseFakeModules();
  ASSERT_EQ(Make(1), S_OK);
  RenderOne();
  EXPECT_FALSE(processor_->HasRoomVirtualizer());
  EXPECT_EQ(params_->roomChanged, 0);  // taken while the switch is off
  params_->roomVirtualizer = 1;
  params_->roomChanged = 1;
  RenderOne();
  EXPECT_TRUE(processor_->HasRoomVirtualizer());
  EXPECT_EQ(params_->roomChanged, 1);  // left for the virtualiser's preset
  params_->roomVirtualizer = 0;
  RenderOne();
  EXPECT_FALSE(processor_->HasRoomVirtualizer());
  EXPECT_EQ(params_->roomChanged, 0);
}

TEST_F(OutputProcessorTest, LfeMuteAndBackPairSpreadOnSixChannelMix) {
  params_->lfeMute = 1;
  struct Case {
    ULONG type, mix;
    std::vector<SHORT> frame;
  };
  // Mix 6 on 8 speakers: back pair 300, 400 at 0.707 on both pairs.
  const Case cases[] = {
      {7, 6, {100, 200, 500, 0, 212, 283, 212, 283}},
      {6, 8, {100, 200, 500, 0, 1000, 1200}},
      {3, 8, {879, 979, 1000, 1200}},  // four outputs: no LFE plane to mute
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Make(c.type, c.mix), S_OK);
    std::vector<SHORT> out = RenderOne();
    EXPECT_EQ(bus_.lastSlotChannels, c.mix);
    EXPECT_EQ(std::vector<SHORT>(out.begin(), out.begin() + c.frame.size()), c.frame) << c.type;
  }
}

TEST_F(OutputProcessorTest, TheRemapperGetsTheLfePlacementAtEveryMixWidth) {
  // The LFE is placement 7 whatever the mix width; in virtual mode (the
  // stereo types) it goes into the front pair 3 dB down.
  modules_ = g_OutputModuleSeam.Install(nullptr);  // the real remapper
  params_->speakerGain[7] = 0.5f;
  const struct {
    ULONG type, mix;
    float lfe;
  } cases[] = {{1, 6, 0.5f * 0.70795f}, {1, 8, 0.5f * 0.70795f}, {20, 6, 0.5f}, {20, 8, 0.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "speaker type " << c.type << ", mix " << c.mix);
    ASSERT_EQ(Make(c.type, c.mix), S_OK);
    const CSpeakerRemapper* remapper = SpeakerRemapperOf(processor_->GetModule(kOutputModuleRemapper));
    ASSERT_NE(remapper, nullptr);
    EXPECT_FLOAT_EQ(remapper->GetLfeGain(), c.lfe);
  }
}

TEST_F(OutputProcessorTest, DirectSourceAddsByOutputCount) {
  struct Case {
    ULONG type;
    LONG dual2D;
    int read;
    std::vector<SHORT> frame;  // in output order
  };
  // The stage adds 10, 20, 30, 40 to its first to fourth pair: front, back,
  // centre/LFE, side (the chain's plane order).
  const Case cases[] = {
      {7, 0, 2, {110, 210, 500, 600, 300, 400, 700, 800}},
      {7, 1, 8, {110, 210, 530, 630, 320, 420, 740, 840}},
      {6, 1, 6, {110, 210, 530, 630, 1020, 1220}},
      {3, 1, 4, {889, 989, 1020, 1220}},
      {1, 1, 2, {1889, 2189}},
  };
  for (const Case& c : cases) {
    Dual2DParams group = {c.dual2D, 0, 0};
    params_->SetDual2DParams(&group);
    ASSERT_EQ(Make(c.type), S_OK);
    AddingNode stage;
    stage.level = 10.0f;
    EXPECT_EQ(processor_->ConnectDirectSource(&stage), S_OK);
    EXPECT_EQ(stage.partner, static_cast<INodeControl*>(processor_));
    EXPECT_EQ(stage.refs, 0);  // held without a reference
    AddingNode second;
    EXPECT_EQ(processor_->ConnectDirectSource(&second), S_OK);
    EXPECT_EQ(second.connects, 0);  // one direct source at a time
    std::vector<SHORT> out = RenderOne();
    EXPECT_EQ(stage.calls, std::vector<int>{c.read}) << c.type;
    for (ULONG flag : stage.flagsSeen) EXPECT_EQ(flag, 1u);
    EXPECT_EQ(std::vector<SHORT>(out.begin(), out.begin() + c.frame.size()), c.frame) << c.type;
    EXPECT_EQ(params_->dual2DDirty & kOutputProcessorBit, 0);
    DestroyProcessor();
    EXPECT_EQ(stage.partner, nullptr);  // let go at destruction
  }
}

TEST_F(OutputProcessorTest, HighRateBusAddsIntoTheFrontPair) {
  struct Case {
    ULONG rate, frames;
  };
  const Case cases[] = {{44100, 117}, {48000, 128}, {96000, 256}};
  for (const Case& c : cases) {
    ASSERT_EQ(Make(7, 8, c.rate), S_OK);
    AddingNode highRate;
    highRate.level = 5.0f;
    EXPECT_EQ(processor_->AttachHighRateBus(&highRate), S_OK);
    ASSERT_NE(highRate.partner, nullptr);
    highRate.partner->AddRef();  // as the bus takes the connection
    RenderOne();
    EXPECT_TRUE(highRate.calls.empty());  // a stopped connection reads nothing
    highRate.partner->Run();
    std::vector<SHORT> out = RenderOne();
    EXPECT_EQ(highRate.calls, std::vector<int>{2});
    EXPECT_EQ(highRate.frames, c.frames) << c.rate;
    EXPECT_EQ(highRate.flagsSeen, std::vector<ULONG>{1});
    EXPECT_EQ(out[0], 105);
    EXPECT_EQ(out[2], 500);
    // The bus owns the connection.
    highRate.partner->Release();
  }
}

TEST_F(OutputProcessorTest, InterfacesAndTheConsumer) {
  UseFakeModules();
  ASSERT_EQ(Make(7), S_OK);
  EXPECT_EQ(bus_.partner, static_cast<INodeControl*>(processor_));
  EXPECT_EQ(processor_->GetSource(), static_cast<IAudioNode*>(&bus_));
  EXPECT_EQ(bus_.refs, 0);  // the query's reference is given back

  PVOID face = nullptr;
  CUnknownBase* own = processor_;
  EXPECT_EQ(own->QueryInterface(IID_IUnknown, &face), S_OK);
  EXPECT_EQ(face, static_cast<INodeControl*>(processor_));
  EXPECT_EQ(own->QueryInterface(IID_INodeControl, &face), S_OK);
  EXPECT_EQ(face, static_cast<INodeControl*>(processor_));
  EXPECT_EQ(own->QueryInterface(IID_IAudioNode, &face), S_OK);
  EXPECT_EQ(face, static_cast<IAudioNode*>(processor_));
  EXPECT_EQ(own->QueryInterface(IID_IVoiceControl, &face), E_NOINTERFACE);
  EXPECT_EQ(face, nullptr);
  EXPECT_EQ(own->GetReferenceCount(), 3);

  INodeControl* control = processor_;
  IAudioNode* node = processor_;
  // Without a consumer.
  EXPECT_EQ(control->Service(), S_OK);
  EXPECT_EQ(control->HasSpace(128), 0);
  EXPECT_EQ(control->SetFrequency(1), E_NOTIMPL);
  EXPECT_EQ(control->SetVolume(nullptr), E_NOTIMPL);
  EXPECT_EQ(control->Mute(), E_NOTIMPL);
  EXPECT_EQ(control->Unmute(0), E_NOTIMPL);
  EXPECT_EQ(node->ReadFloat2(nullptr, nullptr, nullptr, 0, 0), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(node->Read(nullptr, 0), STATUS_NOT_IMPLEMENTED);

  FakeConsumer consumer;
  EXPECT_EQ(node->Connect(&consumer), STATUS_SUCCESS);
  EXPECT_EQ(consumer.refs, 1);
  log_.calls.clear();
  EXPECT_EQ(control->Run(), 0x11);
  EXPECT_EQ(log_.calls, "meters ");
  EXPECT_EQ(control->Stop(), 0x12);
  EXPECT_EQ(control->Service(), S_OK);
  ULONG queued = 0;
  EXPECT_EQ(control->GetQueuedFrames(&queued), 0x14);
  EXPECT_EQ(queued, 77u);
  EXPECT_EQ(control->Advance(96), 0x15);
  EXPECT_EQ(control->HasSpace(128), 0x16);
  EXPECT_EQ(consumer.log, "run stop service advance 96 ");
  // Every interleaved slot renders a block.
  Ring ring(128 * 16 * 4);
  EXPECT_EQ(node->ReadInt4(ring.data.data(), ring.data.size(), &ring.pos), STATUS_SUCCESS);
  EXPECT_EQ(node->ReadInt6(ring.data.data(), ring.data.size(), &ring.pos), STATUS_SUCCESS);
  EXPECT_EQ(node->ReadInt8(ring.data.data(), ring.data.size(), &ring.pos), STATUS_SUCCESS);
  EXPECT_EQ(ring.pos, 3u * 128 * 16);
  EXPECT_EQ(node->Connect(nullptr), STATUS_SUCCESS);
  EXPECT_EQ(consumer.refs, 0);
  EXPECT_EQ(node->Connect(nullptr), STATUS_SUCCESS);
  EXPECT_EQ(node->Connect(&consumer), STATUS_SUCCESS);
  DestroyProcessor();
  EXPECT_EQ(consumer.refs, 0);  // released by the destructor
}

TEST_F(OutputProcessorTest, ChannelMapSetsTheInterleavedOrder) {
  ASSERT_EQ(Make(7), S_OK);
  const LONG family[8] = {0, 1, 4, 5, 6, 7, 2, 3};
  processor_->SetChannelMap(family);
  std::vector<SHORT> out = RenderOne();
  EXPECT_EQ(std::vector<SHORT>(out.begin(), out.begin() + 8), (std::vector<SHORT>{100, 200, 500, 600, 700, 800, 300, 400}));
  // An entry that names no plane is ignored.
  const LONG bad[8] = {0, 1, 4, 5, 2, 3, 6, 99};
  processor_->SetChannelMap(bad);
  EXPECT_EQ(processor_->GetOutputOrder()[7], 3);
}

// PCM through the default chain (no optional module) on every speaker type:
// a constant per bus channel, 100 to 800 in plane order, and a ramp on the
// front left to see every frame arrive in order.
TEST_F(OutputProcessorTest, PcmThroughTheDefaultChainOnEverySpeakerType) {
  bus_.value = [](ULONG j, ULONG i) { return j == 0 ? float(i % 128) : 100.0f * (j + 1); };
  struct Case {
    ULONG type, mix;
    std::vector<SHORT> frame;  // frame 0 in output order
    SHORT leftOffset;          // what the chain adds to front left
  };
  const Case cases[] = {
      {1, 8, {1779, 2179}, 1779},            // L + 0.70795 (C + LFE) + BL + SL
      {2, 8, {1779, 2179}, 1779},
      {4, 6, {1079, 1379}, 1079},
      {3, 8, {779, 979, 1000, 1200}, 779},    // L, R + 0.70795 (C + LFE); back + side
      {5, 6, {779, 979, 300, 400}, 779},
      {6, 8, {0, 200, 500, 600, 1000, 1200}, 0},
      {7, 8, {0, 200, 500, 600, 300, 400, 700, 800}, 0},
      {19, 8, {354, 554, 0, 600, 1000, 1200}, 354},  // 0.70795 C, centre cleared
      {20, 8, {1354, 1754, 0, 600, 0, 0}, 1354},     // the two-speaker fold on six outputs
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Make(c.type, c.mix), S_OK);
    const ULONG n = processor_->GetOutputChannels();
    for (int block = 0; block < 2; ++block) {
      std::vector<SHORT> out = RenderOne();
      ASSERT_EQ(out.size(), 128u * n);
      EXPECT_EQ(std::vector<SHORT>(out.begin(), out.begin() + n), c.frame) << "type " << c.type;
      for (ULONG i = 0; i < 128; ++i) {
        ASSERT_NEAR(out[i * n], c.leftOffset + SHORT(i), 1) << "type " << c.type << " frame " << i;
        ASSERT_EQ(out[i * n + 1], c.frame[1]) << "type " << c.type << " frame " << i;
      }
    }
  }
}

}  // namespace

namespace {

// A sample past the 32-bit range still comes out at full scale through the
// built-in chain: the limiter takes the block down over its length, so its
// first frames reach the writer nearly as loud as they came.
TEST_F(OutputProcessorTest, ASampleBeyondTheWordRangeComesOutAtFullScale) {
  modules_ = g_OutputModuleSeam.Install(nullptr);
  for (ULONG sse : {0u, 1u}) {
    SCOPED_TRACE(sse);
    MakeEngine(sse);
    params_->dither = 0;
    bus_.value = [](ULONG j, ULONG i) { return j == 0 ? (i % 128 == 0 ? 3e9f : 1000.0f) : 0.0f; };
    ASSERT_EQ(Make(4, 6), S_OK);
    ASSERT_TRUE(processor_->HasConditioner());
    const std::vector<SHORT> out = RenderOne();
    EXPECT_EQ(out[0], 32767);
    EXPECT_GT(out[2], 0) << "the next frame limited, not clamped";
    EXPECT_LT(out[2], 1000);
  }
}

}  // namespace
