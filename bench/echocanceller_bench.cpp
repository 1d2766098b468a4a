// The echo canceller and its three-to-one resamplers: capture frames per
// second through CEchoCanceller::Process in 10 ms ticks at the owner's
// default configuration and at the longest filter (2048 taps, 401 lags),
// and samples per second through each resampler direction. The real-time
// factor is the processed seconds per second of CPU.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "aec_signals.h"
#include "echocanceller.h"
#include "machine.h"
#include "resampler3x.h"

namespace {

constexpr ULONG kTick = 480;

void BM_EchoCanceller(benchmark::State& state) {
  plat::Machine machine;
  const AecParameters parameters = state.range(0) ? AecParameters{0, 50, 256, 100, 64}
                                                   : AecParameters{0, 5, 32, 2.5f, 64};
  CEchoCanceller aec;
  if (aec.Create(0) != 0 || aec.Configure(48000, parameters, 0x0400000F, 1024) != 0) {
    state.SkipWithError("the canceller could not be set up");
    return;
  }
  sim::EchoCaptureSource source(std::make_shared<sim::ArraySource>(aec_signals::SpeechLike(2, 0.1, 7), true),
                                nullptr, {240, aec_signals::RoomResponse(10, 0.5, 3), 0.0003});
  const std::vector<int16_t> input = aec_signals::Capture(source, 96000);
  std::vector<int16_t> frames = input;
  size_t at = 0;
  for (auto _ : state) {
    if (at + kTick > input.size() / 2) {
      at = 0;
      state.PauseTiming();
      frames = input;
      state.ResumeTiming();
    }
    aec.Process(&frames[2 * at], &frames[2 * at], kTick, 4, 0, 0.0f);
    at += kTick;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kTick);
  state.counters["taps"] = aec.TapCount();
  state.counters["realtime"] =
      benchmark::Counter(double(state.iterations()) * kTick / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EchoCanceller)->Arg(0)->Arg(1)->ArgNames({"longest"});

void BM_Resampler3x(benchmark::State& state) {
  const bool up = state.range(0) != 0;
  std::vector<float> in(up ? 160 : 480), out(480);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i % 97) * 100.0f;
  CResampler3x resampler;
  for (auto _ : state) {
    if (up) {
      resampler.InterpolateFloat(in.data(), out.data(), 160);
    } else {
      resampler.DecimateFloat(in.data(), out.data(), 480);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Samples at 48 kHz, in either direction.
  state.SetItemsProcessed(int64_t(state.iterations()) * 480);
}
BENCHMARK(BM_Resampler3x)->Arg(0)->Arg(1)->ArgNames({"up"});

}  // namespace

BENCHMARK_MAIN();
