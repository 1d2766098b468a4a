#include "arraymiceffect.h"

#include <cstring>

namespace {
constexpr PCWSTR kSwitchValue = u"MICROPHONEARRAY";
}  // namespace

NTSTATUS CArrayMicEffect::LoadSettings(ULONG capacity) {
  ULONG arrayType = 0;
  LoadEffectSetting(m_pDeviceObject, u"ARRAYTYPE", &arrayType, sizeof(arrayType));
  m_ArrayType = arrayType == 1 ? kType8kHz : kType16kHz;
  const LONG configured = m_Processor.Configure(capacity / 8, m_ArrayType);
  m_Switch = 0;
  LoadEffectSetting(m_pDeviceObject, kSwitchValue, &m_Switch, sizeof(m_Switch));
  UpdateActive();
  return configured == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP CArrayMicEffect::SetParameters(PVOID data, ULONG size) {
  if (!data || size != sizeof(m_Switch)) return STATUS_UNSUCCESSFUL;
  std::memcpy(&m_Switch, data, sizeof(m_Switch));
  SaveEffectSetting(m_pDeviceObject, kSwitchValue, &m_Switch, sizeof(m_Switch));
  UpdateActive();
  return STATUS_SUCCESS;
}

STDMETHODIMP CArrayMicEffect::SetChannelValues(PLONG left, PLONG, ULONG tag) {
  if (tag != static_cast<ULONG>(kRecordSelectorLine) || !left) return STATUS_UNSUCCESSFUL;
  m_RecordSelector = *left;
  UpdateActive();
  return STATUS_SUCCESS;
}

STDMETHODIMP CArrayMicEffect::GetParameters(PVOID data, ULONG size) {
  if (!data || size != sizeof(m_Switch)) return STATUS_UNSUCCESSFUL;
  std::memcpy(data, &m_Switch, sizeof(m_Switch));
  return STATUS_SUCCESS;
}

STDMETHODIMP CArrayMicEffect::Process(PVOID samples, ULONG frames) {
  if (m_bActive && samples) {
    SHORT* frame = static_cast<SHORT*>(samples);
    m_Processor.Process(frame, frames, frame);
  }
  return STATUS_SUCCESS;
}
