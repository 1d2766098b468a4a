// The integer one-pole low-pass y[n] = A y[n-1] + B x[n] of the 16-bit
// paths, with each coefficient a 16-bit value q and a right shift s
// (value = q / 2^s, s at most 15).
//
// The state keeps y with 15 bits below the sample's unit, and the pole's
// product is cut toward zero in that wider state. Kept at the sample's own
// unit and cut by an arithmetic shift (which rounds down), the recursion
// stops short of 0 for any negative value smaller than 1 / (1 - A) units
// and settles there for good, and every signal through it carries a
// negative offset of that size: with a pole near 1 that is thousands of
// units. Cut toward zero, the magnitude of the state falls on every step of
// silent input until it is exactly 0.
#pragma once

#include "wdm.h"

namespace one_pole {

inline constexpr LONG kFraction = 15;
inline constexpr LONG kStateHigh = 32767L << kFraction;
inline constexpr LONG kStateLow = -(32768L << kFraction);

// x / 2^shift, cut toward zero.
inline LONGLONG ShiftTowardZero(LONGLONG x, LONG shift) { return x < 0 ? -((-x) >> shift) : x >> shift; }

// One step with an input x_w of 15 bits below the unit (x_w = x * 2^15):
// the new wide state, limited to the 16-bit range.
inline LONG StepWide(LONG state, LONGLONG xw, LONG qa, LONG sa, LONG qb, LONG sb) {
  const LONGLONG pole = ShiftTowardZero(static_cast<LONGLONG>(qa) * state, sa);
  const LONGLONG feed = ShiftTowardZero(static_cast<LONGLONG>(qb) * xw, sb);
  const LONGLONG y = pole + feed;
  return static_cast<LONG>(y > kStateHigh ? kStateHigh : (y < kStateLow ? kStateLow : y));
}

// One step with a 16-bit input.
inline LONG Step(LONG state, LONG x, LONG qa, LONG sa, LONG qb, LONG sb) {
  return StepWide(state, static_cast<LONGLONG>(x) * (1LL << kFraction), qa, sa, qb, sb);
}

// The sample a wide state stands for, rounded to the nearest unit (halves
// away from zero), for an output that does not come back to the filter.
inline SHORT Nearest(LONG state) {
  const LONG half = 1L << (kFraction - 1);
  const LONG y = state < 0 ? -((-state + half) >> kFraction) : (state + half) >> kFraction;
  return static_cast<SHORT>(y > 32767 ? 32767 : (y < -32768 ? -32768 : y));
}

}  // namespace one_pole
