// Pool: accounting, alignment, fill, leak report and the verifier's pool rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "faults.h"
#include "machine.h"
#include "objects.h"
#include "pool.h"
#include "scheduler.h"
#include "wdm.h"

namespace {

using plat::Machine;
using plat::Pool;

// Drives the kernel's pool calls against a Machine built by the test and compares the outcome with
// the counters that pool() reports. The calls take no machine argument, so a Machine has to exist
// before the first of them. A block still held when the machine goes away ends the process, so the
// tests that survive free what they took or call Shutdown themselves. Broken rules also end the
// process; those cases run inside EXPECT_DEATH with their own Machine built in the dying
// statement.
constexpr ULONG kPoolTag = MakeTag("PcCr");

class PoolTest : public ::testing::Test {
 protected:
  // This style starts the test binary anew for a death test instead of going on in a plain fork,
  // which matters once a process has threads. The child runs the test from its start, so
  // statements ahead of an EXPECT_DEATH run there again.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PoolTest, AccountsPerTagWithPeak) {
  Machine m;
  void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kPoolTag);
  void* b = ExAllocatePoolWithTag(PagedPool, 28, kPoolTag);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 8, MakeTag("URB "));
  ASSERT_TRUE(a && b && c);
  // Stats hands back a snapshot held in s; it does not follow later frees, so it is fetched again
  // below. The two blocks of this tag give 100 + 28 = 128 live bytes, and the 8 bytes under the
  // other tag stay out of it.
  plat::PoolTagStats s = m.pool().Stats(kPoolTag);
  EXPECT_EQ(s.allocations, 2u);
  EXPECT_EQ(s.liveBlocks, 2u);
  EXPECT_EQ(s.liveBytes, 128u);
  ExFreePoolWithTag(a, kPoolTag);
  // A free without a tag is still booked to the tag the block was allocated with, hence two frees
  // below.
  ExFreePool(b);
  s = m.pool().Stats(kPoolTag);
  EXPECT_EQ(s.frees, 2u);
  EXPECT_EQ(s.liveBlocks, 0u);
  EXPECT_EQ(s.liveBytes, 0u);
  // Peaks keep the highest level reached and do not fall with the frees.
  EXPECT_EQ(s.peakBlocks, 2u);
  EXPECT_EQ(s.peakBytes, 128u);
  EXPECT_EQ(m.pool().LiveBlocks(), 1u);
  EXPECT_EQ(m.pool().LiveBytes(), 8u);
  ExFreePool(c);
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST_F(PoolTest, BlocksAreAlignedAndNotZeroed) {
  Machine m;
  struct Case {
    POOL_TYPE type;
    size_t align;
  } cases[] = {{NonPagedPool, plat::kPoolAlignment},
               {PagedPool, plat::kPoolAlignment},
               {NonPagedPoolCacheAligned, plat::kPoolCacheLine},
               {PagedPoolCacheAligned, plat::kPoolCacheLine}};
  for (const Case& c : cases) {
    // Sizes such as 1, 7 and 1000 check that an odd request does not shift the address of a block.
    for (size_t size : {1u, 7u, 64u, 1000u}) {
      auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(c.type, size, kPoolTag));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u) << Pool::TypeName(c.type) << " " << size;
      // ASSERT stops at the first wrong byte; EXPECT could print up to a thousand failures for one
      // block.
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], plat::kPoolFillByte);
      ExFreePool(p);
    }
  }
}

