// kt540 record FILE: a recording made as an application makes one, through
// the wave filter's capture pin, the capture stream and its rate converter,
// from a file fed to the device's analog input; measured from the file.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <fstream>
#include <cstdio>
#include <string>
#include <vector>

#include "host_rig.h"

namespace {

using namespace hostrig;

constexpr double kRecordPi = 3.14159265358979323846;
// The rates the capture pin's data range offers.
constexpr int kPinRates[] = {44100, 48000};

constexpr double kSweepFrom = 200, kSweepTo = 8000, kSweepSeconds = 0.5;

// A logarithmic sweep, `t` seconds after its start.
double Sweep(double t) {
  const double k = std::log(kSweepTo / kSweepFrom);
  return std::sin(2 * kRecordPi * kSweepFrom * kSweepSeconds / k * (std::exp(t * k / kSweepSeconds) - 1));
}

void WriteInput(const std::string& path, bool sweep, double seconds) {
  const int rate = 48000;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<float> data(size_t(seconds * rate) * 2);
  for (size_t i = 0; i < data.size() / 2; ++i) {
    const double t = double(i) / rate;
    double v = 0.5 * std::sin(2 * kRecordPi * 1000 * t);
    if (sweep) v = (t >= 0.1 && t < 0.1 + kSweepSeconds) ? 0.5 * Sweep(t - 0.1) : 0;
    data[2 * i] = data[2 * i + 1] = float(v);
  }
  sf_writef_float(f, data.data(), sf_count_t(data.size() / 2));
  sf_close(f);
}

std::vector<double> Left(const Wav& w, size_t first, size_t count) {
  std::vector<double> out;
  for (size_t i = first; i < first + count && i < w.Frames(); ++i) out.push_back(w.At(i, 0));
  return out;
}

// Least squares of x against the given columns; returns the residual power.
double Residual(const std::vector<double>& x, const std::vector<std::vector<double>>& columns) {
  const size_t m = columns.size();
  std::vector<std::vector<double>> a(m, std::vector<double>(m + 1, 0));
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < m; ++j)
      for (size_t n = 0; n < x.size(); ++n) a[i][j] += columns[i][n] * columns[j][n];
    for (size_t n = 0; n < x.size(); ++n) a[i][m] += columns[i][n] * x[n];
  }
  for (size_t i = 0; i < m; ++i) {  // Gauss-Jordan, the matrix is well conditioned
    for (size_t k = 0; k < m; ++k) {
      if (k == i) continue;
      const double f = a[k][i] / a[i][i];
      for (size_t j = i; j <= m; ++j) a[k][j] -= f * a[i][j];
    }
  }
  double power = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    double r = x[n];
    for (size_t i = 0; i < m; ++i) r -= a[i][m] / a[i][i] * columns[i][n];
    power += r * r;
  }
  return power / double(x.size());
}

// The tone's frequency from its rising zero crossings, interpolated.
double Frequency(const std::vector<double>& x, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t n = 1; n < x.size(); ++n) {
    if (x[n - 1] < 0 && x[n] >= 0) {
      const double at = double(n - 1) + x[n - 1] / (x[n - 1] - x[n]);
      if (first < 0) first = at;
      else ++crossings;
      last = at;
    }
  }
  return crossings ? crossings * rate / (last - first) : 0;
}

struct ToneFigures {
  double hz, snrDb, thdnDb;
};

ToneFigures MeasureTone(const Wav& w) {
  const size_t from = size_t(w.rate / 5), count = size_t(w.rate / 2);
  const std::vector<double> x = Left(w, from, count);
  ToneFigures f{Frequency(x, w.rate), 0, 0};
  auto column = [&](double hz, bool cosine) {
    std::vector<double> c(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
      const double p = 2 * kRecordPi * hz * double(n) / w.rate;
      c[n] = cosine ? std::cos(p) : std::sin(p);
    }
    return c;
  };
  std::vector<std::vector<double>> fundamental = {column(f.hz, false), column(f.hz, true),
                                                  std::vector<double>(x.size(), 1.0)};
  double total = 0;
  for (double v : x) total += v * v;
  total /= double(x.size());
  const double noiseAndDistortion = Residual(x, fundamental);
  auto withHarmonics = fundamental;
  for (int h = 2; h <= 5; ++h) {
    withHarmonics.push_back(column(h * f.hz, false));
    withHarmonics.push_back(column(h * f.hz, true));
  }
  const double noise = Residual(x, withHarmonics);
  const double signal = total - noiseAndDistortion;
  f.thdnDb = 10 * std::log10(noiseAndDistortion / signal);
  f.snrDb = 10 * std::log10(signal / noise);
  return f;
}

