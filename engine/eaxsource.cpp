/*
 * Computes the direct and room levels, and their HF levels, of an environment source under the
 * model in m_Model. The setters store values and raise change bits, and Compute picks the
 * computation: model 1 works from the reverb mix and the distance, models 2 and 4 go to
 * ComputeSourceLevels, and model 8 has its own. EAX 2.0 properties first wait in m_Eax2 with their
 * groups in m_Eax2Pending; Commit copies them into the I3DL2 record and the few members that the
 * level computation reads.
 */
#include "eaxsource.h"

#include <cmath>
#include <cstring>

#include "conversions.h"
#include "envlistener.h"

namespace {

using namespace env_source_bits;

constexpr float kEaxFollowDistance = -1.0f;
constexpr ULONG kSourceModelEax1 = 1;
constexpr ULONG kSourceModelI3dl2 = 2;
constexpr ULONG kSourceModelControlPanel = 4;
constexpr ULONG kSourceModelEax2 = 8;

// EAX 2.0 pending groups: what a commit hands to the level computation.
constexpr ULONG kGroupDirect = 0x1;
// Commit ORs the groups unchanged into m_ChangeMask, so each value must equal the bit that the
// level computation tests there.
constexpr ULONG kGroupDirectHF = 0x2;
constexpr ULONG kGroupRoom = 0x4;
constexpr ULONG kGroupRoomHF = 0x8;

bool InEaxRange(LONG v, LONG lo, LONG hi) { return v >= lo && v <= hi; }
// A NaN fails both comparisons and is refused.
bool InEaxRange(float v, float lo, float hi) { return v >= lo && v <= hi; }

LONG EaxLevelTerm(float millibels) { return FloatToIntTowardZero(millibels); }

// The range and pending groups of each EAX 2.0 field, by property id.
struct Eax2Field {
  bool isFloat;
  float lo, hi;
  ULONG groups;
};
// Rows follow the property ids, as the id less DSPROPERTY_EAXBUFFER_DIRECT is the index. A row's
// groups name the levels its field enters: 0xF for occlusion reaches all four, 0x3 for obstruction
// only direct and direct HF.
constexpr Eax2Field kEax2Fields[] = {
    {false, -10000, 1000, 0x1},  // 2 direct
    {false, -10000, 0, 0x2},     // 3 direct HF
    {false, -10000, 1000, 0x4},  // 4 room
    {false, -10000, 0, 0x8},     // 5 room HF
    {true, 0.0f, 10.0f, 0x4},    // 6 room rolloff factor
    {false, -10000, 0, 0x3},     // 7 obstruction
    {true, 0.0f, 1.0f, 0x3},     // 8 obstruction LF ratio
    {false, -10000, 0, 0xF},     // 9 occlusion
    {true, 0.0f, 1.0f, 0xF},     // 10 occlusion LF ratio
    {true, 0.0f, 10.0f, 0xC},    // 11 occlusion room ratio
    {false, -10000, 0, 0xA},     // 12 outside volume HF
    {true, 0.0f, 10.0f, 0xA},    // 13 air absorption factor
};
// The flags switch terms in direct HF, room and room HF, but none in the direct level.
constexpr ULONG kFlagsGroups = 0xE;

}  // namespace

// --- CEax1Source ------------------------------------------------------------------------

CEax1Source::CEax1Source(CEnvListener* listener) : CEnvSource(listener) {}

HRESULT CEax1Source::SetReverbMix(float mix) {
  if (!InEaxRange(mix, -1.0f, 1.0f)) return E_INVALIDARG;
  m_ReverbMix = mix;
  m_Model = kSourceModelEax1;
  m_ChangeMask |= kDirect | kRoom;
  return S_OK;
}

VOID CEax1Source::Eax1Reset() {
  m_ReverbMix = kEaxFollowDistance;
  m_Model = kSourceModelEax1;
  m_ChangeMask |= kDirect | kRoom;
}

VOID CEax1Source::ApplySource() {
  Eax1Reset();
  // Eax1Reset leaves the source at model 1, so the model is set after it.
  m_Model = kSourceModelI3dl2;
  SetI3dl2Property(I3DL2_BUFFER_ALL, &kI3dl2BufferDefaults);
}

BOOLEAN CEax1Source::SetDistance(float distance) {
  if (!CEnvSource::SetDistance(distance)) return FALSE;
  m_ChangeMask |= kDirect | kDirectHF | kRoom | kRoomHF;
  return TRUE;
}

VOID CEax1Source::Compute() {
  if (m_Model == kSourceModelEax1) {
    ComputeEax1Levels();
  } else if (m_Model == kSourceModelI3dl2 || m_Model == kSourceModelControlPanel) {
    ComputeSourceLevels();
  }
}

