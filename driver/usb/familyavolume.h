// CFamilyAVolumeControl: the volume nodes of family A's chip, whose units
// count 1.5 dB steps in the high byte of the value. Line volumes that the
// master volume moves (offset mapping) count from -34.5 dB and go silent
// above their range; input gains (gain mapping) count from 0 dB.
#pragma once

#include "mappedvolumecontrol.h"

enum FamilyAVolumeMapping : UCHAR {
  FamilyAOffsetMapping,
  FamilyAGainMapping,
};

class CFamilyAVolumeControl : public CMappedVolumeControl {
 public:
  CFamilyAVolumeControl(IAdapterCommon* adapter, ULONG controlId, ULONG initialValues, ULONG channels, ULONG unit,
                        FamilyAVolumeMapping mapping)
      : CMappedVolumeControl(adapter, controlId, initialValues, channels, unit), m_Mapping(mapping) {}

  // Per side, left first: the device value by the mapping, sent when the
  // node drives the hardware; a refusal ends the call and keeps the old
  // value. Without a right value a hidden node sets its right channel to
  // the left value too; an exposed node changes its left side only.
  // Nothing is stepped or notified.
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;

  // The device value of a 16.16 dB level under each mapping (the group
  // offset is 0 for the gain mapping).
  static USHORT OffsetToDevice(LONG value, LONG groupOffset, const VolumeRange& range);
  static USHORT GainToDevice(LONG value, const VolumeRange& range);

 protected:
  USHORT MapToDevice(ULONG side, LONG value) override;

 private:
  FamilyAVolumeMapping m_Mapping;
};
