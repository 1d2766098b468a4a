// The built-in table of the main miniport's factories: the only file that
// sees every object the miniport builds, so that none of them sees another
// through the table.
#include "miniportfactories.h"

#include "ac3renderstream.h"
#include "asioservice.h"
#include "captureengine.h"
#include "capturestream.h"
#include "enginehost.h"
#include "hardwarerenderstream.h"
#include "micmonitor.h"
#include "pcmrenderstream.h"
#include "topologyfilter.h"
#include "wavefilter.h"

namespace {

NTSTATUS CaptureInputLevels(ICaptureEngine* engine, SHORT levels[2]) {
  return static_cast<CCaptureEngine*>(engine)->GetInputLevels(levels);
}

}  // namespace

const MiniportFactories g_BuiltInMiniportFactories = {
    CreateEngineHost,  BuildTopologyDescriptor, BuildWaveFilterAA, CreateHardwareRenderStream, CreateCaptureEngine,
    CreateMicMonitor,  DeleteMicMonitor,        CreateAsioService, CreateCaptureStream,         CreateAc3RenderStream,
    CreatePcmRenderStream, OpenMicMonitor,      CloseMicMonitor,   CaptureInputLevels};
MiniportFactories g_MiniportFactories = g_BuiltInMiniportFactories;
plat::TestSeam<MiniportFactories> g_MiniportFactorySeam("MiniportFactories", g_MiniportFactories,
                                                        g_BuiltInMiniportFactories);
