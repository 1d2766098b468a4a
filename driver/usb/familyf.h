// CDeviceFamilyF: the multichannel chip with a CD input and a microphone
// boost that exists only in software (11.5 dB onto the microphone volume).
// Built as family E: six HID registers, the stream's own channel count on
// the wire, software master and speaker volumes, and a capture stream that
// mixes the render loopback in for the stereo-mix source.
#pragma once

#include "familye.h"

class CDeviceFamilyF : public CDeviceFamilyE {
 public:
  static constexpr ULONG kPoolTag = MakeTag("8584");

  explicit CDeviceFamilyF(PUNKNOWN outer);

  STDMETHODIMP BuildControls() override;

 protected:
  NTSTATUS ApplySpeakerConfiguration(ULONG code) override;

 private:
  NTSTATUS AddSwitches(BOOLEAN captures);
  NTSTATUS AddControls();
};
