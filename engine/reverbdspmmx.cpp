#include "reverbdspmmx.h"

#include <cmath>
#include <cstring>

#include "conversions.h"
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
    line.nearFrom = 32768;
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
      line.nearFrom = one_pole::LoopNearFrom(line.dampB, line.dampA);
      line.dampState = 0;
    }
  }
  m_Mask = 0;
}

VOID CReverbDspMmx::WriteInput(const VOID* left, const VOID* right, ULONG running) {
  const LONG* in[2] = {static_cast<const LONG*>(left), static_cast<const LONG*>(right)};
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
    SHORT* mix = m_Line[i].mix;
    const SHORT* left = m_Memory.input[0];
    if (tap.changed) {
      for (ULONG k = 0; k < B; ++k) {
        const float wOld = static_cast<float>(B - k) / static_cast<float>(B);
        const float wNew = static_cast<float>(k) / static_cast<float>(B);
        const LONG faded = FloatToIntTowardZero(wOld * left[WrapMmx(tap.current + k, M)]) +
                           FloatToIntTowardZero(wNew * left[WrapMmx(tap.target + k, M)]);
        mix[k] = SaturateMmx(static_cast<LONG>(mix[k]) + faded);
      }
      tap.current = tap.target;
      tap.changed = 0;
    } else {
      for (ULONG k = 0; k < B; ++k) mix[k] = SaturateMmx(static_cast<LONG>(mix[k]) + left[WrapMmx(tap.current + k, M)]);
    }
    const SHORT* right = m_Memory.input[1];
    for (ULONG k = 0; k < B; ++k) mix[k] = SaturateMmx(static_cast<LONG>(mix[k]) + right[WrapMmx(tap.current + k, M)]);
    tap.current = (tap.current + B) % M;
  }
  // The lines' mixes go through the Householder matrix in WriteLines, on
  // their way into the damping filters.
}

VOID CReverbDspMmx::WriteLines() {
  // Each line's new block is the Householder mix of the four mixes, run
  // through the line's damping filter. The mix stays at the filter state's
  // precision on the way, so that the sample written is the one cut a pass
  // round the network makes (two where the read is modulated). A cut that
  // rounds down, as a plain shift does, holds a silent network at a
  // negative value for good; LoopCut rounds loud samples and cuts quiet
  // ones toward zero, so the network decays at its design rate and ends
  // in exact silence.
  for (ULONG k = 0; k < m_Block; ++k) {
    LONG sum = 0;
    for (const Line& line : m_Line) sum += line.mix[k];
    for (Line& line : m_Line) {
      const LONG own = line.mix[k];
      const LONGLONG mixed = static_cast<LONGLONG>(own) * m_Own + static_cast<LONGLONG>(sum - own) * m_Other;
      line.dampState = one_pole::StepWide(line.dampState, mixed, line.dampA, 15, line.dampB, 15);
      line.buffer[m_NetWrite + k] = static_cast<SHORT>(one_pole::LoopCut(line.dampState, 15, line.nearFrom));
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
        for (ULONG k = 0; k < B; ++k) o[k] += MulMmxShift(input[WrapMmx(tap.current + k, M)], gain, shift);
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
    for (ULONG k = 0; k < B; ++k) o[k] += MulMmxShift(m_Line[i].mix[k], late, lateShift);
  }
}

VOID CReverbDspMmx::ReadLines() {
  const ULONG L = m_LineLength;
  for (Line& line : m_Line) {
    if (line.step == kMmxUnitStep && line.readFrac == 0) {
      for (ULONG k = 0; k < m_Block; ++k) line.mix[k] = line.buffer[WrapMmx(line.readPos + k, L)];
      line.readPos = (line.readPos + m_Block) % L;
    } else {
      for (ULONG k = 0; k < m_Block; ++k) {
        const LONGLONG f = line.readFrac;
        const LONGLONG s0 = line.buffer[line.readPos];
        const LONGLONG s1 = line.buffer[WrapMmx(line.readPos + 1, L)];
        line.mix[k] = static_cast<SHORT>(one_pole::LoopCut((65536 - f) * s0 + f * s1, 16, line.nearFrom));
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
