// The control-panel property set the "AA_Topology" filter carries in its
// filter automation table.
#pragma once

#include "portcls.h"

// {D0A84405-C689-44A0-8717-32C94DB9787F}
inline constexpr GUID KSPROPSETID_ControlPanel = {0xD0A84405, 0xC689, 0x44A0,
                                                  {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};

extern const PCAUTOMATION_TABLE g_ControlPanelAutomationTable;
