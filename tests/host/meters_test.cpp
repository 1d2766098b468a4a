// --meters: the control panel's level and equaliser meters read while the
// stream runs.
// The output meters are the engine's last-block peak per channel after its
// gain, the input meters the record level's peaks, so over a whole run they
// reach the file's own peak per channel; a file at full scale leaves
// readings at full scale, counted as clipped.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_rig.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

struct Peaks {
  int left = 0, right = 0;
};
Peaks FilePeaks(const std::string& path) {
  const Wav w = ReadWav(path);
  Peaks p;
  for (size_t i = 0; i < w.Frames(); ++i)
    p.left = std::max(p.left, std::abs(int(w.At(i, 0)))), p.right = std::max(p.right, std::abs(int(w.At(i, 1))));
  return p;
}

TEST(HostMeters, TheMetersReachTheStreamsPeaksWhileItRuns) {
  Folder dir;
  const std::string tones = dir / "tones.wav", loud = dir / "loud.wav", scene = dir / "scene.json";
  WriteTonePair(tones, 48000, 1.0, 20000);
  // The left channel at full scale for a tenth of a second.
  std::vector<short> data(48000 * 2, 0);
  for (size_t i = 0; i < 4800; ++i) data[2 * i] = short(i % 2 ? -32768 : 32767);
  WriteShorts(loud, 2, data);
  const Peaks p = FilePeaks(tones);
  const std::string played = "output peak per channel " + std::to_string(p.left) + " " + std::to_string(p.right) +
                             ", input peak 0 0; 0 readings at full scale (clipped).";
  const struct {
    const char* name;
    std::string args;
    std::string says;
  } cases[] = {
      {"play", "play " + tones + " --meters", played},
      {"scene", "scene " + scene + " --meters", "output peak per channel"},
      {"play at full scale", "play " + loud + " --meters", "output peak per channel 32767 0, input peak 0 0;"},
      // The input meters follow the record level of what the input hears,
      // the file sample for sample.
      {"record", "record " + dir / "rec.wav" + " --seconds 0.5 --meters --input " + tones,
       "output peak per channel 0 0, input peak " + std::to_string(p.left) + " " + std::to_string(p.right) +
           "; 0 readings at full scale (clipped)."},
  };
  {
    std::ofstream s(scene);
    s << R"({"seconds": 0.5, "sources": [{"file": "tones.wav", "position": [0, 0, 1]}]})";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Kt540(c.args);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Meters ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  const RunResult full = Kt540("play " + loud + " --meters");
  EXPECT_EQ(full.out.find(" 0 readings at full scale"), std::string::npos) << full.out;
  ExpectEachRefused({{"play " + tones + " --meters --asio", 2, "--asio has none"},
                     {"play " + tones + " --meters --raw-channel 0", 2, "--raw-channel has none"}});
}

// --json carries the same readings as the summary: each channel's peak raw
// and in dBFS (null for a silent one), for play, record and scene alike;
// without --meters the object has none.
TEST(HostMeters, TheJsonObjectCarriesTheReadings) {
  Folder dir;
  const std::string tones = dir / "tones.wav", scene = dir / "scene.json";
  WriteTonePair(tones, 48000, 1.0, 20000);
  {
    std::ofstream s(scene);
    s << R"({"seconds": 0.5, "sources": [{"file": "tones.wav", "position": [0, 0, 1]}]})";
  }
  const Peaks p = FilePeaks(tones);
  const struct {
    const char* name;
    std::string args;
    const char* heard;  // the side that carries the file: output or input
  } cases[] = {
      {"play", "play " + tones + " --meters", "output"},
      {"record", "record " + dir / "rec.wav" + " --seconds 0.5 --meters --input " + tones, "input"},
      {"scene", "scene " + scene + " --meters", "output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const std::string out = testsupport::Shell("cd " + dir.path.string() + " && " + Kt540Command("--json " + c.args) + " 2>/dev/null", &status);
    ASSERT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
    const nlohmann::json j = nlohmann::json::parse(out);
    ASSERT_TRUE(j.contains("meters")) << out;
    const nlohmann::json& m = j["meters"];
    EXPECT_GT(m["readings"].get<int>(), 10) << out;
    const std::string heard = c.heard, silent = heard == "output" ? "input" : "output";
    const nlohmann::json& peak = m[heard + "_peak"];
    ASSERT_EQ(peak.size(), 2u) << out;
    if (std::string(c.name) != "scene") {
      EXPECT_EQ(peak[0], p.left) << out;
      EXPECT_EQ(peak[1], p.right) << out;
    }
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_NEAR(m[heard + "_peak_dbfs"][ch].get<double>(), 20 * std::log10(peak[ch].get<double>() / 32768), 1e-9);
      EXPECT_EQ(m[silent + "_peak"][ch], 0) << out;
      EXPECT_TRUE(m[silent + "_peak_dbfs"][ch].is_null()) << out;
    }
    EXPECT_EQ(m["clipped_readings"], 0) << out;
    EXPECT_EQ(m["equaliser"]["band_peak_db"].size(), 10u) << out;
  }
  int status = -1;
  const std::string plain = testsupport::Shell(Kt540Command("--json play " + tones) + " 2>/dev/null", &status);
  EXPECT_FALSE(nlohmann::json::parse(plain).contains("meters")) << plain;
}

// A speaker configuration wider than a stereo chip plays on the chip's two
// channels (the engine's downmix), and the meters count and read those two:
// each reaches the peak of what the device played on its channel, which the
// model takes from the device's output file.
TEST(HostMeters, AWideConfigurationOnAStereoChipMetersTheChannelsThatPlay) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string in = dir / "eight.wav";
  // Eight channels of one 1 kHz tone, each at a level of its own: whatever
  // the downmix, each device channel is one tone whose peak every block of
  // the engine reaches, so every reading of the meters can see it.
  std::vector<short> data(size_t(24000) * 8);
  for (size_t i = 0; i < 24000; ++i)
    for (size_t c = 0; c < 8; ++c)
      data[i * 8 + c] = short(std::lround((600 + 300 * double(c)) * std::sin(kTwoPi * 1000 * double(i) / 48000)));
  WriteShorts(in, 8, data);
  struct Case {
    const char* chip;
    const char* config;
  };
  const Case cases[] = {{"--family B", "quad"}, {"--family C", "5.1"}, {"--family E --variant 7305", "7.1"}};
  std::map<std::string, std::vector<double>> arrays;
  std::map<std::string, std::vector<double>> read;
  std::string script = "";
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " " + c.config);
    const std::string state = "--state " + dir / ("s" + std::to_string(k)) + " " + c.chip + " ";
    const std::string dev = dir / ("dev" + std::to_string(k) + ".wav");
    ASSERT_EQ(Kt540(state + "control set speaker-config " + c.config).code, 0);
    const RunResult r = Kt540(state + "play " + in + " --meters --out " + dev);
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string says = "output peak per channel ";
    const size_t at = r.out.find(says);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream values(r.out.substr(at + says.size(), r.out.find(',', at) - at - says.size()));
    double v;
    while (values >> v) read[std::to_string(k)].push_back(v);
    script += "x = sf_read(" + PyPath(dev) + ")\nfor ch in range(x.shape[1]): put('" + std::to_string(k) +
              "_%d' % ch, np.abs(x[:, ch]).max())\nput('" + std::to_string(k) + "_n', x.shape[1])\n";
    ++k;
  }
  const auto model = scipy_oracle::Run(
      "from scipy.io import wavfile\n"
      "def sf_read(p):\n    return wavfile.read(p)[1].astype(np.int64)\n" + script, arrays);
  for (int i = 0; i < k; ++i) {
    const std::string key = std::to_string(i);
    SCOPED_TRACE(std::string(cases[i].chip) + " " + cases[i].config);
    ASSERT_TRUE(model.count(key + "_n")) << "the oracle answered nothing";
    const size_t channels = size_t(model.at(key + "_n"));
    ASSERT_EQ(read[key].size(), channels) << "the meters count the channels the device plays";
    std::printf("%-28s %-5s meters (model):", cases[i].chip, cases[i].config);
    for (size_t ch = 0; ch < channels; ++ch) {
      const double expected = model.at(key + "_" + std::to_string(ch));
      std::printf(" %.0f (%.0f)", read[key][ch], expected);
      EXPECT_GT(expected, 1000) << "channel " << ch << " plays";
      EXPECT_NEAR(read[key][ch], expected, 0.01 * expected) << "channel " << ch;
    }
    std::printf("\n");
  }
}

