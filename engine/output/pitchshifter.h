// CPitchShifter: moves the pitch of 2 to 8 channels by whole semitones
// (-12..+12) and keeps the duration: a linear-interpolation resampler plays
// each block faster or slower, and a splicer gives back the length by
// repeating or dropping whole periods, cross-faded where the first channel
// best matches itself. The karaoke key shift and the voice effect use it.
#pragma once

#include "wdm.h"
#include "outputmodule.h"

class CEngineContext;

namespace pitch_shifter {
inline constexpr ULONG kMaxChannels = 8;
inline constexpr LONG kMaxSemitones = 12;
inline constexpr ULONG kNarrowSearchMin = 300, kNarrowSearchMax = 450;
inline constexpr ULONG kWideSearchMin = 500, kWideSearchMax = 750;
inline constexpr ULONG kHistory = 2;  // samples kept before each input block
// 16.16 resampling step of a shift of n semitones, n = -12..+12.
LONG StepForSemitones(LONG semitones);
}  // namespace pitch_shifter

class CPitchShifter {
 public:
  explicit CPitchShifter(CEngineContext* engine = nullptr);
  ~CPitchShifter();
  CPitchShifter(const CPitchShifter&) = delete;
  CPitchShifter& operator=(const CPitchShifter&) = delete;
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // 1 on success, 0 for a channel count other than 2, 4, 6 or 8 or when the
  // samples cannot be allocated. `wide` 1 selects the 500..750 search window.
  // A second Init keeps the first one's settings.
  ULONG Init(ULONG channels, ULONG blockLength, ULONG wide);
  VOID SetSemitones(LONG semitones);  // clamped; applied by the next process call

  // In place on `channels` planes of `count` samples; answers count. A count
  // beyond the block length Init was given would overrun the planes: such a
  // call (or one before Init) changes nothing and answers 0.
  ULONG ProcessInt16(SHORT* const* planes, ULONG count);
  ULONG ProcessFloat(float* const* planes, ULONG count);

  ULONG SampleCount() const { return m_TotalSamples; }
  ULONG ResampledLength() const { return m_ResampledLength; }
  LONG AppliedSemitones() const { return m_AppliedSemitones; }
  LONG RequestedSemitones() const { return m_RequestedSemitones; }
  ULONG Period() const { return m_Period; }
  ULONG SpliceInterval() const { return m_SpliceInterval; }
  ULONG SpliceCount() const { return m_SpliceCount; }
  ULONG StraightCopies() const { return m_StraightCopies; }
  // Samples the full FIFO could not take, and output samples it was short of.
  ULONG DroppedSamples() const { return m_DroppedSamples; }
  ULONG PaddedSamples() const { return m_PaddedSamples; }

 private:
  VOID Reset();
  VOID ApplyRequestedShift();
  VOID Resample();
  VOID Splice();
  VOID CopyOut(SHORT* const* planes, ULONG count);
  ULONG FindPeriod(ULONG at) const;

  SHORT* m_pSampleBuffer;
  SHORT* m_pInput[pitch_shifter::kMaxChannels];      // index -2 and -1 are the history
  SHORT* m_pResampled[pitch_shifter::kMaxChannels];
  SHORT* m_pOutput[pitch_shifter::kMaxChannels];
  ULONG m_Channels;
  ULONG m_BlockLength;
  ULONG m_ResampledLength;
  ULONG m_OutputLength;
  ULONG m_TotalSamples;
  ULONG m_bInitialised;
  LONG m_Phase;
  ULONG m_InputCount;
  ULONG m_ResampledFill;
  ULONG m_OutputFill;
  LONG m_AppliedSemitones;
  LONG m_RequestedSemitones;
  LONG m_Step;
  ULONG m_InverseStep;
  ULONG m_SearchMin;
  ULONG m_SearchMax;
  ULONG m_SpliceInterval;
  ULONG m_Period;
  ULONG m_CopyRemaining;
  CEngineContext* m_pEngine;
  // What tests read back about the splicer's work.
  ULONG m_SpliceCount;
  ULONG m_StraightCopies;
  ULONG m_DroppedSamples;
  ULONG m_PaddedSamples;
};

IOutputModule* CreatePitchShifterModule(const OutputModuleSetup& setup);
