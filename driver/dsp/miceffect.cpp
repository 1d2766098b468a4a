/*
 * Holds the settings of the microphone's voice effect, passes them to the engine's IVoiceEffect
 * and opens or closes the monitor to match. Create runs LoadSettings before handing the object
 * out, because SetParameters uses the voice effect without testing for it. The monitor depends on
 * m_bOn, which OnRule derives from switches and mode, and on the record selector, which arrives
 * through SetChannelValues. StartMonitor and StopMonitor use m_bMonitorOpen to pair each open and
 * mute request with one close and one release.
 */
#include "miceffect.h"

#include <cstring>

#include "effecttags.h"
#include "micmonitorentries.h"
#include "mutereference.h"
#include "engineapi.h"
#include "voiceeffectif.h"

namespace {

// The derived fields must agree: 2 channels of 16 bits are 4 bytes a frame, and 48000 frames a
// second make 192000 bytes.
const WAVEFORMATEX kMonitorFormat = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};

// The voice effect answers HRESULT-style words, 1 included for an echo it
// could not build; a set must not report such an effect as switched on.
NTSTATUS EnableResultToStatus(HRESULT hr) {
  if (hr == S_OK) return STATUS_SUCCESS;
  if (hr == E_OUTOFMEMORY) return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_UNSUCCESSFUL;
}

}  // namespace

// Takes over the monitor, which the destructor deletes, and adds its own reference to the mute
// object. The voice effect stays null until LoadSettings.
CMicEffect::CMicEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject, CMicMonitor* monitor, IMuteReference* mute)
    : CEffectBase(outer),
      m_pDeviceObject(deviceObject),
      m_pVoiceEffect(nullptr),
      m_pMute(mute),
      m_EchoGain(0),
      m_Mode(mic_effect::kModeEcho),
      m_VoicePreset(0),
      m_bEffectSwitch(0),
      m_bEchoSwitch(0),
      m_bVoiceChangeSwitch(0),
      m_bVoiceChangeSupport(0),
      m_bOn(0),
      m_bMonitorOpen(0),
      m_RecordSelector(0),
      m_SelectedItem(0),
      m_SelectedValue(0),
      m_pMonitor(monitor) {
  if (m_pMute) m_pMute->AddRef();
}

CMicEffect::~CMicEffect() {
  // Closing comes first, as it needs both the monitor and the mute object to give back an
  // outstanding request.
  StopMonitor();
  if (m_pMonitor) g_MicMonitorEntries.Delete(m_pMonitor);
  m_pMonitor = nullptr;
  if (m_pVoiceEffect) m_pVoiceEffect->Release();
  if (m_pMute) m_pMute->Release();
}

NTSTATUS CMicEffect::Create(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                            CMicMonitor* monitor, IMuteReference* mute, PUNKNOWN outer) {
  CMicEffect* created = NewEffectObject<CMicEffect>(outer, deviceObject, monitor, mute);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = created->LoadSettings(miniport);
  if (!NT_SUCCESS(status)) {
    // The monitor stays the caller's when the effect is not made.
    created->m_pMonitor = nullptr;
    CEffectBase::Destroy(created);
    return status;
  }
  status = HandOutEffect(created, out);
  if (!NT_SUCCESS(status)) return status;
  // Registration takes *out, so it follows the hand-out. With a monitor the same object is
  // registered a second time.
  RegisterEffect(miniport, *out, kMicEffectRegistration);
  if (monitor) RegisterEffect(miniport, *out, kMicEffectMonitorRegistration);
  return STATUS_SUCCESS;
}

// The overall switch and the switch of the current mode must both be set. In mode 1 with the echo
// on and the voice change off the result is off; a mode other than 1 goes by the echo switch.
BOOLEAN CMicEffect::OnRule() const {
  return m_bEffectSwitch && (m_Mode == mic_effect::kModeVoiceChange ? m_bVoiceChangeSwitch : m_bEchoSwitch);
}

