// CEchoCanceller: the acoustic echo canceller of the capture path. The
// 48 kHz stereo capture carries the loudspeaker reference in its left
// channel and the microphone in its right; both are taken down to 16 kHz and
// high-passed, a normalised-LMS filter of up to 2048 taps estimates the echo
// of the reference in the microphone and subtracts it, a residual stage
// attenuates what is left, and the result returns at 48 kHz in the left
// channel (the high-passed microphone in the right). Adaptation is gated by a
// far-end activity detector and by the coherence of the microphone with
// delayed copies of the reference. Nothing is allocated after Create.
#pragma once

#include "resampler3x.h"
#include "stdunk.h"
#include "wdm.h"

inline constexpr ULONG kAecBufferTag = MakeTag("AEC ");

// A ring of floats with separate read and write cursors: from the read
// cursor to the end and then from the first slot reads oldest to newest.
class CAecDelayLine {
 public:
  ~CAecDelayLine() { Free(); }
  LONG Init(LONG capacity);
  LONG Resize(LONG length);
  VOID Push(float sample);
  VOID Advance();
  VOID Free();
  // The sample `index` places after the oldest (index < length).
  float At(LONG index) const {
    const LONG first = static_cast<LONG>(m_pRead - m_pBuffer);
    const LONG slot = first + index;
    return m_pBuffer[slot < m_Length ? slot : slot - m_Length];
  }
  float Oldest() const { return *m_pRead; }
  SHORT Length() const { return m_Length; }
  BOOLEAN Allocated() const { return m_pBuffer != nullptr; }
  // The samples oldest to newest as two contiguous pieces.
  const float* FirstPiece(LONG* count) const {
    *count = m_ReadRemaining;
    return m_pRead;
  }
  const float* Start() const { return m_pBuffer; }

 private:
  float* m_pBuffer = nullptr;
  SHORT m_Length = 0;
  float* m_pRead = nullptr;
  float* m_pWrite = nullptr;
  SHORT m_ReadRemaining = 0;
  SHORT m_WriteRemaining = 0;
  SHORT m_Capacity = 0;
};

// The five configuration parameters, in milliseconds.
struct AecParameters {
  float Reserved;          // 0 to 50, range only
  float DelayAllowance;    // D, 0 to 50
  float EchoTail;          // T, above 0 up to 256
  float SearchAllowance;   // S, 0 to 100
  float CorrelationWindow; // W, above 0 up to 256
};

// Allocated zero-filled by its owner: new (NonPagedPool, "WAEC").
class CEchoCanceller : public CPoolAllocated {
 public:
  static constexpr ULONG kInternalRate = 16000;
  static constexpr ULONG kStreamRate = 48000;
  static constexpr LONG kMaxTaps = 2048;
  static constexpr ULONG kMaxFrames = 1024;
  static constexpr LONG kHighPassTaps = 201;
  static constexpr LONG kMaxReferenceDelay = 800;  // 16 kHz samples of earlier reference
  static constexpr ULONG kFormat16BitStereo = 4;
  static const float kHighPass[kHighPassTaps];

  CEchoCanceller() = default;
  ~CEchoCanceller() { Destroy(); }

  LONG Create(ULONG unused);
  // 0, or -2 when a parameter is out of range or gives no tap (nothing changes).
  LONG Configure(ULONG rate, const AecParameters& parameters, ULONG options, ULONG unused);
  // Interleaved stereo frames (16-bit for format 4, else 32-bit), in place
  // when input == output. Blocks of any length run without a gap.
  LONG Process(const VOID* input, VOID* output, ULONG frames, ULONG format, LONG referenceDelay, float unused);
  VOID Destroy();

  // What a configuration gave, for its owner's checks and the tests.
  SHORT TapCount() const { return m_N; }
  SHORT LagCount() const { return m_U; }
  SHORT WindowLength() const { return m_V; }
  float BaseStep() const { return m_Mu0; }
  float OutputGain() const { return m_OutputGain; }
  SHORT LimiterThreshold() const { return m_LimiterThreshold; }
  LONG ReadPhase() const { return m_Phase; }
  const float* Weights() const { return m_pWeights; }
  BOOLEAN EchoPresent() const { return m_E != 0; }
  BOOLEAN FarEndActive() const { return m_A != 0; }
  float NearFarCoherence() const { return m_RhoNf; }

 private:
  struct LagPair {
    float Sum;
    float Magnitude;
  };

  VOID ProcessBlock(const UCHAR* input, UCHAR* output, ULONG frames, BOOLEAN wide, LONG referenceDelay);
  float ProcessSample(float reference, float microphone);
  float EstimateEcho() const;
  VOID UpdateCorrelations(float br, float bq, float be);
  VOID AccumulateLags(LONG offset, float q, float e, float sign);
  VOID TrackFarEnd(float r);
  VOID UpdatePowers(float r, float q, float e);
  VOID UpdateWeights(float e);
  VOID CheckDivergence();
  float ShapeResidual(float e, float r);
  BOOLEAN GateOn(USHORT mode) const;
  VOID SetBandPassCoefficients();
  static float BandPass(const float c[11], float state[4], float x);
  static float BestCoherence(const LagPair* pairs, LONG count);
  static VOID FirBlock(const float* input, float* output, LONG count, float* history);

  SHORT m_N = 0, m_U = 0, m_V = 0, m_CorrelationPeriod = 8;
  SHORT m_U0 = 0;
  float m_BandPass[11] = {};
  float m_RefBandState[4] = {}, m_MicBandState[4] = {}, m_ErrBandState[4] = {};
  SHORT m_InitialConvergence = 0, m_InitialCounter = 0, m_UpdateCounter = 0, m_PeriodCounter = 0,
        m_CheckCounter = 0;
  SHORT m_A = 0;
  float m_FarPeak = 0, m_FarFast = 0, m_FarFloor = 0;
  float* m_pWeights = nullptr;
  CAecDelayLine m_History;
  float m_Pf = 0, m_Pm = 0, m_Pe = 0, m_P = 0, m_Mu0 = 0;
  CAecDelayLine m_RefLine, m_MicLine, m_ErrLine;
  LagPair* m_pNearFar = nullptr;
  LagPair* m_pErrorFar = nullptr;
  float m_RhoNf = 0, m_RhoEf = 0, m_MicErrSum = 0, m_MicErrMagnitude = 0, m_Gamma = 0;
  float m_GammaWeight = 0.03125f;
  SHORT m_E = 0;
  float m_RefPreState = 0, m_MicPreState = 0, m_DeState = 0;
  float* m_pRef48 = nullptr;
  float* m_pMic48 = nullptr;
  float* m_pRef16 = nullptr;
  float* m_pMic16 = nullptr;
  float* m_pResult16 = nullptr;
  float* m_pDecRef = nullptr;
  float* m_pDecMic = nullptr;
  float* m_pRefHpHistory = nullptr;
  float* m_pMicHpHistory = nullptr;
  ULONG m_Rate = 0;
  CResampler3x m_RefDown, m_MicDown, m_ResultUp, m_MicUp;
  LONG m_Phase = 0;
  USHORT m_APosteriori = 0, m_ScaleRhoEf = 0, m_ScaleGamma = 0, m_Limiter = 0, m_PePfMode = 0, m_PePmMode = 0;
  SHORT m_LimiterThreshold = 0;
  float m_OutputGain = 1.0f;
  float m_FarLevel = 0;
};
