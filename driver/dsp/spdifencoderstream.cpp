/*
 * Encodes 48000 Hz PCM as AC-3 and passes it downstream as S/PDIF bursts in the shape of 16-bit
 * stereo. The base class keeps the links to the neighbours and the input ring; CAc3EncoderStream
 * adds the encoding. GetData copies the provider's spans into the ring, while ReadInt2 has the
 * upstream node render there; both then encode at most one block through EncodeReceived and give
 * out as many output frames as input frames came in, from a double buffer of two bursts. Open must
 * come first, then the upstream node and the provider are linked.
 */
#include "spdifencoderstream.h"

#include <cstring>

namespace {

constexpr ULONG kAc3BlockFrames = kAc3BlockSamples;
// GetData and ReadInt2 read both halves as one circular buffer starting at BurstHalf(0), so the
// halves must be contiguous.
constexpr ULONG kDoubleBufferBytes = 2 * kAc3BurstBytes;
constexpr ULONG kSpdifRate = 48000;
// The sync words and the AC-3 data type of an IEC 61937 burst preamble; EncodeFrame adds the
// length as the fourth word.
constexpr USHORT kBurstPa = 0xF872, kBurstPb = 0x4E1F, kBurstPcAc3 = 0x0001;
constexpr SHORT kAc3Config1 = 15;    // fscod 0, LFE on, acmod 7
constexpr SHORT kAc3Config2 = 1183;  // bandwidth code 9, dsurmod 0, dialnorm 31
// 1e-20 as a float keeps the encoder's filters off denormals in silence.
constexpr double kSilenceOffset = static_cast<double>(1e-20f);

// Where each A/52 channel (L, C, R, Ls, Rs, LFE) sits in the input frame, by
// input channel count; -1 is absent.
struct ChannelLayout {
  ULONG channels;
  int source[6];
};
// This is also the list of channel counts that Open accepts. With six channels, C reads input
// sample 2 and LFE reads input sample 3.
constexpr ChannelLayout kLayouts[] = {
    {6, {0, 2, 1, 4, 5, 3}},     // front left, front right, centre, LFE, back left, back right
    {4, {0, -1, 1, 2, 3, -1}},   // front left, front right, back left, back right
    {2, {0, -1, 1, -1, -1, -1}},
};

const ChannelLayout* LayoutFor(ULONG channels) {
  for (const ChannelLayout& l : kLayouts) {
    if (l.channels == channels) return &l;
  }
  return nullptr;
}

}  // namespace

// --- CSpdifEncoderStream -----------------------------------------------------------------------

CSpdifEncoderStream::CSpdifEncoderStream(IRenderEndpoint* downstream, PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown), m_pDownstream(downstream) {
  if (m_pDownstream) m_pDownstream->AddRef();
}

CSpdifEncoderStream::~CSpdifEncoderStream() {
  TearDown();
  if (m_pDownstreamControl) {
    m_pDownstreamControl->Release();
    m_pDownstreamControl = nullptr;
  }
  FreeRing();
}

// The provider link goes first, so that the endpoint has no source in this object when it is
// closed and released. m_pDownstream ends up null, which makes a second call do nothing.
VOID CSpdifEncoderStream::TearDown() {
  if (!m_pDownstream) return;
  IRenderConsumer* consumer = nullptr;
  if (NT_SUCCESS(m_pDownstream->QueryInterface(IID_IRenderConsumer, reinterpret_cast<PVOID*>(&consumer))) && consumer) {
    consumer->SetProvider(nullptr);
    consumer->Release();
  }
  m_pDownstream->Attach(IID_IAudioNode, nullptr);
  m_pDownstream->Close();
  m_pDownstream->Release();
  m_pDownstream = nullptr;
}

