// The modelled processor: the kinds it is named by, the model each kind
// stands for, and CR0 and the floating-point save forms that belong to it.
#include <gtest/gtest.h>

#include <atomic>

#include <string>

#include "ke.h"
#include "machine.h"
#include "processor.h"
#include "zwapi.h"

namespace {

TEST(ProcessorKinds, NamesParseBackAndEachKindHasAModelOfThatKind) {
  struct Case {
    CpuVariant variant;
    const char* name;
    ULONG mmx, sse2;  // leaf 1 EDX bits 23 and 26 of its model
  } cases[] = {{CpuVariantX87, "x87", 0, 0}, {CpuVariantMmx, "mmx", 1, 0}, {CpuVariantSse2, "sse2", 1, 1}};
  for (const Case& c : cases) {
    EXPECT_STREQ(CpuVariantName(c.variant), c.name);
    CpuVariant parsed = CpuVariantNone;
    ASSERT_TRUE(ParseCpuVariant(c.name, &parsed));
    EXPECT_EQ(parsed, c.variant);
    const plat::ProcessorModel* model = plat::ProcessorOfVariant(c.variant);
    ASSERT_NE(model, nullptr) << c.name;
    EXPECT_EQ(model->variant, c.variant);
    ULONG regs[4];
    plat::LookupCpuid(*model, 1, regs);
    EXPECT_EQ((regs[3] >> 23) & 1, c.mmx) << c.name;
    EXPECT_EQ((regs[3] >> 26) & 1, c.sse2) << c.name;
    EXPECT_NE(plat::DescribeProcessor(*model).find(std::string("cpu variant: ") + c.name + "\n"), std::string::npos);
  }
  CpuVariant parsed = CpuVariantNone;
  for (const char* bad : {"sse", "", "X87"}) EXPECT_FALSE(ParseCpuVariant(bad, &parsed)) << bad;
  EXPECT_FALSE(ParseCpuVariant(nullptr, &parsed));
  EXPECT_EQ(parsed, CpuVariantNone);
  EXPECT_EQ(CpuVariantName(CpuVariantNone), nullptr);
  EXPECT_EQ(plat::ProcessorOfVariant(CpuVariantNone), nullptr);
}

// CR0 is the context's: a value one context writes is not another's.
TEST(ProcessorCr0, EachContextStartsWithTaskSwitchedSetAndKeepsItsOwn) {
  plat::Machine m;
  EXPECT_EQ(PlatReadCr0(), 0x8005003Bu);
  PlatWriteCr0(0x80050033);
  std::atomic<ULONG> seen{0};  // written by the machine's thread, read here
  HANDLE thread = nullptr;
  struct Ctx {
    std::atomic<ULONG>* seen;
  } ctx{&seen};
  ASSERT_TRUE(NT_SUCCESS(PsCreateSystemThread(
      &thread, 0, nullptr, nullptr, nullptr,
      [](PVOID p) {
        *static_cast<Ctx*>(p)->seen = PlatReadCr0();
        PsTerminateSystemThread(STATUS_SUCCESS);
      },
      &ctx)));
  m.RunUntil([&] { return seen != 0; }, 10000000);
  EXPECT_EQ(seen.load(), 0x8005003Bu);
  EXPECT_EQ(PlatReadCr0(), 0x80050033u);
  ZwClose(thread);
  EXPECT_TRUE(m.Shutdown().empty());
}

}  // namespace
