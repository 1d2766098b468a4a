// Timing fidelity: timers on the clock tick ExSetTimerResolution sets, DPC
// and wake-up latency drawn from the seed, CPU time that platform calls and
// code under test charge, the performance counter's own frequency, and the
// modelled processor's CPUID leaves and time-stamp counter.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "processor.h"
#include "scheduler.h"

namespace {

using plat::kTicksPerMs;
using plat::Machine;
using plat::MachineConfig;

MachineConfig Faithful(uint64_t seed = 1) {
  MachineConfig c;
  c.seed = seed;
  c.timing = plat::TimingConfig::Realistic();
  return c;
}

LARGE_INTEGER FidelityRelative(int64_t ticks) {
  LARGE_INTEGER li;
  li.QuadPart = -ticks;
  return li;
}

struct Stamp {
  KDPC dpc;
  std::vector<int64_t> times;
  int64_t charge = 0;  // CPU time the first pass takes
  static VOID Run(PKDPC, PVOID ctx, PVOID, PVOID) {
    auto* s = static_cast<Stamp*>(ctx);
    s->times.push_back((int64_t)KeQueryInterruptTime());
    if (s->times.size() == 1) plat::ChargeCpuTime(s->charge);
  }
  Stamp() { KeInitializeDpc(&dpc, Run, this); }
};

TEST(SchedFidelity, TimersFireOnTheClockTickTheResolutionSets) {
  struct Case {
    ULONG requested;  // 0: none
    ULONG increment;  // what ExSetTimerResolution and KeQueryTimeIncrement answer
    int64_t fired;    // a timer due at 3.3 ms, with fidelity on
  } cases[] = {
      {0, 156250, 156250},     // the default tick, 15.625 ms
      {20000, 20000, 40000},   // the driver's 2 ms
      {10000, 10000, 40000},   // 1 ms
      {1000, 5000, 35000},     // finer than the finest: 0.5 ms
      {300000, 156250, 156250},  // coarser than the default: the default
  };
  for (const Case& c : cases) {
    for (bool on : {false, true}) {
      SCOPED_TRACE(testing::Message() << "resolution " << c.requested << (on ? ", fidelity on" : ", fidelity off"));
      MachineConfig cfg = on ? Faithful() : MachineConfig{};
      cfg.timing.dpcLatencyMax = 0;
      Machine m(cfg);
      if (c.requested) EXPECT_EQ(ExSetTimerResolution(c.requested, TRUE), c.increment);
      EXPECT_EQ(KeQueryTimeIncrement(), c.increment);
      KTIMER t;
      KeInitializeTimer(&t);
      Stamp s;
      KeSetTimer(&t, FidelityRelative(33000), &s.dpc);
      m.RunFor(200 * kTicksPerMs);
      ASSERT_EQ(s.times.size(), 1u);
      EXPECT_EQ(s.times[0], on ? c.fired : 33000);
      if (c.requested) EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
      EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    }
  }
}

TEST(SchedFidelity, TickCountFollowsTheIncrementInForce) {
  MachineConfig cfg = Faithful();
  cfg.timing.dpcLatencyMax = 0;
  Machine m(cfg);
  m.RunFor(2 * 156250 + 1000);  // two default ticks
  ExSetTimerResolution(20000, TRUE);  // from the last tick on, 2 ms ticks
  m.RunFor(60000 - 1000);             // three of them after 312500
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart, 2 + 3);
  ExSetTimerResolution(0, FALSE);
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart, 5);  // never backwards
  // A timer set before the change moves to the new ticks: set at 2 ms ticks
  // for 3 ms, it fires on the default tick once the request is gone.
  ExSetTimerResolution(20000, TRUE);
  KTIMER t;
  KeInitializeTimer(&t);
  Stamp s;
  int64_t start = m.Now();
  KeSetTimer(&t, FidelityRelative(30000), &s.dpc);
  ExSetTimerResolution(0, FALSE);
  m.RunFor(200 * kTicksPerMs);
  ASSERT_EQ(s.times.size(), 1u);
  // Due at 40.25 ms; the default tick now counts from the last 2 ms tick, 37.25 ms.
  EXPECT_EQ(start, 372500);
  EXPECT_EQ(s.times[0], 372500 + 156250);
}

