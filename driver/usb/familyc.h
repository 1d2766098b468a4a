// CDeviceFamilyC: the vendor-request chip with stereo render and, on most
// configurations, a mono microphone (113, 199 or 228-byte configuration).
// Registers 0 to 28; register 26 names the model and whether the
// microphone has its own volume; registers 4 to 7 drive the mute LED.
#pragma once

#include "familyvendor.h"

class CDeviceFamilyC : public CVendorChipFamily {
 public:
  static constexpr ULONG kPoolTag = MakeTag("Q226");

  explicit CDeviceFamilyC(PUNKNOWN outer);

  STDMETHODIMP BuildControls() override;
  STDMETHODIMP SetMuteLed(BOOLEAN on) override;

  UCHAR NeedLed() const { return m_bMuteLed; }
  UCHAR ReverseLed() const { return m_bReverseLed; }

 private:
  VOID ReadCLedSettings(PDEVICE_OBJECT device);
  NTSTATUS AddCControls(BOOLEAN micVolume);
};
