// The verifier rules of the kernel core and the deadlock reports: each case
// breaks one rule and must fail the machine with a message naming it.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "scheduler.h"

namespace {

using plat::kTicksPerMs;
using plat::Machine;

// Passes the sign through unchanged: the caller writes a negative value for a relative timeout.
LARGE_INTEGER Ticks(int64_t t) {
  LARGE_INTEGER v;
  v.QuadPart = t;
  return v;
}

// Drops the previous IRQL on purpose, leaving the context raised. The cases rely on it staying at
// DISPATCH_LEVEL for the call that follows.
void RaiseToDispatch() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
}

// Runs `fn` on a system thread and lets the machine run.
void OnThread(Machine& m, PKSTART_ROUTINE fn, PVOID arg = nullptr) {
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, fn, arg), STATUS_SUCCESS);
  // Closing the handle does not stop the thread; it gets its turn in the RunFor below, where the
  // rule is expected to fire.
  ZwClose(h);
  m.RunFor(kTicksPerMs);
}

// Queues the routine as a DPC and flushes, so it has run by the time this returns. The DPC object
// is static because the queue refers to it by address, and the context is null, so routines must
// bring their own state.
void InDpc(Machine& m, PKDEFERRED_ROUTINE fn) {
  static KDPC dpc;
  KeInitializeDpc(&dpc, fn, nullptr);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
}

// Work item cases register this buffer as a device object and pass its address as the
// PDEVICE_OBJECT; the routines they queue never look inside it.
char g_verifierDevice[64];

struct RuleCase {
  // Also becomes the test's name once everything but letters and digits is removed, so two cases
  // must still differ after that.
  const char* name;
  std::function<void(Machine&)> body;
  const char* message;  // regular expression
};

