// The sound buffer's data path: upstream into the fetch buffer, the 16-bit
// scale, linear interpolation at the 16.16 step, and the split into the
// arrays the render voice reads. Every path produces samples on the 16-bit
// scale (full scale +-32768).
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>
#include <type_traits>

#include "dspcore.h"
#include "envlayer.h"
#include "mixkernels.h"
#include "q14lanes.h"
#include "soundbuffer.h"
#include "threedvoice.h"

namespace soundbuffer_fetch {

// Fold-down weights of the side and back-centre channels into the back pair
// of a six-channel voice.
constexpr float kSideWeight = 0.424f;
constexpr float kNearWeight = 0.369304f;
constexpr float kFarWeight = 0.20776f;
constexpr float kCentreWeight = 0.577064f;  // kNearWeight + kFarWeight

// The same weights in Q15 for the int16 paths.
constexpr LONG kSideQ15 = 13893;
constexpr LONG kNearQ15 = 12101;
constexpr LONG kFarQ15 = 6807;
constexpr LONG kCentreQ15 = 18908;  // kNearQ15 + kFarQ15

// A voice position: one source channel, or a weighted mix of up to three.
struct Position {
  UCHAR a, b, c;
  float wa, wb, wc;
  LONG qa, qb, qc;
  BOOLEAN mix;
};

constexpr Position Plain(UCHAR ch) { return {ch, 0, 0, 1.0f, 0.0f, 0.0f, 0, 0, 0, FALSE}; }
constexpr Position Mix(UCHAR a, float wa, LONG qa, UCHAR b, float wb, LONG qb, UCHAR c, float wc, LONG qc) {
  return {a, b, c, wa, wb, wc, qa, qb, qc, TRUE};
}

constexpr Position kQuad[8] = {Plain(0), Plain(1), Plain(2), Plain(3)};
constexpr Position kSix[8] = {Plain(0), Plain(1), Plain(4), Plain(5), Plain(2), Plain(3)};
constexpr Position kEight[8] = {Plain(0), Plain(1), Plain(6), Plain(7), Plain(2), Plain(3), Plain(4), Plain(5)};
constexpr Position kSeven[8] = {Plain(0), Plain(1), Plain(4), Plain(5), Plain(2), Plain(3), Plain(6), Plain(6)};
constexpr Position kEightOnSix[8] = {Plain(0),
                                     Plain(1),
                                     Mix(6, kSideWeight, kSideQ15, 4, kNearWeight, kNearQ15, 5, kFarWeight, kFarQ15),
                                     Mix(7, kSideWeight, kSideQ15, 5, kNearWeight, kNearQ15, 4, kFarWeight, kFarQ15),
                                     Plain(2),
                                     Plain(3)};
constexpr Position kSevenOnSix[8] = {
    Plain(0),
    Plain(1),
    Mix(4, kSideWeight, kSideQ15, 6, kCentreWeight, kCentreQ15, 0, 0.0f, 0),
    Mix(5, kSideWeight, kSideQ15, 6, kCentreWeight, kCentreQ15, 0, 0.0f, 0),
    Plain(2),
    Plain(3)};

// The positions of a source layout on a voice of `voiceChannels`; null for a
// layout without a path. Seven and eight channels fold down on any voice
// narrower than eight.
const Position* PositionsFor(ULONG channels, ULONG voiceChannels) {
  switch (channels) {
    case 4:
      return kQuad;
    case 6:
      return kSix;
    case 7:
      return voiceChannels >= 8 ? kSeven : kSevenOnSix;
    case 8:
      return voiceChannels >= 8 ? kEight : kEightOnSix;
    default:
      return nullptr;
  }
}

// 16-bit interpolation: a 32-bit integer division rounding toward zero.
inline float Lerp16(LONG s0, LONG s1, ULONG f) {
  return static_cast<float>((static_cast<LONG>(f) * s1 + static_cast<LONG>(0x10000 - f) * s0) / 65536);
}

// 8-bit: unsigned with offset 128, scaled by 256 before the division.
inline float Lerp8(LONG b0, LONG b1, ULONG f) {
  const LONG sum = static_cast<LONG>(f) * (b1 - 128) + static_cast<LONG>(0x10000 - f) * (b0 - 128);
  return static_cast<float>((sum * 256) / 65536);
}

// Wide samples are floats already.
inline float LerpFloat(float s0, float s1, ULONG f) {
  return (static_cast<float>(f) * s1 + static_cast<float>(65536 - f) * s0) * (1.0f / 65536.0f);
}

inline SHORT Load16(const UCHAR* p) {
  SHORT v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline float LoadFloat(const UCHAR* p) {
  float v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Walks the voice frames of one read: `emit` (output index, source frame,
// fraction) for each. At unity the frames are taken one for one.
template <class Emit>
inline VOID Walk(BOOLEAN unity, ULONG phase, ULONG step, ULONG frames, Emit emit) {
  if (unity) {
    for (ULONG i = 0; i < frames; ++i) emit(i, i, 0u);
    return;
  }
  for (ULONG i = 0; i < frames; ++i) {
    emit(i, phase >> 16, phase & 0xFFFF);
    phase += step;
  }
}

// One sample of source channel `ch` at (frame, fraction).
struct Sample16 {
  const UCHAR* data;
  ULONG frameBytes;
  float operator()(ULONG frame, ULONG f, ULONG ch) const {
    const UCHAR* p = data + static_cast<SIZE_T>(frame) * frameBytes + ch * 2;
    return f == 0 ? static_cast<float>(Load16(p)) : Lerp16(Load16(p), Load16(p + frameBytes), f);
  }
};

struct Sample8 {
  const UCHAR* data;
  ULONG frameBytes;
  float operator()(ULONG frame, ULONG f, ULONG ch) const {
    const UCHAR* p = data + static_cast<SIZE_T>(frame) * frameBytes + ch;
    return f == 0 ? static_cast<float>((static_cast<LONG>(p[0]) - 128) * 256) : Lerp8(p[0], p[frameBytes], f);
  }
};

struct SampleFloat {
  const UCHAR* data;
  ULONG frameBytes;
  float operator()(ULONG frame, ULONG f, ULONG ch) const {
    const UCHAR* p = data + static_cast<SIZE_T>(frame) * frameBytes + ch * 4;
    return f == 0 ? LoadFloat(p) : LerpFloat(LoadFloat(p), LoadFloat(p + frameBytes), f);
  }
};

template <class S>
VOID Mono(BOOLEAN unity, ULONG phase, ULONG step, ULONG frames, const S& s, float* out) {
  Walk(unity, phase, step, frames, [&](ULONG i, ULONG frame, ULONG f) { out[i] = s(frame, f, 0); });
}

// Without `left` and `right` (a 3D voice reads only the mean) the mean alone.
template <class S>
VOID Stereo(BOOLEAN unity, ULONG phase, ULONG step, ULONG frames, const S& s, float* mean, float* left, float* right) {
  if (left == nullptr || right == nullptr) {
    Walk(unity, phase, step, frames,
         [&](ULONG i, ULONG frame, ULONG f) { mean[i] = (s(frame, f, 0) + s(frame, f, 1)) * 0.5f; });
    return;
  }
  Walk(unity, phase, step, frames, [&](ULONG i, ULONG frame, ULONG f) {
    const float l = s(frame, f, 0);
    const float r = s(frame, f, 1);
    left[i] = l;
    right[i] = r;
    mean[i] = (l + r) * 0.5f;
  });
}

template <class S>
VOID Multi(BOOLEAN unity, ULONG phase, ULONG step, ULONG frames, const S& s, const Position* map, ULONG positions,
           PVOID* out) {
  float* dst[8] = {};
  for (ULONG p = 0; p < positions; ++p) dst[p] = static_cast<float*>(out[p]);
  Walk(unity, phase, step, frames, [&](ULONG i, ULONG frame, ULONG f) {
    for (ULONG p = 0; p < positions; ++p) {
      if (dst[p] == nullptr) continue;
      const Position& m = map[p];
      float v = s(frame, f, m.a);
      if (m.mix) {
        v = m.wa * v + m.wb * s(frame, f, m.b);
        if (m.wc != 0.0f) v += m.wc * s(frame, f, m.c);
      }
      dst[p][i] = v;
    }
  });
}

// --- The int16 paths of the MMX class ------------------------------------------------------

inline SHORT Saturate16(LONG v) { return static_cast<SHORT>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// 16-bit stereo and multichannel: (f * s1 + (0x10000 - f) * s0) >> 16, an
// arithmetic shift (so halves round toward minus infinity).
struct Int16Sample {
  const UCHAR* data;
  ULONG frameBytes;
  LONG operator()(ULONG frame, ULONG f, ULONG ch) const {
    const UCHAR* p = data + static_cast<SIZE_T>(frame) * frameBytes + ch * 2;
    const LONGLONG sum = static_cast<LONGLONG>(f) * Load16(p + frameBytes) +
                         static_cast<LONGLONG>(0x10000 - f) * Load16(p);
    return static_cast<LONG>(sum >> 16);
  }
};

// 8-bit: ((f * (b1 - 128) + (0x10000 - f) * (b0 - 128)) << 8) >> 16.
struct Int8Sample {
  const UCHAR* data;
  ULONG frameBytes;
  LONG operator()(ULONG frame, ULONG f, ULONG ch) const {
    const UCHAR* p = data + static_cast<SIZE_T>(frame) * frameBytes + ch;
    const LONGLONG sum = static_cast<LONGLONG>(f) * (static_cast<LONG>(p[frameBytes]) - 128) +
                         static_cast<LONGLONG>(0x10000 - f) * (static_cast<LONG>(p[0]) - 128);
    return static_cast<LONG>((sum * 256) >> 16);
  }
};

// Four frames of the stepped 16-bit stereo fetch: the two source frames
// each reads lie side by side (8 bytes), and the sum (f s1 + (0x10000 - f)
// s0) >> 16 of each sample comes out of 16-bit products. It equals s0 +
// ((f (s1 - s0)) >> 16), which lies within the 16-bit range, so its high
// word needs only the products' words: f s as a 32-bit product has the
// signed high word of f read as signed, plus s where f's top bit is set.
inline __m128i StepFour16(const UCHAR* data, ULONG p0, ULONG step, __m128i phases) {
  const ULONG p1 = p0 + step, p2 = p1 + step, p3 = p2 + step;
  auto pairAt = [&](ULONG p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + 4 * static_cast<SIZE_T>(p >> 16)));
  };
  // Frames (s0, s1) of four reads as 32-bit (left, right) words.
  const __m128i x01 = _mm_shuffle_epi32(_mm_unpacklo_epi64(pairAt(p0), pairAt(p1)), _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i x23 = _mm_shuffle_epi32(_mm_unpacklo_epi64(pairAt(p2), pairAt(p3)), _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i a = _mm_unpacklo_epi64(x01, x23);
  const __m128i b = _mm_unpackhi_epi64(x01, x23);
  // Each read's fraction in both 16-bit halves of its word.
  const __m128i f = _mm_and_si128(phases, _mm_set1_epi32(0xFFFF));
  const __m128i w = _mm_or_si128(f, _mm_slli_epi32(f, 16));
  const __m128i top = _mm_srai_epi16(w, 15);
  const __m128i hi = _mm_add_epi16(_mm_sub_epi16(_mm_mulhi_epi16(w, b), _mm_mulhi_epi16(w, a)),
                                   _mm_and_si128(_mm_sub_epi16(b, a), top));
  // The low words' difference borrows from the high one where f s0 > f s1
  // in its unsigned low word.
  const __m128i bias = _mm_set1_epi16(static_cast<SHORT>(0x8000));
  const __m128i borrow = _mm_cmpgt_epi16(_mm_xor_si128(_mm_mullo_epi16(w, a), bias),
                                         _mm_xor_si128(_mm_mullo_epi16(w, b), bias));
  return _mm_add_epi16(_mm_add_epi16(hi, a), borrow);
}

// The stepped 16-bit stereo fetch eight frames at a time; returns how many
// frames it wrote (the rest go one at a time).
template <bool kSplit>
inline ULONG StereoStepped16(ULONG phase, ULONG step, ULONG frames, const UCHAR* data, SHORT* mean, SHORT* left,
                             SHORT* right) {
  ULONG i = 0;
  __m128i phases = _mm_setr_epi32(static_cast<int>(phase), static_cast<int>(phase + step),
                                  static_cast<int>(phase + 2 * step), static_cast<int>(phase + 3 * step));
  const __m128i four = _mm_set1_epi32(static_cast<int>(4 * step));
  const __m128i ones = _mm_set1_epi16(1);
  for (; i + 8 <= frames; i += 8) {
    const __m128i first = StepFour16(data, phase, step, phases);
    phases = _mm_add_epi32(phases, four);
    phase += 4 * step;
    const __m128i second = StepFour16(data, phase, step, phases);
    phases = _mm_add_epi32(phases, four);
    phase += 4 * step;
    if constexpr (kSplit) {
      const __m128i l = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(first, 16), 16),
                                        _mm_srai_epi32(_mm_slli_epi32(second, 16), 16));
      const __m128i r = _mm_packs_epi32(_mm_srai_epi32(first, 16), _mm_srai_epi32(second, 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(left + i), l);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(right + i), r);
    }
    // (l + r) / 2 rounds toward zero: a negative odd sum takes one first.
    const __m128i sa = _mm_madd_epi16(first, ones);
    const __m128i sb = _mm_madd_epi16(second, ones);
    const __m128i m = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(sa, _mm_srli_epi32(sa, 31)), 1),
                                      _mm_srai_epi32(_mm_add_epi32(sb, _mm_srli_epi32(sb, 31)), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mean + i), m);
  }
  return i;
}

// StepFour16's interpolation on sixteen 16-bit lanes: each lane's first
// sample `a`, second sample `b` and fraction `w` (unsigned) give
// a + (w (b - a)) >> 16, the high words of the products less the borrow of
// their low ones.
__attribute__((target("avx2"))) inline __m256i InterpolateWords16Avx2(__m256i a, __m256i b, __m256i w) {
  const __m256i top = _mm256_srai_epi16(w, 15);
  const __m256i hi = _mm256_add_epi16(_mm256_sub_epi16(_mm256_mulhi_epi16(w, b), _mm256_mulhi_epi16(w, a)),
                                      _mm256_and_si256(_mm256_sub_epi16(b, a), top));
  const __m256i bias = _mm256_set1_epi16(static_cast<SHORT>(0x8000));
  const __m256i borrow = _mm256_cmpgt_epi16(_mm256_xor_si256(_mm256_mullo_epi16(w, a), bias),
                                            _mm256_xor_si256(_mm256_mullo_epi16(w, b), bias));
  return _mm256_add_epi16(_mm256_add_epi16(hi, a), borrow);
}

// Eight frames of the stepped fetch in AVX2, the arithmetic of StepFour16
// on twice the lanes. `phases` holds the reads of frames 0-3 in its low
// half and 8-11 in its high one (of the sixteen a step), the order in which
// the in-lane packs of two such halves put sixteen frames in sequence. Each
// gather takes four reads' frame pairs (8 bytes each): one for frames 0, 1,
// 8 and 9, one for 2, 3, 10 and 11.
__attribute__((target("avx2"))) inline __m256i StepEight16Avx2(const UCHAR* data, __m256i phases) {
  const __m256i index =
      _mm256_permutevar8x32_epi32(_mm256_srli_epi32(phases, 16), _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
  const long long* base = reinterpret_cast<const long long*>(data);
  const __m256i ga = _mm256_i32gather_epi64(base, _mm256_castsi256_si128(index), 4);
  const __m256i gb = _mm256_i32gather_epi64(base, _mm256_extracti128_si256(index, 1), 4);
  const __m256i xa = _mm256_shuffle_epi32(ga, _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i xb = _mm256_shuffle_epi32(gb, _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i a = _mm256_unpacklo_epi64(xa, xb);
  const __m256i b = _mm256_unpackhi_epi64(xa, xb);
  // Each read's fraction (its phase's low word) in both halves of its word.
  const __m256i w = _mm256_shuffle_epi8(
      phases, _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9,
                               12, 13, 12, 13));
  return InterpolateWords16Avx2(a, b, w);
}

// The stepped 16-bit stereo fetch sixteen frames at a time where the
// processor has AVX2; returns how many frames it wrote.
template <bool kSplit>
__attribute__((target("avx2"))) ULONG StereoStepped16Avx2(ULONG phase, ULONG step, ULONG frames, const UCHAR* data,
                                                         SHORT* mean, SHORT* left, SHORT* right) {
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11);
  __m256i first = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(phase)),
                                   _mm256_mullo_epi32(steps, _mm256_set1_epi32(static_cast<int>(step))));
  const __m256i four = _mm256_set1_epi32(static_cast<int>(4 * step));
  const __m256i sixteen = _mm256_set1_epi32(static_cast<int>(16 * step));
  const __m256i ones = _mm256_set1_epi16(1);
  ULONG i = 0;
  for (; i + 16 <= frames; i += 16) {
    const __m256i x = StepEight16Avx2(data, first);
    const __m256i y = StepEight16Avx2(data, _mm256_add_epi32(first, four));
    first = _mm256_add_epi32(first, sixteen);
    if constexpr (kSplit) {
      const __m256i l = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(x, 16), 16),
                                           _mm256_srai_epi32(_mm256_slli_epi32(y, 16), 16));
      const __m256i r = _mm256_packs_epi32(_mm256_srai_epi32(x, 16), _mm256_srai_epi32(y, 16));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(left + i), l);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(right + i), r);
    }
    // (l + r) / 2 rounds toward zero: a negative odd sum takes one first.
    const __m256i sx = _mm256_madd_epi16(x, ones);
    const __m256i sy = _mm256_madd_epi16(y, ones);
    const __m256i m = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(sx, _mm256_srli_epi32(sx, 31)), 1),
                                         _mm256_srai_epi32(_mm256_add_epi32(sy, _mm256_srli_epi32(sy, 31)), 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mean + i), m);
  }
  return i;
}

