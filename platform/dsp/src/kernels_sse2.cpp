// SSE2 kernels: four floats or two doubles per vector.
#include "kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include "kerneltemplates.h"

namespace ktdsp {
namespace {

// The vector type the float FFT and the FIR's main loops run on. Lanes stay in memory order
// (kPermuted is false), so the first pass uses the plain twiddle table, and results do not depend
// on any lane fix-up.
struct F4 {
  using Scalar = float;
  static constexpr int kWidth = 4;
  static constexpr bool kPermuted = false;
  __m128 v;

  friend F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
  friend F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
  friend F4 operator*(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
  static F4 Load(const float* p) { return {_mm_loadu_ps(p)}; }
  // Faults unless p is a multiple of 16 bytes. The FFT passes read twiddles and split work buffers
  // through it, so those must be aligned; src and dst go through unaligned access.
  static F4 LoadAligned(const float* p) { return {_mm_load_ps(p)}; }
  static F4 Broadcast(const float* p) { return {_mm_set1_ps(*p)}; }
  static F4 Set(float x) { return {_mm_set1_ps(x)}; }
  void Store(float* p) const { _mm_storeu_ps(p, v); }
  static void LoadInterleaved(const float* p, F4& re, F4& im) {
    __m128 z0 = _mm_loadu_ps(p), z1 = _mm_loadu_ps(p + 4);
    // With z0 = r0 i0 r1 i1 and z1 = r2 i2 r3 i3, elements 0 and 2 of each give r0 r1 r2 r3;
    // elements 1 and 3 give the imaginary parts.
    re.v = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(2, 0, 2, 0));
    im.v = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(3, 1, 3, 1));
  }
  static void StoreInterleaved(float* p, F4 re, F4 im) {
    _mm_storeu_ps(p, _mm_unpacklo_ps(re.v, im.v));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re.v, im.v));
  }
  static void Transpose(F4* r) { _MM_TRANSPOSE4_PS(r[0].v, r[1].v, r[2].v, r[3].v); }
};

struct D2 {
  using Scalar = double;
  static constexpr int kWidth = 2;
  static constexpr bool kPermuted = false;
  __m128d v;

  friend D2 operator+(D2 a, D2 b) { return {_mm_add_pd(a.v, b.v)}; }
  friend D2 operator-(D2 a, D2 b) { return {_mm_sub_pd(a.v, b.v)}; }
  friend D2 operator*(D2 a, D2 b) { return {_mm_mul_pd(a.v, b.v)}; }
  static D2 Load(const double* p) { return {_mm_loadu_pd(p)}; }
  static D2 LoadAligned(const double* p) { return {_mm_load_pd(p)}; }
  static D2 Broadcast(const double* p) { return {_mm_set1_pd(*p)}; }
  static D2 Set(double x) { return {_mm_set1_pd(x)}; }
  void Store(double* p) const { _mm_storeu_pd(p, v); }
  static void LoadInterleaved(const double* p, D2& re, D2& im) {
    __m128d z0 = _mm_loadu_pd(p), z1 = _mm_loadu_pd(p + 2);
    re.v = _mm_unpacklo_pd(z0, z1);
    im.v = _mm_unpackhi_pd(z0, z1);
  }
  static void StoreInterleaved(double* p, D2 re, D2 im) {
    _mm_storeu_pd(p, _mm_unpacklo_pd(re.v, im.v));
    _mm_storeu_pd(p + 2, _mm_unpackhi_pd(re.v, im.v));
  }
  static void Transpose(D2* r) {
    // Row 0 is overwritten before the second unpack needs it, hence the copy. Rows {1, 2} and {3,
    // 4} become {1, 3} and {2, 4}.
    __m128d a = r[0].v;
    r[0].v = _mm_unpacklo_pd(a, r[1].v);
    r[1].v = _mm_unpackhi_pd(a, r[1].v);
  }
};

// One float lane for the FIR's last outputs.
struct F1 {
  float v;
  friend F1 operator+(F1 a, F1 b) { return {a.v + b.v}; }
  friend F1 operator*(F1 a, F1 b) { return {a.v * b.v}; }
  static F1 Load(const float* p) { return {*p}; }
  static F1 Broadcast(const float* p) { return {*p}; }
  static F1 Set(float x) { return {x}; }
  void Store(float* p) const { *p = v; }
};

