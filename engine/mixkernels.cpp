/*
 * Inner loops for software mixing. One group resamples 8-bit or 16-bit mono input to 16-bit output
 * by linear interpolation; the other scales 16-bit samples by a fixed-point gain into 32-bit
 * integer or float buffers, with constant, ramped or per-channel gains. The vector loops handle
 * whole groups of samples and leave the remainder to scalar code, which picks up at the pointers,
 * phase or gain they reached. Where there is an add flag, it chooses between summing into the
 * destination and overwriting it. Integer sums are not saturated, so the caller must leave
 * headroom in the 32-bit buffers.
 */
#include "mixkernels.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <mmintrin.h>

#include <cstring>

#include "q14lanes.h"

namespace mix_kernels {

inline SHORT Saturate16(LONG v) { return static_cast<SHORT>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// (byte - 128) << 8, the 8-bit sample on the 16-bit scale.
inline SHORT Widen8(UCHAR b) { return static_cast<SHORT>((static_cast<LONG>(b) - 128) * 256); }

// Load16 and Load8 give the fetch templates one way to read a sample on the 16-bit scale, so the
// interpolation is written once for both formats.
struct Load16 {
  const SHORT* s;
  SHORT operator()(ULONG i) const { return s[i]; }
};
struct Load8 {
  const UCHAR* s;
  SHORT operator()(ULONG i) const { return Widen8(s[i]); }
};

template <class L>
inline SHORT Q15Sample(const L& load, ULONG p) {
  // The phase is 16.16 fixed point: the high half picks the sample, the low half is the position
  // between it and the next. A 32-bit phase therefore reaches index 65535 at most. The sample at
  // index + 1 is read even when the fraction is 0, so the source needs one readable sample past
  // the last index.
  const ULONG index = p >> 16;
  // Dropping one bit of the fraction keeps both weights within a positive 16-bit value, which the
  // MMX form needs. Phase 0x18000 gives index 1, w1 = 16384 and w0 = 16383; samples 1000 and 2000
  // then give 49151000 >> 15 = 1499.
  const LONG w1 = static_cast<LONG>((p & 0xFFFF) >> 1);
  // The weights add up to 0x7FFF, not 0x8000, so a fraction of 0 still scales slightly: 1000 comes
  // out as 999.
  const LONG w0 = 0x7FFF - w1;
  return Saturate16((load(index) * w0 + load(index + 1) * w1) >> 15);
}

template <class L>
VOID FetchPlain(const L& load, ULONG phase, ULONG step, ULONG frames, SHORT* out) {
  // The phase is a by-value copy, so the caller has to advance its own by frames * step for the
  // next block.
  for (ULONG i = 0; i < frames; ++i) {
    out[i] = Q15Sample(load, phase);
    phase += step;
  }
}

// Four running phases; two multiply-adds of (s0, s1) x (w0, w1) pairs give
// the four 32-bit sums.
template <class L>
__attribute__((target("mmx"))) VOID FetchMmx(const L& load, ULONG phase, ULONG step, ULONG frames, SHORT* out) {
  ULONG i = 0;
  for (; i + 4 <= frames; i += 4) {
    SHORT s[8], w[8];
    for (ULONG k = 0; k < 4; ++k) {
      // Each phase is computed from the group's start, and unsigned wrap-around makes it equal to
      // the one repeated addition would reach.
      const ULONG p = phase + k * step;
      const ULONG index = p >> 16;
      // Samples and weights sit in matching pairs, because the multiply-add sums neighbouring
      // products: slots 0 and 1 make the first output, 2 and 3 the second.
      s[2 * k] = load(index);
      s[2 * k + 1] = load(index + 1);
      w[2 * k + 1] = static_cast<SHORT>((p & 0xFFFF) >> 1);
      w[2 * k] = static_cast<SHORT>(0x7FFF - w[2 * k + 1]);
    }
    const __m64 lo = _mm_madd_pi16(_mm_set_pi16(s[3], s[2], s[1], s[0]), _mm_set_pi16(w[3], w[2], w[1], w[0]));
    const __m64 hi = _mm_madd_pi16(_mm_set_pi16(s[7], s[6], s[5], s[4]), _mm_set_pi16(w[7], w[6], w[5], w[4]));
    // Packing with signed saturation takes the place of Saturate16, so the results match
    // FetchPlain.
    const __m64 packed = _mm_packs_pi32(_mm_srai_pi32(lo, 15), _mm_srai_pi32(hi, 15));
    std::memcpy(out + i, &packed, sizeof(packed));
    phase += 4 * step;
  }
  // MMX registers overlap the x87 stack. Without this, later x87 floating-point code would find
  // its registers marked as in use.
  _mm_empty();
  // The phase has already moved past the finished groups, so the remaining zero to three frames
  // carry on from it.
  FetchPlain(load, phase, step, frames - i, out + i);
}

// The shift rounds towards minus infinity, not towards zero: sample 3 at gain 8192 and shift 14
// gives 1, while sample -3 gives -2. The vector loops shift arithmetically too, so switching
// between them and the scalar tail makes no step in the signal.
inline LONG ProductQ(SHORT s, SHORT gain, int shift) { return (static_cast<LONG>(s) * gain) >> shift; }

// When overwriting, the old value is not used, so the destination may be uninitialised.
inline VOID Put(LONG* d, LONG v, BOOLEAN add) { *d = add ? *d + v : v; }

__attribute__((target("mmx"))) inline __m64 Load4(const SHORT* s) {
  __m64 v;
  // The copy allows a source without 8-byte alignment.
  std::memcpy(&v, s, sizeof(v));
  return v;
}

template <bool kAdd>
VOID MixShiftedRun(SHORT gain, int shift, const SHORT* s, ULONG n, LONG* d) {
  const __m128i g = _mm_set1_epi16(gain);
  // The shift is known only at run time, 14 or 15 depending on the caller, so it is passed as a
  // vector count instead of an immediate.
  const __m128i count = _mm_cvtsi32_si128(shift);
  ULONG k = 0;
  for (; k + 8 <= n; k += 8) q14_lanes::MixShifted<kAdd>(q14_lanes::Load8(s + k), g, count, d + k);
  // Finishes the last zero to seven samples with the same product and shift.
  for (; k < n; ++k) Put(d + k, ProductQ(s[k], gain, shift), kAdd);
}

// Chooses the template instance once, which keeps the add test out of the loop.
VOID MixShiftedMmx(SHORT gain, int shift, const SHORT* s, ULONG n, LONG* d, BOOLEAN add) {
  if (add) {
    MixShiftedRun<true>(gain, shift, s, n, d);
  } else {
    MixShiftedRun<false>(gain, shift, s, n, d);
  }
}

// The first eight gains of a ramp, each a saturating step from the last.
// A chain of saturating steps of one sign stops at the bound it reaches
// and stays there, so gain k is start + k * increment saturated once: the
// multiply-adds of (k, 1) by (increment, start) pack to it.
inline __m128i RampLanes(SHORT increment, SHORT start) {
  // Each 32-bit lane holds the increment in its low half and the start in its high half. The
  // USHORT casts stop a negative increment from spreading its sign bits into the start.
  const __m128i pair = _mm_set1_epi32(static_cast<LONG>((static_cast<ULONG>(static_cast<USHORT>(start)) << 16) |
                                                        static_cast<USHORT>(increment)));
  const __m128i lo = _mm_madd_epi16(_mm_setr_epi16(0, 1, 1, 1, 2, 1, 3, 1), pair);
  const __m128i hi = _mm_madd_epi16(_mm_setr_epi16(4, 1, 5, 1, 6, 1, 7, 1), pair);
  // The 32-bit sums are exact, and this pack is the single saturation. Start 10000 with increment
  // 8000 gives 10000, 18000, 26000, then 32767 for the remaining lanes.
  return _mm_packs_epi32(lo, hi);
}

// The product is shifted down as an integer before conversion, so the floats are whole numbers on
// the 16-bit sample scale, as in the vector loops.
inline float FloatQ14(SHORT s, SHORT gain) { return static_cast<float>(ProductQ(s, gain, 14)); }

// Multiply-add lanes of (gain, 0) take the first sample of each stereo pair,
// (0, gain) the second: the other product is 0, so each 32-bit sum is the one
// exact product.
inline LONG FirstLane(SHORT gain) { return static_cast<LONG>(static_cast<USHORT>(gain)); }
// The USHORT cast in both helpers removes sign extension, which would otherwise fill the lane that
// must stay 0. A gain of -1 becomes 0x0000FFFF here above and 0xFFFF0000 in this one.
inline LONG SecondLane(SHORT gain) { return static_cast<LONG>(static_cast<ULONG>(static_cast<USHORT>(gain)) << 16); }

template <bool kAdd>
VOID MixStereoTail(SHORT gl, SHORT gr, const SHORT* f, ULONG k, ULONG n, LONG* l, LONG* r) {
  // Starting at k = 0 this is the complete scalar mix; the vector loops call it for the frames
  // they leave over.
  for (; k < n; ++k) {
    Put(l + k, ProductQ(f[2 * k], gl, 14), kAdd);
    Put(r + k, ProductQ(f[2 * k + 1], gr, 14), kAdd);
  }
}

// Sums aligned to 16 bytes let the addition read them in place.
template <bool kAdd, bool kAligned>
__attribute__((target("sse2"))) inline __m128i Sum4Sse2(__m128i products, const LONG* d) {
  const __m128i v = _mm_srai_epi32(products, 14);
  // Overwriting returns before the destination is touched, so the alignment choice matters only
  // when adding.
  if (!kAdd) return v;
  const __m128i* at = reinterpret_cast<const __m128i*>(d);
  // The aligned load faults on an address that is not a multiple of 16, so kAligned may be true
  // only if the caller has checked both planes.
  return _mm_add_epi32(v, kAligned ? _mm_load_si128(at) : _mm_loadu_si128(at));
}

// Pointers walk the arrays: an index would be widened for every address.
template <bool kAdd, bool kAligned>
__attribute__((target("sse2"))) VOID MixStereoSse2(SHORT gl, SHORT gr, const SHORT* f, ULONG n, LONG* l, LONG* r) {
  const __m128i ml = _mm_set1_epi32(FirstLane(gl));
  const __m128i mr = _mm_set1_epi32(SecondLane(gr));
  // A frame is two samples, hence the factor 2. With n = 19 the loop covers 16 frames and leaves
  // 3. The rounding also lets the loop stop on pointer equality, since f lands exactly on end.
  const SHORT* const end = f + 2 * static_cast<SIZE_T>(n & ~7u);
  for (; f != end; f += 16, l += 8, r += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 8));
    // The four sums are read before anything is stored. The two planes must therefore not overlap
    // when adding, or the right plane's store would discard what was added for the left.
    const __m128i la = Sum4Sse2<kAdd, kAligned>(_mm_madd_epi16(a, ml), l);
    const __m128i lb = Sum4Sse2<kAdd, kAligned>(_mm_madd_epi16(b, ml), l + 4);
    const __m128i ra = Sum4Sse2<kAdd, kAligned>(_mm_madd_epi16(a, mr), r);
    const __m128i rb = Sum4Sse2<kAdd, kAligned>(_mm_madd_epi16(b, mr), r + 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l), la);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l + 4), lb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r), ra);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + 4), rb);
  }
  // f, l and r already point past the finished groups, so the tail counts from 0.
  MixStereoTail<kAdd>(gl, gr, f, 0, n & 7u, l, r);
}

