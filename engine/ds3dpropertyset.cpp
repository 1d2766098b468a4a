/*
 * Turns property requests, named by a set GUID, an id and an instance, into reads and changes of
 * listeners, buffers, environment effects and engine settings. The public Get and Set take the
 * configuration lock and offer the request to one handler after another; a handler that does not
 * know the GUID answers kNotMine, and the next one is tried. Changes to 3D values are made on a
 * copy, validated and only then stored and applied. Where the service lock is needed it is taken
 * inside the configuration lock, and new code must keep that order.
 */
#include "ds3dpropertyset.h"

#include <cmath>
#include <cstring>

#include "envlayer.h"
#include "soundbuffer.h"
#include "enginecontext.h"
#include "environmenthost.h"

namespace {

// The answer to a request of a set the class does not serve.
constexpr HRESULT kNotMine = S_FALSE;

BOOLEAN Finite(float v) { return std::isfinite(v) ? TRUE : FALSE; }
BOOLEAN FiniteVector(const D3DVECTOR& v) { return Finite(v.x) && Finite(v.y) && Finite(v.z); }
// The finiteness test matters for positive infinity, which would pass the comparison; NaN fails
// both. Zero is a valid factor but not a valid distance.
BOOLEAN ValidFactor(float v) { return Finite(v) && v >= 0.0f; }
BOOLEAN ValidDistance(float v) { return Finite(v) && v > 0.0f; }

// Get: the value is copied out and *returned set.
HRESULT GetBytes(const VOID* value, ULONG size, PVOID data, ULONG dataLength, ULONG* returned) {
  // A larger buffer is accepted, but only size bytes are written and reported. On failure
  // *returned is left alone, so callers rely on the zero that Get stored first.
  if (dataLength < size || (size != 0 && data == nullptr)) return E_INVALIDARG;
  if (size != 0) std::memcpy(data, value, size);
  *returned = size;
  return S_OK;
}

// The type of the argument fixes the size on the wire: a D3DVECTOR answers 12 bytes, a ULONG 4.
// Changing a field's type therefore changes what callers must supply.
template <typename T>
HRESULT GetValue(const T& value, PVOID data, ULONG dataLength, ULONG* returned) {
  return GetBytes(&value, sizeof(T), data, dataLength, returned);
}

// Set of a fixed-size DirectSound 3D value: at least the size is needed.
template <typename T>
BOOLEAN ReadAtLeast(const VOID* data, ULONG dataLength, T* out) {
  // Bytes beyond sizeof(T) are ignored. A refused read leaves *out as it was. The copy goes
  // through memcpy because the caller's data need not be aligned for T.
  if (data == nullptr || dataLength < sizeof(T)) return FALSE;
  std::memcpy(out, data, sizeof(T));
  return TRUE;
}

// The layout of the orientation property as callers see it: front, then top, 24 bytes in all. The
// order of the fields is part of the interface.
struct OrientationPair {
  D3DVECTOR front;
  D3DVECTOR top;
};

// The layout of the cone angle property: two ULONGs, inside first, 8 bytes.
struct ConeAngles {
  ULONG inside;
  ULONG outside;
};

// The size of an environment property; 0xFFFFFFFF for an id outside the set.
constexpr ULONG kNoSuchId = 0xFFFFFFFFu;

// Zero is a real size here, meaning a property without data, so callers must test for kNoSuchId
// and not for zero. In the EAX 2.0 listener set, for example, id 0 gives 0, id 1 gives 56, id 15
// gives 4 and id 16 gives kNoSuchId. The id must already be free of any deferred bit.
ULONG EnvironmentPropertySize(EnvPropertyKind kind, BOOLEAN listener, ULONG id) {
  switch (kind) {
    case kEnvEax2:
      if (listener) return id == 0 ? 0 : id == 1 ? 56 : id <= 15 ? 4 : kNoSuchId;
      return id == 0 ? 0 : id == 1 ? 52 : id <= 14 ? 4 : kNoSuchId;
    case kEnvI3dl2:
      if (listener) return id == 0 ? 48 : id <= 12 ? 4 : kNoSuchId;
      return id == 0 ? 36 : id <= 2 ? 8 : id <= 11 ? 4 : kNoSuchId;
    case kEnvEax1:
      if (listener) return id == 0 ? 16 : id <= 4 ? 4 : kNoSuchId;
      return id <= 1 ? 4 : kNoSuchId;
  }
  return kNoSuchId;
}

// Which environment set a GUID names, and whether it is a listener set.
BOOLEAN EnvironmentSetOf(REFGUID set, EnvPropertyKind* kind, BOOLEAN* listener) {
  struct Row {
    const GUID* set;
    EnvPropertyKind kind;
    BOOLEAN listener;
  };
  static const Row kRows[] = {
      {&DSPROPSETID_EAX20_ListenerProperties, kEnvEax2, TRUE},
      {&DSPROPSETID_EAX20_BufferProperties, kEnvEax2, FALSE},
      {&DSPROPSETID_I3DL2_ListenerProperties, kEnvI3dl2, TRUE},
      {&DSPROPSETID_I3DL2_BufferProperties, kEnvI3dl2, FALSE},
      {&DSPROPSETID_EAX_ReverbProperties, kEnvEax1, TRUE},
      {&DSPROPSETID_EAXBUFFER_ReverbProperties, kEnvEax1, FALSE},
  };
  for (const Row& r : kRows) {
    // The outputs are written on a match only; after FALSE the caller must not read them.
    if (IsEqualGUIDAligned(set, *r.set)) {
      *kind = r.kind;
      *listener = r.listener;
      return TRUE;
    }
  }
  return FALSE;
}

// Two GUIDs name the same set, and requests under either reach the same handlers.
BOOLEAN IsVoiceManagerSet(REFGUID set) {
  return IsEqualGUIDAligned(set, DSPROPSETID_VoiceManagerSet) || IsEqualGUIDAligned(set, DSPROPSETID_VoiceManagerAlias)
             ? TRUE
             : FALSE;
}

// Asks the engine to use the environment of the given kind. The environment handlers call it for
// reads as well as writes, before they fetch the listener or source they work on.
HRESULT UseEnvironment(IEnvironmentHost* engine, EnvPropertyKind kind) {
  switch (kind) {
    case kEnvEax1: return engine->UseEax1Environment();
    case kEnvI3dl2: return engine->UseI3dl2Environment();
    case kEnvEax2: return engine->UseEax2Environment();
  }
  return E_NOTIMPL;
}

// Holds the engine's service lock over a change the service pass reads:
// the pass updates the same environment source and pushes the listener's
// parameters into the reverb, and must not meet a request halfway.
class CServiceHold {
 public:
  // The lock is held from construction to the end of the enclosing scope, so early returns release
  // it too. Copying is deleted because a second object would release the lock twice.
  explicit CServiceHold(IEnvironmentHost* engine) : m_pEngine(engine) { m_pEngine->AcquireServiceLock(); }
  ~CServiceHold() { m_pEngine->ReleaseServiceLock(); }
  CServiceHold(const CServiceHold&) = delete;
  CServiceHold& operator=(const CServiceHold&) = delete;

