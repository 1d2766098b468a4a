#include "hardwarerenderstream.h"

#include "adapterif.h"
#include "devicefamily.h"
#include "formatbroker.h"
#include "engineowner.h"
#include "pairminiport.h"
#include "virtualdma.h"

namespace {

constexpr ULONG kDevicePowerD0 = 1;
constexpr ULONG kTickClientTag = 0xFFFFFFFF;  // -1: the render pump

VOID PumpCallback(PVOID context, PVOID, PVOID) { static_cast<CHardwareRenderStream*>(context)->RenderPump(); }

}  // namespace

NTSTATUS CreateHardwareRenderStream(IEngineOwner* owner, IAdapterCommon* adapter, IAudioEffect* recorder,
                                    IRenderEndpoint** endpoint) {
  if (!endpoint) return STATUS_INVALID_PARAMETER;
  *endpoint = nullptr;
  if (!adapter) return STATUS_INVALID_PARAMETER;
  CHardwareRenderStream* stream =
      new (NonPagedPool, kWaveTag) CHardwareRenderStream(owner, adapter, nullptr, recorder);
  if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
  *endpoint = static_cast<IRenderEndpoint*>(stream);
  stream->AddRef();
  return STATUS_SUCCESS;
}

CHardwareRenderStream::CHardwareRenderStream(IEngineOwner* miniport, IAdapterCommon* adapter, PUNKNOWN outerUnknown,
                                             IAudioEffect* recordTap)
    : CUnknown(outerUnknown), m_pMiniport(miniport), m_pAdapter(adapter), m_pRecordTap(recordTap) {
  m_pAdapter->AddRef();
  if (m_pRecordTap) m_pRecordTap->AddRef();
  PDEVICE_OBJECT device = m_pAdapter->GetDeviceObject();
  m_pTickTimer = device ? GetDeviceContext(device)->TickTimer : nullptr;
}

CHardwareRenderStream::~CHardwareRenderStream() {
  // A stream still open or running would leave its tick client calling
  // into freed memory and the channel taken.
  Close();
  if (m_pRecordTap) m_pRecordTap->Release();
  m_pAdapter->Release();
}

NTSTATUS CHardwareRenderStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CHardwareRenderStream>;
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IRenderEndpoint>},
      {IID_IRenderEndpoint, Row::FaceOf<IRenderEndpoint>},
      {IID_INodeControl, Row::FaceOf<INodeControl>},
      {IID_IRenderBufferInfo, Row::FaceOf<IRenderBufferInfo>},
      {IID_IRenderConsumer, Row::FaceOf<IRenderConsumer>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

// --- IRenderEndpoint -------------------------------------------------------------------------

NTSTATUS CHardwareRenderStream::Open(const WAVEFORMATEX* format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  if (m_pChannel) return STATUS_UNSUCCESSFUL;
  // Render, first stream: virtual DMA channel 0.
  DmaChannelRequest request = {};
  RtlCopyMemory(&request.Format, format, sizeof(WAVEFORMATEX));
  IVirtualDmaStream* channel = nullptr;
  NTSTATUS status = m_pAdapter->OpenDmaChannel(&request, &channel);
  if (!NT_SUCCESS(status)) return status;
  if (!channel) return STATUS_UNSUCCESSFUL;
  m_Format = *format;
  m_FrameBytes = m_Format.wBitsPerSample == 24 ? m_Format.nChannels * 4U
                                               : m_Format.nChannels * (m_Format.wBitsPerSample / 8U);
  m_RingBytes = RenderChainBufferBytes(m_FrameBytes, m_Format.nSamplesPerSec);
  IDmaChannel* dma = nullptr;
  status = channel->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&dma));
  if (NT_SUCCESS(status) && !dma) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) status = dma->AllocateBuffer(m_RingBytes, nullptr);
  if (NT_SUCCESS(status)) status = channel->StoreFormat(&m_Format);
  if (!NT_SUCCESS(status)) {
    if (dma) dma->Release();
    channel->Close();
    m_RingBytes = 0;
    return status;
  }
  m_pChannel = channel;
  m_pChannelDma = dma;
  m_WriteOffset = 0;
  ForgetPosition();
  // The capture path reads what is played from this ring.
  CFormatBroker* broker = m_pMiniport->Routing()->m_pFormatBroker;
  m_bBrokerRegistered = broker && NT_SUCCESS(broker->RegisterRenderInfo(static_cast<IRenderBufferInfo*>(this)));
  return STATUS_SUCCESS;
}

