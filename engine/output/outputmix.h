// The output processor's own signal operations on its float planes (16-bit
// scale, plane order FL, FR, BL, BR, C, LFE, SL, SR): taking the bus block
// apart, vocal cancel, the fold-downs and downmixes to the device's speakers,
// the 2x half-band interpolator for 96 kHz, the interleaved channel order and
// the sample writers.
#pragma once

#include "wdm.h"

inline constexpr ULONG kOutputPlanes = 8;

enum OutputPlane : ULONG {
  kPlaneL = 0,
  kPlaneR = 1,
  kPlaneBL = 2,
  kPlaneBR = 3,
  kPlaneC = 4,
  kPlaneLFE = 5,
  kPlaneSL = 6,
  kPlaneSR = 7,
};

// Output sample format codes.
enum OutputSampleFormat : LONG {
  kSampleInt16 = 0,
  kSampleInt24High = 2,  // 24 bits in the upper three bytes of a 32-bit word
  kSampleInt24Low = 3,   // 24 bits sign-extended in a 32-bit word
  kSampleFloat = 5,
};

// What a fold-down or downmix needs to know of the device and the switches.
struct DownmixCase {
  ULONG speakerType;       // 2 already taken as 4
  ULONG mixChannels;       // 6 or 8
  BOOLEAN virtualizerActive;
};

// plane[j][i] = block[i * mixChannels + j] for j < mixChannels.
VOID DeinterleaveBlock(const float* block, ULONG mixChannels, ULONG frames, float* const* planes);

// Level 0..100; pairs by output channel count, then the centre scaled.
VOID ApplyVocalCancel(float* const* planes, ULONG outputChannels, LONG level, ULONG frames);

// The fold of a wider mix to the case's speakers; `weighted` spreads each
// rear channel over both sides (-1.2 dB same side, -6.2 dB across).
VOID FoldDown(float* const* planes, const DownmixCase& c, ULONG frames, BOOLEAN weighted);
// The pairs (bit p for planes 2p and 2p+1) whose samples FoldDown of the
// case adds into other planes. Where all of them hold +0.0 the fold changes
// no sample, except that a -0.0 it adds +0.0 to becomes +0.0.
ULONG FoldDownSourcePairs(const DownmixCase& c);
VOID MatrixDownmix(float* const* planes, const DownmixCase& c, ULONG frames);
// The fold before the FFT virtualiser; without a virtualiser it is the
// headphone fold-down. Speaker types with a virtualiser only.
VOID VirtualizerFold(float* const* planes, const DownmixCase& c, ULONG frames);

// A 6-channel mix on 8 speakers: the back pair, 3 dB down, on both pairs.
VOID SpreadBackPairToSides(float* const* planes, ULONG frames);

// 2x interpolation of `frames` samples of x (which has at least 12 samples
// of history before index 0) into 2 * frames samples of y; afterwards the
// last 12 input samples are the history of the next block.
VOID HalfBandInterpolate(float* x, float* y, ULONG frames);

// The interleaved position each output plane goes to, from the engine's
// channel map (plane numbers in interleaved order). Positions with no
// usable entry keep their value in `order`.
VOID BuildOutputOrder(const LONG* channelMap, ULONG mixChannels, ULONG outputChannels, LONG* order);

// 2 bytes for format 0, else 4.
inline ULONG OutputSampleBytes(LONG format) { return format == kSampleInt16 ? 2 : 4; }

// One sample by the scalar rules (16-bit: halves away from zero; 24-bit:
// truncated toward zero).
SHORT ConvertSampleInt16(float x);
LONG ConvertSampleInt24(float x);  // the 24-bit value, before placement in the word
float ConvertSampleFloat(float x);

// Where the writers read and how they lay a frame out.
struct SampleWriterSetup {
  float* const* outPlanes;  // outputChannels planes
  const LONG* outputOrder;  // plane for each interleaved position
  ULONG outputChannels;
  LONG format;
  float* scratch;  // outputChannels * frames floats, 16-byte aligned (vector writer)
  // Every sample to write is below 2^31 or not a number: the 16-bit codes of
  // the vector writer need no clamp at the top then, as the conversion of
  // such a sample saturates in the pack to the clamped code.
  BOOLEAN belowWordRange;
};

// Writes frames [firstFrame, firstFrame + frameCount) interleaved to
// `destination`; an unknown format writes nothing.
VOID WriteSamplesScalar(const SampleWriterSetup& s, ULONG firstFrame, ULONG frameCount, PVOID destination);
// The same layout and clamps, four samples at a time with the vector unit
// rounding to nearest, ties to even (16- and 24-bit codes); a run whose
// sample count is not a multiple of four ends with two scalar conversions.
VOID WriteSamplesVector(const SampleWriterSetup& s, ULONG firstFrame, ULONG frameCount, PVOID destination);
