// The driver's part of the adapter device's extension, the identifiers
// parsed from the hardware ID, and the private device I/O controls.
#pragma once

#include "portcls.h"

struct IAdapterCommon;
struct IMiniportPrivate;
class CNotifyEvent;
class CTickTimer;

// Handler of a private device I/O control: the request's system buffer
// holds `inputLength` bytes in and room for `outputLength` bytes out. A
// request it answers gets its whole output buffer back, so it refuses one
// whose output buffer cannot hold its answer.
typedef NTSTATUS (*PFNDEVICECOMMAND)(PVOID context, PVOID systemBuffer, ULONG inputLength, ULONG outputLength);

#define MAX_SUBDEVICE_PAIRS 5

typedef struct _DEVICE_CONTEXT {
  IAdapterCommon* Adapter;             // counted; null until a start succeeds
  PDEVICE_OBJECT LowerDevice;          // counted object reference, dropped at removal
  PDEVICE_OBJECT PhysicalDevice;       // not referenced
  PPORTWAVECYCLIC Ports[MAX_SUBDEVICE_PAIRS];
  IMiniportPrivate* MiniportPrivate[MAX_SUBDEVICE_PAIRS];
  CNotifyEvent* NotifyEvent;
  CTickTimer* TickTimer;
  PVOID AsioService;
  PFNDEVICECOMMAND AsioCommand;
  PVOID ExtensionContext;
  PFNDEVICECOMMAND ExtensionCall;
  PDEVICE_OBJECT ControlDevice;
  PVOID ExtensionBlock;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

static_assert(sizeof(DEVICE_CONTEXT) == 21 * sizeof(PVOID), "DEVICE_CONTEXT is 21 words");
#if defined(__i386__)
static_assert(sizeof(DEVICE_CONTEXT) == 84, "DEVICE_CONTEXT is 84 bytes on the 32-bit target");
#endif

// 340 bytes on the 32-bit target.
#define ADAPTER_EXTENSION_SIZE (PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DEVICE_CONTEXT))

inline PDEVICE_CONTEXT GetDeviceContext(PDEVICE_OBJECT deviceObject) {
  return reinterpret_cast<PDEVICE_CONTEXT>(static_cast<PUCHAR>(deviceObject->DeviceExtension) +
                                           PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

typedef struct _DeviceIds {
  USHORT VendorId;
  USHORT ProductId;
  ULONG SubsystemId;
} DeviceIds, *PDeviceIds;

// Private device I/O controls: device type 0x22, METHOD_BUFFERED, FILE_ANY_ACCESS.
#define IOCTL_EXTENSION_CALL 0x222080u
#define IOCTL_ASIO_COMMAND 0x222084u
#define IOCTL_REGISTER_NOTIFY_EVENT 0x222140u
#define IOCTL_UNREGISTER_NOTIFY_EVENT 0x222144u
