// CDeviceFamilyE: the chip with a stereo variant (7305, with an echo
// canceller, a microphone array or a plain microphone) and six multichannel
// variants (7310 to 7315) with line, microphone and S/PDIF. Its registers
// are written with HID output reports, six of them; the render endpoint
// carries the stream's own channel count, the master and speaker volumes
// live in software and move the input volumes through listeners, and the
// capture stream mixes the render loopback in for the stereo-mix source and
// the echo canceller's reference.
#pragma once

#include "familyhid.h"

inline constexpr ULONG kFamilyERegisterCount = 6;
// Register 0 bit 3 and register 1 bit 3: the render stream's PCM and idle
// signals of the non-audio switch.
inline constexpr USHORT kFamilyEPcmBit = 0x0008;

class CDeviceFamilyE : public CHidChipFamily {
 public:
  static constexpr ULONG kPoolTag = MakeTag("Q217");

  explicit CDeviceFamilyE(PUNKNOWN outer);

  // Shared with family F: non-audio data sets register 0 bit 1 and holds a
  // mute reference on the master mute; register 1 bit 3 is cleared while
  // the render stream is idle or non-audio, register 0 bit 3 set when PCM
  // starts.
  STDMETHODIMP SetNonAudioMode(BOOLEAN nonAudio, ULONG reason) override;
  STDMETHODIMP BuildControls() override;

  // The chip variant (7305, 7310..7315; F: its model) BuildControls found.
  ULONG Variant() const { return m_Variant; }

 protected:
  // A multichannel chip with its surround outputs switched off plays stereo
  // on its stereo setting; the stereo chip has one setting.
  UCHAR StereoAlternateSetting() const override;
  CDeviceFamilyE(PUNKNOWN outer, ULONG poolTag, const FamilyStreamLayout& layout, const HidRegisterEntry* registers);
  NTSTATUS ApplySpeakerConfiguration(ULONG code) override;
  // 0, 1, 4, 5, 6, 7, 2, 3: front, surround, back, then centre and LFE.
  NTSTATUS GetChannelOrder(PULONG order) override;
  // "HideExtendFunction" off the extended functions.
  VOID HideExtendedFunctions(PDEVICE_OBJECT device);

  ULONG m_Variant = 0;

 private:
  NTSTATUS AddSwitches(BOOLEAN multichannel, BOOLEAN captures);
  VOID ReadSettings(PDEVICE_OBJECT device, BOOLEAN captures, BOOLEAN* mono);
  NTSTATUS AddControls(BOOLEAN multichannel, BOOLEAN mono, LONG echoGain);
};
