// Lifetime rules: pool freed while the scheduler still uses what it holds,
// double closes of handles, and leaks that name their allocation site.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ex.h"
#include "faults.h"
#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "pool.h"
#include "scheduler.h"

namespace {

using plat::kTicksPerMs;
using plat::Machine;

constexpr ULONG kTag = MakeTag("Life");

LARGE_INTEGER Relative(int64_t t) {
  LARGE_INTEGER v;
  v.QuadPart = -t;
  return v;
}

// What a driver keeps in one pool block: a header word, then the object.
struct Holder {
  ULONG_PTR header;
  union {
    KTIMER timer;
    KDPC dpc;
    KEVENT event;
  };
};

Holder* NewHolder() { return static_cast<Holder*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Holder), kTag)); }

VOID Nothing(PKDPC, PVOID, PVOID, PVOID) {}
VOID NoWork(PDEVICE_OBJECT, PVOID) {}

char g_device[64];

struct LifetimeCase {
  const char* name;
  std::function<void()> body;
  const char* message;  // regular expression
};

const LifetimeCase kCases[] = {
    {"set timer",
     [] {
       Holder* h = NewHolder();
       KeInitializeTimer(&h->timer);
       KeSetTimerEx(&h->timer, Relative(10 * kTicksPerMs), 2, nullptr);
       ExFreePoolWithTag(h, kTag);
     },
     "\\[lifetime\\]: ExFreePoolWithTag of block 0x[0-9a-f]+ \\(tag 'Life', [0-9]+ bytes, allocated at .*\\) that still "
     "holds a set timer \\(0x[0-9a-f]+, offset 0x(8|4|10)\\), due at 10\\.0000 ms, period 2 ms"},
    {"DPC of a set timer elsewhere",
     [] {
       static KTIMER timer;
       Holder* h = NewHolder();
       KeInitializeDpc(&h->dpc, Nothing, nullptr);
       KeInitializeTimer(&timer);
       KeSetTimer(&timer, Relative(10 * kTicksPerMs), &h->dpc);
       ExFreePool(h);
     },
     "\\[lifetime\\]: ExFreePool of block .* that still holds the DPC \\(0x[0-9a-f]+, offset 0x(8|4|10)\\) of set "
     "timer 0x[0-9a-f]+, due at 10\\.0000 ms"},
    {"queued DPC",
     [] {
       Holder* h = NewHolder();
       KeInitializeDpc(&h->dpc, Nothing, nullptr);
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       KeInsertQueueDpc(&h->dpc, nullptr, nullptr);
       ExFreePool(h);
     },
     "\\[lifetime\\]: ExFreePool of block .* that still holds a DPC queued on CPU 0 \\(0x[0-9a-f]+, offset"},
    {"event with a waiter",
     [] {
       static Holder* h;
       h = NewHolder();
       KeInitializeEvent(&h->event, NotificationEvent, FALSE);
       plat::NameObject(&h->event, "gate");
       HANDLE th;
       PsCreateSystemThread(
           &th, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
           [](PVOID) { KeWaitForSingleObject(&h->event, Executive, KernelMode, FALSE, nullptr); }, nullptr);
       ZwClose(th);
       Machine::Current()->RunFor(kTicksPerMs);
       ExFreePool(h);
     },
     "that still holds notification event \"gate\" .* with 'system thread 1' waiting on it"},
    {"context of a queued work item",
     [] {
       Machine::Current()->objects().Register(g_device, *IoDeviceObjectType);
       Holder* h = NewHolder();
       PIO_WORKITEM item = IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(g_device));
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       IoQueueWorkItem(item, NoWork, DelayedWorkQueue, h);
       ExFreePool(h);
     },
     "that still holds the context of a queued work item \\(0x[0-9a-f]+, offset 0x0\\)"},
};

class Lifetime : public ::testing::TestWithParam<LifetimeCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(Lifetime, FreeingPoolStillInUseIsReported) {
  EXPECT_DEATH(
      {
        // The deterministic scheduler keeps a queued item queued until the free; with free
        // scheduling a real worker may take it first and there is nothing left to report.
        plat::MachineConfig config;
        config.mode = plat::SchedMode::Deterministic;
        Machine m(config);
        GetParam().body();
        std::_Exit(0);
      },
      GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Objects, Lifetime, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p)
    if (std::isalnum((unsigned char)*p)) name += *p;
  return name;
});

// The same objects, finished with first, free cleanly.
TEST(LifetimeClean, CancelledTimerAndRunDpcFreeWithoutReport) {
  Machine m;
  Holder* h = NewHolder();
  KeInitializeTimer(&h->timer);
  KeSetTimer(&h->timer, Relative(kTicksPerMs), nullptr);
  KeCancelTimer(&h->timer);
  ExFreePool(h);
  h = NewHolder();
  KeInitializeDpc(&h->dpc, Nothing, nullptr);
  KeInsertQueueDpc(&h->dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  ExFreePool(h);
  EXPECT_EQ(m.Shutdown(), std::vector<std::string>{});
}

// The quick question the pool asks at every free agrees with the report,
// and holds to the block's bounds exactly.
TEST(LifetimeClean, TheQuickAnswerAgreesWithTheReportAtTheBlockEdges) {
  plat::MachineConfig config;
  config.mode = plat::SchedMode::Deterministic;
  Machine m(config);
  static KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Relative(10 * kTicksPerMs), nullptr);
  const plat::Scheduler& s = m.scheduler();
  const auto* at = reinterpret_cast<const char*>(&timer);
  struct Span {
    const char* begin;
    size_t size;
    bool holds;
  } spans[] = {
      {at, 1, true},          {at, sizeof timer, true}, {at - 64, 65, true}, {at - 64, 64, false},
      {at + 1, 64, false},    {at - 1, 1, false},       {at - 1, 2, true},   {nullptr, SIZE_MAX, true},
      {at - 64, SIZE_MAX, true},
  };
  for (const Span& sp : spans) {
    EXPECT_EQ(s.HoldsLiveObjectsIn(sp.begin, sp.size), sp.holds) << (const void*)sp.begin << " " << sp.size;
    EXPECT_EQ(!s.LiveObjectsIn(sp.begin, sp.size).empty(), sp.holds) << (const void*)sp.begin << " " << sp.size;
  }
  KeCancelTimer(&timer);
  EXPECT_FALSE(s.HoldsLiveObjectsIn(at, sizeof timer));
  EXPECT_EQ(s.LiveObjectsIn(at, sizeof timer), "");
  EXPECT_EQ(m.Shutdown(), std::vector<std::string>{});
}

void* LeakFromHere() { return ExAllocatePoolWithTag(PagedPool, 40, kTag); }

TEST(LifetimeLeak, LeakReportNamesTheAllocationSite) {
  Machine m;
  LeakFromHere();
  std::vector<const void*> sites = m.faults().Sites(plat::FaultKind::Pool);
  ASSERT_EQ(sites.size(), 1u);
  std::vector<std::string> problems = m.Shutdown();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "pool leak: tag 'Life', 40 bytes (PagedPool), allocated at " + plat::DescribeSite(sites[0]));
  EXPECT_NE(plat::DescribeSite(sites[0]).find("+0x"), std::string::npos) << plat::DescribeSite(sites[0]);
}

}  // namespace
