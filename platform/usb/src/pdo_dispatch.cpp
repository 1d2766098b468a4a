// The dispatch routines of the bus's physical device objects: internal
// device controls (URBs, port status and reset), Plug and Play, power.
#include "bus_impl.h"

namespace plat::usb {

NTSTATUS Bus::Impl::SubmitUrb(Port& port, PIRP irp, PURB urb) {
  if (!urb) {
    Complete(irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  const USHORT fn = urb->UrbHeader.Function;
  if (fn == URB_FUNCTION_ISOCH_TRANSFER) {
    if (urb->UrbHeader.Length < sizeof(_URB_ISOCH_TRANSFER) - sizeof(USBD_ISO_PACKET_DESCRIPTOR))
      return FailNow(port, irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    return SubmitIso(port, irp, urb);
  }
  if (urb->UrbHeader.Length < HeaderSizeFor(fn)) return FailNow(port, irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
  switch (fn) {
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      urb->UrbGetCurrentFrameNumber.FrameNumber = ULONG(Frame());
      urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
      Complete(irp, STATUS_SUCCESS);
      return STATUS_SUCCESS;
    case URB_FUNCTION_ABORT_PIPE: {
      if (!port.connected) return FailNow(port, irp, urb, USBD_STATUS_DEVICE_GONE, 0);
      Pipe* pipe = FindPipe(port, urb->UrbPipeRequest.PipeHandle);
      if (!pipe) return FailNow(port, irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, 0);
      Advance(port, Frame());
      FailPipe(port, *pipe, USBD_STATUS_CANCELED);
      pipe->hasNext = false;
      if (pcap.IsOpen())
        pcap.IrpInfo(PcapRecord(port, ++nextId, fn, pipe->endpoint, true, USBD_STATUS_SUCCESS));
      urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
      Complete(irp, STATUS_SUCCESS);
      return STATUS_SUCCESS;
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return FailNow(port, irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, 0);  // no such pipes on these devices
    default:
      if (!IsControlUrb(fn)) return FailNow(port, irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, 0);
      return SubmitControl(port, irp, urb);
  }
}

NTSTATUS Bus::Impl::ResetPort(Port& port, PIRP irp) {
  if (!port.connected) {
    Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  Advance(port, Frame());
  for (auto& p : port.pipes) {
    FailPipe(port, *p, USBD_STATUS_CANCELED);
    p->halted = false;
    p->hasNext = false;
  }
  port.enabled = true;
  port.model->OnBusReset();
  Complete(irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS Bus::Impl::InternalDeviceControl(Port& port, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (auto f = port.portIoctlFaults.find(code); f != port.portIoctlFaults.end() && f->second.second > 0) {
    if (f->second.second != kForever) --f->second.second;
    Complete(irp, f->second.first);
    return f->second.first;
  }
  switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
      return SubmitUrb(port, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
      auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
      if (!status) {
        Complete(irp, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
      }
      *status = (port.connected ? USBD_PORT_CONNECTED : 0) | (port.connected && port.enabled ? USBD_PORT_ENABLED : 0);
      Complete(irp, STATUS_SUCCESS);
      return STATUS_SUCCESS;
    }
    case IOCTL_INTERNAL_USB_RESET_PORT: return ResetPort(port, irp);
    default: Complete(irp, STATUS_INVALID_DEVICE_REQUEST); return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NTSTATUS Bus::Impl::DispatchInternal(PDEVICE_OBJECT pdo, PIRP irp) {
  Impl& bus = *BusFor(pdo);
  ContextNameScope name("usb bus: internal device control");
  NTSTATUS status;
  {
    Guard g(bus);
    status = bus.InternalDeviceControl(*PortFor(pdo), irp);
  }
  return status;
}

VOID Bus::Impl::CancelRoutine(PDEVICE_OBJECT pdo, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Impl& bus = *BusFor(pdo);
  Guard g(bus);
  Port& port = *PortFor(pdo);
  if (IsoUrb* u = bus.IsoUrbOf(irp)) {
    bus.Advance(port, bus.Frame());
    bus.FinishIso(port, u, USBD_STATUS_CANCELED, true);
  } else if (auto c = bus.ctlByIrp.find(irp); c != bus.ctlByIrp.end()) {
    bus.FinishControl(port, c->second, USBD_STATUS_CANCELED, true);
  }
}

NTSTATUS Bus::Impl::CompleteWith(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS Bus::Impl::DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  Impl& bus = *BusFor(pdo);
  Port& port = *PortFor(pdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      bool connected;
      {
        std::lock_guard<MachineMutex> l(bus.mu);
        connected = port.connected;
      }
      return CompleteWith(irp, connected ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (caps) {
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        caps->UniqueID = 0;
        caps->Address = ULONG(port.number);
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
        caps->DeviceWake = PowerDeviceUnspecified;
        caps->SystemWake = PowerSystemUnspecified;
      }
      return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
      {
        Guard g(bus);
        port.removed = true;
        for (auto& p : port.pipes) bus.FailPipe(port, *p, USBD_STATUS_CANCELED);
      }
      return CompleteWith(irp, STATUS_SUCCESS);
    }
    default: {
      const NTSTATUS s = irp->IoStatus.Status;  // not handled: the status stays as it came
      IofCompleteRequest(irp, IO_NO_INCREMENT);
      return s;
    }
  }
}

NTSTATUS Bus::Impl::DispatchPower(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    status = STATUS_SUCCESS;
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
      PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
  }
  PoStartNextPowerIrp(irp);
  return CompleteWith(irp, status);
}

NTSTATUS Bus::Impl::DispatchOther(PDEVICE_OBJECT, PIRP irp) {
  const NTSTATUS s = irp->IoStatus.Status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return s;
}

}  // namespace plat::usb
