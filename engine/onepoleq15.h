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

// x / 2^shift cut toward zero while |x| / 2^shift is below `nearFrom`, and
// rounded to the nearest unit from there on: the cut for a sample that
// comes round a feedback loop of gain g below 1. Rounding to the nearest
// unit adds no bias, so a loud loop decays at its design rate, but it can
// hold up a value whose loss per pass, (1 - g) |x|, is below what the
// rounding may add back; from nearFrom = 1 / (1 - g) + 1 down, cut toward
// zero, every value falls until it is 0.
inline LONG LoopCut(LONGLONG x, LONG shift, LONG nearFrom) {
  const LONGLONG magnitude = x < 0 ? -x : x;
  if ((magnitude >> shift) < nearFrom) return static_cast<LONG>(ShiftTowardZero(x, shift));
  LONGLONG y = (magnitude + (1LL << (shift - 1))) >> shift;
  if (x < 0) return static_cast<LONG>(-y);
  return static_cast<LONG>(y > 32767 ? 32767 : y);
}

// Where LoopCut starts to round for a loop whose gain at its largest is
// q / 2^15 / (1 - pole q / 2^15): 1 / (1 - g) + 1, or the whole 16-bit range
// when g is 1 or more.
inline LONG LoopNearFrom(LONG q, LONG poleQ) {
  const double g = static_cast<double>(q) / (32768.0 - poleQ);
  if (!(g < 1.0 - 1.0 / 32768.0)) return 32768;
  return static_cast<LONG>(1.0 / (1.0 - g)) + 2;
}

}  // namespace one_pole
