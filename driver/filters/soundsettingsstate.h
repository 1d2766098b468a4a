// The engine's sound settings as the main miniport keeps them (the record
// SoundSettingsState) and the miniport as the settings' items and loaders
// see it (ISoundSettingsOwner): the controls the engine answered for the
// pair, the values the control panel set, and what the items read of the
// rest of the miniport.
#pragma once

#include "engineapi.h"  // first: the engine's headers over PortCls's IUnknown
#include "configurationlock.h"
#include "filterif.h"

struct FilterPairInfo;
struct IAudioEffect;

// One virtual speaker of the 3D speaker mode: its position (x to the
// listener's right, y up, z to the front) and whether it is in use; eight
// of them are persisted as one 128-byte value.
#pragma pack(push, 1)
struct VirtualSpeaker {
  float X, Y, Z;
  UCHAR Enabled;
  UCHAR Spare[3];
};
#pragma pack(pop)
static_assert(sizeof(VirtualSpeaker) == 16, "a virtual speaker is 16 bytes");

struct SoundSettingsState {
  // The engine's controls, queried at the wave Init (karaoke and the matrix
  // decoder by their loaders) and released by the miniport; null where the
  // engine has none.
  IReverbControl* m_pReverb = nullptr;
  IChannelEqualizer* m_pChannelEq = nullptr;
  ISpeakerPlacement* m_pSpeakerPlacement = nullptr;
  IKaraokeControl* m_pKaraoke = nullptr;
  IMatrixDecoderControl* m_pMatrixDecoder = nullptr;
  IHeadphoneVirtualizer* m_pHeadphoneVirt = nullptr;
  IStereoVirtualizer* m_pStereoVirt = nullptr;

  LONG m_ReverbPreset = 28;
  LONG m_RoomSize = 1;
  LONG m_ReverbLevel[2] = {};
  LONG m_EqGain[8][10] = {};
  UCHAR m_bEqEnable = 0;
  VirtualSpeaker m_VSpeaker[8] = {};
  float m_HeadPos[4] = {};
  float m_PexaDist0dB = 3.0f / 7.0f;
  UCHAR m_bEnablePexa3D = 0;
  LONG m_MaxPexaChannels = 8;
  UCHAR m_bKaraoke = 0, m_bKeyShift = 0, m_bVocalCancel = 0;
  LONG m_KeyShiftLevel = 0, m_VocalCancelLevel = 50;
  LONG m_Pl2xParam[5] = {0, 2, 7, 3, 0};
  UCHAR m_bDHEnable = 0, m_bDVSEnable = 0;
  LONG m_DHRoom = 1, m_DVSMode = 5;
  LONG m_BassManagement = 0, m_BassCorner = 120, m_BassBasedBLevel = 0;
  LONG m_BassEnhancement = 0;
};

struct ISoundSettingsOwner {
  virtual SoundSettingsState& SoundSettings() = 0;
  virtual CConfigurationLock* ConfigurationLock() = 0;
  // Where the settings are persisted, and a stored dword or its default.
  virtual PDEVICE_OBJECT DeviceObject() const = 0;
  virtual ULONG ReadSettingDword(PCWSTR name, ULONG defaultValue) const = 0;
  // Set while the start applies the saved settings.
  virtual BOOLEAN Loading() const = 0;
  virtual const FilterPairInfo& PairInfo() const = 0;
  // The stored speaker configuration (id 4) and the output format it gives.
  virtual LONG ListenerMode() const = 0;
  virtual LONG SpeakerConfig() const = 0;
  virtual VOID ComputeOutputFormat(WAVEFORMATEX* format, ULONG* speakerType) const = 0;
  virtual ISoundEngine* SoundEngine() const = 0;
  virtual LONG EngineUsers() const = 0;
  virtual ICaptureEngine* CaptureEngine() const = 0;
  virtual IAudioEffect* SpeakerGain() const = 0;

 protected:
  ~ISoundSettingsOwner() = default;
};
