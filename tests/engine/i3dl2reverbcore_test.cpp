// The I3DL2 reverb core: its commit clamps and derived values, and the
// decay of its late reverb from an impulse against the decay time asked
// for.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "i3dl2reverbcore.h"
#include "machine.h"

namespace {

class ReverbCore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(core_.Init(48000, 0, 0, 128), 0u); }
  I3DL2_LISTENERPROPERTIES Record() const {
    // Room, RoomHF, rolloff, decay, HF ratio, reflections, delay, reverb, delay, diffusion, density, HF reference
    return {{0, 0, 0.0f, 1.0f, 0.99f, -10000, 0.0f, 0, 0.0f}, 100.0f, 100.0f, 5000.0f};
  }
  // One block; returns what Process answered.
  ULONG Block(bool impulse, std::vector<std::vector<SHORT>>* outs = nullptr) {
    std::vector<LONG> a(128, 0), b(128, 0);
    if (impulse) a[0] = b[0] = 30000;
    std::vector<std::vector<SHORT>> o(4, std::vector<SHORT>(128, 0));
    SHORT* p[4] = {o[0].data(), o[1].data(), o[2].data(), o[3].data()};
    const ULONG r = core_.Process(a.data(), b.data(), impulse, p, 0, 128);
    if (outs) *outs = o;
    return r;
  }

  plat::Machine machine_;  // the core's buffers come from its pool
  CI3dl2ReverbCore core_;
};

TEST_F(ReverbCore, ACommitClampsWhatItIsGivenAndDerivesTheRoomSize) {
  I3DL2_LISTENERPROPERTIES r = Record();
  r.flRoomRolloffFactor = 12.0f;
  r.flDensity = -5.0f;
  r.flDecayTime = 5.0f;
  r.lRoom = -10000;
  core_.SetParameters(&r);
  Block(false);
  EXPECT_EQ(core_.Requested().flRoomRolloffFactor, 10.0f);
  EXPECT_EQ(core_.Requested().flDensity, 0.0f);
  EXPECT_EQ(core_.Requested().flDiffusion, 100.0f);
  EXPECT_FLOAT_EQ(core_.RoomSize(), 40.0f) << "2 x (5 - 1) x 5";
  EXPECT_EQ(core_.CoefficientWord(0, 0), 0) << "Room -10000: no reflections";
  EXPECT_EQ(core_.CoefficientWord(0, 8), 0) << "and no reverb";
  r = Record();
  r.lReverb = 2000;
  r.flDecayTime = 5.0f;  // with density 100: S = 20
  r.flDecayHFRatio = 2.0f;
  core_.SetParameters(&r);
  Block(false);
  EXPECT_EQ(core_.CoefficientWord(0, 8), 32763) << "a reverb gain of 10, clamped";
  EXPECT_FLOAT_EQ(core_.RoomSize(), 20.0f);
  EXPECT_EQ(core_.TailLength(), 600000u) << "1.25 x 48000 x 5 x 2: the ratio lengthens the tail";
}

TEST_F(ReverbCore, TheLateReverbDecaysAtTheRateItsDecayTimeSays) {
  for (float decay : {0.5f, 1.0f}) {
    SCOPED_TRACE(decay);
    I3DL2_LISTENERPROPERTIES r = Record();
    r.flDecayTime = decay;
    r.flDensity = 0.0f;  // a larger room: lines long enough to measure
    core_.SetParameters(&r);
    ASSERT_EQ(Block(true), 1u) << "input present: sounding";
    // Energy of output 0 in 40 ms windows (15 blocks).
    std::vector<double> db;
    double energy = 0;
    int blocks = 0;
    ULONG sounding = 1;
    int silentBlocks = 0;
    for (int i = 0; i < 800; ++i) {
      std::vector<std::vector<SHORT>> o;
      sounding = Block(false, &o);
      if (!sounding) {
        for (const auto& out : o)
          for (SHORT s : out) ASSERT_EQ(s, 0) << "stored outputs are silent once it died out";
        ++silentBlocks;
        continue;
      }
      for (SHORT s : o[0]) energy += double(s) * s;
      if (++blocks == 15) {
        db.push_back(10 * std::log10(energy / (15 * 128) + 1e-9));
        energy = 0;
        blocks = 0;
      }
    }
    EXPECT_GT(silentBlocks, 0) << "it dies out after its tail";
    EXPECT_NEAR(double(800 - silentBlocks) * 128, 1.25 * 48000 * decay, 128.0) << "the tail's length";
    // The slope over the middle of the tail, by least squares.
    const size_t from = 2, to = std::min<size_t>(db.size(), size_t(decay * 48000 / 1920 * 0.8));
    ASSERT_GT(to, from + 3);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = from; i < to; ++i) {
      const double t = double(i) * 0.04;
      sx += t, sy += db[i], sxx += t * t, sxy += t * db[i];
    }
    const double k = double(to - from);
    const double slope = (k * sxy - sx * sy) / (k * sxx - sx * sx);
    std::printf("decay time %.1f s: the late reverb falls %.1f dB/s (%.1f asked), start %.1f dB\n", decay, slope,
                -60 / decay, db[from]);
    EXPECT_NEAR(slope, -60 / decay, 0.15 * 60 / decay);
  }
}

}  // namespace
