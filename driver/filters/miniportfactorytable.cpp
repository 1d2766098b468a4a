// The built-in table of the main miniport's factories, and the built-in
// entries of a made microphone monitor: the only file that sees every
// object the miniport builds, so that none of them sees another through the
// tables.
#include "miniportfactories.h"

#include "ac3renderstream.h"
#include "asioservice.h"
#include "captureengine.h"
#include "capturestream.h"
#include "enginehost.h"
#include "hardwarerenderstream.h"
#include "micmonitor.h"
#include "micmonitorentries.h"
#include "pcmrenderstream.h"
#include "topologyfilter.h"
#include "wavefilter.h"

namespace {

NTSTATUS CaptureInputLevels(ICaptureEngine* engine, SHORT levels[2]) {
  return static_cast<CCaptureEngine*>(engine)->GetInputLevels(levels);
}

}  // namespace

const MiniportFactories g_BuiltInMiniportFactories = {
    CreateEngineHost,      BuildTopologyDescriptor, BuildWaveFilterAA, CreateHardwareRenderStream,
    CreateCaptureEngine,   CreateMicMonitor,        CreateAsioService, CreateCaptureStream,
    CreateAc3RenderStream, CreatePcmRenderStream,   CaptureInputLevels};
MiniportFactories g_MiniportFactories = g_BuiltInMiniportFactories;
plat::TestSeam<MiniportFactories> g_MiniportFactorySeam("MiniportFactories", g_MiniportFactories,
                                                        g_BuiltInMiniportFactories);

constexpr MicMonitorEntries g_BuiltInMicMonitorEntries = {OpenMicMonitor, CloseMicMonitor, DeleteMicMonitor};
// Constant-initialised from the built-in entries, so they are in place before
// any monitor is made.
constinit MicMonitorEntries g_MicMonitorEntries = g_BuiltInMicMonitorEntries;
plat::TestSeam<MicMonitorEntries> g_MicMonitorEntrySeam("MicMonitorEntries", g_MicMonitorEntries,
                                                        g_BuiltInMicMonitorEntries);
