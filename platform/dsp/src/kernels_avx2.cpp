// AVX2 kernels: eight floats or four doubles per vector. This file alone is
// compiled with -mavx2; it is entered only after the processor check.
#include "kernels.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "kerneltemplates.h"

namespace ktdsp {
namespace {

// Supplies the AVX2 entries of the kernel table. Small vector types wrap the intrinsics so that
// the shared FFT and FIR templates can be instantiated for eight floats or four doubles, while
// absolute value, maximum and dot product are written out by hand with scalar tails. The table is
// reached through Avx2Kernels, which returns null when the file is built without AVX2, so that the
// variant counts as unavailable.
struct F8 {
  using Scalar = float;
  static constexpr int kWidth = 8;
  // LoadInterleaved leaves the lanes out of natural order, in the order in which the plan's
  // twPermRe and twPermIm are stored.
  static constexpr bool kPermuted = true;
  __m256 v;

  friend F8 operator+(F8 a, F8 b) { return {_mm256_add_ps(a.v, b.v)}; }
  friend F8 operator-(F8 a, F8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
  friend F8 operator*(F8 a, F8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
  static F8 Load(const float* p) { return {_mm256_loadu_ps(p)}; }
  // Faults unless p is a multiple of 32 bytes, which is where the alignment rule for work buffers
  // comes from.
  static F8 LoadAligned(const float* p) { return {_mm256_load_ps(p)}; }
  static F8 Broadcast(const float* p) { return {_mm256_broadcast_ss(p)}; }
  static F8 Set(float x) { return {_mm256_set1_ps(x)}; }
  void Store(float* p) const { _mm256_storeu_ps(p, v); }
  // Lanes hold elements 0 1 4 5 2 3 6 7 (FftPlan::PermLane), both ways.
  static void LoadInterleaved(const float* p, F8& re, F8& im) {
    __m256 z0 = _mm256_loadu_ps(p), z1 = _mm256_loadu_ps(p + 8);
    // The shuffle works inside each 128-bit half, so from r0 i0 r1 i1 ... it gathers r0 r1 r4 r5 |
    // r2 r3 r6 r7 without a costlier cross-lane permute.
    re.v = _mm256_shuffle_ps(z0, z1, _MM_SHUFFLE(2, 0, 2, 0));
    im.v = _mm256_shuffle_ps(z0, z1, _MM_SHUFFLE(3, 1, 3, 1));
  }
  static void StoreInterleaved(float* p, F8 re, F8 im) {
    // Undoes the lane order of LoadInterleaved: the low unpack of r0 r1 r4 r5 | r2 r3 r6 r7 with
    // its imaginary parts gives elements 0 to 3 in natural order. Vectors in natural order would
    // come out scrambled.
    _mm256_storeu_ps(p, _mm256_unpacklo_ps(re.v, im.v));
    _mm256_storeu_ps(p + 8, _mm256_unpackhi_ps(re.v, im.v));
  }
  // Transposes an 8 by 8 block in place; r must point to eight vectors. Rows are interleaved in
  // twos, then joined in fours, and finally the 128-bit halves are put together.
  static void Transpose(F8* r) {
    __m256 t0 = _mm256_unpacklo_ps(r[0].v, r[1].v), t1 = _mm256_unpackhi_ps(r[0].v, r[1].v);
    __m256 t2 = _mm256_unpacklo_ps(r[2].v, r[3].v), t3 = _mm256_unpackhi_ps(r[2].v, r[3].v);
    __m256 t4 = _mm256_unpacklo_ps(r[4].v, r[5].v), t5 = _mm256_unpackhi_ps(r[4].v, r[5].v);
    __m256 t6 = _mm256_unpacklo_ps(r[6].v, r[7].v), t7 = _mm256_unpackhi_ps(r[6].v, r[7].v);
    // u0 now holds column 0 of rows 0 to 3 in its low half and column 4 in its high half; u4 holds
    // the same for rows 4 to 7.
    __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // 0x20 joins the two low halves, giving columns 0 to 3; 0x31 below joins the high halves for
    // columns 4 to 7.
    r[0].v = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1].v = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2].v = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3].v = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4].v = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5].v = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6].v = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7].v = _mm256_permute2f128_ps(u3, u7, 0x31);
  }
};

// The four-double counterpart of F8, with the same set of operations, so that one FFT template
// serves both.
struct D4 {
  using Scalar = double;
  static constexpr int kWidth = 4;
  static constexpr bool kPermuted = true;
  __m256d v;

