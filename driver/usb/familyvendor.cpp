/*
 * Reaches chip registers by USB vendor requests and keeps a cached copy of each one. Reads are
 * answered from the cache unless an entry's flags send them to the device; masked writes read
 * first, merge, send the whole byte and then update the cache. Restoring registers, the non-audio
 * and stop bits and the register switch are all built on this read and write pair.
 * BeginVendorBuild loads the cache from the family's table and has to come first, because until
 * then the entries are zero and reads return that zero.
 */
#include "familyvendor.h"

#include "settings.h"

namespace {

// Vendor requests to "other" by register encoding.
constexpr UCHAR kIndexReadRequest = 0x81, kIndexWriteRequest = 0x01;
constexpr UCHAR kWindowReadRequest = 0x00, kWindowWriteRequest = 0x08;

}  // namespace

// The base class gets no HID registers. Clamping the count to kMaxVendorRegisters lets the later
// checks against m_nRegisters also guard the m_Cache index.
CVendorChipFamily::CVendorChipFamily(PUNKNOWN outer, ULONG poolTag, const FamilyStreamLayout& layout,
                                     ChipRegisterEncoding encoding, ULONG registerCount,
                                     const RegisterCacheEntry* initialRegisters, const VendorNonAudioBits& bits)
    : CHidChipFamily(outer, poolTag, layout, 0, nullptr),
      m_nRegisters(registerCount < kMaxVendorRegisters ? registerCount : kMaxVendorRegisters),
      m_Encoding(encoding),
      m_pInitialCache(initialRegisters),
      m_Bits(bits) {}

NTSTATUS CVendorChipFamily::SendRegisterRequest(ULONG reg, UCHAR* byte, BOOLEAN read) {
  IUsbDevice* usb = nullptr;
  NTSTATUS status = QueryUsb(&usb);
  if (!NT_SUCCESS(status)) return status;
  // From here on, both the URB entry and the device reference must be given back before returning.
  UrbEntry* entry = usb->TakeUrb();
  if (!entry) {
    usb->Release();
    return STATUS_UNSUCCESSFUL;
  }
  PURB urb = entry->Urb;
  RtlZeroMemory(urb, kUrbBlockSize);
  const BOOLEAN window = m_Encoding == RegisterValueWindow;
  const USHORT r = static_cast<USHORT>(reg);
  // The window encoding carries the byte in a data stage, the index
  // encoding in wValue with no data stage.
  const BOOLEAN data = read || window;
  entry->Data[0] = read ? 0 : *byte;
  UCHAR request = read ? (window ? kWindowReadRequest : kIndexReadRequest)
                       : (window ? kWindowWriteRequest : kIndexWriteRequest);
  // Writing 0x12 to register 5 sends request 0x08 with wValue 5, wIndex 0 and one data byte in the
  // window encoding, but request 0x01 with wValue 0x12, wIndex 5 and no data in the index
  // encoding.
  USHORT value = window ? r : (read ? 0 : *byte);
  USHORT index = window ? 0 : r;
  UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_OTHER, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        read ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, index, data ? entry->Data : nullptr,
                        nullptr, data ? 1 : 0, nullptr);
  status = usb->CallUsbd(urb);
  // A read that brought no byte has not read the register.
  if (NT_SUCCESS(status) && read && urb->UrbControlVendorClassRequest.TransferBufferLength < 1)
    status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status) && read) *byte = entry->Data[0];
  usb->ReturnUrb(entry);
  usb->Release();
  return status;
}

NTSTATUS CVendorChipFamily::ReadVendorRegister(ULONG reg, PUCHAR value) {
  if (reg >= m_nRegisters || !value) return STATUS_UNSUCCESSFUL;
  RegisterCacheEntry& entry = m_Cache[reg];
  if (!(entry.Flags & (kRegisterStale | kRegisterAlwaysRead))) {
    *value = entry.Value;
    return STATUS_SUCCESS;
  }
  UCHAR byte = *value;
  NTSTATUS status = SendRegisterRequest(reg, &byte, TRUE);
  // On failure the caller's value, the cached byte and the stale flag stay as they were, so a
  // stale entry is asked for again next time.
  if (!NT_SUCCESS(status)) return status;
  entry.Value = byte;
  // Only the stale flag is dropped; an entry with kRegisterAlwaysRead still goes to the device on
  // each read.
  entry.Flags &= static_cast<USHORT>(~kRegisterStale);
  *value = byte;
  return STATUS_SUCCESS;
}