// Eight 16-bit stereo frames from `frame` on, each frame's halves XORed
// into its low word.
__attribute__((target("avx2"))) inline __m256i HalvesDiffer16Avx2(const UCHAR* p, SIZE_T frame) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * frame));
  return _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
}

// Whether frames `first` to `last` (16-bit stereo) each hold one sample
// twice, as a mono sound made stereo does. Each frame's halves differ in a
// low word of its XOR with itself shifted by a word; the frames go eight
// to a register, a first difference stops the look 32 frames later at
// most, and the last register ends at the last frame (over frames already
// looked at).
__attribute__((target("avx2"))) bool DuplicatedFrames16Avx2(const UCHAR* data, ULONG first, ULONG last) {
  const UCHAR* const p = data + 4 * static_cast<SIZE_T>(first);
  const SIZE_T n = static_cast<SIZE_T>(last - first) + 1;
  if (n < 8) {
    for (SIZE_T i = 0; i < n; ++i)
      if (Load16(p + 4 * i) != Load16(p + 4 * i + 2)) return false;
    return true;
  }
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  SIZE_T i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i acc = _mm256_or_si256(_mm256_or_si256(HalvesDiffer16Avx2(p, i), HalvesDiffer16Avx2(p, i + 8)),
                                        _mm256_or_si256(HalvesDiffer16Avx2(p, i + 16), HalvesDiffer16Avx2(p, i + 24)));
    if (!_mm256_testz_si256(acc, low)) return false;
  }
  __m256i acc = HalvesDiffer16Avx2(p, n - 8);
  for (; i + 8 <= n; i += 8) acc = _mm256_or_si256(acc, HalvesDiffer16Avx2(p, i));
  return _mm256_testz_si256(acc, low) != 0;
}

