// The AC-3 encoder on 60 s of 5.1 PCM (tones over band-limited noise in every
// channel), beside ffmpeg's own AC-3 encoder at 640 kbit/s on the same PCM,
// both on the core this benchmark starts on. Both figures are CPU time, as
// the machine may be shared: ffmpeg's is its user and system time
// (-benchmark) less that of a run on one frame, which is its start-up.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ac3rig.h"
#include "machine.h"
#include "shell.h"

namespace {

constexpr double kSeconds = 60.0;

std::vector<int16_t> Program() {
  size_t frames = size_t(kSeconds * 48000) / ac3rig::kFrameSamples * ac3rig::kFrameSamples;
  std::vector<int16_t> pcm(frames * ac3rig::kChannels);
  uint32_t state = 12345;
  for (size_t n = 0; n < frames; ++n) {
    for (int c = 0; c < ac3rig::kChannels; ++c) {
      state = state * 1664525u + 1013904223u;
      double noise = (double(state >> 8) / double(1u << 24) - 0.5) * 1000.0;
      double f = c == 3 ? 50.0 : 220.0 * (c + 1);
      double x = 6000.0 * std::sin(2 * M_PI * f * double(n) / 48000.0) +
                 3000.0 * std::sin(2 * M_PI * 3.7 * f * double(n) / 48000.0) + (c == 3 ? 0.0 : noise);
      pcm[n * ac3rig::kChannels + c] = int16_t(std::lround(x));
    }
  }
  return pcm;
}

const std::vector<int16_t>& Pcm() {
  static const std::vector<int16_t> pcm = Program();
  return pcm;
}

int g_cpu = 0;
double g_peerSeconds = -1.0;
uint64_t g_bytesHash = 0;

void Ac3Encode60s(benchmark::State& state) {
  plat::Machine machine;
  const std::vector<int16_t>& pcm = Pcm();
  size_t bytes = 0;
  // The bursts go to memory touched before the clock starts, as ffmpeg's go
  // to /dev/null: the first touch of 11 MB of fresh pages is the kernel's
  // work, not the encoder's.
  std::vector<uint8_t> sink(pcm.size() / ac3rig::kChannels / ac3rig::kFrameSamples * kAc3BurstBytes);
  for (auto _ : state) {
    ac3rig::Encoder rig;
    sink.clear();
    rig.bursts.swap(sink);
    rig.Encode(pcm.data(), pcm.size() / ac3rig::kChannels);
    bytes = rig.bursts.size();
    benchmark::DoNotOptimize(rig.bursts.data());
    rig.bursts.swap(sink);
  }
  // The bursts' FNV-1a hash: two builds that differ only in speed give the same.
  g_bytesHash = 14695981039346656037ull;
  for (uint8_t b : sink) g_bytesHash = (g_bytesHash ^ b) * 1099511628211ull;
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  if (g_peerSeconds > 0) {
    state.counters["ffmpeg_cpu_s"] = g_peerSeconds;
    state.counters["vs_ffmpeg"] =
        benchmark::Counter(g_peerSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  }
  state.SetBytesProcessed(int64_t(bytes) * int64_t(state.iterations()));
}
BENCHMARK(Ac3Encode60s)->Unit(benchmark::kMillisecond)->Iterations(3);

// ffmpeg's CPU time for `frames` of the PCM on the same core, best of three.
double PeerCpuSeconds(const std::string& dir, size_t frames) {
  std::string input = dir + "/input.s16";
  {
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(Pcm().data()), std::streamsize(frames * ac3rig::kChannels * 2));
  }
  double best = -1.0;
  for (int run = 0; run < 3; ++run) {
    std::string out = testsupport::Shell("taskset -c " + std::to_string(g_cpu) +
                                         " ffmpeg -nostdin -hide_banner -benchmark -threads 1 -y -f s16le -ar 48000 "
                                         "-ch_layout 5.1 -i " +
                                         input + " -c:a ac3 -b:a 640k -f ac3 /dev/null 2>&1");
    size_t user = out.find("utime="), system = out.find("stime=");
    if (user == std::string::npos || system == std::string::npos) continue;
    double t = std::atof(out.c_str() + user + 6) + std::atof(out.c_str() + system + 6);
    if (best < 0 || t < best) best = t;
  }
  return best;
}

double PeerSeconds() {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return -1.0;
  std::string dir = (std::filesystem::temp_directory_path() / "kt540-ac3-bench").string();
  std::filesystem::create_directories(dir);
  double whole = PeerCpuSeconds(dir, Pcm().size() / ac3rig::kChannels);
  double startUp = PeerCpuSeconds(dir, ac3rig::kFrameSamples);
  std::filesystem::remove_all(dir);
  return whole > 0 && startUp >= 0 ? whole - startUp : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  g_cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(g_cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
  g_peerSeconds = PeerSeconds();
  if (g_peerSeconds > 0) {
    std::printf("ffmpeg -c:a ac3 -b:a 640k on core %d: %.3f s CPU for %.0f s of 5.1\n", g_cpu, g_peerSeconds, kSeconds);
  } else {
    std::printf("ffmpeg not found: no peer figure\n");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_bytesHash != 0) std::printf("bursts' FNV-1a hash: %016llx\n", static_cast<unsigned long long>(g_bytesHash));
  return 0;
}
