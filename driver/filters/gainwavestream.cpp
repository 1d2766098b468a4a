/*
 * Moves 16-bit stereo frames between a stream's cyclic buffer and a device channel's ring, scaling
 * each side by its own gain. ServiceTick does the work for both the timer and GetPosition: it
 * takes the span the device has moved, in up to two pieces, and passes each to the render or
 * capture copy. Init must have succeeded first, since the other methods use the owner, miniport
 * and channel it sets up.
 */
#include "gainwavestream.h"

#include <cstring>

#include "adapterif.h"
#include "kernelhelpers.h"
#include "gainstreamowner.h"
#include "pairminiport.h"
#include "virtualdma.h"

namespace {

constexpr ULONG kSecondPair = 1;
constexpr ULONGLONG kHundredNsPerMs = 10000;
// Whole frames of two 16-bit samples.
constexpr ULONG kWholeFrames = ~3u;

}  // namespace

// The cast back is valid because Init attaches the owner's CPairMiniport and nothing else.
CPairMiniport* CGainWaveStream::Miniport() const { return static_cast<CPairMiniport*>(MiniportWave()); }

NTSTATUS CGainWaveStream::Init(IGainStreamOwner* owner, LONG pinKind, BOOLEAN capture, KSDATAFORMAT* dataFormat,
                               IAdapterCommon* adapter) {
  if (!owner || !dataFormat || !adapter) return STATUS_INVALID_PARAMETER;
  m_pOwner = owner;
  CPairMiniport* miniport = owner->Pair();
  // Owner and miniport are set before the first step that can fail on the device or format, so the
  // destructor can still reach both after a failed Init.
  Attach(miniport, pinKind, adapter);
  m_bCapture = capture;

  WAVEFORMATEX* wfx = nullptr;
  NTSTATUS status = miniport->CheckFormat(capture, dataFormat, &wfx);
  if (!NT_SUCCESS(status)) return status;
  TakeFormat(*wfx);

  DmaChannelRequest request = {};
  request.FilterPair = kSecondPair;
  request.Capture = capture ? 1 : 0;
  status = OpenDeviceChannel(adapter, &request);
  // The buffer takes its size from the device ring, so the channel has to be opened first. Each
  // step runs only if the one before it succeeded.
  if (NT_SUCCESS(status)) status = AllocateBuffer(m_DeviceRingBytes, nullptr);
  if (NT_SUCCESS(status)) status = m_pChannel->StoreFormat(&m_ChannelFormat);
  if (!NT_SUCCESS(status)) {
    ReleaseResources();
    return status;
  }
  return STATUS_SUCCESS;
}

CGainWaveStream::~CGainWaveStream() {
  ReleaseResources();
  CPairMiniport* miniport = Miniport();
  // The miniport is null if Init refused its arguments, and m_pOwner is then null too. Only a
  // stream that holds the busy mark reports its closing and gives the mark back.
  if (miniport && OwnsBusy()) {
    m_pOwner->StreamClosed(m_bCapture);
    miniport->LeaveBusy();
  }
}

// --- IMiniportWaveCyclicStream ----------------------------------------------------------------

STDMETHODIMP CGainWaveStream::SetFormat(PKSDATAFORMAT dataFormat) {
  if (m_State == KSSTATE_RUN) return STATUS_UNSUCCESSFUL;
  WAVEFORMATEX* wfx = nullptr;
  NTSTATUS status = Miniport()->CheckFormat(m_bCapture, dataFormat, &wfx);
  if (!NT_SUCCESS(status)) return status;
  // A format of the same shape succeeds without touching the device.
  if (SameShape(*wfx)) return STATUS_SUCCESS;
  WAVEFORMATEX format = *wfx;
  format.cbSize = 0;
  // The device is asked first and the members follow only on success, so a refused format leaves
  // the old one in force.
  status = m_pChannel->StoreFormat(&format);
  if (NT_SUCCESS(status)) m_Format = m_ChannelFormat = format;
  return status;
}

VOID CGainWaveStream::PrepareRun() {
  // Counting starts now, so the first notification comes a full interval after the start.
  m_LastNotification = PcGetTimeInterval(0);
  m_DevicePosition = 0;
}

