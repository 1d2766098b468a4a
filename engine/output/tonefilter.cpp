/*
 * Feeds each sample to two resonators in parallel and mixes their outputs with half the input,
 * writing the result back in place. Each setter stores its value and redesigns both bands, while
 * the process calls read those coefficients and carry each band's state on from call to call.
 */
#include "tonefilter.h"

#include <cmath>

namespace {

constexpr double kToneRadiansPerHz = 0.00013089969391666666;  // 2 pi / 48000

SHORT ToneSaturate(LONG v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<SHORT>(v);
}

// The resonator's coefficients for one band, or false where the band's
// gain has no real resonator (at or below about -3 dB the radius formula
// divides by zero or takes the root of a negative number).
bool DesignToneBand(LONG frequency, float gainDb, float c[6]) {
  const double g = std::pow(10.0, gainDb / 10.0);
  const double cw = std::cos(frequency * kToneRadiansPerHz);
  const double root = (8.0 * g - cw - 3.0) * (1.0 - cw);
  if (root < 0.0 || 4.0 * g - 2.0 <= 0.0) return false;
  // At 12000 Hz and 0 dB, cw is 0 and g is 1, so r = (3 - sqrt(5)) / 2, about 0.382, and gain
  // comes to about 0.464.
  const double r = (4.0 * g - cw - 1.0 - std::sqrt(root)) / (4.0 * g - 2.0);
  // At 0 Hz cw is 1 and r comes out as 1, which would make the gain's divisor zero.
  if (!std::isfinite(r) || r == 1.0) return false;
  const double gain = (2.0 * cw * r - r * r - 1.0) / (4.0 * (r - 1.0));
  c[0] = static_cast<float>(gain);
  c[1] = 0.0f;
  c[2] = static_cast<float>(-gain * r);
  c[3] = 0.0f;
  c[4] = static_cast<float>(-2.0 * cw * r);
  c[5] = static_cast<float>(r * r);
  return true;
}

}  // namespace

ULONG CToneFilter::Design() {
  float band[2][6];
  // A band that cannot be built keeps the whole filter as it was.
  if (!DesignToneBand(m_Frequency1, m_Gain1, band[0]) || !DesignToneBand(m_Frequency2, m_Gain2, band[1])) return 1;
  // Only coefficients are replaced; State stays, so a redesign between blocks does not restart the
  // resonators.
  for (ULONG k = 0; k < 2; ++k) {
    for (ULONG i = 0; i < 6; ++i) m_Band[k].Coefficients[i] = band[k][i];
  }
  return 0;
}

VOID CToneFilter::SetGain1(float db) {
  m_Gain1 = db;
  Design();
}
VOID CToneFilter::SetFrequency1(LONG hz) {
  m_Frequency1 = hz;
  Design();
}
VOID CToneFilter::SetGain2(float db) {
  m_Gain2 = db;
  Design();
}
VOID CToneFilter::SetFrequency2(LONG hz) {
  m_Frequency2 = hz;
  Design();
}

float CToneFilter::Resonate(Band& band, float x) {
  const float* c = band.Coefficients;
  const float w = x - c[4] * band.State[0] - c[5] * band.State[1];
  const float y = c[2] * band.State[1] + c[0] * w;
  // The older slot must take State[0] before w overwrites it, and y must already have read it.
  band.State[1] = band.State[0];
  band.State[0] = w;
  return y;
}

ULONG CToneFilter::ProcessFloat(float* samples, ULONG n) {
  if (!samples) return 0;
  for (ULONG j = 0; j < n; ++j) {
    const float x = samples[j];
    const float y1 = Resonate(m_Band[0], x);
    const float y2 = Resonate(m_Band[1], x);
    samples[j] = (y2 + y1 + 0.5f * x) * 0.75f;
  }
  return 0;
}

ULONG CToneFilter::ProcessInt16(SHORT* samples, ULONG n) {
  if (!samples) return 0;
  for (ULONG j = 0; j < n; ++j) {
    const float x = samples[j];
    const float y1 = static_cast<float>(static_cast<SHORT>(static_cast<LONG>(Resonate(m_Band[0], x))));
    const float y2 = static_cast<float>(static_cast<SHORT>(static_cast<LONG>(Resonate(m_Band[1], x))));
    // With x = 32767 and both bands at 20000 the mix is about 42287, which is clamped to 32767.
    samples[j] = ToneSaturate(static_cast<LONG>((y2 + y1 + 0.5f * x) * 0.75f));
  }
  return 0;
}
