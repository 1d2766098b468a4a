/*
 * Removes the loudspeaker signal from the microphone with an adaptive filter running at 16 kHz
 * inside a 48 kHz stream. Create allocates each buffer at its largest size, Configure then sets
 * lengths and state within them, and until both have succeeded Process passes the audio through.
 * Process cuts the input into pieces, and each piece is decimated by three, high-passed, handled
 * sample by sample and interpolated back. For each sample the echo estimate is subtracted first,
 * then the coherences, far-end activity and powers are refreshed, and these decide whether and how
 * fast the weights move. The remaining error is attenuated before it leaves. Filter histories, the
 * resampling phase and the delay lines carry over from block to block, so one object serves one
 * continuous stream.
 */
#include "echocanceller.h"

#include <cstring>

namespace {

constexpr float kPreEmphasis = 0.95f;
constexpr float kInverse32768 = 1.0f / 32768.0f;
constexpr float kPowerStart = 3.0f / 32768.0f;
// Keeps the divisor m_P above zero when the tracked powers have decayed to nothing.
constexpr float kNormaliserFloor = 0.0000029802322f;  // 25 * 2^-23
// These follow from the largest parameters Configure accepts: (100 + 2 * 50) * 2 = 400 lag steps
// plus a window of 256 * 2 = 512 gives 912 reference slots, and lag zero makes the 401st lag.
// Widening a range there means raising these too.
constexpr LONG kRefLineCapacity = 912, kCorrelationLineCapacity = 512, kMaxLags = 401;
constexpr ULONG kBlock48 = CEchoCanceller::kMaxFrames + 2;
// One block yields at most (1024 + 2 - 0) / 3 = 342 samples at 16 kHz.
constexpr ULONG kBlock16 = 343;
// Must be at least kHighPassTaps - 1 = 200, the furthest FirBlock looks back.
constexpr ULONG kHpHistory = 256;

float Absolute(float x) { return x < 0 ? -x : x; }

float* AllocateFloats(ULONG count) {
  float* buffer = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPool, count * sizeof(float), kAecBufferTag));
  if (buffer) std::memset(buffer, 0, count * sizeof(float));
  return buffer;
}

VOID FreeBuffer(PVOID pointer) {
  if (pointer) ExFreePool(pointer);
}

template <class T>
VOID FreeAndClear(T*& pointer) {
  FreeBuffer(pointer);
  pointer = nullptr;
}

// A value inside [low, high]; NaN is outside.
BOOLEAN InRange(float x, float low, float high) { return x >= low && x <= high; }

LONG ToSample(float x, BOOLEAN wide) {
  if (!wide) return SaturateToShort(x);
  // 2147483520 is the largest float below 2^31; from the next one up the cast to LONG would
  // overflow. NaN fails both range tests and so reaches the x != x check.
  if (x >= 2147483520.0f) return 0x7FFFFFFF;
  if (x <= -2147483648.0f) return static_cast<LONG>(0x80000000u);
  if (x != x) return 0;
  return static_cast<LONG>(x);
}

// Visits the filter's taps with the history samples they weigh: w[N-1]
// with the oldest down to w[0] with the newest, the ring read as its two
// contiguous pieces.
template <class Visit>
VOID ForEachTap(const CAecDelayLine& history, float* weights, LONG taps, Visit visit) {
  // Needs history.Length() == taps and must run between Push and Advance. At that moment the read
  // cursor stands on the oldest sample and the newest is the last one visited, so w[0] meets the
  // newest.
  LONG first = 0;
  const float* piece = history.FirstPiece(&first);
  float* w = weights + taps - 1;
  for (LONG k = 0; k < first; ++k) visit(*w--, piece[k]);
  const float* start = history.Start();
  for (LONG k = 0; k < taps - first; ++k) visit(*w--, start[k]);
}

}  // namespace

// The 201-tap linear-phase high-pass at 16 kHz is in echohighpass.cpp,
// designed by gen/scripts/echo_highpass_taps.py: it keeps hum and handling
// noise out of the adaptation.

// --- CAecDelayLine ------------------------------------------------------------------------

LONG CAecDelayLine::Init(LONG capacity) {
  // The lengths and counters are SHORT, hence the upper limit of 0x7FFF.
  if (capacity <= 0 || capacity > 0x7FFF) return -1;
  Free();
  m_pBuffer = AllocateFloats(static_cast<ULONG>(capacity));
  if (!m_pBuffer) return -1;
  m_Capacity = static_cast<SHORT>(capacity);
  return Resize(capacity);
}

