// CFamilyEVolumeControl: the volume nodes of families E and F. Their master
// and speaker volumes live in software (the engine applies them; only a
// reset reaches the device) and move the microphone, line and CD volumes
// through listeners; those count 1.5 dB steps from -36 dB, above 0 dB in
// half the resolution. Record gains count 1.5 dB steps from -6 dB. Family
// F's microphone volume and gain add 11.5 dB while the boost is on.
#pragma once

#include "featureunitvolume.h"
#include "inputselectcontrol.h"

enum FamilyEVolumeMapping : UCHAR {
  FamilyESoftwareVolume,   // clamped and stepped, notified, nothing sent
  FamilyEOffsetVolume,     // listener of the master volume (tag 8: its offset)
  FamilyESteppedGain,      // a record gain: clamped, stepped, sent, notified
  FamilyEEchoGain,         // the echo canceller's gain: stored and notified only
  FamilyFBoostedVolume,    // F's microphone: offset volume with the boost (tag 14)
  FamilyFBoostableGain,    // F's microphone record gain with the boost (tag 14)
};

class CFamilyEVolumeControl : public CFeatureUnitVolume {
 public:
  CFamilyEVolumeControl(IAdapterCommon* adapter, ULONG controlId, ULONG initialValues, ULONG channels, ULONG unit,
                        FamilyEVolumeMapping mapping)
      : CFeatureUnitVolume(adapter, controlId, initialValues, channels, unit), m_Mapping(mapping) {}

  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override;

  LONG GroupOffset(ULONG side) const { return m_GroupOffset[side & 1]; }
  BOOLEAN Boost() const { return m_bBoost; }

  // The device values of a 16.16 dB level (with the master's offset).
  static USHORT OffsetToDevice(LONG value, LONG offset, const VolumeRange& range);
  static USHORT BoostedToDevice(LONG value, LONG offset, BOOLEAN boost, const VolumeRange& range);
  static USHORT GainToDevice(LONG value);
  static USHORT BoostableGainToDevice(LONG value, BOOLEAN boost, const VolumeRange& range);
  // "AecMicGan": the echo canceller gain's initial right device value.
  static USHORT EchoGainToDevice(LONG value);

 private:
  USHORT DeviceValue(ULONG side) const;
  // The given sides to the device, left first; without a right value a
  // hidden node sends the left value to its right channel too.
  NTSTATUS SendSides(BOOLEAN left, BOOLEAN right);
  LONG Clamped(LONG value) const;

  FamilyEVolumeMapping m_Mapping;
  LONG m_GroupOffset[2] = {0, 0};
  BOOLEAN m_bBoost = FALSE;
};

// The record select of families E and F: as family A's, and the listeners
// (the capture stream) hear each source the chip took.
class CFamilyERecordSelect : public CInputSelectControl {
 public:
  using CInputSelectControl::CInputSelectControl;
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;
  // The selection the chip starts on, stored without a request: the node's
  // Reset sends its initial input.
  VOID PresetSelection(LONG lineType) { m_Value[0] = lineType; }
};
