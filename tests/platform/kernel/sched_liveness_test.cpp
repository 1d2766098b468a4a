// Liveness: a wait nobody satisfies while only timers move the clock is a
// stall (after a virtual-time limit), and lock cycles are found through
// WaitAll and WaitAny waits as well as single ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "scheduler.h"
#include "threads.h"

namespace {

using kttest::Join;
using kttest::StartThread;
using plat::kTicksPerMs;
using plat::kTicksPerSecond;
using plat::Machine;
using plat::MachineConfig;

// Checks when the scheduler calls a blocked machine stalled or deadlocked, and when it must not.
// The stall tests block the caller or a thread while a periodic ticker alone moves virtual time,
// with various stall limits. The cycle tests share g_cycle between two threads that take mutexes
// in opposite order, one of them through a multi-object wait. Scenarios that must be reported run
// as death tests and leave with _Exit(0) if nothing stops them; the others run to the end and
// check results.
LARGE_INTEGER LivenessRelative(int64_t t) {
  LARGE_INTEGER v;
  v.QuadPart = -t;
  return v;
}

// A periodic timer with a DPC that counts: it keeps virtual time moving.
struct LivenessTicker {
  KTIMER timer;
  KDPC dpc;
  LONG ticks = 0;
  static VOID Count(PKDPC, PVOID ctx, PVOID, PVOID) { ++static_cast<LivenessTicker*>(ctx)->ticks; }
  explicit LivenessTicker(LONG periodMs) {
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeDpc(&dpc, Count, this);
    // The first expiry comes one full period after construction, then one follows every periodMs
    // milliseconds.
    KeSetTimerEx(&timer, LivenessRelative(periodMs * kTicksPerMs), periodMs, &dpc);
  }
  // The timer and its DPC lie inside this object, so the timer must be out of the queue before the
  // memory goes. Tests declare the ticker after the Machine, so it is destroyed first.
  ~LivenessTicker() { KeCancelTimer(&timer); }
};

class SchedLiveness : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void WaitForeverUnderATimer(int64_t limit) {
  MachineConfig config;
  // Here 0 means that the configured default stays in force, which the first test expects to be 60
  // s. It does not switch the check off, as a stallLimit of 0 does.
  if (limit) config.stallLimit = limit;
  Machine m(config);
  static KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  plat::NameObject(&never, "never set");
  LivenessTicker t(2);
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
  std::_Exit(0);
}

TEST_F(SchedLiveness, EndlessWaitUnderAPeriodicTimerIsAStallAfterSixtySeconds) {
  // Only the deterministic scheduler records its decisions; free scheduling has none to show.
  const bool deterministic = MachineConfig::DefaultSchedMode() == plat::SchedMode::Deterministic;
  // The pattern accepts 60000 to 60099 ms, since the time reported may lie a little past the
  // limit.
  EXPECT_DEATH(WaitForeverUnderATimer(0),
               std::string("\\[stall\\]: stall: every context is blocked and only timers have moved virtual time on for "
                           "600[0-9][0-9]\\.[0-9]+ ms \\(limit 60000\\.0000 ms\\) since a context last woke at 0\\.0000 ms\n"
                           "  wait graph:\n    'caller' waits on notification event \"never set\" .*\n"
                           "  timers moving time on:\n    timer 0x[0-9a-f]+ due at .*, period 2 ms, DPC routine .*\n") +
                   (deterministic ? "  last scheduling decisions:" : ""));
}

TEST_F(SchedLiveness, StallLimitIsSetPerMachine) {
  EXPECT_DEATH(WaitForeverUnderATimer(kTicksPerSecond), "\\[stall\\]: .* for 100[0-9]\\.[0-9]+ ms \\(limit 1000\\.0000 ms\\)");
}

void StallOfAThreadWhileTheCallerWaitsOnIt() {
  Machine m;
  // Sets the limit on a machine that already exists, where the other tests pass it in the
  // configuration.
  m.scheduler().SetStallLimit(500 * kTicksPerMs);
  // Being static, the event can be named in the thread's lambda without a capture.
  static KEVENT never;
  KeInitializeEvent(&never, SynchronizationEvent, FALSE);
  LivenessTicker t(1);
  PVOID thread = StartThread([](PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); },
                             nullptr);
  // Both contexts are now stuck, the caller on the thread and the thread on the event, and the
  // report must list both.
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  std::_Exit(0);
}

