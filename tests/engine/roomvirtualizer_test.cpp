// The room virtualiser as a whole: its gains and level clamps, the preset
// loads, the channel mask, the side fold, the reverb FIFO across any split
// of the calls, its own head responses against the head-shadow model
// (scipy), and what reaches the ears: interaural time and level
// differences and the room's decay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engineparams.h"
#include "machine.h"
#include "roomvirtualizer.h"
#include "scipy_oracle.h"

namespace {

using room_virtualizer::ResponseSet;

// Eight planes of one run; the virtualiser writes planes 0 and 1.
struct Signal {
  std::vector<std::vector<float>> plane = std::vector<std::vector<float>>(8);
  explicit Signal(size_t n) {
    for (auto& p : plane) p.assign(n, 0.0f);
  }
  size_t size() const { return plane[0].size(); }
};

class RoomVirtualizerTest : public ::testing::Test {
 protected:
  void SetUp() override { params_ = new CEngineParams(nullptr); }
  void TearDown() override {
    for (CRoomVirtualizer* v : made_) v->Release();
    delete params_;
  }
  CRoomVirtualizer* Make(ULONG mode, ULONG busChannels = 6, ULONG preset = 0) {
    params_->roomPreset = static_cast<LONG>(preset);
    params_->roomChanged = 1;
    auto* v = new CRoomVirtualizer(busChannels, params_);
    v->AddRef();
    made_.push_back(v);
    EXPECT_EQ(v->Init(mode, 128), S_OK);
    return v;
  }
  // Runs `in` through v in calls of `call` frames; returns the two ears.
  static Signal Run(CRoomVirtualizer* v, Signal in, size_t call) {
    for (size_t at = 0; at < in.size(); at += call) {
      const size_t n = std::min(call, in.size() - at);
      float* p[8];
      for (size_t c = 0; c < 8; ++c) p[c] = in.plane[c].data() + at;
      v->Process(p, ULONG(n));
    }
    return in;
  }