// Each case runs in its own child process, so the static objects in the bodies carry nothing over
// from one case to the next. Static storage also lets nested captureless lambdas reach them.
// Messages are regular expressions, hence the escaped brackets and parentheses.
const RuleCase kRules[] = {
    {"wait without timeout at DISPATCH_LEVEL",
     [](Machine&) {
       static KEVENT e;
       KeInitializeEvent(&e, NotificationEvent, FALSE);
       RaiseToDispatch();
       KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
     },
     "\\[IRQL\\]: KeWaitForSingleObject without a timeout at IRQL 2"},
    {"wait with a non-zero timeout at DISPATCH_LEVEL",
     [](Machine&) {
       static KEVENT e;
       KeInitializeEvent(&e, NotificationEvent, FALSE);
       RaiseToDispatch();
       // One microsecond, relative. The value must not be zero, since a zero timeout is a mere
       // poll and is allowed at DISPATCH_LEVEL.
       LARGE_INTEGER t = Ticks(-10);
       KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
     },
     "KeWaitForSingleObject with a non-zero timeout at IRQL 2"},
    {"KMUTEX acquired at DISPATCH_LEVEL",
     [](Machine&) {
       static KMUTEX mu;
       KeInitializeMutex(&mu, 0);
       RaiseToDispatch();
       // The mutex is free, so the wait would not block. The expected message is the one about the
       // KMUTEX, not the general one about waiting without a timeout.
       KeWaitForSingleObject(&mu, Executive, KernelMode, FALSE, nullptr);
     },
     "KMUTEX acquired at IRQL 2"},
    {"fast mutex acquired at DISPATCH_LEVEL",
     [](Machine&) {
       static FAST_MUTEX fm;
       ExInitializeFastMutex(&fm);
       RaiseToDispatch();
       ExAcquireFastMutex(&fm);
     },
     "ExAcquireFastMutex at IRQL 2"},
    {"KMUTEX released by a context that does not own it",
     [](Machine&) {
       static KMUTEX mu;
       KeInitializeMutex(&mu, 0);
       // Nobody has acquired the mutex, so the caller cannot be its owner.
       KeReleaseMutex(&mu, FALSE);
     },
     "\\[mutex\\]: KeReleaseMutex of KMUTEX .* by a context that does not own it"},
    {"fast mutex acquired again by its owner",
     [](Machine&) {
       static FAST_MUTEX fm;
       ExInitializeFastMutex(&fm);
       ExAcquireFastMutex(&fm);
       // Fast mutexes are not recursive, unlike a KMUTEX: the owner would wait for itself for
       // ever, so the second acquire is reported instead of blocking.
       ExAcquireFastMutex(&fm);
     },
     "\\[fast mutex\\]: ExAcquireFastMutex: fast mutex .* acquired again by its owner"},
    {"fast mutex released by a context that does not own it",
     [](Machine&) {
       static FAST_MUTEX fm;
       ExInitializeFastMutex(&fm);
       ExReleaseFastMutex(&fm);
     },
     "ExReleaseFastMutex of fast mutex .* does not own it"},
    {"spin lock released by a context that does not own it",
     [](Machine&) {
       static KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       // Raised first so that the IRQL is right for the DpcLevel release and ownership is the one
       // thing wrong.
       RaiseToDispatch();
       KeReleaseSpinLockFromDpcLevel(&lock);
     },
     "\\[spin lock\\]: KeReleaseSpinLockFromDpcLevel: spin lock .* released by a context that does not own it"},
    {"spin lock released at the wrong IRQL",
     [](Machine&) {
       static KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KIRQL old, high;
       KeAcquireSpinLock(&lock, &old);
       // Acquiring put the context at DISPATCH_LEVEL; going on to HIGH_LEVEL, 31, makes the
       // release come from the wrong level although the owner is right.
       KeRaiseIrql(HIGH_LEVEL, &high);
       KeReleaseSpinLock(&lock, old);
     },
     "spin lock .* released at IRQL 31"},
    {"spin lock acquired again by its owner",
     [](Machine&) {
       static KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KIRQL old;
       KeAcquireSpinLock(&lock, &old);
       // The first acquire already raised to DISPATCH_LEVEL, so the IRQL rule of this call is met
       // and the ownership rule has to fire.
       KeAcquireSpinLockAtDpcLevel(&lock);
     },
     "spin lock .* acquired again by its owner"},
    {"KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL",
     [](Machine&) {
       static KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       // Unlike KeAcquireSpinLock, this variant does not raise the IRQL itself; the caller has to
       // be at DISPATCH_LEVEL already, and here it is at 0.
       KeAcquireSpinLockAtDpcLevel(&lock);
     },
     "KeAcquireSpinLockAtDpcLevel at IRQL 0, below DISPATCH_LEVEL"},
    {"IRQL lowered below DISPATCH_LEVEL with a spin lock held",
     [](Machine&) {
       static KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KIRQL old;
       KeAcquireSpinLock(&lock, &old);
       // Lowers by hand instead of through the release, so the lock is still held when the level
       // drops.
       KeLowerIrql(PASSIVE_LEVEL);
     },
     "IRQL lowered to 0 while holding 1 spin lock"},
    {"spin lock taken again by its owner through KeAcquireSpinLock",
     [](Machine&) {
       static KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KIRQL old, again;
       KeAcquireSpinLock(&lock, &old);
       KeAcquireSpinLock(&lock, &again);
     },
     "\\[spin lock\\]: KeAcquireSpinLock: spin lock .* acquired again by its owner"},
    {"spin lock released below DISPATCH_LEVEL while another is held",
     [](Machine&) {
       static KSPIN_LOCK first, second;
       KeInitializeSpinLock(&first);
       KeInitializeSpinLock(&second);
       KIRQL old, inner;
       KeAcquireSpinLock(&first, &old);
       KeAcquireSpinLock(&second, &inner);
       // `old` is PASSIVE_LEVEL, saved by the first acquire, while `inner` is DISPATCH_LEVEL.
       // Releasing `first` with `old` drops to 0 with `second` still held, which is the one lock
       // in the message.
       KeReleaseSpinLock(&first, old);
     },
     "IRQL lowered to 0 while holding 1 spin lock"},
    {"KeLowerIrql to a higher level",
     [](Machine&) { KeLowerIrql(DISPATCH_LEVEL); }, "KeLowerIrql to IRQL 2, above the current IRQL 0"},
    {"KeRaiseIrql to a lower level",
     [](Machine&) {
       RaiseToDispatch();
       KIRQL old;
       // The current level is 2 and the target 0, so this raise would in fact lower.
       KeRaiseIrql(PASSIVE_LEVEL, &old);
     },
     "KeRaiseIrql to IRQL 0, below the current IRQL 2"},
    {"system thread returns at a raised IRQL",
     [](Machine& m) { OnThread(m, [](PVOID) { RaiseToDispatch(); }); },
     "\\[IRQL\\]: system thread routine .* returned at IRQL 2.*context: 'system thread"},
    {"system thread returns holding a spin lock",
     [](Machine& m) {
       OnThread(m, [](PVOID) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
       });
     },
     "\\[spin lock\\]: system thread routine .* holding 1 spin lock"},
    {"system thread exits owning a KMUTEX",
     [](Machine& m) {
       OnThread(m, [](PVOID) {
         static KMUTEX mu;
         KeInitializeMutex(&mu, 0);
         // The wait is legal here, at PASSIVE_LEVEL. The fault is that the routine returns without
         // a release, so the exit check counts 0 spin locks and 1 KMUTEX.
         KeWaitForSingleObject(&mu, Executive, KernelMode, FALSE, nullptr);
       });
     },
     "system thread routine .* holding 0 spin lock\\(s\\), 1 KMUTEX"},
    {"DPC returns holding a spin lock",
     [](Machine& m) {
       InDpc(m, [](PKDPC, PVOID, PVOID, PVOID) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // A DPC already runs at DISPATCH_LEVEL, so this acquire is in order and the level on
         // return is unchanged. Only the lock left behind breaks a rule.
         KeAcquireSpinLockAtDpcLevel(&lock);
       });
     },
     "\\[spin lock\\]: DPC returned at IRQL 2 holding 1 spin lock.*context: DPC 0x.* on CPU"},
    {"DPC returns at a changed IRQL",
     [](Machine& m) {
       InDpc(m, [](PKDPC, PVOID, PVOID, PVOID) {
         KIRQL old;
         // The message must name 31, the level on return, not the 2 at which the DPC was entered.
         KeRaiseIrql(HIGH_LEVEL, &old);
       });
     },
     "\\[IRQL\\]: DPC returned at IRQL 31"},
    {"work item returns at a raised IRQL",
     [](Machine& m) {
       m.objects().Register(g_verifierDevice, *IoDeviceObjectType);
       PIO_WORKITEM item = IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(g_verifierDevice));
       IoQueueWorkItem(
           item,
           [](PDEVICE_OBJECT, PVOID) {
             static FAST_MUTEX fm;
             ExInitializeFastMutex(&fm);
             // Acquiring a fast mutex raises to APC_LEVEL, so returning without a release leaves
             // the worker at IRQL 1.
             ExAcquireFastMutex(&fm);
           },
           DelayedWorkQueue, nullptr);
       m.RunFor(kTicksPerMs);
     },
     "work item routine .* returned at IRQL 1.*context: 'delayed worker"},
    {"work item queued while queued",
     [](Machine& m) {
       m.objects().Register(g_verifierDevice, *IoDeviceObjectType);
       // Never set, so a worker that starts waiting on it stays busy for the rest of the case.
       static KEVENT never;
       KeInitializeEvent(&never, NotificationEvent, FALSE);
       auto device = reinterpret_cast<PDEVICE_OBJECT>(g_verifierDevice);
       auto block = [](PDEVICE_OBJECT, PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); };
       // Every worker of the queue is kept busy, so the item stays queued.
       for (int i = 0; i < 3; ++i) IoQueueWorkItem(IoAllocateWorkItem(device), block, DelayedWorkQueue, nullptr);
       PIO_WORKITEM item = IoAllocateWorkItem(device);
       IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
       // The item from the line above still sits in the queue, so queueing it a second time breaks
       // the rule. Had a worker picked it up in between, the call would be legal.
       IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
     },
     "IoQueueWorkItem of a work item that is already queued"},
    {"FPU state restored without a save",
     [](Machine&) {
       KFLOATING_SAVE save;
       KeRestoreFloatingPointState(&save);
     },
     "\\[floating point\\]: KeRestoreFloatingPointState.* without a matching KeSaveFloatingPointState"},
    {"nested FPU states restored out of order",
     [](Machine&) {
       static KFLOATING_SAVE outer, inner;
       KeSaveFloatingPointState(&outer);
       KeSaveFloatingPointState(&inner);
       // Saves form a stack, with `inner` on top. Restoring `outer` first does not match it, and
       // both saves are still outstanding, hence the 2 in the message.
       KeRestoreFloatingPointState(&outer);
     },
     "KeRestoreFloatingPointState.* without a matching KeSaveFloatingPointState \\(2 saved\\)"},
    {"FPU state left saved at thread exit",
     [](Machine& m) {
       OnThread(m, [](PVOID) {
         static KFLOATING_SAVE save;
         // The save itself is fine; the check at the end of the thread routine finds it without
         // its restore.
         KeSaveFloatingPointState(&save);
       });
     },
     "system thread routine .* 1 saved FPU state"},
    {"KeBugCheckEx", [](Machine&) { KeBugCheckEx(0xD1, 1, 2, 3, 4); },
     "\\[bug check\\]: KeBugCheckEx\\(0x000000D1, 0x1, 0x2, 0x3, 0x4\\).*context: 'caller'"},
    {"DbgBreakPoint names the context's stack of names",
     [](Machine&) {
       // The scope adds its name to the context for as long as it lives, so the report can say
       // what the caller was doing as well as who it was.
       plat::ContextNameScope scope("IRP_MJ_PNP");
       DbgBreakPoint();
     },
     "\\[DbgBreakPoint\\]: DbgBreakPoint reached.*context: 'caller' at PASSIVE_LEVEL, in IRP_MJ_PNP"},
    {"platform call above its IRQL",
     [](Machine&) {
       RaiseToDispatch();
       // Calls the check directly with a function name as text; no key is opened. The name given
       // here is what the message starts with.
       plat::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
     },
     "\\[IRQL\\]: ZwOpenKey at IRQL 2"},
    {"PsTerminateSystemThread outside a system thread", [](Machine&) { PsTerminateSystemThread(STATUS_SUCCESS); },
     "PsTerminateSystemThread called outside a system thread"},
    {"waiting on an uninitialised object",
     [](Machine&) {
       // Zeroed memory that never went through KeInitializeEvent, so its header describes no
       // dispatcher object.
       KEVENT e{};
       KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
     },
     "\\[object\\]: KeWaitForSingleObject on .*no initialised object"},
    {"many objects without a wait block array",
     [](Machine&) {
       // Four objects are one more than the three wait blocks built into a thread, so the caller
       // has to supply an array and a null one is an error.
       static KEVENT e[4];
       PVOID objects[4];
       for (int i = 0; i < 4; ++i) {
         KeInitializeEvent(&e[i], NotificationEvent, FALSE);
         objects[i] = &e[i];
       }
       KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
     },
     "needs a wait block array"},
};

