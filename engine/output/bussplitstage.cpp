/*
 * Reads a multichannel source one block at a time and shares that block between two consumers. The
 * front-pair reads, ReadChannels and LendFrontPair, pull from the source through FetchBlock; Read
 * and LendChannels fetch nothing and hand on the other channels of the block already there. Within
 * a period the front pair therefore has to be read first, and the other channels once after it
 * with the same frame count, because their weights and the delay shift change the planes in place.
 * Control calls go from the stage to each connected consumer.
 */
#include "bussplitstage.h"

#include <cstring>

#include "alignednew.h"
#include "engineparams.h"
#include "enginecontext.h"
#include "speakertypes.h"

namespace {

constexpr ULONG kFrontPairChannels = 2;
constexpr ULONG kBackLeft = 2;
constexpr ULONG kBackRight = 3;

// Rounds to nearest by adding half of 32768 before the shift: 10000 at gain 12321 gives 123226384
// >> 15 = 3760. The gains used here are below 32768, so the product of a 16-bit sample stays
// within 32 bits.
LONG ScaleSample16(LONG x, LONG gain16, BOOLEAN saturate) {
  LONG y = (x * gain16 + 16384) >> 15;
  if (saturate) {
    if (y > 32767) y = 32767;
    if (y < -32768) y = -32768;
  }
  return y;
}

}  // namespace

CBusSplitStage::CBusSplitStage(CEngineParams* params, PUNKNOWN outer)
    : CUnknownBase(outer),
      m_pParams(params),
      m_pConsumer{},
      m_pSource(nullptr),
      m_ChannelCount(0),
      m_SampleBytes(0),
      m_DelayFrames(0),
      m_BlockFrames(0),
      m_pBlock(nullptr),
      m_pBlockPlane{},
      m_pDelayPlane{},
      m_SpeakerType(0) {}

// Connect took a reference on each consumer, which is given back here. The source was never
// referenced, so it is not released.
CBusSplitStage::~CBusSplitStage() {
  for (INodeControl*& consumer : m_pConsumer) {
    if (consumer != nullptr) consumer->Release();
    consumer = nullptr;
  }
  if (m_pBlock != nullptr) AlignedDelete(m_pBlock);
  m_pBlock = nullptr;
}

HRESULT CBusSplitStage::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CBusSplitStage>;
  // IUnknown is answered with the IVoiceControl face, one fixed choice among the several bases,
  // because COM identity requires the same IUnknown pointer on every query.
  static constexpr Row kServed[] = {{IID_IUnknown, Row::FaceOf<IVoiceControl>},
                                    {IID_IVoiceControl, Row::FaceOf<IVoiceControl>},
                                    {IID_ISplitSource, Row::FaceOf<ISplitSource>}};
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

// The arguments and the allocation are checked before the source is connected, so a refused Init
// leaves the source untouched.
BOOLEAN CBusSplitStage::Init(IAudioSource* source, ULONG rate, ULONG channelCount, ULONG bitsPerSample,
                             ULONG speakerType) {
  const ULONG sampleBytes = bitsPerSample / 8;
  if (source == nullptr || (sampleBytes != 2 && sampleBytes != 4)) return FALSE;
  if (channelCount < kFrontPairChannels || channelCount > bus_split::kMaxChannels || rate == 0) return FALSE;
  m_SampleBytes = sampleBytes;
  m_ChannelCount = channelCount;
  m_SpeakerType = speakerType;
  // Five milliseconds, rounded down: 240 frames at 48000, 220 at 44100.
  m_DelayFrames = rate * 5 / 1000;
  // Above 48000 the block grows with the rate to cover the same time, 512 frames at 96000; lower
  // rates keep 256.
  m_BlockFrames = rate <= 48000 ? 256 : static_cast<ULONG>(static_cast<ULONGLONG>(rate) * 256 / 48000);
  // Each channel gets one area, its delay line directly followed by its block, so fetched samples
  // land right behind the delayed ones. At 48000 with 16-bit samples that is (240 + 256) * 2 = 992
  // bytes a channel.
  const SIZE_T areaBytes = static_cast<SIZE_T>(m_DelayFrames + m_BlockFrames) * sampleBytes;
  m_pBlock = AlignedNew(areaBytes * channelCount);
  if (m_pBlock == nullptr) return FALSE;
  // Zeroed so that the delay lines start with silence.
  std::memset(m_pBlock, 0, areaBytes * channelCount);
  PUCHAR cursor = static_cast<PUCHAR>(m_pBlock);
  for (ULONG c = 0; c < channelCount; ++c) {
    m_pDelayPlane[c] = cursor;
    m_pBlockPlane[c] = cursor + static_cast<SIZE_T>(m_DelayFrames) * sampleBytes;
    cursor += areaBytes;
  }
  m_pSource = source;
  source->Connect(static_cast<IVoiceControl*>(this));
  return TRUE;
}

