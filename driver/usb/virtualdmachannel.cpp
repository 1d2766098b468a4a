/*
 * Runs a DMA channel in software: PortCls copies into or out of a cyclic buffer, and the same
 * frames move through the ring of one logical stream. SetFormatAndStart claims the channel, Start
 * makes it run, and Close stops and gives it up; copies and positions do nothing useful outside
 * the started state. Two frame sizes meet here, the block align of the caller's format and the
 * stream's own frame size, so offsets are converted between them by whole frames or by ratio.
 */
#include "virtualdmachannel.h"

namespace {

// Same value as PowerDeviceD0, the fully powered state; Start and GetPosition refuse to work in
// any other.
constexpr ULONG kPowerD0 = 1;

// Computed from the sample width and channel count, not read from nBlockAlign: 16 bits and 2
// channels give 4 bytes.
ULONG BlockAlignOf(const WAVEFORMATEX& format) {
  return static_cast<ULONG>(format.wBitsPerSample) * format.nChannels / 8;
}

}  // namespace

CVirtualDmaChannel::CVirtualDmaChannel(PUNKNOWN outerUnknown, PUNKNOWN, PISOSTREAM isoStream, ULONG index)
    : CDmaChannel(outerUnknown), m_pIsoStream(isoStream), m_LogicalStream(static_cast<UCHAR>(index)) {}

