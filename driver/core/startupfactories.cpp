// The factories of the objects a start creates. Those whose objects are not
// part of this build yet report it and fail with STATUS_NOT_IMPLEMENTED.
#include "adaptercommon.h"
#include "asioservice.h"
#include "miniportaa.h"
#include "startup.h"

namespace {

NTSTATUS MissingSecondMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
  *unknown = nullptr;
  DbgPrint("StartDevice: the second pair's miniport is not part of this build\n");
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace

const StartupFactories g_BuiltInFactories = {CreateAdapterCommonObject, CreateMiniportAA, MissingSecondMiniport, DeleteAsioService};
StartupFactories g_StartupFactories = {CreateAdapterCommonObject, CreateMiniportAA, MissingSecondMiniport, DeleteAsioService};
