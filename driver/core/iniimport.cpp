#include "iniimport.h"

#include "iniformat.h"
#include "settings.h"

namespace {

constexpr ULONG kTagImporter = MakeTag("PINI");
constexpr ULONG kTagLine = MakeTag(" INI");
constexpr LONG kNoEnd = 0x7FFFFFFF;

const WCHAR kIniPath[] = u"\\SystemRoot\\KT540.ini";
const WCHAR kDataPath[] = u"\\SystemRoot\\system32\\KT540.dll";
const WCHAR kIniVersionName[] = u"IniVersion";

static_assert(INI_KIND_SZ == REG_SZ && INI_KIND_BINARY == REG_BINARY);

// Lines are read through a cache of the source kept behind the line buffer,
// in the same block, so that a line costs one ZwReadFile per block of the
// file instead of one per byte, and the importer object keeps its layout.
struct ReadCache {
  LONGLONG Base;  // source offset of Data[0]
  ULONG Length;   // bytes of Data that hold the source; 0: empty
  UCHAR Data[8192];
};
constexpr SIZE_T kCacheOffset = (INI_LINE_BUFFER_SIZE + 7) & ~SIZE_T(7);
constexpr SIZE_T kLineBlockSize = kCacheOffset + sizeof(ReadCache);

constexpr ULONG kSettingRead = 1;
constexpr ULONG kSettingWrite = 2;

}  // namespace

void* CIniImporter::operator new(size_t size) noexcept { return operator new(size, NonPagedPool, kTagImporter); }

void* CIniImporter::operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept {
  void* block = ExAllocatePoolWithTag(pool, size, tag);
  if (block != nullptr) RtlZeroMemory(block, size);
  return block;
}

void CIniImporter::operator delete(void* block) noexcept {
  if (block != nullptr) ExFreePool(block);
}

CIniImporter::CIniImporter(PDEVICE_OBJECT Device)
    : File(nullptr), IoStatus(), Line(nullptr), SectionName(), Position(0), TextStart(0), TextEnd(0),
      DeviceObject(Device), PlainSource(0) {}

CIniImporter::~CIniImporter() {
  CloseSource();
  if (Line != nullptr) ExFreePoolWithTag(Line, kTagLine);
  Line = nullptr;
}

NTSTATUS CIniImporter::Load() {
  if (Line != nullptr) return STATUS_SUCCESS;
  Line = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, kLineBlockSize, kTagLine));
  if (Line == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(Line, kLineBlockSize);
  return STATUS_SUCCESS;
}

ULONG CIniImporter::GetDataVersion() {
  ULONG iniVersion = ReadSourceVersion(1, kIniPath);
  ULONG dataVersion = ReadSourceVersion(0, kDataPath);
  if (iniVersion < dataVersion) {
    PlainSource = 0;
    return dataVersion;
  }
  PlainSource = 1;
  return iniVersion;
}

ULONG CIniImporter::ReadSourceVersion(ULONG Plain, PCWSTR Path) {
  PlainSource = Plain;
  ULONG version = 0;
  if (Line == nullptr || !NT_SUCCESS(OpenSource(Path))) return 0;
  if (NT_SUCCESS(FindSection("VERSION"))) {
    for (;;) {
      LONG n = ReadLine();
      if (n < 0 || IniIsHeader(reinterpret_cast<const CHAR*>(Line), n)) break;
      if (NT_SUCCESS(ParseVersionLine(reinterpret_cast<const CHAR*>(Line), n, &version))) break;
    }
  }
  CloseSource();
  return version;
}

NTSTATUS CIniImporter::LocateDevice(const DeviceIds& Ids) {
  if (Line == nullptr) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = OpenSource(PlainSource ? kIniPath : kDataPath);
  if (!NT_SUCCESS(status)) return status;
  CHAR key[INI_DEVICE_KEY_SIZE];
  IniFormatDeviceKey(Ids.VendorId, Ids.ProductId, Ids.SubsystemId, key);
  status = FindMakerEntry(key);
  if (!NT_SUCCESS(status)) CloseSource();
  return status;
}

NTSTATUS CIniImporter::ImportSections() {
  LONG lineLength = 0;
  while (NT_SUCCESS(ImportSection(&lineLength))) {
  }
  return STATUS_SUCCESS;
}

