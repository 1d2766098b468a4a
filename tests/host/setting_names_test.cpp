// --setting: a name the driver never reads refuses the run before the state
// folder is touched, and on a first start the given values win over the
// INI file's section the driver imports.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "host_rig.h"

namespace {

using namespace hostrig;
namespace fs = std::filesystem;

// Every file of a folder with its content, to tell a folder left as it was.
std::map<std::string, std::string> Contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = Slurp(e.path().string());
  return files;
}

TEST(HostSettingNames, AMisspeltNameRefusesTheRunAndLeavesTheStateFolderAsItWas) {
  Folder dir;
  const std::string state = dir / "state", in = dir / "tone.wav";
  WriteWav(in, 48000, 2, SF_FORMAT_PCM_16, 4800);
  ASSERT_EQ(Kt540("--state " + state + " --family E control set speaker-config 5.1").code, 0);
  const auto before = Contents(state);
  ASSERT_FALSE(before.empty());
  struct Case {
    std::string args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"--setting SpeakerConfg=7 play " + in + " --out " + dir / "a.wav",
       "--setting SpeakerConfg: the driver never reads it (did you mean SpeakerConfig?); nothing was run"},
      // The folder's own device (family E) is the one asked.
      {"--setting MasterVolL=0 --setting RecordSell=4 record " + dir / "b.wav" + " --seconds 0.1",
       "--setting RecordSell: the driver never reads it (did you mean RecordSel?)"},
      {"--setting Qzxwv=1 control set speaker-config stereo", "--setting Qzxwv: the driver never reads it; nothing"},
      {"--setting SpeakerConfg=7 info", "did you mean SpeakerConfig?"},
  };
  for (const Case& c : cases) {
    const RunResult r = Kt540("--state " + state + " " + c.args);
    EXPECT_EQ(r.code, 2) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_FALSE(fs::exists(dir / "a.wav"));
    EXPECT_FALSE(fs::exists(dir / "b.wav"));
    EXPECT_EQ(Contents(state), before) << c.args;
  }
  // A folder that was not there is not made for a refused run.
  EXPECT_EQ(Kt540("--state " + dir / "new" + " --setting SpeakerConfg=7 info").code, 2);
  EXPECT_FALSE(fs::exists(dir / "new"));
  // Names read are taken as before.
  EXPECT_EQ(Kt540("--state " + state + " --setting SpeakerConfig=6 control get speaker-config").code, 0);
}

TEST(HostSettingNames, AFirstStartPlaysWithTheGivenValueNotTheIniFiles) {
  Folder dir;
  const std::string in = dir / "tone.wav";
  WriteSixTones(in);
  // Family A's INI section holds SpeakerConfig 4 (stereo).
  struct Case {
    const char* setting;
    const char* shown;
  };
  const Case cases[] = {{"7", "speaker configuration 7.1"}, {"6", "speaker configuration 5.1"}, {"4", "speaker configuration stereo"}};
  std::map<std::string, std::string> outputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string state = dir / ("state-" + std::string(c.setting));
    const RunResult info = Kt540("--state " + state + " --setting SpeakerConfig=" + c.setting + " info");
    EXPECT_EQ(info.code, 0) << info.out;
    EXPECT_NE(info.out.find(c.shown), std::string::npos) << info.out;
    const std::string out = dir / ("fresh-" + std::string(c.setting) + ".wav");
    const RunResult play = Kt540("--fresh --setting SpeakerConfig=" + std::string(c.setting) + " play " + in + " --out " + out);
    ASSERT_EQ(play.code, 0) << play.out;
    outputs[c.setting] = Slurp(out);
    // The same as a machine that had the value set before its play.
    const std::string again = dir / ("again-" + std::string(c.setting) + ".wav");
    ASSERT_EQ(Kt540("--state " + state + " play " + in + " --out " + again).code, 0);
    EXPECT_EQ(Slurp(again), outputs[c.setting]);
  }
  EXPECT_NE(outputs["7"], outputs["4"]);
  EXPECT_NE(outputs["6"], outputs["4"]);
}

}  // namespace
