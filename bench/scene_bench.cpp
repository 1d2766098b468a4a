// `kt540 scene` of moving 3D sources (movingscene.h): one PCM pin and
// listener per source, each on its own circle off the listener at its own
// speed with a velocity, so that every voice pans, delays, fades with
// distance and shifts pitch, and its position sent through the 3D node
// every 10 ms of the scene; the sources are mono 16-bit 44.1 kHz tones of
// their own pitch. This is the scene a 3D mixer's loopback rendering is
// compared with.
//
// Reported, dry and with every source sent to the generic environment's
// reverb:
// - SceneOf64MovingSources*: the scene run inside this program, as a
//   multiple of real time, with user-mode instructions per second of audio
//   where the processor's counter can be read;
// - WholeProcess*/SOURCES/SECONDS: the `kt540 scene` program itself,
//   start-up, parsing and output file included, for 8 and 64 sources and
//   10 and 60 s: wall and CPU time per second of audio, its peak resident
//   memory and its output's length;
// - WholeProcess*OpenAlAnchor: the outside anchor, OpenAL Soft rendering the
//   same scene through its loopback device into a stereo file (scene_anchor,
//   built where libopenal-dev is installed), measured the same way, with
//   kt540's CPU time as a multiple of the anchor's where both ran (one run
//   each; scene_anchor_check.py times them in alternating pairs on one
//   core, beside their instruction counts);
// - ParseScene/SECONDS: the scene file's parse alone, its peak heap bytes as
//   a multiple of the file's size and instructions per keyframe, for 10, 20
//   and 60 s (the cost must grow with the length, not its square);
// - ParseSceneOfKeysBelowALongKey/KEYS: a scene refused for a long key with
//   KEYS keys below it, its time and peak heap as a multiple of the file.
// Where the machine has no counter, count with callgrind on one core: with
// KT540_SCENE_BENCH_KEEP=DIR the bench leaves its scenes and tones in DIR
// (DIR/dry-64-60 for the dry 60 s scene of 64 sources, and so on), and
// `taskset -c 1 valgrind --tool=callgrind kt540 scene DIR/dry-64-60/scene.json
// --out DIR/out.wav` counts the whole process; scene_anchor_check.py counts
// both programs so.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "movingscene.h"
#include "playbench.h"
#include "scene.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The heap's live and peak bytes, for the parse's memory.
std::atomic<size_t> g_live{0}, g_peak{0};
std::atomic<bool> g_counting{false};

}  // namespace

// Each block carries its size ahead of it, so that the live bytes are known
// at free. Kept out of line, so that GCC does not pair the malloc and free
// here with the callers' new and delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
  auto* block = static_cast<size_t*>(std::malloc(size + 16));
  if (block == nullptr) throw std::bad_alloc();
  block[0] = size;
  if (g_counting.load(std::memory_order_relaxed)) {
    const size_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    size_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  return block + 2;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<size_t*>(p) - 2;
  if (g_counting.load(std::memory_order_relaxed)) g_live.fetch_sub(block[0], std::memory_order_relaxed);
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using movingscene::kSources;
constexpr double kSeconds = 60;

// The folder of one run: kept where KT540_SCENE_BENCH_KEEP names one.
struct Folder {
  fs::path base, path;
  bool keep = false;
  explicit Folder(const std::string& name) {
    const char* kept = std::getenv("KT540_SCENE_BENCH_KEEP");
    keep = kept != nullptr && *kept != '\0';
    base = keep ? fs::path(kept) : fs::temp_directory_path() / ("kt540-scene-bench-" + std::to_string(::getpid()));
    path = base / name;
    fs::create_directories(path);
  }
  ~Folder() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::remove(base, ec);  // once the last one goes
  }
};

// The scene of `sources` for `seconds`, dry or with `environment`, written
// once for every row that plays it (an hour of tones is tens of megabytes a
// source): its folder, or null with `error`.
const Folder* SceneFolder(int sources, double seconds, const char* environment, std::string& error) {
  static std::map<std::string, std::unique_ptr<Folder>> written;
  std::ostringstream name;
  name << (environment ? "reverb" : "dry") << "-" << sources << "-" << seconds;
  auto& folder = written[name.str()];
  if (folder == nullptr) {
    auto made = std::make_unique<Folder>(name.str());
    error = movingscene::WriteScene(made->path, sources, seconds, environment);
    if (!error.empty()) return nullptr;
    folder = std::move(made);
  }
  return folder.get();
}

constexpr const char* kEnvironment = "generic";

