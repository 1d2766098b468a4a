// Every test seam of the driver and its load-wide OS code cache: an install
// ends with its restorer, null is the driver's own, and the runner fails a
// test that leaves one installed.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "captureengine.h"
#include "chipfamily.h"
#include "micmonitorentries.h"
#include "miniportfactories.h"
#include "oscode.h"
#include "seamcheck.h"
#include "startup.h"

namespace {

struct DriverSeam {
  const char* name;
  const plat::TestSeamBase* seam;
  std::function<void()> checkInstalls;
  std::function<void()> checkRunner;
};

template <typename Slots>
DriverSeam Row(const char* name, plat::TestSeam<Slots>& seam) {
  return {name, &seam, [&seam] { kttest::ExpectInstallsEndWithTheirRestorers(seam); },
          [&seam] { kttest::ExpectTheRunnerCatchesALeftInstall(seam); }};
}

std::vector<DriverSeam> DriverSeams() {
  return {Row("MiniportFactories", g_MiniportFactorySeam), Row("MicMonitorEntries", g_MicMonitorEntrySeam),
          Row("CaptureEngineServices", g_CaptureEngineServiceSeam), Row("FamilyFactories", g_FamilyFactorySeam),
          Row("StartupFactories", g_StartupFactorySeam), Row("OsCodeCache", g_OsCodeCacheSeam)};
}

TEST(DriverSeams, EachGoesByItsNameAndStartsAtTheBuiltIn) {
  for (const DriverSeam& row : DriverSeams()) {
    EXPECT_STREQ(row.seam->Name(), row.name);
    EXPECT_TRUE(row.seam->IsBuiltIn()) << row.name;
  }
}

TEST(DriverSeams, AnInstallEndsWithItsRestorer) {
  for (const DriverSeam& row : DriverSeams()) row.checkInstalls();
}

TEST(DriverSeams, TheRunnerFailsATestThatLeavesOneInstalled) {
  for (const DriverSeam& row : DriverSeams()) row.checkRunner();
}

}  // namespace