// Thread side of the wake-up probe: waits, stamps the time it runs.
struct Waker {
  KEVENT go;
  KEVENT stop;
  std::vector<int64_t> woke;
  static VOID Thread(PVOID ctx) {
    auto* w = static_cast<Waker*>(ctx);
    PVOID objects[2] = {&w->go, &w->stop};
    while (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
           STATUS_WAIT_0)
      w->woke.push_back((int64_t)KeQueryInterruptTime());
  }
};

// Latencies seen by 200 DPCs and 200 thread wake-ups, each started at a known time.
struct Latencies {
  std::vector<int64_t> dpc, wake;
  uint64_t hash = 0;
};

Latencies Measure(const MachineConfig& cfg) {
  Latencies out;
  Machine m(cfg);
  Stamp s;
  Waker w;
  KeInitializeEvent(&w.go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&w.stop, NotificationEvent, FALSE);
  HANDLE h;
  PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Waker::Thread, &w);
  PVOID thread;
  ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(h);
  m.RunFor(kTicksPerMs);
  for (int i = 0; i < 200; ++i) {
    s.times.clear();
    int64_t at = m.Now();
    KeInsertQueueDpc(&s.dpc, nullptr, nullptr);
    m.RunFor(kTicksPerMs);
    if (s.times.size() == 1) out.dpc.push_back(s.times[0] - at);
    at = m.Now();
    size_t before = w.woke.size();
    KeSetEvent(&w.go, 0, FALSE);
    m.RunFor(kTicksPerMs);
    if (w.woke.size() == before + 1) out.wake.push_back(w.woke.back() - at);
  }
  KeSetEvent(&w.stop, 0, FALSE);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  out.hash = m.scheduler().ScheduleHash();
  return out;
}

TEST(SchedFidelity, DpcAndWakeUpLatencyStayWithinTheirBoundsWithJitter) {
  plat::TimingConfig t = plat::TimingConfig::Realistic();
  Latencies on = Measure(Faithful());
  Latencies off = Measure(MachineConfig{});
  struct Case {
    const char* what;
    const std::vector<int64_t>& on;
    const std::vector<int64_t>& off;
    int64_t lo, hi;
  } cases[] = {
      {"DPC", on.dpc, off.dpc, t.dpcLatencyMin, t.dpcLatencyMax},
      {"wake-up", on.wake, off.wake, t.wakeLatencyMin, t.wakeLatencyMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.on.size(), 200u);
    ASSERT_EQ(c.off.size(), 200u);
    std::set<int64_t> distinct;
    for (int64_t v : c.on) {
      EXPECT_GE(v, c.lo);
      EXPECT_LE(v, c.hi);
      distinct.insert(v);
    }
    EXPECT_GT(distinct.size(), 50u) << "the latency does not vary";
    for (int64_t v : c.off) EXPECT_EQ(v, 0);
  }
}

TEST(SchedFidelity, TheSameSeedReplaysTheSameScheduleAndLatencies) {
  Latencies a = Measure(Faithful(7));
  Latencies b = Measure(Faithful(7));
  Latencies c = Measure(Faithful(8));
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_EQ(a.dpc, b.dpc);
  EXPECT_EQ(a.wake, b.wake);
  EXPECT_NE(a.dpc, c.dpc);
}

TEST(SchedFidelity, ALongPassOverrunsTheNextTick) {
  struct Case {
    int64_t charge;
    std::vector<int64_t> expected;  // DPC times of a 2 ms timer on 2 ms ticks
  } cases[] = {
      {0, {20000, 40000, 60000, 80000}},
      {5000, {20000, 40000, 60000, 80000}},   // 0.5 ms: done before the next tick
      {30000, {20000, 50000, 60000, 80000}},  // 3 ms: the tick at 4 ms is served at 5 ms
      {70000, {20000, 90000}},  // 7 ms: the ticks at 4, 6 and 8 ms are served once, at 9 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first pass " << c.charge);
    MachineConfig cfg = Faithful();
    cfg.timing.dpcLatencyMax = 0;
    Machine m(cfg);
    ExSetTimerResolution(20000, TRUE);
    KTIMER t;
    KeInitializeTimerEx(&t, NotificationTimer);
    Stamp s;
    s.charge = c.charge;
    KeSetTimerEx(&t, FidelityRelative(15000), 2, &s.dpc);
    m.RunFor(85000);
    KeCancelTimer(&t);
    ExSetTimerResolution(0, FALSE);
    std::vector<int64_t> first(s.times.begin(), s.times.begin() + std::min<size_t>(4, s.times.size()));
    EXPECT_EQ(first, c.expected);
  }
}