// Reuses the buffer from Init, so it can shorten or restore the line without allocating. The
// contents are lost: the line reads as zeros afterwards.
LONG CAecDelayLine::Resize(LONG length) {
  if (!m_pBuffer || length <= 0 || length > m_Capacity) return -1;
  m_Length = static_cast<SHORT>(length);
  std::memset(m_pBuffer, 0, static_cast<size_t>(length) * sizeof(float));
  m_pRead = m_pBuffer;
  m_ReadRemaining = m_Length;
  // The write cursor starts on the last slot, the newest place as seen from the read cursor. With
  // length 4, the first Push fills slot 3 and wraps to slot 0; Advance then moves the oldest to
  // slot 1, which makes slot 0 the newest place for the next Push. Each Push therefore needs
  // exactly one Advance after the reads.
  m_pWrite = m_pBuffer + length - 1;
  m_WriteRemaining = 1;
  return 0;
}

VOID CAecDelayLine::Push(float sample) {
  *m_pWrite++ = sample;
  if (--m_WriteRemaining == 0) {
    m_pWrite = m_pBuffer;
    m_WriteRemaining = m_Length;
  }
}

VOID CAecDelayLine::Advance() {
  ++m_pRead;
  if (--m_ReadRemaining == 0) {
    m_pRead = m_pBuffer;
    m_ReadRemaining = m_Length;
  }
}

VOID CAecDelayLine::Free() {
  FreeAndClear(m_pBuffer);
  m_pRead = m_pWrite = nullptr;
  m_Length = m_Capacity = m_ReadRemaining = m_WriteRemaining = 0;
}

// --- Life -----------------------------------------------------------------------------------

LONG CEchoCanceller::Create(ULONG) {
  m_pRef48 = AllocateFloats(kBlock48);
  m_pMic48 = AllocateFloats(kBlock48);
  m_pRef16 = AllocateFloats(kBlock16 + kMaxReferenceDelay);
  m_pMic16 = AllocateFloats(kBlock16);
  m_pResult16 = AllocateFloats(kBlock16);
  m_pDecRef = AllocateFloats(kBlock16 + kMaxReferenceDelay);
  m_pDecMic = AllocateFloats(kBlock16);
  m_pRefHpHistory = AllocateFloats(kHpHistory);
  m_pMicHpHistory = AllocateFloats(kHpHistory);
  m_pWeights = AllocateFloats(kMaxTaps);
  m_pNearFar = static_cast<LagPair*>(static_cast<PVOID>(AllocateFloats(2 * kMaxLags)));
  m_pErrorFar = static_cast<LagPair*>(static_cast<PVOID>(AllocateFloats(2 * kMaxLags)));
  // On failure the buffers already obtained stay in their members, and Destroy frees them.
  if (!m_pRef48 || !m_pMic48 || !m_pRef16 || !m_pMic16 || !m_pResult16 || !m_pDecRef || !m_pDecMic ||
      !m_pRefHpHistory || !m_pMicHpHistory || !m_pWeights || !m_pNearFar || !m_pErrorFar) {
    return -1;
  }
  if (m_History.Init(kMaxTaps) || m_RefLine.Init(kRefLineCapacity) || m_MicLine.Init(kCorrelationLineCapacity) ||
      m_ErrLine.Init(kCorrelationLineCapacity)) {
    return -1;
  }
  return 0;
}

VOID CEchoCanceller::Destroy() {
  for (float** buffer : {&m_pRef48, &m_pMic48, &m_pRef16, &m_pMic16, &m_pResult16, &m_pDecRef, &m_pDecMic,
                         &m_pRefHpHistory, &m_pMicHpHistory, &m_pWeights}) {
    FreeAndClear(*buffer);
  }
  FreeAndClear(m_pNearFar);
  FreeAndClear(m_pErrorFar);
  m_History.Free();
  m_RefLine.Free();
  m_MicLine.Free();
  m_ErrLine.Free();
  // A zero tap count is what makes Process pass frames through, so the freed buffers are not
  // touched.
  m_N = 0;
}

