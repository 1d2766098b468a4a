// CMicEffect: the engine's voice effect on the recorded microphone, either
// an echo of adjustable level (mode 0) or a voice change by preset (mode 1),
// steered by the control panel's MicEffectParam records (identifier 24) and
// kept in Settings. With a microphone monitor it lets the processed
// microphone be heard on the render side whenever the effect is on and the
// record selector is on the microphone, holding one mute request on the
// device's own microphone playback line while the monitor is open.
#pragma once

#include "effecttags.h"

class CMicMonitor;
struct IMuteReference;
struct IVoiceEffect;

// The 8-byte record of identifier 24.
struct MicEffectParam {
  LONG Item;  // negative: select the item (bit 31 cleared) for the next get
  union {
    UCHAR Switch;  // items 0, 2 and 5 on a set
    LONG Value;
  };
};
static_assert(sizeof(MicEffectParam) == 8, "the control panel's record");

namespace mic_effect {
enum Item : LONG {
  kEffectSwitch = 0,
  kMode = 1,
  kEchoSwitch = 2,
  kEchoGain = 3,
  kVoicePreset = 4,
  kVoiceChangeSwitch = 5,
};
inline constexpr LONG kModeEcho = 0, kModeVoiceChange = 1;
inline constexpr LONG kRecordSelectorLine = 22;
inline constexpr LONG kRecordSelectorMicrophone = 4;
}  // namespace mic_effect

class CMicEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = kMicEffectTag;
  CMicEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject, CMicMonitor* monitor, IMuteReference* mute);
  ~CMicEffect() override;

  // The factory behind CreateMicEffect, after its "KaraokeSupport" check.
  static NTSTATUS Create(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                         CMicMonitor* monitor, IMuteReference* mute, PUNKNOWN outer);

  NTSTATUS LoadSettings(IMiniportPrivate* miniport);

  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP Process(PVOID samples, ULONG frames) override;
  STDMETHODIMP Reset() override { return STATUS_SUCCESS; }

  BOOLEAN IsOn() const { return m_bOn != 0; }
  BOOLEAN IsMonitorOpen() const { return m_bMonitorOpen != 0; }

 private:
  BOOLEAN OnRule() const;
  VOID StartMonitor();
  VOID StopMonitor();

  PDEVICE_OBJECT m_pDeviceObject;
  IVoiceEffect* m_pVoiceEffect;
  IMuteReference* m_pMute;
  LONG m_EchoGain;
  LONG m_Mode;
  LONG m_VoicePreset;
  UCHAR m_bEffectSwitch;
  UCHAR m_bEchoSwitch;
  UCHAR m_bVoiceChangeSwitch;
  UCHAR m_bVoiceChangeSupport;
  UCHAR m_bOn;
  UCHAR m_bMonitorOpen;
  LONG m_RecordSelector;
  LONG m_SelectedItem;
  LONG m_SelectedValue;
  CMicMonitor* m_pMonitor;
};
