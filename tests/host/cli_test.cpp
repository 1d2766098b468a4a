// The kt540 command line as a user meets it: exit codes and one-line errors.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>

#include "host_rig.h"
#include "shell.h"

namespace {

struct CliResult {
  int code;
  std::string out;  // stdout and stderr together
};

CliResult CliKt540(const std::string& args) {
  std::string cmd = hostrig::Kt540Command(args) + " 2>&1";
  int status = -1;
  CliResult r{-1, testsupport::Shell(cmd, &status)};
  r.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int Lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

#ifdef KT540_GEN_BIN
// The signal generator keeps the same exit codes: 0 done, 1 a run that
// failed, 2 a bad command line (not the parser library's own numbers).
TEST(HostCli, TheSignalGeneratorsExitCodes) {
  const std::string dir = (std::filesystem::temp_directory_path() / ("kt540-gen-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  struct Case {
    std::string args;
    int code;
    const char* contains;
  };
  const Case cases[] = {
      {"--seconds 0.1 " + dir + "/ok.wav", 0, ""},
      {"--version", 0, "kt540-gen-signal "},
      {"--help", 0, "OUT"},
      {"", 2, "OUT is required"},
      {"--rate 1 " + dir + "/x.wav", 2, "rate must be 44100 or 48000 Hz, not 1"},
      {"--pattern wobble " + dir + "/x.wav", 2, "--pattern"},
      {"--bogus " + dir + "/x.wav", 2, "--bogus"},
      {"--seconds 0.1 " + dir + "/no/such/folder.wav", 1, "cannot write"},
  };
  for (const Case& c : cases) {
    int status = -1;
    const std::string out = testsupport::Shell(std::string(KT540_GEN_BIN) + " " + c.args + " 2>&1", &status);
    EXPECT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.contains), std::string::npos) << c.args << "\n" << out;
  }
  std::filesystem::remove_all(dir);
}
#endif

TEST(HostCli, ExitCodesAndErrors) {
  struct Case {
    const char* args;
    int code;
    const char* contains;
  };
  const Case cases[] = {
      {"--help", 0, "usage: kt540"},
      {"help", 0, "commands:"},
      {"version", 0, "kt540 "},
      {"--version", 0, "kt540 "},
      {"--version info", 2, "--version is an option of its own, not of 'info'"},
      {"play --seconds 3 x.wav", 2, "'play' has no option --seconds (--seconds is an option of record)"},
      {"--example info", 2, "'info' has no option --example (--example is an option of scene)"},
      {"--fresh --state x info", 2, "--fresh runs a machine in memory; --state keeps one in a folder"},
      // A Settings value the driver never read is most likely misspelt.
      {"--setting SpeakerConfg=7 info", 2, "--setting SpeakerConfg: the driver never reads it (did you mean SpeakerConfig?); nothing was run"},
      {"--setting Frobnicate=1 info", 2, "--setting Frobnicate: the driver never reads it; nothing was run"},
      // A test seam's index past its rows would run as the nearest row.
      {"--setting TestRoomVirtualizer=3 info", 2, "--setting TestRoomVirtualizer takes a room virtualiser preset, 0, 1 or 2, not 3"},
      {"--setting TestRoomEnvironment=26 play x.wav", 2, "--setting TestRoomEnvironment takes an environment index from 0 to 25, not 26"},
      {"--setting TestRoomVirtualizer=2 --setting TestRoomEnvironment=25 info", 0, "driver start: status 0x00000000 (started)"},
      // A run that fails is 1, and says why.
      {"--device generic-uac1 info", 1, "the driver did not start the device (STATUS_UNSUCCESSFUL"},
      {"--device generic-uac1 info", 1, "generic-uac1 is none of them"},
      {"info", 0, "cpus        2"},
      // Well-known pin categories and names read as words, not GUIDs.
      {"info", 0, "category line connector, name line in"},
      {"info", 0, "category speaker, name volume control"},
      {"info", 0, "category analog connector, name stereo mix"},
      {"info", 0, "category S/PDIF interface, name S/PDIF in"},
      // The control panel's values in words and the mixer's node controls.
      {"info", 0, "speakers             listener mode 3d, speaker configuration stereo"},
      {"info", 0, "node=13,name='master-volume' ; type=DB,access=rw,values=2,range=-46.5..0 dB step 0.25 : values=0,0"},
      {"info", 0, "node=11,name='capture-source' ; type=ENUMERATED"},
      {"--os 98 info", 0, "os          98"},
      {"--os beos info", 2, "unknown --os 'beos'"},
      {"--cpu x87 info", 0, "cpu variant: x87"},
      {"--cpu z80 info", 2, "unknown --cpu"},
      {"--device nope info", 2, "unknown --device 'nope'"},
      {"--device generic-uac1 --family A info", 2, "give one"},
      {"--skew-ppm 1e9 info", 2, "--skew-ppm needs an integer"},
      {"--unplug-at -5 info", 2, "--unplug-at needs"},
      {"--family E info", 0, "chip family  E"},
      {"--family A --variant FD info", 0, "capability   0x46440216, model 534 (0x0216), suffix FD"},
      {"--family B --variant 0212 info", 0, "chip family  B"},
      {"--family A --variant zz info", 2, "unknown --variant 'zz' of family A"},
      {"--family Q info", 2, "unknown --family 'Q'"},
      {"--device generic-uac1 --variant FD info", 2, "--variant chooses a chip"},
      {"--seed 7 info", 0, "seed        7"},
      {"--seed x info", 2, "--seed needs a non-negative integer"},
      {"--seed", 2, "--seed needs a value"},
      {"--frobnicate info", 2, "unknown option '--frobnicate'"},
      {"dance", 2, "unknown command 'dance'"},
      // Empty values and extra operands are refused, not taken as the default.
      {"--family '' info", 2, "--family needs a value, not an empty one"},
      {"--os '' info", 2, "--os needs a value, not an empty one"},
      {"--cpu '' info", 2, "--cpu needs a value, not an empty one"},
      {"--device '' info", 2, "--device needs a value, not an empty one"},
      {"--state '' info", 2, "--state needs a value, not an empty one"},
      {"info extra", 2, "'info' takes no arguments, not 'extra'"},
      {"version 2", 2, "'version' takes no arguments"},
      {"info version", 2, "'info' takes no arguments, not 'version'"},
      // Each command has its own help and takes the common options after it too.
      {"info --help", 0, "usage: kt540 info"},
      {"help nosuch", 2, "help takes a command (info, play, record, scene, devices, control, version), not 'nosuch'"},
      // control's operands, which it reads itself, in its usage and examples.
      {"control --help", 0, "usage: kt540 control [options] [get ITEM | set ITEM VALUE...]\n"},
      {"control --help", 0, "  kt540 control get ITEM         one item: NAME, numid=N or N; id=N: each item of property N\n"},
      {"control --help", 0, "  kt540 control set ITEM VALUE...\n"},
      {"version -h", 0, "usage: kt540 version"},
      {"info --seed 7 --os 98", 0, "os          98"},
      {"info --seed", 2, "option --seed needs a value"},
      {"info --frobnicate", 2, "unknown option '--frobnicate'"},
      {"--bad-registry maybe info", 2, "--bad-registry needs 'stop' or 'continue', not 'maybe'"},
      {"--state-wait -1 info", 2, "--state-wait needs seconds from 0 to 3600"},
      // --unplug-at has a stated maximum, far below any overflow.
      {"--unplug-at 86400000 info", 0, "plugged in"},
      {"--unplug-at 86400001 info", 2, "--unplug-at needs milliseconds from 0 to 86400000"},
      {"--unplug-at 922337204 info", 2, "--unplug-at needs milliseconds"},
      {"--unplug-at 9223372036854775807 info", 2, "--unplug-at needs milliseconds"},
      // Not-a-number compares false with every bound: refused as what it is.
      {"play x.wav --volume nan", 2, "--volume needs decibels from -100 to 0, not 'nan'"},
      {"play x.wav --volume -nan", 2, "--volume needs decibels"},
      {"play x.wav --pan nan", 2, "--pan needs a number from -1 (left) to 1 (right), not 'nan'"},
      {"record --raw-channel 1 --seconds nan --out x.wav", 2, "--seconds needs a number of seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CliResult r = CliKt540(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.contains), std::string::npos) << r.out;
    if (c.code == 2) {
      EXPECT_EQ(Lines(r.out), 1) << r.out;
    }
  }
}

// `kt540 help COMMAND` is `kt540 COMMAND --help`, word for word.
TEST(HostCli, HelpOfACommandIsItsOwnHelp) {
  for (const char* command : {"info", "play", "record", "scene", "devices", "control", "version"}) {
    SCOPED_TRACE(command);
    const CliResult asked = CliKt540(std::string("help ") + command);
    const CliResult own = CliKt540(std::string(command) + " --help");
    EXPECT_EQ(asked.code, 0) << asked.out;
    EXPECT_EQ(asked.out, own.out);
    EXPECT_NE(asked.out.find(std::string("usage: kt540 ") + command), std::string::npos) << asked.out;
  }
}

// Paths the host cannot use give one line and exit 2, never an abort.
TEST(HostCli, BadPathsAreOneLineErrors) {
  const std::string dir = testing::TempDir() + "kt540-paths-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/plain";
  fclose(fopen(file.c_str(), "wb"));
  struct Case {
    std::string args;
    const char* contains;
  };
  const Case cases[] = {
      {"--usb-log " + dir + "/missing/log.pcap info", "no folder"},
      {"--usb-log " + dir + " info", "is a folder"},
      {"--state " + file + " info", "not a folder"},
      {"--state /dev/null info", "not a folder"},
      {"--state " + dir + "/" + std::string(300, 'x') + " info", "name too long"},
      {"--state " + file + "/sub info", "cannot create the folder"},
      {"--state /proc/self info", "symbolic link"},
      {"--usb-log " + dir + "/state/root/WINDOWS/system32/usb.pcap info", "is in the machine's system folder WINDOWS"},
  };
  std::filesystem::create_directories(dir + "/state/root/WINDOWS/system32");
  fclose(fopen((dir + "/state/lock").c_str(), "wb"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CliResult r = CliKt540(c.args);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find(c.contains), std::string::npos) << r.out;
    EXPECT_EQ(Lines(r.out), 1) << r.out;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A link in the state folder never makes the host write outside it: at the
// disk root, at the INI file or at the registry file's temporary name.
TEST(HostCli, LinksInTheStateFolderAreNotFollowed) {
  const std::string base = testing::TempDir() + "kt540-links-" + std::to_string(getpid());
  struct Case {
    const char* name;
    const char* link;    // below the state folder
    const char* target;  // below base/outside (a folder when it ends in '/')
  };
  const Case cases[] = {
      {"DiskRoot", "root", "disk/"},
      {"IniFile", "root/WINDOWS/KT540.ini", "victim.ini"},
      {"RegistryTemporary", "registry.reg.tmp", "victim.reg"},
      {"RegistryFile", "registry.reg", "victim.reg"},
      // Deeper in the disk: each of its folders, not only the first.
      {"WindowsFolder", "root/WINDOWS", "windows/"},
      {"System32Folder", "root/WINDOWS/system32", "system32/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    const std::string state = base + "/state";
    const std::string outside = base + "/outside";
    std::filesystem::create_directories(state + "/root/WINDOWS");
    std::filesystem::create_directories(outside);
    std::string target = outside + "/" + c.target;
    if (target.back() == '/') std::filesystem::create_directories(target);
    std::filesystem::remove_all(state + "/" + c.link, ec);
    std::filesystem::create_symlink(target, state + "/" + c.link);
    CliResult r = CliKt540("--state " + state + " info");
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(Lines(r.out), 1) << r.out;
    // Anything but the link's own target, file or folder.
    const std::string linked = target.back() == '/' ? target.substr(0, target.size() - 1) : target;
    size_t written = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(outside); it != std::filesystem::end(it); ++it)
      written += it->path().string() == linked ? 0 : 1;
    EXPECT_EQ(written, 0u) << "a file or folder appeared outside the state folder";
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

// Beside the links, hard links: a second name in the state folder for a
// file outside it. The temporaries the state folder's files are written
// under are made afresh, so the run goes on and the outside file keeps what
// it had.
TEST(HostCli, HardLinksInTheStateFolderAreNotWrittenThrough) {
  const std::string base = testing::TempDir() + "kt540-hardlinks-" + std::to_string(getpid());
  struct Case {
    const char* link;  // in the state folder
    const char* args;  // after --state, a run that writes that file
  };
  const Case cases[] = {
      {"registry.reg.tmp", "control set speaker-config 5.1"},
      // The device the folder remembers, written when another one is played.
      {"device.tmp", "--family B info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    const std::string state = base + "/state", victim = base + "/victim";
    ASSERT_EQ(CliKt540("--state " + state + " info").code, 0);
    { std::ofstream(victim) << "the user's own file\n"; }
    std::filesystem::create_hard_link(victim, state + "/" + c.link, ec);
    if (ec) GTEST_SKIP() << "no hard link in " << base << ": " << ec.message();
    CliResult r = CliKt540("--state " + state + " " + c.args);
    EXPECT_EQ(r.code, 0) << r.out;
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own file\n");
    EXPECT_EQ(std::filesystem::hard_link_count(victim), 1u);
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

TEST(HostCli, NoCommandPrintsUsageAndFails) {
  CliResult r = CliKt540("");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("usage: kt540"), std::string::npos);
}

}  // namespace

namespace {

std::string ReadFile(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
    fclose(f);
  }
  return text;
}

// Settings live in the state folder's registry file: the first run seeds them
// from the INI file, a later run keeps what is stored instead of seeding again.
TEST(HostCli, SettingsPersistAcrossRuns) {
  std::string dir = testing::TempDir() + "kt540-state-" + std::to_string(getpid());
  std::string reg = dir + "/registry.reg";
  ASSERT_EQ(CliKt540("--state " + dir + " info").code, 0);
  std::string first = ReadFile(reg);
  const std::string seeded = "\"RoomSize\"=hex:01,00,00,00";
  ASSERT_NE(first.find(seeded), std::string::npos) << first;

  std::string changed = first;
  changed.replace(changed.find(seeded), seeded.size(), "\"RoomSize\"=hex:05,00,00,00");
  FILE* f = fopen(reg.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(changed.data(), 1, changed.size(), f);
  fclose(f);

  ASSERT_EQ(CliKt540("--state " + dir + " info").code, 0);
  std::string second = ReadFile(reg);
  EXPECT_NE(second.find("\"RoomSize\"=hex:05,00,00,00"), std::string::npos) << second;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

namespace {

// A registry file that cannot be loaded is set aside, with one line saying
// where; the run stops, or with --bad-registry continue goes on and saves a
// fresh file. It never silently blocks the next save.
TEST(HostCli, AnUnreadableRegistryFileIsSetAside) {
  const std::string dir = testing::TempDir() + "kt540-badreg-" + std::to_string(getpid());
  const std::string reg = dir + "/registry.reg";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  const std::string bad = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Broken\n";
  std::ofstream(reg, std::ios::binary) << bad;

  CliResult stop = CliKt540("--state " + dir + " info");
  EXPECT_EQ(stop.code, 2) << stop.out;
  EXPECT_EQ(Lines(stop.out), 1) << stop.out;
  EXPECT_NE(stop.out.find("line 2: section without closing ']'; set aside as " + reg + ".bad"), std::string::npos)
      << stop.out;
  EXPECT_EQ(ReadFile(reg + ".bad"), bad);

  std::ofstream(reg, std::ios::binary) << bad;
  CliResult go = CliKt540("--state " + dir + " --bad-registry continue info");
  EXPECT_EQ(go.code, 0) << go.out;
  EXPECT_NE(go.out.find("set aside as " + reg + ".bad2; going on with empty settings"), std::string::npos) << go.out;
  EXPECT_NE(ReadFile(reg).find("\"RoomSize\"=hex:01,00,00,00"), std::string::npos) << "the fresh settings were not saved";
  EXPECT_EQ(CliKt540("--state " + dir + " info").code, 0);
  std::filesystem::remove_all(dir, ec);
}

// One run at a time per state folder: a busy folder is refused with exit 1
// (a run that failed) by every command when the run may not wait, and runs
// started together take turns, so none loses its save.
TEST(HostCli, RunsOnOneStateFolderTakeTurns) {
  const std::string dir = testing::TempDir() + "kt540-lock-" + std::to_string(getpid());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  {
    const int fd = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    for (const std::string& command : {std::string("info"), std::string("control"), "record " + dir + "/r.wav --seconds 0.1",
                                      "record " + dir + "/r.wav --seconds 0.1 --asio"}) {
      CliResult r = CliKt540("--state " + dir + " --state-wait 0 " + command);
      EXPECT_EQ(r.code, 1) << command << "\n" << r.out;
      EXPECT_EQ(Lines(r.out), 1) << command << "\n" << r.out;
      EXPECT_NE(r.out.find("in use by another run"), std::string::npos) << command << "\n" << r.out;
    }
    ::close(fd);
  }
  std::vector<FILE*> runs;
  for (int i = 0; i < 7; ++i)
    runs.push_back(popen((std::string(KT540_BIN) + " --state " + dir + " info 2>&1").c_str(), "r"));
  for (FILE* p : runs) {
    ASSERT_NE(p, nullptr);
    const std::string out = testsupport::ReadAll(p);
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out.find("not saved"), std::string::npos) << out;
  }
  EXPECT_NE(ReadFile(dir + "/registry.reg").find("\"IniVersion\""), std::string::npos);
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

namespace {

// A "Driver" value that names anything but an instance key of the device's
// class is not followed: the run says so, and no Settings land in the class
// key, its parent or deeper keys.
TEST(HostCli, ADriverValueOutsideAnInstanceKeyIsRefused) {
  const std::string dir = testing::TempDir() + "kt540-driverkey-" + std::to_string(getpid());
  const std::string reg = dir + "/registry.reg";
  const std::string classKey =
      "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}";
  const std::string own = "\"Driver\"=\"{4d36e96c-e325-11ce-bfc1-08002be10318}\\\\0000\"";
  const char* values[] = {"{4d36e96c-e325-11ce-bfc1-08002be10318}", "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\\\",
                          "", "{4d36e96c-e325-11ce-bfc1-08002be10318}\\\\0000\\\\Settings",
                          "{4d36e97d-e325-11ce-bfc1-08002be10318}\\\\0000"};
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ASSERT_EQ(CliKt540("--state " + dir + " info").code, 0);
  const std::string first = ReadFile(reg);
  const size_t at = first.find(own);
  ASSERT_NE(at, std::string::npos) << first;
  // Only the instance key's Settings subkey exists under the class.
  ASSERT_NE(first.find("[" + classKey + "\\0000\\Settings]"), std::string::npos);
  bool firstCase = true;
  for (const char* value : values) {
    SCOPED_TRACE(value);
    std::string text = first;
    text.replace(at, own.size(), std::string("\"Driver\"=\"") + value + "\"");
    std::ofstream(reg, std::ios::binary) << text;

    CliResult r = CliKt540("--state " + dir + " info");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("\"Driver\" value"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("does not name a driver key of class"), std::string::npos) << r.out;
    const std::string after = ReadFile(reg);
    EXPECT_EQ(after.find("[" + classKey + "\\Settings]"), std::string::npos) << after;
    EXPECT_EQ(after.find("\\Control\\Class\\Settings]"), std::string::npos) << after;
    EXPECT_EQ(after.find("\\0000\\Settings\\Settings]"), std::string::npos) << after;
    // The device now has a key of its own again; the next run is clean.
    if (firstCase) EXPECT_EQ(CliKt540("--state " + dir + " info").code, 0);
    firstCase = false;
  }
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