  plat::Machine machine_;  // the virtualiser's blocks come from its pool
  CEngineParams* params_ = nullptr;
  std::vector<CRoomVirtualizer*> made_;
};

TEST_F(RoomVirtualizerTest, GainsLevelsAndLifetimeFollowTheirRules) {
  CRoomVirtualizer* v = Make(0);
  for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(v->PanGains()[i], 32767) << "pan 0, 0 and levels 1.0: gain " << i;
  EXPECT_EQ(v->Init(0, 128), E_FAIL) << "initialised once";
  for (auto [level, stored] : {std::pair{150.0f, 100L}, {-3.0f, 0L}, {42.7f, 42L}, {NAN, 0L}}) {
    v->SetDiffusionLevel(level);
    EXPECT_EQ(v->RoomLevel(), stored) << level;
  }
  EXPECT_EQ(v->Destroy(), S_OK);
  EXPECT_EQ(v->Destroy(), E_FAIL) << "not initialised any more";
  PVOID face = reinterpret_cast<PVOID>(0x1);
  EXPECT_EQ(v->QueryInterface(IID_IUnknown, &face), E_NOINTERFACE);
  EXPECT_EQ(face, nullptr) << "no interface is handed out";
  EXPECT_EQ(v->Init(1, 128), S_OK) << "a destroyed virtualiser initialises afresh";
}

TEST_F(RoomVirtualizerTest, APresetLoadsAtTheNextBlockWithoutRecreating) {
  CRoomVirtualizer* v = Make(0);
  Signal s(128);
  Run(v, s, 128);
  EXPECT_EQ(params_->roomChanged, 0) << "the virtualiser took the preset";
  EXPECT_EQ(v->Listener().flDecayTime, 5.0f);
  EXPECT_EQ(v->RoomLevel(), 2);
  ASSERT_TRUE(v->PeakFilter().Designed());
  const float peak0 = v->PeakFilter().Section(0)[0];
  // An environment goes to the core with the preset's values, over them:
  // the virtualiser keeps the preset's, the core runs the environment's.
  struct Case {
    LONG index, environment;
    float decay;
    LONG reflections, level;
    float coreDecay;
  };
  for (const Case& c : {Case{1, -1, 8.5f, -250, 11, 8.5f}, Case{2, -1, 5.0f, 300, 15, 5.0f},
                        Case{7, -1, 5.0f, 300, 15, 5.0f}, Case{-1, -1, 5.0f, -200, 2, 5.0f},
                        Case{0, 7, 5.0f, -200, 2, 3.92f}, Case{1, 40, 8.5f, -250, 11, 7.56f},
                        Case{0, -1, 5.0f, -200, 2, 5.0f}}) {
    params_->roomPreset = c.index;
    params_->roomEnvironment = c.environment;
    params_->roomChanged = 1;
    Run(v, s, 128);
    EXPECT_EQ(params_->roomChanged, 0);
    EXPECT_EQ(v->Listener().flDecayTime, c.decay) << c.index;
    EXPECT_EQ(v->Listener().lReflections, c.reflections) << c.index << ": only the three rows are read";
    EXPECT_EQ(v->RoomLevel(), c.level) << c.index;
    EXPECT_EQ(v->Environment(), c.environment) << c.index;
    EXPECT_EQ(v->ReverbCore()->Requested().flDecayTime, c.coreDecay) << "the core has the new values";
  }
  params_->roomPreset = 1;
  params_->roomChanged = 1;
  Run(v, s, 128);
  EXPECT_NE(v->PeakFilter().Section(0)[0], peak0) << "the ears' peak follows the room level";
}

TEST_F(RoomVirtualizerTest, MaskSideFoldAndModeChooseWhatIsRendered) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-8000.0f, 8000.0f);
  Signal noise(1024);
  for (auto& p : noise.plane) std::generate(p.begin(), p.end(), [&] { return u(rng); });

  // Every bit clear: silence, but for the crosstalk filter's guard in mode 1.
  for (ULONG mode : {0u, 1u}) {
    CRoomVirtualizer* v = new CRoomVirtualizer(6, params_);
    v->AddRef();
    made_.push_back(v);
    v->SetChannelMaskOverride(0x40);  // non-zero, but none of the six bits
    ASSERT_EQ(v->Init(mode, 128), S_OK);
    const Signal out = Run(v, noise, 128);
    float most = 0;
    for (int ear = 0; ear < 2; ++ear)
      for (float x : out.plane[ear]) most = std::max(most, std::fabs(x));
    EXPECT_LT(most, 1e-6f) << "mode " << mode;
    if (mode == 0) EXPECT_EQ(most, 0.0f);
    if (mode == 1) EXPECT_EQ(out.plane[0][0], 1e-8f) << "the crosstalk filter still runs";
  }

  // The side pair reaches the backs at 0.8 on its side and 0.4 across, on
  // an 8-channel bus only.
  Signal side(1024), backs(1024), none(1024);
  side.plane[6] = noise.plane[0];
  for (size_t i = 0; i < 1024; ++i) {
    backs.plane[2][i] = 0.8f * noise.plane[0][i];
    backs.plane[3][i] = 0.4f * noise.plane[0][i];
  }
  const Signal folded = Run(Make(0, 8), side, 128);
  const Signal direct = Run(Make(0, 8), backs, 128);
  const Signal ignored = Run(Make(0, 6), side, 128);
  const Signal silent = Run(Make(0, 6), none, 128);
  EXPECT_EQ(folded.plane[0], direct.plane[0]);
  EXPECT_EQ(folded.plane[1], direct.plane[1]);
  EXPECT_EQ(ignored.plane[0], silent.plane[0]) << "a 6-channel bus has no side pair";

  // Mode 1 never runs the room stage or the peak, whatever the switch says.
  CRoomVirtualizer* speakers = Make(1);
  Run(speakers, noise, 128);
  EXPECT_EQ(speakers->RoomSwitch(), 1);
  EXPECT_FALSE(speakers->PeakFilter().Designed());
  EXPECT_FALSE(speakers->HighPassFilter().Designed());
}

