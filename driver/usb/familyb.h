// CDeviceFamilyB: the stereo render-only chip of the 110-byte
// configuration, registers 0 to 15 reached by vendor requests; register 9
// names the model. Family D (familyd.h) is built on it.
#pragma once

#include "familyvendor.h"

class CDeviceFamilyB : public CVendorChipFamily {
 public:
  static constexpr ULONG kPoolTag = MakeTag("Q222");

  explicit CDeviceFamilyB(PUNKNOWN outer);

  STDMETHODIMP BuildControls() override;

 protected:
  CDeviceFamilyB(PUNKNOWN outer, ULONG poolTag, const FamilyStreamLayout& layout);

  // What B and D differ in: string descriptor 0x32 decides D's master
  // volume, its loudness and its capability rows.
  struct RenderChipShape {
    BOOLEAN String32;
    BOOLEAN StereoMaster;
    ULONG RateBits;
  };
  NTSTATUS BuildRenderChip(const RenderChipShape& shape);
};