__attribute__((target("sse2"))) VOID MixStereoFloatSse2(SHORT gl, SHORT gr, const SHORT* f, ULONG n, float* l,
                                                       float* r) {
  // Same lane layout as the integer version, but the planes are overwritten with converted values
  // and there is no adding form.
  const __m128i ml = _mm_set1_epi32(FirstLane(gl));
  const __m128i mr = _mm_set1_epi32(SecondLane(gr));
  auto sum = [](__m128i products) { return _mm_cvtepi32_ps(_mm_srai_epi32(products, 14)); };
  const SHORT* const end = f + 2 * static_cast<SIZE_T>(n & ~7u);
  for (; f != end; f += 16, l += 8, r += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 8));
    _mm_storeu_ps(l, sum(_mm_madd_epi16(a, ml)));
    _mm_storeu_ps(l + 4, sum(_mm_madd_epi16(b, ml)));
    _mm_storeu_ps(r, sum(_mm_madd_epi16(a, mr)));
    _mm_storeu_ps(r + 4, sum(_mm_madd_epi16(b, mr)));
  }
  for (ULONG k = 0; k < (n & 7u); ++k) {
    l[k] = FloatQ14(f[2 * k], gl);
    r[k] = FloatQ14(f[2 * k + 1], gr);
  }
}

