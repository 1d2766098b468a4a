// Vector operations on doubles.
#pragma once

#include "dspcore.h"

// dst[i] = |src[i]|; in place is allowed.
DspStatus DspAbsD(const double* src, double* dst, int length);

// *max = the largest element (NaNs give an unspecified element).
DspStatus DspMaxD(const double* src, int length, double* max);

// *result = sum a[i] * b[i], in a fixed order of partial sums that every
// processor variant follows, so the result does not depend on the variant.
DspStatus DspDotProductD(const double* a, const double* b, int length, double* result);
