/*
 * Serves the commands with which a client opens audio buffers, sets their format, maps them and
 * starts or stops them. Command bounds the payload, and Run finds the buffer by its handle and
 * passes the request on. A render buffer takes its ring from a miniport stream; a capture buffer
 * allocates one and is fed by the capture engine through OnData. Both kinds of ring begin with a
 * size word and a position word, which the client sees in the same mapping as the samples.
 * SetFormat must succeed before SetRunState can start a buffer, and Unconfigure takes down what
 * SetFormat built.
 */
#include "asioservice.h"

#include <cstring>

#include "effectfactories.h"
#include "ksmedia.h"
#include "settings.h"

namespace {

BOOLEAN SameAsioFormat(const AsioFormat& a, const AsioFormat& b) {
  return a.FormatTag == b.FormatTag && a.Channels == b.Channels && a.SampleRate == b.SampleRate &&
         a.BitsPerSample == b.BitsPerSample;
}

// Bytes of one sample frame, rounded down: 2 channels of 24 bits give 6, while 1 channel of 4 bits
// gives 0, which callers must expect. Two USHORT factors cannot overflow the ULONG product.
ULONG AsioFrameBytes(USHORT channels, USHORT bits) { return (static_cast<ULONG>(channels) * bits) / 8; }

// What a capture buffer's ring holds: 2048 frames per 48 kHz. Zero for a
// format whose ring would pass kAsioMaxCaptureRing.
ULONG AsioCaptureRingBytes(const AsioFormat& format) {
  const ULONGLONG frameBytes = AsioFrameBytes(format.Channels, format.BitsPerSample);
  // Whole multiples of 48 kHz only, and never less than one. For 16-bit stereo, 44100 and 48000
  // both give 4 * 1 * 2048 = 8192 bytes, and 96000 gives 4 * 2 * 2048 = 16384.
  const ULONGLONG perFrames = format.SampleRate <= 48000 ? 1 : format.SampleRate / 48000;
  const ULONGLONG bytes = frameBytes * perFrames * 2048;
  return bytes == 0 || bytes > kAsioMaxCaptureRing ? 0 : static_cast<ULONG>(bytes);
}

}  // namespace

// Makes a converter that takes the engine's format as its source and `ring` as its target. The
// ring's buffer, size and format must be filled in before the call, and the ring must outlive the
// converter. On failure *converter stays null and nothing is left to release.
NTSTATUS CreateRingConverter(CaptureRing* ring, const WAVEFORMATEX& engineFormat, IAudioEffect** converter) {
  *converter = nullptr;
  IAudioEffect* created = nullptr;
  NTSTATUS status = CreateSampleRateConverter(&created, nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  // The block alignment is computed from channels and bits instead of being taken from the
  // engine's format, so it agrees with the byte rate given below.
  const USHORT blockAlign = static_cast<USHORT>(AsioFrameBytes(engineFormat.nChannels, engineFormat.wBitsPerSample));
  RateConverterFormat record = {ring,
                                engineFormat.wFormatTag,
                                engineFormat.nChannels,
                                engineFormat.nSamplesPerSec,
                                engineFormat.nSamplesPerSec * blockAlign,
                                blockAlign,
                                engineFormat.wBitsPerSample};
  status = created->SetParameters(&record, sizeof(record));
  if (!NT_SUCCESS(status)) {
    created->Release();
    return status;
  }
  *converter = created;
  return STATUS_SUCCESS;
}

// Builds the new converter before letting go of the old one, so a failure leaves *converter as it
// was. A null *converter is fine and simply receives the first one.
NTSTATUS ReplaceRingConverter(CaptureRing* ring, const WAVEFORMATEX& engineFormat, IAudioEffect** converter) {
  IAudioEffect* created = nullptr;
  NTSTATUS status = CreateRingConverter(ring, engineFormat, &created);
  if (!NT_SUCCESS(status)) return status;
  IAudioEffect* old = *converter;
  *converter = created;
  if (old) old->Release();
  return STATUS_SUCCESS;
}

// --- CAsioBuffer --------------------------------------------------------------------------

CAsioBuffer::CAsioBuffer(IMiniportPrivate* miniport, BOOLEAN capture, LONG pin)
    : m_pMiniport(miniport), m_Pin(pin), m_bCapture(capture) {}

CAsioBuffer::~CAsioBuffer() {
  // Must come before the releases: for a registered capture buffer Unconfigure still calls both
  // capture interfaces.
  Unconfigure();
  ReleaseInterface(m_pCaptureControl);
  ReleaseInterface(m_pCaptureEngine);
}

// Takes the references a capture buffer holds for its whole life. If the query fails, the engine
// reference stays in the member and the destructor drops it, so the caller only has to delete the
// buffer. A null engine is refused, which makes opening a capture buffer fail on a device without
// one.
NTSTATUS CAsioBuffer::AttachCaptureEngine(ICaptureEngine* engine) {
  if (!engine) return STATUS_INSUFFICIENT_RESOURCES;
  engine->AddRef();
  m_pCaptureEngine = engine;
  NTSTATUS status = engine->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&m_pCaptureControl));
  if (NT_SUCCESS(status) && !m_pCaptureControl) status = STATUS_INSUFFICIENT_RESOURCES;
  return status;
}

