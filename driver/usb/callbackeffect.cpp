#include "callbackeffect.h"

STDMETHODIMP CCallbackEffect::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CCallbackEffect>;
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IAudioEffect>},
      {IID_IAudioEffect, Row::FaceOf<IAudioEffect>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

STDMETHODIMP CCallbackEffect::SetParameters(PVOID data, ULONG size) {
  return m_pfnCallback ? m_pfnCallback(2, data, size, m_pContext) : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP CCallbackEffect::GetParameters(PVOID data, ULONG size) {
  return m_pfnCallback ? m_pfnCallback(1, data, size, m_pContext) : STATUS_UNSUCCESSFUL;
}

IAudioEffect* CreateCallbackEffect(PVOID context, PFNEFFECTCALLBACK callback) {
  auto effect = new (NonPagedPool, kCallbackEffectTag) CCallbackEffect(context, callback);
  if (!effect) return nullptr;
  IAudioEffect* out = nullptr;
  if (!NT_SUCCESS(effect->NonDelegatingQueryInterface(IID_IAudioEffect, reinterpret_cast<PVOID*>(&out)))) {
    delete effect;
    return nullptr;
  }
  return out;
}