TEST(DriverRecord, AToneAndASweepComeBackAtEveryRateOfThePin) {
  Folder dir;
  const std::string tone = dir / "tone.wav", sweep = dir / "sweep.wav";
  WriteInput(tone, false, 1.0);
  WriteInput(sweep, true, 1.0);
  std::printf("%-8s %-12s %-10s %-10s %s\n", "rate", "tone Hz", "SNR dB", "THD+N dB", "sweep SNR dB");
  for (int rate : kPinRates) {
    SCOPED_TRACE(rate);
    const std::string rec = dir / ("rec" + std::to_string(rate) + ".wav");
    RunResult r = Kt540("record " + rec + " --seconds 0.8 --rate " + std::to_string(rate) + " --input " + tone);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("capture pin"), std::string::npos) << r.out;
    const Wav w = ReadWav(rec);
    ASSERT_EQ(w.rate, rate);
    ASSERT_EQ(w.channels, 2);
    EXPECT_EQ(w.Frames(), size_t(0.8 * rate));
    const ToneFigures t = MeasureTone(w);
    EXPECT_NEAR(t.hz, 1000, 0.5);
    EXPECT_GT(t.snrDb, 70);
    EXPECT_LT(t.thdnDb, -70);

    // The sweep: found where it starts, then compared with itself at the
    // recording's rate; a wrong pitch or length leaves a large remainder.
    const std::string srec = dir / ("sweep" + std::to_string(rate) + ".wav");
    r = Kt540("record " + srec + " --seconds 0.8 --rate " + std::to_string(rate) + " --input " + sweep);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav s = ReadWav(srec);
    EXPECT_EQ(s.Frames(), size_t(0.8 * rate));
    size_t onset = 0;
    while (onset < s.Frames() && std::abs(s.At(onset, 0)) < 1000) ++onset;
    ASSERT_LT(onset, s.Frames());
    const size_t count = size_t(0.4 * rate);
    // The delay to a quarter of a frame, from a short stretch first.
    auto residualAt = [&](double lag, size_t n) {
      std::vector<std::vector<double>> reference(1, std::vector<double>(n));
      for (size_t i = 0; i < n; ++i) reference[0][i] = Sweep((double(i) + double(onset) + 20 - lag) / rate);
      return Residual(Left(s, onset + 20, n), reference);
    };
    double bestLag = double(onset);
    double best = 1e300;
    for (double lag = double(onset) - 40; lag <= double(onset); lag += 1) {
      const double r = residualAt(lag, 2000);
      if (r < best) best = r, bestLag = lag;
    }
    const double coarse = bestLag;
    for (double lag = coarse - 1; lag <= coarse + 1; lag += 0.25) {
      const double r = residualAt(lag, 2000);
      if (r < best) best = r, bestLag = lag;
    }
    best = residualAt(bestLag, count);
    std::vector<double> x = Left(s, onset + 20, count);
    double power = 0;
    for (double v : x) power += v * v;
    power /= double(count);
    const double sweepSnr = 10 * std::log10((power - best) / best);
    EXPECT_GT(sweepSnr, 50) << "sweep starts at frame " << bestLag;
    std::printf("%-8d %-12.3f %-10.1f %-10.1f %.1f\n", rate, t.hz, t.snrDb, t.thdnDb, sweepSnr);
  }
}