template <bool kAdd>
__attribute__((target("mmx"))) inline __m64 Sum2Mmx(__m64 products, const LONG* d) {
  // Two 32-bit sums fit an MMX register, so each vector of two stereo frames yields two outputs
  // for one channel.
  const __m64 v = _mm_srai_pi32(products, 14);
  if (!kAdd) return v;
  __m64 old;
  std::memcpy(&old, d, sizeof(old));
  return _mm_add_pi32(v, old);
}

template <bool kAdd>
__attribute__((target("mmx"))) VOID MixStereoMmx(SHORT gl, SHORT gr, const SHORT* f, ULONG n, LONG* l, LONG* r) {
  const __m64 ml = _mm_set1_pi32(FirstLane(gl));
  const __m64 mr = _mm_set1_pi32(SecondLane(gr));
  // Four frames a pass, read as two registers of two frames each.
  const SHORT* const end = f + 2 * static_cast<SIZE_T>(n & ~3u);
  for (; f != end; f += 8, l += 4, r += 4) {
    const __m64 a = Load4(f);
    const __m64 b = Load4(f + 4);
    const __m64 la = Sum2Mmx<kAdd>(_mm_madd_pi16(a, ml), l);
    const __m64 lb = Sum2Mmx<kAdd>(_mm_madd_pi16(b, ml), l + 2);
    const __m64 ra = Sum2Mmx<kAdd>(_mm_madd_pi16(a, mr), r);
    const __m64 rb = Sum2Mmx<kAdd>(_mm_madd_pi16(b, mr), r + 2);
    std::memcpy(l, &la, sizeof(la));
    std::memcpy(l + 2, &lb, sizeof(lb));
    std::memcpy(r, &ra, sizeof(ra));
    std::memcpy(r + 2, &rb, sizeof(rb));
  }
  // Leaves MMX state once the last register result is stored, so x87 code can run afterwards.
  _mm_empty();
  MixStereoTail<kAdd>(gl, gr, f, 0, n & 3u, l, r);
}

}  // namespace mix_kernels


