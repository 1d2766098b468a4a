#include "ac3renderstream.h"

#include <cstring>

#include "adapterif.h"
#include "devicecontext.h"
#include "miniportaa.h"
#include "miniportfactories.h"
#include "oscode.h"
#include "pinmap.h"
#include "ticktimer.h"
#include "virtualdma.h"

namespace {

// The device ring: small on the systems whose port asks for little data ahead.
constexpr ULONG kAc3DeviceRingBytes = 8192;
constexpr ULONG kAc3SmallDeviceRingBytes = 3072;
constexpr ULONG kAc3TickClientTag = 0xFFFFFFFF;

ULONG Ac3TenMsBytes(const WAVEFORMATEX& f) {
  return static_cast<ULONG>(ULONGLONG(f.nChannels) * f.wBitsPerSample * f.nSamplesPerSec * 10 / 8000);
}

}  // namespace

NTSTATUS CreateAc3RenderStream(CMiniportAA* owner, const StreamRequest& request, PMINIPORTWAVECYCLICSTREAM* stream) {
  if (!stream) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  if (!owner || !request.DataFormat) return STATUS_INVALID_PARAMETER;
  auto* created = new (NonPagedPool, kAc3StreamTag) CAc3RenderStream(request.OuterUnknown);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  created->NonDelegatingAddRef();
  NTSTATUS status = created->Init(owner, request.PinKind, request.DataFormat);
  if (NT_SUCCESS(status)) {
    created->TakeBusyCount();
    PVOID out = nullptr;
    status = created->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, &out);
    if (NT_SUCCESS(status)) *stream = static_cast<PMINIPORTWAVECYCLICSTREAM>(out);
  }
  created->NonDelegatingRelease();
  return status;
}

NTSTATUS CAc3RenderStream::Init(CMiniportAA* miniport, LONG pinKind, KSDATAFORMAT* dataFormat) {
  if (!miniport || !dataFormat) return STATUS_INVALID_PARAMETER;
  m_pMiniport = miniport;
  static_cast<IMiniportWaveCyclic*>(miniport)->AddRef();
  m_PinKind = pinKind;
  m_State = KSSTATE_STOP;
  m_NotificationInterval = 10;
  m_ReadOffset = m_DevicePosition = m_BufferSize = 0;
  PDEVICE_OBJECT device = miniport->Adapter() ? miniport->Adapter()->GetDeviceObject() : nullptr;
  m_pTickTimer = device ? GetDeviceContext(device)->TickTimer : nullptr;

  WAVEFORMATEX* wfx = nullptr;
  NTSTATUS status = miniport->CheckFormat(FALSE, dataFormat, &wfx);
  if (!NT_SUCCESS(status) || !wfx) return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
  m_Format = *wfx;
  m_Format.cbSize = 0;
  m_ChannelFormat = m_Format;

  // Render, second logical stream: channel 2.
  DmaChannelRequest request = {};
  request.SecondStream = 1;
  RtlCopyMemory(&request.Format, &m_ChannelFormat, sizeof(WAVEFORMATEX));
  IAdapterCommon* adapter = miniport->Adapter();
  if (!adapter) return STATUS_INVALID_DEVICE_STATE;
  status = adapter->OpenDmaChannel(&request, &m_pChannel);
  if (NT_SUCCESS(status) && !m_pChannel) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    m_pChannel = nullptr;
    return status;
  }
  const LONG os = GetOsCode();
  m_DeviceRingBytes = (os == OsCode98Se || os == OsCode98) ? kAc3SmallDeviceRingBytes : kAc3DeviceRingBytes;
  status = m_pChannel->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&m_pChannelDma));
  if (NT_SUCCESS(status) && !m_pChannelDma) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) status = m_pChannelDma->AllocateBuffer(m_DeviceRingBytes, nullptr);
  if (NT_SUCCESS(status)) status = m_pChannel->StoreFormat(&m_ChannelFormat);
  if (NT_SUCCESS(status)) status = AllocateBuffer(m_DeviceRingBytes, nullptr);
  if (!NT_SUCCESS(status)) {
    ReleaseChannel();
    return status;
  }
  m_BytesSinceNotification = 0;
  m_NotificationBytes = Ac3TenMsBytes(m_Format);
  return STATUS_SUCCESS;
}