NTSTATUS CHardwareRenderStream::Close() {
  if (m_bRunning) {
    StopChannel();
    m_bRunning = 0;
  }
  m_bResumeAfterPower = 0;
  if (m_bBrokerRegistered && m_pMiniport->Routing()->m_pFormatBroker) m_pMiniport->Routing()->m_pFormatBroker->UnregisterRenderInfo();
  m_bBrokerRegistered = FALSE;
  if (m_pChannelDma) m_pChannelDma->Release();
  m_pChannelDma = nullptr;
  if (m_pChannel) m_pChannel->Close();
  m_pChannel = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS CHardwareRenderStream::Attach(REFIID iid, IAudioNode* node) {
  if (!IsEqualGUIDAligned(iid, IID_IAudioNode)) return STATUS_UNSUCCESSFUL;
  if (node && !m_pSource) {
    NTSTATUS status = node->Connect(static_cast<INodeControl*>(this));
    if (NT_SUCCESS(status)) m_pSource = node;
    return status;
  }
  if (!node && m_pSource) {
    IAudioNode* held = m_pSource;
    m_pSource = nullptr;
    held->Connect(nullptr);
    return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CHardwareRenderStream::SetState(ULONG kind, ULONG* value) {
  if (kind != 1) return static_cast<NTSTATUS>(kind - 1);
  if (!value) return STATUS_INVALID_PARAMETER;
  const ULONG state = *value;
  if (state != kDevicePowerD0) {
    if (m_bRunning && m_pChannel) {
      // Running stays set: the stream comes back at D0.
      m_bResumeAfterPower = 1;
      return StopChannel();
    }
  } else if (m_bRunning && m_bResumeAfterPower && m_pChannel) {
    m_bResumeAfterPower = 0;
    NTSTATUS status = m_pChannel->StoreFormat(&m_Format);
    if (NT_SUCCESS(status)) status = StartChannel();
    return status;
  }
  return static_cast<NTSTATUS>(state);
}

// --- Run, stop and the tick --------------------------------------------------------------------

NTSTATUS CHardwareRenderStream::StartChannel() {
  ForgetPosition();
  NTSTATUS status = m_pChannel->Start();
  if (!NT_SUCCESS(status)) return status;
  m_WriteOffset = 0;
  if (m_bTickRegistered) return STATUS_SUCCESS;
  // Without its tick the stream would run silent: the start fails instead.
  if (!m_pTickTimer) {
    m_pChannel->Stop();
    return STATUS_INVALID_DEVICE_STATE;
  }
  const TickClient client = {kTickClientTag, this, PumpCallback};
  status = m_pTickTimer->RegisterClient(&client, &m_TickSlot);
  if (!NT_SUCCESS(status)) {
    m_pChannel->Stop();
    return status;
  }
  m_bTickRegistered = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS CHardwareRenderStream::StopChannel() {
  ForgetPosition();
  NTSTATUS status = m_pChannel ? m_pChannel->Stop() : STATUS_SUCCESS;
  if (NT_SUCCESS(status) && m_bTickRegistered) {
    m_pTickTimer->UnregisterClient(m_TickSlot);
    m_bTickRegistered = FALSE;
  }
  return status;
}

HRESULT CHardwareRenderStream::Run() {
  if (m_bRunning) return STATUS_SUCCESS;
  if (!m_pChannel) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = StartChannel();
  if (!NT_SUCCESS(status)) return status;
  m_RunStart = KeQueryInterruptTime();
  m_bRunning = 1;
  return STATUS_SUCCESS;
}

HRESULT CHardwareRenderStream::Stop() {
  if (m_pChannel && m_bRunning) StopChannel();
  m_bRunning = 0;
  return STATUS_SUCCESS;
}

NTSTATUS CHardwareRenderStream::RenderPump() {
  if (!m_pMiniport->EngineActive()) return STATUS_UNSUCCESSFUL;
  // PortCls services the PCM render streams (positions, copies into their
  // rings) before the engine reads them.
  PPORTWAVECYCLIC port = m_pMiniport->Pair()->WavePort();
  IServiceGroup* group = m_pMiniport->RenderServiceGroup();
  if (port && group) port->Notify(group);
  IEngineHost* host = m_pMiniport->EngineHost();
  if (host && m_bRunning) host->RunEngineService();
  return STATUS_SUCCESS;
}

// --- Data --------------------------------------------------------------------------------------

VOID CHardwareRenderStream::CopyPiece(PUCHAR base, ULONG offset, PUCHAR data, ULONG bytes) {
  m_pChannelDma->CopyTo(base + offset, data, bytes);
  // The recorder of the render output takes PCM stereo at its own mix rate
  // only (48 kHz, or 8 kHz on a device that records at 8 kHz alone): IEC
  // 61937 bursts of an encoded output would be recorded as noise, and
  // another rate would stretch or squeeze the recording.
  const ULONG recorderRate = (m_pMiniport->PairInfo().CaptureRateBits & kRate48000) ? 48000 : 8000;
  if (m_pRecordTap && m_Format.wFormatTag == WAVE_FORMAT_PCM && m_Format.nChannels == 2 &&
      m_Format.nSamplesPerSec == recorderRate) {
    m_pRecordTap->Process(data, bytes);
  }
}

HRESULT CHardwareRenderStream::Service() {
  if (!m_pChannelDma || !m_pProvider) return STATUS_UNSUCCESSFUL;
  PUCHAR base = static_cast<PUCHAR>(m_pChannelDma->SystemAddress());
  const ULONG size = m_pChannelDma->BufferSize();
  if (!base || !size) return STATUS_UNSUCCESSFUL;
  BYTE* span[2] = {};
  ULONG spanBytes[2] = {};
  const NTSTATUS status = m_pProvider->GetData(&span[0], &spanBytes[0], &span[1], &spanBytes[1]);
  if (!NT_SUCCESS(status)) return status;
  for (ULONG i = 0; i < 2; ++i) {
    const ULONG n = spanBytes[i];
    if (!n || !span[i]) continue;
    const ULONG free = size - m_WriteOffset;
    if (free < n) {
      CopyPiece(base, m_WriteOffset, span[i], free);
      CopyPiece(base, 0, span[i] + free, n - free);
    } else {
      CopyPiece(base, m_WriteOffset, span[i], n);
    }
    m_WriteOffset = static_cast<ULONG>((static_cast<ULONGLONG>(m_WriteOffset) + n) % size);
  }
  return status;
}

ULONG CHardwareRenderStream::ReadPosition() {
  // The channel's clock moves with time only, and each query takes its spin
  // lock: the engine asks for the queue after every block it writes and for
  // the room right after the queue, all at one instant, and the first answer
  // of an instant is the answer for all of it.
  const ULONGLONG now = KeQueryInterruptTime();
  if (!m_bPositionKnown || now != m_PositionTime) {
    m_Position = m_pChannel->GetPosition();
    m_PositionTime = now;
    m_bPositionKnown = TRUE;
  }
  return m_Position;
}

HRESULT CHardwareRenderStream::GetQueuedFrames(ULONG* frames) {
  if (!frames) return STATUS_INVALID_PARAMETER;
  *frames = 0;
  if (!m_pChannel || !m_RingBytes || !m_FrameBytes) return STATUS_UNSUCCESSFUL;
  const ULONG ring = m_RingBytes;
  const ULONG position = ReadPosition();
  const ULONG read = position < ring ? position : position % ring;
  const ULONG write = m_WriteOffset;
  // Both offsets lie inside the ring on every query: the distance without a
  // division. An offset past the end takes the general form.
  ULONG bytes;
  if (write < ring) {
    bytes = write >= read ? write - read : write + ring - read;
  } else {
    bytes = (write + ring - read) % ring;
  }
  *frames = bytes / m_FrameBytes;
  return STATUS_SUCCESS;
}

HRESULT CHardwareRenderStream::Advance(ULONG frames) {
  if (!m_pChannel || !m_RingBytes || !m_Format.nSamplesPerSec) return STATUS_UNSUCCESSFUL;
  const ULONGLONG ahead = static_cast<ULONGLONG>(frames) * m_FrameBytes;
  m_WriteOffset = static_cast<ULONG>((ReadPosition() + ahead) % m_RingBytes);
  m_pChannel->SetWritePosition(m_WriteOffset);
  return STATUS_SUCCESS;
}

HRESULT CHardwareRenderStream::HasSpace(ULONG frames) {
  if (!m_pChannel || !m_RingBytes) return FALSE;
  const ULONG read = ReadPosition() % m_RingBytes;
  const ULONG space = (read + m_RingBytes - m_WriteOffset) % m_RingBytes;
  return static_cast<ULONGLONG>(space) >= static_cast<ULONGLONG>(frames) * m_FrameBytes;
}

// --- IRenderBufferInfo and IRenderConsumer -----------------------------------------------------

NTSTATUS CHardwareRenderStream::GetBufferInfo(BYTE** address, ULONG* bytes, WAVEFORMATEX* format) {
  if (!address || !bytes || !format) return STATUS_INVALID_PARAMETER;
  *address = m_pChannelDma ? static_cast<BYTE*>(m_pChannelDma->SystemAddress()) : nullptr;
  *bytes = m_RingBytes;
  RtlCopyMemory(format, &m_Format, sizeof(WAVEFORMATEX));
  return STATUS_SUCCESS;
}

NTSTATUS CHardwareRenderStream::GetWritePosition(ULONG* offset) {
  if (!offset) return STATUS_INVALID_PARAMETER;
  if (!m_pChannel) return STATUS_UNSUCCESSFUL;
  *offset = m_WriteOffset;
  return STATUS_SUCCESS;
}

NTSTATUS CHardwareRenderStream::SetProvider(IRenderProvider* provider) {
  // One at a time: a new provider only after the old one was removed.
  if ((provider && m_pProvider) || (!provider && !m_pProvider)) return STATUS_UNSUCCESSFUL;
  m_pProvider = provider;
  return STATUS_SUCCESS;
}
