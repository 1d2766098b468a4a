// The main of every test binary: the framework's, with the seam check
// after each test, and a temporary folder of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "seamlistener.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = "kt540-tests-";

// Removes the folders of test binaries that died before removing their own
// (their process id is in the name).
void RemoveDeadBinariesFolders(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, nullptr, 10);
    std::error_code kind;
    if (pid <= 0 || pid == ::getpid() || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH ||
        !fs::is_directory(fs::symlink_status(it->path(), kind)))
      continue;
    fs::remove_all(it->path(), kind);
  }
}

// What the binary's tests leave in the temporary folder goes into one of
// its own, removed at the end: a test's files, the machines' disks of the
// children a death test forks (they die on purpose, before any clean-up),
// the programs a test runs. A death test's child started afresh finds the
// folder in TMPDIR already.
class TemporaryFolder {
 public:
  TemporaryFolder(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
      if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) return;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    RemoveDeadBinariesFolders(base);
    std::string pattern = (base / (kPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return;
    path_ = pattern;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~TemporaryFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  const TemporaryFolder temporaries(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new kttest::SeamListener);
  return RUN_ALL_TESTS();
}
