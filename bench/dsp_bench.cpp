// The signal-processing kit per call, for every processor variant, and the
// 512-point float FFT beside FFTW's single-precision plan of the same
// transform (FFTW_MEASURE, planned outside the timed loop). FFTW is a peer
// for comparison only; nothing of the driver links it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dspkit.h"

#if defined(KT_HAVE_FFTW)
#include <fftw3.h>
#endif

namespace {

// Times single calls of the kit's operations, with input and specs built before the timed loop so
// that only the calls are measured. Bodies that take a variant go through Select before they
// create anything. main registers them under names joining an operation to CpuName's string,
// Recorder files each CPU time under that name during the run, and main then looks up the
// 512-point rows to print their ratio to FFTW. The variant strings here must therefore match the
// literals in main's last loop.
const char* CpuName(DspCpu c) {
  switch (c) {
    case DspCpuPlain: return "plain";
    case DspCpuSse2: return "sse2";
    case DspCpuAvx2: return "avx2";
  }
  return "?";
}

// On false the run is already marked as skipped, so the caller must return at once; it has created
// no spec or state by then and has nothing to free.
bool Select(benchmark::State& state, DspCpu cpu) {
  if (DspSetCpu(cpu) != DspOk) {
    state.SkipWithError("variant not available on this processor");
    return false;
  }
  return true;
}

// The order is the base-2 logarithm of the length: main passes 9, and 1 << 9 gives 512 points.
void FftF(benchmark::State& state, DspCpu cpu, int order) {
  if (!Select(state, cpu)) return;
  const int n = 1 << order;
  DspFftSpecF* spec = nullptr;
  DspFftCreateF(&spec, order, DSP_FFT_NO_SCALE, DspHintAccurate);
  std::vector<DspComplexF> x(n), y(n);
  // Fixed small integers, so that runs repeat exactly: i = 8 gives {1 - 3, 3 - 2} = {-2, 1}.
  // Fftw512 fills its input by the same formula; change both together or the peers transform
  // different data.
  for (int i = 0; i < n; ++i) x[i] = {static_cast<float>(i % 7) - 3, static_cast<float>(i % 5) - 2};
  for (auto _ : state) {
    DspFftForwardF(spec, x.data(), y.data(), nullptr);
    // These two make the compiler treat the output as read, so it cannot drop the stores or hoist
    // the work out of the loop.
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  DspFftFreeF(spec);
}

void FftD(benchmark::State& state, DspCpu cpu, int order) {
  if (!Select(state, cpu)) return;
  const int n = 1 << order;
  DspFftSpecD* spec = nullptr;
  // The scaling flag differs from FftF's, so the float and double rows differ in more than
  // precision and length.
  DspFftCreateD(&spec, order, DSP_FFT_FORWARD_BY_N, DspHintAccurate);
  std::vector<DspComplexD> x(n), y(n);
  for (int i = 0; i < n; ++i) x[i] = {static_cast<double>(i % 7) - 3, static_cast<double>(i % 5) - 2};
  for (auto _ : state) {
    DspFftForwardD(spec, x.data(), y.data(), nullptr);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  DspFftFreeD(spec);
}

// The leveller's weighting filter: 101 taps over a 128-frame block.
void Fir(benchmark::State& state, DspCpu cpu) {
  if (!Select(state, cpu)) return;
  std::vector<float> taps(101);
  // Residues 0 to 22 give taps from -0.1 to 0.12; k = 1 gives 14, hence 0.04.
  for (int k = 0; k < 101; ++k) taps[k] = 0.01f * static_cast<float>((k * 37) % 23) - 0.1f;
  // One state serves the whole loop, which keeps its creation out of the figure.
  DspFirStateF* fir = nullptr;
  DspFirCreateF(&fir, taps.data(), 101);
  std::vector<float> x(128), y(128);
  for (int i = 0; i < 128; ++i) x[i] = static_cast<float>((i * 13) % 17) - 8;
  for (auto _ : state) {
    DspFirFilterF(fir, x.data(), y.data(), 128);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  DspFirFreeF(fir);
}

// A four-section cascade over a 256-sample transform block.
void Cascade(benchmark::State& state) {
  // Four sections of six coefficients fill the 24 entries; the create call is told 4, so a new
  // section means changing the array size and that count.
  const double sections[24] = {
      0.0000434, 0.0000868, 0.0000434, 1.0, -1.9693, 0.9695,
      1.0, 2.0, 1.0, 1.0, -1.9766, 0.9768,
      1.0, 2.0, 1.0, 1.0, -1.9876, 0.9878,
      1.0, 1.0, 0.0, 1.0, -0.9950, 0.0,
  };
  DspBiquadStateD* iir = nullptr;
  DspBiquadCreateD(&iir, sections, 4);
  std::vector<double> x(256), y(256);
  for (int i = 0; i < 256; ++i) x[i] = static_cast<double>((i * 13) % 17) - 8;
  for (auto _ : state) {
    DspBiquadFilterD(iir, x.data(), y.data(), 256);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  DspBiquadFreeD(iir);
}

// Segment peaks and block energy as the transient test takes them: 256 doubles.
void AbsMaxDot(benchmark::State& state, DspCpu cpu) {
  if (!Select(state, cpu)) return;
  std::vector<double> x(256), a(256);
  for (int i = 0; i < 256; ++i) x[i] = static_cast<double>((i * 13) % 17) - 8;
  for (auto _ : state) {
    double e = 0, m = 0;
    DspDotProductD(x.data(), x.data(), 256, &e);
    DspAbsD(x.data(), a.data(), 256);
    // Four segments of 64 cover the block, the last starting at 192. They read the absolute
    // values, so the DspAbsD call must come first.
    for (int s = 0; s < 4; ++s) DspMaxD(a.data() + 64 * s, 64, &m);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(m);
  }
}

#if defined(KT_HAVE_FFTW)
void Fftw512(benchmark::State& state) {
  fftwf_complex* in = fftwf_alloc_complex(512);
  fftwf_complex* out = fftwf_alloc_complex(512);
  // Planning with FFTW_MEASURE overwrites both arrays, so the input has to be filled after this
  // line.
  fftwf_plan plan = fftwf_plan_dft_1d(512, in, out, FFTW_FORWARD, FFTW_MEASURE);
  for (int i = 0; i < 512; ++i) {
    in[i][0] = static_cast<float>(i % 7) - 3;
    in[i][1] = static_cast<float>(i % 5) - 2;
  }
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  // The buffers came from FFTW's own aligned allocator and must go back through fftwf_free, not
  // free or delete.
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}
#endif

// Console output as usual, plus each run's CPU time per iteration by name: the
// comparison with FFTW holds on a shared machine, where a run may wait.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // Times are in each run's own time unit, nanoseconds by default; setting another Unit on a
  // registration would make main's printed "ns" wrong.
  std::map<std::string, double> ns;
  // Names whose median has been stored; their single repetitions no longer overwrite it, whichever
  // is reported first.
  std::set<std::string> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the run.
    for (const Run& r : runs) {
      // A variant that Select skipped gets no entry, so main prints no ratio for it.
      if (r.error_occurred) continue;
      // The function name leaves out suffixes such as the repetition count, so the key equals the
      // name given at registration.
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns[name] = r.GetAdjustedCPUTime();
        medians.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians.count(name)) {
        ns[name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (DspCpu cpu : {DspCpuPlain, DspCpuSse2, DspCpuAvx2}) {
    std::string v = CpuName(cpu);
    benchmark::RegisterBenchmark(("fft512f/" + v).c_str(), FftF, cpu, 9);
    benchmark::RegisterBenchmark(("fft128d/" + v).c_str(), FftD, cpu, 7);
    benchmark::RegisterBenchmark(("fft64d/" + v).c_str(), FftD, cpu, 6);
    benchmark::RegisterBenchmark(("fir101x128f/" + v).c_str(), Fir, cpu);
    benchmark::RegisterBenchmark(("absmaxdot256d/" + v).c_str(), AbsMaxDot, cpu);
  }
  benchmark::RegisterBenchmark("biquad4x256d", Cascade);
#if defined(KT_HAVE_FFTW)
  benchmark::RegisterBenchmark("fftw512f/measure", Fftw512);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  DspInitCpu();
  // There is no entry when the build lacks FFTW or a command-line filter left its row out; the
  // comparison is then omitted.
  auto peer = recorder.ns.find("fftw512f/measure");
  if (peer != recorder.ns.end()) {
    for (const char* v : {"plain", "sse2", "avx2"}) {
      auto it = recorder.ns.find(std::string("fft512f/") + v);
      if (it != recorder.ns.end()) {
        // Below 1 the kit is faster: 900 ns against 1200 ns prints 0.75x.
        std::printf("fft512f/%s vs FFTW_MEASURE: %.0f ns / %.0f ns = %.2fx\n", v, it->second,
                    peer->second, it->second / peer->second);
      }
    }
  }
  return 0;
}
