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
  explicit CDither(ULONG seed = 1) : m_Error(0), m_State(0x9E3779B97F4A7C15ull ^ seed), m_Bits(0), m_Left(0) {}
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  // `count` samples (the block's frames), in place allowed.
  VOID Process(const float* in, float* out, ULONG count);

 private:
  // Uniform 0..32767 as the run-time's rand gives, from a 64-bit xorshift
  // step cut into four 15-bit draws (a step per two samples keeps the
  // dither cheap); per object, so a seed repeats.
  LONG Rand();

  LONG m_Error;
  ULONGLONG m_State;
  ULONGLONG m_Bits;
  ULONG m_Left;
};

// One plane each.
IOutputModule* CreateUpsamplerModule(const OutputModuleSetup& setup);
IOutputModule* CreateDecimatorModule(const OutputModuleSetup& setup);
IOutputModule* CreateDitherModule(const OutputModuleSetup& setup);
