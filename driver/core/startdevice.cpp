// StartDevice and the installation of the filter pairs.
#include "iniimport.h"
#include "notifyevent.h"
#include "oscode.h"
#include "startup.h"
#include "ticktimer.h"


PCSTR StartStepName(ULONG step) {
  switch (step) {
    case StartStepTickTimer: return "CTickTimer";
    case StartStepCreateAdapter: return "CreateAdapterCommon";
    case StartStepAdapterInterface: return "IAdapterCommon";
    case StartStepAdapterInit: return "adapter Init";
    case StartStepFamilyInfo: return "IDeviceFamilyInfo";
    case StartStepFilterPairAA: return "InstallFilterPairAA";
    case StartStepFilterPairAB: return "InstallFilterPairAB";
    default: return "?";
  }
}

NTSTATUS CreateAdapterCommon(PUNKNOWN* unknown) {
  if (!unknown) return STATUS_INSUFFICIENT_RESOURCES;
  return g_StartupFactories.CreateAdapterObject(unknown);
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
  DeviceIds ids;
  RtlZeroMemory(&ids, sizeof(ids));
  ParseHardwareId(deviceObject, &ids);
  ImportIniSettings(deviceObject, &ids);
  // Cached for the rest of this driver load; the trace shows which system
  // the load took itself to run on.
  DbgPrint("StartDevice: OS code %d\n", int(GetOsCode()));

  PDEVICE_CONTEXT context = GetDeviceContext(deviceObject);
  context->NotifyEvent = nullptr;
  context->TickTimer = nullptr;

  PUNKNOWN unknownAdapter = nullptr;
  IAdapterCommon* adapter = nullptr;
  IDeviceFamilyInfo* familyInfo = nullptr;
  ULONG step = StartStepTickTimer;
  NTSTATUS status;

  // A missing notify event does not fail the start; its I/O controls then
  // answer STATUS_INVALID_PARAMETER.
  context->NotifyEvent = CNotifyEvent::Create();
  context->TickTimer = CTickTimer::Create();
  status = context->TickTimer ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) {
    step = StartStepCreateAdapter;
    status = CreateAdapterCommon(&unknownAdapter);
  }
  if (NT_SUCCESS(status)) {
    step = StartStepAdapterInterface;
    status = unknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
  }
  if (NT_SUCCESS(status)) {
    step = StartStepAdapterInit;
    status = adapter->Init(resourceList, deviceObject, &ids);
  }
  if (NT_SUCCESS(status)) {
    step = StartStepFamilyInfo;
    status = adapter->QueryInterface(IID_IDeviceFamilyInfo, reinterpret_cast<PVOID*>(&familyInfo));
  }
  ULONG pairCount = 1;
  if (NT_SUCCESS(status)) {
    // The identity the control panel will read, traced once the family has
    // built its controls (the capability word comes from its variant).
    ULONG info[3] = {};
    if (NT_SUCCESS(adapter->GetDeviceInfo(info)))
      DbgPrint("StartDevice: device %04X:%04X, capability 0x%08X\n", info[0] & 0xFFFF, info[0] >> 16, info[2]);
    familyInfo->GetFilterPairCount(&pairCount);
    step = StartStepFilterPairAA;
    status = InstallFilterPairAA(deviceObject, irp, adapter);
  }
  if (NT_SUCCESS(status) && pairCount == 2) {
    step = StartStepFilterPairAB;
    status = InstallFilterPairAB(deviceObject, irp, adapter);
  }
  if (NT_SUCCESS(status)) PcRegisterAdapterPowerManagement(adapter, deviceObject);

  if (NT_SUCCESS(status)) {
    adapter->AddRef();
    context->Adapter = adapter;
    DbgPrint("StartDevice: started with %u filter pair(s)\n", pairCount == 2 ? 2u : 1u);
  } else {
    DbgPrint("StartDevice: step %u (%s) failed with status 0x%08X\n", step, StartStepName(step),
             static_cast<ULONG>(status));
    delete context->NotifyEvent;
    context->NotifyEvent = nullptr;
    delete context->TickTimer;
    context->TickTimer = nullptr;
  }
  if (familyInfo) familyInfo->Release();
  if (adapter) adapter->Release();
  if (unknownAdapter) unknownAdapter->Release();
  return status;
}

NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFGUID portClassId,
                          PFNCREATEMINIPORT miniportFactory, PUNKNOWN existingMiniport, PUNKNOWN unknownAdapter,
                          PUNKNOWN* outPort, PUNKNOWN* outMiniport) {
  if (outPort) *outPort = nullptr;
  if (outMiniport) *outMiniport = nullptr;

  PPORT port = nullptr;
  PUNKNOWN miniport = nullptr;
  NTSTATUS status = PcNewPort(&port, portClassId);
  if (NT_SUCCESS(status)) {
    if (existingMiniport) {
      existingMiniport->AddRef();
      miniport = existingMiniport;
    } else if (miniportFactory) {
      status = miniportFactory(&miniport, IID_IUnknown, nullptr, NonPagedPool);
      if (!NT_SUCCESS(status)) miniport = nullptr;
    } else {
      status = STATUS_INVALID_PARAMETER;
    }
  } else {
    port = nullptr;
  }
  if (NT_SUCCESS(status)) status = port->Init(deviceObject, irp, miniport, unknownAdapter, nullptr);
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(deviceObject, name, port);

  if (NT_SUCCESS(status)) {
    if (outMiniport) miniport->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(outMiniport));
    if (outPort) port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(outPort));
  }
  if (miniport) miniport->Release();
  if (port) port->Release();
  return status;
}

namespace {

struct FilterPairPlan {
  ULONG index;
  PCWSTR topologyName;
  PCWSTR waveName;
  PFNCREATEMINIPORT StartupFactories::*factory;
  bool checkFirstConnection;  // pair AB registers topology -> wave without the -1 test
};

constexpr FilterPairPlan kPairAA = {0, u"AA_Topology", u"AA_Wave", &StartupFactories::CreateMiniportAA, true};
constexpr FilterPairPlan kPairAB = {1, u"AB_Topology", u"AB_Wave", &StartupFactories::CreateMiniportAB, false};

NTSTATUS InstallFilterPair(PDEVICE_OBJECT deviceObject, PIRP irp, IAdapterCommon* adapter,
                           const FilterPairPlan& plan) {
  PUNKNOWN topologyPort = nullptr;
  PUNKNOWN wavePort = nullptr;
  PUNKNOWN miniport = nullptr;
  PUNKNOWN miniportAgain = nullptr;

  NTSTATUS status = InstallSubdevice(deviceObject, irp, plan.topologyName, CLSID_PortTopology,
                                     g_StartupFactories.*plan.factory, nullptr, adapter, &topologyPort, &miniport);
  if (NT_SUCCESS(status)) {
    status = InstallSubdevice(deviceObject, irp, plan.waveName, CLSID_PortWaveCyclic, nullptr, miniport, adapter,
                              &wavePort, &miniportAgain);
  }
  if (NT_SUCCESS(status)) {
    IMiniportPrivate* miniportPrivate = nullptr;
    LONG w1 = -1, w2 = -1, w3 = -1, t1 = -1, t2 = -1, t3 = -1;
    if (NT_SUCCESS(miniport->QueryInterface(IID_IMiniportPrivate, reinterpret_cast<PVOID*>(&miniportPrivate)))) {
      miniportPrivate->GetConnectionPins(&w1, &w2, &w3, &t1, &t2, &t3);
    }
    PPORTWAVECYCLIC waveInterface = nullptr;
    wavePort->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(&waveInterface));
    PDEVICE_CONTEXT context = GetDeviceContext(deviceObject);
    context->Ports[plan.index] = waveInterface;
    context->MiniportPrivate[plan.index] = miniportPrivate;

    IDeviceFamilyInfo* familyInfo = nullptr;
    status = adapter->QueryInterface(IID_IDeviceFamilyInfo, reinterpret_cast<PVOID*>(&familyInfo));
    if (familyInfo) familyInfo->RegisterJackProperties(plan.index);

    if (!plan.checkFirstConnection || (t2 != -1 && w2 != -1)) {
      PcRegisterPhysicalConnection(deviceObject, topologyPort, static_cast<ULONG>(t2), wavePort,
                                   static_cast<ULONG>(w2));
    }
    PcRegisterPhysicalConnection(deviceObject, wavePort, static_cast<ULONG>(w1), topologyPort,
                                 static_cast<ULONG>(t1));
    if (w3 != -1 && t3 != -1) {
      PcRegisterPhysicalConnection(deviceObject, wavePort, static_cast<ULONG>(w3), topologyPort,
                                   static_cast<ULONG>(t3));
    }
    if (familyInfo) familyInfo->Release();
  }
  if (topologyPort) topologyPort->Release();
  if (wavePort) wavePort->Release();
  if (miniport) miniport->Release();
  if (miniportAgain) miniportAgain->Release();
  return status;
}

}  // namespace

NTSTATUS InstallFilterPairAA(PDEVICE_OBJECT deviceObject, PIRP irp, IAdapterCommon* adapter) {
  return InstallFilterPair(deviceObject, irp, adapter, kPairAA);
}

NTSTATUS InstallFilterPairAB(PDEVICE_OBJECT deviceObject, PIRP irp, IAdapterCommon* adapter) {
  return InstallFilterPair(deviceObject, irp, adapter, kPairAB);
}
