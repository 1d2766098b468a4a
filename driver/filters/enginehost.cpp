#include "enginehost.h"

#include "pairminiport.h"

namespace {

BOOLEAN IsOutputRate(ULONG rate) {
  return rate == 8000 || rate == 44100 || rate == 48000 || rate == 96000 || rate == 192000;
}

}  // namespace

NTSTATUS CreateEngineHost(IEngineOwner* owner, IEngineHost** host) {
  if (!host) return STATUS_INVALID_PARAMETER;
  *host = nullptr;
  CEngineHost* object = new (NonPagedPool, kWaveTag) CEngineHost(owner);
  if (!object) return STATUS_INSUFFICIENT_RESOURCES;
  *host = static_cast<IEngineHost*>(object);
  object->AddRef();
  return STATUS_SUCCESS;
}

CEngineHost::CEngineHost(IEngineOwner* owner) : CUnknown(nullptr), m_pOwner(owner) {
  KeInitializeSpinLock(&m_Lock);
}

CEngineHost::~CEngineHost() = default;

NTSTATUS CEngineHost::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CEngineHost>;
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IEngineHost>},
      {IID_IEngineHost, Row::FaceOf<IEngineHost>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

NTSTATUS CEngineHost::OpenOutputStream(ULONG kind, INodeControl** out, PUNKNOWN sourceNode,
                                       const WAVEFORMATEX* format, ULONG) {
  if (kind != 1) return STATUS_NOT_IMPLEMENTED;
  if (!out || !sourceNode || !format) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  // The engine's graph is built once: one output stream at a time.
  if (m_pOwner->OutputOpen() || m_pStream) return STATUS_UNSUCCESSFUL;
  if (!IsOutputRate(format->nSamplesPerSec)) return STATUS_UNSUCCESSFUL;
  const ULONG channels = format->nChannels;
  if (channels != 2 && channels != 4 && channels != 6 && channels != 8) return STATUS_UNSUCCESSFUL;

  CVirtualRenderStream* stream =
      new (NonPagedPool, kRenderStreamTag) CVirtualRenderStream(m_pOwner, this, m_pOwner->RenderEndpoint());
  if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
  // The host's own reference keeps the stream until the source node holds
  // it; without it a failed attach would leave a stream nobody frees.
  stream->AddRef();
  NTSTATUS status = stream->Open(format);
  if (!NT_SUCCESS(status)) {
    stream->Release();
    return status;
  }
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  m_pStream = stream;
  KeReleaseSpinLock(&m_Lock, irql);

  IAudioNode* node = nullptr;
  status = sourceNode->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&node));
  if (NT_SUCCESS(status) && node) {
    status = stream->Attach(IID_IAudioNode, node);
    node->Release();  // the stream keeps the node uncounted: the node holds the stream
  } else if (NT_SUCCESS(status)) {
    status = STATUS_UNSUCCESSFUL;
  }
  if (NT_SUCCESS(status)) *out = static_cast<INodeControl*>(stream);
  // On success the node's reference keeps the stream; on failure this was
  // the last one, and the stream's destructor undoes the open.
  stream->Release();
  return status;
}

NTSTATUS CEngineHost::SpeakerTypeChanged(ULONG) { return STATUS_SUCCESS; }

NTSTATUS CEngineHost::RunEngineService() {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  // The tick exclusion, not the configuration mutex: a DPC that interrupted
  // the mutex's owner would pass a try of the mutex. A configuration that
  // runs costs this tick its pass.
  if (m_pOwner->ConfigurationLock()->TryEnterTick()) {
    if (m_pOwner->EngineActive()) {
      if (ISoundEngine* engine = m_pOwner->SoundEngine()) engine->Service();
    }
    m_pOwner->ConfigurationLock()->LeaveTick();
  }
  KeReleaseSpinLock(&m_Lock, irql);
  return STATUS_SUCCESS;
}

VOID CEngineHost::StreamGone(CVirtualRenderStream* stream) {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (m_pStream == stream) m_pStream = nullptr;
  KeReleaseSpinLock(&m_Lock, irql);
}
