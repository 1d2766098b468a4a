// Settings that stay: without --state a run keeps its machine in the user's
// state folder (XDG_STATE_HOME), which remembers the device; --fresh is a
// machine in memory; a --state folder that is not there yet is created, with
// one line saying so.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <functional>
#include <string>

#include <sys/stat.h>

#include "host_rig.h"

namespace {

using namespace hostrig;

// kt540 with XDG_STATE_HOME at `xdg` and no --fresh: the user's own runs.
RunResult AsUser(const std::string& xdg, const std::string& args) {
  int status = -1;
  RunResult r{-1, testsupport::Shell("XDG_STATE_HOME=" + xdg + " " + Kt540Command(args, true) + " 2>&1", &status)};
  r.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool Has(const RunResult& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

TEST(HostStateFolder, SettingsStayInTheUsersFolderAndFreshIgnoresIt) {
  Folder dir;
  const std::string xdg = dir / "xdg", folder = xdg + "/kt540";
  // The first run creates the folder and says so, once.
  RunResult r = AsUser(xdg, "control set speaker-config 5.1");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r, "created the state folder " + folder)) << r.out;
  EXPECT_TRUE(fs::is_regular_file(folder + "/registry.reg"));
  struct Case {
    const char* what;
    std::string args;
    const char* value;
  };
  const Case cases[] = {
      {"kept for the next run", "control get speaker-config", "values=5.1\n"},
      {"--fresh: a new machine", "--fresh control get speaker-config", "values=stereo\n"},
      {"--state elsewhere: that folder's own", "--state " + dir / "other" + " control get speaker-config",
       "values=stereo\n"},
      {"still kept after both", "control get speaker-config", "values=5.1\n"},
  };
  for (const Case& c : cases) {
    r = AsUser(xdg, c.args);
    EXPECT_EQ(r.code, 0) << c.what << "\n" << r.out;
    EXPECT_TRUE(Has(r, c.value)) << c.what << "\n" << r.out;
    EXPECT_FALSE(Has(r, "created the state folder " + folder)) << c.what << "\n" << r.out;
  }
  // The README's headphone example, as written, with no --state at all.
  r = AsUser(xdg, "--family C --variant 21C control set speaker-config headphones");
  ASSERT_EQ(r.code, 0) << r.out;
  r = AsUser(xdg, "control set headphone-virtualizer on");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r, "family C variant 21C, as the state folder " + folder + " remembers")) << r.out;
  r = AsUser(xdg, "info");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r, "state       " + folder + " (remembers family C variant 21C)")) << r.out;
  EXPECT_TRUE(Has(r, "plugged in\n  port 1: family C variant 21C")) << r.out;
  // Another choice on the command line is kept from then on, and said.
  r = AsUser(xdg, "--family E control get speaker-config");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r, "now holds family E variant")) << r.out;
  EXPECT_TRUE(Has(r, "(it held family C variant 21C)")) << r.out;
  // --variant alone chooses within the family the folder remembers; a
  // folder that remembers a device has no chip to choose in.
  struct VariantCase {
    std::string args;
    int code;
    std::string says;
  };
  const VariantCase variants[] = {
      {"--variant 7312 info", 0, "now holds family E variant 7312"},
      {"info", 0, "capability   0x00001C90, model 7312"},
      {"--variant zz info", 2, "unknown --variant 'zz' of family E, which the state folder " + folder + " remembers"},
      {"--device generic-uac1 info", 1, "now holds device generic-uac1"},
      {"--variant 7312 info", 2, "--variant chooses a chip of a --family; the state folder " + folder +
                                      " remembers device generic-uac1, which has none"},
  };
  for (const VariantCase& c : variants) {
    r = AsUser(xdg, c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_TRUE(Has(r, c.says)) << c.args << "\n" << r.out;
  }
}

// Without an absolute $XDG_STATE_HOME or $HOME there is no user's folder:
// the run is in memory, and says so once.
TEST(HostStateFolder, WithoutAHomeTheRunIsInMemoryAndSaysSo) {
  Folder dir;
  const std::string says = "kt540: no state folder: neither $XDG_STATE_HOME nor $HOME is an absolute path";
  struct Case {
    const char* env;
    const char* args;
  };
  const Case cases[] = {
      {"env -u XDG_STATE_HOME -u HOME", "control set speaker-config 5.1"},
      {"env XDG_STATE_HOME=state HOME=home", "--setting SpeakerConfig=5 info"},
      {"env -u XDG_STATE_HOME -u HOME", "play missing.wav"},
  };
  for (const Case& c : cases) {
    int status = -1;
    const std::string out = testsupport::Shell(
        "cd " + dir.path.string() + " && " + c.env + " " + Kt540Command(c.args, true) + " 2>&1", &status);
    const bool plays = std::string(c.args).rfind("play", 0) == 0;
    EXPECT_EQ(WEXITSTATUS(status), plays ? 2 : 0) << c.args << "\n" << out;
    size_t count = 0;
    for (size_t at = out.find(says); at != std::string::npos; at = out.find(says, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << c.args << "\n" << out;
  }
  EXPECT_TRUE(dir.Names().empty()) << "nothing is made in the working folder";
}

TEST(HostStateFolder, ANewStateFolderIsCreatedWithOneLine) {
  Folder dir;
  const std::string state = dir / "a/b/state";
  RunResult r = Kt540("--state " + state + " control get speaker-config");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("kt540: created the state folder " + state + "\n"), 0u) << r.out;
  EXPECT_TRUE(fs::is_regular_file(state + "/device"));
  r = Kt540("--state " + state + " control get speaker-config");
  EXPECT_EQ(r.out.find("created"), std::string::npos) << r.out;
  ExpectEachRefused({{"--fresh --state " + state + " info", 2, "--fresh runs a machine in memory"}});
}

// What stands at the folder's device file and names no device is as good as
// none: a FIFO is not waited on for a writer, a file of a megabyte is not
// read whole. The run takes the default device, and the folder remembers it
// from then on in a file of its own.
TEST(HostStateFolder, ADeviceFileThatNamesNothingIsAsGoodAsNone) {
  Folder dir;
  const std::string state = dir / "state";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"one line of a megabyte", [](const std::string& path) { std::ofstream(path) << std::string(1 << 20, 'x'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state);
    ASSERT_EQ(Kt540("--state " + state + " --family C info").code, 0);
    fs::remove(state + "/device");
    c.make(state + "/device");
    RunResult r = Kt540("--state " + state + " info");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("family C"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state + "/device")));
    EXPECT_LT(fs::file_size(state + "/device"), 100u);
  }
}

}  // namespace

#endif
