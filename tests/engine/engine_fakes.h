// Stand-ins the engine's tests and benchmarks share: a host that accepts
// everything, an audio node whose every slot is unimplemented (a fake
// overrides what it serves), and a processor record built to order.
#pragma once

#include "audionode.h"
#include "cpuinfo.h"
#include "soundengine.h"

namespace engine_fakes {

class NullHost : public IEngineHost {
 public:
  HRESULT QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  NTSTATUS OpenOutputStream(ULONG, INodeControl**, PUNKNOWN, const WAVEFORMATEX*, ULONG) override {
    return STATUS_SUCCESS;
  }
  NTSTATUS SpeakerTypeChanged(ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS RunEngineService() override { return STATUS_SUCCESS; }
};

// A node with every slot unimplemented; the fakes below fill in what they serve.
class NodeBase : public IAudioNode {
 public:
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    if (IsEqualGUIDAligned(iid, IID_IAudioNode)) {
      *object = static_cast<IAudioNode*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  NTSTATUS Read(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Connect(INodeControl* p) override {
    partner = p;
    ++connects;
    return STATUS_SUCCESS;
  }
  NTSTATUS Reserved5(ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadStereo(float*, float*, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved7(ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadChannels(float*, float*, float*, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadFloat2(float*, float*, ULONG*, ULONG, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadFloat4(float*, float*, ULONG*, float*, float*, ULONG*, ULONG, ULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS Reserved11(ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved12(ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadInt2(PVOID, ULONG, ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved14(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved15(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS ReadInt4(PVOID, ULONG, ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadInt6(PVOID, ULONG, ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved18(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS Reserved19(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS ReadFloat6(float*, float*, ULONG*, float*, float*, ULONG*, float*, float*, ULONG*, ULONG,
                      ULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS ReadFloat8(float*, float*, ULONG*, float*, float*, ULONG*, float*, float*, ULONG*, float*, float*,
                      ULONG*, ULONG, ULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS ReadInt8(PVOID, ULONG, ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved23(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }

  LONG refs = 0;
  int connects = 0;
  INodeControl* partner = nullptr;
};

// A processor record with the given instruction sets (x87 always there).
inline CpuInfo ModelCpu(ULONG mmx, ULONG sse, ULONG sse2) {
  CpuInfo info{};
  info.VendorName = "Intel";
  info.ModelName = "model";
  info.ClockMHz = 400;
  info.Mmx = mmx;
  info.Fxsr = sse;
  info.Sse = sse;
  info.Sse2 = sse2;
  info.Fpu = 1;
  return info;
}

}  // namespace engine_fakes