VOID CEchoCanceller::SetBandPassCoefficients() {
  static const float kCoefficients[11] = {-0.88430506f, 1.76612556f, 1.0f, -1.31438541f, 1.0f,       -0.95528173f,
                                          1.93873048f,  0.0603293441f, 1.0f, -1.99734092f, 1.0f};
  std::memcpy(m_BandPass, kCoefficients, sizeof(m_BandPass));
}

LONG CEchoCanceller::Configure(ULONG rate, const AecParameters& p, ULONG options, ULONG) {
  // InRange lets zero through, so the tail and the window get a separate test above zero. Every
  // check comes before the first assignment, which is what leaves a running configuration intact
  // on refusal.
  if (!InRange(p.Reserved, 0, 50) || !InRange(p.DelayAllowance, 0, 50) || !InRange(p.EchoTail, 0, 256) ||
      !(p.EchoTail > 0) || !InRange(p.SearchAllowance, 0, 100) || !InRange(p.CorrelationWindow, 0, 256) ||
      !(p.CorrelationWindow > 0)) {
    return -2;
  }
  // With a tail of 32 ms and an allowance of 5 ms this is (32 + 10) * 16 = 672 taps. The largest
  // accepted values would ask for 5696, hence the clamp.
  LONG taps = static_cast<LONG>((p.EchoTail + 2 * p.DelayAllowance) * float(kInternalRate) / 1000.0f);
  if (taps > kMaxTaps) taps = kMaxTaps;
  // The coherence lines run at 16000 / 8 = 2000 samples a second, so two per millisecond. A search
  // of 2.5 ms with an allowance of 5 ms gives 25 steps, and a 64 ms window gives 128.
  const LONG lags0 = static_cast<LONG>((p.SearchAllowance + 2 * p.DelayAllowance) * 2);
  const LONG window = static_cast<LONG>(p.CorrelationWindow * 2);
  // A window shorter than one correlation sample would leave the
  // coherence lines without a slot.
  if (taps <= 0 || window <= 0 || !m_pWeights) return -2;

  m_Rate = rate;
  // Phase 2 marks both carried slots at the front of the 48 kHz buffers as finished output, so
  // decimation starts at the first new frame.
  m_Phase = 2;
  m_CorrelationPeriod = 8;
  SetBandPassCoefficients();
  m_FarPeak = 0;
  m_FarFast = m_FarFloor = 0.1f;
  m_InitialConvergence = 1;
  m_InitialCounter = m_UpdateCounter = m_PeriodCounter = m_CheckCounter = 0;
  m_Pf = m_Pm = m_Pe = m_P = kPowerStart;

  m_N = static_cast<SHORT>(taps);
  m_Mu0 = 0.58f / float(m_N);
  m_History.Resize(m_N);
  m_U0 = static_cast<SHORT>(lags0);
  m_V = static_cast<SHORT>(window);
  // The reference line is longer than the other two by the lag range, so that the oldest
  // microphone sample in the window still finds its most delayed partner.
  m_RefLine.Resize(m_U0 + m_V);
  m_MicLine.Resize(m_V);
  m_ErrLine.Resize(m_V);
  m_U = static_cast<SHORT>(m_U0 + 1);
  std::memset(m_pNearFar, 0, sizeof(LagPair) * static_cast<size_t>(m_U));
  std::memset(m_pErrorFar, 0, sizeof(LagPair) * static_cast<size_t>(m_U));

  // m_Gamma starts at zero, so with m_ScaleGamma set the output starts silent and rises as
  // UpdateCorrelations feeds it.
  m_RhoNf = m_RhoEf = m_MicErrSum = m_MicErrMagnitude = m_Gamma = 0;
  m_RefPreState = m_MicPreState = m_DeState = 0;
  m_E = 0;

  // For example 0x0400000F turns on the four switches, leaves both power gates off, gives a gain
  // of 1.0 and sets the limiter threshold to 0x0400, which is 1024 / 32768 = 0.03125 of full
  // scale. The gain field reaches 1 + 63 * 0.125 = 8.875.
  m_APosteriori = options & 1;
  m_ScaleRhoEf = (options >> 1) & 1;
  m_ScaleGamma = (options >> 2) & 1;
  m_Limiter = (options >> 3) & 1;
  m_PePfMode = (options >> 4) & 3;
  m_PePmMode = (options >> 6) & 3;
  m_OutputGain = 1.0f + float((options >> 8) & 0x3F) * 0.125f;
  if (m_Limiter) m_LimiterThreshold = static_cast<SHORT>(options >> 16);
  m_FarLevel = 0.0001f;
  return 0;
}

