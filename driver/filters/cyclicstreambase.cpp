/*
 * Runs the shared part of a PortCls cyclic stream: a pool buffer on the port's side, a device
 * channel with its own ring, and a timer tick that drives the copying between them. TakeFormat
 * must come before OpenDeviceChannel, which opens the channel with the format taken. SetState
 * enters RUN by registering the tick and starting the channel, and leaves it through StopRunning,
 * which ReleaseResources also uses. While running, a tick reaches the derived stream's OnTick, for
 * which TakeDevicePieces tells what part of the ring has passed.
 */
#include "cyclicstreambase.h"

#include <cstring>

#include "adapterif.h"
#include "devicecontext.h"
#include "oscode.h"
#include "ticktimer.h"
#include "virtualdma.h"

namespace {

// The device ring: small on the systems whose port asks for little data ahead.
constexpr ULONG kDeviceRingBytes = 8192;
constexpr ULONG kSmallDeviceRingBytes = 3072;
constexpr ULONG kCyclicTickClientTag = 0xFFFFFFFF;

}  // namespace

// Only the miniport reference is given back here. A derived stream has to call ReleaseResources
// from its own destructor, because by this point the virtual Stopped no longer reaches its
// override.
CCyclicStreamBase::~CCyclicStreamBase() {
  if (m_pMiniportWave) m_pMiniportWave->Release();
  m_pMiniportWave = nullptr;
}

STDMETHODIMP CCyclicStreamBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CCyclicStreamBase>;
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IMiniportWaveCyclicStream>},
      {IID_IMiniportWaveCyclicStream, Row::FaceOf<IMiniportWaveCyclicStream>},
      {IID_IDmaChannel, Row::FaceOf<IDmaChannel>},
      {IID_IDrmAudioStream, Row::FaceOf<IDrmAudioStream>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

// --- Init and tear-down -------------------------------------------------------------------------

VOID CCyclicStreamBase::Attach(IMiniportWaveCyclic* miniport, LONG pinKind, IAdapterCommon* adapter) {
  m_pMiniportWave = miniport;
  miniport->AddRef();
  m_PinKind = pinKind;
  m_State = KSSTATE_STOP;
  m_TickSlot = kNoTickSlot;
  m_NotificationInterval = 10;
  m_Position = m_DevicePosition = m_BufferSize = 0;
  PDEVICE_OBJECT device = adapter ? adapter->GetDeviceObject() : nullptr;
  m_pTickTimer = device && device->DeviceExtension ? GetDeviceContext(device)->TickTimer : nullptr;
}

VOID CCyclicStreamBase::TakeFormat(const WAVEFORMATEX& format) {
  m_Format = format;
  // Only the fixed WAVEFORMATEX part is kept, so cbSize has to say that no extra bytes follow.
  m_Format.cbSize = 0;
  m_ChannelFormat = m_Format;
}

NTSTATUS CCyclicStreamBase::OpenDeviceChannel(IAdapterCommon* adapter, DmaChannelRequest* request) {
  RtlCopyMemory(&request->Format, &m_ChannelFormat, sizeof(WAVEFORMATEX));
  if (!adapter) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = adapter->OpenDmaChannel(request, &m_pChannel);
  if (NT_SUCCESS(status) && !m_pChannel) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    m_pChannel = nullptr;
    return status;
  }
  const LONG os = GetOsCode();
  m_DeviceRingBytes = (os == OsCode98Se || os == OsCode98) ? kSmallDeviceRingBytes : kDeviceRingBytes;
  status = m_pChannel->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&m_pChannelDma));
  if (NT_SUCCESS(status) && !m_pChannelDma) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) status = m_pChannelDma->AllocateBuffer(m_DeviceRingBytes, nullptr);
  // The channel is already open here, so a missing DMA interface or ring must close it again.
  if (!NT_SUCCESS(status)) ReleaseChannel();
  return status;
}

VOID CCyclicStreamBase::ReleaseChannel() {
  if (m_pChannelDma) m_pChannelDma->Release();
  m_pChannelDma = nullptr;
  // Closing gives back the reference the open took for this user.
  if (m_pChannel) m_pChannel->Close();
  m_pChannel = nullptr;
}

VOID CCyclicStreamBase::ReleaseResources() {
  // The tick goes first, since OnTick could otherwise still use the buffer and channel released
  // below.
  StopRunning();
  FreeBuffer();
  ReleaseChannel();
}

// --- IDmaChannel ------------------------------------------------------------------------------

