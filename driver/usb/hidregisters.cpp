#include "hidregisters.h"

namespace {

constexpr UCHAR kHidSetReport = 0x09;
constexpr USHORT kOutputReportId0 = 0x0200;  // report type 2 (output), report id 0
constexpr USHORT kHidInterface = 3;
constexpr UCHAR kRegisterReport = 0x20;
constexpr ULONG kReportBytes = 4;

}  // namespace

VOID CHidRegisterFile::Initialize(ULONG count, const HidRegisterEntry* initial) {
  m_nRegisters = count < kMaxHidRegisters ? count : kMaxHidRegisters;
  SetValues(initial);
  KeInitializeMutex(&m_Mutex, 0);
}

VOID CHidRegisterFile::SetValues(const HidRegisterEntry* initial) {
  for (ULONG i = 0; i < kMaxHidRegisters; ++i)
    m_Entries[i] = (initial && i < m_nRegisters) ? initial[i] : HidRegisterEntry{0, 0};
}

NTSTATUS CHidRegisterFile::SendReport(IUsbDevice* usb, ULONG reg, USHORT value) {
  UrbEntry* entry = usb->TakeUrb();
  if (!entry) return STATUS_UNSUCCESSFUL;
  PURB urb = entry->Urb;
  RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  entry->Data[0] = kRegisterReport;
  entry->Data[1] = static_cast<UCHAR>(value);
  entry->Data[2] = static_cast<UCHAR>(value >> 8);
  entry->Data[3] = static_cast<UCHAR>(reg);
  UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                        kHidSetReport, kOutputReportId0, kHidInterface, entry->Data, nullptr, kReportBytes, nullptr);
  NTSTATUS status = usb->CallUsbd(urb);
  // A chip that took less than the whole report did not take the register.
  if (NT_SUCCESS(status) && urb->UrbControlVendorClassRequest.TransferBufferLength < kReportBytes)
    status = STATUS_UNSUCCESSFUL;
  usb->ReturnUrb(entry);
  return status;
}

NTSTATUS CHidRegisterFile::Write(IUsbDevice* usb, ULONG reg, USHORT value, USHORT mask) {
  if (reg >= m_nRegisters) return STATUS_UNSUCCESSFUL;
  if (mask == 0) return STATUS_SUCCESS;
  if (!usb) return STATUS_UNSUCCESSFUL;
  KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, nullptr);
  const USHORT merged =
      mask == 0xFFFF ? value : static_cast<USHORT>((m_Entries[reg].Value & ~mask) | (value & mask));
  NTSTATUS status = SendReport(usb, reg, merged);
  if (NT_SUCCESS(status)) m_Entries[reg].Value = merged;
  KeReleaseMutex(&m_Mutex, FALSE);
  return status;
}

NTSTATUS CHidRegisterFile::Read(ULONG reg, PUSHORT value) const {
  if (reg >= m_nRegisters || !value) return STATUS_UNSUCCESSFUL;
  *value = m_Entries[reg].Value;
  return STATUS_SUCCESS;
}

NTSTATUS CHidRegisterFile::Restore(IUsbDevice* usb) {
  for (ULONG reg = 0; reg < m_nRegisters; ++reg) {
    if (!(m_Entries[reg].Flags & kHidRegisterRestore)) continue;
    // Held across the read and the write (the mutex nests), so a masked
    // write in between cannot be undone by a stale whole value.
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, nullptr);
    USHORT value = 0;
    Read(reg, &value);
    NTSTATUS status = Write(usb, reg, value, 0xFFFF);
    KeReleaseMutex(&m_Mutex, FALSE);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}
