// USB request blocks (URBs): what a client driver hands to the bus driver in
// IOCTL_INTERNAL_USB_SUBMIT_URB, and the USBD status codes it gets back.
// Fields that come from the wire are fixed-width; handles, buffers and links
// are native pointers, so the byte sizes below hold for the 32-bit target.
#pragma once

#include "ntdef.h"
#include "usb100.h"

struct _MDL;
typedef struct _MDL* PMDL;

typedef LONG USBD_STATUS;
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// --- USBD status: bits 31..30 say halted (11), error (10), pending (01), success (00).
#define USBD_STATUS_CODE(x) ((USBD_STATUS)(uint32_t)(x))
#define USBD_SUCCESS(s) ((USBD_STATUS)(s) >= 0)
#define USBD_PENDING(s) (((uint32_t)(s) >> 30) == 1)
#define USBD_ERROR(s) ((USBD_STATUS)(s) < 0)
#define USBD_HALTED(s) (((uint32_t)(s) >> 30) == 3)

#define USBD_STATUS_SUCCESS USBD_STATUS_CODE(0x00000000)
#define USBD_STATUS_PENDING USBD_STATUS_CODE(0x40000000)
// Halted: the endpoint stops until the pipe is reset.
#define USBD_STATUS_CRC USBD_STATUS_CODE(0xC0000001)
#define USBD_STATUS_BTSTUFF USBD_STATUS_CODE(0xC0000002)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH USBD_STATUS_CODE(0xC0000003)
#define USBD_STATUS_STALL_PID USBD_STATUS_CODE(0xC0000004)
#define USBD_STATUS_DEV_NOT_RESPONDING USBD_STATUS_CODE(0xC0000005)
#define USBD_STATUS_PID_CHECK_FAILURE USBD_STATUS_CODE(0xC0000006)
#define USBD_STATUS_UNEXPECTED_PID USBD_STATUS_CODE(0xC0000007)
#define USBD_STATUS_DATA_OVERRUN USBD_STATUS_CODE(0xC0000008)
#define USBD_STATUS_DATA_UNDERRUN USBD_STATUS_CODE(0xC0000009)
#define USBD_STATUS_BUFFER_OVERRUN USBD_STATUS_CODE(0xC000000C)
#define USBD_STATUS_BUFFER_UNDERRUN USBD_STATUS_CODE(0xC000000D)
#define USBD_STATUS_NOT_ACCESSED USBD_STATUS_CODE(0xC000000F)
#define USBD_STATUS_FIFO USBD_STATUS_CODE(0xC0000010)
#define USBD_STATUS_ENDPOINT_HALTED USBD_STATUS_CODE(0xC0000030)
// Errors of the software stack.
#define USBD_STATUS_NO_MEMORY USBD_STATUS_CODE(0x80000100)
#define USBD_STATUS_INVALID_URB_FUNCTION USBD_STATUS_CODE(0x80000200)
#define USBD_STATUS_INVALID_PARAMETER USBD_STATUS_CODE(0x80000300)
#define USBD_STATUS_ERROR_BUSY USBD_STATUS_CODE(0x80000400)
#define USBD_STATUS_INVALID_PIPE_HANDLE USBD_STATUS_CODE(0x80000600)
#define USBD_STATUS_NO_BANDWIDTH USBD_STATUS_CODE(0x80000700)
#define USBD_STATUS_INTERNAL_HC_ERROR USBD_STATUS_CODE(0x80000800)
#define USBD_STATUS_ERROR_SHORT_TRANSFER USBD_STATUS_CODE(0x80000900)
#define USBD_STATUS_BAD_START_FRAME USBD_STATUS_CODE(0xC0000A00)
#define USBD_STATUS_ISOCH_REQUEST_FAILED USBD_STATUS_CODE(0xC0000B00)
#define USBD_STATUS_NOT_SUPPORTED USBD_STATUS_CODE(0xC0000E00)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR USBD_STATUS_CODE(0xC0000F00)
#define USBD_STATUS_INSUFFICIENT_RESOURCES USBD_STATUS_CODE(0xC0001000)
#define USBD_STATUS_SET_CONFIG_FAILED USBD_STATUS_CODE(0xC0002000)
#define USBD_STATUS_BUFFER_TOO_SMALL USBD_STATUS_CODE(0xC0003000)
#define USBD_STATUS_INTERFACE_NOT_FOUND USBD_STATUS_CODE(0xC0004000)
#define USBD_STATUS_INAVLID_PIPE_FLAGS USBD_STATUS_CODE(0xC0005000)
#define USBD_STATUS_TIMEOUT USBD_STATUS_CODE(0xC0006000)
#define USBD_STATUS_DEVICE_GONE USBD_STATUS_CODE(0xC0007000)
#define USBD_STATUS_STATUS_NOT_MAPPED USBD_STATUS_CODE(0xC0008000)
#define USBD_STATUS_CANCELED USBD_STATUS_CODE(0xC0010000)
// Per-packet isochronous statuses.
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW USBD_STATUS_CODE(0xC0020000)
#define USBD_STATUS_ISO_TD_ERROR USBD_STATUS_CODE(0xC0030000)
#define USBD_STATUS_ISO_NA_LATE_USBPORT USBD_STATUS_CODE(0xC0040000)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE USBD_STATUS_CODE(0xC0050000)
#define USBD_STATUS_BAD_DESCRIPTOR USBD_STATUS_CODE(0xC0100000)

