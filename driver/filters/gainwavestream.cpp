#include "gainwavestream.h"

#include <cstring>

#include "adapterif.h"
#include "devicecontext.h"
#include "kernelhelpers.h"
#include "miniportab.h"
#include "oscode.h"
#include "ticktimer.h"
#include "virtualdma.h"

namespace {

// The device ring: small on the systems whose port asks for little data ahead.
constexpr ULONG kGainDeviceRingBytes = 8192;
constexpr ULONG kGainSmallDeviceRingBytes = 3072;
constexpr ULONG kGainTickClientTag = 0xFFFFFFFF;
constexpr ULONG kNoTickSlot = 0xFFFFFFFF;
constexpr ULONG kSecondPair = 1;
constexpr ULONGLONG kHundredNsPerMs = 10000;

}  // namespace

NTSTATUS CGainWaveStream::Init(CMiniportAB* miniport, LONG pinKind, BOOLEAN capture, KSDATAFORMAT* dataFormat,
                               IAdapterCommon* adapter) {
  if (!miniport || !dataFormat || !adapter) return STATUS_INVALID_PARAMETER;
  m_pMiniport = miniport;
  static_cast<IMiniportWaveCyclic*>(miniport)->AddRef();
  m_PinKind = pinKind;
  m_bCapture = capture;
  m_State = KSSTATE_STOP;
  m_TickSlot = kNoTickSlot;
  m_NotificationInterval = 10;
  m_Position = m_BufferSize = 0;
  PDEVICE_OBJECT device = adapter->GetDeviceObject();
  m_pTickTimer = device && device->DeviceExtension ? GetDeviceContext(device)->TickTimer : nullptr;

  WAVEFORMATEX* wfx = nullptr;
  NTSTATUS status = miniport->CheckFormat(capture, dataFormat, &wfx);
  if (!NT_SUCCESS(status)) return status;
  m_Format = *wfx;
  m_Format.cbSize = 0;
  m_ChannelFormat = m_Format;

  DmaChannelRequest request = {};
  request.FilterPair = kSecondPair;
  request.Capture = capture ? 1 : 0;
  RtlCopyMemory(&request.Format, &m_ChannelFormat, sizeof(WAVEFORMATEX));
  status = adapter->OpenDmaChannel(&request, &m_pChannel);
  if (NT_SUCCESS(status) && !m_pChannel) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    m_pChannel = nullptr;
    return status;
  }
  const LONG os = GetOsCode();
  m_DeviceRingBytes = (os == OsCode98Se || os == OsCode98) ? kGainSmallDeviceRingBytes : kGainDeviceRingBytes;
  status = m_pChannel->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&m_pChannelDma));
  if (NT_SUCCESS(status) && !m_pChannelDma) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) status = m_pChannelDma->AllocateBuffer(m_DeviceRingBytes, nullptr);
  if (NT_SUCCESS(status)) status = AllocateBuffer(m_DeviceRingBytes, nullptr);
  if (NT_SUCCESS(status)) status = m_pChannel->StoreFormat(&m_ChannelFormat);
  if (!NT_SUCCESS(status)) {
    FreeBuffer();
    ReleaseChannel();
    return status;
  }
  return STATUS_SUCCESS;
}

VOID CGainWaveStream::ReleaseChannel() {
  if (m_pChannelDma) m_pChannelDma->Release();
  m_pChannelDma = nullptr;
  // Closing gives back the reference the open took for this user.
  if (m_pChannel) m_pChannel->Close();
  m_pChannel = nullptr;
}

CGainWaveStream::~CGainWaveStream() {
  if (m_TickSlot != kNoTickSlot && m_pTickTimer) m_pTickTimer->UnregisterClient(m_TickSlot);
  m_TickSlot = kNoTickSlot;
  FreeBuffer();
  ReleaseChannel();
  if (m_pMiniport) {
    if (m_bOwnsBusy) {
      m_pMiniport->StreamClosed(m_bCapture);
      m_pMiniport->LeaveBusy();
    }
    static_cast<IMiniportWaveCyclic*>(m_pMiniport)->Release();
    m_pMiniport = nullptr;
  }
}

STDMETHODIMP CGainWaveStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (!object) return STATUS_INVALID_PARAMETER;
  PUNKNOWN result = nullptr;
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclicStream)) {
    result = static_cast<IMiniportWaveCyclicStream*>(this);
  } else if (IsEqualGUIDAligned(iid, IID_IDmaChannel)) {
    result = static_cast<IDmaChannel*>(this);
  } else if (IsEqualGUIDAligned(iid, IID_IDrmAudioStream)) {
    result = static_cast<IDrmAudioStream*>(this);
  }
  *object = result;
  if (!result) return STATUS_INVALID_PARAMETER;
  result->AddRef();
  return STATUS_SUCCESS;
}

