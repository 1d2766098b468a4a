/*
 * Keeps the timing of a block-based reverb: a one-second input ring, the read taps placed behind
 * its write position, and a count of the blocks the tail still has to ring. Init sizes the ring
 * and has to come before SetParameters, which turns delays and levels into tap positions and
 * gains. RunBlock then moves everything on by one block per call. The write position, the early
 * taps and the late taps advance by the same step modulo the ring length, so each delay holds
 * until the parameters change.
 */
#include "reverbdsp.h"

#include <cmath>
#include <cstring>

#include "conversions.h"
#include "envlistener.h"

using namespace reverb_tables;

// The two size formulas meet at 2.5, where both give 17.5 / 330 s, so the delay does not jump
// there. With diffusion 0 at 48000 Hz that is 2545 samples, the fraction being dropped.
LONG ReverbLineDelay(float size, float diffusion, ULONG line, ULONG rate) {
  const float seconds = size < 2.5f ? 5.0f * (size + 1.0f) / 330.0f : (size + 15.0f) / 330.0f;
  return FloatToIntTowardZero(seconds * (1.0f + kSpread[line] * diffusion) * static_cast<float>(rate));
}

CReverbDsp::CReverbDsp()
    : m_Mask(0),
      m_Rate(0),
      m_Count(0),
      m_Block(0),
      m_Lines(kReverbLines),
      m_TailLength(0),
      m_TailCounter(0),
      m_InputLength(0),
      m_InputWrite(0),
      m_InputLength2(0),
      m_EarlyA{},
      m_EarlyB{},
      m_Late{},
      m_pListener(nullptr),
      m_bLatePlaced(FALSE) {}

CReverbDsp::~CReverbDsp() {
  if (m_pListener != nullptr) m_pListener->ForgetReverbDsp(this);
}

ULONG CReverbDsp::Init(ULONG rate, ULONG count, ULONG block) {
  if (rate == 0 || block == 0) return 1;
  m_Rate = rate;
  m_Count = count;
  m_Block = block;
  m_Lines = kReverbLines;
  // One second of input, in whole blocks.
  m_InputLength = block * (rate / block);
  m_InputLength2 = m_InputLength;
  Reset();
  return 0;
}

VOID CReverbDsp::Close() { Reset(); }

// Rate, block and ring length survive, but tap positions, gains and the tail length do not, so
// SetParameters has to place them again.
VOID CReverbDsp::Reset() {
  m_Mask = 0;
  m_TailLength = 0;
  m_TailCounter = 0;
  m_InputWrite = 0;
  std::memset(m_EarlyA, 0, sizeof(m_EarlyA));
  std::memset(m_EarlyB, 0, sizeof(m_EarlyB));
  std::memset(m_Late, 0, sizeof(m_Late));
  m_bLatePlaced = FALSE;
}

// The remainder of a negative position is negative in C++, hence the added length. Rounding goes
// down to the alignment: -10 in a ring of 1000 aligned to 4 becomes 990, then 988.
ULONG CReverbDsp::WrapPosition(LONGLONG position, ULONG length, ULONG align) {
  LONGLONG p = position % static_cast<LONGLONG>(length);
  if (p < 0) p += length;
  return static_cast<ULONG>(p) / align * align;
}