NTSTATUS CAsioBuffer::GetFormat(AsioFormat* format) const {
  std::memset(format, 0, sizeof(*format));
  // A render buffer has no engine format to report and answers with zeros.
  if (!m_bCapture) return STATUS_SUCCESS;
  // The capture engine's format as it answered this buffer's registration.
  const WAVEFORMATEX& engine = m_EngineFormat;
  format->FormatTag = engine.wFormatTag;
  format->Channels = engine.nChannels;
  format->SampleRate = engine.nSamplesPerSec;
  format->BitsPerSample = engine.wBitsPerSample;
  return STATUS_SUCCESS;
}

// Lays out a 64-byte KSDATAFORMAT with an 18-byte WAVEFORMATEX directly behind it, 82 bytes in
// all. Block alignment and byte rate are derived here because AsioFormat does not carry them: 2
// channels of 16 bits at 48000 give 4 and 192000.
VOID CAsioBuffer::BuildDataFormat(const AsioFormat& format, UCHAR dataFormat[82]) const {
  std::memset(dataFormat, 0, 82);
  const USHORT blockAlign = static_cast<USHORT>(AsioFrameBytes(format.Channels, format.BitsPerSample));
  KSDATAFORMAT head = {};
  head.FormatSize = kKsDataFormatWaveFormatExSize;
  head.SampleSize = blockAlign;
  head.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  head.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  head.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
  WAVEFORMATEX wave = {};
  wave.wFormatTag = format.FormatTag;
  wave.nChannels = format.Channels;
  wave.nSamplesPerSec = format.SampleRate;
  wave.nAvgBytesPerSec = blockAlign * format.SampleRate;
  wave.nBlockAlign = blockAlign;
  wave.wBitsPerSample = format.BitsPerSample;
  wave.cbSize = 0;
  std::memcpy(dataFormat, &head, sizeof(head));
  std::memcpy(dataFormat + sizeof(head), &wave, sizeof(wave));
}

NTSTATUS CAsioBuffer::CheckFormat(const AsioFormat& format) {
  // The bytes are read through a KSDATAFORMAT pointer, whose alignment a plain UCHAR array would
  // not guarantee.
  alignas(8) UCHAR dataFormat[82];
  BuildDataFormat(format, dataFormat);
  WAVEFORMATEX* wave = nullptr;
  return m_pMiniport->CheckFormat(m_bCapture, reinterpret_cast<KSDATAFORMAT*>(dataFormat), &wave);
}