// The equaliser meters, switched on by --meters and read while the stream
// runs: each band's meter is the largest positive excursion of its
// resonator's band signal (a two-pole resonator and a (1 - z^-2) zero pair,
// over every channel of the output planes) times the band's norm and the
// meter scale, the top band's times 0.625 more, in dB with a -96 dB floor;
// with the equaliser on, weighted by the band's level too. The model runs
// the published band table over the file the device played.
TEST(HostMeters, TheEqualiserMetersFollowTheBandsOfWhatPlays) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string in = dir / "two.wav";
  // Left 1046 Hz at half scale (band 5's centre at 48 kHz), right 131 Hz at a quarter (band 2's).
  std::vector<short> data(48000 * 2);
  for (size_t i = 0; i < 48000; ++i) {
    data[2 * i] = short(std::lround(16384 * std::sin(2 * 3.14159265358979323846 * 1046 * double(i) / 48000)));
    data[2 * i + 1] = short(std::lround(8192 * std::sin(2 * 3.14159265358979323846 * 131 * double(i) / 48000)));
  }
  WriteShorts(in, 2, data);
  struct Case {
    const char* name;
    std::vector<std::string> control;  // set first
    std::vector<double> bandDb;        // the equaliser's levels, when it is on
  };
  const Case cases[] = {
      {"off", {}, {}},
      {"on_band5_up_3", {"eq on", "eq-band-5 3dB", "eq-band-8 -12dB"}, {0, 0, 0, 0, 0, 3, 0, 0, -12, 0}},
  };
  std::map<std::string, std::vector<double>> arrays = {{"x", {}}};
  for (short v : data) arrays["x"].push_back(v);
  std::map<std::string, std::vector<double>> read;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = "--state " + dir / c.name + " ";
    for (const std::string& set : c.control) ASSERT_EQ(Kt540(state + "control set " + set).code, 0) << set;
    const RunResult r = Kt540(state + "play " + in + " --meters");
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string says = "the highest per band in dB: ";
    const size_t at = r.out.find(says);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream values(r.out.substr(at + says.size()));
    double v;
    for (int b = 0; b < 10 && values >> v; ++b) read[c.name].push_back(v);
    ASSERT_EQ(read[c.name].size(), 10u) << r.out;
    arrays[std::string("gain_") + c.name] = c.bandDb.empty() ? std::vector<double>(10, 0.0) : c.bandDb;
  }
  const std::string script = R"(
