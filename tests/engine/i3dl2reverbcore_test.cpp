// The I3DL2 reverb core: its commit clamps and derived values, the decay
// of its late reverb from an impulse against the decay time asked for, and
// its environment model (rows, requests and what it reads back).
#include <gtest/gtest.h>

#include <algorithm>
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

// A tap added to an output adds x g >> 15, an arithmetic shift: a ring of
// -1 takes one unit off for every tap of any gain, a ring of +1 adds none
// below a gain of one. A DC input of -5 (+5) holds both rings at -1 (+1)
// after the input low-pass; no reverb level leaves only the early taps, two
// into each output, at gains of 0.16 to 0.32 (Reflections -1000 mB).
TEST_F(ReverbCore, AnAddedTapTakesItsProductRoundedDown) {
  I3DL2_LISTENERPROPERTIES r = Record();
  r.lReflections = -1000;
  r.lReverb = -10000;
  core_.SetParameters(&r);
  const struct {
    LONG input;
    SHORT each;  // every output, from 0
  } cases[] = {{-5, -2}, {5, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<LONG> a(128, c.input), b(128, c.input);
    std::vector<std::vector<SHORT>> o(4, std::vector<SHORT>(128, 0));
    SHORT* p[4] = {o[0].data(), o[1].data(), o[2].data(), o[3].data()};
    // Past the longest early tap (672 samples), every output accumulating.
    for (int block = 0; block < 8; ++block) {
      for (auto& out : o) std::fill(out.begin(), out.end(), SHORT(0));
      ASSERT_EQ(core_.Process(a.data(), b.data(), TRUE, p, 0xF, 128), 1u);
    }
    EXPECT_EQ(core_.CoefficientWord(0, 8), 0) << "no late reverb";
    for (ULONG w : {0u, 4u}) {
      EXPECT_GT(core_.CoefficientWord(1, w), 0);
      EXPECT_LT(core_.CoefficientWord(1, w), 16384) << "a gain below one half, which rounding would take to 0";
    }
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 128; ++j) ASSERT_EQ(o[size_t(k)][size_t(j)], c.each) << "output " << k << ", sample " << j;
  }
}

