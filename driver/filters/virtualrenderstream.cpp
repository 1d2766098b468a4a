/*
 * Carries the engine's PCM to the hardware side through one cyclic mix buffer. Open sizes that
 * buffer from the engine's format, opens the next link and registers this stream as its data
 * provider. Attach, which has to follow Open, ties the engine's node above to the link below;
 * Connect then receives the control that Run, Stop, Service and Advance are forwarded to. When the
 * next link asks for data, GetData lets the source render at m_WriteOffset and returns the new
 * bytes in one or two pieces, while Advance realigns that offset with the device's write position.
 */
#include "virtualrenderstream.h"

#include "dtsencoderstream.h"
#include "engineowner.h"
#include "spdifencoderstream.h"

namespace {

// Mono and odd counts are refused here. GetData depends on it: its switch sends whatever is not 2,
// 4 or 6 to the eight-channel read.
BOOLEAN IsOutputChannelCount(ULONG channels) {
  return channels == 2 || channels == 4 || channels == 6 || channels == 8;
}

}  // namespace

// Owner and host are held without a reference, yet the destructor calls both, so they have to
// outlive the stream.
CVirtualRenderStream::CVirtualRenderStream(IEngineOwner* owner, IOutputStreamHost* host, IRenderEndpoint* next)
    : CUnknown(nullptr), m_pOwner(owner), m_pHost(host), m_pNext(next) {
  if (m_pNext) m_pNext->AddRef();
}

// Unhooks from the next link before closing and releasing it, and frees the mix buffer only
// afterwards, because GetData has handed that link pointers into it.
CVirtualRenderStream::~CVirtualRenderStream() {
  if (m_pHost) m_pHost->StreamGone(this);
  if (m_pNext) {
    // Only what this stream gave the next link is taken back: a refused
    // provider or attach belongs to someone else.
    IRenderConsumer* consumer = nullptr;
    if (m_bProviding &&
        NT_SUCCESS(m_pNext->QueryInterface(IID_IRenderConsumer, reinterpret_cast<PVOID*>(&consumer))) && consumer) {
      consumer->SetProvider(nullptr);
      consumer->Release();
    }
    if (m_bAttached) m_pNext->Attach(IID_IAudioNode, nullptr);
    m_pNext->Close();
    m_pNext->Release();
    m_pNext = nullptr;
  }
  // The next link's Attach(null) gives the downstream control back through
  // Connect(null); a link that did not is let go here.
  if (m_pDownstream) {
    m_pDownstream->Release();
    m_pDownstream = nullptr;
  }
  FreeMixBuffer();
  m_pOwner->SetOutputOpen(FALSE);
}

