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
#include <string>
#include <vector>

#include "host_rig.h"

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
  };
  const Case cases[] = {
      {"8-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, 0.1, 40},
      {"16-bit PCM, mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 0.05, 80},
      {"16-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0.05, 80},
      {"24-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 0.05, 80},
      {"32-bit PCM, 4 channels", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 4, 0.05, 80},
      {"32-bit float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 0.05, 80},
      {"64-bit float, 6 channels", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 6, 0.05, 80},
      {"A-law", SF_FORMAT_WAV | SF_FORMAT_ALAW, 2, 0.3, 30},
      {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 0.05, 80},
      {"Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 0.5, 30},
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

// Bad input gets one line and an exit code, and an earlier --out is kept.
TEST(DriverPlay, BadInputIsRefusedAndNothingIsWritten) {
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
  };
  fs::create_directories(dir / "state");
  std::ofstream(dir / "state/lock") << "";
  ExpectEachRefused(cases);
  EXPECT_EQ(Slurp(kept), "earlier");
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
