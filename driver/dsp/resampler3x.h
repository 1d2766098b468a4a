// CResampler3x: the 48000 <-> 16000 Hz converter of the echo canceller,
// a 71-tap Kaiser low-pass used as the anti-alias filter when decimating by
// three and as the image filter when interpolating by three. One instance
// serves one stream in one direction: its ring carries the history across
// calls, so consecutive blocks form one continuous stream.
#pragma once

#include "wdm.h"

// Float to 16-bit: saturated to the 16-bit range, otherwise truncated toward zero.
SHORT SaturateToShort(float value);

class CResampler3x final {
 public:
  static constexpr LONG kTaps = 71;
  static constexpr ULONG kRingSize = 256;
  // The shared filter table; h[35] = 1/3 and every third tap from the centre is 0.
  static const float kFilter[kTaps];

  CResampler3x() = default;

  // `count` input samples, a multiple of 3, give count / 3 outputs; a count
  // of 0 or less does nothing.
  virtual VOID Decimate16(const SHORT* input, SHORT* output, LONG count);
  virtual VOID DecimateFloat(const float* input, float* output, LONG count);
  // `count` input samples give 3 * count outputs at unity gain.
  virtual VOID Interpolate16(const SHORT* input, SHORT* output, LONG count);
  virtual VOID InterpolateFloat(const float* input, float* output, LONG count);

 private:
  float DecimateOne(const float three[3]);
  VOID InterpolateOne(float sample, float out[3]);

  float m_History[kRingSize] = {};
  LONG m_Position = 0;  // 8-bit ring index
  LONG m_TapCount = kTaps;
};