 private:
  IEnvironmentHost* m_pEngine;
};

// Holds the engine's configuration lock for one request.
class CConfigurationHold {
 public:
  // Must be built before any handler runs: the handlers look up listeners and buffer state and
  // assume that the lock is already held.
  explicit CConfigurationHold(IEnvironmentHost* engine) : m_pEngine(engine) { m_pEngine->AcquireConfiguration(); }
  ~CConfigurationHold() { m_pEngine->ReleaseConfiguration(); }
  CConfigurationHold(const CConfigurationHold&) = delete;
  CConfigurationHold& operator=(const CConfigurationHold&) = delete;

 private:
  IEnvironmentHost* m_pEngine;
};

}  // namespace

// Checks the whole record, even when a request changes one field. The lowest outside volume
// accepted is -10000, DirectSound's minimum; -10001 is refused.
BOOLEAN IsValidDs3dBuffer(const DS3DBUFFER& r) {
  return FiniteVector(r.vPosition) && FiniteVector(r.vVelocity) && FiniteVector(r.vConeOrientation) &&
         ValidDistance(r.flMinDistance) && ValidDistance(r.flMaxDistance) && r.lConeOutsideVolume >= -10000;
}

// A factor of 0 passes, a negative one does not. The length and direction of the orientation
// vectors are not judged, only that their components are finite.
BOOLEAN IsValidDs3dListener(const DS3DLISTENER& r) {
  return FiniteVector(r.vPosition) && FiniteVector(r.vVelocity) && FiniteVector(r.vOrientFront) &&
         FiniteVector(r.vOrientTop) && ValidFactor(r.flDistanceFactor) && ValidFactor(r.flRolloffFactor) &&
         ValidFactor(r.flDopplerFactor);
}

