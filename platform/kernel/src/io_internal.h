// Helpers shared by the I/O manager's sources.
#pragma once

#include <cstdio>
#include <string>

#include "io.h"

namespace plat {

inline std::string IoHex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}
inline std::string IoHex(const void* p) { return IoHex(reinterpret_cast<uintptr_t>(p)); }

inline std::u16string UpperName(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return s;
}

inline std::string NarrowName(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

inline std::u16string FromUnicodeName(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

constexpr size_t AlignIo(size_t n) { return (n + 15) & ~size_t(15); }

// Copies `name` into `buf` (room for the terminator) and points `s` at it.
inline void SetIoName(UNICODE_STRING& s, PWCHAR buf, const std::u16string& name) {
  std::memcpy(buf, name.data(), name.size() * sizeof(WCHAR));
  buf[name.size()] = 0;
  s.Buffer = buf;
  s.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  s.MaximumLength = static_cast<USHORT>(s.Length + sizeof(WCHAR));
}

// What a driver gets for a major function it does not handle.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);

}  // namespace plat
