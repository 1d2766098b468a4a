#include "ratestages.h"

#include <cstring>

#include "alignednew.h"
#include "rtl.h"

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

VOID CDither::Process(const float* in, float* out) {
  // The plane past the block's frames holds whole numbers (what this stage
  // left there a block before, or zeros), so its draws change no heard
  // sample but the first of the next block: its error is the plane's last.
  LONG error = m_Error;
  for (ULONG i = 0; i < kPlane; ++i) {
    const LONG a = rand_k();
    const LONG r = (a + rand_k() - 32767) >> 8;
    const LONG c = static_cast<LONG>(256.0f * in[i]) - error;
    LONG q = (c + r) & ~0xFF;
    error = q - c;
    q = q > 0x7FFFFF ? 0x7FFFFF : q < -0x800000 ? -0x800000 : q;
    out[i] = static_cast<float>(q >> 8);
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
  // The plane is an output plane of 512 floats; the block's frames are what
  // is heard of it.
  ULONG Process(float* const* in, float* const* out, ULONG frames) override {
    m_Stage.Process(in[0], out[0]);
    return frames;
  }

 private:
  alignas(16) CDither m_Stage;
};

}  // namespace

IOutputModule* CreateUpsamplerModule(const OutputModuleSetup&) { return new CUpsamplerModule(); }
IOutputModule* CreateDecimatorModule(const OutputModuleSetup&) { return new CDecimatorModule(); }
IOutputModule* CreateDitherModule(const OutputModuleSetup&) { return new CDitherModule(); }
