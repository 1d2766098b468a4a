#include "sendgainkernels.h"

#include <emmintrin.h>
#include <immintrin.h>

#include "threedvoice.h"

// Why the vector forms give the plain sums:
// - The faded gain's numerator q (count - i) or q i is below 2^31 in
//   magnitude (count below 2^16), so a double holds it exactly, and the
//   double quotient, rounded once, cannot cross an integer: a quotient that
//   is not one lies at least 1/count from the nearest (at least 2^-16),
//   far beyond the rounding's 2^-37 at |q| <= 2^15. Truncating it is the
//   integer division's rounding toward zero.
// - g and x both fit 16 bits, so g x fits 31 and the 32-bit product and
//   arithmetic shift are the 64-bit ones.
namespace {

// The plain sums of samples `from` .. `count` - 1 of a block of `count`: the
// whole block, or what a vector pass leaves.
VOID SendGainFrom(ULONG kind, SHORT q, LONG shift, const SHORT* x, ULONG from, ULONG count, LONG* y, BOOLEAN add) {
  const LONGLONG q64 = q;
  for (ULONG i = from; i < count; ++i) {
    LONGLONG g = q64;
    if (kind == k3dGainFadeOut) g = (q64 * static_cast<LONGLONG>(count - i)) / static_cast<LONGLONG>(count);
    if (kind == k3dGainFadeIn) g = (q64 * static_cast<LONGLONG>(i)) / static_cast<LONGLONG>(count);
    const LONG v = static_cast<LONG>((g * x[i]) >> shift);
    y[i] = add ? y[i] + v : v;
  }
}

bool VectorFits(LONG shift, ULONG count) { return shift >= 0 && shift < 32 && count < 0x10000; }

// A fade's numerator of sample 0 and its change a sample: q count falling
// by q (k3dGainFadeOut), or 0 rising by q (k3dGainFadeIn).
struct Fade {
  LONG start, step;
};
Fade FadeOf(ULONG kind, SHORT q, ULONG count) {
  return kind == k3dGainFadeOut ? Fade{LONG(q) * LONG(count), -LONG(q)} : Fade{0, LONG(q)};
}

// Four gains trunc(n / count) of four exact numerators.
__attribute__((target("sse2"))) inline __m128i Quotients4(__m128i numerators, __m128d divisor) {
  const __m128d low = _mm_div_pd(_mm_cvtepi32_pd(numerators), divisor);
  const __m128d high = _mm_div_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(numerators, 0xEE)), divisor);
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(low), _mm_cvttpd_epi32(high));
}

// (g x) >> shift of four 16-bit gains (in 32-bit lanes) and four samples.
__attribute__((target("sse2"))) inline __m128i Scaled4(__m128i gains, const SHORT* x, __m128i shift) {
  // Each lane's pair (x, 0) by (g, 0): the one product x g.
  const __m128i samples = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)), _mm_setzero_si128());
  const __m128i low16 = _mm_and_si128(gains, _mm_set1_epi32(0xFFFF));
  return _mm_sra_epi32(_mm_madd_epi16(samples, low16), shift);
}

__attribute__((target("sse2"))) inline VOID Store4(LONG* y, __m128i v, BOOLEAN add) {
  auto* at = reinterpret_cast<__m128i*>(y);
  _mm_storeu_si128(at, add ? _mm_add_epi32(_mm_loadu_si128(at), v) : v);
}

__attribute__((target("avx2"))) inline __m256i Quotients8(__m256i numerators, __m256d divisor) {
  const __m256d low = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(numerators)), divisor);
  const __m256d high = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(numerators, 1)), divisor);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm256_cvttpd_epi32(low)), _mm256_cvttpd_epi32(high), 1);
}

// The numerators of samples 0 .. 7 of a fade.
__attribute__((target("avx2"))) inline __m256i Numerators8(Fade f) {
  return _mm256_add_epi32(_mm256_set1_epi32(f.start),
                          _mm256_mullo_epi32(_mm256_set1_epi32(f.step), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

__attribute__((target("avx2"))) inline __m256i Samples8(const SHORT* x) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
}

// (g x) >> shift of eight gains and eight samples, both in 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i Scaled8(__m256i gains, __m256i samples, __m128i shift) {
  return _mm256_sra_epi32(_mm256_mullo_epi32(gains, samples), shift);
}

__attribute__((target("avx2"))) inline VOID Store8(LONG* y, __m256i v, BOOLEAN add) {
  auto* at = reinterpret_cast<__m256i*>(y);
  _mm256_storeu_si256(at, add ? _mm256_add_epi32(_mm256_loadu_si256(at), v) : v);
}

}  // namespace

VOID SendGainPlain(ULONG kind, SHORT q, LONG shift, const SHORT* x, ULONG count, LONG* y, BOOLEAN add) {
  SendGainFrom(kind, q, shift, x, 0, count, y, add);
}

