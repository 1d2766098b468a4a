/*
 * Turns 16.16 dB levels into the 16-bit volume words these chips take, and decides which channels
 * get one. A new level or a call as a listener enters through SetChannelValues, which picks the
 * branch for the node's mapping and stores the level, the master's offset or the boost. Where the
 * device is involved, SendSides has DeviceValue work out the word from that stored state, so a
 * changed offset or boost can be sent without a new level. The software volume and echo gain
 * branches store and notify only.
 */
#include "familyevolume.h"

namespace {

constexpr LONGLONG kEVolDb = 65536;
constexpr LONGLONG kEVolStep = 3 * kEVolDb / 2;          // 1.5 dB
constexpr LONGLONG kEVolOffsetFloor = 36 * kEVolDb;      // -36 dB: step 0
constexpr LONGLONG kEVolGainFloor = 6 * kEVolDb;         // -6 dB: step 0
constexpr LONGLONG kEVolBoost = 23 * kEVolDb / 2;        // 11.5 dB
constexpr USHORT kEVolOffsetSilence = 0xE800;
constexpr USHORT kEVolGainSilence = 0xF000;
constexpr LONG kEVolEchoGainMax = 33 << 16;
constexpr LONG kEVolEchoGainMin = -(6 << 16);
constexpr ULONG kEVolTagMasterVolume = ControlMasterVol;
constexpr ULONG kEVolTagMicBoost = ControlMicBoost;

// Steps above 0 dB (e of 24 and more) are 1/128 of the device unit, below it 1/256.
USHORT EVolOffsetSteps(LONGLONG s) {
  if (s < -kEVolOffsetFloor) return kEVolOffsetSilence;
  // Step 24 is 0 dB. -3 dB gives e = 22 and -2 * 256 = 0xFE00, +3 dB gives e = 26 and 2 * 128 =
  // 0x0100. -36 dB gives -24 * 256 = 0xE800, the same word as silence.
  const LONGLONG e = (s + kEVolOffsetFloor) / kEVolStep;
  return static_cast<USHORT>(((e - 24) * (e >= 24 ? 128 : 256)) & 0xFFFF);
}

}  // namespace

USHORT CFamilyEVolumeControl::OffsetToDevice(LONG value, LONG offset, const VolumeRange& range) {
  if (offset == kVolumeMute) return kEVolOffsetSilence;
  // The sum is taken in 64 bits because two 32-bit levels can overflow a LONG.
  LONGLONG s = static_cast<LONGLONG>(offset) + value;
  if (s > range.Maximum) return kEVolOffsetSilence;
  if (s < range.Minimum) s = range.Minimum;
  return EVolOffsetSteps(s);
}

USHORT CFamilyEVolumeControl::BoostedToDevice(LONG value, LONG offset, BOOLEAN boost, const VolumeRange& range) {
  if (offset == kVolumeMute || value == kVolumeMute) return kUacVolumeSilence;
  LONGLONG s = static_cast<LONGLONG>(offset) + value;
  if (s > range.Maximum) return kUacVolumeSilence;
  if (s < range.Minimum) s = range.Minimum;
  // The boost comes after the clamp, so it can lift the level past the range: 22.5 dB becomes 34
  // dB, step 46, sent as 22 * 128 = 0x0B00.
  if (boost) s += kEVolBoost;
  return EVolOffsetSteps(s);
}

USHORT CFamilyEVolumeControl::GainToDevice(LONG value) {
  if (value == kVolumeMute || value < -kEVolGainFloor) return kEVolGainSilence;
  // Step 4 is 0 dB, and a step below it weighs 1024 instead of 128: -3 dB gives d = 2 and 0xF800,
  // +3 dB gives d = 6 and 0x0100.
  const LONGLONG d = (static_cast<LONGLONG>(value) + kEVolGainFloor) / kEVolStep;
  return static_cast<USHORT>(((d - 4) * (d < 4 ? 1024 : 128)) & 0xFFFF);
}

USHORT CFamilyEVolumeControl::BoostableGainToDevice(LONG value, BOOLEAN boost, const VolumeRange& range) {
  if (value == kVolumeMute) return kEVolGainSilence;
  LONGLONG v = value;
  if (v > range.Maximum) v = range.Maximum;
  // Levels below 0 dB are raised to 0, so d is at least 4 and the coarse steps of GainToDevice are
  // not needed. 0 dB with the boost gives d = 11 and 7 * 128 = 0x0380.
  if (v < 0) v = 0;
  if (boost) v += kEVolBoost;
  const LONGLONG d = (v + kEVolGainFloor) / kEVolStep;
  return static_cast<USHORT>(((d - 4) * 128) & 0xFFFF);
}

USHORT CFamilyEVolumeControl::EchoGainToDevice(LONG value) {
  if (value == kVolumeMute) return kEVolGainSilence;
  if (value > kEVolEchoGainMax) value = kEVolEchoGainMax;
  if (value < kEVolEchoGainMin) value = kEVolEchoGainMin;
  return GainToDevice(value);
}

LONG CFamilyEVolumeControl::Clamped(LONG value) const {
  // Mute is a marker and not a level, so it has to skip the clamp and the stepping.
  if (value == kVolumeMute) return value;
  LONG v = value;
  if (v < m_pRange->Minimum) v = m_pRange->Minimum;
  if (v > m_pRange->Maximum) v = m_pRange->Maximum;
  return Stepped(v, *m_pRange);
}