VOID CAc3RenderStream::ReleaseChannel() {
  if (m_pChannelDma) m_pChannelDma->Release();
  m_pChannelDma = nullptr;
  // Closing gives back the reference the open took for this user.
  if (m_pChannel) m_pChannel->Close();
  m_pChannel = nullptr;
}

CAc3RenderStream::~CAc3RenderStream() {
  StopRunning();
  FreeBuffer();
  ReleaseChannel();
  if (m_pMiniport) {
    if (m_bOwnsBusy) {
      m_pMiniport->StreamClosed(WavePinNonPcmRender);
      m_pMiniport->LeaveBusy();
    }
    static_cast<IMiniportWaveCyclic*>(m_pMiniport)->Release();
    m_pMiniport = nullptr;
  }
}

STDMETHODIMP CAc3RenderStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (!object) return STATUS_INVALID_PARAMETER;
  PUNKNOWN result = nullptr;
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclicStream)) {
    result = static_cast<IMiniportWaveCyclicStream*>(this);
  } else if (IsEqualGUIDAligned(iid, IID_IDmaChannel)) {
    result = static_cast<IDmaChannel*>(this);
  } else if (IsEqualGUIDAligned(iid, IID_IDrmAudioStream)) {
    result = static_cast<IDrmAudioStream*>(this);
  }
  if (!result) {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  result->AddRef();
  *object = result;
  return STATUS_SUCCESS;
}

// --- IDmaChannel ------------------------------------------------------------------------------

// The old buffer goes only once the new one is there.
STDMETHODIMP CAc3RenderStream::AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS) {
  if (bufferSize == 0 || bufferSize > MaximumBufferSize()) return STATUS_INSUFFICIENT_RESOURCES;
  PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bufferSize, kAc3BufferTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buffer, 0, bufferSize);
  if (m_pOwnBuffer) ExFreePool(m_pOwnBuffer);
  m_pOwnBuffer = buffer;
  m_AllocatedSize = bufferSize;
  m_ReadOffset = 0;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CAc3RenderStream::FreeBuffer() {
  if (m_pOwnBuffer) ExFreePool(m_pOwnBuffer);
  m_pOwnBuffer = nullptr;
  m_AllocatedSize = 0;
  m_ReadOffset = 0;
}

// --- IMiniportWaveCyclicStream ----------------------------------------------------------------

