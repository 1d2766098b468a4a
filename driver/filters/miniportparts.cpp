/*
 * Fills the table through which the miniport reaches its parts, for a build without the microphone
 * monitor and the ASIO service. Creating or opening those logs a line and returns
 * STATUS_NOT_SUPPORTED, while closing or deleting a monitor does nothing. The other entries lead
 * to real code, and g_MiniportParts starts as a changeable copy.
 */
#include "miniportparts.h"

#include "ac3renderstream.h"
#include "captureengine.h"
#include "capturestream.h"
#include "enginehost.h"
#include "hardwarerenderstream.h"
#include "pcmrenderstream.h"
#include "topologyfilter.h"
#include "wavefilter.h"

namespace {

NTSTATUS NotInBuild(PCSTR what, NTSTATUS status) {
  DbgPrint("CMiniportAA: %s is not part of this build\n", what);
  return status;
}

NTSTATUS NoMicMonitor(CMiniportAA*, CMicMonitor** monitor) {
  *monitor = nullptr;
  return NotInBuild("the microphone monitor", STATUS_NOT_SUPPORTED);
}
VOID NoMonitorToDelete(CMicMonitor*) {}
NTSTATUS NoMonitorToOpen(CMicMonitor*, const WAVEFORMATEX*) {
  return NotInBuild("the microphone monitor", STATUS_NOT_SUPPORTED);
}
VOID NoMonitorToClose(CMicMonitor*) {}
NTSTATUS NoAsioService(PDEVICE_OBJECT, IMiniportPrivate*, ICaptureEngine*, const LONG*) {
  return NotInBuild("the ASIO service", STATUS_NOT_SUPPORTED);
}

// The cast is unchecked, so this entry fits only engines that really are a CCaptureEngine.
NTSTATUS CaptureInputLevels(ICaptureEngine* engine, SHORT levels[2]) {
  return static_cast<CCaptureEngine*>(engine)->GetInputLevels(levels);
}

}  // namespace

const MiniportParts g_BuiltInMiniportParts = {
    CreateEngineHost,  BuildTopologyDescriptor, BuildWaveFilterAA, CreateHardwareRenderStream, CreateCaptureEngine,
    NoMicMonitor,      NoMonitorToDelete,       NoAsioService,   CreateCaptureStream,           CreateAc3RenderStream,
    CreatePcmRenderStream, NoMonitorToOpen,     NoMonitorToClose,  CaptureInputLevels};
MiniportParts g_MiniportParts = g_BuiltInMiniportParts;
