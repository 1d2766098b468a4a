/*
 * Each process call takes one block through three regions of a single allocation: an input plane
 * behind two history samples, a resampled plane and an output FIFO. Resampling changes the pitch
 * and, with it, the number of samples; splicing restores the count, using a period found in
 * channel 0; the copy-out then returns as many samples as came in. The resampling phase, unspliced
 * samples and an unfinished straight copy carry over between calls, so consecutive blocks form one
 * continuous stream. A new shift waits in a request field until the next block starts. The module
 * at the end adapts the shifter to the output chain.
 */
#include "pitchshifter.h"

#include <cstring>

#include "alignednew.h"
#include "engineparams.h"
#include "enginecontext.h"

namespace {

// 65536 x 2^(n/12), rounded, for n = -12..+12.
constexpr LONG kStepTable[2 * pitch_shifter::kMaxSemitones + 1] = {
    32768, 34717, 36781, 38968, 41285,  43740,  46341,  49097,  52016,  55109,  58386,  61858, 65536,
    69433, 73562, 77936, 82570, 87480,  92682,  98193,  104032, 110218, 116772, 123716, 131072,
};
constexpr LONG kUnityStep = 0x10000;
constexpr ULONG kUnityInverseStep = 0x8000;  // the reciprocal ratio in Q15
constexpr ULONG kInitialPeriod = 600;

LONG ClampSemitones(LONG n) {
  if (n > pitch_shifter::kMaxSemitones) return pitch_shifter::kMaxSemitones;
  if (n < -pitch_shifter::kMaxSemitones) return -pitch_shifter::kMaxSemitones;
  return n;
}

// The 16-bit scale the shifter works on: saturated, truncated toward zero.
// NaN becomes 0, which is also what the processor's truncating conversion
// leaves in the low 16 bits.
SHORT FloatToSample(float x) {
  // The range tests precede the cast because converting an out-of-range float to an integer is
  // undefined. 40000.0 gives 32767 and -1.9 gives -1.
  if (x > 32767.0f) return 32767;
  if (x < -32768.0f) return -32768;
  if (!(x == x)) return 0;
  return static_cast<SHORT>(static_cast<LONG>(x));
}

}  // namespace

// Clamping first keeps the index within 0..24: +7 reads entry 19, 98193, about 1.498 input samples
// per resampled one.
LONG pitch_shifter::StepForSemitones(LONG semitones) { return kStepTable[ClampSemitones(semitones) + pitch_shifter::kMaxSemitones]; }

void* CPitchShifter::operator new(size_t size) noexcept { return AlignedNew(size); }
void CPitchShifter::operator delete(void* p) noexcept { AlignedDelete(p); }

CPitchShifter::CPitchShifter(CEngineContext* engine)
    : m_pSampleBuffer(nullptr),
      m_pInput{},
      m_pResampled{},
      m_pOutput{},
      m_Channels(0),
      m_BlockLength(0),
      m_ResampledLength(0),
      m_OutputLength(0),
      m_TotalSamples(0),
      m_bInitialised(0),
      m_Phase(0),
      m_InputCount(0),
      m_ResampledFill(0),
      m_OutputFill(0),
      m_AppliedSemitones(0),
      m_RequestedSemitones(0),
      m_Step(kUnityStep),
      m_InverseStep(kUnityInverseStep),
      m_SearchMin(pitch_shifter::kNarrowSearchMin),
      m_SearchMax(pitch_shifter::kNarrowSearchMax),
      m_SpliceInterval(0),
      m_Period(kInitialPeriod),
      m_CopyRemaining(0),
      m_pEngine(engine),
      m_SpliceCount(0),
      m_StraightCopies(0),
      m_DroppedSamples(0),
      m_PaddedSamples(0) {}

CPitchShifter::~CPitchShifter() { AlignedDelete(m_pSampleBuffer); }