// The four fetch entries differ only in sample format and loop. The caller must ensure that the
// source covers one sample beyond the last index the phase reaches.
VOID FetchMonoQ15Plain(const SHORT* source, ULONG phase, ULONG step, ULONG frames, SHORT* out) {
  mix_kernels::FetchPlain(mix_kernels::Load16{source}, phase, step, frames, out);
}
VOID FetchMonoQ15Mmx(const SHORT* source, ULONG phase, ULONG step, ULONG frames, SHORT* out) {
  mix_kernels::FetchMmx(mix_kernels::Load16{source}, phase, step, frames, out);
}
VOID FetchMono8Q15Plain(const UCHAR* source, ULONG phase, ULONG step, ULONG frames, SHORT* out) {
  mix_kernels::FetchPlain(mix_kernels::Load8{source}, phase, step, frames, out);
}
VOID FetchMono8Q15Mmx(const UCHAR* source, ULONG phase, ULONG step, ULONG frames, SHORT* out) {
  mix_kernels::FetchMmx(mix_kernels::Load8{source}, phase, step, frames, out);
}

// A gain of 16384 is unity in this format: sample 1000 stays 1000, and at 8192 it becomes 500.
VOID MixConstQ14Plain(SHORT gain, const SHORT* source, ULONG samples, LONG* destination, BOOLEAN add) {
  for (ULONG k = 0; k < samples; ++k) {
    mix_kernels::Put(destination + k, mix_kernels::ProductQ(source[k], gain, 14), add);
  }
}

VOID MixConstQ14Mmx(SHORT gain, const SHORT* source, ULONG samples, LONG* destination, BOOLEAN add) {
  mix_kernels::MixShiftedMmx(gain, 14, source, samples, destination, add);
}

