// The volume nodes of family G that differ from the common ones: the
// monitor volumes (microphone and line in heard on the output), which add
// the master volume to their own and count 1.5 dB steps from -36 dB, and
// the record gains, which count 1.5 dB steps from -6 dB and never go below
// 0 dB on the chip.
#pragma once

#include "featureunitvolume.h"

enum FamilyGVolumeMapping : UCHAR {
  FamilyGMonitorVolume,  // listener of the master volume (tag 8)
  FamilyGInputVolume,
  // The echo canceller's fixed microphone gain: stored and notified; the
  // chip keeps the start values every Reset sends.
  FamilyGFixedGain,
};

class CFamilyGVolumeControl : public CFeatureUnitVolume {
 public:
  CFamilyGVolumeControl(IAdapterCommon* adapter, ULONG controlId, ULONG initialValues, ULONG channels, ULONG unit,
                        FamilyGVolumeMapping mapping)
      : CFeatureUnitVolume(adapter, controlId, initialValues, channels, unit), m_Mapping(mapping) {}

  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override;

  static USHORT MonitorToDevice(LONG master, LONG own, const VolumeRange& range);
  static USHORT InputToDevice(LONG value, const VolumeRange& range);
  // The echo canceller's fixed microphone gain ("AecMicFixGan"), -6 to +33 dB.
  static USHORT FixedGainToDevice(LONG value);

 private:
  USHORT DeviceValue(ULONG side) const;
  LONG Quantised(LONG value) const;

  FamilyGVolumeMapping m_Mapping;
  LONG m_Master[2] = {0, 0};
};
