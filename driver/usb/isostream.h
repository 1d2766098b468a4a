// IIsoStream: what the virtual DMA channels and the device families see of an
// isochronous stream object, the engine that keeps one isochronous endpoint
// busy. Logical streams: 0 PCM render, 1 capture, 2 the render endpoint's
// second stream (S/PDIF pass-through). Slots keep the interface's own order;
// the capture and render classes add their own operations behind them.
#pragma once

#include "ksmedia.h"
#include "portcls.h"

inline constexpr GUID IID_IIsoStream = {0x0E5EABD1, 0x341A, 0x4590, {0x85, 0x39, 0xE5, 0xBF, 0x1D, 0x5F, 0x6C, 0x25}};

struct ILoopbackReader;
struct IsoIrpRecord;  // one of the three circulating IRPs with its URB; owned by the engine

// Called when the device's sampling rate changed and the stream followed it.
typedef VOID (*PRATE_CHANGE_CALLBACK)(PVOID context, PWAVEFORMATEX newFormat);
struct RateChangeCallback {
  PRATE_CHANGE_CALLBACK Function;
  PVOID Context;
};

enum : ULONG {
  IsoLogicalPcm = 0,
  IsoLogicalCapture = 1,
  IsoLogicalSpdif = 2,
};

struct IIsoStream : IUnknown {
  STDMETHOD(InitIsoStream)(ILoopbackReader* loopbackPartner) PURE;
  STDMETHOD(SetFormat)(PWAVEFORMATEX format, ULONG logicalStream, RateChangeCallback* callback) PURE;
  STDMETHOD(Close)(ULONG logicalStream) PURE;
  // `ringAddress` is where the caller's channel believes the data goes (ring
  // address plus its offset); the stream keeps its own positions.
  STDMETHOD(WriteData)(ULONG logicalStream, PVOID ringAddress, PVOID source, ULONG frames) PURE;
  STDMETHOD(ReadData)(ULONG logicalStream, PVOID destination, PVOID ringAddress, ULONG frames) PURE;
  STDMETHOD(Start)(ULONG logicalStream) PURE;
  STDMETHOD(Stop)(ULONG logicalStream) PURE;
  STDMETHOD_(ULONG, GetRingSize)(ULONG logicalStream, ULONG unused) PURE;
  STDMETHOD_(PVOID, GetRingBuffer)(ULONG logicalStream, ULONG unused) PURE;
  STDMETHOD_(ULONG, GetFrameSize)(ULONG logicalStream) PURE;
  STDMETHOD_(ULONG, GetStreamPosition)(ULONG logicalStream) PURE;
  // With `propose` set a family may rewrite the format to one its device takes.
  STDMETHOD(CheckFormat)(PWAVEFORMATEX format, ULONG logicalStream, BOOLEAN propose) PURE;
  STDMETHOD(SetWritePosition)(ULONG logicalStream, ULONG bytes) PURE;
  STDMETHOD(SetDeviceState)(ULONG devicePowerState) PURE;
  STDMETHOD(ComputePacketSizes)(PWAVEFORMATEX format) PURE;
  STDMETHOD_(VOID, BuildUrb)(IsoIrpRecord* record) PURE;
  STDMETHOD_(VOID, ChooseAlternateSetting)() PURE;
  STDMETHOD(SelectInterface)(ULONG logicalStream) PURE;
  STDMETHOD(SelectZeroBandwidth)() PURE;
  STDMETHOD(ZeroFillSent)(IsoIrpRecord* record) PURE;
  STDMETHOD_(VOID, Reserved21)() PURE;
  STDMETHOD_(LONG, GetPacketsPerUrb)() PURE;
  STDMETHOD_(LONG, GetIrpCount)() PURE;
  STDMETHOD(ProcessCapturedData)(IsoIrpRecord* record) PURE;
  STDMETHOD(StartIsoStreaming)() PURE;
  STDMETHOD_(VOID, ResetStreamState)(ULONG logicalStream) PURE;
  STDMETHOD_(VOID, ProcessCompletedIrps)(PVOID systemArgument1, PVOID systemArgument2) PURE;
  STDMETHOD(IsoIrpCompletion)(PDEVICE_OBJECT deviceObject, PIRP irp, IsoIrpRecord* record) PURE;
};
typedef IIsoStream* PISOSTREAM;
