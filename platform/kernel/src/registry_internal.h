// The hive's nodes, shared by the Zw entry points and the text form.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ntdef.h"
#include "registry.h"

namespace plat::reg {

struct Key {
  std::u16string name;
  Key* parent = nullptr;  // null for the root and for a deleted key
  std::map<std::u16string, std::shared_ptr<Key>> subkeys;  // by upper-cased name: the enumeration order
  std::vector<RegistryValue> values;                       // in order of creation; change through PutValue/RemoveValue
  std::unordered_map<std::u16string, size_t> valueIndex;  // upper-cased name -> position in `values`
  std::u16string className;
  bool isVolatile = false;
  bool deleted = false;
  int64_t lastWrite = 0;

  RegistryValue* FindValue(std::u16string_view valueName);
  // The one way values change, for the store API, the Zw entry points and the
  // loader alike: a write replaces or appends, a delete removes; both stamp
  // the key's last-write time, as the system does.
  void PutValue(std::u16string_view valueName, ULONG type, std::vector<UCHAR> data, int64_t time);
  bool RemoveValue(std::u16string_view valueName, int64_t time);
  void ClearValues();
  Key* FindSubkey(std::u16string_view keyName) const;
  std::u16string Path() const;  // "\Registry\Machine\..."
};

// Splits "\A\B" or "A\B" into components; false for an empty component
// (a single trailing backslash is allowed).
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>& parts);

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
// As deep as a real hive goes: levels below \Registry, its two roots being the first.
constexpr size_t kMaxKeyDepth = 512;

}  // namespace plat::reg
