// The subband upmixer through the whole device: `kt540 control set` switches
// it on and picks its type, level and front/back preset ("NeoParam"), and
// `kt540 play` sends a stereo tone to a family E 7312 with 7.1 speakers.
// numpy predicts each speaker's level from the upmixer's design alone: a
// tone whose direction is clean (one side, the middle, anti-phase) steers
// every subband to one corner of the steering grid, whose gains, the
// filter banks' -3.01 dB, the centre extraction's subtraction and the
// preset's front/back balance give each output's amplitude.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "host_rig.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

constexpr double kUpmixToneHz = 1000, kUpmixAmplitude = 8000;
constexpr size_t kSegment = 24000;  // 0.5 s a direction

struct UpmixDirection {
  const char* name;
  int left, right;
};

// The tone from each direction in turn, kSegment frames each.
void WriteUpmixTone(const std::string& path, const std::vector<UpmixDirection>& directions) {
  std::vector<short> data;
  for (size_t i = 0; i < kSegment * directions.size(); ++i) {
    const UpmixDirection& d = directions[i / kSegment];
    const double v = kUpmixAmplitude * std::sin(kTwoPi * kUpmixToneHz * double(i) / 48000);
    data.push_back(short(std::lround(d.left * v)));
    data.push_back(short(std::lround(d.right * v)));
  }
  WriteShorts(path, 2, data);
}

// The upmixer's levels as its design gives them, for type `kind`, level
// `level` and preset `preset`, of a direction (left, right weights): the
// seven outputs front left, front right, centre, back left, back right,
// side left and side right, as amplitudes of the input's.
const char* const kUpmixModel = R"(
G = {  # the grid for six or more outputs; K0..K11
    0: [0.86, -0.254, 0.354, 0.354, -0.254, 0.254, 0.5, -0.5, 0, 0, 0, 0],
    1: [0.354, -0.354, 0.707, 0.707, -0.354, 0.354, 0.25, -0.25, 0.354, -0.354, 0.25, -0.25],
    2: [0.254, -0.254, 0.354, 0.354, -0.254, 0.86, 0, 0, 0, 0, 0.5, -0.5],
    3: [1.0, 0, 0, 0.5, 0, 0.707, 0, 0, 0, 0, 0, -0.354],
    4: [0.707, 0, 0.5, 0.5, 0, 0.707, 0.354, -0.354, 0.5, -0.5, 0.354, -0.354],
    5: [0.707, 0, 0.5, 0, 0, 1.0, 0.354, 0, 0, 0, 0, 0],
    6: [0.077, 0.154, 0.077, 0.154, 0.154, 0.308, 1.0, -0.414, 0, 0, 0, 0],
    7: [0.154, 0.154, 0.25, 0.25, 0.154, 0.154, 0, 0, 0.707, -0.707, 0, 0],
    8: [0.308, 0.154, 0.154, 0.077, 0.154, 0.077, 0, 0, 0, 0, 0.414, -1.0],
}
SOFT = {0: [0.95, -0.1, 0.254, 0.254, -0.1, 0.6, 0.5, -0.5, 0, 0, 0, 0],
        1: [0.86, -0.254, 0.354, 0.354, -0.254, 0.86] + G[1][6:],
        2: [0.6, -0.1, 0.254, 0.254, -0.1, 0.95, 0, 0, 0, 0, 0.5, -0.5]}
P = [(0.0, 1.0), (0.378, 0.9258), (0.5345, 0.8452), (0.6547, 0.7559), (0.7559, 0.6547), (0.8452, 0.5345),
     (0.9258, 0.378), (1.0, 0.0)]
BANK = 0.70716  # analysis and synthesis together

def St(a, b):
    return 1 - (b + 4) / (a + 4) if a >= b else (a + 4) / (b + 4) - 1

