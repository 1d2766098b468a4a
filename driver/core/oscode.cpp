#include "oscode.h"

#include "rtl.h"

namespace {

struct WdmProbe {
  UCHAR major;
  UCHAR minor;
  LONG code;
};
constexpr WdmProbe kWdmProbes[] = {
    {6, 0x00, OsCodeVista}, {1, 0x20, OsCodeXp}, {1, 0x10, OsCode2000}, {1, 0x05, OsCodeMe}, {1, 0x00, OsCode98Se}};

constexpr BOOLEAN T = TRUE, F = FALSE;
// Code; one PCM render stream, stereo PCM render only, direct render path,
// side surround six, S/PDIF route nodes, multichannel voice, power down on
// surprise removal, own FPU save; non-PCM streams.
constexpr OsTraits kOsTraits[] = {
    {OsCodeUnknown, F, F, F, F, T, T, F, F, OsNonPcm::Never},
    {OsCodeVista, T, F, T, T, F, F, F, F, OsNonPcm::Always},
    {OsCodeXp, F, F, F, F, T, T, F, F, OsNonPcm::Always},
    {OsCode2000, F, F, F, F, T, T, T, F, OsNonPcm::PortClsAbove3},
    {OsCodeMe, F, F, F, F, T, T, F, T, OsNonPcm::Always},
    {OsCode98Se, F, F, F, F, T, T, F, T, OsNonPcm::WithUpdate},
    {OsCode98, F, T, T, F, T, T, F, F, OsNonPcm::Never},
};

constexpr ULONG kRegistryTag = MakeTag("OsRg");

}  // namespace

OsCodeCache g_OsCodeCache;
const OsCodeCache g_EmptyOsCodeCache;
plat::TestSeam<OsCodeCache> g_OsCodeCacheSeam("OsCodeCache", g_OsCodeCache, g_EmptyOsCodeCache);

LONG GetOsCode() {
  if (g_OsCodeCache.OsCode != OS_CODE_UNKNOWN) return g_OsCodeCache.OsCode;

  PPORT port = nullptr;
  if (NT_SUCCESS(PcNewPort(&port, CLSID_PortWaveCyclic))) {
    PUNKNOWN events = nullptr;
    NTSTATUS status = port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&events));
    if (NT_SUCCESS(status) && events) events->Release();
    port->Release();
    if (!NT_SUCCESS(status)) {
      g_OsCodeCache.OsCode = OsCode98;
      return g_OsCodeCache.OsCode;
    }
  }

  for (const WdmProbe& probe : kWdmProbes) {
    if (IoIsWdmVersionAvailable(probe.major, probe.minor)) {
      g_OsCodeCache.OsCode = probe.code;
      break;
    }
  }
  return g_OsCodeCache.OsCode;
}

LONG PeekOsCode() { return g_OsCodeCache.OsCode; }

const OsTraits& OsTraitsOf(LONG code) {
  for (const OsTraits& row : kOsTraits) {
    if (row.Code == code) return row;
  }
  return kOsTraits[0];
}

const OsTraits& GetOsTraits() { return OsTraitsOf(GetOsCode()); }

ULONG GetPortClsVersion() {
  PPORT port = nullptr;
  if (!NT_SUCCESS(PcNewPort(&port, CLSID_PortWaveCyclic))) return 0;
  PPORTCLSVERSION versionInterface = nullptr;
  NTSTATUS status = port->QueryInterface(IID_IPortClsVersion, reinterpret_cast<PVOID*>(&versionInterface));
  port->Release();
  if (!NT_SUCCESS(status) || !versionInterface) return 0;
  ULONG version = versionInterface->GetVersion();
  versionInterface->Release();
  return version;
}

const OsInfo* GetOsInfo() {
  if (g_OsCodeCache.InfoFilled) return &g_OsCodeCache.Info;
  g_OsCodeCache.Info.OsCode = GetOsCode();
  g_OsCodeCache.Info.PortClsVersion = GetPortClsVersion();
  g_OsCodeCache.Info.UpdateLevel = 0;
  if (g_OsCodeCache.Info.OsCode == OsCodeMe) {
    if (g_OsCodeCache.Info.PortClsVersion == 7) g_OsCodeCache.Info.UpdateLevel = 1;
  } else if (g_OsCodeCache.Info.OsCode == OsCode98Se) {
    if (g_OsCodeCache.Info.PortClsVersion >= 6) {
      g_OsCodeCache.Info.UpdateLevel = 3;
    } else if (g_OsCodeCache.Info.PortClsVersion == 3) {
      g_OsCodeCache.Info.UpdateLevel = 2;
    } else if (NT_SUCCESS(ReadRegistryValue(
                   u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\Updates\\W98.SE\\UPD269601",
                   u"", nullptr, 0)) ||
               NT_SUCCESS(ReadRegistryValue(
                   u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\Updates\\W98.SE\\UPD\\269601",
                   u"", nullptr, 0))) {
      g_OsCodeCache.Info.UpdateLevel = 1;
    }
  }
  g_OsCodeCache.InfoFilled = true;
  return &g_OsCodeCache.Info;
}

NTSTATUS ReadRegistryValue(PCWSTR keyPath, PCWSTR valueName, PVOID buffer, ULONG bufferSize) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, keyPath);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) return status;

  if (valueName && valueName[0] != 0) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    const ULONG infoSize = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + bufferSize;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, infoSize, kRegistryTag));
    if (!info) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      ULONG resultLength = 0;
      status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, infoSize, &resultLength);
      if (NT_SUCCESS(status)) RtlCopyMemory(buffer, info->Data, info->DataLength);
      ExFreePool(info);
    }
  }
  ZwClose(key);
  return status;
}

