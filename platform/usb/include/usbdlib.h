// The USBD library a client driver links against: descriptor parsing,
// the select-configuration request builder and the URB builder macros.
#pragma once

#include "usbdi.h"

typedef struct _USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;  // out: the interface's record inside the URB
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// Pool tag of the URBs USBD_CreateConfigurationRequestEx allocates.
#define USBD_POOL_TAG MakeTag("USBD")

// Finds the next descriptor of `DescriptorType` (-1: any) at or after
// `StartPosition` inside [DescriptorBuffer, DescriptorBuffer + TotalLength).
// Walks the bLength chain and stops at a zero bLength or one running past the
// end, so it never reads outside the buffer.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// Finds the first interface descriptor at or after `StartPosition` that matches
// every criterion that is not -1. Bounded by the configuration's wTotalLength
// (a wTotalLength below 9 finds nothing); an interface descriptor shorter than
// 9 bytes is never returned.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting);

// Builds a SELECT_CONFIGURATION URB for the interfaces of `InterfaceList`
// (terminated by a null InterfaceDescriptor) from non-paged pool; each entry's
// Interface points at its record inside the URB. Free it with ExFreePool.
// Null when the list is empty, an interface descriptor lies outside the
// configuration, or the pool is exhausted.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// --- URB builders ---------------------------------------------------------------------

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                          \
  do {                                                                                                        \
    (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                      \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                               \
    (urb)->UrbControlDescriptorRequest.TransferBufferLength = (ULONG)(transferBufferLength);                  \
    (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                               \
    (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                     \
    (urb)->UrbControlDescriptorRequest.DescriptorType = (UCHAR)(descriptorType);                              \
    (urb)->UrbControlDescriptorRequest.Index = (UCHAR)(descriptorIndex);                                      \
    (urb)->UrbControlDescriptorRequest.LanguageId = (USHORT)(languageId);                                     \
    (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                      \
  } while (0)

#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link)          \
  do {                                                                                             \
    (urb)->UrbHeader.Function = (USHORT)(op);                                                      \
    (urb)->UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);              \
    (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);                       \
    (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);                     \
    (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);                           \
    (urb)->UrbControlGetStatusRequest.Index = (USHORT)(index);                                     \
    (urb)->UrbControlGetStatusRequest.UrbLink = (link);                                            \
  } while (0)

#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)                  \
  do {                                                                                 \
    (urb)->UrbHeader.Function = (USHORT)(op);                                          \
    (urb)->UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_FEATURE_REQUEST);     \
    (urb)->UrbControlFeatureRequest.FeatureSelector = (USHORT)(featureSelector);       \
    (urb)->UrbControlFeatureRequest.Index = (USHORT)(index);                           \
    (urb)->UrbControlFeatureRequest.UrbLink = (link);                                  \
  } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)          \
  do {                                                                                    \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                        \
    (urb)->UrbHeader.Length = (USHORT)(length);                                           \
    (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor);    \
  } while (0)

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting) \
  do {                                                                                                   \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                                           \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                          \
    (urb)->UrbSelectInterface.Interface.AlternateSetting = (UCHAR)(alternateSetting);                   \
    (urb)->UrbSelectInterface.Interface.InterfaceNumber = (UCHAR)(interfaceNumber);                     \
    (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                              \
  } while (0)

// `cmd` is one of the URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_* codes.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index, \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)       \
  do {                                                                                              \
    (urb)->UrbHeader.Function = (USHORT)(cmd);                                                      \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                     \
    (urb)->UrbControlVendorClassRequest.TransferBufferLength = (ULONG)(transferBufferLength);       \
    (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                    \
    (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                          \
    (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (UCHAR)(reservedBits);            \
    (urb)->UrbControlVendorClassRequest.Request = (UCHAR)(request);                                 \
    (urb)->UrbControlVendorClassRequest.Value = (USHORT)(value);                                    \
    (urb)->UrbControlVendorClassRequest.Index = (USHORT)(index);                                    \
    (urb)->UrbControlVendorClassRequest.TransferFlags = (ULONG)(transferFlags);                     \
    (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                           \
  } while (0)

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link)                 \
  do {                                                                                                     \
    (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                   \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                            \
    (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                           \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (ULONG)(transferBufferLength);                \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                             \
    (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                   \
    (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (ULONG)(transferFlags);                              \
    (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                    \
  } while (0)