TEST_F(RoomVirtualizerTest, EveryCallSplitGivesTheSameEars) {
  // An impulse on the centre and noise on every plane: the reverb FIFO and
  // the speakers' histories must carry over exactly between calls.
  Signal in(4000);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-4000.0f, 4000.0f);
  for (auto& p : in.plane) std::generate(p.begin(), p.end(), [&] { return u(rng); });
  in.plane[4][100] = 30000.0f;
  for (ULONG mode : {0u, 1u}) {
    const Signal whole = Run(Make(mode), in, 128);
    for (size_t call : {1, 7, 64, 100, 127, 300}) {
      const Signal split = Run(Make(mode), in, call);
      EXPECT_EQ(split.plane[0], whole.plane[0]) << "mode " << mode << ", calls of " << call;
      EXPECT_EQ(split.plane[1], whole.plane[1]) << "mode " << mode << ", calls of " << call;
    }
  }
}

TEST_F(RoomVirtualizerTest, TheHeadResponsesFollowTheHeadShadowModel) {
  ResponseSet sets[2];
  room_virtualizer::DesignResponses(sets);
  EXPECT_EQ(sets[0].Taps[3][0], 1923);
  EXPECT_EQ(sets[0].Taps[3][1], 10503);
  EXPECT_EQ(*std::max_element(sets[0].Taps[3], sets[0].Taps[3] + 50), 10503) << "its peak";
  EXPECT_EQ(std::vector<SHORT>(sets[0].Taps[0], sets[0].Taps[0] + 3), (std::vector<SHORT>{0, 5554, 5367}));
  EXPECT_EQ(sets[1].Taps[5][0], 9828);
  EXPECT_EQ(*std::max_element(sets[1].Taps[5], sets[1].Taps[5] + 50), 9828) << "its peak";
  for (int mode = 0; mode < 2; ++mode) {
    EXPECT_TRUE(std::equal(sets[mode].Taps[0], sets[mode].Taps[0] + 50, sets[mode].Taps[1])) << "centre: both ears";
    EXPECT_EQ(sets[mode].Delay[2], mode == 0 ? 12 : 11);
    EXPECT_EQ(sets[mode].Delay[4], 17);
    for (int role : {0, 1, 3, 5}) EXPECT_EQ(sets[mode].Delay[role], 0);
  }
  SKIP_WITHOUT_SCIPY();
  // scipy's bilinear transform of the sphere's shadow for the near and far
  // ear of the front (60 and 120 degrees to the ear axis) and back (20,
  // 160) speakers in mode 0, against the taps past the onset.
  std::vector<double> taps;
  for (int role : {2, 3, 4, 5})
    for (int m = 0; m < 50; ++m) taps.push_back(sets[0].Taps[role][m]);
  auto r = scipy_oracle::Run(
      "taps = data['taps'].reshape(4, 50)\n"
      "w0 = 343 / 0.0875\n"
      "for k, (angle, onset, scale) in enumerate([(120, [0.1832, 1], 8000), (60, [0.1832, 1], 8000),\n"
      "                                          (160, [1], 8000), (20, [1], 8000)]):\n"
      "    a = 1.05 + 0.95 * np.cos(np.radians(angle * 180 / 150))\n"
      "    b, den = signal.bilinear([a / (2 * w0), 1], [1 / (2 * w0), 1], fs=48000)\n"
      "    x = np.zeros(50); x[:len(onset)] = onset\n"
      "    h = signal.lfilter(b, den, x) * scale\n"
      "    put('err%d' % k, np.max(np.abs(h[2:] - taps[k][2:])))\n"
      "    f, H = signal.freqz(taps[k], worN=[100, 8000], fs=48000)\n"
      "    put('lo%d' % k, 20 * np.log10(abs(H[0]))); put('hi%d' % k, 20 * np.log10(abs(H[1])))\n",
      {{"taps", taps}});
  for (int k = 0; k < 4; ++k) EXPECT_LE(r["err" + std::to_string(k)], 0.5) << "role " << k + 2 << " rounds the model";
  std::printf("interaural level, front: %.2f dB at 100 Hz, %.2f dB at 8 kHz; back: %.2f / %.2f dB\n",
              r["lo1"] - r["lo0"], r["hi1"] - r["hi0"], r["lo3"] - r["lo2"], r["hi3"] - r["hi2"]);
  EXPECT_NEAR(r["lo1"], r["lo0"], 0.5) << "the ears agree at low frequencies";
  EXPECT_GT(r["hi1"] - r["hi0"], 6.0) << "the head shadows the far ear";
  EXPECT_GT(r["hi3"] - r["hi2"], 10.0);
}

