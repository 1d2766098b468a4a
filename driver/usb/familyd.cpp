/*
 * Puts a descriptor probe in front of family B's shared control building: BuildControls asks
 * whether string 0x32 answers and hands the result, with the two sample rates, to BuildRenderChip.
 */
#include "familyd.h"

namespace {

constexpr ULONG kDStringBytes = 104;
constexpr UCHAR kDStringIndex = 0x32;

}  // namespace

CDeviceFamilyD::CDeviceFamilyD(PUNKNOWN outer) : CDeviceFamilyB(outer, kPoolTag, kFamilyDStreamLayout) {}

NTSTATUS CDeviceFamilyD::ProbeString32(IUsbDevice* usb, ULONG poolTag, BOOLEAN* present) {
  *present = FALSE;
  PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, kDStringBytes, poolTag);
  PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kUrbBlockSize, poolTag));
  // Only a failed allocation is an error; a device that refuses the request still gives success,
  // with *present FALSE.
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (buffer && urb) {
    RtlZeroMemory(urb, kUrbBlockSize);
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE,
                                 kDStringIndex, 0x0409, buffer, nullptr, kDStringBytes, nullptr);
    *present = NT_SUCCESS(usb->CallUsbd(urb)) ? TRUE : FALSE;
    status = STATUS_SUCCESS;
  }
  if (urb) ExFreePool(urb);
  if (buffer) ExFreePool(buffer);
  return status;
}

STDMETHODIMP CDeviceFamilyD::BuildControls() {
  IUsbDevice* usb = nullptr;
  NTSTATUS status = QueryUsb(&usb);
  if (!NT_SUCCESS(status)) return status;
  BOOLEAN present = FALSE;
  status = ProbeString32(usb, m_PoolTag, &present);
  // Released before the status check, so that a failed probe does not leak the reference.
  usb->Release();
  if (!NT_SUCCESS(status)) return status;
  return BuildRenderChip({present, TRUE, kRate44100 | kRate48000});
}
