#include "chipfamily.h"

namespace {

constexpr ULONG kStringBufferSize = 104;
constexpr ULONG kDetectTag = MakeTag("PcCr");
constexpr USHORT kLangEnglishUs = 0x0409;

NTSTATUS NotBuilt(PUNKNOWN* inner, PUNKNOWN) {
  if (inner) *inner = nullptr;
  return STATUS_NOT_IMPLEMENTED;
}

// Asks one string descriptor into `buffer` (cleared first, so nothing of an
// earlier answer can decide); `received` is what arrived, bounded by bLength.
NTSTATUS GetString(IUsbDevice* usb, PURB urb, PUCHAR buffer, UCHAR index, PULONG received) {
  RtlZeroMemory(buffer, kStringBufferSize);
  RtlZeroMemory(urb, kUrbBlockSize);
  UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, index,
                               kLangEnglishUs, buffer, nullptr, kStringBufferSize, nullptr);
  NTSTATUS status = usb->CallUsbd(urb);
  if (!NT_SUCCESS(status)) return status;
  ULONG got = urb->UrbControlDescriptorRequest.TransferBufferLength;
  if (got > kStringBufferSize) got = kStringBufferSize;
  if (got < 2 || buffer[1] != USB_STRING_DESCRIPTOR_TYPE) {
    *received = 0;
    return STATUS_SUCCESS;
  }
  if (buffer[0] < got) got = buffer[0];
  *received = got;
  return STATUS_SUCCESS;
}

USHORT Unit(const UCHAR* descriptor, ULONG i) {
  return static_cast<USHORT>(descriptor[2 + 2 * i] | (descriptor[3 + 2 * i] << 8));
}

}  // namespace

CHAR ChipFamilyLetter(ChipFamily family) {
  return (family >= ChipFamilyA && family <= ChipFamilyG) ? static_cast<CHAR>('A' + (family - ChipFamilyA)) : '?';
}

PFNCREATEFAMILY g_FamilyFactories[kChipFamilyCount] = {NotBuilt, NotBuilt, NotBuilt, NotBuilt,
                                                       NotBuilt, NotBuilt, NotBuilt, NotBuilt};
const PFNCREATEFAMILY g_BuiltInFamilyFactories[kChipFamilyCount] = {NotBuilt, NotBuilt, NotBuilt, NotBuilt,
                                                                    NotBuilt, NotBuilt, NotBuilt, NotBuilt};

ChipFamily FamilyFromString32(const UCHAR* d, ULONG received) {
  if (received < 8) return ChipFamilyNone;
  USHORT a = Unit(d, 0), b = Unit(d, 1), c = Unit(d, 2);
  if ((a == 0x000A && b == 0x0021 && c == 0x0059) || (a == 0x000D && b == 0x0006 && c == 0x0050)) return ChipFamilyF;
  if (a == 0x000B && b == 0x0005 && c == 0x0050) return ChipFamilyE;
  return ChipFamilyNone;
}

BOOLEAN IsFamilyGString50(const UCHAR* d, ULONG received) {
  if (received < 12) return FALSE;
  static const char kProduct[] = "8581A";
  for (ULONG i = 0; i < 5; ++i)
    if (Unit(d, i) != static_cast<USHORT>(kProduct[i])) return FALSE;
  return TRUE;
}

ChipFamily FamilyFromConfigurationLength(USHORT totalLength) {
  switch (totalLength) {
    case 110: return ChipFamilyB;
    case 113:
    case 199:
    case 228: return ChipFamilyC;
    case 116: return ChipFamilyD;
    case 119:
    case 315: return ChipFamilyA;
    default: return ChipFamilyNone;
  }
}

NTSTATUS DetectChipFamily(IUsbDevice* usb, PUSB_CONFIGURATION_DESCRIPTOR config, ChipDetection* result) {
  result->Family = ChipFamilyNone;
  result->String32Present = FALSE;
  PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kStringBufferSize, kDetectTag));
  PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kUrbBlockSize, kDetectTag));
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (buffer && urb) {
    ULONG received = 0;
    status = GetString(usb, urb, buffer, 0x32, &received);
    if (NT_SUCCESS(status)) {
      result->String32Present = TRUE;
      result->Family = FamilyFromString32(buffer, received);
      status = result->Family != ChipFamilyNone ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    } else {
      status = GetString(usb, urb, buffer, 0x50, &received);
      if (NT_SUCCESS(status)) {
        result->Family = IsFamilyGString50(buffer, received) ? ChipFamilyG : ChipFamilyNone;
        if (result->Family == ChipFamilyNone) status = STATUS_UNSUCCESSFUL;
      }
    }
    if (result->Family == ChipFamilyNone && config) {
      ChipFamily byLength = FamilyFromConfigurationLength(config->wTotalLength);
      if (byLength != ChipFamilyNone) {
        result->Family = byLength;
        status = STATUS_SUCCESS;
      }
    }
  }
  if (urb) ExFreePool(urb);
  if (buffer) ExFreePool(buffer);
  return status;
}

ULONG CapabilityWordA(UCHAR r9) {
  ULONG word = 0x216;
  word |= static_cast<ULONG>((r9 & 0x10) ? 0x4C : 0x46) << 24;
  if ((r9 & 3) == 2) word |= 0x2Bu << 16;
  if ((r9 & 3) == 0) word |= 0x44u << 16;
  return word;
}

