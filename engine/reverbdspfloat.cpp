/*
 * Runs a four-line feedback delay network on float rings, one block at a time. MixLines adds the
 * late taps of both inputs to each line's mix block and stores the cross-mixed result in the rings
 * at m_NetWrite; WriteLines scales that same block for decay and only then moves m_NetWrite on.
 * ReadLines refills the mix blocks from the rings for the next MixLines to add to. SetParameters
 * derives the gains and read offsets these steps share, and OutputQuad sums early taps and mix
 * blocks into four outputs.
 */
#include "reverbdspfloat.h"

#include <cmath>
#include <cstring>

#include "conversions.h"

namespace {

// out[k] (+)= gain * ring[(position + k) mod length], in at most two segments.
VOID FloatTapRead(const float* ring, ULONG length, ULONG position, float gain, float* out, ULONG n, bool add) {
  // With length 8, position 6 and n 4, first is 2: places 6 and 7 are read, then 0 and 1. Two
  // segments suffice only while n is at most length.
  ULONG first = length - position < n ? length - position : n;
  for (ULONG pass = 0, done = 0; pass < 2 && done < n; ++pass) {
    const float* src = ring + (pass == 0 ? position : 0);
    const ULONG count = pass == 0 ? first : n - first;
    for (ULONG k = 0; k < count; ++k) out[done + k] = (add ? out[done + k] : 0.0f) + gain * src[k];
    done += count;
  }
}

}  // namespace

CReverbDspFloat::CReverbDspFloat() : m_Own(0.0f), m_Other(0.0f) {}

VOID CReverbDspFloat::Reset() {
  CReverbLineNetwork::Reset();
  for (Line& line : m_Line) {
    line.earlyA = line.earlyB = line.late = line.feedback = 0.0f;
    line.readOffset = 0;
  }
}

VOID CReverbDspFloat::SetParameters(const EnvParameters* p, ULONG mask) {
  CReverbDsp::SetParameters(p, mask);
  const ULONG k = m_Mask;
  const float rate = static_cast<float>(m_Rate);
  const float size = std::isfinite(p->flRoomSize) ? p->flRoomSize : 7.5f;
  if (k & (env_bits::kRoomSize | env_bits::kDiffusion | env_bits::kModulationSpeed | env_bits::kModulationDepth)) {
    for (ULONG i = 0; i < kReverbLines; ++i) {
      const LONG delay = ReverbLineDelay(size, p->flDiffusion, i, m_Rate);
      // With a ring of 1024, m_NetWrite 0 and a delay of 300, place 724 is rounded down to 720, so
      // the alignment lengthens the delay to 304.
      m_Line[i].readOffset =
          WrapPosition(static_cast<LONGLONG>(m_LineLength) + m_NetWrite - delay, m_LineLength, reverb_tables::kLineAlign);
    }
  }
  if (k & env_bits::kMixingConstants) {
    // Gives -0.5 and 0.5, an orthogonal mix that keeps the energy: 1, 0, 0, 0 becomes -0.5, 0.5,
    // 0.5, 0.5.
    m_Own = 2.0f / kReverbLines - 1.0f;
    m_Other = 2.0f / kReverbLines;
  }
  if (k & (env_bits::kRoom | env_bits::kReflections)) {
    const float t = Pow10(static_cast<float>(p->lReflections + p->lRoom) / 2000.0f);
    for (ULONG i = 0; i < kReverbLines; ++i) {
      m_Line[i].earlyA = t * (static_cast<float>(kReverbLines - i) / (2.0f * kReverbLines) + 0.5f);
      m_Line[i].earlyB = t * (static_cast<float>(i) / (2.0f * kReverbLines) + 0.5f);
    }
  }
  if (k & (env_bits::kRoom | env_bits::kReverb)) {
    const float late = Pow10(static_cast<float>(p->lReverb + p->lRoom) / 2000.0f) * 0.8f;
    for (Line& line : m_Line) line.late = late;
  }
  // Must follow the read offset update above, because a new room size moves the offsets measured
  // here.
  if (k & (env_bits::kDecayTime | env_bits::kRoomSize)) {
    for (Line& line : m_Line) {
      const ULONG delay = WrapPosition(static_cast<LONGLONG>(m_LineLength) + m_Block + m_NetWrite - line.readOffset,
                                       m_LineLength, 1);
      const float tau = static_cast<float>(delay) / rate;
      // Loses 60 dB per decay time: a 0.05 s loop with a 1.5 s decay gets 10^-0.1, about 0.794,
      // and 30 passes give 0.001.
      line.feedback = Pow10(-3.0f * tau / p->flDecayTime);
    }
  }
  m_Mask = 0;
}

