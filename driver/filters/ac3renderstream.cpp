/*
 * Moves encoded render data from the PortCls cyclic buffer into a device ring, with no mixing or
 * conversion. The factory runs Init, which has the miniport check the format, opens the device
 * channel and allocates the cyclic buffer; only then does the stream count as busy. PrepareRun
 * zeroes the positions before a run. During the run Tick asks how much the device has consumed,
 * has CopyPiece refill those bytes and notifies the port once enough have gone through.
 */
#include "ac3renderstream.h"

#include <cstring>

#include "adapterif.h"
#include "captureowner.h"
#include "miniportfactories.h"
#include "pairminiport.h"
#include "pinmap.h"
#include "virtualdma.h"

namespace {

// Bytes in 10 ms of the format; the 8000 turns bits into bytes and milliseconds into seconds in
// one division. Two 16-bit channels at 48000 give 2 * 16 * 48000 * 10 / 8000 = 1920.
ULONG Ac3TenMsBytes(const WAVEFORMATEX& f) {
  return static_cast<ULONG>(ULONGLONG(f.nChannels) * f.wBitsPerSample * f.nSamplesPerSec * 10 / 8000);
}

}  // namespace

NTSTATUS CreateAc3RenderStream(ICaptureOwner* owner, const StreamRequest& request, PMINIPORTWAVECYCLICSTREAM* stream) {
  if (!stream) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  if (!owner || !request.DataFormat) return STATUS_INVALID_PARAMETER;
  auto* created = new (NonPagedPool, kAc3StreamTag) CAc3RenderStream(request.OuterUnknown);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  // This local reference carries the object through Init and the query. The release at the end
  // drops it, which leaves the caller's reference on success and destroys the stream after a
  // failure.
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

CPairMiniport* CAc3RenderStream::Miniport() const { return static_cast<CPairMiniport*>(MiniportWave()); }

NTSTATUS CAc3RenderStream::Init(ICaptureOwner* owner, LONG pinKind, KSDATAFORMAT* dataFormat) {
  if (!owner || !dataFormat) return STATUS_INVALID_PARAMETER;
  m_pOwner = owner;
  CPairMiniport* miniport = owner->Pair();
  IAdapterCommon* adapter = miniport->Adapter();
  Attach(miniport, pinKind, adapter);

  WAVEFORMATEX* wfx = nullptr;
  NTSTATUS status = miniport->CheckFormat(FALSE, dataFormat, &wfx);
  if (!NT_SUCCESS(status) || !wfx) return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
  TakeFormat(*wfx);

  // Render, second logical stream: channel 2.
  DmaChannelRequest request = {};
  request.SecondStream = 1;
  status = OpenDeviceChannel(adapter, &request);
  if (NT_SUCCESS(status)) status = m_pChannel->StoreFormat(&m_ChannelFormat);
  if (NT_SUCCESS(status)) status = AllocateBuffer(m_DeviceRingBytes, nullptr);
  if (!NT_SUCCESS(status)) {
    // The factory's release then runs the destructor, which calls ReleaseResources again, so that
    // method must tolerate a second call.
    ReleaseResources();
    return status;
  }
  m_BytesSinceNotification = 0;
  m_NotificationBytes = Ac3TenMsBytes(m_Format);
  return STATUS_SUCCESS;
}

CAc3RenderStream::~CAc3RenderStream() {
  ReleaseResources();
  CPairMiniport* miniport = Miniport();
  // Owning the busy count proves that Init succeeded, so m_pOwner is set. A stream that failed in
  // Init must not give back a count it never took.
  if (miniport && OwnsBusy()) {
    m_pOwner->StreamClosed(WavePinNonPcmRender);
    miniport->LeaveBusy();
  }
}

// --- IMiniportWaveCyclicStream ----------------------------------------------------------------

STDMETHODIMP CAc3RenderStream::SetFormat(PKSDATAFORMAT dataFormat) {
  if (m_State == KSSTATE_RUN) return STATUS_UNSUCCESSFUL;
  WAVEFORMATEX* wfx = nullptr;
  if (!NT_SUCCESS(Miniport()->CheckFormat(TRUE, dataFormat, &wfx)) || !wfx) return STATUS_UNSUCCESSFUL;
  // Set before the shape test, so the period follows the accepted format even when nothing else
  // changes.
  m_NotificationBytes = Ac3TenMsBytes(*wfx);
  if (SameShape(*wfx)) return STATUS_SUCCESS;
  // The channel keeps the format it was opened with.
  m_Format = *wfx;
  m_Format.cbSize = 0;
  return STATUS_SUCCESS;
}

STDMETHODIMP CAc3RenderStream::GetPosition(PULONG position) {
  if (!position) return STATUS_INVALID_PARAMETER;
  *position = m_Position;
  return STATUS_SUCCESS;
}

VOID CAc3RenderStream::PrepareRun() {
  // A running stream keeps its positions; Stopped clears the flag, so the next run starts from
  // zero.
  if (m_bRunning) return;
  m_RunTime = PcGetTimeInterval(0);
  m_Position = m_DevicePosition = m_BytesSinceNotification = 0;
}

VOID CAc3RenderStream::Started() {
  m_RunStart = KeQueryInterruptTime();
  m_bRunning = TRUE;
}

VOID CAc3RenderStream::Stopped() {
  m_BytesSinceNotification = 0;
  m_bRunning = FALSE;
}

// --- The tick ---------------------------------------------------------------------------------

// `bytes` of the cyclic buffer from the read offset into the device ring at
// `at`, in two copies where the cyclic buffer ends.
VOID CAc3RenderStream::CopyPiece(PUCHAR base, ULONG at, ULONG bytes) {
  WalkBuffer(m_AllocatedSize, at, bytes, ~0u, [&](ULONG from, ULONG to, ULONG n) {
    PUCHAR source = m_pOwnBuffer + from;
    // Mute clears the client's bytes in place and still copies them, so the ring and the
    // notifications keep their pace.
    if (m_pOwner->Ac3Mute()) std::memset(source, 0, n);
    m_pChannelDma->CopyTo(base + to, source, n);
    m_BytesSinceNotification += n;
  });
}

NTSTATUS CAc3RenderStream::Tick() {
  if (m_State != KSSTATE_RUN || !m_pChannel || !m_pChannelDma || !m_pOwnBuffer) return STATUS_UNSUCCESSFUL;
  PUCHAR base = static_cast<PUCHAR>(m_pChannelDma->SystemAddress());
  if (!base || !m_DeviceRingBytes) return STATUS_UNSUCCESSFUL;
  // The channel's word on how far the device has consumed; never past its ring.
  const RingPieces pieces = TakeDevicePieces(~0u);
  for (ULONG i = 0; i < 2; ++i) {
    if (pieces.Bytes[i]) CopyPiece(base, pieces.At[i], pieces.Bytes[i]);
  }
  // At most one notification per tick, with the excess carried over: for a period of 1920 bytes, a
  // count of 2000 notifies and leaves 80.
  if (m_NotificationBytes && m_BytesSinceNotification >= m_NotificationBytes) {
    PPORTWAVECYCLIC port = Miniport()->WavePort();
    IServiceGroup* group = m_pOwner->CaptureServiceGroup();
    if (port && group) port->Notify(group);
    m_BytesSinceNotification -= m_NotificationBytes;
  }
  return STATUS_SUCCESS;
}
