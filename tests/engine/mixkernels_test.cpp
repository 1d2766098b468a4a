// The MMX, SSE2 and AVX2 kernels against their plain references, over
// random samples, gains, phases and lengths (with tails that are not whole
// groups).
#include "mixkernels.h"

#include "dspcore.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

std::vector<SHORT> RandomSamples(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<SHORT> v(n);
  for (SHORT& s : v) s = static_cast<SHORT>(d(rng));
  return v;
}

// The first `n` sums as floats, then `past` (what lies beyond a store).
std::vector<float> AsFloats(const std::vector<LONG>& sums, size_t n, float past) {
  std::vector<float> v;
  for (size_t k = 0; k < n; ++k) v.push_back(static_cast<float>(sums[k]));
  v.push_back(past);
  return v;
}

TEST(MixKernels, MonoFetchFormsAgreeWithThePlainOne) {
  std::mt19937 rng(7);
  std::vector<SHORT> s16 = RandomSamples(rng, 2400);
  std::vector<UCHAR> s8(2400);
  for (size_t i = 0; i < s8.size(); ++i) s8[i] = static_cast<UCHAR>(s16[i]);
  std::uniform_int_distribution<ULONG> phase(0, 0xFFFF), step(0x1000, 0x9FFFF);
  for (int round = 0; round < 50; ++round) {
    const ULONG p = phase(rng), st = step(rng), frames = 4 * (1 + round % 64);
    std::vector<SHORT> a(frames), b(frames);
    FetchMonoQ15Plain(s16.data(), p, st, frames, a.data());
    FetchMonoQ15Mmx(s16.data(), p, st, frames, b.data());
    ASSERT_EQ(a, b) << "16-bit, phase " << p << " step " << st;
    FetchMono8Q15Plain(s8.data(), p, st, frames, a.data());
    FetchMono8Q15Mmx(s8.data(), p, st, frames, b.data());
    ASSERT_EQ(a, b) << "8-bit, phase " << p << " step " << st;
  }
  // At fraction 0 the kernel is s0 x 32767 >> 15, not the copy.
  const SHORT thousand[] = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
  SHORT out[4];
  FetchMonoQ15Mmx(thousand, 0, 0x10000, 4, out);
  EXPECT_EQ(out[0], 999);
}

