// The CPU record that picks the x87, MMX or SSE2 classes of the engine and
// the output processing once per object, and the ways to steer it: a probe
// that stands for the processor (tests model old ones) and a forced variant
// (the host's --cpu), since every x86-64 processor reports SSE2.
#pragma once

#include "processor.h"
#include "wdm.h"

struct CpuInfo {
  PCSTR VendorName;  // "Intel", "AMD", "Cyrix", "IDT" or "<unknown>"
  PCSTR ModelName;
  ULONG ClockMHz;  // 0 without a time-stamp counter
  ULONG Mmx;       // leaf 1 EDX bit 23
  ULONG Fxsr;      // bit 24
  ULONG Sse;       // bit 25
  ULONG Sse2;      // bit 26
  ULONG Fpu;       // bit 0
  ULONG Amd3dNow;  // extended leaf 0x80000001 EDX bit 31
  ULONG L2CacheKB;  // 0 when unknown
};
#if defined(__i386__)
static_assert(sizeof(CpuInfo) == 40, "ten 32-bit words on the 32-bit target");
#endif

// Fills the record from CPUID, the time-stamp counter and the performance
// counter; 1, or 0 (record zeroed) without a CPUID instruction. PASSIVE_LEVEL
// only: it sleeps 100 ms to measure the clock.
//
// The clock is what the time-stamp counter did over 100 ms of the machine's
// performance counter. The machine's modelled processor counts at its clock
// rate on the virtual clock, so the measurement gives that rate.
BOOLEAN GetCpuInfo(CpuInfo* info);

// --- The processor the record is read from --------------------------------------
struct CpuProbe {
  BOOLEAN (*HasCpuid)(PVOID context);
  VOID (*Cpuid)(PVOID context, ULONG leaf, ULONG regs[4]);  // EAX, EBX, ECX, EDX
  ULONGLONG (*ReadTimeStamp)(PVOID context);
  PVOID Context;
};
// Null restores the machine's processor (read through the platform). The
// probe must outlive its use.
VOID SetCpuProbe(const CpuProbe* probe);
const CpuProbe* GetMachineCpuProbe();

// --- Variants (the kinds are the platform's processor kinds) ------------------

// From now on GetCpuInfo reports the detected processor with the features of
// the variant: x87 has none of MMX, FXSR, SSE, SSE2 and 3DNow!; mmx has MMX
// only; sse2 has MMX, FXSR, SSE and SSE2. CpuVariantNone stops forcing.
VOID ForceCpuRecord(CpuVariant variant);
CpuVariant GetForcedCpuRecord();

// The engine's three processor flags (the SSE flags are 0 without MMX).
struct CpuProcessorFlags {
  BOOLEAN NoMmx;      // the x87 classes everywhere
  BOOLEAN Sse2;       // render voices use the SSE2 class
  BOOLEAN SseOrSse2;  // the output processing's SSE switch
};
CpuProcessorFlags DeriveProcessorFlags(const CpuInfo* info);
CpuVariant SelectCpuVariant(const CpuProcessorFlags* flags);

// The class each per-processor family uses under these flags.
struct CpuClassChoice {
  PCSTR SoundBuffer;
  PCSTR RenderVoice;
  PCSTR RateStage;
  PCSTR ReverbDsp;
  PCSTR EnvironmentVoice;
};
CpuClassChoice ChooseCpuClasses(const CpuProcessorFlags* flags);

// Clock rounding of the measurement: to a multiple of 50, else of 33 1/3,
// else of 25 MHz, each when within MHz/100 + 1; else unchanged.
ULONG RoundCpuClock(ULONG mhz);
