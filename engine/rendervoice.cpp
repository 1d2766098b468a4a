#include "rendervoice.h"

#include <cstring>

#include "alignednew.h"
#include "bussplitstage.h"
#include "enginecontext.h"
#include "rendervoicefloat.h"
#include "rendervoiceinteger.h"
#include "soundbuffer.h"
#include "threedvoice.h"

namespace render_voice {

inline constexpr ULONG kNoUpdate = 0;
inline constexpr ULONG kTakeAtOnce = kRenderUpdateAtOnce;
inline constexpr ULONG kCrossfade = kRenderUpdateCrossfade;

// The 3D delays read behind the block start, into the history.
inline constexpr LONG kMaxDelay = static_cast<LONG>(kRenderHistorySamples);

inline ULONG GainDistance(ULONG a, ULONG b) { return a > b ? a - b : b - a; }

// The pan share of the back-right volume (B) at azimuth a, as the integer
// numerator over 90.
inline LONG PanShareNumerator(LONG a) {
  if (a >= 0) {
    if (a <= 44) return a + 45;
    if (a <= 134) return 90;
    return 225 - a;
  }
  if (a >= -44) return 45 - a;
  if (a >= -134) return 90;
  return a + 225;
}

inline VOID ZeroPair(float* p0, float* p1, ULONG frames) {
  if (p0 != nullptr) std::memset(p0, 0, frames * sizeof(float));
  if (p1 != nullptr) std::memset(p1, 0, frames * sizeof(float));
}

}  // namespace render_voice

ULONG RenderBlockLength(ULONG rate) { return rate <= 44100 ? rate * 128 / 44100 : rate * 256 / 48000; }

// --- CRenderVoice -----------------------------------------------------------------

CRenderVoice::CRenderVoice()
    : m_bX87(0),
      m_pSource(nullptr),
      m_pBufferSource(nullptr),
      m_pSplitSource(nullptr),
      m_bSilentFront(0),
      m_bMuted(0),
      m_bMultiSpeaker(0),
      m_VoiceOption(0),
      m_b3dQuadPan(0),
      m_ReadLength(0),
      m_HalfBlock(0),
      m_DelayRate(0),
      m_VoiceRate(0),
      m_InputChannels(0),
      m_bRunning(0),
      m_b3d(0),
      m_UpdateState(0),
      m_AcceptedGain{},
      m_AcceptedDelay{},
      m_pBus(nullptr),
      m_pConnection(nullptr),
      m_RequestedDelay{},
      m_RequestedGain{},
      m_VoiceFormat{},
      m_OutputFormat{},
      m_BlockLength(0),
      m_pFadeIn(nullptr),
      m_pFadeOut(nullptr),
      m_Input{} {}

CRenderVoice::~CRenderVoice() {
  // The connection's last reference: it leaves its stage.
  if (m_pConnection != nullptr) m_pConnection->Release();
  m_pConnection = nullptr;
}

HRESULT CRenderVoice::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // IAudioNode is not answered: the bus holds it from the attachment.
  using Row = InterfaceRow<CRenderVoice>;
  static constexpr Row kServed[] = {{IID_IUnknown, Row::FaceOf<IVoiceControl>},
                                    {IID_INodeControl, Row::FaceOf<IVoiceControl>},
                                    {IID_IVoiceControl, Row::FaceOf<IVoiceControl>},
                                    {IID_IPanControl, Row::FaceOf<IPanControl>}};
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