// --- Blocks ---------------------------------------------------------------------------------

LONG CEchoCanceller::Process(const VOID* input, VOID* output, ULONG frames, ULONG format, LONG referenceDelay,
                             float) {
  // Not created or never configured, or a rate the processing does not
  // serve: the frames pass as they are.
  if (!input || !output || m_N == 0 || m_Rate != kStreamRate) {
    if (input && output && input != output) {
      std::memmove(output, input, frames * (format == kFormat16BitStereo ? 4 : 8));
    }
    return 0;
  }
  // The word comes from the control panel: only as much earlier reference
  // as the buffers keep.
  if (referenceDelay < 0) referenceDelay = 0;
  if (referenceDelay > kMaxReferenceDelay) referenceDelay = kMaxReferenceDelay;
  const BOOLEAN wide = format != kFormat16BitStereo;
  const ULONG frameBytes = wide ? 8 : 4;
  const UCHAR* from = static_cast<const UCHAR*>(input);
  UCHAR* to = static_cast<UCHAR*>(output);
  // Longer blocks than the buffers hold go through in pieces.
  while (frames) {
    const ULONG piece = frames < kMaxFrames ? frames : kMaxFrames;
    ProcessBlock(from, to, piece, wide, referenceDelay);
    from += piece * frameBytes;
    to += piece * frameBytes;
    frames -= piece;
  }
  return 0;
}

VOID CEchoCanceller::ProcessBlock(const UCHAR* input, UCHAR* output, ULONG frames, BOOLEAN wide,
                                  LONG referenceDelay) {
  for (ULONG i = 0; i < frames; ++i) {
    LONG left, right;
    if (wide) {
      std::memcpy(&left, input + 8 * i, 4);
      std::memcpy(&right, input + 8 * i + 4, 4);
    } else {
      SHORT pair[2];
      std::memcpy(pair, input + 4 * i, 4);
      left = pair[0];
      right = pair[1];
    }
    // New frames go in behind the two carried samples. The tiny offset turns a zero sample into a
    // small non-zero float and is lost in rounding for any other integer.
    m_pRef48[i + 2] = float(left) + 1e-12f;
    m_pMic48[i + 2] = float(right) + 1e-12f;
  }
  // Only whole groups of three are decimated. From phase 2, 1024 frames give 341 groups and phase
  // 1, then 341 and phase 0, then 342 and phase 2 again.
  const LONG m = (static_cast<LONG>(frames) + 2 - m_Phase) / 3;
  float* decRef = m_pDecRef + kMaxReferenceDelay;
  m_RefDown.DecimateFloat(m_pRef48 + m_Phase, decRef, 3 * m);
  m_MicDown.DecimateFloat(m_pMic48 + m_Phase, m_pDecMic, 3 * m);
  // The reference may be taken that many samples late; the earlier
  // samples wait at the front of the decimated buffer.
  FirBlock(decRef - referenceDelay, m_pRef16, m, m_pRefHpHistory);
  FirBlock(m_pDecMic, m_pMic16, m, m_pMicHpHistory);
  // Keeps the latest 800 decimated reference samples in front of the next block, whatever delay is
  // in use now. It has to follow the FirBlock call that reads them.
  std::memmove(m_pDecRef, m_pDecRef + m, kMaxReferenceDelay * sizeof(float));

  for (LONG n = 0; n < m; ++n) m_pResult16[n] = ProcessSample(m_pRef16[n], m_pMic16[n]);

  // The results overwrite the span that was decimated, so m_pRef48 now holds the cancelled signal
  // that leaves on the left channel.
  m_ResultUp.InterpolateFloat(m_pResult16, m_pRef48 + m_Phase, m);
  m_MicUp.InterpolateFloat(m_pMic16, m_pMic48 + m_Phase, m);
  for (ULONG i = 0; i < frames; ++i) {
    const LONG left = ToSample(m_pRef48[i], wide);
    const LONG right = ToSample(m_pMic48[i], wide);
    if (wide) {
      std::memcpy(output + 8 * i, &left, 4);
      std::memcpy(output + 8 * i + 4, &right, 4);
    } else {
      const SHORT pair[2] = {static_cast<SHORT>(left), static_cast<SHORT>(right)};
      std::memcpy(output + 4 * i, pair, 4);
    }
  }
  // The last two slots move to the front. Those below the new phase are finished output still to
  // be sent, and those from it on are raw input waiting for a full group of three.
  for (ULONG k = 0; k < 2; ++k) {
    m_pRef48[k] = m_pRef48[frames + k];
    m_pMic48[k] = m_pMic48[frames + k];
  }
  // Equals 2 minus the remainder of the division by three above, so it stays within 0 to 2.
  m_Phase = m_Phase + 3 * m - static_cast<LONG>(frames);
}