NTSTATUS CVirtualRenderStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CVirtualRenderStream>;
  // Several bases each bring their own IUnknown, so one face, IRenderEndpoint, is fixed as the
  // answer for it. COM identity needs the same pointer on every query.
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IRenderEndpoint>},
      {IID_IRenderEndpoint, Row::FaceOf<IRenderEndpoint>},
      {IID_INodeControl, Row::FaceOf<INodeControl>},
      {IID_IAudioNode, Row::FaceOf<IAudioNode>},
      {IID_IRenderProvider, Row::FaceOf<IRenderProvider>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

// Pointer and size are cleared together, so a second call does nothing and GetData sees that there
// is no buffer.
VOID CVirtualRenderStream::FreeMixBuffer() {
  if (m_pMixBuffer) ExFreePool(m_pMixBuffer);
  m_pMixBuffer = nullptr;
  m_MixBufferBytes = 0;
}

// --- IRenderEndpoint -------------------------------------------------------------------------

namespace {

// The steps of Open that can fail, named in the trace.
enum OpenStep : ULONG {
  OpenStepFormat,
  OpenStepMixBuffer,
  OpenStepDeviceFormat,
  OpenStepEncoder,
  OpenStepNext,
  OpenStepProvider,
};

PCSTR OpenStepName(ULONG step) {
  switch (step) {
    case OpenStepFormat: return "engine format";
    case OpenStepMixBuffer: return "mix buffer";
    case OpenStepDeviceFormat: return "device format";
    case OpenStepEncoder: return "S/PDIF encoder";
    case OpenStepNext: return "next stage";
    case OpenStepProvider: return "provider";
    default: return "?";
  }
}

}  // namespace

NTSTATUS CVirtualRenderStream::Open(const WAVEFORMATEX* format) {
  // Stands for the format checks, which run before OpenSteps names its first step.
  ULONG step = OpenStepFormat;
  const NTSTATUS status = OpenSteps(format, &step);
  if (!NT_SUCCESS(status)) {
    DbgPrint("ZYN KORLEN :: opening the output failed at the %s with status 0x%08X\n", OpenStepName(step),
             static_cast<ULONG>(status));
  }
  return status;
}

NTSTATUS CVirtualRenderStream::OpenSteps(const WAVEFORMATEX* format, ULONG* step) {
  if (!format) return STATUS_INVALID_PARAMETER;
  // Open starts the cycle at offset 0 and forgets the source, which is why Attach must be called
  // after it.
  m_WriteOffset = 0;
  m_pSource = nullptr;
  m_EngineFormat = *format;
  if (!IsOutputChannelCount(m_EngineFormat.nChannels)) return STATUS_INVALID_PARAMETER;
  // A format without sample bits would make a buffer of no frames.
  m_EngineFrameBytes = (m_EngineFormat.wBitsPerSample / 8) * m_EngineFormat.nChannels;
  // 16 bits and 6 channels give 2 * 6 = 12 bytes a frame; fewer than 8 bits divide down to 0 and
  // are refused.
  if (!m_EngineFrameBytes) return STATUS_INVALID_PARAMETER;
  *step = OpenStepMixBuffer;
  FreeMixBuffer();
  const ULONG bytes = RenderChainBufferBytes(m_EngineFrameBytes, m_EngineFormat.nSamplesPerSec);
  m_pMixBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bytes, kMixBufferTag));
  if (!m_pMixBuffer) return STATUS_INVALID_PARAMETER;
  // Zero samples are silence in signed PCM, so parts not rendered yet make no noise.
  RtlZeroMemory(m_pMixBuffer, bytes);
  m_MixBufferBytes = bytes;
  *step = OpenStepDeviceFormat;
  ULONG speakerType = static_cast<ULONG>(m_pOwner->SpeakerConfig());
  m_pOwner->ComputeOutputFormat(&m_DeviceFormat, &speakerType);
  if (!m_pNext) {
    FreeMixBuffer();
    return STATUS_INVALID_DEVICE_STATE;
  }
  *step = OpenStepEncoder;
  // Must precede the next link's Open: it can replace m_pNext and change m_DeviceFormat, and both
  // are used in that call.
  if (!InsertEncoder()) {
    FreeMixBuffer();
    return STATUS_INVALID_PARAMETER;
  }
  *step = OpenStepNext;
  NTSTATUS status = m_pNext->Open(&m_DeviceFormat);
  if (!NT_SUCCESS(status)) {
    FreeMixBuffer();
    return status;
  }
  *step = OpenStepProvider;
  IRenderConsumer* consumer = nullptr;
  status = m_pNext->QueryInterface(IID_IRenderConsumer, reinterpret_cast<PVOID*>(&consumer));
  if (NT_SUCCESS(status) && consumer) {
    status = consumer->SetProvider(static_cast<IRenderProvider*>(this));
    if (NT_SUCCESS(status)) {
      m_bProviding = 1;
      // The device plays at the engine's rate or not at all.
      if (m_EngineFormat.nSamplesPerSec != m_DeviceFormat.nSamplesPerSec) {
        // No rate conversion happens here, so an engine at 48000 Hz over a device at 44100 Hz is
        // refused and the registration just made is undone.
        consumer->SetProvider(nullptr);
        m_bProviding = 0;
        status = STATUS_INVALID_PARAMETER;
      }
    }
    consumer->Release();
  } else if (NT_SUCCESS(status)) {
    // A query that succeeds without an interface still counts as a failure, since the next link
    // could not be given its provider.
    status = STATUS_UNSUCCESSFUL;
  }
  // Once the next link is open, backing out also takes its Close. An inserted encoder stays, and
  // m_bEncoderInserted keeps a later Open from adding another.
  if (!NT_SUCCESS(status)) {
    m_pNext->Close();
    FreeMixBuffer();
    return status;
  }
  // Advance divides by this value and skips its realignment while it is zero.
  m_DeviceFrameBytes = (m_DeviceFormat.wBitsPerSample / 8) * m_DeviceFormat.nChannels;
  LONG map[8];
  m_pOwner->BuildChannelMap(map);
  if (ISoundEngine* engine = m_pOwner->SoundEngine()) engine->SetChannelMap(map);
  m_pOwner->SetOutputOpen(TRUE);
  DbgPrint("ZYN KORLEN :: output %u Hz, %u channels, %u bits\n", m_DeviceFormat.nSamplesPerSec,
           m_DeviceFormat.nChannels, m_DeviceFormat.wBitsPerSample);
  return STATUS_SUCCESS;
}