HRESULT CRenderVoice::Initialize(const VoiceInitialize* init) {
  if (init == nullptr || init->bus == nullptr || init->source == nullptr || init->format == nullptr) {
    return E_INVALIDARG;
  }
  if (m_pBus != nullptr) return E_UNEXPECTED;  // a voice binds once
  const WAVEFORMATEX* format = init->format;
  if (format->nChannels == 0 || format->nChannels > kRenderPositions ||
      BusRowForRate(format->nSamplesPerSec) >= kBusRows ||
      (format->wBitsPerSample != 16 && format->wBitsPerSample != 32) || init->channels > kRenderPositions) {
    return E_INVALIDARG;
  }
  const ULONG is3d = init->flags != 0 ? 1 : 0;
  m_VoiceFormat = *format;  // the class's check reads the input width
  HRESULT hr = CheckBus(init->bus, is3d);
  if (hr != S_OK) return hr;

  m_pSource = init->source;
  m_pBufferSource = nullptr;
  PVOID bufferSource = nullptr;
  if (SUCCEEDED(m_pSource->QueryInterface(IID_CSoundBufferSource, &bufferSource)) && bufferSource != nullptr) {
    m_pBufferSource = static_cast<CSoundBufferSource*>(bufferSource);
    m_pBufferSource->Release();  // the buffer holds its source for as long as this voice
  }
  m_bSilentFront = 0;
  m_pSplitSource = nullptr;
  PVOID split = nullptr;
  if (SUCCEEDED(m_pSource->QueryInterface(IID_ISplitSource, &split)) && split != nullptr) {
    m_pSplitSource = static_cast<ISplitSource*>(split);
    m_pSplitSource->Release();  // no reference, as for the source
    if (format->nChannels > 2) m_bSilentFront = 1;
  }
  m_pBus = init->bus;
  m_VoiceRate = format->nSamplesPerSec;
  m_InputChannels = format->nChannels;
  m_b3d = is3d;
  m_b3dQuadPan = (is3d && init->threeDQuad != 0) ? 1 : 0;

  // Every read carries the front pair, so a voice has at least two outputs.
  ULONG outputs = init->channels < 2 ? 2 : init->channels;
  if (m_b3dQuadPan && outputs < 4) outputs = 4;
  m_bMultiSpeaker = (m_b3dQuadPan || outputs >= 4) ? 1 : 0;
  m_OutputFormat = m_VoiceFormat;
  m_OutputFormat.nChannels = static_cast<USHORT>(outputs);
  m_OutputFormat.nBlockAlign = static_cast<USHORT>(outputs * format->wBitsPerSample / 8);
  m_OutputFormat.nAvgBytesPerSec = m_VoiceRate * m_OutputFormat.nBlockAlign;

  CEngineContext* engine = init->bus->GetEngine();
  m_VoiceOption = engine != nullptr ? engine->GetVoiceOption() : 0;
  m_bRunning = 0;
  m_UpdateState = render_voice::kNoUpdate;
  for (ULONG i = 0; i < kRenderPositions; ++i) {
    m_AcceptedGain[i] = kRenderUnityGain;
    m_RequestedGain[i] = i < 2 ? kRenderUnityGain : 0;
  }
  m_AcceptedDelay[0] = m_AcceptedDelay[1] = 0;
  m_RequestedDelay[0] = m_RequestedDelay[1] = 0;
  m_DelayRate = m_VoiceRate < 44100 ? m_VoiceRate : 44100;
  m_BlockLength = RenderBlockLength(m_VoiceRate);
  m_HalfBlock = m_BlockLength / 2;
  m_ReadLength = m_BlockLength;
  m_pFadeIn = init->fadeIn;
  m_pFadeOut = init->fadeOut;

  // The buffers come first, so that a voice that cannot have them is left
  // connected to nothing and the creator's release destroys it.
  hr = AllocateInput(&m_Input);
  if (hr != S_OK) return hr;

  IVoiceControl** out = static_cast<IVoiceControl**>(init->out);
  if (out != nullptr) *out = this;
  m_pSource->Connect(this);
  hr = AttachByRate(m_pBus, static_cast<IAudioNode*>(this), m_VoiceRate, 0, FloatWord());
  if (hr != S_OK) {
    m_pSource->Connect(nullptr);
    if (out != nullptr) *out = nullptr;
    return hr;
  }
  return S_OK;
}

