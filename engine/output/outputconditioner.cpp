#include "outputconditioner.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "alignednew.h"
#include "dspfilter.h"
#include "engineparams.h"

namespace {

constexpr float kMinStepFraction = 1.1920929e-7f;  // 2^-23 of the gain
constexpr float kFastTargetFraction = 0.6666667f;
constexpr float kUnbounded = __builtin_huge_valf();

// The largest of four lanes that hold magnitudes only (no NaN, no negative
// zero): in any order of comparison the same value.
inline float LargestLane(__m128 v) {
  v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
  v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtss_f32(v);
}

}  // namespace

void* COutputConditioner::operator new(size_t size) noexcept { return AlignedNew(size); }
void COutputConditioner::operator delete(void* p) noexcept { AlignedDelete(p); }

COutputConditioner::COutputConditioner(ULONG channels, ULONG blockLength, CEngineParams* params, BOOLEAN useSse)
    : m_pParams(params),
      m_Channels(channels > output_conditioner::kMaxChannels ? output_conditioner::kMaxChannels : channels),
      m_BlockLength(blockLength),
      m_pWeighted{},
      m_ChannelGain{},
      m_TargetLevel(1.0f),
      m_PreviousTargetLevel(1.0f),
      m_CurrentGain{},
      m_TargetGain{},
      m_LastTargetGain{},
      m_LongPeak{},
      m_WeightedLongPeak{},
      m_RecentPeak{},
      m_BlockPeak{},
      m_OutputBound(kUnbounded),
      m_PeakHistory{},
      m_WeightedPeakHistory{},
      m_pFilter{},
      m_HistoryPos(0),
      m_bUseSse(useSse),
      m_bLevellerOn(FALSE),
      m_bFastRamp(TRUE),
      m_bTargetChanged(TRUE),
      m_bFilterReady(FALSE),
      m_bPreviousTargetKnown(FALSE),
      m_Taps{} {
  for (ULONG c = 0; c < output_conditioner::kMaxChannels; ++c) {
    m_CurrentGain[c] = 1.0f;
    m_ChannelGain[c] = 1.0f;
    m_TargetGain[c] = 1.0f;
    m_LastTargetGain[c] = 1.0f;
  }
}

COutputConditioner::~COutputConditioner() {
  for (ULONG c = 0; c < output_conditioner::kMaxChannels; ++c) {
    DspFirFreeF(m_pFilter[c]);
    m_pFilter[c] = nullptr;
    if (m_pWeighted[c] != nullptr) AlignedDelete(m_pWeighted[c]);
    m_pWeighted[c] = nullptr;
  }
}

BOOLEAN COutputConditioner::InitWeightingFilter(ULONG rate) {
  if (m_bFilterReady) return TRUE;
  const float* half = rate == 48000 ? kWeighting48k : kWeightingOther;
  for (ULONG k = 0; k <= output_conditioner::kWeightingTaps / 2; ++k) {
    m_Taps[k] = 2.0f * half[k];
    m_Taps[output_conditioner::kWeightingTaps - 1 - k] = 2.0f * half[k];
  }
  // At 48000 Hz the first tap is 1.0 in place of the doubled table's: the
  // leveller's detector at that rate hears the sample itself beside its
  // weighting (the table, symmetric, is the weighting the others use).
  if (rate == 48000) m_Taps[0] = 1.0f;
  for (ULONG c = 0; c < m_Channels; ++c) {
    m_pWeighted[c] = static_cast<float*>(AlignedNew((m_BlockLength + 4) * sizeof(float)));
    if (m_pWeighted[c] == nullptr ||
        DspFirCreateF(&m_pFilter[c], m_Taps, static_cast<int>(output_conditioner::kWeightingTaps)) != DspOk) {
      for (ULONG k = 0; k <= c; ++k) {
        DspFirFreeF(m_pFilter[k]);
        m_pFilter[k] = nullptr;
        if (m_pWeighted[k] != nullptr) AlignedDelete(m_pWeighted[k]);
        m_pWeighted[k] = nullptr;
      }
      return FALSE;
    }
  }
  m_bFilterReady = TRUE;
  ResetDetectors();
  return TRUE;
}

VOID COutputConditioner::EnableLeveller(LONG on) {
  m_bLevellerOn = on != 0;
  m_bFastRamp = TRUE;
}

VOID COutputConditioner::SetTargetLevel(float level) {
  m_TargetLevel = level;
  m_bTargetChanged = TRUE;
}