STDMETHODIMP CVirtualDmaChannel::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CVirtualDmaChannel>;
  // IUnknown is reachable through both bases, so one face has to stand for the object's identity;
  // the IVirtualDmaStream one does.
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IVirtualDmaStream>},
      {IID_IVirtualDmaStream, Row::FaceOf<IVirtualDmaStream>},
      {IID_IDmaChannel, Row::FaceOf<IDmaChannel>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

STDMETHODIMP CVirtualDmaChannel::Open() {
  // The member starts at 0, which Start would refuse as not powered.
  m_DevicePowerState = kPowerD0;
  return InitDmaChannel(this, nullptr);
}

// The block align is taken with every format, so a copy or a position never
// divides by a block align that no StoreFormat has set yet.
VOID CVirtualDmaChannel::TakeFormat(const WAVEFORMATEX& format) {
  m_Format = format;
  m_BlockAlign = BlockAlignOf(format);
}

// Claims and prepares the channel but leaves it stopped; Start must follow. The claim, the
// stream's format and the extra reference are taken in that order, so each failure has only the
// earlier steps to undo.
STDMETHODIMP CVirtualDmaChannel::SetFormatAndStart(PWAVEFORMATEX format, UCHAR capture, UCHAR secondStream,
                                                   RateChangeCallback* callback) {
  if (!format) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = m_pIsoStream->CheckFormat(format, m_LogicalStream, capture);
  if (!NT_SUCCESS(status)) return status;
  // The exchange tests and claims in one step, so of two openers racing here only one sees 0 and
  // goes on.
  if (InterlockedExchange(&m_InUse, 1) == 1) return STATUS_UNSUCCESSFUL;
  status = m_pIsoStream->SetFormat(format, m_LogicalStream, callback);
  if (!NT_SUCCESS(status)) {
    // The claim is given back, or the channel would stay busy with no opener to close it.
    InterlockedExchange(&m_InUse, 0);
    return status;
  }
  AddRef();  // the opener's, released by Close
  TakeFormat(*format);
  m_State = kVirtualDmaStopped;
  m_bCapture = capture;
  m_bPrefill = secondStream;
  if (callback) {
    m_Callback = *callback;
  } else {
    m_Callback = RateChangeCallback{};
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP CVirtualDmaChannel::Close() {
  // Compare-exchange of 1 with 1 changes nothing and serves as an atomic read. A channel that is
  // not in use has no opener's reference to release, so a second Close ends here.
  if (InterlockedCompareExchange(&m_InUse, 1, 1) != 1) return STATUS_SUCCESS;
  // Stopped before it is closed: closing the S/PDIF stream hands the
  // endpoint back to a started PCM stream, which a running one would refuse.
  Stop();
  m_pIsoStream->Close(m_LogicalStream);
  m_Callback = RateChangeCallback{};
  InterlockedExchange(&m_InUse, 0);
  // Last: when the family has let go already, this frees the channel.
  Release();
  return STATUS_SUCCESS;
}

STDMETHODIMP CVirtualDmaChannel::Start() {
  if (m_State == kVirtualDmaStarted) return STATUS_SUCCESS;
  if (m_State != kVirtualDmaStopped || m_DevicePowerState != kPowerD0) return STATUS_UNSUCCESSFUL;
  // All three offsets restart together: the stream's clock position, the position reported to
  // PortCls and the write or read place in the stream's ring.
  m_LastStreamPosition = 0;
  m_VirtualPosition = 0;
  m_RingOffset = 0;
  PUCHAR buffer = static_cast<PUCHAR>(SystemAddress());
  ULONG bufferBytes = BufferSize() < m_AllocatedSize ? BufferSize() : m_AllocatedSize;
  if (buffer) RtlZeroMemory(buffer, bufferBytes);
  NTSTATUS status = m_pIsoStream->Start(m_LogicalStream);
  if (!NT_SUCCESS(status)) return status;
  if (m_bPrefill && buffer && m_BlockAlign) {
    // 30 ms of silence ahead of the first data, taken from the zeroed buffer
    // as often as its size needs.
    ULONG remaining = m_Format.nSamplesPerSec / 100 * 3;
    ULONG bufferFrames = m_AllocatedSize / m_BlockAlign;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    while (remaining && bufferFrames) {
      ULONG piece = remaining < bufferFrames ? remaining : bufferFrames;
      // Called directly because CopyTo drops its data until m_State says started, which happens
      // only after the prefill.
      WriteFrames(buffer, piece);
      remaining -= piece;
    }
    KeLowerIrql(oldIrql);
  }
  m_State = kVirtualDmaStarted;
  return STATUS_SUCCESS;
}

// A stream that failed to stop is not left marked as started: the next Start
// must reach the stream again.
STDMETHODIMP CVirtualDmaChannel::Stop() {
  if (m_State == kVirtualDmaStopped) return STATUS_SUCCESS;
  NTSTATUS status = m_pIsoStream->Stop(m_LogicalStream);
  m_State = kVirtualDmaStopped;
  return status;
}

STDMETHODIMP CVirtualDmaChannel::StoreFormat(PWAVEFORMATEX format) {
  // A running channel converts copies and positions with the block align, so it must not change
  // under them. Only the channel's own format is stored here; the stream is not told.
  if (m_State == kVirtualDmaStarted) return STATUS_UNSUCCESSFUL;
  if (!format) return STATUS_INVALID_PARAMETER;
  TakeFormat(*format);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CVirtualDmaChannel::GetPosition() {
  if (m_State != kVirtualDmaStarted || m_DevicePowerState != kPowerD0) return 0;
  ULONG position = m_pIsoStream->GetStreamPosition(m_LogicalStream);
  // Most queries find the stream where the last one left it (its clock moves
  // in whole milliseconds): nothing moved, the position stands.
  if (position == m_LastStreamPosition && m_VirtualPosition < BufferSize()) return m_VirtualPosition;
  ULONG ringSize = m_pIsoStream->GetRingSize(m_LogicalStream, 0);
  ULONG frameSize = m_pIsoStream->GetFrameSize(m_LogicalStream);
  ULONG bufferSize = BufferSize();
  // The last stream position is left as it was, so movement seen now is still counted by a later
  // query.
  if (!ringSize || !frameSize || !bufferSize || !m_BlockAlign) return m_VirtualPosition;
  // Distance moved around the ring, also across its end: with a ring of 1000, from 900 to 100 is
  // (100 + 1000 - 900) % 1000 = 200. A full turn between two queries counts as no movement.
  ULONGLONG moved = (static_cast<ULONGLONG>(position % ringSize) + ringSize - m_LastStreamPosition % ringSize) % ringSize;
  // Stream bytes become buffer bytes: 200 bytes in 4-byte stream frames are 100 bytes at a block
  // align of 2. The 64-bit product cannot overflow.
  ULONGLONG streamBytes = moved * m_BlockAlign / frameSize;
  m_VirtualPosition = static_cast<ULONG>((m_VirtualPosition + streamBytes) % bufferSize);
  m_LastStreamPosition = position;
  return m_VirtualPosition;
}

// The reverse of the conversion in GetPosition, rounded down to whole frames: byte 101 at a block
// align of 2 is frame 50, or byte 200 with 4-byte stream frames.
STDMETHODIMP CVirtualDmaChannel::SetWritePosition(ULONG bytes) {
  if (m_BlockAlign) {
    m_pIsoStream->SetWritePosition(m_LogicalStream, m_pIsoStream->GetFrameSize(m_LogicalStream) * (bytes / m_BlockAlign));
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP CVirtualDmaChannel::SetState(ULONG devicePowerState) {
  m_DevicePowerState = devicePowerState;
  m_pIsoStream->SetDeviceState(devicePowerState);
  return STATUS_SUCCESS;
}

// --- Copies ----------------------------------------------------------------------------

PVOID CVirtualDmaChannel::RingAddress() {
  ULONG_PTR ring = reinterpret_cast<ULONG_PTR>(m_pIsoStream->GetRingBuffer(m_LogicalStream, 0));
  return ring ? reinterpret_cast<PVOID>(ring + m_RingOffset) : nullptr;
}

// Callers must have ruled out a ring size of 0. An offset of 900 advanced by 50 frames of 4 bytes
// in a 1000-byte ring wraps to 100.
VOID CVirtualDmaChannel::AdvanceRingOffset(ULONG frames, ULONG frameSize, ULONG ringSize) {
  m_RingOffset = static_cast<ULONG>((m_RingOffset + static_cast<ULONGLONG>(frames) * frameSize) % ringSize);
}

VOID CVirtualDmaChannel::WriteFrames(PUCHAR source, ULONG frames) {
  ULONG frameSize = m_pIsoStream->GetFrameSize(m_LogicalStream);
  ULONG ringSize = m_pIsoStream->GetRingSize(m_LogicalStream, 0);
  // A ring smaller than one frame would make ringFrames 0, and the loop below would never finish.
  if (!frameSize || ringSize < frameSize || !m_BlockAlign) return;
  ULONG ringFrames = ringSize / frameSize;
  while (frames) {
    ULONG piece = frames < ringFrames ? frames : ringFrames;
    m_pIsoStream->WriteData(m_LogicalStream, RingAddress(), source, piece);
    AdvanceRingOffset(piece, frameSize, ringSize);
    // The source moves by the caller's block align while the ring offset moved by the stream's
    // frame size.
    source += static_cast<ULONG_PTR>(piece) * m_BlockAlign;
    frames -= piece;
  }
}

// The mirror of WriteFrames, on the same m_RingOffset.
VOID CVirtualDmaChannel::ReadFrames(PUCHAR destination, ULONG frames) {
  ULONG frameSize = m_pIsoStream->GetFrameSize(m_LogicalStream);
  ULONG ringSize = m_pIsoStream->GetRingSize(m_LogicalStream, 0);
  if (!frameSize || ringSize < frameSize || !m_BlockAlign) return;
  ULONG ringFrames = ringSize / frameSize;
  while (frames) {
    ULONG piece = frames < ringFrames ? frames : ringFrames;
    m_pIsoStream->ReadData(m_LogicalStream, destination, RingAddress(), piece);
    AdvanceRingOffset(piece, frameSize, ringSize);
    destination += static_cast<ULONG_PTR>(piece) * m_BlockAlign;
    frames -= piece;
  }
}

// The buffer receives every byte, but the stream takes whole frames only: 10 bytes at a block
// align of 4 hand on 2 frames.
STDMETHODIMP_(void) CVirtualDmaChannel::CopyTo(PVOID destination, PVOID source, ULONG byteCount) {
  if (m_State != kVirtualDmaStarted || !source || !InBuffer(destination, byteCount)) return;
  RtlCopyMemory(destination, source, byteCount);
  if (m_BlockAlign) WriteFrames(static_cast<PUCHAR>(source), byteCount / m_BlockAlign);
}

// The data comes straight from the stream's ring; `source` is only checked to lie in the cyclic
// buffer, whose contents are not read.
STDMETHODIMP_(void) CVirtualDmaChannel::CopyFrom(PVOID destination, PVOID source, ULONG byteCount) {
  if (m_State != kVirtualDmaStarted || !destination || !InBuffer(source, byteCount)) return;
  if (m_BlockAlign) ReadFrames(static_cast<PUCHAR>(destination), byteCount / m_BlockAlign);
}

// --- Accessors for the families ------------------------------------------------------------

PISOSTREAM GetChannelIsoStream(CVirtualDmaChannel* channel) { return channel ? channel->m_pIsoStream : nullptr; }

InterfaceListNode* NewInterfaceListNode(PUNKNOWN unknown, ULONG poolTag) {
  auto* node = static_cast<InterfaceListNode*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(InterfaceListNode), poolTag));
  if (!node) return nullptr;
  node->Next = nullptr;
  node->Interface = unknown;
  if (unknown) unknown->AddRef();
  return node;
}

// Does not unlink the node, so a caller walking a list must take Next beforehand.
VOID FreeInterfaceListNode(InterfaceListNode* node) {
  if (!node) return;
  if (node->Interface) node->Interface->Release();
  ExFreePool(node);
}
