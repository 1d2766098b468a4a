// The control nodes of family C that differ from the common ones: the
// master volume that reaches the chip through a 38-row attenuation table,
// the microphone volume the chip counts from -34.5 dB, and the record
// select that always sends the chip its single input.
#pragma once

#include "inputselectcontrol.h"
#include "mappedvolumecontrol.h"

class CFamilyCMasterVolume : public CMappedVolumeControl {
 public:
  using CMappedVolumeControl::CMappedVolumeControl;
  // A 16.16 dB level (the mute value included) as the chip's device value.
  static USHORT ToDevice(LONG value, const VolumeRange& range);

 protected:
  USHORT MapToDevice(ULONG side, LONG value) override;
};

class CFamilyCMicVolume : public CMappedVolumeControl {
 public:
  using CMappedVolumeControl::CMappedVolumeControl;
  static USHORT ToDevice(LONG value, const VolumeRange& range);

 protected:
  USHORT MapToDevice(ULONG side, LONG value) override;
};

// Record sources 1 to 11: microphone (4) and the two mixes (8, 9) are kept,
// any other becomes the microphone (also in the caller's variable); the
// chip's selector always receives input 1.
class CFamilyCRecordSelect : public CFeatureUnitSelector {
 public:
  CFamilyCRecordSelect(IAdapterCommon* adapter, ULONG controlId, ULONG initialValues, ULONG channels, ULONG unit)
      : CFeatureUnitSelector(adapter, controlId, initialValues, channels, unit) {
    m_Value[0] = 4;
  }
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;
};