// Takes the first free slot and a reference with it; with both slots taken, a further consumer is
// refused with the code at the end.
NTSTATUS CBusSplitStage::Connect(INodeControl* consumer) {
  // Letting go is the stage's destruction: it holds both consumers until then.
  if (consumer == nullptr) return STATUS_SUCCESS;
  for (INodeControl*& slot : m_pConsumer) {
    if (slot == nullptr) {
      consumer->AddRef();
      slot = consumer;
      return STATUS_SUCCESS;
    }
  }
  return static_cast<NTSTATUS>(0x8878000A);
}

// Float blocks use gain, 16-bit blocks gain16, so the two must express the same weight. The work
// is in place: a second call on the same block would weight it twice.
VOID CBusSplitStage::ScaleBlock(ULONG channel, ULONG frames, float gain, LONG gain16, BOOLEAN saturate) {
  PUCHAR at = m_pBlockPlane[channel];
  if (m_SampleBytes == 4) {
    float* x = reinterpret_cast<float*>(at);
    for (ULONG i = 0; i < frames; ++i) x[i] *= gain;
  } else {
    SHORT* x = reinterpret_cast<SHORT*>(at);
    for (ULONG i = 0; i < frames; ++i) x[i] = static_cast<SHORT>(ScaleSample16(x[i], gain16, saturate));
  }
}

// Each call advances the source and overwrites the block for all channels, so whatever the other
// consumer still needs from the previous block must have been taken by then.
VOID CBusSplitStage::FetchBlock(ULONG frames) {
  m_pSource->Read(m_pBlockPlane, frames);

  CEngineParams* p = m_pParams;
  // All the conditions must hold: as soon as a virtualizer, the matrix decoder, the 2D mode or the
  // subband upmix is on, the front pair keeps its full level here.
  const BOOLEAN plainStereoDownmix =
      p != nullptr && (p->downmixFlags & 1) != 0 && IsFrontPairSpeakerType(m_SpeakerType) &&
      !p->IsAnyVirtualizerActive() && !p->IsMatrixDecoderActive() && p->dual2DEnable == 0 &&
      !p->IsSubbandUpmixActive() && p->matrixDownmix != 0;
  if (plainStereoDownmix) {
    ScaleBlock(0, frames, bus_split::kFrontDownmix, bus_split::kFrontDownmix16, FALSE);
    ScaleBlock(1, frames, bus_split::kFrontDownmix, bus_split::kFrontDownmix16, FALSE);
  }
}

// The buffers receive samples in the source's own format, so with 16-bit samples the float
// pointers are filled with SHORTs. A request longer than the block is cut to it, and the rest of
// the buffers stays unwritten.
NTSTATUS CBusSplitStage::ReadChannels(float* mono, float* left, float* right, ULONG frames) {
  if (m_pBlock == nullptr) return STATUS_SUCCESS;
  if (frames > m_BlockFrames) frames = m_BlockFrames;
  FetchBlock(frames);
  const SIZE_T bytes = static_cast<SIZE_T>(frames) * m_SampleBytes;
  if (left != nullptr) std::memcpy(left, m_pBlockPlane[0], bytes);
  if (right != nullptr) std::memcpy(right, m_pBlockPlane[1], bytes);
  if (mono != nullptr) std::memset(mono, 0, bytes);
  return STATUS_SUCCESS;
}

