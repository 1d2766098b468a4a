// Inner kernels of the kit, one table per processor variant. The public calls
// check their arguments and pick the active table; the kernels trust them.
#pragma once

#include <cstddef>

namespace ktdsp {

inline constexpr int kMaxStages = 8;

// A transform of n = 2^order points as Stockham passes: a radix-8 first pass,
// radix-8 middle passes and a last pass of radix 2, 4 or 8 (n >= 16).
template <class T>
struct FftPlan {
  // Lane order of an 8-float or 4-double vector after an in-lane deinterleave.
  static constexpr int kPermWidth = sizeof(T) == 4 ? 8 : 4;
  static constexpr int PermLane(int i) {
    return kPermWidth == 8 ? (i == 2 || i == 3 ? i + 2 : i == 4 || i == 5 ? i - 2 : i)
                           : (i == 1 ? 2 : i == 2 ? 1 : i);
  }
  int order = 0;
  int n = 0;
  int stages = 0;
  int radix[kMaxStages] = {};
  int span[kMaxStages] = {};  // length of the sub-transforms the pass splits
  // Per pass with span/radix > 1: twiddles e^(-j 2 pi p k / span) for
  // k = 1..radix-1 and p = 0..span/radix-1, stored [k-1][p].
  const T* twRe[kMaxStages] = {};
  const T* twIm[kMaxStages] = {};
  // The first pass's twiddles again, each group of `permWidth` p in the
  // lane order of the widest variant's deinterleave (see kerneltemplates.h).
  const T* twPermRe = nullptr;
  const T* twPermIm = nullptr;
  T scale = 1;        // applied in the last pass when != 1
  T* scratch = nullptr;  // 4n values: two split-complex buffers
};

struct Kernels {
  // False when the variant cannot run this size (the plain one always can).
  bool (*fftF)(const FftPlan<float>& plan, const float* src, float* dst, float* work);
  bool (*fftD)(const FftPlan<double>& plan, const double* src, double* dst, double* work);
  // y[i] = sum_{k<taps} rtaps[k] * x[i + k] for i < n (rtaps are the taps reversed).
  void (*firF)(const float* rtaps, int taps, const float* x, float* y, int n);
  void (*absD)(const double* src, double* dst, int n);
  double (*maxD)(const double* src, int n);
  double (*dotD)(const double* a, const double* b, int n);
};

const Kernels& PlainKernels();
const Kernels* Sse2Kernels();  // null when the build has no such variant
const Kernels* Avx2Kernels();
const Kernels& ActiveKernels();

}  // namespace ktdsp
