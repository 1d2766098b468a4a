// Every test seam of the engine: an install ends with its restorer, null is
// the engine's own, and the runner fails a test that leaves one installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "enginefactories.h"
#include "envlayer.h"
#include "multiratebus.h"
#include "outputmodules.h"
#include "seamcheck.h"
#include "voiceecho.h"

namespace {

// The slot type is erased here: both checks are closures, so seams with different Slots fit in one
// vector.
struct EngineSeam {
  const char* name;
  const plat::TestSeamBase* seam;
  std::function<void()> checkInstalls;
  std::function<void()> checkRunner;
};

template <typename Slots>
EngineSeam Row(const char* name, plat::TestSeam<Slots>& seam) {
  // Both closures hold the seam by reference, so it must outlive the row; the rows below pass
  // globals.
  return {name, &seam, [&seam] { kttest::ExpectInstallsEndWithTheirRestorers(seam); },
          [&seam] { kttest::ExpectTheRunnerCatchesALeftInstall(seam); }};
}

// All three tests walk these rows, so a seam without a row gets no install or runner check.
std::vector<EngineSeam> EngineSeams() {
  return {Row("EngineFactories", g_EngineFactorySeam), Row("EnvironmentLayer", g_EnvironmentLayerSeam),
          Row("OutputModules", g_OutputModuleSeam), Row("VoiceEchoGraph", g_VoiceEchoGraphSeam),
          Row("RenderVoice", g_RenderVoiceSeam)};
}

TEST(EngineSeams, EachIsListedForTheRunnerByItsName) {
  std::vector<const plat::TestSeamBase*> listed;
  // The lambda captures nothing; the vector reaches it through the void pointer, and the cast must
  // name exactly the type of `listed`.
  plat::ForEachTestSeam(
      [](plat::TestSeamBase& seam, void* out) { static_cast<std::vector<const plat::TestSeamBase*>*>(out)->push_back(&seam); },
      &listed);
  for (const EngineSeam& row : EngineSeams()) {
    EXPECT_STREQ(row.seam->Name(), row.name);
    // The match is by address, so another seam with the same name would not satisfy it.
    EXPECT_NE(std::find(listed.begin(), listed.end(), row.seam), listed.end()) << row.name;
  }
}

TEST(EngineSeams, AnInstallEndsWithItsRestorer) {
  for (const EngineSeam& row : EngineSeams()) row.checkInstalls();
}

TEST(EngineSeams, TheRunnerFailsATestThatLeavesOneInstalled) {
  for (const EngineSeam& row : EngineSeams()) row.checkRunner();
}

}  // namespace
