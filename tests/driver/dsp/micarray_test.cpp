// The microphone-array processor: refusals and pass-through, its rate
// converter's block arithmetic and filters (against scipy), the beams, the
// subband canceller and its reconstruction with the canceller held off.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "faults.h"
#include "gaussiannoise.h"
#include "machine.h"
#include "micarray.h"
#include "scipy_oracle.h"

namespace {

// Googletest builds a new fixture for each test, so pool calls and injected faults are counted per
// test. The processors and filters are locals of the test bodies and so are destroyed before
// machine_, whose pool has to outlive them.
class MicArrayTest : public ::testing::Test {
 protected:
  plat::Machine machine_;
};

using kttest::GaussianNoise16;

// Root mean square in sample units. A count of zero would divide zero by zero and give NaN, so
// callers must pass a stretch that holds samples.
double Rms(const SHORT* x, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / count);
}

// The gain and lag that best map `input` onto `output`, and what is left.
struct Fit {
  // Samples by which the output trails the input, from 0 to maxLag.
  int lag;
  // Negative when the output is an inverted copy of the input.
  double gain;
  double residualDb;  // residual power against the fitted signal's
};
// Tries each lag and keeps the one with the strongest normalised correlation, then measures what a
// plain scaled copy at that lag fails to explain. `from` must be at least maxLag, because the
// index i - lag is unsigned and would wrap below zero; `input` must be at least as long as
// `output`.
Fit BestFit(const std::vector<SHORT>& input, const std::vector<SHORT>& output, size_t from, int maxLag) {
  Fit best{0, 0, 0};
  // Starts below any magnitude, so lag 0 is taken even when it correlates at exactly zero.
  double bestCorrelation = -1;
  for (int lag = 0; lag <= maxLag; ++lag) {
    double xy = 0, xx = 0;
    for (size_t i = from; i < output.size(); ++i) {
      xy += double(output[i]) * input[i - lag];
      xx += double(input[i - lag]) * input[i - lag];
    }
    // The output's own energy is the same for every lag, so dividing by the input's share alone is
    // enough to rank them. The magnitude lets an inverted copy win, and the strict comparison
    // keeps the smallest lag on a tie.
    if (std::fabs(xy) / std::sqrt(xx) > bestCorrelation) {
      bestCorrelation = std::fabs(xy) / std::sqrt(xx);
      best.lag = lag;
      // The least-squares gain: no other factor leaves a smaller squared error at this lag.
      best.gain = xy / xx;
    }
  }
  double signal = 0, residual = 0;
  for (size_t i = from; i < output.size(); ++i) {
    const double fitted = best.gain * input[i - best.lag];
    signal += fitted * fitted;
    residual += (output[i] - fitted) * (output[i] - fitted);
  }
  // A ratio of powers, hence 10 and not 20: a residual with a hundredth of the fitted signal's
  // power reads -20 dB.
  best.residualDb = 10 * std::log10(residual / signal);
  return best;
}

TEST_F(MicArrayTest, ConfigureRefusesBadParametersAndThenPassesAudioThrough) {
  struct Row {
    ULONG maximumBlock, type;
    LONG result;
  };
  // The rows sit on both sides of the limits: 1 and 4096 frames are accepted, 0 and 4097 refused,
  // and of the types tried 2 and 4 pass while 0 and 3 fail.
  const Row rows[] = {{4096, 2, 1}, {4096, 4, 1}, {1, 2, 1},    {4096, 3, 0},
                      {4096, 0, 0}, {0, 2, 0},    {4097, 4, 0}, {0xFFFFFFFF, 2, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.maximumBlock) + " frames, type " + std::to_string(row.type));
    CArrayMicProcessor processor;
    EXPECT_EQ(processor.Configure(row.maximumBlock, row.type), row.result);
    EXPECT_EQ(processor.IsConfigured(), row.result == 1);
    if (row.result) continue;
    const auto input = GaussianNoise16(2 * 300, 4000, 1);
    std::vector<SHORT> output(input.size());
    // Process returns 1 when it hands the audio through untouched; a configured processor returns
    // 0, as the block test below expects.
    EXPECT_EQ(processor.Process(input.data(), 300, output.data()), 1);
    EXPECT_EQ(output, input);
  }
  // Refused values leave a configured processor as it was.
  CArrayMicProcessor processor;
  ASSERT_EQ(processor.Configure(4096, 4), 1);
  EXPECT_EQ(processor.Configure(4096, 3), 0);
  EXPECT_EQ(processor.Configure(0, 2), 0);
  EXPECT_TRUE(processor.IsConfigured());
  // Eight subbands belong to type 4, so neither refused call has replaced the earlier setup.
  EXPECT_EQ(processor.Subbands(), 8u);
}