__attribute__((target("sse2"))) VOID SendGainSse2(ULONG kind, SHORT q, LONG shift, const SHORT* x, ULONG count,
                                                  LONG* y, BOOLEAN add) {
  if (!VectorFits(shift, count)) {
    SendGainFrom(kind, q, shift, x, 0, count, y, add);
    return;
  }
  const __m128i s = _mm_cvtsi32_si128(shift);
  ULONG i = 0;
  if (kind == k3dGainFadeOut || kind == k3dGainFadeIn) {
    // The numerators of samples i .. i + 3, stepped by 4 q a pass.
    const Fade f = FadeOf(kind, q, count);
    __m128i numerators = _mm_setr_epi32(f.start, f.start + f.step, f.start + 2 * f.step, f.start + 3 * f.step);
    const __m128i advance = _mm_set1_epi32(4 * f.step);
    const __m128d divisor = _mm_set1_pd(static_cast<double>(count));
    for (; i + 4 <= count; i += 4) {
      Store4(y + i, Scaled4(Quotients4(numerators, divisor), x + i, s), add);
      numerators = _mm_add_epi32(numerators, advance);
    }
  } else {
    const __m128i gains = _mm_set1_epi32(q);
    for (; i + 4 <= count; i += 4) Store4(y + i, Scaled4(gains, x + i, s), add);
  }
  SendGainFrom(kind, q, shift, x, i, count, y, add);
}

__attribute__((target("avx2"))) VOID SendGainAvx2(ULONG kind, SHORT q, LONG shift, const SHORT* x, ULONG count,
                                                  LONG* y, BOOLEAN add) {
  if (!VectorFits(shift, count)) {
    SendGainFrom(kind, q, shift, x, 0, count, y, add);
    return;
  }
  const __m128i s = _mm_cvtsi32_si128(shift);
  ULONG i = 0;
  if (kind == k3dGainFadeOut || kind == k3dGainFadeIn) {
    const Fade f = FadeOf(kind, q, count);
    __m256i numerators = Numerators8(f);
    const __m256i advance = _mm256_set1_epi32(8 * f.step);
    const __m256d divisor = _mm256_set1_pd(static_cast<double>(count));
    for (; i + 8 <= count; i += 8) {
      Store8(y + i, Scaled8(Quotients8(numerators, divisor), Samples8(x + i), s), add);
      numerators = _mm256_add_epi32(numerators, advance);
    }
  } else {
    const __m256i gains = _mm256_set1_epi32(q);
    for (; i + 8 <= count; i += 8) Store8(y + i, Scaled8(gains, Samples8(x + i), s), add);
  }
  SendGainFrom(kind, q, shift, x, i, count, y, add);
}

namespace {

template <bool kFade>
__attribute__((target("avx2"))) ULONG SendGainPairSteps(ULONG kind, const SHORT q[2], const LONG shift[2],
                                                        const SHORT* x, ULONG count, LONG* y0, LONG* y1, bool add0,
                                                        bool add1) {
  const __m128i s0 = _mm_cvtsi32_si128(shift[0]), s1 = _mm_cvtsi32_si128(shift[1]);
  const Fade f0 = FadeOf(kind, q[0], count), f1 = FadeOf(kind, q[1], count);
  __m256i n0 = Numerators8(f0), n1 = Numerators8(f1);
  const __m256i a0 = _mm256_set1_epi32(8 * f0.step), a1 = _mm256_set1_epi32(8 * f1.step);
  const __m256i g0 = _mm256_set1_epi32(q[0]), g1 = _mm256_set1_epi32(q[1]);
  const __m256d divisor = _mm256_set1_pd(static_cast<double>(count));
  ULONG i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i samples = Samples8(x + i);
    Store8(y0 + i, Scaled8(kFade ? Quotients8(n0, divisor) : g0, samples, s0), add0);
    Store8(y1 + i, Scaled8(kFade ? Quotients8(n1, divisor) : g1, samples, s1), add1);
    if (kFade) {
      n0 = _mm256_add_epi32(n0, a0);
      n1 = _mm256_add_epi32(n1, a1);
    }
  }
  return i;
}

}  // namespace

VOID SendGainPairAvx2(ULONG kind, const SHORT q[2], const LONG shift[2], const SHORT* x, ULONG count, LONG* const y[2],
                      const BOOLEAN add[2]) {
  if (!VectorFits(shift[0], count) || !VectorFits(shift[1], count)) {
    for (ULONG c = 0; c < 2; ++c) SendGainAvx2(kind, q[c], shift[c], x, count, y[c], add[c]);
    return;
  }
  const bool fade = kind == k3dGainFadeOut || kind == k3dGainFadeIn;
  const ULONG done = fade ? SendGainPairSteps<true>(kind, q, shift, x, count, y[0], y[1], add[0], add[1])
                          : SendGainPairSteps<false>(kind, q, shift, x, count, y[0], y[1], add[0], add[1]);
  for (ULONG c = 0; c < 2; ++c) SendGainFrom(kind, q[c], shift[c], x, done, count, y[c], add[c]);
}
