// What the host program's tests share: running kt540 as a user does, a
// folder of their own, and reading the WAVE files it writes.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell.h"

namespace hostrig {

namespace fs = std::filesystem;

struct RunResult {
  int code;
  std::string out;  // stdout and stderr together
};

// The program's command line for `args`. Runs share nothing: the user's state
// folder is never the test's (XDG_STATE_HOME points at a folder of the test
// process's own), and a run that names no --state gets --fresh, a machine in
// memory, so that runs in parallel neither wait for each other's state folder
// nor see each other's settings. `ownState` leaves --fresh out, for the tests
// of the default state folder, which give their own XDG_STATE_HOME.
inline std::string Kt540Command(const std::string& args, bool ownState = false) {
  const std::string xdg = (fs::temp_directory_path() / ("kt540-host-xdg-" + std::to_string(::getpid()))).string();
  const bool fresh = !ownState && args.find("--state") == std::string::npos;
  return (ownState ? std::string() : "env XDG_STATE_HOME=" + xdg + " ") + std::string(KT540_BIN) +
         (fresh ? " --fresh " : " ") + args;
}

inline RunResult Kt540(const std::string& args) {
  int status = -1;
  RunResult r{-1, testsupport::Shell(Kt540Command(args) + " 2>&1", &status)};
  r.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A fresh folder per test, removed at its end.
struct Folder {
  fs::path path;
  Folder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parameterised test's name has a '/' before its index: one folder, not two.
    std::string name = info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    path = fs::temp_directory_path() / ("kt540-host-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A WAVE file of `frames` frames of `subtype` whose every sample is 0x1234.
inline void WriteWav(const std::string& path, int rate, int channels, int subtype, int frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> data(size_t(frames) * channels, 0x1234);
  sf_writef_short(f, data.data(), frames);
  sf_close(f);
}

struct Wav {
  int rate = 0, channels = 0;
  std::vector<short> samples;
  size_t Frames() const { return channels ? samples.size() / size_t(channels) : 0; }
  short At(size_t frame, int channel) const { return samples[frame * size_t(channels) + size_t(channel)]; }
};

inline Wav ReadWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  Wav w;
  if (!f) return w;
  w.rate = info.samplerate;
  w.channels = info.channels;
  w.samples.resize(size_t(info.frames) * size_t(info.channels));
  sf_readf_short(f, w.samples.data(), info.frames);
  sf_close(f);
  return w;
}

constexpr double kTwoPi = 6.28318530717958647692;

// A path as a Python raw string literal, for an oracle script that reads
// the files a run wrote.
inline std::string PyPath(const std::string& path) { return "r'" + path + "'"; }


// A 48 kHz 16-bit WAVE file of the interleaved `data`.
inline void WriteShorts(const std::string& path, int channels, const std::vector<short>& data) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_short(f, data.data(), sf_count_t(data.size() / size_t(channels)));
  sf_close(f);
}

// Six channels, each a tone of its own at 0.1 of full scale.
inline const std::vector<double> kChannelTones = {500, 700, 900, 1100, 1300, 1500};

inline void WriteSixTones(const std::string& path) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 6;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> data(24000 * 6);
  for (size_t i = 0; i < 24000; ++i)
    for (size_t c = 0; c < 6; ++c)
      data[i * 6 + c] = short(std::lround(0.1 * 32767 * std::sin(kTwoPi * kChannelTones[c] * double(i) / 48000)));
  sf_writef_short(f, data.data(), 24000);
  sf_close(f);
}

// The least-squares amplitude of `hz` in device channel `channel`, 12000
// frames from 100 ms after the first sound, relative to the file's 0.1.
inline double ToneLevel(const Wav& w, int channel, double hz) {
  size_t first = 0;
  while (first < w.Frames()) {
    bool sound = false;
    for (int c = 0; c < w.channels; ++c) sound = sound || w.At(first, c) != 0;
    if (sound) break;
    ++first;
  }
  first += 4800;
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t i = 0; i < 12000 && first + i < w.Frames(); ++i) {
    const double s = std::sin(kTwoPi * hz * double(i) / 48000), c = std::cos(kTwoPi * hz * double(i) / 48000);
    const double x = w.At(first + i, channel) / 32767.0;
    ss += s * s, sc += s * c, cc += c * c, xs += x * s, xc += x * c;
  }
  const double det = ss * cc - sc * sc;
  return std::hypot((xs * cc - xc * sc) / det, (xc * ss - xs * sc) / det) / 0.1;
}

// A command line kt540 refuses: its exit code and what its one line says.
struct Refusal {
  std::string args;
  int code;
  std::string says;
};

inline void ExpectEachRefused(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    RunResult r = Kt540(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.args << ": one line\n" << r.out;
  }
}

// Two tones, 997 Hz left and 1499 Hz right, 16-bit stereo.
inline void WriteTonePair(const std::string& path, int rate, double seconds, double amplitude = 12000) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const size_t frames = size_t(seconds * rate);
  std::vector<short> data(frames * 2);
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c)
      data[2 * i + c] = short(std::lround(amplitude * std::sin(2 * M_PI * (c ? 1499 : 997) * double(i) / rate)));
  sf_writef_short(f, data.data(), sf_count_t(frames));
  sf_close(f);
}

// The first frame where channel 0 or 1 is not silent.
inline size_t FirstSound(const Wav& w) {
  for (size_t i = 0; i < w.Frames(); ++i)
    if (w.At(i, 0) != 0 || w.At(i, 1) != 0) return i;
  return w.Frames();
}

inline double Rms(const Wav& w, int channel, size_t from = 0) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < w.Frames(); ++i, ++n) sum += double(w.At(i, channel)) * w.At(i, channel);
  return n ? std::sqrt(sum / double(n)) : 0;
}

}  // namespace hostrig
