// Virtual time simulated per wall second by the scheduler for the shapes every
// stream stands on: a periodic 2 ms timer whose DPC wakes a system thread,
// chains of threads that hand each period on, and a host that steps the
// machine 1 ms at a time (as `kt540 play` does); and what a scheduling point
// costs when nothing else can run; with the heap allocations per virtual
// second, which a warm machine should not need.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "scheduler.h"

namespace {
std::atomic<long long> g_allocations{0};
}  // namespace

// Every allocation of the process, counted; the bench reads the difference
// over its iterations. Kept out of line: inlined, GCC pairs the malloc and
// free it can see with the new and delete of the callers and warns.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kMaxChain = 3;

// The timer's DPC sets wake[0]; thread i waits on wake[i] and sets wake[i + 1].
struct TickChain {
  KTIMER timer;
  KDPC dpc;
  KEVENT wake[kMaxChain];
  KEVENT stop;
  LONG wakeups = 0;
  int length = 1;
  PVOID threads[kMaxChain] = {};

  struct Link {
    TickChain* chain;
    int index;
  } links[kMaxChain];

  static VOID Dpc(PKDPC, PVOID ctx, PVOID, PVOID) { KeSetEvent(&static_cast<TickChain*>(ctx)->wake[0], 0, FALSE); }
  static VOID Thread(PVOID ctx) {
    auto* l = static_cast<Link*>(ctx);
    TickChain* p = l->chain;
    PVOID objects[2] = {&p->wake[l->index], &p->stop};
    while (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
           STATUS_WAIT_0) {
      if (l->index + 1 < p->length)
        KeSetEvent(&p->wake[l->index + 1], 0, FALSE);
      else
        ++p->wakeups;
    }
  }

  void Start(int n) {
    length = n;
    for (KEVENT& e : wake) KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    KeInitializeDpc(&dpc, Dpc, this);
    KeInitializeTimerEx(&timer, NotificationTimer);
    for (int i = 0; i < n; ++i) {
      links[i] = {this, i};
      HANDLE h;
      PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Thread, &links[i]);
      ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &threads[i], nullptr);
      ZwClose(h);
    }
    LARGE_INTEGER due;
    due.QuadPart = -2 * plat::kTicksPerMs;
    KeSetTimerEx(&timer, due, 2, &dpc);
  }
  void Stop() {
    KeCancelTimer(&timer);
    KeSetEvent(&stop, 0, FALSE);
    for (int i = 0; i < length; ++i) {
      KeWaitForSingleObject(threads[i], Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(threads[i]);
    }
  }
};

// One virtual minute per iteration, in `step`s of RunFor.
void RunChain(benchmark::State& state, int length, int64_t step) {
  const int64_t slice = 60 * plat::kTicksPerSecond;
  plat::Machine m;
  TickChain p;
  p.Start(length);
  int64_t simulated = 0;
  // The first virtual second warms the machine up (spare nodes, lists).
  m.RunFor(plat::kTicksPerSecond);
  const long long allocationsBefore = g_allocations.load();
  for (auto _ : state) {
    for (int64_t done = 0; done < slice; done += step) m.RunFor(step);
    simulated += slice;
  }
  const long long allocations = g_allocations.load() - allocationsBefore;
  p.Stop();
  // Items are virtual seconds: items_per_second is the speed-up over real time.
  state.SetItemsProcessed(simulated / plat::kTicksPerSecond);
  state.counters["periods"] = benchmark::Counter((double)p.wakeups, benchmark::Counter::kIsRate);
  state.counters["decisions"] = benchmark::Counter((double)m.scheduler().Decisions(), benchmark::Counter::kIsRate);
  state.counters["allocs_per_virtual_s"] = (double)allocations / (double)(simulated / plat::kTicksPerSecond);
}

void BM_TimerThreadPair(benchmark::State& state) { RunChain(state, 1, 60 * plat::kTicksPerSecond); }
void BM_TimerThreadChain2(benchmark::State& state) { RunChain(state, 2, 60 * plat::kTicksPerSecond); }
void BM_TimerThreadChain3(benchmark::State& state) { RunChain(state, 3, 60 * plat::kTicksPerSecond); }
void BM_HostSteps1msTimer2ms(benchmark::State& state) { RunChain(state, 1, plat::kTicksPerMs); }
void BM_HostSteps1msChain2(benchmark::State& state) { RunChain(state, 2, plat::kTicksPerMs); }
void BM_HostSteps1msChain3(benchmark::State& state) { RunChain(state, 3, plat::kTicksPerMs); }

// A spin lock taken and released by the only context that can run: each
// release is a scheduling point whose pick can only be the caller.
void BM_LoneSpinLockPoint(benchmark::State& state) {
  plat::Machine m;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  for (auto _ : state) {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    KeReleaseSpinLock(&lock, irql);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TimerThreadPair)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TimerThreadChain2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TimerThreadChain3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostSteps1msTimer2ms)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostSteps1msChain2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostSteps1msChain3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoneSpinLockPoint);

}  // namespace

BENCHMARK_MAIN();