// Family G's 8 kHz variant records at 8000 Hz whatever rate the pin asks
// for: the capture channel opens at the device's one capture rate, its
// interface selection sets the endpoint to that rate, and the capture
// stream's converter brings the spans up to the pin's rate. The tone keeps
// its pitch, level and the recording its length.
TEST(DriverRecord, An8kHzDeviceRecordsAtThePinsRateAndTheTonesPitch) {
  Folder dir;
  const std::string tone = dir / "tone.wav";
  WriteInput(tone, false, 1.0);
  std::printf("%-8s %-12s %-10s %s\n", "rate", "tone Hz", "level dB", "THD+N dB");
  for (int rate : kPinRates) {
    SCOPED_TRACE(rate);
    const std::string rec = dir / ("rec" + std::to_string(rate) + ".wav");
    const RunResult r = Kt540("--family G --variant 7413 record " + rec + " --seconds 0.8 --rate " +
                              std::to_string(rate) + " --input " + tone);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("device: recorded 8000 Hz"), std::string::npos) << r.out;
    const Wav w = ReadWav(rec);
    ASSERT_EQ(w.rate, rate);
    EXPECT_EQ(w.Frames(), size_t(0.8 * rate));
    const ToneFigures t = MeasureTone(w);
    EXPECT_NEAR(t.hz, 1000, 0.5) << "a recording at the wrong speed";
    const std::vector<double> x = Left(w, size_t(w.rate / 5), size_t(w.rate / 2));
    double power = 0;
    for (double v : x) power += v * v;
    const double levelDb = 10 * std::log10(power / double(x.size()) / (0.5 * 0.5 * 32767.0 * 32767.0 / 2));
    EXPECT_NEAR(levelDb, 0, 0.5);
    std::printf("%-8d %-12.3f %-10.2f %.1f\n", rate, t.hz, levelDb, t.thdnDb);
  }
}

// A saved record level of the selected input (the microphone, line 26
// "InputMicVol") is what a recording hears from its first block on.
TEST(DriverRecord, SavedInputLevelsAreRecordedFromTheStart) {
  Folder dir;
  const std::string in = dir / "in.wav", state = dir / "state";
  WriteInput(in, false, 0.5);
  // A first run writes the registry file the saved levels go into.
  ASSERT_EQ(Kt540("--state " + state + " record " + dir / "first.wav" + " --seconds 0.05").code, 0);
  struct Case {
    double savedDb, recordedDb;
  } cases[] = {{0, 0}, {-3, -3}, {-6, -6}, {-12, -12}, {-30, -30}, {6, 0}};  // attenuation only
  std::printf("%-12s %s\n", "saved dB", "recorded dB");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.savedDb);
    std::string reg = Slurp(state + "/registry.reg");
    const std::string key = "\\Settings]\n";
    const size_t at = reg.find(key);
    ASSERT_NE(at, std::string::npos);
    const uint32_t level = uint32_t(int32_t(std::lround(c.savedDb * 65536)));
    char hex[64];
    std::snprintf(hex, sizeof hex, "hex:%02x,%02x,%02x,%02x", level & 0xFF, (level >> 8) & 0xFF, (level >> 16) & 0xFF,
                  level >> 24);
    for (const char* side : {"L", "R"}) {
      const std::string name = std::string("\"InputMicVol") + side + "\"=";
      const size_t old = reg.find(name);
      if (old != std::string::npos) reg.erase(old, reg.find('\n', old) + 1 - old);
      reg.insert(reg.find(key) + key.size(), name + hex + "\n");
    }
    std::ofstream(state + "/registry.reg", std::ios::binary) << reg;
    const std::string rec = dir / "rec.wav";
    RunResult r = Kt540("--state " + state + " record " + rec + " --seconds 0.1 --input " + in);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav w = ReadWav(rec);
    // The first 10 ms the device delivers carry the level already.
    size_t onset = 0;
    while (onset < w.Frames() && w.At(onset, 0) == 0) ++onset;
    double peak = 0;
    for (size_t i = onset; i < onset + 480 && i < w.Frames(); ++i) peak = std::max(peak, std::fabs(double(w.At(i, 0))));
    const double recorded = 20 * std::log10(peak / (0.5 * 32767));
    EXPECT_NEAR(recorded, c.recordedDb, 0.1);
    std::printf("%-12.1f %.2f\n", c.savedDb, recorded);
  }
}

