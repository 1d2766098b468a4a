// The tables of ETSI TS 102 114 that the DTS encoder uses, and its group
// codebook; the source is written by kt540-gen-dts-tables.
#pragma once

#include "ntdef.h"

extern const float kDtsQmfPrototype[512];       // 32-band prototype, non-perfect reconstruction
extern const LONG kDtsScaleFactors[125];        // 7-bit scale factor table, defined entries
extern const LONG kDtsStepSizes[27];            // lossy step size by ABITS (0: none), Q22
extern const SHORT kDtsAdpcmCodebook[4096 * 4]; // predictor vectors, Q13, sample j + 1 back in column j
extern const SHORT kDtsGroupCodebook[64 * 4];   // one representative per 64 codebook entries
