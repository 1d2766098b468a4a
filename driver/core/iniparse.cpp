#include "iniparse.h"

namespace {

inline bool IsBlank(CHAR c) { return c == ' ' || c == '\t'; }
inline bool IsDigit(CHAR c) { return c >= '0' && c <= '9'; }
inline bool EndsItem(CHAR c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }
inline CHAR Lower(CHAR c) { return (c >= 'A' && c <= 'Z') ? (CHAR)(c - 'A' + 'a') : c; }

// Characters are taken as their byte value, so 0x80..0xFF become U+0080..U+00FF
// in key names as in text.
inline WCHAR Widen(CHAR c) { return (WCHAR)(UCHAR)c; }

inline bool IsByteItem(const CHAR* item, LONG n) {
  return n == 4 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X');
}

// Where a value line's items begin, after its key. Fills KeyName when given.
NTSTATUS SplitValueLine(const CHAR* line, LONG length, WCHAR* keyName, LONG* itemsAt) {
  if (line == nullptr || length <= 0) return STATUS_UNSUCCESSFUL;
  LONG i = 0;
  while (i < length && line[i] == ' ') ++i;
  if (i >= length || line[i] == ';') return STATUS_UNSUCCESSFUL;
  LONG eq = i;
  while (eq < length && line[eq] != '=') ++eq;
  if (eq >= length) return STATUS_UNSUCCESSFUL;

  LONG keyEnd = i;
  while (keyEnd < eq && !IsBlank(line[keyEnd])) ++keyEnd;
  if (keyEnd - i > (LONG)INI_KEY_NAME_UNITS - 1) return STATUS_UNSUCCESSFUL;
  if (keyName != nullptr) {
    LONG n = 0;
    for (LONG k = i; k < keyEnd; ++k) keyName[n++] = Widen(line[k]);
    keyName[n] = 0;
  }
  *itemsAt = eq + 1;
  return STATUS_SUCCESS;
}

// The next item from *pos on; false at the end of the line or at ";".
bool NextItem(const CHAR* line, LONG length, LONG* pos, LONG* start, LONG* n) {
  LONG p = *pos;
  while (p < length && (IsBlank(line[p]) || line[p] == ',')) ++p;
  if (p >= length || line[p] == ';') {
    *pos = p;
    return false;
  }
  *start = p;
  while (p < length && !EndsItem(line[p])) ++p;
  *n = p - *start;
  *pos = p;
  return true;
}

ULONG HexDigit(CHAR c) {
  if (c >= 'a' && c <= 'f') return (ULONG)(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return (ULONG)(c - 'A' + 10);
  return (ULONG)(UCHAR)c - (ULONG)'0';
}

}  // namespace

ULONG ParseIniNumber(const CHAR* Text, LONG Length) {
  if (Text == nullptr || Length <= 0) return 0;
  ULONG value = 0;
  if (Length >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    for (LONG i = 2; i < Length; ++i) value = value * 16u + HexDigit(Text[i]);
    return value;
  }
  if (!IsDigit(Text[0])) return 0;
  for (LONG i = 0; i < Length; ++i) value = value * 10u + ((ULONG)(UCHAR)Text[i] - (ULONG)'0');
  return value;
}

NTSTATUS ParseValueLine(const CHAR* Line, LONG Length, WCHAR* KeyName, UCHAR* Items, ULONG* Size, ULONG* Kind) {
  if (KeyName == nullptr || Items == nullptr || Size == nullptr || Kind == nullptr) return STATUS_UNSUCCESSFUL;
  LONG pos = 0;
  NTSTATUS status = SplitValueLine(Line, Length, KeyName, &pos);
  if (!NT_SUCCESS(status)) return status;

  // One write position for every kind of item: a line mixing text and
  // numbers stores them one after the other, in file order.
  ULONG size = 0;
  ULONG kind = INI_KIND_SZ;
  LONG start = 0, n = 0;
  while (NextItem(Line, Length, &pos, &start, &n)) {
    const CHAR* item = Line + start;
    if (n > INI_MAX_ITEM) return STATUS_UNSUCCESSFUL;
    if (IsByteItem(item, n)) {
      if (size + 1 > INI_VALUE_SIZE) return STATUS_UNSUCCESSFUL;
      Items[size++] = (UCHAR)ParseIniNumber(item, n);
      kind = INI_KIND_BINARY;
    } else if (IsDigit(item[0])) {
      if (size + 4 > INI_VALUE_SIZE) return STATUS_UNSUCCESSFUL;
      ULONG v = ParseIniNumber(item, n);
      for (int b = 0; b < 4; ++b) Items[size++] = (UCHAR)(v >> (8 * b));
      kind = INI_KIND_BINARY;
    } else {
      if (size + 2 * (ULONG)n > INI_VALUE_SIZE) return STATUS_UNSUCCESSFUL;
      for (LONG k = 0; k < n; ++k) {
        WCHAR w = Widen(item[k]);
        Items[size++] = (UCHAR)(w & 0xFF);
        Items[size++] = (UCHAR)(w >> 8);
      }
      kind = INI_KIND_SZ;
    }
  }
  // Registry strings carry their terminator, so readers that take the value
  // as a string stop inside it.
  if (kind == INI_KIND_SZ) {
    if (size + 2 > INI_VALUE_SIZE) return STATUS_UNSUCCESSFUL;
    Items[size++] = 0;
    Items[size++] = 0;
  }
  *Size = size;
  *Kind = kind;
  return STATUS_SUCCESS;
}

NTSTATUS ParseVersionLine(const CHAR* Line, LONG Length, ULONG* Version) {
  if (Version == nullptr) return STATUS_UNSUCCESSFUL;
  LONG pos = 0;
  NTSTATUS status = SplitValueLine(Line, Length, nullptr, &pos);
  if (!NT_SUCCESS(status)) return status;
  ULONG version = 0;
  LONG start = 0, n = 0;
  bool first = true;
  while (NextItem(Line, Length, &pos, &start, &n)) {
    if (n > INI_MAX_ITEM) return STATUS_UNSUCCESSFUL;
    if (!first) continue;
    first = false;
    const CHAR* item = Line + start;
    if (IsByteItem(item, n))
      version = ParseIniNumber(item, n) & 0xFF;
    else
      version = ParseIniNumber(item, n);
  }
  *Version = version;
  return STATUS_SUCCESS;
}

BOOLEAN IniIsHeader(const CHAR* Line, LONG Length) { return Line != nullptr && Length > 0 && Line[0] == '['; }

BOOLEAN IniIsSectionHeader(const CHAR* Line, LONG Length, const CHAR* Name) {
  if (!IniIsHeader(Line, Length) || Name == nullptr) return FALSE;
  LONG n = (LONG)std::strlen(Name);
  if (Length < n + 2) return FALSE;
  return std::memcmp(Line + 1, Name, (size_t)n) == 0 && Line[n + 1] == ']';
}

NTSTATUS IniMatchDeviceHeader(const CHAR* Line, LONG Length, const CHAR* Name, CHAR* Subkey) {
  if (!IniIsHeader(Line, Length) || Name == nullptr || Subkey == nullptr) return STATUS_NOT_FOUND;
  LONG n = (LONG)std::strlen(Name);
  if (n == 0 || Length < n + 2 || std::memcmp(Line + 1, Name, (size_t)n) != 0) return STATUS_NOT_FOUND;
  if (Line[n + 1] == ']') {
    Subkey[0] = 0;
    return STATUS_SUCCESS;
  }
  if (Line[n + 1] != ':') return STATUS_NOT_FOUND;

  // The subkey runs from the header's first ":" to the next "]". It names one
  // key directly below "Settings": a backslash would reach other keys.
  LONG colon = 1;
  while (Line[colon] != ':') ++colon;
  LONG end = colon + 1;
  while (end < Length && Line[end] != ']') ++end;
  if (end >= Length) return STATUS_OBJECT_NAME_INVALID;
  LONG len = end - colon - 1;
  if (len > (LONG)INI_SUBKEY_SIZE - 1) return STATUS_OBJECT_NAME_INVALID;
  for (LONG k = 0; k < len; ++k) {
    CHAR c = Line[colon + 1 + k];
    if (c == '\\' || c == 0) return STATUS_OBJECT_NAME_INVALID;
    Subkey[k] = c;
  }
  Subkey[len] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS IniMatchMakerLine(const CHAR* Line, LONG Length, const CHAR* DeviceKey, CHAR* SectionName) {
  if (Line == nullptr || DeviceKey == nullptr || SectionName == nullptr) return STATUS_NOT_FOUND;
  LONG keyLength = (LONG)std::strlen(DeviceKey);
  if (keyLength == 0 || Length < keyLength) return STATUS_NOT_FOUND;
  for (LONG i = 0; i < keyLength; ++i)
    if (Lower(Line[i]) != Lower(DeviceKey[i])) return STATUS_NOT_FOUND;

  LONG p = keyLength;
  while (p < Length && IsBlank(Line[p])) ++p;
  if (p >= Length) return STATUS_OBJECT_NAME_INVALID;
  ++p;  // the separator, whatever it is
  while (p < Length && IsBlank(Line[p])) ++p;
  LONG start = p;
  while (p < Length && !IsBlank(Line[p]) && Line[p] != ';') ++p;
  LONG n = p - start;
  if (n == 0 || n > (LONG)INI_SECTION_NAME_SIZE - 1) return STATUS_OBJECT_NAME_INVALID;
  std::memcpy(SectionName, Line + start, (size_t)n);
  SectionName[n] = 0;
  return STATUS_SUCCESS;
}

VOID IniFormatDeviceKey(USHORT VendorId, USHORT ProductId, ULONG SubsystemId, CHAR* Key) {
  static const char kHex[] = "0123456789abcdef";
  static const char kPattern[] = "PCI\\VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx";
  static_assert(sizeof(kPattern) == INI_DEVICE_KEY_SIZE);
  std::memcpy(Key, kPattern, sizeof(kPattern));
  auto put = [&](int at, ULONG value, int digits) {
    for (int d = digits - 1; d >= 0; --d, value >>= 4) Key[at + d] = kHex[value & 0xF];
  };
  put(8, VendorId, 4);
  put(17, ProductId, 4);
  put(29, SubsystemId, 8);
}
