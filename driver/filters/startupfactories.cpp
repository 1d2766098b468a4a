// The factories of the objects a start creates.
#include "adaptercommon.h"
#include "asioservice.h"
#include "pairfactories.h"
#include "startup.h"

constexpr StartupFactories g_BuiltInFactories = {CreateAdapterCommonObject, CreateMiniportAA, CreateMiniportAB,
                                                 DeleteAsioService};
// Constant-initialised from the built-in table, so it is in place before any
// start reads it.
constinit StartupFactories g_StartupFactories = g_BuiltInFactories;
plat::TestSeam<StartupFactories> g_StartupFactorySeam("StartupFactories", g_StartupFactories, g_BuiltInFactories);
