// The crossover against scipy's frequency response of the allpass pair the
// design formulas give (magnitude and phase of both bands, power sum and
// allpass sum), and the bass manager's routing, levels and delays.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "bassmanager.h"
#include "crossoverfilter.h"
#include "engineparams.h"
#include "machine.h"
#include "scipy_oracle.h"

namespace {

using namespace bass_manager;

// At a quarter of the rate fc / fs is 0.25, so the warp d = sin(pi*(0.25 - r)) / sin(pi*(0.25 +
// r)) is 0. Each term with a factor d drops out of the coefficients, which leaves the bare
// constants: a1 = 0.12 and b2 = 0.5545, with a2, b1 and b3 at 0.
TEST(CrossoverFilterTest, CoefficientsAtAQuarterOfTheRateAndTheHundredHertzWarp) {
  CCrossoverFilter f{};
  f.Init(12000.0f, 48000.0f);
  EXPECT_NEAR(f.a1, 0.12, 1e-15);
  EXPECT_NEAR(f.a2, 0.0, 1e-15);
  EXPECT_NEAR(f.b3, 0.0, 1e-15);
  EXPECT_NEAR(f.b2, 0.5545, 1e-15);
  EXPECT_NEAR(f.b1, 0.0, 1e-15);
  f.SetCutoff(100.0f, 48000.0f);
  // With r = 100 / 48000 the warp is sin(pi*0.247917) / sin(pi*0.252083), about 0.986995. Low
  // corners push d towards 1.
  EXPECT_NEAR(f.d, 0.98699, 1e-5);
  // DC settles to the low band, the alternating signal to the high band.
  double high = 0, low = 0;
  // At DC both allpass branches have gain 1, so their half sum is 1 and their half difference is
  // 0. The 20000 samples let the transient die out before the outputs are read.
  for (int i = 0; i < 20000; ++i) f.ProcessSample(1.0, &high, &low);
  EXPECT_NEAR(low, 1.0, 1e-9);
  EXPECT_NEAR(high, 0.0, 1e-9);
  for (int i = 0; i < 20000; ++i) f.ProcessSample(i % 2 ? -1.0 : 1.0, &high, &low);
  // At half the sample rate the second-order branch gives +1 and the third-order branch -1, so the
  // low band cancels and the high band carries everything. The magnitude is taken because the last
  // sample may have either sign.
  EXPECT_NEAR(std::fabs(high), 1.0, 1e-6);
  EXPECT_NEAR(low, 0.0, 1e-6);
  // Blocks give what single samples give, across block ends and a corner move.
  CCrossoverFilter blocks{}, samples{};
  blocks.Init(100.0f, 48000.0f);
  samples.Init(100.0f, 48000.0f);
  std::vector<float> in(300), h(300), l(300);
  // Whole numbers from -300 to 300 in scrambled order, so they are exact as floats. 601 is prime
  // and larger than the 300 steps, so no value repeats and a shifted or swapped sample shows.
  for (int i = 0; i < 300; ++i) in[i] = float((i * 7919) % 601) - 300.0f;
  blocks.Process(in.data(), h.data(), l.data(), 77);
  // The corner moves after 77 samples without a new Init, so the filter's history has to survive
  // SetCutoff. The 77 and 223 sample blocks also put a block end at the same place.
  samples.SetCutoff(250.0f, 48000.0f);
  blocks.SetCutoff(250.0f, 48000.0f);
  blocks.Process(in.data() + 77, h.data() + 77, l.data() + 77, 223);
  CCrossoverFilter reference{};
  reference.Init(100.0f, 48000.0f);
  for (int i = 0; i < 300; ++i) {
    // The move comes before sample 77 is filtered, matching the first block, which covered samples
    // 0 to 76.
    if (i == 77) reference.SetCutoff(250.0f, 48000.0f);
    reference.ProcessSample(in[i], &high, &low);
    // Exact equality, not a tolerance: the block path has to carry its state in the precision of
    // the single-sample path and round to float only in the output.
    ASSERT_EQ(h[i], static_cast<float>(high)) << i;
    ASSERT_EQ(l[i], static_cast<float>(low)) << i;
  }
}

TEST(CrossoverFilterTest, BandResponsesAgainstScipy) {
  SKIP_WITHOUT_SCIPY();
  const float corners[] = {40.0f, 100.0f, 250.0f, 1000.0f};
  std::map<std::string, std::vector<double>> arrays;
  for (int k = 0; k < 4; ++k) {
    CCrossoverFilter f{};
    f.Init(corners[k], 48000.0f);
    // The impulse response is cut off after 32768 samples, about 0.68 s. The lowest corner, 40 Hz,
    // rings longest, and a shorter run would leave a tail that counts as response error.
    const int n = 1 << 15;
    std::vector<double> low(n), high(n);
    for (int i = 0; i < n; ++i) f.ProcessSample(i == 0 ? 1.0 : 0.0, &high[i], &low[i]);
    arrays["low" + std::to_string(k)] = low;
    arrays["high" + std::to_string(k)] = high;
  }
  arrays["fc"] = {corners[0], corners[1], corners[2], corners[3]};
  // The script rebuilds the design from its formulas: A is the second-order allpass, B the
  // third-order one, low is (A + B)/2 and high is (A - B)/2. The measured impulse responses go
  // through freqz as FIR filters at the same frequencies. Index 3 of f is the corner and index 9
  // is ten times the corner, so reordering f changes what the decibel figures mean.
  auto a = scipy_oracle::Run(
      "fs = 48000.0\n"
      "for k, fc in enumerate(data['fc']):\n"
      "    r = fc / fs\n"
      "    d = np.sin(np.pi*(0.25-r)) / np.sin(np.pi*(0.25+r))\n"
      "    den = 1 + 0.12*d*d\n"
      "    a1 = (d*d + 0.12)/den; a2 = -2*1.12*d/den\n"
      "    nb = 1 + 0.5545*d*d\n"
      "    b3 = -d*(d*d+0.5545)/nb; b2 = (4.109*d*d+0.5545)/nb; b1 = -d*(4.109+0.5545*d*d)/nb\n"
      "    f = np.array([10, fc/4, fc/2, fc, 2*fc, 4*fc, 1000, 5000, 20000, min(10*fc, 23000)])\n"
      "    _, A = signal.freqz([a1, a2, 1], [1, a2, a1], worN=f, fs=fs)\n"
      "    _, B = signal.freqz([b3, b2, b1, 1], [1, b1, b2, b3], worN=f, fs=fs)\n"
      "    L, H = (A + B)/2, (A - B)/2\n"
      "    _, Lm = signal.freqz(data['low%d' % k], [1], worN=f, fs=fs)\n"
      "    _, Hm = signal.freqz(data['high%d' % k], [1], worN=f, fs=fs)\n"
      "    put('low_err%d' % k, abs(Lm - L).max())\n"
      "    put('high_err%d' % k, abs(Hm - H).max())\n"
      "    put('power_sum_err%d' % k, abs(abs(Lm)**2 + abs(Hm)**2 - 1).max())\n"
      "    put('allpass_err%d' % k, abs(abs(Lm + Hm) - 1).max())\n"
      "    put('low_corner_db%d' % k, 20*np.log10(abs(Lm[3])))\n"
      "    put('high_corner_db%d' % k, 20*np.log10(abs(Hm[3])))\n"
      "    put('low_10fc_db%d' % k, 20*np.log10(abs(Lm[9])))\n",
      arrays);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(corners[k]);
    const std::string i = std::to_string(k);
    // Checked first because a missing result read through [] could come back as 0 and pass the
    // upper limits below.
    ASSERT_TRUE(a.count("low_err" + i));
    // Complex responses (magnitude and phase) match the formula's filters.
    EXPECT_LT(a["low_err" + i], 1e-6);
    EXPECT_LT(a["high_err" + i], 1e-6);
    EXPECT_LT(a["power_sum_err" + i], 1e-6) << "|L|^2 + |H|^2 = 1";
    EXPECT_LT(a["allpass_err" + i], 1e-6) << "L + H is an allpass: the sum is flat";
    // The bands have equal power at the corner and their powers sum to 1, so each holds one half:
    // 10*log10(0.5) = -3.01 dB.
    EXPECT_NEAR(a["low_corner_db" + i], -3.01, 0.02);
    EXPECT_NEAR(a["high_corner_db" + i], -3.01, 0.02);
    EXPECT_LT(a["low_10fc_db" + i], -40.0);
  }
}

