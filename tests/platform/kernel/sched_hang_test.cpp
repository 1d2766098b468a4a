// Hangs and misuse the simulation core reports at the moment they can be
// known: waits that would outlast any run, loops that keep the clock from
// moving, objects that a later expiry would reach after they are gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ex.h"
#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "pool.h"
#include "scheduler.h"

namespace {

using plat::kTicksPerMs;
using plat::kTicksPerSecond;
using plat::Machine;
using plat::MachineConfig;

// Drives the simulated kernel into hangs and misuse and checks that each is reported with the
// right text. Each scenario function builds its own Machine, sets up one fault and ends in
// _Exit(0), which is reached only if no report stopped it. The kHangs table pairs the scenarios
// with regular expressions, and the one test at the end runs them all as death tests. Due times
// are negated here because the kernel reads negative values as relative intervals.
LARGE_INTEGER HangRelative(int64_t t) {
  LARGE_INTEGER v;
  v.QuadPart = -t;
  return v;
}

struct Ticker {
  KTIMER timer;
  KDPC dpc;
  // Does nothing, as only the timer's expiries matter: they keep the virtual clock moving while
  // the caller is blocked.
  static VOID Tick(PKDPC, PVOID, PVOID, PVOID) {}
  Ticker() {
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeDpc(&dpc, Tick, nullptr);
    KeSetTimerEx(&timer, HangRelative(kTicksPerMs), 1, &dpc);
  }
};

MachineConfig OneSecondStallLimit() {
  MachineConfig config;
  config.stallLimit = kTicksPerSecond;
  return config;
}

void TimedWaitOfYearsBesideATimer() {
  Machine m(OneSecondStallLimit());
  // A local static is constructed when control gets here, so its timer is set after the Machine
  // exists.
  static Ticker ticker;
  static KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  // The LL suffix makes the whole product 64-bit; ten years are 315360000 seconds even before the
  // conversion to ticks.
  LARGE_INTEGER tenYears = HangRelative(10LL * 365 * 24 * 3600 * kTicksPerSecond);
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &tenYears);
  // A death test needs a nonzero exit or a signal, so leaving with 0 makes a scenario without a
  // report fail.
  std::_Exit(0);
}

void BusyPollOfThePerformanceCounter() {
  Machine m;
  const LONGLONG target = KeQueryPerformanceCounter(nullptr).QuadPart + 1000;
  // Nothing in the loop lets virtual time pass, so the counter never gets 1000 counts further; the
  // report is expected after 1000000 reads, still at 0 ms.
  while (KeQueryPerformanceCounter(nullptr).QuadPart < target) {
  }
  std::_Exit(0);
}

KDPC g_again;
VOID QueueAgain(PKDPC dpc, PVOID, PVOID, PVOID) { KeInsertQueueDpc(dpc, nullptr, nullptr); }

void DpcThatRequeuesItself() {
  Machine m;
  KeInitializeDpc(&g_again, QueueAgain, nullptr);
  KeInsertQueueDpc(&g_again, nullptr, nullptr);
  LARGE_INTEGER later = HangRelative(kTicksPerMs);
  // Blocking lets the DPC run. It requeues itself each time, so the clock is not expected to reach
  // the 1 ms at which this delay would end.
  KeDelayExecutionThread(KernelMode, FALSE, &later);
  std::_Exit(0);
}

VOID NoWork(PKDPC, PVOID, PVOID, PVOID) {}

void TimerWhoseDpcIsFreed() {
  Machine m;
  static KTIMER timer;
  KeInitializeTimer(&timer);
  auto* dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), MakeTag("TDpc")));
  KeInitializeDpc(dpc, NoWork, nullptr);
  KeSetTimer(&timer, HangRelative(10 * kTicksPerMs), dpc);
  // The timer is due in 10 ms and still points at this DPC. No time passes afterwards, so the
  // report cannot wait for the expiry.
  ExFreePoolWithTag(dpc, MakeTag("TDpc"));
  std::_Exit(0);
}

void InsertOfAnUninitialisedDpc() {
  Machine m;
  KDPC dpc;
  // Zeroing gives the DPC known contents, so the outcome does not hang on what the stack held
  // before.
  std::memset(&dpc, 0, sizeof dpc);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  std::_Exit(0);
}

KMUTEX g_held;
VOID TakeTheHeldMutex(PVOID) {
  KeWaitForSingleObject(&g_held, Executive, KernelMode, FALSE, nullptr);
  KeReleaseMutex(&g_held, FALSE);
}

// The caller holds a mutex and waits for the end of a thread that needs it;
// a periodic timer would otherwise let the clock run on to a stall.
void JoinOfAThreadThatNeedsAHeldMutex() {
  Machine m;
  static Ticker ticker;
  KeInitializeMutex(&g_held, 0);
  plat::NameObject(&g_held, "held");
  // The caller owns the mutex before the thread is created, so the thread is bound to block on it.
  KeWaitForSingleObject(&g_held, Executive, KernelMode, FALSE, nullptr);
  HANDLE h = nullptr;
  PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, TakeTheHeldMutex, nullptr);
  PVOID thread = nullptr;
  ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(h);
  // This closes the cycle: the caller waits for the thread's end, and the thread waits for the
  // caller's mutex. The report is expected at 0 ms, before the ticker's first expiry.
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  std::_Exit(0);
}

struct HangCase {
  const char* name;
  void (*run)();
  const char* report;
};

const HangCase kHangs[] = {
    {"a wait of ten years beside a 1 ms timer", TimedWaitOfYearsBesideATimer,
     "\\[stall\\]: .* for 100[0-9]\\.[0-9]+ ms \\(limit 1000\\.0000 ms\\)"},
    {"a busy poll of the performance counter", BusyPollOfThePerformanceCounter,
     "\\[busy poll\\]: KeQueryPerformanceCounter read 1000000 times at 0\\.0000 ms"},
    {"a DPC that queues itself again", DpcThatRequeuesItself,
     "\\[deadlock\\]: livelock: 100000 DPCs ran at 0\\.0000 ms .* queues itself again"},
    {"a timer whose DPC is freed", TimerWhoseDpcIsFreed,
     "\\[lifetime\\]: .*tag 'TDpc'.* still holds the DPC .* of set timer"},
    {"an uninitialised DPC queued", InsertOfAnUninitialisedDpc,
     "\\[DPC\\]: KeInsertQueueDpc of DPC .* which KeInitializeDpc has not initialised"},
    {"a join of a thread that needs a held mutex", JoinOfAThreadThatNeedsAHeldMutex,
     "\\[deadlock\\]: deadlock: wait cycle through a thread's end: '(caller|system thread 1)' waits on "
     "(thread|KMUTEX \"held\").* at 0\\.0000 ms"},
};

TEST(SchedHang, EachIsReportedWhenItCanBeKnown) {
  // This style runs the test binary afresh for each death test, so the static timers and events
  // start unused in every scenario.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const HangCase& c : kHangs) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(), c.report);
  }
}

}  // namespace
