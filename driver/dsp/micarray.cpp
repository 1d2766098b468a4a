/*
 * Cleans a two-microphone stream block by block: the stereo frames are split, brought to the
 * internal rate, turned into two beams, cancelled hop by hop in subbands, noise-suppressed, raised
 * again and written to both channels. Configure allocates all buffers and must succeed before
 * Process does more than copy. The delay lines, beam histories, running sums, smoothed magnitudes
 * and overlap accumulator carry over between calls, so blocks must arrive in stream order. The
 * three work buffers are reused in place from stage to stage.
 */
#include "micarray.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double kArrayPi = 3.14159265358979323846;
// A weight this small or smaller is set to zero, which also keeps CancelSubbands from dividing by
// a magnitude of zero.
constexpr float kArrayMinimumWeight = 0.000001f;

template <class T>
VOID ArrayRelease(T*& p) {
  if (p) ExFreePool(p);
  p = nullptr;
}

// The limits are tested before the cast because converting an out-of-range float to SHORT is
// undefined. The cast truncates toward zero: 12.9 gives 12, −12.9 gives −12.
SHORT ArraySaturate(float x) {
  if (x >= 32767.0f) return 32767;
  if (x <= -32768.0f) return -32768;
  return static_cast<SHORT>(x);
}

// Beams are kept symmetric: −32768 never appears.
SHORT ArrayBeamSample(float x) {
  if (x >= 32767.0f) return 32767;
  if (x <= -32767.0f) return -32767;
  return static_cast<SHORT>(x);
}

// h[n] = c·sinc(fc·(n − 63.5))·Hamming(n/127), the taps summing to 1.
VOID ArrayPrototype(float* h, ULONG length, double fc) {
  // `length` must be at least 2, for the division by length − 1, and at most kPrototypeLength, the
  // size of `taps`. With 128 taps the centre 63.5 lies between two of them, so x is never 0; the
  // test serves odd lengths.
  double sum = 0;
  double taps[CArrayMicProcessor::kPrototypeLength];
  for (ULONG n = 0; n < length; ++n) {
    const double x = fc * (n - (length - 1) / 2.0);
    const double sinc = x == 0 ? 1.0 : std::sin(kArrayPi * x) / (kArrayPi * x);
    taps[n] = sinc * (0.54 - 0.46 * std::cos(2 * kArrayPi * n / (length - 1)));
    sum += taps[n];
  }
  for (ULONG n = 0; n < length; ++n) h[n] = static_cast<float>(taps[n] / sum);
}

}  // namespace

// --- CFractionalDelay ----------------------------------------------------------------------

BOOLEAN CFractionalDelay::Setup(float fraction) {
  Free();
  m_Fraction = fraction;
  // 10 + max(10, 0) = 20 samples are carried from block to block, as many as the 21-tap filter
  // needs besides the current one.
  m_History = m_UpperHalf + (m_LowerHalf > m_IntegerDelay ? m_LowerHalf : m_IntegerDelay);
  m_pAligned = MicArrayAllocate<float>(m_Capacity);
  m_pInterpolated = MicArrayAllocate<float>(m_Capacity);
  m_pBuffer = MicArrayAllocate<float>(m_History + m_Capacity);
  if (!m_pAligned || !m_pInterpolated || !m_pBuffer) {
    Free();
    return FALSE;
  }
  const LONG half = static_cast<LONG>(m_Order / 2);
  // Lagrange weights for the nodes −10..10: each is the product of (fraction − j) / (i − j) over
  // the other nodes. A fraction of 0 would give 1 at the centre, m_Coef[10], and 0 elsewhere.
  for (LONG i = -half; i <= half; ++i) {
    double w = 1;
    for (LONG j = -half; j <= half; ++j) {
      if (j != i) w *= (fraction - j) / static_cast<double>(i - j);
    }
    m_Coef[i + half] = static_cast<float>(w);
  }
  return TRUE;
}

VOID CFractionalDelay::Free() {
  ArrayRelease(m_pAligned);
  ArrayRelease(m_pInterpolated);
  ArrayRelease(m_pBuffer);
  m_Length = 0;
}

