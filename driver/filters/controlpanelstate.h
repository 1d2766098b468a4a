// The control panel's state as the main miniport keeps it (the record
// ControlPanelState) and the miniport as the control panel's items see it
// (IControlPanelOwner): the values the output format follows, what the
// start read of the panel's options, the pending selections of the items
// that take a set before their get, and the effects registered by
// identifier.
#pragma once

#include "channelmask.h"
#include "soundsettingsstate.h"

struct IAdapterCommon;
struct IDeviceFamilyInfo;

// One control-panel identifier served by an effect.
struct ControlEntry {
  LONG Id;
  IAudioEffect* Effect;  // one reference
  ControlEntry* Next;
};

// The control-panel id 4 record.
#pragma pack(push, 1)
struct SpeakerConfigRecord {
  LONG ListenerMode;
  LONG SpeakerConfig;
  UCHAR CenterBassXchg;
  UCHAR FrontRearXchg;
  UCHAR Spare;
  UCHAR HeadphonesAsRear;
};
#pragma pack(pop)
static_assert(sizeof(SpeakerConfigRecord) == 12, "the id 4 record is 12 bytes");

// S/PDIF modes (m_Spdif byte 0) and the matching lacking-mode bits (byte 1);
// off, and PCM at the output rate, have no lacking-mode bit.
inline constexpr UCHAR kSpdifPcm48k = 1, kSpdifPcm44k = 2, kSpdifAc3 = 16, kSpdifDts = 32, kSpdifPcm96k = 64,
                       kSpdifPcm192k = 128;
inline constexpr UCHAR kSpdifOff = 0, kSpdifPcmAtOutputRate = 4;

struct ControlPanelState {
  // What the output format follows (the control panel's set paths).
  UCHAR m_Spdif[12] = {};
  SpeakerConfigRecord m_SpeakerCfg = {};
  ULONG m_OutputRate = 48000;
  ULONG m_OutputRateExtra = 0;
  LONG m_HeadphoneLRXchg = 0;
  LONG m_SideRearXchg = 0;
  LONG m_MuteSubwoofer = 0;
  LONG m_HeadphoneMuteRear = 0;
  LONG m_Dual2D = 0;
  // The channel mask the wave filter's channel configuration last accepted.
  ULONG m_ChannelMask = kChannelMaskStereo;

  // The panel's options, read at the wave Init.
  UCHAR m_bHideCenterBass = 0, m_bHideBassEnhance = 0, m_bHideLRExchange = 0, m_bHideSideRearExchange = 0;
  UCHAR m_DisableCommSpk = 0x30;
  UCHAR m_DisablePexaSpk = 0x30;
  ULONG m_EarphonePlusMask = 0;

  // The effects that serve identifiers of their own (RegisterControl).
  ControlEntry* m_pControls = nullptr;

  LONG m_EqSelect[2] = {};         // pending select of id 9
  LONG m_VSpeakerSelect[5] = {};   // pending select of id 10
  LONG m_KaraokeSelect[2] = {};    // pending select of id 16
  LONG m_ChannelEqSelect[3] = {};  // pending select of id 102
  UCHAR m_VirtualMixerCmd[528] = {};
  ULONG m_VersionSelect = 0;
  // The names of the user values ids 37 and 106 address: "User_" and the
  // caller's name. Kept per device, so that one device's selection is not
  // answered on another.
  CHAR m_UserReadName[256] = {};
  CHAR m_UserWriteName[256] = {};
};

struct IControlPanelOwner : ISoundSettingsOwner {
  virtual ControlPanelState& PanelState() = 0;
  // The adapter and family the pair belongs to, and the pair's index.
  virtual IAdapterCommon* Adapter() const = 0;
  virtual IDeviceFamilyInfo* FamilyInfo() const = 0;
  virtual ULONG PairIndex() const = 0;
  virtual IAudioEffect* VirtualMixer(ULONG index) const = 0;
  virtual VOID ApplyOutputFormat() = 0;
  // op 1 reads the stored record into *record; op 2 stores, persists and
  // applies it (unchanged values only while loading).
  virtual NTSTATUS AccessSpeakerConfig(ULONG op, SpeakerConfigRecord* record) = 0;
  // Switches the S/PDIF output to the mode in record byte 0; `forceOff`
  // keeps the output switch off whatever the mode.
  virtual NTSTATUS SetSpdifOutput(const UCHAR record[12], BOOLEAN forceOff) = 0;

 protected:
  ~IControlPanelOwner() = default;
};

// The main miniport a control-panel request's major target (its topology
// interface) belongs to.
IControlPanelOwner* ControlPanelOwnerOf(PUNKNOWN majorTarget);
