// The main of every test binary: the framework's, with the seam check
// after each test, a temporary folder of its own, and a closing list of the
// tests that skipped and why. Where every tool is installed (CI sets
// KT_TESTS_FAIL_ON_SKIP), a skip is a measurement that did not happen, and
// the binary fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

// A skip for what the processor lacks (an instruction set) is no tool that
// an installation could bring: it is listed, and never counted as a failure.
bool ForTheProcessor(const std::string& why) { return why.rfind("the processor ", 0) == 0; }

class SkipReport : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult* result = info.result();
    if (!result->Skipped()) return;
    std::string why;
    for (int i = 0; i < result->total_part_count(); ++i) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (part.skipped() && part.message()) why = part.message();
    }
    skips_.push_back({std::string(info.test_suite_name()) + "." + info.name(), why.empty() ? "(no reason given)" : why});
  }

  // The number of skips that count as failures.
  int Report(bool failOnSkip) const {
    int failures = 0;
    for (const Skip& s : skips_) {
      const bool counted = failOnSkip && !ForTheProcessor(s.why);
      failures += counted;
      std::printf("%s %s: %s\n", counted ? "SKIPPED (a failure here):" : "SKIPPED:", s.name.c_str(), s.why.c_str());
    }
    if (failures)
      std::printf("%d test(s) skipped where every tool is installed (KT_TESTS_FAIL_ON_SKIP): counted as failures\n",
                  failures);
    return failures;
  }

 private:
  struct Skip {
    std::string name, why;
  };
  std::vector<Skip> skips_;
};

}  // namespace

int main(int argc, char** argv) {
  const TemporaryFolder temporaries(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  listeners.Append(new kttest::SeamListener);
  SkipReport* skips = new SkipReport;
  listeners.Append(skips);  // the framework owns it
  int rc = RUN_ALL_TESTS();
  const char* fail = std::getenv("KT_TESTS_FAIL_ON_SKIP");
  if (skips->Report(fail && *fail && std::string(fail) != "0") && rc == 0) rc = 1;
  return rc;
}
