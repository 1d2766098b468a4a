/*
 * Turns mixer levels, in 1/65536 dB, into the chip's volume words and sends them one side at a
 * time. SetChannelValues stores the incoming levels, DeviceValue picks the conversion that fits
 * the node's mapping, and SendChannelValues carries the result. A monitor node keeps the last
 * master level beside its own, so a change of either one resends their sum.
 */
#include "familygvolume.h"

namespace {

constexpr LONGLONG kGDb = 65536;
constexpr LONGLONG kGStep = 3 * kGDb / 2;  // 1.5 dB
constexpr LONGLONG kGMonitorFloor = 36 * kGDb;
constexpr LONGLONG kGInputFloor = 6 * kGDb;
constexpr LONG kGMonitorBase = 228, kGInputBase = 241;
constexpr USHORT kGInputSilence = 0xF000;
constexpr LONG kGFixedMax = 33 << 16, kGFixedMin = -(6 << 16);
constexpr ULONG kGTagMaster = ControlMasterVol;

}  // namespace

USHORT CFamilyGVolumeControl::MonitorToDevice(LONG master, LONG own, const VolumeRange& range) {
  if (master == kVolumeMute) return kUacVolumeSilence;
  LONGLONG sum = static_cast<LONGLONG>(master) + own;
  if (sum > range.Maximum) return kUacVolumeSilence;
  if (sum < range.Minimum) sum = range.Minimum;
  // The high byte counts 1.5 dB steps up from 228 at -36 dB. A master of -6 dB with an own level
  // of 0 dB gives 30 / 1.5 = 20 steps, so 248 * 256 = 0xF800.
  return static_cast<USHORT>((((sum + kGMonitorFloor) / kGStep) + kGMonitorBase) * 256);
}

USHORT CFamilyGVolumeControl::InputToDevice(LONG value, const VolumeRange& range) {
  if (value == kVolumeMute) return kGInputSilence;
  LONGLONG v = value;
  if (v > range.Maximum) v = range.Maximum;
  if (v < 0) v = 0;
  // 0 dB gives 4 + 241 = 245, or 0xF500. If the range reaches 16.5 dB, the sum becomes 256 there
  // and the cast keeps the low 16 bits, so the words run on from 0x0000.
  return static_cast<USHORT>((((v + kGInputFloor) / kGStep) + kGInputBase) * 256);
}

USHORT CFamilyGVolumeControl::FixedGainToDevice(LONG value) {
  if (value == kVolumeMute) return kGInputSilence;
  LONGLONG v = value;
  if (v > kGFixedMax) v = kGFixedMax;
  if (v < kGFixedMin) v = kGFixedMin;
  return static_cast<USHORT>((((v + kGInputFloor) / kGStep) + kGInputBase) * 256);
}

LONG CFamilyGVolumeControl::Quantised(LONG value) const {
  if (value == kVolumeMute) return value;
  LONG v = value;
  if (v < m_pRange->Minimum) v = m_pRange->Minimum;
  if (v > m_pRange->Maximum) v = m_pRange->Maximum;
  return Stepped(v, *m_pRange);
}

USHORT CFamilyGVolumeControl::DeviceValue(ULONG side) const {
  if (m_Mapping == FamilyGMonitorVolume) return MonitorToDevice(m_Master[side], m_Value[side], *m_pRange);
  return InputToDevice(m_Value[side], *m_pRange);
}

STDMETHODIMP CFamilyGVolumeControl::SetChannelValues(PLONG left, PLONG right, ULONG tag) {
  if (!m_pRange) return STATUS_INVALID_DEVICE_STATE;
  BOOLEAN sendLeft = left != nullptr, sendRight = right != nullptr;
  if (m_Mapping == FamilyGMonitorVolume && tag == kGTagMaster) {
    // The master is stored apart from m_Value, so the node's own level survives any master change.
    if (left) m_Master[0] = *left;
    if (right) m_Master[1] = *right;
  } else {
    if (left) {
      m_Value[0] = Quantised(*left);
      *left = m_Value[0];
    }
    if (right) {
      m_Value[1] = Quantised(*right);
      *right = m_Value[1];
    } else if (left && !m_bExposed) {
      // A hidden node without a right value sets its right side to the left one.
      m_Value[1] = m_Value[0];
      sendRight = TRUE;
    }
  }
  // Leaves before the sends below, where DeviceValue would convert this gain as an ordinary input
  // volume.
  if (m_Mapping == FamilyGFixedGain) {
    NotifyListeners(left, right, tag);
    return STATUS_SUCCESS;
  }
  // A failed left send returns before the right one, with the new levels already stored.
  if (sendLeft) {
    const LONG device = DeviceValue(0);
    NTSTATUS status = SendChannelValues(&device, nullptr, FALSE);
    if (!NT_SUCCESS(status)) return status;
  }
  if (sendRight) {
    const LONG device = DeviceValue(1);
    return SendChannelValues(nullptr, &device, FALSE);
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP CFamilyGVolumeControl::GetParameters(PVOID data, ULONG size) {
  NTSTATUS status = CFeatureUnitVolume::GetParameters(data, size);
  if (NT_SUCCESS(status) && m_Mapping == FamilyGFixedGain) static_cast<ControlRange*>(data)->Word1 = 2;
  return status;
}
