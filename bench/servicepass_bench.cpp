// One engine service pass (one 128-frame block through the graph) with 64
// playing voices on the default chain at 48 kHz stereo: nanoseconds and,
// where the processor's instruction counter can be read, instructions per
// pass, beside the 2 ms tick the passes must fit in (target: under 5% of the
// tick on one core). Half the voices are 2D at 48 kHz on the mix-rate bus,
// half 3D at 22050 Hz on the 44.1 kHz bus, so the rows, their converters,
// the upmix stage and the output processor all run. The voices themselves
// are stand-ins that give a constant: their own fetch and mixing cost
// belongs to the voice classes.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "engine_fakes.h"
#include "instruction_counter.h"
#include "machine.h"
#include "soundengine.h"

namespace {

constexpr double kTickNs = 2e6;
// Every pass any run of the process made, for callgrind's count of the
// instructions inside ServicePass over all runs:
//   valgrind --tool=callgrind '--toggle-collect=CSoundEngine::ServicePass()'
//       servicepass_bench --benchmark_filter=voices:64
// and the instructions over the last "passes in this process" line.
long long g_PassesInProcess = 0;

void BM_ServicePass64Voices(benchmark::State& state) {
  const ULONG voices = static_cast<ULONG>(state.range(0));
  plat::Machine machine;
  engine_fakes::FakeVoiceClasses classes;
  engine_fakes::StreamHost host;
  ISoundEngine* engine = nullptr;
  CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
  if (CreateSoundEngine(&engine, &host, nullptr, &cpu) != S_OK) {
    state.SkipWithError("engine creation failed");
    return;
  }
  CSoundEngine* object = static_cast<CSoundEngine*>(engine);
  engine->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30);
  if (engine->Init(48000, 2) != S_OK) {
    state.SkipWithError("engine Init failed");
    engine->Release();
    return;
  }
  for (ULONG i = 0; i < voices; ++i) {
    WAVEFORMATEX f = i % 2 ? engine_fakes::Pcm(1, 22050, 16) : engine_fakes::Pcm(2, 48000, 16);
    IVoiceControl* voice = nullptr;
    if (engine->CreateVoice(&voice, nullptr, &f, i % 2, 0, nullptr) != S_OK) {
      state.SkipWithError("voice creation failed");
      break;
    }
  }
  const ULONG oneBlock = 30 * 48000 / 1000 - 1;
  InstructionCounter counter;
  long long instructions = 0;
  long long passes = 0;
  for (auto _ : state) {
    host.stream.queued = oneBlock;
    counter.Start();
    engine->Service();
    instructions += counter.Stop();
    ++passes;
    benchmark::ClobberMemory();
  }
  if (host.stream.services != passes) state.SkipWithError("a call did not run exactly one pass");
  g_PassesInProcess += passes;
  std::fprintf(stderr, "passes in this process: %lld\n", g_PassesInProcess);
  state.counters["ns_per_pass"] =
      benchmark::Counter(static_cast<double>(passes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["tick_ns"] = kTickNs;
  if (counter.Available() && passes > 0) {
    state.counters["instr_per_pass"] = static_cast<double>(instructions) / static_cast<double>(passes);
  }
  state.SetLabel(counter.Available() ? "" : "no instruction counter here");
  while (!engine_fakes::g_FakeBuffers.empty()) {
    engine_fakes::DestroyBuffer(object, engine_fakes::g_FakeBuffers.back());
  }
  engine->Release();
}

BENCHMARK(BM_ServicePass64Voices)->Arg(0)->Arg(64)->ArgName("voices");

}  // namespace

BENCHMARK_MAIN();