// GoogleTest finds this overload by argument type and prints the case name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class SchedVerifier : public ::testing::TestWithParam<RuleCase> {
 protected:
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // fork, which matters once a process has threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(SchedVerifier, RuleFailsTheMachine) {
  const RuleCase& c = GetParam();
  // Some rules fire inside the body, others only when a thread gets to run or at teardown, so the
  // machine is run and shut down afterwards. EXPECT_DEATH wants a failing exit and a matching
  // message, so surviving to the exit with status 0 fails the test.
  EXPECT_DEATH(
      {
        Machine m;
        c.body(m);
        m.RunFor(kTicksPerMs);
        m.Shutdown();
        std::_Exit(0);  // the rule did not fire
      },
      c.message);
}

// Test names may not hold spaces or punctuation, so "KeLowerIrql to a higher level" becomes
// "KeLowerIrqltoahigherlevel".
INSTANTIATE_TEST_SUITE_P(Rules, SchedVerifier, ::testing::ValuesIn(kRules), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p)
    if (std::isalnum((unsigned char)*p)) name += *p;
  return name;
});

// --- Deadlocks ------------------------------------------------------------------

struct Inversion {
  KMUTEX a, b;
  FAST_MUTEX fa, fb;
  // Handshake between the two threads: each event says that one lock is held. As notification
  // events they stay set, so it does not matter which side arrives first.
  KEVENT firstHeld, secondHeld;
  bool fast = false;
};