// An encoded S/PDIF output takes the engine's PCM through its encoder
// stream, which opens the device end itself: the encoder becomes the next
// link and is opened with the engine's format. False when it cannot be made.
BOOLEAN CVirtualRenderStream::InsertEncoder() {
  if (m_bEncoderInserted) return TRUE;
  CSpdifEncoderStream* encoder = nullptr;
  if (m_DeviceFormat.wFormatTag == WAVE_FORMAT_DOLBY_AC3_SPDIF) {
    encoder = new (NonPagedPool, kSpdifStreamTag) CAc3EncoderStream(m_pNext, nullptr);
  } else if (m_DeviceFormat.wFormatTag == WAVE_FORMAT_DTS) {
    encoder = new (NonPagedPool, kSpdifStreamTag) CDtsEncoderStream(m_pNext, nullptr);
  } else {
    return TRUE;
  }
  if (!encoder) return FALSE;
  // A new CUnknown object starts with a count of zero; this reference is the one the destructor
  // releases through m_pNext.
  encoder->AddRef();
  m_pNext->Release();
  m_pNext = static_cast<IRenderEndpoint*>(encoder);
  m_bEncoderInserted = 1;
  // The encoder takes PCM, so the format passed down the chain is now the engine's own.
  m_DeviceFormat = m_EngineFormat;
  return TRUE;
}

NTSTATUS CVirtualRenderStream::Attach(REFIID iid, IAudioNode* node) {
  if (!IsEqualGUIDAligned(iid, IID_IAudioNode)) return STATUS_UNSUCCESSFUL;
  if (!node || !m_pNext) return STATUS_UNSUCCESSFUL;
  // Set before the next link is attached, so that its first GetData already finds a source.
  m_pSource = node;
  NTSTATUS status = node->Connect(static_cast<INodeControl*>(this));
  if (!NT_SUCCESS(status)) {
    m_pSource = nullptr;
    return status;
  }
  status = m_pNext->Attach(IID_IAudioNode, static_cast<IAudioNode*>(this));
  if (NT_SUCCESS(status)) {
    m_bAttached = 1;
  } else {
    // Whole or nothing: the node lets this stream go again.
    node->Connect(nullptr);
    m_pSource = nullptr;
  }
  return status;
}

// --- IAudioNode ------------------------------------------------------------------------------

NTSTATUS CVirtualRenderStream::Connect(INodeControl* partner) {
  if (partner) {
    // One control at a time: a second partner is refused until Connect(nullptr) has released the
    // first.
    if (m_pDownstream) return STATUS_UNSUCCESSFUL;
    partner->AddRef();
    m_pDownstream = partner;
    return STATUS_SUCCESS;
  }
  if (!m_pDownstream) return STATUS_UNSUCCESSFUL;
  // The member is cleared before the release, so a call coming back in during Release finds no
  // control.
  INodeControl* held = m_pDownstream;
  m_pDownstream = nullptr;
  held->Release();
  return STATUS_SUCCESS;
}

// --- INodeControl ----------------------------------------------------------------------------

HRESULT CVirtualRenderStream::Run() {
  if (!m_pDownstream) return STATUS_UNSUCCESSFUL;
  const HRESULT result = m_pDownstream->Run();
  // NTSTATUS and HRESULT both mark failure with a negative value, so NT_SUCCESS fits here; a
  // failed call leaves the running flag as it was.
  if (NT_SUCCESS(result)) m_bRunning = 1;
  return result;
}

HRESULT CVirtualRenderStream::Stop() {
  if (!m_pDownstream) return STATUS_UNSUCCESSFUL;
  const HRESULT result = m_pDownstream->Stop();
  if (NT_SUCCESS(result)) m_bRunning = 0;
  return result;
}

HRESULT CVirtualRenderStream::Service() {
  if (!m_pDownstream) return STATUS_UNSUCCESSFUL;
  return m_pDownstream->Service();
}

