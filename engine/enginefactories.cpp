#include "enginefactories.h"

#include <cstring>

namespace {
EngineFactorySlots g_Factories = {};
}  // namespace

VOID RegisterEngineFactories(const EngineFactorySlots* slots) {
  if (slots == nullptr) {
    std::memset(&g_Factories, 0, sizeof(g_Factories));
  } else {
    g_Factories = *slots;
  }
}

const EngineFactorySlots* GetEngineFactories() { return &g_Factories; }
