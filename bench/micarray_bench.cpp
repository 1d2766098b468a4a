// The microphone-array processor on 10 s of two-microphone capture in 10 ms
// ticks (480 frames), per array type, as a multiple of real time; the worst
// tick is the work of one call at DISPATCH_LEVEL. Beside it the noise
// suppressor alone on 10 s at its rate, and its split-radix FFT per size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "machine.h"
#include "micarray.h"
#include "noisesuppressor.h"

namespace {

// Times the microphone path at three depths: the whole array processor, the suppressor alone and
// its FFT pair. Generators with fixed seeds make the input, so repeated runs process the same
// samples. kSeconds sets both the signal lengths and the numerator of x_realtime, which keeps the
// two in step.
constexpr double kSeconds = 10.0;
constexpr size_t kTick = 480;

std::vector<SHORT> Capture() {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 800);
  const size_t frames = size_t(kSeconds * 48000);
  std::vector<SHORT> pcm(2 * frames);
  for (size_t n = 0; n < frames; ++n) {
    // The tone is on for 0.24 s of every 0.4 s: at 0.1 s it sounds, at 0.3 s there is noise alone.
    // The second microphone gets it at 0.9 of the level with noise drawn separately.
    const double voice = 6000 * std::sin(2 * M_PI * 440 * n / 48000.0) * (std::fmod(n / 48000.0, 0.4) < 0.24);
    pcm[2 * n] = SHORT(std::lround(voice + noise(rng)));
    pcm[2 * n + 1] = SHORT(std::lround(0.9 * voice + noise(rng)));
  }
  return pcm;
}

void ArrayProcessor10s(benchmark::State& state) {
  plat::Machine machine;
  static const std::vector<SHORT> capture = Capture();
  const ULONG type = ULONG(state.range(0));
  std::vector<SHORT> block(2 * kTick);
  double worst = 0;
  for (auto _ : state) {
    CArrayMicProcessor processor;
    processor.Configure(4096, type);
    // The index counts interleaved samples, 960 to a tick, so the 960000 samples make 1000 ticks.
    for (size_t at = 0; at + 2 * kTick <= capture.size(); at += 2 * kTick) {
      // Processing is in place, so each tick works on a copy; the static capture must stay
      // unchanged for later iterations and the other array type.
      std::copy(capture.begin() + at, capture.begin() + at + 2 * kTick, block.begin());
      const auto start = std::chrono::steady_clock::now();
      processor.Process(block.data(), kTick, block.data());
      // This clock covers the Process call alone, while x_realtime also carries the copying and
      // the setup. The maximum runs over all iterations.
      worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      benchmark::DoNotOptimize(block.data());
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["worst_tick_us"] = worst * 1e6;
}
BENCHMARK(ArrayProcessor10s)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void NoiseSuppressor10s(benchmark::State& state) {
  plat::Machine machine;
  const ULONG rate = ULONG(state.range(0));
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(0, 2000);
  std::vector<SHORT> signal(size_t(kSeconds * rate));
  // Clamping keeps a rare large draw within SHORT before the conversion.
  for (SHORT& s : signal) s = SHORT(std::lround(std::clamp(noise(rng), -32767.0, 32767.0)));
  // Both group sizes last 4 ms, so 10 s makes 2500 calls at either rate: 160000 / 64 and 80000 /
  // 32.
  const size_t group = rate == 16000 ? 64 : 32;  // what the array processor hands over per decimation block
  std::vector<SHORT> out(signal.size());
  for (auto _ : state) {
    CSpectralNoiseSuppressor ns;
    ns.Setup(rate);
    for (size_t at = 0; at + group <= signal.size(); at += group)
      ns.SuppressBlock(signal.data() + at, LONG(group), 0.5f, out.data() + at);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(NoiseSuppressor10s)->Arg(16000)->Arg(8000)->Unit(benchmark::kMillisecond);

void SplitRadixFft(benchmark::State& state) {
  plat::Machine machine;
  const ULONG size = ULONG(state.range(0));
  CSpectralNoiseSuppressor ns;
  std::vector<float> re(size), im(size);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  for (float& v : re) v = u(rng);
  for (auto _ : state) {
    // Both transforms work on the same arrays, so each iteration starts from what the last one
    // left.
    ns.ForwardFft(re.data(), im.data(), size);
    ns.InverseFft(re.data(), im.data(), size);
    benchmark::DoNotOptimize(re.data());
  }
  // One item is one transform, and each iteration runs two.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(SplitRadixFft)->Arg(32)->Arg(64)->Arg(256)->Arg(512)->Arg(4096);

}  // namespace
BENCHMARK_MAIN();