// Memory the pool takes back and gives out again comes filled afresh, and
// an address given out again is a new block to the checks: freeing it twice
// is still found.
TEST_F(PoolTest, AgainAndAgainTheSameSizeIsFilledAndCountedAfresh) {
  Machine m;
  for (int round = 0; round < 200; ++round) {
    for (size_t size : {24u, 200u, 1000u}) {
      auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
      ASSERT_NE(p, nullptr);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], plat::kPoolFillByte) << round << " " << size;
      // Overwrites the fill, so a block handed out again with its old contents would fail the
      // check in a later round.
      std::memset(p, 0x5A, size);
      ExFreePoolWithTag(p, kPoolTag);
    }
  }
  plat::PoolTagStats s = m.pool().Stats(kPoolTag);
  // 200 rounds of 3 sizes make 600. Each block is freed before the next is taken, so the peak is
  // one block and the largest single request, 1000 bytes.
  EXPECT_EQ(s.allocations, 600u);
  EXPECT_EQ(s.frees, 600u);
  EXPECT_EQ(s.liveBlocks, 0u);
  EXPECT_EQ(s.peakBlocks, 1u);
  EXPECT_EQ(s.peakBytes, 1000u);
  EXPECT_EQ(m.pool().LiveBlocks(), 0u);
  EXPECT_DEATH(
      {
        Machine m2;
        void* first = ExAllocatePoolWithTag(NonPagedPool, 32, kPoolTag);
        ExFreePool(first);
        void* second = ExAllocatePoolWithTag(NonPagedPool, 32, kPoolTag);
        ExFreePool(second);
        ExFreePool(second);
      },
      "freed twice");
}

// More tags than the pool keeps at hand: each is counted as its own.
TEST_F(PoolTest, ManyTagsAreCountedApart) {
  Machine m;
  std::vector<void*> blocks;
  // The rounds are the outer loop, so a tag comes back only after the 39 others have been used.
  // Adding t to the tag's number gives 40 distinct tags.
  for (int round = 0; round < 3; ++round)
    for (ULONG t = 0; t < 40; ++t)
      blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 8 + t, MakeTag("Tg00") + t));
  for (ULONG t = 0; t < 40; ++t) {
    plat::PoolTagStats s = m.pool().Stats(MakeTag("Tg00") + t);
    EXPECT_EQ(s.allocations, 3u) << t;
    EXPECT_EQ(s.liveBlocks, 3u) << t;
    // The size depends on the tag, so mixed-up tags show in the bytes even where the block counts
    // agree: t = 5 holds 3 blocks of 13 bytes, 39 in all.
    EXPECT_EQ(s.liveBytes, 3u * (8 + t)) << t;
  }
  for (void* b : blocks) ExFreePool(b);
  for (ULONG t = 0; t < 40; ++t) {
    plat::PoolTagStats s = m.pool().Stats(MakeTag("Tg00") + t);
    EXPECT_EQ(s.frees, 3u) << t;
    EXPECT_EQ(s.liveBlocks, 0u) << t;
    EXPECT_EQ(s.liveBytes, 0u) << t;
  }
}

TEST_F(PoolTest, LeakOfOneTaggedBlockIsReportedWithItsTag) {
  Machine m;
  ExAllocatePoolWithTag(NonPagedPool, 64, kPoolTag);
  // Calling Shutdown by hand yields the leak as text to examine; left to the destructor, the same
  // leak ends the process, as the next test shows.
  std::vector<std::string> problems = m.Shutdown();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("'PcCr'"), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find("64 bytes"), std::string::npos) << problems[0];
}

TEST_F(PoolTest, LeakFailsTheMachineAtTeardown) {
  EXPECT_DEATH(
      {
        Machine m;
        ExAllocatePoolWithTag(NonPagedPool, 24, MakeTag("TIME"));
      },
      "pool leak: tag 'TIME', 24 bytes");
}

TEST_F(PoolTest, InjectedFailureReturnsNull) {
  Machine m;
  // Fails the second pool allocation from here and no other: a and c succeed around it.
  m.faults().FailNth(plat::FaultKind::Pool, 2);
  void* a = ExAllocatePoolWithTag(NonPagedPool, 16, kPoolTag);
  void* b = ExAllocatePoolWithTag(NonPagedPool, 16, kPoolTag);
  // Allocated without a tag, so it does not count towards kPoolTag, whose allocations stay at 1
  // for a alone.
  void* c = ExAllocatePool(NonPagedPool, 16);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(m.faults().Injected(plat::FaultKind::Pool), 1u);
  EXPECT_EQ(m.pool().Stats(kPoolTag).allocations, 1u);  // the failed call allocated nothing
  ExFreePool(a);
  ExFreePool(c);
}