// Samples of a floating-point --input that are not numbers (NaN, either
// infinity) have no level: they go to the device's input as silence, and
// one note on standard error counts them. The rest records as it would. A
// double file's finite sample past a float's range is a number: it clips.
TEST(DriverRecord, NonFiniteInputSamplesRecordAsSilenceWithANote) {
  Folder dir;
  const std::string in = dir / "in.wav", rec = dir / "rec.wav";
  struct Case {
    const char* what;
    double bad;
    int subtype;
    bool number;  // a finite value, in both signs by turns: full scale at the input
  };
  const Case cases[] = {{"NaN", std::nan(""), SF_FORMAT_FLOAT, false},
                        {"+Inf", INFINITY, SF_FORMAT_FLOAT, false},
                        {"-Inf", -INFINITY, SF_FORMAT_FLOAT, false},
                        {"1e300 in a double file", 1e300, SF_FORMAT_DOUBLE, true}};
  // A 1 kHz tone with its 0.2-0.4 s (9600 frames, both channels) replaced.
  const size_t from = 9600, to = 19200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteInput(in, false, 0.6);
    {
      SF_INFO info{};
      SNDFILE* f = sf_open(in.c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr);
      std::vector<double> data(size_t(info.frames) * 2);
      sf_readf_double(f, data.data(), info.frames);
      sf_close(f);
      for (size_t i = 2 * from; i < 2 * to; ++i) data[i] = c.number && (i / 2) % 2 ? -c.bad : c.bad;
      const sf_count_t frames = info.frames;
      info.format = SF_FORMAT_WAV | c.subtype;
      f = sf_open(in.c_str(), SFM_WRITE, &info);
      ASSERT_NE(f, nullptr);
      sf_writef_double(f, data.data(), frames);
      sf_close(f);
    }
    RunResult r = Kt540("record " + rec + " --seconds 0.6 --input " + in);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("kt540: note: --input '" + in + "': 19200 samples that are not numbers (NaN or infinite) "
                         "play as silence") == std::string::npos,
              c.number)
        << r.out;
    const Wav w = ReadWav(rec);
    auto rms = [&](size_t first, size_t count) {
      double sum = 0;
      for (double v : Left(w, first, count)) sum += v * v;
      return std::sqrt(sum / double(count));
    };
    // Well inside each part, past the capture path's delay.
    const double tone = rms(2400, 4800), gap = rms(from + 2400, 4800), after = rms(to + 2400, 4800);
    EXPECT_GT(tone, 1000.0);
    if (c.number) EXPECT_GT(gap, 2 * tone) << "full scale where the samples were far past it";
    else EXPECT_LT(gap, tone / 1000) << "silence where the samples had no level";
    EXPECT_NEAR(after, tone, tone * 0.05) << "the tone after them as before";
  }
}

// An input far longer than the recording is read only as far as the
// recording reaches: a file of 1 GiB (sparse, a second of tones and then
// zeros) records its tones in a fraction of a second, not loaded whole.
TEST(DriverRecord, ALongInputIsReadOnlyAsFarAsTheRecordingReaches) {
  Folder dir;
  const std::string in = dir / "long.wav", rec = dir / "rec.wav";
  WriteTonePair(in, 48000, 1.0);
  {
    std::fstream f(in, std::ios::in | std::ios::out | std::ios::binary);
    char head[64] = {};
    f.read(head, sizeof head);
    const std::string text(head, sizeof head);
    const size_t data = text.find("data");
    ASSERT_NE(data, std::string::npos);
    const uint32_t bytes = 1u << 30, riff = uint32_t(data) + bytes;  // the file less the RIFF header
    const unsigned char le[2][4] = {{uint8_t(riff), uint8_t(riff >> 8), uint8_t(riff >> 16), uint8_t(riff >> 24)},
                                    {uint8_t(bytes), uint8_t(bytes >> 8), uint8_t(bytes >> 16), uint8_t(bytes >> 24)}};
    f.seekp(4);
    f.write(reinterpret_cast<const char*>(le[0]), 4);
    f.seekp(std::streamoff(data + 4));
    f.write(reinterpret_cast<const char*>(le[1]), 4);
    f.close();
    fs::resize_file(in, data + 8 + bytes);
  }
  const RunResult r = Kt540("record " + rec + " --seconds 0.3 --input " + in);
  ASSERT_EQ(r.code, 0) << r.out;
  const Wav w = ReadWav(rec);
  EXPECT_EQ(w.Frames(), size_t(0.3 * 48000));
  double power = 0;
  const std::vector<double> x = Left(w, w.Frames() / 3, w.Frames() / 2);
  for (double v : x) power += v * v;
  EXPECT_GT(std::sqrt(power / double(x.size())), 1000) << "the input's tones are not in the recording";
}