VOID COutputConditioner::SetChannelGains(const float* gains) {
  if (gains == nullptr) return;
  for (ULONG c = 0; c < m_Channels; ++c) m_ChannelGain[c] = gains[c];
  m_bFastRamp = TRUE;
}

VOID COutputConditioner::ResetDetectors() {
  if (!m_bFilterReady) return;
  for (ULONG c = 0; c < m_Channels; ++c) {
    m_LongPeak[c] = m_WeightedLongPeak[c] = m_RecentPeak[c] = 0.0f;
    for (ULONG k = 0; k < output_conditioner::kHistoryBlocks; ++k) m_PeakHistory[c][k] = m_WeightedPeakHistory[c][k] = 0.0f;
    m_pWeighted[c][0] = 0.0f;
    m_LastTargetGain[c] = output_conditioner::kMaxLevellerGain;
  }
  m_HistoryPos = 0;
  m_bFastRamp = TRUE;
}

float COutputConditioner::PeakMagnitude(const float* x, ULONG count) const {
  // Every sample counts in both forms: a peak in the last one to three
  // samples of a block would otherwise pass the limiter and clip.
  // Four lanes at a time: the largest magnitude is exact in any order, and
  // the vector maximum keeps the running peak where a sample is not a
  // number, as the comparison below does.
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  // Four running maxima, joined at the end: none ever holds a NaN, so the
  // join is the single running maximum.
  __m128 lanes = _mm_setzero_ps(), second = lanes, third = lanes, fourth = lanes;
  // Four steps of each maximum a pass, the block's 128 samples in two: the
  // second step's sample can take the register of the first step's
  // maximum, so no maximum is copied back.
  const float* at = x;
  for (const float* const end = x + (count & ~63u); at != end; at += 64) {
    lanes = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at), magnitude), lanes);
    second = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 4), magnitude), second);
    third = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 8), magnitude), third);
    fourth = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 12), magnitude), fourth);
    lanes = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 16), magnitude), lanes);
    second = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 20), magnitude), second);
    third = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 24), magnitude), third);
    fourth = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 28), magnitude), fourth);
    lanes = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 32), magnitude), lanes);
    second = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 36), magnitude), second);
    third = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 40), magnitude), third);
    fourth = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 44), magnitude), fourth);
    lanes = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 48), magnitude), lanes);
    second = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 52), magnitude), second);
    third = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 56), magnitude), third);
    fourth = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 60), magnitude), fourth);
  }
  ULONG i = static_cast<ULONG>(at - x);
  if (i == count) return LargestLane(_mm_max_ps(_mm_max_ps(second, lanes), _mm_max_ps(fourth, third)));
  for (; i + 32 <= count; i += 32) {
    lanes = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i), magnitude), lanes);
    second = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 4), magnitude), second);
    third = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 8), magnitude), third);
    fourth = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 12), magnitude), fourth);
    lanes = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 16), magnitude), lanes);
    second = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 20), magnitude), second);
    third = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 24), magnitude), third);
    fourth = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 28), magnitude), fourth);
  }
  for (; i + 16 <= count; i += 16) {
    lanes = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i), magnitude), lanes);
    second = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 4), magnitude), second);
    third = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 8), magnitude), third);
    fourth = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 12), magnitude), fourth);
  }
  lanes = _mm_max_ps(_mm_max_ps(second, lanes), _mm_max_ps(fourth, third));
  for (; i + 4 <= count; i += 4) lanes = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i), magnitude), lanes);
  float peak = LargestLane(lanes);
  for (; i < count; ++i) {
    const float a = std::fabs(x[i]);
    if (a > peak) peak = a;
  }
  return peak;
}

namespace {

// The largest of `peak` and `count` entries from `x`, four at a time. The
// history holds magnitudes only (never a NaN or a negative zero), so the
// order the entries are compared in cannot change the answer.
float RunPeak(const float* x, ULONG count, float peak) {
  __m128 lanes = _mm_set1_ps(peak);
  ULONG i = 0;
  for (; i + 4 <= count; i += 4) lanes = _mm_max_ps(_mm_loadu_ps(x + i), lanes);
  peak = LargestLane(lanes);
  for (; i < count; ++i) {
    if (x[i] > peak) peak = x[i];
  }
  return peak;
}

}  // namespace