VOID CRenderVoice::AcceptChanges(ULONG kind) {
  if (kind == render_voice::kCrossfade) {
    if (m_bRunning == 0) return;  // the requested values wait for Run
    bool changed = false;
    for (ULONG i = 0; i < kRenderPositions && !changed; ++i) {
      const ULONG requested = m_RequestedGain[i];
      const ULONG accepted = m_AcceptedGain[i];
      changed = render_voice::GainDistance(requested, accepted) > 1 || (requested == 0 && accepted != 0);
    }
    if (m_b3d && (m_RequestedDelay[0] != m_AcceptedDelay[0] || m_RequestedDelay[1] != m_AcceptedDelay[1])) {
      changed = true;
    }
    if (!changed) return;
  }
  for (ULONG i = 0; i < kRenderPositions; ++i) m_AcceptedGain[i] = m_RequestedGain[i];
  if (m_b3d) {
    m_AcceptedDelay[0] = m_RequestedDelay[0];
    m_AcceptedDelay[1] = m_RequestedDelay[1];
  }
  // A pending take-at-once stays: the mix has not yet seen its values.
  if (kind == render_voice::kTakeAtOnce) {
    InterlockedExchange(&m_UpdateState, static_cast<LONG>(render_voice::kTakeAtOnce));
  } else {
    InterlockedCompareExchange(&m_UpdateState, static_cast<LONG>(render_voice::kCrossfade),
                               static_cast<LONG>(render_voice::kNoUpdate));
  }
}

ULONG CRenderVoice::TakeUpdateState() { return static_cast<ULONG>(InterlockedExchange(&m_UpdateState, 0)); }

HRESULT CRenderVoice::Run() {
  if (m_bRunning != 0) return S_OK;
  AcceptChanges(render_voice::kTakeAtOnce);
  m_bRunning = 1;
  if (m_pConnection != nullptr) m_pConnection->Run();
  return S_OK;
}

HRESULT CRenderVoice::Stop() {
  ClearHistory();
  if (m_pConnection != nullptr) m_pConnection->Stop();
  m_bRunning = 0;
  return S_OK;
}

HRESULT CRenderVoice::SetVolume(const ULONG* leftRight) {
  if (leftRight == nullptr) return E_POINTER;
  m_RequestedGain[0] = leftRight[0];
  m_RequestedGain[1] = leftRight[1];
  AcceptChanges(render_voice::kCrossfade);
  return S_OK;
}

HRESULT CRenderVoice::SetChannelVolume(ULONG channel, ULONG volume) {
  const LONG index = static_cast<LONG>(channel);
  if (index < 0) {
    for (ULONG i = 0; i < m_InputChannels && i < kRenderPositions; ++i) m_RequestedGain[i] = volume;
  } else if (channel < kRenderPositions) {
    m_RequestedGain[channel] = volume;
  } else {
    return E_INVALIDARG;
  }
  AcceptChanges(render_voice::kCrossfade);
  return S_OK;
}

HRESULT CRenderVoice::GetQueuedFrames(ULONG* frames) {
  if (frames == nullptr) return E_POINTER;
  if (m_pBus == nullptr) return E_FAIL;
  return m_pBus->GetQueuedFrames(frames);
}

HRESULT CRenderVoice::Mute() {
  m_bMuted = 1;
  return S_OK;
}

HRESULT CRenderVoice::Unmute(ULONG) {
  // The word would name a node to unmute as well; a 32-bit slot cannot carry
  // one here, and nothing passes one to a render voice.
  m_bMuted = 0;
  return S_OK;
}

NTSTATUS CRenderVoice::Connect(INodeControl* partner) {
  if (partner != nullptr) partner->AddRef();
  INodeControl* old = m_pConnection;
  m_pConnection = partner;
  if (old != nullptr) old->Release();
  return STATUS_SUCCESS;
}

