/*
 * Gathers the functions that build the miniport's parts into a constant table and starts the
 * replaceable g_MiniportFactories as a copy of it. The test seam is handed both tables. The
 * teardown half releases what a filter builder left in a FilterDescription.
 */
#include "miniportfactories.h"

#include "ac3renderstream.h"
#include "asioservice.h"
#include "captureengine.h"
#include "capturestream.h"
#include "enginehost.h"
#include "hardwarerenderstream.h"
#include "micmonitor.h"
#include "mixerline.h"
#include "pcmrenderstream.h"
#include "topologyfilter.h"
#include "wavefilter.h"

// Null members are skipped because a description may be only partly filled and ExFreePool must not
// be given a null pointer. Clearing it at the end leaves a second call nothing to free.
VOID FreeFilterDescription(FilterDescription* description) {
  if (description->Pins) delete description->Pins;
  if (description->Nodes) delete description->Nodes;
  if (description->MixerLines) delete description->MixerLines;
  for (PVOID block : description->Blocks) {
    if (block) ExFreePool(block);
  }
  if (description->Descriptor) ExFreePool(description->Descriptor);
  *description = FilterDescription{};
}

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
