// Decibel helpers against their worked examples, and the floating-point
// bracket's choice between the kernel's service and the driver's own path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "driverglobals.h"
#include "io.h"
#include "kernelhelpers.h"
#include "processor.h"
#include "machine.h"
#include "objects.h"
#include "oscode.h"

namespace {

constexpr LONG HelperDb(double db) { return static_cast<LONG>(db * 65536.0); }

TEST(DecibelTables, NamedEntries) {
  EXPECT_EQ(g_AttenuationTable[0], 16777215u);
  EXPECT_EQ(g_AttenuationTable[1], 14952709u);
  EXPECT_EQ(g_AttenuationTable[6], 8408526u);
  EXPECT_EQ(g_AttenuationTable[20], 1677722u);
  EXPECT_EQ(g_AttenuationTable[99], 188u);
  EXPECT_EQ(g_AttenuationTable[100], 0u);
  EXPECT_EQ(g_GainTable[0], 0u);
  EXPECT_EQ(g_GainTable[100], 2097152u);
  EXPECT_EQ(g_GainTable[118], 16658270u);
  // Entry i is 2^24 × 10^(-i/20), rounded. The loop leaves out both ends because they break the
  // formula: entry 0 is one below 2^24, and entry 100 is 0 where the formula gives 168.
  for (int i = 1; i < 100; ++i)
    EXPECT_EQ(g_AttenuationTable[i], static_cast<ULONG>(std::llround(16777216.0 * std::pow(10.0, -i / 20.0)))) << i;
  // The index is the level plus 100, so entry 100 is 0 dB (2^21) and entry 118 is +18 dB. Entry 0
  // stands outside the formula as plain silence.
  for (int b = -99; b <= 18; ++b)
    EXPECT_EQ(g_GainTable[b + 100], static_cast<ULONG>(std::llround(2097152.0 * std::pow(10.0, b / 20.0)))) << b;
}

// Expected gains are the attenuation table's entry for the summed level, divided by 256 and
// rounded down: -1 dB is 14952709 / 256 = 58409. Between whole dB the entries are interpolated
// linearly, so -0.5 dB gives 15864962 / 256 = 61972, not the exact curve's 61870.
TEST(AttenuationToGainQ16, WorkedExamples) {
  struct Case {
    LONG a, b;
    ULONG gain;
  } cases[] = {
      {0, 0, 65535},
      {HelperDb(-1), 0, 58409},
      {HelperDb(-6), 0, 32845},
      {HelperDb(-3), HelperDb(-3), 32845},
      {HelperDb(-0.5), 0, 61972},
      {HelperDb(-20), 0, 6553},
      {HelperDb(-50), HelperDb(-50), 0},
      {static_cast<LONG>(-99.99 * 65536), 0, 0},
      {kDbFloor, 0, 0},
      {0, kDbFloor - 1, 0},
      {HelperDb(6), HelperDb(-1), 65535},  // a positive sum is 0 dB
      {HelperDb(3), 0, 65535},
      // Sums beyond 32 bits neither wrap nor turn into silence.
      {0x7FFF0000, 0x7FFF0000, 65535},
      {0x7FFFFFFF, 1, 65535},
      {0x7FFFFFFF, 0x7FFFFFFF, 65535},
      {0x7FFFFFFF, HelperDb(-1), 65535},
      {static_cast<LONG>(0x80000000), static_cast<LONG>(0x80000000), 0},
  };
  // The last case matters most: 0x80000000 twice adds up to 0 in 32 bits, which would read as full
  // level instead of silence.
  for (const Case& c : cases) EXPECT_EQ(AttenuationToGainQ16(c.a, c.b), c.gain) << c.a << " + " << c.b;
}

// Gains are gain table entries divided by 512, so 0 dB is 2097152 / 512 = 4096. The 0x11FFFF case
// fits a fraction cut to 8 bits: 255/256 of the way from the +17 to the +18 dB entry gives 32521.
// From +18 dB up the gain stays at 32536, which still fits a signed 16-bit value.
TEST(DbToGainQ12, WorkedExamples) {
  struct Case {
    LONG level;
    ULONG gain;
  } cases[] = {
      {0, 4096},          {HelperDb(1), 4595},     {HelperDb(6), 8172},         {HelperDb(-1), 3650},
      {HelperDb(-6), 2052},     {HelperDb(17.5), 30766}, {HelperDb(18), 32536},       {HelperDb(30), 32536},
      {0x11FFFF, 32521},  // +17.99998 dB
      {kDbFloor, 0},      {INT32_MIN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DbToGainQ12(c.level), c.gain) << c.level;
}

// These are the Q16 gains over 65536, which is why 0 dB is 65535 / 65536 and not 1.0, and -20 dB
// is 6553 / 65536.
TEST(AttenuationToGainFloat, WorkedExamples) {
  EXPECT_NEAR(AttenuationToGainFloat(0), 0.9999848f, 1e-7);
  EXPECT_NEAR(AttenuationToGainFloat(HelperDb(-6)), 0.50117f, 1e-5);
  EXPECT_NEAR(AttenuationToGainFloat(HelperDb(-20)), 0.099991f, 1e-6);
  EXPECT_EQ(AttenuationToGainFloat(HelperDb(5)), AttenuationToGainFloat(0));
  EXPECT_EQ(AttenuationToGainFloat(kDbFloor), 0.0f);
  EXPECT_EQ(AttenuationToGainFloat(HelperDb(-120)), 0.0f);
}

TEST(ReleasePoolBlock, FreesOnceAndClears) {
  plat::Machine m;
  PVOID holder = ExAllocatePool(NonPagedPool, 16);
  ASSERT_NE(holder, nullptr);
  ReleasePoolBlock(&holder);
  EXPECT_EQ(holder, nullptr);
  ReleasePoolBlock(&holder);  // an empty holder is left alone
  void* block = PoolMalloc(64);
  ASSERT_NE(block, nullptr);
  PoolFree(block);
  PoolFree(nullptr);
  EXPECT_TRUE(m.Shutdown().empty());
}

uint16_t X87ControlWord() {
  uint16_t cw;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}
void SetX87ControlWord(uint16_t cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }

// Each OS code takes one path; the own path clears TS for the section and
// puts CR0 back as it was, the kernel path never touches CR0.
TEST(SaveFpuStateChecked, PathFollowsTheCachedOsCode) {
  struct Case {
    UCHAR major, minor;
    LONG code;
    bool own;
  } cases[] = {{6, 0, OsCodeVista, false},
               {1, 0x20, OsCodeXp, false},
               {1, 0x10, OsCode2000, false},
               {1, 0x05, OsCodeMe, true},
               {1, 0x00, OsCode98Se, true}};
  for (const Case& c : cases) {
    plat::Machine m;
    plat::OsProfile profile;
    profile.wdmMajor = c.major;
    profile.wdmMinor = c.minor;
    m.objects().io().SetOsProfile(profile);
    // The code is cached, so it has to be dropped after the profile changes; otherwise the
    // previous case's code would still answer.
    kttest::ResetOsCodeCache();
    // This call also fills the cache that the save below goes by.
    ASSERT_EQ(GetOsCode(), c.code);
    // TS (bit 3) is set in this value, so the own path has something to clear and to put back.
    PlatWriteCr0(0x8005003B);
    *GetFpuPathCounts() = {};
    FpuContextArea area;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(&area) % 16, 0u);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // This word rounds toward zero, unlike the FNINIT default 0x037F, so both the reset inside the
    // section and the restore after it can be seen.
    SetX87ControlWord(0x0F7F);
    ASSERT_TRUE(NT_SUCCESS(SaveFpuStateChecked(&area)));
    if (c.own) {
      EXPECT_EQ(PlatReadCr0() & kCr0TaskSwitched, 0u) << "TS cleared inside the section";
      EXPECT_EQ(X87ControlWord(), 0x037F);
    }
    RestoreFpuStateChecked(&area);
    KeLowerIrql(old);
    EXPECT_EQ(X87ControlWord(), 0x0F7F);
    // The default word goes back before later code does x87 arithmetic with the wrong rounding.
    SetX87ControlWord(0x037F);
    const FpuPathCounts& n = *GetFpuPathCounts();
    EXPECT_EQ(n.OwnSaves, c.own ? 1u : 0u) << c.code;
    EXPECT_EQ(n.OwnRestores, c.own ? 1u : 0u);
    EXPECT_EQ(n.KernelSaves, c.own ? 0u : 1u);
    EXPECT_EQ(n.KernelRestores, c.own ? 0u : 1u);
    // One write clears TS, the other puts the saved value back.
    EXPECT_EQ(n.Cr0Writes, c.own ? 2u : 0u);
    EXPECT_EQ(PlatReadCr0(), 0x8005003Bu);
    // Keeps this case's OS code from reaching later tests.
    kttest::ResetOsCodeCache();
    std::vector<std::string> problems = m.Shutdown();
    // The streamed front() is evaluated only when the check fails, so an empty list is never
    // dereferenced.
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

// Before the first start fills the cache the kernel's service is used.
TEST(SaveFpuStateChecked, UnknownOsCodeUsesTheKernel) {
  auto fresh = kttest::FreshOsCodeCache();
  plat::Machine m;
  *GetFpuPathCounts() = {};
  FpuContextArea area;
  // No GetOsCode call comes first here, unlike in the test above, so the save finds no code to go
  // by.
  ASSERT_TRUE(NT_SUCCESS(SaveFpuStateChecked(&area)));
  RestoreFpuStateChecked(&area);
  EXPECT_EQ(GetFpuPathCounts()->KernelSaves, 1u);
  EXPECT_EQ(GetFpuPathCounts()->OwnSaves, 0u);
  EXPECT_TRUE(m.Shutdown().empty());
}

}  // namespace