STDMETHODIMP CGainWaveStream::GetPosition(PULONG position) {
  if (!position) return STATUS_INVALID_PARAMETER;
  // Brings the position up to date with the device first. If another tick is in progress, this one
  // is skipped and the position is returned as it stands.
  ServiceTick();
  *position = m_Position;
  return STATUS_SUCCESS;
}

// --- The tick ---------------------------------------------------------------------------------

// Whole frames of two 16-bit samples, each side by its own gain, read from
// the miniport at every frame; the product is truncated toward zero.
VOID CGainWaveStream::ApplyGains(PUCHAR frames, ULONG bytes) const {
  const IGainStreamOwner* owner = m_pOwner;
  for (ULONG at = 0; at + 4 <= bytes; at += 4) {
    SHORT sample[2];
    std::memcpy(sample, frames + at, sizeof(sample));
    for (ULONG side = 0; side < 2; ++side) {
      const float gain = m_bCapture ? owner->CaptureGain(side) : owner->RenderGain(side);
      // For example, -20000 at gain 0.5 gives -10000. NaN fails every comparison, so the negated
      // test below catches it and turns it into 0.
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
  // `from` is an offset in the stream's buffer and `to` one in the device ring. Pieces are capped
  // at the size of the scratch buffer they pass through.
  WalkBuffer(CyclicBytes(), at, bytes, kScratchBytes, [&](ULONG from, ULONG to, ULONG n) {
    std::memcpy(m_Scratch, m_pOwnBuffer + from, n);
    ApplyGains(m_Scratch, n);
    m_pChannelDma->CopyTo(base + to, m_Scratch, n);
  });
}

VOID CGainWaveStream::CaptureSpan(PUCHAR base, ULONG at, ULONG bytes) {
  // Captured frames are scaled in place after the copy, so no scratch buffer is needed and the
  // piece size is left uncapped.
  WalkBuffer(CyclicBytes(), at, bytes, ~0u, [&](ULONG from, ULONG to, ULONG n) {
    PUCHAR target = m_pOwnBuffer + from;
    m_pChannelDma->CopyFrom(target, base + to, n);
    ApplyGains(target, n);
  });
}

VOID CGainWaveStream::ServiceTick() {
  // Tried once, without waiting: a timer DPC that interrupted GetPosition on the same processor
  // would otherwise spin forever.
  if (InterlockedCompareExchange(&m_lTickBusy, 1, 0) != 0) return;
  PUCHAR base = m_pChannelDma ? static_cast<PUCHAR>(m_pChannelDma->SystemAddress()) : nullptr;
  FpuContextArea fpu;
  // Without the floating-point state nothing is moved: the next tick moves the span.
  if (base && m_DeviceRingBytes && m_pOwnBuffer && m_pChannel && NT_SUCCESS(SaveFpuStateChecked(&fpu))) {
    // The mask clears the low two bits, as a frame is 4 bytes. An empty piece is skipped below.
    const RingPieces pieces = TakeDevicePieces(kWholeFrames);
    for (ULONG i = 0; i < 2; ++i) {
      if (!pieces.Bytes[i]) continue;
      if (m_bCapture) {
        CaptureSpan(base, pieces.At[i], pieces.Bytes[i]);
      } else {
        RenderSpan(base, pieces.At[i], pieces.Bytes[i]);
      }
    }
    // Restored before the port is notified, so the port's code runs outside the floating-point
    // section.
    RestoreFpuStateChecked(&fpu);
    if (PcGetTimeInterval(m_LastNotification) >= m_NotificationInterval * kHundredNsPerMs) {
      // Set to the current time, not advanced by one interval, so a late tick delays the next
      // notification instead of causing several in a row.
      m_LastNotification = PcGetTimeInterval(0);
      PPORTWAVECYCLIC port = Miniport()->WavePort();
      IServiceGroup* group = m_pOwner->ServiceGroup(m_bCapture);
      if (port && group) port->Notify(group);
    }
  }
  // Released last, so the copy and the notification both stay within one holder's tick.
  InterlockedExchange(&m_lTickBusy, 0);
}
