// `kt540 scene` of 64 moving 3D sources for 60 s through the driver module:
// one PCM pin and listener per source, positions sent through the 3D node at
// every keyframe (every 50 ms of the scene), each source on its own circle
// of 1 to 10 m with a velocity, so that every voice pans, delays and shifts
// (the 48 kHz half resampled to the 3D voices' 44.1 kHz)
// pitch. Reported: the scene's virtual time as a multiple of the wall time,
// and user-mode instructions per second of audio where the processor's
// counter can be read.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gen/testsignal.h"
#include "instruction_counter.h"
#include "scene.h"

namespace {

namespace fs = std::filesystem;

std::string MovingScene(int sources, double seconds) {
  std::ostringstream s;
  s << "{\"seconds\": " << seconds << ", \"sources\": [";
  for (int i = 0; i < sources; ++i) {
    const double radius = 1 + 9.0 * i / (sources - 1), speed = 0.2 + 0.01 * i;  // turns per second
    s << (i ? "," : "") << "{\"file\": \"" << (i % 2 ? "in48.wav" : "in44.wav") << "\", \"velocity\": ["
      << 2 * M_PI * radius * speed << ", 0, 0], \"keyframes\": [";
    for (int k = 0; k <= int(seconds * 20); ++k) {
      const double t = k * 0.05, a = 2 * M_PI * speed * t + i;
      s << (k ? "," : "") << "{\"t\": " << t << ", \"position\": [" << radius * std::sin(a) << ", 0, "
        << radius * std::cos(a) << "]}";
    }
    s << "]}";
  }
  s << "]}";
  return s.str();
}

void SceneOf64MovingSources(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kt540-scene-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const double seconds = 60;
  for (uint32_t rate : {44100u, 48000u}) {
    kt540gen::TestSignal signal;
    signal.rate = rate;
    signal.channels = 2;
    signal.seconds = seconds;
    const std::string error =
        kt540gen::WriteTestSignal(dir / (rate == 44100 ? "in44.wav" : "in48.wav"), signal);
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  std::ofstream(dir / "scene.json") << MovingScene(int(state.range(0)), seconds);
  host::Options o;
  o.command = "scene";
  o.file = (dir / "scene.json").string();
  o.out = (dir / "device-out.wav").string();
  InstructionCounter counter;
  double virt = 0, wall = 0;
  long long instructions = 0;
  for (auto _ : state) {
    counter.Start();
    const host::SceneResult r = host::RunScene(o, nullptr);
    instructions += counter.Stop();
    if (r.exitCode != 0) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    virt += r.virtualSeconds;
    wall += r.wallSeconds;
  }
  state.counters["x_real_time"] = wall > 0 ? virt / wall : 0;
  state.counters["virtual_s"] = benchmark::Counter(virt, benchmark::Counter::kAvgIterations);
  if (counter.Available() && virt > 0) state.counters["instructions_per_audio_s"] = double(instructions) / virt;
  fs::remove_all(dir);
}
BENCHMARK(SceneOf64MovingSources)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