TEST_F(SchedLiveness, StallNamesEveryWaiter) {
  EXPECT_DEATH(StallOfAThreadWhileTheCallerWaitsOnIt(),
               "\\[stall\\]: .*\n  wait graph:\n    'caller' waits on thread .* of 'system thread 1'\n"
               "    'system thread 1' waits on synchronization event");
}

// None of these is a stall: the machine is run by the caller, or a timed
// wait will end, or the timer's own expiry wakes the waiter.
TEST_F(SchedLiveness, TimedWaitsAndARunningMachineAreNoStall) {
  MachineConfig config;
  config.stallLimit = kTicksPerSecond;
  Machine m(config);
  LivenessTicker t(2);
  static KEVENT stop;
  KeInitializeEvent(&stop, NotificationEvent, FALSE);
  PVOID waiter = StartThread([](PVOID) { KeWaitForSingleObject(&stop, Executive, KernelMode, FALSE, nullptr); },
                             nullptr);
  m.RunFor(5 * kTicksPerSecond);  // the caller runs the machine: nobody is stuck
  PVOID sleeper = StartThread(
      [](PVOID) {
        LARGE_INTEGER timeout = LivenessRelative(3 * kTicksPerSecond);
        EXPECT_EQ(KeWaitForSingleObject(&stop, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
      },
      nullptr);
  Join(sleeper);  // 3 s with only the ticker moving time, but the timeout ends it
  KTIMER late;
  KeInitializeTimer(&late);
  KeSetTimer(&late, LivenessRelative(4 * kTicksPerSecond), nullptr);
  // The timer has no DPC; its own expiry signals it and ends this wait, after four times the stall
  // limit.
  EXPECT_EQ(KeWaitForSingleObject(&late, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  // Lets the first thread finish before the machine it runs on is destroyed.
  KeSetEvent(&stop, 0, FALSE);
  Join(waiter);
  // The three phases last 5 + 3 + 4 = 12 s, about 6000 expiries at 2 ms. A count above 5000 shows
  // the ticker ran through all of them.
  EXPECT_GT(t.ticks, 5000);
}

TEST_F(SchedLiveness, ZeroLimitNeverReportsAStall) {
  MachineConfig config;
  // Zero switches stall reports off. The wait below lasts 120 s, twice the default limit, so it
  // would otherwise be reported.
  config.stallLimit = 0;
  Machine m(config);
  LivenessTicker t(100);
  static KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  static KTIMER far;
  static KDPC setDone;
  KeInitializeTimer(&far);
  // The caller waits without a timeout, so this DPC is the only thing that can end the wait.
  KeInitializeDpc(&setDone, [](PKDPC, PVOID, PVOID, PVOID) { KeSetEvent(&done, 0, FALSE); }, nullptr);
  KeSetTimer(&far, LivenessRelative(120 * kTicksPerSecond), &setDone);
  EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  // The clock stands exactly at the timer's due time: the DPC and the wake-up added no latency.
  EXPECT_EQ(m.Now(), 120 * kTicksPerSecond);
}

// --- Lock cycles through multi-object waits -------------------------------------------

struct Cycle {
  KMUTEX a, b, c;
  // aHeld and bHeld are a handshake: each thread holds its first mutex before the other goes on,
  // so the opposite lock order arises on every run.
  KEVENT open, aHeld, bHeld;
  WAIT_TYPE type = WaitAll;
  bool viaEvent = false;  // WaitAny also on an event nobody owns
};
// Global because both threads are started with a null context.
Cycle g_cycle;

VOID HoldAThenWaitForMany(PVOID) {
  Cycle& s = g_cycle;
  KeWaitForSingleObject(&s.a, Executive, KernelMode, FALSE, nullptr);
  KeSetEvent(&s.aHeld, 0, FALSE);
  KeWaitForSingleObject(&s.bHeld, Executive, KernelMode, FALSE, nullptr);
  // The second object decides the case. WaitAll pairs B with the signalled event, WaitAny with
  // viaEvent pairs B with the unsignalled event, and plain WaitAny pairs B with C, which the other
  // thread also holds.
  PVOID objects[2] = {&s.b, s.type == WaitAll ? (PVOID)&s.open : s.viaEvent ? (PVOID)&s.open : (PVOID)&s.c};
  NTSTATUS st = KeWaitForMultipleObjects(2, objects, s.type, Executive, KernelMode, FALSE, nullptr, nullptr);
  // B is still held by the other thread, so only the event at index 1 can end the wait. B was
  // therefore not acquired, and only A has to be released.
  if (s.viaEvent) EXPECT_EQ(st, STATUS_WAIT_1);
  KeReleaseMutex(&s.a, FALSE);
}

VOID HoldBThenWaitForA(PVOID) {
  Cycle& s = g_cycle;
  KeWaitForSingleObject(&s.aHeld, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&s.b, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&s.c, Executive, KernelMode, FALSE, nullptr);
  // Set only once both B and C are owned, so the other thread finds each of them taken. From here
  // either thread may reach its blocking wait last, which is why one pattern accepts system thread
  // 1 or 2.
  KeSetEvent(&s.bHeld, 0, FALSE);
  // In the event case this wait ends when the first thread gives up A; the releases below then
  // leave no mutex held.
  KeWaitForSingleObject(&s.a, Executive, KernelMode, FALSE, nullptr);
  KeReleaseMutex(&s.a, FALSE);
  KeReleaseMutex(&s.c, FALSE);
  KeReleaseMutex(&s.b, FALSE);
}

void RunCycle(WAIT_TYPE type, bool viaEvent) {
  Cycle& s = g_cycle;
  // The case is fixed before the threads start, because they read type and viaEvent without a
  // lock.
  s.type = type;
  s.viaEvent = viaEvent;
  KeInitializeMutex(&s.a, 0);
  KeInitializeMutex(&s.b, 0);
  KeInitializeMutex(&s.c, 0);
  // WaitAll needs B and this signalled event: only B holds it up.
  KeInitializeEvent(&s.open, NotificationEvent, type == WaitAll);
  KeInitializeEvent(&s.aHeld, NotificationEvent, FALSE);
  KeInitializeEvent(&s.bHeld, NotificationEvent, FALSE);
  plat::NameObject(&s.a, "A");
  plat::NameObject(&s.b, "B");
  plat::NameObject(&s.c, "C");
  PVOID t1 = StartThread(HoldAThenWaitForMany, nullptr);
  PVOID t2 = StartThread(HoldBThenWaitForA, nullptr);
  Machine::Current()->RunFor(1000 * kTicksPerMs);  // a due event: only the cycle check can tell
  // Getting here means that a second passed without a deadlock report. Setting the event frees the
  // first thread, which releases A, and that lets the second one finish.
  if (viaEvent) {
    KeSetEvent(&s.open, 0, FALSE);
    Join(t1);
    Join(t2);
    return;
  }
  std::_Exit(0);
}

// The Machine is created inside the death-test statement, so the process that dies is the one that
// owns it.
void CycleOnFreshMachine(WAIT_TYPE type) {
  Machine m;
  RunCycle(type, false);
}

TEST_F(SchedLiveness, LockCycleThroughWaitAllIsADeadlock) {
  EXPECT_DEATH(CycleOnFreshMachine(WaitAll),
               "\\[deadlock\\]: deadlock: lock-order inversion: 'system thread [12]' .*waits on all of 2 objects, "
               "among them KMUTEX \"B\" .* owned by 'system thread 2'");
}

// A WaitAny is stuck only if none of its objects can come free. Here B and C both belong to thread
// 2, which itself waits for A.
TEST_F(SchedLiveness, LockCycleThroughWaitAnyOfHeldMutexesIsADeadlock) {
  EXPECT_DEATH(CycleOnFreshMachine(WaitAny),
               "\\[deadlock\\]: deadlock: lock-order inversion: .*waits on any of 2 objects, every one held, among "
               "them KMUTEX \"B\" .* owned by 'system thread 2'");
}

// The locks are taken in the same order as above, but the event has no owner and may still be set,
// so reporting a cycle would be wrong.
TEST_F(SchedLiveness, WaitAnyThatAnEventCanEndIsNoCycle) {
  Machine m;
  RunCycle(WaitAny, true);
  // An empty list means that shutdown found no problems once both threads had ended and released
  // their mutexes.
  EXPECT_EQ(m.Shutdown(), std::vector<std::string>{});
}

}  // namespace
