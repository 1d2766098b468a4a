// CDeviceFamilyA: the eight-channel chip. Its registers are written with HID
// output reports (a write-only register file the driver caches), its
// controls are USB Audio Class feature and selector units with a master
// volume the driver applies to two line volumes, and two register bits
// switch the S/PDIF output and input.
#pragma once

#include "familyhid.h"

// Family A's chip registers (HID output reports).
inline constexpr ULONG kFamilyARegisterCount = 4;
// Register 0: bit 1 while in non-audio mode; bit 12 while the render stream
// is stopped or carries non-audio data.
inline constexpr USHORT kFamilyANonAudioBit = kHidChipNonAudioBit;
inline constexpr USHORT kFamilyARenderIdleBit = 0x1000;

class CDeviceFamilyA : public CHidChipFamily {
 public:
  static constexpr ULONG kPoolTag = MakeTag("Q217");

  explicit CDeviceFamilyA(PUNKNOWN outer);

  // reason 2: a stream selected its interface; 0: the render stream went to
  // zero bandwidth. Non-audio data sets register 0 bit 1 and holds one mute
  // reference on the master mute; bit 12 is set while no PCM plays.
  STDMETHODIMP SetNonAudioMode(BOOLEAN nonAudio, ULONG reason) override;
  STDMETHODIMP BuildControls() override;

 protected:
  // Register 3 for a speaker configuration code; an unknown code is refused.
  NTSTATUS ApplySpeakerConfiguration(ULONG code) override;

 private:
  NTSTATUS AddSwitches(BOOLEAN captures);
  VOID ReadSettings(PDEVICE_OBJECT device, BOOLEAN captures);
  NTSTATUS AddControls();
};
