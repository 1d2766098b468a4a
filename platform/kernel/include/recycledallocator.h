// A standard allocator for the platform's bookkeeping that comes and goes
// at a steady rate (a frame per IofCallDriver, a pool block's record, a
// stream request's buffer list): blocks of up to kCount objects go back to
// a list of the thread's own when freed and are handed out again, so a warm
// stream does not go to the heap per request. Larger blocks (a hash map's
// buckets, a long list) are ordinary heap blocks.
#pragma once

#include <cstddef>
#include <new>

namespace plat {

namespace detail {

// The spare blocks of one size on one thread. Closed when the thread ends:
// a block freed later (by an object that outlives the thread's storage)
// goes straight back to the heap.
template <size_t kBytes>
class SpareBlocks {
 public:
  static constexpr size_t kKeep = 64;
  ~SpareBlocks() {
    for (size_t i = 0; i < n_; ++i) ::operator delete(blocks_[i]);
    n_ = 0;
    closed_ = true;
  }
  void* Take() {
    if (n_ == 0) return ::operator new(kBytes);
    return blocks_[--n_];
  }
  void Give(void* p) {
    if (closed_ || n_ == kKeep) return ::operator delete(p);
    blocks_[n_++] = p;
  }
  static SpareBlocks& Mine() {
    thread_local SpareBlocks spares;
    return spares;
  }

 private:
  void* blocks_[kKeep];
  size_t n_ = 0;
  bool closed_ = false;
};

}  // namespace detail

template <class T, size_t kCount = 1>
class RecycledAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = RecycledAllocator<U, kCount>;
  };

  RecycledAllocator() = default;
  template <class U>
  RecycledAllocator(const RecycledAllocator<U, kCount>&) {}

  T* allocate(size_t n) {
    if (n <= kCount) return static_cast<T*>(Spares().Take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n <= kCount) return Spares().Give(p);
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const RecycledAllocator<U, kCount>&) const {
    return true;
  }

 private:
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "recycled blocks have the heap's alignment");
  static detail::SpareBlocks<sizeof(T) * kCount>& Spares() { return detail::SpareBlocks<sizeof(T) * kCount>::Mine(); }
};

}  // namespace plat