// --- The listener-wide sets ------------------------------------------------------------------

HRESULT CListenerPropertySet::GetListener(const DSPROPERTY* property, PVOID data, ULONG dataLength,
                                          ULONG* returned) {
  // Answered before the instance lookup, since the speaker configuration belongs to the engine and
  // needs no listener.
  if (IsEqualGUIDAligned(property->Set, DSPROPSETID_DirectSoundSpeakerConfig)) {
    if (property->Id != 0) return E_NOTIMPL;
    return GetValue(m_pEngine->GetSpeakerTypeWord(), data, dataLength, returned);
  }
  // kNotMine is S_FALSE, which FAILED() does not catch. Callers have to compare with it
  // explicitly, before any other test of the result.
  if (!IsEqualGUIDAligned(property->Set, DSPROPSETID_DirectSound3DListener)) return kNotMine;
  if (property->Id > 8) return E_NOTIMPL;
  if (property->Id == 8) return E_NOTIMPL;  // allocation is set-only
  CDs3dListener* listener = m_pEngine->FindListenerInstance(property->InstanceId);
  // An unknown instance gives E_FAIL, which the public Get reports as E_NOTIMPL.
  if (listener == nullptr) return E_FAIL;
  // Reads come from the current record, so a caller sees values it stored during deferral before
  // they are applied.
  const DS3DLISTENER& r = listener->m_Current;
  switch (property->Id) {
    case 0: return GetValue(r, data, dataLength, returned);
    case 1: return GetValue(r.vPosition, data, dataLength, returned);
    case 2: return GetValue(r.vVelocity, data, dataLength, returned);
    // The temporary lives until GetValue has copied it out, so passing it by reference is enough.
    case 3: return GetValue(OrientationPair{r.vOrientFront, r.vOrientTop}, data, dataLength, returned);
    case 4: return GetValue(r.flDistanceFactor, data, dataLength, returned);
    case 5: return GetValue(r.flRolloffFactor, data, dataLength, returned);
    case 6: return GetValue(r.flDopplerFactor, data, dataLength, returned);
    // Only id 7, the deferred flag, gets here, because larger ids were refused above.
    default: return GetValue(listener->m_bDeferred, data, dataLength, returned);
  }
}

