// Factories of the start-up objects that are not part of this build yet. A
// start that reaches one reports it and fails with STATUS_NOT_IMPLEMENTED.
#include "startup.h"

namespace {

NTSTATUS MissingAdapterObject(PUNKNOWN* unknown) {
  *unknown = nullptr;
  DbgPrint("StartDevice: the adapter object is not part of this build\n");
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS MissingMainMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
  *unknown = nullptr;
  DbgPrint("StartDevice: the main miniport is not part of this build\n");
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS MissingSecondMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
  *unknown = nullptr;
  DbgPrint("StartDevice: the second pair's miniport is not part of this build\n");
  return STATUS_NOT_IMPLEMENTED;
}

VOID NoAsioService(PVOID) {}

}  // namespace

const StartupFactories g_BuiltInFactories = {MissingAdapterObject, MissingMainMiniport, MissingSecondMiniport, NoAsioService};
StartupFactories g_StartupFactories = {MissingAdapterObject, MissingMainMiniport, MissingSecondMiniport, NoAsioService};
