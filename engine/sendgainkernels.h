// The integer 3D voice's send gain: its 16-bit mono send into one 32-bit
// plane of the reverb-send bus, at a Q15 gain with a shift, held or faded
// over the block. The plain form is the reference; the SSE2 and AVX2 forms
// give the same sums, four and eight samples a step. They take a shift of
// 0 to 31 only (any gain below 2^16 has one).
#pragma once

#include "wdm.h"

// y[i] (=|+=) (g_i * x[i]) >> shift for i < count, where g_i is q
// (k3dGainConstant), trunc(q (count - i) / count) (k3dGainFadeOut) or
// trunc(q i / count) (k3dGainFadeIn): the integer quotient, rounded toward
// zero.
VOID SendGainPlain(ULONG kind, SHORT q, LONG shift, const SHORT* x, ULONG count, LONG* y, BOOLEAN add);
VOID SendGainSse2(ULONG kind, SHORT q, LONG shift, const SHORT* x, ULONG count, LONG* y, BOOLEAN add);
// For a processor that has AVX2 only.
VOID SendGainAvx2(ULONG kind, SHORT q, LONG shift, const SHORT* x, ULONG count, LONG* y, BOOLEAN add);
// The two planes of a stereo send at once, plane c with q[c], shift[c] and
// add[c] into y[c]: two SendGainAvx2 that read the send once.
VOID SendGainPairAvx2(ULONG kind, const SHORT q[2], const LONG shift[2], const SHORT* x, ULONG count, LONG* const y[2],
                      const BOOLEAN add[2]);