VOID CFractionalDelay::Clear() {
  if (!m_pBuffer) return;
  std::memset(m_pBuffer, 0, (m_History + m_Capacity) * sizeof(float));
  std::memset(m_pAligned, 0, m_Capacity * sizeof(float));
  std::memset(m_pInterpolated, 0, m_Capacity * sizeof(float));
  m_Length = 0;
}

VOID CFractionalDelay::Run(const SHORT* input, ULONG count) {
  if (!m_pBuffer) return;
  if (count > m_Capacity) count = m_Capacity;
  // Moves the last m_History samples of the previous run to the front. After a run of 100 samples,
  // entries 100..119 become 0..19; after a run shorter than 20 the ranges overlap, hence memmove.
  std::memmove(m_pBuffer, m_pBuffer + m_Length, m_History * sizeof(float));
  float* block = m_pBuffer + m_History;
  for (ULONG i = 0; i < count; ++i) block[i] = input[i];
  // 20 − 0 − 10 = 10: output i reads entry i + 10 while its own input sits at i + 20, a delay of
  // 10 samples that matches the interpolator's centre tap.
  const ULONG alignedAt = m_History - m_IntegerDelay - m_UpperHalf;
  for (ULONG i = 0; i < count; ++i) {
    m_pAligned[i] = m_pBuffer[i + alignedAt];
    float sum = 0;
    for (ULONG k = 0; k <= m_Order; ++k) sum += m_Coef[k] * m_pBuffer[i + k];
    m_pInterpolated[i] = sum;
  }
  m_Length = count;
}

// --- CFrameHistory -------------------------------------------------------------------------

BOOLEAN CFrameHistory::Setup(ULONG count, ULONG length) {
  Free();
  m_pStorage = MicArrayAllocate<float>(count * length);
  if (!m_pStorage) return FALSE;
  // Set only once the storage exists. Oldest and Advance take a remainder by m_Count, so they need
  // a successful Setup first.
  m_Count = count;
  m_Length = length;
  m_Position = 0;
  return TRUE;
}

VOID CFrameHistory::Free() {
  ArrayRelease(m_pStorage);
  m_Count = m_Length = m_Position = 0;
}

VOID CFrameHistory::Clear() {
  if (m_pStorage) std::memset(m_pStorage, 0, m_Count * m_Length * sizeof(float));
  m_Position = 0;
}

// --- CArrayMicProcessor --------------------------------------------------------------------

LONG CArrayMicProcessor::Configure(ULONG maximumBlock, ULONG arrayType) {
  ULONG rate, hop, subbands;
  double analysisFc, synthesisFc;
  if (arrayType == 2) {
    rate = 16000, hop = 4, subbands = 16, analysisFc = 1.0 / 12, synthesisFc = 1.0 / 16;
  } else if (arrayType == 4) {
    rate = 8000, hop = 8, subbands = 8, analysisFc = 1.0 / 6, synthesisFc = 1.0 / 8;
  } else {
    return 0;
  }
  // Both argument checks stand before Destroy, so a refused value leaves a working configuration
  // running.
  if (maximumBlock == 0 || maximumBlock > kMaximumBlock) return 0;
  Destroy();
  m_Hop = hop;
  m_Fraction = 0.5f;
  if (!m_Suppressor.Setup(rate) || !Allocate(maximumBlock, subbands) ||
      !m_Rate.Setup(arrayType, maximumBlock) || !m_Delay[0].Setup(m_Fraction) || !m_Delay[1].Setup(m_Fraction)) {
    Destroy();
    return 0;
  }
  ArrayPrototype(m_pAnalysis, kPrototypeLength, analysisFc);
  ArrayPrototype(m_pSynthesis, kPrototypeLength, synthesisFc);
  for (ULONG k = 0; k < m_M / 2; ++k) {
    m_pCos[k] = static_cast<float>(std::cos(-2 * kArrayPi * k / m_M));
    m_pSin[k] = static_cast<float>(std::sin(-2 * kArrayPi * k / m_M));
  }
  m_Delay[0].Clear();
  m_Delay[1].Clear();
  for (CFrameHistory& h : m_Frames) h.Clear();
  // The sums must equal the total of the stored frames. CancelSubbands only adds the new frame and
  // subtracts the old, so a leftover here would never leave; clear both together.
  std::memset(m_Sum, 0, sizeof(m_Sum));
  m_Suppressor.Reset();
  m_bConfigured = TRUE;
  return 1;
}

