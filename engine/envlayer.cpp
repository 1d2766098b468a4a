#include "envlayer.h"

#include "environmentclasses.h"

namespace {

// The built-in table is constant-initialised, so it is in place before this
// copy of it is made.
EnvironmentLayerSlots g_EnvironmentLayer = *GetBuiltInEnvironmentLayer();

}  // namespace

plat::TestSeam<EnvironmentLayerSlots> g_EnvironmentLayerSeam("EnvironmentLayer", g_EnvironmentLayer,
                                                             *GetBuiltInEnvironmentLayer());

const EnvironmentLayerSlots* GetEnvironmentLayer() { return &g_EnvironmentLayer; }