__attribute__((target("sse2"))) VOID MixConstQ14Sse2(SHORT gain, const SHORT* source, ULONG samples,
                                                     LONG* destination, BOOLEAN add) {
  const __m128i g = _mm_set1_epi16(gain);
  ULONG k = 0;
  // The test on k + 8 keeps the loop from reading or writing past the buffers when the count is
  // not a multiple of eight.
  for (; k + 8 <= samples; k += 8) q14_lanes::MixQ14(q14_lanes::Load8(source + k), g, destination + k, add);
  for (; k < samples; ++k) mix_kernels::Put(destination + k, mix_kernels::ProductQ(source[k], gain, 14), add);
}

// Sixteen samples a step on moving pointers: indexed, each group paid for
// its addresses and the count's test.
__attribute__((target("sse2"))) VOID MixConstQ14FloatSse2(SHORT gain, const SHORT* source, ULONG samples,
                                                          float* destination) {
  const __m128i g = _mm_set1_epi16(gain);
  const SHORT* s = source;
  float* d = destination;
  // The count splits into sixteens, one optional eight and a scalar rest: 29 samples run as 16 + 8
  // + 5.
  for (const SHORT* end = source + (samples & ~15u); s != end; s += 16, d += 16) {
    q14_lanes::MixQ14Float(q14_lanes::Load8(s), g, d);
    q14_lanes::MixQ14Float(q14_lanes::Load8(s + 8), g, d + 8);
  }
  if (samples & 8u) {
    q14_lanes::MixQ14Float(q14_lanes::Load8(s), g, d);
    s += 8;
    d += 8;
  }
  for (ULONG k = 0; k < (samples & 7u); ++k) d[k] = mix_kernels::FloatQ14(s[k], gain);
}

VOID MixRampQ14Plain(SHORT increment, SHORT start, const SHORT* source, ULONG samples, LONG* destination,
                     BOOLEAN add) {
  // The gain is used before it is stepped, so the first sample gets exactly `start`. The ramp does
  // not stop at a target: 8192 with increment -4096 runs 8192, 4096, 0, -4096, so the sample count
  // has to end it.
  SHORT gain = start;
  for (ULONG k = 0; k < samples; ++k) {
    mix_kernels::Put(destination + k, mix_kernels::ProductQ(source[k], gain, 14), add);
    gain = mix_kernels::Saturate16(static_cast<LONG>(gain) + increment);
  }
}

// The lanes start on the plain ramp's first gains and step by 8 increments
// (saturating) per eight samples: the same gains wherever no step
// saturates, which holds for every crossfade (its ramps stay between 0 and
// the gains they join). The four-lane form steps its two halves alike, so
// both classes share the eight-lane loop.
__attribute__((target("sse2"))) VOID MixRampQ14Sse2(SHORT increment, SHORT start, const SHORT* source,
                                                    ULONG samples, LONG* destination, BOOLEAN add) {
  __m128i g = mix_kernels::RampLanes(increment, start);
  // Eight increments can exceed 16 bits, and a plain cast would flip the sign: increment 5000 asks
  // for 40000 and is held at 32767.
  const __m128i step = _mm_set1_epi16(mix_kernels::Saturate16(8 * static_cast<LONG>(increment)));
  ULONG k = 0;
  for (; k + 8 <= samples; k += 8) {
    q14_lanes::MixQ14(q14_lanes::Load8(source + k), g, destination + k, add);
    g = _mm_adds_epi16(g, step);
  }
  // g was stepped after the last group, so lane 0 is the gain due at sample k. With start 0,
  // increment 100 and 10 samples, it is 800 after one group and the tail uses 800 and 900.
  const SHORT next = static_cast<SHORT>(_mm_extract_epi16(g, 0));
  MixRampQ14Plain(increment, k == 0 ? start : next, source + k, samples - k, destination + k, add);
}

namespace mix_kernels {

// d[k] (=|+=) (s[k] * gain) >> 14 for eight samples: widened to 32 bits,
// the product of two 16-bit values is exact.
template <bool kAdd>
__attribute__((target("avx2"))) inline VOID MixQ14Eight(__m256i s, __m256i g, LONG* d) {
  __m256i v = _mm256_srai_epi32(_mm256_mullo_epi32(s, g), 14);
  __m256i* at = reinterpret_cast<__m256i*>(d);
  if (kAdd) v = _mm256_add_epi32(v, _mm256_loadu_si256(at));
  _mm256_storeu_si256(at, v);
}

// Sign-extends eight samples to 32 bits from an address of any alignment.
__attribute__((target("avx2"))) inline __m256i LoadWide8(const SHORT* s) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
}