TEST_F(MicArrayTest, EveryFailedAllocationLeavesAPassThroughAndNoLeak) {
  CArrayMicProcessor processor;
  ASSERT_EQ(processor.Configure(4096, 2), 1);
  processor.Destroy();
  // The count has to be that of one Configure alone: the loop expects each n up to it to hit an
  // allocation, so any extra pool call before this line would make the last rounds succeed and
  // fail the test.
  const uint64_t allocations = machine_.faults().Calls(plat::FaultKind::Pool);
  ASSERT_GT(allocations, 10u);
  for (uint64_t n = 1; n <= allocations; ++n) {
    machine_.faults().FailNth(plat::FaultKind::Pool, n);
    EXPECT_EQ(processor.Configure(4096, 2), 0) << n;
    // The fault is lifted before Process. The same processor goes through every round, so each
    // Configure starts from what the previous failure left.
    machine_.faults().Clear();
    std::vector<SHORT> frames = {1, 2, 3, 4};
    EXPECT_EQ(processor.Process(frames.data(), 2, frames.data()), 1) << n;
    EXPECT_EQ(frames, (std::vector<SHORT>{1, 2, 3, 4}));
  }
}

// These are the weights of a 20th-order interpolator with a total delay of 10.5 samples. Taps 10
// and 11 straddle that point and dominate; as the 21 taps centre on 10, their ratio is 11/10
// (0.651953 / 0.592685). The weights sum to one, so a constant signal passes unchanged.
TEST_F(MicArrayTest, LagrangeWeightsHaveTheirTellingValues) {
  CFractionalDelay delay;
  ASSERT_TRUE(delay.Setup(0.5f));
  const float* c = delay.Coefficients();
  EXPECT_NEAR(c[10], 0.651953, 1e-6);
  EXPECT_NEAR(c[11], 0.592685, 1e-6);
  EXPECT_NEAR(c[0], 1.68035e-7, 1e-11);
  EXPECT_NEAR(c[20], -1.85722e-7, 1e-11);
  double sum = 0;
  for (ULONG k = 0; k <= CFractionalDelay::kOrder; ++k) sum += c[k];
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST_F(MicArrayTest, DecimationRunsInWholeBlocksOf192) {
  struct Row {
    ULONG type;
    std::vector<ULONG> blocks, produced;
  };
  // The first row, traced: 189 pending + 96 = 285, more than 192, so one block yields 64 and 93
  // stay; 93 + 96 = 189 yields nothing; the next call makes 285 again. For 4096 frames, 189 + 4096
  // = 4285 holds 22 blocks and leaves 61. Type 2 divides the rate by 3, type 4 by 6.
  const Row rows[] = {
      {2, {96, 96, 96, 96}, {64, 0, 64, 0}},
      {2, {1, 2, 190}, {0, 0, 64}},  // 189 + 1, + 2 (192: not more than a block), + 190
      {4, {96, 96, 96}, {32, 0, 32}},
      {2, {4096}, {22 * 64}},
  };
  for (const Row& row : rows) {
    CArrayRateConverter rate;
    ASSERT_TRUE(rate.Setup(row.type, 4096));
    for (size_t i = 0; i < row.blocks.size(); ++i) {
      // Conversion is in place, and a short call can complete a block: with 192 pending, 3 more
      // frames bring out 64 samples. The buffers therefore need room beyond the frames passed in.
      std::vector<SHORT> left(row.blocks[i] + 192, 100), right(row.blocks[i] + 192, 100);
      EXPECT_EQ(rate.RateDown(left.data(), right.data(), row.blocks[i], left.data(), right.data()), row.produced[i])
          << "type " << row.type << ", block " << i;
    }
  }
  // And the processor hands back as many frames as it took, every time.
  CArrayMicProcessor processor;
  ASSERT_EQ(processor.Configure(4096, 2), 1);
  // The extra sample past the 96 stereo frames is a guard that shows a write beyond the end.
  auto frames = GaussianNoise16(2 * 96 + 1, 3000, 2);
  for (int call = 0; call < 3; ++call) {
    frames.back() = 12345;
    EXPECT_EQ(processor.Process(frames.data(), 96, frames.data()), 0);
    EXPECT_EQ(frames.back(), 12345);
    // The result is mono, written to both channels of each frame.
    for (size_t i = 0; i < 96; ++i) EXPECT_EQ(frames[2 * i], frames[2 * i + 1]);
  }
}

// With the low-rate samples passed straight back, the 48 kHz output does not
// depend on how the capture is cut into blocks: no block size makes the
// output ring run short and insert silence.
TEST_F(MicArrayTest, RateConversionDoesNotDependOnTheBlockSizes) {
  // The sizes aim at the block edge. With 189 pending, 195 frames make 384: one block leaves and
  // exactly 192 wait, which the following single frame releases. Steps of 3 also land on exactly
  // 192.
  const std::vector<std::vector<ULONG>> splits = {{4096}, {1}, {2}, {3}, {193}, {96}, {195, 1, 4000}, {7, 4089}};
  for (ULONG type : {2u, 4u}) {
    const auto input = GaussianNoise16(8192, 3000, 3);
    std::vector<std::vector<SHORT>> outputs;
    for (const auto& split : splits) {
      CArrayRateConverter rate;
      ASSERT_TRUE(rate.Setup(type, 4096));
      std::vector<SHORT> output(input.size());
      std::vector<SHORT> left(4096 + 192), right(4096 + 192);
      for (size_t at = 0, s = 0; at < input.size(); ++s) {
        const ULONG n = static_cast<ULONG>(std::min<size_t>(split[s % split.size()], input.size() - at));
        std::copy(input.begin() + at, input.begin() + at + n, left.begin());
        std::copy(input.begin() + at, input.begin() + at + n, right.begin());
        rate.RateDown(left.data(), right.data(), n, left.data(), right.data());
        // RateUp gets no frame count, so each call has to follow the RateDown of the same block on
        // the same converter.
        rate.RateUp(left.data(), output.data() + at);
        at += n;
      }
      outputs.push_back(output);
    }
    for (size_t s = 1; s < splits.size(); ++s) EXPECT_EQ(outputs[s], outputs[0]) << "type " << type << ", split " << s;
    // The output is the input, low band through the rate change and high band straight.
    const Fit fit = BestFit(input, outputs[0], 2000, 1200);
    EXPECT_GT(std::fabs(fit.gain), 0.3) << type;
  }
}

TEST_F(MicArrayTest, IirSetsMeetTheirBandsAndTheFilterMatchesLfilter) {
  SKIP_WITHOUT_SCIPY();
  std::map<std::string, std::vector<double>> arrays;
  const char* names[3] = {"low", "high", "post"};
  for (ULONG type : {2u, 4u}) {
    const ArrayRateCoefficients* c = ArrayRateCoefficientsOf(type);
    ASSERT_NE(c, nullptr);
    const ArrayIirSet* sets[3] = {&c->LowPass, &c->HighPass, &c->Post};
    for (int s = 0; s < 3; ++s) {
      // The tag joins filter name and type, and the script looks arrays up by it: "blow2" and
      // "alow2" are the low-pass coefficients of type 2, "hlow2" its measured impulse response.
      const std::string tag = names[s] + std::to_string(type);
      arrays["b" + tag] = std::vector<double>(sets[s]->B, sets[s]->B + sets[s]->nb);
      arrays["a" + tag] = std::vector<double>(sets[s]->A, sets[s]->A + sets[s]->na);
      CIirFilter filter;
      ASSERT_TRUE(filter.Setup(sets[s]->B, sets[s]->nb, sets[s]->A, sets[s]->na));
      std::vector<float> impulse(400, 0.0f);
      impulse[0] = 1.0f;
      filter.Filter(impulse.data(), impulse.data(), 400);
      arrays["h" + tag] = std::vector<double>(impulse.begin(), impulse.end());
    }
  }
  EXPECT_EQ(ArrayRateCoefficientsOf(3), nullptr);
  // The edge is half the low rate: 8000 Hz for type 2, 4000 Hz for type 4. For type 2 the low-pass
  // is judged flat up to 7000 Hz and stopped from 8000 Hz, the high-pass stopped up to 6500 Hz.
  // The low-pass stop level is relative to its passband peak, the high-pass one absolute.
  const auto answers = scipy_oracle::Run(R"(
def db(b, a, f, fs):
    w, h = signal.freqz(b, a, worN=np.asarray(f, float), fs=fs)
    return 20 * np.log10(np.maximum(np.abs(h), 1e-300))
for t, edge in (('2', 8000.0), ('4', 4000.0)):
    lb, la = data['blow' + t], data['alow' + t]
    hb, ha = data['bhigh' + t], data['ahigh' + t]
    passes = np.linspace(20, edge * 7 / 8, 400)
    stops = np.linspace(edge, 24000, 800)
    put('lowpass_ripple' + t, np.ptp(db(lb, la, passes, 48000)))
    put('lowpass_stop' + t, np.max(db(lb, la, stops, 48000)) - np.max(db(lb, la, passes, 48000)))
    put('highpass_stop' + t, np.max(db(hb, ha, np.linspace(20, edge * 13 / 16, 400), 48000)))
    put('highpass_ripple' + t, np.ptp(db(hb, ha, np.linspace(edge, 23000, 400), 48000)))
    put('poles' + t, max(np.max(np.abs(np.roots(la))), np.max(np.abs(np.roots(ha)))))
    put('post_dc' + t, np.abs(np.polyval(data['bpost' + t], 1.0)))
    for name in ('low', 'high', 'post'):
        x = np.zeros(400); x[0] = 1
        ref = signal.lfilter(data['b' + name + t], data['a' + name + t], x)
        put('impulse_' + name + t, np.max(np.abs(ref - data['h' + name + t])) / np.max(np.abs(ref)))
)",
                                         arrays);
  for (const char* t : {"2", "4"}) {
    SCOPED_TRACE(std::string("type ") + t);
    const auto at = [&](const std::string& key) {
      EXPECT_TRUE(answers.count(key + t)) << key;
      // A missing answer becomes NaN, which fails every less-than check instead of slipping
      // through as a small number.
      return answers.count(key + t) ? answers.at(key + t) : NAN;
    };
    EXPECT_LT(at("lowpass_ripple"), 1.2);
    EXPECT_LT(at("lowpass_stop"), std::string(t) == "2" ? -59.5 : -49.5);
    EXPECT_LT(at("highpass_stop"), -45.0);
    EXPECT_LT(at("highpass_ripple"), 1.5);
    // Poles inside the unit circle mean a stable filter; the figure covers the low-pass and
    // high-pass sets.
    EXPECT_LT(at("poles"), 1.0);
    // The numerator at z = 1 is the sum of its coefficients; zero there means the post filter
    // blocks a constant offset.
    EXPECT_LT(at("post_dc"), 1e-12);
    for (const char* name : {"impulse_low", "impulse_high", "impulse_post"}) EXPECT_LT(at(name), 1e-5) << name;
  }
}

