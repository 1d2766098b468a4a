// The signal-processing kit: status codes, complex types, the allocation hooks
// through which every set-up and state is taken, and the choice of the
// processor-specific implementations.
//
// The kit is a small stand-in for the platform's vendor library: plain C++
// reference code with SSE2 and AVX2 variants that give bit-identical results,
// so a golden test does not depend on the machine it runs on.
#pragma once

#include <cstddef>

// Every call returns a status; anything but DspOk leaves its outputs untouched.
enum DspStatus : int {
  DspOk = 0,
  DspErrNullPtr = -1,   // a required pointer is null
  DspErrSize = -2,      // a length or count below 1
  DspErrOrder = -3,     // FFT order outside 0..DSP_FFT_MAX_ORDER
  DspErrFlag = -4,      // FFT scaling flag not supported
  DspErrHint = -5,      // unknown algorithm hint
  DspErrMemory = -6,    // the allocation hook returned null
  DspErrCpu = -7,       // implementation not available on this processor
  DspErrDivByZero = -8, // a biquad section with a0 = 0
};

const char* DspStatusText(DspStatus status);

struct DspComplexF {
  float re;
  float im;
};

struct DspComplexD {
  double re;
  double im;
};

// Allocation hooks. The driver installs its non-paged pool pair here so the
// pool accounting sees every block the kit holds; the default pair is the C
// heap. `malloc` returns null on exhaustion. Both null restores the default;
// exactly one null is refused.
typedef void* (*DspMallocHook)(size_t bytes);
typedef void (*DspFreeHook)(void* block);
DspStatus DspSetMemoryHooks(DspMallocHook malloc, DspFreeHook free);

// The kit's own allocator (64-byte aligned, through the hooks), for work
// buffers callers keep for the kit. DspFree(nullptr) does nothing.
void* DspMalloc(size_t bytes);
void DspFree(void* block);

// Processor-specific implementations. Every variant computes the same bits;
// they differ only in speed. The kit starts on the best variant the processor
// has; DspInitCpu returns to it, DspSetCpu forces one (tests, benchmarks).
enum DspCpu : int {
  DspCpuPlain = 0,  // portable C++
  DspCpuSse2 = 1,
  DspCpuAvx2 = 2,
};
DspStatus DspInitCpu();
DspStatus DspSetCpu(DspCpu cpu);  // DspErrCpu when the processor lacks it
DspCpu DspGetCpu();
bool DspCpuAvailable(DspCpu cpu);
