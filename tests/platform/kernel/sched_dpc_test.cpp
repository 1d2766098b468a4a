// DPC queues of the virtual CPUs and the work-item workers.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "scheduler.h"

namespace {

using plat::kTicksPerMs;
using plat::Machine;
using plat::MachineConfig;

// Exercises the DPC queues and the work-item workers of a simulated machine. The DPC tests queue a
// probe whose routine notes the processor, IRQL and argument it ran with, drain the queues with
// KeFlushQueuedDpcs and compare the notes. The work-item tests queue routines against a fake
// device object, let virtual time pass with RunFor so that workers reach them, then check the
// counters and the device's reference count. Each test creates its Machine before it makes a
// kernel call.
struct DpcProbe {
  KDPC dpc;
  LONG runs = 0;
  // 99 is no processor number on the three-CPU machine below, so a probe that never ran cannot
  // pass the check there.
  ULONG cpu = 99;
  KIRQL irql = PASSIVE_LEVEL;
  PVOID arg1 = nullptr;
  BOOLEAN requeued = TRUE;
  static VOID Run(PKDPC d, PVOID ctx, PVOID a1, PVOID) {
    auto* p = static_cast<DpcProbe*>(ctx);
    ++p->runs;
    p->cpu = KeGetCurrentProcessorNumber();
    p->irql = KeGetCurrentIrql();
    p->arg1 = a1;
  }
  DpcProbe() { KeInitializeDpc(&dpc, Run, this); }
};

TEST(SchedDpc, InsertReportsFalseWhileQueuedAndRunsOnce) {
  Machine m;
  DpcProbe p;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // nothing runs until IRQL drops
  EXPECT_TRUE(KeInsertQueueDpc(&p.dpc, (PVOID)1, nullptr));
  // The refused insert leaves the queued entry as it was: the routine later sees argument 1, not
  // 2.
  EXPECT_FALSE(KeInsertQueueDpc(&p.dpc, (PVOID)2, nullptr));
  EXPECT_EQ(p.runs, 0);
  KeLowerIrql(old);
  KeFlushQueuedDpcs();
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(p.irql, DISPATCH_LEVEL);
  EXPECT_EQ(p.arg1, (PVOID)1);
  EXPECT_TRUE(KeInsertQueueDpc(&p.dpc, (PVOID)3, nullptr));  // free to queue again
  KeFlushQueuedDpcs();
  EXPECT_EQ(p.runs, 2);
}

TEST(SchedDpc, RemoveQueueDpcTakesItBack) {
  Machine m;
  DpcProbe p;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
  EXPECT_TRUE(KeRemoveQueueDpc(&p.dpc));
  // Once removed, the DPC is no longer queued, so a second removal has nothing to take and answers
  // FALSE.
  EXPECT_FALSE(KeRemoveQueueDpc(&p.dpc));
  KeLowerIrql(old);
  KeFlushQueuedDpcs();
  m.RunFor(kTicksPerMs);
  EXPECT_EQ(p.runs, 0);
}

TEST(SchedDpc, TargetProcessorAndCpuCount) {
  MachineConfig config;
  config.cpus = 3;
  Machine m(config);
  ULONG_PTR mask = 0;
  EXPECT_EQ(KeQueryActiveProcessorCount(&mask), 3u);
  // One bit per active processor: three processors give binary 111, which is 7.
  EXPECT_EQ(mask, (ULONG_PTR)7);
  for (CCHAR cpu = 0; cpu < 3; ++cpu) {
    DpcProbe p;
    KeSetTargetProcessorDpc(&p.dpc, cpu);
    KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
    // The flush must end before the probe goes out of scope, since the queued DPC and its context
    // lie inside it.
    KeFlushQueuedDpcs();
    EXPECT_EQ(p.cpu, (ULONG)cpu);
  }
}

TEST(SchedDpc, FlushWaitsForDpcsQueuedFromAThread) {
  Machine m;
  struct Shared {
    DpcProbe probes[8];
    KEVENT queued;
  } s;
  KeInitializeEvent(&s.queued, NotificationEvent, FALSE);
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(
                &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID p) {
                  auto* sh = static_cast<Shared*>(p);
                  KIRQL old;
                  KeRaiseIrql(DISPATCH_LEVEL, &old);
                  for (DpcProbe& d : sh->probes) KeInsertQueueDpc(&d.dpc, nullptr, nullptr);
                  KeSetEvent(&sh->queued, 0, FALSE);
                  KeLowerIrql(old);
                },
                &s),
            STATUS_SUCCESS);
  ZwClose(h);
  // Without this wait the flush could run before the thread has queued anything, and the run
  // counts below would be 0.
  KeWaitForSingleObject(&s.queued, Executive, KernelMode, FALSE, nullptr);
  KeFlushQueuedDpcs();
  for (DpcProbe& d : s.probes) EXPECT_EQ(d.runs, 1);
}

// Work items: a routine at PASSIVE_LEVEL on a worker thread, several workers
// per queue so items run concurrently and may finish out of order.
struct WorkShared {
  KSPIN_LOCK lock;  // the items really run at once in free mode
  KEVENT gate;
  LONG running = 0;
  LONG maxRunning = 0;
  LONG done = 0;
  std::set<PKTHREAD> threads;
  // Starts at a value other than the expected PASSIVE_LEVEL, so the check passes only if an item
  // stored its own IRQL.
  KIRQL irql = HIGH_LEVEL;
};

