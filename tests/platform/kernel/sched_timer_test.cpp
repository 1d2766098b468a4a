// Timers, DPCs, the virtual clock and the schedule hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "scheduler.h"

namespace {

using plat::kTicksPerMs;
using plat::kTicksPerSecond;
using plat::Machine;
using plat::MachineConfig;
using plat::SchedMode;

// Kernel timers read a negative due time as an interval from now and a positive one as an absolute
// system time, hence the minus sign. In 100 ns ticks, 5 ms becomes -50000.
LARGE_INTEGER TimerRelative(int64_t ticks) {
  LARGE_INTEGER t;
  t.QuadPart = -ticks;
  return t;
}

// Trades the thread handle for a counted object pointer. Closing the handle does not end that
// reference, so the pointer can be waited on even after the thread exits, until the caller gives
// it back with ObDereferenceObject, as Stop does.
PVOID ThreadObject(HANDLE h) {
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
  ZwClose(h);
  return object;
}

// A periodic timer whose DPC wakes a system thread: the pair every stream of
// the driver is built on.
struct TickPair {
  // Timer, DPC and events are embedded and the callbacks get `this`, so a pair must neither move
  // nor go out of scope between Start and Stop.
  KTIMER timer;
  KDPC dpc;
  // An auto-reset event holds one signal at most. Two expirations before the thread ran would
  // merge into a single wakeup, so equal counts show that the thread ran between ticks.
  KEVENT wake;
  KEVENT stop;
  LONG expirations = 0;
  LONG wakeups = 0;
  PVOID thread = nullptr;

  static VOID Dpc(PKDPC, PVOID ctx, PVOID, PVOID) {
    auto* p = static_cast<TickPair*>(ctx);
    ++p->expirations;
    KeSetEvent(&p->wake, 0, FALSE);
  }
  static VOID Thread(PVOID ctx) {
    auto* p = static_cast<TickPair*>(ctx);
    PVOID objects[2] = {&p->wake, &p->stop};
    // STATUS_WAIT_0 means `wake`, the object at index 0. `stop` at index 1 yields STATUS_WAIT_1
    // and ends the loop, so a stop is not counted as a wakeup.
    while (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
           STATUS_WAIT_0)
      ++p->wakeups;
  }
  // The events are initialised before the thread exists, since it waits on them at once, and the
  // timer is armed last, when the DPC and its target are ready.
  void Start(LONG periodMs = 2) {
    KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    KeInitializeDpc(&dpc, Dpc, this);
    KeInitializeTimerEx(&timer, NotificationTimer);
    HANDLE h = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Thread, this), STATUS_SUCCESS);
    thread = ThreadObject(h);
    // The due time is in ticks but the period is in milliseconds. The first expiry comes one full
    // period from now, not immediately.
    KeSetTimerEx(&timer, TimerRelative(periodMs * kTicksPerMs), periodMs, &dpc);
  }
  // The order matters: cancelling first stops new expirations, then the thread is told to leave,
  // and its exit is awaited before the reference and the storage it uses go away.
  void Stop() {
    KeCancelTimer(&timer);
    KeSetEvent(&stop, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ObDereferenceObject(thread);
  }
};

TEST(SchedTimer, PeriodicTimerWakesThreadExactlyPerPeriod) {
  Machine m;
  TickPair p;
  p.Start();
  m.RunFor(10 * kTicksPerSecond);
  // 10 s at one expiry per 2 ms gives 5000. The last one falls exactly on the end of the run, so
  // RunFor has to include what is due at its final instant and let the woken thread run too.
  EXPECT_EQ(p.expirations, 5000);
  EXPECT_EQ(p.wakeups, 5000);
  EXPECT_EQ(m.Now(), 10 * kTicksPerSecond);
  p.Stop();
  EXPECT_EQ(m.Shutdown(), std::vector<std::string>{});
}

// Builds a fresh machine per call, so two calls with one seed repeat the same workload from time
// zero. The periods of 2 ms and 3 ms make both timers fall due together every 6 ms.
uint64_t TickPairHash(uint64_t seed) {
  MachineConfig config;
  config.seed = seed;
  config.mode = SchedMode::Deterministic;
  Machine m(config);
  TickPair p;
  p.Start();
  // A second thread that competes for the baton at every tick.
  TickPair q;
  q.Start(3);
  m.RunFor(200 * kTicksPerMs);
  p.Stop();
  q.Stop();
  // Read after both threads have been joined, so the hash also covers their shutdown, and before
  // the machine itself is closed.
  uint64_t hash = m.scheduler().ScheduleHash();
  EXPECT_EQ(m.Shutdown(), std::vector<std::string>{});
  return hash;
}

