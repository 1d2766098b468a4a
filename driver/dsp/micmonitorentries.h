// What the users of a made microphone monitor call on it: the microphone
// effect and the topology filter open it in a format, close it and delete
// it. The monitor is an object of the filters, built through the miniport's
// factories; its users here see only these entries. The built-in table is
// defined with the miniport's factory table (miniportfactorytable.cpp), the
// one file that sees the monitor. Tests put their own entries in.
#pragma once

#include "testseam.h"

class CMicMonitor;

struct MicMonitorEntries {
  // The monitor plays what it records in `format`; a failed open leaves it
  // closed.
  NTSTATUS (*Open)(CMicMonitor* monitor, const WAVEFORMATEX* format);
  VOID (*Close)(CMicMonitor* monitor);
  VOID (*Delete)(CMicMonitor* monitor);
};
extern MicMonitorEntries g_MicMonitorEntries;
extern const MicMonitorEntries g_BuiltInMicMonitorEntries;
extern plat::TestSeam<MicMonitorEntries> g_MicMonitorEntrySeam;
