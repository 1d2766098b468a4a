/*
 * Adds a per-side group offset to a requested volume, clamps the sum to the device range and
 * converts it to device units; the requested value, not the clamped one, is what is kept.
 */
#include "mappedvolumecontrol.h"

USHORT CMappedVolumeControl::MapToDevice(ULONG side, LONG value) {
  const LONG offset = m_GroupOffset[side & 1];
  if (value == kVolumeMute || offset == kVolumeMute) return kUacVolumeSilence;
  // Summed in 64 bits so that two large LONG values cannot wrap: in a range of -100 to 0, -80 with
  // offset -40 makes -120 and is sent as -100.
  const LONGLONG sum = static_cast<LONGLONG>(value) + offset;
  if (sum <= static_cast<LONGLONG>(m_pRange->Minimum)) return ToDeviceUnits(m_pRange->Minimum, *m_pRange);
  if (sum >= static_cast<LONGLONG>(m_pRange->Maximum)) return ToDeviceUnits(m_pRange->Maximum, *m_pRange);
  return ToDeviceUnits(static_cast<LONG>(sum), *m_pRange);
}

NTSTATUS CMappedVolumeControl::SetSide(ULONG side, LONG value) {
  if (m_bHardware) {
    const LONG device = MapToDevice(side, value);
    NTSTATUS status = side == 0 ? SendChannelValues(&device, nullptr, FALSE) : SendChannelValues(nullptr, &device, FALSE);
    if (!NT_SUCCESS(status)) return status;
  }
  m_Value[side] = value;
  return STATUS_SUCCESS;
}

STDMETHODIMP CMappedVolumeControl::SetChannelValues(PLONG left, PLONG right, ULONG) {
  if (!m_pRange) return STATUS_INVALID_DEVICE_STATE;
  PLONG sides[2] = {left, right};
  for (ULONG side = 0; side < 2; ++side) {
    if (!sides[side]) continue;
    NTSTATUS status = SetSide(side, *sides[side]);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}
