// FFT set-ups: the pass plan, twiddle tables computed in long double, and the
// dispatch to the active variant (the plain one for sizes a variant skips).
#include <cmath>
#include <cstdint>
#include <new>

#include "dspfft.h"
#include "kernels.h"

// Builds FFT set-ups and runs them. Creation splits the size into passes, computes the twiddle
// tables and puts spec, tables and scratch into one block, which a single free releases. The
// forward calls pick a work buffer and hand the finished plan to the active kernel, falling back
// to the plain one when that kernel declines the size. The kernels get the plan as const, so the
// scratch is what calls on one set-up share.
struct DspFftSpecF {
  ktdsp::FftPlan<float> plan;
};
struct DspFftSpecD {
  ktdsp::FftPlan<double> plan;
};

namespace {

constexpr size_t kFftAlign = 64;

// Rounds up to a multiple of 64: 100 becomes 128 and 64 stays 64.
size_t AlignUp(size_t v) { return (v + kFftAlign - 1) & ~(kFftAlign - 1); }

bool Supported(int flag) { return flag == DSP_FFT_FORWARD_BY_N || flag == DSP_FFT_NO_SCALE; }

// e^(-j 2 pi t / span) for t in [0, span), from the first octant so that
// symmetric entries are exact mirrors of each other.
template <class T>
void Twiddle(long t, long span, T* re, T* im) {
  const long double pi = 3.141592653589793238462643383279502884L;
  long double c, s;
  long n8 = span / 8;
  // The first test also guards the second, since n8 would be 0 for a span below 8. For span = 64
  // and t = 16, n8 is 8 and entry 2 gives c = 0 and s = 1, so the result is exactly 0 - j, where
  // cosl would leave a tiny remainder.
  if (span % 8 == 0 && t % n8 == 0) {
    // Multiples of pi/4: exact values where they exist.
    static const long double kH = 0.707106781186547524400844362104849039L;
    static const long double kC[8] = {1, kH, 0, -kH, -1, -kH, 0, kH};
    static const long double kS[8] = {0, kH, 1, kH, 0, -kH, -1, -kH};
    c = kC[t / n8];
    s = kS[t / n8];
  } else {
    long double a = 2 * pi * static_cast<long double>(t) / static_cast<long double>(span);
    c = cosl(a);
    s = sinl(a);
  }
  *re = static_cast<T>(c);
  *im = static_cast<T>(-s);
}

// Checks the arguments, plans the passes, sizes the block and then fills it. *out is written only
// on success.
template <class Spec, class T>
DspStatus Create(Spec** out, int order, int flag, DspHint hint) {
  if (out == nullptr) {
    return DspErrNullPtr;
  }
  if (order < 0 || order > DSP_FFT_MAX_ORDER) {
    return DspErrOrder;
  }
  if (!Supported(flag)) {
    return DspErrFlag;
  }
  if (hint != DspHintNone && hint != DspHintFast && hint != DspHintAccurate) {
    return DspErrHint;
  }
  ktdsp::FftPlan<T> plan;
  plan.order = order;
  plan.n = 1 << order;
  const int n = plan.n;
  plan.scale = flag == DSP_FFT_FORWARD_BY_N ? static_cast<T>(1.0L / n) : T(1);
  // Sizes below 16 keep stages = 0 and get no tables, only the scale and the scratch.
  if (n >= 16) {
    int left = order;
    while (left > 0) {
      // Radix-8 passes; a leftover radix 2 or 4 is the last pass.
      int bits = left > 3 ? 3 : left;
      // Order 10 gives radices 8, 8, 8, 2 with spans 1024, 128, 16, 2; order 6 gives 8, 8.
      plan.radix[plan.stages++] = 1 << bits;
      left -= bits;
    }
    int span = n;
    for (int i = 0; i < plan.stages; ++i) {
      plan.span[i] = span;
      span /= plan.radix[i];
    }
  }
  // One block: spec, tables (the first pass's twice, once in permuted lane
  // order), scratch.
  size_t tableCount = 0;
  // The last pass is left out, because its span equals its radix and its twiddles would all be 1.
  for (int i = 0; i + 1 < plan.stages; ++i) {
    // This sum must match the cursor steps below, or the scratch would run past the block. For
    // floats with span 16, 7 * 2 values take 56 bytes, rounded to 64, or 16 floats; four such
    // tables make 64 floats for the first pass.
    tableCount += AlignUp(sizeof(T) * 7 * (plan.span[i] / 8)) / sizeof(T) * (i == 0 ? 4 : 2);
  }
  size_t bytes = AlignUp(sizeof(Spec)) + tableCount * sizeof(T) + sizeof(T) * 4 * n;
  void* block = DspMalloc(bytes);
  if (block == nullptr) {
    return DspErrMemory;
  }
  T* cursor = reinterpret_cast<T*>(static_cast<char*>(block) + AlignUp(sizeof(Spec)));
  for (int i = 0; i + 1 < plan.stages; ++i) {
    const int span = plan.span[i];
    const int m = span / 8;
    const size_t len = AlignUp(sizeof(T) * 7 * m) / sizeof(T);
    T* re = cursor;
    T* im = cursor + len;
    cursor += 2 * len;
    for (int k = 1; k < 8; ++k) {
      for (int p = 0; p < m; ++p) {
        // Row k - 1 holds the k-th multiples: for span 16, m is 2, and k = 3, p = 1 stores t = 3
        // at index 5.
        Twiddle(static_cast<long>(p) * k % span, span, &re[(k - 1) * m + p], &im[(k - 1) * m + p]);
      }
    }
    plan.twRe[i] = re;
    plan.twIm[i] = im;
    if (i == 0) {
      constexpr int W = ktdsp::FftPlan<T>::kPermWidth;
      T* pre = cursor;
      T* pim = cursor + len;
      cursor += 2 * len;
      for (int k = 0; k < 7; ++k) {
        for (int p = 0; p < m; ++p) {
          // Permutes within each group of W. For doubles, p = 5 lies in the group starting at 4
          // and PermLane(1) is 2, so it takes entry 6. Below one full vector the natural order is
          // kept, as a permuted index could leave the row.
          int from = m < W ? p : p - p % W + ktdsp::FftPlan<T>::PermLane(p % W);
          pre[k * m + p] = re[k * m + from];
          pim[k * m + p] = im[k * m + from];
        }
      }
      plan.twPermRe = pre;
      plan.twPermIm = pim;
    }
  }
  // Every table length is a multiple of 64 bytes, so the scratch starts on a 64-byte boundary as
  // well.
  plan.scratch = cursor;
  Spec* spec = new (block) Spec{plan};
  *out = spec;
  return DspOk;
}

template <class Spec>
DspStatus Free(Spec* spec) {
  if (spec != nullptr) {
    spec->~Spec();
    DspFree(spec);
  }
  return DspOk;
}

// Room for 4n values, the same as the built-in scratch: order 10 in doubles needs 4 * 1024 * 8 =
// 32768 bytes.
template <class Spec, class T>
DspStatus WorkSize(const Spec* spec, size_t* bytes) {
  if (spec == nullptr || bytes == nullptr) {
    return DspErrNullPtr;
  }
  *bytes = sizeof(T) * 4 * spec->plan.n;
  return DspOk;
}

}  // namespace

