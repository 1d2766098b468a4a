// The microphone effect on a recording: kt540 control switches it on as the
// control panel does, and kt540 record feeds a file to the device's input.
// Each voice-change preset transposes a tone; the echo mode adds the room's
// first reflection behind a click; numpy measures the recordings.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "host_rig.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

constexpr int kMicRate = 48000;

void WriteInput(const std::string& path, bool click) {
  SF_INFO info{};
  info.samplerate = kMicRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> data(size_t(kMicRate) * 2);
  for (size_t i = 0; i < size_t(kMicRate); ++i) {
    const double v = click ? (i == size_t(kMicRate) / 5 ? 0.5 : 0.0) : 0.25 * std::sin(kTwoPi * 480.0 * double(i) / kMicRate);
    data[2 * i] = data[2 * i + 1] = short(std::lround(v * 32767));
  }
  sf_writef_short(f, data.data(), kMicRate);
  sf_close(f);
}

std::vector<double> Channel(const Wav& w, int channel) {
  std::vector<double> out;
  for (size_t i = 0; i < w.Frames(); ++i) out.push_back(w.At(i, channel));
  return out;
}

std::vector<double> Left(const Wav& w) { return Channel(w, 0); }

TEST(HostMicEffect, TheVoiceChangeAndTheEchoReachTheRecording) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string tone = dir / "tone.wav", click = dir / "click.wav", state = " --state " + dir / "state";
  WriteInput(tone, false);
  WriteInput(click, true);
  const auto control = [&](const std::string& set) {
    const RunResult r = Kt540(state + " control set " + set);
    ASSERT_EQ(r.code, 0) << set << "\n" << r.out;
  };
  const auto record = [&](const std::string& input, const std::string& name) {
    const RunResult r = Kt540(state + " record " + (dir / name) + " --seconds 1 --input " + input);
    EXPECT_EQ(r.code, 0) << r.out;
    return Left(ReadWav(dir / name));
  };

  std::map<std::string, std::vector<double>> arrays;
  // Off: the click comes back alone.
  arrays["off"] = record(click, "off.wav");
  for (const char* set : {"mic-effect on", "mic-effect-mode voice-change", "voice-change on"}) control(set);
  // Presets 1 to 4 by their names: each is its pitch shift.
  const int semitones[5] = {0, -6, 10, -3, 5};
  const char* const names[5] = {"plain", "down-6", "up-10", "down-3", "up-5"};
  for (int p = 1; p < 5; ++p) {
    control(std::string("voice-change-preset ") + names[p]);
    arrays["preset" + std::to_string(p)] = record(tone, "preset.wav");
  }
  for (const char* set : {"mic-effect-mode echo", "mic-echo on", "mic-echo-gain 0"}) control(set);
  arrays["echo"] = record(click, "echo.wav");

  const auto a = scipy_oracle::Run(
      "for name, x in data.items():\n"
      "    if name.startswith('preset'):\n"
      "        y = x[12000:]\n"
      "        spec = np.abs(np.fft.rfft(y * np.hanning(len(y)), 4 * len(y)))\n"
      "        k = int(np.argmax(spec[1:])) + 1\n"
      "        p, q, r = np.log(spec[k - 1:k + 2])\n"
      "        put(name + '.hz', (k + 0.5 * (p - r) / (p - 2 * q + r)) * 48000.0 / (4 * len(y)))\n"
      "        continue\n"
      "    dry = int(np.argmax(np.abs(x) > 0))\n"
      "    put(name + '.dry', x[dry])\n"
      "    rest = np.abs(x[dry + 1:])\n"
      "    put(name + '.echo', int(np.argmax(rest > 0)) + 1 if rest.any() else -1)\n",
      arrays);
  std::printf("preset  semitones  measured Hz  expected Hz\n");
  for (int p = 1; p < 5; ++p) {
    const double expected = 480.0 * std::pow(2.0, semitones[p] / 12.0);
    const double hz = a.at("preset" + std::to_string(p) + ".hz");
    std::printf("%6d  %+9d  %11.2f  %11.2f\n", p, semitones[p], hz, expected);
    // Well inside a semitone: the splices' phase steps move a 36000-sample
    // estimate by a few cents.
    EXPECT_LT(std::fabs(1200 * std::log2(hz / expected)), 20.0) << p;
  }
  // The click: unchanged without the effect; with the echo at 7/8 and
  // followed by the room's first reflection (early tap 0 behind the
  // reflections delay, 480 samples, and the echo node's half block).
  const double click16 = std::lround(0.5 * 32767);
  EXPECT_EQ(a.at("off.dry"), click16);
  EXPECT_EQ(a.at("off.echo"), -1);
  EXPECT_EQ(a.at("echo.dry"), std::floor(click16 * 7 / 8));
  EXPECT_EQ(a.at("echo.echo"), 544);
  std::printf("echo: the click at 7/8 (%.0f), its first reflection %.0f samples later\n", a.at("echo.dry"),
              a.at("echo.echo"));

  // The voice effect has presets 0 to 4 and two modes only.
  ExpectEachRefused({{state + " control set voice-change-preset 5", 2, "one of plain|down-6|up-10|down-3|up-5, not '5'"},
                     {state + " control set mic-effect-mode loud", 2, "not 'loud'"}});
}