VOID CReverbDsp::SetParameters(const EnvParameters* p, ULONG k) {
  if (k & env_bits::kAllLevels) k |= env_bits::kRoom;
  k &= ~(env_bits::kAllLevels | env_bits::kRolloff);
  const float rate = static_cast<float>(m_Rate);
  if (k & (env_bits::kDecayTime | env_bits::kDecayHFRatio)) {
    const float ratio = p->flDecayHFRatio >= 1.0f ? p->flDecayHFRatio : 1.0f;
    // The tail is counted in blocks: 2 s at a ratio of 1, 48000 Hz and blocks of 256 give 468.
    const LONG tail = FloatToIntTowardZero(p->flDecayTime * ratio * 1.25f * rate / static_cast<float>(m_Block));
    m_TailLength = tail > 0 ? static_cast<ULONG>(tail) : 0;
    // A tail already ringing restarts at the new length; one that has run out stays out.
    if (m_TailCounter != 0) m_TailCounter = m_TailLength;
  }
  const ULONG scale = GetTapScale();
  const LONGLONG M = m_InputLength;
  if (k & env_bits::kReflectionsDelay) {
    // Levels are in hundredths of a decibel, so a sum of -2000 gives a gain of 0.1.
    const float t = Pow10(static_cast<float>(p->lReflections + p->lRoom) / 2000.0f);
    const LONGLONG d = FloatToIntTowardZero(p->flReflectionsDelay * rate);
    const float n2 = 2.0f * kReverbLines;
    for (ULONG i = 0; i < kReverbTaps; ++i) {
      ReverbTap& a = m_EarlyA[i];
      a.current = a.target = WrapPosition(M - scale * kEarlyA[i] - d + m_InputWrite, m_InputLength, kTapAlign);
      // Set A's weights fall from 1.0 as i grows, while set B's rise from 0.5.
      a.gain = t * (static_cast<float>(kReverbLines - i) / n2 + 0.5f);
      a.changed = 1;
      ReverbTap& b = m_EarlyB[i];
      b.current = b.target = WrapPosition(M - scale * kEarlyB[i] - d + m_InputWrite, m_InputLength, kTapAlign);
      b.gain = t * (static_cast<float>(i) / n2 + 0.5f);
      b.changed = 1;
    }
    // The late delay includes the reflections delay, so the late taps must be placed again too.
    k |= env_bits::kReverbDelay;
  }
  if (k & env_bits::kReverbDelay) {
    const LONGLONG d = FloatToIntTowardZero((p->flReverbDelay + p->flReflectionsDelay) * rate);
    for (ULONG i = 0; i < kReverbTaps; ++i) {
      ReverbTap& late = m_Late[i];
      late.target = WrapPosition(M - scale * kEarlyA[i] - d + m_InputWrite, m_InputLength, kTapAlign);
      late.gain = 1.0f;
      // The first placement after a reset has nothing to fade from.
      late.changed = m_bLatePlaced ? 1 : 0;
      if (!m_bLatePlaced) late.current = late.target;
    }
    m_bLatePlaced = TRUE;
  }
  m_Mask = k & ~(env_bits::kReflectionsDelay | env_bits::kReverbDelay);
}

VOID CReverbDsp::WriteInput(const VOID*, const VOID*, ULONG running) {
  if (running != 0) {
    m_TailCounter = m_TailLength;
  } else if (m_TailCounter > 0) {
    --m_TailCounter;
  }
  // Ring length and step are both whole blocks, so a block never straddles the ring's end.
  m_InputWrite = (m_InputWrite + m_Block) % m_InputLength;
}

VOID CReverbDsp::OutputQuad(VOID*, VOID*, VOID*, VOID*, ULONG) {}

BOOLEAN CReverbDsp::RunBlock(const VOID* left, const VOID* right, ULONG running, VOID* const out[4],
                             ULONG accumulate) {
  // This comes first because it moves the write position and updates the tail count that the
  // return value reports.
  WriteInput(left, right, running);
  const BOOLEAN network = NetworkRuns();
  if (network) {
    MixLines();
    WriteLines();
  }
  OutputQuad(out[0], out[1], out[2], out[3], accumulate);
  if (network) {
    ReadLines();
  } else {
    // The lines wait as they are; the late taps keep their delays behind
    // the input's write position, which moves on.
    for (ReverbTap& late : m_Late) {
      late.current = (late.current + m_Block) % m_InputLength;
      late.target = (late.target + m_Block) % m_InputLength;
    }
  }
  AdvanceTaps();
  return m_TailCounter != 0;
}

// Moves the early taps only; RunBlock shifts the late ones itself when the network is idle.
VOID CReverbDsp::AdvanceTaps() {
  // A tap's target moves with it, so a change still waiting lands where
  // it was meant to.
  for (ULONG i = 0; i < 2 * kReverbTaps; ++i) {
    ReverbTap& tap = i < kReverbTaps ? m_EarlyA[i] : m_EarlyB[i - kReverbTaps];
    tap.current = (tap.current + m_Block) % m_InputLength;
    tap.target = (tap.target + m_Block) % m_InputLength;
  }
}
