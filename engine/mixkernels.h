// The integer kernels of the MMX engine: the sound buffer's mono fetch and
// the render voices' Q14 and Q15 mixes into 32-bit sums. Each comes as a
// plain reference and as the MMX (and where the SSE2 voice has its own, SSE2,
// and for its 3D mix on a processor with AVX2, AVX2) form, which give the
// same results; the MMX forms end with EMMS.
#pragma once

#include "wdm.h"

// --- Sound buffer: linear interpolation of mono samples --------------------------
// out[i] = (s0 * (0x7FFF - (f >> 1)) + s1 * (f >> 1)) >> 15, saturated, where
// s0 and s1 are the source frames (phase + i * step) >> 16 and the one after
// it, f = the phase's low 16 bits. The MMX form computes four outputs per
// iteration and needs `frames` to be a multiple of 4 (the plain form does not).
VOID FetchMonoQ15Plain(const SHORT* source, ULONG phase, ULONG step, ULONG frames, SHORT* out);
VOID FetchMonoQ15Mmx(const SHORT* source, ULONG phase, ULONG step, ULONG frames, SHORT* out);
// The same on unsigned 8-bit samples, each widened to (byte - 128) << 8 first.
VOID FetchMono8Q15Plain(const UCHAR* source, ULONG phase, ULONG step, ULONG frames, SHORT* out);
VOID FetchMono8Q15Mmx(const UCHAR* source, ULONG phase, ULONG step, ULONG frames, SHORT* out);

// --- Render voices: mixing int16 into 32-bit sums ----------------------------------
// dst[k] (=|+=) (src[k] * gain) >> 14 for k < samples.
VOID MixConstQ14Plain(SHORT gain, const SHORT* source, ULONG samples, LONG* destination, BOOLEAN add);
VOID MixConstQ14Mmx(SHORT gain, const SHORT* source, ULONG samples, LONG* destination, BOOLEAN add);
VOID MixConstQ14Sse2(SHORT gain, const SHORT* source, ULONG samples, LONG* destination, BOOLEAN add);
// The same with the gain start + k * increment for the k-th sample, in
// saturating 16-bit steps.
VOID MixRampQ14Plain(SHORT increment, SHORT start, const SHORT* source, ULONG samples, LONG* destination,
                     BOOLEAN add);
VOID MixRampQ14Mmx(SHORT increment, SHORT start, const SHORT* source, ULONG samples, LONG* destination,
                   BOOLEAN add);
VOID MixRampQ14Sse2(SHORT increment, SHORT start, const SHORT* source, ULONG samples, LONG* destination,
                    BOOLEAN add);
// The AVX2 forms of the Q14 mixes (sixteen samples a step, the same sums
// as the SSE2 ones): for a processor that has AVX2 only.
VOID MixConstQ14Avx2(SHORT gain, const SHORT* source, ULONG samples, LONG* destination, BOOLEAN add);
VOID MixRampQ14Avx2(SHORT increment, SHORT start, const SHORT* source, ULONG samples, LONG* destination,
                    BOOLEAN add);
// Two MixConstQ14 of one source at once, into destination0 with gain0 and
// add0 and into destination1 with gain1 and add1 (two planes apart).
VOID MixConstPairQ14Avx2(SHORT gain0, SHORT gain1, const SHORT* source, ULONG samples, LONG* destination0,
                         LONG* destination1, BOOLEAN add0, BOOLEAN add1);
// Both channels of interleaved 16-bit stereo frames at once: left[k] (=|+=)
// (frames[2k] * gainLeft) >> 14 and right[k] (=|+=) (frames[2k + 1] *
// gainRight) >> 14 for k < count, the same sums as MixConstQ14 on each
// channel after a split of the pairs.
VOID MixStereoQ14Plain(SHORT gainLeft, SHORT gainRight, const SHORT* frames, ULONG count, LONG* left, LONG* right,
                       BOOLEAN add);
VOID MixStereoQ14Mmx(SHORT gainLeft, SHORT gainRight, const SHORT* frames, ULONG count, LONG* left, LONG* right,
                     BOOLEAN add);
VOID MixStereoQ14Sse2(SHORT gainLeft, SHORT gainRight, const SHORT* frames, ULONG count, LONG* left, LONG* right,
                      BOOLEAN add);
// The stores of MixConstQ14 and MixStereoQ14 with each 32-bit sum already
// the float the bus stage's conversion would make of it: for a voice that is
// its stage's only integer input, whose sums nothing else adds to.
VOID MixConstQ14FloatSse2(SHORT gain, const SHORT* source, ULONG samples, float* destination);
VOID MixConstQ14FloatAvx2(SHORT gain, const SHORT* source, ULONG samples, float* destination);  // AVX2 only
VOID MixStereoQ14FloatSse2(SHORT gainLeft, SHORT gainRight, const SHORT* frames, ULONG count, float* left,
                           float* right);
// The centre and side feed: dst[i] (=|+=) (src[i - d] * gain) >> 15, with d
// = 32 samples at a delay rate of 44100, 16 at 22050, 8 otherwise; `source`
// has at least 32 samples of history in front.
ULONG CentreFeedDelay(ULONG delayRate);
VOID MixDelayedQ15Plain(const SHORT* source, LONG* destination, ULONG frames, SHORT gain, ULONG delayRate,
                        BOOLEAN add);
VOID MixDelayedQ15Mmx(const SHORT* source, LONG* destination, ULONG frames, SHORT gain, ULONG delayRate,
                      BOOLEAN add);

using MixStereoKernel = VOID (*)(SHORT gainLeft, SHORT gainRight, const SHORT* frames, ULONG count, LONG* left,
                                 LONG* right, BOOLEAN add);
using MixStereoFloatKernel = VOID (*)(SHORT gainLeft, SHORT gainRight, const SHORT* frames, ULONG count,
                                      float* left, float* right);

// The kernel set a class mixes with.
struct MixKernels {
  VOID (*MixConst)(SHORT gain, const SHORT* source, ULONG samples, LONG* destination, BOOLEAN add);
  VOID (*MixRamp)(SHORT increment, SHORT start, const SHORT* source, ULONG samples, LONG* destination,
                  BOOLEAN add);
  MixStereoKernel MixStereo;
  // The float stores, or null where the class has none.
  VOID (*MixConstFloat)(SHORT gain, const SHORT* source, ULONG samples, float* destination);
  MixStereoFloatKernel MixStereoFloat;
};