VOID CEchoCanceller::FirBlock(const float* input, float* output, LONG count, float* history) {
  for (LONG i = 0; i < count; ++i) {
    float sum = 0;
    for (LONG j = 0; j < kHighPassTaps; ++j) {
      const LONG at = i - j;
      // Samples before the block come from the end of the history: for i = 0 and j = 200 the index
      // is 256 - 200 = 56.
      sum += kHighPass[j] * (at >= 0 ? input[at] : history[kHpHistory + at]);
    }
    output[i] = sum;
  }
  // A block shorter than the history shifts it and appends; a longer one replaces it with its last
  // 256 samples. A count of zero leaves it unchanged.
  const LONG keep = static_cast<LONG>(kHpHistory) - count;
  if (keep > 0) {
    std::memmove(history, history + count, static_cast<size_t>(keep) * sizeof(float));
    std::memcpy(history + keep, input, static_cast<size_t>(count) * sizeof(float));
  } else {
    std::memcpy(history, input + count - kHpHistory, kHpHistory * sizeof(float));
  }
}

// --- The per-sample loop ---------------------------------------------------------------------

float CEchoCanceller::BandPass(const float c[11], float s[4], float x) {
  // Two second-order sections in series with the gain c[7] between them. In each pair of states
  // the first is the older value, so s[0] must take s[1] before s[1] is overwritten. Each signal
  // needs its own state array, while the coefficients are shared.
  const float v = x + c[0] * s[0] + c[1] * s[1];
  const float w = c[2] * s[0] + c[3] * s[1] + c[4] * v;
  s[0] = s[1];
  s[1] = v;
  const float u = c[7] * w + c[5] * s[2] + c[6] * s[3];
  const float y = c[8] * s[2] + c[9] * s[3] + c[10] * u;
  s[2] = s[3];
  s[3] = u;
  return y;
}

float CEchoCanceller::EstimateEcho() const {
  float sum = 0;
  ForEachTap(m_History, m_pWeights, m_N, [&sum](float& w, float x) { sum += w * x; });
  return sum;
}

// The adaptive filter works on the pre-emphasised signals; the band-passed copies feed just the
// coherence measurement. TrackFarEnd must run before UpdatePowers, which reads m_A, and
// UpdatePowers before UpdateWeights, which divides by m_P.
float CEchoCanceller::ProcessSample(float reference, float microphone) {
  const float rIn = reference * kInverse32768, qIn = microphone * kInverse32768;
  const float r = rIn - kPreEmphasis * m_RefPreState;
  m_RefPreState = rIn;
  const float q = qIn - kPreEmphasis * m_MicPreState;
  m_MicPreState = qIn;
  const float br = BandPass(m_BandPass, m_RefBandState, r);
  const float bq = BandPass(m_BandPass, m_MicBandState, q);
  m_History.Push(r);
  float e = q - EstimateEcho();
  const float be = BandPass(m_BandPass, m_ErrBandState, e);
  if (++m_PeriodCounter >= m_CorrelationPeriod) {
    m_PeriodCounter = 0;
    UpdateCorrelations(br, bq, be);
  }
  TrackFarEnd(r);
  UpdatePowers(r, q, e);
  const BOOLEAN adapt = m_A == 1 && m_E == 1;
  if (adapt) {
    ++m_UpdateCounter;
    UpdateWeights(e);
  }
  // The history may advance once per sample, and not before its last use. When the error is to be
  // recomputed with the new weights, that step is left to the branch below.
  if (!adapt || !m_APosteriori) m_History.Advance();
  if (++m_CheckCounter >= 256) {
    m_CheckCounter = 0;
    if (m_UpdateCounter > 512) CheckDivergence();
    // Falling back to 512 keeps the SHORT counter from overflowing, and more updates must follow
    // before the next divergence check.
    if (m_UpdateCounter > 1024) m_UpdateCounter = 512;
  }
  if (adapt && m_APosteriori) {
    e = q - EstimateEcho();
    m_History.Advance();
  }
  e = ShapeResidual(e, r);
  // Undoes the pre-emphasis: the recursion y = e + 0.95 * previous y is the inverse of x - 0.95 *
  // previous x.
  const float y = e + kPreEmphasis * m_DeState;
  m_DeState = y;
  return y * 32768.0f;
}

