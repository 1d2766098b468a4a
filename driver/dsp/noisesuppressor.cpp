/*
 * Suppresses steady noise in 16-bit blocks of varying length, working on frames of 20 ms.
 * SuppressBlock collects samples into a frame; a full frame is measured in bands, the noise level
 * of each band is tracked, and the resulting gains are applied in the frequency domain. A block
 * that ends inside a frame is answered with the gains already at hand, so each input sample has
 * its output in the same call. Setup must succeed first, and m_pTime is the shared buffer that is
 * measured, filtered in place and read out.
 */
#include "noisesuppressor.h"

#include <cmath>
#include <cstring>

namespace {

// The segments end exactly with the buffer: 14 hops of 32 plus 64 make 512 at 16000 Hz.
constexpr ULONG kNsSegments = 15;  // segments of B samples, hop B/2, over the N-sample buffer
constexpr ULONG kNsBinsPerBand = 8;
constexpr float kNsTiny = 1e-20f;

// Time-buffer sample (full scale 1.0) to 16 bits: truncated, never -32768.
SHORT NsToShort(float x) {
  const float scaled = x * 32768.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32767.0f) return -32767;
  return static_cast<SHORT>(scaled);
}

}  // namespace

// At 16000 Hz B is 64, N is 512 and F is 320; at 8000 Hz they are half that, so a frame lasts 20
// ms at both. Another rate is refused before Free, which leaves an earlier setup in place.
LONG CSpectralNoiseSuppressor::Setup(ULONG rate) {
  ULONG bands;
  if (rate == 16000) {
    bands = 64;
  } else if (rate == 8000) {
    bands = 32;
  } else {
    return 0;
  }
  Free();
  m_B = bands;
  m_N = kNsBinsPerBand * bands;
  m_F = 5 * bands;
  // One block for every float array, in the order the fields are listed.
  float* floats = MicArrayAllocate<float>(3 * m_N + 10 * m_B);
  // One frame of output and two of staging: the previous frame, then the one being filled.
  SHORT* shorts = MicArrayAllocate<SHORT>(3 * m_F);
  if (floats) {
    m_pBinGain = floats;
    m_pTime = m_pBinGain + m_N;
    m_pImag = m_pTime + m_N;
    m_pBandGain = m_pImag + m_N;
    m_pS = m_pBandGain + m_B;
    m_pSmin = m_pS + m_B;
    m_pSmax = m_pSmin + m_B;
    m_pSmoothing = m_pSmax + m_B;
    m_pFrameBands = m_pSmoothing + m_B;
    m_pNoise = m_pFrameBands + m_B;
    m_pWindow = m_pNoise + m_B;
    // This last array takes 2 * B floats, the real and imaginary parts of a segment, which
    // completes the 10 * B of the allocation.
    m_pWork = m_pWindow + m_B;
  }
  m_pOutputFrame = shorts;
  m_pStaging = shorts ? shorts + m_F : nullptr;
  // Both transform sizes get their tables now, so the later transforms find them ready and need no
  // allocation.
  if (!floats || !shorts || !Tables(static_cast<ULONG>(Log2Of(m_B))) || !Tables(static_cast<ULONG>(Log2Of(m_N)))) {
    Free();
    return 0;
  }
  Reset();
  return 1;
}

VOID CSpectralNoiseSuppressor::Free() {
  if (m_pBinGain) ExFreePool(m_pBinGain);
  if (m_pOutputFrame) ExFreePool(m_pOutputFrame);
  for (FftTables& t : m_Fft) {
    if (t.Rotation) ExFreePool(t.Rotation);
    if (t.Reverse) ExFreePool(t.Reverse);
    t = {};
  }
  m_pBinGain = m_pTime = m_pImag = m_pBandGain = m_pS = m_pSmin = m_pSmax = nullptr;
  m_pSmoothing = m_pFrameBands = m_pNoise = m_pWindow = m_pWork = nullptr;
  m_pOutputFrame = m_pStaging = nullptr;
  m_F = m_N = m_B = 0;
  m_Missing = 0;
}

VOID CSpectralNoiseSuppressor::Reset() {
  if (!m_pBinGain) return;
  // Clears the whole block through its first pointer, the window included, which is why the window
  // is computed again below.
  std::memset(m_pBinGain, 0, (3 * m_N + 10 * m_B) * sizeof(float));
  std::memset(m_pOutputFrame, 0, 3 * m_F * sizeof(SHORT));
  const double pi = 3.14159265358979323846;
  for (ULONG j = 0; j < m_B; ++j) m_pWindow[j] = static_cast<float>(0.54 - 0.46 * std::cos(2 * pi * j / m_B));
  // Applied to a partial frame that comes before the first full one.
  for (ULONG k = 0; k < m_N; ++k) m_pBinGain[k] = 0.5f;
  m_Missing = m_F;
}