NTSTATUS CVendorChipFamily::WriteVendorRegister(ULONG reg, UCHAR value, UCHAR mask) {
  if (reg >= m_nRegisters) return STATUS_UNSUCCESSFUL;
  if (mask == 0) return STATUS_SUCCESS;
  UCHAR byte = value;
  if (mask != 0xFF) {
    UCHAR old = 0;
    NTSTATUS status = ReadVendorRegister(reg, &old);
    if (!NT_SUCCESS(status)) return status;
    // With old 0xA5, value 0x03 and mask 0x0F the byte sent is 0xA3. A full mask skips the read,
    // and a failed read means nothing is written.
    byte = static_cast<UCHAR>((old & ~mask) | (value & mask));
  }
  NTSTATUS status = SendRegisterRequest(reg, &byte, FALSE);
  if (!NT_SUCCESS(status)) return status;
  // The cache changes only after the device has accepted the byte, so a failed write leaves the
  // previous value cached.
  m_Cache[reg].Value = byte;
  m_Cache[reg].Flags &= static_cast<USHORT>(~kRegisterStale);
  return status;
}

STDMETHODIMP CVendorChipFamily::RestoreRegisters() {
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG reg = 0; reg < m_nRegisters; ++reg) {
    if (!(m_Cache[reg].Flags & kRegisterRestore)) continue;
    UCHAR value = m_Cache[reg].Value;
    // Without the stale or always-read flag this yields the cached byte, which the full-mask write
    // then sends to the chip. The first failure ends the loop and leaves later registers
    // unrestored.
    status = ReadVendorRegister(reg, &value);
    if (!NT_SUCCESS(status)) return status;
    status = WriteVendorRegister(reg, value, 0xFF);
    if (!NT_SUCCESS(status)) return status;
  }
  return status;
}

// A refused register write ends the change quietly: the stream's interface
// selection goes on whatever the chip did.
STDMETHODIMP CVendorChipFamily::SetNonAudioMode(BOOLEAN nonAudio, ULONG reason) {
  const VendorNonAudioBits& b = m_Bits;
  // The mute hold is taken and dropped only when the mode changes, so repeated calls with the same
  // mode keep the two balanced. A failed write still changes the hold and m_bNonAudio, but skips
  // the stop bits below.
  if (nonAudio && !m_bNonAudio) {
    NTSTATUS status = WriteVendorRegister(b.NonAudioRegister, b.NonAudioMask, b.NonAudioMask);
    HoldMasterMute(TRUE);
    m_bNonAudio = 1;
    if (!NT_SUCCESS(status)) return STATUS_SUCCESS;
  } else if (!nonAudio && m_bNonAudio) {
    NTSTATUS status = WriteVendorRegister(b.NonAudioRegister, 0, b.NonAudioMask);
    HoldMasterMute(FALSE);
    m_bNonAudio = 0;
    if (!NT_SUCCESS(status)) return STATUS_SUCCESS;
  }
  // Non-audio mode sets the stop bits whatever the reason. In audio mode reasons 0 and 1 set them,
  // 2 clears them and other values leave them alone.
  if (m_bNonAudio || reason == 0 || reason == 1)
    WriteVendorRegister(b.StopRegister, b.StopMask, b.StopMask);
  else if (reason == 2)
    WriteVendorRegister(b.StopRegister, 0, b.StopMask);
  return STATUS_SUCCESS;
}

NTSTATUS CVendorChipFamily::BeginVendorBuild(IUsbDevice** usb, ULONG captureBits, ULONG renderOnlyBits,
                                             BOOLEAN* captures) {
  // Covers the whole array, so entries past the family's register count, or all of them without a
  // table, become zero.
  for (ULONG reg = 0; reg < kMaxVendorRegisters; ++reg)
    m_Cache[reg] = (m_pInitialCache && reg < m_nRegisters) ? m_pInitialCache[reg] : RegisterCacheEntry{};
  NTSTATUS status = BeginBuildControls(usb, captureBits, captures);
  // Replaces the capability bits set by BeginBuildControls when the device has no capture;
  // *captures is consulted only after success.
  if (NT_SUCCESS(status) && !*captures) m_PairInfo[0].CapabilityBits = renderOnlyBits;
  return status;
}

UCHAR CVendorChipFamily::ReadRegisterOr(ULONG reg, UCHAR fallback) {
  UCHAR value = fallback;
  if (!NT_SUCCESS(ReadVendorRegister(reg, &value))) value = fallback;
  return value;
}

VOID CVendorChipFamily::HideExtendedFunctions(PDEVICE_OBJECT device) {
  ULONG hidden = 0;
  // Bits set in the setting are removed: 0x3 against 0x7 leaves 0x4. An unreadable setting changes
  // nothing.
  if (ReadSetting(device, u"HideExtendFunction", &hidden)) m_PairInfo[0].ExtendedFunctionBits &= ~hidden;
}

STDMETHODIMP CVendorRegisterBit::SetChannelValues(PLONG left, PLONG right, ULONG tag) {
  // The inverted switch passes a fixed tag to the base class in place of the caller's.
  if (m_bInverted) return CRegisterBitControl::SetChannelValues(left, right, ControlSpdifOutSwitch);
  if (!left) return STATUS_UNSUCCESSFUL;
  const ULONG mask = 1u << m_Shift;
  // Only the lowest bit of *left survives the mask, and right is ignored: 1 with shift 3 writes
  // 0x08 under mask 0x08.
  return WriteField(m_Register, (static_cast<ULONG>(*left) << m_Shift) & mask, mask);
}
