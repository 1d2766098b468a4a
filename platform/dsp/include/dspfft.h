// Complex FFT of 2^order points, forward, out of place (in place is allowed),
// output in natural order: X[k] = scale * sum_n x[n] e^(-j 2 pi k n / N).
#pragma once

#include "dspcore.h"

inline constexpr int DSP_FFT_MAX_ORDER = 13;

// Scaling flags: the forward transform is scaled by 1/N, or not at all.
inline constexpr int DSP_FFT_FORWARD_BY_N = 1;
inline constexpr int DSP_FFT_NO_SCALE = 8;

// Algorithm hints. Every hint gets the same (accurate) tables.
enum DspHint : int {
  DspHintNone = 0,
  DspHintFast = 1,
  DspHintAccurate = 2,
};

struct DspFftSpecF;
struct DspFftSpecD;

// The set-up, its tables and its own scratch are one block from the hooks.
DspStatus DspFftCreateF(DspFftSpecF** spec, int order, int flag, DspHint hint);
DspStatus DspFftCreateD(DspFftSpecD** spec, int order, int flag, DspHint hint);
DspStatus DspFftFreeF(DspFftSpecF* spec);  // null is fine
DspStatus DspFftFreeD(DspFftSpecD* spec);

// Bytes of the optional caller work buffer of DspFftForward*.
DspStatus DspFftWorkSizeF(const DspFftSpecF* spec, size_t* bytes);
DspStatus DspFftWorkSizeD(const DspFftSpecD* spec, size_t* bytes);

// `work` may be null: the transform then uses the set-up's own scratch, so
// one set-up serves one caller at a time. A given work buffer must be at
// least 32-byte aligned (DspMalloc is).
DspStatus DspFftForwardF(DspFftSpecF* spec, const DspComplexF* src, DspComplexF* dst, void* work);
DspStatus DspFftForwardD(DspFftSpecD* spec, const DspComplexD* src, DspComplexD* dst, void* work);
