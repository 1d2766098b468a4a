// Virtual time simulated per wall second by the scheduler for the pair every
// stream stands on: a periodic 2 ms timer whose DPC wakes a system thread.
#include <benchmark/benchmark.h>

#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "scheduler.h"

namespace {

struct TickPair {
  KTIMER timer;
  KDPC dpc;
  KEVENT wake, stop;
  LONG wakeups = 0;
  PVOID thread = nullptr;

  static VOID Dpc(PKDPC, PVOID ctx, PVOID, PVOID) { KeSetEvent(&static_cast<TickPair*>(ctx)->wake, 0, FALSE); }
  static VOID Thread(PVOID ctx) {
    auto* p = static_cast<TickPair*>(ctx);
    PVOID objects[2] = {&p->wake, &p->stop};
    while (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
           STATUS_WAIT_0)
      ++p->wakeups;
  }
};

void BM_TimerThreadPair(benchmark::State& state) {
  const int64_t slice = 60 * plat::kTicksPerSecond;  // one virtual minute per iteration
  plat::Machine m;
  TickPair p;
  KeInitializeEvent(&p.wake, SynchronizationEvent, FALSE);
  KeInitializeEvent(&p.stop, NotificationEvent, FALSE);
  KeInitializeDpc(&p.dpc, TickPair::Dpc, &p);
  KeInitializeTimerEx(&p.timer, NotificationTimer);
  HANDLE h;
  PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, TickPair::Thread, &p);
  ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &p.thread, nullptr);
  ZwClose(h);
  LARGE_INTEGER due;
  due.QuadPart = -2 * plat::kTicksPerMs;
  KeSetTimerEx(&p.timer, due, 2, &p.dpc);
  int64_t simulated = 0;
  for (auto _ : state) {
    m.RunFor(slice);
    simulated += slice;
  }
  KeCancelTimer(&p.timer);
  KeSetEvent(&p.stop, 0, FALSE);
  KeWaitForSingleObject(p.thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(p.thread);
  // Items are virtual seconds: items_per_second is the speed-up over real time.
  state.SetItemsProcessed(simulated / plat::kTicksPerSecond);
  state.counters["periods"] = benchmark::Counter((double)p.wakeups, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimerThreadPair)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