ULONG CPitchShifter::Init(ULONG channels, ULONG blockLength, ULONG wide) {
  // Tested before the initialised check, so a repeated Init with an unsupported count answers 0
  // although the shifter stays usable.
  if (channels != 2 && channels != 4 && channels != 6 && channels != 8) return 0;
  if (m_bInitialised) return 1;
  if (blockLength == 0) return 0;
  const ULONG searchMin = wide == 1 ? pitch_shifter::kWideSearchMin : pitch_shifter::kNarrowSearchMin;
  const ULONG searchMax = wide == 1 ? pitch_shifter::kWideSearchMax : pitch_shifter::kNarrowSearchMax;
  // Room for the worst case: an octave down doubles the block, and splicing leaves fewer than 2 *
  // searchMax samples behind. A block of 128 with the narrow window needs 2 * (128 + 450) = 1156,
  // and the FIFO is twice that, 2312.
  const ULONG resampled = 2 * (blockLength + searchMax);
  const ULONG output = 2 * resampled;
  const ULONG perChannel = pitch_shifter::kHistory + blockLength + resampled + output;
  SHORT* buffer = static_cast<SHORT*>(AlignedNew(static_cast<SIZE_T>(channels) * perChannel * sizeof(SHORT)));
  if (buffer == nullptr) return 0;

  // Members change only once the allocation has succeeded, so a failed Init leaves the object
  // uninitialised and can be repeated.
  m_Channels = channels;
  m_BlockLength = blockLength;
  m_SearchMin = searchMin;
  m_SearchMax = searchMax;
  m_ResampledLength = resampled;
  m_OutputLength = output;
  m_TotalSamples = channels * perChannel;
  m_pSampleBuffer = buffer;
  for (ULONG c = 0; c < channels; ++c) {
    SHORT* plane = buffer + c * perChannel;
    m_pInput[c] = plane + pitch_shifter::kHistory;
    m_pResampled[c] = m_pInput[c] + blockLength;
    m_pOutput[c] = m_pResampled[c] + resampled;
  }
  // Set before Reset, which returns at once on an uninitialised object.
  m_bInitialised = 1;
  Reset();
  // With an engine, its current key shift replaces whatever SetSemitones requested before Init.
  if (m_pEngine != nullptr) m_RequestedSemitones = ClampSemitones(m_pEngine->GetParams()->keyShiftSemitones);
  return 1;
}

VOID CPitchShifter::Reset() {
  if (!m_bInitialised) return;
  std::memset(m_pSampleBuffer, 0, static_cast<SIZE_T>(m_TotalSamples) * sizeof(SHORT));
  m_Phase = 0;
  m_InputCount = 0;
  m_ResampledFill = 0;
  m_CopyRemaining = 0;
  // The FIFO starts half full of silence: the headroom the splicer's
  // uneven output needs.
  m_OutputFill = m_OutputLength / 2;
  m_Period = kInitialPeriod;
  m_AppliedSemitones = 0;
  m_Step = kUnityStep;
  m_InverseStep = kUnityInverseStep;
}

VOID CPitchShifter::SetSemitones(LONG semitones) { m_RequestedSemitones = ClampSemitones(semitones); }

VOID CPitchShifter::ApplyRequestedShift() {
  const LONG requested = m_RequestedSemitones;
  if (requested == m_AppliedSemitones) return;
  m_AppliedSemitones = requested;
  m_Step = pitch_shifter::StepForSemitones(requested);
  // 2^31 / step is the resampled length per input sample in Q15: step 32768 (-12) gives 65536, or
  // 2.0, and step 131072 (+12) gives 16384, or 0.5.
  m_InverseStep = 0x80000000u / static_cast<ULONG>(m_Step);
}

// Interpolates linearly at 16.16 positions relative to the current block. A position may start as
// low as -1.0, where the pair is the last sample of the previous block and the first of this one.
VOID CPitchShifter::Resample() {
  const LONG n = static_cast<LONG>(m_InputCount);
  LONG position = m_Phase;
  ULONG fill = m_ResampledFill;
  // Stops while x[i + 1] is still inside the block. At unity step the first block of 128 yields
  // 127 samples and leaves the phase at -1.0; later ones yield 128.
  while ((position >> 16) < n - 1) {
    const LONG i = position >> 16;
    const LONG f = position & 0xFFFF;
    for (ULONG c = 0; c < m_Channels; ++c) {
      const SHORT* x = m_pInput[c];
      const LONGLONG mixed = static_cast<LONGLONG>(x[i]) * (0x10000 - f) + static_cast<LONGLONG>(x[i + 1]) * f;
      m_pResampled[c][fill] = static_cast<SHORT>(mixed >> 16);
    }
    position += m_Step;
    ++fill;
  }
  for (ULONG c = 0; c < m_Channels; ++c) {
    // Index -2 must be written first: for a block of one sample, n - 2 is the old index -1.
    m_pInput[c][-2] = m_pInput[c][n - 2];
    m_pInput[c][-1] = m_pInput[c][n - 1];
  }
  m_ResampledFill = fill;
  m_Phase = position - n * 0x10000;
}

