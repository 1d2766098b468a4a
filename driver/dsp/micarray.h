// CArrayMicProcessor: turns the two microphones of a 48 kHz 16-bit stereo
// capture into one cleaned voice channel written to both channels. At its
// internal rate (16000 Hz for array type 2, 8000 Hz for type 4) it forms two
// first-order differential beams, removes from the right beam whatever an
// adaptive subband canceller finds coherent with the left one, and cleans
// the result with the spectral noise suppressor. No allocation after
// Configure; Process runs in the capture tick.
#pragma once

#include "micarrayrate.h"
#include "noisesuppressor.h"

// A microphone's half-sample delay: a 21-point Lagrange interpolator beside
// the same input delayed by a whole 10 samples.
class CFractionalDelay {
 public:
  static constexpr ULONG kCapacity = 1024;
  static constexpr ULONG kOrder = 20;
  CFractionalDelay() = default;
  ~CFractionalDelay() { Free(); }
  CFractionalDelay(const CFractionalDelay&) = delete;
  CFractionalDelay& operator=(const CFractionalDelay&) = delete;

  BOOLEAN Setup(float fraction);
  VOID Free();
  VOID Clear();
  // Up to kCapacity samples; Aligned() and Interpolated() then hold them
  // delayed by 10 and by 10 − fraction samples.
  VOID Run(const SHORT* input, ULONG count);
  const float* Aligned() const { return m_pAligned; }
  const float* Interpolated() const { return m_pInterpolated; }
  const float* Coefficients() const { return m_Coef; }

 private:
  ULONG m_Length = 0;
  ULONG m_Capacity = kCapacity;
  float* m_pAligned = nullptr;
  float* m_pInterpolated = nullptr;
  ULONG m_Order = kOrder;
  ULONG m_IntegerDelay = 0;
  ULONG m_LowerHalf = kOrder / 2, m_UpperHalf = kOrder / 2;
  ULONG m_History = kOrder;  // upper half + max(lower half, integer delay)
  float m_Fraction = 0.5f;
  float* m_pBuffer = nullptr;  // history, then the newest block
  float m_Coef[kOrder + 1] = {};
};

// The last `count` frames of `length` floats; the slot after the newest
// holds the oldest.
class CFrameHistory {
 public:
  CFrameHistory() = default;
  ~CFrameHistory() { Free(); }
  CFrameHistory(const CFrameHistory&) = delete;
  CFrameHistory& operator=(const CFrameHistory&) = delete;
  BOOLEAN Setup(ULONG count, ULONG length);
  VOID Free();
  VOID Clear();
  float* Oldest() { return m_pStorage + ((m_Position + 1) % m_Count) * m_Length; }
  // Makes the oldest slot the newest.
  VOID Advance() { m_Position = (m_Position + 1) % m_Count; }

 private:
  ULONG m_Count = 0;
  ULONG m_Length = 0;
  float* m_pStorage = nullptr;
  ULONG m_Position = 0;
};

class CArrayMicProcessor {
 public:
  static constexpr ULONG kMaximumBlock = 4096;
  static constexpr ULONG kHistoryFrames = 40;
  static constexpr ULONG kPrototypeLength = 128;
  static constexpr ULONG kMaxSubbands = 16;

  CArrayMicProcessor() = default;
  ~CArrayMicProcessor() { Destroy(); }
  CArrayMicProcessor(const CArrayMicProcessor&) = delete;
  CArrayMicProcessor& operator=(const CArrayMicProcessor&) = delete;

  // 1 when configured for blocks of up to `maximumBlock` frames (1..4096)
  // and array type 2 (16 kHz inside) or 4 (8 kHz). 0 for other values, which
  // change nothing, or when the pool is exhausted, after which the processor
  // passes audio through.
  LONG Configure(ULONG maximumBlock, ULONG arrayType);
  // `frames` 16-bit stereo frames (left, right microphone) into `output`
  // (may be `input`), the voice on both channels: 0 after processing, 1 when
  // it only copied (not configured). A call above the maximum block is
  // processed in pieces of the maximum block.
  LONG Process(const SHORT* input, ULONG frames, SHORT* output);
  VOID Destroy();

  BOOLEAN IsConfigured() const { return m_bConfigured; }
  // For the tests: the stages between the rate converters alone, on
  // low-rate samples in place, and the canceller's view.
  VOID FormBeams(SHORT* left, SHORT* right, ULONG count);
  // One hop of H beam samples in; H result samples out.
  VOID CancelHop(const SHORT* leftBeam, const SHORT* rightBeam, SHORT* result);
  ULONG Hop() const { return m_Hop; }
  ULONG Subbands() const { return m_M; }
  const float* SmoothedMagnitude() const { return m_pSmoothed; }
  CSpectralNoiseSuppressor& Suppressor() { return m_Suppressor; }
  CArrayRateConverter& RateConverter() { return m_Rate; }
  // The canceller's weight of subband i in the last hop (after the limit).
  float WeightMagnitude(ULONG i) const { return i < m_M ? m_LastWeight[i] : 0.0f; }
  VOID SetCancellerEnabled(BOOLEAN enabled) { m_bCancel = enabled; }

 private:
  BOOLEAN Allocate(ULONG maximumBlock, ULONG subbands);
  VOID CancelSubbands();
  VOID FftRadix2(float* re, float* im);
  VOID ProcessBlock(const SHORT* input, ULONG frames, SHORT* output);

  CFractionalDelay m_Delay[2];
  ULONG m_DelayCapacity = CFractionalDelay::kCapacity;
  CSpectralNoiseSuppressor m_Suppressor;
  ULONG m_Hop = 0;
  float m_Fraction = 0.5f;
  float m_OverSubtraction = 0.5f;
  ULONG m_HistoryLength = kHistoryFrames;
  float m_Smoothing = 0.38f;
  ULONG m_M = 0;
  BOOLEAN m_bConfigured = FALSE;
  BOOLEAN m_bCancel = TRUE;
  float* m_pAnalysis = nullptr;
  float* m_pSynthesis = nullptr;
  ULONG m_AnalysisLength = 0, m_SynthesisLength = 0;
  float* m_pBeamHistory[2] = {};
  float* m_pSubband[6] = {};  // left re, im; right re, im; result re, im
  float* m_pAccumulator = nullptr;
  CFrameHistory m_Frames[3];  // |L|², Re(R·L*), Im(R·L*)
  // Running sums of the 40 frames in double: a float sum that adds and
  // removes every frame for hours would wander off by its rounding.
  double m_Sum[3][kMaxSubbands] = {};
  float* m_pSmoothed = nullptr;
  float* m_pCos = nullptr;  // M/2 cosines, then M/2 sines of −2πk/M
  float* m_pSin = nullptr;
  ULONG m_TwiddleSize = 0;
  float m_LastWeight[kMaxSubbands] = {};
  CArrayRateConverter m_Rate;
  SHORT* m_pWork[3] = {};  // left, right, result; maximum block + 192 samples
  ULONG m_MaximumBlock = 0;
};