VOID CEchoCanceller::UpdateWeights(float e) {
  // The step shrinks with the coherence between error and reference, so adaptation fades out once
  // the error no longer resembles the loudspeaker signal.
  float step = m_Mu0 * m_RhoEf;
  // A negative or NaN power would spoil every weight, so the powers restart and this sample makes
  // no update.
  if (m_P < 0 || m_P != m_P) {
    m_P = m_Pf = m_Pm = m_Pe = kPowerStart;
    step = 0;
  }
  const float g = step * e / m_P;
  if (g == 0) return;
  ForEachTap(m_History, m_pWeights, m_N, [g](float& w, float x) { w += g * x; });
}

VOID CEchoCanceller::UpdatePowers(float r, float q, float e) {
  constexpr float kNew = 1.0f / 128.0f, kOld = 127.0f / 128.0f;
  // The reference and microphone powers hold their values while the far end is quiet, whereas the
  // error power is tracked on each sample.
  if (m_A == 1) {
    m_Pf = r * r * kNew + kOld * m_Pf;
    m_Pm = q * q * kNew + kOld * m_Pm;
  }
  m_Pe = e * e * kNew + kOld * m_Pe;
  if (m_E == 1 && m_A == 1) {
    float factor = 1.0f;
    if (m_InitialConvergence) {
      if (++m_InitialCounter >= 8192) m_InitialConvergence = 0;
    } else {
      // After 8192 adapting samples, about half a second, the error power counts up to 16 times,
      // which slows adaptation. With the microphone at four times the reference power the factor
      // is 16 / 4 = 4. Here m_Pm exceeds m_Pf, so the division is not by zero.
      factor = m_Pm <= m_Pf ? 16.0f : 16.0f * m_Pf / m_Pm;
    }
    m_P = (factor * m_Pe + m_Pf) + kNormaliserFloor;
  }
}

VOID CEchoCanceller::TrackFarEnd(float r) {
  const float a = Absolute(r);
  // The peak and fast levels jump up at once and decay slowly. The floor does the opposite,
  // dropping at once and rising over roughly 0.7 s, so it settles on the background level.
  m_FarPeak = a > m_FarPeak ? a : 0.998f * m_FarPeak + 0.002f * a;
  m_FarFast = a > m_FarFast ? a : 0.9922f * m_FarFast + 0.0078f * a;
  m_FarFloor = m_FarFast < m_FarFloor ? m_FarFast : 0.999908f * m_FarFloor + 0.000092f * m_FarFast;
  // Two thresholds give hysteresis: with a floor of 0.01 activity starts above 0.03 and ends below
  // about 0.024. In between m_A keeps its value.
  if (m_FarPeak > 2.0f * m_FarFloor + 0.01f) {
    m_A = 1;
  } else if (m_FarPeak < 1.414f * m_FarFloor + 0.01f) {
    m_A = 0;
  }
}

float CEchoCanceller::BestCoherence(const LagPair* pairs, LONG count) {
  float bestSum = 0, bestMagnitude = 100000.0f;
  for (LONG k = 0; k < count; ++k) {
    const float s = pairs[k].Sum, a = pairs[k].Magnitude;
    // Compares the ratios by cross-multiplying instead of dividing: 3/4 beats 1/2 because 3 * 2 >
    // 4 * 1. Negative sums are skipped, as are magnitudes that rounding in the sliding sums has
    // pushed below zero.
    if (s >= 0 && a >= 0 && s * bestMagnitude > a * bestSum) {
      bestSum = s;
      bestMagnitude = a;
    }
  }
  // Nearly silent windows report no coherence instead of a ratio of rounding errors.
  return bestMagnitude < 0.00001f ? 0.0f : bestSum / bestMagnitude;
}

