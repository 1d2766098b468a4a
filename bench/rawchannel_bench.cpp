// `kt540 play FILE --raw-channel 0` of 60 s of 16-bit PCM at 48 kHz, as a
// multiple of real time: the whole path from the file through the driver's
// virtual DMA channel and isochronous stream to the simulated device, which
// writes what it received to a WAVE file. The target is 100x on one core.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "gen/testsignal.h"
#include "options.h"
#include "rawchannel.h"

namespace {

namespace fs = std::filesystem;

void PlayRawChannel(benchmark::State& state) {
  const auto channels = uint16_t(state.range(0));
  const fs::path dir = fs::temp_directory_path() / ("kt540-raw-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  kt540gen::TestSignal signal;
  signal.rate = 48000;
  signal.channels = channels;
  signal.seconds = 60;
  signal.pattern = kt540gen::SignalPattern::Counter;
  const fs::path in = dir / "in.wav";
  if (std::string error = kt540gen::WriteTestSignal(in, signal); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  host::Options o;
  o.command = "play";
  o.file = in.string();
  o.rawChannel = 0;
  o.out = (dir / "device-out.wav").string();
  double virt = 0, wall = 0, whole = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    host::RawRunResult r = host::RunRawChannel(o, nullptr);
    whole += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (r.exitCode != 0) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    virt += r.virtualSeconds;
    wall += r.wallSeconds;
  }
  // The stream as the summary reports it, and the whole run with the
  // machine's start and shutdown.
  state.counters["x_real_time"] = wall > 0 ? virt / wall : 0;
  state.counters["x_real_time_run"] = whole > 0 ? virt / whole : 0;
  state.counters["virtual_s"] = benchmark::Counter(virt, benchmark::Counter::kAvgIterations);
  fs::remove_all(dir);
}
BENCHMARK(PlayRawChannel)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