// The power of x about its mean in windows of w samples, in dB: the tail's
// level, whatever mean a window's few late echoes leave.
std::vector<double> WindowDb(const std::vector<float>& x, size_t w) {
  std::vector<double> db;
  for (size_t at = 0; at + w <= x.size(); at += w) {
    double e = 0, sum = 0;
    for (size_t i = at; i < at + w; ++i) e += double(x[i]) * x[i], sum += x[i];
    db.push_back(10 * std::log10(e / double(w) - (sum / double(w)) * (sum / double(w)) + 1e-12));
  }
  return db;
}

TEST_F(RoomVirtualizerTest, TheEarsHearWhereTheSpeakerIsAndTheRoomDecays) {
  // Noise on the front left speaker: the left ear leads and is louder.
  Signal in(24000);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-8000.0f, 8000.0f);
  std::generate(in.plane[0].begin(), in.plane[0].end(), [&] { return u(rng); });
  const Signal out = Run(Make(0), in, 128);
  const auto& l = out.plane[0];
  const auto& r = out.plane[1];
  int bestLag = 0;
  double best = -1;
  for (int lag = -30; lag <= 30; ++lag) {
    double c = 0;
    for (size_t i = 4000; i + 40 < l.size(); ++i) c += double(l[i]) * r[size_t(int(i) + lag)];
    if (c > best) best = c, bestLag = lag;
  }
  double el = 0, er = 0;
  for (size_t i = 4000; i < l.size(); ++i) el += double(l[i]) * l[i], er += double(r[i]) * r[i];
  const double ild = 10 * std::log10(el / er);
  std::printf("front left speaker: right ear %d samples behind, left %.1f dB louder\n", bestLag, ild);
  EXPECT_NEAR(bestLag, 12, 2) << "the interaural delay";
  EXPECT_GT(ild, 1.0);

  // A 0.2 s burst of noise on the centre and front left: once it stops, the
  // room's tail falls at the rate of the preset's decay time (5 s: 12 dB/s).
  Signal burst(48000 * 13 / 5);
  for (size_t i = 0; i < 9600; ++i) burst.plane[0][i] = burst.plane[4][i] = 3.5f * u(rng);
  const Signal tail = Run(Make(0), burst, 128);
  const auto db = WindowDb(tail.plane[0], 9600);  // 0.2 s windows
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const size_t from = 2, to = db.size();
  for (size_t i = from; i < to; ++i) {
    const double t = 0.2 * double(i);
    sx += t, sy += db[i], sxx += t * t, sxy += t * db[i];
  }
  const double k = double(to - from);
  const double slope = (k * sxy - sx * sy) / (k * sxx - sx * sx);
  std::printf("room tail: %.1f dB/s from 0.4 to 2.6 s (decay time 5 s: %.1f dB/s), %.1f dB down at 2.6 s\n", slope,
              -60.0 / 5.0, db[from] - db.back());
  EXPECT_NEAR(slope, -12.0, 3.0);
}

}  // namespace
