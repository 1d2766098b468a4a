// The engine's test seams put back to the engine's own classes in one call,
// so a test that installed fakes leaves the next machine the built-ins.
#pragma once

#include "enginefactories.h"
#include "envlayer.h"
#include "multiratebus.h"
#include "outputmodules.h"
#include "voiceecho.h"

namespace kttest {

inline void RestoreEngineSeams() {
  RegisterEngineFactories(nullptr);
  RegisterEnvironmentLayer(nullptr);
  RegisterOutputModules(nullptr);
  RegisterVoiceEchoGraph(nullptr);
  SetRenderVoiceFactory(nullptr);
}

}  // namespace kttest