BOOLEAN CArrayMicProcessor::Allocate(ULONG maximumBlock, ULONG subbands) {
  m_M = subbands;
  m_HistoryLength = kHistoryFrames;
  m_Smoothing = 0.38f;
  m_OverSubtraction = 0.5f;
  // Both prototypes are a whole number of subband vectors long.
  m_AnalysisLength = m_SynthesisLength = (kPrototypeLength + m_M - 1) / m_M * m_M;
  // (128 + 15) / 16 * 16 and (128 + 7) / 8 * 8 are both 128, so each buffer holds exactly the taps
  // ArrayPrototype writes.
  m_pAnalysis = MicArrayAllocate<float>(m_AnalysisLength);
  m_pSynthesis = MicArrayAllocate<float>(m_SynthesisLength);
  m_pBeamHistory[0] = MicArrayAllocate<float>(m_AnalysisLength);
  m_pBeamHistory[1] = MicArrayAllocate<float>(m_AnalysisLength);
  BOOLEAN ok = m_pAnalysis && m_pSynthesis && m_pBeamHistory[0] && m_pBeamHistory[1];
  // The allocation stands left of `&& ok` so that it runs even after an earlier failure; the other
  // way round, short-circuiting would skip it.
  for (float*& v : m_pSubband) ok = (v = MicArrayAllocate<float>(m_M)) && ok;
  m_pAccumulator = MicArrayAllocate<float>(m_SynthesisLength);
  m_pSmoothed = MicArrayAllocate<float>(m_M);
  m_pCos = MicArrayAllocate<float>(m_M);
  m_pSin = m_pCos ? m_pCos + m_M / 2 : nullptr;
  m_TwiddleSize = m_M;
  ok = ok && m_pAccumulator && m_pSmoothed && m_pCos;
  for (CFrameHistory& h : m_Frames) ok = h.Setup(m_HistoryLength, m_M) && ok;
  m_MaximumBlock = maximumBlock;
  // RateDown can hand out up to one decimation block more than it took.
  for (SHORT*& w : m_pWork) ok = (w = MicArrayAllocate<SHORT>(maximumBlock + CArrayRateConverter::kBlock)) && ok;
  return ok;
}

VOID CArrayMicProcessor::Destroy() {
  m_bConfigured = FALSE;
  m_Delay[0].Free();
  m_Delay[1].Free();
  m_Suppressor.Free();
  ArrayRelease(m_pAnalysis);
  ArrayRelease(m_pSynthesis);
  ArrayRelease(m_pBeamHistory[0]);
  ArrayRelease(m_pBeamHistory[1]);
  for (float*& v : m_pSubband) ArrayRelease(v);
  ArrayRelease(m_pAccumulator);
  ArrayRelease(m_pSmoothed);
  ArrayRelease(m_pCos);
  // Only cleared, not released: it points into the middle of the m_pCos block freed just above.
  m_pSin = nullptr;
  m_TwiddleSize = 0;
  for (CFrameHistory& h : m_Frames) h.Free();
  m_Rate.Free();
  for (SHORT*& w : m_pWork) ArrayRelease(w);
  m_MaximumBlock = 0;
  m_M = 0;
}

LONG CArrayMicProcessor::Process(const SHORT* input, ULONG frames, SHORT* output) {
  if (!m_bConfigured) {
    if (output != input) std::memmove(output, input, static_cast<SIZE_T>(frames) * 2 * sizeof(SHORT));
    return 1;
  }
  // With a maximum block of 480, a call of 1000 frames runs as 480, 480 and 40. Offsets are
  // doubled because samples are interleaved. `output` may be `input` since ProcessBlock copies a
  // piece out before writing it.
  for (ULONG done = 0; done < frames;) {
    const ULONG piece = frames - done < m_MaximumBlock ? frames - done : m_MaximumBlock;
    ProcessBlock(input + 2 * done, piece, output + 2 * done);
    done += piece;
  }
  return 0;
}

