// The room virtualiser's float filter on 16-bit signals: a cascade of
// second-order sections running either a steep Butterworth high-pass,
// designed from its pass- and stop-band edges, or one peaking section.
#pragma once

#include "wdm.h"

// The high-pass design's record. The coefficients (6 floats a section:
// b0, b1, b2, 1.0, c1, c2) are allocated by the design and owned by the
// caller afterwards (AlignedDelete).
struct ButterworthDesign {
  float* Coefficients;
  LONG SampleRate;
  LONG Order;  // 0: derived from the attenuations, and written back
  ULONG Sections;
  float PassAttenuationDb;
  float StopAttenuationDb;
  LONG StopEdge;  // Hz
  LONG PassEdge;  // Hz, above the stop edge
};

inline constexpr ULONG kButterworthOrderTooLow = 3;
inline constexpr ULONG kIirAllocationFailed = 2;

// 0, or kButterworthOrderTooLow when the order comes out below 2.
ULONG DesignButterworthHighPass(ButterworthDesign* design);

class CIirCascade {
 public:
  CIirCascade() = default;
  ~CIirCascade() { Release(); }
  CIirCascade(const CIirCascade&) = delete;
  CIirCascade& operator=(const CIirCascade&) = delete;

  // 1 when not designed (nothing is written), else 0; in may be out.
  ULONG Process(const SHORT* in, SHORT* out, ULONG n);
  // 0, or 1 when the design fails (the filter is then left undesigned).
  ULONG DesignHighPass(LONG rate, LONG stopEdge, LONG passEdge);
  ULONG DesignPeak(LONG rate, float bandwidth, float centre, float gainDb);

  BOOLEAN Designed() const { return m_bDesigned; }
  ULONG Sections() const { return m_Sections; }
  // Section i's {b0, b1, b2, 1.0, c1, c2}.
  const float* Section(ULONG i) const { return m_pCoefficients + 6 * i; }

 private:
  VOID Release();
  ULONG AllocateState();

  ULONG m_Sections = 0;
  float* m_pState = nullptr;  // x0, x1, x2, y0, y1, y2: N floats each
  float* m_pCoefficients = nullptr;
  BOOLEAN m_bDesigned = FALSE;
};