TEST_F(PoolTest, InjectedFailureByTag) {
  Machine m;
  // Unlike FailNth this does not wear off after one hit: both requests with the tag fail, in
  // either pool, while another tag is served.
  m.faults().FailTag(MakeTag("IRP "));
  void* ok = ExAllocatePoolWithTag(NonPagedPool, 16, kPoolTag);
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, MakeTag("IRP ")), nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 16, MakeTag("IRP ")), nullptr);
  ExFreePool(ok);
}


// Each pool holds at most its limit: a request beyond what is left fails at
// once and takes nothing, the other pool is not touched, and what is freed
// can be had again. The default limits are the 32-bit system's.
TEST_F(PoolTest, APoolHoldsNoMoreThanItsLimit) {
  {
    // The inner scope ends this machine before the one with small limits is built.
    Machine m;
    EXPECT_EQ(m.config().nonPagedPoolLimit, size_t{256} << 20);
    EXPECT_EQ(m.config().pagedPoolLimit, size_t{490} << 20);
    // A request the 32-bit system could never meet costs no host memory.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, size_t{400} << 20, kPoolTag), nullptr);
    // Half the range of SIZE_T: the limit check has to cope with a huge size without wrapping
    // round to a small one.
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, SIZE_T(-1) / 2, kPoolTag), nullptr);
    EXPECT_EQ(m.pool().Stats(kPoolTag).allocations, 0u);
  }
  plat::MachineConfig config;
  config.nonPagedPoolLimit = 4096;
  config.pagedPoolLimit = 1024;
  Machine m(config);
  struct Step {
    POOL_TYPE type;
    SIZE_T bytes;
    bool granted;
  };
  std::vector<void*> held;
  // After 3000 of 4096 bytes, 1096 are left: 1097 fails, 1096 fits exactly, and then even 1 byte
  // fails. The cache-aligned types draw on the same limit as the plain ones, and the limit counts
  // requested bytes, not padding.
  for (const Step& s : {Step{NonPagedPool, 3000, true}, Step{NonPagedPoolCacheAligned, 1097, false},
                        Step{NonPagedPool, 1096, true}, Step{NonPagedPool, 1, false}, Step{PagedPool, 1024, true},
                        Step{PagedPoolCacheAligned, 1, false}}) {
    SCOPED_TRACE(testing::Message() << Pool::TypeName(s.type) << " " << s.bytes);
    void* p = ExAllocatePoolWithTag(s.type, s.bytes, kPoolTag);
    EXPECT_EQ(p != nullptr, s.granted);
    if (p) held.push_back(p);
  }
  // The flag picks the pool: false for nonpaged, true for paged.
  EXPECT_EQ(m.pool().LiveBytesOf(false), 4096u);
  EXPECT_EQ(m.pool().LiveBytesOf(true), 1024u);
  // held[0] is the 3000-byte block. Freeing it leaves 1096 bytes in use, so the same size fits
  // again; the loop below starts at 1 because this entry is already gone.
  ExFreePool(held[0]);
  void* again = ExAllocatePoolWithTag(NonPagedPool, 3000, kPoolTag);
  EXPECT_NE(again, nullptr);
  ExFreePool(again);
  for (size_t i = 1; i < held.size(); ++i) ExFreePool(held[i]);
  EXPECT_EQ(m.pool().LiveBytesOf(false) + m.pool().LiveBytesOf(true), 0u);
}
// The message differs from the one for a foreign address, so the pool still knows a block after it
// was freed.
TEST_F(PoolTest, FreeingTwiceTripsTheVerifier) {
  EXPECT_DEATH(
      {
        Machine m;
        void* p = ExAllocatePoolWithTag(NonPagedPool, 32, kPoolTag);
        ExFreePool(p);
        ExFreePool(p);
      },
      "freed twice");
}

