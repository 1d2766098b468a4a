// The per-channel rate stages at the end of the output chain: the 4x
// interpolator for a 192000 Hz device, the 6x decimator for an 8000 Hz
// device, and the 16-bit requantiser with triangular dither and first-order
// error feedback.
#pragma once

#include "wdm.h"
#include "outputmodule.h"

inline constexpr ULONG kInterpolatorTapCount = 128;
inline constexpr ULONG kDecimatorTapCount = 72;
extern const float kInterpolatorTaps[kInterpolatorTapCount];
extern const float kDecimatorTaps[kDecimatorTapCount];

class CUpsampler4x {
 public:
  static constexpr ULONG kIn = 128;
  static constexpr ULONG kHistory = 31;
  CUpsampler4x() : m_Buffer{} {}
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  // Exactly 128 samples in, 512 out.
  VOID Process(const float* in, float* out);

 private:
  float m_Buffer[kHistory + kIn];
};

class CDecimator6x {
 public:
  CDecimator6x() : m_Ring{}, m_Index(0), m_Phase(0), m_pTaps(kDecimatorTaps), m_Taps(kDecimatorTapCount) {}
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  // The samples written; the phase runs on from call to call.
  ULONG Process(const float* in, float* out, ULONG count);

 private:
  float m_Ring[256];
  UCHAR m_Index;
  ULONG m_Phase;
  const float* m_pTaps;
  ULONG m_Taps;
};

class CDither {
 public:
  // An output plane, whatever part of it the block's frames fill.
  static constexpr ULONG kPlane = 512;
  CDither() : m_Error(0) {}
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  // The whole plane of 512 samples, in place allowed. The triangular dither
  // draws on the kernel run-time's rand(), one stream for every channel, so
  // no two channels carry the same noise.
  VOID Process(const float* in, float* out);

 private:
  LONG m_Error;
};

// One plane each.
IOutputModule* CreateUpsamplerModule(const OutputModuleSetup& setup);
IOutputModule* CreateDecimatorModule(const OutputModuleSetup& setup);
IOutputModule* CreateDitherModule(const OutputModuleSetup& setup);
