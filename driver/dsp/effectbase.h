// CEffectBase: the head every driver-side effect object shares (its
// IAudioEffect table first, then the non-delegating unknown), and the steps
// the effect factories have in common: allocation, hand-out of the first
// reference, and registration with the main miniport.
#pragma once

#include "adapterif.h"
#include "audioeffect.h"
#include "stdunk.h"

class CEffectBase : public IAudioEffect, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CEffectBase(PUNKNOWN outer) : CUnknown(outer) {}

  // What a class does not provide does nothing and says so.
  STDMETHODIMP SetParameters(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP SetChannelValues(PLONG, PLONG, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP GetParameters(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Process(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Reset() override { return STATUS_NOT_IMPLEMENTED; }

  // Destroys an object that was never handed out (reference count 0), or
  // drops the reference its factory took.
  static VOID Destroy(CEffectBase* object);
};

// A new effect object, zero-filled from non-paged pool with the class's
// tag (TEffect::kPoolTag), reference count 0; null when the pool is exhausted.
template <class TEffect, class... TArgs>
TEffect* NewEffectObject(PUNKNOWN outer, TArgs... args) {
  return new (NonPagedPool, TEffect::kPoolTag) TEffect(outer, args...);
}

// Queries the object for IAudioEffect into `out` (the caller's one
// reference); on failure the object is destroyed and `out` is left as it was.
NTSTATUS HandOutEffect(CEffectBase* object, IAudioEffect** out);

// Where a factory registers its object: a control-panel identifier (or -1)
// and up to two mixer lines (-1 for none).
struct EffectRegistration {
  LONG PropertyId;
  LONG MixerLines[2];
};

// Registers `effect` by property identifier, then with each mixer line.
// The results are not checked: an effect that a line refuses still serves
// its identifier.
VOID RegisterEffect(IMiniportPrivate* miniport, IAudioEffect* effect, const EffectRegistration& registration);

// LoadSettings' read of one variable: a missing value, or one longer than
// the variable, keeps the default already in place; a shorter one fills the
// first bytes.
NTSTATUS LoadEffectSetting(PDEVICE_OBJECT deviceObject, PCWSTR name, PVOID variable, ULONG size);
// An accepted change written back at once (REG_BINARY of `size` bytes).
NTSTATUS SaveEffectSetting(PDEVICE_OBJECT deviceObject, PCWSTR name, PVOID variable, ULONG size);