VOID BlockingItem(PDEVICE_OBJECT, PVOID ctx) {
  auto* s = static_cast<WorkShared*>(ctx);
  // Read before the lock is taken, because holding a spin lock raises the IRQL to DISPATCH_LEVEL.
  KIRQL irql = KeGetCurrentIrql();
  KIRQL old;
  KeAcquireSpinLock(&s->lock, &old);
  s->irql = irql;
  s->threads.insert(KeGetCurrentThread());
  if (++s->running > s->maxRunning) s->maxRunning = s->running;
  KeReleaseSpinLock(&s->lock, old);
  // The lock is dropped before blocking: the other items need it to count themselves, and a thread
  // may not wait at DISPATCH_LEVEL.
  KeWaitForSingleObject(&s->gate, Executive, KernelMode, FALSE, nullptr);
  KeAcquireSpinLock(&s->lock, &old);
  --s->running;
  ++s->done;
  KeReleaseSpinLock(&s->lock, old);
}

// A device object stand-in the object manager counts references on.
struct FakeDevice {
  char bytes[64] = {};
  PDEVICE_OBJECT get() { return reinterpret_cast<PDEVICE_OBJECT>(bytes); }
};

TEST(SchedWorkItem, SeveralWorkersRunItemsConcurrently) {
  Machine m;
  FakeDevice dev;
  m.objects().Register(dev.get(), *IoDeviceObjectType);
  WorkShared s;
  KeInitializeSpinLock(&s.lock);
  KeInitializeEvent(&s.gate, NotificationEvent, FALSE);
  PIO_WORKITEM items[3];
  for (PIO_WORKITEM& it : items) {
    it = IoAllocateWorkItem(dev.get());
    ASSERT_NE(it, nullptr);
    IoQueueWorkItem(it, BlockingItem, DelayedWorkQueue, &s);
  }
  // The gate is still shut, so every started item stays blocked and running climbs 1, 2, 3. A
  // single worker would leave maxRunning at 1.
  m.RunFor(kTicksPerMs);
  EXPECT_EQ(s.maxRunning, 3);
  EXPECT_EQ(s.threads.size(), 3u);
  EXPECT_EQ(s.irql, PASSIVE_LEVEL);
  EXPECT_EQ(m.objects().ReferenceCount(dev.get()), 4);  // each queued item holds one
  // A notification event stays signalled, so one set releases all three items.
  KeSetEvent(&s.gate, 0, FALSE);
  m.RunFor(kTicksPerMs);
  EXPECT_EQ(s.done, 3);
  EXPECT_EQ(m.objects().ReferenceCount(dev.get()), 1);
  for (PIO_WORKITEM it : items) IoFreeWorkItem(it);
  ObDereferenceObject(dev.get());
  EXPECT_EQ(m.Shutdown(), std::vector<std::string>{});
}

// Context of one self-requeuing item. The count needs no lock: the routine increments it before
// queuing the item again, so two runs of a chain never increment it at once.
struct Chain {
  PIO_WORKITEM item = nullptr;
  LONG runs = 0;
};

// Queues its own item again from its routine until it has run five times.
VOID RequeueItem(PDEVICE_OBJECT, PVOID ctx) {
  auto* c = static_cast<Chain*>(ctx);
  // Runs 1 to 4 queue the item again and run 5 does not, so the chain ends by itself.
  if (++c->runs < 5) IoQueueWorkItem(c->item, RequeueItem, CriticalWorkQueue, c);
}

TEST(SchedWorkItem, ItemsBeyondTheWorkersWaitTheirTurnAndCanRequeue) {
  Machine m;
  FakeDevice dev;
  m.objects().Register(dev.get(), *IoDeviceObjectType);
  Chain chains[6];
  for (Chain& c : chains) {
    c.item = IoAllocateWorkItem(dev.get());
    IoQueueWorkItem(c.item, RequeueItem, CriticalWorkQueue, &c);
  }
  // Six chains of five runs make 30 routine calls, all expected within this one virtual
  // millisecond.
  m.RunFor(kTicksPerMs);
  for (Chain& c : chains) {
    EXPECT_EQ(c.runs, 5);
    IoFreeWorkItem(c.item);
  }
  EXPECT_EQ(m.objects().ReferenceCount(dev.get()), 1);
  ObDereferenceObject(dev.get());
  EXPECT_EQ(m.Shutdown(), std::vector<std::string>{});
}

TEST(SchedWorkItem, UnfreedWorkItemIsATeardownProblem) {
  Machine m;
  FakeDevice dev;
  m.objects().Register(dev.get(), *IoDeviceObjectType);
  // The returned pointer is dropped on purpose, so the item is still allocated at shutdown.
  IoAllocateWorkItem(dev.get());
  ObDereferenceObject(dev.get());
  std::vector<std::string> problems = m.Shutdown();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("work item"), std::string::npos) << problems[0];
}

}  // namespace
