#include "effectbase.h"

#include "settings.h"

NTSTATUS CEffectBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IAudioEffect)) {
    // The object start is its IAudioEffect; the reference goes through it.
    *object = static_cast<IAudioEffect*>(this);
    static_cast<IAudioEffect*>(this)->AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

VOID CEffectBase::Destroy(CEffectBase* object) {
  if (!object) return;
  if (object->m_lRefCount == 0) {
    delete object;
  } else {
    static_cast<IAudioEffect*>(object)->Release();
  }
}

NTSTATUS HandOutEffect(CEffectBase* object, IAudioEffect** out) {
  IAudioEffect* effect = nullptr;
  NTSTATUS status = object->NonDelegatingQueryInterface(IID_IAudioEffect, reinterpret_cast<PVOID*>(&effect));
  if (!NT_SUCCESS(status)) {
    CEffectBase::Destroy(object);
    return status;
  }
  *out = effect;
  return STATUS_SUCCESS;
}

VOID RegisterEffect(IMiniportPrivate* miniport, IAudioEffect* effect, const EffectRegistration& registration) {
  if (!miniport || !effect) return;
  if (registration.PropertyId >= 0) miniport->RegisterControl(registration.PropertyId, effect, TRUE);
  for (LONG line : registration.MixerLines) {
    if (line >= 0) miniport->RegisterControl(line, effect, FALSE);
  }
}

NTSTATUS LoadEffectSetting(PDEVICE_OBJECT deviceObject, PCWSTR name, PVOID variable, ULONG size) {
  return ReadWriteSetting(deviceObject, SETTING_OPERATION_READ, variable, size, name);
}

NTSTATUS SaveEffectSetting(PDEVICE_OBJECT deviceObject, PCWSTR name, PVOID variable, ULONG size) {
  return ReadWriteSetting(deviceObject, SETTING_OPERATION_WRITE, variable, size, name);
}
