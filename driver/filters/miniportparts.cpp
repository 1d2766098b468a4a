#include "miniportparts.h"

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

NTSTATUS NotInBuild(PCSTR what, NTSTATUS status) {
  DbgPrint("CMiniportAA: %s is not part of this build\n", what);
  return status;
}

NTSTATUS NoAc3RenderStream(CMiniportAA*, const StreamRequest&, PMINIPORTWAVECYCLICSTREAM* stream) {
  *stream = nullptr;
  return NotInBuild("the AC-3 render stream", STATUS_NOT_IMPLEMENTED);
}

NTSTATUS CaptureInputLevels(ICaptureEngine* engine, SHORT levels[2]) {
  return static_cast<CCaptureEngine*>(engine)->GetInputLevels(levels);
}

}  // namespace

const MiniportParts g_BuiltInMiniportParts = {
    CreateEngineHost,  BuildTopologyDescriptor, BuildWaveFilterAA, CreateHardwareRenderStream, CreateCaptureEngine,
    CreateMicMonitor,  DeleteMicMonitor,        CreateAsioService, CreateCaptureStream,         NoAc3RenderStream,
    CreatePcmRenderStream, OpenMicMonitor,      CloseMicMonitor,   CaptureInputLevels};
MiniportParts g_MiniportParts = g_BuiltInMiniportParts;
