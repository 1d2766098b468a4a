// The designed filter tables (gen/scripts) against the values and response
// figures they are known by, each to the digits it is given with: the 4x
// interpolator's taps and transition band, the subband upmixer's window and
// its filter bank's gain, and the shape of the conditioner's weightings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine.h"
#include "outputconditioner.h"
#include "ratestages.h"
#include "subbandupmixer.h"

namespace {

constexpr double kTablesPi = 3.14159265358979323846;

// True when `actual` written with as many significant digits as `given`
// has reads as `given`: within half a unit of its last digit (and a hair
// more, for a value that a float holds).
::testing::AssertionResult SameDigits(double actual, const char* given) {
  const double value = std::strtod(given, nullptr);
  int digits = 0;
  for (const char* c = given; *c && *c != 'e' && *c != 'E'; ++c) {
    if (*c >= '0' && *c <= '9' && (digits > 0 || *c != '0')) ++digits;
  }
  const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(value))) - (digits - 1));
  if (std::fabs(actual - value) <= 0.505 * unit) return ::testing::AssertionSuccess();
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", digits + 3, actual);
  return ::testing::AssertionFailure() << text << " does not read as " << given;
}

// |H(f)| of a tap table at a sampling rate.
double Magnitude(const float* h, int taps, double hz, double rate) {
  std::complex<double> sum = 0;
  for (int n = 0; n < taps; ++n) sum += double(h[n]) * std::polar(1.0, -2 * kTablesPi * hz / rate * n);
  return std::abs(sum);
}

TEST(InterpolatorTable, TellingTapsToTheirDigits) {
  const struct {
    int n;
    const char* value;
  } kTelling[] = {{0, "5.77364e-06"}, {1, "0.000858895"}, {2, "0.00195439"}, {3, "0.00350589"},
                  {60, "0.239609"},   {61, "0.496858"},   {62, "0.720159"},   {63, "0.849728"}};
  for (const auto& t : kTelling) {
    EXPECT_TRUE(SameDigits(kInterpolatorTaps[t.n], t.value)) << "h[" << t.n << "]";
    EXPECT_EQ(kInterpolatorTaps[t.n], kInterpolatorTaps[127 - t.n]) << t.n;
  }
}

TEST(InterpolatorTable, TransitionBandToTheTenthOfADecibel) {
  const auto db = [](double hz) { return 20 * std::log10(Magnitude(kInterpolatorTaps, 128, hz, 192000) / 4.0); };
  const struct {
    double hz;
    double db;
  } kTransition[] = {{20000, -1.6}, {21000, -6.3}, {22000, -15.7}, {23000, -32.5}};
  for (const auto& t : kTransition) EXPECT_NEAR(db(t.hz), t.db, 0.05) << t.hz << " Hz";
  double passLow = 0, passHigh = -1e9, stop = -1e9;
  for (double hz = 0; hz <= 18000; hz += 25) {
    passLow = std::min(passLow, db(hz));
    passHigh = std::max(passHigh, db(hz));
  }
  for (double hz = 24000; hz <= 96000; hz += 20) stop = std::max(stop, db(hz));
  EXPECT_GE(passLow, -0.2);
  EXPECT_LE(passHigh, 1e-6) << "the pass band's peak is the gain of 4";
  EXPECT_LT(stop, -78.0);
  std::printf("[ figures  ] interpolator: pass %.3f..%.3f dB to 18 kHz, %.2f/%.2f/%.2f/%.2f dB at 20/21/22/23 kHz, "
              "stop %.1f dB\n",
              passLow, passHigh, db(20000), db(21000), db(22000), db(23000), stop);
}

TEST(SubbandWindowTable, TellingValuesToTheirDigits) {
  CSubbandUpmixer upmixer(nullptr, 5, 48000);
  const struct {
    ULONG n;
    const char* value;
  } kTelling[] = {{0, "-1.390191784e-07"}, {255, "-0.01788828894"}, {256, "0.01788828894"}, {511, "1.390191784e-07"}};
  for (const auto& t : kTelling) EXPECT_TRUE(SameDigits(upmixer.GetWindow(t.n), t.value)) << "w[" << t.n << "]";
}

