// The DTS encoder on 60 s of 5.1 PCM (tones over noise in every channel),
// beside ffmpeg's own DTS encoder on the same PCM at the same 2031-byte frame,
// both on the core this benchmark starts on. ffmpeg's time is the CPU time
// of its transcode (-benchmark utime + stime), without its start-up, beside
// our own CPU time: on a loaded machine a wall time would count the waits
// of the other's share of the core. Also the worst and
// 99th-percentile time of one frame, the work of one call at DISPATCH_LEVEL.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dtsencoder.h"
#include "machine.h"
#include "shell.h"

namespace {

constexpr double kSeconds = 60.0;
constexpr int kCh = 6;

std::vector<int16_t> Program() {
  size_t frames = size_t(kSeconds * 48000) / kDtsFrameSamples * kDtsFrameSamples;
  std::vector<int16_t> pcm(frames * kCh);
  uint32_t state = 12345;
  for (size_t n = 0; n < frames; ++n) {
    for (int c = 0; c < kCh; ++c) {
      state = state * 1664525u + 1013904223u;
      double noise = (double(state >> 8) / double(1u << 24) - 0.5) * 1000.0;
      double f = c == 3 ? 50.0 : 220.0 * (c + 1);
      double x = 6000.0 * std::sin(2 * M_PI * f * double(n) / 48000.0) +
                 3000.0 * std::sin(2 * M_PI * 3.7 * f * double(n) / 48000.0) + (c == 3 ? 0.0 : noise);
      pcm[n * kCh + c] = int16_t(std::lround(x));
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

struct EncoderDeleter {
  void operator()(CDtsEncoder* e) const { delete e; }
};

void DtsEncode60s(benchmark::State& state) {
  plat::Machine machine;
  const std::vector<int16_t>& pcm = Pcm();
  const size_t frames = pcm.size() / kCh / kDtsFrameSamples;
  std::vector<uint8_t> bursts(frames * kDtsBurstBytes);
  std::vector<double> perFrame(frames);
  for (auto _ : state) {
    std::unique_ptr<CDtsEncoder, EncoderDeleter> enc(new (NonPagedPool, kDtsEncoderTag) CDtsEncoder(16));
    for (size_t f = 0; f < frames; ++f) {
      auto t0 = std::chrono::steady_clock::now();
      enc->EncodeFrame(pcm.data() + f * kDtsFrameSamples * kCh, bursts.data() + f * kDtsBurstBytes);
      perFrame[f] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }
    benchmark::DoNotOptimize(bursts.data());
  }
  std::vector<double> sorted(perFrame);
  std::sort(sorted.begin(), sorted.end());
  state.counters["frame_p99_us"] = sorted[sorted.size() * 99 / 100];
  state.counters["frame_max_us"] = sorted.back();
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  if (g_peerSeconds > 0) {
    state.counters["ffmpeg_s"] = g_peerSeconds;
    state.counters["vs_ffmpeg"] =
        benchmark::Counter(g_peerSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  }
  state.SetBytesProcessed(int64_t(bursts.size()) * int64_t(state.iterations()));
}
BENCHMARK(DtsEncode60s)->Unit(benchmark::kMillisecond)->Iterations(3);

// ffmpeg's transcode CPU time for the same PCM on the same core, best of three;
// 1523.25 kbit/s gives its frames our 2031 bytes.
double PeerSeconds() {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return -1.0;
  std::string dir = (std::filesystem::temp_directory_path() / "kt540-dts-bench").string();
  std::filesystem::create_directories(dir);
  std::string input = dir + "/input.s16";
  {
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(Pcm().data()), std::streamsize(Pcm().size() * 2));
  }
  double best = -1.0;
  for (int run = 0; run < 3; ++run) {
    std::string out = testsupport::Shell("taskset -c " + std::to_string(g_cpu) +
                                         " ffmpeg -nostdin -hide_banner -benchmark -threads 1 -y -f s16le -ar 48000 "
                                         "-ch_layout 5.1 -i " +
                                         input + " -strict -2 -c:a dca -b:a 1523250 -f dts /dev/null 2>&1");
    const size_t user = out.find("utime="), system = out.find("stime=");
    if (user == std::string::npos || system == std::string::npos) continue;
    const double t = std::atof(out.c_str() + user + 6) + std::atof(out.c_str() + system + 6);
    if (best < 0 || t < best) best = t;
  }
  std::filesystem::remove_all(dir);
  return best;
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
    std::printf("ffmpeg -strict -2 -c:a dca on core %d: %.3f s of CPU for %.0f s of 5.1\n", g_cpu, g_peerSeconds,
                kSeconds);
  } else {
    std::printf("ffmpeg not found: no peer figure\n");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
