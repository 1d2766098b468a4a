/*
 * Implements the shared base of a miniport that serves a wave filter and a topology filter from
 * one object. A single GetDescription answers both ports, handing out each descriptor once after
 * its Init flag is set, and GetConnectionPins reports the pins that join the two filters.
 * CBusyCount keeps an event set while its count is zero, and WaitIdle waits on that event.
 */
#include "pairminiport.h"

#include "pinmap.h"

// Chooses the layout by FormatSize alone: the wave format follows the KSDATAFORMAT header
// directly, or sits inside the DirectSound buffer description. The result points into `format` and
// is valid only as long as it is.
WAVEFORMATEX* WaveFormatOf(KSDATAFORMAT* format, WAVEFORMATEX** waveFormat) {
  if (waveFormat) *waveFormat = nullptr;
  if (!format || !waveFormat) return nullptr;
  PUCHAR bytes = reinterpret_cast<PUCHAR>(format);
  switch (format->FormatSize) {
    case kKsDataFormatWaveFormatExSize:
    case kKsDataFormatExtensibleSize:
      return reinterpret_cast<WAVEFORMATEX*>(bytes + sizeof(KSDATAFORMAT));
    case kKsDataFormatDsoundSize:
      return &reinterpret_cast<KSDATAFORMAT_DSOUND*>(format)->BufferDesc.WaveFormatEx;
    default:
      return nullptr;
  }
}

// The event starts set to match the count of 0, so a wait before the first Enter returns at once.
VOID CBusyCount::Initialize() {
  m_nCount = 0;
  KeInitializeEvent(&m_evIdle, NotificationEvent, TRUE);
  KeInitializeSpinLock(&m_Lock);
}

VOID CBusyCount::Enter() {
  // The count and the idle event change together, so that a stream leaving
  // while another arrives cannot leave the event set with a stream alive.
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (InterlockedIncrement(&m_nCount) == 1) KeClearEvent(&m_evIdle);
  KeReleaseSpinLock(&m_Lock, irql);
}

// Must pair with an earlier Enter. With two streams the count runs 0, 1, 2, 1, 0; the event is
// cleared at the first step and set again at the last.
VOID CBusyCount::Leave() {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (InterlockedDecrement(&m_nCount) == 0) KeSetEvent(&m_evIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&m_Lock, irql);
}

// Waits without a timeout, so the caller must run below DISPATCH_LEVEL and hold nothing a leaving
// stream needs.
VOID CBusyCount::WaitIdle() { KeWaitForSingleObject(&m_evIdle, Executive, KernelMode, FALSE, nullptr); }

// --- CPairMiniport ------------------------------------------------------------------------------

CPairMiniport::CPairMiniport(PUNKNOWN outer, ULONG pairIndex) : CUnknown(outer), m_nPairIndex(pairIndex) {
  m_Busy.Initialize();
}

STDMETHODIMP CPairMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CPairMiniport>;
  // IUnknown and IMiniport are reached through the wave face because more than one base contains
  // them, and COM requires IUnknown queries to return one constant pointer.
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IMiniportWaveCyclic>},
      {IID_IMiniport, Row::FaceOf<IMiniportWaveCyclic>},
      {IID_IMiniportWaveCyclic, Row::FaceOf<IMiniportWaveCyclic>},
      {IID_IMiniportTopology, Row::FaceOf<IMiniportTopology>},
      {IID_IMiniportPrivate, Row::FaceOf<IMiniportPrivate>},
      {IID_IPowerNotify, Row::FaceOf<IPowerNotify>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

STDMETHODIMP CPairMiniport::GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) {
  if (!outFilterDescriptor) return STATUS_INVALID_PARAMETER;
  // PortCls asks right after each Init, so each port receives its own.
  if (m_bWaveInitDone && !m_bWaveDescGiven) {
    m_bWaveDescGiven = TRUE;
    *outFilterDescriptor = m_Wave.Descriptor;
    return STATUS_SUCCESS;
  }
  if (m_bTopologyInitDone && !m_bTopologyDescGiven) {
    m_bTopologyDescGiven = TRUE;
    *outFilterDescriptor = m_Topology.Descriptor;
    return STATUS_SUCCESS;
  }
  return STATUS_DEVICE_CONFIGURATION_ERROR;
}

STDMETHODIMP CPairMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                      ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                                      PSERVICEGROUP* serviceGroup) {
  return NewStream(stream, outerUnknown, poolType, pin, capture, dataFormat, dmaChannel, serviceGroup, nullptr);
}

STDMETHODIMP CPairMiniport::GetConnectionPins(LONG* w1, LONG* w2, LONG* w3, LONG* t1, LONG* t2, LONG* t3) {
  if (!w1 || !w2 || !w3 || !t1 || !t2 || !t3) return STATUS_INVALID_PARAMETER;
  const CPinMap* wave = m_Wave.Pins;
  const CPinMap* topology = m_Topology.Pins;
  // Both filters must have their pin maps by now; otherwise the six outputs stay untouched.
  if (!wave || !topology) return STATUS_UNSUCCESSFUL;
  *w1 = wave->NumberByKind(WavePinPcmRenderBridge);
  *w2 = wave->NumberByKind(WavePinCaptureBridge);
  *w3 = wave->NumberByKind(WavePinNonPcmBridge);
  *t1 = topology->NumberByKind(kTopologyPinWaveIn);
  *t2 = topology->NumberByKind(kTopologyPinWaveOut);
  *t3 = topology->NumberByKind(kTopologyPinNonPcmIn);
  return STATUS_SUCCESS;
}

STDMETHODIMP CPairMiniport::WaitIdle() {
  m_Busy.WaitIdle();
  return STATUS_SUCCESS;
}