HRESULT CVirtualRenderStream::GetQueuedFrames(ULONG* frames) {
  if (!frames) return STATUS_INVALID_PARAMETER;
  *frames = 0;
  if (!m_pDownstream) return STATUS_UNSUCCESSFUL;
  ULONG queued = 0;
  const HRESULT result = m_pDownstream->GetQueuedFrames(&queued);
  if (NT_SUCCESS(result)) *frames = queued;
  return result;
}

HRESULT CVirtualRenderStream::Advance(ULONG frames) {
  if (!m_pDownstream) return STATUS_UNSUCCESSFUL;
  const HRESULT result = m_pDownstream->Advance(frames);
  // Realigning is an extra: when the position cannot be read, the offset stays and the downstream
  // result is still returned.
  if (!NT_SUCCESS(result) || !m_pNext || !m_DeviceFrameBytes) return result;
  // The mix buffer and the device ring hold the same number of frames: the
  // next write goes to the same frame in both.
  IRenderBufferInfo* info = nullptr;
  if (NT_SUCCESS(m_pNext->QueryInterface(IID_IRenderBufferInfo, reinterpret_cast<PVOID*>(&info))) && info) {
    ULONG deviceOffset = 0;
    if (NT_SUCCESS(info->GetWritePosition(&deviceOffset))) {
      // Dividing first drops a partial frame. With 4-byte device frames and 8-byte engine frames,
      // device offset 1920 is frame 480 and becomes mix offset 3840.
      m_WriteOffset = deviceOffset / m_DeviceFrameBytes * m_EngineFrameBytes;
      if (m_MixBufferBytes) m_WriteOffset %= m_MixBufferBytes;
    }
    info->Release();
  }
  return result;
}

HRESULT CVirtualRenderStream::HasSpace(ULONG frames) {
  if (!m_pDownstream) return 0;
  return m_pDownstream->HasSpace(frames);
}

// --- IRenderBufferInfo -----------------------------------------------------------------------

NTSTATUS CVirtualRenderStream::GetBufferInfo(BYTE** address, ULONG* bytes, WAVEFORMATEX* format) {
  if (!address || !bytes || !format) return STATUS_INVALID_PARAMETER;
  *address = m_pMixBuffer;
  *bytes = m_MixBufferBytes;
  // This is the engine's format, which describes the layout of the mix buffer, and not the
  // device's.
  RtlCopyMemory(format, &m_EngineFormat, sizeof(WAVEFORMATEX));
  return STATUS_SUCCESS;
}

NTSTATUS CVirtualRenderStream::GetWritePosition(ULONG* offset) {
  if (!offset) return STATUS_INVALID_PARAMETER;
  *offset = m_WriteOffset;
  return STATUS_SUCCESS;
}

// --- IRenderProvider -------------------------------------------------------------------------

NTSTATUS CVirtualRenderStream::GetData(BYTE** first, ULONG* firstBytes, BYTE** second, ULONG* secondBytes) {
  if (!first || !firstBytes || !second || !secondBytes) return STATUS_INVALID_PARAMETER;
  *first = *second = nullptr;
  *firstBytes = *secondBytes = 0;
  if (!m_pSource || !m_pMixBuffer) return STATUS_UNSUCCESSFUL;
  const ULONG old = m_WriteOffset;
  ULONG position = old;
  NTSTATUS status;
  switch (m_EngineFormat.nChannels) {
    case 2: status = m_pSource->ReadInt2(m_pMixBuffer, m_MixBufferBytes, &position); break;
    case 4: status = m_pSource->ReadInt4(m_pMixBuffer, m_MixBufferBytes, &position); break;
    case 6: status = m_pSource->ReadInt6(m_pMixBuffer, m_MixBufferBytes, &position); break;
    default: status = m_pSource->ReadInt8(m_pMixBuffer, m_MixBufferBytes, &position); break;
  }
  // On failure the offset does not move and the caller keeps the null pointers and zero sizes set
  // above.
  if (!NT_SUCCESS(status)) return status;
  m_WriteOffset = position;
  // A smaller position means the read wrapped. In a 3840-byte buffer, going from 3600 to 240 gives
  // 240 bytes at 3600 and 240 at the start. An unchanged position counts as nothing rendered, not
  // as a full turn.
  if (position >= old) {
    *first = m_pMixBuffer + old;
    *firstBytes = position - old;
  } else {
    *first = m_pMixBuffer + old;
    *firstBytes = m_MixBufferBytes - old;
    *second = m_pMixBuffer;
    *secondBytes = position;
  }
  return status;
}