// Returns false with dst untouched when n / 8 is below four lanes: n = 16 gives 2 and is refused
// here, while FftD's two lanes accept it.
bool FftF(const FftPlan<float>& plan, const float* src, float* dst, float* work) {
  return FftRun<F4>(plan, src, dst, work);
}

bool FftD(const FftPlan<double>& plan, const double* src, double* dst, double* work) {
  return FftRun<D2>(plan, src, dst, work);
}

// For n = 23, one block of 16 outputs, one vector of 4, then 3 single lanes. Output i reads x[i]
// to x[i + taps - 1], so x must hold n + taps - 1 values.
void Fir(const float* rtaps, int taps, const float* x, float* y, int n) {
  FirRun<F4, F1>(rtaps, taps, x, y, n);
}

void Abs(const double* src, double* dst, int n) {
  // All bits but the sign, so -0.0 becomes 0.0 and NaNs stay NaNs.
  const __m128d mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
  int i = 0;
  for (; i + 2 <= n; i += 2) {
    _mm_storeu_pd(dst + i, _mm_and_pd(mask, _mm_loadu_pd(src + i)));
  }
  for (; i < n; ++i) {
    // Loads and stores a single double, so an odd length never touches memory past the end.
    _mm_store_sd(dst + i, _mm_and_pd(mask, _mm_load_sd(src + i)));
  }
}

// Needs n >= 1, as src[0] is read unconditionally. For n = 5 the vector covers elements 0 to 3 and
// the scalar loop takes the last.
double Max(const double* src, int n) {
  double m = src[0];
  int i = 0;
  if (n >= 2) {
    __m128d vm = _mm_loadu_pd(src);
    for (i = 2; i + 2 <= n; i += 2) {
      vm = _mm_max_pd(vm, _mm_loadu_pd(src + i));
    }
    __m128d hi = _mm_unpackhi_pd(vm, vm);
    m = _mm_cvtsd_f64(_mm_max_sd(vm, hi));
  }
  for (; i < n; ++i) {
    if (src[i] > m) {
      m = src[i];
    }
  }
  return m;
}

double Dot(const double* a, const double* b, int n) {
  // r0 holds partial sums 0 and 1, r1 holds 2 and 3, r2 holds 4 and 5, r3 holds 6 and 7.
  __m128d r0 = _mm_setzero_pd(), r1 = r0, r2 = r0, r3 = r0;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    r0 = _mm_add_pd(r0, _mm_mul_pd(_mm_loadu_pd(a + i), _mm_loadu_pd(b + i)));
    r1 = _mm_add_pd(r1, _mm_mul_pd(_mm_loadu_pd(a + i + 2), _mm_loadu_pd(b + i + 2)));
    r2 = _mm_add_pd(r2, _mm_mul_pd(_mm_loadu_pd(a + i + 4), _mm_loadu_pd(b + i + 4)));
    r3 = _mm_add_pd(r3, _mm_mul_pd(_mm_loadu_pd(a + i + 6), _mm_loadu_pd(b + i + 6)));
  }
  // Lane 0 becomes (0+4) + (2+6) and lane 1 (1+5) + (3+7), the plain kernel's fold. Floating-point
  // addition is not associative, so regrouping could change the last bits.
  __m128d t = _mm_add_pd(_mm_add_pd(r0, r2), _mm_add_pd(r1, r3));
  double sum = _mm_cvtsd_f64(_mm_add_sd(t, _mm_unpackhi_pd(t, t)));
  for (; i < n; ++i) {
    sum = sum + a[i] * b[i];
  }
  return sum;
}

const Kernels kSse2 = {FftF, FftD, Fir, Abs, Max, Dot};

}  // namespace

const Kernels* Sse2Kernels() { return &kSse2; }

}  // namespace ktdsp

#else

namespace ktdsp {
// Built without SSE2, the variant reports itself absent by null, so callers must test the pointer.
const Kernels* Sse2Kernels() { return nullptr; }
}  // namespace ktdsp

#endif