// --- URB functions ------------------------------------------------------------
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER 0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER 0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT 0x0025
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE 0x0029
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031

// --- Transfer flags -------------------------------------------------------------
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_TRANSFER_DIRECTION(flags) ((flags) & USBD_TRANSFER_DIRECTION_IN)
#define USBD_SHORT_TRANSFER_OK 2
#define USBD_START_ISO_TRANSFER_ASAP 4
#define USBD_DEFAULT_PIPE_TRANSFER 8

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 4096u
// A StartFrame must lie within this many frames of the current one.
#define USBD_ISO_START_FRAME_RANGE 1024
// Full-speed limit on the number of packets in one isochronous URB.
#define USBD_ISO_MAX_PACKETS 255

// --- Pipe and interface information (filled in by the bus on selection) -------------
typedef enum _USBD_PIPE_TYPE {
  UsbdPipeTypeControl,
  UsbdPipeTypeIsochronous,
  UsbdPipeTypeBulk,
  UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

typedef struct _USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;  // out
  UCHAR EndpointAddress;     // out
  UCHAR Interval;            // out
  USBD_PIPE_TYPE PipeType;   // out
  USBD_PIPE_HANDLE PipeHandle;  // out
  ULONG MaximumTransferSize;    // in
  ULONG PipeFlags;              // in
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
  USHORT Length;  // bytes of this record including every Pipes[] entry
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;     // out
  UCHAR SubClass;  // out
  UCHAR Protocol;  // out
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;  // out
  ULONG NumberOfPipes;                    // in: room; out: the interface's endpoints
  USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;        // in
  ULONG Length;        // out for IN transfers
  USBD_STATUS Status;  // out
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// --- URB layouts ------------------------------------------------------------------
struct _URB;

struct _URB_HEADER {
  USHORT Length;  // bytes of the whole function-specific record
  USHORT Function;
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

// Room the host controller driver keeps inside transfer URBs.
struct _URB_HCD_AREA {
  PVOID Reserved8[8];
};

struct _URB_SELECT_INTERFACE {
  struct _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // followed by further Pipes[]
};

struct _URB_SELECT_CONFIGURATION {
  struct _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;          // out
  USBD_INTERFACE_INFORMATION Interface;  // one record per interface, each Length bytes
};

struct _URB_PIPE_REQUEST {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
  struct _URB_HEADER Hdr;
  ULONG FrameNumber;  // out
};

struct _URB_CONTROL_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;  // null with USBD_DEFAULT_PIPE_TRANSFER
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
};

struct _URB_ISOCH_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  ULONG StartFrame;  // in, or out with USBD_START_ISO_TRANSFER_ASAP
  ULONG NumberOfPackets;
  ULONG ErrorCount;  // out
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];  // NumberOfPackets entries
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Index;
  USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved2;
  ULONG Reserved3;
  PVOID Reserved4;
  PMDL Reserved5;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved0;
  USHORT FeatureSelector;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_CONTROL_GET_INTERFACE_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Interface;
  USHORT Reserved2;
};

struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR Reserved1[8];
};

typedef struct _URB {
  union {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_INTERFACE UrbSelectInterface;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    struct _URB_CONTROL_TRANSFER UrbControlTransfer;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
    struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    struct _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
  };
} URB, *PURB;

// Sizes of the variable-length records.
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
  ((USHORT)(sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - sizeof(USBD_PIPE_INFORMATION)))
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
  (sizeof(struct _URB_SELECT_INTERFACE) + sizeof(USBD_PIPE_INFORMATION) * (totalPipes) - sizeof(USBD_PIPE_INFORMATION))
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                          \
  (sizeof(struct _URB_SELECT_CONFIGURATION) +                                                       \
   sizeof(USBD_INTERFACE_INFORMATION) * (totalInterfaces) - sizeof(USBD_INTERFACE_INFORMATION) + \
   sizeof(USBD_PIPE_INFORMATION) * (totalPipes) - sizeof(USBD_PIPE_INFORMATION) * (totalInterfaces))
#define GET_ISO_URB_SIZE(numPackets) \
  (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (numPackets) - sizeof(USBD_ISO_PACKET_DESCRIPTOR))

// The byte sizes the driver's allocations are written against (32-bit target).
#if defined(__i386__)
static_assert(sizeof(struct _URB_HEADER) == 16);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 36);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80);
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 80);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 24);
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 56);
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 76);
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 96);
static_assert(GET_ISO_URB_SIZE(10) == 204);
#endif