// The stepped fetch of 16-bit stereo frames whose two samples are equal:
// each channel interpolates to the same value, which is then their mean,
// so one channel is interpolated sixteen reads at a time. The read at
// frame k takes its word from byte 4k + 2 (the frame's right sample, the
// same as its left, then the next frame's left): one 32-bit gather serves
// eight reads. `p0` holds the even reads and `p1` the odd ones, so that a
// blend of the two's words puts sixteen reads in sequence. Returns how
// many frames it wrote.
__attribute__((target("avx2"))) ULONG DuplicatedStepped16Avx2(ULONG phase, ULONG step, ULONG frames,
                                                             const UCHAR* data, SHORT* mean) {
  const __m256i evens = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  __m256i p0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(phase)),
                                _mm256_mullo_epi32(evens, _mm256_set1_epi32(static_cast<int>(step))));
  const __m256i one = _mm256_set1_epi32(static_cast<int>(step));
  const __m256i sixteen = _mm256_set1_epi32(static_cast<int>(16 * step));
  const int* base = reinterpret_cast<const int*>(data + 2);
  ULONG i = 0;
  for (; i + 16 <= frames; i += 16) {
    const __m256i p1 = _mm256_add_epi32(p0, one);
    const __m256i g0 = _mm256_i32gather_epi32(base, _mm256_srli_epi32(p0, 16), 4);
    const __m256i g1 = _mm256_i32gather_epi32(base, _mm256_srli_epi32(p1, 16), 4);
    // The reads' first samples, second samples and fractions: an even
    // read's in the low word of its pair, an odd one's in the high word.
    const __m256i a = _mm256_blend_epi16(g0, _mm256_slli_epi32(g1, 16), 0xAA);
    const __m256i b = _mm256_blend_epi16(_mm256_srli_epi32(g0, 16), g1, 0xAA);
    const __m256i w = _mm256_blend_epi16(p0, _mm256_slli_epi32(p1, 16), 0xAA);
    p0 = _mm256_add_epi32(p0, sixteen);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mean + i), InterpolateWords16Avx2(a, b, w));
  }
  return i;
}

// The stepped AVX2 fetch of the mean alone: of frames that each hold one
// sample twice (a mono sound made stereo), one channel.
__attribute__((target("avx2"))) ULONG MeanStepped16Avx2(ULONG phase, ULONG step, ULONG frames, const UCHAR* data,
                                                       SHORT* mean) {
  const ULONG whole = frames & ~15u;
  if (whole != 0) {
    // The reads' frames and the frame after the last, where the phase
    // stays in 32 bits as the lanes keep it.
    const ULONGLONG end = static_cast<ULONGLONG>(phase) + static_cast<ULONGLONG>(whole - 1) * step;
    if (end <= 0xFFFFFFFFull && DuplicatedFrames16Avx2(data, phase >> 16, static_cast<ULONG>(end >> 16) + 1))
      return DuplicatedStepped16Avx2(phase, step, whole, data, mean);
  }
  return StereoStepped16Avx2<false>(phase, step, frames, data, mean, nullptr, nullptr);
}