VOID CEax1Source::ComputeEax1Levels() {
  const float mix = m_ReverbMix;
  // The direct level stays full up to a mix of 0.5 and then fades: 0.75 gives a gain of 0.5, and
  // 1.0 a gain of 0.
  m_lDirect = mix > 0.5f ? GainToMillibels(2.0f * (1.0f - mix)) : 0;
  if (mix < 0.0f) {
    m_lRoom = m_Distance < 1.0f ? 0 : GainToMillibels(1.0f / (1.0f + m_Distance / 4.0f));
  } else {
    m_lRoom = GainToMillibels(mix);
  }
}

// --- CEax2Source ------------------------------------------------------------------------

CEax2Source::CEax2Source(CEnvListener* listener)
    : CEax1Source(listener),
      m_OcclusionRoomRatio(0.0f),
      m_lOutsideVolumeHF(0),
      m_AirAbsorptionFactor(0.0f),
      m_dwFlags(0),
      m_Eax2Pending(0),
      m_Eax2{},
      m_ConeFraction(0.0f) {}

ULONG CEax2Source::Eax2PropertyBytes(ULONG id) {
  if (id == DSPROPERTY_EAXBUFFER_ALLPARAMETERS) return sizeof(EAXBUFFERPROPERTIES);
  return id >= DSPROPERTY_EAXBUFFER_DIRECT && id <= DSPROPERTY_EAXBUFFER_FLAGS ? 4 : 0;
}

