/*
 * Processes interleaved stereo samples in place, in a DC-removing filter and in a volume stage
 * with a peak meter. SetParameters takes the sample width from a format head and clears the
 * running state; Process then works block by block and passes the samples through untouched while
 * the width is neither 16 nor 32. The filter carries its last input and output for each channel
 * from block to block, and the meter keeps one peak per Process call. The rounding helpers
 * saturate before converting, since an out-of-range conversion to an integer is undefined.
 */
#include "capturefilters.h"

#include <cstring>

#include "kernelhelpers.h"

namespace {

constexpr ULONG kEffectFormatHeadBytes = 16;
constexpr ULONG kEffectBitsOffset = 14;

// The filter's constants as single-precision values, used exactly: the pole
// p and a = (1 + p) / 2.
float DcCutConstant(ULONG bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Drops the fraction, so 500.5 becomes 500. The result is never below -2147483647, which lets
// Process negate it without overflow.
LONG TruncateVolumeSample(double x) {
  if (x >= 2147483648.0) return 0x7FFFFFFF;
  if (x <= -2147483648.0) return -2147483647;
  return static_cast<LONG>(x);
}

}  // namespace

// 2.5 gives 3 and -2.5 gives -3: the conversion truncates towards zero, so the half is added away
// from it.
SHORT RoundToShort(double x) {
  if (x >= 32767.0) return 32767;
  if (x <= -32768.0) return -32768;
  return static_cast<SHORT>(x >= 0 ? x + 0.5 : x - 0.5);
}

LONG RoundToInt(double x) {
  if (x >= 2147483648.0) return 0x7FFFFFFF;
  if (x <= -2147483648.0) return -2147483647;
  const double rounded = x >= 0 ? x + 0.5 : x - 0.5;
  // Tested again because 2147483647.6 passes the first check, yet adding the half takes it beyond
  // a LONG.
  if (rounded >= 2147483647.0) return 0x7FFFFFFF;
  if (rounded <= -2147483647.0) return -2147483647;
  return static_cast<LONG>(rounded);
}

// --- CDcCutFilter ---------------------------------------------------------------------------

NTSTATUS CDcCutFilter::SetParameters(PVOID data, ULONG size) {
  if (!data || size != kEffectFormatHeadBytes) return STATUS_UNSUCCESSFUL;
  std::memcpy(m_Format, data, sizeof(m_Format));
  return Reset();
}

NTSTATUS CDcCutFilter::Reset() {
  m_PreviousInput[0] = m_PreviousInput[1] = 0;
  m_PreviousOutput[0] = m_PreviousOutput[1] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS CDcCutFilter::Process(PVOID data, ULONG frames) {
  const double a = DcCutConstant(0x3F7FE122);
  const double p = DcCutConstant(0x3F7FC243);
  USHORT bits;
  std::memcpy(&bits, m_Format + kEffectBitsOffset, sizeof(bits));
  if (!data || (bits != 16 && bits != 32)) return STATUS_SUCCESS;
  for (ULONG f = 0; f < frames; ++f) {
    for (ULONG c = 0; c < 2; ++c) {
      double x;
      if (bits == 16) {
        x = static_cast<SHORT*>(data)[2 * f + c];
      } else {
        // Going through float matches the precision of the stored previous input, so a steady
        // 32-bit signal gives a difference of exactly zero.
        x = static_cast<double>(static_cast<float>(static_cast<LONG*>(data)[2 * f + c]));
      }
      // The difference removes a constant and p lets the remainder fade: after Reset, a steady
      // input of 1000 gives about 999.5, then 998.6, and so on towards 0.
      const double y = a * (x - m_PreviousInput[c]) + p * m_PreviousOutput[c];
      // The history keeps the value before rounding and saturation, so those errors are not fed
      // back.
      m_PreviousOutput[c] = static_cast<float>(y);
      m_PreviousInput[c] = static_cast<float>(x);
      if (bits == 16) {
        static_cast<SHORT*>(data)[2 * f + c] = RoundToShort(y);
      } else {
        static_cast<LONG*>(data)[2 * f + c] = RoundToInt(y);
      }
    }
  }
  return STATUS_SUCCESS;
}

// --- CVolumeEffect --------------------------------------------------------------------------

NTSTATUS CVolumeEffect::SetParameters(PVOID data, ULONG size) {
  if (!data || size != kEffectFormatHeadBytes) return STATUS_UNSUCCESSFUL;
  USHORT bits;
  std::memcpy(&bits, static_cast<PUCHAR>(data) + kEffectBitsOffset, sizeof(bits));
  // Stored unchecked, unlike in SetChannelValues; Process tests it.
  m_SampleWidth = bits;
  return Reset();
}

NTSTATUS CVolumeEffect::SetChannelValues(PLONG left, PLONG right, ULONG width) {
  if (left) m_Gain[0] = AttenuationToGainFloat(*left);
  if (right) m_Gain[1] = AttenuationToGainFloat(*right);
  if (width == 16 || width == 32) m_SampleWidth = width;
  return STATUS_SUCCESS;
}

NTSTATUS CVolumeEffect::GetParameters(PVOID data, ULONG size) {
  if (!data || size < 4) return STATUS_UNSUCCESSFUL;
  SHORT largest = 0;
  for (SHORT peak : m_Peaks) {
    if (peak > largest) largest = peak;
  }
  SHORT words[2] = {largest, largest};
  std::memcpy(data, words, sizeof(words));
  return STATUS_SUCCESS;
}

NTSTATUS CVolumeEffect::Reset() {
  // The write position can stay where it is, since GetParameters searches every slot whatever
  // their order.
  std::memset(m_Peaks, 0, sizeof(m_Peaks));
  return STATUS_SUCCESS;
}

NTSTATUS CVolumeEffect::Process(PVOID data, ULONG frames) {
  if (!data || (m_SampleWidth != 16 && m_SampleWidth != 32)) return STATUS_SUCCESS;
  LONG peak = 0;
  if (m_SampleWidth == 16) {
    SHORT* samples = static_cast<SHORT*>(data);
    for (ULONG i = 0; i < 2 * frames; ++i) {
      // Even indices are left, odd ones right. At a gain of 0.5 a sample of 1001 becomes 501 here,
      // while the 32-bit branch truncates it to 500.
      const SHORT y = RoundToShort(static_cast<double>(samples[i] * m_Gain[i & 1]));
      samples[i] = y;
      // A full-scale negative sample counts as the largest positive one.
      const LONG magnitude = y == -32768 ? 32767 : (y < 0 ? -y : y);
      if (magnitude > peak) peak = magnitude;
    }
  } else {
    LONG* samples = static_cast<LONG*>(data);
    for (ULONG i = 0; i < 2 * frames; ++i) {
      const LONG y = TruncateVolumeSample(static_cast<double>(static_cast<float>(samples[i]) * m_Gain[i & 1]));
      samples[i] = y;
      // The shift brings 32-bit peaks to the 16-bit scale: 0x40000000 counts as 16384.
      const LONG magnitude = (y < 0 ? -y : y) >> 16;
      if (magnitude > peak) peak = magnitude;
    }
  }
  // A call with no frames also stores a peak, 0, and pushes out the oldest one.
  m_Peaks[m_PeakPosition] = static_cast<SHORT>(peak > 32767 ? 32767 : peak);
  m_PeakPosition = (m_PeakPosition + 1) % kPeakBlocks;
  return STATUS_SUCCESS;
}
