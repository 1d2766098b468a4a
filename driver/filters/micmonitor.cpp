/*
 * Plays the captured signal back through a render stream of the miniport. Open sets up the staging
 * ring, the voice, the capture client and the converter, and starts the client last, once what
 * OnData touches is there. From then on the voice sets the pace: OnData converts a captured span
 * into m_Ring, measures how far the play position moved since the last call and has CopyToVoice
 * refill that stretch. m_ReadOffset and m_LastPlayPosition carry the places in the two rings from
 * call to call.
 */
#include "micmonitor.h"

#include <cstring>

#include "asioservice.h"
#include "captureowner.h"
#include "pairminiport.h"

CMicMonitor::~CMicMonitor() { Close(); }

NTSTATUS CMicMonitor::Open(const WAVEFORMATEX* format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  // A second Open succeeds without looking at its format: the first one stays in use until Close.
  if (IsOpen()) return STATUS_SUCCESS;
  NTSTATUS status = OpenSteps(format);
  if (!NT_SUCCESS(status)) {
    DbgPrint("CMicMonitor: Open failed with status 0x%08X\n", static_cast<ULONG>(status));
    Close();
  }
  return status;
}

NTSTATUS CMicMonitor::OpenSteps(const WAVEFORMATEX* format) {
  m_Format = *format;
  m_Ring.Format = *format;
  m_Ring.Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kMonitorRingBytes, kMonitorRingTag));
  if (!m_Ring.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(m_Ring.Buffer, 0, kMonitorRingBytes);
  m_Ring.Size = kMonitorRingBytes;
  m_Ring.WriteOffset = 0;
  // With the writer at 0 the reader starts at 4096 - 1024 = 3072, so OnData counts 1024 bytes as
  // written before the first conversion. They are the zeros set above: silence that covers spans
  // arriving late.
  m_ReadOffset = kMonitorRingBytes - kMonitorLeadBytes;
  PMINIPORTWAVECYCLICSTREAM stream = nullptr;
  PDMACHANNEL channel = nullptr;
  NTSTATUS status = m_pMiniport->CreateInternalRenderStream(&m_Format, &stream, &channel, FALSE);
  if (!NT_SUCCESS(status)) return status;
  m_pStream = stream;
  m_pDmaChannel = channel;
  status = m_pDmaChannel->AllocateBuffer(kMonitorVoiceBytes, nullptr);
  if (!NT_SUCCESS(status)) return status;
  m_VoiceRingBytes = m_pDmaChannel->BufferSize();
  m_pVoiceRing = static_cast<PUCHAR>(m_pDmaChannel->SystemAddress());
  if (!m_pVoiceRing || m_VoiceRingBytes == 0) return STATUS_INSUFFICIENT_RESOURCES;
  m_LastPlayPosition = -1;
  for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_RUN}) {
    status = m_pStream->SetState(state);
    if (!NT_SUCCESS(status)) return status;
  }
  m_pCaptureEngine = m_pMiniport->CaptureEngine();
  if (!m_pCaptureEngine) return STATUS_INVALID_DEVICE_STATE;
  m_pCaptureEngine->AddRef();
  WAVEFORMATEX engine = {};
  // The engine gives its own format here, and the converter made below goes from it to the format
  // in m_Ring.
  status = m_pCaptureEngine->AddClient(this, &engine);
  if (!NT_SUCCESS(status)) return status;
  m_bRegistered = TRUE;
  m_EngineFormat = engine;
  status = m_pCaptureEngine->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&m_pCaptureControl));
  if (NT_SUCCESS(status) && !m_pCaptureControl) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) return status;
  status = CreateRingConverter(&m_Ring, m_EngineFormat, &m_pConverter);
  if (!NT_SUCCESS(status)) return status;
  return m_pCaptureControl->StartClient(this);
}

VOID CMicMonitor::Close() {
  // The client is stopped before its buffers go, since OnData uses both rings. Pointers and
  // m_bRegistered are tested because Close also runs after a half-done OpenSteps and again from
  // the destructor.
  if (m_pCaptureControl && m_bRegistered) m_pCaptureControl->StopClient(this);
  if (m_pStream) {
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_STOP}) m_pStream->SetState(state);
  }
  if (m_pCaptureEngine && m_bRegistered) m_pCaptureEngine->RemoveClient(this);
  m_bRegistered = FALSE;
  ReleaseInterface(m_pCaptureControl);
  ReleaseInterface(m_pCaptureEngine);
  ReleaseInterface(m_pDmaChannel);
  ReleaseInterface(m_pStream);
  m_pVoiceRing = nullptr;
  m_VoiceRingBytes = 0;
  if (m_Ring.Buffer) ExFreePool(m_Ring.Buffer);
  m_Ring = {};
  ReleaseInterface(m_pConverter);
}