// --- IDmaChannel ------------------------------------------------------------------------------

// The old buffer goes only once the new one is there.
STDMETHODIMP CGainWaveStream::AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS) {
  if (bufferSize == 0 || bufferSize > MaximumBufferSize()) return STATUS_INSUFFICIENT_RESOURCES;
  auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bufferSize, kGainStreamBufferTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buffer, 0, bufferSize);
  if (m_pOwnBuffer) ExFreePool(m_pOwnBuffer);
  m_pOwnBuffer = buffer;
  m_AllocatedSize = bufferSize;
  m_Position = 0;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CGainWaveStream::FreeBuffer() {
  if (m_pOwnBuffer) ExFreePool(m_pOwnBuffer);
  m_pOwnBuffer = nullptr;
  m_AllocatedSize = 0;
  m_Position = 0;
}

// --- IMiniportWaveCyclicStream ----------------------------------------------------------------

STDMETHODIMP CGainWaveStream::SetFormat(PKSDATAFORMAT dataFormat) {
  if (m_State == KSSTATE_RUN) return STATUS_UNSUCCESSFUL;
  WAVEFORMATEX* wfx = nullptr;
  NTSTATUS status = m_pMiniport->CheckFormat(m_bCapture, dataFormat, &wfx);
  if (!NT_SUCCESS(status)) return status;
  if (wfx->nSamplesPerSec == m_Format.nSamplesPerSec && wfx->nChannels == m_Format.nChannels &&
      wfx->wBitsPerSample == m_Format.wBitsPerSample)
    return STATUS_SUCCESS;
  WAVEFORMATEX format = *wfx;
  format.cbSize = 0;
  status = m_pChannel->StoreFormat(&format);
  if (NT_SUCCESS(status)) m_Format = m_ChannelFormat = format;
  return status;
}

STDMETHODIMP_(ULONG) CGainWaveStream::SetNotificationFreq(ULONG, PULONG framingSize) {
  if (framingSize)
    *framingSize = m_Format.nSamplesPerSec * 10 / 1000 * (m_Format.wBitsPerSample / 8) * m_Format.nChannels;
  return m_NotificationInterval;
}

VOID CGainWaveStream::StopRunning() {
  if (m_TickSlot != kNoTickSlot && m_pTickTimer) m_pTickTimer->UnregisterClient(m_TickSlot);
  m_TickSlot = kNoTickSlot;
  if (m_pChannel) m_pChannel->Stop();
  // A stopped channel reports position 0, and a started one counts from 0
  // again: the stream's idea of it follows, so no span is made of the jump.
  m_DevicePosition = 0;
}

STDMETHODIMP CGainWaveStream::SetState(KSSTATE state) {
  if (state == m_State) return STATUS_SUCCESS;
  if (state == KSSTATE_RUN) {
    if (!m_pOwnBuffer) return STATUS_UNSUCCESSFUL;
    // Without its tick the stream would stand still: the run fails instead.
    if (!m_pTickTimer || !m_pChannel) return STATUS_INVALID_DEVICE_STATE;
    m_LastNotification = PcGetTimeInterval(0);
    m_DevicePosition = 0;
    const TickClient client = {kGainTickClientTag, this, TickCallback};
    NTSTATUS status = m_pTickTimer->RegisterClient(&client, &m_TickSlot);
    if (!NT_SUCCESS(status)) {
      m_TickSlot = kNoTickSlot;
      return status;
    }
    status = m_pChannel->Start();
    if (!NT_SUCCESS(status)) {
      StopRunning();
      return status;
    }
  } else if (m_State == KSSTATE_RUN) {
    StopRunning();
  }
  m_State = state;
  return STATUS_SUCCESS;
}

STDMETHODIMP CGainWaveStream::GetPosition(PULONG position) {
  if (!position) return STATUS_INVALID_PARAMETER;
  ServiceTick();
  *position = m_Position;
  return STATUS_SUCCESS;
}

STDMETHODIMP CGainWaveStream::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
  if (!physicalPosition) return STATUS_INVALID_PARAMETER;
  const ULONG frameBytes = m_Format.nChannels * (m_Format.wBitsPerSample / 8);
  if (!frameBytes || !m_Format.nSamplesPerSec) return STATUS_INVALID_DEVICE_STATE;
  *physicalPosition = *physicalPosition * (10000000 / frameBytes) / m_Format.nSamplesPerSec;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CGainWaveStream::Silence(PVOID buffer, ULONG byteCount) {
  if (!InBuffer(buffer, byteCount)) return;
  std::memset(buffer, m_Format.wBitsPerSample == 16 ? 0 : 0x80, byteCount);
}

