// The kt540 command line as a user meets it: exit codes and one-line errors.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

struct RunResult {
  int code;
  std::string out;  // stdout and stderr together
};

RunResult Kt540(const std::string& args) {
  std::string cmd = std::string(KT540_BIN) + " " + args + " 2>&1";
  RunResult r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int Lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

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
      {"info", 0, "cpus        2"},
      {"--os 98 info", 0, "os          98"},
      {"--os beos info", 2, "unknown --os 'beos'"},
      {"--cpu x87 info", 0, "cpu variant: x87"},
      {"--cpu z80 info", 2, "unknown --cpu"},
      {"--device nope info", 2, "unknown --device 'nope'"},
      {"--device generic-uac1 --family A info", 2, "give one"},
      {"--skew-ppm 1e9 info", 2, "--skew-ppm needs an integer"},
      {"--unplug-at -5 info", 2, "--unplug-at needs"},
      {"--family E info", 0, "detected family E"},
      {"--family A --variant zz info", 2, "unknown --variant 'zz' of family A"},
      {"--family Q info", 2, "unknown --family 'Q'"},
      {"--device generic-uac1 --variant FD info", 2, "--variant chooses a chip"},
      {"--seed 7 info", 0, "seed        7"},
      {"--seed x info", 2, "--seed needs a non-negative integer"},
      {"--seed", 2, "--seed needs a value"},
      {"--frobnicate info", 2, "unknown option '--frobnicate'"},
      {"dance", 2, "unknown command 'dance'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = Kt540(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.contains), std::string::npos) << r.out;
    if (c.code != 0) {
      EXPECT_EQ(Lines(r.out), 1) << r.out;
    }
  }
}

TEST(HostCli, NoCommandPrintsUsageAndFails) {
  RunResult r = Kt540("");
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
  ASSERT_EQ(Kt540("--state " + dir + " info").code, 0);
  std::string first = ReadFile(reg);
  const std::string seeded = "\"RoomSize\"=hex:01,00,00,00";
  ASSERT_NE(first.find(seeded), std::string::npos) << first;

  std::string changed = first;
  changed.replace(changed.find(seeded), seeded.size(), "\"RoomSize\"=hex:05,00,00,00");
  FILE* f = fopen(reg.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(changed.data(), 1, changed.size(), f);
  fclose(f);

  ASSERT_EQ(Kt540("--state " + dir + " info").code, 0);
  std::string second = ReadFile(reg);
  EXPECT_NE(second.find("\"RoomSize\"=hex:05,00,00,00"), std::string::npos) << second;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
