// The objects the main miniport builds that come with their own pieces of
// the driver (the filter descriptors, the render chain's engine host and
// device endpoint, the capture engine, the microphone monitor, the ASIO
// service and the streams), reached through one table of factories. The
// built-in entries for objects that are not part of this build answer
// STATUS_NOT_IMPLEMENTED (optional objects: STATUS_NOT_SUPPORTED) with a
// debug line; tests put their own in.
#pragma once

#include "filterif.h"
#include "pinmap.h"
#include "testseam.h"

class CMiniportAA;
class CMicMonitor;
struct IEngineHost;
struct IAudioEffect;
struct IAdapterCommon;
struct IMiniportPrivate;

class CMixerValueStore;

// A filter's descriptor as its builder leaves it: the descriptor and its
// three arrays (pool blocks the miniport frees with ExFreePool), the pin
// and node maps and the filter's mixer lines (null where the filter has
// none). All of it goes when the descriptor goes.
struct FilterDescription {
  PPCFILTER_DESCRIPTOR Descriptor;
  PVOID Blocks[3];
  CPinMap* Pins;
  CPinMap* Nodes;
  CMixerValueStore* MixerLines;
};
// Frees what the description holds and clears it.
VOID FreeFilterDescription(FilterDescription* description);

// What a stream built through NewStream owes the miniport: its destructor
// calls LeaveBusy; a PCM render stream also returns its engine use there
// (DeactivateEngine inside LockConfiguration) when it was built with one;
// a capture or AC-3 stream calls StreamClosed with its kind.
struct StreamRequest {
  PUNKNOWN OuterUnknown;
  POOL_TYPE PoolType;
  LONG PinKind;
  WAVEFORMATEX* WaveFormat;
  PKSDATAFORMAT DataFormat;
  BOOLEAN FirstUser;
  BOOLEAN Internal;
  PVOID* Ring;
};

struct MiniportFactories {
  NTSTATUS (*CreateEngineHost)(CMiniportAA* owner, IEngineHost** host);
  NTSTATUS (*BuildTopologyFilter)(CMiniportAA* owner, FilterDescription* description);
  NTSTATUS (*BuildWaveFilter)(CMiniportAA* owner, FilterDescription* description);
  NTSTATUS (*CreateHardwareRenderStream)(CMiniportAA* owner, IAdapterCommon* adapter, IAudioEffect* recorder,
                                         IRenderEndpoint** endpoint);
  NTSTATUS (*CreateCaptureEngine)(CMiniportAA* owner, IAdapterCommon* adapter, IAudioEffect* playbackTap,
                                  IAudioEffect* mixtureTap, ICaptureEngine** engine);
  NTSTATUS (*CreateMicMonitor)(CMiniportAA* owner, CMicMonitor** monitor);
  VOID (*DeleteMicMonitor)(CMicMonitor* monitor);
  NTSTATUS (*CreateAsioService)(PDEVICE_OBJECT deviceObject, IMiniportPrivate* miniport, ICaptureEngine* capture,
                                const LONG pins[3]);
  NTSTATUS (*CreateCaptureStream)(CMiniportAA* owner, const StreamRequest& request,
                                  PMINIPORTWAVECYCLICSTREAM* stream);
  NTSTATUS (*CreateAc3RenderStream)(CMiniportAA* owner, const StreamRequest& request,
                                    PMINIPORTWAVECYCLICSTREAM* stream);
  NTSTATUS (*CreatePcmRenderStream)(CMiniportAA* owner, const StreamRequest& request,
                                    PMINIPORTWAVECYCLICSTREAM* stream);
  // The record-source monitor of the topology filter plays what it records
  // in `format`; a failed open leaves the monitor closed.
  NTSTATUS (*OpenMicMonitor)(CMicMonitor* monitor, const WAVEFORMATEX* format);
  VOID (*CloseMicMonitor)(CMicMonitor* monitor);
  // The two record levels the capture engine last measured (zeros while
  // it is stopped), for the control panel's level meters.
  NTSTATUS (*GetCaptureInputLevels)(ICaptureEngine* engine, SHORT levels[2]);
};
extern MiniportFactories g_MiniportFactories;
extern const MiniportFactories g_BuiltInMiniportFactories;
extern plat::TestSeam<MiniportFactories> g_MiniportFactorySeam;
