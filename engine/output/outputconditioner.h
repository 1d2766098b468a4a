// The last gain stage of the output chain: each speaker's volume, held back
// by a peak limiter so that no channel passes full scale, or steered by the
// leveller toward a target level on a weighted long-term peak. Reports the
// largest gain and each channel's output peak to the parameter block.
#pragma once

#include "wdm.h"
#include "outputmodule.h"

struct DspFirStateF;

namespace output_conditioner {
inline constexpr ULONG kMaxChannels = 8;
inline constexpr ULONG kHistoryBlocks = 200;
inline constexpr ULONG kLimiterWindow = 20;
inline constexpr ULONG kWeightingTaps = 101;
inline constexpr float kFullScale = 32768.0f;
inline constexpr float kLimitedPeak = 32767.0f;
inline constexpr float kMaxLevellerGain = 8.0f;
inline constexpr float kLimiterRelease = 1.0f / 10240.0f;
inline constexpr float kLevellerRelease = 1.0f / 204800.0f;
inline constexpr float kLevellerAttack = 1.0f / 1024.0f;
}  // namespace output_conditioner

class COutputConditioner {
 public:
  COutputConditioner(ULONG channels, ULONG blockLength, CEngineParams* params, BOOLEAN useSse);
  ~COutputConditioner();
  COutputConditioner(const COutputConditioner&) = delete;
  COutputConditioner& operator=(const COutputConditioner&) = delete;

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  BOOLEAN InitWeightingFilter(ULONG rate);
  VOID EnableLeveller(LONG on);
  VOID SetTargetLevel(float level);
  VOID SetChannelGains(const float* gains);
  VOID ResetDetectors();
  // In place on `channels` planes of `count` samples (count <= blockLength;
  // with the vector form the planes have room for count rounded up to 4).
  ULONG Process(float* const* planes, ULONG count);

  ULONG GetChannels() const { return m_Channels; }
  float GetCurrentGain(ULONG c) const { return m_CurrentGain[c]; }
  float GetTargetGain(ULONG c) const { return m_TargetGain[c]; }
  BOOLEAN IsFilterReady() const { return m_bFilterReady; }
  // No sample the last Process left in its planes' first `count` entries is
  // larger in magnitude than this (a NaN aside): each channel's block peak
  // times the largest gain of its ramp. Infinite before the first block.
  float GetOutputBound() const { return m_OutputBound; }
  const float* GetTaps() const { return m_Taps; }

 private:
  float PeakMagnitude(const float* x, ULONG count) const;
  float WindowPeak(const float* history, float start) const;
  VOID ChooseLimiterGains(float* const* planes, ULONG count);
  VOID ChooseLevellerGains(float* const* planes, ULONG count);
  VOID Ramp(float* x, ULONG c, ULONG count);

  CEngineParams* m_pParams;
  ULONG m_Channels;
  ULONG m_BlockLength;
  float* m_pWeighted[output_conditioner::kMaxChannels];
  float m_ChannelGain[output_conditioner::kMaxChannels];
  float m_TargetLevel;
  float m_PreviousTargetLevel;
  float m_CurrentGain[output_conditioner::kMaxChannels];
  float m_TargetGain[output_conditioner::kMaxChannels];
  float m_LastTargetGain[output_conditioner::kMaxChannels];
  float m_LongPeak[output_conditioner::kMaxChannels];
  float m_WeightedLongPeak[output_conditioner::kMaxChannels];
  float m_RecentPeak[output_conditioner::kMaxChannels];
  float m_BlockPeak[output_conditioner::kMaxChannels];
  float m_OutputBound;
  float m_PeakHistory[output_conditioner::kMaxChannels][output_conditioner::kHistoryBlocks];
  float m_WeightedPeakHistory[output_conditioner::kMaxChannels][output_conditioner::kHistoryBlocks];
  DspFirStateF* m_pFilter[output_conditioner::kMaxChannels];
  ULONG m_HistoryPos;
  BOOLEAN m_bUseSse;
  BOOLEAN m_bLevellerOn;
  BOOLEAN m_bFastRamp;
  BOOLEAN m_bTargetChanged;
  BOOLEAN m_bFilterReady;
  BOOLEAN m_bPreviousTargetKnown;
  float m_Taps[output_conditioner::kWeightingTaps];
};

// The weighting filter's stored half tables (taps 0..50; tap 100 - k equals
// tap k), for 48000 Hz and for every other rate.
extern const float kWeighting48k[51];
extern const float kWeightingOther[51];

IOutputModule* CreateOutputConditionerModule(const OutputModuleSetup& setup);
