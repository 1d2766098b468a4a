// INI settings importer: at device start, seeds the device's Settings key
// from the INI text that ships with the driver, once per data version.
#pragma once

#include "devicecontext.h"
#include "iniparse.h"

// Runs the importer for one device start; never fails the start. Imports
// only when the sources' data version is above the stored "IniVersion",
// and records that version after a successful import.
VOID ImportIniSettings(PDEVICE_OBJECT DeviceObject, const DeviceIds* Ids);

// Reads the INI text from "\SystemRoot\KT540.ini" or from the scrambled copy
// in "\SystemRoot\system32\KT540.dll" (whichever states the higher version)
// and writes the values of the device's sections through AccessSettingValue.
// Used in this order: Load, GetDataVersion, LocateDevice, ImportSections.
class CIniImporter {
 public:
  // Non-paged, zero-filled blocks with the tag "PINI"; null when out of pool.
  static void* operator new(size_t size) noexcept;
  static void* operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept;
  static void operator delete(void* block) noexcept;

  explicit CIniImporter(PDEVICE_OBJECT DeviceObject);
  ~CIniImporter();
  CIniImporter(const CIniImporter&) = delete;
  CIniImporter& operator=(const CIniImporter&) = delete;

  NTSTATUS Load();
  ULONG GetDataVersion();
  NTSTATUS LocateDevice(const DeviceIds& Ids);
  NTSTATUS ImportSections();

 private:
  NTSTATUS OpenSource(PCWSTR Path);
  VOID LocateEmbeddedText();
  LONG ReadLine();
  NTSTATUS FindSection(const CHAR* Name);
  NTSTATUS FindMakerEntry(const CHAR* DeviceKey);
  NTSTATUS FindDeviceSection(const CHAR* Name, CHAR* Subkey, LONG* LineLength);
  NTSTATUS ImportSection(LONG* LineLength);
  ULONG ReadSourceVersion(ULONG Plain, PCWSTR Path);
  VOID CloseSource();
  ULONG ReadAt(LONGLONG Offset, PVOID Buffer, ULONG Length);
  BOOLEAN ReadByteAt(LONGLONG Offset, PUCHAR Byte);

  HANDLE File;
  IO_STATUS_BLOCK IoStatus;
  PUCHAR Line;
  CHAR SectionName[INI_SECTION_NAME_SIZE];
  LONG Position;
  LONG TextStart;
  LONG TextEnd;
  PDEVICE_OBJECT DeviceObject;
  ULONG PlainSource;
};

#if defined(__i386__)
static_assert(sizeof(CIniImporter) == 88, "the importer block is 88 bytes on the 32-bit target");
#endif
