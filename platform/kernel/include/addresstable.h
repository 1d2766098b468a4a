// AddressTable: a map from non-null addresses (pool blocks, IRPs, call
// sites) to small values, for the platform's bookkeeping that looks one up
// on every call. Open addressing with linear probing in a power-of-two array
// of slots, a multiplicative hash of the address, and deletion by shifting
// the probe run back (no tombstones), so a lookup is a multiply, a shift and
// a compare or two, and nothing is allocated once the table has grown.
//
// The order of ForEach is the slots' order: only for callers to whom the
// order is not observable (they sort, count or free what they find).
// Values move when the table grows or an entry is erased: a pointer from
// Find stays valid only until the next Insert or Erase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace plat {

// At most kLoadNum/kLoadDen of the slots are used: a half by default; a
// quarter for small tables looked up on every call, whose probe runs are
// then nearly always of one slot.
template <class V, unsigned kLoadNum = 1, unsigned kLoadDen = 2>
class AddressTable {
 public:
  AddressTable() = default;
  AddressTable(const AddressTable&) = delete;
  AddressTable& operator=(const AddressTable&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value of `key`, or null. A null key is never present.
  V* Find(uintptr_t key) {
    if (key == 0 || mask_ == 0) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) [[likely]] return &s.value;
      if (s.key == 0) return nullptr;
    }
  }
  const V* Find(uintptr_t key) const { return const_cast<AddressTable*>(this)->Find(key); }
  V* Find(const void* key) { return Find(reinterpret_cast<uintptr_t>(key)); }
  const V* Find(const void* key) const { return Find(reinterpret_cast<uintptr_t>(key)); }

  // The value of `key` (non-null), and whether it was added now, as a
  // value-initialised V.
  std::pair<V*, bool> Insert(uintptr_t key) {
    if ((size_ + 1) * kLoadDen > (mask_ + 1) * kLoadNum) Grow();
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) return {&s.value, false};
      if (s.key == 0) {
        s.key = key;  // an empty slot's value is a V{} already
        ++size_;
        return {&s.value, true};
      }
    }
  }
  std::pair<V*, bool> Insert(const void* key) { return Insert(reinterpret_cast<uintptr_t>(key)); }

  bool Erase(uintptr_t key) {
    if (key == 0 || mask_ == 0) return false;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) {
        EraseSlot(i);
        return true;
      }
      if (slots_[i].key == 0) return false;
    }
  }
  bool Erase(const void* key) { return Erase(reinterpret_cast<uintptr_t>(key)); }
  // Erases the entry whose value Find or Insert gave.
  void EraseFound(V* value) {
    const auto at = reinterpret_cast<const char*>(value) - reinterpret_cast<const char*>(&slots_[0].value);
    EraseSlot(static_cast<size_t>(at) / sizeof(Slot));
  }

  // f(key, value&) for every entry, in the slots' order.
  template <class F>
  void ForEach(F&& f) {
    for (size_t i = 0; i < Capacity(); ++i)
      if (slots_[i].key != 0) f(slots_[i].key, slots_[i].value);
  }
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < Capacity(); ++i)
      if (slots_[i].key != 0) f(slots_[i].key, static_cast<const V&>(slots_[i].value));
  }

  // Drops every entry for which keep(key, value) is false (the table is
  // built again from the entries kept).
  template <class Keep>
  void Retain(Keep&& keep) {
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const size_t capacity = Capacity();
    slots_ = std::make_unique<Slot[]>(capacity);
    size_ = 0;
    for (size_t i = 0; i < capacity; ++i)
      if (old[i].key != 0 && keep(old[i].key, old[i].value)) Place(old[i].key, std::move(old[i].value));
  }

  void Clear() {
    slots_.reset();
    mask_ = 0;
    size_ = 0;
  }

 private:
  // An empty slot (key 0) always holds a value-initialised V.
  struct Slot {
    uintptr_t key = 0;
    V value{};
  };
  static constexpr size_t kInitialSlots = 64;

  size_t Capacity() const { return mask_ ? mask_ + 1 : 0; }
  // Fibonacci hashing: the high bits of the product mix every bit of the
  // address, so aligned blocks spread as well as any.
  size_t Home(uintptr_t key) const {
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  void Place(uintptr_t key, V&& value) {
    size_t i = Home(key);
    while (slots_[i].key != 0) i = (i + 1) & mask_;
    slots_[i].key = key;
    slots_[i].value = std::move(value);
    ++size_;
  }
  void Grow() {
    const size_t capacity = Capacity() ? Capacity() * 2 : kInitialSlots;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const size_t oldCapacity = Capacity();
    slots_ = std::make_unique<Slot[]>(capacity);
    mask_ = capacity - 1;
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    size_ = 0;
    for (size_t i = 0; i < oldCapacity; ++i)
      if (old[i].key != 0) Place(old[i].key, std::move(old[i].value));
  }
  // Backward shift: each later entry of the probe run that may live at the
  // hole moves into it, so every run stays unbroken.
  void EraseSlot(size_t hole) {
    for (size_t j = (hole + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
      const size_t home = Home(slots_[j].key);
      // The entry at j probed from `home`: it may move to the hole when the
      // hole lies on its way, i.e. no farther from j than its home is.
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole].key = slots_[j].key;
        slots_[hole].value = std::move(slots_[j].value);
        hole = j;
      }
    }
    // Empty slots hold a V{} (Insert relies on it): the one left empty is
    // made one in place, letting go of what it held now.
    slots_[hole].key = 0;
    std::destroy_at(&slots_[hole].value);
    std::construct_at(&slots_[hole].value);
    --size_;
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
};

}  // namespace plat
