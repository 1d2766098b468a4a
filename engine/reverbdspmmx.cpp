#include "reverbdspmmx.h"

#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>

#include "conversions.h"
#include "dspcore.h"
#include "envsource.h"
#include "onepoleq15.h"

namespace {

constexpr LONG kMmxUnitStep = 0x10000;
constexpr float kMmxTwoPi = 6.2831855f;

SHORT SaturateMmx(LONGLONG x) {
  return static_cast<SHORT>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}

SHORT ToMmxQ15(float x) { return FloatToQ15(x * 32767.0f); }

// A gain of at least 0 as a Q15 value q and a shift s, x * gain = (x * q) >> s.
VOID ToMmxGain(float v, SHORT* q, LONG* s) {
  LONG shift = 15;
  while (v > 32767.0f / 32768.0f && shift > 0) {
    v *= 0.5f;
    --shift;
  }
  *q = ToMmxQ15(v);
  *s = shift;
}

// An output product, rounded to the nearest unit: a product cut by the
// shift alone rounds down and gives every output a negative offset.
LONG MulMmxShift(LONG a, SHORT q, LONG s) {
  return static_cast<LONG>((static_cast<LONGLONG>(a) * q + (1LL << (s - 1))) >> s);
}

// An index past the end of a ring by less than its length, wrapped.
ULONG WrapMmx(ULONG i, ULONG length) { return i < length ? i : i - length; }

float LimitMmx(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The block's reads of the input ring, samples start + k (k < B) wrapped at
// M, run as up to two stretches of consecutive places, four samples a step
// with SSE2 where the kit has it. Each sample gets the operations of the
// sample-by-sample loop, so the sums are its own: out[k] += MulMmxShift(x,
// q, s) for a shift of 1 to 15, where x q plus the half fits 31 bits, so the
// 32-bit product, sum and arithmetic shift are the 64-bit ones.
bool ReverbVectors() { return DspGetCpu() != DspCpuPlain; }

__attribute__((target("sse2"))) VOID AddScaledRun(LONG* out, const SHORT* x, ULONG n, SHORT q, LONG s) {
  const __m128i gain = _mm_set1_epi32(static_cast<USHORT>(q));
  const __m128i half = _mm_set1_epi32(1 << (s - 1));
  const __m128i shift = _mm_cvtsi32_si128(s);
  ULONG k = 0;
  for (; k + 4 <= n; k += 4) {
    // Each lane's pair (x, 0) by (q, 0): the one product x q.
    const __m128i samples =
        _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + k)), _mm_setzero_si128());
    const __m128i scaled = _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(samples, gain), half), shift);
    auto* at = reinterpret_cast<__m128i*>(out + k);
    _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), scaled));
  }
  for (; k < n; ++k) out[k] += MulMmxShift(x[k], q, s);
}

// Where the ring's block has consecutive stretches (the tap inside the
// ring, the block no longer than it): the length of the first one.
bool RingStretch(ULONG start, ULONG B, ULONG M, ULONG* first) {
  if (start >= M || B > M) return false;
  *first = M - start < B ? M - start : B;
  return true;
}

// The network's wide samples: 15 bits below the sample's unit, limited to
// the 16-bit range as the damping filter's state is.
constexpr LONG kWideBits = one_pole::kFraction;

LONG SaturateWide(LONGLONG x) {
  return static_cast<LONG>(x > one_pole::kStateHigh ? one_pole::kStateHigh
                                                    : (x < one_pole::kStateLow ? one_pole::kStateLow : x));
}

// A wide sample times a gain q / 2^s as a whole output sample, rounded to
// the nearest unit: the one place the network's samples are narrowed.
LONG NarrowWide(LONG x, SHORT q, LONG s) {
  const LONG shift = s + kWideBits;
  return static_cast<LONG>((static_cast<LONGLONG>(x) * q + (1LL << (shift - 1))) >> shift);
}

// mix[k] = SaturateWide(mix[k] + x[k] 2^15) for k < n. Both terms lie in
// the wide range, so their sum fits 32 bits.
VOID AddWideRun(LONG* mix, const SHORT* x, ULONG n) {
  for (ULONG k = 0; k < n; ++k) {
    const LONG v = mix[k] + (static_cast<LONG>(x[k]) << kWideBits);
    mix[k] = v > one_pole::kStateHigh ? one_pole::kStateHigh : (v < one_pole::kStateLow ? one_pole::kStateLow : v);
  }
}

