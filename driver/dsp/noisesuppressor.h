// CSpectralNoiseSuppressor: the last cleaning stage of the microphone-array
// processor. Works on a mono 16-bit signal at 16000 or 8000 Hz in frames,
// tracks the noise floor of a few dozen bands and applies a smoothed
// spectral-subtraction gain with a zero-padded FFT filter. It adds no delay:
// every call returns filtered versions of exactly the samples it was given,
// also when a call does not complete a frame (the last frame's gains are
// used then). Carries its own split-radix FFT for sizes up to 4096.
#pragma once

#include "wdm.h"

inline constexpr ULONG kMicArrayTag = MakeTag("MICA");

// The array processor's and the suppressor's buffers: zeroed, from
// non-paged pool with their tag; null when the pool is exhausted.
template <class T>
T* MicArrayAllocate(ULONG count) {
  const SIZE_T bytes = static_cast<SIZE_T>(count) * sizeof(T);
  T* p = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kMicArrayTag));
  if (p) RtlZeroMemory(p, bytes);
  return p;
}

// Exchanges bins i and j of a complex array held as two planes.
inline VOID MicArraySwapBins(float* re, float* im, ULONG i, ULONG j) {
  float t = re[i];
  re[i] = re[j];
  re[j] = t;
  t = im[i];
  im[i] = im[j];
  im[j] = t;
}

class CSpectralNoiseSuppressor {
 public:
  static constexpr ULONG kMaxFftLog2 = 12;

  CSpectralNoiseSuppressor() = default;
  ~CSpectralNoiseSuppressor() { Free(); }
  CSpectralNoiseSuppressor(const CSpectralNoiseSuppressor&) = delete;
  CSpectralNoiseSuppressor& operator=(const CSpectralNoiseSuppressor&) = delete;

  // 1 when set up for `rate` (16000 or 8000), 0 for another rate or when
  // the pool is exhausted (nothing is kept then).
  LONG Setup(ULONG rate);
  VOID Reset();
  VOID Free();

  // Filters `length` samples of `input` into `output` (may be `input`),
  // over-subtracting the noise by `overSubtraction`; returns `output`.
  SHORT* SuppressBlock(const SHORT* input, LONG length, float overSubtraction, SHORT* output);

  // The standard unscaled DFT of a real signal in place (`imaginary` is
  // cleared first), and its inverse scaled by 1/size, for size = 2^n with
  // 1 <= n <= 12. FALSE for another size, or when the size's tables cannot
  // be built (they are built at first use, so only at PASSIVE_LEVEL for a
  // size that Setup did not prepare).
  BOOLEAN ForwardFft(float* real, float* imaginary, ULONG size);
  BOOLEAN InverseFft(float* real, float* imaginary, ULONG size);

  // For the tests.
  ULONG FrameLength() const { return m_F; }
  ULONG FftSize() const { return m_N; }
  ULONG BandCount() const { return m_B; }
  const float* BandGains() const { return m_pBandGain; }
  const float* NoiseEstimate() const { return m_pNoise; }
  const float* BandMagnitudes() const { return m_pS; }
  ULONG FrameCount() const { return m_FrameCounter; }

 private:
  // Per transform size: cos and sin of 2πk/u and of 6πk/u for k < u/4, and
  // the bit-reversal permutation.
  struct FftTables {
    float* Rotation;   // 4 floats per k: cos1, sin1, cos3, sin3
    USHORT* Reverse;   // u entries
  };
  BOOLEAN Tables(ULONG log2Size);
  VOID Transform(float* real, float* imaginary, ULONG log2Size);
  static LONG Log2Of(ULONG size);

  VOID SuppressFrame(float overSubtraction);
  VOID MeasureBands();
  VOID TrackNoise();
  VOID ComputeGains(float overSubtraction);
  VOID FilterTimeBuffer(const float* gains);

  ULONG m_F = 0, m_N = 0, m_B = 0;
  float* m_pBinGain = nullptr;
  float* m_pTime = nullptr;
  float* m_pImag = nullptr;
  float* m_pBandGain = nullptr;
  float* m_pS = nullptr;
  float* m_pSmin = nullptr;
  float* m_pSmax = nullptr;
  float* m_pSmoothing = nullptr;
  float* m_pFrameBands = nullptr;
  float* m_pNoise = nullptr;
  float* m_pWindow = nullptr;
  float* m_pWork = nullptr;  // 2B floats: a segment's real and imaginary parts
  SHORT* m_pOutputFrame = nullptr;  // F samples, then the staging area of 2F
  SHORT* m_pStaging = nullptr;
  ULONG m_Missing = 0;
  ULONG m_FrameCounter = 0;
  FftTables m_Fft[kMaxFftLog2 + 1] = {};
};
