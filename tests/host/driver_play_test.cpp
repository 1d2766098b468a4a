// kt540 play FILE: a file played as an application plays it reaches the
// device through the wave filter's PCM pin, the stream, the engine's voice
// and mix and the render chain, scaled only by the path's gain, at the
// device's rate with its length and pitch kept.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "host_rig.h"
#include "ringout.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

constexpr double kPi = 3.14159265358979323846;

// A WAVE file of 16-bit tones, one frequency per channel.
void WriteTones(const std::string& path, int rate, const std::vector<double>& hz, double amplitude, double seconds) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = int(hz.size());
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const size_t frames = size_t(seconds * rate);
  std::vector<short> data(frames * hz.size());
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < hz.size(); ++c)
      data[i * hz.size() + c] = short(std::lround(amplitude * 32767 * std::sin(2 * kPi * hz[c] * double(i) / rate)));
  sf_writef_short(f, data.data(), sf_count_t(frames));
  sf_close(f);
}

std::vector<double> Channel(const Wav& w, int channel, size_t first, size_t count) {
  std::vector<double> out;
  for (size_t i = first; i < first + count && i < w.Frames(); ++i) out.push_back(w.At(i, channel));
  return out;
}

// The least-squares sinusoid of `hz` in `x`: its amplitude, and the power
// left when it is taken away.
struct Fit {
  double amplitude = 0;
  double residualPower = 0;
};
Fit FitTone(const std::vector<double>& x, double hz, int rate) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double s = std::sin(2 * kPi * hz * double(i) / rate), c = std::cos(2 * kPi * hz * double(i) / rate);
    ss += s * s, sc += s * c, cc += c * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  Fit fit;
  fit.amplitude = std::hypot(a, b);
  for (size_t i = 0; i < x.size(); ++i) {
    const double r = x[i] - a * std::sin(2 * kPi * hz * double(i) / rate) - b * std::cos(2 * kPi * hz * double(i) / rate);
    fit.residualPower += r * r;
  }
  fit.residualPower /= double(x.size());
  return fit;
}

size_t LastSound(const Wav& w) {
  for (size_t i = w.Frames(); i > 0; --i)
    if (w.At(i - 1, 0) != 0 || w.At(i - 1, 1) != 0) return i;
  return 0;
}

TEST(DriverPlay, AStereoFileReachesTheDeviceThroughTheWholeDriver) {
  Folder dir;
  const std::string in = dir / "in.wav", out = dir / "dev.wav";
  WriteTones(in, 48000, {997, 1499}, 0.5, 1.0);
  RunResult r = Kt540("play " + in + " --out " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("48000 frames written"), std::string::npos) << r.out;
  const Wav source = ReadWav(in), dev = ReadWav(out);
  ASSERT_EQ(dev.rate, 48000);
  const size_t first = FirstSound(dev);
  ASSERT_LT(first, dev.Frames());
  // The same signal on the front pair, delayed, scaled by the path's gain.
  const size_t n = 24000;
  for (int c = 0; c < 2; ++c) {
    const Fit in = FitTone(Channel(source, c, 0, n), c ? 1499 : 997, 48000);
    const Fit at = FitTone(Channel(dev, c, first + 4800, n), c ? 1499 : 997, 48000);
    std::printf("channel %d: path gain %.4f (%.2f dB), residual %.2f LSB rms\n", c, at.amplitude / in.amplitude,
                20 * std::log10(at.amplitude / in.amplitude), std::sqrt(at.residualPower));
    // A 2D stereo voice at unity volume and centre pan mixes at unity: the
    // float mix and the 16-bit step change a sample by at most one step.
    EXPECT_NEAR(at.amplitude / in.amplitude, 1.0, 1e-3);
  }
  const size_t lag = first - FirstSound(source);
  int worst = 0;
  for (size_t i = 0; i < source.Frames(); ++i)
    for (int c = 0; c < 2; ++c) worst = std::max(worst, std::abs(int(dev.At(i + lag, c)) - int(source.At(i, c))));
  EXPECT_LE(worst, 1) << "at most one step from the file, sample by sample";
  EXPECT_NEAR(double(LastSound(dev) - first), 48000.0, 480.0) << "the file's length, give or take 10 ms";
}

