#include "familyavolume.h"

namespace {

// One device step is 1.5 dB: 1.5 * 65536 / 256 = 384 units of 16.16 dB per
// 1/256 of the step byte.
constexpr LONGLONG kStepDivisor = 384;
// The offset mapping's zero: -34.5 dB.
constexpr LONGLONG kOffsetFloor = 0x228000;

}  // namespace

USHORT CFamilyAVolumeControl::OffsetToDevice(LONG value, LONG groupOffset, const VolumeRange& range) {
  if (groupOffset == kVolumeMute) return kUacVolumeSilence;
  // 64 bits: a level and an offset near the ends of the range must not wrap.
  LONGLONG s = static_cast<LONGLONG>(value) + groupOffset;
  if (s > range.Maximum) return kUacVolumeSilence;
  if (s < range.Minimum) s = range.Minimum;
  const LONGLONG steps = (s + kOffsetFloor) / kStepDivisor;
  return static_cast<USHORT>(steps & 0xFFFF);
}

USHORT CFamilyAVolumeControl::GainToDevice(LONG value, const VolumeRange& range) {
  if (value == kVolumeMute) return kUacVolumeSilence;
  LONGLONG c = value;
  if (c < range.Minimum) c = range.Minimum;
  if (c > range.Maximum) c = range.Maximum;
  return static_cast<USHORT>((c / kStepDivisor) & 0xFFFF);
}

USHORT CFamilyAVolumeControl::MapToDevice(ULONG side, LONG value) {
  return m_Mapping == FamilyAOffsetMapping ? OffsetToDevice(value, m_GroupOffset[side & 1], *m_pRange)
                                           : GainToDevice(value, *m_pRange);
}

STDMETHODIMP CFamilyAVolumeControl::SetChannelValues(PLONG left, PLONG right, ULONG) {
  if (!m_pRange) return STATUS_INVALID_DEVICE_STATE;
  if (left) {
    NTSTATUS status = SetSide(0, *left);
    if (!NT_SUCCESS(status)) return status;
    if (!right && !m_bExposed) return SetSide(1, *left);
  }
  if (right) return SetSide(1, *right);
  return STATUS_SUCCESS;
}
