// USBD_CreateConfigurationRequestEx: the SELECT_CONFIGURATION URB for a list
// of interfaces, laid out as the bus driver reads it (one interface record
// after the other, each with room for its endpoints' pipes).
#include <cstring>

#include "ex.h"
#include "usbdlib.h"

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (!ConfigurationDescriptor || !InterfaceList || !InterfaceList[0].InterfaceDescriptor) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(ConfigurationDescriptor);
  const uintptr_t end = base + ConfigurationDescriptor->wTotalLength;
  size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
    // The descriptor must lie inside the configuration it claims to belong to.
    const uintptr_t d = reinterpret_cast<uintptr_t>(e->InterfaceDescriptor);
    if (d < base || d + sizeof(USB_INTERFACE_DESCRIPTOR) > end) return nullptr;
    size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
    if (size > 0xFFFF) return nullptr;  // the header's Length is 16 bits
  }
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, USBD_POOL_TAG));
  if (!urb) return nullptr;
  std::memset(urb, 0, size);
  urb->UrbHeader.Length = USHORT(size);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
  auto* info = &urb->UrbSelectConfiguration.Interface;
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
    const PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
    info->Length = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
    info->InterfaceNumber = d->bInterfaceNumber;
    info->AlternateSetting = d->bAlternateSetting;
    info->NumberOfPipes = d->bNumEndpoints;
    for (ULONG i = 0; i < d->bNumEndpoints; ++i) info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    e->Interface = info;
    info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
  }
  return urb;
}