STDMETHODIMP CCyclicStreamBase::AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS) {
  if (bufferSize == 0 || bufferSize > MaximumBufferSize()) return STATUS_INSUFFICIENT_RESOURCES;
  auto* buffer =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bufferSize, kCyclicStreamBufferTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buffer, 0, bufferSize);
  if (m_pOwnBuffer) ExFreePool(m_pOwnBuffer);
  m_pOwnBuffer = buffer;
  m_AllocatedSize = bufferSize;
  m_Position = 0;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CCyclicStreamBase::FreeBuffer() {
  if (m_pOwnBuffer) ExFreePool(m_pOwnBuffer);
  m_pOwnBuffer = nullptr;
  m_AllocatedSize = 0;
  m_Position = 0;
}

// --- IMiniportWaveCyclicStream ----------------------------------------------------------------

STDMETHODIMP_(ULONG) CCyclicStreamBase::SetNotificationFreq(ULONG, PULONG framingSize) {
  // The requested interval is ignored; the framing is 10 ms of whole frames. At 48000 Hz, 16 bits,
  // stereo that is 480 * 2 * 2 = 1920 bytes.
  if (framingSize)
    *framingSize = m_Format.nSamplesPerSec * 10 / 1000 * (m_Format.wBitsPerSample / 8) * m_Format.nChannels;
  return m_NotificationInterval;
}

// Also runs after a failed start and at release, so Stopped can be called without a Started before
// it.
VOID CCyclicStreamBase::StopRunning() {
  if (m_TickSlot != kNoTickSlot && m_pTickTimer) m_pTickTimer->UnregisterClient(m_TickSlot);
  m_TickSlot = kNoTickSlot;
  if (m_pChannel) m_pChannel->Stop();
  Stopped();
}

// A failed run leaves m_State as it was. Between two states other than RUN, the change is only
// recorded.
STDMETHODIMP CCyclicStreamBase::SetState(KSSTATE state) {
  if (state == m_State) return STATUS_SUCCESS;
  if (state == KSSTATE_RUN) {
    if (!m_pOwnBuffer) return STATUS_UNSUCCESSFUL;
    PrepareRun();
    // Without its tick the stream would stand still, or the device would
    // go on playing what its ring holds: the run fails instead.
    if (!m_pTickTimer || !m_pChannel) return STATUS_INVALID_DEVICE_STATE;
    const TickClient client = {kCyclicTickClientTag, this, TickCallback};
    // Once registered, a tick may arrive before Started is called and while m_State is not yet
    // KSSTATE_RUN.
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
    Started();
  } else if (m_State == KSSTATE_RUN) {
    StopRunning();
  }
  m_State = state;
  return STATUS_SUCCESS;
}

// Turns a byte position into 100 ns units: with 4-byte frames at 48000 Hz, 192000 becomes 192000 *
// 2500000 / 48000 = 10000000, one second.
STDMETHODIMP CCyclicStreamBase::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
  if (!physicalPosition) return STATUS_INVALID_PARAMETER;
  const ULONG frameBytes = m_Format.nChannels * (m_Format.wBitsPerSample / 8);
  if (!frameBytes || !m_Format.nSamplesPerSec) return STATUS_INVALID_DEVICE_STATE;
  *physicalPosition = *physicalPosition * (10000000 / frameBytes) / m_Format.nSamplesPerSec;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CCyclicStreamBase::Silence(PVOID buffer, ULONG byteCount) {
  if (!InBuffer(buffer, byteCount)) return;
  // 8-bit PCM is unsigned, so its silence is the midpoint 0x80.
  std::memset(buffer, m_Format.wBitsPerSample == 8 ? 0x80 : 0, byteCount);
}

STDMETHODIMP CCyclicStreamBase::SetContentId(ULONG, PCDRMRIGHTS) { return STATUS_SUCCESS; }

// --- The tick ---------------------------------------------------------------------------------

VOID CCyclicStreamBase::TickCallback(PVOID context, PVOID, PVOID) {
  static_cast<CCyclicStreamBase*>(context)->OnTick();
}

// Needs an open channel and a nonzero ring size. With a ring of 8192, a last position of 8000 and
// the channel now at 200, the pieces are 192 bytes at 8000 and 200 bytes at 0. An unchanged
// position gives zero bytes, so a full lap between two ticks looks like no movement.
CCyclicStreamBase::RingPieces CCyclicStreamBase::TakeDevicePieces(ULONG frameMask) {
  const ULONG ring = m_DeviceRingBytes;
  const ULONG p = (m_pChannel->GetPosition() % ring) & frameMask;
  const ULONG from = m_DevicePosition < ring ? m_DevicePosition : 0;
  m_DevicePosition = p;
  if (p >= from) return {{from, 0}, {p - from, 0}};
  return {{from, 0}, {ring - from, p}};
}