// Refuses before fetching, so the caller can fall back to ReadChannels without losing a block.
NTSTATUS CBusSplitStage::LendFrontPair(const SHORT** left, const SHORT** right, ULONG frames) {
  if (m_pBlock == nullptr || m_SampleBytes != 2 || frames > m_BlockFrames) return STATUS_NOT_SUPPORTED;
  FetchBlock(frames);
  *left = reinterpret_cast<const SHORT*>(m_pBlockPlane[0]);
  *right = reinterpret_cast<const SHORT*>(m_pBlockPlane[1]);
  return STATUS_SUCCESS;
}

// The oldest samples stand at the start of the line, so its first frames go out and the rest moves
// up. With a delay of 240 and 100 frames read, new samples lie at 240 to 339, 0 to 99 leave, and
// 100 to 339 become the next 0 to 239.
VOID CBusSplitStage::ReadDelayed(PVOID const* planes, ULONG channels, ULONG frames) {
  const BOOLEAN backDownmix = (m_pParams->downmixFlags & 1) != 0;
  const SIZE_T bytes = static_cast<SIZE_T>(frames) * m_SampleBytes;
  const SIZE_T keep = static_cast<SIZE_T>(m_DelayFrames) * m_SampleBytes;
  for (ULONG c = kFrontPairChannels; c < channels; ++c) {
    const BOOLEAN back = backDownmix && (c == kBackLeft || c == kBackRight);
    const float g = back ? bus_split::kDelayedBackGain : bus_split::kDelayedGain;
    const LONG g16 = back ? bus_split::kDelayedBackGain16 : bus_split::kDelayedGain16;
    // Each sample is scaled once, on its way out of the delay line.
    PUCHAR line = m_pDelayPlane[c];
    if (m_SampleBytes == 4) {
      float* x = reinterpret_cast<float*>(line);
      for (ULONG i = 0; i < frames; ++i) x[i] *= g;
    } else {
      SHORT* x = reinterpret_cast<SHORT*>(line);
      for (ULONG i = 0; i < frames; ++i) x[i] = static_cast<SHORT>(ScaleSample16(x[i], g16, TRUE));
    }
    // An absent plane skips only the copy; the line still has to move on to stay in time with the
    // others.
    if (planes[c] != nullptr) std::memcpy(planes[c], line, bytes);
    // Source and destination overlap whenever fewer frames than the delay are read, hence memmove.
    std::memmove(line, line + bytes, keep);
  }
}

BOOLEAN CBusSplitStage::ReadsDelayed() const {
  return m_pParams->IsMatrixDecoderActive() && m_SpeakerType != kSpeakerType71;
}

// Works on the shared block, so it may run only once per fetch; Read and LendChannels each call it
// on their undelayed path. The delayed path has the back weight in its own gains instead.
VOID CBusSplitStage::PrepareChannels(ULONG frames) {
  if (!m_pParams->IsMatrixDecoderActive() && m_pParams->IsDownmixToSurround()) {
    ScaleBlock(kBackLeft, frames, bus_split::kBackDownmix, bus_split::kBackDownmix16, FALSE);
    ScaleBlock(kBackRight, frames, bus_split::kBackDownmix, bus_split::kBackDownmix16, FALSE);
  }
}