NTSTATUS CSpdifEncoderStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CSpdifEncoderStream>;
  // IUnknown is answered through one fixed face, because COM compares object identity by that
  // pointer and this class has several interface bases.
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IRenderEndpoint>},
      {IID_IRenderEndpoint, Row::FaceOf<IRenderEndpoint>},
      {IID_INodeControl, Row::FaceOf<INodeControl>},
      {IID_IAudioNode, Row::FaceOf<IAudioNode>},
      {IID_IRenderBufferInfo, Row::FaceOf<IRenderBufferInfo>},
      {IID_IRenderProvider, Row::FaceOf<IRenderProvider>},
      {IID_IRenderConsumer, Row::FaceOf<IRenderConsumer>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

// Links both sides at once: the upstream node gets this object as its control, and this object
// attaches itself downstream as a node. Null undoes both. The node is held without a reference,
// and a second one is refused until the first is detached.
NTSTATUS CSpdifEncoderStream::Attach(REFIID iid, IAudioNode* node) {
  if (!IsEqualGUIDAligned(iid, IID_IAudioNode) || !m_pDownstream) return STATUS_UNSUCCESSFUL;
  if (node) {
    if (m_pUpstream) return STATUS_UNSUCCESSFUL;
    m_pUpstream = node;
    node->Connect(static_cast<INodeControl*>(this));
    return m_pDownstream->Attach(IID_IAudioNode, static_cast<IAudioNode*>(this));
  }
  if (!m_pUpstream) return STATUS_UNSUCCESSFUL;
  m_pUpstream->Connect(nullptr);
  m_pUpstream = nullptr;
  return m_pDownstream->Attach(IID_IAudioNode, nullptr);
}

// Unlike the upstream node and the provider, the control is held with a reference, which null
// gives back.
NTSTATUS CSpdifEncoderStream::Connect(INodeControl* control) {
  if (control) {
    if (m_pDownstreamControl) return STATUS_UNSUCCESSFUL;
    m_pDownstreamControl = control;
    control->AddRef();
    return STATUS_SUCCESS;
  }
  if (!m_pDownstreamControl) return STATUS_UNSUCCESSFUL;
  m_pDownstreamControl->Release();
  m_pDownstreamControl = nullptr;
  return STATUS_SUCCESS;
}

HRESULT CSpdifEncoderStream::Run() { return m_pDownstreamControl ? m_pDownstreamControl->Run() : STATUS_UNSUCCESSFUL; }
HRESULT CSpdifEncoderStream::Stop() { return m_pDownstreamControl ? m_pDownstreamControl->Stop() : STATUS_UNSUCCESSFUL; }
HRESULT CSpdifEncoderStream::Service() {
  return m_pDownstreamControl ? m_pDownstreamControl->Service() : STATUS_UNSUCCESSFUL;
}

HRESULT CSpdifEncoderStream::GetQueuedFrames(ULONG* frames) {
  if (!frames) return STATUS_INVALID_PARAMETER;
  *frames = 0;
  if (!m_pDownstreamControl) return STATUS_UNSUCCESSFUL;
  if (m_RingBytes == 0 || m_InputFrameBytes == 0) return STATUS_SUCCESS;
  // At 48000 Hz steps is 4 and factor 1, so the count is reported as it is; 22050 Hz would give 2
  // and double it. Below 11025 Hz steps is 0, hence the test before the division.
  ULONG steps = m_InputFormat.nSamplesPerSec / 11025;
  ULONG factor = steps ? 4 / steps : 0;
  *frames = RingUsed() * factor / m_InputFrameBytes;
  return STATUS_SUCCESS;
}

// Answers TRUE or FALSE rather than a status code, and needs room both in this ring and
// downstream.
HRESULT CSpdifEncoderStream::HasSpace(ULONG frames) {
  if (!m_pDownstreamControl) return FALSE;
  BOOLEAN local;
  if (m_bRingEmpty) {
    local = TRUE;
  } else {
    // Equal positions give 0 here, meaning full, so m_bRingEmpty has to tell an empty ring apart.
    // With 1200 ring bytes, read at 200 and write at 800, 600 bytes are free.
    ULONG free = m_RingBytes ? (m_ReadPosition + m_RingBytes - m_WritePosition) % m_RingBytes : 0;
    local = free >= frames * m_InputFrameBytes;
  }
  HRESULT downstream = m_pDownstreamControl->HasSpace(frames);
  return (local && downstream) ? TRUE : FALSE;
}

NTSTATUS CSpdifEncoderStream::GetWritePosition(ULONG* offset) {
  if (!offset) return STATUS_INVALID_PARAMETER;
  *offset = m_WritePosition;
  return STATUS_SUCCESS;
}

// The provider is borrowed without a reference and must be withdrawn with null before another can
// be set.
NTSTATUS CSpdifEncoderStream::SetProvider(IRenderProvider* provider) {
  if (provider) {
    if (m_pProvider) return STATUS_UNSUCCESSFUL;
    m_pProvider = provider;
    return STATUS_SUCCESS;
  }
  if (!m_pProvider) return STATUS_UNSUCCESSFUL;
  m_pProvider = nullptr;
  return STATUS_SUCCESS;
}

// Any span length is taken modulo the ring, so a provider that hands more
// than the ring holds overwrites the oldest bytes instead of memory beyond it.
bool CSpdifEncoderStream::ReceiveFromUpstream() {
  BYTE* spans[2] = {};
  ULONG bytes[2] = {};
  if (!NT_SUCCESS(m_pProvider->GetData(&spans[0], &bytes[0], &spans[1], &bytes[1]))) return false;
  for (int s = 0; s < 2; ++s) {
    const BYTE* from = spans[s];
    ULONG left = from ? bytes[s] : 0;
    while (left > 0) {
      // Copies up to the ring's end at most. With 100 bytes left there and a span of 300, the
      // first pass copies 100 and wraps to 0, and the second copies 200.
      ULONG run = m_RingBytes - m_WritePosition;
      if (run > left) run = left;
      std::memcpy(m_pRing + m_WritePosition, from, run);
      from += run;
      left -= run;
      m_WritePosition = (m_WritePosition + run) % m_RingBytes;
    }
  }
  return true;
}

// The caller must have checked that the ring holds this many bytes. The second copy takes the part
// that wrapped to the start and has length 0 when nothing did.
VOID CSpdifEncoderStream::CopyFromRing(PUCHAR destination, ULONG bytes) {
  ULONG run = m_RingBytes - m_ReadPosition;
  if (run > bytes) run = bytes;
  std::memcpy(destination, m_pRing + m_ReadPosition, run);
  std::memcpy(destination + run, m_pRing, bytes - run);
  m_ReadPosition = (m_ReadPosition + bytes) % m_RingBytes;
}

NTSTATUS CSpdifEncoderStream::OpenDownstream(ULONG rate) {
  m_OutputFormat = {};
  m_OutputFormat.wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
  m_OutputFormat.nChannels = 2;
  m_OutputFormat.nSamplesPerSec = rate;
  m_OutputFormat.nAvgBytesPerSec = rate * kSpdifOutputFrameBytes;
  m_OutputFormat.nBlockAlign = kSpdifOutputFrameBytes;
  m_OutputFormat.wBitsPerSample = 16;
  NTSTATUS status = m_pDownstream->Open(&m_OutputFormat);
  if (!NT_SUCCESS(status)) return status;
  m_bDownstreamOpen = 1;
  m_OutputFrameBytes = kSpdifOutputFrameBytes;
  IRenderConsumer* consumer = nullptr;
  status = m_pDownstream->QueryInterface(IID_IRenderConsumer, reinterpret_cast<PVOID*>(&consumer));
  if (NT_SUCCESS(status) && consumer) {
    status = consumer->SetProvider(static_cast<IRenderProvider*>(this));
    consumer->Release();
  } else if (NT_SUCCESS(status)) {
    status = STATUS_UNSUCCESSFUL;
  }
  // The endpoint counts as open only together with the provider link; if that fails it is closed
  // again, so the caller has no endpoint to undo.
  if (!NT_SUCCESS(status)) {
    m_pDownstream->Close();
    m_bDownstreamOpen = 0;
  }
  return status;
}

// Closes only the endpoint. The ring and the encoder stay until the destructor, and Open refuses a
// stream that still has its encoder.
NTSTATUS CSpdifEncoderStream::Close() {
  if (!m_pDownstream) return STATUS_UNSUCCESSFUL;
  m_bDownstreamOpen = 0;
  return m_pDownstream->Close();
}

// The size is cleared with the pointer, because HasSpace and Advance test it before taking a
// modulo by it.
VOID CSpdifEncoderStream::FreeRing() {
  if (m_pRing) ExFreePool(m_pRing);
  m_pRing = nullptr;
  m_RingBytes = 0;
}

// --- CAc3EncoderStream -------------------------------------------------------------------------

CAc3EncoderStream::~CAc3EncoderStream() {
  // Downstream must be unlinked before the encoder is deleted, since the spans from GetData point
  // into the encoder's buffer. The base destructor repeats TearDown and FreeRing without effect.
  TearDown();
  FreeRing();
  delete m_pEncoder;
  m_pEncoder = nullptr;
}

NTSTATUS CAc3EncoderStream::Open(const WAVEFORMATEX* format) {
  if (!format || !m_pDownstream || m_pEncoder) return STATUS_INVALID_PARAMETER;
  m_WritePosition = 0;
  // Forgets a node attached earlier without telling it, so Attach belongs after Open.
  m_pUpstream = nullptr;

  m_pEncoder = new (NonPagedPool, kAc3EncoderTag) CAc3Encoder();
  if (!m_pEncoder) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  // The transforms are the encoder's only allocations besides the filter
  // states; without them every frame would be silence, so the stream refuses.
  if (!m_pEncoder->TransformsReady()) status = STATUS_INSUFFICIENT_RESOURCES;

  m_ReadPosition = 0;
  m_bRingEmpty = 1;
  m_BlockIndex = 0;
  m_WordsSoFar = 0;
  m_OutputPosition = 0;
  // Output is handed out from the first call on, before a burst is complete, so both halves must
  // start as zeros.
  std::memset(m_pEncoder->BurstHalf(0), 0, kAc3BurstBytes);
  std::memset(m_pEncoder->BurstHalf(1), 0, kAc3BurstBytes);

  m_InputFormat = *format;
  m_InputFormat.cbSize = 0;
  // The engine hands 16-bit samples or 32-bit containers; anything else would
  // be read as the wrong samples.
  if (NT_SUCCESS(status) && (!LayoutFor(m_InputFormat.nChannels) || m_InputFormat.nSamplesPerSec != kSpdifRate ||
                             (m_InputFormat.wBitsPerSample != 16 && m_InputFormat.wBitsPerSample != 32))) {
    status = STATUS_INVALID_PARAMETER;
  }
  if (NT_SUCCESS(status)) {
    // Six channels make 12 bytes a frame at 16 bits and 24 at 32 bits, the largest frame accepted.
    m_InputFrameBytes = m_InputFormat.nChannels * (m_InputFormat.wBitsPerSample / 8);
    m_RingBytes = m_InputFrameBytes * kSpdifRingFrames;
    m_pRing = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, m_RingBytes, kAc3EncoderTag));
    if (!m_pRing) {
      m_RingBytes = 0;
      status = STATUS_INVALID_PARAMETER;
    } else {
      std::memset(m_pRing, 0, m_RingBytes);
    }
  }
  if (NT_SUCCESS(status)) status = OpenDownstream(kSpdifRate);
  // Deleting the encoder also lets Open be tried again, since its presence is what marks the
  // stream as opened.
  if (!NT_SUCCESS(status)) {
    FreeRing();
    delete m_pEncoder;
    m_pEncoder = nullptr;
  }
  return status;
}

