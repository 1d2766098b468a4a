// The objects the main miniport builds that come with their own pieces of
// the driver (the filter descriptors, the render chain's engine host and
// device endpoint, the capture engine, the microphone monitor, the ASIO
// service and the streams), reached through one table of factories. A made
// monitor is opened, closed and deleted through its own entries
// (micmonitorentries.h), which the microphone effect below the filters sees
// too. The factories of objects see the miniport through the narrow face
// each needs; the two filter builders read the whole main miniport, whose
// settings and state decide the descriptors. The built-in table
// (miniportfactorytable.cpp) is the one file that sees them all. Tests put
// their own entries in.
#pragma once

#include "filterif.h"
#include "pinmap.h"
#include "testseam.h"

class CMiniportAA;
struct IEngineOwner;
struct ICaptureOwner;
struct IPcmStreamOwner;
class CMicMonitor;
struct IEngineHost;
struct IAudioEffect;
struct IAdapterCommon;
struct IMiniportPrivate;
struct IRenderEndpoint;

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
  NTSTATUS (*CreateEngineHost)(IEngineOwner* owner, IEngineHost** host);
  NTSTATUS (*BuildTopologyFilter)(CMiniportAA* owner, FilterDescription* description);
  NTSTATUS (*BuildWaveFilter)(CMiniportAA* owner, FilterDescription* description);
  NTSTATUS (*CreateHardwareRenderStream)(IEngineOwner* owner, IAdapterCommon* adapter, IAudioEffect* recorder,
                                         IRenderEndpoint** endpoint);
  NTSTATUS (*CreateCaptureEngine)(ICaptureOwner* owner, IAdapterCommon* adapter, IAudioEffect* playbackTap,
                                  IAudioEffect* mixtureTap, ICaptureEngine** engine);
  NTSTATUS (*CreateMicMonitor)(ICaptureOwner* owner, CMicMonitor** monitor);
  NTSTATUS (*CreateAsioService)(PDEVICE_OBJECT deviceObject, IMiniportPrivate* miniport, ICaptureEngine* capture,
                                const LONG pins[3]);
  NTSTATUS (*CreateCaptureStream)(ICaptureOwner* owner, const StreamRequest& request,
                                  PMINIPORTWAVECYCLICSTREAM* stream);
  NTSTATUS (*CreateAc3RenderStream)(ICaptureOwner* owner, const StreamRequest& request,
                                    PMINIPORTWAVECYCLICSTREAM* stream);
  NTSTATUS (*CreatePcmRenderStream)(IPcmStreamOwner* owner, const StreamRequest& request,
                                    PMINIPORTWAVECYCLICSTREAM* stream);
  // The two record levels the capture engine last measured (zeros while
  // it is stopped), for the control panel's level meters.
  NTSTATUS (*GetCaptureInputLevels)(ICaptureEngine* engine, SHORT levels[2]);
};
extern MiniportFactories g_MiniportFactories;
extern const MiniportFactories g_BuiltInMiniportFactories;
extern plat::TestSeam<MiniportFactories> g_MiniportFactorySeam;
