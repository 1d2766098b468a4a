// The modelled processors: CPUID leaves as those chips answer them (vendor,
// family/model/stepping, brand index, feature words, cache descriptors) and
// their clock, which is also the rate of the time-stamp counter.
#include "processor.h"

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
    {"pentium4", "Intel Pentium 4, 1500 MHz, SSE2", true, kPentium4, std::size(kPentium4), 1500000000ull},
    {"pentium3", "Intel Pentium III, 800 MHz, SSE", true, kPentium3, std::size(kPentium3), 800000000ull},
    {"pentium2", "Intel Pentium II, 350 MHz, MMX", true, kPentium2, std::size(kPentium2), 350000000ull},
    {"pentium", "Intel Pentium, 133 MHz, x87 only", true, kPentium, std::size(kPentium), 133000000ull},
    // A 486 without the ID bit: no CPUID, no time-stamp counter.
    {"486", "486 without CPUID", false, nullptr, 0, 0},
};

const ProcessorModel& CurrentProcessor() {
  Machine* m = Machine::Current();
  if (m == nullptr || m->config().processor == nullptr) return DefaultProcessor();
  return *m->config().processor;
}

}  // namespace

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

ULONG_PTR& Eflags() {
  plat::ExecState* e = plat::t_exec;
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
