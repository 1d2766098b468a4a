// The filters of the bus's rate conversions: the 66-tap half-band low-pass of
// the 2x stages and the two polyphase tables between 44100 and 48000 Hz, with
// the inner products that run them (a plain reference and an SSE2 form).
#pragma once

#include <cstddef>

#include "wdm.h"

inline constexpr ULONG kHalfBandTaps = 66;
// h[0..32]; the filter is symmetric, h[65 - k] = h[k].
extern const float kHalfBand[kHalfBandTaps];

// Both polyphase tables are phases of one linear-phase prototype of 3201
// taps at 7,056,000 Hz (160 * 44100 = 147 * 48000).
inline constexpr ULONG kPolyPrototypeTaps = 3201;
inline constexpr ULONG kUpPhases = 160;  // 44100 -> 48000
inline constexpr ULONG kUpTaps = 20;
inline constexpr ULONG kDownPhases = 147;  // 48000 -> 44100
inline constexpr ULONG kDownTaps = 24;

// The prototype's tap n scaled by `gain`: gain/Z sinc((n-1600)/Z) w(n-1600),
// Z = 7056000 / (2 * 22711.5), w a Kaiser window of beta 15 over 1600.
double PolyPrototypeTap(ULONG n, double gain);

// One phase of a converter's reversed taps as the vector walk reads it, with
// how far the inputs of the next output and of the output four later lie past
// this output's.
template <ULONG kTaps>
struct PolyWalkRow {
  ULONG_PTR advance;  // bytes, to the output four later
  ULONG next;         // frames, to the next output
  alignas(16) float taps[kTaps];
  // Each four taps twice over, for both planes' lanes in one 256-bit step.
  alignas(16) float pairs[2 * kTaps];
};

// Aligned so that every reversed phase (80 and 96 bytes) starts on 16 bytes
// and the vector form may take its taps straight from memory.
struct alignas(16) PolyphaseTables {
  // [phase][k] multiplies x[ip - k].
  float up[kUpPhases][kUpTaps];
  float down[kDownPhases][kDownTaps];
  // The same phases with the taps in reverse, so that the vector form runs
  // over ascending input addresses: [phase][j] multiplies x[ip - taps + 1 + j].
  float upReversed[kUpPhases][kUpTaps];
  float downReversed[kDownPhases][kDownTaps];
  // The reversed phases in the order successive outputs take them: row r
  // holds phase r * 147 mod 160 going up, r * 160 mod 147 going down. Four
  // outputs in a row then read four rows in a row, so a group of four finds
  // its taps at fixed distances from one pointer; the first three rows repeat
  // at the end, so that a group starting at the last row stays in the table.
  PolyWalkRow<kUpTaps> upWalk[kUpPhases + 3];
  PolyWalkRow<kDownTaps> downWalk[kDownPhases + 3];
};
static_assert(sizeof(float[kUpTaps]) % 16 == 0 && sizeof(float[kDownTaps]) % 16 == 0);
static_assert(offsetof(PolyphaseTables, upReversed) % 16 == 0 && offsetof(PolyphaseTables, downReversed) % 16 == 0);

// The tables, computed on first use (at PASSIVE_LEVEL, from the first bus
// build). The prototype's gain is 160 going up and 147 going down, so that
// both directions pass DC at unity: a voice keeps its level when it crosses
// rates.
const PolyphaseTables* GetPolyphaseTables();

// Sum c[k] * x[-k] for k = 0 .. taps-1 (x points at the newest sample).
float PolyDotPlain(const float* coefficients, const float* x, ULONG taps);
// Sum r[j] * x[j - taps + 1] over the reversed taps; taps a multiple of 4.
float PolyDotSse2(const float* reversed, const float* x, ULONG taps);

// The half-band interpolation of n source samples into 2n outputs and the
// decimation of 2n source samples into n outputs. `x` is the source plane,
// with at least 32 (interpolation) or 65 (decimation) history samples in
// front of it. `add`: add into `out` instead of storing.
VOID HalfBandInterpolatePlain(float* out, const float* x, ULONG n, BOOLEAN add);
VOID HalfBandInterpolateSse2(float* out, const float* x, ULONG n, BOOLEAN add);
VOID HalfBandDecimatePlain(float* out, const float* x, ULONG n, BOOLEAN add);
VOID HalfBandDecimateSse2(float* out, const float* x, ULONG n, BOOLEAN add);
