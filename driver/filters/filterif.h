// The interfaces through which the main miniport reaches the objects that
// hang off it: the capture engine here, the render chain's links (the device
// end included) in renderchain.h. Slot order is the contract.
#pragma once

#include "portcls.h"

// Releases an interface pointer, if any, and clears it.
template <class T>
VOID ReleaseInterface(T*& pointer) {
  if (pointer) pointer->Release();
  pointer = nullptr;
}

// {CAA7CAF0-A008-4372-9A87-5A60BBD0E89B}
inline constexpr GUID IID_ICaptureEngine = {0xCAA7CAF0, 0xA008, 0x4372, {0x9A, 0x87, 0x5A, 0x60, 0xBB, 0xD0, 0xE8, 0x9B}};
// {DBE792BC-A61B-4AF6-9B82-F2DCBB3DA71C}
inline constexpr GUID IID_ICaptureControl = {0xDBE792BC, 0xA61B, 0x4AF6, {0x9B, 0x82, 0xF2, 0xDC, 0xBB, 0x3D, 0xA7, 0x1C}};


// A client of the capture engine: the capture stream, the ASIO capture
// buffers, the microphone monitor. Not counted: a client removes itself
// before it goes. Both run inside the capture tick and must not block.
struct ICaptureSink {
  virtual NTSTATUS OnData(BYTE*, ULONG) { return STATUS_NOT_IMPLEMENTED; }
  virtual NTSTATUS OnFormatChange(const WAVEFORMATEX*) { return STATUS_NOT_IMPLEMENTED; }

 protected:
  ~ICaptureSink() = default;
};

struct ICaptureEngine : IUnknown {
  STDMETHOD(Init)() PURE;
  STDMETHOD(AddClient)(ICaptureSink* sink, WAVEFORMATEX* format) PURE;
  STDMETHOD(RemoveClient)(ICaptureSink* sink) PURE;
  STDMETHOD(ReservedCaptureEngine6)() PURE;
};

struct ICaptureControl : IUnknown {
  STDMETHOD(StartClient)(ICaptureSink* sink) PURE;
  STDMETHOD(StopClient)(ICaptureSink* sink) PURE;
  STDMETHOD(ProcessTick)() PURE;
  STDMETHOD(SetPowerState)(ULONG state) PURE;
};
