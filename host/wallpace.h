// A take that a person ends by hand (a recording without --seconds) runs at
// the wall clock's pace, as a recorder does: the machine's virtual time may
// not run ahead of the time that has passed since the take began. Every
// other run goes as fast as the machine can.
#pragma once

#include <cstdint>

namespace host {

class WallPace {
 public:
  // Nanoseconds of a monotonic clock, and a wait of about that many (a
  // signal may end it early).
  using Clock = int64_t (*)();
  using Wait = void (*)(int64_t ns);
  static int64_t SteadyNow();
  static void Sleep(int64_t ns);

  explicit WallPace(Clock now = SteadyNow, Wait wait = Sleep) : now_(now), wait_(wait) {}
  void Start() { start_ = now_(); }
  // After the machine has run `virtualNs` since Start: waits while that is
  // ahead of the wall clock, in waits no longer than a step, so that a stop
  // signal is looked at again soon.
  void Hold(int64_t virtualNs);

  static constexpr int64_t kMostWaitNs = 20 * 1000000LL;

 private:
  Clock now_;
  Wait wait_;
  int64_t start_ = 0;
};

}  // namespace host