__attribute__((target("avx2"))) VOID AddWideRunAvx2(LONG* mix, const SHORT* x, ULONG n) {
  const __m256i high = _mm256_set1_epi32(one_pole::kStateHigh), low = _mm256_set1_epi32(one_pole::kStateLow);
  ULONG k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i wide =
        _mm256_slli_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k))), kWideBits);
    auto* at = reinterpret_cast<__m256i*>(mix + k);
    const __m256i sum = _mm256_add_epi32(_mm256_loadu_si256(at), wide);
    _mm256_storeu_si256(at, _mm256_max_epi32(_mm256_min_epi32(sum, high), low));
  }
  AddWideRun(mix + k, x + k, n - k);
}

// mix[k] = SaturateWide(mix[k] + ring[(start + k) wrapped at M] 2^15) for k < B.
VOID AddWideFromRing(LONG* mix, const SHORT* ring, ULONG start, ULONG B, ULONG M) {
  ULONG first = 0;
  if (!RingStretch(start, B, M, &first)) {
    for (ULONG k = 0; k < B; ++k) AddWideRun(mix + k, ring + WrapMmx(start + k, M), 1);
    return;
  }
  auto* run = DspGetCpu() == DspCpuAvx2 ? AddWideRunAvx2 : AddWideRun;
  run(mix, ring + start, first);
  run(mix + first, ring, B - first);
}

// out[k] += MulMmxShift(ring[(start + k) wrapped at M], q, s) for k < B.
VOID AddScaledFromRing(LONG* out, const SHORT* ring, ULONG start, ULONG B, ULONG M, SHORT q, LONG s) {
  ULONG first = 0;
  if (ReverbVectors() && s >= 1 && s <= 15 && RingStretch(start, B, M, &first)) {
    AddScaledRun(out, ring + start, first, q, s);
    AddScaledRun(out + first, ring, B - first, q, s);
    return;
  }
  for (ULONG k = 0; k < B; ++k) out[k] += MulMmxShift(ring[WrapMmx(start + k, M)], q, s);
}

// x / 2^15 cut toward zero, in each 64-bit lane.
__attribute__((target("avx2"))) inline __m128i CutTowardZero15(__m128i x) {
  const __m128i negative = _mm_cmpgt_epi64(_mm_setzero_si128(), x);
  const __m128i magnitude = _mm_sub_epi64(_mm_xor_si128(x, negative), negative);
  return _mm_sub_epi64(_mm_xor_si128(_mm_srli_epi64(magnitude, 15), negative), negative);
}

__attribute__((target("avx2"))) inline __m256i CutTowardZero15(__m256i x) {
  const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), x);
  const __m256i magnitude = _mm256_sub_epi64(_mm256_xor_si256(x, negative), negative);
  return _mm256_sub_epi64(_mm256_xor_si256(_mm256_srli_epi64(magnitude, 15), negative), negative);
}

// Whether the Householder mix of wide mixes, cut to 15 bits below the unit,
// fits 32 bits (it does for the network's +-1/2), as the AVX2 form needs.
bool HouseholderFits32(SHORT own, SHORT other) {
  const LONGLONG largest = (1LL << 30) * ((own < 0 ? -LONGLONG(own) : LONGLONG(own)) +
                                          3 * (other < 0 ? -LONGLONG(other) : LONGLONG(other)));
  return (largest >> kWideBits) < (1LL << 31);
}

