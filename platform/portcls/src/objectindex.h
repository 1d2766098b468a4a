// The addresses of the live filter and pin objects. Every request on a file
// object asks whether its context is one of them, and objects come and go
// only at create and close: an open-addressed table of a power-of-two size,
// probed linearly from a hash of the address, answers in a few instructions
// inline. Removal shifts the entries after the hole back, so a probe never
// needs markers of removed entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat::portcls {

class ObjectIndex {
 public:
  bool Contains(const void* object) const {
    if (!object || slots_.empty()) return false;
    for (size_t i = Home(object);; i = (i + 1) & mask_) {
      if (slots_[i] == object) return true;
      if (!slots_[i]) return false;
    }
  }

  void Insert(const void* object) {
    if (!object || Contains(object)) return;
    // At most half full, so probes stay short and always meet a hole.
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    Place(object);
    ++count_;
  }

  void Erase(const void* object) {
    if (!object || slots_.empty()) return;
    size_t hole = Home(object);
    while (slots_[hole] != object) {
      if (!slots_[hole]) return;
      hole = (hole + 1) & mask_;
    }
    // Entries after the hole whose probe passed through it move into it.
    for (size_t next = (hole + 1) & mask_; slots_[next]; next = (next + 1) & mask_) {
      const size_t home = Home(slots_[next]);
      const bool stays = hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
      if (stays) continue;
      slots_[hole] = slots_[next];
      hole = next;
    }
    slots_[hole] = nullptr;
    --count_;
  }

  size_t size() const { return count_; }

 private:
  size_t Home(const void* object) const {
    const auto bits = reinterpret_cast<uintptr_t>(object);
    return static_cast<size_t>((bits >> 4) ^ (bits >> 12)) & mask_;
  }
  void Place(const void* object) {
    size_t i = Home(object);
    while (slots_[i]) i = (i + 1) & mask_;
    slots_[i] = object;
  }
  void Grow() {
    std::vector<const void*> old(slots_.empty() ? 16 : slots_.size() * 2, nullptr);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const void* object : old) {
      if (object) Place(object);
    }
  }

  std::vector<const void*> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace plat::portcls