// Returns the lag with the smallest mean squared difference between a stretch and the one
// following it. Reads up to 2 * m_SearchMax samples from `at`, which the caller must have
// available.
ULONG CPitchShifter::FindPeriod(ULONG at) const {
  const SHORT* x = m_pResampled[0] + at;
  ULONG best = 0x7FFFFFFF;
  ULONG bestLag = m_SearchMin;
  for (ULONG lag = m_SearchMin; lag <= m_SearchMax; lag += 2) {
    const ULONG n = lag & ~3u;
    ULONG sum = 0;
    for (ULONG k = 0; k < n; ++k) {
      const LONG d = (x[k] >> 1) - (x[k + lag] >> 1);
      // Halving the samples and shifting each square by 10 keeps the sum within 32 bits: at most
      // about 2^20 per term over 750 terms.
      sum += static_cast<ULONG>(d * d) >> 10;
    }
    const ULONG mean = sum / n;
    // Strictly less, so ties keep the shortest lag; silence therefore yields m_SearchMin.
    if (mean < best) {
      best = mean;
      bestLag = lag;
    }
  }
  return bestLag;
}

VOID CPitchShifter::Splice() {
  const ULONG fifo = m_OutputLength;
  ULONG r = m_ResampledFill;
  // Unity needs no splicing, and its inverse step of 32768 would make the interval divisors below
  // zero.
  if (m_AppliedSemitones == 0) {
    const ULONG n = (fifo - m_OutputFill) < r ? fifo - m_OutputFill : r;
    for (ULONG c = 0; c < m_Channels; ++c) {
      std::memcpy(m_pOutput[c] + m_OutputFill, m_pResampled[c], n * sizeof(SHORT));
      std::memmove(m_pResampled[c], m_pResampled[c] + n, (r - n) * sizeof(SHORT));
    }
    m_OutputFill += n;
    m_ResampledFill = r - n;
    return;
  }

  const BOOLEAN down = m_AppliedSemitones < 0;
  ULONG b = 0;
  ULONG w = m_OutputFill;
  // Writes one sample per channel at w while the FIFO has room; what does not
  // fit is dropped.
  auto append = [&](auto sampleOf) {
    if (w < fifo) {
      for (ULONG c = 0; c < m_Channels; ++c) m_pOutput[c][w] = sampleOf(m_pResampled[c]);
    }
    ++w;
  };
  for (;;) {
    // A new splice needs 2 * m_SearchMax samples for the search, while a pending straight copy can
    // go on with any remainder.
    if (r - b < 2 * m_SearchMax && (r == b || m_CopyRemaining == 0)) break;
    if (m_CopyRemaining == 0) {
      const ULONG p = FindPeriod(b);
      m_Period = p;
      const LONG fadeDivisor = static_cast<LONG>(p) - 1;
      if (down) {
        // One cycle reads interval + p samples and writes interval, matching the inverse step. At
        // -12 the interval equals p, so 2p samples become p with no straight copy.
        m_SpliceInterval = (p * 32768u) / (m_InverseStep - 32768u);
        for (ULONG k = 0; k < p; ++k) {
          append([&](const SHORT* x) {
            // Fades from x[b] to x[b + 2p - 1], so the copy resuming at b + 2p joins without a
            // jump.
            return static_cast<SHORT>((x[b + p + k] * static_cast<LONG>(k) + x[b + k] * (fadeDivisor - static_cast<LONG>(k))) /
                                      fadeDivisor);
          });
        }
        b += 2 * p;
      } else {
        // The mirror case: a cycle reads interval samples and writes interval + p. With p = 400 at
        // +1 the inverse step is 30928 and the interval 6723.
        m_SpliceInterval = (m_InverseStep * p) / (32768u - m_InverseStep);
        for (ULONG k = 0; k < p; ++k) append([&](const SHORT* x) { return x[b + k]; });
        for (ULONG k = 0; k < p; ++k) {
          append([&](const SHORT* x) {
            // Fades from x[b + p] back to x[b + p - 1], after which the stream resumes at b + p,
            // having played the period twice.
            return static_cast<SHORT>((x[b + p + k] * (fadeDivisor - static_cast<LONG>(k)) + x[b + k] * static_cast<LONG>(k)) /
                                      fadeDivisor);
          });
        }
        b += p;
      }
      ++m_SpliceCount;
      // Never negative, since shifts within an octave give an interval of at least p. The
      // remainder survives the call and is finished even if the shift changes meanwhile.
      m_CopyRemaining = m_SpliceInterval - p;
    }
    const ULONG m = (r - b) < m_CopyRemaining ? r - b : m_CopyRemaining;
    for (ULONG k = 0; k < m; ++k) append([&](const SHORT* x) { return x[b + k]; });
    if (m != 0) ++m_StraightCopies;
    m_CopyRemaining -= m;
    b += m;
  }
  // w kept counting past the end of the FIFO, so the excess is the number of samples lost per
  // channel.
  if (w > fifo) m_DroppedSamples += w - fifo;
  m_OutputFill = w < fifo ? w : fifo;
  for (ULONG c = 0; c < m_Channels; ++c) {
    std::memmove(m_pResampled[c], m_pResampled[c] + b, (r - b) * sizeof(SHORT));
  }
  m_ResampledFill = r - b;
}