// What a file of no audio is made from: the first `bytes` of `whole`.
void WriteStart(const std::string& path, const std::string& whole, size_t bytes) {
  std::ofstream(path, std::ios::binary) << whole.substr(0, bytes);
}

// FILE's extension names its format, as users of sox and arecord expect:
// each kind libsndfile writes holds the take, sample for sample where it is
// lossless (the take was once a WAVE file under any name).
TEST(DriverRecord, TheFilesExtensionNamesItsFormat) {
  Folder dir;
  const std::string in = dir / "in.wav";
  WriteInput(in, false, 0.3);
  const std::string take = " --seconds 0.2 --input " + in;
  RunResult ref = Kt540("record " + dir / "take.wav" + take);
  ASSERT_EQ(ref.code, 0) << ref.out;
  const Wav wave = ReadWav(dir / "take.wav");
  struct Case {
    const char* extension;
    int major;
    bool lossless;
    const char* options = "";
  };
  const Case cases[] = {
      {".flac", SF_FORMAT_FLAC, true},
      {".aiff", SF_FORMAT_AIFF, true},
      {".caf", SF_FORMAT_CAF, true},
      {".ogg", SF_FORMAT_OGG, false},
      {".flac", SF_FORMAT_FLAC, true, " --asio"},
  };
  for (const Case& c : cases) {
    const std::string file = dir / (std::string("take") + c.extension);
    SCOPED_TRACE(file + c.options);
    RunResult r = Kt540("record " + file + take + c.options);
    ASSERT_EQ(r.code, 0) << r.out;
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(info.frames, 9600);
    std::vector<short> samples(size_t(info.frames) * 2);
    sf_readf_short(f, samples.data(), info.frames);
    sf_close(f);
    if (c.lossless && !*c.options) EXPECT_EQ(samples, wave.samples) << "the WAVE take's samples";
    fs::remove(file);
  }
}

