#include "i3dl2reverbcore.h"

#include <cmath>
#include <cstring>

#include "alignednew.h"
#include "conversions.h"
#include "envtables.h"

namespace {

constexpr ULONG kEarlyUnits1[4] = {0x28, 0x48, 0x80, 0xA8};
constexpr ULONG kEarlyUnits2[4] = {0x28, 0x58, 0x70, 0x90};
constexpr float kLineFactors[4] = {-0.361f, 0.273f, 1.046f, 0.838f};
constexpr float kPerSoundSpeed = 0.0030303029f;  // 1 / 330 m/s
constexpr double kReverbPi = 3.14159265358979323846;

SHORT ReverbSat16(LONG v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<SHORT>(v);
}

// x g / 2^15 for a Q15 gain g, as a tap or the late reverb is added to an
// output: an arithmetic shift, so the product rounds down. The half unit
// it leaves is the core's own; what the virtualiser feeds it and makes of
// its outputs is rounded in its kit.
LONG AddedQ15(LONG x, LONG g) { return (x * g) >> 15; }

// The core's floor: the nearest integer to x - 0.5 (ties to even), one up
// when that is negative.
LONG CoreFloor(double x) {
  LONG r = static_cast<LONG>(std::nearbyint(x - 0.5));
  if (r < 0) r += 1;
  return r;
}

float FromMillibels(float mb) { return std::exp2(mb * 0.0005f * 3.321928f); }

SHORT Q15(double v) { return FloatToQ15(static_cast<float>(v * 32767.0)); }

template <class T>
T Clamp(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// The pole of a one-pole low-pass whose power gain at `hz` is m.
double OnePolePole(double m, double hz, double rate) {
  const double c = std::cos(2.0 * kReverbPi * hz / rate);
  const double root = 2.0 * m * (1.0 - c) - m * m * (1.0 - c * c);
  return (1.0 - m * c - std::sqrt(root > 0.0 ? root : 0.0)) / (1.0 - m);
}

// Two rows where the room reverb parts from the EAX 1.0 set.
constexpr ULONG kMountainsEnvironment = 17;
constexpr ULONG kQuarryEnvironment = 18;
// The room reverb's diffusions are whole (1.0), none (0.0) or half (0.5).
constexpr float kRoomWholeDiffusion = 1.0f;

// The environments of the room reverb: the levels, delays, sizes and
// diffusions of the EAX 1.0 set with the decay times and HF ratios of the
// EAX 2.0 list (they part only in "plain"), every row with an HF decay
// limit of 2 s, an air absorption of -5 and an HF reference of 5 kHz.
// EAX 1.0's mountains has a room HF of -10000, which low-passes the input
// down to its DC and leaves the room without a sound (its late reverb is
// off too): it takes the EAX 2.0 row's room HF. EAX 1.0's quarry has a
// diffusion of 0.64, none of the room reverb's three: it takes the whole.
EnvParameters RoomEnvironment(ULONG index) {
  const ULONG i = LimitEnvironment(index);
  EnvParameters row = g_Eax1Environments[i];
  const EnvParameters& eax2 = g_Eax2Environments[i];
  row.flDecayTime = eax2.flDecayTime;
  row.flDecayHFRatio = eax2.flDecayHFRatio;
  if (i == kMountainsEnvironment) row.lRoomHF = eax2.lRoomHF;
  if (i == kQuarryEnvironment) row.flDiffusion = kRoomWholeDiffusion;
  return row;
}

}  // namespace

ULONG CI3dl2ReverbCore::Init(ULONG rate, ULONG, ULONG variant, ULONG blockFrames) {
  if (m_bInitialised || variant != 0 || rate == 0 || blockFrames == 0 || blockFrames % 16) return 1;
  m_Rate = rate;
  m_Block = blockFrames;
  m_Ring = blockFrames * (rate / blockFrames);
  if (m_Ring == 0) return 1;
  m_Requested = {};
  m_Committed = {};
  m_DecayHfLimit = 20.0f;
  m_AirAbsorption = 0.0f;
  m_Committed.flHFReference = 5000.0f;
  m_bRecompute = TRUE;
  m_bInitialised = TRUE;  // from here Free releases what was obtained
  for (SHORT*& ring : m_pInput) {
    ring = static_cast<SHORT*>(AlignedNew(2 * m_Ring + 8));
    if (!ring) return 1;
    std::memset(ring, 0, 2 * m_Ring + 8);
  }
  m_pScratch = static_cast<LONG*>(AlignedNew(sizeof(LONG) * blockFrames));
  if (!m_pScratch) return 1;
  for (LONG i = 0; i < kLines; ++i) {
    const SIZE_T bytes = 2 * (m_Ring + blockFrames) + sizeof(LONG) * blockFrames;
    auto* block = static_cast<UCHAR*>(AlignedNew(bytes));
    if (!block) return 1;
    std::memset(block, 0, bytes);
    m_pLineRing[i] = reinterpret_cast<SHORT*>(block);
    m_pLineOut[i] = m_pLineRing[i] + m_Ring;
    m_pLineMix[i] = reinterpret_cast<LONG*>(block + 2 * (m_Ring + blockFrames));
  }
  return 0;
}

VOID CI3dl2ReverbCore::Free() {
  for (SHORT* ring : m_pInput) AlignedDelete(ring);
  AlignedDelete(m_pScratch);
  for (SHORT* line : m_pLineRing) AlignedDelete(line);
  // Back to the zero-filled record Init expects.
  m_bInitialised = FALSE;
  m_pInput[0] = m_pInput[1] = nullptr;
  m_pScratch = nullptr;
  for (LONG i = 0; i < kLines; ++i) {
    m_pLineRing[i] = m_pLineOut[i] = nullptr;
    m_pLineMix[i] = nullptr;
    m_LoopState[i] = 0;
    m_LineRead[i] = m_LineLength[i] = 0;
    m_Early1[i] = m_Early2[i] = m_Late[i] = Tap{};
  }
  m_Rate = m_Block = m_Frames = m_Ring = 0;
  m_PendingFields = m_EnvPending = 0;
  m_EnvIndex = 0;
  m_EnvVolume = m_EnvDecayTime = m_EnvDamping = 0.0f;
  m_bRecompute = FALSE;
  m_TailLength = m_Countdown = 0;
  m_InputWrite = m_LineWrite = 0;
  m_InputState[0] = m_InputState[1] = 0;
}

VOID CI3dl2ReverbCore::SetParameters(const I3DL2_LISTENERPROPERTIES* record) {
  if (!record) return;
  m_Requested = *record;
  m_PendingFields = 0xFFF;
  m_Committed = {};
  m_DecayHfLimit = 20.0f;
  m_AirAbsorption = 0.0f;
  m_Committed.flHFReference = 5000.0f;
  m_bRecompute = TRUE;
}

VOID CI3dl2ReverbCore::SetEnvironment(ULONG index) {
  m_EnvIndex = index;
  m_EnvPending |= kEnvIndex;
}

VOID CI3dl2ReverbCore::SetEnvironmentVolume(float volume) {
  m_EnvVolume = volume;
  m_EnvPending |= kEnvVolume;
}

VOID CI3dl2ReverbCore::SetEnvironmentDecayTime(float seconds) {
  m_EnvDecayTime = seconds;
  m_EnvPending |= kEnvDecay;
}

VOID CI3dl2ReverbCore::SetEnvironmentDamping(float ratio) {
  m_EnvDamping = ratio;
  m_EnvPending |= kEnvDamping;
}

VOID CI3dl2ReverbCore::Commit() {
  I3DL2_LISTENERPROPERTIES& r = m_Requested;
  I3DL2_LISTENERPROPERTIES& c = m_Committed;
  const auto pending = [&](ULONG field) { return (m_PendingFields >> field) & 1; };
  const auto size = [&] {
    m_RoomSize = Clamp((2.0f - c.flDensity / 100.0f) * (c.flDecayTime - 1.0f) * 5.0f, 1.0f, 60.0f);
  };
  if (pending(0)) c.lRoom = r.lRoom = Clamp<LONG>(r.lRoom, -10000, 0);
  if (pending(1)) c.lRoomHF = r.lRoomHF = Clamp<LONG>(r.lRoomHF, -10000, 0);
  if (pending(2)) c.flRoomRolloffFactor = r.flRoomRolloffFactor = Clamp(r.flRoomRolloffFactor, 0.0f, 10.0f);
  if (pending(3)) {
    c.flDecayTime = r.flDecayTime = Clamp(r.flDecayTime, 0.1f, 20.0f);
    size();
  }
  if (pending(4)) c.flDecayHFRatio = r.flDecayHFRatio = Clamp(r.flDecayHFRatio, 0.1f, 2.0f);
  if (pending(5)) c.lReflections = r.lReflections = Clamp<LONG>(r.lReflections, -10000, 1000);
  if (pending(6)) c.flReflectionsDelay = r.flReflectionsDelay = Clamp(r.flReflectionsDelay, 0.0f, 0.3f);
  if (pending(7)) c.lReverb = r.lReverb = Clamp<LONG>(r.lReverb, -10000, 2000);
  if (pending(8)) c.flReverbDelay = r.flReverbDelay = Clamp(r.flReverbDelay, 0.0f, 0.1f);
  if (pending(9)) {
    c.flDiffusion = r.flDiffusion = Clamp(r.flDiffusion, 0.0f, 100.0f);
    m_DiffusionFraction = c.flDiffusion * 0.01f;
  }
  if (pending(10)) {
    c.flDensity = r.flDensity = Clamp(r.flDensity, 0.0f, 100.0f);
    size();
  }
  if (pending(11)) c.flHFReference = r.flHFReference = Clamp(r.flHFReference, 20.0f, 20000.0f);
  m_PendingFields = 0;
}

// The environment requests over what the listener values left: the
// environment's row first, so a volume, decay time or damping asked for
// with it overrides the row's. The request's values are clamped where they
// are kept, and the listener record reads back what is committed.
VOID CI3dl2ReverbCore::CommitEnvironment() {
  I3DL2_LISTENERPROPERTIES& c = m_Committed;
  if (m_EnvPending & kEnvIndex) {
    m_EnvIndex = LimitEnvironment(m_EnvIndex);
    const EnvParameters row = RoomEnvironment(m_EnvIndex);
    c.lRoom = row.lRoom;
    c.lRoomHF = row.lRoomHF;
    c.flRoomRolloffFactor = row.flRoomRolloff;
    c.flDecayTime = row.flDecayTime;
    c.flDecayHFRatio = row.flDecayHFRatio;
    m_DecayHfLimit = row.flHFDecayLimit;
    c.lReflections = row.lReflections;
    c.flReflectionsDelay = row.flReflectionsDelay;
    c.lReverb = row.lReverb;
    c.flReverbDelay = row.flReverbDelay;
    m_RoomSize = row.flRoomSize;
    m_DiffusionFraction = row.flDiffusion;
    c.flDiffusion = row.flDiffusion * 100.0f;
    m_AirAbsorption = row.flAirAbsorptionHF;
    c.flHFReference = row.flHFReference;
  }
  if (m_EnvPending & kEnvVolume) {
    m_EnvVolume = Clamp(m_EnvVolume, 0.0f, 1.0f);
    // Below 10^-5 the room is as silent as -10000 makes it.
    c.lRoom = m_EnvVolume > 0.0f ? Clamp<LONG>(CoreFloor(2000.0 * std::log10(m_EnvVolume)), -10000, 0) : -10000;
  }
  if (m_EnvPending & kEnvDecay) c.flDecayTime = m_EnvDecayTime = Clamp(m_EnvDecayTime, 0.1f, 20.0f);
  if (m_EnvPending & kEnvDamping) c.flDecayHFRatio = m_EnvDamping = Clamp(m_EnvDamping, 0.0f, 2.0f);
  // The density has no committed word of its own; it stays as requested.
  const float density = m_Requested.flDensity;
  m_Requested = c;
  m_Requested.flDensity = density;
  m_EnvPending = 0;
  m_bRecompute = TRUE;
}

ULONG CI3dl2ReverbCore::TapPosition(ULONG distance) const {
  const ULONG back = distance % m_Ring;
  return ((m_Ring - back + m_InputWrite) % m_Ring) & ~15u;
}

VOID CI3dl2ReverbCore::Recompute() {
  const I3DL2_LISTENERPROPERTIES& c = m_Committed;
  const double rate = m_Rate;
  const ULONG k = m_Rate / 11025;
  const LONG n = kLines;
  // 1. The tail.
  m_TailLength = static_cast<ULONG>(CoreFloor(1.25 * rate * c.flDecayTime * (c.flDecayHFRatio > 1.0f ? c.flDecayHFRatio : 1.0f)));
  if (m_Countdown) m_Countdown = m_TailLength;
  // 2. Early taps; 3. late taps.
  const double early = FromMillibels(static_cast<float>(c.lRoom + c.lReflections));
  const ULONG d = static_cast<ULONG>(CoreFloor(c.flReflectionsDelay * rate));
  const ULONG late = static_cast<ULONG>(CoreFloor((c.flReverbDelay + c.flReflectionsDelay) * rate));
  for (LONG i = 0; i < n; ++i) {
    Tap& a = m_Early1[i];
    a.Current = a.New = TapPosition(k * kEarlyUnits1[i] + d);
    a.Gain = static_cast<float>(early * (double(n - i) / (2.0 * n) + 0.5));
    a.Pending = TRUE;
    Tap& b = m_Early2[i];
    b.Current = b.New = TapPosition(k * kEarlyUnits2[i] + d);
    b.Gain = static_cast<float>(early * (double(i) / (2.0 * n) + 0.5));
    b.Pending = TRUE;
    Tap& l = m_Late[i];
    l.New = TapPosition(k * kEarlyUnits1[i] + late);
    l.Gain = 1.0f;
    l.Pending = TRUE;
  }
  // 4. Line lengths.
  for (LONG i = 0; i < n; ++i) {
    LONG len = CoreFloor(((m_DiffusionFraction + 0.2f) * kLineFactors[i] + 1.0f) * rate * m_RoomSize * kPerSoundSpeed);
    len = Clamp<LONG>(len, 16, static_cast<LONG>(m_Ring - m_Block));
    m_LineLength[i] = static_cast<ULONG>(len);
    m_LineRead[i] = ((m_Ring - static_cast<ULONG>(len) + m_LineWrite) % m_Ring) & ~7u;
  }
  // 6. The input filter.
  const double m = 0.5 * FromMillibels(static_cast<float>(c.lRoomHF < -1 ? c.lRoomHF : -1));
  const double p = OnePolePole(m, c.flHFReference, rate);
  m_InputGain = Q15(0.5 * (1.0 - p));
  m_InputPole = Q15(p);
  // 7. to 9. Per line: reflection and reverb gains, the loop filter.
  const double reverb = FromMillibels(static_cast<float>(c.lRoom + c.lReverb));
  const double ratio = Clamp(c.flDecayHFRatio, 0.1f, 0.99f);
  const double hfTime = ratio * c.flDecayTime < m_DecayHfLimit ? ratio * c.flDecayTime : m_DecayHfLimit;
  for (LONG i = 0; i < n; ++i) {
    SHORT* w = m_Coefficients[i];
    for (LONG j = 0; j < 4; ++j) {
      w[j] = Q15(early * (double(n - i) / (2.0 * n) + 0.5));
      w[4 + j] = Q15(early * (double(i) / (2.0 * n) + 0.5));
      w[8 + j] = Q15(reverb);
    }
    const ULONG readToWrite = (m_LineWrite + m_Ring - m_LineRead[i]) % m_Ring;
    const double tau = double(readToWrite + m_Block) / rate;
    // An environment's air absorption takes its share of the HF per loop,
    // more in a larger room.
    const double lowDb = -60.0 * tau / c.flDecayTime;
    const double highDb = -60.0 * tau / hfTime + m_AirAbsorption * 0.01 * m_RoomSize;
    const double gLow = std::pow(10.0, lowDb / 20.0);
    const double mLoop = std::pow(10.0, (highDb - lowDb) / 10.0);
    const double h = OnePolePole(mLoop, c.flHFReference, rate);
    const double gain = (1.0 - h) * gLow;
    for (LONG j = 12; j < 32; ++j) w[j] = 0;
    w[12] = Q15(gain * h);
    w[16] = w[18] = w[21] = -1;
    w[24] = w[26] = Q15(gain);
    w[25] = Q15(h);
    w[27] = Q15(h * h);
  }
  m_bRecompute = FALSE;
}

VOID CI3dl2ReverbCore::CopyFromRing(const SHORT* ring, ULONG at, SHORT* to, ULONG n) const {
  for (ULONG j = 0; j < n; ++j) to[j] = ring[(at + j) % m_Ring];
}

VOID CI3dl2ReverbCore::ReadTap(const SHORT* ring, Tap& t, LONG* samples, BOOLEAN* crossfaded) {
  const ULONG n = m_Frames;
  *crossfaded = t.Pending;
  if (!t.Pending) {
    for (ULONG j = 0; j < n; ++j) samples[j] = ring[(t.Current + j) % m_Ring];
    return;
  }
  for (ULONG j = 0; j < n; ++j) {
    const double from = double(n - j) / n, to = double(j) / n;
    samples[j] = CoreFloor(t.Gain * ring[(t.Current + j) % m_Ring] * from) +
                 CoreFloor(t.Gain * ring[(t.New + j) % m_Ring] * to);
  }
  t.Current = t.New;
  t.Pending = FALSE;
}

VOID CI3dl2ReverbCore::AddEarly(SHORT* out, const SHORT* ring, Tap& t, SHORT gain, BOOLEAN store) {
  BOOLEAN crossfaded = FALSE;
  ReadTap(ring, t, m_pScratch, &crossfaded);
  for (ULONG j = 0; j < m_Frames; ++j) {
    const LONG x = m_pScratch[j];
    if (crossfaded) {
      out[j] = store ? ReverbSat16(x) : ReverbSat16(out[j] + x);
    } else if (store) {
      out[j] = static_cast<SHORT>((ReverbSat16(ReverbSat16(2 * x) + 1) * static_cast<LONG>(gain)) >> 16);
    } else {
      out[j] = ReverbSat16(out[j] + AddedQ15(x, gain));
    }
  }
}

ULONG CI3dl2ReverbCore::Process(const LONG* inputA, const LONG* inputB, BOOLEAN inputPresent, SHORT* out[4],
                                ULONG addMask, ULONG n) {
  if (!m_bInitialised || n != m_Block || !out) return 0;
  m_Frames = n;
  if (m_PendingFields || m_EnvPending) {
    if (m_PendingFields) Commit();
    if (m_EnvPending) CommitEnvironment();
    // The environment reads back what the reverb now runs with.
    m_EnvVolume = FromMillibels(static_cast<float>(m_Committed.lRoom));
    m_EnvDecayTime = m_Committed.flDecayTime;
    m_EnvDamping = m_Committed.flDecayHFRatio;
  }
  if (m_bRecompute) Recompute();
  // 2. The input stage: a one-pole low-pass into the rings.
  if (inputPresent && inputA && inputB) {
    const LONG* in[2] = {inputA, inputB};
    for (ULONG j = 0; j < n; ++j) {
      const ULONG at = (m_InputWrite + j) % m_Ring;
      for (ULONG c = 0; c < 2; ++c) {
        const LONGLONG y = (static_cast<LONGLONG>(m_InputPole) * m_InputState[c] +
                            static_cast<LONGLONG>(m_InputGain) * in[c][j]) /
                           32768;
        m_pInput[c][at] = ReverbSat16(static_cast<LONG>(Clamp<LONGLONG>(y, -32768, 32767)));
        m_InputState[c] = static_cast<SHORT>(static_cast<USHORT>(y & 0xFFFF));
      }
    }
    m_Countdown = m_TailLength;
  } else if (m_Countdown) {
    m_Countdown = m_Countdown > n ? m_Countdown - n : 0;
    for (ULONG j = 0; j < n; ++j) m_pInput[0][(m_InputWrite + j) % m_Ring] = m_pInput[1][(m_InputWrite + j) % m_Ring] = 0;
  }
  // 3. The late network.
  if (m_Countdown) {
    for (LONG i = 0; i < kLines; ++i) {
      SHORT* o = m_pLineOut[i];
      BOOLEAN crossfaded = FALSE;
      ReadTap(m_pInput[0], m_Late[i], m_pScratch, &crossfaded);
      for (ULONG j = 0; j < n; ++j) o[j] = ReverbSat16(o[j] + m_pScratch[j]);
      // The ring-B read takes the new position at once.
      for (ULONG j = 0; j < n; ++j) o[j] = ReverbSat16(o[j] + m_pInput[1][(m_Late[i].Current + j) % m_Ring]);
    }
    for (ULONG j = 0; j < n; ++j) {
      for (LONG i = 0; i < kLines; ++i) {
        LONG others[3];
        for (LONG q = 0, at = 0; q < kLines; ++q) {
          if (q != i) others[at++] = m_pLineOut[q][j];
        }
        const LONG sum = ReverbSat16(ReverbSat16(others[0] + others[1]) + others[2]);
        m_pLineMix[i][j] = ReverbSat16(ReverbSat16(-m_pLineOut[i][j]) + sum);
      }
    }
    for (LONG i = 0; i < kLines; ++i) {
      const SHORT* w = m_Coefficients[i];
      const LONG g = w[24], p = w[25], k = w[12], p2 = w[27];
      LONG s = m_LoopState[i];
      for (ULONG j = 0; j + 1 < n; j += 2) {
        const LONGLONG x0 = static_cast<SHORT>(m_pLineMix[i][j]), x1 = static_cast<SHORT>(m_pLineMix[i][j + 1]);
        const LONGLONG raw0 = g * x0 + p * s + 0x8000;
        const LONGLONG raw1 = g * x1 + k * x0 + p2 * s + 0x8000;
        m_pLineRing[i][(m_LineWrite + j) % m_Ring] = ReverbSat16(static_cast<LONG>(Clamp<LONGLONG>(raw0 >> 16, -32768, 32767)));
        m_pLineRing[i][(m_LineWrite + j + 1) % m_Ring] = ReverbSat16(static_cast<LONG>(Clamp<LONGLONG>(raw1 >> 16, -32768, 32767)));
        s = static_cast<SHORT>(static_cast<USHORT>((raw1 >> 15) & 0xFFFF));
      }
      // The extra bit of state runs down by one step a block.
      s += s > 0 ? -1 : (s < 0 ? 1 : 0);
      m_LoopState[i] = static_cast<SHORT>(s);
    }
  }
  // 4. The outputs.
  if (!m_Countdown) {
    if (addMask == 0) {
      for (ULONG o = 0; o < 4; ++o) std::memset(out[o], 0, n * sizeof(SHORT));
    }
  } else {
    const BOOLEAN store[4] = {!(addMask & 1), !(addMask & 2), !(addMask & 4), !(addMask & 8)};
    AddEarly(out[0], m_pInput[0], m_Early1[0], m_Coefficients[0][0], store[0]);
    AddEarly(out[2], m_pInput[0], m_Early1[0], m_Coefficients[0][0], store[2]);
    AddEarly(out[1], m_pInput[1], m_Early1[0], m_Coefficients[0][0], store[1]);
    AddEarly(out[3], m_pInput[1], m_Early1[0], m_Coefficients[0][0], store[3]);
    AddEarly(out[0], m_pInput[0], m_Early1[1], m_Coefficients[1][0], FALSE);
    AddEarly(out[1], m_pInput[1], m_Early2[1], m_Coefficients[1][4], FALSE);
    AddEarly(out[2], m_pInput[0], m_Early1[3], m_Coefficients[3][0], FALSE);
    AddEarly(out[3], m_pInput[1], m_Early2[3], m_Coefficients[3][4], FALSE);
    static const LONG kLateLine[4] = {0, 3, 1, 2};
    const LONG g = m_Coefficients[0][8];
    for (ULONG o = 0; o < 4; ++o) {
      const SHORT* line = m_pLineOut[kLateLine[o]];
      for (ULONG j = 0; j < n; ++j) out[o][j] = ReverbSat16(out[o][j] + AddedQ15(line[j], g));
    }
  }
  // 5. The next line blocks; 6. every position moves on.
  for (LONG i = 0; i < kLines; ++i) CopyFromRing(m_pLineRing[i], m_LineRead[i], m_pLineOut[i], n);
  m_InputWrite = (m_InputWrite + n) % m_Ring;
  m_LineWrite = (m_LineWrite + n) % m_Ring;
  for (LONG i = 0; i < kLines; ++i) {
    m_LineRead[i] = (m_LineRead[i] + n) % m_Ring;
    for (Tap* t : {&m_Early1[i], &m_Early2[i], &m_Late[i]}) {
      t->Current = (t->Current + n) % m_Ring;
      t->New = (t->New + n) % m_Ring;
    }
  }
  return m_Countdown ? 1 : 0;
}
