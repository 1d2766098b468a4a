// CRoomVirtualizer: a stereo output rendered as a listener in a room. The
// output processor's planes are folded to a 5.1 speaker set, a centre and
// two surrounds are derived from the front pair, a diffuse room field and
// an I3DL2 room reverb are added, and every virtual speaker reaches each
// ear through a short fixed response with its interaural delay. 16-bit
// fixed point after the float planes; every design assumes 48000 Hz.
// Mode 0 renders for headphones (with the diffuse room stage), mode 1 for a
// pair of speakers (with a crosstalk filter on the two outputs).
#pragma once

#include "wdm.h"
#include "i3dl2reverbcore.h"
#include "iircascade.h"
#include "outputmodule.h"
#include "soundengineif.h"
#include "tonefilter.h"
#include "unknownbase.h"
#include "virtualiserblocks.h"

class CEngineParams;

namespace room_virtualizer {
inline constexpr ULONG kModes = 2;
inline constexpr ULONG kRoles = 6;  // centre L, centre R, front far, front near, back far, back near
inline constexpr ULONG kSpeakers = 5;  // front left, centre, front right, back left, back right
inline constexpr ULONG kHistory = 82;  // the longest reach: a 17-sample delay and 50 taps
inline constexpr ULONG kReverbBlock = 128;
inline constexpr LONG kReverbLatency = 127;
inline constexpr ULONG kPresets = 3;
inline constexpr ULONG kCrosstalkDelay = 11;

// One mode's binaural responses by role, with their interaural delays.
struct ResponseSet {
  SHORT Taps[kRoles][kBinauralTaps];
  SHORT Delay[kRoles];
};
// The responses of mode 0 (headphones) and 1 (stereo speakers).
VOID DesignResponses(ResponseSet sets[kModes]);

// A row of the room presets: the I3DL2 listener values, the room switch and
// the room level.
struct Preset {
  I3DL2_LISTENERPROPERTIES Listener;
  LONG RoomSwitch;
  float RoomLevel;
};
extern const Preset kPresetTable[kPresets];
}  // namespace room_virtualizer

class CRoomVirtualizer : public CUnknownBase {
 public:
  CRoomVirtualizer(ULONG busChannels, CEngineParams* params, PUNKNOWN outer = nullptr);
  ~CRoomVirtualizer() override;

  // It serves no interface of its own.
  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  // S_OK; E_FAIL when already initialised or out of memory; E_OUTOFMEMORY
  // when the reverb core cannot be set up.
  HRESULT Init(ULONG mode, ULONG blockFrames);
  // planes: the output processor's eight float planes (FL, FR, BL, BR, C,
  // LFE, SL, SR) on the 16-bit scale; writes planes 0 and 1. A block longer
  // than Init's runs in pieces of at most that length.
  ULONG Process(float* const* planes, ULONG frames);
  HRESULT Destroy();
  VOID SetDiffusionLevel(float level);

  // State tests read.
  const SHORT* PanGains() const { return m_Gain; }  // L, C, R, BL, BR, LFE
  LONG RoomLevel() const { return m_RoomLevel; }
  LONG RoomSwitch() const { return m_RoomSwitch; }
  const I3DL2_LISTENERPROPERTIES& Listener() const { return m_Listener; }
  LONG Environment() const { return m_Environment; }
  const CI3dl2ReverbCore* ReverbCore() const { return m_pReverb; }
  const CIirCascade& PeakFilter() const { return m_PeakA; }
  const CIirCascade& HighPassFilter() const { return m_HighPassA; }
  ULONG Mode() const { return m_Mode; }
  // Effective channel mask: bit 0 FL, 1 FR, 2 C, 3 LFE, 4 BL, 5 BR.
  VOID SetChannelMaskOverride(LONG mask) { m_MaskOverride = mask; }

 private:
  enum Speaker { kFrontLeft, kCentre, kFrontRight, kBackLeft, kBackRight };
  VOID ComputePanGains();
  VOID ProcessBlock(float* const* planes, ULONG n);
  VOID LoadPreset();
  VOID FeedReverb(ULONG n);
  VOID AddReverbOutputs(ULONG at, ULONG from, ULONG count);
  VOID Render(ULONG n);
  VOID ApplyCrosstalkFilter(float* left, float* right, ULONG n);
  VOID ReleaseBuffers();
  SHORT* Current(ULONG speaker) const { return m_pSpeaker[speaker] + room_virtualizer::kHistory; }

  CEngineParams* m_pParams;
  ULONG m_BusChannels;
  BOOLEAN m_bInitialised;
  ULONG m_Mode;
  ULONG m_BlockFrames;
  SHORT m_Gain[6];
  SHORT* m_pSpeaker[room_virtualizer::kSpeakers];
  SHORT* m_pLfe;
  SHORT* m_pEarA;
  SHORT* m_pEarB;
  float m_PanX, m_PanY, m_CentreLevel, m_LfeLevel, m_MasterLevel;
  LONG m_RoomSwitch;
  LONG m_RoomLevel;
  LONG m_ReverbSwitch;
  I3DL2_LISTENERPROPERTIES m_Listener;
  LONG m_Environment;  // the reverb's environment over the listener values, or -1
  LONG m_ToneSwitch;
  SHORT m_ToneFrequency1, m_ToneGain1, m_ToneFrequency2, m_ToneGain2;
  LONG m_MaskDefault, m_MaskOverride, m_Mask;
  CStereoUpmixer m_Upmixer;
  room_virtualizer::ResponseSet* m_pResponses;
  SHORT* m_pFeedA;
  SHORT* m_pFeedB;
  BOOLEAN m_bHighPassRedesign;
  CIirCascade m_HighPassA, m_HighPassB;
  BOOLEAN m_bPeakRedesign;
  CIirCascade m_PeakA, m_PeakB;
  CRoomDiffuser m_Diffuser[2];
  BOOLEAN m_bReverbChanged;
  CI3dl2ReverbCore* m_pReverb;
  LONG m_Fill;     // F: samples collected towards the next core run
  LONG m_Pending;  // G: outputs of the last run still to deliver
  LONG m_ReverbIn[2][room_virtualizer::kReverbBlock];
  SHORT m_ReverbOut[4][room_virtualizer::kReverbBlock];
  BOOLEAN m_bToneChanged;
  CToneFilter m_Tone[2];
  float m_CrosstalkState[2];
  float m_CrosstalkRing[2][room_virtualizer::kCrosstalkDelay];
  ULONG m_CrosstalkIndex;
};

IOutputModule* CreateRoomVirtualizerModule(const OutputModuleSetup& setup);