HRESULT CEax2Source::SetEax2Property(ULONG id, const VOID* value) {
  if (value == nullptr) return E_INVALIDARG;
  const PUCHAR bytes = static_cast<PUCHAR>(const_cast<VOID*>(value));
  if (id == DSPROPERTY_EAXBUFFER_ALLPARAMETERS) {
    for (ULONG field = DSPROPERTY_EAXBUFFER_DIRECT; field <= DSPROPERTY_EAXBUFFER_FLAGS; ++field) {
      // A refused field ends the loop with its error; the fields before it are already stored and
      // pending.
      HRESULT hr = SetEax2Property(field, bytes + 4 * (field - DSPROPERTY_EAXBUFFER_DIRECT));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  PUCHAR slot = reinterpret_cast<PUCHAR>(&m_Eax2) + 4 * (id - DSPROPERTY_EAXBUFFER_DIRECT);
  if (id == DSPROPERTY_EAXBUFFER_FLAGS) {
    std::memcpy(&m_dwFlags, bytes, 4);
    m_Eax2.dwFlags = m_dwFlags;
    m_Eax2Pending |= kFlagsGroups;
    return S_OK;
  }
  if (id < DSPROPERTY_EAXBUFFER_DIRECT || id > DSPROPERTY_EAXBUFFER_AIRABSORPTIONFACTOR) return E_NOTIMPL;
  const Eax2Field& f = kEax2Fields[id - DSPROPERTY_EAXBUFFER_DIRECT];
  if (f.isFloat) {
    float v;
    std::memcpy(&v, bytes, 4);
    if (!InEaxRange(v, f.lo, f.hi)) return E_INVALIDARG;
  } else {
    LONG v;
    std::memcpy(&v, bytes, 4);
    if (!InEaxRange(v, static_cast<LONG>(f.lo), static_cast<LONG>(f.hi))) return E_INVALIDARG;
  }
  // Reached only after the range check, so a refused value changes neither the record nor the
  // pending groups.
  std::memcpy(slot, bytes, 4);
  m_Eax2Pending |= f.groups;
  return S_OK;
}

HRESULT CEax2Source::GetEax2Property(ULONG id, VOID* value) const {
  if (value == nullptr) return E_INVALIDARG;
  if (id == DSPROPERTY_EAXBUFFER_ALLPARAMETERS) {
    std::memcpy(value, &m_Eax2, sizeof(m_Eax2));
    return S_OK;
  }
  if (id < DSPROPERTY_EAXBUFFER_DIRECT || id > DSPROPERTY_EAXBUFFER_FLAGS) return E_NOTIMPL;
  std::memcpy(value, reinterpret_cast<const UCHAR*>(&m_Eax2) + 4 * (id - DSPROPERTY_EAXBUFFER_DIRECT), 4);
  return S_OK;
}

VOID CEax2Source::Commit() {
  const EAXBUFFERPROPERTIES& e = m_Eax2;
  I3DL2_BUFFERPROPERTIES& r = m_I3dl2;
  // Each field is copied under a single group, one that its row in kEax2Fields raises: the
  // obstruction and occlusion rows all include 0x1, so the direct group covers them.
  if (m_Eax2Pending & kGroupDirect) {
    r.lDirect = e.lDirect;
    r.Obstruction.lHFLevel = e.lObstruction;
    r.Obstruction.flLFRatio = e.flObstructionLFRatio;
    r.Occlusion.lHFLevel = e.lOcclusion;
    r.Occlusion.flLFRatio = e.flOcclusionLFRatio;
  }
  if (m_Eax2Pending & kGroupDirectHF) {
    r.lDirectHF = e.lDirectHF;
    m_lOutsideVolumeHF = e.lOutsideVolumeHF;
    m_AirAbsorptionFactor = e.flAirAbsorptionFactor;
  }
  if (m_Eax2Pending & kGroupRoom) {
    r.lRoom = e.lRoom;
    r.flRoomRolloffFactor = e.flRoomRolloffFactor;
    m_OcclusionRoomRatio = e.flOcclusionRoomRatio;
  }
  if (m_Eax2Pending & kGroupRoomHF) r.lRoomHF = e.lRoomHF;
  m_ChangeMask |= m_Eax2Pending;
  m_Eax2Pending = 0;
}

VOID CEax2Source::SwitchToEax2Model() {
  m_Model = kSourceModelEax2;
  m_ConeFraction = 0.0f;
  SetEax2Property(DSPROPERTY_EAXBUFFER_ALLPARAMETERS, &kEax2BufferDefaults);
  Commit();
}

VOID CEax2Source::SetConeFraction(float fraction) {
  m_ConeFraction = fraction;
  // The fraction only weighs the outside volume HF, so the two HF levels are all it can change.
  m_ChangeMask |= kDirectHF | kRoomHF;
}

HRESULT CEax2Source::SetRoomSendDirection(const float* direction) {
  if (direction == nullptr) return E_INVALIDARG;
  const float x = direction[0], y = direction[1], z = direction[2];
  const float length = std::sqrt(x * x + y * y + z * z);
  // Only a vector longer than 1 is scaled, which also keeps a zero vector from a division by zero:
  // (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8), while (0.5, 0, 0) stays as it is.
  const float scale = length > 1.0f ? 1.0f / length : 1.0f;
  m_RoomSendDirection[0] = x * scale;
  m_RoomSendDirection[1] = y * scale;
  m_RoomSendDirection[2] = z * scale;
  m_ChangeMask |= 0x80;
  return S_OK;
}

VOID CEax2Source::Compute() {
  if (m_Model == kSourceModelEax2) {
    ComputeEax2Levels();
  } else {
    CEax1Source::Compute();
  }
}

VOID CEax2Source::ComputeEax2Levels() {
  const I3DL2_BUFFERPROPERTIES& r = m_I3dl2;
  const float obstruction = static_cast<float>(r.Obstruction.lHFLevel);
  const float occlusion = static_cast<float>(r.Occlusion.lHFLevel);
  const float obstructionLF = r.Obstruction.flLFRatio;
  const float occlusionLF = r.Occlusion.flLFRatio;
  const float w = m_pListener != nullptr ? m_pListener->GetAirAbsorptionWeight() : 0.0f;
  const float air = w * m_AirAbsorptionFactor * m_Distance;
  const float outside = static_cast<float>(m_lOutsideVolumeHF) * m_ConeFraction;
  // A level whose bit is clear keeps its last value. The LF ratio splits an attenuation between
  // two levels: an occlusion of -2000 at a ratio of 0.25 takes 500 from direct and 1500 from
  // direct HF.
  if (m_ChangeMask & kDirect) m_lDirect = r.lDirect + EaxLevelTerm(occlusion * occlusionLF + obstruction * obstructionLF);
  if (m_ChangeMask & kDirectHF) {
    const float cone = (m_dwFlags & EAXBUFFERFLAGS_DIRECTHFAUTO) ? outside : 0.0f;
    m_lDirectHF = r.lDirectHF +
                  EaxLevelTerm(air + (1.0f - obstructionLF) * obstruction + (1.0f - occlusionLF) * occlusion + cone);
  }
  if (m_ChangeMask & kRoom) {
    float rolloff = 0.0f;
    // At distances up to 1 the logarithm is zero or negative, and subtracting it would raise the
    // room level, so the rolloff starts beyond 1.
    if ((m_dwFlags & EAXBUFFERFLAGS_ROOMAUTO) && m_Distance > 1.0f && m_pListener != nullptr) {
      rolloff = static_cast<float>(GainToMillibels(m_Distance)) * m_pListener->GetRoomRolloffWeight() *
                r.flRoomRolloffFactor;
    }
    // The room ratio deepens the occlusion for the room: with a ratio of 0.5, an occlusion of
    // -2000 and an LF ratio of 0.25, the term is 1.5 x -2000 x 0.25 = -750.
    m_lRoom = r.lRoom + EaxLevelTerm((m_OcclusionRoomRatio + 1.0f) * occlusion * occlusionLF - rolloff);
  }
  if (m_ChangeMask & kRoomHF) {
    const float cone = (m_dwFlags & EAXBUFFERFLAGS_ROOMHFAUTO) ? outside : 0.0f;
    m_lRoomHF = r.lRoomHF + EaxLevelTerm((1.0f - occlusionLF) * (m_OcclusionRoomRatio + 1.0f) * occlusion + air + cone);
  }
  if ((m_ChangeMask & kHFReference) && m_pListener != nullptr) {
    m_HFReference = m_pListener->GetParameters()->flHFReference;
  }
}
