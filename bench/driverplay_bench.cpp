// `kt540 play FILE` of 60 s of 16-bit stereo at 48 kHz, as a multiple of
// real time: the whole application path, from the file through the wave
// filter's PCM render pin, the stream's ring, the engine's voice and mix,
// the render chain and the isochronous stream to the simulated device,
// which writes what it received to a WAVE file. The target is 100x on one
// core.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "driverplay.h"
#include "gen/testsignal.h"
#include "options.h"

namespace {

namespace fs = std::filesystem;

void PlayThroughDriver(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kt540-play-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  kt540gen::TestSignal signal;
  signal.rate = static_cast<decltype(signal.rate)>(state.range(0));
  signal.channels = 2;
  signal.seconds = 60;
  const fs::path in = dir / "in.wav";
  if (std::string error = kt540gen::WriteTestSignal(in, signal); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  host::Options o;
  o.command = "play";
  o.file = in.string();
  o.out = (dir / "device-out.wav").string();
  double virt = 0, wall = 0, whole = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    host::PlayResult r = host::RunDriverPlay(o, nullptr);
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
  fs::remove_all(dir);
}
BENCHMARK(PlayThroughDriver)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