HRESULT CListenerPropertySet::SetListener(const DSPROPERTY* property, const VOID* data, ULONG dataLength) {
  if (IsEqualGUIDAligned(property->Set, DSPROPSETID_DirectSoundSpeakerConfig)) {
    if (property->Id != 0) return E_NOTIMPL;
    ULONG type;
    if (!ReadAtLeast(data, dataLength, &type)) return E_INVALIDARG;
    return m_pEngine->SetSpeakerType(type);
  }
  if (!IsEqualGUIDAligned(property->Set, DSPROPSETID_DirectSound3DListener)) return kNotMine;
  if (property->Id > 8) return E_NOTIMPL;
  // Handled before the lookup below, which would fail for an instance that is yet to be added. A
  // nonzero value adds the instance, zero removes it.
  if (property->Id == 8) {
    ULONG allocate;
    if (!ReadAtLeast(data, dataLength, &allocate)) return E_INVALIDARG;
    const BOOLEAN ok = allocate != 0 ? m_pEngine->AddListenerInstance(property->InstanceId)
                                     : m_pEngine->RemoveListenerInstance(property->InstanceId);
    return ok ? S_OK : E_FAIL;
  }
  CDs3dListener* listener = m_pEngine->FindListenerInstance(property->InstanceId);
  if (listener == nullptr) return E_FAIL;
  // Every value is checked on a copy, so that a refused one leaves the
  // listener as it was.
  DS3DLISTENER next = listener->m_Current;
  OrientationPair orientation;
  ULONG deferred = 0;
  BOOLEAN read = FALSE;
  switch (property->Id) {
    case 0: read = ReadAtLeast(data, dataLength, &next); break;
    case 1: read = ReadAtLeast(data, dataLength, &next.vPosition); break;
    case 2: read = ReadAtLeast(data, dataLength, &next.vVelocity); break;
    case 3:
      read = ReadAtLeast(data, dataLength, &orientation);
      next.vOrientFront = orientation.front;
      next.vOrientTop = orientation.top;
      break;
    case 4: read = ReadAtLeast(data, dataLength, &next.flDistanceFactor); break;
    case 5: read = ReadAtLeast(data, dataLength, &next.flRolloffFactor); break;
    case 6: read = ReadAtLeast(data, dataLength, &next.flDopplerFactor); break;
    default: read = ReadAtLeast(data, dataLength, &deferred); break;
  }
  // Data that is missing or too short ends the request here, before the listener is touched.
  if (!read) return E_INVALIDARG;
  // A commit re-applies the listener's buffers, whose environment sources
  // the service pass updates too: the two never meet on one source.
  if (property->Id == 7) {
    // The deferred flag is no part of the record, so validation is skipped. The lock is needed
    // because clearing the flag can commit at once.
    CServiceHold hold(m_pEngine);
    listener->SetDeferred(deferred);
    return S_OK;
  }
  // Validates the full merged record: for id 1 that is the new position together with the other
  // fields as they stand.
  if (!IsValidDs3dListener(next)) return E_INVALIDARG;
  CServiceHold hold(m_pEngine);
  switch (property->Id) {
    case 0: listener->SetAll(&next); break;
    case 1: listener->SetPosition(&next.vPosition); break;
    case 2: listener->SetVelocity(&next.vVelocity); break;
    case 3: listener->SetOrientation(&next.vOrientFront, &next.vOrientTop); break;
    // Ids 4 to 6, the three factors, have no setter of their own. The copy differs from the
    // current record in one factor, so storing it whole and committing has the same effect as a
    // setter.
    default:
      listener->m_Current = next;
      listener->Commit();
      break;
  }
  return S_OK;
}

// Zero can mean two things, and *known separates them: TRUE with 0 is an unsupported id of a set
// handled here, FALSE tells the caller to look among its other sets.
ULONG CListenerPropertySet::ListenerSupport(REFGUID set, ULONG id, BOOLEAN* known) {
  *known = TRUE;
  if (IsEqualGUIDAligned(set, DSPROPSETID_DirectSound3DListener)) {
    if (id <= 7) return kDsSupportGet | kDsSupportSet;
    // Allocation is reported as settable only, in line with GetListener, which refuses id 8.
    return id == 8 ? kDsSupportSet : 0;
  }
  if (IsEqualGUIDAligned(set, DSPROPSETID_DirectSoundSpeakerConfig)) return id == 0 ? kDsSupportGet | kDsSupportSet : 0;
  *known = FALSE;
  return 0;
}

HRESULT CListenerPropertySet::Get(const DSPROPERTY* property, PVOID data, ULONG dataLength, ULONG* returned) {
  if (returned == nullptr) return E_INVALIDARG;
  *returned = 0;
  if (property == nullptr) return E_INVALIDARG;
  CConfigurationHold hold(m_pEngine);
  const HRESULT hr = GetListener(property, data, dataLength, returned);
  // S_FALSE would look like success to a caller testing with SUCCEEDED, so an unknown set becomes
  // a real error here.
  if (hr == kNotMine) return E_NOTIMPL;
  // E_FAIL from an unknown instance becomes E_NOTIMPL; E_INVALIDARG and other codes pass through
  // unchanged.
  return hr == E_FAIL ? E_NOTIMPL : hr;
}

HRESULT CListenerPropertySet::Set(const DSPROPERTY* property, const VOID* data, ULONG dataLength) {
  if (property == nullptr) return E_INVALIDARG;
  CConfigurationHold hold(m_pEngine);
  const HRESULT hr = SetListener(property, data, dataLength);
  if (hr == kNotMine) return E_NOTIMPL;
  // A failed add or remove of a listener instance also arrives as E_FAIL and so leaves as
  // E_NOTIMPL.
  return hr == E_FAIL ? E_NOTIMPL : hr;
}