TEST(DriverRecord, BadInputEndsInOneLineAndLeavesNoFile) {
  Folder dir;
  const std::string in = dir / "in.wav", rec = dir / "rec.wav";
  WriteInput(in, false, 0.3);
  // Files that hold no audio: 0 frames, a header cut from its data, a FLAC
  // file cut inside its first frame.
  WriteWav(dir / "none.wav", 48000, 2, SF_FORMAT_PCM_16, 0);
  const std::string wave = Slurp(in);
  WriteStart(dir / "header.wav", wave, wave.find("data") + 8);
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((dir / "whole.flac").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<short> data(2 * 4800);
    for (size_t i = 0; i < data.size(); ++i) data[i] = short(8000 * std::sin(0.05 * double(i / 2)));
    sf_writef_short(f, data.data(), 4800);
    sf_close(f);
  }
  const std::string flac = Slurp(dir / "whole.flac");
  // The first frame starts at its sync code, 0xFFF8 (fixed block size).
  const size_t frame = flac.find("\xFF\xF8", 4);
  ASSERT_NE(frame, std::string::npos);
  WriteStart(dir / "cut.flac", flac, frame + 8);
  fs::remove(dir / "whole.flac");
  ExpectEachRefused({
      {"record " + rec + " --seconds 0.1 --input " + dir / "none.wav", 2, "no audio in the file (it holds no frames)"},
      {"record " + rec + " --seconds 0.1 --input " + dir / "header.wav", 2, "no audio in the file (it holds no frames)"},
      {"record " + rec + " --seconds 0.1 --input " + dir / "cut.flac", 2,
       "no audio in the file (not one of its frames can be read)"},
      {"record " + rec + " --seconds 0.1 --asio --input " + dir / "none.wav", 2, "no audio in the file"},
      {"record " + rec + " --seconds 0", 2, "--seconds needs a number of seconds more than 0"},
      {"record " + rec + " --seconds -1", 2, "--seconds needs"},
      {"record " + rec + " --seconds nan", 2, "not 'nan'"},
      {"record " + rec + " --seconds 100000", 2, "at most 3600"},
      {"record --seconds 1", 2, "record needs a FILE.wav"},
      // A format the device does not record is refused with what it does
      // record, as arecord's --dump-hw-params lists it (the pin's ranges
      // claim up to 2 channels; the driver opens it in 2 only).
      {"record " + rec + " --seconds 0.1 --rate 22050", 2,
       "records no 22050 Hz, 2 ch, 16 bit stream; the capture pin records 44100 to 48000 Hz, 2 ch, 16 bit"},
      {"record " + rec + " --seconds 0.1 --channels 6", 2,
       "records no 48000 Hz, 6 ch, 16 bit stream; the capture pin records 44100 to 48000 Hz, 2 ch, 16 bit"},
      {"record " + rec + " --seconds 0.1 --bits 24", 2,
       "records no 48000 Hz, 2 ch, 24 bit stream; the capture pin records 44100 to 48000 Hz, 2 ch, 16 bit"},
      {"record " + rec + " --seconds 0.1 --channels 1", 2,
       "the driver refused a 48000 Hz, 1 ch, 16 bit recording (STATUS_INVALID_PARAMETER"},
      {"record " + rec + " --seconds 0.1 --channels 1", 2, "); the capture pin records 44100 to 48000 Hz, 2 ch, 16 bit"},
      {"--family G --variant 7413 record " + rec + " --seconds 0.1 --rate 8000", 2,
       "records no 8000 Hz, 2 ch, 16 bit stream; the capture pin records 44100 to 48000 Hz, 2 ch, 16 bit"},
      // A name whose extension no format libsndfile writes has.
      {"record " + dir / "rec.m4a" + " --seconds 0.1", 2,
       "FILE '" + dir / "rec.m4a" + "': no sound file of 48000 Hz, 2 ch, 16 bit that libsndfile writes is named '.m4a'; "
       "a recording is written as .wav, .wave, .flac, .ogg"},
      {"record " + rec + " --seconds 0.1 --rate x", 2, "--rate needs a whole number"},
      {"record " + rec + " --seconds 0.1 --channels 0", 2, "--channels needs a whole number"},
      {"record " + rec + " --seconds 0.1 --bits 12", 2, "a WAVE file holds whole bytes"},
      {"record " + rec + " --seconds 0.1 --input " + dir / "missing.wav", 2, "--input: cannot read"},
      {"record " + dir / "no/such/rec.wav" + " --seconds 0.1", 2, "no folder"},
      {"record /proc/kt540-rec.wav --seconds 0.1", 2, "cannot be written"},
      {"record " + rec + " --seconds 0.1 --raw-channel 1", 2, "record needs --out"},
      {"record --raw-channel 1 --seconds 0.1 --rate 44100 --out " + rec, 2, "--raw-channel has none"},
      {"--variant render-only record " + rec + " --seconds 0.1", 2, "the device does not record"},
  });
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"cut.flac", "header.wav", "in.wav", "none.wav"}));
  // A stream is not read ahead: one that ends before its first frame
  // records the silence it gave, with a note that says so.
  int status = -1;
  const std::string said =
      testsupport::Shell("cat " + dir / "header.wav" + " | " + Kt540Command("record " + rec + " --seconds 0.1 --input /dev/stdin") + " 2>&1", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(said.find("kt540: note: --input '/dev/stdin' held no audio: the analog input was silent"), std::string::npos) << said;
}

}  // namespace

#endif