TEST(MixKernels, MixFormsAgreeWithThePlainOnes) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> gain(0, 32767), length(0, 300);
  const std::vector<SHORT> src = RandomSamples(rng, 400);
  for (int round = 0; round < 60; ++round) {
    const SHORT g = static_cast<SHORT>(gain(rng));
    const ULONG n = static_cast<ULONG>(length(rng));
    const BOOLEAN add = round % 2;
    const std::vector<SHORT> start = RandomSamples(rng, 300);
    auto run = [&](auto kernel) {
      std::vector<LONG> d(start.begin(), start.end());
      kernel(d.data());
      return d;
    };
    const SHORT* x = src.data() + 40;  // history for the delayed feed
    const std::vector<LONG> plain = run([&](LONG* d) { MixConstQ14Plain(g, x, n, d, add); });
    EXPECT_EQ(run([&](LONG* d) { MixConstQ14Mmx(g, x, n, d, add); }), plain) << "const mmx, n " << n;
    EXPECT_EQ(run([&](LONG* d) { MixConstQ14Sse2(g, x, n, d, add); }), plain) << "const sse2, n " << n;
    // The float stores: each the float of the plain store, nothing past the end.
    const std::vector<LONG> stored = run([&](LONG* d) { MixConstQ14Plain(g, x, n, d, FALSE); });
    std::vector<float> floats(n + 1, -1.0f);
    MixConstQ14FloatSse2(g, x, n, floats.data());
    EXPECT_EQ(floats, AsFloats(stored, n, -1.0f)) << "const float sse2, n " << n;
    if (DspCpuAvailable(DspCpuAvx2)) {
      std::fill(floats.begin(), floats.end(), -1.0f);
      MixConstQ14FloatAvx2(g, x, n, floats.data());
      EXPECT_EQ(floats, AsFloats(stored, n, -1.0f)) << "const float avx2, n " << n;
    }
    // Crossfade ramps: down from g to about 0, and up from 0 to about g.
    const ULONG h = n == 0 ? 1 : n;
    for (SHORT inc : {static_cast<SHORT>(-(g / static_cast<LONG>(h))), static_cast<SHORT>(g / static_cast<LONG>(h))}) {
      const SHORT from = inc < 0 ? g : 0;
      const std::vector<LONG> ramp = run([&](LONG* d) { MixRampQ14Plain(inc, from, x, n, d, add); });
      EXPECT_EQ(run([&](LONG* d) { MixRampQ14Mmx(inc, from, x, n, d, add); }), ramp) << "ramp mmx " << inc;
      EXPECT_EQ(run([&](LONG* d) { MixRampQ14Sse2(inc, from, x, n, d, add); }), ramp) << "ramp sse2 " << inc;
    }
    // Stereo frames: each channel as MixConstQ14 gives it on the split channel.
    const SHORT g2 = static_cast<SHORT>(gain(rng));
    const ULONG frames = n / 2;
    std::vector<SHORT> lefts(frames), rights(frames);
    for (ULONG k = 0; k < frames; ++k) {
      lefts[k] = x[2 * k];
      rights[k] = x[2 * k + 1];
    }
    // `skew` moves the sums off their allocation's 16-byte alignment.
    auto runStereo = [&](auto kernel, size_t skew = 0) {
      std::vector<LONG> l(skew, 0), r(skew, 0);
      l.insert(l.end(), start.begin(), start.begin() + frames);
      r.insert(r.end(), start.begin() + 150, start.begin() + 150 + frames);
      kernel(l.data() + skew, r.data() + skew);
      l.insert(l.end(), r.begin() + skew, r.end());
      return std::vector<LONG>(l.begin() + skew, l.end());
    };
    const std::vector<LONG> split = runStereo([&](LONG* l, LONG* r) {
      MixConstQ14Plain(g, lefts.data(), frames, l, add);
      MixConstQ14Plain(g2, rights.data(), frames, r, add);
    });
    EXPECT_EQ(runStereo([&](LONG* l, LONG* r) { MixStereoQ14Plain(g, g2, x, frames, l, r, add); }), split)
        << "stereo plain, frames " << frames;
    EXPECT_EQ(runStereo([&](LONG* l, LONG* r) { MixStereoQ14Mmx(g, g2, x, frames, l, r, add); }), split)
        << "stereo mmx, frames " << frames;
    for (size_t skew : {0, 1}) {
      EXPECT_EQ(runStereo([&](LONG* l, LONG* r) { MixStereoQ14Sse2(g, g2, x, frames, l, r, add); }, skew), split)
          << "stereo sse2, frames " << frames << " skew " << skew;
    }
    const std::vector<LONG> storedPair = runStereo([&](LONG* l, LONG* r) {
      MixStereoQ14Plain(g, g2, x, frames, l, r, FALSE);
    });
    std::vector<float> fl(frames + 1, -1.0f), fr(frames + 1, -1.0f);
    MixStereoQ14FloatSse2(g, g2, x, frames, fl.data(), fr.data());
    const std::vector<LONG> storedLeft(storedPair.begin(), storedPair.begin() + frames);
    const std::vector<LONG> storedRight(storedPair.begin() + frames, storedPair.end());
    EXPECT_EQ(fl, AsFloats(storedLeft, frames, -1.0f)) << "stereo float sse2 left, frames " << frames;
    EXPECT_EQ(fr, AsFloats(storedRight, frames, -1.0f)) << "stereo float sse2 right, frames " << frames;
    for (ULONG rate : {11025u, 22050u, 44100u}) {
      const std::vector<LONG> fed = run([&](LONG* d) { MixDelayedQ15Plain(x, d, n, g, rate, add); });
      EXPECT_EQ(run([&](LONG* d) { MixDelayedQ15Mmx(x, d, n, g, rate, add); }), fed) << "delayed " << rate;
    }
  }
  // The feed's delay by rate, and the product it takes.
  EXPECT_EQ(CentreFeedDelay(44100), 32u);
  EXPECT_EQ(CentreFeedDelay(22050), 16u);
  EXPECT_EQ(CentreFeedDelay(11025), 8u);
  SHORT hist[40] = {};
  hist[8] = 20000;
  LONG d = 0;
  MixDelayedQ15Mmx(hist + 16, &d, 1, 16384, 11025, FALSE);
  EXPECT_EQ(d, 10000);
}