NTSTATUS CMicEffect::LoadSettings(IMiniportPrivate* miniport) {
  if (!miniport) return STATUS_UNSUCCESSFUL;
  ISoundEngine* engine = nullptr;
  NTSTATUS status = miniport->GetSoundEngine(&engine);
  if (!NT_SUCCESS(status)) return status;
  if (!engine) return STATUS_UNSUCCESSFUL;
  // Read before the mode, which is forced to echo below when there is no voice change support.
  ULONG support = 0;
  LoadEffectSetting(m_pDeviceObject, u"DralixSupport", &support, sizeof(support));
  m_bVoiceChangeSupport = support != 0;
  const HRESULT hr = engine->CreateVoiceEffect(&m_pVoiceEffect);
  // A success code other than S_OK counts as failure too. The pointer is cleared so that the
  // destructor does not release it.
  if (hr != S_OK || !m_pVoiceEffect) {
    m_pVoiceEffect = nullptr;
    return hr == E_OUTOFMEMORY ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
  }
  m_Mode = mic_effect::kModeEcho;
  LoadEffectSetting(m_pDeviceObject, u"MicEffectMode", &m_Mode, sizeof(m_Mode));
  if (!m_bVoiceChangeSupport) m_Mode = mic_effect::kModeEcho;
  m_pVoiceEffect->SetMode(m_Mode);
  m_VoicePreset = 0;
  LoadEffectSetting(m_pDeviceObject, u"DralixMode", &m_VoicePreset, sizeof(m_VoicePreset));
  m_pVoiceEffect->SetPreset(m_VoicePreset);
  m_EchoGain = 0;
  LoadEffectSetting(m_pDeviceObject, u"MicEchoGain", &m_EchoGain, sizeof(m_EchoGain));
  m_pVoiceEffect->SetEchoLevel(m_EchoGain);
  static const PCWSTR kSwitchNames[3] = {u"EnableDralix", u"EnableMicEcho", u"EnableMicEffect"};
  UCHAR* switches[3] = {&m_bVoiceChangeSwitch, &m_bEchoSwitch, &m_bEffectSwitch};
  for (ULONG i = 0; i < 3; ++i) {
    // Read into a ULONG and reduced to 0 or 1, because a four-byte read straight into a UCHAR
    // member would overwrite its neighbours.
    ULONG value = 0;
    LoadEffectSetting(m_pDeviceObject, kSwitchNames[i], &value, sizeof(value));
    *switches[i] = value != 0;
  }
  // OnRule needs the mode and all three switches, so it comes last. The monitor stays closed here;
  // it waits for SetChannelValues to report the microphone line.
  m_bOn = OnRule();
  m_pVoiceEffect->Enable(m_bOn);
  return STATUS_SUCCESS;
}