// The bank's gain: every subband passed unchanged (centre extraction at
// level 0), the response to an impulse at each of the 32 phases of a step,
// 480 frames later, averaged over the phases (the part of the bank that does
// not depend on where in a step a sample falls).
TEST(SubbandWindowTable, BankGainToItsDigits) {
  plat::Machine machine;
  double sum = 0, lowest = 1, highest = 0;
  for (int phase = 0; phase < 32; ++phase) {
    CSubbandUpmixer* upmixer = new CSubbandUpmixer(nullptr, 5, 48000);
    upmixer->SetLevel(0.0f);
    upmixer->Configure(2);
    upmixer->SetPreset(7);
    std::vector<std::vector<float>> planes(8, std::vector<float>(128));
    const int impulseAt = 512 + phase;
    double direct = 0;
    for (int at = 0; at < 1152; at += 128) {
      float* p[8];
      for (int i = 0; i < 8; ++i) {
        std::fill(planes[i].begin(), planes[i].end(), 0.0f);
        p[i] = planes[i].data();
      }
      if (impulseAt >= at && impulseAt < at + 128) planes[0][impulseAt - at] = 1.0f;
      upmixer->Process(p, p);
      const int out = impulseAt + 480;
      if (out >= at && out < at + 128) direct = planes[0][out - at];
    }
    delete upmixer;
    sum += direct;
    lowest = std::min(lowest, direct);
    highest = std::max(highest, direct);
  }
  const double gain = sum / 32;
  EXPECT_TRUE(SameDigits(gain, "0.70716"));
  std::printf("[ figures  ] subband bank: gain %.6f at 480 frames (%.6f..%.6f over the phases)\n", gain, lowest,
              highest);
}

// The weighting tables, doubled and made whole as the conditioner loads
// them: the A-weighting curve + 6 dB, within what 101 taps resolve.
TEST(WeightingTables, DoubledTheyFollowTheCurveAtBothRates) {
  const struct {
    const float* half;
    double rate;
  } kTables[] = {{kWeighting48k, 48000}, {kWeightingOther, 44100}};
  const struct {
    double hz, db, within;
  } kCurve[] = {{0, -12.0, 1.2},  {400, 0.0, 0.8},  {1000, 5.9, 0.2},   {2000, 7.2, 0.1},  {3000, 7.2, 0.1},
                {4000, 7.2, 0.3}, {8000, 4.8, 0.1}, {15000, 0.0, 0.1}, {22000, -5.0, 0.5}};
  for (const auto& table : kTables) {
    SCOPED_TRACE(table.rate);
    float taps[101];
    for (int k = 0; k < 101; ++k) taps[k] = 2 * table.half[k <= 50 ? k : 100 - k];
    for (const auto& c : kCurve) {
      const double hz = std::min(c.hz, table.rate / 2);
      EXPECT_NEAR(20 * std::log10(Magnitude(taps, 101, hz, table.rate)), c.db, c.within) << c.hz << " Hz";
    }
    for (int k = 0; k <= 50; ++k) {
      EXPECT_EQ(table.half[k] > 0, k >= 49) << "tap " << k;
      EXPECT_TRUE(table.half[k] >= -0.04f && table.half[k] <= 0.7f) << "tap " << k;
    }
    std::printf("[ figures  ] weighting at %.0f Hz, doubled: %.2f dB at 0 Hz, %+.2f at 1 kHz, %+.2f at 22 kHz; "
                "taps 0, 48, 49, 50: %.6g %.6g %.6g %.6g\n",
                table.rate, 20 * std::log10(Magnitude(taps, 101, 0, table.rate)),
                20 * std::log10(Magnitude(taps, 101, 1000, table.rate)),
                20 * std::log10(Magnitude(taps, 101, std::min(22000.0, table.rate / 2), table.rate)), table.half[0],
                table.half[48], table.half[49], table.half[50]);
  }
}

}  // namespace