HRESULT CRenderVoice::SetPan(LONG azimuth, LONG elevation, LONG delay1, LONG delay2, ULONG volumeA, ULONG volumeB,
                             ULONG frontGain, ULONG rearGain) {
  // The delays read into the 64-sample history; the pan law covers a circle.
  if (delay1 < 0 || delay1 > render_voice::kMaxDelay || delay2 < 0 || delay2 > render_voice::kMaxDelay ||
      azimuth < -180 || azimuth > 180) {
    return E_INVALIDARG;
  }
  m_RequestedDelay[0] = static_cast<SHORT>(delay1);
  m_RequestedDelay[1] = static_cast<SHORT>(delay2);
  if (m_b3dQuadPan) {
    const float kOneNinetieth = 1.0f / 90.0f;
    const float h = static_cast<float>(render_voice::PanShareNumerator(azimuth)) * kOneNinetieth;
    const float rest = 1.0f - h;
    if (azimuth >= 0) {
      volumeA = static_cast<ULONG>(rest * static_cast<float>(volumeA));
      volumeB = static_cast<ULONG>(h * static_cast<float>(volumeB));
    } else {
      volumeA = static_cast<ULONG>(h * static_cast<float>(volumeA));
      volumeB = static_cast<ULONG>(rest * static_cast<float>(volumeB));
    }
  }
  // 64-bit products: a gain above unity must not wrap.
  auto scale = [](ULONG volume, ULONG gain) {
    return static_cast<ULONG>((static_cast<ULONGLONG>(volume) * gain) >> 16);
  };
  m_RequestedGain[0] = scale(volumeA, frontGain);
  m_RequestedGain[1] = scale(volumeB, frontGain);
  m_RequestedGain[2] = scale(volumeA, rearGain);
  m_RequestedGain[3] = scale(volumeB, rearGain);
  DerivePanFeeds(azimuth, elevation);
  AcceptChanges(render_voice::kCrossfade);
  return S_OK;
}

// --- Reads ------------------------------------------------------------------------

NTSTATUS CRenderVoice::FetchInput(ULONG frames) {
  if (m_InputChannels == 1) return m_pSource->Read(m_Input.mono, frames);
  if (m_InputChannels == 2) {
    // The 3D mix reads the mean alone: the source leaves the sides out.
    if (m_b3d) return m_pSource->ReadChannels(static_cast<float*>(m_Input.mono), nullptr, nullptr, frames);
    return m_pSource->ReadChannels(static_cast<float*>(m_Input.mono), static_cast<float*>(m_Input.channel[0]),
                                   static_cast<float*>(m_Input.channel[1]), frames);
  }
  return m_pSource->Read(m_Input.channel, frames);
}

NTSTATUS CRenderVoice::Pull(float* const* planes, ULONG* const* flags, ULONG frames, ULONG pass) {
  if (m_pSource == nullptr || frames == 0) return STATUS_SUCCESS;
  // The input buffers hold one block; the rows never ask for more.
  m_ReadLength = frames < m_BlockLength ? frames : m_BlockLength;
  const BOOLEAN floatSums = (pass & kPassFloatSums) != 0;
  pass &= ~kPassFloatSums;
  if (m_bRunning == 0 || pass != (m_b3d ? 1u : 0u)) return STATUS_SUCCESS;
  if (m_b3d && !NT_SUCCESS(FetchInput(m_ReadLength))) return STATUS_SUCCESS;

  // A pair takes part when the voice has both its positions: the back pair
  // with more than 3 outputs, centre/LFE with more than 5, the side pair with 8.
  static const ULONG kPairOutputs[kRenderPairs] = {2, 4, 6, 8};
  const ULONG outputs = m_OutputFormat.nChannels;
  MixPlanes mix{};
  mix.frames = m_ReadLength;
  mix.floatSums = floatSums && !m_b3d;
  for (ULONG pair = 0; pair < kRenderPairs; ++pair) {
    if (flags[pair] == nullptr || outputs < kPairOutputs[pair]) continue;
    mix.flag[pair] = flags[pair];
    mix.plane[2 * pair] = planes[2 * pair];
    mix.plane[2 * pair + 1] = planes[2 * pair + 1];
  }
  if (m_b3d) {
    Mix3d(&mix);
  } else if (!NT_SUCCESS(Render2d(&mix))) {
    return STATUS_SUCCESS;
  }
  // Every pair the voice has ends flagged; one it had nothing for holds
  // zeros rather than a stage's old samples.
  for (ULONG pair = 0; pair < kRenderPairs; ++pair) {
    if (mix.flag[pair] == nullptr) continue;
    if (!mix.wrote[pair] && *mix.flag[pair] == 0) {
      render_voice::ZeroPair(mix.plane[2 * pair], mix.plane[2 * pair + 1], m_ReadLength);
    }
    *mix.flag[pair] = 1;
  }
  // Zeros are the same words as integers and as floats.
  return mix.floatSums && mix.storedFloats ? kStatusFloatSums : STATUS_SUCCESS;
}

