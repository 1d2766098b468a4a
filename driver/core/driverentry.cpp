// DriverEntry, AddDevice and the two dispatch routines the driver takes over
// from PortCls: device I/O control and Plug and Play.
#include "dspcore.h"
#include "notifyevent.h"
#include "oscode.h"
#include "startup.h"
#include "ticktimer.h"

#define MAX_SUBDEVICES 5

namespace {
PDRIVER_UNLOAD g_PortClassUnload;

// The signal kit's allocation hooks point into this module once an encoder
// has set them; they go back to the kit's own before the module is gone, so
// the next driver loaded into the system does not call into freed code.
VOID DriverUnload(PDRIVER_OBJECT driverObject) {
  DspSetMemoryHooks(nullptr, nullptr);
  if (g_PortClassUnload) g_PortClassUnload(driverObject);
}
}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
  if (NT_SUCCESS(status)) {
    g_PortClassUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = DriverUnload;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  }
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  PDEVICE_OBJECT lowerDevice = IoGetAttachedDeviceReference(physicalDeviceObject);
  NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, MAX_SUBDEVICES,
                                       static_cast<ULONG>(ADAPTER_EXTENSION_SIZE));
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(lowerDevice);
    return status;
  }
  PDEVICE_OBJECT functionalDevice = IoGetAttachedDeviceReference(physicalDeviceObject);
  PDEVICE_CONTEXT context = GetDeviceContext(functionalDevice);
  context->PhysicalDevice = physicalDeviceObject;
  context->Adapter = nullptr;
  context->LowerDevice = lowerDevice;
  for (IMiniportPrivate*& entry : context->MiniportPrivate) entry = nullptr;
  context->ControlDevice = nullptr;
  context->ExtensionBlock = nullptr;
  ObDereferenceObject(functionalDevice);
  return status;
}

namespace {

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost = IO_NO_INCREMENT) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, boost);
  return status;
}

// A handled request gives back its whole output buffer. The bytes of it
// that the input did not fill are cleared first, so whatever the handler
// leaves unwritten goes back as zeros, never as what the buffer held before.
NTSTATUS RunDeviceCommand(PIRP irp, PFNDEVICECOMMAND handler, PVOID handlerContext, ULONG inputLength,
                          ULONG outputLength) {
  if (!handler) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  if (buffer && outputLength > inputLength) {
    RtlZeroMemory(static_cast<PUCHAR>(buffer) + inputLength, outputLength - inputLength);
  }
  NTSTATUS status = handler(handlerContext, buffer, inputLength, outputLength);
  return Complete(irp, status, NT_SUCCESS(status) ? outputLength : 0);
}

}  // namespace

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PDEVICE_CONTEXT context = GetDeviceContext(deviceObject);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  NTSTATUS status = STATUS_INVALID_PARAMETER;

  switch (code) {
    case IOCTL_EXTENSION_CALL:
      return RunDeviceCommand(irp, context->ExtensionCall, context->ExtensionContext, inputLength, outputLength);
    case IOCTL_ASIO_COMMAND:
      return RunDeviceCommand(irp, context->AsioCommand, context->AsioService, inputLength, outputLength);
    case IOCTL_REGISTER_NOTIFY_EVENT:
      if (inputLength >= sizeof(ULONG) && context->NotifyEvent) status = context->NotifyEvent->RegisterNotifyEvent(irp);
      return Complete(irp, status, 0);
    case IOCTL_UNREGISTER_NOTIFY_EVENT:
      if (context->NotifyEvent) status = context->NotifyEvent->UnregisterNotifyEvent(irp);
      return Complete(irp, status, 0);
    default:
      break;
  }

  if (context->Adapter) {
    status = context->Adapter->DispatchIrp(deviceObject, irp);
    if (status == STATUS_INVALID_DEVICE_REQUEST) return Complete(irp, status, 0, IO_SOUND_INCREMENT);
    if (NT_SUCCESS(status)) return status;
  }
  return PcDispatchIrp(deviceObject, irp);
}

// The last handle of a file object is closing: a notify event it registered
// goes with it. PortCls then does its own clean-up of the handle.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PDEVICE_CONTEXT context = GetDeviceContext(deviceObject);
  if (context->NotifyEvent) context->NotifyEvent->ReleaseForFile(IoGetCurrentIrpStackLocation(irp)->FileObject);
  return PcDispatchIrp(deviceObject, irp);
}

namespace {

VOID ReleaseDeviceObjects(PDEVICE_CONTEXT context) {
  for (ULONG i = 0; i < MAX_SUBDEVICE_PAIRS; ++i) {
    if (context->Ports[i]) context->Ports[i]->Release();
    context->Ports[i] = nullptr;
    if (context->MiniportPrivate[i]) context->MiniportPrivate[i]->Release();
    context->MiniportPrivate[i] = nullptr;
  }
  if (context->Adapter) context->Adapter->Release();
  context->Adapter = nullptr;
  delete context->NotifyEvent;
  context->NotifyEvent = nullptr;
  if (context->AsioService) g_StartupFactories.DestroyAsioService(context->AsioService);
  context->AsioService = nullptr;
  context->AsioCommand = nullptr;
  if (context->ExtensionBlock) ExFreePool(context->ExtensionBlock);
  context->ExtensionBlock = nullptr;
}

VOID PowerDownMiniports(PDEVICE_CONTEXT context) {
  for (IMiniportPrivate* miniportPrivate : context->MiniportPrivate) {
    if (!miniportPrivate) continue;
    PPOWERNOTIFY powerNotify = nullptr;
    if (NT_SUCCESS(miniportPrivate->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID*>(&powerNotify))) &&
        powerNotify) {
      POWER_STATE state;
      state.DeviceState = PowerDeviceD3;
      powerNotify->PowerChangeNotify(state);
      powerNotify->Release();
    }
    miniportPrivate->WaitIdle();
  }
}

}  // namespace

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PDEVICE_CONTEXT context = GetDeviceContext(deviceObject);

  if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    ReleaseDeviceObjects(context);
    // PortCls deletes the device object, and the context with it. The tick
    // timer outlives the port's shutting of the pins: a running stream
    // unregisters from it when it stops.
    PDEVICE_OBJECT controlDevice = context->ControlDevice;
    PDEVICE_OBJECT lowerDevice = context->LowerDevice;
    CTickTimer* tickTimer = context->TickTimer;
    context->TickTimer = nullptr;
    NTSTATUS status = PcDispatchIrp(deviceObject, irp);
    delete tickTimer;
    if (NT_SUCCESS(status)) {
      if (controlDevice) IoDeleteDevice(controlDevice);
      if (lowerDevice) ObDereferenceObject(lowerDevice);
    }
    return status;
  }
  if (stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL && GetOsTraits().PowerDownOnSurpriseRemoval) PowerDownMiniports(context);
  return PcDispatchIrp(deviceObject, irp);
}
