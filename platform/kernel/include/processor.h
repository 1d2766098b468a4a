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

struct ProcessorModel {
  const char* name;     // "pentium4", ...
  const char* summary;  // one line for listings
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

}  // namespace plat

// Calls in place of the instructions. They answer for the current machine's
// processor (the default model on a thread of no machine).
ULONG_PTR PlatReadEflags();
VOID PlatWriteEflags(ULONG_PTR value);  // only the ID bit is kept, and only with CPUID
VOID PlatCpuid(ULONG leaf, ULONG regs[4]);
ULONGLONG PlatReadTimeStampCounter();

inline constexpr ULONG_PTR kEflagsIdBit = 1u << 21;