// WriteLines' block with the four lines in the four 64-bit lanes: for each
// sample the same Householder mix, cut and StepWide as the line-by-line
// loop. own q_own + (sum - own) q_other is own (q_own - q_other) + sum
// q_other, the second term the same in every lane.
__attribute__((target("avx2"))) VOID WriteLinesAvx2(ReverbMmxLine* lines, ULONG write, ULONG block, SHORT own,
                                                    SHORT other) {
  __m256i state = _mm256_setr_epi64x(lines[0].dampState, lines[1].dampState, lines[2].dampState, lines[3].dampState);
  const __m256i qa = _mm256_setr_epi64x(lines[0].dampA, lines[1].dampA, lines[2].dampA, lines[3].dampA);
  const __m256i qb = _mm256_setr_epi64x(lines[0].dampB, lines[1].dampB, lines[2].dampB, lines[3].dampB);
  const __m256i high = _mm256_set1_epi64x(one_pole::kStateHigh), low = _mm256_set1_epi64x(one_pole::kStateLow);
  const __m256i ownLessOther = _mm256_set1_epi64x(LONG(own) - LONG(other));
  LONG* out[4] = {lines[0].buffer + write, lines[1].buffer + write, lines[2].buffer + write, lines[3].buffer + write};
  const LONG* mix[4] = {lines[0].mix, lines[1].mix, lines[2].mix, lines[3].mix};
  alignas(32) LONGLONG y[4];
  for (ULONG k = 0; k < block; ++k) {
    const __m128i mixes = _mm_setr_epi32(mix[0][k], mix[1][k], mix[2][k], mix[3][k]);
    const LONGLONG sum = LONGLONG(mix[0][k]) + mix[1][k] + mix[2][k] + mix[3][k];
    const __m256i mixed =
        _mm256_add_epi64(_mm256_mul_epi32(_mm256_cvtepi32_epi64(mixes), ownLessOther), _mm256_set1_epi64x(sum * other));
    const __m256i xw = CutTowardZero15(mixed);
    __m256i next = _mm256_add_epi64(CutTowardZero15(_mm256_mul_epi32(qa, state)),
                                    CutTowardZero15(_mm256_mul_epi32(qb, xw)));
    next = _mm256_blendv_epi8(next, high, _mm256_cmpgt_epi64(next, high));
    state = _mm256_blendv_epi8(next, low, _mm256_cmpgt_epi64(low, next));
    _mm256_store_si256(reinterpret_cast<__m256i*>(y), state);
    for (ULONG i = 0; i < 4; ++i) out[i][k] = static_cast<LONG>(y[i]);
  }
  for (ULONG i = 0; i < 4; ++i) lines[i].dampState = static_cast<LONG>(y[i]);
}

// out[k] += NarrowWide(mix[k], q, s) for k < n, four samples a step in
// 64-bit lanes: the product plus the half, shifted down by s + 15 with the
// floor an arithmetic shift gives (AVX2 shifts 64-bit lanes only
// logically, so the sum is lifted by 2^62 first and the lift taken off).
__attribute__((target("avx2"))) VOID AddNarrowedAvx2(LONG* out, const LONG* mix, ULONG n, SHORT q, LONG s) {
  const LONG shift = s + kWideBits;
  const __m256i gain = _mm256_set1_epi64x(q);
  const __m256i lifted = _mm256_set1_epi64x((1LL << 62) + (1LL << (shift - 1)));
  const __m256i lift = _mm256_set1_epi64x(1LL << (62 - shift));
  const __m128i count = _mm_cvtsi32_si128(shift);
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  ULONG k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256i x = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mix + k)));
    const __m256i v =
        _mm256_sub_epi64(_mm256_srl_epi64(_mm256_add_epi64(_mm256_mul_epi32(x, gain), lifted), count), lift);
    const __m128i narrowed = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, pick));
    auto* at = reinterpret_cast<__m128i*>(out + k);
    _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), narrowed));
  }
  for (; k < n; ++k) out[k] += NarrowWide(mix[k], q, s);
}

