// The graphic equaliser: its response for a table of band levels against
// scipy's response of the resonator bank the band table gives, identity at
// 0 dB, the LFE plane per variant, and the meters' level, hold and floor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engineparams.h"
#include "graphiceq.h"
#include "machine.h"
#include "scipy_oracle.h"

namespace {

using namespace graphic_eq;

// Fixture around one equaliser that works in place. Init receives the plane pointers once and
// Process takes only a frame count, so the tests write samples into planes_, call Process and read
// the same buffers back. The buffers must therefore keep their storage: change their contents,
// never their size. Levels, switches and meter readings pass through params_.
class GraphicEqTest : public ::testing::Test {
 protected:
  GraphicEqTest() : params_(new CEngineParams(nullptr)), planes_(8, std::vector<float>(128)) {
    for (auto& plane : planes_) p_.push_back(plane.data());
  }
  // The equaliser was given params_ at Init, so it goes first. machine_ is the first member
  // declared and is therefore destroyed after both.
  ~GraphicEqTest() override {
    delete eq_;
    delete params_;
  }
  // A new object starts without the filter state of the last run, but params_ lives on, so levels
  // set earlier still stand unless a test overwrites them.
  void Make(BOOLEAN sse2, ULONG channels = 6) {
    delete eq_;
    eq_ = new CGraphicEq();
    eq_->Init(p_.data(), channels, params_, sse2);
  }
  void SetLevel(ULONG channel, ULONG band, double db) {
    // Levels are decibels in 16.16 fixed point, truncated toward zero: 6.0206 dB is stored as
    // 394566. The channel's bit in eqDirty marks the change, so channel 2 sets 4.
    params_->eqBandGainNorm[channel][band] = static_cast<LONG>(db * 65536.0);
    params_->eqDirty |= 1 << channel;
  }
  // Runs `signal` through channel `c` in 128-frame blocks.
  std::vector<double> Through(const std::vector<double>& signal, ULONG c = 0) {
    std::vector<double> out;
    // The length of the signal must be a multiple of 128, since each round reads a whole block.
    for (size_t at = 0; at < signal.size(); at += 128) {
      for (ULONG i = 0; i < 128; ++i) planes_[c][i] = static_cast<float>(signal[at + i]);
      eq_->Process(128);
      out.insert(out.end(), planes_[c].begin(), planes_[c].end());
    }
    return out;
  }

