// Stateless conversions of the engine between decibels, millibels, linear
// gains and sample formats. Samples are floats on the 16-bit scale (full
// scale +-32768); levels in millibels use -10000 for silence.
#pragma once

#include "wdm.h"

// Signed 16.16 fixed-point dB to a Q10 gain (1024 = unity), 0 to 0x7FFF:
// 0 at -100 dB and below, 14464 at +23 dB and above, linear between the
// whole-dB entries of the table in between.
LONG DbToGainQ10(LONG level);

// Rounded half away from zero, saturated to -32768..32767.
SHORT FloatToInt16(float x);
// 256 * x truncated toward zero, saturated to the 24-bit range.
LONG FloatToInt24(float x);
// x * 2^-15, clamped to -1.0..+1.0.
float Int16ToFloat(float x);
// The Q15 conversion of the MMX paths: x - 1 when negative, clamped to
// -32764..32763, rounded in the current mode (nearest, ties to even), then
// 1 added to negative results; the results lie in -32763..32763.
SHORT FloatToQ15(float x);

// 2000 * log10(g) truncated toward zero; -10000 for g <= 0.00001.
LONG GainToMillibels(float gain);
// 10^(mB / 2000) in single precision; 0.0 below -9999 mB.
float MillibelsToGain(LONG millibels);
// 10^x in single precision.
float Pow10(float x);

// Stores (x, y, z) / |(x, y, z)| into out[0..2] and returns the length; the
// zero vector gives (0, 0, 0) and 0.
double NormalizeVector(double x, double y, double z, float out[3]);

// Truncated toward zero; saturated to the LONG range, 0 for NaN.
LONG FloatToIntTowardZero(float x);