// WriteInput's low-pass of both sides at once, a side a 64-bit lane: for
// each sample the same saturation, Step and Nearest as the side-by-side
// loop. The input's part of a step, qb x, is exact and known ahead (Step
// scales x up by 2^15 and cuts the product back down by as much), so it is
// made for a stretch of samples first; the recursion then runs on it.
__attribute__((target("avx2"))) VOID LowPassPairAvx2(const LONG* left, const LONG* right, SHORT* outLeft,
                                                     SHORT* outRight, ULONG block, bool running, LONG state[2],
                                                     SHORT qa, SHORT qb) {
  constexpr ULONG kStretch = 64;
  __m128i y = _mm_set_epi64x(state[1], state[0]);
  const __m128i pole = _mm_set1_epi64x(qa);
  const __m128i high = _mm_set1_epi64x(one_pole::kStateHigh), low = _mm_set1_epi64x(one_pole::kStateLow);
  const __m128i half = _mm_set1_epi64x(1LL << 14), top = _mm_set1_epi64x(32767);
  const __m128i weight = _mm_set1_epi32(qb);
  for (ULONG from = 0; from < block; from += kStretch) {
    const ULONG n = block - from < kStretch ? block - from : kStretch;
    // The feeds of both sides, interleaved: qb times the saturated sample.
    alignas(16) LONG feed[2 * kStretch];
    alignas(16) LONG out[2 * kStretch];
    ULONG k = 0;
    if (running) {
      for (; k + 4 <= n; k += 4) {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + from + k));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + from + k));
        // packs saturates each 32-bit sample to 16 bits, as SaturateMmx does.
        const __m128i xl = _mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), _mm_packs_epi32(l, l)), 16);
        const __m128i xr = _mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), _mm_packs_epi32(r, r)), 16);
        _mm_store_si128(reinterpret_cast<__m128i*>(feed + 2 * k), _mm_mullo_epi32(_mm_unpacklo_epi32(xl, xr), weight));
        _mm_store_si128(reinterpret_cast<__m128i*>(feed + 2 * k + 4), _mm_mullo_epi32(_mm_unpackhi_epi32(xl, xr), weight));
      }
      for (; k < n; ++k) {
        feed[2 * k] = LONG(qb) * SaturateMmx(left[from + k]);
        feed[2 * k + 1] = LONG(qb) * SaturateMmx(right[from + k]);
      }
    } else {
      for (; k < n; ++k) feed[2 * k] = feed[2 * k + 1] = 0;
    }
    for (k = 0; k < n; ++k) {
      const __m128i f = _mm_cvtepi32_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(feed + 2 * k)));
      // StepWide: the pole's product cut toward zero, plus the feed, limited.
      __m128i next = _mm_add_epi64(CutTowardZero15(_mm_mul_epi32(pole, y)), f);
      next = _mm_blendv_epi8(next, high, _mm_cmpgt_epi64(next, high));
      y = _mm_blendv_epi8(next, low, _mm_cmpgt_epi64(low, next));
      // Nearest: halves away from zero, within the 16-bit range.
      const __m128i below = _mm_cmpgt_epi64(_mm_setzero_si128(), y);
      const __m128i size = _mm_sub_epi64(_mm_xor_si128(y, below), below);
      __m128i rounded = _mm_srli_epi64(_mm_add_epi64(size, half), 15);
      rounded = _mm_blendv_epi8(rounded, top, _mm_andnot_si128(below, _mm_cmpgt_epi64(rounded, top)));
      rounded = _mm_sub_epi64(_mm_xor_si128(rounded, below), below);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * k), _mm_shuffle_epi32(rounded, 0x08));
    }
    for (k = 0; k < n; ++k) {
      outLeft[from + k] = static_cast<SHORT>(out[2 * k]);
      outRight[from + k] = static_cast<SHORT>(out[2 * k + 1]);
    }
  }
  alignas(16) LONGLONG kept[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(kept), y);
  state[0] = static_cast<LONG>(kept[0]);
  state[1] = static_cast<LONG>(kept[1]);
}

}  // namespace

CReverbDspMmx::CReverbDspMmx()
    : m_InputState{},
      m_LowB(0),
      m_LowA(0),
      m_Own(0),
      m_Other(0),
      m_StepLow(kMmxUnitStep),
      m_StepHigh(kMmxUnitStep) {}

VOID CReverbDspMmx::Reset() {
  CReverbLineNetwork::Reset();
  m_InputState[0] = m_InputState[1] = 0;
  m_LowB = 32767;
  m_LowA = 0;
  for (Line& line : m_Line) {
    line.earlyA = line.earlyB = line.late = line.dampB = line.dampA = 0;
    line.earlyAShift = line.earlyBShift = line.lateShift = 15;
    line.dampState = 0;
    line.readPos = line.readFrac = 0;
    line.step = kMmxUnitStep;
    line.delta = 0;
  }
  m_StepLow = m_StepHigh = kMmxUnitStep;
}

