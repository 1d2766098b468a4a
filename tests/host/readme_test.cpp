// The README's examples, run as they are written: every indented line that
// starts with "kt540 " (and the ffmpeg line that reads what one of them
// wrote), in order, in a folder that holds test-signal.wav as `make run`
// writes it, with a state folder of the test's own as the user's.
#include <gtest/gtest.h>

#if defined(KT540_HAVE_RAW_CHANNEL) && defined(KT540_GEN_BIN)

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host_rig.h"

namespace {

using namespace hostrig;

// The example lines of `readme`, without their comments.
std::vector<std::string> Examples(const std::string& readme) {
  std::vector<std::string> out;
  std::ifstream in(readme);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("    kt540 ", 0) != 0 && line.rfind("    ffmpeg ", 0) != 0) continue;
    const size_t comment = line.find("  #");
    line = line.substr(4, comment == std::string::npos ? std::string::npos : comment - 4);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

TEST(HostReadme, EveryExampleRunsAsWritten) {
  Folder dir;
  const std::vector<std::string> examples = Examples(KT540_README);
  ASSERT_GT(examples.size(), 20u) << "the README's examples were not found";
  int status = -1;
  testsupport::Shell("cd " + dir.path.string() + " && " + std::string(KT540_GEN_BIN) + " --seconds 2 test-signal.wav",
                     &status);
  ASSERT_EQ(status, 0);
  const bool sox = std::system("command -v sox >/dev/null 2>&1") == 0;
  const bool ffmpeg = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
  // kt540 is the program under test, found where the build put it.
  const std::string bin = std::string(KT540_BIN);
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    if ((example.find("| sox") != std::string::npos && !sox) || (example.rfind("ffmpeg ", 0) == 0 && !ffmpeg)) {
      std::printf("skipped, its tool is not installed: %s\n", example.c_str());
      continue;
    }
    std::string command = example;
    for (size_t at = 0; (at = command.find("kt540 ", at)) != std::string::npos; at += bin.size() + 1)
      if (at == 0 || command[at - 1] == ' ') command.replace(at, 5, bin);
    const std::string log = dir / "example.log";
    testsupport::Shell("cd " + dir.path.string() + " && XDG_STATE_HOME=" + dir / "xdg" +
                           " bash -o pipefail -c '" + command + "' > " + log + " 2>&1",
                       &status);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << Slurp(log);
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", example.c_str());
  }
  // What the examples claim, beside their exit codes.
  EXPECT_NE(Slurp(dir / "xdg/kt540/device").find("family A"), std::string::npos) << "the folder remembers the device";
  EXPECT_GT(ReadWav(dir / "binaural.wav").Frames(), 0u);
  EXPECT_GT(ReadWav(dir / "take.wav").Frames(), 0u);
  EXPECT_GT(ReadWav(dir / "scene-out.wav").Frames(), 0u);
  EXPECT_TRUE(fs::exists(dir / "xdg/kt540/root/mix.wav"));
}

}  // namespace

#endif