// 44.1 kHz into a 48 kHz device: the converter keeps length and pitch; its
// noise and stop band are measured on the device's output. A tone at f
// leaves an image at 44100 - f, which the device's rate folds to
// 48000 - (44100 - f): the image's level below the tone is the converter's
// attenuation at 44100 - f.
TEST(DriverPlay, A441FileIsConvertedToTheDevicesRate) {
  Folder dir;
  // The converter's prototype gives -1.5 dB at 20 kHz, -6 dB at 22710 Hz,
  // -9.9 dB at 24 kHz and less than -50 dB from 30 kHz (the engine's rate
  // stage tests hold it to that); here the whole driver is measured.
  struct Probe {
    double hz;
    double levelDb;     // the tone's gain
    double minImageDb;  // the image's level below the tone, at 44100 - hz
    double minSnrDb;    // everything but the tone, where the image does not dominate
  };
  const Probe probes[] = {{1000, 0, 100, 80},  {5000, 0, 100, 80},    {10000, 0, 100, 80},
                          {15000, 0, 40, 0},   {18000, -0.34, 15, 0}, {20000, -1.5, 6, 0}};
  // Stereo files, two probes each: the front pair is the one the device
  // plays a stereo stream on.
  for (size_t pair = 0; pair < std::size(probes); pair += 2) {
    const std::string in = dir / "in.wav", out = dir / "dev.wav";
    WriteTones(in, 44100, {probes[pair].hz, probes[pair + 1].hz}, 0.4, 1.0);
    RunResult r = Kt540("play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav dev = ReadWav(out);
    ASSERT_EQ(dev.rate, 48000);
    const size_t first = FirstSound(dev);
    EXPECT_NEAR(double(LastSound(dev) - first), 48000.0, 480.0) << "one second at the device's rate";
    for (size_t c = 0; c < 2; ++c) {
      const Probe& p = probes[pair + c];
      const std::vector<double> x = Channel(dev, int(c), first + 9600, 24000);
      const Fit tone = FitTone(x, p.hz, 48000);
      const double snr = 10 * std::log10(tone.amplitude * tone.amplitude / 2 / tone.residualPower);
      const Fit image = FitTone(x, 48000 - (44100 - p.hz), 48000);
      const double stopBand = 20 * std::log10(tone.amplitude / std::max(image.amplitude, 1e-9));
      std::printf("%5.0f Hz: SNR %.1f dB; image at %.0f Hz (from %.0f Hz) %.1f dB below\n", p.hz, snr,
                  48000 - (44100 - p.hz), 44100 - p.hz, stopBand);
      ::testing::Test::RecordProperty("snr_db_" + std::to_string(int(p.hz)), std::to_string(snr));
      ::testing::Test::RecordProperty("stop_band_db_" + std::to_string(int(44100 - p.hz)), std::to_string(stopBand));
      EXPECT_NEAR(20 * std::log10(tone.amplitude / (0.4 * 32767)), p.levelDb, 0.2) << p.hz << " Hz keeps its pitch";
      EXPECT_GT(stopBand, p.minImageDb) << p.hz;
      if (p.minSnrDb > 0) EXPECT_GT(snr, p.minSnrDb) << p.hz;
    }
  }
}

TEST(DriverPlay, VolumeAndPanReachTheStream) {
  Folder dir;
  const std::string in = dir / "in.wav";
  WriteTones(in, 48000, {997, 997}, 0.5, 0.5);
  double level[3][2] = {};
  const char* args[3] = {"", " --volume -6", " --pan 1"};
  for (int run = 0; run < 3; ++run) {
    const std::string out = dir / ("dev" + std::to_string(run) + ".wav");
    RunResult r = Kt540("play " + in + args[run] + " --out " + out);
    ASSERT_EQ(r.code, 0) << args[run] << "\n" << r.out;
    const Wav dev = ReadWav(out);
    const size_t first = FirstSound(dev);
    for (int c = 0; c < 2; ++c) level[run][c] = FitTone(Channel(dev, c, first + 4800, 9600), 997, 48000).amplitude;
  }
  EXPECT_NEAR(level[1][0] / level[0][0], 0.501, 0.01) << "-6 dB";
  EXPECT_NEAR(level[1][1] / level[0][1], 0.501, 0.01);
  EXPECT_LT(level[2][0] / level[0][0], 0.01) << "panned right: the left side is silent";
  EXPECT_NEAR(level[2][1] / level[0][1], 1.0, 0.01);
}

// A file of any encoding a user has plays at its own level: a tone at half
// of full scale on the front pair reaches the device's first channel at half
// of full scale, within what the encoding itself keeps. (Floating-point
// files once played as silence.)
TEST(DriverPlay, EveryEncodingPlaysAtItsLevel) {
  Folder dir;
  struct Case {
    const char* what;
    int format;
    int channels;
    double toleranceDb;  // of the level
    double minSnrDb;     // the tone against everything else
    const char* says;    // what the summary says the host converted (null: nothing)
  };
  const Case cases[] = {
      {"8-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, 0.1, 40, nullptr},
      {"16-bit PCM, mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 0.05, 80,
       " (mono, converted as the system's mixer does: mono to both front channels);"},
      {"16-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0.05, 80, nullptr},
      {"24-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 0.05, 80, nullptr},
      {"32-bit PCM, 4 channels", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 4, 0.05, 80, nullptr},
      {"32-bit float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 0.05, 80,
       " (48000 Hz, 2 ch, 32 bit float, converted as the system's mixer does: 32-bit float to 16 bits, which the pin "
       "takes);"},
      {"64-bit float, 6 channels", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 6, 0.05, 80,
       " (48000 Hz, 6 ch, 64 bit float, converted as the system's mixer does: 64-bit float to 16 bits, which the pin "
       "takes);"},
      {"A-law", SF_FORMAT_WAV | SF_FORMAT_ALAW, 2, 0.3, 30, nullptr},
      {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 0.05, 80, nullptr},
      {"Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 0.5, 30, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = dir / "in", out = dir / "dev.wav";
    {
      SF_INFO info{};
      info.samplerate = 48000;
      info.channels = c.channels;
      info.format = c.format;
      SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
      ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
      std::vector<double> tone(size_t(48000 * 0.3) * size_t(c.channels));
      // On the first two channels: the others of a multichannel file are
      // the surrounds, which the device's mix may fold onto the front.
      for (size_t i = 0; i < tone.size(); ++i)
        if (i % size_t(c.channels) < 2) tone[i] = 0.5 * std::sin(2 * kPi * 997 * double(i / size_t(c.channels)) / 48000);
      sf_writef_double(f, tone.data(), sf_count_t(tone.size() / size_t(c.channels)));
      sf_close(f);
    }
    RunResult r = Kt540("play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    if (c.says)
      EXPECT_NE(r.out.find("from '" + in + "'" + c.says), std::string::npos) << r.out;
    else
      EXPECT_NE(r.out.find("from '" + in + "';"), std::string::npos) << r.out;
    const Wav dev = ReadWav(out);
    const size_t first = FirstSound(dev);
    const Fit fit = FitTone(Channel(dev, 0, first + 2400, 9600), 997, 48000);
    const double levelDb = 20 * std::log10(fit.amplitude / (0.5 * 32767));
    const double snrDb = 10 * std::log10(fit.amplitude * fit.amplitude / 2 / std::max(fit.residualPower, 1e-9));
    std::printf("%-26s level %+.3f dB, SNR %.1f dB\n", c.what, levelDb, snrDb);
    EXPECT_NEAR(levelDb, 0.0, c.toleranceDb);
    EXPECT_GT(snrDb, c.minSnrDb);
  }
}

// A stereo burst of white noise of a fixed seed, a quarter of full scale.
std::vector<short> NoiseBurst(double seconds) {
  std::vector<short> data(size_t(seconds * 48000) * 2);
  uint32_t seed = 12345;
  for (short& v : data) {
    seed = seed * 1664525u + 1013904223u;
    v = short(std::lround(0.25 * 32767 * (double(seed >> 8) / double(1u << 24) * 2 - 1)));
  }
  return data;
}

// 0.5 s of noise. Without reverb the device goes quiet with the burst, and
// the run ends as it always did once what the stream held has played
// (0.28 s after the file's end). In the control panel's stone room (medium
// size) the reverb rings on past that: 60 dB down in 2.31 s in the low band,
// which is what the model's tail follows from the level the old end cut at,
// down to the last step, and the run ends on 0.1 s of digital silence. A line
// of encoded bursts never falls silent (the encoder sends frames of
// silence): that run ends once the data has played, as before, while the
// chip's analog output stays muted (the driver mutes the master for the
// bursts).
TEST(DriverPlay, TheOutputRingsOutUntilTheDeviceFallsSilent) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string in = dir / "burst.wav";
  WriteShorts(in, 2, NoiseBurst(0.5));
  struct Case {
    const char* name;
    const char* chip;
    const char* control;  // set before the play
    double decay;         // seconds, in the low band; 0: no tail
  };
  const Case cases[] = {
      {"dry", "", "", 0},
      {"stone_room", "", "reverb-preset stone-room", 2.31},
      {"ac3_line", "--family E --variant 7312 ", "spdif-output ac3", 0},
  };
  std::map<std::string, double> length;
  std::map<std::string, std::vector<double>> arrays;
  std::string files = "files = {";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chip = "--state " + dir / c.name + " " + c.chip, out = dir / (std::string(c.name) + ".wav");
    if (*c.control) {
      const RunResult set = Kt540(chip + "control set " + c.control);
      ASSERT_EQ(set.code, 0) << set.out;
    }
    const std::string line = dir / (std::string(c.name) + ".line");
    const RunResult r = Kt540(chip + "play " + in + " --out " + out + (*c.chip ? " --spdif-out " + line : ""));
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav w = ReadWav(out);
    length[c.name] = double(w.Frames()) / w.rate;
    std::printf("%-10s %.3f s of output, the last sound at %.3f s\n", c.name, length[c.name], double(LastSound(w)) / w.rate);
    if (c.decay == 0) {
      EXPECT_LE(length[c.name], 0.5 + 0.285) << "the run ends 0.28 s after the file's end, as it did";
    } else {
      files += std::string("'") + c.name + "': " + PyPath(out) + ", ";
      arrays[c.name] = {c.decay};
    }
  }
  Wav line;  // the S/PDIF line's raw 16-bit stereo frames
  line.rate = 48000;
  line.channels = 2;
  const std::string bytes = Slurp(dir / "ac3_line.line");
  line.samples.resize(bytes.size() / 2);
  std::memcpy(line.samples.data(), bytes.data(), line.samples.size() * 2);
  EXPECT_EQ(line.Frames(), ReadWav(dir / "ac3_line.wav").Frames());
  EXPECT_GT(LastSound(line), line.Frames() - 48) << "the encoded line still carries frames at its end";
  EXPECT_EQ(LastSound(ReadWav(dir / "ac3_line.wav")), 0u) << "the analog output muted for the bursts";
  // The old end: where the run ended before it rang out, the same for every
  // output (the file's end and what the stream held); the dry run ends there.
  for (auto& [name, values] : arrays) values.push_back(length["dry"]);
  const std::string script = files + R"(}
from scipy.io import wavfile
for name, (decay, old_end) in data.items():
    rate, x = wavfile.read(files[name])
    x = x.astype(np.float64)
    x = x[:, np.any(x != 0, axis=0)]
    n = int(round(old_end * rate))
    # The level the old end cut the tail at: the 50 ms before it.
    level = 10 * np.log10(np.mean(x[n - rate // 20:n] ** 2) / 32768.0 ** 2)
    # The tail's decay time in 300-1200 Hz: the Schroeder curve's slope from -5 to -25 dB.
    sos = signal.butter(4, [300, 1200], btype='bandpass', fs=rate, output='sos')
    y = signal.sosfiltfilt(sos, x, axis=0)[n - rate // 20:]
    e = np.sum(y * y, axis=1)
    edc = np.cumsum(e[::-1])[::-1]
    db = 10 * np.log10(edc / edc[0] + 1e-30)
    i5, i25 = np.argmax(db <= -5), np.argmax(db <= -25)
    t = np.arange(i5, i25) / rate
    put(name + '_decay', -60.0 / np.polyfit(t, db[i5:i25], 1)[0])
    put(name + '_level', level)
    # The environment's decay takes that level down to one step (-90.3 dBFS) after:
    put(name + '_model', (level + 20 * np.log10(32768.0)) / 60.0 * decay)
    live = np.nonzero(np.any(x != 0, axis=1))[0]
    put(name + '_last', (live[-1] + 1) / rate - old_end)
    put(name + '_quiet', len(x) / rate - (live[-1] + 1) / rate)
)";
  const auto m = scipy_oracle::Run(script, arrays);
  for (const Case& c : cases) {
    if (c.decay == 0) continue;
    SCOPED_TRACE(c.name);
    const std::string n = c.name;
    ASSERT_TRUE(m.count(n + "_last")) << "the oracle answered nothing";
    std::printf("%s: %.1f dBFS at the old end; decay %.3f s (%.2f s); the last sound %.3f s past the old end "
                "(the model's last step: %.3f s), then %.3f s of silence\n",
                c.name, m.at(n + "_level"), m.at(n + "_decay"), c.decay, m.at(n + "_last"), m.at(n + "_model"),
                m.at(n + "_quiet"));
    EXPECT_GT(m.at(n + "_level"), -50.0) << "the old end cut a tail that was still sounding";
    EXPECT_NEAR(m.at(n + "_decay"), c.decay, c.decay * 0.15);
    EXPECT_GT(m.at(n + "_last"), 0.85 * m.at(n + "_model")) << "the tail is kept down to its last steps";
    EXPECT_LT(m.at(n + "_last"), 1.2 * m.at(n + "_model"));
    EXPECT_GE(m.at(n + "_quiet"), host::RingOut::kQuietSeconds) << "the output ends in silence";
    EXPECT_LT(m.at(n + "_quiet"), host::RingOut::kQuietSeconds + 0.02) << "and ends once it has fallen silent";
  }
}

// The ring-out's rule on a watch fed a millisecond of the device's output at
// a time, as the run looks after each step: it ends on 0.1 s of digital
// silence once the room's least ring-out has passed, and an output that
// never falls silent is stopped when the longest tail would have ended. A
// dithered output's silence is within a step of zero: with a quiet level of
// one step, such samples (of either sign) are silence and two steps are not.
TEST(DriverPlay, TheRingOutEndsOnSilenceAfterTheRoomsDecayOrAtTheLongestTail) {
  const sim::PcmFormat format{48000, 2, 16};
  constexpr int64_t kMs = plat::kTicksPerMs;
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> sound;  // seconds of output with sound in them
    double least;                                  // the room's decay time
    bool gaps;                                     // the silence arrives as the device's gaps
    double ends;                                   // seconds
    int level = 0;                                 // the watch's quiet level, in steps
    short step = 1;                                // the sound's sample
  };
  const double never = 1e9;
  const Case cases[] = {
      {"silent at once", {}, 0, false, 0.1},
      {"silent as gaps", {}, 0, true, 0.1},
      {"a tail to 0.5 s", {{0, 0.5}}, 0, false, 0.6},
      {"a 0.25 s gap ends a ring-out without a room", {{0, 0.2}, {0.45, 0.5}}, 0, false, 0.3},
      {"... not one within the room's decay time", {{0, 0.2}, {0.45, 0.5}}, 1.0, false, 1.0},
      {"silence goes on to the end of the decay time", {{0, 0.05}}, 2.31, false, 2.31},
      {"never silent", {{0, never}}, 0, false, 60},
      {"never silent in the longest room", {{0, never}}, 40, false, 60},
      {"a step up is quiet to a dithered output", {{0, never}}, 0, false, 0.1, 1, 1},
      {"... and a step down", {{0, never}}, 0, false, 0.1, 1, -1},
      {"... two steps are not", {{0, 0.5}}, 0, false, 0.6, 1, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::QuietWatch watch(nullptr);
    watch.SetQuietLevel(c.level);
    host::RingOut rule;
    rule.leastTicks = int64_t(c.least * plat::kTicksPerSecond);
    std::vector<uint8_t> frames(48 * format.FrameBytes());
    int64_t elapsed = 0;
    while (!rule.Done(elapsed, &watch) && elapsed <= host::RingOut::kMostTicks) {
      const double t = double(elapsed) / plat::kTicksPerSecond;
      bool sounding = false;
      for (const auto& [from, to] : c.sound) sounding |= t >= from && t < to;
      std::fill(frames.begin(), frames.end(), 0);
      if (sounding) {  // in the millisecond's last frame
        frames[frames.size() - 4] = uint8_t(uint16_t(c.step));
        frames[frames.size() - 3] = uint8_t(uint16_t(c.step) >> 8);
      }
      if (c.gaps && !sounding) {
        watch.Gap(format, 48);
      } else {
        watch.Write(format, frames);
      }
      elapsed += kMs;
    }
    EXPECT_NEAR(double(elapsed) / plat::kTicksPerSecond, c.ends, 0.0015);
  }
  // The least ring-out: the slowest band's decay time, a time or none.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const struct {
    double decay, ratio, seconds;
  } least[] = {{2.31, 0.64, 2.31}, {2.0, 1.5, 3.0}, {20.0, 2.0, 40.0}, {40.0, 2.0, 60.0},
               {0.0, 1.0, 0.0},    {-1.0, 1.0, 0.0}, {nan, 1.0, 0.0},   {inf, 1.0, 0.0}};
  for (const auto& l : least)
    EXPECT_NEAR(double(host::RingOut::LeastTicks(l.decay, l.ratio)) / plat::kTicksPerSecond, l.seconds, 1e-6)
        << l.decay << " s at " << l.ratio;
}

// Bad input gets one line and an exit code, and an earlier --out is kept.
TEST(DriverPlay, BadInputIsRefusedAndNothingIsWritten) {
  const char* kSystemFolder = "is in the machine's system folder WINDOWS, which holds the machine's own files; refused";
  Folder dir;
  WriteTones(dir / "hi.wav", 192000, {1000, 1000}, 0.5, 0.05);
  WriteTones(dir / "three.wav", 48000, {1000, 1000, 1000}, 0.5, 0.05);
  WriteTones(dir / "good.wav", 48000, {1000, 1000}, 0.5, 0.05);
  std::ofstream(dir / "notes.txt") << "these are not samples\n";
  const std::string kept = dir / "kept.wav";
  std::ofstream(kept) << "earlier";
  const std::vector<Refusal> cases = {
      {"play " + dir / "notes.txt" + " --out " + kept, 2, "not an audio file"},
      {"play " + dir / "hi.wav" + " --out " + kept, 2, "the device plays no 192000 Hz, 2 ch, 16 bit stream"},
      {"play " + dir / "three.wav" + " --out " + kept, 2, "the driver refused a 48000 Hz, 3 ch, 16 bit stream"},
      {"play " + dir / "good.wav" + " --out " + dir / "no/such/dev.wav", 2, "no folder"},
      {"--device generic-uac1 play " + dir / "good.wav" + " --out " + kept, 1, "the driver did not start the device"},
      // Its replacement would let a second run in beside the one holding the lock.
      {"--state " + dir / "state" + " play " + dir / "good.wav" + " --out " + dir / "state/lock", 2,
       "is the state folder's own 'lock'; refused"},
      {"--state " + dir / "state" + " play " + dir / "good.wav" + " --out " + dir / "state/device", 2,
       "is the state folder's own 'device'; refused"},
      // The machine's system folder holds its coefficient and INI files,
      // reached by name, through "..", or through a link to the folder.
      {"play " + dir / "good.wav" + " --out " + dir / "state/root/WINDOWS/system32/ZynFltr.dll", 2, kSystemFolder},
      {"play " + dir / "good.wav" + " --out " + dir / "state/root/WINDOWS/system32/../KT540.ini", 2, kSystemFolder},
      {"play " + dir / "good.wav" + " --out " + dir / "windows-link/system32/ZynFltr.dll", 2, kSystemFolder},
      {"record " + dir / "state/root/WINDOWS/take.wav" + " --seconds 0.1", 2, kSystemFolder},
  };
  fs::create_directories(dir / "state/root/WINDOWS/system32");
  std::ofstream(dir / "state/lock") << "";
  std::ofstream(dir / "state/root/WINDOWS/system32/ZynFltr.dll") << "coefficients";
  fs::create_directory_symlink("state/root/WINDOWS", dir / "windows-link");
  ExpectEachRefused(cases);
  EXPECT_EQ(Slurp(kept), "earlier");
  EXPECT_EQ(Slurp(dir / "state/root/WINDOWS/system32/ZynFltr.dll"), "coefficients");
  EXPECT_FALSE(fs::exists(dir / "state/root/WINDOWS/KT540.ini"));
}

// What the driver answered a run is said in words, as info and control say
// it: the status's name, its code and what it means, never a bare code.
TEST(DriverPlay, DriverRefusalsAreInWords) {
  Folder dir;
  WriteTones(dir / "good.wav", 48000, {1000, 1000}, 0.2, 0.05);
  std::ofstream(dir / "scene.json") << "{\"seconds\": 0.2, \"sources\": [{\"file\": \"good.wav\"}]}";
  const std::string unsuccessful = "(STATUS_UNSUCCESSFUL (0xC0000001: the driver has nothing that answers it))";
  const std::vector<Refusal> cases = {
      {"--device generic-uac1 play " + dir / "good.wav", 1, "the driver did not start the device " + unsuccessful},
      {"--device generic-uac1 record " + dir / "rec.wav" + " --seconds 0.1", 1,
       "the driver did not start the device " + unsuccessful},
      {"--device generic-uac1 scene " + dir / "scene.json", 1, "the driver did not start the device " + unsuccessful},
      {"--device generic-uac1 play " + dir / "good.wav" + " --asio", 1, "the driver did not start the device " + unsuccessful},
  };
  ExpectEachRefused(cases);
}

}  // namespace

#endif