// The device position decides where the input starts again: both ring
// positions move there and the ring counts as drained. The encoder keeps its
// phase (block index, halves, output position).
HRESULT CAc3EncoderStream::Advance(ULONG frames) {
  if (!m_pDownstreamControl) return STATUS_UNSUCCESSFUL;
  // Downstream moves first, so that the write position read below is already the new one.
  HRESULT status = m_pDownstreamControl->Advance(frames);
  if (!NT_SUCCESS(status)) return status;
  IRenderBufferInfo* info = nullptr;
  ULONG position = 0;
  if (NT_SUCCESS(m_pDownstream->QueryInterface(IID_IRenderBufferInfo, reinterpret_cast<PVOID*>(&info))) && info) {
    info->GetWritePosition(&position);
    info->Release();
  }
  // Goes from output bytes over frames to input bytes. With 4-byte output and 12-byte input
  // frames, position 400 is frame 100 and so offset 1200, taken modulo the ring.
  ULONG offset = m_RingBytes ? (position / m_OutputFrameBytes) * m_InputFrameBytes % m_RingBytes : 0;
  m_ReadPosition = offset;
  m_WritePosition = offset;
  m_bRingEmpty = 1;
  return STATUS_SUCCESS;
}

// The spans point into the double buffer and are not copies, so their contents last only until
// later blocks are encoded over them.
NTSTATUS CAc3EncoderStream::GetData(BYTE** first, ULONG* firstBytes, BYTE** second, ULONG* secondBytes) {
  if (!first || !firstBytes || !second || !secondBytes) return STATUS_INVALID_PARAMETER;
  *first = *second = nullptr;
  *firstBytes = *secondBytes = 0;
  if (!m_pUpstream || !m_pProvider || !m_pRing || !m_pEncoder) return STATUS_UNSUCCESSFUL;

  const ULONG before = m_WritePosition;
  // The result can be ignored: a provider that fails leaves m_WritePosition alone, and a block
  // already waiting in the ring is still encoded.
  ReceiveFromUpstream();
  const NTSTATUS status = EncodeReceived(before);

  // The output length follows the frames received, not the block encoded, so output keeps pace
  // with input even in calls that encode nothing.
  const ULONG length = ReceivedFrames(before) * m_OutputFrameBytes;
  BYTE* buffer = m_pEncoder->BurstHalf(0);
  *first = buffer + m_OutputPosition;
  // A length that reaches past the end is split. With 100 bytes left and 400 due, the first span
  // gets 100 and the second 300 from the start.
  if (m_OutputPosition + length <= kDoubleBufferBytes) {
    *firstBytes = length;
  } else {
    *firstBytes = kDoubleBufferBytes - m_OutputPosition;
    *second = buffer;
    *secondBytes = length - *firstBytes;
  }
  m_OutputPosition = (m_OutputPosition + length) % kDoubleBufferBytes;
  return status;
}