NTSTATUS CRenderVoice::Render2d(MixPlanes* mix) {
  const NTSTATUS status = FetchInput(mix->frames);
  if (NT_SUCCESS(status)) Mix2d(mix);
  return status;
}

NTSTATUS CRenderVoice::ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass) {
  float* planes[kRenderPositions] = {plane0, plane1};
  ULONG* flags[kRenderPairs] = {flag};
  return Pull(planes, flags, frames, pass);
}

NTSTATUS CRenderVoice::ReadFloat4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag,
                                  ULONG frames, ULONG pass) {
  float* planes[kRenderPositions] = {a0, a1, b0, b1};
  ULONG* flags[kRenderPairs] = {aFlag, bFlag};
  return Pull(planes, flags, frames, pass);
}

NTSTATUS CRenderVoice::ReadFloat6(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag,
                                  float* b0, float* b1, ULONG* bFlag, ULONG frames, ULONG pass) {
  // The six-channel read always leaves its three pairs flagged, whether the
  // voice plays or not, so that its mix (and any after it) adds. A pair
  // nobody has written yet is zeroed first.
  float* pairs[3][2] = {{f0, f1}, {c0, c1}, {b0, b1}};
  ULONG* pairFlags[3] = {fFlag, cFlag, bFlag};
  const ULONG zeroed = frames < m_BlockLength ? frames : m_BlockLength;
  for (ULONG p = 0; p < 3; ++p) {
    if (pairFlags[p] == nullptr) continue;
    if (*pairFlags[p] == 0) render_voice::ZeroPair(pairs[p][0], pairs[p][1], zeroed);
    *pairFlags[p] = 1;
  }
  float* planes[kRenderPositions] = {f0, f1, b0, b1, c0, c1};
  ULONG* flags[kRenderPairs] = {fFlag, bFlag, cFlag};
  return Pull(planes, flags, frames, pass);
}

NTSTATUS CRenderVoice::ReadFloat8(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag,
                                  float* b0, float* b1, ULONG* bFlag, float* s0, float* s1, ULONG* sFlag,
                                  ULONG frames, ULONG pass) {
  float* planes[kRenderPositions] = {f0, f1, b0, b1, c0, c1, s0, s1};
  ULONG* flags[kRenderPairs] = {fFlag, bFlag, cFlag, sFlag};
  return Pull(planes, flags, frames, pass);
}

// --- Factory ----------------------------------------------------------------------

IVoiceControl* NewRenderVoice(RenderVoiceClass voiceClass) {
  CRenderVoice* voice = nullptr;
  switch (voiceClass) {
    case kRenderVoiceMmx:
      voice = new CRenderVoiceMmx();
      break;
    case kRenderVoiceSse2:
      voice = new CRenderVoiceSse2();
      break;
    case kRenderVoiceFloat:
    default:
      voice = new CRenderVoiceFloat();
      break;
  }
  if (voice == nullptr) return nullptr;
  voice->NonDelegatingAddRef();
  return static_cast<IVoiceControl*>(voice);
}
