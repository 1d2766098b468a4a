/*
 * Holds the EAX 2.0 listener record and passes its changes through two masks. A setter writes
 * m_Eax2 at once and raises pending bits, Commit moves those to the committed mask, and
 * ApplyEax2Listener limits the committed fields, writes them to the shared block and refreshes the
 * I3DL2 and EAX 1.0 views from it. UpdateListener runs the apply ahead of the base class's step.
 * m_Base keeps the values that the environment-size scaling starts from.
 */
#include "eax2listener.h"

#include <cmath>
#include <cstring>

#include "conversions.h"
#include "envtables.h"

namespace {

constexpr ULONG kE2AllFields = 0x3FFF;

// Field i of the record is bit 1 << i of the pending and committed masks.
enum : ULONG {
  kE2Room = 1u << 0,
  kE2RoomHF = 1u << 1,
  kE2Rolloff = 1u << 2,
  kE2DecayTime = 1u << 3,
  kE2DecayHFRatio = 1u << 4,
  kE2Reflections = 1u << 5,
  kE2ReflectionsDelay = 1u << 6,
  kE2Reverb = 1u << 7,
  kE2ReverbDelay = 1u << 8,
  kE2Environment = 1u << 9,
  kE2Size = 1u << 10,
  kE2Diffusion = 1u << 11,
  kE2AirAbsorption = 1u << 12,
  kE2Flags = 1u << 13,
};

constexpr ULONG kE2SizeScaling = EAXLISTENERFLAGS_DECAYTIMESCALE | EAXLISTENERFLAGS_REFLECTIONSSCALE |
                               EAXLISTENERFLAGS_REFLECTIONSDELAYSCALE | EAXLISTENERFLAGS_REVERBSCALE |
                               EAXLISTENERFLAGS_REVERBDELAYSCALE;
constexpr float kE2DefaultSize = 7.5f;
constexpr float kE2HFLimitOff = 20.0f;

// A NaN fails both comparisons and comes back unchanged, so ScaleToSize replaces a size that is
// not finite before it calls this.
float LimitScaled(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

CEax2Listener::CEax2Listener(CSoundEngine* engine)
    : CI3dl2Listener(engine), m_Eax2{}, m_Base{}, m_Eax2Pending(0), m_Eax2Committed(0), m_AirAbsorptionWeight(0.0f) {}

VOID CEax2Listener::SetEax2All(const EAXLISTENERPROPERTIES* record) {
  m_Eax2 = *record;
  Rebase();
  m_Eax2Pending = kE2AllFields;
  if (m_bExternal == 0) ResetParameters();
}

BOOLEAN CEax2Listener::SetEax2Field(ULONG id, const VOID* value) {
  if (id < DSPROPERTY_EAXLISTENER_ROOM || id > DSPROPERTY_EAXLISTENER_FLAGS || value == nullptr) return FALSE;
  // The record's fields are four bytes each and in id order, so id 5 is field 3, the decay time,
  // with pending bit 0x8.
  const ULONG field = id - DSPROPERTY_EAXLISTENER_ROOM;
  ULONG word = 0;
  std::memcpy(&word, value, 4);
  if (id == DSPROPERTY_EAXLISTENER_ENVIRONMENT) {
    SetEnvironment(word);
    return TRUE;
  }
  if (id == DSPROPERTY_EAXLISTENER_ENVIRONMENTSIZE) {
    float size = 0.0f;
    std::memcpy(&size, &word, 4);
    SetEnvironmentSize(size);
    return TRUE;
  }
  std::memcpy(reinterpret_cast<PUCHAR>(&m_Eax2) + field * 4, &word, 4);
  // A value set explicitly becomes the new base at the current size; otherwise the next scaling
  // would start from the old value and overwrite this one.
  if ((1u << field) & (kE2DecayTime | kE2Reflections | kE2ReflectionsDelay | kE2Reverb | kE2ReverbDelay)) Rebase();
  m_Eax2Pending |= 1u << field;
  return TRUE;
}

VOID CEax2Listener::SetEnvironment(ULONG environment) {
  m_Eax2.dwEnvironment = environment;
  const EnvParameters& row = g_Eax2Environments[LimitEnvironment(environment)];
  RoomFromBlock(&m_Eax2, row);
  m_Eax2.flEnvironmentSize = row.flRoomSize;
  m_Eax2.flEnvironmentDiffusion = row.flDiffusion;
  m_Eax2.flAirAbsorptionHF = row.flAirAbsorptionHF;
  m_Eax2.dwFlags = row.dwFlags;
  Rebase();
  // One bit is enough for all the fields changed here, as the apply copies the whole row into the
  // block.
  m_Eax2Pending |= kE2Environment;
}

VOID CEax2Listener::SetEnvironmentSize(float size) {
  m_Eax2.flEnvironmentSize = size;
  if (m_Eax2.dwFlags & kE2SizeScaling) ScaleToSize();
  m_Eax2Pending |= kE2Size;
}

VOID CEax2Listener::Rebase() {
  m_Base.decayTime = m_Eax2.flDecayTime;
  m_Base.reflections = m_Eax2.lReflections;
  m_Base.reflectionsDelay = m_Eax2.flReflectionsDelay;
  m_Base.reverb = m_Eax2.lReverb;
  m_Base.reverbDelay = m_Eax2.flReverbDelay;
  m_Base.size = m_Eax2.flEnvironmentSize;
}

VOID CEax2Listener::ScaleToSize() {
  float s = m_Eax2.flEnvironmentSize;
  if (!std::isfinite(s)) s = kE2DefaultSize;
  s = LimitScaled(s, 1.0f, 100.0f);
  m_Eax2.flEnvironmentSize = s;
  // Everything scales from m_Base, not from the last result, so going from size 7.5 to 15 and back
  // restores the values. At 15 with a base of 7.5, f is 2 and e is 2000 x log10(0.5) cut to -602:
  // times double and levels drop by 602, before the limits.
  const float f = s / m_Base.size;
  const LONG e = FloatToIntTowardZero(2000.0f * std::log10(m_Base.size / s));
  const ULONG flags = m_Eax2.dwFlags;
  if (flags & EAXLISTENERFLAGS_DECAYTIMESCALE) {
    m_Eax2.flDecayTime = LimitScaled(f * m_Base.decayTime, 0.1f, 20.0f);
    m_Eax2Pending |= kE2DecayTime;
  }
  if (flags & EAXLISTENERFLAGS_REFLECTIONSSCALE) {
    m_Eax2.lReflections = LimitListenerLevel(m_Base.reflections + e, -10000, 1000);
    m_Eax2Pending |= kE2Reflections;
  }
  if (flags & EAXLISTENERFLAGS_REFLECTIONSDELAYSCALE) {
    m_Eax2.flReflectionsDelay = LimitScaled(f * m_Base.reflectionsDelay, 0.0f, 0.3f);
    m_Eax2Pending |= kE2ReflectionsDelay;
  }
  if (flags & EAXLISTENERFLAGS_REVERBSCALE) {
    m_Eax2.lReverb = LimitListenerLevel(m_Base.reverb + e, -10000, 2000);
    m_Eax2Pending |= kE2Reverb;
  }
  if (flags & EAXLISTENERFLAGS_REVERBDELAYSCALE) {
    m_Eax2.flReverbDelay = LimitScaled(f * m_Base.reverbDelay, 0.0f, 0.1f);
    m_Eax2Pending |= kE2ReverbDelay;
  }
}

VOID CEax2Listener::Commit() {
  m_Eax2Committed |= m_Eax2Pending;
  m_Eax2Pending = 0;
}

VOID CEax2Listener::ApplyEax2Listener() {
  const ULONG c = m_Eax2Committed;
  EAXLISTENERPROPERTIES& r = m_Eax2;
  EnvParameters& b = m_Block;
  if (c & kE2Environment) {
    r.dwEnvironment = LimitEnvironment(r.dwEnvironment);
    b = g_Eax2Environments[r.dwEnvironment];
    m_ChangeMask |= env_bits::kAllWords;
  }
  ApplyRoomAndDecay(&r, c);
  if (c & kE2Size) {
    r.flEnvironmentSize = b.flRoomSize = LimitListenerValue(r.flEnvironmentSize, 1.0f, 100.0f, b.flRoomSize);
    m_ChangeMask |= env_bits::kRoomSize;
  }
  if (c & kE2Diffusion) {
    r.flEnvironmentDiffusion = b.flDiffusion =
        LimitListenerValue(r.flEnvironmentDiffusion, 0.0f, 1.0f, b.flDiffusion);
    m_ChangeMask |= env_bits::kDiffusion;
  }
  if (c & kE2AirAbsorption) {
    r.flAirAbsorptionHF = b.flAirAbsorptionHF =
        LimitListenerValue(r.flAirAbsorptionHF, -100.0f, 0.0f, b.flAirAbsorptionHF);
    m_ChangeMask |= env_bits::kAirAbsorption;
  }
  if (c & kE2Flags) m_ChangeMask |= env_bits::kFlags;
  // The limit depends on both the flag and the absorption, so a change of either recomputes it,
  // after the absorption itself has been limited. With the flag set, an absorption of -10 gives 20
  // x 10^-1 = 2.
  if (c & (kE2AirAbsorption | kE2Flags)) {
    b.flHFDecayLimit = (r.dwFlags & EAXLISTENERFLAGS_DECAYHFLIMIT) ? kE2HFLimitOff * Pow10(b.flAirAbsorptionHF / 10.0f)
                                                                    : kE2HFLimitOff;
    m_ChangeMask |= env_bits::kHFDecayLimit;
  }
  m_Eax2Committed = 0;
  RewriteI3dl2FromBlock();
  RefreshEax1View();
}

VOID CEax2Listener::UpdateListener() {
  // Commits made while m_bExternal is set gather in the mask and are applied together once it is
  // clear.
  if (m_bExternal == 0 && m_Eax2Committed != 0) ApplyEax2Listener();
  CI3dl2Listener::UpdateListener();
}

VOID CEax2Listener::SwitchToEax2Model() {
  m_Model = 8;
  SetEnvironment(0);
  // Without this the new environment would stay pending, where the apply does not look.
  Commit();
}
