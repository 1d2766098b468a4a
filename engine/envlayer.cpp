#include "envlayer.h"

#include "environmentclasses.h"

namespace {

EnvironmentLayerSlots g_EnvironmentLayer = {};
BOOLEAN g_bRegistered = FALSE;

}  // namespace

VOID RegisterEnvironmentLayer(const EnvironmentLayerSlots* slots) {
  g_bRegistered = slots != nullptr ? TRUE : FALSE;
  g_EnvironmentLayer = slots != nullptr ? *slots : EnvironmentLayerSlots{};
}

const EnvironmentLayerSlots* GetEnvironmentLayer() {
  return g_bRegistered ? &g_EnvironmentLayer : GetBuiltInEnvironmentLayer();
}
