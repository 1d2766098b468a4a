// The engine's conversions at their edges: rounding ties, saturation and the
// -100 dB / -10000 mB floors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "conversions.h"

namespace {

// Pins the engine's numeric conversions to tables of inputs and expected results: levels to gains
// and back, float samples to integers, powers of ten and unit vectors. Every conversion is called
// directly, with no machine or fixture, and the tests share no state, so their order does not
// matter. Exact equality is used where a rounding or clamping rule is being fixed, and tolerances
// are kept for computed powers and vector parts. Infinity and NaN appear in the tables because a
// plain cast of them to an integer is undefined in C++.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Levels are 16.16 fixed point, 65536 to the decibel, so Db(-0.5) is -32768.
LONG Db(double db) { return static_cast<LONG>(std::lround(db * 65536.0)); }

// The expected gains come from a table with 262144 as unity, interpolated with only the top 8 bits
// of the fraction. That is why one step below +23 dB already gives 14458 and not 14464: the weight
// of the upper entry drops to 255/256. At or below -100 dB the gain is 0, and from +23 dB up it
// stays at 14464.
TEST(DbToGainQ10, Edges) {
  struct Case {
    LONG level;
    LONG gain;
  } cases[] = {
      {0, 1024},
      {Db(-1), 912},             // 233636 * 256 >> 16
      {Db(-6), 513},             // 131383 * 256 >> 16
      {Db(6), 2043},             // 523046 * 256 >> 16
      {Db(-0.5), 968},           // (128 * 233636 + 128 * 262144) >> 16
      {Db(22.5), 13677},         // halfway between the +22 and +23 entries
      {Db(-99.5), 0},            // between 0 and 3 in the table: still 0 in Q10
      {Db(-100), 0},
      {Db(-100) + 1, 0},
      {Db(-120), 0},
      {static_cast<LONG>(0x80000000u), 0},
      {Db(23), 14464},
      {Db(23) - 1, 14458},
      {Db(40), 14464},
      {0x7FFFFFFF, 14464},
      {-1, 1023},  // just below 0 dB: the fraction 255/256 of the way from -1 dB
  };
  for (const Case& c : cases) EXPECT_EQ(DbToGainQ10(c.level), c.gain) << "level " << c.level;
}

// Every whole dB lands on its table entry, round(262144 * 10^(n/20)) (the
// entry for -100 dB being 0), shifted down to Q10.
TEST(DbToGainQ10, WholeDecibelsFollowTheFormula) {
  for (int n = -99; n <= 23; ++n) {
    // The largest entry, about 3.7 million at +23 dB, times 256 is still below 2^31, so the
    // product on the next line fits a LONG.
    LONG entry = static_cast<LONG>(std::lround(262144.0 * std::pow(10.0, n / 20.0)));
    EXPECT_EQ(DbToGainQ10(n * 65536), (entry * 256) >> 16) << n << " dB";
  }
}

TEST(DbToGainQ10, RisesMonotonically) {
  LONG previous = 0;
  // A step of 977 does not divide 65536, so successive decibels are sampled at different
  // fractions, about 67 points in each. The range runs past both clamps, where the gain stays
  // level, hence "not less" and not "greater".
  for (LONG level = Db(-101); level <= Db(24); level += 977) {
    LONG gain = DbToGainQ10(level);
    EXPECT_GE(gain, previous) << "level " << level;
    previous = gain;
  }
}

// 0.49999997f is the largest float below a half. Adding 0.5 to it in float arithmetic rounds up to
// 1.0, so a conversion that adds a half and truncates would wrongly give 1 here.
TEST(FloatToInt16, RoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    float x;
    SHORT y;
  } cases[] = {
      {0.0f, 0},         {0.5f, 1},          {-0.5f, -1},         {0.49999997f, 0},  {-0.49999997f, 0},
      {1.5f, 2},         {2.5f, 3},          {-2.5f, -3},         {-1.5f, -2},       {2.4999998f, 2},
      {32766.4f, 32766}, {32766.5f, 32767},  {32766.6f, 32767},   {32767.0f, 32767}, {1e9f, 32767},
      {kInf, 32767},     {-32767.4f, -32767}, {-32767.5f, -32768}, {-32768.0f, -32768},
      {-1e9f, -32768},   {-kInf, -32768},    {kNaN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToInt16(c.x), c.y) << "x " << c.x;
}

TEST(FloatToInt24, TruncatesAndSaturates) {
  struct Case {
    float x;
    LONG y;
  } cases[] = {
      {0.0f, 0},
      {1.99f, 509},          // 509.44
      {-1.99f, -509},
      {0.00390625f, 1},      // exactly 1/256
      {0.0039f, 0},
      {-0.0039f, 0},
      {32767.98828125f, 8388605},
      {32767.99609375f, 0x7FFFFF},  // 256 * x = 8388607
      {32768.0f, 0x7FFFFF},
      {1e9f, 0x7FFFFF},
      {-32767.99609375f, -8388607},
      {-32768.0f, -8388608},
      {-1e9f, -8388608},
      {kInf, 0x7FFFFF},
      {-kInf, -8388608},
      {kNaN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToInt24(c.x), c.y) << "x " << c.x;
}

// The argument is a float on the 16-bit scale, not an integer. It is divided by 32768 and held to
// -1..1, so 40000 gives 1 and not 1.22.
TEST(Int16ToFloat, ScalesAndClamps) {
  struct Case {
    float x;
    float y;
  } cases[] = {
      {0.0f, 0.0f},       {16384.0f, 0.5f},  {-16384.0f, -0.5f}, {1.0f, 1.0f / 32768.0f},
      {32767.0f, 32767.0f / 32768.0f},       {32768.0f, 1.0f},   {40000.0f, 1.0f},
      {-32768.0f, -1.0f}, {-40000.0f, -1.0f}, {kInf, 1.0f},      {-kInf, -1.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(Int16ToFloat(c.x), c.y) << "x " << c.x;
}

// Negative inputs are lowered by one, rounded to even, then raised by one again, so the two signs
// break ties differently: 2.5 gives 2 but -2.5 gives -3. The limits are symmetric at 32763, short
// of the SHORT range.
TEST(FloatToQ15, ShiftsNegativesRoundsTiesToEvenAndClamps) {
  struct Case {
    float x;
    SHORT y;
  } cases[] = {
      {0.0f, 0},
      {0.5f, 0},  // ties to even
      {1.5f, 2},
      {2.5f, 2},
      {3.5f, 4},
      {0.75f, 1},
      {-0.25f, 0},   // -1.25 -> -1 -> 0
      {-0.5f, -1},   // -1.5 -> -2 -> -1
      {-1.5f, -1},   // -2.5 -> -2 -> -1
      {-2.5f, -3},   // -3.5 -> -4 -> -3
      {-3.5f, -3},   // -4.5 -> -4 -> -3
      {-1.0f, -1},   // -2 -> -1
      {32762.5f, 32762},
      {32763.0f, 32763},
      {32767.0f, 32763},
      {40000.0f, 32763},
      {-32762.6f, -32763},
      {-32768.0f, -32763},
      {-40000.0f, -32763},
      {kInf, 32763},
      {-kInf, -32763},
      {kNaN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToQ15(c.x), c.y) << "x " << c.x;
}

// 2147483520 is the last float below 2^31 and must come through unchanged. 2^31 itself does not
// fit a LONG and saturates, whereas -2^31 is an exact result.
TEST(FloatToIntTowardZero, ExactIntegersAndTheHalvesAroundThem) {
  struct Case {
    float x;
    LONG y;
  } cases[] = {
      {0.0f, 0},          {-0.0f, 0},          {1.0f, 1},          {2.0f, 2},          {3.0f, 3},
      {-1.0f, -1},        {-2.0f, -2},         {-3.0f, -3},        {0.5f, 0},          {-0.5f, 0},
      {1.5f, 1},          {2.5f, 2},           {-1.5f, -1},        {-2.5f, -2},        {0.99999994f, 0},
      {-0.99999994f, 0},  {1.9999999f, 1},     {-1.9999999f, -1},  {65535.0f, 65535},  {65534.5f, 65534},
      {8388608.0f, 8388608},                   {2147483520.0f, 2147483520},            {2147483648.0f, 0x7FFFFFFF},
      {1e20f, 0x7FFFFFFF}, {kInf, 0x7FFFFFFF}, {-2147483648.0f, static_cast<LONG>(0x80000000u)},
      {-1e20f, static_cast<LONG>(0x80000000u)}, {kNaN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToIntTowardZero(c.x), c.y) << "x " << c.x;
}

// The result is 2000 * log10(gain) cut toward zero. 0.1f lies slightly above a tenth, so the exact
// value is just short of -2000, and a logarithm kept in higher precision before the cut would give
// -1999. NaN must reach the floor too, although it compares false with every number.
TEST(GainToMillibels, FloorAndWholeDecades) {
  struct Case {
    float gain;
    LONG mb;
  } cases[] = {
      {1.0f, 0},
      {10.0f, 2000},
      {0.1f, -2000},    // the x87 idiom of round(y - 0.5) gave -1999 here
      {0.01f, -4000},
      {0.001f, -6000},
      {0.0001f, -8000},
      {0.5f, -602},     // -602.06 toward zero
      {2.0f, 602},
      {0.000011f, -9917},  // -9917.2 toward zero
      {0.00001f, -10000},
      {0.000001f, -10000},
      {0.0f, -10000},
      {-1.0f, -10000},
      {kNaN, -10000},
      {kInf, 0x7FFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(GainToMillibels(c.gain), c.mb) << "gain " << c.gain;
}

TEST(MillibelsToGain, FloorExactPointsAndDecades) {
  EXPECT_EQ(MillibelsToGain(0), 1.0f);
  EXPECT_EQ(MillibelsToGain(-10000), 0.0f);
  EXPECT_EQ(MillibelsToGain(-10001), 0.0f);
  EXPECT_EQ(MillibelsToGain(static_cast<LONG>(0x80000000u)), 0.0f);
  struct Case {
    LONG mb;
    float gain;
  } cases[] = {
      {-9999, 1.00115e-5f}, {-8000, 1e-4f}, {-6000, 1e-3f}, {-2000, 0.1f},
      {-602, 0.5f},         {602, 2.0f},    {2000, 10.0f},  {-1, 0.99884936f},
  };
  // The tolerance is relative, 0.02 percent, while one millibel changes a gain by about 0.115
  // percent, so an error of a single millibel would fail.
  for (const Case& c : cases) EXPECT_NEAR(MillibelsToGain(c.mb), c.gain, c.gain * 2e-4f) << c.mb << " mB";
}

// The two directions agree within the one millibel that truncation can lose.
TEST(Millibels, RoundTripWithinOne) {
  for (LONG mb = -9999; mb <= 6000; ++mb) {
    LONG back = GainToMillibels(MillibelsToGain(mb));
    // An ASSERT stops at the first bad level, so a broken conversion does not report up to 16000
    // failures.
    ASSERT_LE(std::abs(back - mb), 1) << mb << " mB";
  }
}

TEST(Pow10, Decades) {
  EXPECT_EQ(Pow10(0.0f), 1.0f);
  EXPECT_NEAR(Pow10(1.0f), 10.0f, 1e-5f);
  EXPECT_NEAR(Pow10(-1.0f), 0.1f, 1e-7f);
  EXPECT_NEAR(Pow10(2.0f), 100.0f, 1e-4f);
  EXPECT_NEAR(Pow10(-0.15f), 0.70794578f, 1e-6f);
}

TEST(NormalizeVector, UnitVectorAndLength) {
  // Filled with nines so that a zero vector whose output was left unwritten would show.
  float v[3] = {9.0f, 9.0f, 9.0f};
  EXPECT_EQ(NormalizeVector(0.0, 0.0, 0.0, v), 0.0);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(v[2], 0.0f);

  EXPECT_EQ(NormalizeVector(3.0, 4.0, 0.0, v), 5.0);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  EXPECT_EQ(v[2], 0.0f);

  EXPECT_EQ(NormalizeVector(0.0, 0.0, -2.0, v), 2.0);
  EXPECT_EQ(v[2], -1.0f);

  // The square of 1e-30 is zero in float but not in double, so this length survives only if the
  // sum of squares is kept in double.
  EXPECT_NEAR(NormalizeVector(1e-30, 0.0, 0.0, v), 1e-30, 1e-44);
  EXPECT_EQ(v[0], 1.0f);
}

}  // namespace