// An environment replaces what the listener values committed; the listener
// record and the environment's volume, decay and damping read back what
// the reverb then runs with.
TEST_F(ReverbCore, AnEnvironmentReplacesTheListenerValuesWithItsRow) {
  const struct {
    ULONG index;  // asked for
    LONG room, roomHF;
    float decay, ratio;
    LONG reflections;
    float reflectionsDelay;
    LONG reverb;
    float reverbDelay, size, diffusion;
  } rows[] = {
      {0, -602, -290, 1.49f, 0.83f, -2000, 0.007f, -520, 0.011f, 7.5f, 1.0f},          // generic
      {1, -1204, -6000, 0.17f, 0.10f, 0, 0.001f, -1410, 0.001f, 1.4f, 1.0f},          // padded cell
      {2, -760, -450, 0.40f, 0.83f, -890, 0.002f, -810, 0.003f, 1.9f, 1.0f},          // room
      {3, -370, -280, 1.49f, 0.54f, 0, 0.007f, -1120, 0.011f, 1.4f, 1.0f},            // bathroom
      {4, -1364, -6000, 0.50f, 0.10f, -10, 0.002f, -260, 0.003f, 2.5f, 1.0f},         // living room
      {5, -602, -530, 2.31f, 0.64f, -810, 0.011f, -20, 0.017f, 11.6f, 1.0f},           // stone room
      {6, -789, -480, 4.32f, 0.59f, 0, 0.020f, -10, 0.030f, 21.6f, 1.0f},             // auditorium
      {7, -602, -370, 3.92f, 0.70f, -630, 0.019f, -20, 0.029f, 19.6f, 1.0f},          // concert hall
      {8, -602, 0, 2.91f, 1.30f, 0, 0.014f, -120, 0.021f, 14.6f, 1.0f},               // cave
      {9, -885, -700, 7.24f, 0.33f, -280, 0.020f, -80, 0.030f, 36.2f, 1.0f},          // arena
      {10, -602, -800, 10.05f, 0.23f, 0, 0.020f, -70, 0.030f, 50.2f, 1.0f},           // hangar
      {11, -1631, -6000, 0.30f, 0.10f, -200, 0.001f, -560, 0.002f, 1.9f, 1.0f},       // carpeted hallway
      {12, -885, -400, 1.49f, 0.59f, -540, 0.007f, -500, 0.011f, 1.8f, 1.0f},         // hallway
      {13, -705, -240, 2.70f, 0.79f, -710, 0.013f, -650, 0.020f, 13.5f, 1.0f},        // stone corridor
      {14, -1204, -270, 1.49f, 0.86f, 0, 0.007f, -310, 0.011f, 7.5f, 0.0f},            // alley
      {15, -1909, -1300, 1.49f, 0.54f, 0, 0.007f, -220, 0.011f, 7.5f, 0.5f},          // forest
      {16, -1909, -800, 1.49f, 0.67f, -360, 0.007f, -220, 0.011f, 7.5f, 0.5f},        // city
      {17, -1424, -2500, 1.49f, 0.21f, 0, 0.280f, -10000, 0.040f, 46.5f, 0.0f},       // mountains: EAX 2.0's room HF
      {18, 0, -390, 1.49f, 0.83f, -170, 0.007f, -290, 0.011f, 7.5f, 1.0f},            // quarry: the whole diffusion
      {19, -2026, -850, 1.49f, 0.50f, -310, 0.280f, -10000, 0.040f, 46.5f, 0.0f},      // plain: the EAX 2.0 ratio
      {20, -1364, 0, 1.65f, 1.50f, 0, 0.008f, -210, 0.012f, 8.3f, 1.0f},              // car park
      {21, -372, -1130, 2.81f, 0.14f, 0, 0.014f, -590, 0.021f, 1.7f, 1.0f},           // sewer pipe
      {22, 0, -3360, 1.49f, 0.10f, -450, 0.007f, -790, 0.011f, 1.8f, 1.0f},           // underwater
      {23, -116, -130, 8.39f, 1.39f, -10000, 0.020f, -640, 0.030f, 1.9f, 0.0f},       // drugged
      {24, -1714, -180, 17.23f, 0.56f, -10000, 0.020f, -740, 0.030f, 2.0f, 0.0f},     // dizzy
      {25, -627, -150, 7.56f, 0.91f, -10000, 0.020f, -840, 0.030f, 1.0f, 0.5f},        // psychotic
      {40, -627, -150, 7.56f, 0.91f, -10000, 0.020f, -840, 0.030f, 1.0f, 0.5f},        // above the last: the last
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.index);
    I3DL2_LISTENERPROPERTIES r = Record();
    r.flDensity = 60.0f;
    core_.SetParameters(&r);
    core_.SetEnvironment(row.index);
    Block(false);
    const I3DL2_LISTENERPROPERTIES& q = core_.Requested();
    EXPECT_EQ(core_.Environment(), row.index > 25 ? 25u : row.index);
    EXPECT_EQ(q.lRoom, row.room);
    EXPECT_EQ(q.lRoomHF, row.roomHF);
    EXPECT_FLOAT_EQ(q.flDecayTime, row.decay);
    EXPECT_FLOAT_EQ(q.flDecayHFRatio, row.ratio);
    EXPECT_EQ(q.lReflections, row.reflections);
    EXPECT_FLOAT_EQ(q.flReflectionsDelay, row.reflectionsDelay);
    EXPECT_EQ(q.lReverb, row.reverb);
    EXPECT_FLOAT_EQ(q.flReverbDelay, row.reverbDelay);
    EXPECT_FLOAT_EQ(q.flDiffusion, row.diffusion * 100.0f);
    EXPECT_FLOAT_EQ(q.flDensity, 60.0f) << "no committed word of its own: as requested";
    EXPECT_FLOAT_EQ(q.flHFReference, 5000.0f);
    EXPECT_FLOAT_EQ(core_.RoomSize(), row.size) << "the environment's size, not one from the density";
    EXPECT_FLOAT_EQ(core_.DiffusionFraction(), row.diffusion);
    const float d = core_.DiffusionFraction();
    EXPECT_TRUE(d == 1.0f || d == 0.0f || d == 0.5f) << "a whole, no or half diffusion: " << d;
    EXPECT_GT(q.lRoomHF, -10000) << "the input keeps more than its DC";
    EXPECT_TRUE(q.lRoom + q.lReflections > -10000 || q.lRoom + q.lReverb > -10000) << "the room has a sound";
    EXPECT_FLOAT_EQ(core_.DecayHfLimit(), 2.0f);
    EXPECT_FLOAT_EQ(core_.AirAbsorption(), -5.0f);
    EXPECT_NEAR(core_.EnvironmentVolume(), std::pow(10.0, row.room / 2000.0), 1e-5);
    EXPECT_FLOAT_EQ(core_.EnvironmentDecayTime(), row.decay);
    EXPECT_FLOAT_EQ(core_.EnvironmentDamping(), row.ratio);
    EXPECT_EQ(core_.TailLength(), ULONG(1.25 * 48000 * row.decay * std::max(1.0f, row.ratio))) << "recomputed from the row";
  }
}