TEST(SchedTimer, SameSeedGivesSameScheduleHash) {
  std::vector<uint64_t> hashes;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    uint64_t h = TickPairHash(seed);
    EXPECT_EQ(h, TickPairHash(seed)) << "seed " << seed;
    hashes.push_back(h);
  }
  // std::unique drops only adjacent duplicates, so the hashes must be sorted first. More than one
  // distinct value among the four is enough; some seeds may share a schedule.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_GT(std::unique(hashes.begin(), hashes.end()) - hashes.begin(), 1) << "every seed gave the same schedule";
}

struct Counter {
  KDPC dpc;
  LONG runs = 0;
  ULONGLONG lastTime = 0;
  KIRQL irql = PASSIVE_LEVEL;
  LARGE_INTEGER systemTime{};
  static VOID Run(PKDPC, PVOID ctx, PVOID a1, PVOID a2) {
    auto* c = static_cast<Counter*>(ctx);
    ++c->runs;
    c->lastTime = KeQueryInterruptTime();
    c->irql = KeGetCurrentIrql();
    // A timer's DPC receives the expiry system time split over its two system arguments, low 32
    // bits first. Writing both halves makes QuadPart the full 64-bit time.
    c->systemTime.u.LowPart = (ULONG)(ULONG_PTR)a1;
    c->systemTime.u.HighPart = (LONG)(ULONG_PTR)a2;
  }
  // The DPC keeps the address of this object as its context, so a Counter has to stay where it was
  // constructed while the DPC can still run.
  Counter() { KeInitializeDpc(&dpc, Run, this); }
};

TEST(SchedTimer, OneShotTimerFiresOnceAtItsDueTime) {
  Machine m;
  Counter c;
  KTIMER t;
  KeInitializeTimer(&t);
  EXPECT_FALSE(KeSetTimer(&t, TimerRelative(5 * kTicksPerMs), &c.dpc));
  EXPECT_FALSE(KeReadStateTimer(&t));
  m.RunFor(4 * kTicksPerMs);
  EXPECT_EQ(c.runs, 0);
  // Runs on to 104 ms, far past the due time, so a second firing would show up in `runs`.
  m.RunFor(100 * kTicksPerMs);
  EXPECT_EQ(c.runs, 1);
  EXPECT_EQ(c.lastTime, (ULONGLONG)(5 * kTicksPerMs));
  EXPECT_EQ(c.irql, DISPATCH_LEVEL);
  EXPECT_EQ(c.systemTime.QuadPart, m.config().bootSystemTime + 5 * kTicksPerMs);
  // KeInitializeTimer makes a notification timer, which stays signalled after expiry until it is
  // set again.
  EXPECT_TRUE(KeReadStateTimer(&t));
  EXPECT_FALSE(KeCancelTimer(&t));  // already expired
}

TEST(SchedTimer, AbsoluteDueTimeIsSystemTime) {
  Machine m;
  Counter c;
  KTIMER t;
  KeInitializeTimer(&t);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LARGE_INTEGER due;
  // A positive value is taken as system time. The interrupt clock starts at zero, so boot time
  // plus 7 ms must show up as an interrupt time of 7 ms.
  due.QuadPart = now.QuadPart + 7 * kTicksPerMs;
  KeSetTimer(&t, due, &c.dpc);
  m.RunFor(20 * kTicksPerMs);
  EXPECT_EQ(c.lastTime, (ULONGLONG)(7 * kTicksPerMs));
}