VOID CArrayMicProcessor::ProcessBlock(const SHORT* input, ULONG frames, SHORT* output) {
  SHORT* left = m_pWork[0];
  SHORT* right = m_pWork[1];
  SHORT* result = m_pWork[2];
  for (ULONG i = 0; i < frames; ++i) {
    left[i] = input[2 * i];
    right[i] = input[2 * i + 1];
  }
  const ULONG low = m_Rate.RateDown(left, right, frames, left, right);
  FormBeams(left, right, low);
  // Takes whole hops only: 64 low-rate samples with a hop of 4 make 16 calls. The order matters,
  // as each call shifts the shared histories by one hop.
  for (ULONG h = 0; h + m_Hop <= low; h += m_Hop) CancelHop(left + h, right + h, result + h);
  m_Suppressor.SuppressBlock(result, static_cast<LONG>(low), m_OverSubtraction, result);
  m_Rate.RateUp(result, left);
  for (ULONG i = 0; i < frames; ++i) output[2 * i] = output[2 * i + 1] = left[i];
}

VOID CArrayMicProcessor::FormBeams(SHORT* left, SHORT* right, ULONG count) {
  for (ULONG done = 0; done < count;) {
    const ULONG chunk = count - done < m_DelayCapacity ? count - done : m_DelayCapacity;
    m_Delay[0].Run(left + done, chunk);
    m_Delay[1].Run(right + done, chunk);
    const float* leftAligned = m_Delay[0].Aligned();
    const float* leftShifted = m_Delay[0].Interpolated();
    const float* rightAligned = m_Delay[1].Aligned();
    const float* rightShifted = m_Delay[1].Interpolated();
    for (ULONG i = 0; i < chunk; ++i) {
      // The left beam subtracts the right signal delayed 9.5 samples from the left delayed 10, so
      // sound reaching the right microphone half a sample after the left cancels out; the right
      // beam mirrors this. Half a sample is 31.25 µs at 16000 Hz. Both read the delay lines'
      // buffers, so overwriting `left` does not disturb `right`.
      left[done + i] = ArrayBeamSample(leftAligned[i] - rightShifted[i]);
      right[done + i] = ArrayBeamSample(rightAligned[i] - leftShifted[i]);
    }
    done += chunk;
  }
}

VOID CArrayMicProcessor::CancelHop(const SHORT* leftBeam, const SHORT* rightBeam, SHORT* result) {
  const SHORT* beams[2] = {leftBeam, rightBeam};
  for (ULONG b = 0; b < 2; ++b) {
    float* history = m_pBeamHistory[b];
    std::memmove(history + m_Hop, history, (m_AnalysisLength - m_Hop) * sizeof(float));
    // Stores the hop newest first: with a hop of 4, beam samples 0..3 land in entries 3..0.
    for (ULONG j = 0; j < m_Hop; ++j) history[m_Hop - 1 - j] = beams[b][j];
  }
  CancelSubbands();
  // The synthesis taps sum to 1 and are overlapped every m_Hop samples, so they average 1 / m_Hop
  // per output sample; the factor restores the level.
  for (ULONG j = 0; j < m_Hop; ++j) result[j] = ArraySaturate(m_pAccumulator[j] * m_Hop);
}

