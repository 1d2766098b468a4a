/*
 * Keeps two I3DL2 reverb records, the application's and the control panel's, and turns their
 * changes into limited values in the parameter block m_Block. The setters store raw values and
 * raise pending flags. UpdateListener then applies a pending control record first, the
 * application's pending fields next if m_bExternal is 0, and the EAX 1.0 step last. Each field
 * applied also raises its bit in m_ChangeMask. The limited values go back into the record being
 * applied, so the application's record shows what took effect.
 */
#include "i3dl2listener.h"

#include <cstring>

namespace {

constexpr ULONG kI3dl2AllFields = 0xFFF;

// Field i of the record is pending bit 1 << i.
enum : ULONG {
  kFieldRoom = 1u << 0,
  kFieldRoomHF = 1u << 1,
  kFieldRolloff = 1u << 2,
  kFieldDecayTime = 1u << 3,
  kFieldDecayHFRatio = 1u << 4,
  kFieldReflections = 1u << 5,
  kFieldReflectionsDelay = 1u << 6,
  kFieldReverb = 1u << 7,
  kFieldReverbDelay = 1u << 8,
  kFieldDiffusion = 1u << 9,
  kFieldDensity = 1u << 10,
  kFieldHFReference = 1u << 11,
};

constexpr float kMinRoomSize = 1.0f;
constexpr float kMaxRoomSize = 60.0f;

// Folds density and decay time into one room size. Density 100 with a decay of 3 gives 1 * 2 * 5 =
// 10, and density 0 doubles that to 20. A decay of 1 or less gives zero or a negative size, which
// the lower limit lifts to 1.
float I3dl2RoomSize(float density, float decayTime) {
  const float size = (2.0f - density * 0.01f) * (decayTime - 1.0f) * 5.0f;
  return size < kMinRoomSize ? kMinRoomSize : (size > kMaxRoomSize ? kMaxRoomSize : size);
}

}  // namespace

CI3dl2Listener::CI3dl2Listener(CSoundEngine* engine)
    : CEax1Listener(engine),
      m_Control{},
      m_I3dl2{},
      m_bControlPending(0),
      m_I3dl2Pending(0),
      m_AppliedDensity(kI3dl2ListenerDefaults.flDensity) {
  m_Model = 2;
}

// The record is queued whether or not `external` is set, so an unlocked one is also applied once,
// by the next UpdateListener.
VOID CI3dl2Listener::CopyI3dl2Record(const I3DL2_LISTENERPROPERTIES* record, ULONG external) {
  m_Control = *record;
  m_bExternal = external;
  m_bControlPending = 1;
  ResetParameters();
}

// Values stay as given until an apply limits them. While the control panel holds the lock, the
// fields only wait as pending and the reset is skipped.
VOID CI3dl2Listener::SetI3dl2All(const I3DL2_LISTENERPROPERTIES* record) {
  m_I3dl2 = *record;
  m_I3dl2Pending = kI3dl2AllFields;
  if (m_bExternal == 0) ResetParameters();
}

BOOLEAN CI3dl2Listener::SetI3dl2Field(ULONG id, const VOID* value) {
  // The range check has to come first: id 0 would wrap id - 1 and write outside the record. Id 4
  // writes bytes 12 to 15 and raises bit 3, kFieldDecayTime.
  if (id < I3DL2_LISTENER_ROOM || id > I3DL2_LISTENER_HFREFERENCE || value == nullptr) return FALSE;
  // Every field is one 32-bit word, in property-id order.
  std::memcpy(reinterpret_cast<PUCHAR>(&m_I3dl2) + (id - 1) * 4, value, 4);
  m_I3dl2Pending |= 1u << (id - 1);
  return TRUE;
}

VOID CI3dl2Listener::ApplyI3dl2Fields(I3DL2_LISTENERPROPERTIES& r, ULONG pending) {
  EnvParameters& b = m_Block;
  // Runs first because the room size below reads the limited decay time from the block.
  ApplyRoomAndDecay(&r, pending);
  if (pending & kFieldDecayTime) m_ChangeMask |= env_bits::kRoomSize;
  if (pending & kFieldDiffusion) {
    // The record holds a percentage and the block a fraction, so the current value is scaled up
    // before it is passed as the fallback. An input of 50 is stored as 0.5.
    r.flDiffusion = LimitListenerValue(r.flDiffusion, 0.0f, 100.0f, b.flDiffusion * 100.0f);
    b.flDiffusion = r.flDiffusion * 0.01f;
    m_ChangeMask |= env_bits::kDiffusion;
  }
  if (pending & kFieldDensity) {
    // The applied density lives in its own member, because the block carries only the room size
    // derived from it.
    r.flDensity = m_AppliedDensity = LimitListenerValue(r.flDensity, 0.0f, 100.0f, m_AppliedDensity);
    m_ChangeMask |= env_bits::kRoomSize;
  }
  // A change to either input recomputes the size with the last applied value of the other.
  if (pending & (kFieldDecayTime | kFieldDensity)) b.flRoomSize = I3dl2RoomSize(m_AppliedDensity, b.flDecayTime);
  if (pending & kFieldHFReference) {
    r.flHFReference = b.flHFReference = LimitListenerValue(r.flHFReference, 20.0f, 20000.0f, b.flHFReference);
    m_ChangeMask |= env_bits::kHFReference;
  }
}