TEST(SchedFidelity, EverySynchronisationPointCostsTheConfiguredCallCost) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "fidelity on" : "fidelity off: neither the call cost nor a charge takes time");
    MachineConfig cfg = on ? Faithful() : MachineConfig{};
    cfg.timing.callCost = 7;
    Machine m(cfg);
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    for (int i = 0; i < 10; ++i) KeSetEvent(&e, 0, FALSE);
    EXPECT_EQ(m.Now(), on ? 70 : 0);
    plat::ChargeCpuTime(1000);
    EXPECT_EQ(m.Now(), on ? 70 + 1000 + 7 : 0);  // the charge ends in a synchronisation point
  }
}

TEST(SchedFidelity, PerformanceCounterRunsAtItsOwnFrequency) {
  struct Case {
    int64_t f;
    int64_t afterTenDays;  // floor(now * f / 10 MHz), worked out apart
  } cases[] = {{3579545, 3092727321918}, {1193182, 1030909395306}, {14318180, 12370909287675}};
  for (const Case& c : cases) {
    const int64_t f = c.f;
    SCOPED_TRACE(f);
    MachineConfig cfg = Faithful();
    cfg.timing.performanceFrequency = f;
    Machine m(cfg);
    m.RunFor(1234567);
    LARGE_INTEGER freq;
    LARGE_INTEGER now = KeQueryPerformanceCounter(&freq);
    EXPECT_EQ(freq.QuadPart, f);
    EXPECT_EQ(now.QuadPart, 1234567 * f / 10000000);
    // Ten virtual days on: no overflow on the way.
    m.RunFor(10LL * 86400 * plat::kTicksPerSecond);
    now = KeQueryPerformanceCounter(nullptr);
    EXPECT_EQ(now.QuadPart, c.afterTenDays);
  }
  Machine defaults(Faithful());
  LARGE_INTEGER freq;
  KeQueryPerformanceCounter(&freq);
  EXPECT_EQ(freq.QuadPart, 3579545);
}

TEST(SchedFidelity, ModelledProcessorAnswersCpuidAndCountsAtItsClock) {
  struct Case {
    const char* name;
    bool cpuid;
    ULONG maxLeaf;
    ULONG signature;  // leaf 1 EAX
    ULONG features;   // leaf 1 EDX
    uint64_t hz;
  } cases[] = {
      {"pentium4", true, 2, 0x00000F0A, 0x3FEBFBFF, 1500000000},
      {"pentium3", true, 2, 0x00000686, 0x0383F9FF, 800000000},
      {"pentium2", true, 2, 0x00000652, 0x0183FBFF, 350000000},
      {"pentium", true, 1, 0x0000052C, 0x000003BF, 133000000},
      {"486", false, 0, 0, 0, 0},
  };
  ASSERT_EQ(plat::Processors().size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineConfig cfg;
    cfg.processor = plat::FindProcessor(c.name);
    ASSERT_NE(cfg.processor, nullptr);
    Machine m(cfg);
    ULONG_PTR flags = PlatReadEflags();
    PlatWriteEflags(flags ^ kEflagsIdBit);
    EXPECT_EQ((PlatReadEflags() ^ flags) == kEflagsIdBit, c.cpuid);
    PlatWriteEflags(flags);
    ULONG regs[4];
    PlatCpuid(0, regs);
    EXPECT_EQ(regs[0], c.maxLeaf);
    if (c.cpuid) {
      char vendor[13] = {};
      std::memcpy(vendor, &regs[1], 4);
      std::memcpy(vendor + 4, &regs[3], 4);
      std::memcpy(vendor + 8, &regs[2], 4);
      EXPECT_STREQ(vendor, "GenuineIntel");
    }
    PlatCpuid(1, regs);
    EXPECT_EQ(regs[0], c.signature);
    EXPECT_EQ(regs[3], c.features);
    PlatCpuid(0x80000000u, regs);  // not modelled: zeros, as a reserved leaf
    EXPECT_EQ(regs[0] | regs[1] | regs[2] | regs[3], 0u);
    ULONGLONG t0 = PlatReadTimeStampCounter();
    m.RunFor(100 * kTicksPerMs);
    EXPECT_EQ(PlatReadTimeStampCounter() - t0, c.hz / 10);
  }
  EXPECT_STREQ(plat::DefaultProcessor().name, "pentium4");
  EXPECT_EQ(plat::FindProcessor("z80"), nullptr);
}

}  // namespace