VOID CMicMonitor::CopyToVoice(ULONG at, ULONG bytes) {
  // Two rings, each wrapping at its own end.
  while (bytes) {
    // The piece stops at the nearest of three ends: voice ring, staging ring, request. In an
    // 8192-byte voice ring, 392 bytes at 8000 go as 192 and then 200 at offset 0, if the staging
    // ring does not wrap in between.
    ULONG piece = m_VoiceRingBytes - at;
    if (piece > kMonitorRingBytes - m_ReadOffset) piece = kMonitorRingBytes - m_ReadOffset;
    if (piece > bytes) piece = bytes;
    m_pDmaChannel->CopyTo(m_pVoiceRing + at, m_Ring.Buffer + m_ReadOffset, piece);
    at = (at + piece) % m_VoiceRingBytes;
    m_ReadOffset = (m_ReadOffset + piece) % kMonitorRingBytes;
    bytes -= piece;
    m_BytesCopied += piece;
  }
}

NTSTATUS CMicMonitor::OnData(BYTE* data, ULONG bytes) {
  if (!m_pConverter || !m_pStream || !data || !m_VoiceRingBytes) return STATUS_SUCCESS;
  ULONG position = 0;
  m_pStream->GetPosition(&position);
  if (m_VoiceRingBytes) position %= m_VoiceRingBytes;
  // The first call after opening or a rate change takes the play position as its baseline; its
  // span is not converted.
  if (m_LastPlayPosition < 0) {
    m_LastPlayPosition = static_cast<LONG>(position);
    return STATUS_SUCCESS;
  }
  const ULONG frameBytes = (static_cast<ULONG>(m_EngineFormat.nChannels) * m_EngineFormat.wBitsPerSample) / 8;
  if (frameBytes) m_pConverter->Process(data, bytes / frameBytes);
  const ULONG last = static_cast<ULONG>(m_LastPlayPosition);
  const ULONG played = (position + m_VoiceRingBytes - last) % m_VoiceRingBytes;
  const ULONG written = (m_Ring.WriteOffset + kMonitorRingBytes - m_ReadOffset) % kMonitorRingBytes;
  if (played > written) {
    // The voice ran ahead of the capture: only what the converter wrote is
    // played, never an old lap of the ring.
    CopyToVoice(last, written);
    // The baseline moves by what was copied, not to the play position: with 400 bytes played and
    // 100 written, the other 300 are still owed on the next call.
    m_LastPlayPosition = static_cast<LONG>((last + written) % m_VoiceRingBytes);
  } else {
    CopyToVoice(last, played);
    m_LastPlayPosition = static_cast<LONG>(position);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CMicMonitor::OnFormatChange(const WAVEFORMATEX* format) {
  if (!format || format->nSamplesPerSec == m_EngineFormat.nSamplesPerSec) return STATUS_SUCCESS;
  m_EngineFormat = *format;
  if (m_Ring.Buffer) std::memset(m_Ring.Buffer, 0, kMonitorRingBytes);
  m_Ring.WriteOffset = 0;
  m_ReadOffset = kMonitorRingBytes - kMonitorLeadBytes;
  // A converter takes its source rate once: the monitor follows the new
  // engine rate with a new one.
  NTSTATUS status = ReplaceRingConverter(&m_Ring, m_EngineFormat, &m_pConverter);
  if (!NT_SUCCESS(status)) return status;
  m_LastPlayPosition = -1;
  return STATUS_SUCCESS;
}

NTSTATUS CreateMicMonitor(ICaptureOwner* owner, CMicMonitor** monitor) {
  if (!monitor) return STATUS_INVALID_PARAMETER;
  *monitor = nullptr;
  if (!owner) return STATUS_INVALID_PARAMETER;
  *monitor = new (NonPagedPoolCacheAligned, kWaveTag) CMicMonitor(owner);
  return *monitor ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID DeleteMicMonitor(CMicMonitor* monitor) { delete monitor; }

NTSTATUS OpenMicMonitor(CMicMonitor* monitor, const WAVEFORMATEX* format) {
  return monitor ? monitor->Open(format) : STATUS_INVALID_PARAMETER;
}

VOID CloseMicMonitor(CMicMonitor* monitor) {
  if (monitor) monitor->Close();
}