// The monitor plays the processed microphone on the device output at the
// microphone's playback level ("MicVol" less "InputMicVol"), and nothing
// while the microphone's playback mute, on by default, is on. Both sides:
// the mute and level lines are mono, and each sets the two.
TEST(HostMicEffect, TheMonitorPlaysTheRecordingAtTheMicrophonePlaybackLevel) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string tone = dir / "tone.wav", state = " --state " + dir / "state";
  WriteInput(tone, false);
  for (const char* set : {"mic-effect on", "mic-echo on"}) {
    const RunResult r = Kt540(state + " control set " + set);
    ASSERT_EQ(r.code, 0) << set << "\n" << r.out;
  }
  const struct {
    const char* settings;
    double db;  // the device output against the recording; NAN: silent
  } cases[] = {
      {"", NAN},
      {" --setting MicMute=0", 0.0},
      {" --setting MicMute=0 --setting MicVol=0xFFFA0000", -6.0},
  };
  std::printf("settings                                          gain dB  delay  residual\n");
  std::map<std::string, std::vector<double>> arrays;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const RunResult r = Kt540(state + cases[i].settings + " record " + (dir / "rec.wav") + " --seconds 0.5 --input " +
                              tone + " --out " + (dir / "dev.wav"));
    ASSERT_EQ(r.code, 0) << cases[i].settings << "\n" << r.out;
    const Wav rec = ReadWav(dir / "rec.wav"), dev = ReadWav(dir / "dev.wav");
    ASSERT_GE(dev.channels, 2);
    if (std::isnan(cases[i].db)) {
      EXPECT_TRUE(std::all_of(dev.samples.begin(), dev.samples.end(), [](short v) { return v == 0; }))
          << "the muted microphone is not monitored";
      std::printf("%-48s  silent\n", "(defaults)");
      continue;
    }
    for (int ch = 0; ch < 2; ++ch) {
      arrays[std::to_string(i) + ".rec" + std::to_string(ch)] = Channel(rec, ch);
      arrays[std::to_string(i) + ".dev" + std::to_string(ch)] = Channel(dev, ch);
    }
  }
  // Delay by cross-correlation, then each side's gain and what is left over.
  const auto a = scipy_oracle::Run(
      "from scipy import signal\n"
      "for i in sorted({k.split('.')[0] for k in data}):\n"
      "    rec = [data[i + '.rec0'], data[i + '.rec1']]\n"
      "    dev = [data[i + '.dev0'], data[i + '.dev1']]\n"
      "    c = signal.correlate(dev[0], rec[0], mode='full', method='fft')\n"
      "    lag = int(np.argmax(c)) - (len(rec[0]) - 1)\n"
      "    put(i + '.lag', lag)\n"
      "    for ch in range(2):\n"
      "        d = dev[ch][max(lag, 0):]\n"
      "        n = min(len(rec[ch]), len(d))\n"
      "        r, d = rec[ch][:n], d[:n]\n"
      "        g = max(np.dot(d, r) / np.dot(r, r), 1e-12)\n"
      "        put(i + '.db' + str(ch), 20 * np.log10(g))\n"
      "        put(i + '.res' + str(ch), np.abs(d - g * r).max())\n",
      arrays);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (std::isnan(c.db)) continue;
    const auto at = [&](const std::string& name) { return a.at(std::to_string(i) + "." + name); };
    for (const char* ch : {"0", "1"}) {
      EXPECT_NEAR(at(std::string("db") + ch), c.db, 0.01) << c.settings << " side " << ch;
      // The samples as they were recorded, rounded once by the level.
      EXPECT_LE(at(std::string("res") + ch), c.db == 0 ? 0.0 : 1.0) << c.settings << " side " << ch;
    }
    EXPECT_GT(at("lag"), 0);
    EXPECT_LT(at("lag"), kMicRate / 10) << "the monitor runs a few milliseconds behind the microphone";
    std::printf("%-48s  %+7.3f  %5.0f  %.2f LSB\n", c.settings, at("db0"), at("lag"), std::max(at("res0"), at("res1")));
  }
}

}  // namespace

#endif
