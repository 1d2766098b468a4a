// Descriptor walking of the USBD library. Every read is checked against the
// bounds the caller gave (or the configuration's wTotalLength), because the
// bytes come from the device.
#include "usbdlib.h"

namespace {

bool Matches(LONG want, UCHAR have) { return want == -1 || want == (LONG)have; }

}  // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType) {
  if (!DescriptorBuffer || !StartPosition) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(DescriptorBuffer);
  const uintptr_t end = base + TotalLength;
  uintptr_t p = reinterpret_cast<uintptr_t>(StartPosition);
  if (p < base || p >= end) return nullptr;
  while (end - p >= sizeof(USB_COMMON_DESCRIPTOR)) {
    auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
    // A length that cannot even hold the header, or runs past the end, breaks
    // the chain: nothing after it can be located reliably.
    if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || d->bLength > end - p) return nullptr;
    if (DescriptorType == -1 || d->bDescriptorType == (UCHAR)DescriptorType) return d;
    p += d->bLength;
  }
  return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol) {
  if (!ConfigurationDescriptor) return nullptr;
  const ULONG total = ConfigurationDescriptor->wTotalLength;
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return nullptr;
  PVOID p = StartPosition ? StartPosition : ConfigurationDescriptor;
  for (;;) {
    PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(ConfigurationDescriptor, total, p, USB_INTERFACE_DESCRIPTOR_TYPE);
    if (!d) return nullptr;
    if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
      if (Matches(InterfaceNumber, i->bInterfaceNumber) && Matches(AlternateSetting, i->bAlternateSetting) &&
          Matches(InterfaceClass, i->bInterfaceClass) && Matches(InterfaceSubClass, i->bInterfaceSubClass) &&
          Matches(InterfaceProtocol, i->bInterfaceProtocol))
        return i;
    }
    p = reinterpret_cast<PUCHAR>(d) + d->bLength;
  }
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting) {
  return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, InterfaceNumber,
                                             AlternateSetting, -1, -1, -1);
}