// The largest of `start` and the limiter window's ring entries: the slot
// about to be replaced and the 19 before it, as one run of the ring or,
// across its start, two.
float COutputConditioner::WindowPeak(const float* history, float start) const {
  constexpr ULONG kRing = output_conditioner::kHistoryBlocks, kWindow = output_conditioner::kLimiterWindow;
  static_assert(kWindow <= kRing, "the limiter window lies within the history ring");
  const ULONG last = m_HistoryPos % kRing;
  if (last + 1 >= kWindow) return RunPeak(history + last + 1 - kWindow, kWindow, start);
  const float peak = RunPeak(history, last + 1, start);
  return RunPeak(history + kRing - (kWindow - last - 1), kWindow - last - 1, peak);
}

VOID COutputConditioner::ChooseLimiterGains(float* const* planes, ULONG count) {
  for (ULONG c = 0; c < m_Channels; ++c) {
    const float p = PeakMagnitude(planes[c], count);
    const float window = WindowPeak(m_PeakHistory[c], p);
    m_LongPeak[c] = m_RecentPeak[c] = window;
    m_BlockPeak[c] = p;
    m_PeakHistory[c][m_HistoryPos] = p;
    m_TargetGain[c] = window * m_ChannelGain[c] <= output_conditioner::kFullScale ? m_ChannelGain[c] : output_conditioner::kLimitedPeak / window;
    m_LastTargetGain[c] = m_TargetGain[c];
  }
  m_HistoryPos = (m_HistoryPos + 1) % output_conditioner::kHistoryBlocks;
}

VOID COutputConditioner::ChooseLevellerGains(float* const* planes, ULONG count) {
  float ratio = 1.0f;
  if (m_bTargetChanged) {
    // Before a first target there is nothing to compare with.
    if (m_bPreviousTargetKnown && m_PreviousTargetLevel > 0.0f) ratio = m_TargetLevel / m_PreviousTargetLevel;
    m_PreviousTargetLevel = m_TargetLevel;
    m_bPreviousTargetKnown = TRUE;
  }
  for (ULONG c = 0; c < m_Channels; ++c) {
    DspFirFilterF(m_pFilter[c], planes[c], m_pWeighted[c], static_cast<int>(count));
    const float a = PeakMagnitude(planes[c], count);
    const float g = PeakMagnitude(m_pWeighted[c], count);
    float longPeak = a, weightedLong = g;
    for (ULONG k = 0; k < output_conditioner::kHistoryBlocks; ++k) {
      if (m_PeakHistory[c][k] > longPeak) longPeak = m_PeakHistory[c][k];
      if (m_WeightedPeakHistory[c][k] > weightedLong) weightedLong = m_WeightedPeakHistory[c][k];
    }
    m_LongPeak[c] = longPeak;
    m_RecentPeak[c] = WindowPeak(m_PeakHistory[c], a);
    m_BlockPeak[c] = a;
    m_PeakHistory[c][m_HistoryPos] = a;
    m_WeightedLongPeak[c] = weightedLong;
    m_WeightedPeakHistory[c][m_HistoryPos] = g;

    float u = m_ChannelGain[c];
    if (weightedLong > 0.0f) {
      const float boost = std::sqrt(m_TargetLevel * output_conditioner::kFullScale / weightedLong);
      const float ceiling = output_conditioner::kFullScale / longPeak;
      if (boost <= ceiling) {
        u = boost;
        if (boost < m_LastTargetGain[c] * kFastTargetFraction) m_bFastRamp = TRUE;
      } else {
        u = ceiling;
        if (m_CurrentGain[c] > ceiling) m_bFastRamp = TRUE;
      }
      if (u > output_conditioner::kMaxLevellerGain) u = output_conditioner::kMaxLevellerGain;
      if (ratio != 1.0f) {
        if (u > ratio * m_CurrentGain[c]) u = ratio * m_CurrentGain[c];
        m_bFastRamp = TRUE;
      }
    }
    m_TargetGain[c] = m_LastTargetGain[c] = u;
  }
  m_HistoryPos = (m_HistoryPos + 1) % output_conditioner::kHistoryBlocks;
}