NTSTATUS CAsioBuffer::SetFormat(const AsioFormat& format) {
  // Asking again for the format in force keeps the ring, its mapping and the run state.
  // Unconfigure clears m_ClientFormat, so a format whose setup failed is tried afresh next time
  // and not taken for the current one.
  if (SameAsioFormat(format, m_ClientFormat)) return STATUS_SUCCESS;
  // The new format is judged before the running configuration is undone,
  // so that a refused one leaves the client its ring and its mapping.
  if (format.Channels == 0 || format.SampleRate == 0 || format.BitsPerSample == 0) return STATUS_INVALID_PARAMETER;
  if (m_bCapture) {
    if (AsioCaptureRingBytes(format) == 0) return STATUS_INVALID_PARAMETER;
  } else {
    if (m_Pin < 0) return STATUS_INVALID_DEVICE_REQUEST;  // no PCM render pin on this filter
    NTSTATUS checked = CheckFormat(format);
    if (!NT_SUCCESS(checked)) return checked;
  }
  Unconfigure();
  m_ClientFormat = format;
  NTSTATUS status = m_bCapture ? ConfigureCapture() : ConfigureRender();
  if (NT_SUCCESS(status)) status = MapRing();
  // The configure steps return at their first error without tidying up; this call takes back
  // whatever they had obtained.
  if (!NT_SUCCESS(status)) Unconfigure();
  return status;
}

NTSTATUS CAsioBuffer::ConfigureRender() {
  alignas(8) UCHAR dataFormat[82];
  BuildDataFormat(m_ClientFormat, dataFormat);
  PVOID ring = nullptr;
  NTSTATUS status = m_pMiniport->NewStream(&m_pStream, nullptr, NonPagedPool, static_cast<ULONG>(m_Pin), FALSE,
                                           reinterpret_cast<KSDATAFORMAT*>(dataFormat), &m_pDmaChannel,
                                           &m_pServiceGroup, &ring);
  if (!NT_SUCCESS(status)) return status;
  if (!ring) return STATUS_INSUFFICIENT_RESOURCES;
  m_pBlock = static_cast<PUCHAR>(ring);
  // The stream wrote its size there; from now on the client may write it.
  std::memcpy(&m_RingBytes, m_pBlock, sizeof(ULONG));
  // The block belongs to the stream, so Unconfigure must release the stream and not free the
  // memory itself.
  m_bOwnsBlock = FALSE;
  return STATUS_SUCCESS;
}

NTSTATUS CAsioBuffer::ConfigureCapture() {
  // SetFormat has already refused formats for which this is 0, so the size is nonzero and no
  // larger than kAsioMaxCaptureRing.
  m_RingBytes = AsioCaptureRingBytes(m_ClientFormat);
  m_pBlock = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, m_RingBytes + kRingHeaderBytes, kAsioTag));
  if (!m_pBlock) return STATUS_INSUFFICIENT_RESOURCES;
  m_bOwnsBlock = TRUE;
  // The client will see the whole block, so it starts as silence with a position of 0 and no
  // leftover pool contents.
  std::memset(m_pBlock, 0, m_RingBytes + kRingHeaderBytes);
  std::memcpy(m_pBlock, &m_RingBytes, sizeof(ULONG));
  WAVEFORMATEX engine = {};
  // Registration comes before the converter because AddClient's answer is the source format the
  // converter needs. The flag is set only after success, so Unconfigure never removes a client
  // that was not added.
  NTSTATUS status = m_pCaptureEngine->AddClient(this, &engine);
  if (!NT_SUCCESS(status)) return status;
  m_bRegistered = TRUE;
  m_EngineFormat = engine;
  return ConfigureConverter();
}

// Describes the ring in the client's format, sets its write offset back to the start and gives it
// a new converter. It serves both the first setup and a change of the engine's format, so it
// relies on m_pBlock, m_RingBytes, m_ClientFormat and m_EngineFormat being current.
NTSTATUS CAsioBuffer::ConfigureConverter() {
  m_Ring.Buffer = m_pBlock + kRingHeaderBytes;
  m_Ring.Size = m_RingBytes;
  m_Ring.WriteOffset = 0;
  WAVEFORMATEX& ringFormat = m_Ring.Format;
  ringFormat = {};
  ringFormat.wFormatTag = m_ClientFormat.FormatTag;
  ringFormat.nChannels = m_ClientFormat.Channels;
  ringFormat.nSamplesPerSec = m_ClientFormat.SampleRate;
  ringFormat.nBlockAlign = static_cast<USHORT>(AsioFrameBytes(m_ClientFormat.Channels, m_ClientFormat.BitsPerSample));
  ringFormat.nAvgBytesPerSec = ringFormat.nBlockAlign * m_ClientFormat.SampleRate;
  ringFormat.wBitsPerSample = m_ClientFormat.BitsPerSample;
  return ReplaceRingConverter(&m_Ring, m_EngineFormat, &m_pConverter);
}

