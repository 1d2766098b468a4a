// CPairMiniport: what the miniports of both filter pairs are built on. One
// object serves PortCls twice, as the topology and the wave-cyclic miniport
// of its pair; this part answers for the interfaces, hands each port its
// descriptor after its Init, keeps the adapter's interfaces the topology
// Init takes, names the pins the filters are joined by, and counts the live
// streams WaitIdle waits out. Each pair's miniport adds its filters,
// formats, streams and controls.
#pragma once

#include "adapterif.h"
#include "miniportfactories.h"

// Wave pin kinds (both pairs number their wave pins alike).
enum WavePinKind : LONG {
  WavePinCapture = 0,
  WavePinCaptureBridge = 1,
  WavePinPcmRender = 2,
  WavePinPcmRenderBridge = 3,
  WavePinNonPcmRender = 4,
  WavePinNonPcmBridge = 5,
};
// The pool tag of the pairs' wave-side objects.
inline constexpr ULONG kWaveTag = MakeTag("WAVE");

// Topology pin kinds the physical connections use.
inline constexpr LONG kTopologyPinWaveIn = 0;
inline constexpr LONG kTopologyPinNonPcmIn = 12;
inline constexpr LONG kTopologyPinWaveOut = 14;

// CheckFormat's first step: *waveFormat cleared, and the WAVEFORMATEX
// inside a data format of one of the three sizes clients send; null for
// any other size or a missing pointer.
WAVEFORMATEX* WaveFormatOf(KSDATAFORMAT* format, WAVEFORMATEX** waveFormat);

// The streams a miniport has handed out and not yet seen destroyed; the
// idle event is set exactly while there are none.
class CBusyCount {
 public:
  VOID Initialize();
  VOID Enter();
  VOID Leave();
  VOID WaitIdle();
  LONG Count() const { return m_nCount; }

 private:
  KEVENT m_evIdle;
  KSPIN_LOCK m_Lock;
  LONG volatile m_nCount;
};

class CPairMiniport : public IMiniportWaveCyclic,
                      public IMiniportTopology,
                      public IMiniportPrivate,
                      public IPowerNotify,
                      public CUnknown {
 public:
  // IUnknown, IMiniport and IMiniportWaveCyclic give the wave-cyclic
  // interface, the topology, private and power interfaces their own.
  DECLARE_STD_UNKNOWN();
  CPairMiniport(PUNKNOWN outer, ULONG pairIndex);

  // --- IMiniport (both ports): the wave filter's descriptor once its Init
  // is done, then the topology filter's, each once.
  STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) override;
  // --- IMiniportWaveCyclic: PortCls's NewStream is the private one without a ring.
  STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                         BOOLEAN capture, PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                         PSERVICEGROUP* serviceGroup) override;
  using IMiniportPrivate::NewStream;
  // --- IMiniportPrivate: the wave filter's render, capture and non-PCM
  // bridges and the topology filter's wave input, wave output and non-PCM
  // input (both pairs number their pin kinds alike), -1 for one a filter
  // lacks; STATUS_UNSUCCESSFUL before both descriptors exist.
  STDMETHODIMP GetConnectionPins(LONG* w1, LONG* w2, LONG* w3, LONG* t1, LONG* t2, LONG* t3) override;
  STDMETHODIMP WaitIdle() override;

  VOID EnterBusy() { m_Busy.Enter(); }
  VOID LeaveBusy() { m_Busy.Leave(); }

  // State the pair's other objects read.
  IAdapterCommon* Adapter() const { return m_pAdapter; }
  IDeviceFamilyInfo* FamilyInfo() const { return m_pFamilyInfo; }
  PPORTWAVECYCLIC WavePort() const { return m_pWavePort; }
  ULONG PairIndex() const { return m_nPairIndex; }
  LONG BusyCount() const { return m_Busy.Count(); }
  // The topology filter's mixer lines and pins, or null before its Init.
  CMixerValueStore* MixerLines() const { return m_Topology.MixerLines; }
  const CPinMap* TopologyPins() const { return m_Topology.Pins; }

 protected:
  // The topology Init's frame: the port kept with a reference, the
  // adapter's IAdapterCommon and IDeviceFamilyInfo taken, then `build()`; a
  // failure gives all of it back and returns the status.
  template <class Build>
  NTSTATUS InitTopology(PUNKNOWN unknownAdapter, PPORTTOPOLOGY port, Build build) {
    if (!unknownAdapter || !port) return STATUS_INVALID_PARAMETER;
    port->AddRef();
    m_pTopologyPort = port;
    NTSTATUS status = unknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_pAdapter));
    if (NT_SUCCESS(status)) {
      status = unknownAdapter->QueryInterface(IID_IDeviceFamilyInfo, reinterpret_cast<PVOID*>(&m_pFamilyInfo));
    }
    if (NT_SUCCESS(status)) status = build();
    if (!NT_SUCCESS(status)) {
      ReleaseInterface(m_pAdapter);
      ReleaseInterface(m_pFamilyInfo);
      FreeFilterDescription(&m_Topology);
      ReleaseInterface(m_pTopologyPort);
    }
    return status;
  }

  ULONG m_nPairIndex;
  FilterDescription m_Topology = {};
  PPORTTOPOLOGY m_pTopologyPort = nullptr;
  IDeviceFamilyInfo* m_pFamilyInfo = nullptr;
  IAdapterCommon* m_pAdapter = nullptr;
  PPORTWAVECYCLIC m_pWavePort = nullptr;
  FilterDescription m_Wave = {};
  BOOLEAN m_bWaveInitDone = FALSE, m_bWaveDescGiven = FALSE, m_bTopologyInitDone = FALSE,
          m_bTopologyDescGiven = FALSE;
  CBusyCount m_Busy;
};
