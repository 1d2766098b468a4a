// The three-to-one resampler: its filter table, settling on a constant,
// continuity across calls, the float-to-16-bit conversion, and its pass
// band, stop band and SNR against scipy's own design and filtering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "resampler3x.h"
#include "scipy_oracle.h"

namespace {

// Each test drives fresh CResampler3x objects, because an object carries its filter history from
// one call to the next and a used one would start from old samples. The checks move from the table
// to constants, then to one stream cut into calls of different lengths, then to the clamp. The
// last test measures tones here and hands them to scipy, which sends back one number for each
// claim. Counts are input samples: decimation writes a third as many, interpolation three times as
// many.
TEST(Resampler3xTest, TheTableIsTheSymmetricKaiserLowPassWithItsToldValues) {
  const float* h = CResampler3x::kFilter;
  EXPECT_FLOAT_EQ(h[35], 1.0f / 3.0f);
  EXPECT_NEAR(h[0], -0.000289140, 1e-9);
  EXPECT_NEAR(h[34], 0.275162, 1e-6);
  EXPECT_NEAR(h[30], -0.0526655, 1e-7);
  // Tap 35 is the centre of 71. A low pass at a third of the band has a zero at each third tap
  // from there, such as 32 and 38, and the table holds exact zeros.
  for (int n = 0; n < 71; ++n) {
    EXPECT_EQ(h[n], h[70 - n]) << n;
    if ((n - 35) % 3 == 0 && n != 35) EXPECT_EQ(h[n], 0.0f) << n;
  }
  // Each branch is the set of taps one interpolation phase uses, so its sum is that phase's gain
  // on a constant. Unequal sums would put a ripple on a steady input: 0.0003 off, times 3 and
  // times 1000, is 0.9, just inside the tolerance of the next test.
  for (int k = 0; k < 3; ++k) {
    double branch = 0;
    for (int n = k; n < 71; n += 3) branch += h[n];
    EXPECT_NEAR(branch, 1.0 / 3.0, 0.0003) << k;
  }
}

TEST(Resampler3xTest, AConstantSettlesToTheTableSumDownAndToItselfUp) {
  CResampler3x down, up, down16;
  std::vector<float> in(300, 1000.0f), out(100), upOut(900);
  down.DecimateFloat(in.data(), out.data(), 300);
  EXPECT_NEAR(out.back(), 999.66f, 0.01f);
  up.InterpolateFloat(in.data(), upOut.data(), 300);
  // Outputs 897 to 899 come from the last input, number 299, one for each phase.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(upOut[897 + k], 1000.0f, 1.0f) << "phase " << k;
  std::vector<SHORT> in16(300, 1000), out16(100);
  down16.Decimate16(in16.data(), out16.data(), 300);
  EXPECT_EQ(out16.back(), 999);  // 999.66 truncated
}

TEST(Resampler3xTest, OneLongCallAndManyShortOnesGiveTheSameStream) {
  std::vector<float> in(600);
  // The i % 7 term is out of step with groups of three, so a piece taken from the wrong place
  // changes the result.
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(std::sin(0.05 * double(i)) * 20000.0 + double(i % 7));
  CResampler3x whole, pieces, wholeUp, piecesUp;
  std::vector<float> a(200), b(200), c(1800), d(1800);
  whole.DecimateFloat(in.data(), a.data(), 600);
  // Three is the least count that yields an output. The vectors are compared for exact equality,
  // so the arithmetic may not depend on how a stream is cut.
  for (int i = 0; i < 600; i += 3) pieces.DecimateFloat(&in[i], &b[i / 3], 3);
  EXPECT_EQ(a, b);
  wholeUp.InterpolateFloat(in.data(), c.data(), 600);
  // The last piece is short: 600 - 595 leaves 5 samples.
  for (int i = 0; i < 600; i += 7) piecesUp.InterpolateFloat(&in[i], &d[3 * i], std::min(7, 600 - i));
  EXPECT_EQ(c, d);
  // Counts of 0 or less, and a remainder below a group of three, write nothing.
  std::vector<float> untouched(4, 5.0f);
  whole.DecimateFloat(in.data(), untouched.data(), 2);
  whole.DecimateFloat(in.data(), untouched.data(), -3);
  whole.InterpolateFloat(in.data(), untouched.data(), 0);
  EXPECT_THAT(untouched, ::testing::Each(5.0f));
}

TEST(Resampler3xTest, SaturateToShortTruncatesAndSaturates) {
  // Fractions drop toward zero on both sides (-1.7 gives -1). NAN needs care because comparisons
  // with it are false, so it can slip past a clamp into an undefined conversion.
  const struct {
    float in;
    SHORT out;
  } cases[] = {{32767.9f, 32767}, {40000.0f, 32767}, {-32768.5f, -32768}, {-1.7f, -1},  {1.7f, 1},
               {-40000.0f, -32768}, {0.0f, 0},      {-0.9f, 0},          {NAN, 0},     {INFINITY, 32767}};
  for (const auto& c : cases) EXPECT_EQ(SaturateToShort(c.in), c.out) << c.in;
}

// Our decimator and interpolator against scipy: the table against
// firwin's Kaiser design, tone gains against freqz of that design, and the
// streams against upfirdn with it.
TEST(Resampler3xTest, PassBandStopBandAndSnrAgreeWithScipy) {
  SKIP_WITHOUT_SCIPY();
  constexpr double kRate = 48000.0;
  // At the 16 kHz output, tones above 8000 Hz fold down: 10000 appears at 6000, 12000 at 4000. A
  // tone at 8000 sits on half the output rate, where its power depends on its phase, and no bound
  // below reads it.
  const std::vector<double> freqs = {100, 1000, 3000, 5000, 6000, 7000, 8000, 9000, 10000, 12000, 16000, 20000};
  std::vector<double> measured;
  for (double f : freqs) {
    CResampler3x down;
    std::vector<float> in(12000), out(4000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(std::sin(2 * std::numbers::pi * f * double(i) / kRate));
    down.DecimateFloat(in.data(), out.data(), 12000);
    // The decimated tone (or its alias), by its power over whole periods
    // after the filter settles.
    double power = 0;
    // Skipping 160 outputs passes 480 inputs, far more than 71 taps. The 3840 left hold 24 whole
    // periods of 100 Hz.
    for (size_t i = 160; i < out.size(); ++i) power += double(out[i]) * out[i];
    // A sine of amplitude 1 has a mean power of 1/2, so the factor 2 makes it 0 dB. The tiny
    // addend keeps the logarithm finite.
    measured.push_back(10 * std::log10(2 * power / double(out.size() - 160) + 1e-30));
  }
  std::vector<double> tone(3000), table(CResampler3x::kFilter, CResampler3x::kFilter + 71);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.7 * std::sin(2 * std::numbers::pi * 1000 * double(i) / kRate);
  CResampler3x down, up;
  std::vector<float> toneF(tone.begin(), tone.end()), downOut(1000), upOut(9000);
  down.DecimateFloat(toneF.data(), downOut.data(), 3000);
  up.InterpolateFloat(toneF.data(), upOut.data(), 3000);
  // Taking [2::3] keeps results 2, 5, 8, the moments at which a group of three is complete. The
  // upsampling reference is scaled by 3 to make up for the two zeros put after each sample, and
  // uses 69 taps, 23 for each phase.
  const auto answers = scipy_oracle::Run(R"(
h = signal.firwin(71, 1/3, window=('kaiser', 5), scale=False)
put('table_error', np.max(np.abs(h - data['table'])))
w, H = signal.freqz(h, worN=data['freqs'], fs=48000)
gain = 20*np.log10(np.abs(H) + 1e-30)
put('gain_error', np.max(np.abs(gain - data['measured'])[data['freqs'] <= 7000]))
transition = (data['freqs'] == 7000) | (data['freqs'] == 9000)
put('transition_error', np.max(np.abs(gain - data['measured'])[transition]))
put('passband_ripple', np.max(np.abs(gain[data['freqs'] <= 5000])))
put('stopband_10k', -np.max(data['measured'][data['freqs'] >= 10000]))
def snr(ref, got):
    n = min(len(ref), len(got))
    e = got[:n] - ref[:n]
    return 10*np.log10(np.sum(ref[:n]**2) / np.sum(e**2))
# Our decimator outputs at each third input: upfirdn's with the same phase.
ref_down = np.convolve(h, data['tone'])[2::3]
put('snr_down', snr(ref_down, data['down']))
ref_up = signal.upfirdn(3*h[:69], data['tone'], 3, 1)
put('snr_up', snr(ref_up, data['up']))
)",
                                           {{"table", table},
                                            {"freqs", freqs},
                                            {"measured", measured},
                                            {"tone", tone},
                                            {"down", std::vector<double>(downOut.begin(), downOut.end())},
                                            {"up", std::vector<double>(upOut.begin(), upOut.end())}});
  // One answer for each put in the script, checked first because at() throws on a missing key.
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_LT(answers.at("table_error"), 1e-7);
  EXPECT_LT(answers.at("gain_error"), 0.01);
  EXPECT_LT(answers.at("transition_error"), 0.05);
  // The ripple is that of scipy's design; the measured gain is tied to it by gain_error.
  EXPECT_LT(answers.at("passband_ripple"), 0.05);
  EXPECT_GT(answers.at("stopband_10k"), 60.0);
  EXPECT_GT(answers.at("snr_down"), 110.0);
  EXPECT_GT(answers.at("snr_up"), 110.0);
  for (const auto& [key, value] : answers) std::printf("resampler %s %.4g\n", key.c_str(), value);
}

}  // namespace
