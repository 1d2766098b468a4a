// What one run of the `kt540` program costs before it does any work worth
// the name: exec, the dynamic linker, the page faults of its libraries and
// of its start-up, the option parser and the machine's start. Each case
// starts the program many times and counts the children's CPU time
// (getrusage of the waited child: user and system time) and minor page
// faults, beside `/bin/true`, which is the floor any process pays here.
//
// Reported per process:
// - cpu_ms: user and system time of the child;
// - wall_ms: from the spawn to the wait's return;
// - minor_faults: the child's page faults served from memory;
// - cpu_ms_over_true: cpu_ms less the `/bin/true` case's of the same run
//   (the program's own fixed cost).
// Cases: `/bin/true`, `kt540 --version` (libraries and option parser only),
// `kt540 --fresh info` (the machine and driver started, nothing played),
// `kt540 --fresh play` of 0.1 s of 48 kHz stereo into /dev/null, and
// PlayMinute/RATE: a whole 60 s play of 16-bit stereo at RATE into a WAVE
// file, which each run replaces as a user's next run does (the output file
// included, with x_real_time: the audio's seconds over the wall time).
// On a shared machine run it pinned (`taskset -c 1`) and compare the cases
// of one run only; for exact figures count the short play under callgrind
// (`valgrind --tool=callgrind kt540 --fresh play short.wav --out /dev/null`).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gen/testsignal.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A folder of its own for the bench's input, removed at exit.
struct Folder {
  fs::path path;
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/kt540-process-bench-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Folder& BenchFolder() {
  static Folder dir;
  return dir;
}

// The test signal of `seconds` at `rate` in the bench's folder; "" when it
// cannot be written.
std::string Wave(const std::string& name, double seconds, int rate) {
  if (BenchFolder().path.empty()) return std::string();
  kt540gen::TestSignal signal;
  signal.seconds = seconds;
  signal.rate = static_cast<decltype(signal.rate)>(rate);
  const fs::path file = BenchFolder().path / name;
  return kt540gen::WriteTestSignal(file, signal).empty() ? file.string() : std::string();
}

const std::string& ShortWave() {
  static const std::string path = Wave("short.wav", 0.1, 48000);
  return path;
}

double g_trueCpuMs = 0;  // the floor, from the first case of the run

void Spawn(benchmark::State& state, std::vector<std::string> args, bool isFloor, double audioSeconds = 0) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double wall = 0, cpu = 0;
  long faults = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      state.SkipWithError((args[0] + " cannot be started").c_str());
      return;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
      state.SkipWithError("wait4 failed");
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    cpu += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    faults += usage.ru_minflt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError((args[0] + " " + (args.size() > 1 ? args[1] : "") + " failed").c_str());
      return;
    }
  }
  const double n = double(state.iterations());
  const double cpuMs = 1000 * cpu / n;
  if (isFloor) g_trueCpuMs = cpuMs;
  state.counters["cpu_ms"] = cpuMs;
  state.counters["wall_ms"] = 1000 * wall / n;
  state.counters["minor_faults"] = double(faults) / n;
  state.counters["cpu_ms_over_true"] = cpuMs - g_trueCpuMs;
  if (audioSeconds > 0) {
    state.counters["x_real_time"] = audioSeconds * n / wall;
    state.counters["x_real_time_cpu"] = audioSeconds * n / cpu;
  }
}

void True(benchmark::State& state) { Spawn(state, {"/bin/true"}, true); }

void Version(benchmark::State& state) { Spawn(state, {KT540_PROGRAM, "--version"}, false); }

void Info(benchmark::State& state) { Spawn(state, {KT540_PROGRAM, "--fresh", "info"}, false); }

void PlayShort(benchmark::State& state) {
  if (ShortWave().empty()) {
    state.SkipWithError("cannot write the short test signal");
    return;
  }
  Spawn(state, {KT540_PROGRAM, "--fresh", "play", ShortWave(), "--out", "/dev/null"}, false);
}

void PlayMinute(benchmark::State& state) {
  const int rate = int(state.range(0));
  const std::string in = Wave("minute-" + std::to_string(rate) + ".wav", 60, rate);
  if (in.empty()) {
    state.SkipWithError("cannot write the minute's test signal");
    return;
  }
  const std::string out = (BenchFolder().path / ("device-out-" + std::to_string(rate) + ".wav")).string();
  Spawn(state, {KT540_PROGRAM, "--fresh", "play", in, "--out", out}, false, 60);
}

}  // namespace

// The floor first: the other cases subtract it.
BENCHMARK(True)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(Version)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(Info)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(PlayShort)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(PlayMinute)->Arg(48000)->Arg(44100)->Iterations(6)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
