// What the host program's tests share: running kt540 as a user does, a
// folder of their own, and reading the WAVE files it writes.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

inline RunResult Kt540(const std::string& args) {
  int status = -1;
  RunResult r{-1, testsupport::Shell(std::string(KT540_BIN) + " " + args + " 2>&1", &status)};
  r.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A fresh folder per test, removed at its end.
struct Folder {
  fs::path path;
  Folder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = fs::temp_directory_path() / ("kt540-host-" + std::to_string(::getpid()) + "-" + info->name());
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

}  // namespace hostrig
