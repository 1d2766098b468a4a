// One engine service pass (one 128-frame block through the graph) with 64
// playing stand-in voices on the default chain at 48 kHz stereo: nanoseconds and,
// where the processor's instruction counter can be read, instructions per
// pass, beside the 2 ms tick the passes must fit in (target: under 5% of the
// tick on one core). Half the voices are 2D at 48 kHz on the mix-rate bus,
// half 3D at 22050 Hz on the 44.1 kHz bus, so the rows, their converters,
// the upmix stage and the output processor all run. The voices themselves
// are stand-ins that give a constant: their own fetch and mixing cost
// belongs to the voice classes.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "servicepass_rig.h"

namespace {

constexpr double kTickNs = 2e6;
// Every pass any run of the process made, for callgrind's count of the
// instructions inside ServicePass over all runs:
//   valgrind --tool=callgrind '--toggle-collect=CSoundEngine::ServicePass()'
//       servicepass_bench --benchmark_filter=voices:64
// (or any other one run's name)
// and the instructions over the last "passes in this process" line.
long long g_PassesInProcess = 0;

void BM_ServicePass64Voices(benchmark::State& state) {
  const servicepass_rig::Passes run = servicepass_rig::MeasurePasses(
      state, static_cast<ULONG>(state.range(0)), [] {}, [](CSoundEngine*) { return true; });
  if (run.services != run.passes) state.SkipWithError("a call did not run exactly one pass");
  g_PassesInProcess += run.passes;
  std::fprintf(stderr, "passes in this process: %lld\n", g_PassesInProcess);
  state.counters["tick_ns"] = kTickNs;
}

BENCHMARK(BM_ServicePass64Voices)->Arg(0)->Arg(64)->ArgName("voices");

// The engine's own sound buffers and render voices: 0, 1, 8 and 64 of one shape
// (2D stereo at 48 and at 44.1 kHz, 3D mono), on the SSE2 engine and on the
// x87 one. The cost of a voice is the rise over the run with none above.
void BM_ServicePassRealVoices(benchmark::State& state) {
  const servicepass_rig::Passes run = servicepass_rig::MeasureRealVoicePasses(
      state, static_cast<ULONG>(state.range(0)), static_cast<servicepass_rig::VoiceShape>(state.range(1)),
      state.range(2) != 0);
  if (run.services != run.passes) state.SkipWithError("a call did not run exactly one pass");
  g_PassesInProcess += run.passes;
  std::fprintf(stderr, "passes in this process: %lld\n", g_PassesInProcess);
}

BENCHMARK(BM_ServicePassRealVoices)
    ->ArgsProduct({{0, 1, 8, 64},
                   {servicepass_rig::kStereo48k2d, servicepass_rig::kStereo44k2d, servicepass_rig::kMono3d},
                   {0, 1}})
    ->ArgNames({"voices", "shape", "x87"});

}  // namespace

BENCHMARK_MAIN();
