// User-mode instructions retired by the calling thread, from the processor's
// counter where the kernel exposes it (most virtual machines do not).
#pragma once

#if defined(__linux__)
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// Owns one perf event descriptor, opened disabled and closed on destruction. Start and Stop
// bracket the measured code on the thread that built the object. Check Available first, as Stop
// also returns 0 when there is no counter or the read fails.
class InstructionCounter {
 public:
  InstructionCounter() {
#if defined(__linux__)
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof(attr);
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    // Pid 0 with cpu -1 follows the calling thread across processors; failure returns -1, which
    // means unavailable.
    fd_ = static_cast<int>(syscall(__NR_perf_event_open, &attr, 0, -1, -1, 0));
#endif
  }
  ~InstructionCounter() {
#if defined(__linux__)
    if (fd_ >= 0) close(fd_);
#endif
  }
  bool Available() const { return fd_ >= 0; }
  void Start() {
#if defined(__linux__)
    if (fd_ < 0) return;
    ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
#endif
  }
  long long Stop() {
    long long count = 0;
#if defined(__linux__)
    if (fd_ < 0) return 0;
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    if (read(fd_, &count, sizeof(count)) != sizeof(count)) count = 0;
#endif
    return count;
  }

 private:
  int fd_ = -1;
};