a1 = [-1.99570501, -1.99139202, -1.98271191, -1.96513808, -1.92915213, -1.85395861, -1.69168699, -1.32711816,
      -0.494424701, 0.790367484]
a2 = [0.995723248, 0.991464734, 0.983001769, 0.966287553, 0.933673978, 0.871464372, 0.757446468, 0.560805798,
      0.241332889, -0.0272993483]
norm = [0.00144297141, 0.00239983154, 0.0047793542, 0.00947883725, 0.0186487157, 0.0361400321, 0.0681981444,
        0.1234871, 0.191981211, 0.462148964]
x = data['x'].reshape(-1, 2)
for name in [k[5:] for k in data if k.startswith('gain_')]:
    gains = data['gain_' + name]
    for b in range(10):
        band = signal.lfilter([1.0, 0.0, -1.0], [1.0, a1[b], a2[b]], x, axis=0)
        peak = max(0.0, band.max()) * (0.625 if b == 9 else 1.0)
        level = peak * norm[b] * 10 ** (gains[b] / 20) * 0.000054466233
        put('%s_%d' % (name, b), -96.0 if level <= 0 else 0.0 if level >= 1 else max(-96.0, 20 * np.log10(level)))
)";
  const auto model = scipy_oracle::Run(script, arrays);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::printf("%-14s band: measured dB (model)", c.name);
    for (int b = 0; b < 10; ++b) {
      const std::string key = std::string(c.name) + "_" + std::to_string(b);
      ASSERT_TRUE(model.count(key)) << "the oracle answered nothing";
      std::printf(" %d: %.2f (%.2f)", b, read[c.name][b], model.at(key));
      EXPECT_NEAR(read[c.name][b], model.at(key), 0.05) << "band " << b;
    }
    std::printf("\n");
  }
  EXPECT_NEAR(read["on_band5_up_3"][5] - read["off"][5], 3.0, 0.05) << "band 5's level shows on its meter";
}

}  // namespace

#endif
