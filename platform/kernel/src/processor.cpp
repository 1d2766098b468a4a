// The modelled processors: CPUID leaves as those chips answer them (vendor,
// family/model/stepping, brand index, feature words, cache descriptors) and
// their clock, which is also the rate of the time-stamp counter.
#include "processor.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "sched_state.h"

namespace plat {

namespace {

// "GenuineIntel" in EBX, EDX, ECX order.
constexpr ULONG kGenu = 0x756E6547, kInel = 0x49656E69, kNtel = 0x6C65746E;

// Pentium (P54C), 133 MHz: x87 only, no MMX.
const CpuidLeaf kPentium[] = {
    {0, {1, kGenu, kNtel, kInel}},
    {1, {0x0000052C, 0, 0, 0x000003BF}},
};
// Pentium II (Deschutes), 350 MHz: MMX and FXSR, 512 KB L2 (descriptor 0x43).
const CpuidLeaf kPentium2[] = {
    {0, {2, kGenu, kNtel, kInel}},
    {1, {0x00000652, 0, 0, 0x0183FBFF}},
    {2, {0x03020101, 0, 0, 0x0C040843}},
};
// Pentium III (Coppermine), 800 MHz: MMX, FXSR, SSE, 256 KB L2 (0x82), brand 2.
const CpuidLeaf kPentium3[] = {
    {0, {2, kGenu, kNtel, kInel}},
    {1, {0x00000686, 0x00000002, 0, 0x0383F9FF}},
    {2, {0x03020101, 0, 0, 0x0C040882}},
};
// Pentium 4 (Willamette), 1500 MHz: MMX, FXSR, SSE, SSE2, 256 KB L2 (0x42).
const CpuidLeaf kPentium4[] = {
    {0, {2, kGenu, kNtel, kInel}},
    {1, {0x00000F0A, 0x00010808, 0, 0x3FEBFBFF}},
    {2, {0x00000001, 0, 0, 0x00000042}},
};
const ProcessorModel kModels[] = {
    {"pentium4", "Intel Pentium 4, 1500 MHz, SSE2", CpuVariantSse2, true, kPentium4, std::size(kPentium4),
     1500000000ull},
    // SSE without SSE2: the MMX classes.
    {"pentium3", "Intel Pentium III, 800 MHz, SSE", CpuVariantMmx, true, kPentium3, std::size(kPentium3),
     800000000ull},
    {"pentium2", "Intel Pentium II, 350 MHz, MMX", CpuVariantMmx, true, kPentium2, std::size(kPentium2),
     350000000ull},
    {"pentium", "Intel Pentium, 133 MHz, x87 only", CpuVariantX87, true, kPentium, std::size(kPentium),
     133000000ull},
    // A 486 without the ID bit: no CPUID, no time-stamp counter.
    {"486", "486 without CPUID", CpuVariantNone, false, nullptr, 0, 0},
};

// The model each kind stands for: the first of that kind but for MMX, where
// the Pentium II has MMX alone.
const char* const kModelOfVariant[] = {nullptr, "pentium", "pentium2", "pentium4"};

}  // namespace

const ProcessorModel& CurrentProcessor() {
  Machine* m = Machine::Current();
  if (m == nullptr || m->config().processor == nullptr) return DefaultProcessor();
  return *m->config().processor;
}

const ProcessorModel* ProcessorOfVariant(CpuVariant variant) {
  if (variant <= CpuVariantNone || variant > CpuVariantSse2) return nullptr;
  return FindProcessor(kModelOfVariant[variant]);
}

std::string DescribeProcessor(const ProcessorModel& p) {
  ULONG regs[4] = {};
  LookupCpuid(p, 1, regs);
  const ULONG edx = p.hasCpuid ? regs[3] : 0;
  auto bit = [edx](int b) { return static_cast<unsigned>((edx >> b) & 1); };
  char text[256];
  std::snprintf(text, sizeof text,
                "cpu model: %s (%s)\n"
                "cpu features: FPU=%u MMX=%u FXSR=%u SSE=%u SSE2=%u\n"
                "cpu variant: %s\n",
                p.summary, p.name, bit(0), bit(23), bit(24), bit(25), bit(26),
                p.variant == CpuVariantNone ? "(none: no CPUID)" : CpuVariantName(p.variant));
  return text;
}

void LookupCpuid(const ProcessorModel& p, ULONG leaf, ULONG regs[4]) {
  for (size_t i = 0; i < p.leafCount; ++i) {
    if (p.leaves[i].leaf != leaf) continue;
    for (int r = 0; r < 4; ++r) regs[r] = p.leaves[i].regs[r];
    return;
  }
  for (int r = 0; r < 4; ++r) regs[r] = 0;
}

const ProcessorModel& DefaultProcessor() { return kModels[0]; }

const std::vector<const ProcessorModel*>& Processors() {
  static const std::vector<const ProcessorModel*> all = [] {
    std::vector<const ProcessorModel*> v;
    for (const ProcessorModel& p : kModels) v.push_back(&p);
    return v;
  }();
  return all;
}

const ProcessorModel* FindProcessor(const std::string& name) {
  for (const ProcessorModel& p : kModels)
    if (name == p.name) return &p;
  return nullptr;
}

}  // namespace plat

