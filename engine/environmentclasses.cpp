/*
 * Puts plain functions in front of the environment listener and its sources, and gathers those
 * that serve the property sets and the 3D buffers into one constant table of function pointers. A
 * request arrives as a model kind, a property id and raw data, and the kind decides which record
 * the id refers to. A listener write stores its value and then runs UpdateListener, unless an EAX
 * 2.0 request is marked deferred. Source writes make no Update call themselves; that is a separate
 * slot, UpdateEnvSource. Kinds and ids outside the handled cases get E_NOTIMPL.
 */
#include "environmentclasses.h"

#include <cstring>

#include "eax2listener.h"
#include "eaxsource.h"
#include "envlayer.h"
#include "threedvoice.h"
#include "voicehost.h"

CEax2Listener* NewEnvironmentListener(CSoundEngine* engine) { return new CEax2Listener(engine); }

VOID DeleteEnvironmentListener(CEax2Listener* listener) { delete listener; }

// Two codes lead to EAX 2.0 by different calls: kEnvironmentControlPanel uses SetEax2Model and
// kEnvironmentEax2 uses SwitchToEax2Model, so the cases cannot be merged. An unknown code leaves
// the listener as it was.
VOID SwitchEnvironmentListenerModel(CEax2Listener* listener, ULONG model) {
  switch (model) {
    case kEnvironmentEax1: listener->SwitchToEax1Model(); break;
    case kEnvironmentI3dl2: listener->SetI3dl2Model(); break;
    case kEnvironmentControlPanel: listener->SetEax2Model(); break;
    case kEnvironmentEax2: listener->SwitchToEax2Model(); break;
    default: break;
  }
}

VOID SetEnvironmentListenerModel(CEax2Listener* listener, ULONG model) { listener->SetModel(model); }

// Loading defaults is the model switch itself, so an unknown model code does nothing here either.
VOID LoadEnvironmentListenerDefaults(CEax2Listener* listener, ULONG model) {
  SwitchEnvironmentListenerModel(listener, model);
}

VOID CopyEnvironmentI3dl2Record(CEax2Listener* listener, const I3DL2_LISTENERPROPERTIES* record, ULONG locked) {
  listener->CopyI3dl2Record(record, locked);
}

VOID ApplyEnvironmentParameters(CEax2Listener* listener) { listener->UpdateListener(); }

VOID AttachEnvironmentReverbDsp(CEax2Listener* listener, CReverbDsp* dsp) { listener->AttachReverbDsp(dsp); }

// --- The environment layer: the property sets' and the 3D buffer's requests --------------