def upmix(kind, level, preset, wl, wr):
    big = 1e9  # the scaled levels of a tone at -12 dBFS are far above the steering's offset
    x = St(big * abs(wl), big * abs(wr))
    y = St(big * abs(wl + wr), big * abs(wl - wr))
    if y < 0:  # the anti-phase correction drives the front-back value to -1
        y = -1.0
    x, y = round(x), round(y)
    # The corner the direction steers to: x = +1 left, y = +1 front.
    corner = {(1, 0): 3, (-1, 0): 5, (0, 1): 1, (0, -1): 7, (0, 0): 4}[(x, y)]
    K = (SOFT if kind == 3 and corner in SOFT else G)[corner]
    fl, fr = K[0] * wl + K[1] * wr, K[4] * wl + K[5] * wr
    if kind == 2:
        fl, fr = wl, wr
    c = K[2] * wl + K[3] * wr
    bl, br, s = K[6] * wl + K[7] * wr, K[10] * wl + K[11] * wr, K[8] * wl + K[9] * wr
    s2 = s * 0.707106781
    sl, sr = ((1 + np.sqrt(x)) * s2, np.sqrt(1 - x) * s2) if x >= 0 else (np.sqrt(1 + x) * s2, (1 + np.sqrt(-x)) * s2)
    out = BANK * np.array([fl, fr, c, bl, br, sl, sr], dtype=float)
    if kind == 2:
        out[0] -= level * 0.7071 * out[2]
        out[1] -= level * 0.7071 * out[2]
        out[2] *= level
    FL, FR, C, BL, BR, SL, SR = out
    if preset < 7:
        a, b = P[preset]
        cc = b * 0.7071
        out = [a * FL, a * FR, a * C, BL + b * FL, BR + b * FR, SL + cc * C, SR + cc * C]
    elif preset > 7:
        a, b = P[preset - 7]
        out = [FL + a * BL, FR + a * BR, C + a * (SL + SR), b * BL, b * BR, b * SL, b * SR]
    return np.abs(np.array(out, dtype=float))
)";