// A volume, decay time or damping asked for with an environment overrides
// its row; each is clamped where it is taken. A later listener commit wins
// again, and the environment reads it back.
TEST_F(ReverbCore, EnvironmentRequestsOverrideTheRowAndListenerValuesOverrideThem) {
  const struct {
    float volume, decay, damping;
    LONG room;
    float decayTaken, dampingTaken;
  } cases[] = {
      {0.5f, 3.0f, 1.5f, -602, 3.0f, 1.5f},     // 2000 log10 0.5 = -602.06
      {1.0f, 0.1f, 0.0f, 0, 0.1f, 0.0f},        // the bounds themselves
      {2.0f, 30.0f, 3.0f, 0, 20.0f, 2.0f},      // above: the upper bounds
      {0.0f, 0.01f, -1.0f, -10000, 0.1f, 0.0f}, // silence, and the lower bounds
      {1e-7f, 1.0f, 1.0f, -10000, 1.0f, 1.0f},  // -14000 mB is no quieter than silence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    const I3DL2_LISTENERPROPERTIES listener = Record();
    core_.SetParameters(&listener);
    core_.SetEnvironment(7);
    core_.SetEnvironmentVolume(c.volume);
    core_.SetEnvironmentDecayTime(c.decay);
    core_.SetEnvironmentDamping(c.damping);
    Block(false);
    EXPECT_EQ(core_.Requested().lRoom, c.room);
    EXPECT_FLOAT_EQ(core_.Requested().flDecayTime, c.decayTaken);
    EXPECT_FLOAT_EQ(core_.Requested().flDecayHFRatio, c.dampingTaken);
    EXPECT_EQ(core_.Requested().lReflections, -630) << "the rest of concert hall's row";
    EXPECT_FLOAT_EQ(core_.EnvironmentDecayTime(), c.decayTaken);
    EXPECT_FLOAT_EQ(core_.EnvironmentDamping(), c.dampingTaken);
    EXPECT_NEAR(core_.EnvironmentVolume(), std::pow(10.0, c.room / 2000.0), 1e-6);
  }
  // A volume alone keeps the environment's other values.
  core_.SetEnvironmentVolume(0.25f);
  Block(false);
  EXPECT_EQ(core_.Requested().lRoom, -1204);
  EXPECT_FLOAT_EQ(core_.Requested().flDecayTime, 1.0f);
  EXPECT_EQ(core_.Requested().lReflections, -630);
  // Listener values after it: the environment reads them back, and the HF
  // limit and air absorption are the listener path's again.
  I3DL2_LISTENERPROPERTIES r = Record();
  r.lRoom = -1000;
  r.flDecayTime = 4.0f;
  r.flDecayHFRatio = 0.5f;
  core_.SetParameters(&r);
  Block(false);
  EXPECT_NEAR(core_.EnvironmentVolume(), std::pow(10.0, -0.5), 1e-5);
  EXPECT_FLOAT_EQ(core_.EnvironmentDecayTime(), 4.0f);
  EXPECT_FLOAT_EQ(core_.EnvironmentDamping(), 0.5f);
  EXPECT_FLOAT_EQ(core_.DecayHfLimit(), 20.0f);
  EXPECT_FLOAT_EQ(core_.AirAbsorption(), 0.0f);
}

}  // namespace