NTSTATUS CIniImporter::OpenSource(PCWSTR Path) {
  CloseSource();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE handle = nullptr;
  NTSTATUS status = ZwCreateFile(&handle, GENERIC_READ, &attributes, &IoStatus, nullptr, 0, FILE_SHARE_READ,
                                 FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;
  File = handle;
  if (Line != nullptr) reinterpret_cast<ReadCache*>(Line + kCacheOffset)->Length = 0;
  if (PlainSource) {
    TextStart = 0;
    TextEnd = kNoEnd;
  } else {
    LocateEmbeddedText();
  }
  Position = TextStart;
  return status;
}

VOID CIniImporter::CloseSource() {
  if (File != nullptr) ZwClose(File);
  File = nullptr;
}

ULONG CIniImporter::ReadAt(LONGLONG Offset, PVOID Buffer, ULONG Length) {
  LARGE_INTEGER at;
  at.QuadPart = Offset;
  IoStatus.Information = 0;
  NTSTATUS status = ZwReadFile(File, nullptr, nullptr, nullptr, &IoStatus, Buffer, Length, &at, nullptr);
  if (!NT_SUCCESS(status)) return 0;
  return IoStatus.Information < Length ? (ULONG)IoStatus.Information : Length;
}

// Searches the data file for the scrambled marker in blocks the size of the
// line buffer (unused until the text is read), keeping the last bytes of a
// block so that a marker across two blocks is found.
VOID CIniImporter::LocateEmbeddedText() {
  using namespace kt540ini;
  TextStart = 0;
  TextEnd = 0;
  if (Line == nullptr) return;
  UCHAR marker[kMarkerLength];
  for (int i = 0; i < kMarkerLength; ++i) marker[i] = (UCHAR)(kMarker[i] ^ kScrambleKey);

  LONGLONG found = -1;
  LONGLONG base = 0;  // file offset of Line[0]
  ULONG held = 0;
  while (found < 0) {
    ULONG got = ReadAt(base + held, Line + held, INI_LINE_BUFFER_SIZE - held);
    if (got == 0) break;
    held += got;
    for (ULONG i = 0; i + kMarkerLength <= held; ++i) {
      if (Line[i] == marker[0] && RtlCompareMemory(Line + i, marker, kMarkerLength) == (SIZE_T)kMarkerLength) {
        found = base + i;
        break;
      }
    }
    ULONG keep = held < (ULONG)kMarkerLength - 1 ? held : (ULONG)kMarkerLength - 1;
    RtlMoveMemory(Line, Line + held - keep, keep);
    base += held - keep;
    held = keep;
  }
  if (found < 0 || found + kTextOffset > kNoEnd) return;

  CHAR digits[kLengthDigits];
  if (ReadAt(found + kMarkerLength, digits, kLengthDigits) != (ULONG)kLengthDigits) return;
  for (CHAR& c : digits) c = (CHAR)(c ^ kScrambleKey);
  LONG length = (LONG)ParseIniNumber(digits, kLengthDigits);
  LONGLONG start = found + kTextOffset;
  LONGLONG end = start + length;
  // A length that wraps below the start, or past the largest offset, would
  // make the end of the text unreachable: such a file holds no text.
  if (end < start || end > kNoEnd) return;
  TextStart = (LONG)start;
  TextEnd = (LONG)end;
}

// The byte at `Offset` through the cache; FALSE at the end of the source.
BOOLEAN CIniImporter::ReadByteAt(LONGLONG Offset, PUCHAR Byte) {
  auto* cache = reinterpret_cast<ReadCache*>(Line + kCacheOffset);
  if (Offset < cache->Base || Offset >= cache->Base + cache->Length) {
    cache->Base = Offset;
    cache->Length = ReadAt(Offset, cache->Data, sizeof cache->Data);
    if (cache->Length == 0) return FALSE;
  }
  *Byte = cache->Data[Offset - cache->Base];
  return TRUE;
}

LONG CIniImporter::ReadLine() {
  if (File == nullptr || Line == nullptr) return -1;
  LONG n = 0;
  BOOLEAN overlong = FALSE;
  for (;;) {
    if (Position >= TextEnd) break;
    UCHAR byte = 0;
    if (!ReadByteAt(Position, &byte)) break;
    if (!PlainSource) byte ^= kt540ini::kScrambleKey;
    if (byte == '\r') {
      // The CR takes the byte after it (the LF) along.
      Position = Position > TextEnd - 2 ? TextEnd : Position + 2;
      if (overlong) n = 0;
      Line[n] = '\r';
      Line[n + 1] = '\n';
      return n;
    }
    if (n < INI_MAX_LINE)
      Line[n++] = byte;
    else
      overlong = TRUE;
    ++Position;
  }
  // A line longer than the buffer is read to its end and handed out as an
  // empty line: neither a header nor a value line, so nothing of it is used.
  if (overlong) n = 0;
  else if (n == 0) return -1;
  Line[n] = '\r';
  Line[n + 1] = '\n';
  return n;
}

NTSTATUS CIniImporter::FindSection(const CHAR* Name) {
  if (File == nullptr) return STATUS_UNSUCCESSFUL;
  for (;;) {
    LONG n = ReadLine();
    if (n < 0) return STATUS_UNSUCCESSFUL;
    if (IniIsSectionHeader(reinterpret_cast<const CHAR*>(Line), n, Name)) return STATUS_SUCCESS;
  }
}

NTSTATUS CIniImporter::FindMakerEntry(const CHAR* DeviceKey) {
  if (File == nullptr) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = FindSection("VANTORO");
  if (!NT_SUCCESS(status)) return status;
  for (;;) {
    LONG n = ReadLine();
    const CHAR* line = reinterpret_cast<const CHAR*>(Line);
    if (n < 0 || IniIsHeader(line, n)) return STATUS_UNSUCCESSFUL;
    status = IniMatchMakerLine(line, n, DeviceKey, SectionName);
    if (status == STATUS_NOT_FOUND) continue;
    if (!NT_SUCCESS(status)) {
      SectionName[0] = 0;
      return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
  }
}

NTSTATUS CIniImporter::FindDeviceSection(const CHAR* Name, CHAR* Subkey, LONG* LineLength) {
  if (File == nullptr || Name == nullptr || Name[0] == 0) return STATUS_UNSUCCESSFUL;
  LONG n = *LineLength;
  if (n <= 0) n = ReadLine();
  for (;;) {
    *LineLength = n;
    if (n < 0) return STATUS_UNSUCCESSFUL;
    // A header whose subkey is unusable is passed over with its section.
    if (NT_SUCCESS(IniMatchDeviceHeader(reinterpret_cast<const CHAR*>(Line), n, Name, Subkey))) return STATUS_SUCCESS;
    n = ReadLine();
  }
}

NTSTATUS CIniImporter::ImportSection(LONG* LineLength) {
  CHAR subkey[INI_SUBKEY_SIZE];
  NTSTATUS status = FindDeviceSection(SectionName, subkey, LineLength);
  if (!NT_SUCCESS(status)) return status;

  WCHAR wideSubkey[INI_SUBKEY_WIDE_SIZE / sizeof(WCHAR)];
  PCWSTR subkeyName = nullptr;
  if (subkey[0] != 0) {
    // 79 characters at most, so the zero fill always leaves a terminator.
    if (!NT_SUCCESS(AnsiToWide(subkey, wideSubkey, INI_SUBKEY_WIDE_SIZE))) return STATUS_UNSUCCESSFUL;
    subkeyName = wideSubkey;
  }

  WCHAR keyName[INI_KEY_NAME_UNITS];
  UCHAR items[INI_VALUE_SIZE];
  for (;;) {
    LONG n = ReadLine();
    *LineLength = n;
    const CHAR* line = reinterpret_cast<const CHAR*>(Line);
    if (n < 0 || IniIsHeader(line, n)) break;
    ULONG size = 0, kind = 0;
    if (!NT_SUCCESS(ParseValueLine(line, n, keyName, items, &size, &kind))) break;
    // A failed write loses only this value; the next line is still imported.
    AccessSettingValue(DeviceObject, kSettingWrite, subkeyName, keyName, kind, items, size);
  }
  return STATUS_SUCCESS;
}

VOID ImportIniSettings(PDEVICE_OBJECT DeviceObject, const DeviceIds* Ids) {
  CIniImporter* importer = new CIniImporter(DeviceObject);
  if (importer == nullptr) return;
  importer->Load();
  ULONG version = importer->GetDataVersion();
  ULONG stored = 0;
  ReadWriteSetting(DeviceObject, kSettingRead, &stored, sizeof(stored), kIniVersionName);
  if (stored < version && Ids != nullptr && NT_SUCCESS(importer->LocateDevice(*Ids))) {
    importer->ImportSections();
    ReadWriteSetting(DeviceObject, kSettingWrite, &version, sizeof(version), kIniVersionName);
  }
  delete importer;
}
