// The bus's rate stages: the filters' telling values, measured responses of
// the 2x and the 44100/48000 converters by sine sweeps, unity at DC, the
// converter's output count and queue bound, and the reads of a stage.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <functional>
#include <cstring>
#include <random>
#include <vector>

#include "dspcore.h"
#include "machine.h"
#include "ratefilters.h"
#include "ratestage.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// |sum h[k] e^{-j 2 pi f k / fs}|.
double FirMagnitude(const std::vector<double>& h, double f, double fs) {
  std::complex<double> sum = 0.0;
  for (size_t k = 0; k < h.size(); ++k) sum += h[k] * std::polar(1.0, -2.0 * kPi * f * k / fs);
  return std::abs(sum);
}

double RatioDb(double ratio) { return 20.0 * std::log10(ratio); }

// Amplitude of the component at f in x (rate fs), through a Hann window.
double ToneAmplitude(const std::vector<float>& x, double f, double fs) {
  std::complex<double> sum = 0.0;
  double weights = 0.0;
  const size_t n = x.size();
  for (size_t i = 0; i < n; ++i) {
    double w = 0.5 - 0.5 * std::cos(2.0 * kPi * i / (n - 1));
    sum += w * x[i] * std::polar(1.0, -2.0 * kPi * f * i / fs);
    weights += w;
  }
  return 2.0 * std::abs(sum) / weights;
}

std::vector<double> Prototype(double gain) {
  std::vector<double> p(kPolyPrototypeTaps);
  for (ULONG n = 0; n < kPolyPrototypeTaps; ++n) p[n] = PolyPrototypeTap(n, gain);
  return p;
}

