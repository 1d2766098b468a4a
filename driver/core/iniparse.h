// Parsing of single lines of the INI settings text. Every routine is bounded
// by the line length it is given and reads nothing beyond it, so a line needs
// no terminator; every output buffer has the fixed size named below.
#pragma once

#include "ntdef.h"

constexpr LONG INI_MAX_LINE = 4096;                        // characters, CR LF not counted
constexpr ULONG INI_LINE_BUFFER_SIZE = INI_MAX_LINE + 2;   // the characters and their CR LF
constexpr ULONG INI_SECTION_NAME_SIZE = 52;                // narrow characters with the NUL
constexpr ULONG INI_SUBKEY_SIZE = 80;                      // narrow characters with the NUL
constexpr ULONG INI_SUBKEY_WIDE_SIZE = 160;                // bytes of the widened subkey
constexpr ULONG INI_KEY_NAME_UNITS = 250;                  // UTF-16 units with the NUL
constexpr LONG INI_MAX_ITEM = 79;                          // characters of one item
constexpr ULONG INI_VALUE_SIZE = 1024;                     // bytes of one value, terminator included
constexpr ULONG INI_DEVICE_KEY_SIZE = 38;                  // "PCI\VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx" + NUL

// Registry value kinds the importer writes.
constexpr ULONG INI_KIND_SZ = 1;
constexpr ULONG INI_KIND_BINARY = 3;

// "0x"/"0X" and hexadecimal digits, or decimal digits when the text begins
// with one, else 0. Characters are not validated; the value wraps at 32 bits.
ULONG ParseIniNumber(const CHAR* Text, LONG Length);

// A value line "key = item, item ; comment". On success KeyName holds the key
// (NUL-terminated, at most INI_KEY_NAME_UNITS - 1 units), Items the items one
// after the other in file order, Kind the kind of the last item (REG_SZ
// without items), and a REG_SZ value ends with a UTF-16 NUL counted in Size.
// STATUS_UNSUCCESSFUL: not a value line (empty, comment, no "=", a key, an
// item or the value over its limit).
NTSTATUS ParseValueLine(const CHAR* Line, LONG Length, WCHAR* KeyName, UCHAR* Items, ULONG* Size, ULONG* Kind);

// A value line of section "VERSION": the number of its first item (0 for a
// text item or none). Same acceptance as ParseValueLine.
NTSTATUS ParseVersionLine(const CHAR* Line, LONG Length, ULONG* Version);

BOOLEAN IniIsHeader(const CHAR* Line, LONG Length);

// The line begins with "[", Name and "]" (case-sensitive).
BOOLEAN IniIsSectionHeader(const CHAR* Line, LONG Length, const CHAR* Name);

// A header of a device section: "[Name]" (Subkey becomes empty) or
// "[Name:Subkey]". STATUS_NOT_FOUND: some other line. STATUS_OBJECT_NAME_INVALID:
// the subkey has no "]", is longer than INI_SUBKEY_SIZE - 1 or holds a
// character that would name a key other than one directly below "Settings".
NTSTATUS IniMatchDeviceHeader(const CHAR* Line, LONG Length, const CHAR* Name, CHAR* Subkey);

// A line of the maker section. STATUS_NOT_FOUND: it does not begin with
// DeviceKey (compared without case). STATUS_SUCCESS: SectionName holds the
// name behind the separator. STATUS_OBJECT_NAME_INVALID: the line is the
// device's but its name is empty or longer than INI_SECTION_NAME_SIZE - 1.
NTSTATUS IniMatchMakerLine(const CHAR* Line, LONG Length, const CHAR* DeviceKey, CHAR* SectionName);

// "PCI\VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx" in lower-case hexadecimal.
VOID IniFormatDeviceKey(USHORT VendorId, USHORT ProductId, ULONG SubsystemId, CHAR* Key);