VOID CI3dl2Listener::ApplyRoomAndDecay(EnvListenerRoom* record, ULONG pending) {
  // Both records give these fields the same pending bits (bit i = field i).
  EnvListenerRoom& r = *record;
  EnvParameters& b = m_Block;
  if (pending & kFieldRoom) {
    // The limited level goes to the block and back into the caller's record in one assignment, as
    // with the fields below.
    r.lRoom = b.lRoom = LimitListenerLevel(r.lRoom, -10000, 0);
    m_ChangeMask |= env_bits::kRoom;
  }
  if (pending & kFieldRoomHF) {
    r.lRoomHF = b.lRoomHF = LimitListenerLevel(r.lRoomHF, -10000, 0);
    m_ChangeMask |= env_bits::kRoomHF;
  }
  if (pending & kFieldRolloff) {
    r.flRoomRolloffFactor = b.flRoomRolloff = LimitListenerValue(r.flRoomRolloffFactor, 0.0f, 10.0f, b.flRoomRolloff);
    m_ChangeMask |= env_bits::kRolloff;
  }
  if (pending & kFieldDecayTime) {
    r.flDecayTime = b.flDecayTime = LimitListenerValue(r.flDecayTime, 0.1f, 20.0f, b.flDecayTime);
    m_ChangeMask |= env_bits::kDecayTime;
  }
  if (pending & kFieldDecayHFRatio) {
    r.flDecayHFRatio = b.flDecayHFRatio = LimitListenerValue(r.flDecayHFRatio, 0.1f, 2.0f, b.flDecayHFRatio);
    m_ChangeMask |= env_bits::kDecayHFRatio;
  }
  if (pending & kFieldReflections) {
    r.lReflections = b.lReflections = LimitListenerLevel(r.lReflections, -10000, 1000);
    m_ChangeMask |= env_bits::kReflections;
  }
  if (pending & kFieldReflectionsDelay) {
    r.flReflectionsDelay = b.flReflectionsDelay =
        LimitListenerValue(r.flReflectionsDelay, 0.0f, 0.3f, b.flReflectionsDelay);
    m_ChangeMask |= env_bits::kReflectionsDelay;
  }
  if (pending & kFieldReverb) {
    r.lReverb = b.lReverb = LimitListenerLevel(r.lReverb, -10000, 2000);
    m_ChangeMask |= env_bits::kReverb;
  }
  if (pending & kFieldReverbDelay) {
    r.flReverbDelay = b.flReverbDelay = LimitListenerValue(r.flReverbDelay, 0.0f, 0.1f, b.flReverbDelay);
    m_ChangeMask |= env_bits::kReverbDelay;
  }
}

VOID CI3dl2Listener::ApplyI3dl2Listener() {
  ApplyI3dl2Fields(m_I3dl2, m_I3dl2Pending);
  m_I3dl2Pending = 0;
  RefreshEax1View();
}

VOID CI3dl2Listener::ApplyControlRecord() {
  // The control record stays as the control panel gave it; its limited
  // values reach the block.
  I3DL2_LISTENERPROPERTIES limited = m_Control;
  // The full mask makes the control record replace every I3DL2 value in the block, not just those
  // that differ.
  ApplyI3dl2Fields(limited, kI3dl2AllFields);
  m_bControlPending = 0;
  m_ChangeMask |= env_bits::kReset;
  // Has to follow the apply, since it copies the limited values back out of the block.
  RewriteI3dl2FromBlock();
  // The record now says what the block holds: nothing of it is pending, so a
  // later apply cannot bring back values the control panel replaced.
  m_I3dl2Pending = 0;
  RefreshEax1View();
}

VOID CI3dl2Listener::RoomFromBlock(EnvListenerRoom* record, const EnvParameters& b) {
  record->lRoom = b.lRoom;
  record->lRoomHF = b.lRoomHF;
  record->flRoomRolloffFactor = b.flRoomRolloff;
  record->flDecayTime = b.flDecayTime;
  record->flDecayHFRatio = b.flDecayHFRatio;
  record->lReflections = b.lReflections;
  record->flReflectionsDelay = b.flReflectionsDelay;
  record->lReverb = b.lReverb;
  record->flReverbDelay = b.flReverbDelay;
}

// Density cannot be recovered from the block, so the record keeps the one it had. Diffusion
// returns to a percentage.
VOID CI3dl2Listener::RewriteI3dl2FromBlock() {
  const EnvParameters& b = m_Block;
  RoomFromBlock(&m_I3dl2, b);
  m_I3dl2.flDiffusion = b.flDiffusion * 100.0f;
  m_I3dl2.flHFReference = b.flHFReference;
}

VOID CI3dl2Listener::SetI3dl2Model() {
  m_Model = 2;
  m_I3dl2 = kI3dl2ListenerDefaults;
  m_I3dl2Pending = kI3dl2AllFields;
  if (m_bExternal == 0) ResetParameters();
}

VOID CI3dl2Listener::SetEax2Model() {
  SetI3dl2Model();
  // Set last, because SetI3dl2Model has just written 2.
  m_Model = 4;
}

// The control record goes first and clears the I3DL2 pending bits, so application changes still
// waiting at that point are dropped. Without a new control record, changes made under the lock
// wait until m_bExternal is 0 again.
VOID CI3dl2Listener::UpdateListener() {
  if (m_bControlPending != 0) ApplyControlRecord();
  if (m_bExternal == 0 && m_I3dl2Pending != 0) ApplyI3dl2Listener();
  UpdateEax1Step();
}