// The ramps' first eight gains are the plain ramp's saturating steps, so
// the vector forms are the plain one wherever eight increments do not
// saturate, even where the gains run into a bound: from anywhere in the
// range, up or down.
TEST(MixKernels, RampsThatReachABoundAgreeWithThePlainOne) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> start(-32768, 32767), inc(-4095, 4095), length(0, 90);
  const std::vector<SHORT> src = RandomSamples(rng, 100);
  const std::vector<SHORT> before = RandomSamples(rng, 100);
  for (int round = 0; round < 200; ++round) {
    const SHORT from = static_cast<SHORT>(round < 4 ? (round % 2 ? 32767 : -32768) : start(rng));
    const SHORT step = static_cast<SHORT>(round < 4 ? (round < 2 ? 4095 : -4095) : inc(rng));
    const ULONG n = static_cast<ULONG>(length(rng));
    const BOOLEAN add = round % 2;
    auto run = [&](auto kernel) {
      std::vector<LONG> d(before.begin(), before.end());
      kernel(step, from, src.data(), n, d.data(), add);
      return d;
    };
    const std::vector<LONG> plain = run(MixRampQ14Plain);
    ASSERT_EQ(run(MixRampQ14Sse2), plain) << "sse2 from " << from << " by " << step << ", n " << n;
    if (DspCpuAvailable(DspCpuAvx2)) {
      ASSERT_EQ(run(MixRampQ14Avx2), plain) << "avx2 from " << from << " by " << step << ", n " << n;
    }
  }
}

// The AVX2 forms against the SSE2 ones (which the other cases hold to the
// plain references): every length up to a few steps of sixteen, store and
// add, the two-plane constant mix with each plane's add its own, and ramps of any increment, including those whose eight-sample step
// saturates, where the SSE2 ramp leaves the plain one.
TEST(MixKernels, Avx2FormsAgreeWithTheSse2Ones) {
  if (!DspCpuAvailable(DspCpuAvx2)) GTEST_SKIP() << "the processor has no AVX2: its kernels are not run";
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> any(-32768, 32767), gain(0, 32767);
  const std::vector<SHORT> src = RandomSamples(rng, 120);
  const std::vector<SHORT> before = RandomSamples(rng, 120);
  for (ULONG n = 0; n <= 100; ++n) {
    for (BOOLEAN add : {FALSE, TRUE}) {
      auto run = [&](auto kernel) {
        std::vector<LONG> d(before.begin(), before.end());
        kernel(d.data());
        return d;
      };
      const SHORT g = static_cast<SHORT>(n < 2 ? (n ? 32767 : -32768) : gain(rng));
      const SHORT* x = src.data() + n % 7;  // off the vectors' alignment
      EXPECT_EQ(run([&](LONG* d) { MixConstQ14Avx2(g, x, n, d, add); }),
                run([&](LONG* d) { MixConstQ14Sse2(g, x, n, d, add); }))
          << "const, gain " << g << ", n " << n << ", add " << int(add);
      // The pair: each plane as its own constant mix gives it, adds apart.
      for (BOOLEAN add1 : {FALSE, TRUE}) {
        const SHORT g1 = static_cast<SHORT>(gain(rng));
        std::vector<LONG> d0(before.begin(), before.end()), d1(before.rbegin(), before.rend());
        std::vector<LONG> e0 = d0, e1 = d1;
        MixConstPairQ14Avx2(g, g1, x, n, d0.data(), d1.data(), add, add1);
        MixConstQ14Sse2(g, x, n, e0.data(), add);
        MixConstQ14Sse2(g1, x, n, e1.data(), add1);
        EXPECT_EQ(d0, e0) << "pair, first plane, n " << n << ", adds " << int(add) << int(add1);
        EXPECT_EQ(d1, e1) << "pair, second plane, n " << n << ", adds " << int(add) << int(add1);
      }
      const SHORT from = static_cast<SHORT>(any(rng));
      const SHORT inc = static_cast<SHORT>(n % 3 == 0 ? any(rng) : any(rng) / 64);
      EXPECT_EQ(run([&](LONG* d) { MixRampQ14Avx2(inc, from, x, n, d, add); }),
                run([&](LONG* d) { MixRampQ14Sse2(inc, from, x, n, d, add); }))
          << "ramp from " << from << " by " << inc << ", n " << n << ", add " << int(add);
    }
  }
}

}  // namespace