// Input is copied before the output at the same place is written, so both may be one buffer. With
// F = 320, nothing collected and 480 samples, the first 320 complete a frame, the other 160 take
// the partial path, and 160 remain missing.
SHORT* CSpectralNoiseSuppressor::SuppressBlock(const SHORT* input, LONG length, float overSubtraction,
                                               SHORT* output) {
  if (!m_pBinGain || length < 1) return output;
  ULONG done = 0;
  const ULONG total = static_cast<ULONG>(length);
  while (done < total) {
    const ULONG missing = m_Missing;
    const ULONG k = missing < total - done ? missing : total - done;
    SHORT* frame = m_pStaging + m_F;
    std::memcpy(frame + (m_F - missing), input + done, k * sizeof(SHORT));
    if (k == missing) {
      SuppressFrame(overSubtraction);
      std::memmove(output + done, m_pOutputFrame + (m_F - k), k * sizeof(SHORT));
      // The finished frame stays in front of the next one, so that the
      // filter of a partial frame sees the signal that led up to it.
      std::memcpy(m_pStaging, frame, m_F * sizeof(SHORT));
      m_Missing = m_F;
    } else {
      // The newest F samples, reaching back into the previous frame: with 160 of 320 filled it
      // starts at m_pStaging + 160. Just the last k results are handed out, as the earlier ones
      // belong to samples already answered.
      const SHORT* window = m_pStaging + (m_F - missing + k);
      for (ULONG i = 0; i < m_F; ++i) m_pTime[i] = window[i] * (1.0f / 32768.0f);
      std::memset(m_pTime + m_F, 0, (m_N - m_F) * sizeof(float));
      FilterTimeBuffer(m_pBinGain);
      for (ULONG i = 0; i < k; ++i) output[done + i] = NsToShort(m_pTime[m_F - k + i]);
      m_Missing = missing - k;
    }
    done += k;
  }
  return output;
}

VOID CSpectralNoiseSuppressor::SuppressFrame(float overSubtraction) {
  const SHORT* frame = m_pStaging + m_F;
  for (ULONG i = 0; i < m_F; ++i) m_pTime[i] = frame[i] * (1.0f / 32768.0f);
  std::memset(m_pTime + m_F, 0, (m_N - m_F) * sizeof(float));
  // The order matters: the bands are measured before the buffer is filtered in place, and the
  // gains need the levels and the noise of this same frame.
  MeasureBands();
  TrackNoise();
  ComputeGains(overSubtraction);
  // Each band gain covers 8 bins, so bin 17 takes the gain of band 2.
  for (ULONG k = 0; k < m_N; ++k) m_pBinGain[k] = m_pBandGain[k / kNsBinsPerBand];
  FilterTimeBuffer(m_pBinGain);
  for (ULONG i = 0; i < m_F; ++i) m_pOutputFrame[i] = NsToShort(m_pTime[i]);
  // Counted last, because TrackNoise and ComputeGains both take zero to mean the first frame.
  ++m_FrameCounter;
}

VOID CSpectralNoiseSuppressor::MeasureBands() {
  float* re = m_pWork;
  float* im = m_pWork + m_B;
  std::memset(m_pFrameBands, 0, m_B * sizeof(float));
  // At 16000 Hz segments 10 to 14 lie wholly in the zero padding and add nothing, yet the mean
  // divides by 15. Signal and noise levels carry the same factor, so it cancels in the gains.
  for (ULONG s = 0; s < kNsSegments; ++s) {
    const float* segment = m_pTime + s * (m_B / 2);
    for (ULONG j = 0; j < m_B; ++j) re[j] = segment[j] * m_pWindow[j];
    ForwardFft(re, im, m_B);
    for (ULONG j = 0; j < m_B; ++j)
      m_pFrameBands[j] += sqrtf((re[j] * re[j] + im[j] * im[j]) / m_B) / kNsSegments;
  }
  for (ULONG j = 0; j < m_B; ++j) m_pS[j] = sqrtf(m_pFrameBands[j]);
}