HRESULT CListenerPropertySet::QuerySupport(REFGUID set, ULONG id, ULONG* support) {
  if (support == nullptr) return E_INVALIDARG;
  BOOLEAN known;
  *support = ListenerSupport(set, id, &known);
  return S_OK;
}

// --- The buffer's sets -------------------------------------------------------------------------

HRESULT CBufferPropertySet::GetBuffer3d(ULONG id, PVOID data, ULONG dataLength, ULONG* returned) {
  // Like the listener, the buffer answers from its current record, which is the one SetBuffer3d
  // writes.
  const DS3DBUFFER& r = m_pBuffer->Get3dState()->m_Current;
  switch (id) {
    case 0: return GetValue(r, data, dataLength, returned);
    case 1: return GetValue(r.vPosition, data, dataLength, returned);
    case 2: return GetValue(r.vVelocity, data, dataLength, returned);
    case 3: return GetValue(ConeAngles{r.dwInsideConeAngle, r.dwOutsideConeAngle}, data, dataLength, returned);
    case 4: return GetValue(r.vConeOrientation, data, dataLength, returned);
    case 5: return GetValue(r.lConeOutsideVolume, data, dataLength, returned);
    case 6: return GetValue(r.flMinDistance, data, dataLength, returned);
    case 7: return GetValue(r.flMaxDistance, data, dataLength, returned);
    case 8: return GetValue(r.dwMode, data, dataLength, returned);
    default: return E_NOTIMPL;
  }
}

HRESULT CBufferPropertySet::SetBuffer3d(const DSPROPERTY* property, const VOID* data, ULONG dataLength) {
  C3dBufferState* state = m_pBuffer->Get3dState();
  // Edits go to a copy, so a short read or an invalid value leaves the buffer's state unchanged.
  // Fields the id does not name keep their present values.
  DS3DBUFFER next = state->m_Current;
  ConeAngles angles;
  BOOLEAN read = FALSE;
  switch (property->Id) {
    case 0: read = ReadAtLeast(data, dataLength, &next); break;
    case 1: read = ReadAtLeast(data, dataLength, &next.vPosition); break;
    case 2: read = ReadAtLeast(data, dataLength, &next.vVelocity); break;
    case 3:
      read = ReadAtLeast(data, dataLength, &angles);
      next.dwInsideConeAngle = angles.inside;
      next.dwOutsideConeAngle = angles.outside;
      break;
    case 4: read = ReadAtLeast(data, dataLength, &next.vConeOrientation); break;
    case 5: read = ReadAtLeast(data, dataLength, &next.lConeOutsideVolume); break;
    case 6: read = ReadAtLeast(data, dataLength, &next.flMinDistance); break;
    case 7: read = ReadAtLeast(data, dataLength, &next.flMaxDistance); break;
    case 8: read = ReadAtLeast(data, dataLength, &next.dwMode); break;
    default: return E_NOTIMPL;
  }
  // All fields are checked together, so setting the minimum distance to 0 is refused whether it
  // comes through id 6 or within the full record of id 0.
  if (!read || !IsValidDs3dBuffer(next)) return E_INVALIDARG;
  state->m_Current = next;
  // The apply updates the buffer's environment source, as the service pass
  // does between its blocks; a buffer without one (which the configuration
  // lock keeps so) meets the pass nowhere, and its moves stay lock-free.
  if (m_pBuffer->EnvironmentSourceAt(0) == nullptr) {
    // The instance id goes along with the request, so the apply knows which listener instance the
    // caller means.
    m_pBuffer->Apply3d(property->InstanceId);
    return S_OK;
  }
  CServiceHold hold(m_pEngine);
  m_pBuffer->Apply3d(property->InstanceId);
  return S_OK;
}