DspStatus DspFftCreateF(DspFftSpecF** spec, int order, int flag, DspHint hint) {
  return Create<DspFftSpecF, float>(spec, order, flag, hint);
}

DspStatus DspFftCreateD(DspFftSpecD** spec, int order, int flag, DspHint hint) {
  return Create<DspFftSpecD, double>(spec, order, flag, hint);
}

DspStatus DspFftFreeF(DspFftSpecF* spec) { return Free(spec); }
DspStatus DspFftFreeD(DspFftSpecD* spec) { return Free(spec); }

DspStatus DspFftWorkSizeF(const DspFftSpecF* spec, size_t* bytes) {
  return WorkSize<DspFftSpecF, float>(spec, bytes);
}

DspStatus DspFftWorkSizeD(const DspFftSpecD* spec, size_t* bytes) {
  return WorkSize<DspFftSpecD, double>(spec, bytes);
}

DspStatus DspFftForwardF(DspFftSpecF* spec, const DspComplexF* src, DspComplexF* dst, void* work) {
  if (spec == nullptr || src == nullptr || dst == nullptr) {
    return DspErrNullPtr;
  }
  float* w = work ? static_cast<float*>(work) : spec->plan.scratch;
  const float* s = &src->re;
  float* d = &dst->re;
  // The plain kernel starts again from s, so a kernel that returns false must not have written to
  // d, which may be the same memory.
  if (!ktdsp::ActiveKernels().fftF(spec->plan, s, d, w)) {
    ktdsp::PlainKernels().fftF(spec->plan, s, d, w);
  }
  return DspOk;
}

DspStatus DspFftForwardD(DspFftSpecD* spec, const DspComplexD* src, DspComplexD* dst, void* work) {
  if (spec == nullptr || src == nullptr || dst == nullptr) {
    return DspErrNullPtr;
  }
  double* w = work ? static_cast<double*>(work) : spec->plan.scratch;
  const double* s = &src->re;
  double* d = &dst->re;
  // The same fallback as for floats, and the same demand on a kernel that declines.
  if (!ktdsp::ActiveKernels().fftD(spec->plan, s, d, w)) {
    ktdsp::PlainKernels().fftD(spec->plan, s, d, w);
  }
  return DspOk;
}
