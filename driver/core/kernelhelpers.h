// Helpers shared across the driver: decibel-to-gain conversions on fixed
// 1 dB tables, the floating-point bracket for sections at raised IRQL, the
// pool-block release helper, interlocked wrappers and the signal-processing
// kit's allocation hooks.
#pragma once

#include "wdm.h"

// Levels are 16.16 fixed-point decibels: 65536 is 1 dB.
inline constexpr LONG kDbOne = 0x10000;
inline constexpr LONG kDbFloor = -100 * kDbOne;  // 0xFF9C0000
inline constexpr LONG kDbGainCeiling = 18 * kDbOne;

extern const ULONG g_AttenuationTable[101];
extern const ULONG g_GainTable[119];

// Two attenuations summed; 65535 is 0 dB, 0 silence.
ULONG AttenuationToGainQ16(LONG attenuationA, LONG attenuationB);
// -100..+18 dB to Q12 (4096 = 0 dB), at most 32767.
ULONG DbToGainQ12(LONG level);
// 0 to just below 1.
float AttenuationToGainFloat(LONG attenuation);

// 512-byte FXSAVE/FNSAVE image, then the saved CR0; doubles as the kernel
// service's KFLOATING_SAVE.
struct FpuContextArea {
  alignas(16) UCHAR Image[512];
  ULONG Cr0;
  UCHAR Pad[12];
};
static_assert(sizeof(KFLOATING_SAVE) <= sizeof(FpuContextArea::Image), "the kernel's record must fit the area");

// On OS codes 4 and 5 the driver's own save path, otherwise the kernel's.
NTSTATUS SaveFpuStateChecked(FpuContextArea* area);
VOID RestoreFpuStateChecked(FpuContextArea* area);
NTSTATUS SaveFpuContext(FpuContextArea* area);
VOID RestoreFpuContext(FpuContextArea* area);

// The own path's CR0, interrupt flag and save instructions are the
// processor's (the platform's model of it). The counters record which path ran.
struct FpuPathCounts {
  ULONG KernelSaves, KernelRestores;
  ULONG OwnSaves, OwnRestores;
  ULONG Cr0Writes;
};
FpuPathCounts* GetFpuPathCounts();

LONG ExchangeValue(LONG volatile* target, LONG value);
LONG IncrementValue(LONG volatile* target);

// The signal-processing kit's allocator (C calling convention, untagged).
extern "C" void* PoolMalloc(SIZE_T size);
extern "C" void PoolFree(void* block);

// Frees the held block, if any, and clears the holder.
VOID ReleasePoolBlock(PVOID* holder);