template <bool kAdd>
__attribute__((target("avx2"))) VOID MixConstAvx2(SHORT gain, const SHORT* s, ULONG n, LONG* d) {
  const __m256i g = _mm256_set1_epi32(gain);
  for (const SHORT* const end = s + (n & ~15u); s != end; s += 16, d += 16) {
    MixQ14Eight<kAdd>(LoadWide8(s), g, d);
    MixQ14Eight<kAdd>(LoadWide8(s + 8), g, d + 8);
  }
  if (n & 8u) {
    MixQ14Eight<kAdd>(LoadWide8(s), g, d);
    s += 8;
    d += 8;
  }
  // Half-width step for four samples. The 8-byte load reads only those four, so it does not run
  // past the source, and the low half of g already holds the gain in four lanes.
  if (n & 4u) {
    const __m128i four = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
    __m128i v = _mm_srai_epi32(_mm_mullo_epi32(four, _mm256_castsi256_si128(g)), 14);
    __m128i* at = reinterpret_cast<__m128i*>(d);
    if (kAdd) v = _mm_add_epi32(v, _mm_loadu_si128(at));
    _mm_storeu_si128(at, v);
    s += 4;
    d += 4;
  }
  // With n = 31 the steps take 16, 8 and 4 samples, leaving 3 here.
  for (ULONG k = 0; k < (n & 3u); ++k) Put(d + k, ProductQ(s[k], gain, 14), kAdd);
}

// Two planes from one input: each sample vector is loaded and widened once.
template <bool kAdd0, bool kAdd1>
__attribute__((target("avx2"))) VOID MixConstPairAvx2(SHORT gain0, SHORT gain1, const SHORT* s, ULONG n, LONG* d0,
                                                      LONG* d1) {
  const __m256i g0 = _mm256_set1_epi32(gain0);
  const __m256i g1 = _mm256_set1_epi32(gain1);
  for (const SHORT* const end = s + (n & ~15u); s != end; s += 16, d0 += 16, d1 += 16) {
    const __m256i a = LoadWide8(s);
    const __m256i b = LoadWide8(s + 8);
    MixQ14Eight<kAdd0>(a, g0, d0);
    MixQ14Eight<kAdd0>(b, g0, d0 + 8);
    MixQ14Eight<kAdd1>(a, g1, d1);
    MixQ14Eight<kAdd1>(b, g1, d1 + 8);
  }
  // Fewer than 16 samples remain, so the two calls skip their main loop and use only the smaller
  // steps, each with its own gain and add mode.
  const ULONG left = n & 15u;
  MixConstAvx2<kAdd0>(gain0, s, left, d0);
  MixConstAvx2<kAdd1>(gain1, s, left, d1);
}