NTSTATUS CMicEffect::SetParameters(PVOID data, ULONG size) {
  if (!data || size < sizeof(MicEffectParam)) return STATUS_UNSUCCESSFUL;
  MicEffectParam record;
  std::memcpy(&record, data, sizeof(record));
  // The sign bit stays in m_SelectedItem as the mark of a pending selection. Item 0x80000003 makes
  // the next get answer item 3, the echo gain, whatever item that get carries.
  if (record.Item < 0) {
    m_SelectedItem = record.Item;
    m_SelectedValue = record.Value;
    return STATUS_SUCCESS;
  }
  switch (record.Item) {
    case mic_effect::kEffectSwitch:
    case mic_effect::kEchoSwitch:
    case mic_effect::kVoiceChangeSwitch: {
      UCHAR* target = record.Item == mic_effect::kEffectSwitch ? &m_bEffectSwitch
                      : record.Item == mic_effect::kEchoSwitch ? &m_bEchoSwitch
                                                   : &m_bVoiceChangeSwitch;
      PCWSTR name = record.Item == mic_effect::kEffectSwitch ? u"EnableMicEffect"
                    : record.Item == mic_effect::kEchoSwitch ? u"EnableMicEcho"
                                                 : u"EnableDralix";
      *target = record.Switch != 0;
      SaveEffectSetting(m_pDeviceObject, name, target, 1);
      m_bOn = OnRule();
      const HRESULT hr = m_pVoiceEffect->Enable(m_bOn);
      if (m_pMonitor) {
        if (m_bOn && m_RecordSelector == mic_effect::kRecordSelectorMicrophone) {
          // StartMonitor does nothing while the monitor is open, so reopening needs the close
          // first. This also happens when the effect was already on.
          StopMonitor();
          StartMonitor();
        } else {
          StopMonitor();
        }
      }
      // The status reflects the voice effect alone; the switch has been stored and the monitor
      // updated by now.
      return EnableResultToStatus(hr);
    }
    case mic_effect::kMode:
      m_Mode = record.Value;
      SaveEffectSetting(m_pDeviceObject, u"MicEffectMode", &m_Mode, sizeof(m_Mode));
      // The preset or level is sent again, because a change made during the other mode has only
      // been stored. A gain of 5 set in mode 1 reaches the voice effect here on the change to mode
      // 0.
      if (m_Mode == mic_effect::kModeVoiceChange) {
        m_pVoiceEffect->SetMode(mic_effect::kModeVoiceChange);
        m_pVoiceEffect->SetPreset(m_VoicePreset);
      } else {
        m_pVoiceEffect->SetMode(mic_effect::kModeEcho);
        m_pVoiceEffect->SetEchoLevel(m_EchoGain);
      }
      return STATUS_SUCCESS;
    case mic_effect::kEchoGain:
      m_EchoGain = record.Value;
      SaveEffectSetting(m_pDeviceObject, u"MicEchoGain", &m_EchoGain, sizeof(m_EchoGain));
      if (m_Mode == mic_effect::kModeEcho) m_pVoiceEffect->SetEchoLevel(m_EchoGain);
      return STATUS_SUCCESS;
    case mic_effect::kVoicePreset:
      m_VoicePreset = record.Value;
      SaveEffectSetting(m_pDeviceObject, u"DralixMode", &m_VoicePreset, sizeof(m_VoicePreset));
      if (m_Mode == mic_effect::kModeVoiceChange) m_pVoiceEffect->SetPreset(m_VoicePreset);
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS CMicEffect::GetParameters(PVOID data, ULONG size) {
  if (!data || size < sizeof(MicEffectParam)) return STATUS_UNSUCCESSFUL;
  MicEffectParam* record = static_cast<MicEffectParam*>(data);
  if (m_SelectedItem < 0) {
    // A selection answers exactly one get.
    record->Item = m_SelectedItem & 0x7FFFFFFF;
    record->Value = m_SelectedValue;
    m_SelectedItem = 0;
  }
  switch (record->Item) {
    case mic_effect::kEffectSwitch:
      // Writes one byte; the other three bytes of the union keep what they held.
      record->Switch = m_bEffectSwitch;
      return STATUS_SUCCESS;
    case mic_effect::kMode:
      record->Value = m_Mode;
      return STATUS_SUCCESS;
    case mic_effect::kEchoSwitch:
      record->Switch = m_bEchoSwitch;
      return STATUS_SUCCESS;
    case mic_effect::kEchoGain:
      record->Value = m_EchoGain;
      return STATUS_SUCCESS;
    case mic_effect::kVoicePreset:
      if (!m_bVoiceChangeSupport) return STATUS_UNSUCCESSFUL;
      record->Value = m_VoicePreset;
      return STATUS_SUCCESS;
    case mic_effect::kVoiceChangeSwitch:
      if (!m_bVoiceChangeSupport) return STATUS_UNSUCCESSFUL;
      record->Value = m_bVoiceChangeSwitch ? 1 : 0;
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS CMicEffect::SetChannelValues(PLONG left, PLONG, ULONG tag) {
  // This 4 is a tag, unrelated to the selector value 4 for the microphone. Both tags are accepted
  // without effect.
  if (tag == 4 || tag == 26) return STATUS_SUCCESS;
  if (tag != static_cast<ULONG>(mic_effect::kRecordSelectorLine) || !left) return STATUS_UNSUCCESSFUL;
  m_RecordSelector = *left;
  // Selecting the microphone again changes nothing: StartMonitor returns while the monitor is
  // open, so there is no second mute request.
  if (m_bOn && m_RecordSelector == mic_effect::kRecordSelectorMicrophone) StartMonitor();
  if (m_RecordSelector != mic_effect::kRecordSelectorMicrophone) StopMonitor();
  return STATUS_SUCCESS;
}

NTSTATUS CMicEffect::Process(PVOID samples, ULONG frames) {
  // The samples are processed in place. m_bOn is not tested here, as the voice effect has been
  // told its state through Enable.
  if (m_pVoiceEffect && samples) m_pVoiceEffect->ProcessInterleaved16(static_cast<SHORT*>(samples), frames, 1);
  return STATUS_SUCCESS;
}

VOID CMicEffect::StartMonitor() {
  if (!m_pMonitor || !m_bOn || m_RecordSelector != mic_effect::kRecordSelectorMicrophone || m_bMonitorOpen) return;
  g_MicMonitorEntries.Open(m_pMonitor, &kMonitorFormat);
  // Open whatever the monitor answered: the close below is what gives the
  // mute request back.
  m_bMonitorOpen = 1;
  if (m_pMute) m_pMute->RequestMute(TRUE);
}

VOID CMicEffect::StopMonitor() {
  // m_bOn is not tested, because SetParameters may have cleared it just before; the open flag
  // decides whether there is anything to give back.
  if (!m_pMonitor || !m_bMonitorOpen) return;
  g_MicMonitorEntries.Close(m_pMonitor);
  m_bMonitorOpen = 0;
  if (m_pMute) m_pMute->RequestMute(FALSE);
}
