// Dispatcher objects and waits: events, KMUTEX, fast mutexes, thread objects,
// timeouts, WaitAny/WaitAll, and a producer/consumer pair over many seeds.
#include <gtest/gtest.h>

#include <vector>

#include "faults.h"
#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "scheduler.h"
#include "threads.h"

namespace {

using kttest::Join;
using kttest::StartThread;
using plat::kTicksPerMs;
using plat::Machine;
using plat::MachineConfig;

// The sign decides the meaning: negative is relative, zero polls, positive is an absolute system
// time.
LARGE_INTEGER WaitTicks(int64_t t) {
  LARGE_INTEGER v;
  v.QuadPart = t;
  return v;
}

struct TimeoutCase {
  const char* name;
  bool signalled;
  // False passes a null pointer, which waits without limit; that is not the same as a timeout of
  // zero.
  bool hasTimeout;
  int64_t timeout;  // relative < 0, absolute > 0 (offset from boot added below)
  NTSTATUS expected;
  // Clock reading after the wait, in ticks. It starts at zero because each case gets its own
  // machine.
  int64_t expectedNow;
};

TEST(SchedWait, TimeoutsOnASingleEvent) {
  const TimeoutCase cases[] = {
      {"signalled, no timeout", true, false, 0, STATUS_WAIT_0, 0},
      {"signalled, zero timeout", true, true, 0, STATUS_WAIT_0, 0},
      {"unsignalled, zero timeout polls", false, true, 0, STATUS_TIMEOUT, 0},
      {"unsignalled, relative", false, true, -5 * kTicksPerMs, STATUS_TIMEOUT, 5 * kTicksPerMs},
      {"unsignalled, absolute", false, true, 7 * kTicksPerMs, STATUS_TIMEOUT, 7 * kTicksPerMs},
      {"set by a timer before the timeout", false, true, -20 * kTicksPerMs, STATUS_WAIT_0, 3 * kTicksPerMs},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, c.signalled);
    KTIMER t;
    KDPC dpc;
    KeInitializeTimer(&t);
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID ev, PVOID, PVOID) { KeSetEvent(static_cast<PRKEVENT>(ev), 0, FALSE); }, &e);
    // True for the last row alone: a wait that should succeed on an event not yet signalled. The
    // DPC sets it at 3 ms, ahead of the 20 ms timeout.
    if (c.expected == STATUS_WAIT_0 && !c.signalled) KeSetTimer(&t, WaitTicks(-3 * kTicksPerMs), &dpc);
    // Absolute timeouts are system times, so the 7 ms of the table are moved up by the boot time.
    // Zero and negative values pass unchanged.
    LARGE_INTEGER timeout = WaitTicks(c.timeout > 0 ? c.timeout + m.config().bootSystemTime : c.timeout);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, c.hasTimeout ? &timeout : nullptr), c.expected);
    EXPECT_EQ(m.Now(), c.expectedNow);
  }
}

TEST(SchedWait, NotificationEventWakesAllSynchronizationEventOne) {
  for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
    Machine m;
    struct Shared {
      KEVENT e;
      LONG woken = 0;
    } s;
    KeInitializeEvent(&s.e, type, FALSE);
    auto waiter = [](PVOID p) {
      auto* sh = static_cast<Shared*>(p);
      // The limit lets waiters that are not woken give up at 10 ms. Without it, two of the three
      // would block for ever on the synchronization event and Join would not return.
      LARGE_INTEGER t = WaitTicks(-10 * kTicksPerMs);
      if (KeWaitForSingleObject(&sh->e, Executive, KernelMode, FALSE, &t) == STATUS_WAIT_0)
        InterlockedIncrement(&sh->woken);
    };
    PVOID threads[3];
    for (PVOID& t : threads) t = StartThread(waiter, &s);
    m.RunFor(kTicksPerMs);  // all three are waiting now
    // Returns the state before the call, 0 because the event was unsignalled.
    EXPECT_EQ(KeSetEvent(&s.e, 0, FALSE), 0);
    for (PVOID t : threads) Join(t);
    EXPECT_EQ(s.woken, type == NotificationEvent ? 3 : 1);
    // A notification event stays signalled after releasing its waiters, while a synchronization
    // event is used up by the one it releases.
    EXPECT_EQ(KeReadStateEvent(&s.e), type == NotificationEvent ? 1 : 0);
    EXPECT_EQ(KeResetEvent(&s.e), type == NotificationEvent ? 1 : 0);
    EXPECT_EQ(KeReadStateEvent(&s.e), 0);
  }
}

