// `kt540 scene` of 64 moving 3D sources for 60 s through the driver module:
// one PCM pin and listener per source, positions sent through the 3D node at
// every keyframe (every 50 ms of the scene), each source on its own circle
// of 1 to 10 m with a velocity, so that every voice pans, delays and shifts
// (the 48 kHz half resampled to the 3D voices' 44.1 kHz)
// pitch. Reported: the scene's virtual time as a multiple of the wall time,
// and user-mode instructions per second of audio where the processor's
// counter can be read; dry, and in the concert hall's reverb.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "playbench.h"
#include "scene.h"

namespace {

namespace fs = std::filesystem;

std::string MovingScene(int sources, double seconds, const char* environment) {
  std::ostringstream s;
  s << "{\"seconds\": " << seconds;
  if (environment != nullptr) s << ", \"environment\": \"" << environment << "\"";
  s << ", \"sources\": [";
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

// A scene of `sources` sources, dry or in an environment (a preset's name).
void MovingSources(benchmark::State& state, const char* environment) {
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
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      fs::remove_all(dir);
      return;
    }
  }
  std::ofstream(dir / "scene.json") << MovingScene(int(state.range(0)), seconds, environment);
  host::Options o;
  o.command = "scene";
  o.file = (dir / "scene.json").string();
  o.out = (dir / "device-out.wav").string();
  playbench::RunAndCount(state, o, seconds, [](const host::Options& options) { return host::RunScene(options, nullptr); });
  fs::remove_all(dir);
}

void SceneOf64MovingSources(benchmark::State& state) { MovingSources(state, nullptr); }
void SceneOf64MovingSourcesInAHall(benchmark::State& state) { MovingSources(state, "concerthall"); }

BENCHMARK(SceneOf64MovingSources)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SceneOf64MovingSourcesInAHall)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
