// Speaker placement: every mix channel placed at its own azimuth and split
// between the two speakers either side of it with constant-power gains;
// new gains cross-fade over one block. For the stereo and four-speaker
// types it renders onto a virtual layout and moves the LFE into the front.
#pragma once

#include "wdm.h"
#include "outputmodule.h"

namespace speaker_remapper {
inline constexpr ULONG kMaxChannels = 7;
inline constexpr ULONG kLfeIndex = 7;
inline constexpr ULONG kBlockFrames = 128;
inline constexpr float kGainFloor = 1e-12f;
inline constexpr float kLfeToFront = 0.70795f;
}  // namespace speaker_remapper

class CSpeakerRemapper {
 public:
  CSpeakerRemapper(ULONG mixChannels, ULONG speakerType);
  ~CSpeakerRemapper();
  CSpeakerRemapper(const CSpeakerRemapper&) = delete;
  CSpeakerRemapper& operator=(const CSpeakerRemapper&) = delete;
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  BOOLEAN InitBuffers();
  VOID FreeBuffers();
  BOOLEAN SetChannelAzimuth(ULONG index, float azimuth, float gain);
  BOOLEAN Process(float* const* planes, ULONG frames);

  ULONG GetSpeakers() const { return m_Speakers; }
  BOOLEAN IsVirtual() const { return m_bVirtualMode; }
  float GetChannelAzimuth(ULONG c) const { return m_ChannelAzimuth[c]; }
  ULONG GetNearA(ULONG c) const { return m_NearA[c]; }
  ULONG GetNearB(ULONG c) const { return m_NearB[c]; }
  float GetGainA(ULONG c) const { return m_GainA[c]; }
  float GetGainB(ULONG c) const { return m_GainB[c]; }
  float GetLfeGain() const { return m_LfeGain; }

 private:
  static ULONG ChannelPlane(ULONG c) { return c <= 4 ? c : c + 1; }

  ULONG m_Channels;
  ULONG m_Speakers;
  float m_SpeakerAzimuth[8];
  float m_ChannelAzimuth[8];
  BOOLEAN m_bVirtualMode;
  BOOLEAN m_bChanged;
  float* m_pChannelBuffer[speaker_remapper::kMaxChannels];
  float* m_pLfeBuffer;
  float m_LfeGain;
  float m_PreviousLfeGain;
  ULONG m_NearA[speaker_remapper::kMaxChannels];
  ULONG m_NearB[speaker_remapper::kMaxChannels];
  ULONG m_PreviousNearA[speaker_remapper::kMaxChannels];
  ULONG m_PreviousNearB[speaker_remapper::kMaxChannels];
  float m_GainA[speaker_remapper::kMaxChannels];
  float m_GainB[speaker_remapper::kMaxChannels];
  float m_PreviousGainA[speaker_remapper::kMaxChannels];
  float m_PreviousGainB[speaker_remapper::kMaxChannels];
};

IOutputModule* CreateSpeakerRemapperModule(const OutputModuleSetup& setup);
// The remapper a module of this file holds.
const CSpeakerRemapper* SpeakerRemapperOf(const IOutputModule* module);
