// The pace of a take until stopped: the machine's virtual time never runs
// ahead of the wall clock, and nothing waits while the machine is behind it.
// The wall clock here is the test's own, moved by the waits alone or by the
// machine's own cost per step.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <cstdint>

#include "wallpace.h"

namespace {

int64_t g_now = 0;       // the test's wall clock, ns
int64_t g_waited = 0;    // all the waits together
int64_t g_longest = 0;   // the longest one
int g_waits = 0;

int64_t Now() { return g_now; }
void Wait(int64_t ns) {
  g_now += ns;
  g_waited += ns;
  g_longest = std::max(g_longest, ns);
  ++g_waits;
}

TEST(HostWallPace, TheMachineNeverRunsAheadOfTheWallClock) {
  constexpr int64_t kMs = 1000000;
  const struct {
    const char* what;
    int64_t stepNs;  // virtual time a step of the machine adds
    int64_t costNs;  // wall time a step costs
    int steps;
    int64_t waited;  // all the waits together
  } cases[] = {
      {"a machine far faster than real time waits out each step", kMs, 2000, 1000, 1000 * (kMs - 2000)},
      {"a machine slower than real time never waits", kMs, 3 * kMs, 100, 0},
      {"a machine exactly at real time never waits", kMs, kMs, 100, 0},
      // One long step: waits of a step each, so that a stop signal is looked at soon.
      {"a step of a second", 1000 * kMs, 0, 1, host::WallPace::kMostWaitNs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_now = 5 * kMs, g_waited = g_longest = 0, g_waits = 0;
    host::WallPace pace(Now, Wait);
    pace.Start();
    int64_t virtualNs = 0;
    const int64_t start = g_now;
    for (int i = 0; i < c.steps; ++i) {
      virtualNs += c.stepNs;
      g_now += c.costNs;
      pace.Hold(virtualNs);
      if (c.stepNs <= host::WallPace::kMostWaitNs)
        EXPECT_GE(g_now - start, virtualNs) << "step " << i << ": the machine ahead of the wall clock";
    }
    EXPECT_EQ(g_waited, c.waited);
    EXPECT_LE(g_longest, host::WallPace::kMostWaitNs);
  }
}

}  // namespace

#endif
