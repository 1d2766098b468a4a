// Measuring a decoded tone: the least-squares fit of one sine to one channel
// of interleaved samples, which needs no alignment with the input.
#pragma once

#include <cmath>
#include <cstddef>

namespace testsupport {

// The amplitude of the tone of `cyclesPerSample` (frequency ÷ rate) in
// channel `c` of `y` (`channels` interleaved) over frames [start, start +
// count); `residual`, when given, receives the mean square of what is left.
inline double ToneFit(const float* y, int channels, int c, size_t start, size_t count, double cyclesPerSample,
                      double* residual = nullptr) {
  double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
  for (size_t n = start; n < start + count; ++n) {
    const double w = 2 * M_PI * cyclesPerSample * double(n);
    const double cv = std::cos(w), sv = std::sin(w), v = y[n * channels + c];
    cc += cv * cv, ss += sv * sv, cs += cv * sv, yc += v * cv, ys += v * sv;
  }
  const double det = cc * ss - cs * cs;
  const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
  if (residual) {
    double r = 0;
    for (size_t n = start; n < start + count; ++n) {
      const double w = 2 * M_PI * cyclesPerSample * double(n);
      const double e = y[n * channels + c] - (a * std::cos(w) + b * std::sin(w));
      r += e * e;
    }
    *residual = r / double(count);
  }
  return std::sqrt(a * a + b * b);
}

}  // namespace testsupport
