// The tables of ATSC A/52 that the AC-3 encoder's bit allocation uses; the
// source is written by kt540-gen-a52-tables from the standard's tables.
#pragma once

#include "ntdef.h"

extern const SHORT kAc3LogAdd[210];            // latab; larger indices give 0
extern const SHORT kAc3HearingThreshold[50];  // hth, 48 kHz, by band
extern const SHORT kAc3BapTable[64];           // baptab
extern const SHORT kAc3BandStart[50];          // bndtab
extern const SHORT kAc3BandSize[50];           // bndsz
extern const SHORT kAc3SlowDecay[4];           // by sdcycod
extern const SHORT kAc3FastDecay[4];           // by fdcycod
extern const SHORT kAc3SlowGain[4];            // by sgaincod
extern const SHORT kAc3DbPerBit[4];            // by dbpbcod
extern const SHORT kAc3Floor[8];               // by floorcod
extern const SHORT kAc3FastGain[8];            // by fgaincod
