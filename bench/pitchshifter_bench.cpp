// The pitch shifter in its two set-ups, per 128-frame block and shift: the
// karaoke key shift (float planes, 6 channels, 140-sample blocks, the wide
// search window) and the voice effect's (16-bit stereo, 256-sample blocks,
// the narrow window). The period search runs once per splice cycle, so the
// mean hides the block that carries it: the slowest block is reported too,
// against the 2.67 ms a block lasts at 48 kHz.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "machine.h"
#include "pitchshifter.h"

namespace {

constexpr ULONG kBlock = 128;
constexpr double kBlockSeconds = kBlock / 48000.0;

// The thread's own processor time, so that a busy machine's preemptions do
// not pass for the splicer's slow block.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <class TSample>
void FillTone(std::vector<TSample>& plane, size_t& phase, double hz) {
  for (auto& s : plane) s = static_cast<TSample>(9000.0 * std::sin(2 * M_PI * hz * static_cast<double>(phase++) / 48000.0));
}

void Report(benchmark::State& state, double slowest, size_t blocks) {
  state.counters["slowest_block_us"] = slowest * 1e6;
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(blocks) * kBlockSeconds, benchmark::Counter::kIsRate);
}

void BM_KeyShift(benchmark::State& state) {
  plat::Machine machine;
  CPitchShifter shifter;
  shifter.Init(6, 140, 1);
  shifter.SetSemitones(static_cast<LONG>(state.range(0)));
  std::vector<std::vector<float>> planes(6, std::vector<float>(kBlock));
  std::vector<float*> p;
  for (auto& plane : planes) p.push_back(plane.data());
  size_t phase = 0, blocks = 0;
  double slowest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& plane : planes) {
      size_t ph = phase;
      FillTone(plane, ph, 220.0);
    }
    phase += kBlock;
    state.ResumeTiming();
    const double t0 = ThreadSeconds();
    shifter.ProcessFloat(p.data(), kBlock);
    slowest = std::max(slowest, ThreadSeconds() - t0);
    ++blocks;
  }
  Report(state, slowest, blocks);
}
BENCHMARK(BM_KeyShift)->ArgName("semitones")->Arg(-12)->Arg(-5)->Arg(0)->Arg(7)->Arg(12);

void BM_VoicePitch(benchmark::State& state) {
  plat::Machine machine;
  CPitchShifter shifter;
  shifter.Init(2, 256, 0);
  shifter.SetSemitones(static_cast<LONG>(state.range(0)));
  std::vector<SHORT> left(kBlock), right(kBlock);
  SHORT* p[2] = {left.data(), right.data()};
  size_t phase = 0, blocks = 0;
  double slowest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    size_t ph = phase;
    FillTone(left, ph, 330.0);
    ph = phase;
    FillTone(right, ph, 330.0);
    phase += kBlock;
    state.ResumeTiming();
    const double t0 = ThreadSeconds();
    shifter.ProcessInt16(p, kBlock);
    slowest = std::max(slowest, ThreadSeconds() - t0);
    ++blocks;
  }
  Report(state, slowest, blocks);
}
BENCHMARK(BM_VoicePitch)->ArgName("semitones")->Arg(-12)->Arg(-6)->Arg(0)->Arg(5)->Arg(12);

}  // namespace

BENCHMARK_MAIN();