class BassManagerTest : public ::testing::Test {
 protected:
  // Declared before the pointers, so the machine exists when the constructor allocates params_ and
  // is still there while the destructor body deletes both objects.
  plat::Machine machine_;
  BassManagerTest() : params_(new CEngineParams(nullptr)) {}
  ~BassManagerTest() override {
    // The manager goes first because it was built with a pointer to params_.
    delete manager_;
    delete params_;
  }
  // Builds a fresh manager, so no filter or delay history passes from one case to the next. The
  // tests fill params_ before calling this, so Configure works from the settings of the case.
  void Make(ULONG layout, BOOLEAN lfe) {
    delete manager_;
    manager_ = new CBassManager(params_, layout, lfe, 100.0f, 48000.0f);
    ASSERT_TRUE(manager_->Configure());
  }
  // `frames` of a constant `v` on every plane; returns plane values at the end.
  std::vector<float> Run(float v, int blocks, ULONG frames = 128) {
    std::vector<std::vector<float>> planes(8, std::vector<float>(frames));
    std::vector<float*> p;
    for (auto& plane : planes) p.push_back(plane.data());
    for (int b = 0; b < blocks; ++b) {
      // Process works in place, so the input has to be written again before each block. Otherwise
      // the next block would filter the previous output.
      for (auto& plane : planes) std::fill(plane.begin(), plane.end(), v);
      EXPECT_TRUE(manager_->Process(p.data(), frames));
    }
    std::vector<float> last;
    for (auto& plane : planes) last.push_back(plane.back());
    return last;
  }
  CEngineParams* params_;
  CBassManager* manager_ = nullptr;
};

