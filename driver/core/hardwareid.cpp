// ParseHardwareId: vendor, product and subsystem identifiers from the first
// string of the device's hardware ID.
#include "rtl.h"
#include "startup.h"

namespace {

constexpr ULONG kHardwareIdBytes = 2048;
constexpr ULONG kHardwareIdTag = MakeTag("HwId");

bool MatchesAt(PCWSTR text, SIZE_T length, SIZE_T position, PCWSTR prefix) {
  for (SIZE_T i = 0; prefix[i] != 0; ++i) {
    if (position + i >= length || text[position + i] != prefix[i]) return false;
  }
  return true;
}

// Moves `position` behind the first of the prefixes found at or after it;
// false (position at the end) when none is.
bool FindPrefix(PCWSTR text, SIZE_T length, SIZE_T* position, PCWSTR prefixA, PCWSTR prefixB) {
  for (SIZE_T p = *position; p < length; ++p) {
    PCWSTR found = MatchesAt(text, length, p, prefixA) ? prefixA
                   : (prefixB && MatchesAt(text, length, p, prefixB)) ? prefixB
                                                                      : nullptr;
    if (found) {
      *position = p + wcslen16(found);
      return true;
    }
  }
  *position = length;
  return false;
}

// The hexadecimal number in at most `digits` characters from `position`,
// never reading past the end of the string.
ULONG ConvertHex(PWSTR text, SIZE_T length, SIZE_T position, SIZE_T digits) {
  const SIZE_T available = length - position;
  UNICODE_STRING number;
  number.Buffer = text + position;
  number.Length = static_cast<USHORT>((digits < available ? digits : available) * sizeof(WCHAR));
  number.MaximumLength = number.Length;
  ULONG value = 0;
  if (!NT_SUCCESS(RtlUnicodeStringToInteger(&number, 16, &value))) value = 0;
  return value;
}

}  // namespace

NTSTATUS ParseHardwareId(PDEVICE_OBJECT deviceObject, PDeviceIds deviceIds) {
  auto* hardwareId = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kHardwareIdBytes, kHardwareIdTag));
  if (!hardwareId) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(hardwareId, kHardwareIdBytes);
  ULONG resultLength = 0;
  NTSTATUS status =
      PcGetDeviceProperty(deviceObject, DevicePropertyHardwareID, kHardwareIdBytes, hardwareId, &resultLength);
  if (!NT_SUCCESS(status)) {
    ExFreePool(hardwareId);
    return status;
  }

  // The first string ends at its terminator or at the end of the buffer.
  const SIZE_T length = wcsnlen16(hardwareId, kHardwareIdBytes / sizeof(WCHAR));
  for (SIZE_T i = 0; i < length; ++i) hardwareId[i] = RtlUpcaseUnicodeChar(hardwareId[i]);

  SIZE_T position = 0;
  if (FindPrefix(hardwareId, length, &position, u"VEN_", u"VID_")) {
    deviceIds->VendorId = static_cast<USHORT>(ConvertHex(hardwareId, length, position, 4));
    if (FindPrefix(hardwareId, length, &position, u"DEV_", u"PID_")) {
      deviceIds->ProductId = static_cast<USHORT>(ConvertHex(hardwareId, length, position, 4));
      if (FindPrefix(hardwareId, length, &position, u"SUBSYS_", nullptr)) {
        deviceIds->SubsystemId = ConvertHex(hardwareId, length, position, 8);
      }
    }
  }
  ExFreePool(hardwareId);
  return STATUS_SUCCESS;
}