STDMETHODIMP CGainWaveStream::SetContentId(ULONG, PCDRMRIGHTS) { return STATUS_SUCCESS; }

// --- The tick ---------------------------------------------------------------------------------

VOID CGainWaveStream::TickCallback(PVOID context, PVOID, PVOID) {
  static_cast<CGainWaveStream*>(context)->ServiceTick();
}

// Whole frames of two 16-bit samples, each side by its own gain, read from
// the miniport at every frame; the product is truncated toward zero.
VOID CGainWaveStream::ApplyGains(PUCHAR frames, ULONG bytes) const {
  for (ULONG at = 0; at + 4 <= bytes; at += 4) {
    SHORT sample[2];
    std::memcpy(sample, frames + at, sizeof(sample));
    for (ULONG side = 0; side < 2; ++side) {
      const float gain = m_bCapture ? m_pMiniport->CaptureGain(side) : m_pMiniport->RenderGain(side);
      float scaled = static_cast<float>(sample[side]) * gain;
      // The gains stay within 0..1; a bad one must still not overflow the conversion.
      if (!(scaled > -32768.0f)) scaled = scaled == scaled ? -32768.0f : 0.0f;
      if (scaled > 32767.0f) scaled = 32767.0f;
      sample[side] = static_cast<SHORT>(scaled);
    }
    std::memcpy(frames + at, sample, sizeof(sample));
  }
}

VOID CGainWaveStream::RenderSpan(PUCHAR base, ULONG at, ULONG bytes) {
  const ULONG size = CyclicBytes();
  while (bytes && size) {
    if (m_Position >= size) m_Position = 0;
    ULONG n = size - m_Position;
    if (n > bytes) n = bytes;
    if (n > kScratchBytes) n = kScratchBytes;
    std::memcpy(m_Scratch, m_pOwnBuffer + m_Position, n);
    ApplyGains(m_Scratch, n);
    m_pChannelDma->CopyTo(base + at, m_Scratch, n);
    m_Position = (m_Position + n) % size;
    at += n;
    bytes -= n;
  }
}

VOID CGainWaveStream::CaptureSpan(PUCHAR base, ULONG at, ULONG bytes) {
  const ULONG size = CyclicBytes();
  while (bytes && size) {
    if (m_Position >= size) m_Position = 0;
    ULONG n = size - m_Position;
    if (n > bytes) n = bytes;
    PUCHAR target = m_pOwnBuffer + m_Position;
    m_pChannelDma->CopyFrom(target, base + at, n);
    ApplyGains(target, n);
    m_Position = (m_Position + n) % size;
    at += n;
    bytes -= n;
  }
}

VOID CGainWaveStream::ServiceTick() {
  if (InterlockedCompareExchange(&m_lTickBusy, 1, 0) != 0) return;
  PUCHAR base = m_pChannelDma ? static_cast<PUCHAR>(m_pChannelDma->SystemAddress()) : nullptr;
  const ULONG ring = m_DeviceRingBytes;
  FpuContextArea fpu;
  // Without the floating-point state nothing is moved: the next tick moves the span.
  if (base && ring && m_pOwnBuffer && m_pChannel && NT_SUCCESS(SaveFpuStateChecked(&fpu))) {
    const ULONG p = (m_pChannel->GetPosition() % ring) & ~3u;
    const ULONG from = m_DevicePosition < ring ? m_DevicePosition : 0;
    m_DevicePosition = p;
    const ULONG spans[2][2] = {{from, p >= from ? p - from : ring - from}, {0, p >= from ? 0 : p}};
    for (const auto& span : spans) {
      if (!span[1]) continue;
      if (m_bCapture) {
        CaptureSpan(base, span[0], span[1]);
      } else {
        RenderSpan(base, span[0], span[1]);
      }
    }
    RestoreFpuStateChecked(&fpu);
    if (PcGetTimeInterval(m_LastNotification) >= m_NotificationInterval * kHundredNsPerMs) {
      m_LastNotification = PcGetTimeInterval(0);
      PPORTWAVECYCLIC port = m_pMiniport->WavePort();
      IServiceGroup* group = m_pMiniport->ServiceGroup(m_bCapture);
      if (port && group) port->Notify(group);
    }
  }
  InterlockedExchange(&m_lTickBusy, 0);
}