STDMETHODIMP CAc3RenderStream::SetFormat(PKSDATAFORMAT dataFormat) {
  if (m_State == KSSTATE_RUN) return STATUS_UNSUCCESSFUL;
  WAVEFORMATEX* wfx = nullptr;
  if (!NT_SUCCESS(m_pMiniport->CheckFormat(TRUE, dataFormat, &wfx)) || !wfx) return STATUS_UNSUCCESSFUL;
  m_NotificationBytes = Ac3TenMsBytes(*wfx);
  if (wfx->nSamplesPerSec == m_Format.nSamplesPerSec && wfx->nChannels == m_Format.nChannels &&
      wfx->wBitsPerSample == m_Format.wBitsPerSample)
    return STATUS_SUCCESS;
  // The channel keeps the format it was opened with.
  m_Format = *wfx;
  m_Format.cbSize = 0;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CAc3RenderStream::SetNotificationFreq(ULONG, PULONG framingSize) {
  if (framingSize)
    *framingSize = m_Format.nSamplesPerSec * 10 / 1000 * (m_Format.wBitsPerSample / 8) * m_Format.nChannels;
  return m_NotificationInterval;
}

VOID CAc3RenderStream::StopRunning() {
  m_BytesSinceNotification = 0;
  m_bRunning = FALSE;
  if (m_TickSlot != 0xFFFFFFFF && m_pTickTimer) m_pTickTimer->UnregisterClient(m_TickSlot);
  m_TickSlot = 0xFFFFFFFF;
  if (m_pChannel) m_pChannel->Stop();
}

STDMETHODIMP CAc3RenderStream::SetState(KSSTATE state) {
  if (state == m_State) return STATUS_SUCCESS;
  if (state == KSSTATE_RUN) {
    if (!m_pOwnBuffer) return STATUS_UNSUCCESSFUL;
    if (!m_bRunning) {
      m_RunTime = PcGetTimeInterval(0);
      m_ReadOffset = m_DevicePosition = m_BytesSinceNotification = 0;
      // Without its tick the device would go on playing what its ring
      // holds: the run fails instead.
      if (!m_pTickTimer || !m_pChannel) return STATUS_INVALID_DEVICE_STATE;
      const TickClient client = {kAc3TickClientTag, this, TickCallback};
      NTSTATUS status = m_pTickTimer->RegisterClient(&client, &m_TickSlot);
      if (!NT_SUCCESS(status)) {
        m_TickSlot = 0xFFFFFFFF;
        return status;
      }
      status = m_pChannel->Start();
      if (!NT_SUCCESS(status)) {
        StopRunning();
        return status;
      }
      m_RunStart = KeQueryInterruptTime();
      m_bRunning = TRUE;
    }
  } else if (m_State == KSSTATE_RUN) {
    StopRunning();
  }
  m_State = state;
  return STATUS_SUCCESS;
}

STDMETHODIMP CAc3RenderStream::GetPosition(PULONG position) {
  if (!position) return STATUS_INVALID_PARAMETER;
  *position = m_ReadOffset;
  return STATUS_SUCCESS;
}

STDMETHODIMP CAc3RenderStream::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
  if (!physicalPosition) return STATUS_INVALID_PARAMETER;
  const ULONG frameBytes = m_Format.nChannels * (m_Format.wBitsPerSample / 8);
  if (!frameBytes || !m_Format.nSamplesPerSec) return STATUS_INVALID_DEVICE_STATE;
  *physicalPosition = *physicalPosition * (10000000 / frameBytes) / m_Format.nSamplesPerSec;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CAc3RenderStream::Silence(PVOID buffer, ULONG byteCount) {
  if (!InBuffer(buffer, byteCount)) return;
  std::memset(buffer, m_Format.wBitsPerSample == 8 ? 0x80 : 0, byteCount);
}

STDMETHODIMP CAc3RenderStream::SetContentId(ULONG, PCDRMRIGHTS) { return STATUS_SUCCESS; }

// --- The tick ---------------------------------------------------------------------------------

VOID CAc3RenderStream::TickCallback(PVOID context, PVOID, PVOID) { static_cast<CAc3RenderStream*>(context)->Tick(); }

// `bytes` of the cyclic buffer from the read offset into the device ring at
// `at`, in two copies where the cyclic buffer ends.
VOID CAc3RenderStream::CopyPiece(PUCHAR base, ULONG at, ULONG bytes) {
  const ULONG size = m_AllocatedSize;
  while (bytes && size) {
    if (m_ReadOffset >= size) m_ReadOffset = 0;
    const ULONG n = bytes < size - m_ReadOffset ? bytes : size - m_ReadOffset;
    PUCHAR source = m_pOwnBuffer + m_ReadOffset;
    if (m_pMiniport->m_bAc3Mute) std::memset(source, 0, n);
    m_pChannelDma->CopyTo(base + at, source, n);
    m_BytesSinceNotification += n;
    m_ReadOffset = (m_ReadOffset + n) % size;
    at += n;
    bytes -= n;
  }
}

NTSTATUS CAc3RenderStream::Tick() {
  if (m_State != KSSTATE_RUN || !m_pChannel || !m_pChannelDma || !m_pOwnBuffer) return STATUS_UNSUCCESSFUL;
  PUCHAR base = static_cast<PUCHAR>(m_pChannelDma->SystemAddress());
  const ULONG ring = m_DeviceRingBytes;
  if (!base || !ring) return STATUS_UNSUCCESSFUL;
  // The channel's word on how far the device has consumed; never past its ring.
  const ULONG position = m_pChannel->GetPosition() % ring;
  const ULONG from = m_DevicePosition % ring;
  m_DevicePosition = position;
  if (position < from) {
    CopyPiece(base, from, ring - from);
    CopyPiece(base, 0, position);
  } else {
    CopyPiece(base, from, position - from);
  }
  if (m_NotificationBytes && m_BytesSinceNotification >= m_NotificationBytes) {
    PPORTWAVECYCLIC port = m_pMiniport->WavePort();
    IServiceGroup* group = m_pMiniport->CaptureServiceGroup();
    if (port && group) port->Notify(group);
    m_BytesSinceNotification -= m_NotificationBytes;
  }
  return STATUS_SUCCESS;
}
