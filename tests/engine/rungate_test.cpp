// The run gate, the service spin lock and engine event 0 together: a graph
// rebuild in a system thread holds off the service pass that a 2 ms timer
// DPC runs, over a sweep of scheduler seeds.
#include <gtest/gtest.h>

#include <memory>

#include "eventarray.h"
#include "fpustate.h"
#include "machine.h"
#include "rungate.h"
#include "scheduler.h"
#include "spinlock.h"

namespace {

LONG Read(volatile LONG* p) { return InterlockedCompareExchange(p, 0, 0); }

// The pieces of an engine that the pass and a rebuild share.
struct EngineRig {
  CRunGate gate;
  CSpinLock serviceLock;
  EngineEventArray events;
  FpuSaveArea fpu;
  KTIMER timer;
  KDPC dpc;
  bool obeyGate = true;
  int rebuilds = 0;
  uint64_t seed = 0;

  volatile LONG graphBuilt = 1;  // 0 while a rebuild has the graph apart
  volatile LONG passActive = 0;
  volatile LONG threadDone = 0;
  LONG passesRun = 0;
  LONG passesHeld = 0;
  LONG passesOnBrokenGraph = 0;
  LONG rebuildsOverlappingAPass = 0;
  LONG rebuildsDone = 0;
  uint64_t scheduleHash = 0;
};

// The bracket of the engine's service pass, around a walk of the graph.
void ServicePass(EngineRig* r) {
  ClearEngineEvent(&r->events, 0);
  if (r->obeyGate && !r->gate.IsOpen()) {
    ++r->passesHeld;
    SetEngineEvent(&r->events, 0);
    return;
  }
  r->serviceLock.Acquire();
  if (SaveFpuState(&r->fpu)) {
    InterlockedExchange(&r->passActive, 1);
    for (int step = 0; step < 4; ++step) {
      if (Read(&r->graphBuilt) == 0) {
        ++r->passesOnBrokenGraph;
        break;
      }
    }
    InterlockedExchange(&r->passActive, 0);
    ++r->passesRun;
    RestoreFpuState(&r->fpu);
  }
  r->serviceLock.Release();
  SetEngineEvent(&r->events, 0);
}

VOID TickDpc(PKDPC, PVOID context, PVOID, PVOID) { ServicePass(static_cast<EngineRig*>(context)); }

void Delay(int64_t ticks) {
  LARGE_INTEGER interval;
  interval.QuadPart = -ticks;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Tear down and rebuild, as the engine does on a speaker-type change: raise
// the gate, wait for the end of a running pass, take the graph apart over
// several ticks, put it back, lower the gate.
VOID RebuildThread(PVOID context) {
  EngineRig* r = static_cast<EngineRig*>(context);
  for (int i = 0; i < r->rebuilds; ++i) {
    r->gate.Raise();
    WaitEventArrayEntry(&r->events, 0);
    if (Read(&r->passActive) != 0) ++r->rebuildsOverlappingAPass;
    InterlockedExchange(&r->graphBuilt, 0);
    // Rebuild lengths and gaps spread over the 2 ms tick, from the seed.
    Delay(plat::kTicksPerMs * 3 + static_cast<int64_t>((r->seed * 7 + i * 3) % 8) * 2500);
    InterlockedExchange(&r->graphBuilt, 1);
    r->gate.Lower();
    ++r->rebuildsDone;
    Delay(plat::kTicksPerMs + static_cast<int64_t>((r->seed * 5 + i) % 4) * 5000);
  }
  InterlockedExchange(&r->threadDone, 1);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Runs one machine with the rig; returns the rig for the checks.
std::unique_ptr<EngineRig> RunRebuilds(uint64_t seed, bool obeyGate, bool deterministic = false) {
  plat::MachineConfig config;
  config.seed = seed;
  if (deterministic) config.mode = plat::SchedMode::Deterministic;
  plat::Machine m(config);
  auto rig = std::make_unique<EngineRig>();
  rig->obeyGate = obeyGate;
  rig->rebuilds = 6;
  rig->seed = seed;
  rig->serviceLock.Initialize();
  ClearEventArray(&rig->events);
  EXPECT_TRUE(CreateEventArray(&rig->events));

  KeInitializeTimerEx(&rig->timer, NotificationTimer);
  KeInitializeDpc(&rig->dpc, TickDpc, rig.get());
  LARGE_INTEGER due;
  due.QuadPart = -2 * plat::kTicksPerMs;
  KeSetTimerEx(&rig->timer, due, 2, &rig->dpc);

  HANDLE thread = nullptr;
  EXPECT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RebuildThread, rig.get()),
            STATUS_SUCCESS);
  EXPECT_TRUE(m.RunUntil([&] { return rig->threadDone != 0; }, plat::kTicksPerSecond)) << "seed " << seed;
  PVOID threadObject = nullptr;
  if (NT_SUCCESS(ObReferenceObjectByHandle(thread, SYNCHRONIZE, nullptr, KernelMode, &threadObject, nullptr))) {
    KeWaitForSingleObject(threadObject, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(threadObject);
  }
  ZwClose(thread);

  KeCancelTimer(&rig->timer);
  KeFlushQueuedDpcs();
  FreeEventArray(&rig->events);
  rig->scheduleHash = m.scheduler().ScheduleHash();
  std::vector<std::string> problems = m.Shutdown();
  EXPECT_TRUE(problems.empty()) << problems.front();
  return rig;
}

TEST(CRunGate, HoldsOffTheServicePassWhileTheGraphIsRebuilt) {
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    std::unique_ptr<EngineRig> r = RunRebuilds(seed, true);
    EXPECT_EQ(r->rebuildsDone, 6) << "seed " << seed;
    EXPECT_EQ(r->passesOnBrokenGraph, 0) << "seed " << seed;
    EXPECT_EQ(r->rebuildsOverlappingAPass, 0) << "seed " << seed;
    EXPECT_GT(r->passesHeld, 0) << "seed " << seed;
    EXPECT_GT(r->passesRun, 0) << "seed " << seed;
  }
}

// A seed replays its interleaving exactly.
TEST(CRunGate, ASeedReplays) {
  std::unique_ptr<EngineRig> a = RunRebuilds(5, true, true);
  std::unique_ptr<EngineRig> b = RunRebuilds(5, true, true);
  EXPECT_EQ(a->scheduleHash, b->scheduleHash);
  EXPECT_EQ(a->passesRun, b->passesRun);
  EXPECT_EQ(a->passesHeld, b->passesHeld);
}

// The same rig with a pass that ignores the gate does walk a broken graph:
// what the test above sees is the gate's doing.
TEST(CRunGate, WithoutTheGateThePassMeetsABrokenGraph) {
  std::unique_ptr<EngineRig> r = RunRebuilds(1, false);
  EXPECT_GT(r->passesOnBrokenGraph, 0);
}

TEST(CRunGate, CountsItsHolders) {
  plat::Machine m;
  CRunGate gate;
  EXPECT_TRUE(gate.IsOpen());
  gate.Raise();
  gate.Raise();
  EXPECT_FALSE(gate.IsOpen());
  gate.Lower();
  EXPECT_FALSE(gate.IsOpen());
  gate.Lower();
  EXPECT_TRUE(gate.IsOpen());
  gate.Raise();
  gate.Clear();
  EXPECT_TRUE(gate.IsOpen());
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST(CSpinLock, RaisesToDispatchAndRestoresTheCallersIrql) {
  plat::Machine m;
  CSpinLock lock;
  EXPECT_TRUE(lock.Initialize());
  ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  lock.Acquire();
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  lock.Release();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  lock.Acquire();
  lock.Release();
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeLowerIrql(old);
  lock.Shutdown();
  EXPECT_TRUE(m.Shutdown().empty());
}

}  // namespace