TEST_F(BassManagerTest, BassGoesToTheSubwooferOrTheLargeSpeakers) {
  // DC lies wholly in the low band, so each output shows where the bass went. A feed at -10 dB
  // adds 1000 * 10^(-10/20) = 316.23 and one at -4.5 dB adds 1000 * 10^(-4.5/20) = 595.66. With
  // 5.1 and large fronts, three small speakers give the LFE 1000 + 3 * 316.23 = 1948.68. Planes
  // outside the layout must keep their 1000.
  struct Case {
    const char* what;
    ULONG layout;
    BOOLEAN lfe;
    // Goes to bassEnhancement. At 1, all five speakers feed the LFE and the small ones keep their
    // bass as well, so none of the planes drops to 0.
    LONG mode2;
    // 1 marks a large speaker and 0 a small one.
    std::vector<LONG> sizes;   // plane order
    std::vector<float> dc;     // each plane after a long DC input of 1000
  } cases[] = {
      // Small speakers lose their bass to the LFE at -10 dB; the LFE keeps its own.
      {"5.1, all small", 5, TRUE, 0, {0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 1000 + 5 * 316.22776f, 1000, 1000}},
      {"5.1, front large", 5, TRUE, 0, {1, 1, 0, 0, 0, 0, 0, 0},
       {1000, 1000, 0, 0, 0, 1000 + 3 * 316.22776f, 1000, 1000}},
      {"5.1, front large, second mode", 5, TRUE, 1, {1, 1, 0, 0, 0, 0, 0, 0},
       {1000, 1000, 1000, 1000, 1000, 1000 + 5 * 316.22776f, 1000, 1000}},
      {"type 20: a pair and an LFE", 2, TRUE, 0, {0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 1000, 1000, 1000, 1000 + 2 * 316.22776f, 1000, 1000}},
      // Without an LFE output the small speakers' bass goes to the large ones at -4.5 dB.
      {"quad, front large", 4, FALSE, 0, {1, 1, 0, 0, 0, 0, 0, 0},
       {1000 + 2 * 595.6621f, 1000 + 2 * 595.6621f, 0, 0, 1000, 1000, 1000, 1000}},
      {"quad, all small: the bass is dropped", 4, FALSE, 0, {0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 1000, 1000, 1000, 1000}},
      {"7.1, all large: nothing split", 7, TRUE, 0, {1, 1, 1, 1, 1, 1, 1, 1},
       {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    params_->bassMode = 1;
    params_->bassEnhancement = c.mode2;
    for (ULONG i = 0; i < 8; ++i) params_->speakerSize[i] = c.sizes[i];
    params_->bassDirty = kAllChanged;
    Make(c.layout, c.lfe);
    // 400 blocks of 128 frames are 51200 samples, a little over a second, which lets the 100 Hz
    // crossover settle to within the 0.05 tolerance.
    std::vector<float> out = Run(1000.0f, 400);
    for (ULONG i = 0; i < 8; ++i) EXPECT_NEAR(out[i], c.dc[i], 0.05f) << "plane " << i;
  }
}

TEST_F(BassManagerTest, DelaysInSamplesAndTheirLimits) {
  EXPECT_EQ(CBassManager(params_, 7, TRUE, 100.0f, 44100.0f).GetDelayLength(), 0u) << "before Configure";
  struct Case {
    // Whole milliseconds, worth 48 samples each at 48 kHz: 19 ms gives 912. 25 ms would be 1200
    // and is held to 960.
    LONG centreMs, backMs, sideMs;
    std::vector<ULONG> delays;  // speakers FL FR BL BR C SL SR
  } cases[] = {
      {0, 5, 0, {0, 0, 240, 240, 0, 0, 0}},
      {1, 2, 3, {0, 0, 96, 96, 48, 144, 144}},
      {19, 0, 0, {0, 0, 0, 0, 912, 0, 0}},
      {25, -3, 20, {0, 0, 0, 0, 960, 960, 960}},  // beyond the line: its longest; negative: none
  };
  for (const Case& c : cases) {
    // The click has to come back as exactly 1.0, which a crossover band would not give, so these
    // cases run with bassMode 0.
    params_->bassMode = 0;
    params_->speakerCompensation = 1;
    params_->centreDelayMs = c.centreMs;
    params_->backPairDelayMs = c.backMs;
    params_->sidePairDelayMs = c.sideMs;
    params_->bassDirty = kAllChanged;
    Make(7, TRUE);
    // 20 ms at 48 kHz is 960 samples, and the line holds one more, so the longest usable delay is
    // 960.
    EXPECT_EQ(manager_->GetDelayLength(), 961u);
    for (ULONG i = 0; i < 7; ++i) EXPECT_EQ(manager_->GetDelay(i), c.delays[i]) << i;
    // A click through the lines comes out that many samples later.
    std::vector<std::vector<float>> planes(8, std::vector<float>(128));
    std::vector<float*> p;
    for (auto& plane : planes) p.push_back(plane.data());
    // Delays are numbered by speaker and skip the LFE, while the buffers are numbered by plane
    // with the LFE at 5. Speaker 5 is therefore plane 6.
    const ULONG planeOf[7] = {0, 1, 2, 3, 4, 6, 7};
    std::vector<std::vector<float>> seen(7);
    // Nine blocks collect 1152 samples per speaker, enough to index the longest delay of 960.
    for (int b = 0; b < 9; ++b) {
      for (auto& plane : planes) std::fill(plane.begin(), plane.end(), 0.0f);
      if (b == 0)
        for (auto& plane : planes) plane[0] = 1.0f;
      manager_->Process(p.data(), 128);
      for (ULONG i = 0; i < 7; ++i) seen[i].insert(seen[i].end(), planes[planeOf[i]].begin(), planes[planeOf[i]].end());
      EXPECT_EQ(planes[5][0], b == 0 ? 1.0f : 0.0f) << "the LFE is not delayed";
    }
    for (ULONG i = 0; i < 7; ++i) {
      EXPECT_EQ(seen[i][c.delays[i]], 1.0f) << i;
    }
  }
  // Outside 40..1000 Hz the corner stays.
  EXPECT_FALSE(manager_->SetCornerFrequency(39.0f));
  EXPECT_FALSE(manager_->SetCornerFrequency(1001.0f));
  EXPECT_EQ(manager_->GetCornerFrequency(), 100.0f);
  // The limits are inclusive: 1000 Hz itself is accepted.
  EXPECT_TRUE(manager_->SetCornerFrequency(1000.0f));
  // More than 128 frames: left alone.
  std::vector<float> big(256, 5.0f);
  // All eight planes point at the same 256 floats, which works only because the refused call must
  // not write to them.
  std::vector<float*> p(8, big.data());
  EXPECT_FALSE(manager_->Process(p.data(), 256));
  EXPECT_EQ(big[0], 5.0f);
  // Layout 3 without an LFE is refused by Configure, not by the constructor.
  EXPECT_FALSE(CBassManager(params_, 3, FALSE, 100.0f, 48000.0f).Configure());
}

}  // namespace