NTSTATUS CBusSplitStage::Read(PVOID planesWord, ULONG frames) {
  PVOID const* planes = static_cast<PVOID const*>(planesWord);
  if (m_pBlock == nullptr || planes == nullptr) return STATUS_SUCCESS;
  if (frames > m_BlockFrames) frames = m_BlockFrames;
  const SIZE_T bytes = static_cast<SIZE_T>(frames) * m_SampleBytes;
  // The front pair reaches the mix only through the stereo consumer.
  for (ULONG c = 0; c < kFrontPairChannels; ++c) {
    if (planes[c] != nullptr) std::memset(planes[c], 0, bytes);
  }
  const ULONG channels = m_ChannelCount;
  if (ReadsDelayed()) {
    ReadDelayed(planes, channels, frames);
    return STATUS_SUCCESS;
  }
  PrepareChannels(frames);
  // A voice with fewer channels than the stage leaves the consumer's further
  // planes absent (null): only planes both sides have are copied.
  for (ULONG c = kFrontPairChannels; c < channels; ++c) {
    if (planes[c] != nullptr) std::memcpy(planes[c], m_pBlockPlane[c], bytes);
  }
  return STATUS_SUCCESS;
}

// The refusals come before PrepareChannels, so after one the block is still unweighted and Read
// can deliver it.
NTSTATUS CBusSplitStage::LendChannels(const SHORT** planes, ULONG frames) {
  if (m_pBlock == nullptr || m_SampleBytes != 2 || frames > m_BlockFrames || ReadsDelayed()) {
    return STATUS_NOT_SUPPORTED;
  }
  PrepareChannels(frames);
  for (ULONG c = kFrontPairChannels; c < m_ChannelCount; ++c) {
    planes[c] = reinterpret_cast<const SHORT*>(m_pBlockPlane[c]);
  }
  return STATUS_SUCCESS;
}

// Consumers' results are dropped here and in the other forwarded calls: the caller gets S_OK even
// if a consumer fails.
HRESULT CBusSplitStage::Run() {
  for (INodeControl* consumer : m_pConsumer) {
    if (consumer != nullptr) consumer->Run();
  }
  return S_OK;
}

HRESULT CBusSplitStage::Stop() {
  for (INodeControl* consumer : m_pConsumer) {
    if (consumer != nullptr) consumer->Stop();
  }
  return S_OK;
}

HRESULT CBusSplitStage::SetVolume(const ULONG* leftRight) {
  for (INodeControl* consumer : m_pConsumer) {
    if (consumer != nullptr) consumer->SetVolume(leftRight);
  }
  return S_OK;
}

// Consumers are held as INodeControl, so the voice interface is asked for on each call and its
// reference given back at once. A consumer without it is passed over.
HRESULT CBusSplitStage::SetChannelVolume(ULONG channel, ULONG volume) {
  for (INodeControl* consumer : m_pConsumer) {
    if (consumer == nullptr) continue;
    IVoiceControl* voice = nullptr;
    if (SUCCEEDED(consumer->QueryInterface(IID_IVoiceControl, reinterpret_cast<PVOID*>(&voice))) &&
        voice != nullptr) {
      voice->SetChannelVolume(channel, volume);
      voice->Release();
    }
  }
  return S_OK;
}

// The reference is taken before Init and given back if Init fails; on success it passes to the
// caller.
IUnknown* NewBusSplitStage(CSoundEngine* engine, IAudioSource* source, ULONG rate, ULONG channels, ULONG bits,
                           ULONG speakerType) {
  if (engine == nullptr) return nullptr;
  CBusSplitStage* stage = new CBusSplitStage(EngineContextOf(engine)->GetParams(), nullptr);
  if (stage == nullptr) return nullptr;
  CUnknownBase* self = stage;
  self->NonDelegatingAddRef();
  if (!stage->Init(source, rate, channels, bits, speakerType)) {
    self->NonDelegatingRelease();
    return nullptr;
  }
  return self;
}

// The downcast goes back through CUnknownBase, so it accepts only the pointer NewBusSplitStage
// returned, not another interface of the stage. No reference is added: the result lasts as long as
// the stage.
IAudioSource* GetBusSplitSource(IUnknown* stage) {
  if (stage == nullptr) return nullptr;
  return static_cast<CBusSplitStage*>(static_cast<CUnknownBase*>(stage))->GetSplitSource();
}
