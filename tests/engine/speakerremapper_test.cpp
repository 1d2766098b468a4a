// Speaker placement and the upmix gains: a table of channel positions to
// speaker gains measured through the remapper, its one-block cross-fade, the
// LFE in virtual mode and the azimuth wrap; the Dual2D spread's gain table.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "machine.h"
#include "speakerremapper.h"
#include "upmixstage.h"

namespace {

using namespace speaker_remapper;

class SpeakerRemapperTest : public ::testing::Test {
 protected:
  SpeakerRemapperTest() : planes_(8, std::vector<float>(128)) {
    for (auto& p : planes_) p_.push_back(p.data());
  }
  ~SpeakerRemapperTest() override { delete remapper_; }
  void Make(ULONG mix, ULONG type) {
    delete remapper_;
    remapper_ = new CSpeakerRemapper(mix, type);
    ASSERT_TRUE(remapper_->InitBuffers());
  }
  // A constant 1 on the plane of channel c, every other plane 0; the planes after one block.
  std::vector<float> Through(ULONG plane) {
    for (auto& p : planes_) std::fill(p.begin(), p.end(), 0.0f);
    std::fill(planes_[plane].begin(), planes_[plane].end(), 1.0f);
    EXPECT_TRUE(remapper_->Process(p_.data(), 128));
    std::vector<float> last;
    for (auto& p : planes_) last.push_back(p.back());
    return last;
  }
  plat::Machine machine_;
  std::vector<std::vector<float>> planes_;
  std::vector<float*> p_;
  CSpeakerRemapper* remapper_ = nullptr;
};

TEST_F(SpeakerRemapperTest, PositionsToSpeakerGains) {
  const float h = std::sqrt(0.5f);
  struct Case {
    const char* what;
    ULONG mix, type, index;
    float azimuth, gain;
    std::vector<float> planes;  // the eight planes with the channel's plane at 1
  } cases[] = {
      {"stereo, 8 channels: 0 degrees on the virtual centre", 8, 4, 0, 0.0f, 1.0f, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"stereo, 8 channels: 90 degrees between 45 and 135", 8, 4, 0, 90.0f, 1.0f, {0, h, 0, h, 0, 0, 0, 0}},
      {"stereo: 200 degrees is -160, between -165 and -135", 8, 4, 0, 200.0f, 1.0f,
       {0, 0, std::sqrt(1 / 6.0f), 0, 0, 0, std::sqrt(5 / 6.0f), 0}},
      {"5.1: 30 degrees between the centre and front right", 6, 6, 0, 30.0f, 1.0f,
       {0, std::sqrt(2 / 3.0f), 0, 0, std::sqrt(1 / 3.0f), 0, 0, 0}},
      {"5.1: a speaker position with its placement gain", 6, 6, 2, -135.0f, 0.5f, {0, 0, 0.5f, 0, 0, 0, 0, 0}},
      {"7.1: side left at -90, between -135 and -45", 8, 7, 5, -90.0f, 1.0f, {h, 0, h, 0, 0, 0, 0, 0}},
      // The centre plane belongs to no speaker of four: it keeps what it held.
      {"quad: the centre channel at 0 splits the front pair", 8, 3, 4, 0.0f, 1.0f, {h, h, 0, 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(c.mix, c.type);
    remapper_->SetChannelAzimuth(c.index, c.azimuth, c.gain);
    const ULONG plane = c.index <= 4 ? c.index : c.index + 1;
    Through(plane);  // the cross-fade block
    std::vector<float> out = Through(plane);
    for (ULONG i = 0; i < 8; ++i) {
      if (i == 5) continue;
      EXPECT_NEAR(out[i], c.planes[i], 1e-5f) << "plane " << i;
    }
  }
}

TEST_F(SpeakerRemapperTest, CrossFadeLfeWrapAndLimits) {
  Make(8, 4);
  EXPECT_TRUE(remapper_->IsVirtual());
  EXPECT_EQ(remapper_->GetSpeakers(), 7u);
  // The first block after a change starts at the old gains and fades linearly.
  remapper_->SetChannelAzimuth(0, 45.0f, 1.0f);  // front left moves onto front right
  for (auto& p : planes_) std::fill(p.begin(), p.end(), 0.0f);
  std::fill(planes_[0].begin(), planes_[0].end(), 1.0f);
  remapper_->Process(p_.data(), 128);
  EXPECT_FLOAT_EQ(planes_[0][0], 1.0f);
  EXPECT_FLOAT_EQ(planes_[1][0], 0.0f);
  EXPECT_NEAR(planes_[0][64], 0.5f, 1e-6f);
  EXPECT_NEAR(planes_[1][64], 0.5f, 1e-6f);
  // LFE with gain g in virtual mode: g x 0.70795 on each front plane, the LFE plane silent.
  remapper_->SetChannelAzimuth(kLfeIndex, 0.0f, 2.0f);
  Through(5);
  std::vector<float> lfe = Through(5);
  EXPECT_NEAR(lfe[0], 2.0f * 0.70795f, 1e-6f);
  EXPECT_NEAR(lfe[1], 2.0f * 0.70795f, 1e-6f);
  EXPECT_EQ(lfe[5], 0.0f);
  // Azimuth wrap, also for values a loop of 360s would never finish.
  const struct {
    float in, stored;
  } wraps[] = {{200.0f, -160.0f}, {-190.0f, 170.0f}, {540.0f, 180.0f}, {1e30f, 0.0f}, {INFINITY, 0.0f}, {NAN, 0.0f}};
  for (const auto& w : wraps) {
    remapper_->SetChannelAzimuth(1, w.in, 1.0f);
    EXPECT_TRUE(std::isfinite(remapper_->GetChannelAzimuth(1))) << w.in;
    EXPECT_LE(std::fabs(remapper_->GetChannelAzimuth(1)), 180.0f) << w.in;
    if (w.in < 1e20f) EXPECT_NEAR(remapper_->GetChannelAzimuth(1), w.stored, 1e-3f) << w.in;
  }
  std::vector<float> big(256, 3.0f);
  std::vector<float*> p(8, big.data());
  EXPECT_FALSE(remapper_->Process(p.data(), 256)) << "more than a block";
  EXPECT_EQ(big[0], 3.0f);
}

TEST(UpmixGainsTest, Dual2DTableByShares) {
  const struct {
    LONG front, centre;
    float front4, front5, centre5, rear4, rear7;
  } cases[] = {
      // The defaults: x = 0.5, y = 4/7; left-only input of 1 on 5.1 gives L 0.5976, BL 0.7071, C 0.5345.
      {7, 3, 0.70710678f, 0.59761430f, 0.53452248f, 0.70710678f, 0.70710678f * 0.7079f},
      {14, 7, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f},  // all in front, no centre
      {0, 0, 0.0f, 0.0f, 0.0f, 1.0f, 0.7079f},  // front share 0: the front pair silent
      {14, 0, 1.0f, std::sqrt(0.5f), 1.0f, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    upmix_stage::Dual2DGains g = upmix_stage::ComputeDual2DGains(c.front, c.centre);
    EXPECT_NEAR(g.front4, c.front4, 1e-6f);
    EXPECT_NEAR(g.front5, c.front5, 1e-6f);
    EXPECT_NEAR(g.front7, c.front5, 1e-6f);
    EXPECT_NEAR(g.centre5, c.centre5, 1e-6f);
    EXPECT_NEAR(g.rear4, c.rear4, 1e-6f);
    EXPECT_NEAR(g.rear5, c.rear4, 1e-6f);
    EXPECT_NEAR(g.rear7, c.rear7, 1e-6f);
  }
  EXPECT_EQ(upmix_stage::UpmixOutputs(6), 5u);
  EXPECT_EQ(upmix_stage::UpmixOutputs(7), 7u);
  EXPECT_EQ(upmix_stage::UpmixOutputs(19), 4u);
  EXPECT_EQ(upmix_stage::UpmixOutputs(20), 2u);
}

}  // namespace
