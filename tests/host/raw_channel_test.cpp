// kt540 play/record --raw-channel: audio straight through the device's DMA
// channels arrives bit-exactly, and bad input is refused before anything is
// written.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gen/testsignal.h"
#include "shell.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int code;
  std::string out;  // stdout and stderr together
};

RunResult Kt540(const std::string& args) {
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
    path = fs::temp_directory_path() / ("kt540-raw-" + std::to_string(::getpid()) + "-" + info->name());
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

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A WAVE file of `frames` frames of `subtype` whose every sample is 0x1234.
void WriteWav(const std::string& path, int rate, int channels, int subtype, int frames) {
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

TEST(RawChannel, BadInputIsRefusedAndNothingIsWritten) {
  Folder dir;
  const std::string good = dir / "good.wav";
  WriteWav(good, 48000, 2, SF_FORMAT_PCM_16, 480);
  std::ofstream(dir / "notes.txt") << "these are not samples\n";
  // An earlier result at the --out place must survive every failed run.
  const std::string kept = dir / "kept.wav";
  std::ofstream(kept) << "earlier";
  struct Case {
    std::string args;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {"play " + dir / "notes.txt" + " --raw-channel 0 --out " + kept, 2, "not an audio file"},
      {"play " + dir / "missing.wav" + " --raw-channel 0 --out " + kept, 2, "not an audio file"},
      {"play " + good + " --raw-channel 0 --out " + dir / "no/such/dev.wav", 2, "no folder"},
      {"play " + good + " --raw-channel 0 --out " + dir.path.string(), 2, "is a folder, not a file"},
      {"play " + good + " --raw-channel 0 --out /proc/kt540-dev.wav", 2, "cannot be written"},
      {"play " + good + " --out " + kept, 2, "play needs --raw-channel 0"},
      {"play " + good + " --raw-channel 1 --out " + kept, 2, "play --raw-channel takes 0 (render), not '1'"},
      {"play " + good + " --raw-channel x --out " + kept, 2, "takes 0 (render), not 'x'"},
      {"play --raw-channel 0 --out " + kept, 2, "play needs a FILE"},
      {"play " + good + " " + good + " --raw-channel 0", 2, "takes no arguments"},
      {"play " + good + " --raw-channel 0 --seconds 1 --out " + kept, 2, "unknown option '--seconds'"},
      {"record --raw-channel 1 --seconds 0 --out " + kept, 2, "--seconds needs a number of seconds more than 0"},
      {"record --raw-channel 1 --seconds -1 --out " + kept, 2, "--seconds needs a number"},
      {"record --raw-channel 1 --seconds=-0.5 --out " + kept, 2, "--seconds needs a number"},
      {"record --raw-channel 1 --seconds abc --out " + kept, 2, "not 'abc'"},
      {"record --raw-channel 1 --seconds nan --out " + kept, 2, "not 'nan'"},
      {"record --raw-channel 1 --seconds 1e3 --out " + kept, 2, "not '1e3'"},
      {"record --raw-channel 1 --seconds 3601 --out " + kept, 2, "at most 3600"},
      {"record --raw-channel 1 --seconds '' --out " + kept, 2, "--seconds needs a value"},
      {"record --raw-channel 1 --out " + kept, 2, "record needs --seconds"},
      {"record --raw-channel 1 --seconds 1", 2, "record needs --out"},
      {"record --raw-channel 0 --seconds 1 --out " + kept, 2, "record --raw-channel takes 1 (capture)"},
      {"record --raw-channel 1 --seconds 1 --out " + dir / "no/such/rec.wav", 2, "no folder"},
      {"info --out " + kept, 2, "unknown option '--out'"},
      {"--device generic-uac1 play " + good + " --raw-channel 0 --out " + kept, 2, "needs a chip family's device"},
  };
  for (const Case& c : cases) {
    RunResult r = Kt540(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.args << ": one line\n" << r.out;
  }
  EXPECT_EQ(Slurp(kept), "earlier");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"good.wav", "kept.wav", "notes.txt"})) << "no file left behind";
}

}  // namespace

#endif  // KT540_HAVE_RAW_CHANNEL
