// CEchoCancelEffect: the capture effect around the echo canceller. It keeps
// the control panel's "AEC" record (identifier 100), follows the record
// selector (mixer line 22), configures the canceller on each entry into
// "microphone selected and enabled", and runs it on the 48 kHz capture, whose
// left channel carries the loudspeaker reference and the right the
// microphone.
#pragma once

#include "captureswitchfade.h"
#include "echocanceller.h"
#include "effectfactories.h"

// The 40-byte record of identifier 100 and of the Settings value "AEC".
struct AecSettings {
  LONG Bypass;      // low byte non-zero: the capture passes untouched
  LONG KeepStereo;  // low byte 0: the one microphone result on both channels
  LONG Enable;      // non-zero: the canceller runs while the microphone is selected
  AecParameters Parameters;
  ULONG Options;
  LONG ReferenceDelay;  // handed to every Process of the canceller
};
static_assert(sizeof(AecSettings) == 40, "the control panel's record");

class CEchoCancelEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = kEchoCancelEffectTag;
  static constexpr ULONG kRate = 48000;
  static constexpr LONG kRecordSelectorLine = 22;
  static constexpr LONG kRecordSelectorMicrophone = 4;
  static const AecSettings kDefaultSettings;

  CEchoCancelEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject);
  ~CEchoCancelEffect() override;

  NTSTATUS LoadSettings(ULONG rate);
  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP Process(PVOID samples, ULONG frames) override;
  STDMETHODIMP Reset() override { return STATUS_SUCCESS; }

  BOOLEAN IsActive() const { return m_bActive != 0; }
  const AecSettings& Applied() const { return m_Applied; }
  const CEchoCanceller* Canceller() const { return m_pCanceller; }

 private:
  VOID Activate();
  VOID TakeAppliedSwitches();
  VOID RunCanceller(SHORT* frames, ULONG count);

  PDEVICE_OBJECT m_pDeviceObject;
  AecSettings m_Settings;
  AecSettings m_Applied;
  ULONG m_SampleRate;
  CEchoCanceller* m_pCanceller;
  UCHAR m_bActive;
  UCHAR m_bBypass;
  UCHAR m_bKeepStereo;
  LONG m_RecordSelector;
  CCaptureSwitchFade m_Fade;  // a switch while recording is not heard
  static constexpr ULONG kChunkFrames = 256;
  SHORT m_RawMicrophone[kChunkFrames];
};
