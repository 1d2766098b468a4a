// The hive's nodes, shared by the Zw entry points and the text form.
#pragma once

#include <cstdint>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ntdef.h"
#include "registry.h"

namespace plat::reg {

struct Key {
  // Subkeys by upper-cased name, the enumeration order. The order is read off
  // the keys' own names, so the set holds no second copy of each name.
  struct ByUpcasedName {
    using is_transparent = void;
    static bool Less(std::u16string_view a, std::u16string_view b);
    bool operator()(const std::shared_ptr<Key>& a, const std::shared_ptr<Key>& b) const { return Less(a->name, b->name); }
    bool operator()(const std::shared_ptr<Key>& a, std::u16string_view b) const { return Less(a->name, b); }
    bool operator()(std::u16string_view a, const std::shared_ptr<Key>& b) const { return Less(a, b->name); }
  };
  using SubkeyMap = std::set<std::shared_ptr<Key>, ByUpcasedName>;

  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  std::u16string name;
  Key* parent = nullptr;  // null for the root and for a deleted key
  std::u16string_view ClassName() const { return values_ ? std::u16string_view(values_->className) : std::u16string_view(); }
  void SetClassName(std::u16string_view text);
  bool isVolatile = false;
  bool deleted = false;
  int64_t lastWrite = 0;

  // The values in order of creation.
  const std::vector<RegistryValue>& Values() const;
  size_t ValueCount() const { return values_ ? values_->values.size() - values_->holes : 0; }
  // The value at `index` in order of creation (null past the end), without
  // closing holes: a caller that enumerates while it deletes stays linear.
  const RegistryValue* ValueAt(size_t index) const;
  RegistryValue* FindValue(std::u16string_view valueName);
  // The one way values change, for the store API, the Zw entry points and the
  // loader alike: a write replaces or appends, a delete removes; both stamp
  // the key's last-write time, as the system does.
  void PutValue(std::u16string_view valueName, ULONG type, std::vector<UCHAR> data, int64_t time);
  bool RemoveValue(std::u16string_view valueName, int64_t time);
  void ClearValues();
  Key* FindSubkey(std::u16string_view keyName) const;
  const SubkeyMap& Subkeys() const;
  // The subkey at `index` in enumeration order, or null past the end.
  Key* SubkeyAt(size_t index) const;
  void AddSubkey(std::u16string_view keyName, std::shared_ptr<Key> child);
  void EraseSubkey(SubkeyMap::const_iterator it);
  void ClearSubkeys();
  std::u16string Path() const;  // "\Registry\Machine\..."

 private:
  // A removed value leaves a hole, closed by the next ordered read or once
  // holes are half of the slots: removing many values one by one stays
  // linear (closing each hole at once moved every later value).
  void CloseHoles() const;
  // Slot of the value at `index`: a walk down live, built on first need.
  size_t LiveSlot(size_t index) const;
  struct ValueStore {
    std::vector<RegistryValue> values;
    std::vector<bool> hole;  // per slot of values
    size_t holes = 0;
    // The names' index: open addressing with linear probing over a power of
    // two of entries, each a slot of values plus one (0: empty), the table
    // at most half full. Each slot's hash of its upper-cased name sits beside
    // it. No node or name copy per value: a large key's index is a few bytes
    // a value, where one allocation per name left the lookups' memory
    // scattered and their cost growing with the key.
    std::vector<uint32_t> table;
    std::vector<uint32_t> hash;  // per slot of values
    size_t Find(std::u16string_view name, uint32_t h) const;  // position in table, or table.size()
    void Insert(uint32_t slot);
    void Erase(size_t position);
    void Rebuild(size_t live);
    // While there are holes: a Fenwick tree (1-based) counting the values
    // still in the slots, so that the value at an index is found in log
    // time. Empty when not built.
    std::vector<uint32_t> live;
    std::u16string className;  // rare, and held here to keep every key a pointer smaller
  };
  struct SubkeyStore {
    SubkeyMap map;
    // Where the last indexed read of map ended. Enumerating by index walks
    // on from it instead of from the first subkey (which made reading every
    // subkey grow with the square of their number); additions and erasures
    // keep it pointing at the same place.
    SubkeyMap::const_iterator cursor = map.end();
    size_t cursorIndex = 0;
  };
  // Made on the first value (or class) or subkey: most keys of a large hive are leaves
  // without values, and the empty containers cost more than the key.
  mutable std::unique_ptr<ValueStore> values_;
  mutable std::unique_ptr<SubkeyStore> subkeys_;
};

// Splits "\A\B" or "A\B" into components; false for an empty component
// (a single trailing backslash is allowed).
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>& parts);

// The key at absolute `path` ("\Registry\Machine\..."), created with the
// keys above it where missing; null for a path outside the two roots or too
// deep. The caller holds the registry's mutex.
Key* CreatePath(Key* root, std::u16string_view path, bool isVolatile, int64_t time);
// Deletes the key at absolute `path` with everything below it; false when
// there is none (or it is a root). The caller holds the registry's mutex.
bool DeletePath(Key* root, std::u16string_view path);

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
// As deep as a real hive goes: levels below \Registry, its two roots being the first.
constexpr size_t kMaxKeyDepth = 512;

}  // namespace plat::reg
