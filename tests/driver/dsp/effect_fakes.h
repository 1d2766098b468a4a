// The miniport as the effect objects' factories and registrations see it,
// for the driver-side effects' tests.
#pragma once

#include <vector>

#include "effectbase.h"
#include "engineapi.h"

namespace effect_fakes {

// Records RegisterControl calls and holds the references a miniport would.
class RecordingMiniport : public IMiniportPrivate {
 public:
  struct Call {
    LONG id;
    BOOL byPropertyId;
    bool operator==(const Call&) const = default;
  };
  ~RecordingMiniport() { ReleaseHeld(); }
  void ReleaseHeld() {
    for (IAudioEffect* e : held) e->Release();
    held.clear();
  }
  STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetConnectionPins(LONG*, LONG*, LONG*, LONG*, LONG*, LONG*) override { return STATUS_UNSUCCESSFUL; }
  STDMETHODIMP RegisterControl(LONG id, IAudioEffect* effect, BOOL byPropertyId) override {
    calls.push_back({id, byPropertyId});
    // A line that does not exist refuses; the effect must not care.
    if (!byPropertyId && id == refusedLine) return STATUS_UNSUCCESSFUL;
    effect->AddRef();
    held.push_back(effect);
    // A line listener hears the line's value at once.
    if (!byPropertyId) effect->SetChannelValues(&lineValue, &lineValue, static_cast<ULONG>(id));
    return STATUS_SUCCESS;
  }
  // Gives the engine without a reference, as the miniport does.
  STDMETHODIMP GetSoundEngine(ISoundEngine** out) override {
    *out = engine;
    return engine ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
  STDMETHODIMP NewStream(IMiniportWaveCyclicStream**, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, KSDATAFORMAT*,
                         IDmaChannel**, IServiceGroup**, PVOID*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP CheckFormat(BOOLEAN, KSDATAFORMAT*, WAVEFORMATEX**) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP WaitIdle() override { return STATUS_SUCCESS; }

  std::vector<Call> calls;
  std::vector<IAudioEffect*> held;
  LONG refusedLine = -1;
  LONG lineValue = 0;
  ISoundEngine* engine = nullptr;  // none: GetSoundEngine fails
};

}  // namespace effect_fakes
