// The room virtualiser's fixed-point kit against its formulas: ring
// lengths, the delays the taps and readers give, the binaural FIR's
// impulse response, the gain stages' rounding and saturation, and the
// room diffuser's and the upmixer's responses to an impulse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "machine.h"
#include "virtualiserblocks.h"

namespace {

// x / 2^s to the nearest whole number, halves away from zero: how every
// product of the kit is rounded.
LONG Round(LONGLONG x, int s) {
  const double v = std::ldexp(double(x), -s);
  return LONG(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5));
}

class VirtualiserBlocks : public ::testing::Test {
 protected:
  plat::Machine machine_;  // the lines' blocks come from its pool
};

TEST_F(VirtualiserBlocks, RingsAreTheLengthPlusSevenDownToFour) {
  for (auto [length, ring] : {std::pair{200u, 204u}, {1440u, 1444u}, {352u, 356u}, {9216u, 9220u}, {1u, 8u}}) {
    CDelayLine line;
    ASSERT_EQ(line.Init(length, 0), 0u);
    EXPECT_EQ(line.Length(), ring) << length;
    EXPECT_EQ(line.Init(length, 0), 1u) << "initialised once";
    EXPECT_EQ(line.Free(), 0u);
    EXPECT_EQ(line.Free(), 1u) << "freed once";
  }
}

TEST_F(VirtualiserBlocks, TapsAndReadersDelayByExactlyTheirDelay) {
  CDelayLine line;
  ASSERT_EQ(line.Init(200, 0), 0u);
  const TapSpec taps[2] = {{0, 16384}, {176, -32768}};  // 0.25 now, -0.5 of x[n - 176]
  CMultiTapReader reader;
  ASSERT_EQ(reader.Init(&line, taps, 2), 0u);
  CStereoDelayLine stereo;
  ASSERT_EQ(stereo.Init(240, 0), 0u);
  CStereoTap tap;
  ASSERT_EQ(tap.Init(&stereo, 240), 0u);
  for (int n = 0; n < 1000; ++n) {
    const auto x = [](int k) { return SHORT(k < 0 ? 0 : (k * 37) % 4000 - 2000); };
    line.Write(x(n));
    SHORT y = 0;
    reader.Read(&y, FALSE);
    ASSERT_EQ(y, SHORT(Round(x(n) * 16384, 16) + Round(x(n - 176) * -32768, 16))) << n;
    stereo.Write(x(n), SHORT(-x(n)));
    SHORT l = 0, r = 0;
    tap.Read(&l, &r, FALSE);
    ASSERT_EQ(l, x(n - 240)) << n;
    ASSERT_EQ(r, SHORT(-x(n - 240))) << n;
  }
}

TEST_F(VirtualiserBlocks, TheBinauralFirAnswersAnImpulseWithItsCoefficients) {
  SHORT c[kBinauralTaps];
  for (ULONG m = 0; m < kBinauralTaps; ++m) c[m] = SHORT(1000 * (m + 1) * (m % 2 ? -1 : 1));
  std::vector<SHORT> x(50 + 60, 0);
  const SHORT a = 16384;
  x[50] = a;  // sample 0 of the block, after 50 of silent history
  std::vector<SHORT> y(60, 0);
  ApplyBinauralFir(y.data(), x.data() + 50, FALSE, c, 32767, 60);
  EXPECT_EQ(y[0], 0) << "coefficient 0 weights the sample before";
  for (ULONG m = 0; m < kBinauralTaps; ++m) {
    const LONG fir = Round(LONG(c[m]) * a, 15);
    EXPECT_EQ(y[m + 1], SHORT(Round(LONGLONG(fir) * 32767, 15))) << m;
    EXPECT_NEAR(y[m + 1], double(c[m]) * a / 32768, 2.0);
  }
  for (ULONG j = kBinauralTaps + 1; j < 60; ++j) EXPECT_EQ(y[j], 0);
}

TEST_F(VirtualiserBlocks, GainStagesRoundAndSaturateAsTheirFormulas) {
  struct Case {
    SHORT in, gain, before;
    BOOLEAN accumulate;
    SHORT out;
  };
  const Case cases[] = {
      {32767, 0x7FFF, 0, FALSE, 32766}, {-32768, 0x7FFF, 0, FALSE, -32767}, {1000, 16384, 0, FALSE, 500},
      {-1001, 16384, 0, FALSE, -501}, {1001, 16384, 0, FALSE, 501},  // halves away from zero
      {-1, 16383, 0, FALSE, 0}, {1, 16383, 0, FALSE, 0},  // a shift alone made the first -1
      {30000, 0x7FFF, 30000, TRUE, 32767}, {-30000, 0x7FFF, -30000, TRUE, -32768}, {100, 16384, 7, TRUE, 57},
  };
  for (const Case& k : cases) {
    SHORT out = k.before;
    GainAddInt16(&out, &k.in, k.accumulate, k.gain, 1);
    EXPECT_EQ(out, k.out) << k.in << " x " << k.gain;
    LONG wide = k.before;
    GainToInt32(&wide, &k.in, k.accumulate, k.gain, 1);
    EXPECT_EQ(wide, (k.accumulate ? k.before : 0) + Round(LONG(k.in) * k.gain, 15)) << "no saturation";
  }
}

