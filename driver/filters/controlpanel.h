// The control-panel property set the "AA_Topology" filter carries in its
// filter automation table.
#pragma once

#include "portcls.h"

struct IControlPanelOwner;
struct ISoundSettingsOwner;

// {D0A84405-C689-44A0-8717-32C94DB9787F}
inline constexpr GUID KSPROPSETID_ControlPanel = {0xD0A84405, 0xC689, 0x44A0,
                                                  {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};

extern const PCAUTOMATION_TABLE g_ControlPanelAutomationTable;

// Control-panel identifiers the driver's own code names.
inline constexpr ULONG KSPROPERTY_CP_DEVICE_INFO = 1;
inline constexpr ULONG KSPROPERTY_CP_SPDIF_OUTPUT = 2;
inline constexpr ULONG KSPROPERTY_CP_SPEAKER_CONFIG = 4;
inline constexpr ULONG KSPROPERTY_CP_SPEAKER_CONFIG_SUPPORTED = 6;
inline constexpr ULONG KSPROPERTY_CP_VIRTUAL_MIXER = 47;
inline constexpr ULONG KSPROPERTY_CP_VERSION = 48;

// What one request carries to the item that serves it: the verb
// (KSPROPERTY_TYPE_GET or _SET), the value and, in *valueSize, the value's
// true length on entry and the bytes answered on return.
struct ControlPanelCall {
  IControlPanelOwner* Miniport;
  ISoundSettingsOwner* Sound;  // the same miniport, as the sound settings see it
  ULONG Id;
  ULONG Verb;
  PUCHAR Value;
  ULONG* ValueSize;
};

// The engine's sound settings (reverb, equalisers, virtual speakers,
// karaoke, virtualisers, bass management, meters; soundsettings.cpp). A get
// arrives with a pending selection already copied into the value.
NTSTATUS ControlPanelSoundSetting(const ControlPanelCall& call);

// The handler of every item of the set (PCPROPERTY_ITEM::Handler).
NTSTATUS ControlPanelPropertyHandler(PPCPROPERTY_REQUEST request);