TEST(HostSubbandUpmix, EachDirectionReachesTheSpeakersTheSteeringGridGivesIt) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string state = " --state " + dir / "state" + " --family E --variant 7312";
  ASSERT_EQ(Kt540(state + " control set speaker-config 7.1").code, 0);
  const UpmixDirection centre{"centre", 1, 1}, left{"left", 1, 0}, right{"right", 0, 1}, antiPhase{"anti-phase", 1, -1};
  // Each setting plays the tone from its directions one after the other;
  // the steering settles on each within the first 0.3 s of its 0.5 s.
  const struct {
    const char* name;
    std::vector<std::string> sets;  // the items that change from the setting before
    int kind;
    double level;
    int preset;
    std::vector<UpmixDirection> directions;
  } cases[] = {
      // The switch alone: the record's defaults are the steered type at
      // level 0.5 and the neutral preset 7. A centre-panned tone goes to the
      // centre alone, a hard-right one stays in front right, an anti-phase
      // one goes to the side pair.
      {"steered", {"upmix on"}, 1, 0.5, 7, {centre, right, antiPhase}},
      // Preset 10 (front-3) folds the rear into the front: the side pair's
      // share lands in the centre.
      {"steered, preset 10", {"upmix-preset front-3"}, 1, 0.5, 10, {antiPhase, centre}},
      // Preset 3 (rear-4) moves the front back: the centre's share goes to
      // the sides.
      {"steered, preset 3", {"upmix-preset rear-4"}, 1, 0.5, 3, {centre, left}},
      // Centre extraction at level 0.75: the front pair passes unsteered
      // and loses 0.7071 of the centre it gives up.
      {"centre extraction, preset 3", {"upmix-type centre-extraction", "upmix-level 0.75"}, 2, 0.75, 3,
       {centre, left}},
      // The softer front row leaves part of a centred tone in the front pair.
      {"soft front, preset 3", {"upmix-type steered-soft-front"}, 3, 0.75, 3, {centre, left}},
  };
  std::string script = std::string(kUpmixModel) +
                       "from scipy.io import wavfile\n"
                       // The device channel of each output: family E's channel
                       // map puts the engine's side pair on channels 4 and 5
                       // and its back pair on 6 and 7.
                       "order = [0, 1, 2, 6, 7, 4, 5]\n"
                       "def levels(path, n):\n"
                       "    rate, x = wavfile.read(path)\n"
                       "    x = x.astype(float) / " + std::to_string(kUpmixAmplitude) + "\n"
                       "    at = np.nonzero(np.any(x != 0, axis=1))[0][0]\n"
                       "    out = []\n"
                       "    for k in range(n):\n"
                       "        y = x[at + k * " + std::to_string(kSegment) + " + 14400:at + (k + 1) * " +
                       std::to_string(kSegment) + "]\n"
                       "        e = np.exp(-2j * np.pi * " + std::to_string(kUpmixToneHz) +
                       " * np.arange(len(y)) / rate)\n"
                       "        out.append(2 * np.abs(e @ y) / len(y))\n"
                       "    return x.shape[1], out\n";
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    for (const std::string& set : c.sets) {
      const RunResult r = Kt540(state + " control set " + set);
      ASSERT_EQ(r.code, 0) << set << "\n" << r.out;
    }
    const std::string in = dir / "in.wav", out = dir / ("out" + std::to_string(k) + ".wav");
    WriteUpmixTone(in, c.directions);
    const RunResult r = Kt540(state + " play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string key = "c" + std::to_string(k);
    script += "n, got = levels(" + PyPath(out) + ", " + std::to_string(c.directions.size()) + ")\n"
              "put('" + key + ".channels', n)\n";
    for (size_t d = 0; d < c.directions.size(); ++d) {
      const std::string dkey = key + std::to_string(d);
      script += "model = upmix(" + std::to_string(c.kind) + ", " + std::to_string(c.level) + ", " +
                std::to_string(c.preset) + ", " + std::to_string(c.directions[d].left) + ", " +
                std::to_string(c.directions[d].right) + ")\n"
                "for i in range(7):\n"
                "    put('" + dkey + ".model%d' % i, 20 * np.log10(model[i] + 1e-12))\n"
                "    put('" + dkey + ".got%d' % i, 20 * np.log10(got[" + std::to_string(d) + "][order[i]] + 1e-12))\n"
                "put('" + dkey + ".lfe', 20 * np.log10(got[" + std::to_string(d) + "][3] + 1e-12))\n";
    }
  }
  const auto a = scipy_oracle::Run(script, {});
  const char* const names[7] = {"FL", "FR", "C", "BL", "BR", "SL", "SR"};
  std::printf("%-40s", "setting, direction (device / model, dB)");
  for (const char* n : names) std::printf("  %-13s", n);
  std::printf("\n");
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    ASSERT_EQ(a.at("c" + std::to_string(k) + ".channels"), 8);
    for (size_t d = 0; d < c.directions.size(); ++d) {
      const std::string key = "c" + std::to_string(k) + std::to_string(d);
      const std::string name = std::string(c.name) + ", " + c.directions[d].name;
      SCOPED_TRACE(name);
      std::printf("%-40s", name.c_str());
      double loudest = -300;
      for (int i = 0; i < 7; ++i) loudest = std::max(loudest, a.at(key + ".model" + std::to_string(i)));
      for (int i = 0; i < 7; ++i) {
        const double got = a.at(key + ".got" + std::to_string(i)), model = a.at(key + ".model" + std::to_string(i));
        if (model < -200)
          std::printf("  %6.1f /  -   ", std::max(got, -99.9));
        else
          std::printf("  %6.2f/%6.2f", got, model);
        // Where the grid gives a speaker a share it takes it to within a
        // tenth of a decibel or so; where it gives none the speaker stays
        // well under the loudest.
        if (model < -200)
          EXPECT_LT(got, loudest - 40) << names[i];
        else
          EXPECT_NEAR(got, model, 0.25) << names[i];
      }
      std::printf("\n");
      EXPECT_LT(a.at(key + ".lfe"), -90.0) << "the upmixer leaves the LFE alone";
    }
  }
}

}  // namespace

#endif