// The sliding sums of every lag: the newest microphone and error samples
// times the reference `offset` + k samples after the oldest come in (sign
// 1), the oldest go out (sign -1). Negation is exact, so taking away and
// adding the negated product give the same sums.
VOID CEchoCanceller::AccumulateLags(LONG offset, float q, float e, float sign) {
  for (LONG k = 0; k < m_U; ++k) {
    const float f = m_RefLine.At(offset + k);
    const float nf = q * f, ef = e * f;
    m_pNearFar[k].Sum += sign * nf;
    m_pNearFar[k].Magnitude += sign * Absolute(nf);
    m_pErrorFar[k].Sum += sign * ef;
    m_pErrorFar[k].Magnitude += sign * Absolute(ef);
  }
}

VOID CEchoCanceller::UpdateCorrelations(float br, float bq, float be) {
  m_RefLine.Push(br);
  m_MicLine.Push(bq);
  m_ErrLine.Push(be);
  // With a window of 128 and 25 lag steps, k = 25 pairs the new samples with the newest reference
  // at index 152, and k = 0 with the one 25 steps, or 12.5 ms, earlier.
  AccumulateLags(m_V - 1, bq, be, 1.0f);
  m_RhoNf = BestCoherence(m_pNearFar, m_U);
  m_RhoEf = BestCoherence(m_pErrorFar, m_U);
  m_E = m_RhoNf >= 0.5f ? 1 : 0;
  m_MicErrSum += bq * be;
  m_MicErrMagnitude += Absolute(bq * be);
  m_Gamma = (1.0f - m_GammaWeight) * m_Gamma;
  if (m_MicErrMagnitude > 0.00001f) m_Gamma += m_GammaWeight * Absolute(m_MicErrSum / m_MicErrMagnitude);
  const float q0 = m_MicLine.Oldest(), e0 = m_ErrLine.Oldest();
  // After 127 further advances a pair that entered at index 127 + k sits at index k, so offset 0
  // removes exactly the products that were added. The coherences above had to be read first, while
  // the window was full.
  AccumulateLags(0, q0, e0, -1.0f);
  m_MicErrSum -= q0 * e0;
  m_MicErrMagnitude -= Absolute(q0 * e0);
  m_RefLine.Advance();
  m_MicLine.Advance();
  m_ErrLine.Advance();
}

VOID CEchoCanceller::CheckDivergence() {
  const LONG half = m_N / 2;
  float head = 0, tail = 0;
  for (LONG k = 0; k < half; ++k) head += Absolute(m_pWeights[k]);
  for (LONG k = m_N - half; k < m_N; ++k) tail += Absolute(m_pWeights[k]);
  // w[0] weighs the newest reference sample, so an echo path that dies away has more weight in the
  // first half. If the second half is as heavy, the filter starts over from zero with the faster
  // initial adaptation.
  if (head <= tail) {
    std::memset(m_pWeights, 0, static_cast<size_t>(m_N) * sizeof(float));
    m_UpdateCounter = m_InitialCounter = 0;
    m_InitialConvergence = 1;
  }
}

BOOLEAN CEchoCanceller::GateOn(USHORT mode) const {
  if (mode == 2) return TRUE;
  // These modes act just during initial convergence while the far end is active; mode 0 is off.
  if (mode == 1 || mode == 3) return m_InitialConvergence && m_A;
  return FALSE;
}

float CEchoCanceller::ShapeResidual(float e, float r) {
  if (m_ScaleGamma) e *= m_Gamma;
  if (m_ScaleRhoEf) e *= 1.0f - m_RhoEf;
  if (m_Limiter) {
    // The level rises at once with the reference and decays slowly. With a threshold of 0.03125
    // and a level of 0.125 the error is scaled by 0.25, and below the threshold it is left alone.
    m_FarLevel = r >= m_FarLevel ? r : 0.003f * r + 0.997f * m_FarLevel;
    const float theta = float(m_LimiterThreshold) / 32768.0f;
    if (theta < m_FarLevel) e *= theta / m_FarLevel;
  }
  // The power ratio is applied just when it is at most one, so the gates attenuate and do not
  // amplify.
  if (GateOn(m_PePmMode) && m_Pe <= m_Pm) e *= m_Pe / m_Pm;
  if (GateOn(m_PePfMode) && m_Pe <= m_Pf) e *= m_Pe / m_Pf;
  return e * m_OutputGain;
}