template <bool kSplit, class S>
VOID StereoIntOf(BOOLEAN unity, ULONG phase, ULONG step, ULONG frames, const S& s, SHORT* mean, SHORT* left,
                 SHORT* right) {
  if constexpr (std::is_same_v<S, Int16Sample>) {
    // At unity the interpolation weighs the next frame by 0, which leaves
    // each sample as it is: a plain split of the pairs, which vectorises.
    if (unity && s.frameBytes == 4) {
      ULONG i = 0;
      for (; i + 8 <= frames; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data + 4 * static_cast<SIZE_T>(i)));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data + 4 * static_cast<SIZE_T>(i) + 16));
        const __m128i la = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
        const __m128i lb = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
        const __m128i ra = _mm_srai_epi32(a, 16);
        const __m128i rb = _mm_srai_epi32(b, 16);
        // (l + r) / 2 rounds toward zero: a negative odd sum takes one first.
        const __m128i sa = _mm_add_epi32(la, ra);
        const __m128i sb = _mm_add_epi32(lb, rb);
        const __m128i ma = _mm_srai_epi32(_mm_add_epi32(sa, _mm_srli_epi32(sa, 31)), 1);
        const __m128i mb = _mm_srai_epi32(_mm_add_epi32(sb, _mm_srli_epi32(sb, 31)), 1);
        if constexpr (kSplit) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(left + i), _mm_packs_epi32(la, lb));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(right + i), _mm_packs_epi32(ra, rb));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mean + i), _mm_packs_epi32(ma, mb));
      }
      for (; i < frames; ++i) {
        const LONG l = Load16(s.data + 4 * static_cast<SIZE_T>(i));
        const LONG r = Load16(s.data + 4 * static_cast<SIZE_T>(i) + 2);
        if constexpr (kSplit) {
          left[i] = static_cast<SHORT>(l);
          right[i] = static_cast<SHORT>(r);
        }
        mean[i] = static_cast<SHORT>((l + r) / 2);
      }
      return;
    }
    if (!unity && s.frameBytes == 4) {
      ULONG done = 0;
      auto advance = [&] {
        phase += done * step;
        mean += done;
        if constexpr (kSplit) left += done, right += done;
        frames -= done;
      };
      if (DspGetCpu() == DspCpuAvx2) {
        if constexpr (kSplit) {
          done = StereoStepped16Avx2<kSplit>(phase, step, frames, s.data, mean, left, right);
        } else {
          done = MeanStepped16Avx2(phase, step, frames, s.data, mean);
        }
        advance();
      }
      done = StereoStepped16<kSplit>(phase, step, frames, s.data, mean, left, right);
      advance();
    }
  }
  Walk(unity, phase, step, frames, [&](ULONG i, ULONG frame, ULONG f) {
    const LONG l = s(frame, f, 0);
    const LONG r = s(frame, f, 1);
    if constexpr (kSplit) {
      left[i] = static_cast<SHORT>(l);
      right[i] = static_cast<SHORT>(r);
    }
    mean[i] = static_cast<SHORT>((l + r) / 2);
  });
}

// Without `left` and `right` (a 3D voice reads only the mean) the mean alone.
template <class S>
VOID StereoInt(BOOLEAN unity, ULONG phase, ULONG step, ULONG frames, const S& s, SHORT* mean, SHORT* left,
               SHORT* right) {
  if (left == nullptr || right == nullptr) {
    StereoIntOf<false>(unity, phase, step, frames, s, mean, nullptr, nullptr);
  } else {
    StereoIntOf<true>(unity, phase, step, frames, s, mean, left, right);
  }
}

// At unity each sample is the fetched one (the next frame weighs 0), so the
// frames split into planes eight at a time: the channels of eight frames as
// eight-sample vectors by a transpose of their 16-bit lanes.
template <ULONG kChannels>
inline VOID SplitEight(const UCHAR* at, __m128i* ch) {
  auto load64 = [&](ULONG f) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + static_cast<SIZE_T>(f) * kChannels * 2));
  };
  if constexpr (kChannels == 8) {
    __m128i v[8];
    for (ULONG f = 0; f < 8; ++f) v[f] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * f));
    // Pairs of frames, then quads, then all eight, per channel.
    const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
    const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
    const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
    const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    ch[0] = _mm_unpacklo_epi64(b0, b4);
    ch[1] = _mm_unpackhi_epi64(b0, b4);
    ch[2] = _mm_unpacklo_epi64(b1, b5);
    ch[3] = _mm_unpackhi_epi64(b1, b5);
    ch[4] = _mm_unpacklo_epi64(b2, b6);
    ch[5] = _mm_unpackhi_epi64(b2, b6);
    ch[6] = _mm_unpacklo_epi64(b3, b7);
    ch[7] = _mm_unpackhi_epi64(b3, b7);
  } else {
    // The first four channels of each frame (64 bits).
    const __m128i a0 = _mm_unpacklo_epi16(load64(0), load64(1));
    const __m128i a2 = _mm_unpacklo_epi16(load64(2), load64(3));
    const __m128i a4 = _mm_unpacklo_epi16(load64(4), load64(5));
    const __m128i a6 = _mm_unpacklo_epi16(load64(6), load64(7));
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    ch[0] = _mm_unpacklo_epi64(b0, b4);
    ch[1] = _mm_unpackhi_epi64(b0, b4);
    ch[2] = _mm_unpacklo_epi64(b1, b5);
    ch[3] = _mm_unpackhi_epi64(b1, b5);
    if constexpr (kChannels == 6) {
      // The last two of each frame (32 bits).
      auto load32 = [&](ULONG f) {
        LONG word;
        std::memcpy(&word, at + static_cast<SIZE_T>(f) * kChannels * 2 + 8, sizeof(word));
        return _mm_cvtsi32_si128(word);
      };
      const __m128i z0 = _mm_unpacklo_epi16(load32(0), load32(1));
      const __m128i z1 = _mm_unpacklo_epi16(load32(2), load32(3));
      const __m128i z2 = _mm_unpacklo_epi16(load32(4), load32(5));
      const __m128i z3 = _mm_unpacklo_epi16(load32(6), load32(7));
      const __m128i w0 = _mm_unpacklo_epi32(z0, z1);
      const __m128i w1 = _mm_unpacklo_epi32(z2, z3);
      ch[4] = _mm_unpacklo_epi64(w0, w1);
      ch[5] = _mm_unpackhi_epi64(w0, w1);
    }
  }
}

// Saturate16((qa a + qb b + qc c) >> 15) per lane: the weighted sums are
// exact in 32 bits (the weights add up to less than 1.01 in Q15).
inline __m128i FoldQ15(const Position& m, const __m128i* ch) {
  const __m128i wab = _mm_set1_epi32(static_cast<LONG>((static_cast<ULONG>(m.qb) << 16) | (m.qa & 0xFFFF)));
  const __m128i wc = _mm_set1_epi32(m.qc & 0xFFFF);
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(ch[m.a], ch[m.b]), wab);
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(ch[m.a], ch[m.b]), wab);
  lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(ch[m.c], zero), wc));
  hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(ch[m.c], zero), wc));
  return _mm_packs_epi32(_mm_srai_epi32(lo, 15), _mm_srai_epi32(hi, 15));
}