TEST(SchedWait, WaitAnyReportsTheIndexWaitAllNeedsEvery) {
  Machine m;
  KEVENT a, b, c;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, FALSE);
  KeInitializeEvent(&c, NotificationEvent, FALSE);
  PVOID objects[3] = {&a, &b, &c};
  LARGE_INTEGER zero = WaitTicks(0);
  KeSetEvent(&c, 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_WAIT_0 + 2);
  KeSetEvent(&b, 0, FALSE);
  // `c` is still signalled as well, being a notification event, so this also shows that the lowest
  // signalled index wins.
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_WAIT_1);
  EXPECT_EQ(KeReadStateEvent(&b), 0);  // consumed
  // WaitAll takes nothing until all are signalled, then all at once.
  KeSetEvent(&a, 0, FALSE);
  // `a` and `c` are signalled but `b` is not, so the poll fails, and `a` must keep its signal
  // although it could have been taken.
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateEvent(&a), 1);
  KTIMER t;
  KDPC dpc;
  KeInitializeTimer(&t);
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID ev, PVOID, PVOID) { KeSetEvent(static_cast<PRKEVENT>(ev), 0, FALSE); }, &b);
  // The DPC supplies the last signal at 4 ms, so the wait below must end at exactly that time and
  // then consume `a` and `b` together.
  KeSetTimer(&t, WaitTicks(-4 * kTicksPerMs), &dpc);
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_WAIT_0);
  EXPECT_EQ(m.Now(), 4 * kTicksPerMs);
  EXPECT_EQ(KeReadStateEvent(&a), 0);
  EXPECT_EQ(KeReadStateEvent(&b), 0);
  EXPECT_EQ(KeReadStateEvent(&c), 1);
}

