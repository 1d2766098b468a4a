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
// `kt540 --fresh info` (the machine and driver started, nothing played) and
// `kt540 --fresh play` of 0.1 s of 48 kHz stereo into /dev/null.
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

const std::string& ShortWave() {
  static Folder dir;
  static const std::string path = [] {
    if (dir.path.empty()) return std::string();
    kt540gen::TestSignal signal;
    signal.seconds = 0.1;
    const fs::path file = dir.path / "short.wav";
    return kt540gen::WriteTestSignal(file, signal).empty() ? file.string() : std::string();
  }();
  return path;
}

double g_trueCpuMs = 0;  // the floor, from the first case of the run

void Spawn(benchmark::State& state, std::vector<std::string> args, bool isFloor) {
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

}  // namespace

// The floor first: the other cases subtract it.
BENCHMARK(True)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(Version)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(Info)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(PlayShort)->Iterations(100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