USHORT CFamilyEVolumeControl::DeviceValue(ULONG side) const {
  const LONG value = m_Value[side], offset = m_GroupOffset[side];
  switch (m_Mapping) {
    case FamilyEOffsetVolume: return OffsetToDevice(value, offset, *m_pRange);
    case FamilyFBoostedVolume: return BoostedToDevice(value, offset, m_bBoost, *m_pRange);
    case FamilyFBoostableGain: return BoostableGainToDevice(value, m_bBoost, *m_pRange);
    default: return GainToDevice(value);
  }
}

NTSTATUS CFamilyEVolumeControl::SendSides(BOOLEAN left, BOOLEAN right) {
  if (left) {
    const LONG device = DeviceValue(0);
    NTSTATUS status = SendChannelValues(&device, nullptr, FALSE);
    // A failed left side ends the call before the right one is tried.
    if (!NT_SUCCESS(status)) return status;
    if (!right && !m_bExposed) return SendChannelValues(nullptr, &device, FALSE);
  }
  if (right) {
    const LONG device = DeviceValue(1);
    return SendChannelValues(nullptr, &device, FALSE);
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP CFamilyEVolumeControl::SetChannelValues(PLONG left, PLONG right, ULONG tag) {
  // The clamps and conversions read the range, so the node takes no values until it has one.
  if (!m_pRange) return STATUS_INVALID_DEVICE_STATE;
  PLONG sides[2] = {left, right};
  switch (m_Mapping) {
    case FamilyESoftwareVolume: {
      for (ULONG side = 0; side < 2; ++side) {
        if (!sides[side]) continue;
        // The clamped level also goes back into the caller's variable, which is then handed to the
        // listeners.
        m_Value[side] = Clamped(*sides[side]);
        *sides[side] = m_Value[side];
      }
      if (!left && !right) return STATUS_UNSUCCESSFUL;
      NotifyListeners(left, right, tag);
      return STATUS_SUCCESS;
    }
    case FamilyEOffsetVolume:
    case FamilyFBoostedVolume: {
      if (m_Mapping == FamilyFBoostedVolume && tag == kEVolTagMicBoost) {
        // Left carries the switch state here, and no left value counts as off. Both sides are sent
        // because the boost is part of both words.
        m_bBoost = left && *left != 0;
        return SendSides(TRUE, TRUE);
      }
      for (ULONG side = 0; side < 2; ++side) {
        if (!sides[side]) continue;
        // The master's level becomes this node's offset and leaves its own level alone, so either
        // can change without losing the other.
        if (tag == kEVolTagMasterVolume) {
          m_GroupOffset[side] = *sides[side];
        } else if (m_Mapping == FamilyEOffsetVolume) {
          m_Value[side] = Clamped(*sides[side]);
          *sides[side] = m_Value[side];
        } else {
          // Kept as given, mute included: BoostedToDevice tests for mute and clamps only the sum.
          m_Value[side] = *sides[side];
        }
      }
      return SendSides(left != nullptr, right != nullptr);
    }
    case FamilyESteppedGain: {
      // A hidden node without a right value sets its right side to the left one.
      if (left) {
        m_Value[0] = Clamped(*left);
        *left = m_Value[0];
        if (!right && !m_bExposed) m_Value[1] = m_Value[0];
      }
      if (right) {
        m_Value[1] = Clamped(*right);
        *right = m_Value[1];
      }
      NTSTATUS status = SendSides(left != nullptr, right != nullptr);
      // The listeners hear only of gains that were sent successfully.
      if (!NT_SUCCESS(status)) return status;
      NotifyListeners(left, right, tag);
      return STATUS_SUCCESS;
    }
    case FamilyFBoostableGain: {
      if (tag == kEVolTagMicBoost) {
        m_bBoost = left && *left != 0;
      } else {
        // Stored unclamped, since BoostableGainToDevice limits the level on each send.
        if (left) m_Value[0] = *left;
        if (left && !right && !m_bExposed) m_Value[1] = m_Value[0];
        if (right) m_Value[1] = *right;
      }
      const BOOLEAN both = tag == kEVolTagMicBoost;
      NTSTATUS status = SendSides(both || left != nullptr, both || right != nullptr);
      if (!NT_SUCCESS(status)) return status;
      NotifyListeners(left, right, tag);
      return STATUS_SUCCESS;
    }
    case FamilyEEchoGain: {
      if (left) m_Value[0] = *left;
      if (left && !right && !m_bExposed) m_Value[1] = *left;
      if (right) m_Value[1] = *right;
      NotifyListeners(left, right, tag);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CFamilyEVolumeControl::GetParameters(PVOID data, ULONG size) {
  NTSTATUS status = CFeatureUnitVolume::GetParameters(data, size);
  // The base class fills in the range first, so this change has to follow it and is made only when
  // that call succeeded.
  if (NT_SUCCESS(status) && m_Mapping == FamilyEEchoGain) static_cast<ControlRange*>(data)->Word1 = 2;
  return status;
}

STDMETHODIMP CFamilyERecordSelect::SetChannelValues(PLONG left, PLONG right, ULONG tag) {
  NTSTATUS status = CInputSelectControl::SetChannelValues(left, right, tag);
  if (NT_SUCCESS(status) && left) NotifyListeners(left, nullptr, tag);
  return status;
}
