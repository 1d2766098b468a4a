// The USB driver interface: URBs, descriptors and the internal I/O controls.
#pragma once

#include "usb.h"
#include "usb100.h"
#include "usbioctl.h"