// The whole runs of eight frames at unity; returns how many frames it wrote.
// Where every position takes one source channel of its own, each channel's
// vector goes straight to its plane.
template <ULONG kChannels>
ULONG SplitUnity(const UCHAR* data, ULONG frames, const Position* map, ULONG positions, SHORT* const* dst) {
  SHORT* byChannel[8] = {};
  BOOLEAN direct = TRUE;
  for (ULONG p = 0; p < positions && direct; ++p) {
    if (dst[p] == nullptr) continue;
    const Position& m = map[p];
    if (m.mix || m.a >= kChannels || byChannel[m.a] != nullptr) direct = FALSE;
    else byChannel[m.a] = dst[p];
  }
  ULONG i = 0;
  BOOLEAN every = direct;
  for (ULONG c = 0; c < kChannels; ++c) every = every && byChannel[c] != nullptr;
  if (every) {
    // Every channel has its plane: no test per store.
    for (; i + 8 <= frames; i += 8) {
      __m128i ch[8];
      SplitEight<kChannels>(data + static_cast<SIZE_T>(i) * kChannels * 2, ch);
      for (ULONG c = 0; c < kChannels; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(byChannel[c] + i), ch[c]);
    }
    return i;
  }
  if (direct) {
    for (; i + 8 <= frames; i += 8) {
      __m128i ch[8];
      SplitEight<kChannels>(data + static_cast<SIZE_T>(i) * kChannels * 2, ch);
      for (ULONG c = 0; c < kChannels; ++c) {
        if (byChannel[c] != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(byChannel[c] + i), ch[c]);
      }
    }
    return i;
  }
  for (; i + 8 <= frames; i += 8) {
    __m128i ch[8];
    SplitEight<kChannels>(data + static_cast<SIZE_T>(i) * kChannels * 2, ch);
    for (ULONG p = 0; p < positions; ++p) {
      if (dst[p] == nullptr) continue;
      const __m128i v = map[p].mix ? FoldQ15(map[p], ch) : ch[map[p].a];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[p] + i), v);
    }
  }
  return i;
}

// Channel c of each frame at unity mixed into planes[c] with gains[c] (a
// null plane skips the channel): 32-bit sums stored or added by add[c], or
// with kFloat stored as floats.
template <ULONG kChannels, bool kFloat, class Plane>
VOID MixUnityQ14(const UCHAR* data, ULONG frames, const SHORT* gains, Plane* const* planes, const BOOLEAN* add) {
  __m128i g[kChannels];
  for (ULONG c = 0; c < kChannels; ++c) g[c] = _mm_set1_epi16(gains[c]);
  ULONG i = 0;
  for (; i + 8 <= frames; i += 8) {
    __m128i ch[8];
    SplitEight<kChannels>(data + static_cast<SIZE_T>(i) * kChannels * 2, ch);
    for (ULONG c = 0; c < kChannels; ++c) {
      if (planes[c] == nullptr) continue;
      if constexpr (kFloat) {
        q14_lanes::MixQ14Float(ch[c], g[c], planes[c] + i);
      } else {
        q14_lanes::MixQ14(ch[c], g[c], planes[c] + i, add[c]);
      }
    }
  }
  for (; i < frames; ++i) {
    for (ULONG c = 0; c < kChannels; ++c) {
      if (planes[c] == nullptr) continue;
      const LONG v = (static_cast<LONG>(Load16(data + (static_cast<SIZE_T>(i) * kChannels + c) * 2)) * gains[c]) >> 14;
      if constexpr (kFloat) {
        planes[c][i] = static_cast<float>(v);
      } else {
        planes[c][i] = add[c] ? planes[c][i] + v : v;
      }
    }
  }
}

// One frame at a time: every phase, step and layout.
VOID MultiIntFrames(BOOLEAN unity, ULONG phase, ULONG step, ULONG frames, const Int16Sample& s,
                    const Position* map, ULONG positions, SHORT* const* dst) {
  Walk(unity, phase, step, frames, [&](ULONG i, ULONG frame, ULONG f) {
    for (ULONG p = 0; p < positions; ++p) {
      if (dst[p] == nullptr) continue;
      const Position& m = map[p];
      LONG v = s(frame, f, m.a);
      if (m.mix) {
        LONG sum = m.qa * v + m.qb * s(frame, f, m.b);
        if (m.qc != 0) sum += m.qc * s(frame, f, m.c);
        v = Saturate16(sum >> 15);
      }
      dst[p][i] = static_cast<SHORT>(v);
    }
  });
}

VOID MultiInt(BOOLEAN unity, ULONG phase, ULONG step, ULONG frames, const Int16Sample& s, const Position* map,
              ULONG positions, PVOID* out) {
  SHORT* dst[8] = {};
  for (ULONG p = 0; p < positions; ++p) dst[p] = static_cast<SHORT*>(out[p]);
  ULONG done = 0;
  if (unity) {
    if (s.frameBytes == 16) {
      done = SplitUnity<8>(s.data, frames, map, positions, dst);
    } else if (s.frameBytes == 12) {
      done = SplitUnity<6>(s.data, frames, map, positions, dst);
    } else if (s.frameBytes == 8) {
      done = SplitUnity<4>(s.data, frames, map, positions, dst);
    }
  }
  if (done == frames) return;
  // What is left after the runs of eight, or the whole read off unity.
  const Int16Sample rest{s.data + static_cast<SIZE_T>(done) * s.frameBytes, s.frameBytes};
  SHORT* tail[8] = {};
  for (ULONG p = 0; p < positions; ++p) tail[p] = dst[p] == nullptr ? nullptr : dst[p] + done;
  MultiIntFrames(unity, phase, step, frames - done, rest, map, positions, tail);
}

}  // namespace soundbuffer_fetch

// --- The common fetch step -------------------------------------------------------------------

namespace {
// The MMX mono 8-bit fetch looks 8 frames ahead, every other fetch 4.
constexpr ULONG kMaxLookAhead = 8;
}  // namespace

ULONG CSoundBuffer::VoicePositions() const { return m_VoiceFormat.nChannels < 8 ? m_VoiceFormat.nChannels : 8; }

VOID CSoundBuffer::Fill(ULONG frames, ULONG lookAhead) {
  const ULONG need = ((m_Phase + m_Step * frames) >> 16) + lookAhead;
  if (m_HeldFrames >= need) return;
  const ULONG frameBytes = FetchFrameBytes();
  UCHAR* at = m_pFetch + static_cast<SIZE_T>(m_HeldFrames) * frameBytes;
  const ULONG count = need - m_HeldFrames;
  m_pUpstream->Read(at, count);
  m_HeldFrames = need;
  const ULONG bits = m_BufferFormat.wBitsPerSample;
  if (bits <= 16) return;
  // Wide samples become floats on the 16-bit scale where they landed.
  const ULONG samples = count * m_BufferFormat.nChannels;
  if (bits == 24) {
    // Packed three bytes apart, widened to four: last to first, so that no
    // sample is overwritten before it is read.
    for (ULONG k = samples; k-- > 0;) {
      ULONG word;
      std::memcpy(&word, at + static_cast<SIZE_T>(k) * 3, sizeof(word));
      const float v = static_cast<float>(static_cast<LONG>(word << 8)) * (1.0f / 65536.0f);
      std::memcpy(at + static_cast<SIZE_T>(k) * 4, &v, sizeof(v));
    }
  } else if (bits == 32) {
    for (ULONG k = 0; k < samples; ++k) {
      LONG word;
      std::memcpy(&word, at + static_cast<SIZE_T>(k) * 4, sizeof(word));
      const float v = static_cast<float>(word) * (1.0f / 65536.0f);
      std::memcpy(at + static_cast<SIZE_T>(k) * 4, &v, sizeof(v));
    }
  }
}

VOID CSoundBuffer::Consume(ULONG frames) {
  ULONG consumed = frames;
  if (!IsUnity()) {
    const ULONG end = m_Phase + m_Step * frames;
    consumed = end >> 16;
    m_Phase = end & 0xFFFF;
  }
  if (consumed > m_HeldFrames) consumed = m_HeldFrames;
  const ULONG frameBytes = FetchFrameBytes();
  const ULONG left = m_HeldFrames - consumed;
  if (left != 0) {
    std::memmove(m_pFetch, m_pFetch + static_cast<SIZE_T>(consumed) * frameBytes,
                 static_cast<SIZE_T>(left) * frameBytes);
  }
  m_HeldFrames = left;
}

ULONG CSoundBuffer::PieceFrames() const {
  // need = ((phase + step * n) >> 16) + the look-ahead (at most 8) must stay
  // within the capacity.
  if (m_FetchFrames <= kMaxLookAhead || m_Step == 0) return m_FetchFrames > kMaxLookAhead ? 0xFFFFFFFFu : 0;
  // At unity the quotient below is the room in whole frames.
  if (IsUnity()) return m_FetchFrames - kMaxLookAhead;
  const ULONGLONG room = (static_cast<ULONGLONG>(m_FetchFrames - kMaxLookAhead) << 16) + 0xFFFF - m_Phase;
  const ULONGLONG n = room / m_Step;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(n);
}