// The SSE2 ramp's gains on sixteen lanes: the low eight are its lanes for
// an even group of eight samples, the high eight the same lanes one step
// on, and both halves take its two steps per sixteen samples. The lanes are
// kept in the order (0-3, 8-11 | 4-7, 12-15) in which a sample vector
// permuted alike unpacks its products into samples 0-7 and 8-15.
template <bool kAdd>
__attribute__((target("avx2"))) VOID MixRampAvx2(SHORT increment, SHORT start, const SHORT* s, ULONG n, LONG* d) {
  const __m128i first = RampLanes(increment, start);
  const __m128i step8 = _mm_set1_epi16(Saturate16(8 * static_cast<LONG>(increment)));
  const __m256i step = _mm256_broadcastsi128_si256(step8);
  // The permute swaps the two middle quadwords, turning lanes (0-3, 4-7 | 8-11, 12-15) into the
  // order described above.
  __m256i g = _mm256_permute4x64_epi64(_mm256_inserti128_si256(_mm256_castsi128_si256(first),
                                                               _mm_adds_epi16(first, step8), 1),
                                       _MM_SHUFFLE(3, 1, 2, 0));
  const SHORT* const end = s + (n & ~15u);
  for (; s != end; s += 16, d += 16) {
    const __m256i x = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)),
                                               _MM_SHUFFLE(3, 1, 2, 0));
    // The low and high halves of the 32-bit products are computed apart and joined by the unpacks.
    // These work within each 128-bit half, so the low unpack takes lanes 0-3 and 4-7, and the high
    // one 8-11 and 12-15.
    const __m256i pl = _mm256_mullo_epi16(x, g);
    const __m256i ph = _mm256_mulhi_epi16(x, g);
    __m256i lo = _mm256_srai_epi32(_mm256_unpacklo_epi16(pl, ph), 14);
    __m256i hi = _mm256_srai_epi32(_mm256_unpackhi_epi16(pl, ph), 14);
    __m256i* at = reinterpret_cast<__m256i*>(d);
    if (kAdd) {
      lo = _mm256_add_epi32(lo, _mm256_loadu_si256(at));
      hi = _mm256_add_epi32(hi, _mm256_loadu_si256(at + 1));
    }
    _mm256_storeu_si256(at, lo);
    _mm256_storeu_si256(at + 1, hi);
    // Two saturating adds are not the same as one doubled step. With a step of 24000 a gain of
    // -32768 goes to -8768 and then 15232, while a doubled step held at 32767 would end at -1 and
    // differ from the SSE2 ramp.
    g = _mm256_adds_epi16(_mm256_adds_epi16(g, step), step);
  }
  // The SSE2 lanes of the group reached: lanes 0-3 and 4-7 of the halves.
  __m128i g8 = _mm_unpacklo_epi64(_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1));
  ULONG left = n & 15u;
  if (left >= 8) {
    q14_lanes::MixQ14(q14_lanes::Load8(s), g8, d, kAdd);
    // Moves lane 0 on to the first sample after this group, where the plain tail reads its gain.
    g8 = _mm_adds_epi16(g8, step8);
    s += 8;
    d += 8;
    left -= 8;
  }
  MixRampQ14Plain(increment, static_cast<SHORT>(_mm_extract_epi16(g8, 0)), s, left, d, kAdd);
}

}  // namespace mix_kernels

VOID MixConstQ14Avx2(SHORT gain, const SHORT* source, ULONG samples, LONG* destination, BOOLEAN add) {
  if (add) {
    mix_kernels::MixConstAvx2<true>(gain, source, samples, destination);
  } else {
    mix_kernels::MixConstAvx2<false>(gain, source, samples, destination);
  }
}

// MixConstQ14FloatSse2's stores, eight samples widened to 32 bits at a
// time: the product of two 16-bit values is exact either way.
__attribute__((target("avx2"))) VOID MixConstQ14FloatAvx2(SHORT gain, const SHORT* source, ULONG samples,
                                                          float* destination) {
  using mix_kernels::LoadWide8;
  // The gain is sign-extended to 32 bits to match the widened samples.
  const __m256i g = _mm256_set1_epi32(gain);
  const SHORT* s = source;
  float* d = destination;
  for (const SHORT* end = source + (samples & ~15u); s != end; s += 16, d += 16) {
    _mm256_storeu_ps(d, _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_mullo_epi32(LoadWide8(s), g), 14)));
    _mm256_storeu_ps(d + 8, _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_mullo_epi32(LoadWide8(s + 8), g), 14)));
  }
  // At most one group of eight is left after the sixteens; the scalar loop takes the final zero to
  // seven.
  if (samples & 8u) {
    _mm256_storeu_ps(d, _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_mullo_epi32(LoadWide8(s), g), 14)));
    s += 8;
    d += 8;
  }
  for (ULONG k = 0; k < (samples & 7u); ++k) d[k] = mix_kernels::FloatQ14(s[k], gain);
}

VOID MixConstPairQ14Avx2(SHORT gain0, SHORT gain1, const SHORT* source, ULONG samples, LONG* destination0,
                         LONG* destination1, BOOLEAN add0, BOOLEAN add1) {
  using mix_kernels::MixConstPairAvx2;
  // The two flags are independent, so one plane can be summed while the other is overwritten. Each
  // combination has its own loop without tests inside.
  if (add0) {
    if (add1) {
      MixConstPairAvx2<true, true>(gain0, gain1, source, samples, destination0, destination1);
    } else {
      MixConstPairAvx2<true, false>(gain0, gain1, source, samples, destination0, destination1);
    }
  } else if (add1) {
    MixConstPairAvx2<false, true>(gain0, gain1, source, samples, destination0, destination1);
  } else {
    MixConstPairAvx2<false, false>(gain0, gain1, source, samples, destination0, destination1);
  }
}

