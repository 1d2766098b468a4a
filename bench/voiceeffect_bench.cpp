// The voice effect on the engine's own environment classes, per 128-frame
// block of 16-bit stereo: the echo alone (the 3D voice, the stand-alone
// reverb node and its DSP) on the x87 and MMX variants, and a preset's pitch
// shift and echo together in the interleaved calls the microphone effect
// makes. A block lasts 2.67 ms at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine_fakes.h"
#include "machine.h"
#include "voiceeffect.h"

namespace {

constexpr ULONG kBlock = 128;
constexpr double kBlockSeconds = kBlock / 48000.0;

struct Rig {
  explicit Rig(ULONG mmx) {
    CpuInfo cpu = engine_fakes::ModelCpu(mmx, mmx, mmx);
    CreateSoundEngine(&engine, &host, nullptr, &cpu);
    engine->CreateVoiceEffect(&effect);
    effect->Enable(TRUE);
  }
  ~Rig() {
    effect->Enable(FALSE);
    effect->Release();
    engine->Release();
  }
  plat::Machine machine;
  engine_fakes::NullHost host;
  ISoundEngine* engine = nullptr;
  IVoiceEffect* effect = nullptr;
};

SHORT Voice(size_t i) { return static_cast<SHORT>(std::lround(8000 * std::sin(2 * M_PI * 220.0 * double(i) / 48000))); }

void BM_VoiceEcho(benchmark::State& state) {
  Rig rig(static_cast<ULONG>(state.range(0)));
  rig.effect->SetMode(0);
  rig.effect->SetEchoLevel(0);
  std::vector<SHORT> left(kBlock), right(kBlock);
  size_t at = 0, blocks = 0;
  for (auto _ : state) {
    for (ULONG k = 0; k < kBlock; ++k) left[k] = right[k] = Voice(at + k);
    at += kBlock;
    rig.effect->ProcessPlanar16(left.data(), right.data(), 1);
    benchmark::DoNotOptimize(left.data());
    ++blocks;
  }
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(blocks) * kBlockSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VoiceEcho)->ArgName("mmx")->Arg(0)->Arg(1);

void BM_VoiceChange(benchmark::State& state) {
  Rig rig(static_cast<ULONG>(state.range(0)));
  rig.effect->SetPreset(2);
  rig.effect->SetMode(1);
  std::vector<SHORT> frames(2 * kBlock);
  size_t at = 0, blocks = 0;
  for (auto _ : state) {
    for (ULONG k = 0; k < kBlock; ++k) frames[2 * k] = frames[2 * k + 1] = Voice(at + k);
    at += kBlock;
    rig.effect->ProcessInterleaved16(frames.data(), kBlock, 1);
    benchmark::DoNotOptimize(frames.data());
    ++blocks;
  }
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(blocks) * kBlockSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VoiceChange)->ArgName("mmx")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
