// Filters whose state runs on from one block to the next.
#pragma once

#include "dspcore.h"

// Single-rate FIR on floats: y[n] = sum_{k=0}^{T-1} taps[k] * x[n-k], so
// taps[0] weighs the newest sample. The history starts at zero. In place
// (src == dst) is allowed.
struct DspFirStateF;
DspStatus DspFirCreateF(DspFirStateF** state, const float* taps, int tapCount);
DspStatus DspFirFilterF(DspFirStateF* state, const float* src, float* dst, int length);
DspStatus DspFirFreeF(DspFirStateF* state);  // null is fine

// Biquad cascade on doubles. Six coefficients per section, in the order
// b0, b1, b2, a0, a1, a2, for H(z) = (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2);
// sections run in order, the state starts at zero. A section with a0 != 1 is
// normalised by a0; a0 = 0 is refused. In place is allowed.
struct DspBiquadStateD;
DspStatus DspBiquadCreateD(DspBiquadStateD** state, const double* sections, int sectionCount);
DspStatus DspBiquadFilterD(DspBiquadStateD* state, const double* src, double* dst, int length);
DspStatus DspBiquadFreeD(DspBiquadStateD* state);  // null is fine
// Up to kDspBiquadMaxChannels channels, each through its own cascade (all of
// the same section count), with the same results as one DspBiquadFilterD per
// channel but faster, the channels' recursions overlapping.
inline constexpr int kDspBiquadMaxChannels = 8;
DspStatus DspBiquadFilterManyD(DspBiquadStateD* const* states, const double* const* src, double* const* dst,
                               int channels, int length);
