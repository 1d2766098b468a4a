// Vector operations against plain references, at every length and offset
// around the vector widths.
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

// Lengths 1 to 41 leave many different remainders after whole vectors, and the three start offsets
// shift the source by one double at a time.
constexpr int kMaxLen = 41;

std::vector<double> Doubles(int n, uint64_t seed) {
  Noise noise(seed);
  std::vector<double> v(n);
  for (auto& x : v) x = 100 * noise.Next();
  return v;
}

TEST(DspVector, AbsAndMaxMatchDefinitions) {
  // The extra three elements cover the offsets: the furthest read is index 2 + 40 = 42, inside the
  // 44 values.
  auto data = Doubles(kMaxLen + 3, 11);
  data[5] = -0.0;
  data[9] = -1e300;
  for (DspCpu cpu : AvailableCpus()) {
    ScopedCpu scoped(cpu);
    for (int offset = 0; offset < 3; ++offset) {
      for (int len = 1; len <= kMaxLen; ++len) {
        const double* src = data.data() + offset;
        std::vector<double> out(len);
        ASSERT_EQ(DspAbsD(src, out.data(), len), DspOk);
        // Starting from the first element and not from 0 keeps the expected maximum right when all
        // values in the range are negative.
        double expectedMax = src[0];
        for (int i = 0; i < len; ++i) {
          EXPECT_EQ(out[i], std::fabs(src[i]));
          // The equality above can't tell -0.0 from 0.0, so the sign bit is checked separately for
          // the negative zero planted in the data.
          EXPECT_FALSE(std::signbit(out[i]));
          expectedMax = std::max(expectedMax, src[i]);
        }
        double max = 0;
        ASSERT_EQ(DspMaxD(src, len, &max), DspOk);
        EXPECT_EQ(max, expectedMax) << CpuName(cpu) << " len " << len;
      }
    }
  }
}

TEST(DspVector, AbsInPlace) {
  std::vector<double> v = {-1.5, 2.0, -0.0, -3.25, 4.0, -5.0, 6.5};
  const std::vector<double> expected = {1.5, 2.0, 0.0, 3.25, 4.0, 5.0, 6.5};
  for (DspCpu cpu : AvailableCpus()) {
    ScopedCpu scoped(cpu);
    auto w = v;
    ASSERT_EQ(DspAbsD(w.data(), w.data(), static_cast<int>(w.size())), DspOk);
    EXPECT_EQ(w, expected) << CpuName(cpu);
  }
}

// The plain result is first held to a rounding bound of len * DBL_EPSILON times the sum of
// absolute products. Scaling by that sum and not by the result matters when products cancel. The
// other variants must then equal the plain result bit for bit.
TEST(DspVector, DotProductIsAccurateAndIdenticalAcrossVariants) {
  auto a = Doubles(300, 21), b = Doubles(300, 22);
  for (int len : {1, 2, 3, 7, 8, 9, 15, 16, 17, 255, 256, 257, 300}) {
    long double exact = 0, magnitude = 0;
    for (int i = 0; i < len; ++i) {
      exact += static_cast<long double>(a[i]) * b[i];
      magnitude += std::fabs(static_cast<long double>(a[i]) * b[i]);
    }
    double plain = 0;
    {
      ScopedCpu scoped(DspCpuPlain);
      ASSERT_EQ(DspDotProductD(a.data(), b.data(), len, &plain), DspOk);
    }
    EXPECT_LE(std::fabs(plain - exact), len * DBL_EPSILON * magnitude) << len;
    for (DspCpu cpu : AvailableCpus()) {
      ScopedCpu scoped(cpu);
      double r = 0;
      ASSERT_EQ(DspDotProductD(a.data() + 0, b.data(), len, &r), DspOk);
      EXPECT_EQ(std::memcmp(&r, &plain, sizeof r), 0) << CpuName(cpu) << " len " << len;
    }
  }
}

TEST(DspVector, RefusesBadArguments) {
  double v[2] = {1, 2}, r = 0;
  EXPECT_EQ(DspAbsD(nullptr, v, 2), DspErrNullPtr);
  EXPECT_EQ(DspAbsD(v, v, 0), DspErrSize);
  EXPECT_EQ(DspMaxD(v, 0, &r), DspErrSize);
  EXPECT_EQ(DspMaxD(v, 2, nullptr), DspErrNullPtr);
  EXPECT_EQ(DspDotProductD(v, nullptr, 2, &r), DspErrNullPtr);
  EXPECT_EQ(DspDotProductD(v, v, -1, &r), DspErrSize);
  // r still holds its initial 0, so no refused call wrote a result.
  EXPECT_EQ(r, 0);
}

}  // namespace
