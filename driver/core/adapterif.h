// The driver's private interfaces that device start-up and dispatch call:
// the adapter object's IAdapterCommon, the device family's
// IDeviceFamilyInfo and the miniports' IMiniportPrivate, in slot order.
// The objects behind them live in driver/usb and driver/filters.
#pragma once

#include "devicecontext.h"
#include "portcls.h"

struct DmaChannelRequest;
struct IVirtualDmaStream;
struct IAudioEffect;
struct ISoundEngine;
struct IServiceGroup;
struct IDmaChannel;
struct IMiniportWaveCyclicStream;
struct KSDATAFORMAT;
struct WAVEFORMATEX;

inline constexpr GUID IID_IAdapterCommon = {0x7EDA2950, 0xBF9F, 0x11D0, {0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IDeviceFamilyInfo = {0xEEFCBC4C, 0x73F7, 0x4699, {0xAB, 0x1D, 0xED, 0xDE, 0xA0, 0x54, 0xD3, 0xEF}};
inline constexpr GUID IID_IMiniportPrivate = {0x688EBE75, 0xC7AF, 0x4335, {0xB1, 0xD6, 0x39, 0x74, 0xC9, 0x80, 0x31, 0x1A}};

struct IAdapterCommon : IUnknown {
  // Brings the whole USB device up; the resource list is not used.
  STDMETHOD(Init)(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject, PDeviceIds deviceIds) PURE;
  STDMETHOD_(PDEVICE_OBJECT, GetDeviceObject)() PURE;
  STDMETHOD(OpenDmaChannel)(DmaChannelRequest* request, IVirtualDmaStream** channel) PURE;
  STDMETHOD(GetDeviceInfo)(ULONG info[3]) PURE;
  // STATUS_INVALID_DEVICE_REQUEST: refuse the request; another failure:
  // pass it on to PortCls; a success: the adapter side owns the IRP.
  STDMETHOD(DispatchIrp)(PDEVICE_OBJECT deviceObject, PIRP irp) PURE;
  STDMETHOD_(BOOLEAN, IsConnected)() PURE;
};

struct FilterPairInfo;
struct FamilyControl;

// QueryDeviceValue type 16: the most channels (2, 4, 6 or 8) the chip's PCM
// render stream takes in 16-bit frames at 48 kHz, as one 32-bit word. A
// family without a render stream answers STATUS_UNSUCCESSFUL, one that does
// not know the type STATUS_NOT_IMPLEMENTED (no limit known).
inline constexpr ULONG kDeviceValueRenderChannels = 16;
// QueryDeviceValue type 17: whether the chip's PCM render stream takes the
// WAVEFORMATEX the value points to: its format check without a proposal
// (the format is not changed), at a rate the device's render interface
// offers. STATUS_UNSUCCESSFUL without a render stream or where either
// refuses, STATUS_NOT_IMPLEMENTED from a family without the type.
inline constexpr ULONG kDeviceValueRenderFormat = 17;

// The features of a filter pair (IsFeatureEnabled, list 1) by number: a
// source's pin and paths, an output's channel pairs, the digital lines.
enum FamilyFeature : ULONG {
  kFeatureLineIn = 0,
  kFeatureAux = 1,
  kFeatureCd = 2,
  kFeatureMic = 3,
  kFeaturePcBeep = 4,
  kFeatureVideo = 5,
  kFeatureStereoMix = 6,
  kFeatureMonoMix = 7,
  kFeaturePhone = 8,
  kFeatureSurround = 9,
  kFeatureCenterLfe = 10,
  kFeatureBack = 11,
  kFeatureSpdifOut = 12,
  kFeatureSpdifIn = 13,
  kFeatureMicSelect = 14,
};

struct IDeviceFamilyInfo : IUnknown {
  STDMETHOD(ReservedQuery)(ULONG a, ULONG b) PURE;
  STDMETHOD(GetFilterPairCount)(PULONG count) PURE;
  STDMETHOD(RegisterJackProperties)(ULONG pairIndex) PURE;
  STDMETHOD(GetFilterPairInfo)(ULONG pairIndex, FilterPairInfo* info) PURE;
  STDMETHOD_(UCHAR, IsFeatureEnabled)(ULONG pairIndex, ULONG id) PURE;
  STDMETHOD_(UCHAR, IsTopologyFeatureEnabled)(ULONG pairIndex, ULONG id) PURE;
  STDMETHOD(GetControl)(ULONG pairIndex, ULONG id, FamilyControl* control) PURE;
  STDMETHOD(NotifyStreams)(DEVICE_POWER_STATE state) PURE;
  STDMETHOD(QueryDeviceValue)(ULONG type, PVOID value) PURE;
};

struct IMiniportPrivate : IUnknown {
  // Wave pins W1..W3, then topology pins T1..T3; -1 for a pin that does not exist.
  STDMETHOD(GetConnectionPins)(LONG* w1, LONG* w2, LONG* w3, LONG* t1, LONG* t2, LONG* t3) PURE;
  STDMETHOD(RegisterControl)(LONG id, IAudioEffect* effect, BOOL byPropertyId) PURE;
  STDMETHOD(GetSoundEngine)(ISoundEngine** engine) PURE;
  STDMETHOD(NewStream)(IMiniportWaveCyclicStream** stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                       BOOLEAN capture, KSDATAFORMAT* dataFormat, IDmaChannel** dmaChannel,
                       IServiceGroup** serviceGroup, PVOID* ring) PURE;
  STDMETHOD(CheckFormat)(BOOLEAN capture, KSDATAFORMAT* format, WAVEFORMATEX** waveFormat) PURE;
  STDMETHOD(WaitIdle)() PURE;
};