// --- Dispatch ---------------------------------------------------------------------------------

VOID CSoundBuffer::ReadVoice(PVOID buffer, ULONG frames) {
  m_ReadLength = frames;
  UpdateStep();
  const ULONG channels = m_BufferFormat.nChannels;
  const ULONG bits = m_BufferFormat.wBitsPerSample;
  if (buffer == nullptr || m_pFetch == nullptr || m_pUpstream == nullptr || channels == 2) return;
  const BOOLEAN mono = channels == 1;
  if (!mono && soundbuffer_fetch::PositionsFor(channels, VoicePositions()) == nullptr) return;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return;
  if (!mono && bits == 8) return;  // no 8-bit multichannel path
  const ULONG sampleBytes = m_VoiceFormat.wBitsPerSample / 8;
  PVOID positions[8] = {};
  if (!mono) std::memcpy(positions, buffer, VoicePositions() * sizeof(PVOID));
  // A read longer than the fetch buffer was sized for goes in pieces.
  for (ULONG done = 0; done < frames;) {
    ULONG piece = PieceFrames();
    if (piece == 0) break;
    if (piece > frames - done) piece = frames - done;
    if (mono) {
      PVOID out = static_cast<PUCHAR>(buffer) + static_cast<SIZE_T>(done) * sampleBytes;
      if (bits == 8) {
        ReadMono8(out, piece);
      } else if (bits == 16) {
        ReadMono16(out, piece);
      } else {
        ReadHighResMono(static_cast<float*>(out), piece);
      }
    } else {
      PVOID at[8] = {};
      for (ULONG p = 0; p < 8; ++p) {
        if (positions[p] != nullptr)
          at[p] = static_cast<PUCHAR>(positions[p]) + static_cast<SIZE_T>(done) * sampleBytes;
      }
      if (bits == 16) {
        ReadMulti16(at, piece);
      } else {
        ReadHighResMulti(at, piece);
      }
    }
    done += piece;
  }
  Feed3dVoice(buffer, frames);
}

// Without `left` and `right` (a 3D voice mixes only the mean) the mean alone.
VOID CSoundBuffer::ReadVoiceChannels(float* mean, float* left, float* right, ULONG frames) {
  m_ReadLength = frames;
  UpdateStep();
  const ULONG bits = m_BufferFormat.wBitsPerSample;
  const BOOLEAN split = left != nullptr && right != nullptr;
  if (mean == nullptr || (!split && (left != nullptr || right != nullptr)) || m_pFetch == nullptr ||
      m_pUpstream == nullptr || m_BufferFormat.nChannels != 2) {
    return;
  }
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return;
  const ULONG sampleBytes = m_VoiceFormat.wBitsPerSample / 8;
  for (ULONG done = 0; done < frames;) {
    ULONG piece = PieceFrames();
    if (piece == 0) break;
    if (piece > frames - done) piece = frames - done;
    const SIZE_T offset = static_cast<SIZE_T>(done) * sampleBytes;
    PVOID m = reinterpret_cast<PUCHAR>(mean) + offset;
    PVOID l = split ? reinterpret_cast<PUCHAR>(left) + offset : nullptr;
    PVOID r = split ? reinterpret_cast<PUCHAR>(right) + offset : nullptr;
    if (bits == 8) {
      ReadStereo8(m, l, r, piece);
    } else if (bits == 16) {
      ReadStereo16(m, l, r, piece);
    } else {
      ReadHighResStereo(static_cast<float*>(m), static_cast<float*>(l), static_cast<float*>(r), piece);
    }
    done += piece;
  }
  Feed3dVoice(mean, frames);
}

BOOLEAN CSoundBuffer::CanMixStereo16() {
  UpdateStep();
  // Without a reverb send nothing reads the mean, and at unity the split
  // channels are the fetched samples themselves.
  return IsUnity() && m_p3dVoice == nullptr && m_BufferFormat.nChannels == 2 &&
                 m_BufferFormat.wBitsPerSample == 16 && m_VoiceFormat.wBitsPerSample == 16 && m_pFetch != nullptr &&
                 m_pUpstream != nullptr && m_FetchFrames > kMaxLookAhead && FetchesInt16()
             ? TRUE
             : FALSE;
}

// Fill and Consume as they go at unity, where a piece needs its own frames
// and the look-ahead held, and what is left over moves to the front a frame
// (four bytes) at a time: forward, as the source lies behind its place.
template <class Mix>
VOID CSoundBuffer::MixStereoPieces(ULONG frames, Mix mix) {
  m_ReadLength = frames;
  constexpr ULONG kFrameBytes = 4;
  constexpr ULONG kLookAhead = 4;
  const ULONG most = m_FetchFrames - kMaxLookAhead;
  for (ULONG done = 0; done < frames;) {
    const ULONG piece = most < frames - done ? most : frames - done;
    const ULONG need = piece + kLookAhead;
    if (m_HeldFrames < need) {
      m_pUpstream->Read(m_pFetch + static_cast<SIZE_T>(m_HeldFrames) * kFrameBytes, need - m_HeldFrames);
      m_HeldFrames = need;
    }
    mix(reinterpret_cast<const SHORT*>(m_pFetch), piece, done);
    const ULONG kept = m_HeldFrames - piece;
    const UCHAR* from = m_pFetch + static_cast<SIZE_T>(piece) * kFrameBytes;
    for (ULONG k = 0; k < kept; ++k) {
      ULONG frame;
      std::memcpy(&frame, from + static_cast<SIZE_T>(k) * kFrameBytes, kFrameBytes);
      std::memcpy(m_pFetch + static_cast<SIZE_T>(k) * kFrameBytes, &frame, kFrameBytes);
    }
    m_HeldFrames = kept;
    done += piece;
  }
}

VOID CSoundBuffer::MixStereo16(MixStereoKernel kernel, SHORT gainLeft, SHORT gainRight, LONG* left, LONG* right,
                               ULONG frames, BOOLEAN add) {
  MixStereoPieces(frames, [&](const SHORT* fetched, ULONG piece, ULONG done) {
    kernel(gainLeft, gainRight, fetched, piece, left + done, right + done, add);
  });
}

VOID CSoundBuffer::MixStereo16Float(MixStereoFloatKernel kernel, SHORT gainLeft, SHORT gainRight, float* left,
                                    float* right, ULONG frames) {
  MixStereoPieces(frames, [&](const SHORT* fetched, ULONG piece, ULONG done) {
    kernel(gainLeft, gainRight, fetched, piece, left + done, right + done);
  });
}

BOOLEAN CSoundBuffer::CanMixMulti16() {
  UpdateStep();
  // Each source channel on a position of its own: quad and 5.1 on a voice
  // of their width, 7.1 on one of eight.
  const ULONG channels = m_BufferFormat.nChannels;
  return (channels == 4 || channels == 6 || channels == 8) && VoicePositions() == channels && IsUnity() &&
                 m_p3dVoice == nullptr && m_BufferFormat.wBitsPerSample == 16 && m_VoiceFormat.wBitsPerSample == 16 &&
                 m_pFetch != nullptr && m_pUpstream != nullptr && m_FetchFrames > kMaxLookAhead && FetchesInt16()
             ? TRUE
             : FALSE;
}

// The pieces, fills and consumptions of ReadVoice, with the mix in place of
// the split into the voice's input buffers.
template <class Mix>
VOID CSoundBuffer::MixMultiPieces(ULONG frames, Mix mix) {
  m_ReadLength = frames;
  for (ULONG done = 0; done < frames;) {
    ULONG piece = PieceFrames();
    if (piece == 0) break;
    if (piece > frames - done) piece = frames - done;
    Fill(piece);
    mix(piece, done);
    Consume(piece);
    done += piece;
  }
}

