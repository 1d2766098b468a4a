#include "wallpace.h"

#include <algorithm>
#include <ctime>

namespace host {

int64_t WallPace::SteadyNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void WallPace::Sleep(int64_t ns) {
  // Not resumed after a signal: the caller looks at the stop first.
  const timespec step{time_t(ns / 1000000000LL), long(ns % 1000000000LL)};
  ::nanosleep(&step, nullptr);
}

void WallPace::Hold(int64_t virtualNs) {
  const int64_t ahead = virtualNs - (now_() - start_);
  if (ahead > 0) wait_(std::min(ahead, kMostWaitNs));
}

}  // namespace host
