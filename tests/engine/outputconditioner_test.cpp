// The output conditioner: the limiter's step and burst (attack within the
// block, release, the 20-block window and its 200-block ring), the
// leveller's gain law against the weighting filter run by scipy, the
// weighting response, and what it reports.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engineparams.h"
#include "machine.h"
#include "outputconditioner.h"
#include "scipy_oracle.h"

namespace {

using namespace output_conditioner;

class OutputConditionerTest : public ::testing::Test {
 protected:
  plat::Machine machine_;
  OutputConditionerTest() : params_(new CEngineParams(nullptr)) {}
  ~OutputConditionerTest() override {
    delete conditioner_;
    delete params_;
  }
  void Make(BOOLEAN sse, ULONG channels = 2, ULONG block = 128, ULONG rate = 48000) {
    delete conditioner_;
    conditioner_ = new COutputConditioner(channels, block, params_, sse);
    ASSERT_TRUE(conditioner_->InitWeightingFilter(rate));
    ASSERT_TRUE(conditioner_->InitWeightingFilter(rate)) << "a second call changes nothing";
    const float unity[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    conditioner_->SetChannelGains(unity);
    conditioner_->SetTargetLevel(1.0f);
  }
  // One block of `count` samples of value v (sign alternating) on every channel.
  std::vector<float> Block(float v, ULONG count = 128) {
    std::vector<std::vector<float>> planes(conditioner_->GetChannels(), std::vector<float>(count + 4));
    std::vector<float*> p;
    for (auto& plane : planes) {
      for (ULONG i = 0; i < count; ++i) plane[i] = (i % 2 ? -v : v);
      p.push_back(plane.data());
    }
    conditioner_->Process(p.data(), count);
    planes[0].resize(count);
    return planes[0];
  }

  CEngineParams* params_;
  COutputConditioner* conditioner_ = nullptr;
};

TEST_F(OutputConditionerTest, UnityGainsPassSamplesBitForBit) {
  for (BOOLEAN sse : {FALSE, TRUE}) {
    Make(sse);
    for (float v : {0.0f, 1.5f, 32768.0f}) {
      std::vector<float> out = Block(v);
      for (ULONG i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i % 2 ? -v : v) << int(sse);
    }
  }
}

TEST_F(OutputConditionerTest, LimiterStepAttacksInOneBlockAndReleasesSlowly) {
  for (BOOLEAN sse : {FALSE, TRUE}) {
    SCOPED_TRACE(int(sse));
    Make(sse);
    Block(0.0f);  // the push of the gains ramps in this block
    const float limited = 32767.0f / 65536.0f;
    std::vector<float> loud = Block(65536.0f);
    EXPECT_FLOAT_EQ(conditioner_->GetTargetGain(0), limited);
    EXPECT_FLOAT_EQ(conditioner_->GetCurrentGain(0), limited) << "reached by the end of the block";
    // No look-ahead: the loud block itself ramps down over its length; the
    // next one is held below full scale.
    EXPECT_LT(std::fabs(loud.back()), std::fabs(loud.front()));
    for (float v : Block(65536.0f)) ASSERT_LE(std::fabs(v), 32768.0f);
    EXPECT_EQ(params_->outputPeak[0], 32767) << "65536 x 0.49998 truncated";
    EXPECT_FLOAT_EQ(params_->levellerGain, limited);
    // The loud blocks stay in the window for 19 more blocks: the gain holds.
    for (int b = 0; b < 19; ++b) Block(1000.0f);
    EXPECT_FLOAT_EQ(conditioner_->GetCurrentGain(0), limited);
    // Then the release: 1/10240 of the distance per sample, fixed per block.
    Block(1000.0f);
    const float step = (1.0f - limited) / 10240.0f;
    EXPECT_NEAR(conditioner_->GetCurrentGain(0), limited + 128 * step, 1e-5f);
    // A burst: the slot of the loud block comes round again 200 blocks on.
    for (int b = 0; b < 178; ++b) Block(1000.0f);
    const float before = conditioner_->GetCurrentGain(0);
    EXPECT_GT(before, limited);
    Block(1000.0f);
    EXPECT_FLOAT_EQ(conditioner_->GetTargetGain(0), limited) << "the window holds the slot being replaced";
  }
}

// The bound it gives the writer covers every sample it leaves, whichever
// way the gain moves in the block, and is the block's peak where the gain
// holds; a block longer than it takes is not bounded.
TEST_F(OutputConditionerTest, OutputBoundCoversEverySampleOfTheBlock) {
  for (BOOLEAN sse : {FALSE, TRUE}) {
    SCOPED_TRACE(int(sse));
    Make(sse);
    EXPECT_TRUE(std::isinf(conditioner_->GetOutputBound())) << "before the first block";
    Block(1000.0f);
    EXPECT_EQ(conditioner_->GetOutputBound(), 1000.0f) << "unity held";
    struct Step {
      float v;
      const char* what;
    } steps[] = {{3e9f, "attack"}, {3e9f, "held below full scale"}, {1000.0f, "held in the window"}};
    for (const Step& s : steps) {
      float largest = 0.0f;
      for (float x : Block(s.v)) largest = std::fmax(largest, std::fabs(x));
      EXPECT_LE(largest, conditioner_->GetOutputBound()) << s.what;
      EXPECT_LE(conditioner_->GetOutputBound(), s.v * 1.0001f) << s.what;
    }
    for (int b = 0; b < 30; ++b) Block(1000.0f);  // the release ramps up
    float largest = 0.0f;
    for (float x : Block(1000.0f)) largest = std::fmax(largest, std::fabs(x));
    EXPECT_LT(conditioner_->GetCurrentGain(0), 1.0f);
    EXPECT_LE(largest, conditioner_->GetOutputBound()) << "release";
    std::vector<float> plane(300, 1.0f);
    float* p = plane.data();
    Make(sse, 1);
    conditioner_->Process(&p, 300);
    EXPECT_TRUE(std::isinf(conditioner_->GetOutputBound())) << "a block past the length";
  }
}

TEST_F(OutputConditionerTest, ShortBlocksAtEightKilohertzSeeEverySample) {
  for (BOOLEAN sse : {FALSE, TRUE}) {
    Make(sse, 1, 128, 8000);
    std::vector<std::vector<float>> plane(1, std::vector<float>(24 + 4, 1000.0f));
    plane[0][21] = 65536.0f;  // the last of 22 samples
    float* p = plane[0].data();
    conditioner_->Process(&p, 22);
    EXPECT_FLOAT_EQ(conditioner_->GetTargetGain(0), 32767.0f / 65536.0f) << int(sse);
  }
}

// The limiter sees a peak wherever in the block it falls, whatever lane
// and run of the peak search takes it, and a NaN next to it hides nothing.
TEST_F(OutputConditionerTest, APeakAnywhereInTheBlockIsLimited) {
  for (ULONG count : {7u, 22u, 37u, 71u, 128u}) {
    for (ULONG at : {0u, 3u, 5u, 15u, 16u, 21u, 31u, 36u, 63u, 64u, 70u, 100u, 127u}) {
      if (at >= count) continue;
      Make(TRUE, 1, 128, count == 128 ? 48000 : 8000);
      std::vector<float> plane(count + 4, 1000.0f);
      plane[at] = -65536.0f;
      plane[at == 0 ? 1 : at - 1] = std::nanf("");
      float* p = plane.data();
      conditioner_->Process(&p, count);
      EXPECT_FLOAT_EQ(conditioner_->GetTargetGain(0), 32767.0f / 65536.0f) << count << " samples, peak at " << at;
    }
  }
}

TEST_F(OutputConditionerTest, VolumesAreTheTargetBelowFullScale) {
  Make(FALSE);
  const float gains[2] = {0.5f, 2.0f};
  conditioner_->SetChannelGains(gains);
  std::vector<std::vector<float>> planes(2, std::vector<float>(128, 10000.0f));
  float* p[2] = {planes[0].data(), planes[1].data()};
  conditioner_->Process(p, 128);
  EXPECT_FLOAT_EQ(conditioner_->GetCurrentGain(0), 0.5f);
  EXPECT_FLOAT_EQ(conditioner_->GetCurrentGain(1), 2.0f);
  EXPECT_EQ(params_->outputPeak[0], 5000);
  EXPECT_EQ(params_->outputPeak[1], 20000);
  // 10000 x 4 passes full scale: limited to 32767 / 10000.
  const float louder[2] = {0.5f, 4.0f};
  conditioner_->SetChannelGains(louder);
  for (auto& plane : planes) std::fill(plane.begin(), plane.end(), 10000.0f);
  conditioner_->Process(p, 128);
  EXPECT_FLOAT_EQ(conditioner_->GetTargetGain(1), 3.2767f);
  EXPECT_EQ(params_->outputPeak[1], 32767);
}

TEST_F(OutputConditionerTest, LevellerGainLawAgainstTheWeightedPeak) {
  SKIP_WITHOUT_SCIPY();
  Make(FALSE, 1);
  conditioner_->EnableLeveller(1);
  // Silence: the speaker volume.
  Block(0.0f);
  EXPECT_FLOAT_EQ(conditioner_->GetTargetGain(0), 1.0f);
  // A steady 1 kHz tone: the gain is sqrt(target x 32768 / weighted peak),
  // the weighted peak taken by scipy's lfilter over everything so far.
  std::vector<double> input(128, 0.0);
  std::vector<float> plane(132);
  for (int b = 0; b < 4; ++b) {
    for (ULONG i = 0; i < 128; ++i) {
      plane[i] = 2000.0f * std::sin(2 * M_PI * 1000.0 * (128 * (b + 1) + i) / 48000.0);
      input.push_back(plane[i]);
    }
    float* p = plane.data();
    conditioner_->Process(&p, 128);
  }
  const float* taps = conditioner_->GetTaps();
  std::vector<double> t(taps, taps + kWeightingTaps);
  auto answers = scipy_oracle::Run(
      "y = signal.lfilter(data['taps'], [1.0], data['x'].astype(np.float32))\n"
      "peak = max(abs(y[i*128:(i+1)*128]).max() for i in range(len(y)//128))\n"
      "a = np.sqrt(32768.0 / peak)\n"
      "put('gain', min(a, 32768.0 / abs(data['x']).max(), 8.0))\n",
      {{"taps", t}, {"x", input}});
  ASSERT_TRUE(answers.count("gain"));
  EXPECT_NEAR(conditioner_->GetTargetGain(0), answers["gain"], 1e-3 * answers["gain"]);
  // Attack and release of the leveller: 1/1024 and 1/204800 of the distance.
  EXPECT_GT(conditioner_->GetCurrentGain(0), 1.0f);
}

// The two weighting tables: the taps they are known by (both halves), every
// tap within its bounds, the loaded filter (the table doubled; at 48000 Hz
// the first tap 1.0), and the doubled symmetric table's response at its
// rate measured by scipy against every figure of the loudness curve.
TEST_F(OutputConditionerTest, WeightingTablesHoldTheirTellingTapsBoundsAndResponse) {
  struct Table {
    const float* half;
    ULONG rate;
    float telling[4];  // taps 0, 48, 49, 50
  };
  const Table tables[] = {{kWeighting48k, 48000, {-0.00145652f, -0.00363923f, 0.196544f, 0.659115f}},
                          {kWeightingOther, 44100, {-0.00165915f, -0.0152664f, 0.186826f, 0.692692f}}};
  const int kTelling[4] = {0, 48, 49, 50};
  std::map<std::string, std::vector<double>> arrays;
  for (const Table& table : tables) {
    SCOPED_TRACE(table.rate);
    std::vector<double> full(kWeightingTaps);
    for (ULONG k = 0; k < kWeightingTaps; ++k) full[k] = table.half[k <= 50 ? k : 100 - k];
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(float(full[size_t(kTelling[i])]), table.telling[i]) << "tap " << kTelling[i];
      EXPECT_EQ(float(full[size_t(100 - kTelling[i])]), table.telling[i]) << "tap " << 100 - kTelling[i];
    }
    for (ULONG k = 0; k < kWeightingTaps; ++k) {
      EXPECT_GE(full[k], -0.04) << "tap " << k;
      EXPECT_LE(full[k], 0.7) << "tap " << k;
      if (k < 49 || k > 51) EXPECT_LT(full[k], 0.0) << "tap " << k;
    }
    Make(FALSE, 1, 128, table.rate);
    const float* loaded = conditioner_->GetTaps();
    for (ULONG k = 0; k < kWeightingTaps; ++k) {
      const float expected = (k == 0 && table.rate == 48000) ? 1.0f : 2.0f * float(full[k]);
      EXPECT_EQ(loaded[k], expected) << "loaded tap " << k;
    }
    arrays["t" + std::to_string(table.rate)] = full;
  }
  SKIP_WITHOUT_SCIPY();
  const double kFigures[][2] = {{0, -12.0},    {400, 0.0},    {1000, 5.9},   {2000, 7.2},  {3000, 7.2},
                                {4000, 7.2},   {8000, 4.8},   {15000, 0.0},  {22000, -5.0}};
  auto answers = scipy_oracle::Run(
      "f = [0, 400, 1000, 2000, 3000, 4000, 8000, 15000, 22000]\n"
      "for rate in (48000, 44100):\n"
      "    w, h = signal.freqz(2 * data['t%d' % rate], worN=f, fs=rate)\n"
      "    for hz, v in zip(f, 20 * np.log10(abs(h))): put('%d_%d' % (rate, hz), v)\n",
      arrays);
  for (const Table& table : tables) {
    std::printf("%-6u Hz table, doubled: dB (figure)", unsigned(table.rate));
    for (const auto& fig : kFigures) {
      const std::string key = std::to_string(table.rate) + "_" + std::to_string(int(fig[0]));
      ASSERT_TRUE(answers.count(key)) << "the oracle answered nothing";
      std::printf(" %g Hz %.2f (%.1f)", fig[0], answers[key], fig[1]);
      EXPECT_NEAR(answers[key], fig[1], 0.25) << table.rate << " Hz table at " << fig[0] << " Hz";
    }
    std::printf("\n");
  }
}

TEST_F(OutputConditionerTest, LevellerRampsAndTargetChanges) {
  Make(FALSE, 1);
  conditioner_->EnableLeveller(1);
  std::vector<float> plane(132);
  auto run = [&](float amplitude) {
    for (ULONG i = 0; i < 128; ++i) plane[i] = amplitude * ((i / 8) % 2 ? 1.0f : -1.0f);
    float* p = plane.data();
    conditioner_->Process(&p, 128);
  };
  run(4000.0f);  // fast: the switch was just set
  const float reached = conditioner_->GetCurrentGain(0);
  EXPECT_NEAR(reached, conditioner_->GetTargetGain(0), 1e-5f * reached);
  // Quieter input: the target rises, the release takes 1/204800 per sample.
  run(1000.0f);
  const float target = conditioner_->GetTargetGain(0);
  if (target > reached) {
    EXPECT_NEAR(conditioner_->GetCurrentGain(0), reached + 128 * (target - reached) / 204800.0f, 1e-5f);
  }
  // Halving the target level: the next target is at most half the gain, reached in the block.
  const float now = conditioner_->GetCurrentGain(0);
  conditioner_->SetTargetLevel(0.5f);
  run(1000.0f);
  EXPECT_LE(conditioner_->GetTargetGain(0), 0.5f * now + 1e-6f);
  // Reached to the float steps' rounding: 128 steps of (d - e) / 128 may stop
  // a few units of the last place short of e (7 with the A-weighting taps).
  EXPECT_NEAR(conditioner_->GetCurrentGain(0), conditioner_->GetTargetGain(0), 1e-5f * now);
}

}  // namespace
