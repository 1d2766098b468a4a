// The machine's processor as code reads it: the CPUID instruction, the ID
// bit of EFLAGS that says whether CPUID exists, and the time-stamp counter.
// Each machine models one processor, so what the driver detects (vendor,
// model, features, clock) is the same on every run and on every host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ntdef.h"

namespace plat {

struct CpuidLeaf {
  ULONG leaf;
  ULONG regs[4];  // EAX, EBX, ECX, EDX
};

}  // namespace plat

// The three kinds of processor the engine's classes are written for: no MMX
// (x87 floats), MMX, and SSE2.
enum CpuVariant : ULONG {
  CpuVariantNone = 0,
  CpuVariantX87 = 1,
  CpuVariantMmx = 2,
  CpuVariantSse2 = 3,
};
// "x87", "mmx", "sse2"; null for anything else. ParseCpuVariant is its inverse.
PCSTR CpuVariantName(CpuVariant variant);
BOOLEAN ParseCpuVariant(PCSTR text, CpuVariant* variant);

namespace plat {

struct ProcessorModel {
  const char* name;     // "pentium4", ...
  const char* summary;  // one line for listings
  CpuVariant variant;   // the kind its feature words make it (None without CPUID)
  bool hasCpuid;        // EFLAGS.ID can be toggled
  const CpuidLeaf* leaves;
  size_t leafCount;
  uint64_t tscHz;  // time-stamp counter rate; 0 with no counter (leaf 1 EDX bit 4 clear)
};

// Leaves not in the table read as zeros, as reserved leaves do.
void LookupCpuid(const ProcessorModel& p, ULONG leaf, ULONG regs[4]);

const ProcessorModel& DefaultProcessor();  // "pentium4"
const std::vector<const ProcessorModel*>& Processors();
const ProcessorModel* FindProcessor(const std::string& name);  // null when unknown
// The model that stands for a kind of processor (--cpu); null for None.
const ProcessorModel* ProcessorOfVariant(CpuVariant variant);
// The model as lines of text: what it is, its feature bits and its kind.
std::string DescribeProcessor(const ProcessorModel& p);
// The current machine's processor (the default model off a machine).
const ProcessorModel& CurrentProcessor();

}  // namespace plat

// Calls in place of the instructions. They answer for the current machine's
// processor (the default model on a thread of no machine).
ULONG_PTR PlatReadEflags();
VOID PlatWriteEflags(ULONG_PTR value);  // only the ID bit is kept, and only with CPUID
VOID PlatCpuid(ULONG leaf, ULONG regs[4]);
ULONGLONG PlatReadTimeStampCounter();

// CR0 as the current context's processor holds it (each context starts with
// PG, WP, NE, ET, TS, MP and PE set, as a thread the system switched to).
ULONG PlatReadCr0();
VOID PlatWriteCr0(ULONG value);
inline constexpr ULONG kCr0TaskSwitched = 0x8;

// The floating-point save of a driver that does not use the kernel's
// service, as the instructions do it with interrupts off: CR0 into *cr0,
// CR0.TS cleared so that the save cannot fault, then FXSAVE and FNINIT when
// the processor reports FXSR (leaf 1 EDX bit 24), else FNSAVE and FWAIT.
// The restore takes FXRSTOR or FRSTOR by the same test and writes CR0 back.
// `image` is 512 bytes, 16-byte aligned. The instructions run on the host,
// which has both forms; the choice follows the modelled processor.
VOID PlatSaveFpuImage(PVOID image, ULONG* cr0);
VOID PlatRestoreFpuImage(const VOID* image, ULONG cr0);
// Which form the last own save of this thread took (for tests): TRUE FXSAVE.
BOOLEAN PlatLastFpuSaveWasFxsave();

inline constexpr ULONG_PTR kEflagsIdBit = 1u << 21;
