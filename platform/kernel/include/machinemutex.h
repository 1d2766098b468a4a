// The lock of a machine's own bookkeeping (scheduler, I/O manager, pool,
// objects, injected faults). A deterministic machine runs every context as
// a fiber on one OS thread, one at a time, where the baton alone excludes:
// locking would only cost time (and ThreadSanitizer would see a lock
// released by another fiber). A free machine's contexts run on real threads
// and lock.
#pragma once

#include <mutex>

namespace plat {

class MachineMutex {
 public:
  explicit MachineMutex(bool threaded) : threaded_(threaded) {}
  void lock() {
    if (threaded_) m_.lock();
  }
  void unlock() {
    if (threaded_) m_.unlock();
  }
  bool try_lock() { return threaded_ ? m_.try_lock() : true; }

 private:
  bool threaded_;
  std::mutex m_;
};

}  // namespace plat
