// The main of every test binary: the framework's, with the seam check
// after each test, and a closing list of the tests that skipped and why.
// Where every tool is installed (CI sets KT_TESTS_FAIL_ON_SKIP), a skip is
// a measurement that did not happen, and the binary fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "seamlistener.h"

namespace {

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
