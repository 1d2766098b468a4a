// Every channel count the wave filter offers, end to end through kt540 play
// on every speaker type: an impulse on each input channel in turn, and the
// device channels it reaches with their levels (fold-downs at 0.70795, the
// Dual2D spread of the front pair at its default shares, the 7.1 side copy),
// and play's conversion of a mono and an 8-bit mono file.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host_rig.h"

namespace {

using namespace hostrig;

// Input channel c holds one impulse of 0.5 at frame 100 + 200 c.
void WriteImpulses(const std::string& path, int channels, int subtype = SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<double> data(size_t(1800) * channels, 0.0);
  for (int c = 0; c < channels; ++c) data[size_t(100 + 200 * c) * channels + c] = 0.5;
  sf_writef_double(f, data.data(), 1800);
  sf_close(f);
}

// The machine's saved Settings with the speaker configuration replaced.
bool SetSpeakerConfig(const std::string& registry, int config) {
  std::string text = Slurp(registry);
  const std::string key = "\"SpeakerConfig\"=hex:";
  const size_t at = text.find(key);
  if (at == std::string::npos) return false;
  char value[16];
  std::snprintf(value, sizeof value, "%02x,00,00,00", config);
  text.replace(at + key.size(), 11, value);
  std::ofstream(registry, std::ios::binary) << text;
  return true;
}

// The device channels, in their order.
enum DeviceChannel { FL, FR, C, LFE, BL, BR, SL, SR };

// Where one input channel is heard: each device channel it reaches, with
// its level; the others stay silent.
using Route = std::vector<std::pair<DeviceChannel, double>>;
using Routes = std::vector<Route>;  // per input channel

struct Case {
  int speakerConfig, channels;
  Routes routes;
};

// The level `route` gives device channel `o`.
double LevelOn(const Route& route, int o) {
  for (const auto& [channel, level] : route)
    if (channel == o) return level;
  return 0;
}

TEST(SpeakerRoutingTest, ImpulsesReachTheirSpeakersOnEveryType) {
  // 0.6 and 0.53 are the Dual2D front and centre gains (sqrt 0.5 x sqrt
  // 5/7, sqrt 0.5 x sqrt 4/7); 0.5 its 7.1 rear gain (sqrt 0.5 x 0.7079);
  // 0.71 a fold-down or the back pair's copy into the side pair. 8 channels
  // route alike on the types with two front speakers only, and alike on
  // those with a front and a back pair.
  const Routes kEightOnTwoFronts = {{{FL, 1}},
                                    {{FR, 1}},
                                    {{FL, 0.71}, {FR, 0.71}},
                                    {{FL, 0.71}, {FR, 0.71}},
                                    {{FL, 1}},
                                    {{FR, 1}},
                                    {{FL, 1}},
                                    {{FR, 1}}};
  const Routes kEightOnFrontAndBack = {{{FL, 0.71}, {BL, 0.71}},
                                       {{FR, 0.71}, {BR, 0.71}},
                                       {{FL, 0.71}, {FR, 0.71}},
                                       {{FL, 0.71}, {FR, 0.71}},
                                       {{BL, 1}},
                                       {{BR, 1}},
                                       {{BL, 1}},
                                       {{BR, 1}}};
  const Case cases[] = {
      {1, 8, kEightOnTwoFronts},
      {2, 8, kEightOnTwoFronts},
      {3, 8, kEightOnFrontAndBack},
      {4, 8, kEightOnTwoFronts},
      {5, 8, kEightOnFrontAndBack},
      {6, 2,
       {{{FL, 0.6}, {C, 0.53}, {BL, 0.71}},
        {{FR, 0.6}, {C, 0.53}, {BR, 0.71}}}},
      {6, 8,
       {{{FL, 0.6}, {C, 0.53}, {BL, 0.71}},
        {{FR, 0.6}, {C, 0.53}, {BR, 0.71}},
        {{C, 1}},
        {{LFE, 1}},
        {{BL, 1}},
        {{BR, 1}},
        {{BL, 1}},
        {{BR, 1}}}},
      {7, 1,
       {{{FL, 0.6}, {FR, 0.6}, {C, 1.07}, {BL, 0.5}, {BR, 0.5}, {SL, 0.5}, {SR, 0.5}}}},
      {7, 2,
       {{{FL, 0.6}, {C, 0.53}, {BL, 0.5}, {SL, 0.5}},
        {{FR, 0.6}, {C, 0.53}, {BR, 0.5}, {SR, 0.5}}}},
      {7, 4,
       {{{FL, 1}},
        {{FR, 1}},
        {{BL, 0.71}, {SL, 0.71}},
        {{BR, 0.71}, {SR, 0.71}}}},
      {7, 6,
       {{{FL, 1}},
        {{FR, 1}},
        {{C, 1}},
        {{LFE, 1}},
        {{BL, 0.71}, {SL, 0.71}},
        {{BR, 0.71}, {SR, 0.71}}}},
      {7, 8,
       {{{FL, 0.6}, {C, 0.53}, {BL, 0.5}, {SL, 0.5}},
        {{FR, 0.6}, {C, 0.53}, {BR, 0.5}, {SR, 0.5}},
        {{C, 1}},
        {{LFE, 1}},
        {{SL, 1}},
        {{SR, 1}},
        {{BL, 0.71}, {SL, 0.71}},
        {{BR, 0.71}, {SR, 0.71}}}},
      {19, 8,
       {{{FL, 0.71}, {BL, 0.71}},
        {{FR, 0.71}, {BR, 0.71}},
        {{FL, 0.71}, {FR, 0.71}},
        {{LFE, 1}},
        {{BL, 1}},
        {{BR, 1}},
        {{BL, 1}},
        {{BR, 1}}}},
      {20, 8,
       {{{FL, 1}},
        {{FR, 1}},
        {{FL, 0.71}, {FR, 0.71}},
        {{LFE, 1}},
        {{FL, 1}},
        {{FR, 1}},
        {{FL, 1}},
        {{FR, 1}}}},
  };
  Folder dir;
  for (int n : {1, 2, 4, 6, 8}) WriteImpulses(dir / ("in" + std::to_string(n) + ".wav"), n);
  // One run saves the Settings the driver starts with; each configuration
  // starts from a copy of them.
  const std::string base = dir / "base";
  ASSERT_EQ(Kt540("--state " + base + " play " + (dir / "in2.wav")).code, 0);
  fs::remove(fs::path(base) / "lock");
  int prepared = -1;
  std::string state;
  for (const Case& c : cases) {
    SCOPED_TRACE("speaker configuration " + std::to_string(c.speakerConfig) + ", " + std::to_string(c.channels) +
                 " channels");
    if (prepared != c.speakerConfig) {
      state = dir / ("state" + std::to_string(c.speakerConfig));
      fs::copy(base, state, fs::copy_options::recursive);
      ASSERT_TRUE(SetSpeakerConfig(state + "/registry.reg", c.speakerConfig));
      prepared = c.speakerConfig;
    }
    const std::string out = dir / "out.wav";
    RunResult r = Kt540("--state " + state + " play " + (dir / ("in" + std::to_string(c.channels) + ".wav")) +
                        " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    Wav w = ReadWav(out);
    ASSERT_EQ(w.channels, 8);
    size_t first = 0;
    while (first < w.Frames() && [&] {
      for (int o = 0; o < 8; ++o)
        if (w.At(first, o) != 0) return false;
      return true;
    }()) ++first;
    ASSERT_LT(first, w.Frames()) << "silence";
    const size_t latency = first - 100;
    for (int in = 0; in < c.channels; ++in) {
      const size_t t = 100 + 200 * size_t(in) + latency;
      for (int o = 0; o < 8; ++o) {
        int peak = 0;
        for (size_t s = t - 5; s < t + 150 && s < w.Frames(); ++s) peak = std::max(peak, std::abs(int(w.At(s, o))));
        EXPECT_NEAR(peak / 16383.0, LevelOn(c.routes[in], o), 0.01) << "input " << in << " device channel " << o;
      }
    }
  }
}

TEST(SpeakerRoutingTest, MonoFilesAreConvertedAsTheSystemsMixerDoes) {
  Folder dir;
  WriteImpulses(dir / "mono.wav", 1);
  WriteImpulses(dir / "mono8.wav", 1, SF_FORMAT_PCM_U8);
  for (const char* name : {"mono.wav", "mono8.wav"}) {
    RunResult r = Kt540("play " + (dir / name) + " --out " + (dir / "out.wav"));
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("2 ch, 16 bit from"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("converted as the system's mixer does: mono to both front channels"), std::string::npos)
        << r.out;
    Wav w = ReadWav(dir / "out.wav");
    int left = 0, right = 0;
    for (size_t f = 0; f < w.Frames(); ++f) left = std::max(left, int(w.At(f, 0))), right = std::max(right, int(w.At(f, 1)));
    EXPECT_NEAR(left, 16383, 130) << name;
    EXPECT_EQ(left, right) << name;
  }
}

}  // namespace
