// Run-time library: counted strings, memory helpers, bounded formatting and
// the few C run-time functions the driver uses, with the platform's semantics.
//
// C run-time names that would clash with (or mean something else in) the
// host's C library have platform names here:
//   wcslen16, wcscmp16, ... : the wide (char16_t) string functions;
//   rand_k / srand_k        : the kernel run-time's rand/srand (0..RAND_MAX_K),
//                             one generator per machine, seeded from its seed.
// Formats (DbgPrint, RtlStringCb/CchPrintf) follow the platform: %s/%c take
// the format's own width, %hs/%hc narrow, %ls/%ws/%S/%lc/%wc/%C wide, %Z an
// ANSI_STRING*, %wZ a UNICODE_STRING*; %ld/%lx are 32-bit (long is 32 bits
// there), %I64d/%lld 64-bit, %Id/%zd pointer-sized; %p prints the pointer in
// upper-case hex padded to its width.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "ntdef.h"

// --- Counted strings ------------------------------------------------------------
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString);
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
CHAR RtlUpperChar(CHAR Character);

// Leading blanks, an optional sign, and with Base 0 a prefix 0x (16), 0o (8)
// or 0b (2), else 10. Digits are read up to the first one invalid for the
// base; no digit at all gives 0. Base other than 0/2/8/10/16:
// STATUS_INVALID_PARAMETER.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTSTATUS RtlCharToInteger(PCSTR String, ULONG Base, PULONG Value);
// Base 0 means 10; too little room: STATUS_BUFFER_OVERFLOW, nothing written.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);

// ANSI is taken as Latin-1 (a byte is the character of the same number);
// characters above U+00FF become '?'. With AllocateDestinationString the
// buffer comes from the pool (tag "RtlS"), to be released with
// RtlFree{Unicode,Ansi}String. Without it, a destination that is too small
// gives STATUS_BUFFER_OVERFLOW and is left as it was.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, const ANSI_STRING* SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);

// --- Memory -----------------------------------------------------------------------
inline VOID RtlCopyMemory(PVOID Destination, PCVOID Source, SIZE_T Length) {
  if (Length != 0) std::memcpy(Destination, Source, Length);
}
inline VOID RtlMoveMemory(PVOID Destination, PCVOID Source, SIZE_T Length) {
  if (Length != 0) std::memmove(Destination, Source, Length);
}
inline VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill) {
  if (Length != 0) std::memset(Destination, Fill, Length);
}
inline VOID RtlZeroMemory(PVOID Destination, SIZE_T Length) { RtlFillMemory(Destination, Length, 0); }
// The number of leading bytes that match.
SIZE_T RtlCompareMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length);
inline BOOLEAN RtlEqualMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length) {
  return Length == 0 || std::memcmp(Source1, Source2, Length) == 0;
}

// --- Bounded formatting (strsafe) ------------------------------------------------------
// The result is always terminated; when it does not fit it is cut and the
// status is STATUS_BUFFER_OVERFLOW. A zero size: STATUS_INVALID_PARAMETER.
NTSTATUS RtlStringCbPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, ...);
NTSTATUS RtlStringCchPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, ...);
NTSTATUS RtlStringCbPrintfW(PWSTR Dest, SIZE_T cbDest, PCWSTR Format, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, ...);
NTSTATUS RtlStringCbVPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, va_list args);
NTSTATUS RtlStringCchVPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, va_list args);

// --- C run-time ---------------------------------------------------------------------
size_t wcslen16(PCWSTR s);
size_t wcsnlen16(PCWSTR s, size_t max);
int wcscmp16(PCWSTR a, PCWSTR b);
int wcsncmp16(PCWSTR a, PCWSTR b, size_t n);
int wcsicmp16(PCWSTR a, PCWSTR b);
int wcsnicmp16(PCWSTR a, PCWSTR b, size_t n);
WCHAR towupper16(WCHAR c);
int _stricmp(PCSTR a, PCSTR b);
int _strnicmp(PCSTR a, PCSTR b, size_t n);

#define RAND_MAX_K 0x7FFF
int rand_k();
void srand_k(unsigned int seed);

// --- Platform-side helpers (not part of the driver's interface) ------------------------
namespace plat {

std::string Utf16ToUtf8(std::u16string_view s);  // unpaired surrogates become U+FFFD
std::u16string Utf8ToUtf16(std::string_view s);  // invalid bytes become U+FFFD
// Strict: false at the first byte that is not part of a well-formed character
// (what came before it is appended).
bool AppendUtf8AsUtf16(std::string_view s, std::u16string& out);
std::u16string UpcaseString(std::u16string_view s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
std::u16string_view View(PCUNICODE_STRING s);  // empty for null

// The platform's printf: narrow output (wide arguments as UTF-8) and wide output.
std::string FormatA(PCSTR format, va_list args);
std::u16string FormatW(PCWSTR format, va_list args);

}  // namespace plat