  plat::Machine machine_;
  CEngineParams* params_;
  std::vector<std::vector<float>> planes_;
  std::vector<float*> p_;
  CGraphicEq* eq_ = nullptr;
};

TEST_F(GraphicEqTest, ZeroDecibelsIsAnIdentityAndTheScalarFormSkipsTheLfe) {
  for (BOOLEAN sse2 : {FALSE, TRUE}) {
    params_->eqEnable = 1;
    for (ULONG c = 0; c < 6; ++c) SetLevel(c, 5, 0.0);
    Make(sse2);
    // Whole numbers from -1000 to 1000, which a float holds exactly, so the comparison below can
    // demand bit-equal planes. Frame 1 of channel 0 gives 7919 % 2001 - 1000 = 916.
    for (ULONG c = 0; c < 6; ++c)
      for (ULONG i = 0; i < 128; ++i) planes_[c][i] = float((i * 7919 + c) % 2001) - 1000.0f;
    std::vector<std::vector<float>> before = planes_;
    eq_->Process(128);
    for (ULONG c = 0; c < 6; ++c) EXPECT_EQ(planes_[c], before[c]) << "channel " << c;
    for (ULONG c = 0; c < 6; ++c) SetLevel(c, 5, 6.0206);
    eq_->Process(128);
    // 6.0206 dB is a factor of 2, so the band's gain is (2 - 1) times its norm of 0.03614.
    EXPECT_NEAR(eq_->GetBandGain(0, 5), 0.03614f, 1e-5f);
    for (ULONG c = 0; c < 6; ++c) {
      // The first pass left the planes equal to `before`, so it still serves as the reference for
      // this second pass.
      const bool untouched = c == graphic_eq::kLfePlane && !sse2;
      EXPECT_EQ(planes_[c] == before[c], untouched) << "channel " << c << " sse2 " << int(sse2);
    }
  }
}

TEST_F(GraphicEqTest, PackedAndScalarFormsAgree) {
  params_->eqEnable = 1;
  params_->eqMetersEnable = 1;
  std::vector<std::vector<float>> out[2];
  LONG meters[2][kBands];
  for (BOOLEAN sse2 : {FALSE, TRUE}) {
    // The levels form a ramp from -6 dB at band 0 through 0 dB at band 4 to +7.5 dB at band 9, so
    // cuts, a neutral band and boosts are compared in one run.
    for (ULONG b = 0; b < kBands; ++b) SetLevel(0, b, 1.5 * (double(b) - 4.0));
    Make(sse2, 1);
    for (int block = 0; block < 8; ++block) {
      for (ULONG i = 0; i < 128; ++i) planes_[0][i] = 9000.0f * std::sin(0.02f * float(block * 128 + i) * float(1 + i % 7));
      eq_->Process(128);
      out[sse2].push_back(planes_[0]);
    }
    // Both forms write the same eqMeter, so the readings are copied out before the next round
    // overwrites them.
    std::memcpy(meters[sse2], params_->eqMeter, sizeof(meters[sse2]));
  }
  for (size_t k = 0; k < out[0].size(); ++k)
    for (ULONG i = 0; i < 128; ++i) ASSERT_NEAR(out[0][k][i], out[1][k][i], 1e-2f) << k << " " << i;
  // 66 units of 1/65536 dB are about 0.001 dB.
  for (ULONG b = 0; b < kBands; ++b) EXPECT_NEAR(meters[0][b], meters[1][b], 66) << b;
}

TEST_F(GraphicEqTest, BandResponsesAgainstScipy) {
  SKIP_WITHOUT_SCIPY();
  params_->eqEnable = 1;
  struct Case {
    ULONG band;
    double db;
  } cases[] = {{0, 12.0}, {2, -12.0}, {5, 6.0206}, {7, -6.0}, {9, 9.0}};
  std::map<std::string, std::vector<double>> arrays;
  // Long enough for the slowest band to die away: band 0 has a2 = 0.9957, and its ringing falls by
  // a2^4096, to some 2e-8, over 8192 samples.
  std::vector<double> impulse(8192, 0.0);
  impulse[0] = 1.0;
  for (size_t k = 0; k < std::size(cases); ++k) {
    Make(FALSE);
    // Every band is written, because the previous case's level would otherwise remain in params_
    // and add a second peak.
    for (ULONG b = 0; b < kBands; ++b) SetLevel(0, b, b == cases[k].band ? cases[k].db : 0.0);
    arrays["ir" + std::to_string(k)] = Through(impulse);
  }
  arrays["band"] = {};
  arrays["db"] = {};
  for (const Case& c : cases) {
    arrays["band"].push_back(c.band);
    arrays["db"].push_back(c.db);
  }
  // The reference is H = 1 + g * R, with R the band's resonator and g = (10^(dB/20) - 1) * norm.
  // It is compared with the transform of the measured impulse response at the resonator's peak and
  // half an octave and an octave to either side, the upper edge capped at 23 kHz.
  auto a = scipy_oracle::Run(
      "a1 = [-1.99570501, -1.99139202, -1.98271191, -1.96513808, -1.92915213, -1.85395861, -1.69168699,"
      " -1.32711816, -0.494424701, 0.790367484]\n"
      "a2 = [0.995723248, 0.991464734, 0.983001769, 0.966287553, 0.933673978, 0.871464372, 0.757446468,"
      " 0.560805798, 0.241332889, -0.0272993483]\n"
      "norm = [0.00144297141, 0.00239983154, 0.0047793542, 0.00947883725, 0.0186487157, 0.0361400321,"
      " 0.0681981444, 0.1234871, 0.191981211, 0.462148964]\n"
      "fs = 48000.0\n"
      "for k, (b, db) in enumerate(zip(data['band'].astype(int), data['db'])):\n"
      "    g = (10**(db/20) - 1) * norm[b]\n"
      "    # The band's own peak, found on a fine grid of the resonator.\n"
      "    grid = np.geomspace(10, 23990, 20000)\n"
      "    _, R = signal.freqz([1, 0, -1], [1, a1[b], a2[b]], worN=grid, fs=fs)\n"
      "    fc = grid[np.argmax(abs(R))]\n"
      "    f = np.array([fc, fc / np.sqrt(2), fc * np.sqrt(2), fc / 2, min(fc * 2, 23000)])\n"
      "    _, Rb = signal.freqz([1, 0, -1], [1, a1[b], a2[b]], worN=f, fs=fs)\n"
      "    H = 1 + g * Rb\n"
      "    _, M = signal.freqz(data['ir%d' % k], [1], worN=f, fs=fs)\n"
      "    put('err%d' % k, abs(20*np.log10(abs(M)) - 20*np.log10(abs(H))).max())\n"
      "    put('phase%d' % k, abs(np.angle(M / H)).max())\n"
      "    put('centre%d' % k, fc)\n"
      "    put('centre_db%d' % k, 20*np.log10(abs(M[0])))\n",
      arrays);
  const double centres48k[10] = {33, 65, 131, 261, 523, 1046, 2096, 4234, 8870, 19246};
  for (size_t k = 0; k < std::size(cases); ++k) {
    const std::string i = std::to_string(k);
    SCOPED_TRACE(cases[k].band);
    // Looking up a missing name would yield 0, which passes the error limits, so its presence is
    // checked first.
    ASSERT_TRUE(a.count("err" + i));
    EXPECT_LT(a["err" + i], 0.01) << "dB at the centre and the half-octave and octave edges";
    EXPECT_LT(a["phase" + i], 1e-3);
    EXPECT_NEAR(a["centre" + i] / centres48k[cases[k].band], 1.0, 0.03);
    // Only the sign is checked, since the peak does not reach the level asked for: band 5 at
    // 6.0206 dB gives 1 + 15.56 * 0.03614 = 1.562, about 3.9 dB.
    EXPECT_GT(a["centre_db" + i] * cases[k].db, 0.0) << "boost or cut where asked";
  }
}

TEST_F(GraphicEqTest, MetersHoldTwentyBlocksAndFloorAtMinus96) {
  params_->eqEnable = 0;
  params_->eqMetersEnable = 1;
  Make(FALSE, 2);
  eq_->Process(128);
  // As a signed 16.16 value this is -6291456 / 65536 = -96 dB.
  for (ULONG b = 0; b < kBands; ++b) EXPECT_EQ(params_->eqMeter[b], static_cast<LONG>(0xFFA00000)) << "silence";
  // Full-scale 1 kHz: band 5 (1046 Hz) reads highest; equaliser off, so the
  // level is the band signal's peak times its norm alone.
  std::vector<double> tone(128 * 40);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 30000.0 * std::sin(2 * M_PI * 1046.0 * i / 48000.0);
  std::vector<double> out = Through(tone);
  for (ULONG i = 0; i < 128; ++i) ASSERT_EQ(out[i], double(float(tone[i]))) << "off: the planes are untouched";
  LONG top = params_->eqMeter[0];
  ULONG loudest = 0;
  for (ULONG b = 1; b < kBands; ++b)
    if (params_->eqMeter[b] > top) top = params_->eqMeter[b], loudest = b;
  EXPECT_EQ(loudest, 5u);
  // The band signal peaks at about 2/(1 - a2) x amplitude at its centre.
  const double expectDb = 20 * std::log10(30000.0 * (2.0 / (1 - 0.871464372)) * 0.0361400321 * 0.000054466233);
  EXPECT_NEAR(top / 65536.0, expectDb, 0.5);
  // Hold: after 19 silent blocks the last tone block still shows; once the
  // resonator's ringing has left the 20 blocks, the floor.
  Through(std::vector<double>(128 * 19, 0.0));
  EXPECT_NEAR(params_->eqMeter[5] / 65536.0, top / 65536.0, 0.1);
  Through(std::vector<double>(128 * 4, 0.0));
  // Now 23 blocks are silent and the 20 held are the 4th to the 23rd. Band 5's ringing shrinks by
  // a2^64, about 1.5e-4, per block, so it is far below the floor by then.
  EXPECT_EQ(params_->eqMeter[5], static_cast<LONG>(0xFFA00000));
  eq_->ResetMeters();
  EXPECT_EQ(eq_->GetBandPeak(5), static_cast<LONG>(0xFFA00000));
}

}  // namespace