VOID CSpectralNoiseSuppressor::TrackNoise() {
  for (ULONG j = 0; j < m_B; ++j) {
    const float s = m_pS[j];
    if (m_FrameCounter == 0) {
      m_pSmin[j] = m_pSmax[j] = m_pNoise[j] = s;
      continue;
    }
    // The minimum drops at once and creeps up: from 1, a level of 3 gives 0.06 + 0.98 = 1.04. The
    // maximum below does the reverse, rising at once and falling by half the distance per frame.
    m_pSmin[j] = 0.02f * s + 0.98f * (s < m_pSmin[j] ? s : m_pSmin[j]);
    m_pSmax[j] = 0.5f * s + 0.5f * (s > m_pSmax[j] ? s : m_pSmax[j]);
    // A maximum above twice the minimum is taken for a signal over the noise, and the estimate
    // holds. Otherwise it goes 5 % of the way to the level, from 1 to 1.05 for s = 2.
    const float toward = 2 * m_pSmin[j] < m_pSmax[j] ? m_pNoise[j] : s;
    m_pNoise[j] = 0.95f * m_pNoise[j] + 0.05f * toward;
  }
}

VOID CSpectralNoiseSuppressor::ComputeGains(float overSubtraction) {
  const bool first = m_FrameCounter == 0;
  for (ULONG j = 0; j < m_B; ++j) {
    const float s = m_pS[j];
    const float noise = m_pNoise[j];
    // A level of twice the noise gives r = 0.75 and a = 0.25, so the gain follows quickly. A level
    // equal to the noise is clamped to r = 0.01, so a is 0.99.
    float r = s / (noise + kNsTiny) - 1.25f;
    if (!(r >= 0.01f)) r = 0.01f;  // also catches a NaN
    if (r > 0.99f) r = 0.99f;
    const float a = 1 - r;
    // The smoothing falls at once and rises slowly.
    m_pSmoothing[j] = first ? a : 0.330033f * a + 0.669967f * (a < m_pSmoothing[j] ? a : m_pSmoothing[j]);
    float e = s - overSubtraction * noise;
    if (!(e > 0)) e = 0;
    // With s = 3, noise 1 and an over-subtraction of 1 the gain is 2 / 3. kNsTiny makes a silent
    // band with zero noise give 0 instead of 0 / 0.
    const float g0 = e / (e + noise + kNsTiny);
    const float smoothing = m_pSmoothing[j];
    m_pBandGain[j] = first ? g0 : (1 - smoothing) * g0 + smoothing * m_pBandGain[j];
  }
}

VOID CSpectralNoiseSuppressor::FilterTimeBuffer(const float* gains) {
  ForwardFft(m_pTime, m_pImag, m_N);
  for (ULONG k = 0; k < m_N; ++k) {
    m_pTime[k] *= gains[k];
    m_pImag[k] *= gains[k];
  }
  InverseFft(m_pTime, m_pImag, m_N);
}

// --- split-radix FFT -----------------------------------------------------------------------

LONG CSpectralNoiseSuppressor::Log2Of(ULONG size) {
  for (ULONG n = 1; n <= kMaxFftLog2; ++n) {
    if (size == (1u << n)) return static_cast<LONG>(n);
  }
  return -1;
}

BOOLEAN CSpectralNoiseSuppressor::Tables(ULONG log2Size) {
  FftTables& t = m_Fft[log2Size];
  // Tables are built once per size and kept until Free.
  if (t.Rotation && t.Reverse) return TRUE;
  const ULONG size = 1u << log2Size;
  const ULONG quarter = size / 4 ? size / 4 : 1;
  float* rotation = MicArrayAllocate<float>(4 * quarter);
  USHORT* reverse = MicArrayAllocate<USHORT>(size);
  if (!rotation || !reverse) {
    if (rotation) ExFreePool(rotation);
    if (reverse) ExFreePool(reverse);
    return FALSE;
  }
  const double pi = 3.14159265358979323846;
  for (ULONG k = 0; k < size / 4; ++k) {
    const double angle = 2 * pi * k / size;
    rotation[4 * k + 0] = static_cast<float>(std::cos(angle));
    rotation[4 * k + 1] = static_cast<float>(std::sin(angle));
    rotation[4 * k + 2] = static_cast<float>(std::cos(3 * angle));
    rotation[4 * k + 3] = static_cast<float>(std::sin(3 * angle));
  }
  for (ULONG i = 0; i < size; ++i) {
    ULONG r = 0;
    // Mirrors the low log2Size bits: for size 8, 1 (001) becomes 4 (100) and 3 (011) becomes 6
    // (110).
    for (ULONG b = 0; b < log2Size; ++b) r |= ((i >> b) & 1u) << (log2Size - 1 - b);
    reverse[i] = static_cast<USHORT>(r);
  }
  t.Rotation = rotation;
  t.Reverse = reverse;
  return TRUE;
}

