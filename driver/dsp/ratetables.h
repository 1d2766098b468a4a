// The low-pass tables of the capture path's converters. The windowed-sinc
// tables are computed from their defining formulas, so that
// the driver carries no hand-copied coefficients that could drift from them;
// the two equiripple tables are given as designed.
#pragma once

#include "wdm.h"

namespace ratetables {

// --- compile-time arithmetic for the windowed-sinc designs

constexpr double kPi = 3.14159265358979323846;

constexpr double Sin(double x) {
  // Reduced to [-pi, pi], then the Taylor series, which converges fast there.
  const double turns = static_cast<double>(static_cast<long long>(x / (2 * kPi)));
  x -= turns * 2 * kPi;
  if (x > kPi) x -= 2 * kPi;
  if (x < -kPi) x += 2 * kPi;
  double term = x, sum = x;
  for (int n = 1; n < 30; ++n) {
    term *= -x * x / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}

constexpr double Sqrt(double x) {
  if (x <= 0) return 0;
  double r = x > 1 ? x : 1;
  for (int i = 0; i < 60; ++i) r = 0.5 * (r + x / r);
  return r;
}

// The modified Bessel function of the first kind, order 0.
constexpr double BesselI0(double x) {
  double term = 1, sum = 1;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// sin(pi x)/(pi x), exactly 0 at the non-zero integers.
constexpr double Sinc(double x) {
  if (x == 0) return 1;
  if (x == static_cast<double>(static_cast<long long>(x))) return 0;
  return Sin(kPi * x) / (kPi * x);
}

constexpr double Kaiser(double u, double beta) {
  const double inside = 1 - u * u;
  return BesselI0(beta * Sqrt(inside < 0 ? 0 : inside)) / BesselI0(beta);
}

// Rounded half away from zero to 7 decimals, as the polyphase tables are kept.
constexpr double Round7(double x) {
  const double scaled = x * 1e7;
  const long long whole = static_cast<long long>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  return static_cast<double>(whole) / 1e7;
}

// --- the tables

struct LowPass72 {
  float h[72];
};
constexpr LowPass72 MakeLowPass72() {
  LowPass72 t{};
  for (int i = 0; i <= 70; ++i) {
    const double n = i - 35;
    t.h[i] = static_cast<float>(Sinc(n / 6) / 6 * Kaiser(n / 35, 5.0));
  }
  t.h[71] = 0;
  return t;
}

// 44100 -> 48000 Hz: 160 rows of 20 taps.
struct PolyphaseUp {
  float row[160][20];
};
constexpr PolyphaseUp MakePolyphaseUp160() {
  PolyphaseUp t{};
  for (int p = 0; p < 160; ++p) {
    for (int k = 0; k < 20; ++k) {
      const double m = p + 160.0 * k - 1600;
      t.row[p][k] = static_cast<float>(Round7(Sinc(m / 160) * Kaiser(m / 1600, 10.0)));
    }
  }
  return t;
}

// 48000 -> 44100 Hz: 147 rows of 24 taps, the cutoff 3 % above 22050 Hz.
struct PolyphaseDown {
  float row[147][24];
};
constexpr PolyphaseDown MakePolyphaseDown147() {
  PolyphaseDown t{};
  const double s = 1.03 * 147 / 160;
  for (int p = 0; p < 147; ++p) {
    for (int k = 0; k < 24; ++k) {
      const int index = p + 147 * k;
      if (index > 3200) continue;
      const double m = index - 1600.0;
      t.row[p][k] = static_cast<float>(Round7(s * Sinc(s * m / 147) * Kaiser(m / 1600, 10.0)));
    }
  }
  return t;
}

}  // namespace ratetables

// ConverterLowPass72: 71 taps of a 1/6-band low-pass and a trailing zero.
extern const ratetables::LowPass72 g_ConverterLowPass72;
// The 2:1 and 4:1 equiripple low-passes, whole (symmetric).
struct HalfBandTable {
  float h[66];
};
struct QuarterBandTable {
  float h[132];
};
extern const HalfBandTable g_HalfBandLowPass66;
extern const QuarterBandTable g_QuarterBandLowPass132;
// The two polyphase tables are too large to compute while compiling; they
// are computed once, at PASSIVE_LEVEL, before the first converter that uses
// them is configured.
extern ratetables::PolyphaseUp g_PolyphaseUp160;
extern ratetables::PolyphaseDown g_PolyphaseDown147;
VOID EnsurePolyphaseTables();
