// Input: a flags byte (bit 0: string 0x32 follows, bit 1: string 0x50
// follows, bit 2: an 18-byte device descriptor follows), each string as a
// length byte and that many bytes, then the configuration descriptor. A
// lower device answers the adapter's requests from these bytes; Init and the
// capability probe must end cleanly whatever they are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adaptercommon.h"
#include "io.h"
#include "machine.h"
#include "objects.h"

namespace {

// Kept in a global because a dispatch routine gets only the device and the IRP. The two flags tell
// an absent string, whose request fails, from a present but empty one, whose request succeeds with
// zero bytes.
struct Input {
  std::vector<uint8_t> device, config, string32, string50;
  bool has32 = false, has50 = false;
};
Input g_Input;

const uint8_t kDevice[18] = {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x5A, 0x2E, 0x17, 0x00, 0x00, 0x01, 1, 2, 0, 1};

// The status is returned from the parameter because the IRP must not be touched once
// IoCompleteRequest has been called.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Copies no more than the caller's buffer holds and writes the copied count back as the transfer
// length: 18 bytes into an 8-byte buffer gives 8, into a 64-byte buffer gives 18. An empty vector
// gives success with length 0.
NTSTATUS Answer(PURB urb, const std::vector<uint8_t>& bytes) {
  auto& r = urb->UrbControlDescriptorRequest;
  ULONG n = r.TransferBufferLength < bytes.size() ? r.TransferBufferLength : ULONG(bytes.size());
  if (n) std::memcpy(r.TransferBuffer, bytes.data(), n);
  r.TransferBufferLength = n;
  return STATUS_SUCCESS;
}

// Installed for every major function, so anything but the two internal USB controls is completed
// here as not supported. Each path completes the IRP exactly once, before returning.
NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) return Complete(irp, STATUS_NOT_SUPPORTED);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
    *static_cast<PULONG>(stack->Parameters.Others.Argument1) = USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
    return Complete(irp, STATUS_SUCCESS);
  }
  if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) return Complete(irp, STATUS_NOT_SUPPORTED);
  PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      switch (urb->UrbControlDescriptorRequest.DescriptorType) {
        case USB_DEVICE_DESCRIPTOR_TYPE: return Complete(irp, Answer(urb, g_Input.device));
        case USB_CONFIGURATION_DESCRIPTOR_TYPE: return Complete(irp, Answer(urb, g_Input.config));
        case USB_STRING_DESCRIPTOR_TYPE:
          if (urb->UrbControlDescriptorRequest.Index == 0x32 && g_Input.has32)
            return Complete(irp, Answer(urb, g_Input.string32));
          if (urb->UrbControlDescriptorRequest.Index == 0x50 && g_Input.has50)
            return Complete(irp, Answer(urb, g_Input.string50));
          return Complete(irp, STATUS_UNSUCCESSFUL);
        default: return Complete(irp, STATUS_UNSUCCESSFUL);
      }
    case URB_FUNCTION_SELECT_CONFIGURATION:
      urb->UrbSelectConfiguration.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(1);
      return Complete(irp, STATUS_SUCCESS);
    case URB_FUNCTION_VENDOR_OTHER: {
      auto& r = urb->UrbControlVendorClassRequest;
      // The fill depends only on the request, so a run repeats exactly. memset keeps the low byte:
      // Index 0x0120 and Value 0x0003 give 0x0123, so every byte becomes 0x23.
      if (r.TransferBufferLength) std::memset(r.TransferBuffer, r.Index ^ r.Value, r.TransferBufferLength);
      return Complete(irp, STATUS_SUCCESS);
    }
    default: return Complete(irp, STATUS_UNSUCCESSFUL);
  }
}

struct World {
  plat::Machine* machine = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  std::vector<uint64_t> extension;
  DEVICE_OBJECT fdo{};

  // Rounds the byte size up to whole 64-bit words, which keeps the extension aligned and zeroed;
  // 20 bytes would take 3 words.
  World() : extension((ADAPTER_EXTENSION_SIZE + 7) / 8) {
    machine = new plat::Machine();
    PDRIVER_OBJECT driver = plat::Io().CreateDriverObject(u"\\Driver\\fuzzusb");
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction) entry = LowerDispatch;
    if (IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower) != STATUS_SUCCESS) std::abort();
    // IoCreateDevice sets this flag, and code creating a device outside DriverEntry has to clear
    // it itself.
    lower->Flags &= ~DO_DEVICE_INITIALIZING;
    fdo.DeviceExtension = extension.data();
    GetDeviceContext(&fdo)->LowerDevice = lower;
  }
};

// A length beyond the input is cut to what is left: with 5 bytes left and a length byte of 10, out
// gets 4. False means no length byte remained, and out is then unchanged.
bool Take(const uint8_t*& p, size_t& left, std::vector<uint8_t>& out) {
  if (!left) return false;
  size_t n = *p++;
  --left;
  if (n > left) n = left;
  out.assign(p, p + n);
  p += n;
  left -= n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and shared by all later runs, so the device extension carries over
  // while g_Input starts afresh.
  static World world;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  g_Input = Input{};
  // Take runs only when its bit is set, so a clear bit consumes nothing. String 0x32 must be taken
  // before 0x50 to match the input's layout.
  g_Input.has32 = (flags & 1) && Take(p, left, g_Input.string32);
  g_Input.has50 = (flags & 2) && Take(p, left, g_Input.string50);
  // With the bit set but fewer than 18 bytes left, kDevice is used and those bytes become the
  // configuration descriptor.
  if ((flags & 4) && left >= 18) {
    g_Input.device.assign(p, p + 18);
    p += 18;
    left -= 18;
  } else {
    g_Input.device.assign(kDevice, kDevice + 18);
  }
  g_Input.config.assign(p, p + left);

  PUNKNOWN unknown = nullptr;
  if (CreateAdapterCommonObject(&unknown) != STATUS_SUCCESS) return 0;
  IAdapterCommon* common = nullptr;
  unknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&common));
  auto adapter = static_cast<CAdapterCommon*>(common);
  DeviceIds ids{0x2E5A, 0x0017, 0};
  adapter->Init(nullptr, &world.fdo, &ids);
  // Init's status is ignored since failure is a valid outcome; the detected family decides whether
  // the probe runs.
  if (adapter->Detection().Family != ChipFamilyNone) {
    ULONG capability = 0;
    ProbeChipCapability(static_cast<IUsbDevice*>(adapter), adapter->Detection(), &capability);
  }
  // Drops the reference from QueryInterface, then the one from creation; adapter points to the
  // same object and must not be used afterwards.
  common->Release();
  unknown->Release();
  return 0;
}