// The same signal on both microphones: each beam is the signal less its own
// half-sample-shifted copy, a first-order high-pass of gain 2·sin(ω/4).
TEST_F(MicArrayTest, IdenticalMicrophonesGiveAHighPassBeam) {
  CArrayMicProcessor processor;
  ASSERT_EQ(processor.Configure(4096, 2), 1);
  for (double cycles : {0.01, 0.05, 0.125, 0.25}) {
    std::vector<SHORT> left(4000), right;
    for (size_t i = 0; i < left.size(); ++i) left[i] = static_cast<SHORT>(std::lround(20000 * std::sin(2 * M_PI * cycles * i)));
    right = left;
    // FormBeams overwrites both buffers, so the input is kept for the comparison.
    const std::vector<SHORT> input = left;
    processor.FormBeams(left.data(), right.data(), static_cast<ULONG>(left.size()));
    EXPECT_EQ(left, right);
    const double expected = 2 * std::sin(2 * M_PI * cycles / 4);
    // At 0.25 cycles per sample the expected gain is 2·sin(π/8), about 0.765; at 0.01 it is only
    // 0.031, where the absolute 0.01 carries the tolerance. The first 1000 samples are skipped
    // because the processor still holds the previous tone's state.
    EXPECT_NEAR(Rms(left.data() + 1000, 3000) / Rms(input.data() + 1000, 3000), expected, 0.01 + 0.01 * expected)
        << cycles;
  }
}

