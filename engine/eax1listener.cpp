/*
 * Keeps the EAX 1.0 listener record beside the applied block m_Block and carries values between
 * the two. The setters only store values and raise bits in m_Eax1Pending; ApplyEax1Listener limits
 * what is pending, writes it to the block and marks the changed words. UpdateEax1Step runs that
 * apply unless m_bExternal is set, and pushes the parameters either way. RefreshEax1View goes the
 * other way, from block to record.
 */
#include "eax1listener.h"

#include <cmath>

#include "conversions.h"
#include "envtables.h"

namespace {

constexpr ULONG kPendingEnvironment = 0x1;
constexpr ULONG kPendingVolume = 0x2;
constexpr ULONG kPendingDecayTime = 0x4;
constexpr ULONG kPendingDamping = 0x8;
constexpr ULONG kEax1PendingAll = 0xF;

}  // namespace

CEax1Listener::CEax1Listener(CSoundEngine* engine)
    : CEnvListener(engine), m_Eax1{}, m_bExternal(0), m_Eax1Pending(0), m_RoomRolloffWeight(0.0f) {}

VOID CEax1Listener::SetEax1All(const EAX_REVERBPROPERTIES* record) {
  m_Eax1 = *record;
  m_Eax1Pending = kEax1PendingAll;
  if (m_bExternal == 0) ResetParameters();
}

// The number is kept as asked and limited only for the row lookup; the apply limits the stored one
// later. Volume, decay time and damping set earlier are overwritten here, while those set
// afterwards survive the apply.
VOID CEax1Listener::SetEax1Environment(ULONG environment) {
  m_Eax1.environment = environment;
  const ULONG row = LimitEnvironment(environment);
  m_Eax1.fVolume = g_Eax1EnvironmentVolumes[row];
  m_Eax1.fDecayTime_sec = g_Eax1Environments[row].flDecayTime;
  m_Eax1.fDamping = g_Eax1Environments[row].flDecayHFRatio;
  m_Eax1Pending |= kPendingEnvironment;
}

VOID CEax1Listener::SetEax1Volume(float volume) {
  m_Eax1.fVolume = volume;
  m_Eax1Pending |= kPendingVolume;
}

VOID CEax1Listener::SetEax1DecayTime(float decayTime) {
  m_Eax1.fDecayTime_sec = decayTime;
  m_Eax1Pending |= kPendingDecayTime;
}

VOID CEax1Listener::SetEax1Damping(float damping) {
  m_Eax1.fDamping = damping;
  m_Eax1Pending |= kPendingDamping;
}

VOID CEax1Listener::ApplyEax1Listener() {
  // The environment goes first because it replaces the whole block, and the single fields must
  // land on top of it.
  if (m_Eax1Pending & kPendingEnvironment) {
    m_Eax1.environment = LimitEnvironment(m_Eax1.environment);
    m_Block = g_Eax1Environments[m_Eax1.environment];
    // A value set while the environment waited (the first one after a
    // switch to this model, which leaves the environment pending) is the
    // application's, not the row's: it is applied below, not replaced.
    const EAX_REVERBPROPERTIES asked = m_Eax1;
    RefreshEax1View();
    if (m_Eax1Pending & kPendingVolume) m_Eax1.fVolume = asked.fVolume;
    if (m_Eax1Pending & kPendingDecayTime) m_Eax1.fDecayTime_sec = asked.fDecayTime_sec;
    if (m_Eax1Pending & kPendingDamping) m_Eax1.fDamping = asked.fDamping;
    m_ChangeMask |= env_bits::kAllWords;
    m_Eax1Pending |= kPendingVolume | kPendingDecayTime | kPendingDamping;
  }
  if (m_Eax1Pending & kPendingVolume) {
    const float applied = Pow10(static_cast<float>(m_Block.lRoom) / 2000.0f);
    const float v = LimitListenerValue(m_Eax1.fVolume, 0.0f, 1.0f, applied);
    m_Eax1.fVolume = v;
    // Zero is split off because its logarithm is minus infinity. A volume of 0.5 gives 2000 x
    // log10(0.5) = -602.06, stored as -602.
    m_Block.lRoom = v == 0.0f ? -10000 : FloatToIntTowardZero(2000.0f * std::log10(v));
    m_ChangeMask |= env_bits::kRoom;
  }
  if (m_Eax1Pending & kPendingDecayTime) {
    m_Eax1.fDecayTime_sec = LimitListenerValue(m_Eax1.fDecayTime_sec, 0.1f, 20.0f, m_Block.flDecayTime);
    m_Block.flDecayTime = m_Eax1.fDecayTime_sec;
    m_ChangeMask |= env_bits::kDecayTime;
  }
  if (m_Eax1Pending & kPendingDamping) {
    m_Eax1.fDamping = LimitListenerValue(m_Eax1.fDamping, 0.0f, 2.0f, m_Block.flDecayHFRatio);
    m_Block.flDecayHFRatio = m_Eax1.fDamping;
    m_ChangeMask |= env_bits::kDecayHFRatio;
  }
  m_Eax1Pending = 0;
}

VOID CEax1Listener::UpdateEax1Step() {
  // While m_bExternal is set the bits stay raised, so stored changes are applied at the first step
  // that finds it clear.
  if (m_bExternal == 0 && m_Eax1Pending != 0) ApplyEax1Listener();
  PushParameters();
}

VOID CEax1Listener::RefreshEax1View() {
  m_Eax1.fVolume = Pow10(static_cast<float>(m_Block.lRoom) / 2000.0f);
  m_Eax1.fDecayTime_sec = m_Block.flDecayTime;
  m_Eax1.fDamping = m_Block.flDecayHFRatio;
}

VOID CEax1Listener::SwitchToEax1Model() {
  m_Model = 1;
  m_Eax1 = kEax1ModelDefaults;
  m_Eax1Pending |= kPendingEnvironment;
}