HRESULT CBufferPropertySet::GetEnvironment(const DSPROPERTY* property, PVOID data, ULONG dataLength,
                                           ULONG* returned) {
  EnvPropertyKind kind;
  BOOLEAN listener;
  if (!EnvironmentSetOf(property->Set, &kind, &listener)) return kNotMine;
  // The id is checked before UseEnvironment, so a request for an id outside the set fails without
  // asking the engine for that environment.
  const ULONG size = EnvironmentPropertySize(kind, listener, property->Id);
  if (size == kNoSuchId) return E_NOTIMPL;
  HRESULT hr = UseEnvironment(m_pEngine, kind);
  if (FAILED(hr)) return E_NOTIMPL;
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  if (listener) {
    CEax2Listener* l = m_pEngine->GetEnvironmentListener(kind);
    // The environment layer is a table of function pointers, and an empty slot is answered like an
    // unsupported property.
    if (l == nullptr || layer->GetListenerProperty == nullptr) return E_NOTIMPL;
    // Reading needs at least the table's size. The layer is then given that size and not the
    // caller's length, so a larger buffer is not filled beyond it. A property of size 0 may come
    // with null data.
    if (dataLength < size || (size != 0 && data == nullptr)) return E_INVALIDARG;
    CServiceHold hold(m_pEngine);
    return layer->GetListenerProperty(l, kind, property->Id, data, size, returned);
  }
  CEnvSource* source = m_pBuffer->EnvironmentSourceAt(kind);
  if (source == nullptr || layer->GetSourceProperty == nullptr) return E_NOTIMPL;
  if (dataLength < size || (size != 0 && data == nullptr)) return E_INVALIDARG;
  // Held across the layer call, so that the service pass cannot change the source while its
  // property is being copied.
  CServiceHold hold(m_pEngine);
  return layer->GetSourceProperty(source, kind, property->Id, data, size, returned);
}

HRESULT CBufferPropertySet::SetEnvironment(const DSPROPERTY* property, const VOID* data, ULONG dataLength) {
  EnvPropertyKind kind;
  BOOLEAN listener;
  if (!EnvironmentSetOf(property->Set, &kind, &listener)) return kNotMine;
  // EAX 2.0 carries its deferred bit in the id; the property is the low half.
  const ULONG id = kind == kEnvEax2 ? (property->Id & 0xFFFF) : property->Id;
  const ULONG size = EnvironmentPropertySize(kind, listener, id);
  if (size == kNoSuchId) return E_NOTIMPL;
  HRESULT hr = UseEnvironment(m_pEngine, kind);
  if (FAILED(hr)) return E_NOTIMPL;
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  // The size lookup uses the bare id, but the layer also has to see the deferred flag. Any other
  // upper bits of an EAX 2.0 id are dropped.
  const ULONG passedId = kind == kEnvEax2 ? (property->Id & (kEax2Deferred | 0xFFFF)) : id;
  if (listener) {
    CEax2Listener* l = m_pEngine->GetEnvironmentListener(kind);
    if (l == nullptr || layer->SetListenerProperty == nullptr) return E_NOTIMPL;
    // Writing demands the exact size, unlike reading: a 4-byte property sent with 8 bytes is
    // refused.
    if (dataLength != size || (size != 0 && data == nullptr)) return E_INVALIDARG;
    CServiceHold hold(m_pEngine);
    hr = layer->SetListenerProperty(l, kind, passedId, data, size);
    if (FAILED(hr)) return hr;
    // A deferred EAX 2.0 change is handed to the layer without reapplying the listener instance.
    // Changes of the other kinds have no such flag and reapply at once.
    if (kind != kEnvEax2 || (property->Id & kEax2Deferred) == 0) m_pEngine->ReapplyListenerInstance(property->InstanceId);
    return S_OK;
  }
  CEnvSource* source = m_pBuffer->EnvironmentSourceAt(kind);
  if (source == nullptr || layer->SetSourceProperty == nullptr) return E_NOTIMPL;
  if (dataLength != size || (size != 0 && data == nullptr)) return E_INVALIDARG;
  CServiceHold hold(m_pEngine);
  hr = layer->SetSourceProperty(source, kind, passedId, data, size);
  if (FAILED(hr)) return hr;
  // Runs for deferred ids as well; for a source, deferral is signalled to the layer through
  // passedId alone.
  m_pBuffer->Apply3d(property->InstanceId);
  return S_OK;
}