// Decimation in frequency: each stage's L-shaped butterflies leave the even
// outputs to a half-size transform and rotate the differences into two
// quarter-size ones; length-2 butterflies finish, then the bit reversal.
VOID CSpectralNoiseSuppressor::Transform(float* x, float* y, ULONG log2Size) {
  const ULONG n = 1u << log2Size;
  const float* rotation = m_Fft[log2Size].Rotation;
  ULONG n2 = 2 * n;
  for (ULONG stage = 1; stage < log2Size; ++stage) {
    n2 /= 2;
    const ULONG n4 = n2 / 4;
    const ULONG step = n / n2;
    for (ULONG j = 0; j < n4; ++j) {
      // One table serves every stage by stepping through it: for n = 64 and n2 = 32, j = 3 uses
      // entry 6, and 6/64 of a turn is 3/32.
      const float* r = rotation + 4 * (j * step);
      const float cc1 = r[0], ss1 = r[1], cc3 = r[2], ss3 = r[3];
      ULONG is = j;
      ULONG id = 2 * n2;
      do {
        // is and id walk the blocks of length n2 that earlier stages left. For n = 64 and n2 = 16
        // the starts are 0 and 32 on the first round and 48 on the second.
        for (ULONG i0 = is; i0 + 3 * n4 < n; i0 += id) {
          const ULONG i1 = i0 + n4, i2 = i1 + n4, i3 = i2 + n4;
          float r1 = x[i0] - x[i2];
          x[i0] += x[i2];
          float r2 = x[i1] - x[i3];
          x[i1] += x[i3];
          const float s1 = y[i0] - y[i2];
          y[i0] += y[i2];
          float s2 = y[i1] - y[i3];
          y[i1] += y[i3];
          const float s3 = r1 - s2;
          r1 += s2;
          s2 = r2 - s1;
          r2 += s1;
          x[i2] = r1 * cc1 - s2 * ss1;
          y[i2] = -s2 * cc1 - r1 * ss1;
          x[i3] = s3 * cc3 + r2 * ss3;
          y[i3] = r2 * cc3 - s3 * ss3;
        }
        is = 2 * id - n2 + j;
        id *= 4;
      } while (is < n - 1);
    }
  }
  // The same walk over the pairs of length 2: for n = 8 they start at 0, 4 and 6, and elements 2
  // and 3 are already finished.
  ULONG is = 0;
  ULONG id = 4;
  do {
    for (ULONG i0 = is; i0 + 1 < n; i0 += id) {
      const ULONG i1 = i0 + 1;
      const float xr = x[i0];
      x[i0] = xr + x[i1];
      x[i1] = xr - x[i1];
      const float yr = y[i0];
      y[i0] = yr + y[i1];
      y[i1] = yr - y[i1];
    }
    is = 2 * id - 2;
    id *= 4;
  } while (is < n - 1);
  const USHORT* reverse = m_Fft[log2Size].Reverse;
  for (ULONG i = 0; i < n; ++i) {
    const ULONG j = reverse[i];
    // The test swaps each pair once; swapping from both sides would undo it.
    if (j > i) MicArraySwapBins(x, y, i, j);
  }
}

BOOLEAN CSpectralNoiseSuppressor::ForwardFft(float* real, float* imaginary, ULONG size) {
  const LONG log2Size = Log2Of(size);
  if (log2Size < 0 || !Tables(static_cast<ULONG>(log2Size))) return FALSE;
  // The input is taken as real, so whatever the caller left in the imaginary part is discarded.
  std::memset(imaginary, 0, size * sizeof(float));
  Transform(real, imaginary, static_cast<ULONG>(log2Size));
  return TRUE;
}

BOOLEAN CSpectralNoiseSuppressor::InverseFft(float* real, float* imaginary, ULONG size) {
  const LONG log2Size = Log2Of(size);
  if (log2Size < 0 || !Tables(static_cast<ULONG>(log2Size))) return FALSE;
  // The forward transform of the swapped parts is the conjugated inverse.
  Transform(imaginary, real, static_cast<ULONG>(log2Size));
  // With this factor a forward and an inverse transform together give back the original values,
  // apart from rounding.
  const float scale = 1.0f / size;
  for (ULONG i = 0; i < size; ++i) {
    real[i] *= scale;
    imaginary[i] *= scale;
  }
  return TRUE;
}