VOID CReverbDspFloat::WriteInput(const VOID* left, const VOID* right, ULONG running) {
  // A stopped input writes silence, so nothing older comes back through the
  // taps when it runs again.
  const float* in[2] = {static_cast<const float*>(left), static_cast<const float*>(right)};
  for (ULONG side = 0; side < 2; ++side) {
    // The block goes in as one piece, so m_InputWrite + m_Block must not pass the ring's end.
    float* dst = m_Memory.input[side] + m_InputWrite;
    if (running != 0) {
      std::memcpy(dst, in[side], m_Block * sizeof(float));
    } else {
      std::memset(dst, 0, m_Block * sizeof(float));
    }
  }
  CReverbDsp::WriteInput(left, right, running);
}

VOID CReverbDspFloat::MixLines() {
  const ULONG B = m_Block;
  for (ULONG i = 0; i < kReverbLines; ++i) {
    ReverbTap& tap = m_Late[i];
    if (tap.changed) {
      // A moved tap jumps straight to its target, without a crossfade.
      tap.current = tap.target;
      tap.changed = 0;
    }
    FloatTapRead(m_Memory.input[0], m_InputLength, tap.current, m_Line[i].late, m_Line[i].mix, B, true);
    FloatTapRead(m_Memory.input[1], m_InputLength, tap.current, m_Line[i].late, m_Line[i].mix, B, true);
    tap.current = (tap.current + B) % m_InputLength;
  }
  for (ULONG k = 0; k < B; ++k) {
    float sum = 0.0f;
    for (const Line& line : m_Line) sum += line.mix[k];
    // Writes to the ring and leaves mix unchanged, so every line sees the same unmixed inputs.
    for (Line& line : m_Line) line.buffer[m_NetWrite + k] = m_Own * line.mix[k] + m_Other * (sum - line.mix[k]);
  }
}

VOID CReverbDspFloat::WriteLines() {
  for (Line& line : m_Line) {
    float* block = line.buffer + m_NetWrite;
    for (ULONG k = 0; k < m_Block; ++k) block[k] *= line.feedback;
  }
  // Moves on only after the scaling, which has to hit the block MixLines just stored.
  m_NetWrite = (m_NetWrite + m_Block) % m_LineLength;
}

VOID CReverbDspFloat::OutputQuad(VOID* fl, VOID* fr, VOID* rl, VOID* rr, ULONG accumulate) {
  float* out[4] = {static_cast<float*>(fl), static_cast<float*>(fr), static_cast<float*>(rl), static_cast<float*>(rr)};
  const ULONG B = m_Block;
  if (!NetworkRuns()) {
    if (accumulate == 0) {
      for (float* o : out) std::memset(o, 0, B * sizeof(float));
    }
    return;
  }
  // Taps 0-1 reach the front, 2-3 the rear; A taps read the left input.
  for (ULONG i = 0; i < kReverbTaps; ++i) {
    const bool front = i < 2;
    // Without accumulation, taps 0 and 2 overwrite their outputs and clear old samples; everything
    // after them can add.
    const bool first = (i % 2) == 0 && accumulate == 0;
    FloatTapRead(m_Memory.input[0], m_InputLength, m_EarlyA[i].current, m_Line[i].earlyA, front ? out[0] : out[2], B, !first);
    FloatTapRead(m_Memory.input[1], m_InputLength, m_EarlyB[i].current, m_Line[i].earlyB, front ? out[1] : out[3], B, !first);
    m_EarlyA[i].changed = m_EarlyB[i].changed = 0;
  }
  // Line 0 to front left, 1 to rear left, 2 to rear right, 3 to front right.
  constexpr ULONG kLineOutput[kReverbLines] = {0, 2, 3, 1};
  for (ULONG i = 0; i < kReverbLines; ++i) {
    float* o = out[kLineOutput[i]];
    // No gain here: the late level was applied as the taps entered mix.
    for (ULONG k = 0; k < B; ++k) o[k] += m_Line[i].mix[k];
  }
}

VOID CReverbDspFloat::ReadLines() {
  for (Line& line : m_Line) {
    // Overwrites mix, which keeps MixLines from piling onto an old block; decay is already in the
    // ring.
    FloatTapRead(line.buffer, m_LineLength, line.readOffset, 1.0f, line.mix, m_Block, false);
    line.readOffset = (line.readOffset + m_Block) % m_LineLength;
  }
}
