/*
 * Answers interface queries for driver-side effect objects, ends their life on either side of the
 * hand-out, and passes registrations and settings on. A fresh object has reference count 0 until
 * HandOutEffect queries it; RegisterEffect then works on the interface that query gave.
 */
#include "effectbase.h"

#include "settings.h"

NTSTATUS CEffectBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // The object start is its IAudioEffect; the reference goes through it.
  using Row = InterfaceRow<CEffectBase>;
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IAudioEffect>},
      {IID_IAudioEffect, Row::FaceOf<IAudioEffect>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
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
    // The failed query took no reference, so a fresh object still has count 0 and Destroy deletes
    // it; the caller must not touch `object` afterwards.
    CEffectBase::Destroy(object);
    return status;
  }
  *out = effect;
  return STATUS_SUCCESS;
}

VOID RegisterEffect(IMiniportPrivate* miniport, IAudioEffect* effect, const EffectRegistration& registration) {
  if (!miniport || !effect) return;
  // Zero counts as an identifier; only negative values are skipped. {3, {19, 8}} makes three
  // calls: 3 with TRUE, then 19 and 8 with FALSE.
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