TEST_F(MicArrayTest, CancellerRemovesAScaledCopyAndKeepsItsWeightAtMostOne) {
  struct Row {
    double scale;
    double maxResidual;  // result rms against the right beam's, once converged
  };
  // The first two scales lie within the weight limit, so the copy cancels almost wholly. For 2.0
  // the weight stops at one: right less left leaves half of the right beam, 0.5, just under the
  // 0.6 allowed.
  const Row rows[] = {{0.5, 0.01}, {-0.8, 0.01}, {2.0, 0.6}};
  for (const Row& row : rows) {
    CArrayMicProcessor processor;
    ASSERT_EQ(processor.Configure(4096, 2), 1);
    const ULONG hop = processor.Hop();
    const auto left = GaussianNoise16(16000, 1500, 4);
    std::vector<SHORT> right(left.size()), result(left.size());
    for (size_t i = 0; i < left.size(); ++i) right[i] = static_cast<SHORT>(std::lround(row.scale * left[i]));
    for (size_t at = 0; at + hop <= left.size(); at += hop) {
      processor.CancelHop(left.data() + at, right.data() + at, result.data() + at);
      for (ULONG i = 0; i < processor.Subbands(); ++i) ASSERT_LE(processor.WeightMagnitude(i), 1.0f + 1e-6f);
    }
    // Only the second half is measured, giving the weights 8000 samples to converge.
    EXPECT_LT(Rms(result.data() + 8000, 8000), row.maxResidual * Rms(right.data() + 8000, 8000)) << row.scale;
  }
}

