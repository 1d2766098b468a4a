// The control-panel items that steer the software engine's sound
// processing (reverb, equalisers, virtual speakers, karaoke, the matrix
// decoder, the virtualisers, bass management and the meters), and the
// loaders with which the start restores them. Each keeps its state in the
// miniport, persists it under "Settings" and hands it to the engine.
#pragma once

#include "controlpanel.h"
#include "engineapi.h"
#include "soundsettingsstate.h"

inline constexpr ULONG KSPROPERTY_CP_REVERB_PRESET = 5;
inline constexpr ULONG KSPROPERTY_CP_EQ_BAND = 9;
inline constexpr ULONG KSPROPERTY_CP_VIRTUAL_SPEAKERS = 10;
inline constexpr ULONG KSPROPERTY_CP_KARAOKE = 16;
inline constexpr ULONG KSPROPERTY_CP_LEVEL_METERS = 17;
inline constexpr ULONG KSPROPERTY_CP_PL2X_PARAM = 29;
inline constexpr ULONG KSPROPERTY_CP_HEADPHONE_VIRTUALIZER = 30;
inline constexpr ULONG KSPROPERTY_CP_STEREO_VIRTUALIZER = 31;
inline constexpr ULONG KSPROPERTY_CP_BASS_MANAGEMENT = 32;
inline constexpr ULONG KSPROPERTY_CP_EQ_METERS = 33;
inline constexpr ULONG KSPROPERTY_CP_REVERB_LEVEL = 101;
inline constexpr ULONG KSPROPERTY_CP_CHANNEL_EQ_BAND = 102;

// Reverb presets: 0 is "off", 1 to 27 environments, 28 the engine's own
// (custom) environment; three room-size banks of the 27.
inline constexpr LONG kReverbPresetCount = 28;
inline constexpr LONG kReverbCustomPreset = 28;
inline constexpr LONG kReverbBanks = 3;
// Bank by room size (0 small, 1 medium, 2 large), then row by preset.
struct ReverbPresetBanks {
  I3DL2_LISTENERPROPERTIES Rows[kReverbBanks][kReverbPresetCount];
};
extern const ReverbPresetBanks g_ReverbPresetTable;

// Control-panel channel (front left, front right, centre, LFE, rear left,
// rear right, side left, side right) to the engine equaliser's channel.
inline constexpr ULONG kEqChannelMap[8] = {0, 1, 4, 5, 2, 3, 6, 7};


// The item servers and loaders, over the miniport's sound settings record.
class CSoundSettings {
 public:
  static NTSTATUS Serve(const ControlPanelCall& call);

  // The start's loaders, in the order it runs them. The reverb and bass
  // loaders take the saved values through the items' set paths.
  static VOID LoadReverb(ISoundSettingsOwner* m);
  static VOID LoadVirtualSpeakers(ISoundSettingsOwner* m);
  static VOID LoadKaraoke(ISoundSettingsOwner* m);
  static VOID LoadMatrixDecoder(ISoundSettingsOwner* m);
  static VOID LoadVirtualizers(ISoundSettingsOwner* m);
  static VOID LoadBassManagement(ISoundSettingsOwner* m);

 private:
  static NTSTATUS ReverbPreset(const ControlPanelCall& call);
  static NTSTATUS SetReverbPreset(ISoundSettingsOwner* m, LONG preset, LONG roomSize);
  static VOID ApplyReverbPreset(ISoundSettingsOwner* m);
  static NTSTATUS ReverbLevel(const ControlPanelCall& call);
  static NTSTATUS EqBand(const ControlPanelCall& call);
  static NTSTATUS ChannelEqBand(const ControlPanelCall& call);
  static NTSTATUS SetEqSwitch(ISoundSettingsOwner* m, UCHAR on);
  static NTSTATUS VirtualSpeakers(const ControlPanelCall& call);
  static NTSTATUS SetVirtualSpeakers(ISoundSettingsOwner* m, UCHAR* v);
  static NTSTATUS Karaoke(const ControlPanelCall& call);
  static NTSTATUS LevelMeters(const ControlPanelCall& call);
  static NTSTATUS MatrixDecoder(const ControlPanelCall& call);
  static NTSTATUS Virtualizer(const ControlPanelCall& call);
  static NTSTATUS BassManagement(const ControlPanelCall& call);
  static NTSTATUS SetBassManagement(ISoundSettingsOwner* m, LONG mode, LONG corner, LONG level);
  static NTSTATUS EqMeters(const ControlPanelCall& call);
};