VOID CReverbDspMmx::SetParameters(const EnvParameters* p, ULONG mask) {
  CReverbDsp::SetParameters(p, mask);
  const ULONG k = m_Mask;
  const float rate = static_cast<float>(m_Rate);
  const float size = std::isfinite(p->flRoomSize) ? p->flRoomSize : 7.5f;
  const float diffusion = p->flDiffusion;
  const float omega = kMmxTwoPi * p->flHFReference / rate;
  constexpr ULONG kLineBits =
      env_bits::kRoomSize | env_bits::kDiffusion | env_bits::kModulationSpeed | env_bits::kModulationDepth;
  if (k & kLineBits) {
    const LONG depth = FloatToIntTowardZero(p->flModulationDepth * 1024.0f);
    m_StepLow = kMmxUnitStep - depth;
    m_StepHigh = kMmxUnitStep + depth;
    for (ULONG i = 0; i < kReverbLines; ++i) {
      Line& line = m_Line[i];
      const LONG delay = ReverbLineDelay(size, diffusion, i, m_Rate);
      LONGLONG position = static_cast<LONGLONG>(m_LineLength) + m_NetWrite - delay;
      line.step = kMmxUnitStep;
      line.delta = 0;
      line.readFrac = 0;
      if (m_StepLow != m_StepHigh) {
        const float room = static_cast<float>(m_StepHigh - kMmxUnitStep);
        LONG delta = FloatToIntTowardZero(room * static_cast<float>(m_Block) * p->flModulationSpeed * 4.0f / rate *
                                          ((diffusion + 0.2f) * reverb_tables::kSpread[i] * 0.5f + 1.0f));
        if (delta > m_StepHigh - kMmxUnitStep) delta = m_StepHigh - kMmxUnitStep;
        // Half the lines start rising from a longer delay, half falling.
        if (i < 2) {
          line.delta = -delta;
        } else {
          line.delta = delta;
        }
        line.readPos = WrapPosition(position, m_LineLength, reverb_tables::kLineAlign);
        if (i >= 2) {
          position = static_cast<LONGLONG>(line.readPos) - FloatToIntTowardZero(2048.0f * p->flModulationDepth);
          line.readPos = WrapPosition(position, m_LineLength, 1);
        }
      } else {
        line.readPos = WrapPosition(position, m_LineLength, reverb_tables::kLineAlign);
      }
    }
  }
  if (k & env_bits::kMixingConstants) {
    m_Own = ToMmxQ15(2.0f / kReverbLines - 1.0f);
    m_Other = ToMmxQ15(2.0f / kReverbLines);
  }
  if (k & (env_bits::kRoom | env_bits::kReflections)) {
    const float t = Pow10(static_cast<float>(p->lReflections + p->lRoom) / 2000.0f);
    for (ULONG i = 0; i < kReverbLines; ++i) {
      Line& line = m_Line[i];
      ToMmxGain(t * (static_cast<float>(kReverbLines - i) / (2.0f * kReverbLines) + 0.5f), &line.earlyA,
                &line.earlyAShift);
      ToMmxGain(t * (static_cast<float>(i) / (2.0f * kReverbLines) + 0.5f), &line.earlyB, &line.earlyBShift);
    }
  }
  if (k & (env_bits::kRoom | env_bits::kReverb)) {
    SHORT late;
    LONG shift;
    ToMmxGain(Pow10(static_cast<float>(p->lReverb + p->lRoom) / 2000.0f) * 0.8f, &late, &shift);
    for (Line& line : m_Line) line.late = late, line.lateShift = shift;
  }
  if (k & (env_bits::kRoomHF | env_bits::kHFReference)) {
    // The room's HF level is the input's amplitude at the reference.
    const LONG hf = p->lRoomHF < -1 ? p->lRoomHF : -1;
    const double a = OnePolePole(Pow10(static_cast<float>(hf) / 2000.0f), omega);
    m_LowB = ToMmxQ15(static_cast<float>(1.0 - a));
    m_LowA = ToMmxQ15(static_cast<float>(a));
  }
  constexpr ULONG kDampingBits = env_bits::kDecayTime | env_bits::kDecayHFRatio | env_bits::kHFDecayLimit |
                                 env_bits::kRoomSize | env_bits::kAirAbsorption | env_bits::kHFReference |
                                 env_bits::kModulationSpeed | env_bits::kModulationDepth;
  if (k & (kDampingBits | kLineBits)) {
    float hfDecay = LimitMmx(p->flDecayHFRatio, 0.1f, 0.99f) * p->flDecayTime;
    if (hfDecay > p->flHFDecayLimit) hfDecay = p->flHFDecayLimit;
    for (Line& line : m_Line) {
      const ULONG delay = WrapPosition(static_cast<LONGLONG>(m_LineLength) + m_Block + m_NetWrite - line.readPos,
                                       m_LineLength, 1);
      const float tau = static_cast<float>(delay) / rate;
      const float u = -60.0f * tau / hfDecay + size * p->flAirAbsorptionHF * 0.01f;
      const float v = -60.0f * tau / p->flDecayTime;
      const double a = OnePolePole(std::pow(10.0, (u - v) / 20.0), omega);
      line.dampB = ToMmxQ15(static_cast<float>((1.0 - a) * std::pow(10.0, v / 20.0)));
      line.dampA = ToMmxQ15(static_cast<float>(a));
      line.dampState = 0;
    }
  }
  m_Mask = 0;
}