TEST_F(VirtualiserBlocks, TheDiffusersImpulseComesAfterThePreDelayAndRecirculatesAtAQuarter) {
  for (ULONG variant : {0u, 1u}) {
    SCOPED_TRACE(variant);
    CRoomDiffuser d;
    ASSERT_EQ(d.Init(100, variant), 0u);  // gain word 32700
    const ULONG n = 463 + 3 * 1444 + 8;
    std::vector<SHORT> feed(n, 0), left(n, 0), right(n, 0);
    feed[0] = 16000;
    // In pieces of odd lengths: the phase carries across calls.
    for (ULONG at = 0; at < n;) {
      const ULONG piece = std::min<ULONG>(n - at, 37);
      d.Process(feed.data() + at, left.data() + at, right.data() + at, piece);
      at += piece;
    }
    const ULONG firstLeft = 352 + 111, firstRight = variant ? 352 + 120 : 352 + 108;
    for (ULONG i = 0; i < firstLeft; ++i) ASSERT_EQ(left[i], 0) << i;
    for (ULONG i = 0; i < firstRight; ++i) ASSERT_EQ(right[i], 0) << i;
    EXPECT_NE(left[firstLeft], 0);
    EXPECT_NE(right[firstRight], 0);
    // Every lap of the recirculating line is the one before at a quarter.
    for (ULONG lap = 1; lap <= 2; ++lap) {
      const double ratio = double(left[firstLeft + lap * 1444]) / left[firstLeft + (lap - 1) * 1444];
      std::printf("variant %u: lap %u of the first tap at %.4f of the one before\n", variant, lap, ratio);
      EXPECT_NEAR(ratio, 0.25, 0.01);
    }
  }
}

TEST_F(VirtualiserBlocks, TheUpmixerDelaysTheFrontAndTapsTheDifference) {
  CStereoUpmixer u;
  ASSERT_EQ(u.Init(192), 0u);
  const ULONG n = 600;
  std::vector<SHORT> l(n, 0), c(n, 0), r(n, 0), bl(n, 0), br(n, 0);
  l[0] = 8000;  // d = 4000 at sample 0
  u.Process(l.data(), c.data(), r.data(), bl.data(), br.data(), FALSE, n);
  EXPECT_EQ(l[240], 8000) << "the front pair 240 samples late";
  EXPECT_EQ(c[240], 4000);
  struct Tap {
    ULONG at;
    SHORT left, right;
  };
  for (const Tap& t : {Tap{0, 1000, 1000}, {58, 500, -500}, {82, 500, -500}, {172, -500, 500}, {176, -500, 500}}) {
    EXPECT_EQ(bl[t.at], t.left) << t.at;
    EXPECT_EQ(br[t.at], t.right) << t.at;
  }
}

// Impulses of either sign, then 2 s of zeros: the recirculation decays to
// exact silence (a product that rounded down once held -1 in the ring for
// good, a 33 Hz waveform in both ears).
TEST_F(VirtualiserBlocks, AfterAnImpulseTheDiffuserFallsToExactSilence) {
  for (ULONG variant : {0u, 1u}) {
    for (SHORT first : {SHORT(-16000), SHORT(-3), SHORT(9000)}) {
      SCOPED_TRACE(::testing::Message() << "variant " << variant << ", impulse " << first);
      CRoomDiffuser d;
      ASSERT_EQ(d.Init(100, variant), 0u);
      const ULONG n = 2 * 48000 + 4800;
      std::vector<SHORT> feed(n, 0), left(n, 0), right(n, 0);
      feed[0] = first;
      feed[1] = static_cast<SHORT>(-first / 2 - 1);
      d.Process(feed.data(), left.data(), right.data(), n);
      LONG last = 0;
      for (ULONG i = n - 4800; i < n; ++i) last = std::max<LONG>(last, std::max(std::abs(left[i]), std::abs(right[i])));
      EXPECT_EQ(last, 0) << "the last 0.1 s";
    }
  }
}

}  // namespace