// `first` picks lock A, otherwise B, and `fast` picks the kind, so both thread routines serve both
// deadlock tests.
void Take(Inversion* s, bool first) {
  if (s->fast)
    ExAcquireFastMutex(first ? &s->fa : &s->fb);
  else
    KeWaitForSingleObject(first ? (PVOID)&s->a : (PVOID)&s->b, Executive, KernelMode, FALSE, nullptr);
}

VOID TakeAThenB(PVOID p) {
  auto* s = static_cast<Inversion*>(p);
  Take(s, true);
  KeSetEvent(&s->firstHeld, 0, FALSE);
  // Holds A until B is known to be taken. Without this wait the thread could take both locks and
  // leave, and the deadlock would depend on the schedule.
  KeWaitForSingleObject(&s->secondHeld, Executive, KernelMode, FALSE, nullptr);
  Take(s, false);
}

VOID TakeBThenA(PVOID p) {
  auto* s = static_cast<Inversion*>(p);
  // Waits for A to be held before touching B, the mirror image of the wait in TakeAThenB.
  KeWaitForSingleObject(&s->firstHeld, Executive, KernelMode, FALSE, nullptr);
  Take(s, false);
  KeSetEvent(&s->secondHeld, 0, FALSE);
  // Closes the cycle: A belongs to the other thread, which wants B, held here. Neither lock is
  // ever released.
  Take(s, true);
}

