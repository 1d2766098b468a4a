// FaultInjector: rules by count, tag and call site, per kind.
#include <gtest/gtest.h>

#include "faults.h"
#include "machine.h"
#include "wdm.h"

namespace {

using plat::FaultKind;
using plat::Machine;

// Distinct call sites as the platform sees them: each ExAllocatePoolWithTag
// below returns to a different place.
__attribute__((noinline)) PVOID AllocateAtSiteA() {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, MakeTag("SitA"));
  asm volatile("" ::: "memory");  // no tail call: the pool must see this function as its caller
  return p;
}
__attribute__((noinline)) PVOID AllocateAtSiteB() {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, MakeTag("SitB"));
  asm volatile("" ::: "memory");  // no tail call: the pool must see this function as its caller
  return p;
}
__attribute__((noinline)) PVOID AllocateAtSiteC() {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, MakeTag("SitC"));
  asm volatile("" ::: "memory");  // no tail call: the pool must see this function as its caller
  return p;
}

// Which of `calls` ShouldFail answers true for (1-based), for one rule.
std::vector<int> Failing(plat::FaultInjector& f, FaultKind kind, int calls, ULONG tag = 0, const void* site = nullptr) {
  std::vector<int> failed;
  for (int i = 1; i <= calls; ++i) {
    if (f.ShouldFail(kind, tag, site)) failed.push_back(i);
  }
  return failed;
}

TEST(FaultsTest, NthCallCountsFromTheRule) {
  Machine m;
  plat::FaultInjector& f = m.faults();
  Failing(f, FaultKind::Irp, 5);  // calls before the rule do not count
  struct Case {
    uint64_t n, count;
    std::vector<int> failed;
  } cases[] = {
      {1, 1, {1}},
      {3, 1, {3}},
      {2, 3, {2, 3, 4}},
      {4, plat::kFaultForever, {4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    f.Clear();
    f.FailNth(FaultKind::Irp, c.n, c.count);
    EXPECT_EQ(Failing(f, FaultKind::Irp, 8), c.failed) << "n=" << c.n << " count=" << c.count;
  }
}

TEST(FaultsTest, KindsAreCountedApart) {
  Machine m;
  plat::FaultInjector& f = m.faults();
  f.FailNth(FaultKind::Registry, 2);
  EXPECT_EQ(Failing(f, FaultKind::File, 3), std::vector<int>{});
  EXPECT_EQ(Failing(f, FaultKind::Registry, 3), std::vector<int>{2});
  EXPECT_EQ(f.Calls(FaultKind::File), 3u);
  EXPECT_EQ(f.Calls(FaultKind::Registry), 3u);
  EXPECT_EQ(f.Injected(FaultKind::Registry), 1u);
  EXPECT_EQ(f.Injected(FaultKind::File), 0u);
}

TEST(FaultsTest, TagRuleFailsOnlyThatTag) {
  Machine m;
  plat::FaultInjector& f = m.faults();
  f.FailTag(MakeTag("URB "), 2);
  EXPECT_FALSE(f.ShouldFail(FaultKind::Pool, MakeTag("IRP "), nullptr));
  EXPECT_TRUE(f.ShouldFail(FaultKind::Pool, MakeTag("URB "), nullptr));
  EXPECT_FALSE(f.ShouldFail(FaultKind::Pool, MakeTag("IRP "), nullptr));
  EXPECT_TRUE(f.ShouldFail(FaultKind::Pool, MakeTag("URB "), nullptr));
  EXPECT_FALSE(f.ShouldFail(FaultKind::Pool, MakeTag("URB "), nullptr));  // spent
}

TEST(FaultsTest, CallSitesAreRecordedAndCanBeFailed) {
  Machine m;
  plat::FaultInjector& f = m.faults();
  for (int i = 0; i < 2; ++i) {
    ExFreePool(AllocateAtSiteA());
    ExFreePool(AllocateAtSiteB());
    ExFreePool(AllocateAtSiteA());
  }
  std::vector<const void*> sites = f.Sites(FaultKind::Pool);
  ASSERT_EQ(sites.size(), 2u);  // A, B: distinct, in order of first call

  f.FailSite(FaultKind::Pool, sites[1]);
  PVOID a = AllocateAtSiteA();
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(AllocateAtSiteB(), nullptr);
  EXPECT_EQ(AllocateAtSiteB(), nullptr);
  ExFreePool(a);
}

TEST(FaultsTest, NthDistinctSiteMayBeReachedLater) {
  Machine m;
  plat::FaultInjector& f = m.faults();
  ExFreePool(AllocateAtSiteA());
  ExFreePool(AllocateAtSiteB());
  f.FailNthSite(FaultKind::Pool, 3);  // no third site yet
  PVOID a = AllocateAtSiteA();
  PVOID b = AllocateAtSiteB();
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(AllocateAtSiteC(), nullptr);
  EXPECT_EQ(f.Sites(FaultKind::Pool).size(), 3u);
  ExFreePool(a);
  ExFreePool(b);
}

// The sweep a test of error paths runs: find the sites once, then fail each
// in a fresh machine and see that the caller copes.
TEST(FaultsTest, SweepOverDistinctSites) {
  auto scenario = [] {
    PVOID a = AllocateAtSiteA();
    PVOID b = AllocateAtSiteB();
    PVOID c = AllocateAtSiteC();
    int got = (a != nullptr) + (b != nullptr) + (c != nullptr);
    for (PVOID p : {a, b, c}) {
      if (p) ExFreePool(p);
    }
    return got;
  };
  size_t sites = 0;
  {
    Machine m;
    EXPECT_EQ(scenario(), 3);
    sites = m.faults().Sites(FaultKind::Pool).size();
  }
  ASSERT_EQ(sites, 3u);
  for (size_t n = 1; n <= sites; ++n) {
    Machine m;
    m.faults().FailNthSite(FaultKind::Pool, n);
    EXPECT_EQ(scenario(), 2) << "site " << n;
    EXPECT_EQ(m.faults().Injected(FaultKind::Pool), 1u);
  }
}

}  // namespace
