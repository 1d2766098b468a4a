#include "rendervoice.h"

#include <cstring>

#include "alignednew.h"
#include "soundbuffer.h"
#include "threedvoice.h"
#include "soundengine.h"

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
  if (object == nullptr) return E_POINTER;
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_INodeControl) ||
      IsEqualGUIDAligned(iid, IID_IVoiceControl)) {
    return ReturnInterface(static_cast<IVoiceControl*>(this), object);
  }
  if (IsEqualGUIDAligned(iid, IID_IPanControl)) return ReturnInterface(static_cast<IPanControl*>(this), object);
  // IAudioNode is not answered: the bus holds it from the attachment.
  *object = nullptr;
  return E_NOINTERFACE;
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

  CSoundEngine* engine = init->bus->GetEngine();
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
    return m_pSource->ReadChannels(static_cast<float*>(m_Input.mono), static_cast<float*>(m_Input.channel[0]),
                                   static_cast<float*>(m_Input.channel[1]), frames);
  }
  return m_pSource->Read(m_Input.channel, frames);
}

NTSTATUS CRenderVoice::Pull(float* const* planes, ULONG* const* flags, ULONG frames, ULONG pass) {
  if (m_pSource == nullptr || frames == 0) return STATUS_SUCCESS;
  // The input buffers hold one block; the rows never ask for more.
  m_ReadLength = frames < m_BlockLength ? frames : m_BlockLength;
  if (m_bRunning == 0 || pass != (m_b3d ? 1u : 0u)) return STATUS_SUCCESS;
  if (m_b3d && !NT_SUCCESS(FetchInput(m_ReadLength))) return STATUS_SUCCESS;

  // A pair takes part when the voice has both its positions: the back pair
  // with more than 3 outputs, centre/LFE with more than 5, the side pair with 8.
  static const ULONG kPairOutputs[kRenderPairs] = {2, 4, 6, 8};
  const ULONG outputs = m_OutputFormat.nChannels;
  MixPlanes mix{};
  mix.frames = m_ReadLength;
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
  return STATUS_SUCCESS;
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

// --- CRenderVoiceFloat ------------------------------------------------------------

namespace render_voice_float {

inline float Gain2d(ULONG g) { return static_cast<float>(g) * (1.0f / 65536.0f); }
// A 3D gain never reaches 0, so that a silent ear still writes its planes.
inline float Gain3d(ULONG g) { return g == 0 ? 1e-10f : static_cast<float>(g) * (1.0f / 65536.0f); }

inline VOID MixConst(float* plane, const float* input, ULONG frames, float gain, BOOLEAN add) {
  if (add) {
    for (ULONG i = 0; i < frames; ++i) plane[i] += input[i] * gain;
  } else {
    for (ULONG i = 0; i < frames; ++i) plane[i] = input[i] * gain;
  }
}

}  // namespace render_voice_float

CRenderVoiceFloat::CRenderVoiceFloat()
    : m_pBlock(nullptr),
      m_pMono(nullptr),
      m_ChannelBuffers(0),
      m_pChannel{},
      m_Applied{},
      m_New{},
      m_AppliedPan{},
      m_NewPan{} {
  m_bX87 = 1;
}

CRenderVoiceFloat::~CRenderVoiceFloat() { AlignedDelete(m_pBlock); }

HRESULT CRenderVoiceFloat::CheckBus(const CMultirateBus* bus, ULONG is3d) const {
  // On an integer engine the 3D bus pulls every input before it converts its
  // integer sums, so float sums cannot join them there; 2D rows add floats
  // after the conversion.
  if (!bus->IsX87() && is3d) return E_NOTIMPL;
  return S_OK;
}

HRESULT CRenderVoiceFloat::AllocateInput(InputBuffers* buffers) {
  const ULONG channels = InputChannels();
  const ULONG block = GetBlockLength();
  // Mono input serves as both channels; others get one buffer per position,
  // an odd count rounded up so that a pair is always whole.
  m_ChannelBuffers = channels == 1 ? 0 : (channels + 1) & ~1u;
  const SIZE_T floats = kRenderHistorySamples + static_cast<SIZE_T>(block) * (1 + m_ChannelBuffers);
  m_pBlock = static_cast<float*>(AlignedNew(floats * sizeof(float)));
  if (m_pBlock == nullptr) return E_OUTOFMEMORY;
  std::memset(m_pBlock, 0, floats * sizeof(float));
  m_pMono = m_pBlock + kRenderHistorySamples;
  for (ULONG c = 0; c < m_ChannelBuffers; ++c) m_pChannel[c] = m_pMono + static_cast<SIZE_T>(block) * (1 + c);
  buffers->mono = m_pMono;
  for (ULONG c = 0; c < kRenderPositions; ++c) buffers->channel[c] = m_pChannel[c];
  return S_OK;
}

VOID CRenderVoiceFloat::ClearHistory() {
  if (m_pBlock == nullptr) return;
  std::memset(m_pBlock, 0, (kRenderHistorySamples + GetBlockLength()) * sizeof(float));
}

const float* CRenderVoiceFloat::Input2d(ULONG position) const {
  return m_ChannelBuffers == 0 ? m_pMono : m_pChannel[position];
}

// The crossfade's weights: (h - i)/h falling and i/h rising over the half
// block h; the stage's 128-entry ramps are those weights for h = 128.
VOID CRenderVoiceFloat::MixFade(float* plane, const float* input, ULONG frames, float gain, BOOLEAN falling,
                                BOOLEAN add) const {
  const ULONG h = HalfBlock();
  const float* ramp = h == 128 ? (falling ? FadeOutRamp() : FadeInRamp()) : nullptr;
  const float step = 1.0f / static_cast<float>(h);
  for (ULONG i = 0; i < frames; ++i) {
    float weight;
    if (ramp != nullptr) {
      weight = ramp[i];
    } else {
      weight = static_cast<float>(falling ? h - i : i) * step;
    }
    const float value = input[i] * (gain * weight);
    plane[i] = add ? plane[i] + value : value;
  }
}

VOID CRenderVoiceFloat::Mix2d(MixPlanes* mix) {
  const bool crossfade = TakeGains(m_Applied, m_New, render_voice_float::Gain2d) != FALSE;
  const ULONG n = mix->frames;
  // The fade needs a half block; a shorter read fades over what it has.
  const ULONG h = HalfBlock() < n ? HalfBlock() : n;
  const ULONG positions = MixPositions();
  const bool silent = m_Applied[0] == 0.0f && m_Applied[1] == 0.0f && m_New[0] == 0.0f && m_New[1] == 0.0f;
  if (!(crossfade && silent)) {
    for (ULONG c = 0; c < positions; ++c) {
      float* plane = mix->plane[c];
      if (plane == nullptr) continue;
      const ULONG pair = c / 2;
      const BOOLEAN add = *mix->flag[pair] != 0;
      const float* input = Input2d(c);
      if (!crossfade) {
        render_voice_float::MixConst(plane, input, n, m_Applied[c], add);
      } else {
        MixFade(plane, input, h, m_Applied[c], TRUE, add);
        MixFade(plane, input, h, m_New[c], FALSE, TRUE);
        render_voice_float::MixConst(plane + h, input + h, n - h, m_New[c], add);
      }
      mix->wrote[pair] = TRUE;
    }
  }
  if (crossfade) std::memcpy(m_Applied, m_New, sizeof(m_Applied));
}

VOID CRenderVoiceFloat::FillPanRecord(PanRecord* record) const {
  const ULONG* g = AcceptedGains();
  const SHORT* d = AcceptedDelays();
  record->half[0] = {d[0], render_voice_float::Gain3d(g[0]), render_voice_float::Gain3d(g[2])};
  record->half[1] = {d[1], render_voice_float::Gain3d(g[1]), render_voice_float::Gain3d(g[3])};
}

VOID CRenderVoiceFloat::Mix3d(MixPlanes* mix) {
  const ULONG state = TakeUpdateState();
  bool crossfade = false;
  if (state == render_voice::kTakeAtOnce) {
    FillPanRecord(&m_AppliedPan);
  } else if (state == render_voice::kCrossfade) {
    FillPanRecord(&m_NewPan);
    crossfade = true;
  }
  const ULONG n = mix->frames;
  const ULONG h = HalfBlock() < n ? HalfBlock() : n;
  const float* x = m_pMono;  // mono samples or the stereo mean, history in front
  for (ULONG ear = 0; ear < 2; ++ear) {
    // The front plane of this ear, then its back plane with four or more speakers.
    for (ULONG side = 0; side < 2; ++side) {
      if (side == 1 && !MultiSpeaker()) continue;
      const ULONG position = ear + 2 * side;
      float* plane = mix->plane[position];
      if (plane == nullptr) continue;
      const ULONG pair = position / 2;
      const BOOLEAN add = *mix->flag[pair] != 0;
      const PanHalf& old = m_AppliedPan.half[ear];
      const float oldGain = side == 0 ? old.front : old.back;
      if (!crossfade) {
        render_voice_float::MixConst(plane, x - old.delay, n, oldGain, add);
      } else {
        const PanHalf& next = m_NewPan.half[ear];
        const float newGain = side == 0 ? next.front : next.back;
        MixFade(plane, x - old.delay, h, oldGain, TRUE, add);
        MixFade(plane, x - next.delay, h, newGain, FALSE, TRUE);
        render_voice_float::MixConst(plane + h, x - next.delay + h, n - h, newGain, add);
      }
      mix->wrote[pair] = TRUE;
    }
  }
  if (crossfade) m_AppliedPan = m_NewPan;
  // The last 64 samples go in front of the buffer for the next block's delays.
  std::memmove(m_pMono - kRenderHistorySamples, m_pMono + n - kRenderHistorySamples,
               kRenderHistorySamples * sizeof(float));
}

// --- CRenderVoiceInteger ----------------------------------------------------------

namespace render_voice_integer {

inline SHORT CapQ(ULONGLONG v) { return static_cast<SHORT>(v > 0x7FFF ? 0x7FFF : v); }
// g / 3 and g / 6 as the processor computes them: the high word of g x
// 0xAAAAAAAB (2/3 in 0.32) shifted.
inline ULONGLONG TwoThirds(ULONG g) { return (static_cast<ULONGLONG>(g) * 0xAAAAAAABull) >> 32; }

const MixKernels kMmx2d = {MixConstQ14Mmx, MixRampQ14Mmx, MixStereoQ14Mmx};
const MixKernels kSse22d = {MixConstQ14Sse2, MixRampQ14Sse2, MixStereoQ14Sse2};

inline VOID ZeroPlane(LONG* plane, ULONG frames) {
  if (plane != nullptr) std::memset(plane, 0, frames * sizeof(LONG));
}

}  // namespace render_voice_integer

SHORT CRenderVoiceInteger::Gain2dQ14(ULONG gain, ULONG voiceOption) {
  if (voiceOption != 0) return render_voice_integer::CapQ((static_cast<ULONGLONG>(gain) + 1) >> 2);
  return render_voice_integer::CapQ(render_voice_integer::TwoThirds(gain) >> 2);
}

SHORT CRenderVoiceInteger::Gain3dQ14(ULONG gain, BOOLEAN sse2) {
  return render_voice_integer::CapQ(render_voice_integer::TwoThirds(gain) >> (sse2 ? 2 : 1));
}

float CRenderVoiceInteger::GainFloatMix(ULONG gain) {
  return static_cast<float>(static_cast<double>(gain) * 65537.0 * (1.0 / 4294967296.0));
}

CRenderVoiceInteger::CRenderVoiceInteger(BOOLEAN sse2, const MixKernels& kernels2d)
    : m_bSse2(sse2),
      m_Kernels2d(kernels2d),
      m_pBlock(nullptr),
      m_pMono(nullptr),
      m_ChannelBuffers(0),
      m_pChannel{},
      m_Applied{},
      m_New{},
      m_AppliedPan{},
      m_NewPan{} {}

CRenderVoiceInteger::~CRenderVoiceInteger() { AlignedDelete(m_pBlock); }

CRenderVoiceMmx::CRenderVoiceMmx() : CRenderVoiceInteger(FALSE, render_voice_integer::kMmx2d) {}

CRenderVoiceSse2::CRenderVoiceSse2() : CRenderVoiceInteger(TRUE, render_voice_integer::kSse22d) {}

HRESULT CRenderVoiceInteger::CheckBus(const CMultirateBus* bus, ULONG is3d) const {
  // Integer sums belong on a bus whose stages convert them; the 3D mix works
  // on int16 samples, and a 3D buffer is never wider than 16 bits.
  if (bus->IsX87() || (is3d && FloatInput())) return E_NOTIMPL;
  return S_OK;
}

HRESULT CRenderVoiceInteger::AllocateInput(InputBuffers* buffers) {
  const ULONG channels = InputChannels();
  const ULONG block = GetBlockLength();
  const SIZE_T sample = FloatInput() ? sizeof(float) : sizeof(SHORT);
  m_ChannelBuffers = channels == 1 ? 0 : (channels + 1) & ~1u;
  const SIZE_T bytes = sample * (kRenderHistorySamples + static_cast<SIZE_T>(block) * (1 + m_ChannelBuffers));
  m_pBlock = static_cast<PUCHAR>(AlignedNew(bytes));
  if (m_pBlock == nullptr) return E_OUTOFMEMORY;
  std::memset(m_pBlock, 0, bytes);
  m_pMono = m_pBlock + sample * kRenderHistorySamples;
  for (ULONG c = 0; c < m_ChannelBuffers; ++c) m_pChannel[c] = m_pMono + sample * block * (1 + c);
  buffers->mono = m_pMono;
  for (ULONG c = 0; c < kRenderPositions; ++c) buffers->channel[c] = m_pChannel[c];
  return S_OK;
}

VOID CRenderVoiceInteger::ClearHistory() {
  if (m_pMono != nullptr) std::memset(m_pBlock, 0, static_cast<SIZE_T>(m_pMono - m_pBlock));
}

const SHORT* CRenderVoiceInteger::Input16(ULONG position) const {
  return reinterpret_cast<const SHORT*>(m_ChannelBuffers == 0 ? m_pMono : m_pChannel[position]);
}

// Float input: the planes hold floats by the time this voice is pulled.
VOID CRenderVoiceInteger::MixFloat(MixPlanes* mix) {
  const ULONG n = mix->frames;
  if (n == 0) return;
  const ULONG positions = MixPositions();
  const ULONG* accepted = AcceptedGains();
  for (ULONG c = 0; c < positions; ++c) {
    float* plane = mix->plane[c];
    if (plane == nullptr) continue;
    const ULONG pair = c / 2;
    const float* input = reinterpret_cast<const float*>(m_ChannelBuffers == 0 ? m_pMono : m_pChannel[c]);
    render_voice_float::MixConst(plane, input, n, GainFloatMix(accepted[c]), *mix->flag[pair] != 0);
    mix->wrote[pair] = TRUE;
  }
}

// Without a crossfade the whole read at `from`; with one, `from` ramps out
// and `to` ramps in over the half block, then the rest at `to`.
VOID CRenderVoiceInteger::MixChannel(const MixKernels& k, LONG* plane, const SHORT* input, ULONG n, ULONG h,
                                     SHORT from, SHORT to, BOOLEAN crossfade, BOOLEAN add, LONG d0, LONG d1) {
  if (!crossfade) {
    k.MixConst(from, input - d0, n, plane, add);
    return;
  }
  const SHORT down = static_cast<SHORT>(-(from / static_cast<LONG>(h)));
  const SHORT up = static_cast<SHORT>(to / static_cast<LONG>(h));
  k.MixRamp(down, from, input - d0, h, plane, add);
  // A ramp of slope 0 adds zeros.
  if (up != 0) k.MixRamp(up, 0, input - d1, h, plane, TRUE);
  k.MixConst(to, input - d1 + h, n - h, plane + h, add);
}

VOID CRenderVoiceInteger::Mix2d(MixPlanes* mix) {
  if (FloatInput()) {
    MixFloat(mix);
    return;
  }
  const ULONG option = VoiceOptionFlag();
  Mix16(mix, TakeGains(m_Applied, m_New, [option](ULONG g) { return Gain2dQ14(g, option); }));
}

// A stereo voice on a sound buffer that can mix its frames straight into the
// front pair does so: the same sums without the split into input buffers.
// A crossfade, and every other input, goes through them.
NTSTATUS CRenderVoiceInteger::Render2d(MixPlanes* mix) {
  CSoundBufferSource* direct = BufferSource();
  LONG* left = reinterpret_cast<LONG*>(mix->plane[0]);
  LONG* right = reinterpret_cast<LONG*>(mix->plane[1]);
  if (direct == nullptr || InputChannels() != 2 || FloatInput() || left == nullptr || right == nullptr ||
      HalfBlock() == 0 || PendingUpdate() == render_voice::kCrossfade || !direct->CanMixStereo16()) {
    return CRenderVoice::Render2d(mix);
  }
  const ULONG option = VoiceOptionFlag();
  if (TakeGains(m_Applied, m_New, [option](ULONG g) { return Gain2dQ14(g, option); })) {
    // A crossfade asked for since the look above.
    const NTSTATUS status = FetchInput(mix->frames);
    if (NT_SUCCESS(status)) Mix16(mix, TRUE);
    return status;
  }
  direct->MixStereo16(m_Kernels2d.MixStereo, m_Applied[0], m_Applied[1], left, right, mix->frames,
                      *mix->flag[0] != 0);
  mix->wrote[0] = TRUE;
  return STATUS_SUCCESS;
}

VOID CRenderVoiceInteger::Mix16(MixPlanes* mix, BOOLEAN crossfade) {
  const ULONG n = mix->frames;
  const ULONG h = HalfBlock() < n ? HalfBlock() : n;
  const ULONG positions = MixPositions();
  const bool silent = m_Applied[0] == 0 && m_Applied[1] == 0 && m_New[0] == 0 && m_New[1] == 0;
  if (!(crossfade && silent) && h != 0) {
    for (ULONG c = 0; c < positions; ++c) {
      LONG* plane = reinterpret_cast<LONG*>(mix->plane[c]);
      if (plane == nullptr) continue;
      const ULONG pair = c / 2;
      MixChannel(m_Kernels2d, plane, Input16(c), n, h, m_Applied[c], m_New[c], crossfade, *mix->flag[pair] != 0, 0,
                 0);
      mix->wrote[pair] = TRUE;
    }
  }
  if (crossfade) std::memcpy(m_Applied, m_New, sizeof(m_Applied));
}

VOID CRenderVoiceInteger::FillPanRecord(PanRecord* record) const {
  const ULONG* g = AcceptedGains();
  const SHORT* d = AcceptedDelays();
  record->half[0] = {d[0], Gain3dQ14(g[0], m_bSse2), Gain3dQ14(g[2], m_bSse2)};
  record->half[1] = {d[1], Gain3dQ14(g[1], m_bSse2), Gain3dQ14(g[3], m_bSse2)};
}

VOID CRenderVoiceInteger::Mix3d(MixPlanes* mix) {
  if (FloatInput()) return;  // refused at Initialize
  const ULONG state = TakeUpdateState();
  BOOLEAN crossfade = FALSE;
  if (state == render_voice::kTakeAtOnce) {
    FillPanRecord(&m_AppliedPan);
  } else if (state == render_voice::kCrossfade) {
    FillPanRecord(&m_NewPan);
    crossfade = TRUE;
  }
  auto silent = [](const PanRecord& r) {
    return r.half[0].front == 0 && r.half[0].back == 0 && r.half[1].front == 0 && r.half[1].back == 0;
  };
  const ULONG n = mix->frames;
  const ULONG h = HalfBlock() < n ? HalfBlock() : n;
  const SHORT* x = reinterpret_cast<const SHORT*>(m_pMono);
  const bool skip = crossfade ? (silent(m_AppliedPan) && silent(m_NewPan)) : silent(m_AppliedPan);
  if (!skip && h != 0) {
    for (ULONG ear = 0; ear < 2; ++ear) {
      for (ULONG side = 0; side < 2; ++side) {
        if (side == 1 && !MultiSpeaker()) continue;
        const ULONG position = ear + 2 * side;
        LONG* plane = reinterpret_cast<LONG*>(mix->plane[position]);
        if (plane == nullptr) continue;
        const ULONG pair = position / 2;
        const PanHalf& old = m_AppliedPan.half[ear];
        const PanHalf& next = m_NewPan.half[ear];
        // 3D voices mix with the MMX kernels on both classes.
        MixChannel(render_voice_integer::kMmx2d, plane, x, n, h, side == 0 ? old.front : old.back,
                   side == 0 ? next.front : next.back, crossfade, *mix->flag[pair] != 0, old.delay, next.delay);
        mix->wrote[pair] = TRUE;
      }
    }
  }
  if (crossfade) m_AppliedPan = m_NewPan;
  MixFeeds(mix, x);
  // The last 64 samples go in front of the buffer for the next block's delays.
  const LONG_PTR from = (static_cast<LONG_PTR>(n) - static_cast<LONG_PTR>(kRenderHistorySamples)) *
                        static_cast<LONG_PTR>(sizeof(SHORT));
  std::memmove(m_pMono - kRenderHistorySamples * sizeof(SHORT), m_pMono + from, kRenderHistorySamples * sizeof(SHORT));
}

// The delayed centre feed, and the side feed into both side planes. Each
// pair's own flag says whether it adds; a pair flagged for the first time is
// whole afterwards (the low-frequency plane beside the centre holds zeros).
VOID CRenderVoiceInteger::MixFeeds(MixPlanes* mix, const SHORT* x) {
  const ULONG n = mix->frames;
  const ULONG* g = AcceptedGains();
  auto q15 = [](ULONG gain) { return static_cast<SHORT>(gain > 0x7FFF ? 0x7FFF : gain); };
  if (mix->plane[4] != nullptr && mix->flag[2] != nullptr) {
    const BOOLEAN add = *mix->flag[2] != 0;
    MixDelayedQ15Mmx(x, reinterpret_cast<LONG*>(mix->plane[4]), n, q15(g[4]), DelayRate(), add);
    if (!add && !mix->wrote[2]) render_voice_integer::ZeroPlane(reinterpret_cast<LONG*>(mix->plane[5]), n);
    mix->wrote[2] = TRUE;
  }
  if (mix->plane[6] != nullptr && mix->plane[7] != nullptr && mix->flag[3] != nullptr) {
    const BOOLEAN add = *mix->flag[3] != 0;
    // Both side planes get the feed (gains 6 and 7 are the same back-centre
    // value): a copy of plane 6 into plane 7 would drop what other voices
    // have added to plane 7.
    MixDelayedQ15Mmx(x, reinterpret_cast<LONG*>(mix->plane[6]), n, q15(g[6]), DelayRate(), add);
    MixDelayedQ15Mmx(x, reinterpret_cast<LONG*>(mix->plane[7]), n, q15(g[7]), DelayRate(), add);
    mix->wrote[3] = TRUE;
  }
}

VOID CRenderVoiceInteger::DerivePanFeeds(LONG azimuth, LONG elevation) {
  ULONG* g = RequestedGains();
  const ULONG outputs = GetOutputChannels();
  if (outputs == 6) {
    CentreGainFromPair(azimuth, elevation, &g[0], &g[1], &g[4]);
  } else if (outputs == 8) {
    CentreGainsFromPairs(azimuth, elevation, &g[0], &g[1], &g[4], &g[2], &g[3], &g[6], &g[7]);
  }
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
