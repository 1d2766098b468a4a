// FIR and biquad cascade against direct evaluation, fed in blocks of every
// length, and the variants against the plain code.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "dsptestutil.h"
#include "dspkit.h"

namespace {

using dsptest::AvailableCpus;
using dsptest::CpuName;
using dsptest::Noise;
using dsptest::ScopedCpu;

// Narrowing each sample to float here means that the reference sum and the filter under test start
// from the same already rounded values, so the rounding of the input is no part of the measured
// error.
std::vector<float> FloatNoise(int n, uint64_t seed) {
  Noise noise(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(noise.Next());
  return v;
}

// Runs the FIR over x in blocks of `block` samples (the last may be shorter).
std::vector<float> FirInBlocks(const std::vector<float>& taps, const std::vector<float>& x, int block) {
  // The checks in this helper are EXPECT and not ASSERT because gtest's ASSERT macros return from
  // a void function, and this one returns a vector.
  DspFirStateF* fir = nullptr;
  EXPECT_EQ(DspFirCreateF(&fir, taps.data(), static_cast<int>(taps.size())), DspOk);
  std::vector<float> y(x.size());
  // One state serves every block, so the samples an output needs from before its block must come
  // from what the state kept. With 700 samples and a block of 300 the calls take 300, 300 and 100.
  for (size_t i = 0; i < x.size(); i += block) {
    int n = static_cast<int>(std::min<size_t>(block, x.size() - i));
    EXPECT_EQ(DspFirFilterF(fir, x.data() + i, y.data() + i, n), DspOk);
  }
  DspFirFreeF(fir);
  return y;
}

// The leveller's shape: 101 taps, asymmetric, longer inputs than one chunk.
constexpr int kTaps = 101;
// With 101 taps, outputs 0 to 99 are formed while the history is still filling and outputs 100 to
// 699 use the full set of products, so both situations are compared.
constexpr int kLength = 700;

// Two separate checks run for each CPU variant. The output of one long call must lie near a long
// double reference, and every split from 1 to 700 samples must then reproduce that output exactly.
TEST(DspFir, MatchesDirectEvaluationForEveryBlockLength) {
  auto taps = FloatNoise(kTaps, 1);
  taps[0] = 1.0f;
  auto x = FloatNoise(kLength, 2);
  std::vector<long double> ref(kLength);
  long double sumAbsTaps = 0;
  for (float t : taps) sumAbsTaps += std::fabs(t);
  for (int n = 0; n < kLength; ++n) {
    // The bound k <= n treats samples before the start as zero, as a newly created filter must.
    // Output 2 is taps[0]*x[2] + taps[1]*x[1] + taps[2]*x[0]. The cast comes before the
    // multiplication so that the product isn't rounded to float first.
    for (int k = 0; k < kTaps && k <= n; ++k) ref[n] += static_cast<long double>(taps[k]) * x[n - k];
  }
  // A float sum of 101 products can gather about one rounding step per term, so the bound is 101 *
  // FLT_EPSILON, roughly 1.2e-5, times the sum of the absolute taps. That scaling fits samples of
  // magnitude around 1.
  const double tolerance = kTaps * FLT_EPSILON * static_cast<double>(sumAbsTaps);
  for (DspCpu cpu : AvailableCpus()) {
    ScopedCpu scoped(cpu);
    auto whole = FirInBlocks(taps, x, kLength);
    double err = 0;
    for (int n = 0; n < kLength; ++n) err = std::max(err, static_cast<double>(std::fabs(whole[n] - ref[n])));
    EXPECT_LE(err, tolerance) << CpuName(cpu);
    // Each output sums the same products in the same order however the input
    // is cut, so every split gives the same bits.
    for (int block = 1; block <= kLength; ++block) {
      // A new state is created for each block length, so no history leaks from one split into the
      // next. The memcmp is stricter than ==, as it also tells 0.0 from -0.0.
      auto y = FirInBlocks(taps, x, block);
      ASSERT_EQ(std::memcmp(y.data(), whole.data(), sizeof(float) * kLength), 0)
          << CpuName(cpu) << " block " << block;
    }
  }
}

// taps[0] weighs the newest sample: an impulse reads the taps out in order.
TEST(DspFir, ImpulseReadsTapsInOrder) {
  // All four taps are exact in binary, so the outputs can be compared for equality without a
  // tolerance.
  const std::vector<float> taps = {1.0f, 0.5f, -0.25f, 2.0f};
  std::vector<float> x(9, 0.0f);
  // The impulse is the last sample of the first block of three. Outputs 3, 4 and 5 (0.5, -0.25,
  // 2.0) therefore depend on a sample from the previous call, and output 6 must be back to zero.
  x[2] = 1.0f;
  const std::vector<float> expected = {0, 0, 1.0f, 0.5f, -0.25f, 2.0f, 0, 0, 0};
  for (DspCpu cpu : AvailableCpus()) {
    ScopedCpu scoped(cpu);
    EXPECT_EQ(FirInBlocks(taps, x, 3), expected) << CpuName(cpu);
  }
}

// The plain variant filtering into a separate buffer gives the expected bits, and each variant
// then filters in place. The tap counts run from a single tap to 300, which is nearly half of the
// 613 samples.
TEST(DspFir, VariantsAreBitIdenticalAndInPlaceWorks) {
  for (int taps : {1, 2, 7, 101, 300}) {
    auto t = FloatNoise(taps, taps);
    auto x = FloatNoise(613, taps + 1);
    std::vector<float> plain;
    {
      // The inner braces end this scope before the loop below selects other variants.
      ScopedCpu scoped(DspCpuPlain);
      plain = FirInBlocks(t, x, 613);
    }
    for (DspCpu cpu : AvailableCpus()) {
      ScopedCpu scoped(cpu);
      DspFirStateF* fir = nullptr;
      ASSERT_EQ(DspFirCreateF(&fir, t.data(), taps), DspOk);
      auto y = x;
      // Source and destination are the same buffer, so writing an output destroys an input that
      // later outputs still need. With 300 taps, output 299 still uses sample 0, which the filter
      // must have kept elsewhere.
      ASSERT_EQ(DspFirFilterF(fir, y.data(), y.data(), static_cast<int>(y.size())), DspOk);
      DspFirFreeF(fir);
      EXPECT_EQ(std::memcmp(y.data(), plain.data(), sizeof(float) * y.size()), 0)
          << CpuName(cpu) << " taps " << taps;
    }
  }
}

TEST(DspFir, RefusesBadArguments) {
  float taps[3] = {1, 2, 3};
  float buf[4] = {};
  DspFirStateF* fir = nullptr;
  EXPECT_EQ(DspFirCreateF(nullptr, taps, 3), DspErrNullPtr);
  EXPECT_EQ(DspFirCreateF(&fir, nullptr, 3), DspErrNullPtr);
  EXPECT_EQ(DspFirCreateF(&fir, taps, 0), DspErrSize);
  // None of the refused creations may have stored a pointer, or the handle would no longer be null
  // here.
  EXPECT_EQ(fir, nullptr);
  ASSERT_EQ(DspFirCreateF(&fir, taps, 3), DspOk);
  EXPECT_EQ(DspFirFilterF(fir, buf, buf, 0), DspErrSize);
  EXPECT_EQ(DspFirFilterF(fir, nullptr, buf, 4), DspErrNullPtr);
  EXPECT_EQ(DspFirFilterF(nullptr, buf, buf, 4), DspErrNullPtr);
  EXPECT_EQ(DspFirFreeF(fir), DspOk);
  // Freeing null counts as success, so cleanup code can call it without a test of its own.
  EXPECT_EQ(DspFirFreeF(nullptr), DspOk);
}

// A four-section low-pass and a two-section high-pass, (b0 b1 b2 a0 a1 a2) each.
const std::vector<double> kLowPass = {
    0.0000434, 0.0000868, 0.0000434, 1.0, -1.9693, 0.9695,
    1.0, 2.0, 1.0, 1.0, -1.9766, 0.9768,
    1.0, 2.0, 1.0, 1.0, -1.9876, 0.9878,
    1.0, 1.0, 0.0, 1.0, -0.9950, 0.0,
};
// At z = 1 the first section's numerator sums to 0.0035463 and its denominator to 0.3973738, a
// gain of about 0.009, which is how it suppresses a constant input.
const std::vector<double> kHighPass = {
    0.3501609, -0.6967755, 0.3501609, 1.0, -0.7891901, 0.1865639,
    0.4616118, -0.8963049, 0.4616118, 1.0, -1.012085, 0.5611688,
};

// Direct form I in long double, section after section.
std::vector<long double> DirectCascade(const std::vector<double>& c, const std::vector<double>& x) {
  // The vector starts as the input and each section overwrites it, so section s reads what section
  // s - 1 wrote.
  std::vector<long double> y(x.begin(), x.end());
  for (size_t s = 0; s < c.size() / 6; ++s) {
    const double* k = &c[6 * s];
    long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (auto& v : y) {
      long double in = v;
      // k[3] is a0 and divides the whole sum. For the section 0.5 0.25 0.125 1 -0.5 0.25 an
      // impulse gives 0.5, then 0.25 + 0.5*0.5 = 0.5, then 0.125 + 0.5*0.5 - 0.25*0.5 = 0.25.
      long double out = (k[0] * in + k[1] * x1 + k[2] * x2 - k[4] * y1 - k[5] * y2) / k[3];
      // The older value must move first. Storing the new input in x1 before this copy would lose
      // the previous one.
      x2 = x1;
      x1 = in;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  return y;
}

std::vector<double> CascadeInBlocks(const std::vector<double>& c, const std::vector<double>& x, int block) {
  DspBiquadStateD* iir = nullptr;
  EXPECT_EQ(DspBiquadCreateD(&iir, c.data(), static_cast<int>(c.size() / 6)), DspOk);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); i += block) {
    int n = static_cast<int>(std::min<size_t>(block, x.size() - i));
    EXPECT_EQ(DspBiquadFilterD(iir, x.data() + i, y.data() + i, n), DspOk);
  }
  DspBiquadFreeD(iir);
  return y;
}

TEST(DspBiquad, CascadeMatchesDirectEvaluationForEveryBlockLength) {
  constexpr int kLen = 512;
  Noise noise(7);
  std::vector<double> x(kLen);
  for (auto& v : x) v = noise.Next();
  for (const auto* c : {&kLowPass, &kHighPass}) {
    auto ref = DirectCascade(*c, x);
    auto whole = CascadeInBlocks(*c, x, kLen);
    // The allowed error is relative to the largest reference output, but the peak counts as at
    // least 1. A cascade that lets little through is thus held to 1e-10 absolute and nothing
    // tighter.
    double err = 0, peak = 0;
    for (int n = 0; n < kLen; ++n) {
      err = std::max(err, static_cast<double>(std::fabs(whole[n] - ref[n])));
      peak = std::max(peak, static_cast<double>(std::fabs(ref[n])));
    }
    // The low-pass poles sit near z = 1 and amplify rounding by about 1e4.
    EXPECT_LE(err, 1e-10 * std::max(peak, 1.0)) << c->size() / 6 << " sections";
    for (int block = 1; block <= kLen; ++block) {
      auto y = CascadeInBlocks(*c, x, block);
      ASSERT_EQ(std::memcmp(y.data(), whole.data(), sizeof(double) * kLen), 0) << "block " << block;
    }
  }
}

TEST(DspBiquad, SectionIsNormalisedByA0AndWorksInPlace) {
  const std::vector<double> unit = {0.5, 0.25, 0.125, 1.0, -0.5, 0.25};
  std::vector<double> scaled = unit;
  // Multiplying by 4 is exact in binary, so dividing by a0 can recover the unscaled coefficients
  // without rounding: -0.5 becomes -2, and -2 / 4 is -0.5 again.
  for (double& v : scaled) v *= 4;  // a0 = 4
  Noise noise(3);
  std::vector<double> x(64);
  for (auto& v : x) v = noise.Next();
  auto a = CascadeInBlocks(unit, x, 64);
  DspBiquadStateD* iir = nullptr;
  ASSERT_EQ(DspBiquadCreateD(&iir, scaled.data(), 1), DspOk);
  auto b = x;
  ASSERT_EQ(DspBiquadFilterD(iir, b.data(), b.data(), 64), DspOk);
  DspBiquadFreeD(iir);
  for (int i = 0; i < 64; ++i) EXPECT_DOUBLE_EQ(a[i], b[i]) << i;
}

TEST(DspBiquad, RefusesBadArguments) {
  double c[6] = {1, 0, 0, 0, 0, 0};
  double buf[2] = {};
  DspBiquadStateD* iir = nullptr;
  // The fourth coefficient, a0, is still 0 here and the section can't be normalised. It is set to
  // 1 next so that each later refusal has a single cause.
  EXPECT_EQ(DspBiquadCreateD(&iir, c, 1), DspErrDivByZero);
  c[3] = 1;
  EXPECT_EQ(DspBiquadCreateD(&iir, c, 0), DspErrSize);
  EXPECT_EQ(DspBiquadCreateD(&iir, nullptr, 1), DspErrNullPtr);
  EXPECT_EQ(DspBiquadCreateD(nullptr, c, 1), DspErrNullPtr);
  EXPECT_EQ(iir, nullptr);
  ASSERT_EQ(DspBiquadCreateD(&iir, c, 1), DspOk);
  EXPECT_EQ(DspBiquadFilterD(iir, buf, buf, 0), DspErrSize);
  EXPECT_EQ(DspBiquadFilterD(iir, nullptr, buf, 2), DspErrNullPtr);
  EXPECT_EQ(DspBiquadFreeD(iir), DspOk);
}

// Channels filtered together give each channel's own cascade bit for bit,
// over block boundaries and for every channel count.
TEST(DspBiquad, ManyChannelsMatchOneAtATime) {
  constexpr int kLen = 300, kBlock = 128;
  const std::vector<double> single = {0.5, 0.25, 0.125, 1.0, -0.5, 0.25};
  for (const auto* c : {&kLowPass, &kHighPass, &single}) {
    const int sections = static_cast<int>(c->size() / 6);
    for (int channels = 1; channels <= kDspBiquadMaxChannels; ++channels) {
      std::vector<std::vector<double>> x(channels), y(channels, std::vector<double>(kLen));
      std::vector<DspBiquadStateD*> states(channels, nullptr);
      for (int ch = 0; ch < channels; ++ch) {
        // Each channel gets its own seed, so an output written to the wrong channel would not
        // match.
        Noise noise(100 + ch);
        x[ch].resize(kLen);
        for (auto& v : x[ch]) v = noise.Next();
        ASSERT_EQ(DspBiquadCreateD(&states[ch], c->data(), sections), DspOk);
      }
      // The 300 samples go through as 128, 128 and 44, while the expected output comes from one
      // call of 300, so the comparison covers carried state as well as channel separation.
      for (int i = 0; i < kLen; i += kBlock) {
        const double* src[kDspBiquadMaxChannels];
        double* dst[kDspBiquadMaxChannels];
        for (int ch = 0; ch < channels; ++ch) src[ch] = x[ch].data() + i, dst[ch] = y[ch].data() + i;
        ASSERT_EQ(DspBiquadFilterManyD(states.data(), src, dst, channels, std::min(kBlock, kLen - i)), DspOk);
      }
      for (int ch = 0; ch < channels; ++ch) {
        auto want = CascadeInBlocks(*c, x[ch], kLen);
        EXPECT_EQ(std::memcmp(y[ch].data(), want.data(), sizeof(double) * kLen), 0)
            << sections << " sections, channel " << ch << " of " << channels;
        DspBiquadFreeD(states[ch]);
      }
    }
  }
  // Refusals: channel counts out of range, null pointers, cascades of different lengths.
  DspBiquadStateD* two[2] = {};
  ASSERT_EQ(DspBiquadCreateD(&two[0], kHighPass.data(), static_cast<int>(kHighPass.size() / 6)), DspOk);
  ASSERT_EQ(DspBiquadCreateD(&two[1], kLowPass.data(), static_cast<int>(kLowPass.size() / 6)), DspOk);
  double buf[2][4] = {};
  const double* src[2] = {buf[0], buf[1]};
  double* dst[2] = {buf[0], buf[1]};
  // The first cascade has two sections and the second four, so they can't be run together. The
  // one-channel calls further down use only the first and are refused for other reasons.
  EXPECT_EQ(DspBiquadFilterManyD(two, src, dst, 2, 4), DspErrSize);
  EXPECT_EQ(DspBiquadFilterManyD(two, src, dst, 0, 4), DspErrSize);
  EXPECT_EQ(DspBiquadFilterManyD(two, src, dst, kDspBiquadMaxChannels + 1, 4), DspErrSize);
  EXPECT_EQ(DspBiquadFilterManyD(two, src, dst, 1, 0), DspErrSize);
  EXPECT_EQ(DspBiquadFilterManyD(nullptr, src, dst, 1, 4), DspErrNullPtr);
  const double* nullSrc[1] = {nullptr};
  EXPECT_EQ(DspBiquadFilterManyD(two, nullSrc, dst, 1, 4), DspErrNullPtr);
  DspBiquadFreeD(two[0]);
  DspBiquadFreeD(two[1]);
}

}  // namespace