  friend D4 operator+(D4 a, D4 b) { return {_mm256_add_pd(a.v, b.v)}; }
  friend D4 operator-(D4 a, D4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
  friend D4 operator*(D4 a, D4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
  static D4 Load(const double* p) { return {_mm256_loadu_pd(p)}; }
  static D4 LoadAligned(const double* p) { return {_mm256_load_pd(p)}; }
  static D4 Broadcast(const double* p) { return {_mm256_broadcast_sd(p)}; }
  static D4 Set(double x) { return {_mm256_set1_pd(x)}; }
  void Store(double* p) const { _mm256_storeu_pd(p, v); }
  // Lanes hold elements 0 2 1 3 (FftPlan::PermLane), both ways.
  static void LoadInterleaved(const double* p, D4& re, D4& im) {
    __m256d z0 = _mm256_loadu_pd(p), z1 = _mm256_loadu_pd(p + 4);
    // Unpacking r0 i0 | r1 i1 with r2 i2 | r3 i3 gives r0 r2 | r1 r3, and StoreInterleaved
    // reverses exactly this order.
    re.v = _mm256_unpacklo_pd(z0, z1);
    im.v = _mm256_unpackhi_pd(z0, z1);
  }
  static void StoreInterleaved(double* p, D4 re, D4 im) {
    _mm256_storeu_pd(p, _mm256_unpacklo_pd(re.v, im.v));
    _mm256_storeu_pd(p + 4, _mm256_unpackhi_pd(re.v, im.v));
  }
  static void Transpose(D4* r) {
    __m256d t0 = _mm256_unpacklo_pd(r[0].v, r[1].v), t1 = _mm256_unpackhi_pd(r[0].v, r[1].v);
    __m256d t2 = _mm256_unpacklo_pd(r[2].v, r[3].v), t3 = _mm256_unpackhi_pd(r[2].v, r[3].v);
    // t0 holds columns 0 and 2 of rows 0 and 1, t2 those of rows 2 and 3; the low halves together
    // make column 0, the high halves column 2.
    r[0].v = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1].v = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2].v = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3].v = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
};

// One-lane partner of F8 for FirRun. It has no subtraction, aligned load or interleaving, so it
// cannot take F8's place everywhere.
struct F1 {
  float v;
  friend F1 operator+(F1 a, F1 b) { return {a.v + b.v}; }
  friend F1 operator*(F1 a, F1 b) { return {a.v * b.v}; }
  static F1 Load(const float* p) { return {*p}; }
  static F1 Broadcast(const float* p) { return {*p}; }
  static F1 Set(float x) { return {x}; }
  void Store(float* p) const { *p = v; }
};

// A false result passes up to DspFftForwardF, which then runs the plain kernel.
bool FftF(const FftPlan<float>& plan, const float* src, float* dst, float* work) {
  return FftRun<F8>(plan, src, dst, work);
}

bool FftD(const FftPlan<double>& plan, const double* src, double* dst, double* work) {
  return FftRun<D4>(plan, src, dst, work);
}

void Fir(const float* rtaps, int taps, const float* x, float* y, int n) {
  FirRun<F8, F1>(rtaps, taps, x, y, n);
}

void Abs(const double* src, double* dst, int n) {
  // Clears bit 63, the sign, and leaves the rest: -2.5 becomes 2.5 and -0.0 becomes 0.0, with no
  // comparison or branch.
  const __m256d mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(dst + i, _mm256_and_pd(mask, _mm256_loadu_pd(src + i)));
  }
  const __m128d m1 = _mm256_castpd256_pd128(mask);
  // Loads and stores one double at a time, so nothing past n is touched; for n = 6 this handles
  // elements 4 and 5.
  for (; i < n; ++i) {
    _mm_store_sd(dst + i, _mm_and_pd(m1, _mm_load_sd(src + i)));
  }
}

double Max(const double* src, int n) {
  // Reads src[0] unconditionally, so n must be at least 1.
  double m = src[0];
  int i = 0;
  if (n >= 4) {
    __m256d vm = _mm256_loadu_pd(src);
    for (i = 4; i + 4 <= n; i += 4) {
      vm = _mm256_max_pd(vm, _mm256_loadu_pd(src + i));
    }
    // Folds four lanes to two and then to one: 1, 7 | 3, 5 becomes 3, 7 and then 7.
    __m128d h = _mm_max_pd(_mm256_castpd256_pd128(vm), _mm256_extractf128_pd(vm, 1));
    m = _mm_cvtsd_f64(_mm_max_sd(h, _mm_unpackhi_pd(h, h)));
  }
  for (; i < n; ++i) {
    if (src[i] > m) {
      m = src[i];
    }
  }
  return m;
}

double Dot(const double* a, const double* b, int n) {
  // Eight running sums, one for each index modulo 8.
  __m256d v0 = _mm256_setzero_pd(), v1 = v0;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v0 = _mm256_add_pd(v0, _mm256_mul_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
    v1 = _mm256_add_pd(v1, _mm256_mul_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4)));
  }
  // This order of additions is part of the result: lane j of v0 and v1 first, then lanes 0 + 2 and
  // 1 + 3, then those two. Rounding makes any other grouping, or a fused multiply-add, differ in
  // the last bits from the other variants.
  __m256d s = _mm256_add_pd(v0, v1);
  __m128d t = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  double sum = _mm_cvtsd_f64(_mm_add_sd(t, _mm_unpackhi_pd(t, t)));
  // Leftover products are added one by one in index order; n = 10 leaves elements 8 and 9.
  for (; i < n; ++i) {
    sum = sum + a[i] * b[i];
  }
  return sum;
}

// The initialisers are positional and must follow the member order of Kernels.
const Kernels kAvx2 = {FftF, FftD, Fir, Abs, Max, Dot};

}  // namespace

const Kernels* Avx2Kernels() { return &kAvx2; }

}  // namespace ktdsp

#else

namespace ktdsp {
// The null makes DspCpuAvailable refuse this variant, so ActiveKernels does not get to dereference
// it.
const Kernels* Avx2Kernels() { return nullptr; }
}  // namespace ktdsp

#endif