TEST(SchedWait, KmutexIsRecursiveForItsOwnerAndExcludesOthers) {
  Machine m;
  struct Shared {
    KMUTEX mutex;
    // Starts at -1 so that a thread that never ran is told apart from one whose poll failed, which
    // stores 0.
    LONG othersGot = -1;
  } s;
  KeInitializeMutex(&s.mutex, 0);
  EXPECT_EQ(KeReadStateMutex(&s.mutex), 1);
  EXPECT_EQ(KeWaitForSingleObject(&s.mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(KeWaitForSingleObject(&s.mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  // The state counts down from 1 when free: 0 after the first acquire, -1 after the second by the
  // same owner.
  EXPECT_EQ(KeReadStateMutex(&s.mutex), -1);
  PVOID t = StartThread(
      [](PVOID p) {
        auto* sh = static_cast<Shared*>(p);
        LARGE_INTEGER zero = WaitTicks(0);
        sh->othersGot = KeWaitForSingleObject(&sh->mutex, Executive, KernelMode, FALSE, &zero) == STATUS_WAIT_0;
        KeWaitForSingleObject(&sh->mutex, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&sh->mutex, FALSE);
      },
      &s);
  // Gives the thread time to poll while the mutex is held and then to block on it.
  m.RunFor(kTicksPerMs);
  EXPECT_EQ(s.othersGot, 0);
  // The return value is the state before the release. Two acquires need two releases, so after
  // this one the mutex is still owned.
  EXPECT_EQ(KeReleaseMutex(&s.mutex, FALSE), -1);
  EXPECT_EQ(KeReleaseMutex(&s.mutex, FALSE), 0);  // free now: the thread takes it
  Join(t);
  EXPECT_EQ(KeReadStateMutex(&s.mutex), 1);
}

TEST(SchedWait, FastMutexExcludesAndRaisesToApc) {
  Machine m;
  struct Shared {
    FAST_MUTEX mutex;
    LONG inside = 0;
    LONG maxInside = 0;
    KIRQL irqlInside = PASSIVE_LEVEL;
  } s;
  ExInitializeFastMutex(&s.mutex);
  auto worker = [](PVOID p) {
    auto* sh = static_cast<Shared*>(p);
    for (int i = 0; i < 20; ++i) {
      ExAcquireFastMutex(&sh->mutex);
      sh->irqlInside = KeGetCurrentIrql();
      LONG n = InterlockedIncrement(&sh->inside);
      // A plain read and write will do, because the fast mutex lets one worker in at a time.
      if (n > sh->maxInside) sh->maxInside = n;
      LARGE_INTEGER d = WaitTicks(-100);
      // Sleeps with the mutex held, which gives the other worker a chance to get in. If exclusion
      // failed, maxInside would reach 2.
      KeDelayExecutionThread(KernelMode, FALSE, &d);
      InterlockedDecrement(&sh->inside);
      ExReleaseFastMutex(&sh->mutex);
    }
  };
  PVOID a = StartThread(worker, &s), b = StartThread(worker, &s);
  Join(a);
  Join(b);
  EXPECT_EQ(s.maxInside, 1);
  EXPECT_EQ(s.irqlInside, APC_LEVEL);
  EXPECT_TRUE(ExTryToAcquireFastMutex(&s.mutex));
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  // Fails even for the owner, since a fast mutex is not recursive, and returns at once where a
  // normal acquire would be a rule violation.
  EXPECT_FALSE(ExTryToAcquireFastMutex(&s.mutex));
  ExReleaseFastMutex(&s.mutex);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SchedWait, ThreadObjectIsSignalledAtExitWithItsStatus) {
  Machine m;
  PVOID t = StartThread(
      [](PVOID) {
        LARGE_INTEGER d = WaitTicks(-2 * kTicksPerMs);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        PsTerminateSystemThread(STATUS_CANCELLED);
      },
      nullptr);
  LARGE_INTEGER zero = WaitTicks(0);
  EXPECT_EQ(KeWaitForSingleObject(t, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(m.Now(), 2 * kTicksPerMs);
  // The thread is gone, but the reference from StartThread keeps its object readable until the
  // dereference at the end.
  EXPECT_EQ(static_cast<PKTHREAD>(t)->ExitStatus, STATUS_CANCELLED);
  // Returns the previous priority, 8 for a thread whose priority has not been changed.
  EXPECT_EQ(KeSetPriorityThread(static_cast<PKTHREAD>(t), LOW_REALTIME_PRIORITY), 8);
  EXPECT_EQ(KeQueryPriorityThread(static_cast<PKTHREAD>(t)), LOW_REALTIME_PRIORITY);
  ObDereferenceObject(t);
}

TEST(SchedWait, ThreadCreationHonoursFaultInjection) {
  Machine m;
  // Counts thread creations: the first goes through, the second fails with no thread made, and one
  // injection is recorded.
  m.faults().FailNth(plat::FaultKind::Thread, 2);
  HANDLE h = nullptr;
  auto noop = [](PVOID) {};
  EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, noop, nullptr), STATUS_SUCCESS);
  ZwClose(h);
  EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, noop, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(m.faults().Injected(plat::FaultKind::Thread), 1u);
  EXPECT_EQ(m.Shutdown(), std::vector<std::string>{});
}

TEST(SchedWait, FloatingPointSavesNestInOrder) {
  Machine m;
  KFLOATING_SAVE outer, inner;
  EXPECT_EQ(KeSaveFloatingPointState(&outer), STATUS_SUCCESS);
  EXPECT_EQ(KeSaveFloatingPointState(&inner), STATUS_SUCCESS);
  // Restores go in the reverse order of the saves; the other order is a verifier error.
  EXPECT_EQ(KeRestoreFloatingPointState(&inner), STATUS_SUCCESS);
  EXPECT_EQ(KeRestoreFloatingPointState(&outer), STATUS_SUCCESS);
  EXPECT_EQ(m.Shutdown(), std::vector<std::string>{});
}

// Producer and consumer share a ring under a spin lock and signal each other
// with synchronization events; every seed must deliver every item in order.
struct Ring {
  // Much smaller than kItems, so the producer can run into a full ring and both wait paths come
  // into play.
  static constexpr int kSize = 4;
  static constexpr int kItems = 200;
  KSPIN_LOCK lock;
  KEVENT dataReady, spaceReady;
  int buffer[kSize];
  // `head` is the oldest item. The write position is derived as (head + count) % kSize: head 3
  // with count 2 writes to slot 1.
  int head = 0, count = 0;
  // Touched by the consumer alone until it has been joined, so it needs no lock.
  std::vector<int> received;
  LONG maxCount = 0;
};

VOID Producer(PVOID p) {
  auto* r = static_cast<Ring*>(p);
  // `i` advances only when an item is stored, so a full ring means a retry with the same item and
  // none is skipped.
  for (int i = 0; i < Ring::kItems;) {
    KIRQL old;
    KeAcquireSpinLock(&r->lock, &old);
    bool stored = r->count < Ring::kSize;
    if (stored) {
      r->buffer[(r->head + r->count) % Ring::kSize] = i++;
      ++r->count;
      if (r->count > r->maxCount) r->maxCount = r->count;
    }
    // The lock must go before the wait, which is illegal at DISPATCH_LEVEL. If the consumer frees
    // a slot between the two, spaceReady stays set and the wait returns at once, so no wakeup is
    // lost. A signal left from earlier costs just one more pass.
    KeReleaseSpinLock(&r->lock, old);
    if (stored)
      KeSetEvent(&r->dataReady, 0, FALSE);
    else
      KeWaitForSingleObject(&r->spaceReady, Executive, KernelMode, FALSE, nullptr);
  }
}

VOID Consumer(PVOID p) {
  auto* r = static_cast<Ring*>(p);
  while ((int)r->received.size() < Ring::kItems) {
    KIRQL old;
    KeAcquireSpinLock(&r->lock, &old);
    bool took = r->count > 0;
    int value = 0;
    if (took) {
      value = r->buffer[r->head];
      r->head = (r->head + 1) % Ring::kSize;
      --r->count;
    }
    KeReleaseSpinLock(&r->lock, old);
    if (took) {
      // Done after the release, as growing the vector can allocate and should not happen at raised
      // IRQL under a spin lock.
      r->received.push_back(value);
      KeSetEvent(&r->spaceReady, 0, FALSE);
    } else {
      // Waking is only a hint to look again; the loop rechecks `count` under the lock before
      // taking anything.
      KeWaitForSingleObject(&r->dataReady, Executive, KernelMode, FALSE, nullptr);
    }
  }
}

TEST(SchedWait, ProducerConsumerPassesForHundredSeeds) {
  for (uint64_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE(seed);
    MachineConfig config;
    config.seed = seed;
    Machine m(config);
    // Ring and machine are new for each seed, so a failure depends on that seed alone and the
    // trace names it.
    Ring r;
    KeInitializeSpinLock(&r.lock);
    KeInitializeEvent(&r.dataReady, SynchronizationEvent, FALSE);
    KeInitializeEvent(&r.spaceReady, SynchronizationEvent, FALSE);
    PVOID consumer = StartThread(Consumer, &r);
    PVOID producer = StartThread(Producer, &r);
    Join(producer);
    Join(consumer);
    // ASSERT stops the test here on a short delivery, before the loop below would index past the
    // end.
    ASSERT_EQ((int)r.received.size(), Ring::kItems);
    for (int i = 0; i < Ring::kItems; ++i) ASSERT_EQ(r.received[i], i);
    EXPECT_LE(r.maxCount, Ring::kSize);
    EXPECT_EQ(m.Shutdown(), std::vector<std::string>{});
  }
}

}  // namespace
