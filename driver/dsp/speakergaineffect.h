// CSpeakerGainEffect: the eight per-speaker output levels of the render
// path. It combines the control panel's gains with the master volume and
// mute (per the speaker mask) and a low-frequency trim, and pushes one
// level per output plane to the engine. It processes no samples.
#pragma once

#include "effectbase.h"

struct ISoundEngine;

// The 40-byte record of the control panel's speaker gains (16.16 dB each).
struct SpeakerGainParam {
  LONG FrontLeft, FrontRight, Centre, LowFrequency, RearLeft, RearRight, SideLeft, SideRight;
  LONG Reserved[2];
};
static_assert(sizeof(SpeakerGainParam) == 40, "the speaker gain record is 40 bytes");

class CSpeakerGainEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = MakeTag("RDVL");
  static constexpr LONG kGainCap = 0x000C0000;  // +12 dB

  CSpeakerGainEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject, ULONG speakerMask);
  ~CSpeakerGainEffect() override;

  NTSTATUS LoadSettings(IMiniportPrivate* miniport);

  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP Reset() override { return ApplySpeakerGains(); }

  // The level one speaker gets: its gain capped at +12 dB, then, when the
  // mask has its bit, the master added (a mute or a wrapped sum mutes).
  LONG CombineGain(LONG gain, LONG master, ULONG bit) const;

 private:
  NTSTATUS ApplySpeakerGains();

  PDEVICE_OBJECT m_pDeviceObject;
  ISoundEngine* m_pEngine = nullptr;
  ULONG m_SpeakerMask;
  LONG m_MasterMute[2] = {};
  LONG m_MasterVolume[2] = {};
  LONG m_Gains[8] = {};  // in record order
  LONG m_LowFrequencyTrim = 0;
};
