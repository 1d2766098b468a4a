// The microphone-array processor's rate converter between the 48 kHz
// capture and its internal rate (16000 or 8000 Hz): elliptic IIR
// decimation of both microphones in fixed blocks of 192 input samples, and
// IIR interpolation back, where the band above the internal Nyquist
// frequency is filled from the high-passed, unprocessed left microphone.
#pragma once

#include "wdm.h"

inline constexpr ULONG kCyclicBufferTag = MakeTag("CYCB");
inline constexpr ULONG kIirFilterTag = MakeTag("IIRF");

// A byte ring. What does not fit is dropped; a read gets what there is.
class CCyclicBuffer {
 public:
  CCyclicBuffer() = default;
  ~CCyclicBuffer() { Free(); }
  CCyclicBuffer(const CCyclicBuffer&) = delete;
  CCyclicBuffer& operator=(const CCyclicBuffer&) = delete;

  BOOLEAN Allocate(ULONG bytes);
  VOID Free();
  VOID Clear();
  ULONG Write(const VOID* data, ULONG bytes);  // the bytes kept
  ULONG Read(VOID* data, ULONG bytes);         // the bytes delivered
  ULONG Used() const { return m_Size - m_Free; }

 private:
  PUCHAR m_pData = nullptr;
  ULONG m_Read = 0;
  ULONG m_Write = 0;
  ULONG m_Size = 0;
  ULONG m_Free = 0;
};

// y[n] = Σ b[j]·x[n−j] − Σ_{j≥1} a[j]·y[n−j], in double: the elliptic sets
// have poles close to the unit circle.
class CIirFilter {
 public:
  static constexpr ULONG kMaxTaps = 9;
  CIirFilter() = default;
  ~CIirFilter() { Free(); }
  CIirFilter(const CIirFilter&) = delete;
  CIirFilter& operator=(const CIirFilter&) = delete;

  // FALSE for more than kMaxTaps taps or when the pool is exhausted.
  BOOLEAN Setup(const double* b, ULONG nb, const double* a, ULONG na);
  VOID Free();
  VOID Reset();
  VOID Filter(const float* input, float* output, ULONG count);

 private:
  double m_A[kMaxTaps] = {};
  double m_B[kMaxTaps] = {};
  ULONG m_na = 0, m_nb = 0;
  ULONG m_InPos = 0, m_OutPos = 0;
  double* m_pIn = nullptr;   // past inputs, ring of nb, held twice
  double* m_pOut = nullptr;  // past outputs, ring of na, held twice
};

// One coefficient set of the array processor's filters.
struct ArrayIirSet {
  const double* B;
  ULONG nb;
  const double* A;
  ULONG na;
};
struct ArrayRateCoefficients {
  ArrayIirSet LowPass;   // decimation and interpolation at 48 kHz
  ArrayIirSet HighPass;  // of the unprocessed left microphone
  ArrayIirSet Post;      // at the internal rate
};
// The sets for array type 2 (16 kHz) and 4 (8 kHz); null for another type.
const ArrayRateCoefficients* ArrayRateCoefficientsOf(ULONG arrayType);

class CArrayRateConverter {
 public:
  static constexpr ULONG kBlock = 192;  // input samples per decimation block

  CArrayRateConverter() = default;
  ~CArrayRateConverter() { Free(); }
  CArrayRateConverter(const CArrayRateConverter&) = delete;
  CArrayRateConverter& operator=(const CArrayRateConverter&) = delete;

  // Array type 2 or 4, blocks up to `maximumBlock` frames; FALSE for
  // another type or when the pool is exhausted.
  BOOLEAN Setup(ULONG arrayType, ULONG maximumBlock);
  VOID Free();
  // Empties the filters and refills the rings with their lead-in silence.
  VOID Reset();

  ULONG Factor() const { return m_D; }
  // Takes `count` frames of both microphones and writes the low-rate
  // samples produced to `lowLeft` and `lowRight` (which may be the inputs;
  // room for count + 192 samples); returns how many, a multiple of 192/D.
  ULONG RateDown(const SHORT* left, const SHORT* right, ULONG count, SHORT* lowLeft, SHORT* lowRight);
  // Turns the low-rate samples of the last RateDown into as many 48 kHz
  // samples as it took.
  VOID RateUp(const SHORT* low, SHORT* output);

  BOOLEAN m_bHighBand = TRUE;
  BOOLEAN m_bPostFilter = TRUE;

 private:
  CIirFilter m_LowLeft, m_LowRight, m_Interpolation, m_HighPass, m_Post;
  CCyclicBuffer m_InLeft, m_InRight, m_Unprocessed, m_Output;
  ULONG m_D = 0;
  ULONG m_LeadIn = 0;  // B0
  float m_Work[3][kBlock] = {};
  SHORT m_Samples[kBlock] = {};
  ULONG m_LastFrames = 0;
  ULONG m_LastProduced = 0;
};