HRESULT CBufferPropertySet::GetVoiceManager(ULONG id, PVOID data, ULONG dataLength, ULONG* returned) {
  switch (id) {
    case 0: {
      const ULONG mode = m_pEngine->GetVoiceManagerMode();
      // The one exception to the size rule: a single byte gets the low byte.
      if (dataLength == 1) return GetValue(static_cast<UCHAR>(mode), data, dataLength, returned);
      return GetValue(mode, data, dataLength, returned);
    }
    case 1: return GetValue(m_pBuffer->GetVoiceManagerPriority(), data, dataLength, returned);
    // The voice state can be read only; SetVoiceManager has no case for id 2.
    case 2: return GetValue(m_pBuffer->GetVoiceState(), data, dataLength, returned);
    default: return E_NOTIMPL;
  }
}

HRESULT CBufferPropertySet::SetVoiceManager(ULONG id, const VOID* data, ULONG dataLength) {
  switch (id) {
    case 0: {
      if (data == nullptr || dataLength == 0) return E_INVALIDARG;
      ULONG mode;
      // Exactly four bytes are read as a ULONG. With any other nonzero length the first byte alone
      // is the mode, so a one-byte caller works as it does in the getter.
      if (dataLength == sizeof(ULONG)) {
        std::memcpy(&mode, data, sizeof(mode));
      } else {
        mode = *static_cast<const UCHAR*>(data);
      }
      // The mode is unsigned, so this one comparison limits it to 0 through kVoiceManagerPriority
      // before it reaches the engine.
      if (mode > kVoiceManagerPriority) return E_INVALIDARG;
      m_pEngine->SetVoiceManagerMode(mode);
      return S_OK;
    }
    case 1: {
      if (data == nullptr || dataLength != sizeof(ULONG)) return E_INVALIDARG;
      ULONG priority;
      std::memcpy(&priority, data, sizeof(priority));
      m_pBuffer->SetVoiceManagerPriority(priority);
      return S_OK;
    }
    default: return E_NOTIMPL;
  }
}

HRESULT CBufferPropertySet::GetPrivate(ULONG id, PVOID data, ULONG dataLength, ULONG* returned) {
  switch (id) {
    case 0: {
      // The length is checked here, but the full dataLength is passed on. The count reported on
      // success is kVersionInfoBytes, however large the buffer is.
      if (data == nullptr || dataLength < kVersionInfoBytes) return E_INVALIDARG;
      HRESULT hr = m_pEngine->GetVersionInfo(data, dataLength);
      if (SUCCEEDED(hr)) *returned = kVersionInfoBytes;
      return hr;
    }
    case 1: return GetValue(m_pEngine->GetClientValue(), data, dataLength, returned);
    // The same value as id 0 of the speaker configuration set, reached here through the private
    // set.
    case 9: return GetValue(m_pEngine->GetSpeakerTypeWord(), data, dataLength, returned);
    default: return E_NOTIMPL;
  }
}

HRESULT CBufferPropertySet::SetPrivate(ULONG id, const VOID* data, ULONG dataLength) {
  switch (id) {
    case 0:
      // The block must have exactly the expected length, whereas reading id 0 accepts a larger
      // buffer.
      if (data == nullptr || dataLength != kVersionInfoBytes) return E_INVALIDARG;
      return m_pEngine->SetIdentification(data, dataLength);
    case 1: {
      if (data == nullptr || dataLength != sizeof(ULONG)) return E_INVALIDARG;
      ULONG value;
      std::memcpy(&value, data, sizeof(value));
      m_pEngine->SetClientValue(value);
      return S_OK;
    }
    case 9: {
      ULONG type;
      // Unlike id 1, this takes longer data and uses the first four bytes, as the speaker
      // configuration set does.
      if (!ReadAtLeast(data, dataLength, &type)) return E_INVALIDARG;
      return m_pEngine->SetSpeakerType(type);
    }
    default: return E_NOTIMPL;
  }
}