// `planes` must still hold the caller's samples on entry, because padding takes its value from
// them.
VOID CPitchShifter::CopyOut(SHORT* const* planes, ULONG count) {
  const ULONG a = m_OutputFill < count ? m_OutputFill : count;
  for (ULONG c = 0; c < m_Channels; ++c) {
    std::memcpy(planes[c], m_pOutput[c], a * sizeof(SHORT));
    std::memmove(m_pOutput[c], m_pOutput[c] + a, (m_OutputFill - a) * sizeof(SHORT));
    // A FIFO that ran short holds the caller's sample at a for the rest.
    for (ULONG k = a; k < count; ++k) planes[c][k] = planes[c][a];
  }
  m_PaddedSamples += count - a;
  m_OutputFill -= a;
}

ULONG CPitchShifter::ProcessInt16(SHORT* const* planes, ULONG count) {
  if (!m_bInitialised || planes == nullptr || count == 0 || count > m_BlockLength) return 0;
  ApplyRequestedShift();
  for (ULONG c = 0; c < m_Channels; ++c) std::memcpy(m_pInput[c], planes[c], count * sizeof(SHORT));
  m_InputCount = count;
  Resample();
  Splice();
  CopyOut(planes, count);
  return count;
}

ULONG CPitchShifter::ProcessFloat(float* const* planes, ULONG count) {
  if (!m_bInitialised || planes == nullptr || count == 0 || count > m_BlockLength) return 0;
  ApplyRequestedShift();
  for (ULONG c = 0; c < m_Channels; ++c) {
    for (ULONG k = 0; k < count; ++k) m_pInput[c][k] = FloatToSample(planes[c][k]);
  }
  m_InputCount = count;
  Resample();
  Splice();
  // The FIFO's samples go out through the input planes, which are free again.
  SHORT* out[pitch_shifter::kMaxChannels];
  for (ULONG c = 0; c < m_Channels; ++c) {
    // Resample has already saved the block's tail at indices -2 and -1, which these writes from
    // index 0 on do not touch.
    out[c] = m_pInput[c];
    // Padding holds the caller's sample at the first unfilled index.
    for (ULONG k = 0; k < count; ++k) out[c][k] = FloatToSample(planes[c][k]);
  }
  CopyOut(out, count);
  for (ULONG c = 0; c < m_Channels; ++c) {
    for (ULONG k = 0; k < count; ++k) planes[c][k] = static_cast<float>(out[c][k]);
    // Too small to alter a nonzero whole number in float precision; only a zero first sample
    // changes, so no block leaves entirely zero.
    planes[c][0] += 1e-12f;
  }
  return count;
}

// --- The chain's module ---------------------------------------------------------------

namespace {

class CPitchShifterModule final : public CPooledOutputModule {
 public:
  explicit CPitchShifterModule(CEngineContext* engine) : m_Shifter(engine) {}
  BOOLEAN Init(ULONG channels, ULONG blockLength, ULONG wide) { return m_Shifter.Init(channels, blockLength, wide); }
  // Works in place and ignores the second plane set. The frame count is returned even when the
  // shifter refuses the block, which then passes unchanged.
  ULONG Process(float* const* planes, float* const*, ULONG frames) override {
    m_Shifter.ProcessFloat(planes, frames);
    return frames;
  }
  VOID Apply(const OutputModuleSetting& s) override {
    if (s.what == kOutputSettingSemitones) m_Shifter.SetSemitones(s.value);
  }

 private:
  alignas(16) CPitchShifter m_Shifter;
};

}  // namespace

IOutputModule* CreatePitchShifterModule(const OutputModuleSetup& setup) {
  CPitchShifterModule* shifter = new CPitchShifterModule(setup.engine);
  if (shifter == nullptr) return nullptr;
  // A mode of 1 selects the wide search window. An odd channel count fails here, and the caller
  // gets null instead of a module.
  if (!shifter->Init(setup.channels, setup.blockLength, setup.mode)) {
    delete shifter;
    return nullptr;
  }
  return shifter;
}
