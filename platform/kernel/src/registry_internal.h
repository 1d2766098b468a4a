// The hive's nodes, shared by the Zw entry points and the text form.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ntdef.h"
#include "registry.h"

namespace plat::reg {

struct Key {
  std::u16string name;
  Key* parent = nullptr;  // null for the root and for a deleted key
  std::map<std::u16string, std::shared_ptr<Key>> subkeys;  // by upper-cased name: the enumeration order
  std::vector<RegistryValue> values;                       // in order of creation
  std::u16string className;
  bool isVolatile = false;
  bool deleted = false;
  int64_t lastWrite = 0;

  RegistryValue* FindValue(std::u16string_view valueName);
  Key* FindSubkey(std::u16string_view keyName) const;
  std::u16string Path() const;  // "\Registry\Machine\..."
};

// Splits "\A\B" or "A\B" into components; false for an empty component
// (a single trailing backslash is allowed).
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>& parts);

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

}  // namespace plat::reg
