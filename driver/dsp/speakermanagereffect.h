// CSpeakerManagerEffect and CUpmixEffect: relays of the control panel's
// bass-management, speaker-size and delay settings, and of the subband
// upmixer's record, into the engine. Neither processes samples.
#pragma once

#include "effectbase.h"

struct IBassManagement;
struct ISubbandUpmixControl;

// The 16-byte record of the control panel's speaker manager.
struct SpeakerManagerParam {
  LONG Item;  // 0..7 a speaker, 8 the whole system; negative: store as the selection
  LONG Kind;  // SpeakerManagerSize or SpeakerManagerDelay
  LONG Value;
  LONG SecondValue;  // the corner frequency for item 8 of the size kind
};
static_assert(sizeof(SpeakerManagerParam) == 16, "the speaker manager record is 16 bytes");

enum SpeakerManagerKind : LONG { SpeakerManagerSize = 0, SpeakerManagerDelay = 1 };

class CSpeakerManagerEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = MakeTag("SPMG");

  CSpeakerManagerEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject);
  ~CSpeakerManagerEffect() override;

  NTSTATUS LoadSettings(IMiniportPrivate* miniport);
  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override;

 private:
  NTSTATUS PushDelays();

  PDEVICE_OBJECT m_pDeviceObject;
  IBassManagement* m_pBass = nullptr;
  SpeakerManagerParam m_Selection = {};
  LONG m_BassManagement = 0;
  LONG m_CornerFrequency = 0;
  LONG m_SpeakerSizes = 0;
  LONG m_Compensation = 0;
  LONG m_CentreDelay = 0;
  LONG m_FirstPairDelay = 0;
  LONG m_SecondPairDelay = 0;
};

class CUpmixEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = MakeTag("DTSN");

  CUpmixEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject);
  ~CUpmixEffect() override;

  NTSTATUS LoadSettings(IMiniportPrivate* miniport);
  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override;

 private:
  PDEVICE_OBJECT m_pDeviceObject;
  ISubbandUpmixControl* m_pUpmix = nullptr;
  LONG m_Record[4] = {};  // switch, type, level (a float), preset
};
