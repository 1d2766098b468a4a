// The two small signal stages of the capture path, each wrapped by a hook
// of the capture engine: CDcCutFilter removes the DC offset of the captured
// stereo signal with a first-order high-pass (corner near 7.2 Hz at
// 48000 Hz); CVolumeEffect applies a left and a right gain given in 16.16
// dB and keeps the peaks of its last 50 blocks. Both take 16-bit or 32-bit
// interleaved stereo samples, in place.
#pragma once

#include "effectbase.h"

// Rounding half away from zero, saturated; the most negative results are
// -32768 and -2147483647.
SHORT RoundToShort(double x);
LONG RoundToInt(double x);

class CDcCutFilter : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = MakeTag("DCCL");
  explicit CDcCutFilter(PUNKNOWN outer) : CEffectBase(outer) {}

  // The 16-byte format head; only its sample width is used.
  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP Process(PVOID data, ULONG frames) override;
  STDMETHODIMP Reset() override;

 private:
  UCHAR m_Format[16] = {};
  float m_PreviousInput[2] = {};
  float m_PreviousOutput[2] = {};
};

class CVolumeEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = MakeTag("VOLU");
  static constexpr ULONG kPeakBlocks = 50;
  CVolumeEffect(PUNKNOWN outer, ULONG sampleWidth) : CEffectBase(outer), m_SampleWidth(sampleWidth) {}

  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  // A third argument of 16 or 32 sets the sample width.
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG width) override;
  // The largest of the last 50 block peaks, in both int16 words.
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP Process(PVOID data, ULONG frames) override;
  STDMETHODIMP Reset() override;

  float Gain(ULONG side) const { return m_Gain[side & 1]; }
  ULONG SampleWidth() const { return m_SampleWidth; }

 private:
  float m_Gain[2] = {1.0f, 1.0f};
  SHORT m_Peaks[kPeakBlocks] = {};
  ULONG m_PeakPosition = 0;
  ULONG m_SampleWidth;
};
