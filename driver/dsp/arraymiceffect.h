// CArrayMicEffect: the capture effect around the two-microphone processor,
// switched by the control panel ("MICROPHONEARRAY", identifier 103) and
// running while the record selector (mixer line 22) is on the microphone.
#pragma once

#include "captureswitchfade.h"
#include "effecttags.h"
#include "micarray.h"

class CArrayMicEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = kArrayMicEffectTag;
  static constexpr ULONG kCapacity = 32768;  // the factory's; the processor takes an eighth
  static constexpr LONG kRecordSelectorLine = 22;
  static constexpr LONG kRecordSelectorMicrophone = 4;
  static constexpr ULONG kType16kHz = 2, kType8kHz = 4;

  CArrayMicEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject) : CEffectBase(outer), m_pDeviceObject(deviceObject) {}
  ~CArrayMicEffect() override { m_Processor.Destroy(); }

  NTSTATUS LoadSettings(ULONG capacity);
  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP Process(PVOID samples, ULONG frames) override;
  STDMETHODIMP Reset() override { return STATUS_SUCCESS; }

  BOOLEAN IsActive() const { return m_bActive != 0; }
  ULONG ArrayType() const { return m_ArrayType; }

 private:
  VOID UpdateActive() { m_bActive = m_RecordSelector == kRecordSelectorMicrophone && m_Switch != 0; }
  VOID RunFading(SHORT* frames, ULONG count);

  PDEVICE_OBJECT m_pDeviceObject;
  UCHAR m_bActive = 0;
  LONG m_RecordSelector = 0;
  LONG m_Switch = 0;
  ULONG m_ArrayType = 0;
  CArrayMicProcessor m_Processor;
  CCaptureSwitchFade m_Fade;  // a switch while recording is not heard
  static constexpr ULONG kChunkFrames = 256;
  SHORT m_Raw[2 * kChunkFrames] = {};
};
