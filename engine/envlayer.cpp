#include "envlayer.h"

namespace {

EnvironmentLayerSlots g_EnvironmentLayer = {};

}  // namespace

VOID RegisterEnvironmentLayer(const EnvironmentLayerSlots* slots) {
  g_EnvironmentLayer = slots != nullptr ? *slots : EnvironmentLayerSlots{};
}

const EnvironmentLayerSlots* GetEnvironmentLayer() { return &g_EnvironmentLayer; }
