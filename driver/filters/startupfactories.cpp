// The factories of the objects a start creates.
#include "adaptercommon.h"
#include "asioservice.h"
#include "pairfactories.h"
#include "startup.h"

const StartupFactories g_BuiltInFactories = {CreateAdapterCommonObject, CreateMiniportAA, CreateMiniportAB, DeleteAsioService};
StartupFactories g_StartupFactories = {CreateAdapterCommonObject, CreateMiniportAA, CreateMiniportAB, DeleteAsioService};
plat::TestSeam<StartupFactories> g_StartupFactorySeam("StartupFactories", g_StartupFactories, g_BuiltInFactories);