namespace {

// By source channel: the plane, gain and add of the position it lands on;
// false without a layout for the buffer.
template <class Plane>
bool ChannelOrder(ULONG channels, ULONG positions, const SHORT* gains, Plane* const* planes, const BOOLEAN* add,
                  SHORT* gain, Plane** plane, BOOLEAN* adds) {
  const soundbuffer_fetch::Position* map = soundbuffer_fetch::PositionsFor(channels, positions);
  if (map == nullptr) return false;
  for (ULONG p = 0; p < channels; ++p) {
    const ULONG c = map[p].a;
    gain[c] = gains[p];
    plane[c] = planes[p];
    adds[c] = add != nullptr ? add[p] : FALSE;
  }
  return true;
}

template <bool kFloat, class Plane>
VOID MixUnityPiece(ULONG channels, const UCHAR* fetched, ULONG piece, ULONG done, const SHORT* gain,
                   Plane* const* plane, const BOOLEAN* adds) {
  Plane* at[8] = {};
  for (ULONG c = 0; c < channels; ++c) at[c] = plane[c] == nullptr ? nullptr : plane[c] + done;
  if (channels == 8) {
    soundbuffer_fetch::MixUnityQ14<8, kFloat>(fetched, piece, gain, at, adds);
  } else if (channels == 6) {
    soundbuffer_fetch::MixUnityQ14<6, kFloat>(fetched, piece, gain, at, adds);
  } else {
    soundbuffer_fetch::MixUnityQ14<4, kFloat>(fetched, piece, gain, at, adds);
  }
}

}  // namespace

VOID CSoundBuffer::MixMulti16(const SHORT* gains, LONG* const* planes, const BOOLEAN* add, ULONG frames) {
  m_ReadLength = frames;
  const ULONG channels = m_BufferFormat.nChannels;
  SHORT gain[8] = {};
  LONG* plane[8] = {};
  BOOLEAN adds[8] = {};
  if (!ChannelOrder(channels, VoicePositions(), gains, planes, add, gain, plane, adds)) return;
  MixMultiPieces(frames, [&](ULONG piece, ULONG done) {
    MixUnityPiece<false>(channels, m_pFetch, piece, done, gain, plane, adds);
  });
}

VOID CSoundBuffer::MixMulti16Float(const SHORT* gains, float* const* planes, ULONG frames) {
  m_ReadLength = frames;
  const ULONG channels = m_BufferFormat.nChannels;
  SHORT gain[8] = {};
  float* plane[8] = {};
  BOOLEAN adds[8] = {};
  if (!ChannelOrder(channels, VoicePositions(), gains, planes, static_cast<const BOOLEAN*>(nullptr), gain, plane,
                    adds)) {
    return;
  }
  MixMultiPieces(frames, [&](ULONG piece, ULONG done) {
    MixUnityPiece<true>(channels, m_pFetch, piece, done, gain, plane, adds);
  });
}

// --- The reverb send's feed ----------------------------------------------------------------------

namespace {

// The scratch holds one block of the send.
constexpr ULONG kFeedFrames = 128;

SHORT TruncateToShort(float v) {
  if (!(v > -32768.0f)) return v != v ? 0 : -32768;
  if (v >= 32767.0f) return 32767;
  return static_cast<SHORT>(v);
}

}  // namespace

VOID CSoundBuffer::Feed3dVoice(PVOID first, ULONG frames) {
  if (m_p3dVoice == nullptr || first == nullptr) return;
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  if (m_pEnvSource != nullptr && layer->UpdateSource != nullptr) layer->UpdateSource(m_pEnvSource);
  Feed3d(first, frames);
}

VOID CSoundBuffer::MixPositions(const float* const* positions, float* out, ULONG frames) const {
  // Positions 0-4 (the low-frequency one left out) and the two back ones of
  // the 7- and 8-channel layouts.
  static constexpr ULONG kMix4[] = {0, 1, 2, 3};
  static constexpr ULONG kMix6[] = {0, 1, 2, 3, 4};
  static constexpr ULONG kMix7[] = {0, 1, 2, 3, 4, 6};
  static constexpr ULONG kMix8[] = {0, 1, 2, 3, 4, 6, 7};
  const ULONG* mix = nullptr;
  ULONG count = 0;
  float scale = 0.25f;
  switch (m_BufferFormat.nChannels) {
    case 4: mix = kMix4; count = 4; scale = 0.5f; break;
    case 6: mix = kMix6; count = 5; break;
    case 7: mix = kMix7; count = 6; break;
    case 8: mix = kMix8; count = 7; break;
    default: break;
  }
  for (ULONG i = 0; i < frames; ++i) out[i] = 0.0f;
  for (ULONG k = 0; k < count; ++k) {
    const float* p = positions[mix[k]];
    if (p == nullptr) continue;
    for (ULONG i = 0; i < frames; ++i) out[i] += p[i];
  }
  for (ULONG i = 0; i < frames; ++i) out[i] *= scale;
}

VOID CSoundBufferFloat::Feed3d(PVOID first, ULONG frames) {
  if (m_BufferFormat.nChannels <= 2) {
    m_p3dVoice->Process(first, first, frames);
    return;
  }
  if (m_p3dScratch == nullptr) return;
  const ULONG n = frames < kFeedFrames ? frames : kFeedFrames;
  float* scratch = static_cast<float*>(m_p3dScratch);
  MixPositions(static_cast<const float* const*>(first), scratch, n);
  m_p3dVoice->Process(scratch, scratch, n);
}

VOID CSoundBufferMmx::Feed3d(PVOID first, ULONG frames) {
  // The int16 send takes 8- and 16-bit sources as the class fetched them
  // (int16), and wide ones, fetched as floats, truncated toward zero.
  const BOOLEAN shorts = m_VoiceFormat.wBitsPerSample == 16;
  if (shorts && m_BufferFormat.nChannels <= 2) {
    m_p3dVoice->Process(first, first, frames);
    return;
  }
  if (m_p3dScratch == nullptr) return;
  const ULONG n = frames < kFeedFrames ? frames : kFeedFrames;
  float mixed[kFeedFrames];
  const float* from = static_cast<const float*>(first);
  if (m_BufferFormat.nChannels > 2) {
    if (shorts) {
      // The int16 positions by the voice's channel count, summed in 32 bits
      // and halved (quartered for eight channels): the integer send keeps
      // its own scale, twice the float mix's for four to seven positions.
      static constexpr ULONG kSum2[] = {0, 1};
      static constexpr ULONG kSum4[] = {0, 1, 2, 3};
      static constexpr ULONG kSum6[] = {0, 1, 2, 3, 4};
      static constexpr ULONG kSum8[] = {0, 1, 2, 3, 4, 6, 7};
      const ULONG* sum = nullptr;
      ULONG count = 0;
      LONG shift = 1;
      switch (m_VoiceFormat.nChannels) {
        case 2: sum = kSum2; count = 2; break;
        case 4: sum = kSum4; count = 4; break;
        case 6: sum = kSum6; count = 5; break;
        case 8: sum = kSum8; count = 7; shift = 2; break;
        default: break;
      }
      const SHORT* const* narrow = static_cast<const SHORT* const*>(first);
      SHORT* scratch = static_cast<SHORT*>(m_p3dScratch);
      for (ULONG i = 0; i < n; ++i) {
        LONG total = 0;
        for (ULONG k = 0; k < count; ++k) {
          if (narrow[sum[k]] != nullptr) total += narrow[sum[k]][i];
        }
        total >>= shift;
        scratch[i] = static_cast<SHORT>(total > 32767 ? 32767 : (total < -32768 ? -32768 : total));
      }
      m_p3dVoice->Process(scratch, scratch, n);
      return;
    } else {
      MixPositions(static_cast<const float* const*>(first), mixed, n);
    }
    from = mixed;
  }
  SHORT* scratch = static_cast<SHORT*>(m_p3dScratch);
  for (ULONG i = 0; i < n; ++i) scratch[i] = TruncateToShort(from[i]);
  m_p3dVoice->Process(scratch, scratch, n);
}

