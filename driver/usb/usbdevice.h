// The USB side of the adapter object: the IUsbDevice toolkit that the device
// families, the control nodes and the streaming objects use, its pooled URB
// and IRP entries, and the family interface the adapter drives.
#pragma once

#include "adapterif.h"
#include "usbdlib.h"
#include "usbioctl.h"

// A device whose descriptors do not hold together.
#ifndef STATUS_DEVICE_DATA_ERROR
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#endif

inline constexpr GUID IID_IUsbDevice = {0xFFFB012F, 0xB26B, 0x425F, {0x83, 0xB3, 0x1E, 0x34, 0xA0, 0xB2, 0xEA, 0x25}};
inline constexpr GUID IID_IDeviceFamily = {0xE6E24FD9, 0x4AC0, 0x4303, {0xBB, 0xBD, 0x24, 0x78, 0x18, 0x98, 0x18, 0x67}};

// Pool tags of the adapter and its pool entries.
inline constexpr ULONG kAdapterTag = MakeTag("PcCr");
inline constexpr ULONG kIrpEntryTag = MakeTag("IRP ");
inline constexpr ULONG kUrbEntryTag = MakeTag("URB ");

inline constexpr ULONG kUsbPoolEntries = 10;
// The pooled URB block: room for any control request.
inline constexpr ULONG kUrbBlockSize = sizeof(URB);
// Pipes a select-interface URB of the streaming objects has room for.
inline constexpr ULONG kSelectInterfaceMaxPipes = 2;
inline constexpr ULONG kStreamMaxTransferSize = 192000;

struct UrbEntry {
  PURB Urb;
  UCHAR Data[4];  // transfer buffer of short control requests
  UrbEntry* Next;
};

struct IrpEntry {
  PIRP Irp;
  KEVENT Event;
  IrpEntry* Next;
};

struct IDeviceFamily : IUnknown {
  STDMETHOD(Init)(PDEVICE_OBJECT deviceObject, PDeviceIds deviceIds) PURE;
  STDMETHOD(OpenDmaChannel)(DmaChannelRequest* request, IVirtualDmaStream** channel) PURE;
  STDMETHOD_(VOID, ReservedOperation)(ULONG value) PURE;
  STDMETHOD(SetNonAudioMode)(BOOLEAN nonAudio, ULONG reason) PURE;
  STDMETHOD(SetMuteLed)(BOOLEAN mute) PURE;
  STDMETHOD(DispatchIrp)(PDEVICE_OBJECT deviceObject, PIRP irp) PURE;
  STDMETHOD(BuildControls)() PURE;
  STDMETHOD(RestoreRegisters)() PURE;
  STDMETHOD(CreateStreams)() PURE;
  STDMETHOD(NotifyStreams)(DEVICE_POWER_STATE state) PURE;
};

struct IUsbDevice : IUnknown {
  STDMETHOD_(PUSB_CONFIGURATION_DESCRIPTOR, GetConfigurationDescriptor)() PURE;
  STDMETHOD_(UrbEntry*, TakeUrb)() PURE;
  STDMETHOD(ReturnUrb)(UrbEntry* entry) PURE;
  STDMETHOD_(IrpEntry*, TakeIrp)() PURE;
  STDMETHOD(ReturnIrp)(IrpEntry* entry) PURE;
  STDMETHOD(SetConnected)(UCHAR connected) PURE;
  STDMETHOD(CallLowerDriver)(PIRP irp) PURE;
  STDMETHOD(CallUsbd)(PURB urb) PURE;
  // Refuses (STATUS_INVALID_PARAMETER) an interface with more endpoints than
  // `urbLength` holds or than kSelectInterfaceMaxPipes.
  STDMETHOD(BuildSelectInterfaceUrb)(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG urbLength, PURB urb) PURE;
  STDMETHOD(BuildResetPipeUrb)(PUSBD_PIPE_INFORMATION pipe, PURB urb) PURE;
  STDMETHOD(BuildAbortPipeUrb)(PUSBD_PIPE_INFORMATION pipe, PURB urb) PURE;
  STDMETHOD(SubmitPipeRequestAsync)(PURB pipeRequest) PURE;
  STDMETHOD_(UCHAR, GetStackSize)() PURE;
  STDMETHOD_(IDeviceFamily*, GetDeviceFamily)() PURE;
};