VOID CArrayMicProcessor::CancelSubbands() {
  float* lre = m_pSubband[0];
  float* lim = m_pSubband[1];
  float* rre = m_pSubband[2];
  float* rim = m_pSubband[3];
  float* yre = m_pSubband[4];
  float* yim = m_pSubband[5];
  for (ULONG b = 0; b < 2; ++b) {
    float* re = m_pSubband[2 * b];
    float* im = m_pSubband[2 * b + 1];
    const float* x = m_pBeamHistory[b];
    for (ULONG i = 0; i < m_M; ++i) {
      float sum = 0;
      // Folds the windowed history into m_M sums, so that one short transform yields all subbands.
      // With 16 subbands, entry 0 sums the products at 0, 16, ... 112.
      for (ULONG n = i; n < m_AnalysisLength; n += m_M) sum += x[n] * m_pAnalysis[n];
      re[i] = sum;
      im[i] = 0;
    }
    FftRadix2(re, im);
  }
  float* oldest[3] = {m_Frames[0].Oldest(), m_Frames[1].Oldest(), m_Frames[2].Oldest()};
  for (ULONG i = 0; i < m_M; ++i) {
    const float frame[3] = {lre[i] * lre[i] + lim[i] * lim[i], rre[i] * lre[i] + rim[i] * lim[i],
                            rim[i] * lre[i] - rre[i] * lim[i]};
    for (ULONG h = 0; h < 3; ++h) {
      // Replaces the frame of 40 hops ago with the new one, in the sum and in the slot. The window
      // spans 10 ms for type 2 (40 hops of 4 at 16000 Hz) and 40 ms for type 4.
      m_Sum[h][i] += static_cast<double>(frame[h]) - oldest[h][i];
      oldest[h][i] = frame[h];
    }
    // Least-squares weight predicting the right beam from the left: cross-power over left power.
    // The added 1 keeps the division defined in silence, where the weight becomes 0.
    float wre = static_cast<float>(m_Sum[1][i] / (m_Sum[0][i] + 1));
    float wim = static_cast<float>(m_Sum[2][i] / (m_Sum[0][i] + 1));
    float g = sqrtf(wre * wre + wim * wim);
    // Caps the magnitude at 1 and keeps the phase: (3, 4) has magnitude 5 and becomes (0.6, 0.8).
    if (g > 1) {
      wre /= g;
      wim /= g;
      g = 1;
    }
    float& s = m_pSmoothed[i];
    // Rises at once and falls gradually: from 1 with g = 0.5, s becomes 0.62 · 1 + 0.38 · 0.5 =
    // 0.81. The weight below takes its phase from this hop and its magnitude from s, which stays
    // within 1 because g does.
    s = s < g ? g : (1 - m_Smoothing) * s + m_Smoothing * g;
    if (g <= kArrayMinimumWeight || !m_bCancel) {
      wre = wim = 0;
    } else {
      wre *= s / g;
      wim *= s / g;
    }
    m_LastWeight[i] = sqrtf(wre * wre + wim * wim);
    yre[i] = rre[i] - (wre * lre[i] - wim * lim[i]);
    yim[i] = rim[i] - (wre * lim[i] + wim * lre[i]);
  }
  // Advanced only after all subbands are done, because the `oldest` pointers refer to the slot
  // just filled.
  for (CFrameHistory& h : m_Frames) h.Advance();
  // The history runs newest first, so the synthesis takes the same forward
  // transform as the analysis: each polyphase component then lands where
  // its samples' delays add up to a constant.
  std::memmove(m_pAccumulator, m_pAccumulator + m_Hop, (m_SynthesisLength - m_Hop) * sizeof(float));
  std::memset(m_pAccumulator + m_SynthesisLength - m_Hop, 0, m_Hop * sizeof(float));
  FftRadix2(yre, yim);
  // Repeats the m_M transform outputs under the whole synthesis window and adds them to the
  // earlier hops' tails. Real input makes subbands i and M − i conjugates, so the result is real
  // but for rounding and yim is not needed.
  for (ULONG n = 0; n < m_SynthesisLength; ++n) m_pAccumulator[n] += yre[n % m_M] * m_pSynthesis[n];
}

// In-place, unscaled forward transform; m_M must be a power of two, as both configurations' 16 and
// 8 are.
VOID CArrayMicProcessor::FftRadix2(float* re, float* im) {
  const ULONG m = m_M;
  ULONG bits = 0;
  while ((1u << bits) < m) ++bits;
  for (ULONG i = 0; i < m; ++i) {
    ULONG r = 0;
    for (ULONG b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
    // Swapping only when r > i exchanges each pair once: for 16 points, 1 and 8 swap at i = 1 and
    // are left alone at i = 8.
    if (r > i) MicArraySwapBins(re, im, i, r);
  }
  for (ULONG length = 2; length <= m; length *= 2) {
    const ULONG half = length / 2;
    // Lets every stage share the full-size table: at length 4 of 16 the step is 4, giving entries
    // 0 and 4, the angles 0 and −π/2.
    const ULONG step = m / length;
    for (ULONG start = 0; start < m; start += length) {
      for (ULONG j = 0; j < half; ++j) {
        const float c = m_pCos[j * step];
        const float s = m_pSin[j * step];
        const ULONG a = start + j;
        const ULONG b = a + half;
        const float tre = re[b] * c - im[b] * s;
        const float tim = re[b] * s + im[b] * c;
        // Entry b is written first because it needs the old value of entry a.
        re[b] = re[a] - tre;
        im[b] = im[a] - tim;
        re[a] += tre;
        im[a] += tim;
      }
    }
  }
}