// The pull form: the same steps, but the attached node renders straight into
// the input ring, and the S/PDIF frames go into the caller's ring at its
// position instead of being handed out as spans of the double buffer.
NTSTATUS CAc3EncoderStream::ReadInt2(PVOID destination, ULONG destinationBytes, ULONG* position) {
  if (!destination || !position) return STATUS_INVALID_PARAMETER;
  // As GetData: a stream that is not linked on both sides moves nothing.
  if (!m_pUpstream || !m_pProvider || !m_pRing || !m_pEncoder) return STATUS_UNSUCCESSFUL;
  // The frames go to the caller's ring from a position inside it.
  if (destinationBytes == 0 || *position >= destinationBytes) return STATUS_INVALID_PARAMETER;

  const ULONG before = m_WritePosition;
  // Starts at the current position, so a node that leaves it untouched counts as having rendered
  // nothing.
  ULONG written = before;
  NTSTATUS status;
  switch (m_InputFormat.nChannels) {
    case 2: status = m_pUpstream->ReadInt2(m_pRing, m_RingBytes, &written); break;
    case 4: status = m_pUpstream->ReadInt4(m_pRing, m_RingBytes, &written); break;
    case 6: status = m_pUpstream->ReadInt6(m_pRing, m_RingBytes, &written); break;
    default: return STATUS_INVALID_PARAMETER;
  }
  // A node that rendered nothing, or answered with a position outside the
  // ring, brought no frames; the output keeps its phase either way.
  if (NT_SUCCESS(status) && written < m_RingBytes) m_WritePosition = written;
  status = EncodeReceived(before);

  ULONG left = ReceivedFrames(before) * m_OutputFrameBytes;
  const BYTE* buffer = m_pEncoder->BurstHalf(0);
  PUCHAR to = static_cast<PUCHAR>(destination);
  ULONG at = *position;
  while (left > 0) {
    // A run ends at the end of the double buffer, at the end of the caller's ring or when nothing
    // is left, whichever comes first. Both positions stay inside their buffers, so each run has at
    // least one byte and the loop ends.
    ULONG run = kDoubleBufferBytes - m_OutputPosition;
    if (run > destinationBytes - at) run = destinationBytes - at;
    if (run > left) run = left;
    std::memcpy(to + at, buffer + m_OutputPosition, run);
    m_OutputPosition = (m_OutputPosition + run) % kDoubleBufferBytes;
    at = (at + run) % destinationBytes;
    left -= run;
  }
  *position = at;
  return status;
}