VOID COutputConditioner::Ramp(float* x, ULONG c, ULONG count) {
  float d = m_CurrentGain[c];
  const float e = m_TargetGain[c];
  if (d == 1.0f && e == 1.0f) return;
  const ULONG span = m_bUseSse ? (count + 3) & ~3u : count;
  if (d == e) {
    for (ULONG i = 0; i < span; ++i) x[i] *= d;
    return;
  }
  float step;
  if (d < e) {
    step = m_bFastRamp ? (e - d) / static_cast<float>(count)
                       : (e - d) * (m_bLevellerOn ? output_conditioner::kLevellerRelease : output_conditioner::kLimiterRelease);
  } else {
    step = (m_bLevellerOn && !m_bFastRamp) ? (d - e) * output_conditioner::kLevellerAttack : (d - e) / static_cast<float>(count);
  }
  if (step < d * kMinStepFraction) step = d * kMinStepFraction;
  const BOOLEAN up = d < e;
  if (!m_bUseSse) {
    for (ULONG i = 0; i < count; ++i) {
      x[i] *= d;
      d = up ? (d + step >= e ? e : d + step) : (d - step <= e ? e : d - step);
    }
  } else {
    // Sample k takes the gain k + 1 steps on, never beyond the target.
    for (ULONG i = 0; i < span; ++i) {
      const float k = static_cast<float>(i + 1) * step;
      const float g = up ? (d + k >= e ? e : d + k) : (d - k <= e ? e : d - k);
      x[i] *= g;
    }
    const float k = static_cast<float>(span) * step;
    d = up ? (d + k >= e ? e : d + k) : (d - k <= e ? e : d - k);
  }
  m_CurrentGain[c] = d;
}

ULONG COutputConditioner::Process(float* const* planes, ULONG count) {
  if (planes == nullptr || count == 0) {
    m_OutputBound = kUnbounded;  // no block measured
    return 0;
  }
  // Samples past the block's length are neither measured nor ramped.
  const BOOLEAN whole = count <= m_BlockLength;
  if (!whole) count = m_BlockLength;
  if (m_bLevellerOn && m_bFilterReady) {
    ChooseLevellerGains(planes, count);
  } else {
    ChooseLimiterGains(planes, count);
  }
  float largest = 0.0f, bound = 0.0f;
  for (ULONG c = 0; c < m_Channels; ++c) {
    const float start = m_CurrentGain[c], target = m_TargetGain[c];
    float reach = m_BlockPeak[c];
    // Unity held at unity leaves the plane as it is; every gain of a ramp
    // lies between where it starts and its target.
    if (start != 1.0f || target != 1.0f) {
      Ramp(planes[c], c, count);
      reach *= std::fabs(start) > std::fabs(target) ? std::fabs(start) : std::fabs(target);
      if (reach != reach) reach = kUnbounded;  // a gain that is not a number bounds nothing
    }
    if (m_CurrentGain[c] > largest) largest = m_CurrentGain[c];
    if (reach > bound) bound = reach;
  }
  m_OutputBound = whole ? bound : kUnbounded;
  if (m_pParams != nullptr) {
    m_pParams->levellerGain = largest;
    for (ULONG c = 0; c < m_Channels; ++c) {
      const float peak = m_RecentPeak[c] * m_CurrentGain[c];
      m_pParams->outputPeak[c] = peak > 32767.0f ? SHORT(32767) : peak < -32768.0f ? SHORT(-32768)
                                                                               : static_cast<SHORT>(peak);
    }
  }
  m_bTargetChanged = FALSE;
  m_bFastRamp = FALSE;
  return 0;
}

// --- The chain's module ---------------------------------------------------------------

namespace {

class COutputConditionerModule final : public CPooledOutputModule {
 public:
  COutputConditionerModule(ULONG channels, ULONG blockLength, CEngineParams* params, BOOLEAN useSse)
      : m_Conditioner(channels, blockLength, params, useSse) {}
  ULONG Process(float* const* planes, float* const*, ULONG frames) override {
    m_Conditioner.Process(planes, frames);
    return frames;
  }
  VOID Apply(const OutputModuleSetting& s) override {
    switch (s.what) {
      case kOutputSettingWeightingFilter: m_Conditioner.InitWeightingFilter(s.rate); break;
      case kOutputSettingLeveller: m_Conditioner.EnableLeveller(s.value); break;
      case kOutputSettingChannelGains: m_Conditioner.SetChannelGains(s.gains); break;
      case kOutputSettingTargetLevel: m_Conditioner.SetTargetLevel(s.level); break;
      default: break;
    }
  }
  float OutputBound() const override { return m_Conditioner.GetOutputBound(); }

 private:
  alignas(16) COutputConditioner m_Conditioner;
};

}  // namespace

IOutputModule* CreateOutputConditionerModule(const OutputModuleSetup& setup) {
  if (setup.channels == 0 || setup.channels > output_conditioner::kMaxChannels || setup.blockLength == 0) {
    return nullptr;
  }
  return new COutputConditionerModule(setup.channels, setup.blockLength, setup.params, setup.useSse);
}