VOID MixRampQ14Avx2(SHORT increment, SHORT start, const SHORT* source, ULONG samples, LONG* destination,
                    BOOLEAN add) {
  if (add) {
    mix_kernels::MixRampAvx2<true>(increment, start, source, samples, destination);
  } else {
    mix_kernels::MixRampAvx2<false>(increment, start, source, samples, destination);
  }
}

VOID MixRampQ14Mmx(SHORT increment, SHORT start, const SHORT* source, ULONG samples, LONG* destination,
                   BOOLEAN add) {
  MixRampQ14Sse2(increment, start, source, samples, destination, add);
}

VOID MixStereoQ14Plain(SHORT gainLeft, SHORT gainRight, const SHORT* frames, ULONG count, LONG* left, LONG* right,
                       BOOLEAN add) {
  // Runs the scalar tail over the whole range, from frame 0 to count.
  if (add) {
    mix_kernels::MixStereoTail<true>(gainLeft, gainRight, frames, 0, count, left, right);
  } else {
    mix_kernels::MixStereoTail<false>(gainLeft, gainRight, frames, 0, count, left, right);
  }
}

VOID MixStereoQ14Mmx(SHORT gainLeft, SHORT gainRight, const SHORT* frames, ULONG count, LONG* left, LONG* right,
                     BOOLEAN add) {
  if (add) {
    mix_kernels::MixStereoMmx<true>(gainLeft, gainRight, frames, count, left, right);
  } else {
    mix_kernels::MixStereoMmx<false>(gainLeft, gainRight, frames, count, left, right);
  }
}

VOID MixStereoQ14Sse2(SHORT gainLeft, SHORT gainRight, const SHORT* frames, ULONG count, LONG* left, LONG* right,
                      BOOLEAN add) {
  // Combining the addresses with OR tests both planes at once: a low bit set in either makes the
  // result nonzero. Each pass advances 32 bytes, so planes aligned at the start stay aligned
  // throughout.
  const bool aligned = ((reinterpret_cast<ULONG_PTR>(left) | reinterpret_cast<ULONG_PTR>(right)) & 15) == 0;
  // Tested first because overwriting never loads the planes, so alignment makes no difference
  // there.
  if (!add) {
    mix_kernels::MixStereoSse2<false, false>(gainLeft, gainRight, frames, count, left, right);
  } else if (aligned) {
    mix_kernels::MixStereoSse2<true, true>(gainLeft, gainRight, frames, count, left, right);
  } else {
    mix_kernels::MixStereoSse2<true, false>(gainLeft, gainRight, frames, count, left, right);
  }
}

VOID MixStereoQ14FloatSse2(SHORT gainLeft, SHORT gainRight, const SHORT* frames, ULONG count, float* left,
                           float* right) {
  mix_kernels::MixStereoFloatSse2(gainLeft, gainRight, frames, count, left, right);
}

// The delay is counted in samples: 32 at 44100 and 16 at 22050 both last about 0.73 ms. Any other
// rate gets 8, which is the same time at 11025.
ULONG CentreFeedDelay(ULONG delayRate) { return delayRate == 44100 ? 32 : delayRate == 22050 ? 16 : 8; }

VOID MixDelayedQ15Plain(const SHORT* source, LONG* destination, ULONG frames, SHORT gain, ULONG delayRate,
                        BOOLEAN add) {
  // Reading starts before `source`, so the caller must keep up to 32 earlier samples valid in
  // front of it. The shift of 15 makes a gain of 16384 one half here, where the Q14 mixers treat
  // it as unity.
  const SHORT* s = source - CentreFeedDelay(delayRate);
  for (ULONG i = 0; i < frames; ++i) mix_kernels::Put(destination + i, mix_kernels::ProductQ(s[i], gain, 15), add);
}

VOID MixDelayedQ15Mmx(const SHORT* source, LONG* destination, ULONG frames, SHORT gain, ULONG delayRate,
                      BOOLEAN add) {
  // Needs the same samples ahead of `source` as the plain form, and passes 15 as the run-time
  // shift of the shared loop.
  mix_kernels::MixShiftedMmx(gain, 15, source - CentreFeedDelay(delayRate), frames, destination, add);
}