// After new frames came into the ring (from `before`): the ring counts as
// filled, and one whole block, when there is one, is encoded.
NTSTATUS CAc3EncoderStream::EncodeReceived(ULONG before) {
  if (m_WritePosition != before) m_bRingEmpty = 0;
  // Further blocks that are already waiting stay in the ring for later calls.
  if (RingUsed() / m_InputFrameBytes < kAc3BlockFrames) return STATUS_SUCCESS;
  CopyFromRing(m_Block, kAc3BlockFrames * m_InputFrameBytes);
  // Equal positions after a read mean drained, not full; HasSpace depends on this flag.
  if (m_ReadPosition == m_WritePosition) m_bRingEmpty = 1;
  return EncodeFrame();
}

// Encodes one block, a sixth of a burst, from m_Block into the half being filled. m_BlockIndex and
// m_WordsSoFar carry the progress from call to call.
NTSTATUS CAc3EncoderStream::EncodeFrame() {
  const ChannelLayout* layout = LayoutFor(m_InputFormat.nChannels);
  if (!layout) return STATUS_INVALID_PARAMETER;

  const ULONG channels = layout->channels;
  double* in = m_pEncoder->InputBlock();
  const ULONG samples = kAc3BlockFrames * channels;
  if (m_InputFormat.wBitsPerSample == 16) {
    const SHORT* s = reinterpret_cast<const SHORT*>(m_Block);
    // Scales full range to -1 up to just below 1: -32768 becomes -1 and 16384 becomes 0.5, apart
    // from the tiny offset.
    for (ULONG i = 0; i < samples; ++i) in[i] = s[i] * (1.0 / 32768.0) + kSilenceOffset;
  } else {
    const LONG* s = reinterpret_cast<const LONG*>(m_Block);
    for (ULONG i = 0; i < samples; ++i) in[i] = s[i] * (1.0 / 2147483648.0) + kSilenceOffset;
  }
  const double* pointers[6];
  SHORT strides[6];
  SHORT reserved[6] = {};
  // Describes the interleaved input in place instead of separating it. With four channels, R
  // starts at in + 1 with stride 4, while C and LFE get a null pointer and stride 0.
  for (int c = 0; c < 6; ++c) {
    int source = layout->source[c];
    pointers[c] = source >= 0 ? in + source : nullptr;
    strides[c] = source >= 0 ? static_cast<SHORT>(channels) : 0;
  }

  UCHAR* half = m_pEncoder->FillingHalf();
  if (m_BlockIndex == 0) {
    // The payload may end before the half does, and bytes of an earlier burst must not remain
    // behind it.
    std::memset(half, 0, kAc3BurstBytes);
    m_WordsSoFar = 0;
  }
  Ac3InputDescriptor descriptor = {};
  descriptor.Tag = 10;
  descriptor.Channels = pointers;
  descriptor.Strides = strides;
  descriptor.Reserved = reserved;
  descriptor.Config1 = kAc3Config1;
  // The first 8 bytes are left free for the four preamble words.
  descriptor.Payload = reinterpret_cast<USHORT*>(half + 8);
  descriptor.WordsSoFar = m_WordsSoFar;
  descriptor.Config2 = kAc3Config2;
  descriptor.BlockNumber = m_BlockIndex;
  Ac3Reply reply = {};
  m_pEncoder->EncodeBlock(&reply, kAc3RequestEncode, &descriptor, nullptr);
  // The count goes back in with the next block; without an output the previous count stands.
  if (reply.Output) m_WordsSoFar = reply.Output->FrameWords;

  if (++m_BlockIndex == 6) {
    // Written last, because the length is known only after the sixth block. It is in bits, so 768
    // words give 12288. The halves switch once the burst is complete.
    const USHORT preamble[4] = {kBurstPa, kBurstPb, kBurstPcAc3, static_cast<USHORT>(m_WordsSoFar * 16)};
    std::memcpy(half, preamble, sizeof(preamble));
    m_pEncoder->SwitchHalves();
    m_BlockIndex = 0;
  }
  return STATUS_SUCCESS;
}
