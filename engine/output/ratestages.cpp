#include "ratestages.h"

#include <cstring>

#include "alignednew.h"

void* CUpsampler4x::operator new(size_t size) noexcept { return AlignedNew(size); }
void CUpsampler4x::operator delete(void* p) noexcept { AlignedDelete(p); }
void* CDecimator6x::operator new(size_t size) noexcept { return AlignedNew(size); }
void CDecimator6x::operator delete(void* p) noexcept { AlignedDelete(p); }
void* CDither::operator new(size_t size) noexcept { return AlignedNew(size); }
void CDither::operator delete(void* p) noexcept { AlignedDelete(p); }

VOID CUpsampler4x::Process(const float* in, float* out) {
  std::memmove(m_Buffer, m_Buffer + kIn, kHistory * sizeof(float));
  std::memcpy(m_Buffer + kHistory, in, kIn * sizeof(float));
  const float* h = kInterpolatorTaps;
  for (ULONG j = 0; j < kIn; ++j) {
    // x[j - i] sits at m_Buffer[kHistory + j - i].
    const float* x = m_Buffer + kHistory + j;
    float p0 = 0.0f, p1 = 0.0f, p2 = 0.0f, p3 = 0.0f;
    for (ULONG i = 0; i < 32; ++i) {
      const float v = x[-static_cast<LONG>(i)];
      p0 += h[4 * i] * v;
      p1 += h[4 * i + 1] * v;
      p2 += h[4 * i + 2] * v;
      p3 += h[4 * i + 3] * v;
    }
    out[4 * j] = p0;
    out[4 * j + 1] = p1;
    out[4 * j + 2] = p2;
    out[4 * j + 3] = p3;
  }
}

ULONG CDecimator6x::Process(const float* in, float* out, ULONG count) {
  ULONG written = 0;
  for (ULONG n = 0; n < count; ++n) {
    ++m_Index;  // an 8-bit index wraps at 256 by itself
    m_Ring[m_Index] = in[n];
    if (++m_Phase < 6) continue;
    m_Phase = 0;
    float sum = 0.0f;
    for (ULONG k = 0; k < m_Taps; ++k) sum += m_pTaps[k] * m_Ring[static_cast<UCHAR>(m_Index - k)];
    out[written++] = sum;
  }
  return written;
}

LONG CDither::Rand() {
  if (m_Left == 0) {
    m_State ^= m_State << 13;
    m_State ^= m_State >> 7;
    m_State ^= m_State << 17;
    m_Bits = m_State;
    m_Left = 4;
  }
  const LONG v = static_cast<LONG>(m_Bits & 0x7FFF);
  m_Bits >>= 16;
  --m_Left;
  return v;
}

VOID CDither::Process(const float* in, float* out, ULONG count) {
  // Only the block's samples: the error carried into the next block is the
  // last real sample's, so the (1 - z^-1) shaping runs on across blocks.
  // The state lives in locals through the loop (the output may alias it).
  LONG error = m_Error;
  ULONG i = 0;
  auto one = [&error](float x, LONG a, LONG b) {
    const LONG r = (a + b - 32767) >> 8;
    const LONG c = static_cast<LONG>(256.0f * x) - error;
    LONG q = (c + r) & ~0xFF;
    error = q - c;
    q = q > 0x7FFFFF ? 0x7FFFFF : q < -0x800000 ? -0x800000 : q;
    return static_cast<float>(q >> 8);
  };
  // Whole steps of the generator: two samples, four draws.
  if (m_Left == 0) {
    ULONGLONG state = m_State;
    for (; i + 2 <= count; i += 2) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const LONG d0 = static_cast<LONG>(state & 0x7FFF), d1 = static_cast<LONG>((state >> 16) & 0x7FFF);
      const LONG d2 = static_cast<LONG>((state >> 32) & 0x7FFF), d3 = static_cast<LONG>((state >> 48) & 0x7FFF);
      out[i] = one(in[i], d0, d1);
      out[i + 1] = one(in[i + 1], d2, d3);
    }
    m_State = state;
  }
  for (; i < count; ++i) {
    const LONG a = Rand();
    out[i] = one(in[i], a, Rand());
  }
  m_Error = error;
}

// --- The chain's module ---------------------------------------------------------------

namespace {

// Each works on the first plane of what it is given.
class CUpsamplerModule final : public CPooledOutputModule {
 public:
  ULONG Process(float* const* in, float* const* out, ULONG frames) override {
    m_Stage.Process(in[0], out[0]);
    return 4 * frames;
  }

 private:
  alignas(16) CUpsampler4x m_Stage;
};

class CDecimatorModule final : public CPooledOutputModule {
 public:
  ULONG Process(float* const* in, float* const* out, ULONG frames) override {
    return m_Stage.Process(in[0], out[0], frames);
  }

 private:
  alignas(16) CDecimator6x m_Stage;
};

class CDitherModule final : public CPooledOutputModule {
 public:
  ULONG Process(float* const* in, float* const* out, ULONG frames) override {
    m_Stage.Process(in[0], out[0], frames);
    return frames;
  }

 private:
  alignas(16) CDither m_Stage;
};

}  // namespace

IOutputModule* CreateUpsamplerModule(const OutputModuleSetup&) { return new CUpsamplerModule(); }
IOutputModule* CreateDecimatorModule(const OutputModuleSetup&) { return new CDecimatorModule(); }
IOutputModule* CreateDitherModule(const OutputModuleSetup&) { return new CDitherModule(); }
