/*
 * Designs a chain of second-order sections and then runs 16-bit samples through it in float, the
 * output of one section becoming the input of the next. A design call first drops the previous
 * filter, then stores the new coefficients and section count, and ends in AllocateState, which
 * zeroes the history and marks the filter as designed. Process refuses to run before that, and it
 * keeps its history between calls, so consecutive blocks join without a break.
 */
#include "iircascade.h"

#include <cmath>
#include <cstring>

#include "alignednew.h"

namespace {

constexpr double kCascadePi = 3.14159265358979323846;

// Limits before converting, because a float outside the integer's range has no defined result. The
// cast drops the fraction, so 1.9 and -1.9 become 1 and -1.
SHORT CascadeSaturate(float v) {
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<SHORT>(static_cast<LONG>(v));
}

// Whether a state value is below one step of the 16-bit signal.
bool CascadeNegligible(float v) { return (static_cast<LONG>(v) & 0xFFFF) == 0; }

}  // namespace

ULONG DesignButterworthHighPass(ButterworthDesign* d) {
  const float m = static_cast<float>(kCascadePi / d->SampleRate);
  const double wp = std::tan(static_cast<double>(m * static_cast<float>(d->PassEdge)));
  const double ws = std::tan(static_cast<double>(m * static_cast<float>(d->StopEdge)));
  const double e1 = std::pow(10.0, d->PassAttenuationDb / 10.0) - 1.0;
  if (d->Order == 0) {
    const double e2 = std::pow(10.0, d->StopAttenuationDb / 10.0) - 1.0;
    // Rounds to the nearest order, not upwards. With 0.1 dB and 1 dB, sqrt(e2 / e1) is about 3.33,
    // log10 0.523; a wp / ws of 1.5 has log10 0.176, so 2.97 + 0.5 gives order 3. Beyond a ratio
    // of about 2.23 the order falls to 1 and is refused.
    d->Order = static_cast<LONG>(std::log10(std::sqrt(e2 / e1)) / std::log10(wp / ws) + 0.5);
  }
  const LONG n = d->Order;
  if (n < 2) return kButterworthOrderTooLow;
  const ULONG sections = static_cast<ULONG>((n + 1) / 2);
  const ULONG realPole = static_cast<ULONG>(n / 2);  // the odd order's last section
  auto* c = static_cast<float*>(AlignedNew(sizeof(float) * 6 * sections));
  if (!c) return kIirAllocationFailed;
  const double w = wp * std::pow(e1, 1.0 / (2.0 * n));
  double a1[64] = {}, a2[64] = {};
  double numerator = 1.0, denominator = 1.0;
  for (ULONG k = 0; k < sections && k < 64; ++k) {
    const double theta = (2.0 * k + 1.0) * kCascadePi / (2.0 * n);
    const double den = 1.0 + w * w + 2.0 * w * std::sin(theta);
    const double re = (1.0 - w * w) / den, im = -2.0 * w * std::cos(theta) / den;
    const bool real = (n & 1) && k == realPole;
    a1[k] = real ? -re : -2.0 * re;
    a2[k] = real ? 0.0 : re * re + im * im;
    // Evaluates the section's denominator at half the sample rate (z = -1); the numerator there is
    // 4, or 2 for the real pole. The root g then spreads the correction to unity gain evenly over
    // the sections.
    numerator *= 1.0 - a1[k] + a2[k];
    denominator *= real ? 2.0 : 4.0;
  }
  const double g = std::pow(numerator / denominator, 1.0 / sections);
  for (ULONG k = 0; k < sections; ++k) {
    const bool real = (n & 1) && k == realPole;
    float* s = c + 6 * k;
    s[0] = static_cast<float>(g);
    s[1] = static_cast<float>(real ? -g : -2.0 * g);
    s[2] = static_cast<float>(real ? 0.0 : g);
    s[3] = 1.0f;
    // Feedback terms are stored negated, so Process can add all five products.
    s[4] = static_cast<float>(-a1[k]);
    s[5] = static_cast<float>(-a2[k]);
  }
  d->Coefficients = c;
  d->Sections = sections;
  return 0;
}

