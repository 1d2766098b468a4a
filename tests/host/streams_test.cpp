// Standard streams as sound tools use them: "-" is standard input for play
// and standard output for --out and record's FILE; what a run says (its
// summary, its messages) goes to standard error, so the data on standard
// output is the file and nothing else.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cstdlib>
#include <string>

#include "host_rig.h"

namespace {

using namespace hostrig;

struct Split {
  int code = -1;
  std::string err;
};

// Runs `command` (a shell line) with its standard output in `out` and its
// standard error kept apart.
Split RunSplit(const std::string& command, const std::string& out, const std::string& err) {
  int status = -1;
  testsupport::Shell("{ " + command + "; } > " + out + " 2> " + err, &status);
  return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(err)};
}

TEST(HostStreams, DashIsStandardInputAndOutputAndMessagesGoToStandardError) {
  Folder dir;
  const std::string in = dir / "in.wav";
  WriteTonePair(in, 48000, 0.5);
  // The reference: files named on the command line.
  RunResult ref = Kt540("play " + in + " --out " + dir / "ref.wav");
  ASSERT_EQ(ref.code, 0) << ref.out;
  const Wav expected = ReadWav(dir / "ref.wav");
  struct Case {
    const char* what;
    std::string command;
    bool device;  // standard output is the device's output (else a recording)
  };
  const Case cases[] = {
      {"play FILE --out -", Kt540Command("play " + in + " --out -"), true},
      {"play - --out -, both streams", "cat " + in + " | " + Kt540Command("play - --out -"), true},
      {"record - (standard output)", Kt540Command("record - --seconds 0.5 --input " + in), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Split r = RunSplit(c.command, dir / "stdout.wav", dir / "stderr.txt");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(c.device ? "frames received" : "frames"), std::string::npos) << "the summary: " << r.err;
    const Wav got = ReadWav(dir / "stdout.wav");
    if (c.device) {
      EXPECT_EQ(got.rate, expected.rate);
      EXPECT_EQ(got.channels, expected.channels);
      EXPECT_EQ(got.samples, expected.samples) << "the same device output as into a named file";
    } else {
      EXPECT_EQ(got.rate, 48000);
      EXPECT_EQ(got.Frames(), 24000u);
      EXPECT_GT(Rms(got, 0), 100) << "the input was recorded";
    }
  }
  EXPECT_FALSE(fs::exists("-")) << "no file named '-'";
  ExpectEachRefused({{"record - --seconds 1 --out -", 2, "only one output can be standard output"}});
}

// sox reads the device output from the pipe, as a user would check it.
TEST(HostStreams, SoxReadsTheDeviceOutputFromAPipe) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed: the pipe is not read by it";
  Folder dir;
  const std::string in = dir / "in.wav";
  WriteTonePair(in, 48000, 0.5);
  const Split r = RunSplit(Kt540Command("play " + in + " --out -") + " | sox -t wav - -n stat", dir / "out.txt",
                           dir / "stat.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  const Wav ref = [&] {
    Kt540("play " + in + " --out " + dir / "ref.wav");
    return ReadWav(dir / "ref.wav");
  }();
  // sox's stat goes to its standard error, after the summary of kt540.
  const size_t at = r.err.find("Samples read:");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(std::strtoull(r.err.c_str() + at + 13, nullptr, 10), ref.samples.size()) << r.err;
  EXPECT_NE(r.err.find("Maximum amplitude:"), std::string::npos) << r.err;
}

}  // namespace

#endif