VOID CReverbDspMmx::WriteInput(const VOID* left, const VOID* right, ULONG running) {
  const LONG* in[2] = {static_cast<const LONG*>(left), static_cast<const LONG*>(right)};
  if (DspGetCpu() == DspCpuAvx2) {
    LowPassPairAvx2(in[0], in[1], m_Memory.input[0] + m_InputWrite, m_Memory.input[1] + m_InputWrite, m_Block,
                    running != 0, m_InputState, m_LowA, m_LowB);
    CReverbDsp::WriteInput(left, right, running);
    return;
  }
  for (ULONG side = 0; side < 2; ++side) {
    SHORT* dst = m_Memory.input[side] + m_InputWrite;
    LONG y = m_InputState[side];
    for (ULONG k = 0; k < m_Block; ++k) {
      // Loud sends saturate at the 16-bit range instead of wrapping round.
      const LONG x = running != 0 ? SaturateMmx(in[side][k]) : 0;
      y = one_pole::Step(y, x, m_LowA, 15, m_LowB, 15);
      dst[k] = one_pole::Nearest(y);
    }
    m_InputState[side] = y;
  }
  CReverbDsp::WriteInput(left, right, running);
}

VOID CReverbDspMmx::MixLines() {
  const ULONG B = m_Block;
  const ULONG M = m_InputLength;
  for (ULONG i = 0; i < kReverbLines; ++i) {
    ReverbTap& tap = m_Late[i];
    LONG* mix = m_Line[i].mix;
    const SHORT* left = m_Memory.input[0];
    if (tap.changed) {
      for (ULONG k = 0; k < B; ++k) {
        const float wOld = static_cast<float>(B - k) / static_cast<float>(B);
        const float wNew = static_cast<float>(k) / static_cast<float>(B);
        const LONG faded = FloatToIntTowardZero(wOld * left[WrapMmx(tap.current + k, M)]) +
                           FloatToIntTowardZero(wNew * left[WrapMmx(tap.target + k, M)]);
        mix[k] = SaturateWide(static_cast<LONGLONG>(mix[k]) + (static_cast<LONGLONG>(faded) << kWideBits));
      }
      tap.current = tap.target;
      tap.changed = 0;
    } else {
      AddWideFromRing(mix, left, tap.current, B, M);
    }
    AddWideFromRing(mix, m_Memory.input[1], tap.current, B, M);
    tap.current = (tap.current + B) % M;
  }
  // The lines' mixes go through the Householder matrix in WriteLines, on
  // their way into the damping filters.
}

VOID CReverbDspMmx::WriteLines() {
  // Each line's new block is the Householder mix of the four mixes, run
  // through the line's damping filter, and the filter's wide state is what
  // the line keeps. Cut to whole samples on every pass, a quiet tail loses
  // up to a unit a pass: cut toward zero it dies early, the more so the
  // longer the room, and rounded it can hold a value up for good. Kept wide,
  // every product is cut toward zero far below a unit, so the network
  // decays at its design rate until the outputs round it to exact silence,
  // and its state still runs down to exact zeros.
  static_assert(kReverbLines == 4, "the AVX2 form holds a line a 64-bit lane");
  if (DspGetCpu() == DspCpuAvx2 && HouseholderFits32(m_Own, m_Other) && m_Block > 0) {
    WriteLinesAvx2(m_Line, m_NetWrite, m_Block, m_Own, m_Other);
    m_NetWrite = (m_NetWrite + m_Block) % m_LineLength;
    return;
  }
  for (ULONG k = 0; k < m_Block; ++k) {
    LONGLONG sum = 0;
    for (const Line& line : m_Line) sum += line.mix[k];
    for (Line& line : m_Line) {
      const LONGLONG own = line.mix[k];
      // The wide mixes by the Q15 words, cut back to 15 bits below the unit.
      const LONGLONG mixed = one_pole::ShiftTowardZero(own * m_Own + (sum - own) * m_Other, 15);
      line.dampState = one_pole::StepWide(line.dampState, mixed, line.dampA, 15, line.dampB, 15);
      line.buffer[m_NetWrite + k] = line.dampState;
    }
  }
  m_NetWrite = (m_NetWrite + m_Block) % m_LineLength;
}