NTSTATUS CAsioBuffer::MapRing() {
  // The mapping takes in the header as well as the samples, since the client reads the position
  // there. A user-mode mapping lands in the current process, so this has to run in the client's
  // context.
  const ULONG bytes = m_RingBytes + kRingHeaderBytes;
  m_pMdl = IoAllocateMdl(m_pBlock, bytes, FALSE, FALSE, nullptr);
  if (!m_pMdl) return STATUS_INSUFFICIENT_RESOURCES;
  MmBuildMdlForNonPagedPool(m_pMdl);
  m_pUserAddress = MmMapLockedPagesSpecifyCache(m_pMdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority);
  return m_pUserAddress ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Takes the stream through the given states in order and stops at the first one it refuses,
// returning that status.
NTSTATUS CAsioBuffer::StepStream(const KSSTATE* states, ULONG count) {
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) status = m_pStream->SetState(states[i]);
  return status;
}

// Undoes any configuration, complete or partial, and leaves the buffer as if no format had been
// set. The order matters: the mapping goes before the memory under it, and the stream or engine
// registration goes before the converter and the block that it feeds.
VOID CAsioBuffer::Unconfigure() {
  // The client's view goes first, so that it never maps a ring that is gone.
  if (m_pMdl) {
    if (m_pUserAddress) MmUnmapLockedPages(m_pUserAddress, m_pMdl);
    IoFreeMdl(m_pMdl);
  }
  m_pMdl = nullptr;
  m_pUserAddress = nullptr;
  if (m_pStream) {
    static const KSSTATE kDown[] = {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_STOP};
    StepStream(kDown, 3);
  }
  ReleaseInterface(m_pStream);
  ReleaseInterface(m_pDmaChannel);
  ReleaseInterface(m_pServiceGroup);
  if (m_bRegistered) {
    // The engine calls OnData on this object, which writes to the converter and the block, so it
    // is stopped and deregistered before either is released.
    m_pCaptureControl->StopClient(this);
    m_pCaptureEngine->RemoveClient(this);
    m_bRegistered = FALSE;
  }
  ReleaseInterface(m_pConverter);
  if (m_bOwnsBlock && m_pBlock) ExFreePool(m_pBlock);
  m_bOwnsBlock = FALSE;
  m_pBlock = nullptr;
  m_RingBytes = 0;
  m_Ring = {};
  m_RunState = AsioStopped;
  m_EngineFormat = {};
  m_ClientFormat = {};
}

// Publishes the position in the header's second ULONG, right behind the size. Without a block it
// does nothing.
VOID CAsioBuffer::SetRingPosition(ULONG position) {
  if (m_pBlock) std::memcpy(m_pBlock + sizeof(ULONG), &position, sizeof(ULONG));
}

// Starts or stops the buffer; asking for the state it is already in succeeds at once. Anything
// else needs a block, so a format must have been set.
NTSTATUS CAsioBuffer::SetRunState(ULONG state) {
  if (state == m_RunState) return STATUS_SUCCESS;
  if (state != AsioRunning && state != AsioStopped) return STATUS_INVALID_PARAMETER;
  if (!m_pBlock) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  if (state == AsioRunning) {
    if (m_bCapture) {
      status = m_pCaptureControl->StartClient(this);
    } else {
      static const KSSTATE kUp[] = {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_RUN};
      status = StepStream(kUp, 3);
    }
  } else {
    if (m_bCapture) {
      status = m_pCaptureControl->StopClient(this);
    } else {
      static const KSSTATE kDown[] = {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_STOP};
      status = StepStream(kDown, 3);
    }
    // The published position returns to 0 on every stop, even if the stop itself reported an
    // error.
    SetRingPosition(0);
  }
  // The state changes only on success, so a failed request can be repeated without being taken for
  // one already done.
  if (NT_SUCCESS(status)) m_RunState = state;
  return status;
}

