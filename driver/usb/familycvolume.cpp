/*
 * Turns 16.16 dB levels into the chip's volume words and narrows the record sources to three. Both
 * volume classes work alike: MapToDevice passes the control's own range to the static ToDevice,
 * which tests for mute before clamping, because clamping could turn the mute value into an
 * ordinary level.
 */
#include "familycvolume.h"

namespace {

// Attenuation thresholds in hundredths of a decibel; row 0 sends 0xFFF0,
// row n the chip's 0.75 dB step n - 1 below 0xFF3F.
constexpr USHORT kCAttenuationRows[38] = {
    0,    25,   50,   75,   101,  128,  157,  186,  216,  248,  280,  314,  349,  386,  425,  464,  506,  551,  596,
    646,  697,  753,  813,  875,  944,  1020, 1099, 1190, 1287, 1402, 1534, 1683, 1871, 2111, 2429, 2962, 4443, 65535};
constexpr USHORT kCRowZero = 0xFFF0, kCRowOne = 0xFF3F, kCRowStep = 192;
constexpr LONG kCMicOffset = 0x2280;  // 34.5 dB in 1/256 dB

LONG CClamp(LONG value, const VolumeRange& range) {
  if (value < range.Minimum) return range.Minimum;
  if (value > range.Maximum) return range.Maximum;
  return value;
}

}  // namespace

USHORT CFamilyCMasterVolume::ToDevice(LONG value, const VolumeRange& range) {
  if (value == kVolumeMute) return kUacVolumeSilence;
  const LONG v = CClamp(value, range);
  // Dropping 12 bits leaves sixteenths of a decibel, scaled here to hundredths: -3 dB gives -48,
  // then 300. The first row not below 300 is row 11 (314), so the chip gets 0xFF3F - 192 * 10 =
  // 0xF7BF.
  const USHORT attenuation = static_cast<USHORT>(v >= 0 ? 0 : ((v >> 12) * -100) / 16);
  for (ULONG row = 0; row < ARRAYSIZE(kCAttenuationRows); ++row) {
    if (kCAttenuationRows[row] < attenuation) continue;
    return row == 0 ? kCRowZero : static_cast<USHORT>(kCRowOne - kCRowStep * (row - 1));
  }
  return static_cast<USHORT>(kCRowOne - kCRowStep * (ARRAYSIZE(kCAttenuationRows) - 2));
}

USHORT CFamilyCMasterVolume::MapToDevice(ULONG, LONG value) { return ToDevice(value, *m_pRange); }

USHORT CFamilyCMicVolume::ToDevice(LONG value, const VolumeRange& range) {
  if (value == kVolumeMute) return kUacVolumeSilence;
  // The shift leaves 1/256 dB, so -34.5 dB becomes 0 and 0 dB becomes 0x2280.
  return static_cast<USHORT>((CClamp(value, range) >> 8) + kCMicOffset);
}

USHORT CFamilyCMicVolume::MapToDevice(ULONG, LONG value) { return ToDevice(value, *m_pRange); }

STDMETHODIMP CFamilyCRecordSelect::SetChannelValues(PLONG left, PLONG, ULONG) {
  if (!left) return STATUS_UNSUCCESSFUL;
  if (*left < 1 || *left > 11) return STATUS_UNSUCCESSFUL;
  if (*left != 4 && *left != 8 && *left != 9) *left = 4;
  m_Value[0] = *left;
  const LONG input = 1;
  return SendChannelValues(&input, nullptr, FALSE);
}
