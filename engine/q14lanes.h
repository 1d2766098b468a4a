// Eight lanes of the integer engine's Q14 mixes in SSE2, shared by the mix
// kernels and the sound buffer's unity mixes: each 32-bit product of a
// 16-bit sample and gain is exact, built from its low and high halves, so
// the sums are those of the plain and MMX forms.
#pragma once

#include <emmintrin.h>

#include "wdm.h"

namespace q14_lanes {

// d[k] (=|+=) (s[k] * g[k]) >> shift for eight samples.
template <bool kAdd>
inline VOID MixShifted(__m128i s, __m128i g, __m128i shift, LONG* d) {
  const __m128i pl = _mm_mullo_epi16(s, g);
  const __m128i ph = _mm_mulhi_epi16(s, g);
  __m128i lo = _mm_sra_epi32(_mm_unpacklo_epi16(pl, ph), shift);
  __m128i hi = _mm_sra_epi32(_mm_unpackhi_epi16(pl, ph), shift);
  __m128i* at = reinterpret_cast<__m128i*>(d);
  if (kAdd) {
    lo = _mm_add_epi32(lo, _mm_loadu_si128(at));
    hi = _mm_add_epi32(hi, _mm_loadu_si128(at + 1));
  }
  _mm_storeu_si128(at, lo);
  _mm_storeu_si128(at + 1, hi);
}

// d[k] (=|+=) (s[k] * g[k]) >> 14.
inline VOID MixQ14(__m128i s, __m128i g, LONG* d, BOOLEAN add) {
  const __m128i q14 = _mm_cvtsi32_si128(14);
  if (add) {
    MixShifted<true>(s, g, q14, d);
  } else {
    MixShifted<false>(s, g, q14, d);
  }
}

// The same eight sums stored as floats, each converted as the bus stage
// converts its sums (round to nearest, each word on its own).
inline VOID MixQ14Float(__m128i s, __m128i g, float* d) {
  const __m128i pl = _mm_mullo_epi16(s, g);
  const __m128i ph = _mm_mulhi_epi16(s, g);
  _mm_storeu_ps(d, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(pl, ph), 14)));
  _mm_storeu_ps(d + 4, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(pl, ph), 14)));
}

inline __m128i Load8(const SHORT* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }

}  // namespace q14_lanes
