// Internal I/O controls a client driver sends to the USB bus driver
// (IRP_MJ_INTERNAL_DEVICE_CONTROL, device type FILE_DEVICE_USB, METHOD_NEITHER).
#pragma once

#include "ntdef.h"

#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003u      // Argument1: PURB
#define IOCTL_INTERNAL_USB_RESET_PORT 0x00220007u      // no arguments
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS 0x00220013u // Argument1: PULONG

// Bits of the GET_PORT_STATUS word.
#define USBD_PORT_ENABLED 0x00000001u
#define USBD_PORT_CONNECTED 0x00000002u
