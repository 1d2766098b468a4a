// Allocation hooks and variant selection.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>

#include "dsptestutil.h"
#include "dspkit.h"

namespace {

// A counting pool that can be told to run dry.
struct CountingPool {
  // The hooks are plain functions with no object behind them, so the pool's state is static and
  // shared by the tests; SetUp resets it before each one.
  static inline std::set<void*> live;
  static inline int allocations = 0;
  static inline bool exhausted = false;

  static void* Malloc(size_t bytes) {
    // A refused request returns before the bookkeeping and changes neither live nor allocations.
    if (exhausted) return nullptr;
    void* p = std::malloc(bytes);
    live.insert(p);
    ++allocations;
    return p;
  }
  static void Free(void* p) {
    // erase returns 0 for a block that is unknown or already freed; the assertion then leaves the
    // function before std::free is reached.
    ASSERT_EQ(live.erase(p), 1u) << "freed a block the pool did not hand out";
    std::free(p);
  }
};

class DspHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CountingPool::live.clear();
    CountingPool::allocations = 0;
    CountingPool::exhausted = false;
    ASSERT_EQ(DspSetMemoryHooks(CountingPool::Malloc, CountingPool::Free), DspOk);
  }
  // Takes the counting pair out again, so that tests outside this fixture do not allocate from the
  // pool.
  void TearDown() override { DspSetMemoryHooks(nullptr, nullptr); }
};

TEST_F(DspHooksTest, EverySetUpGoesThroughTheHooks) {
  DspFftSpecF* fftF = nullptr;
  DspFftSpecD* fftD = nullptr;
  DspFirStateF* fir = nullptr;
  DspBiquadStateD* iir = nullptr;
  float taps[101] = {1};
  double sections[6] = {1, 0, 0, 1, 0, 0};
  ASSERT_EQ(DspFftCreateF(&fftF, 9, DSP_FFT_NO_SCALE, DspHintAccurate), DspOk);
  ASSERT_EQ(DspFftCreateD(&fftD, 7, DSP_FFT_FORWARD_BY_N, DspHintAccurate), DspOk);
  ASSERT_EQ(DspFirCreateF(&fir, taps, 101), DspOk);
  ASSERT_EQ(DspBiquadCreateD(&iir, sections, 1), DspOk);
  void* work = DspMalloc(100);
  ASSERT_NE(work, nullptr);
  // The pool's std::malloc promises no 64-byte alignment, so the kit must align within the block.
  // DspFree must still hand back the pointer the pool gave out, or the check in CountingPool::Free
  // fails.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(work) % 64, 0u);
  // Four set-ups and one DspMalloc: five blocks in all.
  EXPECT_EQ(CountingPool::live.size(), 5u);

  // Transforms and filtering allocate nothing.
  DspComplexF x[512] = {}, y[512];
  ASSERT_EQ(DspFftForwardF(fftF, x, y, nullptr), DspOk);
  float s[128] = {};
  ASSERT_EQ(DspFirFilterF(fir, s, s, 128), DspOk);
  // This count never goes down within a test, so it would also show a temporary block taken and
  // freed during a call, which live.size() would miss.
  EXPECT_EQ(CountingPool::allocations, 5);

  DspFftFreeF(fftF);
  DspFftFreeD(fftD);
  DspFirFreeF(fir);
  DspBiquadFreeD(iir);
  DspFree(work);
  EXPECT_TRUE(CountingPool::live.empty());
}

TEST_F(DspHooksTest, ExhaustedPoolFailsCleanly) {
  CountingPool::exhausted = true;
  DspFftSpecF* fft = nullptr;
  DspFirStateF* fir = nullptr;
  DspBiquadStateD* iir = nullptr;
  float taps[3] = {1, 2, 3};
  double sections[6] = {1, 0, 0, 1, 0, 0};
  EXPECT_EQ(DspFftCreateF(&fft, 9, DSP_FFT_NO_SCALE, DspHintAccurate), DspErrMemory);
  EXPECT_EQ(DspFirCreateF(&fir, taps, 3), DspErrMemory);
  EXPECT_EQ(DspBiquadCreateD(&iir, sections, 1), DspErrMemory);
  EXPECT_EQ(DspMalloc(16), nullptr);
  EXPECT_EQ(fft, nullptr);
  EXPECT_EQ(fir, nullptr);
  EXPECT_EQ(iir, nullptr);
}

// A block keeps the free hook it was allocated with.
TEST_F(DspHooksTest, BlockOutlivesAChangeOfHooks) {
  void* block = DspMalloc(32);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(DspSetMemoryHooks(nullptr, nullptr), DspOk);
  // Were the free hook looked up now instead of at allocation, the pool would not see this call
  // and live would still hold the block.
  DspFree(block);
  EXPECT_TRUE(CountingPool::live.empty());
}

TEST_F(DspHooksTest, HalfAPairIsRefused) {
  EXPECT_EQ(DspSetMemoryHooks(CountingPool::Malloc, nullptr), DspErrNullPtr);
  EXPECT_EQ(DspSetMemoryHooks(nullptr, CountingPool::Free), DspErrNullPtr);
  void* block = DspMalloc(8);  // the counting pair is still installed
  EXPECT_EQ(CountingPool::live.size(), 1u);
  DspFree(block);
}

TEST(DspCpuTest, SelectionFollowsTheProcessor) {
  EXPECT_TRUE(DspCpuAvailable(DspCpuPlain));
  for (DspCpu cpu : {DspCpuPlain, DspCpuSse2, DspCpuAvx2}) {
    DspStatus st = DspSetCpu(cpu);
    // Variants the processor lacks are tried too: they must be refused with DspErrCpu, not
    // silently replaced.
    EXPECT_EQ(st, DspCpuAvailable(cpu) ? DspOk : DspErrCpu);
    if (st == DspOk) {
      EXPECT_EQ(DspGetCpu(), cpu);
    }
  }
  // The loop leaves the last accepted variant selected. DspInitCpu must choose again by itself:
  // AVX2 if available, else SSE2, else plain.
  ASSERT_EQ(DspInitCpu(), DspOk);
  const DspCpu best = DspCpuAvailable(DspCpuAvx2) ? DspCpuAvx2
                      : DspCpuAvailable(DspCpuSse2) ? DspCpuSse2 : DspCpuPlain;
  EXPECT_EQ(DspGetCpu(), best);
  EXPECT_STREQ(DspStatusText(DspErrMemory), "out of memory");
}

}  // namespace
