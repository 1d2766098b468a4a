/*
 * Changes the sample rate by three in either direction by running one FIR table over a ring of
 * past samples. The block methods cut their input into triples or single samples and pass them to
 * DecimateOne or InterpolateOne, which push into the ring and then sum backward from the newest
 * entry. The float and 16-bit variants share ring, position and scale, so a stream may change
 * between them from call to call.
 */
#include "resampler3x.h"

// The taps add up to about 1, which gives decimation its unity gain without a scale factor.
const float CResampler3x::kFilter[CResampler3x::kTaps] = {
    -2.891396527e-04f, -4.120172360e-04f, 0.0f, 7.338144256e-04f, 9.383466114e-04f,
    0.0f, -1.450065886e-03f, -1.764038341e-03f, 0.0f, 2.527138934e-03f,
    2.984833088e-03f, 0.0f, -4.077303590e-03f, -4.723816901e-03f, 0.0f,
    6.253308155e-03f, 7.154345801e-03f, 0.0f, -9.288154792e-03f, -1.055281693e-02f,
    0.0f, 1.359038360e-02f, 1.542895853e-02f, 0.0f, -1.999969596e-02f,
    -2.289492057e-02f, 0.0f, 3.062136718e-02f, 3.598651624e-02f, 0.0f,
    -5.266554478e-02f, -6.692917194e-02f, 0.0f, 1.368299706e-01f, 2.751622165e-01f,
    3.333333333e-01f, 2.751622165e-01f, 1.368299706e-01f, 0.0f, -6.692917194e-02f,
    -5.266554478e-02f, 0.0f, 3.598651624e-02f, 3.062136718e-02f, 0.0f,
    -2.289492057e-02f, -1.999969596e-02f, 0.0f, 1.542895853e-02f, 1.359038360e-02f,
    0.0f, -1.055281693e-02f, -9.288154792e-03f, 0.0f, 7.154345801e-03f,
    6.253308155e-03f, 0.0f, -4.723816901e-03f, -4.077303590e-03f, 0.0f,
    2.984833088e-03f, 2.527138934e-03f, 0.0f, -1.764038341e-03f, -1.450065886e-03f,
    0.0f, 9.383466114e-04f, 7.338144256e-04f, 0.0f, -4.120172360e-04f,
    -2.891396527e-04f,
};

SHORT SaturateToShort(float value) {
  if (value > 32767.0f) return 32767;
  if (value < -32768.0f) return -32768;
  // NaN compares false above and lands here; the conversion of a NaN is not
  // defined, so it reads as silence.
  if (value != value) return 0;
  // The range tests above must come first: converting a float that does not fit is undefined.
  // Truncation turns 1.9 into 1 and -1.9 into -1.
  return static_cast<SHORT>(value);
}

// All three samples enter the ring before the one sum, so the output belongs to the third, delayed
// by the 35 samples to the centre tap.
float CResampler3x::DecimateOne(const float three[3]) {
  for (int i = 0; i < 3; ++i) {
    m_Position = (m_Position + 1) & (kRingSize - 1);
    m_History[m_Position] = three[i];
  }
  double sum = 0.0;
  // The mask also wraps negative indices: position 3 with j = 5 gives 254.
  for (LONG j = 0; j < m_TapCount; ++j) sum += double(kFilter[j]) * m_History[(m_Position - j) & (kRingSize - 1)];
  return static_cast<float>(sum);
}

// Works as if two zeros followed each input: only every third tap then meets a sample, so phase k
// uses h[k], h[k + 3] and so on. Each phase adds up to about 1/3, hence the factor 3. Phase 2
// meets only zeros and h[35], so out[2] is practically the input of 11 samples before.
VOID CResampler3x::InterpolateOne(float sample, float out[3]) {
  m_Position = (m_Position + 1) & (kRingSize - 1);
  m_History[m_Position] = sample;
  // 23 taps per phase: h[69] and h[70] take no part.
  for (int k = 0; k < 3; ++k) {
    double sum = 0.0;
    for (LONG l = 0; l < 23; ++l) sum += double(kFilter[3 * l + k]) * m_History[(m_Position - l) & (kRingSize - 1)];
    out[k] = static_cast<float>(3.0 * sum);
  }
}

// One or two samples left over are dropped and do not enter the ring: a count of 7 gives 2
// outputs.
VOID CResampler3x::DecimateFloat(const float* input, float* output, LONG count) {
  for (LONG i = 0; i + 3 <= count; i += 3) output[i / 3] = DecimateOne(input + i);
}

VOID CResampler3x::Decimate16(const SHORT* input, SHORT* output, LONG count) {
  for (LONG i = 0; i + 3 <= count; i += 3) {
    const float three[3] = {float(input[i]), float(input[i + 1]), float(input[i + 2])};
    output[i / 3] = SaturateToShort(DecimateOne(three));
  }
}

// Three outputs are written before the next input is read, so the buffers must not overlap.
VOID CResampler3x::InterpolateFloat(const float* input, float* output, LONG count) {
  for (LONG i = 0; i < count; ++i) InterpolateOne(input[i], output + 3 * i);
}

// The same unity gain as the float variant.
VOID CResampler3x::Interpolate16(const SHORT* input, SHORT* output, LONG count) {
  for (LONG i = 0; i < count; ++i) {
    float three[3];
    InterpolateOne(float(input[i]), three);
    for (int k = 0; k < 3; ++k) output[3 * i + k] = SaturateToShort(three[k]);
  }
}