namespace {

// Every source the layer makes is an EAX 2.0 source (all three models).
CEax2Source* AsSource(CEnvSource* source) { return static_cast<CEax2Source*>(source); }

// Finds the address of the requested words inside the listener's record, then copies `length`
// bytes from there. The length is not compared with the property's size here, so the caller must
// have done that.
HRESULT GetEnvListenerProperty(CEax2Listener* listener, EnvPropertyKind kind, ULONG id, PVOID data, ULONG length,
                               ULONG* returned) {
  const VOID* from = nullptr;
  switch (kind) {
    case kEnvEax2:
      // NONE leaves `from` null: nothing is copied, the returned length is 0 and the call still
      // succeeds.
      if (id == DSPROPERTY_EAXLISTENER_NONE) break;
      if (id == DSPROPERTY_EAXLISTENER_ALLPARAMETERS) {
        from = listener->GetEax2Record();
      } else if (id <= DSPROPERTY_EAXLISTENER_FLAGS) {
        // Single properties are consecutive 32-bit words starting at ROOM, so the id gives the
        // offset: ROOM + 2 reads at byte 8. The id is not masked as it is in the set path, so one
        // with high bits set fails the range test above.
        from = reinterpret_cast<const UCHAR*>(listener->GetEax2Record()) + 4 * (id - DSPROPERTY_EAXLISTENER_ROOM);
      } else {
        return E_NOTIMPL;
      }
      break;
    case kEnvI3dl2:
      if (id > I3DL2_LISTENER_HFREFERENCE) return E_NOTIMPL;
      // Id 0 is the whole record and id n is its nth word, so id 3 reads at byte 8. The EAX 1.0
      // case below works the same way.
      from = reinterpret_cast<const UCHAR*>(listener->GetI3dl2Record()) + (id == 0 ? 0 : 4 * (id - 1));
      break;
    case kEnvEax1:
      if (id > DSPROPERTY_EAX_DAMPING) return E_NOTIMPL;
      from = reinterpret_cast<const UCHAR*>(listener->GetEax1Record()) + (id == 0 ? 0 : 4 * (id - 1));
      break;
    default: return E_NOTIMPL;
  }
  if (from != nullptr && length != 0) std::memcpy(data, from, length);
  if (returned != nullptr) *returned = from != nullptr ? length : 0;
  return S_OK;
}

// Each E_NOTIMPL return leaves before UpdateListener, so a refused request does not trigger an
// update.
HRESULT SetEnvListenerProperty(CEax2Listener* listener, EnvPropertyKind kind, ULONG id, const VOID* data, ULONG) {
  switch (kind) {
    case kEnvEax2: {
      // The low 16 bits name the property; the deferred flag travels in the same word and must be
      // stripped before the comparison.
      const ULONG field = id & 0xFFFF;
      if (field == DSPROPERTY_EAXLISTENER_ALLPARAMETERS) {
        listener->SetEax2All(static_cast<const EAXLISTENERPROPERTIES*>(data));
      } else if (field != DSPROPERTY_EAXLISTENER_NONE && !listener->SetEax2Field(field, data)) {
        return E_NOTIMPL;
      }
      // A deferred value waits for the next request without the bit.
      if (id & kEax2Deferred) return S_OK;
      // Commit comes first, so that the UpdateListener call after the switch runs with the
      // deferred values already taken over.
      listener->Commit();
      break;
    }
    case kEnvI3dl2:
      if (id == I3DL2_LISTENER_ALL) {
        listener->SetI3dl2All(static_cast<const I3DL2_LISTENERPROPERTIES*>(data));
      } else if (!listener->SetI3dl2Field(id, data)) {
        return E_NOTIMPL;
      }
      break;
    case kEnvEax1: {
      // The values are copied out with memcpy because the caller's buffer carries no promise of
      // alignment or type.
      float value;
      switch (id) {
        case DSPROPERTY_EAX_ALL: listener->SetEax1All(static_cast<const EAX_REVERBPROPERTIES*>(data)); break;
        case DSPROPERTY_EAX_ENVIRONMENT: {
          ULONG environment;
          std::memcpy(&environment, data, 4);
          listener->SetEax1Environment(environment);
          break;
        }
        case DSPROPERTY_EAX_VOLUME: std::memcpy(&value, data, 4); listener->SetEax1Volume(value); break;
        case DSPROPERTY_EAX_DECAYTIME: std::memcpy(&value, data, 4); listener->SetEax1DecayTime(value); break;
        case DSPROPERTY_EAX_DAMPING: std::memcpy(&value, data, 4); listener->SetEax1Damping(value); break;
        default: return E_NOTIMPL;
      }
      break;
    }
    default: return E_NOTIMPL;
  }
  listener->UpdateListener();
  return S_OK;
}

// The source getters receive no length, so the buffer must already be large enough for the
// property; `length` only serves the count reported at the end.
HRESULT GetEnvSourceProperty(CEnvSource* source, EnvPropertyKind kind, ULONG id, PVOID data, ULONG length,
                             ULONG* returned) {
  HRESULT hr = S_OK;
  switch (kind) {
    case kEnvEax2:
      if (id == DSPROPERTY_EAXBUFFER_NONE) {
        length = 0;
        break;
      }
      hr = AsSource(source)->GetEax2Property(id, data);
      break;
    case kEnvI3dl2: hr = source->GetI3dl2Property(id, data); break;
    case kEnvEax1: {
      // Ids 0 and 1 give the same answer, since the EAX 1.0 buffer record consists of the reverb
      // mix alone.
      if (id > 1) return E_NOTIMPL;
      const float mix = source->GetReverbMix();
      std::memcpy(data, &mix, 4);
      break;
    }
    default: return E_NOTIMPL;
  }
  // A getter that fails reports 0 bytes, whatever length was asked for.
  if (returned != nullptr) *returned = SUCCEEDED(hr) ? length : 0;
  return hr;
}

HRESULT SetEnvSourceProperty(CEnvSource* source, EnvPropertyKind kind, ULONG id, const VOID* data, ULONG) {
  CEax2Source* s = AsSource(source);
  switch (kind) {
    case kEnvEax2: {
      const ULONG field = id & 0xFFFF;
      if (field != DSPROPERTY_EAXBUFFER_NONE) {
        HRESULT hr = s->SetEax2Property(field, data);
        // A refused value returns before Commit, so this request does not commit values deferred
        // earlier.
        if (FAILED(hr)) return hr;
      }
      // As with the listener, NONE without the deferred bit is a pure commit.
      if ((id & kEax2Deferred) == 0) s->Commit();
      return S_OK;
    }
    case kEnvI3dl2: return s->SetI3dl2Property(id, data);
    case kEnvEax1: {
      if (id > 1) return E_NOTIMPL;
      float mix;
      std::memcpy(&mix, data, 4);
      return s->SetReverbMix(mix);
    }
    default: return E_NOTIMPL;
  }
}

CEnvSource* NewEnvSource(CEax2Listener* listener) { return new CEax2Source(listener); }
// Deletion runs ~CEnvSource, which takes the source off its listener's list.
VOID DeleteEnvSource(CEnvSource* source) { delete source; }
ULONG GetEnvSourceModel(CEnvSource* source) { return source->GetModel(); }

// The codes are the EnvPropertyKind values 1, 2 and 8, not a running index; other codes are
// ignored.
VOID SetEnvSourceModel(CEnvSource* source, ULONG model) {
  switch (model) {
    case kEnvEax1: AsSource(source)->Eax1Reset(); break;
    case kEnvI3dl2: AsSource(source)->ApplySource(); break;
    case kEnvEax2: AsSource(source)->SwitchToEax2Model(); break;
    default: break;
  }
}

VOID AttachEnvVoice(CEnvSource* source, C3dVoice* voice) { source->AttachVoice(voice); }
// The source refuses a negative or NaN distance and keeps its old one; that result is dropped
// here.
VOID SetEnvDistance(CEnvSource* source, float distance) { source->SetDistance(distance); }
VOID SetEnvRoomDirection(CEnvSource* source, const float direction[3]) {
  AsSource(source)->SetRoomSendDirection(direction);
}
VOID SetEnvConeFraction(CEnvSource* source, float fraction) { AsSource(source)->SetConeFraction(fraction); }
// Read this before UpdateEnvSource when the pending changes matter, because committing to the
// voice clears the mask.
ULONG GetEnvSourceChangeMask(CEnvSource* source) { return source->GetChangeMask(); }
VOID UpdateEnvSource(CEnvSource* source) { source->Update(); }
LONG GetEnvDirectLevel(CEnvSource* source) { return source->GetDirect(); }
VOID SetEnvVolumePair(CEnvSource* source, ULONG volume1, ULONG volume2) { source->SetVolumePair(volume1, volume2); }

VOID ComputeEnvFilterKind(LONG level, LONG hfLevel, float referenceHz, ULONG rate, ULONG* kind, float* a,
                          float* b) {
  ComputeFilterKind(level, hfLevel, referenceHz, static_cast<float>(rate), kind, a, b);
}

constexpr EnvironmentLayerSlots BuiltInEnvironmentLayer() {
  // The empty initialiser makes a slot that is not assigned below null, which callers take as
  // having no such environment. A slot added to the struct therefore needs its own line here.
  EnvironmentLayerSlots slots = {};
  slots.GetListenerProperty = GetEnvListenerProperty;
  slots.SetListenerProperty = SetEnvListenerProperty;
  slots.GetSourceProperty = GetEnvSourceProperty;
  slots.SetSourceProperty = SetEnvSourceProperty;
  slots.NewSource = NewEnvSource;
  slots.DeleteSource = DeleteEnvSource;
  slots.GetSourceModel = GetEnvSourceModel;
  slots.SetSourceModel = SetEnvSourceModel;
  slots.AttachVoice = AttachEnvVoice;
  slots.SetDistance = SetEnvDistance;
  slots.SetRoomDirection = SetEnvRoomDirection;
  slots.SetConeFraction = SetEnvConeFraction;
  slots.GetSourceChangeMask = GetEnvSourceChangeMask;
  slots.UpdateSource = UpdateEnvSource;
  slots.GetDirectLevel = GetEnvDirectLevel;
  slots.SetVolumePair = SetEnvVolumePair;
  slots.ComputeFilterKind = ComputeEnvFilterKind;
  return slots;
}

constexpr EnvironmentLayerSlots g_BuiltInEnvironmentLayer = BuiltInEnvironmentLayer();

}  // namespace

const EnvironmentLayerSlots* GetBuiltInEnvironmentLayer() { return &g_BuiltInEnvironmentLayer; }