ULONG CapabilityWordB(UCHAR r9) { return (r9 & 1) ? 0x00000212 : 0x53000211; }

ULONG CapabilityWordC(UCHAR r26) {
  if (!(r26 & 0x0C)) return 0x223;
  if (r26 & 0x08) return 0x219;
  return (r26 & 0x02) ? 0x21C : 0x218;
}

ULONG CapabilityWordD(BOOLEAN string32Present, UCHAR r9) {
  if (!string32Present) return (r9 & 0x21) ? 0x00000212 : 0x53000211;
  switch (r9 & 0x61) {
    case 0x00: return 0x532B0211;
    case 0x01: return 0x44440213;
    case 0x20: return 0x532B0212;
    case 0x21: return 0x532B0213;
    case 0x40: return 0x412B0212;
    case 0x41: return 0x412B0213;
    case 0x61: return 0x2B000213;
    default: return 0x00000212;  // 0x60
  }
}

ULONG CapabilityWordE(UCHAR r9, UCHAR r8) {
  if (!(r9 & 1)) return 7305;
  const bool high = (r8 & 0x80) != 0;
  switch (r9 & 0x62) {
    case 0x22: return high ? 7312 : 7313;
    case 0x42: return high ? 7314 : 7315;
    case 0x62: return high ? 7310 : 7311;
    default: return 7315;
  }
}

ULONG CapabilityWordF(UCHAR r9) {
  switch (r9 & 0x63) {
    case 0x01: return 7611;
    case 0x03: return 7607;
    case 0x21: return 7609;
    case 0x23: return 7605;
    case 0x41: return 7610;
    case 0x43: return 7606;
    case 0x62: return 7612;
    default: return 0;
  }
}

ULONG CapabilityWordG(UCHAR r23) {
  const UCHAR low = r23 & 0x03;
  switch (r23 & 0x1C) {
    case 0x00: return !(low & 2) ? 7404 : ((low & 1) ? 7405 : 7416);
    case 0x04: return low == 3 ? 7407 : 7406;
    case 0x08: return (low & 2) ? 7412 : ((r23 & 0x1F) == 9 ? 7427 : 7407);
    case 0x0C: return low == 0 ? 7412 : 7413;
    case 0x10: return 7414;
    case 0x14: return 7409;
    case 0x18: return 7410;
    default: return (r23 & 0x1F) == 0x1F ? 7411 : 7421;
  }
}

NTSTATUS ReadChipRegister(IUsbDevice* usb, ChipFamily family, UCHAR reg, PUCHAR value) {
  UrbEntry* entry = usb->TakeUrb();
  if (!entry) return STATUS_UNSUCCESSFUL;
  const bool windowed = family == ChipFamilyC || family == ChipFamilyG;
  PURB urb = entry->Urb;
  RtlZeroMemory(urb, kUrbBlockSize);
  entry->Data[0] = 0;
  UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_OTHER, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, windowed ? 0x00 : 0x81, windowed ? reg : 0, windowed ? 0 : reg,
                        entry->Data, nullptr, 1, nullptr);
  NTSTATUS status = usb->CallUsbd(urb);
  if (NT_SUCCESS(status) && urb->UrbControlVendorClassRequest.TransferBufferLength >= 1) {
    *value = entry->Data[0];
  } else if (NT_SUCCESS(status)) {
    status = STATUS_UNSUCCESSFUL;  // nothing arrived: keep the reset value
  }
  usb->ReturnUrb(entry);
  return status;
}

NTSTATUS ProbeChipCapability(IUsbDevice* usb, const ChipDetection& detection, PULONG capability) {
  // Reset values the families start from when a read fails.
  UCHAR r9 = 3, r8 = 0, r26 = 0x0D, r23 = 0;
  switch (detection.Family) {
    case ChipFamilyA:
      ReadChipRegister(usb, ChipFamilyA, 9, &r9);
      *capability = CapabilityWordA(r9);
      return STATUS_SUCCESS;
    case ChipFamilyB:
    case ChipFamilyD:
      r9 = 0x02;
      ReadChipRegister(usb, detection.Family, 9, &r9);
      *capability = detection.Family == ChipFamilyB ? CapabilityWordB(r9) : CapabilityWordD(detection.String32Present, r9);
      return STATUS_SUCCESS;
    case ChipFamilyC:
      ReadChipRegister(usb, ChipFamilyC, 26, &r26);
      *capability = CapabilityWordC(r26);
      return STATUS_SUCCESS;
    case ChipFamilyE:
      ReadChipRegister(usb, ChipFamilyE, 9, &r9);
      ReadChipRegister(usb, ChipFamilyE, 8, &r8);
      *capability = CapabilityWordE(r9, r8);
      return STATUS_SUCCESS;
    case ChipFamilyF:
      ReadChipRegister(usb, ChipFamilyF, 9, &r9);
      *capability = CapabilityWordF(r9);
      return STATUS_SUCCESS;
    case ChipFamilyG:
      ReadChipRegister(usb, ChipFamilyG, 23, &r23);
      *capability = CapabilityWordG(r23);
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
