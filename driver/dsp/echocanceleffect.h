// CEchoCancelEffect: the capture effect around the echo canceller. It keeps
// the control panel's "AEC" record (identifier 100), follows the record
// selector (mixer line 22), configures the canceller on each entry into
// "microphone selected and enabled", and runs it on the 48 kHz capture, whose
// left channel carries the loudspeaker reference and the right the
// microphone.
#pragma once

#include "captureswitchfade.h"
#include "echocanceller.h"
#include "effecttags.h"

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
  // The canceller's delay at 48 kHz (its decimator, the high-pass's half
  // length at 16 kHz and its interpolator). While it does not run, the
  // microphone is delayed as much: the capture keeps one latency whether
  // the canceller is on or off, and a fade between the two meets the same
  // moment of the sound in both, not two moments that cancel each other.
  static constexpr ULONG kLatencyFrames = 370;
  // Its adaptation and residual stages take about 60 ms after a start to
  // reach their level: heard before that, the fade-in would dip.
  static constexpr LONG kSettleFrames = 4800;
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
  // The microphone, kLatencyFrames behind: the unprocessed path.
  SHORT m_RawDelay[kLatencyFrames];
  ULONG m_RawDelayPosition;
  UCHAR m_bRawDelayFed;  // the microphone path ran at the last Process
  SHORT DelayMicrophone(SHORT sample) {
    const SHORT out = m_RawDelay[m_RawDelayPosition];
    m_RawDelay[m_RawDelayPosition] = sample;
    m_RawDelayPosition = m_RawDelayPosition + 1 == kLatencyFrames ? 0 : m_RawDelayPosition + 1;
    return out;
  }
};
