// The floating-point bracket: the system's save call, and the engine's own
// save on systems older than WDM 1.10.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fpustate.h"
#include "io.h"
#include "machine.h"
#include "objects.h"
#include "processor.h"

namespace {

uint16_t X87ControlWord() {
  uint16_t cw;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}
void SetX87ControlWord(uint16_t cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }
uint32_t Mxcsr() {
  uint32_t v;
  __asm__ __volatile__("stmxcsr %0" : "=m"(v));
  return v;
}
void SetMxcsr(uint32_t v) { __asm__ __volatile__("ldmxcsr %0" : : "m"(v)); }

constexpr uint16_t kX87Default = 0x037F;     // after FINIT
constexpr uint16_t kX87TowardZero = 0x0F7F;  // rounding control 11
constexpr uint32_t kMxcsrDefault = 0x1F80;
constexpr uint32_t kMxcsrTowardZero = 0x7F80;

class OldSystemFlag {
 public:
  explicit OldSystemFlag(ULONG value) : saved_(g_OldSystem) { g_OldSystem = value; }
  ~OldSystemFlag() { g_OldSystem = saved_; }

 private:
  ULONG saved_;
};

TEST(IsOldSystem, FollowsTheWdmVersion) {
  struct Case {
    UCHAR major, minor;
    ULONG old;
  } cases[] = {{1, 0x00, 1}, {1, 0x05, 1}, {1, 0x10, 0}, {1, 0x20, 0}, {6, 0x00, 0}};
  for (const Case& c : cases) {
    plat::Machine m;
    OldSystemFlag keep(0);
    plat::OsProfile profile;
    profile.wdmMajor = c.major;
    profile.wdmMinor = c.minor;
    m.objects().io().SetOsProfile(profile);
    IsOldSystem();
    EXPECT_EQ(g_OldSystem, c.old) << int(c.major) << "." << int(c.minor);
    EXPECT_TRUE(m.Shutdown().empty());
  }
}

TEST(SaveFpuState, SystemPathSavesAndRestores) {
  plat::Machine m;
  OldSystemFlag keep(0);
  FpuSaveArea area;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&area) % 16, 0u);
  ASSERT_TRUE(SaveFpuState(&area));
  EXPECT_TRUE(RestoreFpuState(&area));
  // Balanced from a DPC-level caller too, as the service pass runs.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ASSERT_TRUE(SaveFpuState(&area));
  EXPECT_TRUE(RestoreFpuState(&area));
  KeLowerIrql(old);
  std::vector<std::string> problems = m.Shutdown();
  EXPECT_TRUE(problems.empty()) << problems.front();
}

// The own path: FXSAVE then FINIT, so the work between runs on the default
// x87 state, and FXRSTOR brings the caller's x87 and SSE state back.
TEST(SaveFpuState, OwnPathOnOldSystemsRestoresTheCallersState) {
  plat::Machine m;
  OldSystemFlag keep(1);
  FpuSaveArea area;
  SetX87ControlWord(kX87TowardZero);
  SetMxcsr(kMxcsrTowardZero);

  ASSERT_TRUE(SaveFpuState(&area));
  EXPECT_EQ(X87ControlWord(), kX87Default);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  SetMxcsr(kMxcsrDefault);  // what the float work may leave behind
  EXPECT_TRUE(RestoreFpuState(&area));

  EXPECT_EQ(X87ControlWord(), kX87TowardZero);
  EXPECT_EQ(Mxcsr() & 0xFFC0u, kMxcsrTowardZero & 0xFFC0u);
  SetX87ControlWord(kX87Default);
  SetMxcsr(kMxcsrDefault);
  EXPECT_TRUE(m.Shutdown().empty());
}

// The own path is the modelled processor's: TS cleared for the section, CR0
// put back as it was found, FXSAVE or FNSAVE by the processor's FXSR bit.
TEST(SaveFpuState, OwnPathClearsTaskSwitchedAndTakesTheProcessorsSaveForm) {
  struct Case {
    ULONG old;
    const char* processor;
    ULONG cr0;
    bool fxsave;
  };
  const Case cases[] = {
      {1, "pentium4", 0x8005003B, true},
      {1, "pentium2", 0x80050033, true},
      {1, "pentium", 0x8005003B, false},  // no FXSR: FNSAVE
      {0, "pentium4", 0x8005003B, false},  // the system's save leaves CR0 to the system
  };
  for (const Case& c : cases) {
    plat::MachineConfig cfg;
    cfg.processor = plat::FindProcessor(c.processor);
    plat::Machine m(cfg);
    OldSystemFlag keep(c.old);
    PlatWriteCr0(c.cr0);
    FpuSaveArea area;
    SetX87ControlWord(kX87TowardZero);
    ASSERT_TRUE(SaveFpuState(&area));
    EXPECT_EQ(PlatReadCr0(), c.old ? (c.cr0 & ~kCr0TaskSwitched) : c.cr0) << c.processor;
    if (c.old) {
      EXPECT_EQ(PlatLastFpuSaveWasFxsave(), c.fxsave ? TRUE : FALSE) << c.processor;
      EXPECT_EQ(X87ControlWord(), kX87Default);
    }
    EXPECT_TRUE(RestoreFpuState(&area));
    EXPECT_EQ(X87ControlWord(), kX87TowardZero) << c.processor;
    SetX87ControlWord(kX87Default);
    EXPECT_EQ(PlatReadCr0(), c.cr0);
    EXPECT_TRUE(m.Shutdown().empty());
  }
}

}  // namespace