void RunInversion(bool fast) {
  Machine m;
  static Inversion s;
  s.fast = fast;
  KeInitializeMutex(&s.a, 0);
  KeInitializeMutex(&s.b, 0);
  ExInitializeFastMutex(&s.fa);
  ExInitializeFastMutex(&s.fb);
  KeInitializeEvent(&s.firstHeld, NotificationEvent, FALSE);
  KeInitializeEvent(&s.secondHeld, NotificationEvent, FALSE);
  // Only the pair in use is named; the names are what the expected message shows in quotes.
  plat::NameObject(fast ? (PVOID)&s.fa : (PVOID)&s.a, "A");
  plat::NameObject(fast ? (PVOID)&s.fb : (PVOID)&s.b, "B");
  HANDLE h;
  PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, TakeAThenB, &s);
  ZwClose(h);
  PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, TakeBThenA, &s);
  ZwClose(h);
  m.RunFor(1000 * kTicksPerMs);  // the caller has a due event: only the cycle can tell
  std::_Exit(0);
}

class SchedDeadlock : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Either thread may come first in the report, depending on which one completes the cycle, so the
// pattern accepts both numbers and both lock names.
TEST_F(SchedDeadlock, LockOrderInversionOnKmutexesNamesBothObjects) {
  EXPECT_DEATH(RunInversion(false),
               "\\[deadlock\\]: deadlock: lock-order inversion: 'system thread [12]' waits on KMUTEX \"[AB]\" .* owned by "
               "'system thread [12]', which waits on KMUTEX \"[AB]\" .* owned by 'system thread [12]'");
}

TEST_F(SchedDeadlock, LockOrderInversionOnFastMutexes) {
  EXPECT_DEATH(RunInversion(true), "lock-order inversion: .*fast mutex \"[AB]\".*which waits on fast mutex \"[AB]\"");
}

// Blocks the one thread and the caller on events that nobody sets. No timer or timeout is pending,
// so the clock has nowhere to go and the scheduler has to report instead of waiting.
void BlockEverything() {
  Machine m;
  static KEVENT never, alsoNever;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  KeInitializeEvent(&alsoNever, SynchronizationEvent, FALSE);
  plat::NameObject(&never, "never");
  plat::NameObject(&alsoNever, "also never");
  HANDLE h;
  PsCreateSystemThread(
      &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
      [](PVOID) { KeWaitForSingleObject(&alsoNever, Executive, KernelMode, FALSE, nullptr); }, nullptr);
  ZwClose(h);
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
  std::_Exit(0);
}

TEST_F(SchedDeadlock, EverythingBlockedWithNothingDueShowsTheWaitGraph) {
  // The time is 0.0000 ms because no event ever moved the clock. The graph must list both waiters
  // with the kind and name of their event.
  EXPECT_DEATH(BlockEverything(),
               "deadlock: every context is blocked and nothing is due at 0.0000 ms\n  wait graph:\n"
               "    'caller' waits on notification event \"never\" .*\n"
               "    'system thread 1' waits on synchronization event \"also never\"");
}

}  // namespace