// A source stage and a destination stage of one conversion, stepped as the
// bus steps them.
struct StagePair {
  StagePair(ULONG sourceRate, ULONG destinationRate, BOOLEAN sse2) {
    EXPECT_EQ(source.Init(sourceRate, nullptr, nullptr, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(destination.Init(destinationRate, nullptr, nullptr, nullptr, nullptr, 0), S_OK);
    source.SetUseSse2(sse2);
    destination.SetUseSse2(sse2);
  }
  // Feeds `frames` samples of `signal` (nothing when null) and converts.
  // Returns the destination's frames (empty when it got no data).
  std::vector<float> Step(ULONG frames, ULONG outFrames, const std::function<float(size_t)>& signal) {
    source.SetStepFrames(frames);
    destination.SetStepFrames(outFrames);
    // A destination that already holds `held` takes the outputs added.
    destination.SetDataFlag(held != 0.0f ? 1 : 0);
    for (ULONG i = 0; i < outFrames && held != 0.0f; ++i) {
      destination.Plane(0)[i] = held;
      destination.Plane(1)[i] = -held;
    }
    if (signal) {
      for (ULONG i = 0; i < frames; ++i) {
        float v = signal(fed + i);
        source.Plane(0)[i] = v;
        source.Plane(1)[i] = -v;
      }
      source.SetDataFlag(1);
    } else {
      source.SetDataFlag(0);
    }
    fed += frames;
    if (source.GetRate() == 44100 && destination.GetRate() == 48000) {
      CRateStage::Convert44kTo48k(&source, &destination, outFrames);
    } else if (source.GetRate() == 48000 && destination.GetRate() == 44100) {
      CRateStage::Convert48kTo44k(&source, &destination, outFrames);
    } else {
      CRateStage::Convert2x(&destination, &source, source.GetRate() > destination.GetRate() ? 1 : 0);
    }
    if (!destination.HasData()) return {};
    std::vector<float> out(destination.Plane(0), destination.Plane(0) + outFrames);
    for (ULONG i = 0; i < outFrames; ++i) EXPECT_EQ(destination.Plane(1)[i], -out[i]);
    return out;
  }
  CRateStageFloat source;
  CRateStageFloat destination;
  size_t fed = 0;
  float held = 0.0f;
};

// Runs a converter as its bus does (row frames by the queue rule) for
// `blocks` blocks of 128 output frames; the output after the first 8 blocks.
std::vector<float> RunConverter(ULONG from, ULONG to, int blocks, const std::function<float(size_t)>& signal,
                                BOOLEAN sse2 = FALSE) {
  StagePair pair(from, to, sse2);
  std::vector<float> out;
  for (int b = 0; b < blocks; ++b) {
    ULONG frames;
    if (from == 44100 && to == 48000) {
      frames = pair.source.QueuedFrames() > 128 * 201 / 441 ? 64 : 128;
    } else if (from == 48000 && to == 44100) {
      frames = pair.source.QueuedFrames() <= 128 * 39 / 480 ? 256 : 128;
    } else if (from < to) {
      frames = 64;
    } else {
      frames = 256;
    }
    std::vector<float> block = pair.Step(frames, 128, signal);
    EXPECT_EQ(block.size(), 128u);
    if (b >= 8) out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Stages take their blocks from the machine's pool.
class RateStage : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(machine_.Shutdown().empty()); }
  plat::Machine machine_;
};
using RateFilters = RateStage;

TEST_F(RateFilters, TellingValuesOfTheHalfBandAndThePrototype) {
  double even = 0.0;
  double odd = 0.0;
  for (ULONG k = 0; k < kHalfBandTaps; ++k) {
    EXPECT_EQ(kHalfBand[k], kHalfBand[kHalfBandTaps - 1 - k]);
    (k % 2 == 0 ? even : odd) += kHalfBand[k];
  }
  EXPECT_NEAR(even, 0.5005034, 1e-6);
  EXPECT_NEAR(odd, 0.5005034, 1e-6);

  // The prototype as designed, with gain 147 up and 160 down.
  EXPECT_NEAR(PolyPrototypeTap(1600, 147.0), 0.94631, 1e-5);          // up phase 0, tap 10
  EXPECT_NEAR(PolyPrototypeTap(11 * 147, 160.0), 1.0090022, 1e-6);    // down phase 0, tap 11
  EXPECT_NEAR(PolyPrototypeTap(0, 1.0), PolyPrototypeTap(3200, 1.0), 1e-15);
  std::vector<double> up147 = Prototype(147.0);
  std::vector<double> down160 = Prototype(160.0);
  for (ULONG phase = 0; phase < kUpPhases; ++phase) {
    double sum = 0.0;
    for (ULONG k = 0; k < kUpTaps; ++k) sum += up147[phase + 160 * k];
    EXPECT_NEAR(sum, 147.0 / 160.0, 1e-5) << phase;
  }
  for (ULONG phase = 0; phase < kDownPhases; ++phase) {
    double sum = 0.0;
    for (ULONG k = 0; k < kDownTaps && phase + 147 * k <= 3200; ++k) sum += down160[phase + 147 * k];
    EXPECT_NEAR(sum, 160.0 / 147.0, 1e-5) << phase;
  }

  // The tables in use keep that shape at unity DC gain in both directions.
  const PolyphaseTables* t = GetPolyphaseTables();
  EXPECT_NEAR(t->up[0][10], 0.94631 * 160.0 / 147.0, 1e-5);
  EXPECT_NEAR(t->down[0][11], 1.0090022 * 147.0 / 160.0, 1e-6);
  EXPECT_EQ(t->down[0][22], 0.0f);
  EXPECT_EQ(t->down[0][23], 0.0f);
  for (ULONG phase = 0; phase < kUpPhases; ++phase) {
    double sum = 0.0;
    for (ULONG k = 0; k < kUpTaps; ++k) {
      sum += t->up[phase][k];
      EXPECT_NEAR(t->up[phase][k], up147[phase + 160 * k] * 160.0 / 147.0, 1e-6);
      EXPECT_EQ(t->upReversed[phase][kUpTaps - 1 - k], t->up[phase][k]);
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
  for (ULONG phase = 0; phase < kDownPhases; ++phase) {
    double sum = 0.0;
    for (ULONG k = 0; k < kDownTaps; ++k) sum += t->down[phase][k];
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
}

TEST_F(RateFilters, VectorKernelsMatchThePlainReference) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(600);
  for (float& v : x) v = u(rng);
  const float* plane = x.data() + 72;
  const PolyphaseTables* t = GetPolyphaseTables();
  for (ULONG phase = 0; phase < kUpPhases; ++phase) {
    EXPECT_NEAR(PolyDotSse2(t->upReversed[phase], plane + phase, kUpTaps),
                PolyDotPlain(t->up[phase], plane + phase, kUpTaps), 2e-6f);
  }
  for (ULONG phase = 0; phase < kDownPhases; ++phase) {
    EXPECT_NEAR(PolyDotSse2(t->downReversed[phase], plane + phase, kDownTaps),
                PolyDotPlain(t->down[phase], plane + phase, kDownTaps), 2e-6f);
  }
  for (BOOLEAN add : {FALSE, TRUE}) {
    std::vector<float> a(256, 0.25f), b(256, 0.25f);
    HalfBandInterpolatePlain(a.data(), plane, 128, add);
    HalfBandInterpolateSse2(b.data(), plane, 128, add);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 2e-6f) << i;
    HalfBandDecimatePlain(a.data(), plane, 128, add);
    HalfBandDecimateSse2(b.data(), plane, 128, add);
    for (size_t i = 0; i < 128; ++i) EXPECT_NEAR(a[i], b[i], 2e-6f) << i;
  }
}

struct DcCase {
  ULONG from, to;
  BOOLEAN sse2;
  double gain;
};

TEST_F(RateStage, DcSettlesAtUnityThroughThePolyphaseAndAtTheHalfBandSum) {
  const DcCase cases[] = {
      {44100, 48000, FALSE, 1.0},       {44100, 48000, TRUE, 1.0},       {48000, 44100, FALSE, 1.0},
      {48000, 44100, TRUE, 1.0},        {22050, 44100, FALSE, 1.0010068}, {48000, 96000, TRUE, 1.0010068},
      {192000, 96000, FALSE, 1.0010068}, {96000, 48000, TRUE, 1.0010068},
  };
  for (const DcCase& c : cases) {
    std::vector<float> out = RunConverter(c.from, c.to, 40, [](size_t) { return 1.0f; }, c.sse2);
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_NEAR(out[i], c.gain, 2e-5) << c.from << " -> " << c.to << " sse2 " << int(c.sse2) << " at " << i;
    }
  }
}

struct ToneCase {
  double frequency;  // at the source
  double expectedDb; // the figure stated for the filter, or NAN
};

// The SSE2 converters, which take their outputs four at a time where the
// block allows and the last few one by one, give exactly the single inner
// product of each output phase over the stream fed so far, for both
// directions: at the bus's block sizes, and at short random steps that end
// a walk before its first whole group, part way through its phase table or
// right at the table's end, into an empty destination or through the queue.
// The SSE2 groups, and the AVX2 form that takes both planes in one register.
class VectorConverters : public RateStage, public ::testing::WithParamInterface<DspCpu> {
 protected:
  void SetUp() override {
    if (!DspCpuAvailable(GetParam())) GTEST_SKIP() << "the processor lacks this variant: its converter form is not run";
    before_ = DspGetCpu();
    ASSERT_EQ(DspSetCpu(GetParam()), DspOk);
  }
  void TearDown() override {
    if (DspCpuAvailable(GetParam())) DspSetCpu(before_);
    RateStage::TearDown();
  }

 private:
  DspCpu before_ = DspCpuSse2;
};

INSTANTIATE_TEST_SUITE_P(Cpu, VectorConverters, ::testing::Values(DspCpuSse2, DspCpuAvx2),
                         [](const auto& info) { return info.param == DspCpuAvx2 ? "Avx2" : "Sse2"; });

TEST_P(VectorConverters, GiveTheSingleInnerProductOfEveryOutput) {
  const PolyphaseTables* t = GetPolyphaseTables();
  struct Case {
    ULONG from, to, taps, phases, phaseStep;
    bool randomSteps;
    int blocks;
    bool silences;  // stretches of zeros of either sign, as a pair that carries nothing gives
  } cases[] = {
      {44100, 48000, kUpTaps, kUpPhases, 147, false, 40, false},  {48000, 44100, kDownTaps, kDownPhases, 160, false, 40, false},
      {44100, 48000, kUpTaps, kUpPhases, 147, true, 1500, false}, {48000, 44100, kDownTaps, kDownPhases, 160, true, 1500, false},
      {44100, 48000, kUpTaps, kUpPhases, 147, false, 40, true},   {44100, 48000, kUpTaps, kUpPhases, 147, true, 1500, true},
  };
  for (const Case& c : cases) {
    std::mt19937 random(c.from + (c.randomSteps ? 1 : 0));
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    std::vector<float> stream(c.taps - 1, 0.0f);  // the zero history in front
    auto signal = [&](size_t i) {
      while (stream.size() <= c.taps - 1 + i) {
        const size_t n = stream.size();
        stream.push_back(c.silences && n / 300 % 3 == 1 ? (n % 2 ? -0.0f : 0.0f) : level(random));
      }
      return stream[c.taps - 1 + i];
    };
    StagePair pair(c.from, c.to, TRUE);
    std::vector<float> out;
    std::vector<float> held;  // what the destination held under each output
    for (int b = 0; b < c.blocks; ++b) {
      // Every third block the destination has data already.
      pair.held = b % 3 == 2 ? 0.375f : 0.0f;
      const ULONG queued = pair.source.QueuedFrames();
      ULONG frames;
      ULONG outFrames = 128;
      if (!c.randomSteps) {
        frames = c.from == 44100 ? (queued > 58 ? 64 : 128) : (queued <= 10 ? 256 : 128);
      } else {
        // 1 to 40 input frames (up to 43 outputs), and as many frames out
        // as keep the queue within 48.
        frames = 1 + random() % 40;
        pair.source.SetStepFrames(frames);
        const ULONG available = queued + (c.from == 44100 ? CRateStage::Outputs44kTo48k(&pair.source)
                                                          : CRateStage::Outputs48kTo44k(&pair.source));
        const ULONG least = available > 48 ? available - 48 : 0;
        outFrames = least + random() % (available - least + 1);
      }
      held.insert(held.end(), outFrames, pair.held);
      std::vector<float> block = pair.Step(frames, outFrames, signal);
      if (block.empty()) block.assign(outFrames, 0.0f);
      out.insert(out.end(), block.begin(), block.end());
    }
    // Output k sits at 7,056,000 Hz position k * step: input frame and phase.
    const ULONG inputStep = c.from == 44100 ? 160 : 147;
    for (size_t k = 0; k < out.size(); ++k) {
      const ULONGLONG position = static_cast<ULONGLONG>(k) * c.phaseStep;
      const ULONG ip = static_cast<ULONG>(position / inputStep);
      const ULONG phase = static_cast<ULONG>(position % inputStep);
      const float* reversed = c.from == 44100 ? t->upReversed[phase] : t->downReversed[phase];
      ASSERT_LT(phase, c.phases);
      const float expected = PolyDotSse2(reversed, stream.data() + c.taps - 1 + ip, c.taps);
      ASSERT_EQ(out[k], held[k] != 0.0f ? held[k] + expected : expected)
          << c.from << (c.randomSteps ? " random steps" : " bus blocks") << (c.silences ? " with silences" : "")
          << " output " << k;
    }
  }
}

// Sweeps sines through a converter: the passband gain and the image or alias
// level each within 0.1 dB of the filter's own response.
TEST_F(RateStage, MeasuredPolyphaseResponseFollowsThePrototype) {
  const std::vector<double> p = Prototype(1.0);
  const double dc = FirMagnitude(p, 0.0, 7056000.0);
  auto prototypeDb = [&](double f) { return RatioDb(FirMagnitude(p, f, 7056000.0) / dc); };
  const ToneCase passband[] = {{1000, 0.0}, {10000, 0.0}, {16000, -0.04}, {18000, -0.34},
                               {20000, -1.5}, {21000, -2.7}, {22000, -4.5}};
  for (BOOLEAN sse2 : {FALSE, TRUE}) {
    for (const ToneCase& c : passband) {
      auto tone = [&](double fs) { return [f = c.frequency, fs](size_t i) { return float(0.5 * std::sin(2 * kPi * f * i / fs)); }; };
      // Up: the tone itself at 48000, and its image at 44100 - f.
      std::vector<float> up = RunConverter(44100, 48000, 120, tone(44100.0), sse2);
      double measured = RatioDb(ToneAmplitude(up, c.frequency, 48000.0) / 0.5);
      EXPECT_NEAR(measured, prototypeDb(c.frequency), 0.1) << "up " << c.frequency;
      EXPECT_NEAR(measured, c.expectedDb, 0.1 + 0.05 * std::fabs(c.expectedDb)) << "up " << c.frequency;
      double image = 44100.0 - c.frequency;
      double imageAt = image > 24000.0 ? 48000.0 - image : image;
      if (c.frequency >= 16000) {
        EXPECT_NEAR(RatioDb(ToneAmplitude(up, imageAt, 48000.0) / 0.5), prototypeDb(image), 0.1) << "image " << image;
      }
      // Down: the tone at 44100.
      std::vector<float> down = RunConverter(48000, 44100, 120, tone(48000.0), sse2);
      EXPECT_NEAR(RatioDb(ToneAmplitude(down, c.frequency, 44100.0) / 0.5), prototypeDb(c.frequency), 0.1)
          << "down " << c.frequency;
    }
  }
  // Down: tones above 22050 fold to 44100 - f with the prototype's rejection.
  for (double f : {22710.0, 23000.0, 23500.0}) {
    std::vector<float> down = RunConverter(48000, 44100, 120, [f](size_t i) {
      return float(0.5 * std::sin(2 * kPi * f * i / 48000.0));
    });
    EXPECT_NEAR(RatioDb(ToneAmplitude(down, 44100.0 - f, 44100.0) / 0.5), prototypeDb(f), 0.1) << f;
  }
  EXPECT_NEAR(prototypeDb(22710.0), -6.0, 0.1);
  EXPECT_NEAR(prototypeDb(24000.0), -9.9, 0.2);
  EXPECT_LT(prototypeDb(30000.0), -50.0);
}

TEST_F(RateStage, MeasuredHalfBandResponse) {
  std::vector<double> h(kHalfBand, kHalfBand + kHalfBandTaps);
  // f/fs of the high rate: the gain of the tone (interpolation: against 2x the
  // taps' response; decimation: at the low rate).
  for (double ratio : {0.05, 0.15, 0.2, 0.23, 0.24}) {
    const double fs = 44100.0;
    const double f = ratio * fs;
    const double expected = RatioDb(FirMagnitude(h, f, fs));
    std::vector<float> up = RunConverter(22050, 44100, 80, [f](size_t i) {
      return float(0.5 * std::sin(2 * kPi * f * i / 22050.0));
    });
    EXPECT_NEAR(RatioDb(ToneAmplitude(up, f, fs) / 0.5), expected, 0.1) << ratio;
    std::vector<float> down = RunConverter(96000, 48000, 80, [ratio](size_t i) {
      return float(0.5 * std::sin(2 * kPi * ratio * i));
    });
    EXPECT_NEAR(RatioDb(ToneAmplitude(down, ratio * 96000.0, 48000.0) / 0.5), RatioDb(FirMagnitude(h, ratio, 1.0)), 0.1)
        << ratio;
    if (ratio <= 0.23) EXPECT_NEAR(expected, 0.0, 0.02) << ratio;
  }
  EXPECT_NEAR(RatioDb(FirMagnitude(h, 0.25, 1.0)), -3.4, 0.1);
  EXPECT_LT(RatioDb(FirMagnitude(h, 0.28, 1.0)), -53.0);
  // Stop band of the interpolation: the image of a 9 kHz tone at 13.05 kHz.
  std::vector<float> up = RunConverter(22050, 44100, 80, [](size_t i) {
    return float(0.5 * std::sin(2 * kPi * 9000.0 * i / 22050.0));
  });
  EXPECT_NEAR(RatioDb(ToneAmplitude(up, 13050.0, 44100.0) / 0.5), RatioDb(FirMagnitude(h, 13050.0, 44100.0)), 0.5);
  EXPECT_LT(RatioDb(ToneAmplitude(up, 13050.0, 44100.0) / 0.5), -53.0);
}

TEST_F(RateStage, OneHundredTwentyEightFramesAtPhaseZeroGiveOneHundredForty) {
  StagePair pair(44100, 48000, FALSE);
  pair.Step(128, 0, [](size_t) { return 0.5f; });
  EXPECT_EQ(pair.source.QueuedFrames(), 140u);
  EXPECT_EQ(pair.source.GetInputPosition(), 0u);
}

TEST_F(RateStage, SilentSourceLeavesTheDestinationButKeepsTime) {
  StagePair silent(44100, 48000, FALSE);
  StagePair sounding(44100, 48000, FALSE);
  for (int b = 0; b < 50; ++b) {
    ULONG frames = silent.source.QueuedFrames() > 58 ? 64 : 128;
    EXPECT_TRUE(silent.Step(frames, 128, nullptr).empty());
    sounding.Step(frames, 128, [](size_t) { return 0.5f; });
    ASSERT_EQ(silent.source.QueuedFrames(), sounding.source.QueuedFrames()) << b;
    ASSERT_EQ(silent.source.GetPhase(), sounding.source.GetPhase()) << b;
  }
  StagePair down(48000, 44100, FALSE);
  StagePair downSounding(48000, 44100, FALSE);
  for (int b = 0; b < 50; ++b) {
    ULONG frames = down.source.QueuedFrames() <= 10 ? 256 : 128;
    EXPECT_TRUE(down.Step(frames, 128, nullptr).empty());
    downSounding.Step(frames, 128, [](size_t) { return 0.5f; });
    ASSERT_EQ(down.source.QueuedFrames(), downSounding.source.QueuedFrames()) << b;
    ASSERT_EQ(down.source.GetPhase(), downSounding.source.GetPhase()) << b;
    ASSERT_EQ(down.source.GetInputPosition(), downSounding.source.GetInputPosition()) << b;
  }
}

TEST_F(RateStage, QueueStaysWithinItsPlanesOverALongRandomRun) {
  std::mt19937 rng(1234);
  for (int direction = 0; direction < 2; ++direction) {
    StagePair pair(direction == 0 ? 44100 : 48000, direction == 0 ? 48000 : 44100, FALSE);
    ULONG low = 1000, high = 0;
    for (int b = 0; b < 20000; ++b) {
      // Sources come and go at random; the row frames follow the bus's rule.
      bool sounding = (rng() % 3) != 0;
      ULONG frames = direction == 0 ? (pair.source.QueuedFrames() > 58 ? 64 : 128)
                                    : (pair.source.QueuedFrames() <= 10 ? 256 : 128);
      pair.Step(frames, 128, sounding ? std::function<float(size_t)>([](size_t) { return 0.25f; }) : nullptr);
      ULONG q = pair.source.QueuedFrames();
      ASSERT_LE(q, kConverterQueueFrames) << b;
      low = std::min(low, q);
      high = std::max(high, q);
    }
    EXPECT_LT(high, 256u);
    // The random run moved the queue, so the bound above was tested.
    EXPECT_LT(low, high);
  }
}

TEST_F(RateStage, InterpolationFillsAnEmptyRowAndSetsItsFlag) {
  StagePair pair(22050, 44100, FALSE);
  std::vector<float> out = pair.Step(64, 128, [](size_t i) { return i == 0 ? 1.0f : 0.0f; });
  ASSERT_EQ(out.size(), 128u);
  // An impulse gives the taps back: out[2i] = 2 h[2i], out[2i+1] = 2 h[2i+1].
  for (ULONG k = 0; k < kHalfBandTaps; ++k) EXPECT_FLOAT_EQ(out[k], 2.0f * kHalfBand[k]) << k;
  EXPECT_TRUE(pair.destination.HasData());
}

TEST_F(RateStage, InterleavedReadWrapsAtTheRingEnd) {
  CRateStageFloat stage;
  ASSERT_EQ(stage.Init(48000, nullptr, nullptr, nullptr, nullptr, 0), S_OK);
  stage.SetStepFrames(128);
  for (ULONG i = 0; i < 128; ++i) {
    stage.Plane(0)[i] = float(i + 1);
    stage.Plane(1)[i] = -float(i + 1);
  }
  stage.SetDataFlag(1);
  const ULONG ringFrames = 200;
  std::vector<float> ring(ringFrames * 2, 99.0f);
  EXPECT_EQ(stage.ReadInterleaved(TRUE, ring.data(), 2, ringFrames - 10, ringFrames), 118u);
  EXPECT_EQ(ring[2 * (ringFrames - 10)], 1.0f);
  EXPECT_EQ(ring[2 * (ringFrames - 1) + 1], -10.0f);
  EXPECT_EQ(ring[0], 11.0f);
  EXPECT_EQ(ring[2 * 117], 128.0f);
  EXPECT_EQ(ring[2 * 118], 99.0f);
  // Silent: the same frames become zeros.
  stage.SetDataFlag(0);
  EXPECT_EQ(stage.ReadInterleaved(TRUE, ring.data(), 2, 0, ringFrames), 128u);
  EXPECT_EQ(ring[2 * 127], 0.0f);
  EXPECT_EQ(ring[2 * 128], 99.0f);
}

TEST_F(RateStage, CapacityHistoryAndRampsByRow) {
  const ULONG rates[] = {11025, 22050, 44100, 48000, 96000, 192000};
  const ULONG capacity[] = {32, 64, 128, 256, 512, 1024};
  for (int i = 0; i < 6; ++i) {
    CRateStageFixed fixed;
    ASSERT_EQ(fixed.Init(rates[i], nullptr, nullptr, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(fixed.GetCapacity(), capacity[i]);
    EXPECT_EQ(fixed.GetHistoryLength(), rates[i] == 11025 ? 36u : 68u);
    EXPECT_EQ(fixed.FadeInRamp(), nullptr);
  }
  CRateStageFloat stage;
  ASSERT_EQ(stage.Init(44100, nullptr, nullptr, nullptr, nullptr, 0), S_OK);
  stage.Reset();
  EXPECT_EQ(stage.FadeInRamp()[0], 0.0f);
  EXPECT_EQ(stage.FadeInRamp()[64], 0.5f);
  EXPECT_EQ(stage.FadeOutRamp()[0], 1.0f);
  EXPECT_EQ(stage.FadeOutRamp()[127], 1.0f / 128.0f);
}

}  // namespace
