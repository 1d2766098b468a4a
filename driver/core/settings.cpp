#include "settings.h"

#include "rtl.h"

namespace {

constexpr ULONG kSettingsTag = MakeTag("Sett");

PREGISTRYKEY OpenSubKey(PREGISTRYKEY parent, PCWSTR name, ACCESS_MASK access, NTSTATUS* status) {
  UNICODE_STRING keyName;
  RtlInitUnicodeString(&keyName, name);
  PREGISTRYKEY key = nullptr;
  ULONG disposition = 0;
  *status = parent->NewSubKey(&key, nullptr, access, &keyName, REG_OPTION_NON_VOLATILE, &disposition);
  return NT_SUCCESS(*status) ? key : nullptr;
}

NTSTATUS ReadValue(PREGISTRYKEY key, PUNICODE_STRING valueName, PVOID data, ULONG size) {
  const ULONG infoSize = size + 16;
  auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, infoSize, kSettingsTag));
  if (!info) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG resultLength = 0;
  NTSTATUS status = key->QueryValueKey(valueName, KeyValuePartialInformation, info, infoSize, &resultLength);
  if (status == STATUS_BUFFER_OVERFLOW) {
    // Stored data longer than the caller's buffer, by more than the slack.
    status = STATUS_UNSUCCESSFUL;
  } else if (NT_SUCCESS(status)) {
    if (info->DataLength > size) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      RtlCopyMemory(data, info->Data, info->DataLength);
    }
  }
  ExFreePool(info);
  return status;
}

}  // namespace

NTSTATUS AccessSettingValue(PDEVICE_OBJECT deviceObject, ULONG operation, PCWSTR subKeyName, PCWSTR valueName,
                            ULONG valueKind, PVOID data, ULONG size) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (valueKind != REG_SZ && valueKind != REG_BINARY && valueKind != REG_DWORD) return status;

  PREGISTRYKEY driverKey = nullptr;
  status = PcNewRegistryKey(&driverKey, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, deviceObject, nullptr, nullptr,
                            0, nullptr);
  if (!NT_SUCCESS(status)) return status;

  // The deepest key gets write access for a write; "Settings" also needs
  // the right to create the subkey below it.
  const ACCESS_MASK valueAccess =
      KEY_QUERY_VALUE | (operation == SETTING_OPERATION_WRITE ? KEY_SET_VALUE : 0);
  const bool hasSubKey = subKeyName != nullptr;
  PREGISTRYKEY settingsKey =
      OpenSubKey(driverKey, u"Settings", hasSubKey ? (KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY) : valueAccess, &status);
  PREGISTRYKEY subKey = nullptr;
  if (settingsKey && hasSubKey) subKey = OpenSubKey(settingsKey, subKeyName, valueAccess, &status);
  PREGISTRYKEY valueKey = hasSubKey ? subKey : settingsKey;

  if (valueKey) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    if (operation == SETTING_OPERATION_READ) {
      status = ReadValue(valueKey, &name, data, size);
    } else if (operation == SETTING_OPERATION_WRITE) {
      status = valueKey->SetValueKey(&name, valueKind, data, size);
    }
  }

  if (subKey) subKey->Release();
  if (settingsKey) settingsKey->Release();
  driverKey->Release();
  return status;
}

NTSTATUS ReadWriteSetting(PDEVICE_OBJECT deviceObject, ULONG operation, PVOID data, ULONG size, PCWSTR valueName) {
  return AccessSettingValue(deviceObject, operation, nullptr, valueName, REG_BINARY, data, size);
}

NTSTATUS AnsiToWide(PCSTR narrow, PWSTR buffer, ULONG bufferSize) {
  if (!narrow || !buffer || bufferSize == 0) return STATUS_UNSUCCESSFUL;
  const SIZE_T length = std::strlen(narrow);
  // Room for every character and the terminating zero.
  if (bufferSize / sizeof(WCHAR) < length + 1) return STATUS_UNSUCCESSFUL;
  RtlZeroMemory(buffer, bufferSize);
  for (SIZE_T i = 0; i < length; ++i) buffer[i] = static_cast<WCHAR>(static_cast<UCHAR>(narrow[i]));
  return STATUS_SUCCESS;
}
