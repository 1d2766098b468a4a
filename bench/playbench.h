// What the play benchmarks share: a generated 60 s file in a folder of
// their own, runs of a play command on it, and the counters: the stream as
// the summary reports it, and the whole run with the machine's start and
// shutdown, each as a multiple of real time, and the instructions the run
// took per second of audio, where the processor's counter can be read.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "gen/testsignal.h"
#include "instruction_counter.h"
#include "options.h"

namespace playbench {

namespace fs = std::filesystem;

// Runs `run(o)` once per iteration and reports the counters; the run
// plays `audioSeconds` of audio. `run(options)` returns a result with
// exitCode, error, virtualSeconds and wallSeconds.
template <typename Run>
void RunAndCount(benchmark::State& state, const host::Options& o, double audioSeconds, Run run) {
  double virt = 0, wall = 0, whole = 0;
  InstructionCounter counter;
  long long instructions = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    counter.Start();
    const auto r = run(o);
    instructions += counter.Stop();
    whole += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (r.exitCode != 0) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    virt += r.virtualSeconds;
    wall += r.wallSeconds;
  }
  state.counters["x_real_time"] = wall > 0 ? virt / wall : 0;
  state.counters["x_real_time_run"] = whole > 0 ? virt / whole : 0;
  state.counters["virtual_s"] = benchmark::Counter(virt, benchmark::Counter::kAvgIterations);
  if (counter.Available() && state.iterations() > 0)
    state.counters["instr_per_audio_s"] = double(instructions) / (audioSeconds * double(state.iterations()));
}

// `options` has file and out set here.
template <typename Run>
void PlayFile(benchmark::State& state, const char* name, const kt540gen::TestSignal& signal, host::Options o,
              Run run) {
  const fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in.wav";
  if (std::string error = kt540gen::WriteTestSignal(in, signal); !error.empty()) {
    state.SkipWithError(error.c_str());
    fs::remove_all(dir);
    return;
  }
  o.command = "play";
  o.file = in.string();
  o.out = (dir / "device-out.wav").string();
  RunAndCount(state, o, double(signal.seconds), run);
  fs::remove_all(dir);
}

}  // namespace playbench