// Held off, the canceller's filter bank gives back the right beam, delayed.
// The 8 kHz bank is critically sampled (hop = M = 8), so its aliasing stays
// in the result; the 16 kHz bank runs four times oversampled.
TEST_F(MicArrayTest, FilterBankReconstructsTheRightBeamWithTheCancellerOff) {
  struct Row {
    ULONG type;
    double maxResidualDb;
  };
  // In power, -18 dB leaves about 1.6 % of the fitted signal and -4 dB about 40 %, the latter
  // allowing for the aliasing of the type 4 bank.
  for (const Row& row : {Row{2, -18.0}, Row{4, -4.0}}) {
    const ULONG type = row.type;
    CArrayMicProcessor processor;
    ASSERT_EQ(processor.Configure(4096, type), 1);
    processor.SetCancellerEnabled(FALSE);
    const ULONG hop = processor.Hop();
    const auto right = GaussianNoise16(16000, 3000, 5);
    // With a silent left beam, whatever comes out stems from the right one.
    const std::vector<SHORT> left(right.size(), 0);
    std::vector<SHORT> result(right.size());
    for (size_t at = 0; at + hop <= right.size(); at += hop)
      processor.CancelHop(left.data() + at, right.data() + at, result.data() + at);
    // Skipping 1000 samples passes the bank's start and keeps the lag search of up to 300 inside
    // the input.
    const Fit fit = BestFit(right, result, 1000, 300);
    EXPECT_LT(fit.residualDb, row.maxResidualDb) << "type " << type << ": lag " << fit.lag << ", gain " << fit.gain;
    EXPECT_NEAR(fit.gain, 1.0, 0.1) << type;
  }
}

}  // namespace