VOID CIirCascade::Release() {
  AlignedDelete(m_pState);
  AlignedDelete(m_pCoefficients);
  m_pState = nullptr;
  m_pCoefficients = nullptr;
  m_Sections = 0;
  m_bDesigned = FALSE;
}

ULONG CIirCascade::AllocateState() {
  // m_Sections must be set before this call. A failure releases the coefficients too, so no
  // half-built filter remains.
  m_pState = static_cast<float*>(AlignedNew(sizeof(float) * 6 * m_Sections));
  if (!m_pState) {
    Release();
    return 1;
  }
  std::memset(m_pState, 0, sizeof(float) * 6 * m_Sections);
  m_bDesigned = TRUE;
  return 0;
}

ULONG CIirCascade::DesignHighPass(LONG rate, LONG stopEdge, LONG passEdge) {
  Release();
  ButterworthDesign d = {nullptr, rate, 0, 0, 0.1f, 1.0f, stopEdge, passEdge};
  if (DesignButterworthHighPass(&d) != 0) return 1;
  m_pCoefficients = d.Coefficients;
  m_Sections = d.Sections;
  return AllocateState();
}

ULONG CIirCascade::DesignPeak(LONG rate, float bandwidth, float centre, float gainDb) {
  Release();
  m_pCoefficients = static_cast<float*>(AlignedNew(sizeof(float) * 6));
  if (!m_pCoefficients) return 1;
  m_Sections = 1;
  // With gainDb 0, v2 is 1 and the section passes its input unchanged. For other gains, t * v2
  // cancels out of s[0] + s[2], which keeps the gain at 1 at 0 Hz and at half the rate.
  const double v2 = std::pow(10.0, gainDb / 10.0);
  const double t = std::tan(kCascadePi * bandwidth / rate);
  const double w0 = 2.0 * kCascadePi * centre / rate;
  float* s = m_pCoefficients;
  s[0] = static_cast<float>((1.0 + t * v2) / (1.0 + t));
  s[1] = static_cast<float>(-2.0 * std::cos(w0) / (1.0 + t));
  s[2] = static_cast<float>((1.0 - t * v2) / (1.0 + t));
  s[3] = 1.0f;
  s[4] = -s[1];
  s[5] = static_cast<float>(-(1.0 - t) / (1.0 + t));
  return AllocateState();
}

ULONG CIirCascade::Process(const SHORT* in, SHORT* out, ULONG n) {
  if (!m_bDesigned) return 1;
  const ULONG sections = m_Sections;
  float* x0 = m_pState;
  float* x1 = x0 + sections;
  float* x2 = x1 + sections;
  float* y0 = x2 + sections;
  float* y1 = y0 + sections;
  float* y2 = y1 + sections;
  for (ULONG j = 0; j < n; ++j) {
    // Reading in[j] before out[j] is written is what allows both to be the same buffer.
    float input = static_cast<float>(in[j]);
    for (ULONG i = 0; i < sections; ++i) {
      const float* c = m_pCoefficients + 6 * i;
      x2[i] = x1[i];
      x1[i] = x0[i];
      x0[i] = input;
      y2[i] = y1[i];
      y1[i] = y0[i];
      // A section that has fallen silent stays exactly silent, instead of
      // decaying through denormal values.
      if (CascadeNegligible(x0[i]) && CascadeNegligible(x1[i]) && CascadeNegligible(x2[i]) && CascadeNegligible(y1[i]) && CascadeNegligible(y2[i])) {
        y0[i] = 0.0f;
      } else {
        y0[i] = c[2] * x2[i] + c[1] * x1[i] + c[5] * y2[i] + c[4] * y1[i] + c[0] * x0[i];
      }
      input = y0[i];
    }
    out[j] = CascadeSaturate(input);
  }
  return 0;
}
