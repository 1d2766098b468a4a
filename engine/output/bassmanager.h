// Bass management of the output chain: each speaker split at a common
// corner, the small speakers' bass sent to the subwoofer (or, without one,
// to the large speakers), and every speaker delayed for its distance.
#pragma once

#include "wdm.h"
#include "crossoverfilter.h"
#include "outputmodule.h"

namespace bass_manager {
inline constexpr ULONG kMaxSpeakers = 7;
inline constexpr ULONG kBlockFrames = 128;
inline constexpr ULONG kLfePlane = 5;
inline constexpr float kMinCorner = 40.0f;
inline constexpr float kMaxCorner = 1000.0f;
inline constexpr float kToSubwoofer = 0.31622776f;   // -10 dB
inline constexpr float kToLargeSpeakers = 0.5956621f;  // -4.5 dB
}  // namespace bass_manager

class CBassManager {
 public:
  CBassManager(CEngineParams* params, ULONG layout, BOOLEAN hasLfeOutput, float cornerFrequency, float rate);
  ~CBassManager();
  CBassManager(const CBassManager&) = delete;
  CBassManager& operator=(const CBassManager&) = delete;

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  BOOLEAN Configure();
  BOOLEAN SetCornerFrequency(float frequency);
  VOID SetDelays(LONG centreMs, LONG backPairMs, LONG sidePairMs);
  VOID Refresh(LONG mask);
  // 1, or 0 for more than 128 frames (the planes are left as they are).
  BOOLEAN Process(float* const* planes, ULONG frames);
  VOID Release();

  ULONG GetSpeakers() const { return m_Speakers; }
  ULONG GetDelayLength() const { return m_DelayLength; }
  // The delay of speaker i in samples.
  ULONG GetDelay(ULONG i) const;
  float GetCornerFrequency() const { return m_CornerFrequency; }

 private:
  ULONG PlaneOf(ULONG speaker) const;

  CEngineParams* m_pParams;
  BOOLEAN m_bConfigured;
  LONG m_BassMode;
  LONG m_SpeakerCompensation;
  LONG m_BassEnhancement;
  ULONG m_Layout;
  ULONG m_Speakers;
  CCrossoverFilter* m_pCrossover[bass_manager::kMaxSpeakers + 1];
  LONG m_Size[bass_manager::kMaxSpeakers];
  BOOLEAN m_bHasLfeOutput;
  float* m_pHigh[bass_manager::kMaxSpeakers + 1];
  float* m_pLow[bass_manager::kMaxSpeakers + 1];
  float* m_pDelayLine[bass_manager::kMaxSpeakers];
  ULONG m_DelayLength;
  ULONG m_WriteIndex;
  ULONG m_ReadIndex[bass_manager::kMaxSpeakers];
  float m_CornerFrequency;
  float m_Rate;
};

IOutputModule* CreateBassManagerModule(const OutputModuleSetup& setup);