// --- The wide-sample fetches, shared by both classes ----------------------------------------------

VOID CSoundBuffer::ReadHighResMono(float* out, ULONG frames) {
  Fill(frames);
  soundbuffer_fetch::Mono(IsUnity(), m_Phase, m_Step, frames,
                          soundbuffer_fetch::SampleFloat{m_pFetch, FetchFrameBytes()}, out);
  Consume(frames);
}

VOID CSoundBuffer::ReadHighResStereo(float* mean, float* left, float* right, ULONG frames) {
  Fill(frames);
  soundbuffer_fetch::Stereo(IsUnity(), m_Phase, m_Step, frames,
                            soundbuffer_fetch::SampleFloat{m_pFetch, FetchFrameBytes()}, mean, left, right);
  Consume(frames);
}

VOID CSoundBuffer::ReadHighResMulti(PVOID* positions, ULONG frames) {
  const soundbuffer_fetch::Position* map = soundbuffer_fetch::PositionsFor(m_BufferFormat.nChannels, VoicePositions());
  if (map == nullptr) return;
  Fill(frames);
  soundbuffer_fetch::Multi(IsUnity(), m_Phase, m_Step, frames,
                           soundbuffer_fetch::SampleFloat{m_pFetch, FetchFrameBytes()}, map, VoicePositions(),
                           positions);
  Consume(frames);
}

// --- The x87 class ------------------------------------------------------------------------------

VOID CSoundBufferFloat::ReadMono8(PVOID out, ULONG frames) {
  Fill(frames);
  soundbuffer_fetch::Mono(IsUnity(), m_Phase, m_Step, frames, soundbuffer_fetch::Sample8{m_pFetch, FetchFrameBytes()},
                          static_cast<float*>(out));
  Consume(frames);
}

VOID CSoundBufferFloat::ReadMono16(PVOID out, ULONG frames) {
  Fill(frames);
  soundbuffer_fetch::Mono(IsUnity(), m_Phase, m_Step, frames, soundbuffer_fetch::Sample16{m_pFetch, FetchFrameBytes()},
                          static_cast<float*>(out));
  Consume(frames);
}

VOID CSoundBufferFloat::ReadStereo8(PVOID mean, PVOID left, PVOID right, ULONG frames) {
  Fill(frames);
  soundbuffer_fetch::Stereo(IsUnity(), m_Phase, m_Step, frames, soundbuffer_fetch::Sample8{m_pFetch, FetchFrameBytes()},
                            static_cast<float*>(mean), static_cast<float*>(left), static_cast<float*>(right));
  Consume(frames);
}

VOID CSoundBufferFloat::ReadStereo16(PVOID mean, PVOID left, PVOID right, ULONG frames) {
  Fill(frames);
  soundbuffer_fetch::Stereo(IsUnity(), m_Phase, m_Step, frames,
                            soundbuffer_fetch::Sample16{m_pFetch, FetchFrameBytes()}, static_cast<float*>(mean),
                            static_cast<float*>(left), static_cast<float*>(right));
  Consume(frames);
}

VOID CSoundBufferFloat::ReadMulti16(PVOID* positions, ULONG frames) {
  const soundbuffer_fetch::Position* map = soundbuffer_fetch::PositionsFor(m_BufferFormat.nChannels, VoicePositions());
  if (map == nullptr) return;
  Fill(frames);
  soundbuffer_fetch::Multi(IsUnity(), m_Phase, m_Step, frames, soundbuffer_fetch::Sample16{m_pFetch, FetchFrameBytes()},
                           map, VoicePositions(), positions);
  Consume(frames);
}

ULONG CSoundBufferFloat::Prepare3d() {
  // The reverb send's mono mix of a multichannel buffer: 128 floats.
  if (m_BufferFormat.nChannels > 2 && m_p3dScratch == nullptr) {
    m_p3dScratch = AlignedNew(512);
    if (m_p3dScratch == nullptr) return 0;
    std::memset(m_p3dScratch, 0, 512);
  }
  return 1;
}

ULONG CSoundBufferMmx::Prepare3d() {
  // 128 int16 for multichannel and wide buffers.
  if ((m_BufferFormat.nChannels > 2 || m_BufferFormat.wBitsPerSample > 16) && m_p3dScratch == nullptr) {
    m_p3dScratch = AlignedNew(256);
    if (m_p3dScratch == nullptr) return 0;
    std::memset(m_p3dScratch, 0, 256);
  }
  return 1;
}

// --- The MMX class ------------------------------------------------------------------------------

VOID CSoundBufferMmx::ReadMono16(PVOID out, ULONG frames) {
  SHORT* dst = static_cast<SHORT*>(out);
  // At unity with nothing held, upstream writes the voice's samples itself.
  if (IsUnity() && m_HeldFrames == 0) {
    m_pUpstream->Read(dst, frames);
    return;
  }
  Fill(frames);
  const SHORT* src = reinterpret_cast<const SHORT*>(m_pFetch);
  if (IsUnity()) {
    std::memcpy(dst, src, static_cast<SIZE_T>(frames) * sizeof(SHORT));
  } else if (m_Phase == 0 && m_Step == 0x20000) {
    for (ULONG i = 0; i < frames; ++i) dst[i] = src[2 * i];
  } else {
    FetchMonoQ15Mmx(src, m_Phase, m_Step, frames, dst);
  }
  Consume(frames);
}

VOID CSoundBufferMmx::ReadMono8(PVOID out, ULONG frames) {
  SHORT* dst = static_cast<SHORT*>(out);
  Fill(frames, 8);
  if (IsUnity()) {
    for (ULONG i = 0; i < frames; ++i) dst[i] = static_cast<SHORT>((static_cast<LONG>(m_pFetch[i]) - 128) * 256);
  } else {
    FetchMono8Q15Mmx(m_pFetch, m_Phase, m_Step, frames, dst);
  }
  Consume(frames);
}

VOID CSoundBufferMmx::ReadStereo8(PVOID mean, PVOID left, PVOID right, ULONG frames) {
  Fill(frames);
  soundbuffer_fetch::StereoInt(IsUnity(), m_Phase, m_Step, frames,
                               soundbuffer_fetch::Int8Sample{m_pFetch, FetchFrameBytes()}, static_cast<SHORT*>(mean),
                               static_cast<SHORT*>(left), static_cast<SHORT*>(right));
  Consume(frames);
}

VOID CSoundBufferMmx::ReadStereo16(PVOID mean, PVOID left, PVOID right, ULONG frames) {
  Fill(frames);
  soundbuffer_fetch::StereoInt(IsUnity(), m_Phase, m_Step, frames,
                               soundbuffer_fetch::Int16Sample{m_pFetch, FetchFrameBytes()},
                               static_cast<SHORT*>(mean), static_cast<SHORT*>(left), static_cast<SHORT*>(right));
  Consume(frames);
}

VOID CSoundBufferMmx::ReadMulti16(PVOID* positions, ULONG frames) {
  const soundbuffer_fetch::Position* map = soundbuffer_fetch::PositionsFor(m_BufferFormat.nChannels, VoicePositions());
  if (map == nullptr) return;
  Fill(frames);
  soundbuffer_fetch::MultiInt(IsUnity(), m_Phase, m_Step, frames,
                              soundbuffer_fetch::Int16Sample{m_pFetch, FetchFrameBytes()}, map, VoicePositions(),
                              positions);
  Consume(frames);
}
