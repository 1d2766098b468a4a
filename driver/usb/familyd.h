// CDeviceFamilyD: family B's chip at 44.1 and 48 kHz (the 116-byte
// configuration). Whether the device has string descriptor 0x32 decides its
// master volume's start, its loudness control and, with register 9, the
// model and suffix letters.
#pragma once

#include "familyb.h"

class CDeviceFamilyD : public CDeviceFamilyB {
 public:
  static constexpr ULONG kPoolTag = MakeTag("8471");

  explicit CDeviceFamilyD(PUNKNOWN outer);

  STDMETHODIMP BuildControls() override;

  // Asks string descriptor 0x32; its contents are never looked at.
  static NTSTATUS ProbeString32(IUsbDevice* usb, ULONG poolTag, BOOLEAN* present);
};