TEST_F(PoolTest, FreeingAForeignBlockTripsTheVerifier) {
  EXPECT_DEATH(
      {
        Machine m;
        int onStack = 0;
        ExFreePool(&onStack);
      },
      "is not a block from the pool");
  EXPECT_DEATH(
      {
        Machine m;
        auto* p = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 32, kPoolTag));
        ExFreePool(p + 8);  // inside a block is not a block
      },
      "is not a block from the pool");
}

// The pattern names the tag passed to the free first and the block's own tag second; the wildcard
// stands for the block's address.
TEST_F(PoolTest, TagMismatchTripsTheVerifier) {
  EXPECT_DEATH(
      {
        Machine m;
        void* p = ExAllocatePoolWithTag(NonPagedPool, 32, kPoolTag);
        ExFreePoolWithTag(p, MakeTag("Oops"));
      },
      "tag 'Oops' given for block .* of tag 'PcCr'");
}

// The stray write goes unnoticed when it happens; the free finds it. One byte past the 10
// requested is enough, so the check uses the requested size and not a rounded one. The byte just
// before the block belongs to its header and gives a different message.
TEST_F(PoolTest, DamageAroundABlockIsFoundAtFree) {
  EXPECT_DEATH(
      {
        Machine m;
        auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 10, kPoolTag));
        p[10] = 0;
        ExFreePool(p);
      },
      "write past the end of block .* \\(tag 'PcCr', 10 bytes\\)");
  EXPECT_DEATH(
      {
        Machine m;
        auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 10, kPoolTag));
        p[-1] = 0x55;
        ExFreePool(p);
      },
      "pool header of block .* \\(tag 'PcCr', 10 bytes\\) was overwritten \\(underrun\\)");
}

TEST_F(PoolTest, PagedPoolAtDispatchLevelTripsTheVerifier) {
  EXPECT_DEATH(
      {
        Machine m;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExAllocatePoolWithTag(PagedPool, 16, kPoolTag);
      },
      "ExAllocatePoolWithTag\\(PagedPool\\) at IRQL 2");
}

TEST_F(PoolTest, NonPagedPoolAtDispatchLevelIsAllowed) {
  Machine m;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kPoolTag);
  EXPECT_NE(p, nullptr);
  ExFreePool(p);
  // The level is put back before the machine is torn down; both the allocation and the free ran at
  // DISPATCH_LEVEL.
  KeLowerIrql(old);
}

// Several system threads allocating and freeing at once (truly in parallel
// in the scheduler's free mode).
void Churn(PVOID context) {
  auto* count = static_cast<LONG*>(context);
  for (int i = 0; i < 200; ++i) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 16 + i, MakeTag("Chrn"));
    // A null result is passed over here, but it would show later as fewer than 800 allocations.
    if (p) ExFreePoolWithTag(p, MakeTag("Chrn"));
  }
  // Must come before the terminate call, which does not return. The counter is shared by the four
  // threads, hence the interlocked add.
  InterlockedIncrement(count);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(PoolTest, ConcurrentUseKeepsTheAccountsRight) {
  Machine m;
  LONG done = 0;
  HANDLE threads[4];
  for (HANDLE& h : threads) {
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Churn, &done), STATUS_SUCCESS);
  }
  // Waits until all four threads have counted themselves done, for at most one second of machine
  // time. The threads hold a pointer to done on this stack, so the test must not go on to leave it
  // earlier.
  ASSERT_TRUE(m.RunUntil([&] { return __atomic_load_n(&done, __ATOMIC_SEQ_CST) == 4; }, plat::kTicksPerSecond));
  for (HANDLE h : threads) ZwClose(h);
  plat::PoolTagStats s = m.pool().Stats(MakeTag("Chrn"));
  // 4 threads times 200 allocations; a lost update in the accounts would leave a smaller number.
  EXPECT_EQ(s.allocations, 800u);
  EXPECT_EQ(s.frees, 800u);
  EXPECT_EQ(s.liveBlocks, 0u);
}

}  // namespace
