// Driver entry, AddDevice, device start with its filter pairs, the hardware-ID
// parse, and the device-control and Plug and Play dispatch routines the
// driver takes over from PortCls.
#pragma once

#include "adapterif.h"
#include "devicecontext.h"
#include "testseam.h"

#if defined(__GNUC__)
#define KT_DRIVER_EXPORT __attribute__((visibility("default")))
#else
#define KT_DRIVER_EXPORT
#endif

extern "C" KT_DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);
NTSTATUS ParseHardwareId(PDEVICE_OBJECT deviceObject, PDeviceIds deviceIds);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp);

typedef NTSTATUS (*PFNCREATEADAPTEROBJECT)(PUNKNOWN* unknown);
typedef NTSTATUS (*PFNCREATEMINIPORT)(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                      POOL_TYPE poolType);
typedef VOID (*PFNDESTROYSERVICE)(PVOID service);

// STATUS_INSUFFICIENT_RESOURCES for a null out place, else the adapter
// object's factory; the object comes back with one reference.
NTSTATUS CreateAdapterCommon(PUNKNOWN* unknown);

NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFGUID portClassId,
                          PFNCREATEMINIPORT miniportFactory, PUNKNOWN existingMiniport, PUNKNOWN unknownAdapter,
                          PUNKNOWN* outPort, PUNKNOWN* outMiniport);
NTSTATUS InstallFilterPairAA(PDEVICE_OBJECT deviceObject, PIRP irp, IAdapterCommon* adapter);
NTSTATUS InstallFilterPairAB(PDEVICE_OBJECT deviceObject, PIRP irp, IAdapterCommon* adapter);

// The factories of the objects a start creates. The built-in table is
// defined with the filters (startupfactories.cpp), the one layer that sees
// the adapter and both miniports; the start sees only this record. Tests
// put their own in.
struct StartupFactories {
  PFNCREATEADAPTEROBJECT CreateAdapterObject;
  PFNCREATEMINIPORT CreateMiniportAA;
  PFNCREATEMINIPORT CreateMiniportAB;
  PFNDESTROYSERVICE DestroyAsioService;  // removal's clean-up of the ASIO service
};
extern StartupFactories g_StartupFactories;
extern const StartupFactories g_BuiltInFactories;
extern plat::TestSeam<StartupFactories> g_StartupFactorySeam;

// The steps of StartDevice that can fail it, as the debug output names them
// ("StartDevice: step 9 (adapter Init) failed with status 0xC000009A").
enum StartStep : ULONG {
  StartStepTickTimer = 6,
  StartStepCreateAdapter = 7,
  StartStepAdapterInterface = 8,
  StartStepAdapterInit = 9,
  StartStepFamilyInfo = 10,
  StartStepFilterPairAA = 12,
  StartStepFilterPairAB = 13,
};
PCSTR StartStepName(ULONG step);
