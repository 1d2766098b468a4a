// CMappedVolumeControl: a feature-unit volume whose device value the family
// computes with its own rule, and which a group volume may shift by an
// offset per side. The default rule adds the offset and sends the sum as
// CFeatureUnitVolume does; families replace MapToDevice.
#pragma once

#include "featureunitvolume.h"

class CMappedVolumeControl : public CFeatureUnitVolume {
 public:
  using CFeatureUnitVolume::CFeatureUnitVolume;

  // Per given side: the device value by MapToDevice, sent when the node
  // drives the hardware; the value is kept unstepped and nothing is
  // notified. A refused request ends the call and keeps the old value.
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;

  void SetGroupOffset(ULONG side, LONG offset) { m_GroupOffset[side & 1] = offset; }
  LONG GroupOffset(ULONG side) const { return m_GroupOffset[side & 1]; }

 protected:
  virtual USHORT MapToDevice(ULONG side, LONG value);
  // One side: the device value sent when the node drives the hardware,
  // then kept; a refused request keeps the old value.
  NTSTATUS SetSide(ULONG side, LONG value);

  LONG m_GroupOffset[2] = {0, 0};
};