namespace {
constexpr ULONG_PTR kEflagsReset = 0x202;  // IF and the reserved bit 1
thread_local ULONG_PTR t_eflagsOffMachine = kEflagsReset;
thread_local ULONG t_cr0OffMachine = plat::kCr0Reset;

ULONG_PTR& Eflags() {
  plat::ExecState* e = plat::CurrentExecOrNull();
  return e ? e->eflags : t_eflagsOffMachine;
}
}  // namespace

ULONG_PTR PlatReadEflags() { return Eflags(); }

VOID PlatWriteEflags(ULONG_PTR value) {
  ULONG_PTR keep = plat::CurrentProcessor().hasCpuid ? kEflagsIdBit : 0;
  Eflags() = (Eflags() & ~keep) | (value & keep);
}

VOID PlatCpuid(ULONG leaf, ULONG regs[4]) { plat::LookupCpuid(plat::CurrentProcessor(), leaf, regs); }

ULONGLONG PlatReadTimeStampCounter() {
  plat::Machine* m = plat::Machine::Current();
  uint64_t hz = plat::CurrentProcessor().tscHz;
  if (m == nullptr || hz == 0) return 0;
  // now * hz / 10 MHz without a 128-bit product.
  uint64_t now = (uint64_t)m->Now();
  uint64_t q = now / plat::kTicksPerSecond, r = now % plat::kTicksPerSecond;
  return q * hz + r * hz / plat::kTicksPerSecond;
}

PCSTR CpuVariantName(CpuVariant variant) {
  switch (variant) {
    case CpuVariantX87: return "x87";
    case CpuVariantMmx: return "mmx";
    case CpuVariantSse2: return "sse2";
    default: return nullptr;
  }
}

BOOLEAN ParseCpuVariant(PCSTR text, CpuVariant* variant) {
  if (text == nullptr) return FALSE;
  for (CpuVariant v : {CpuVariantX87, CpuVariantMmx, CpuVariantSse2}) {
    if (std::strcmp(text, CpuVariantName(v)) == 0) {
      *variant = v;
      return TRUE;
    }
  }
  return FALSE;
}

ULONG PlatReadCr0() {
  plat::ExecState* e = plat::CurrentExecOrNull();
  return e ? e->cr0 : t_cr0OffMachine;
}

VOID PlatWriteCr0(ULONG value) {
  plat::ExecState* e = plat::CurrentExecOrNull();
  (e ? e->cr0 : t_cr0OffMachine) = value;
}

namespace {

bool ProcessorHasFxsr() {
  ULONG regs[4];
  PlatCpuid(0, regs);
  if (regs[0] < 1) return false;
  PlatCpuid(1, regs);
  return (regs[3] & (1u << 24)) != 0;
}

thread_local bool t_lastSaveFxsave = false;

}  // namespace

// Interrupts off is HIGH_LEVEL on this machine.
VOID PlatSaveFpuImage(PVOID image, ULONG* cr0) {
  KIRQL old;
  KeRaiseIrql(HIGH_LEVEL, &old);
  *cr0 = PlatReadCr0();
  PlatWriteCr0(*cr0 & ~kCr0TaskSwitched);
  t_lastSaveFxsave = ProcessorHasFxsr();
  if (t_lastSaveFxsave) {
    __asm__ __volatile__("fxsave %0\n\tfninit" : "=m"(*static_cast<UCHAR(*)[512]>(image)) : : "memory");
  } else {
    __asm__ __volatile__("fnsave %0\n\tfwait" : "=m"(*static_cast<UCHAR(*)[512]>(image)) : : "memory");
  }
  KeLowerIrql(old);
}

VOID PlatRestoreFpuImage(const VOID* image, ULONG cr0) {
  KIRQL old;
  KeRaiseIrql(HIGH_LEVEL, &old);
  if (ProcessorHasFxsr()) {
    __asm__ __volatile__("fxrstor %0" : : "m"(*static_cast<const UCHAR(*)[512]>(image)) : "memory");
  } else {
    __asm__ __volatile__("frstor %0" : : "m"(*static_cast<const UCHAR(*)[512]>(image)) : "memory");
  }
  PlatWriteCr0(cr0);
  KeLowerIrql(old);
}

BOOLEAN PlatLastFpuSaveWasFxsave() { return t_lastSaveFxsave ? TRUE : FALSE; }
