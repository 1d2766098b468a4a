// Splits the input into lines as the importer reads them (a CR ends a line
// and takes the next byte along; longer lines than the buffer are dropped)
// and runs every line parser on each line held in a block of exactly its
// length, so a read past the line is an ASan report.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "iniparse.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void ParseOne(const uint8_t* bytes, size_t n, const char* deviceKey, char* sectionName) {
  std::vector<char> line(bytes, bytes + n);  // exactly n bytes, no terminator
  const CHAR* p = line.empty() ? nullptr : line.data();
  LONG length = (LONG)n;

  WCHAR key[INI_KEY_NAME_UNITS];
  UCHAR items[INI_VALUE_SIZE];
  ULONG size = 0, kind = 0;
  if (NT_SUCCESS(ParseValueLine(p, length, key, items, &size, &kind))) {
    Check(size <= INI_VALUE_SIZE);
    Check(kind == INI_KIND_SZ || kind == INI_KIND_BINARY);
    if (kind == INI_KIND_SZ) Check(size >= 2 && items[size - 1] == 0 && items[size - 2] == 0);
    ULONG units = 0;
    while (units < INI_KEY_NAME_UNITS && key[units] != 0) ++units;
    Check(units < INI_KEY_NAME_UNITS);
  }
  ULONG version = 0;
  (void)ParseVersionLine(p, length, &version);
  (void)IniIsSectionHeader(p, length, "VERSION");

  CHAR name[INI_SECTION_NAME_SIZE];
  if (NT_SUCCESS(IniMatchMakerLine(p, length, deviceKey, name))) {
    size_t l = strnlen(name, sizeof(name));
    Check(l > 0 && l < sizeof(name));
    std::memcpy(sectionName, name, l + 1);
  }
  CHAR subkey[INI_SUBKEY_SIZE];
  if (NT_SUCCESS(IniMatchDeviceHeader(p, length, sectionName, subkey))) {
    size_t l = strnlen(subkey, sizeof(subkey));
    Check(l < sizeof(subkey));
    Check(std::memchr(subkey, '\\', l) == nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CHAR deviceKey[INI_DEVICE_KEY_SIZE];
  // The first bytes choose the device, so maker lines of every form appear.
  uint32_t ids[2] = {0x00172E5A, 0};
  if (size >= 8) std::memcpy(ids, data, 8);
  IniFormatDeviceKey((USHORT)ids[0], (USHORT)(ids[0] >> 16), ids[1], deviceKey);
  Check(std::strlen(deviceKey) == INI_DEVICE_KEY_SIZE - 1);
  char sectionName[INI_SECTION_NAME_SIZE] = "Dev";

  size_t start = 0, i = 0;
  while (i < size) {
    if (data[i] == '\r') {
      if (i - start <= (size_t)INI_MAX_LINE) ParseOne(data + start, i - start, deviceKey, sectionName);
      i += 2;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < size && size - start <= (size_t)INI_MAX_LINE) ParseOne(data + start, size - start, deviceKey, sectionName);
  (void)ParseIniNumber(reinterpret_cast<const CHAR*>(data), (LONG)(size < 64 ? size : 64));
  return 0;
}
