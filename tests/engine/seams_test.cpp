// Every test seam of the engine takes null as "the engine's own", and one
// reset puts them all back, so no fake outlives the machine it served.
#include <gtest/gtest.h>

#include <cstring>

#include "engineseams.h"
#include "environmentclasses.h"
#include "machine.h"
#include "outputmodulelist.h"

namespace {

IVoiceControl* NoRenderVoice(RenderVoiceClass) { return nullptr; }

void InstallEmptySeams() {
  const EngineFactorySlots factories = {};
  const EnvironmentLayerSlots environment = {};
  const OutputModuleSlots modules = {};
  const VoiceEchoGraphSlots echo = {};
  RegisterEngineFactories(&factories);
  RegisterEnvironmentLayer(&environment);
  RegisterOutputModules(&modules);
  RegisterVoiceEchoGraph(&echo);
  SetRenderVoiceFactory(NoRenderVoice);
}

template <typename T>
bool Same(const T* a, const T& b) {
  return std::memcmp(a, &b, sizeof(T)) == 0;
}

// Each seam's table against the engine's own.
void ExpectBuiltIns() {
  EXPECT_TRUE(Same(GetEngineFactories(), *GetBuiltInEngineFactories()));
  EXPECT_TRUE(Same(GetEnvironmentLayer(), *GetBuiltInEnvironmentLayer()));
  EXPECT_TRUE(Same(GetOutputModules(), BuiltInOutputModules()));
}

TEST(EngineSeamsTest, NullRestoresEachBuiltIn) {
  InstallEmptySeams();
  RegisterEngineFactories(nullptr);
  RegisterEnvironmentLayer(nullptr);
  RegisterOutputModules(nullptr);
  ExpectBuiltIns();
  kttest::RestoreEngineSeams();
}

TEST(EngineSeamsTest, NoFakeOutlivesItsMachine) {
  {
    plat::Machine first;
    InstallEmptySeams();
    EXPECT_EQ(GetEngineFactories()->NewSoundBuffer, nullptr);
    kttest::RestoreEngineSeams();
    EXPECT_TRUE(first.Shutdown().empty());
  }
  plat::Machine next;
  ExpectBuiltIns();
  EXPECT_TRUE(next.Shutdown().empty());
}

}  // namespace