HRESULT CBufferPropertySet::Get(const DSPROPERTY* property, PVOID data, ULONG dataLength, ULONG* returned) {
  if (returned == nullptr) return E_INVALIDARG;
  *returned = 0;
  if (property == nullptr) return E_INVALIDARG;
  CConfigurationHold hold(m_pEngine);
  // The inherited handler goes first, so listener and speaker requests behave the same through a
  // buffer. Any answer but kNotMine, errors included, ends the search.
  HRESULT hr = GetListener(property, data, dataLength, returned);
  if (hr == kNotMine) {
    if (IsEqualGUIDAligned(property->Set, DSPROPSETID_DirectSound3DBuffer)) {
      hr = GetBuffer3d(property->Id, data, dataLength, returned);
    } else {
      hr = GetEnvironment(property, data, dataLength, returned);
      if (hr == kNotMine) {
        if (IsVoiceManagerSet(property->Set)) {
          hr = GetVoiceManager(property->Id, data, dataLength, returned);
        } else if (IsEqualGUIDAligned(property->Set, DSPROPSETID_EnginePrivateSet)) {
          hr = GetPrivate(property->Id, data, dataLength, returned);
        } else {
          hr = E_NOTIMPL;
        }
      }
    }
  }
  // The environment layer and GetVersionInfo may fail after work has begun; resetting the count
  // ensures that a failed request never reports bytes.
  if (FAILED(hr)) *returned = 0;
  return hr == E_FAIL ? E_NOTIMPL : hr;
}

HRESULT CBufferPropertySet::Set(const DSPROPERTY* property, const VOID* data, ULONG dataLength) {
  if (property == nullptr) return E_INVALIDARG;
  CConfigurationHold hold(m_pEngine);
  // Tries the sets in stages as Get does, and the configuration lock stays held until the chosen
  // handler has stored and applied the change.
  HRESULT hr = SetListener(property, data, dataLength);
  if (hr == kNotMine) {
    if (IsEqualGUIDAligned(property->Set, DSPROPSETID_DirectSound3DBuffer)) {
      hr = SetBuffer3d(property, data, dataLength);
    } else {
      hr = SetEnvironment(property, data, dataLength);
      if (hr == kNotMine) {
        if (IsEqualGUIDAligned(property->Set, DSPROPSETID_EnginePrivateSet)) {
          hr = SetPrivate(property->Id, data, dataLength);
        } else if (IsVoiceManagerSet(property->Set)) {
          hr = SetVoiceManager(property->Id, data, dataLength);
        } else {
          hr = E_NOTIMPL;
        }
      }
    }
  }
  return hr == E_FAIL ? E_NOTIMPL : hr;
}

HRESULT CBufferPropertySet::QuerySupport(REFGUID set, ULONG id, ULONG* support) {
  if (support == nullptr) return E_INVALIDARG;
  BOOLEAN known;
  *support = ListenerSupport(set, id, &known);
  // A listener or speaker set is settled here, even when the id is unsupported and the answer is
  // 0.
  if (known) return S_OK;
  constexpr ULONG kBoth = kDsSupportGet | kDsSupportSet;
  // For the environment sets a valid id is not enough: without a main bus in the engine's context
  // the answer is 0. A set that matches no branch keeps the 0 from ListenerSupport, and the call
  // still returns S_OK.
  EnvPropertyKind kind;
  BOOLEAN listener;
  if (IsEqualGUIDAligned(set, DSPROPSETID_DirectSound3DBuffer)) {
    *support = id <= 8 ? kBoth : 0;
  } else if (EnvironmentSetOf(set, &kind, &listener)) {
    // The id is compared whole: a deferred EAX 2.0 id is not in the range.
    *support = EnvironmentPropertySize(kind, listener, id) != kNoSuchId && m_pEngine->GetContext()->GetMainBus() != nullptr ? kBoth : 0;
  } else if (IsVoiceManagerSet(set)) {
    *support = id <= 1 ? kBoth : id == 2 ? kDsSupportGet : 0;
  } else if (IsEqualGUIDAligned(set, DSPROPSETID_EnginePrivateSet)) {
    switch (id) {
      case 0:
      case 1:
      case 5:
      case 9: *support = kBoth; break;
      case 2: *support = kDsSupportSet; break;
      case 3: *support = kDsSupportGet; break;
      default: *support = 0; break;
    }
  }
  return S_OK;
}