TEST(SchedTimer, CancelAndResetStopTheOldExpiry) {
  Machine m;
  Counter c;
  KTIMER t;
  KeInitializeTimerEx(&t, NotificationTimer);
  KeSetTimerEx(&t, TimerRelative(kTicksPerMs), 1, &c.dpc);
  m.RunFor(10 * kTicksPerMs);
  EXPECT_EQ(c.runs, 10);
  // A periodic timer is still set after each expiry, so cancelling reports TRUE, unlike the
  // one-shot timer that has already fired.
  EXPECT_TRUE(KeCancelTimer(&t));
  m.RunFor(10 * kTicksPerMs);
  EXPECT_EQ(c.runs, 10);
  // Setting a set timer replaces its due time and reports that it was set.
  EXPECT_FALSE(KeSetTimer(&t, TimerRelative(3 * kTicksPerMs), &c.dpc));
  // The clock stands at 20 ms here. The replaced expiry at 23 ms must not run; the new one at 26
  // ms makes run 11, where a surviving old one would give 12.
  EXPECT_TRUE(KeSetTimer(&t, TimerRelative(6 * kTicksPerMs), &c.dpc));
  m.RunFor(10 * kTicksPerMs);
  EXPECT_EQ(c.runs, 11);
  EXPECT_EQ(c.lastTime, (ULONGLONG)(26 * kTicksPerMs));
}

TEST(SchedTimer, WaitOnTimersNotificationAndSynchronization) {
  Machine m;
  KTIMER notify, sync;
  KeInitializeTimerEx(&notify, NotificationTimer);
  KeInitializeTimerEx(&sync, SynchronizationTimer);
  KeSetTimer(&notify, TimerRelative(2 * kTicksPerMs), nullptr);
  KeSetTimer(&sync, TimerRelative(3 * kTicksPerMs), nullptr);
  // The wait is made by the test body itself: with the caller blocked, the virtual clock moves on
  // to the next due event, here the 2 ms expiry.
  EXPECT_EQ(KeWaitForSingleObject(&notify, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(m.Now(), 2 * kTicksPerMs);
  EXPECT_TRUE(KeReadStateTimer(&notify));  // stays signalled
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(m.Now(), 3 * kTicksPerMs);
  EXPECT_FALSE(KeReadStateTimer(&sync));  // the wait consumed it
}

TEST(SchedTimer, ClockReadsAgree) {
  Machine m;
  // 123.4567 ms is no whole number of milliseconds, so a clock that rounded would be caught.
  m.RunFor(1234567);
  LARGE_INTEGER freq;
  EXPECT_EQ(KeQueryPerformanceCounter(&freq).QuadPart, 1234567);
  EXPECT_EQ(freq.QuadPart, 10000000);
  EXPECT_EQ(KeQueryInterruptTime(), 1234567u);
  LARGE_INTEGER st;
  KeQuerySystemTime(&st);
  EXPECT_EQ(st.QuadPart, m.config().bootSystemTime + 1234567);
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  // The tick count drops the unfinished tick, which the integer division reproduces.
  EXPECT_EQ(ticks.QuadPart, 1234567 / (LONGLONG)KeQueryTimeIncrement());
}

TEST(SchedTimer, DelayAndStallMoveTheClock) {
  Machine m;
  LARGE_INTEGER d = TimerRelative(3 * kTicksPerMs);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &d), STATUS_SUCCESS);
  EXPECT_EQ(m.Now(), 3 * kTicksPerMs);
  KeStallExecutionProcessor(50);
  // The stall is given in microseconds: 50 us are 500 ticks of 100 ns.
  EXPECT_EQ(m.Now(), 3 * kTicksPerMs + 500);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeStallExecutionProcessor(10);  // busy at DISPATCH_LEVEL: the clock moves all the same
  KeLowerIrql(old);
  EXPECT_EQ(m.Now(), 3 * kTicksPerMs + 600);
}

TEST(SchedTimer, ScheduledEventsRunAtDispatchInTimeOrder) {
  Machine m;
  std::vector<std::pair<int64_t, int>> seen;
  auto at = [&](int64_t due, int tag) {
    // `tag` is captured by value because the callback runs long after `at` has returned; `seen`
    // outlives the run and can be a reference.
    return plat::ScheduleEvent(due, [&seen, tag] {
      EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
      seen.push_back({(int64_t)KeQueryInterruptTime(), tag});
    });
  };
  at(30, 3);
  plat::EventId cancelled = at(20, 99);
  at(10, 1);
  at(30, 4);  // same time: in order of scheduling
  EXPECT_TRUE(plat::CancelEvent(cancelled));
  EXPECT_FALSE(plat::CancelEvent(cancelled));
  m.RunFor(100);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int>>{{10, 1}, {30, 3}, {30, 4}}));
}