// Receives the engine's samples and puts them into the ring, through the converter if there is one
// and otherwise as a plain copy. The position is published last, so a client that sees it move
// finds the samples already in place.
NTSTATUS CAsioBuffer::OnData(BYTE* data, ULONG bytes) {
  if (!m_pBlock || !data) return STATUS_SUCCESS;
  if (m_pConverter) {
    const ULONG frameBytes = AsioFrameBytes(m_EngineFormat.nChannels, m_EngineFormat.wBitsPerSample);
    if (frameBytes == 0) return STATUS_SUCCESS;
    // The converter is given frames, not bytes: 1920 bytes of 16-bit stereo are 480 frames. It
    // writes to m_Ring and moves the write offset, which is published next.
    m_pConverter->Process(data, bytes / frameBytes);
    SetRingPosition(m_Ring.WriteOffset);
    return STATUS_SUCCESS;
  }
  ULONG at = m_Ring.WriteOffset;
  ULONG done = 0;
  while (done < bytes && m_RingBytes) {
    // Copies up to the end of the ring and goes on from its start. With a ring of 8192 bytes, an
    // offset of 8000 and 400 bytes to store, the pieces are 192 and 208, and the new offset is
    // 208.
    ULONG piece = m_RingBytes - at;
    if (piece > bytes - done) piece = bytes - done;
    std::memcpy(m_pBlock + kRingHeaderBytes + at, data + done, piece);
    done += piece;
    at = (at + piece) % m_RingBytes;
  }
  m_Ring.WriteOffset = at;
  SetRingPosition(at);
  return STATUS_SUCCESS;
}

// Follows a new engine format while the client's format, ring size and mapping stay the same.
// Samples converted from the old format are cleared, and writing begins again at the start of the
// ring.
NTSTATUS CAsioBuffer::OnFormatChange(const WAVEFORMATEX* format) {
  if (!m_pConverter || !format) return STATUS_NOT_IMPLEMENTED;
  m_pConverter->Reset();
  m_EngineFormat = *format;
  std::memset(m_pBlock + kRingHeaderBytes, 0, m_RingBytes);
  // A converter takes its source format once in its life: one for the new
  // engine rate replaces it.
  return ConfigureConverter();
}

// --- CAsioService -------------------------------------------------------------------------

CAsioService::CAsioService(PDEVICE_OBJECT deviceObject, IMiniportPrivate* miniport, ICaptureEngine* capture,
                           const LONG pins[3])
    : m_pContext(GetDeviceContext(deviceObject)),
      m_pMiniport(miniport),
      m_pCaptureEngine(capture),
      m_CapturePin(pins[0]),
      m_RenderPin(pins[1]) {
  // The service holds these references for its buffers too, as they keep the miniport pointer
  // without a reference of their own. Entering the service in the device context comes last, when
  // the object is ready for commands.
  m_pMiniport->AddRef();
  if (m_pCaptureEngine) m_pCaptureEngine->AddRef();
  m_pContext->AsioService = this;
  m_pContext->AsioCommand = Command;
}

CAsioService::~CAsioService() {
  // Withdraws the entry only if it still names this service, so a successor that has registered
  // itself is left in place.
  if (m_pContext->AsioService == this) {
    m_pContext->AsioService = nullptr;
    m_pContext->AsioCommand = nullptr;
  }
  // Buffers are deleted before the miniport and the engine are released, because deleting one may
  // still stop a stream or deregister a capture client.
  while (m_pBuffers) {
    Node* node = m_pBuffers;
    m_pBuffers = node->Next;
    delete node->Buffer;
    ExFreePool(node);
  }
  ReleaseInterface(m_pCaptureEngine);
  ReleaseInterface(m_pMiniport);
}

CAsioBuffer* CAsioService::Find(ULONG handle) const {
  for (Node* node = m_pBuffers; node; node = node->Next) {
    if (node->Handle == handle) return node->Buffer;
  }
  return nullptr;
}