void InProcess(benchmark::State& state, const char* environment) {
  std::string error;
  const Folder* dir = SceneFolder(kSources, kSeconds, environment, error);
  if (dir == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  host::Options o;
  o.command = "scene";
  o.file = (dir->path / "scene.json").string();
  o.out = (dir->path / "device-out.wav").string();
  playbench::RunAndCount(state, o, kSeconds, [](const host::Options& options) { return host::RunScene(options, nullptr); });
}

// What one run of a program cost, as wait4 reports it.
struct ProcessRun {
  bool started = false;
  int status = 0;
  double wall = 0, cpu = 0;
  long peakKb = 0;
};

// Starts the measured programs from a small process forked before the bench
// grows. A child's peak resident size starts from the high-water mark of the
// memory it was started from: exec keeps the old one's in ru_maxrss, and a
// spawn from here would start from this process, which holds the scene's
// text and whatever the in-process rows left, tens of MB above what a small
// program such as the anchor needs.
class Spawner {
 public:
  Spawner() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      Serve(fds[1]);
    }
    ::close(fds[1]);
    fd_ = pid_ > 0 ? fds[0] : (::close(fds[0]), -1);
  }
  ~Spawner() {
    if (fd_ < 0) return;
    ::close(fd_);  // its end of the socket closes, and it exits
    ::waitpid(pid_, nullptr, 0);
  }

  // Runs `args` with its output to /dev/null and waits for it.
  ProcessRun Run(const std::vector<std::string>& args) const {
    std::string request;
    for (const std::string& arg : args) request += arg + '\0';
    const size_t bytes = request.size();
    ProcessRun run;
    if (fd_ < 0 || !Send(fd_, &bytes, sizeof bytes) || !Send(fd_, request.data(), bytes) ||
        !Receive(fd_, &run, sizeof run)) {
      return ProcessRun{};
    }
    return run;
  }

 private:
  static bool Send(int fd, const void* data, size_t bytes) {
    return ::send(fd, data, bytes, MSG_NOSIGNAL) == ssize_t(bytes);
  }
  static bool Receive(int fd, void* data, size_t bytes) {
    return ::recv(fd, data, bytes, MSG_WAITALL) == ssize_t(bytes);
  }

  [[noreturn]] static void Serve(int fd) {
    size_t bytes = 0;
    while (Receive(fd, &bytes, sizeof bytes)) {
      std::string request(bytes, '\0');
      if (!Receive(fd, request.data(), bytes)) break;
      std::vector<char*> argv;
      for (size_t at = 0; at < bytes; at += std::strlen(&request[at]) + 1) argv.push_back(&request[at]);
      argv.push_back(nullptr);
      ProcessRun run;
      const auto begin = std::chrono::steady_clock::now();
      pid_t pid = 0;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      run.started = argv[0] != nullptr && posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
      posix_spawn_file_actions_destroy(&actions);
      rusage usage{};
      if (run.started && wait4(pid, &run.status, 0, &usage) == pid) {
        run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
        run.peakKb = usage.ru_maxrss;
      }
      if (!Send(fd, &run, sizeof run)) break;
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

// Made as the program loads, while it is small.
const Spawner g_spawner;

#ifdef KT540_SCENE_ANCHOR
constexpr const char* kAnchorProgram = KT540_SCENE_ANCHOR;
#else
constexpr const char* kAnchorProgram = nullptr;
#endif

// kt540's CPU seconds per audio second in this run, by room (dry 0, with
// reverb 1), sources and seconds, for the anchor's rows after them to
// compare with; absent where the row did not run.
std::map<std::tuple<int, int, int>, double> g_kt540CpuPerSecond;

// The seconds of a WAVE file, 0 where it cannot be read.
double FileSeconds(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return 0;
  sf_close(f);
  return info.samplerate > 0 ? double(info.frames) / info.samplerate : 0;
}

// A program as a user runs it, start-up and all: `kt540 scene`, or the
// outside mixer rendering the same scene (scene_anchor), which writes the
// same stereo of the scene's seconds without kt540's ring-out after it.
void WholeProcess(benchmark::State& state, const char* environment, bool anchor) {
  const int room = environment ? 1 : 0;
  const int sources = int(state.range(0));
  const double length = double(state.range(1));
  if (anchor && kAnchorProgram == nullptr) {
    state.SkipWithError("scene_anchor was not built: OpenAL Soft (libopenal-dev) was not found at configure time");
    return;
  }
  std::string error;
  const Folder* dir = SceneFolder(sources, length, environment, error);
  if (dir == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string scene = (dir->path / "scene.json").string();
  const std::string out = (dir->path / (anchor ? "anchor-out.wav" : "device-out.wav")).string();
  std::ostringstream seconds;
  seconds << length;
  const std::vector<std::string> args =
      anchor ? std::vector<std::string>{kAnchorProgram, dir->path.string(), seconds.str(),
                                        environment ? "reverb" : "dry", out, "--sources", std::to_string(sources)}
             : std::vector<std::string>{KT540_PROGRAM, "scene", scene, "--out", out};
  const char* const name = anchor ? "scene_anchor" : "kt540 scene";
  double wall = 0, cpu = 0;
  long peakKb = 0;
  for (auto _ : state) {
    const ProcessRun run = g_spawner.Run(args);
    if (!run.started) {
      state.SkipWithError((std::string(name) + " cannot be started").c_str());
      return;
    }
    wall += run.wall, cpu += run.cpu;
    peakKb = std::max(peakKb, run.peakKb);
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
      state.SkipWithError((std::string(name) + " failed").c_str());
      return;
    }
  }
  const double n = double(state.iterations());
  const double cpuPerSecond = cpu / (length * n);
  state.counters["x_real_time_process"] = wall > 0 ? length * n / wall : 0;
  state.counters["cpu_ms_per_audio_s"] = 1000 * cpuPerSecond;
  state.counters["peak_MB"] = double(peakKb) / 1024;
  state.counters["scene_MB"] = double(fs::file_size(scene)) / 1e6;
  state.counters["out_s"] = FileSeconds(out);
  const auto key = std::make_tuple(room, sources, int(length));
  if (!anchor) {
    g_kt540CpuPerSecond[key] = cpuPerSecond;
  } else if (const auto kt540 = g_kt540CpuPerSecond.find(key); kt540 != g_kt540CpuPerSecond.end() && cpuPerSecond > 0) {
    state.counters["kt540_cpu_x_anchor"] = kt540->second / cpuPerSecond;
  }
}

// The parse alone: heap bytes at their peak against the file's size.
void ParseScene(benchmark::State& state) {
  const double seconds = double(state.range(0));
  Folder dir("parse-" + std::to_string(state.range(0)));
  std::ofstream(dir.path / "scene.json") << movingscene::SceneText(kSources, seconds, nullptr);
  const std::string path = (dir.path / "scene.json").string();
  const double bytes = double(fs::file_size(path));
  const double keyframes = kSources * (movingscene::Keyframes(seconds) + 1.0);
  InstructionCounter counter;
  long long instructions = 0;
  size_t peak = 0;
  for (auto _ : state) {
    std::string error;
    g_live = 0, g_peak = 0, g_counting = true;
    counter.Start();
    auto scene = host::ReadSceneFile(path, error);
    instructions += counter.Stop();
    g_counting = false;
    peak = std::max(peak, g_peak.load());
    if (!scene) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(scene);
  }
  state.counters["peak_x_file"] = double(peak) / bytes;
  state.counters["scene_MB"] = bytes / 1e6;
  if (counter.Available() && state.iterations() > 0)
    state.counters["instr_per_keyframe"] = double(instructions) / (keyframes * double(state.iterations()));
}

// A refused scene: N keys below one top-level key of 4,000 characters,
// which the scene does not know. Its lines cost about its text (peak heap a
// small multiple of the file), not a copy of the long key for each key below.
void ParseSceneOfKeysBelowALongKey(benchmark::State& state) {
  const int keys = int(state.range(0));
  Folder dir("long-key-" + std::to_string(keys));
  {
    std::ofstream scene(dir.path / "scene.json");
    scene << "{\"seconds\": 1, \"sources\": [{\"file\": \"in44.wav\"}], \"" << std::string(4000, 'k') << "\": {";
    for (int i = 0; i < keys; ++i) scene << (i ? "," : "") << "\"k" << i << "\": 0";
    scene << "}}";
  }
  const std::string path = (dir.path / "scene.json").string();
  const double bytes = double(fs::file_size(path));
  size_t peak = 0;
  for (auto _ : state) {
    std::string error;
    g_live = 0, g_peak = 0, g_counting = true;
    auto scene = host::ReadSceneFile(path, error);
    g_counting = false;
    peak = std::max(peak, g_peak.load());
    if (scene || error.find("is not a key here") == std::string::npos) {
      state.SkipWithError(("not refused for its key: " + error.substr(0, 200)).c_str());
      return;
    }
  }
  state.counters["peak_x_file"] = double(peak) / bytes;
  state.counters["scene_MB"] = bytes / 1e6;
}

void SceneOf64MovingSources(benchmark::State& state) { InProcess(state, nullptr); }
void SceneOf64MovingSourcesWithReverb(benchmark::State& state) { InProcess(state, kEnvironment); }
void WholeProcessOfMovingSources(benchmark::State& state) { WholeProcess(state, nullptr, false); }
void WholeProcessOfMovingSourcesOpenAlAnchor(benchmark::State& state) { WholeProcess(state, nullptr, true); }
void WholeProcessOfMovingSourcesWithReverb(benchmark::State& state) { WholeProcess(state, kEnvironment, false); }
void WholeProcessOfMovingSourcesWithReverbOpenAlAnchor(benchmark::State& state) {
  WholeProcess(state, kEnvironment, true);
}

// Sources, seconds.
void SceneSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"sources", "seconds"})->Args({8, 10})->Args({8, 60})->Args({64, 10})->Args({64, 60});
  b->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(SceneOf64MovingSources)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SceneOf64MovingSourcesWithReverb)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(WholeProcessOfMovingSources)->Apply(SceneSizes);
BENCHMARK(WholeProcessOfMovingSourcesOpenAlAnchor)->Apply(SceneSizes);
BENCHMARK(WholeProcessOfMovingSourcesWithReverb)->Apply(SceneSizes);
BENCHMARK(WholeProcessOfMovingSourcesWithReverbOpenAlAnchor)->Apply(SceneSizes);
BENCHMARK(ParseScene)->Arg(10)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ParseSceneOfKeysBelowALongKey)->Arg(25000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