// Many events pending at once, timers and callbacks mixed, some cancelled:
// they run by due time, ties in the order they were set; a timer's key is no
// callback that CancelEvent could take back.
TEST(SchedTimer, ManyPendingEventsRunInDueOrderAndCancelsHold) {
  Machine m;
  constexpr int kEvents = 48;
  struct Shot {
    KTIMER timer;
    KDPC dpc;
    std::vector<std::pair<int64_t, int>>* seen;
    int tag;
  };
  std::vector<std::pair<int64_t, int>> seen;
  // Sized once up front. Armed timers and DPCs are known by address, so a reallocation would leave
  // the kernel with dangling pointers.
  std::vector<Shot> timers(kEvents);
  std::vector<std::pair<int64_t, int>> expected;
  uint32_t x = 12345;
  for (int i = 0; i < kEvents; ++i) {
    x = x * 1103515245u + 12345u;
    // Due times fall in 10 to 49. With 48 events over 40 instants, some must coincide, which
    // exercises the tie rule. The fixed start value repeats the same sequence in each run.
    const int64_t due = 10 + (int64_t)((x >> 16) % 40);
    // Cancels 2, 7, 12 and so on to 47, which alternate between even callbacks and odd timers, so
    // both cancel paths are used.
    const bool cancel = i % 5 == 2;
    if (i % 2 == 0) {
      plat::EventId id = plat::ScheduleEvent(due, [&seen, i] { seen.push_back({(int64_t)KeQueryInterruptTime(), i}); });
      if (cancel) EXPECT_TRUE(plat::CancelEvent(id));
    } else {
      Shot& t = timers[i];
      t.seen = &seen;
      t.tag = i;
      KeInitializeTimerEx(&t.timer, NotificationTimer);
      KeInitializeDpc(&t.dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) {
        auto* shot = static_cast<Shot*>(ctx);
        shot->seen->push_back({(int64_t)KeQueryInterruptTime(), shot->tag});
      }, &t);
      LARGE_INTEGER rel = TimerRelative(due);
      KeSetTimer(&t.timer, rel, &t.dpc);
      // The refusal must also leave the timer armed, or its entry in `expected` would not be
      // matched later.
      EXPECT_FALSE(plat::CancelEvent(t.timer.EventSeq));
      if (cancel) EXPECT_TRUE(KeCancelTimer(&t.timer));
    }
    if (!cancel) expected.push_back({due, i});
  }
  // Entries were added in scheduling order, so a stable sort by due time alone keeps that order
  // for ties.
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
  m.RunFor(100);
  // Callbacks run as they fall due, in exactly that order; a timer's DPC runs
  // once at its expiry's instant, queued behind what else is due then.
  std::vector<std::pair<int64_t, int>> callbacks, expectedCallbacks;
  for (auto& e : seen)
    if (e.second % 2 == 0) callbacks.push_back(e);
  for (auto& e : expected)
    if (e.second % 2 == 0) expectedCallbacks.push_back(e);
  EXPECT_EQ(callbacks, expectedCallbacks);
  // A DPC may land behind callbacks of the same instant, so the full lists are compared as sorted
  // sets of time and tag.
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

TEST(SchedTimer, UnbalancedTimerResolutionIsATeardownProblem) {
  Machine m;
  EXPECT_LE(ExSetTimerResolution(20000, TRUE), 20000u);
  ExSetTimerResolution(20000, TRUE);
  // Two requests and one release leave one request outstanding, which Shutdown must report as a
  // single problem.
  ExSetTimerResolution(0, FALSE);
  std::vector<std::string> problems = m.Shutdown();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("ExSetTimerResolution"), std::string::npos) << problems[0];
}

TEST(SchedTimer, TimerLeftSetIsATeardownProblem) {
  Machine m;
  KTIMER t;
  KeInitializeTimer(&t);
  // A periodic timer never runs out by itself, so without a cancel it is certain to be armed at
  // teardown.
  KeSetTimerEx(&t, TimerRelative(kTicksPerMs), 1, nullptr);
  std::vector<std::string> problems = m.Shutdown();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("still set"), std::string::npos) << problems[0];
}

}  // namespace