VOID CReverbDspMmx::OutputQuad(VOID* fl, VOID* fr, VOID* rl, VOID* rr, ULONG accumulate) {
  LONG* out[4] = {static_cast<LONG*>(fl), static_cast<LONG*>(fr), static_cast<LONG*>(rl), static_cast<LONG*>(rr)};
  const ULONG B = m_Block;
  const ULONG M = m_InputLength;
  if (accumulate == 0) {
    for (LONG* o : out) std::memset(o, 0, B * sizeof(LONG));
  }
  if (!NetworkRuns()) return;
  for (ULONG side = 0; side < 2; ++side) {
    ReverbTap* taps = side == 0 ? m_EarlyA : m_EarlyB;
    const SHORT* input = m_Memory.input[side];
    for (ULONG i = 0; i < kReverbTaps; ++i) {
      ReverbTap& tap = taps[i];
      LONG* o = out[(i < 2 ? 0 : 2) + side];
      if (tap.changed) {
        for (ULONG k = 0; k < B; ++k) {
          const float wOld = tap.gain * static_cast<float>(B - k) / static_cast<float>(B);
          const float wNew = tap.gain * static_cast<float>(k) / static_cast<float>(B);
          o[k] += FloatToIntTowardZero(wOld * input[WrapMmx(tap.current + k, M)]) +
                  FloatToIntTowardZero(wNew * input[WrapMmx(tap.target + k, M)]);
        }
        tap.current = tap.target;
        tap.changed = 0;
      } else {
        const SHORT gain = side == 0 ? m_Line[i].earlyA : m_Line[i].earlyB;
        const LONG shift = side == 0 ? m_Line[i].earlyAShift : m_Line[i].earlyBShift;
        AddScaledFromRing(o, input, tap.current, B, M, gain, shift);
      }
    }
  }
  // Line 0 to front left, 1 to rear left, 2 to rear right, 3 to front right,
  // all with line 0's late gain (the four are equal).
  constexpr ULONG kLineOutput[kReverbLines] = {0, 2, 3, 1};
  const SHORT late = m_Line[0].late;
  const LONG lateShift = m_Line[0].lateShift;
  for (ULONG i = 0; i < kReverbLines; ++i) {
    LONG* o = out[kLineOutput[i]];
    const LONG* mix = m_Line[i].mix;
    if (DspGetCpu() == DspCpuAvx2 && lateShift >= 0 && lateShift <= 15) {
      AddNarrowedAvx2(o, mix, B, late, lateShift);
    } else {
      for (ULONG k = 0; k < B; ++k) o[k] += NarrowWide(mix[k], late, lateShift);
    }
  }
}

VOID CReverbDspMmx::ReadLines() {
  const ULONG L = m_LineLength;
  for (Line& line : m_Line) {
    if (line.step == kMmxUnitStep && line.readFrac == 0) {
      // A plain read: the line's consecutive stretches, copied.
      ULONG first = 0;
      if (RingStretch(line.readPos, m_Block, L, &first)) {
        std::memcpy(line.mix, line.buffer + line.readPos, first * sizeof(LONG));
        std::memcpy(line.mix + first, line.buffer, (m_Block - first) * sizeof(LONG));
      } else {
        for (ULONG k = 0; k < m_Block; ++k) line.mix[k] = line.buffer[WrapMmx(line.readPos + k, L)];
      }
      line.readPos = (line.readPos + m_Block) % L;
    } else {
      for (ULONG k = 0; k < m_Block; ++k) {
        const LONGLONG f = line.readFrac;
        const LONGLONG s0 = line.buffer[line.readPos];
        const LONGLONG s1 = line.buffer[WrapMmx(line.readPos + 1, L)];
        line.mix[k] = static_cast<LONG>(one_pole::ShiftTowardZero((65536 - f) * s0 + f * s1, 16));
        const ULONG advanced = line.readFrac + static_cast<ULONG>(line.step);
        line.readPos = WrapMmx(line.readPos + (advanced >> 16), L);
        line.readFrac = advanced & 0xFFFF;
      }
    }
    if (line.delta != 0) {
      line.step += line.delta;
      if ((line.delta < 0 && line.step <= m_StepLow) || (line.delta > 0 && line.step >= m_StepHigh)) {
        line.delta = -line.delta;
      }
    }
  }
}