NTSTATUS CAsioService::Command(PVOID context, PVOID systemBuffer, ULONG inputLength, ULONG outputLength) {
  if (!context || !systemBuffer || inputLength == 0) return STATUS_INVALID_PARAMETER;
  if (inputLength < sizeof(AsioCommandHeader)) return STATUS_INVALID_PARAMETER;
  auto* header = static_cast<AsioCommandHeader*>(systemBuffer);
  // The stated payload length is the client's word: what is read stays in
  // what it sent. An answer goes into the part of the buffer that the
  // caller's output buffer takes back.
  ULONG readable = inputLength - sizeof(AsioCommandHeader);
  // The smaller of the two lengths counts: with 16 bytes behind the header, a stated 100 gives 16
  // and a stated 8 gives 8.
  if (header->PayloadLength < readable) readable = header->PayloadLength;
  const ULONG writable = outputLength > sizeof(AsioCommandHeader) ? outputLength - sizeof(AsioCommandHeader) : 0;
  return static_cast<CAsioService*>(context)->Run(
      header, static_cast<PUCHAR>(systemBuffer) + sizeof(AsioCommandHeader), readable, writable);
}

NTSTATUS CAsioService::Run(AsioCommandHeader* header, PUCHAR payload, ULONG readable, ULONG writable) {
  // Open and close are handled before the lookup: an open has no handle yet, and Close searches
  // the list itself because it must also unlink the node.
  if (header->Command == AsioCmdOpen) return Open(header, payload, readable, writable);
  if (header->Command == AsioCmdClose) return Close(header->Handle);
  CAsioBuffer* buffer = Find(header->Handle);
  if (!buffer) return STATUS_INVALID_PARAMETER;
  switch (header->Command) {
    case AsioCmdFormat: {
      // Applies to a get as well, so the client must send a payload of full size even when it only
      // wants an answer.
      if (readable < sizeof(AsioFormat)) return STATUS_INVALID_PARAMETER;
      AsioFormat format;
      std::memcpy(&format, payload, sizeof(format));
      if (header->SubCommand == AsioSubGet) {
        if (writable < sizeof(AsioFormat)) return STATUS_BUFFER_TOO_SMALL;
        buffer->GetFormat(&format);
        std::memcpy(payload, &format, sizeof(format));
        return STATUS_SUCCESS;
      }
      if (header->SubCommand == AsioSubSet) return buffer->SetFormat(format);
      if (header->SubCommand == AsioSubCheck) return buffer->CheckFormat(format);
      return STATUS_INVALID_PARAMETER;
    }
    case AsioCmdGetBuffer:
    case AsioCmdGetBufferAlias: {
      // The payload's length chooses the answer: the size and user address,
      // and with room for both pairs the kernel address and size too.
      if (header->SubCommand != AsioSubGet || readable < kAsioBufferAnswer) return STATUS_INVALID_PARAMETER;
      const ULONG answer = readable >= 2 * kAsioBufferAnswer ? 2 * kAsioBufferAnswer : kAsioBufferAnswer;
      if (writable < answer) return STATUS_BUFFER_TOO_SMALL;
      // Clears what both lengths cover, so none of the client's own input comes back behind the
      // answer. The answer fits, as it was checked against each length.
      std::memset(payload, 0, readable < writable ? readable : writable);
      const ULONG mapped = buffer->MappedBytes();
      PVOID user = buffer->UserAddress();
      PVOID kernel = buffer->KernelAddress();
      std::memcpy(payload, &mapped, sizeof(mapped));
      // The address starts 4 bytes in, which is not pointer-aligned in a 64-bit build, so it is
      // copied bytewise.
      std::memcpy(payload + sizeof(ULONG), &user, sizeof(user));
      if (answer == 2 * kAsioBufferAnswer) {
        std::memcpy(payload + kAsioBufferAnswer, &kernel, sizeof(kernel));
        std::memcpy(payload + kAsioBufferAnswer + sizeof(PVOID), &mapped, sizeof(mapped));
      }
      return STATUS_SUCCESS;
    }
    case AsioCmdState: {
      if (readable < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
      if (header->SubCommand == AsioSubGet) {
        if (writable < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        const ULONG state = buffer->RunState();
        std::memcpy(payload, &state, sizeof(state));
        return STATUS_SUCCESS;
      }
      if (header->SubCommand != AsioSubSet) return STATUS_INVALID_PARAMETER;
      ULONG state;
      std::memcpy(&state, payload, sizeof(state));
      return buffer->SetRunState(state);
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS CAsioService::Open(AsioCommandHeader* header, PUCHAR payload, ULONG readable, ULONG writable) {
  if (readable < kAsioOpenPayload) return STATUS_INVALID_PARAMETER;
  // The first word chooses the direction, nonzero for capture and zero for render; the second must
  // be 0.
  ULONG words[2];
  std::memcpy(words, payload, sizeof(words));
  if (words[1] != 0) return STATUS_INVALID_PARAMETER;
  // The handle and the cleared payload must reach the client, or the
  // buffer would be open with no one knowing its handle.
  if (writable < kAsioOpenPayload) return STATUS_BUFFER_TOO_SMALL;
  const BOOLEAN capture = words[0] != 0;
  auto* buffer = new (NonPagedPool, kAsioTag) CAsioBuffer(m_pMiniport, capture, capture ? m_CapturePin : m_RenderPin);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  if (capture) {
    NTSTATUS status = buffer->AttachCaptureEngine(m_pCaptureEngine);
    if (!NT_SUCCESS(status)) {
      // The destructor also drops the engine reference if only the interface query failed.
      delete buffer;
      return status;
    }
  }
  auto* node = static_cast<Node*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Node), kAsioTag));
  if (!node) {
    delete buffer;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  node->Handle = m_NextHandle++;
  // When the counter wraps past its largest value it continues at 1, so the wrap does not hand out
  // 0 as a handle.
  if (m_NextHandle == 0) m_NextHandle = 1;
  node->Buffer = buffer;
  node->Next = nullptr;
  // Walking the link pointers appends to an empty list and to a filled one in the same way.
  Node** link = &m_pBuffers;
  while (*link) link = &(*link)->Next;
  *link = node;
  InterlockedIncrement(&m_nOpen[capture ? 0 : 1]);
  header->Handle = node->Handle;
  std::memset(payload + 8, 0, kAsioOpenPayload - 8);
  return STATUS_SUCCESS;
}

// Unlinks the buffer and deletes it, which also stops it and removes its mapping, so a client need
// not stop it first. An unknown or already closed handle gives STATUS_INVALID_PARAMETER.
NTSTATUS CAsioService::Close(ULONG handle) {
  for (Node** link = &m_pBuffers; *link; link = &(*link)->Next) {
    Node* node = *link;
    if (node->Handle != handle) continue;
    *link = node->Next;
    // The direction is read from the buffer, so the count has to change before the delete.
    InterlockedDecrement(&m_nOpen[node->Buffer->IsCapture() ? 0 : 1]);
    delete node->Buffer;
    ExFreePool(node);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CreateAsioService(PDEVICE_OBJECT deviceObject, IMiniportPrivate* miniport, ICaptureEngine* capture,
                           const LONG pins[3]) {
  // Starts at 0, which means the switch is off.
  ULONG support = 0;
  ReadWriteSetting(deviceObject, SETTING_OPERATION_READ, &support, sizeof(support), u"AsioSupport");
  if (support == 0 || !deviceObject || !miniport) return STATUS_INSUFFICIENT_RESOURCES;
  // The service stays installed while the switch is on: the command set
  // is what the switch offers.
  auto* service = new (NonPagedPool, kAsioTag) CAsioService(deviceObject, miniport, capture, pins);
  // The pointer is not handed back: the constructor has entered the service in the device context,
  // and that entry is how it is reached afterwards.
  return service ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The cast must name the class that was created, since deleting through a PVOID would not run its
// destructor.
VOID DeleteAsioService(PVOID service) { delete static_cast<CAsioService*>(service); }
