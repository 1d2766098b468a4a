// The sound buffer's object, controls and binding to the engine. The data
// path is in soundbufferfetch.cpp.
#include "soundbuffer.h"

#include <cstring>

#include "envlayer.h"
#include "enginecontext.h"
#include "environmenthost.h"
#include "rungate.h"
#include "voicehost.h"
#include "threedvoice.h"

namespace {

constexpr ULONG kSoundBufferUnityVolume = 0xFFFF;
constexpr ULONG kSoundBufferMaxStep = 0xA0000;  // 10.0

// The rows' block rule, applied to any rate (the engine's maximum voice rate too).
ULONG SoundBufferBlockFor(ULONG rate) { return rate <= 44100 ? rate * 128 / 44100 : rate * 256 / 48000; }

// Frames upstream delivers are packed: a format whose block alignment says
// otherwise would make upstream write past the fetch buffer.
BOOLEAN SoundBufferFormatIsPacked(const WAVEFORMATEX* format) {
  return static_cast<ULONG>(format->nBlockAlign) == static_cast<ULONG>(format->nChannels) * format->wBitsPerSample / 8;
}

}  // namespace

// --- The numbers --------------------------------------------------------------------------

ULONG SoundBufferVoiceRate(ULONG rate, BOOLEAN forced44k, LONG maxRateIndex) {
  if (rate <= 11025) return 11025;
  if (rate <= 22050) return 22050;
  if (rate <= 44100 || forced44k) return 44100;
  if (rate <= 48000 || maxRateIndex <= 4) return 48000;
  if (rate <= 96000 || maxRateIndex <= 5) return 96000;
  return 192000;
}

ULONG SoundBufferBlockFrames(ULONG rate) { return SoundBufferBlockFor(rate); }

ULONG SoundBufferFetchFrames(ULONG voiceRate, ULONG maxVoiceRate) {
  const ULONG block = SoundBufferBlockFor(voiceRate);
  const ULONG m = SoundBufferBlockFor(maxVoiceRate);
  return (10 * block < m ? 10 * block : m) + 16;
}

ULONG SoundBufferStep(ULONG frequency, ULONG doppler, ULONG voiceRate, ULONG maxVoiceRate) {
  if (voiceRate == 0) return 0x10000;
  // Products in 64 bits: whatever the frequency and the ratio, the step
  // cannot wrap into a small one. The 10.0 limit bounds the quotient first.
  ULONGLONG q = (static_cast<ULONGLONG>(doppler >> 4) * frequency) / voiceRate;
  if (q > (kSoundBufferMaxStep >> 4)) q = kSoundBufferMaxStep >> 4;
  ULONG step = static_cast<ULONG>(q) << 4;
  const ULONGLONG ceiling = 4096ull * maxVoiceRate;
  if (static_cast<ULONGLONG>(voiceRate) * (step >> 4) > ceiling) {
    step = static_cast<ULONG>(ceiling / voiceRate) << 4;
  }
  if (step > kSoundBufferMaxStep) step = kSoundBufferMaxStep;
  return step;
}

// --- The source sub-object -------------------------------------------------------------------

HRESULT CSoundBufferSource::QueryInterface(REFIID iid, PVOID* object) {
  // IID_CSoundBufferSource hands out the object itself: its one line of
  // bases starts at the object's address.
  using Row = InterfaceRow<CSoundBufferSource>;
  static constexpr Row kServed[] = {{IID_IUnknown, Row::FaceOf<IUnknown>},
                                    {IID_CSoundBufferSource, Row::FaceOf<CSoundBufferSource>}};
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

// The sub-object lives inside its buffer: its count only tells who holds it.
ULONG CSoundBufferSource::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

ULONG CSoundBufferSource::Release() {
  LONG count = InterlockedDecrement(&m_lRefCount);
  return count > 0 ? static_cast<ULONG>(count) : 0;
}

VOID CSoundBufferSource::Reset(CSoundBuffer* owner) {
  m_pOwner = owner;
  m_pControl = nullptr;
  m_pPan = nullptr;
  m_pVoice = nullptr;
  m_nBusSlots = 0;
}

VOID CSoundBufferSource::Disconnect() {
  INodeControl* control = m_pControl;
  IPanControl* pan = m_pPan;
  IVoiceControl* voice = m_pVoice;
  m_pControl = nullptr;
  m_pPan = nullptr;
  m_pVoice = nullptr;
  if (pan != nullptr) pan->Release();
  if (voice != nullptr) voice->Release();
  if (control != nullptr) control->Release();
}

NTSTATUS CSoundBufferSource::Connect(INodeControl* partner) {
  if (partner == nullptr) {
    Disconnect();
    return STATUS_SUCCESS;
  }
  // A second partner replaces the first, whose references go.
  partner->AddRef();
  Disconnect();
  m_pControl = partner;
  HRESULT pan = S_OK;
  if (m_pOwner != nullptr && m_pOwner->Is3dBuffer()) {
    pan = partner->QueryInterface(IID_IPanControl, reinterpret_cast<PVOID*>(&m_pPan));
    if (FAILED(pan)) m_pPan = nullptr;
  }
  if (FAILED(partner->QueryInterface(IID_IVoiceControl, reinterpret_cast<PVOID*>(&m_pVoice)))) m_pVoice = nullptr;
  return pan;
}

NTSTATUS CSoundBufferSource::Read(PVOID buffer, ULONG frames) {
  if (m_pOwner != nullptr) m_pOwner->ReadVoice(buffer, frames);
  return STATUS_SUCCESS;
}

NTSTATUS CSoundBufferSource::ReadChannels(float* mean, float* left, float* right, ULONG frames) {
  if (m_pOwner != nullptr) m_pOwner->ReadVoiceChannels(mean, left, right, frames);
  return STATUS_SUCCESS;
}

// --- Construction and destruction ----------------------------------------------------------

CSoundBuffer::CSoundBuffer(IVoiceHost* engine, IEnvironmentHost* environment, PUNKNOWN outer)
    : CUnknownBase(outer),
      m_pEngine(engine),
      m_pFetch(nullptr),
      m_FetchBytes(0),
      m_FetchFrames(0),
      m_HeldFrames(0),
      m_b3d(0),
      m_PlayState(kPlayCreated),
      m_bReverbSend(0),
      m_bX87(0),
      m_BufferFormat{},
      m_VoiceFormat{},
      m_ReadLength(0),
      m_Phase(0),
      m_Step(0x10000),
      m_Frequency(0),
      m_Doppler(0x10000),
      m_bStepDirty(0),
      m_SpeakerType(0),
      m_ChannelVolume{},
      m_pUpstream(nullptr),
      m_bDeferred(0),
      m_bMultichannel(0),
      m_bStereoOnly(0),
      m_VoiceState(kVoiceSilent),
      m_Priority(0),
      m_ListenerInstance(0),
      m_bListenerBound(0),
      m_bCounted3d(0),
      m_p3dScratch(nullptr),
      m_3dState(engine, this),
      m_PropertySet(environment, this),
      m_pEnvSource(nullptr),
      m_p3dVoice(nullptr) {
  m_Source.Reset(this);
}

CSoundBuffer::~CSoundBuffer() {
  m_pEngine->AcquireConfiguration();
  m_pEngine->RemoveVoiceFromList(this);
  if (m_bCounted3d) m_pEngine->UncountThreeDBuffer();
  m_bCounted3d = 0;
  ReleaseVoice();
  DeleteEnvironmentSource();
  m_pEngine->ReleaseConfiguration();
  if (m_p3dScratch != nullptr) AlignedDelete(m_p3dScratch);
  m_p3dScratch = nullptr;
}

HRESULT CSoundBuffer::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CSoundBuffer>;
  static constexpr Row kServed[] = {
      {IID_INodeControl, Row::FaceOf<IVoiceControl>},
      {IID_IVoiceControl, Row::FaceOf<IVoiceControl>},
      {IID_IBufferFormat, Row::FaceOf<IBufferFormat>},
      {IID_IDsDriverPropertySet, Row::FaceOf<IDsDriverPropertySet>},
      {IID_IUnknown, Row::FaceOf<CUnknownBase>},
  };
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

HRESULT CSoundBuffer::Init(IVoiceControl** out, IAudioSource* upstream, const WAVEFORMATEX* format, ULONG is3d,
                           ULONG deferred, ULONG multichannel, ULONG stereoOnly) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (upstream == nullptr || format == nullptr || !SoundBufferFormatIsPacked(format)) return E_INVALIDARG;
  m_pUpstream = upstream;
  m_b3d = is3d ? 1 : 0;
  m_bDeferred = deferred ? 1 : 0;
  m_bMultichannel = multichannel ? 1 : 0;
  m_bStereoOnly = stereoOnly ? 1 : 0;
  if (m_b3d) {
    m_pEngine->CountThreeDBuffer();
    m_bCounted3d = 1;
  }
  m_BufferFormat = *format;
  m_Frequency = format->nSamplesPerSec;
  m_Source.Reset(this);
  m_Source.AddRef();  // held for the buffer's life

  // The environment the applications chose reaches new buffers too.
  if (m_pEngine->GetEnvironmentListener(1) != nullptr) EnsureEnvironmentSource(m_pEngine->GetListenerModel());

  m_pFetch = nullptr;
  m_VoiceState = kVoiceSilent;
  m_Priority = 0;
  m_ListenerInstance = 0;
  m_bListenerBound = 0;
  m_PlayState = kPlayCreated;
  for (ULONG& v : m_ChannelVolume) v = kSoundBufferUnityVolume;
  m_bX87 = m_pEngine->GetContext()->MixesInFloat() ? 1 : 0;

  m_pEngine->AddVoiceToList(this);
  HRESULT hr = m_pEngine->AllocateVoice(this, 0);
  if (FAILED(hr)) return hr;
  *out = static_cast<IVoiceControl*>(this);
  return static_cast<HRESULT>(m_pUpstream->Connect(static_cast<IVoiceControl*>(this)));
}

HRESULT NewEngineSoundBuffer(CSoundEngine* engine, SoundBufferClass cls, const SoundBufferRequest* request) {
  if (engine == nullptr || request == nullptr || request->out == nullptr) return E_INVALIDARG;
  *request->out = nullptr;
  if (request->format == nullptr || request->source == nullptr || !SoundBufferFormatIsPacked(request->format)) {
    return E_INVALIDARG;
  }
  CSoundBuffer* buffer = nullptr;
  if (cls == kSoundBufferFloat) {
    buffer = new CSoundBufferFloat(VoiceHostOf(engine), EnvironmentHostOf(engine), request->outer);
  } else {
    buffer = new CSoundBufferMmx(VoiceHostOf(engine), EnvironmentHostOf(engine), request->outer);
  }
  if (buffer == nullptr) return E_OUTOFMEMORY;
  CUnknownBase* unknown = buffer;
  unknown->NonDelegatingAddRef();  // the creator's
  HRESULT hr = buffer->Init(request->out, request->source, request->format, request->is3d, request->deferred,
                            request->multichannel, request->stereoOnly);
  if (FAILED(hr)) {
    *request->out = nullptr;
    unknown->NonDelegatingRelease();
  }
  return hr;
}

// --- Binding ------------------------------------------------------------------------------

HRESULT CSoundBuffer::Initialize(const VoiceInitialize* init) {
  if (init == nullptr) return E_INVALIDARG;
  return InitializeVoice(init->force);
}

HRESULT CSoundBuffer::InitializeVoice(ULONG force) {
  m_bReverbSend = (m_pEngine->GetReverbDsp() != nullptr &&
                   (m_pEngine->IsReverbRecordGiven() || m_pEngine->AreReverbDefaultsInUse() || m_b3d))
                      ? 1
                      : 0;
  m_SpeakerType = m_pEngine->GetSpeakerType();
  HRESULT hr = BindToEngine(force);
  if (FAILED(hr)) return hr;
  // Through the buffer's own setters, so that the 7-channel mapping applies.
  if (m_Source.m_pVoice != nullptr) {
    const ULONG channels = m_BufferFormat.nChannels < 8 ? m_BufferFormat.nChannels : 8;
    for (ULONG i = 0; i < channels; ++i) SetChannelVolume(i, m_ChannelVolume[i]);
  } else {
    const ULONG pair[2] = {m_ChannelVolume[0], m_ChannelVolume[1]};
    SetVolume(pair);
  }
  // A buffer that was playing when its voice went starts on the new one.
  if (m_PlayState == kPlayPlaying) {
    m_PlayState = kPlayStopped;
    Run();
  }
  return S_OK;
}

HRESULT CSoundBuffer::BindToEngine(ULONG force) {
  m_Phase = 0;
  m_Doppler = 0x10000;
  m_bStepDirty = 1;
  if (m_PlayState != kPlayPlaying && !force) {
    if ((m_pEngine->GetConfiguration()->Flags & kConfigReclaimVoices) ||
        (m_b3d && (m_bDeferred || m_pEngine->GetVoiceManagerMode() != kVoiceManagerNone))) {
      return S_OK;  // bound when it plays
    }
  }
  // A rebind gives the old voice back first: a buffer holds one voice.
  if (IsBound()) ReleaseVoice();

  m_VoiceFormat = m_BufferFormat;
  m_VoiceFormat.nSamplesPerSec = SoundBufferVoiceRate(
      m_BufferFormat.nSamplesPerSec, (m_b3d || m_bReverbSend) ? TRUE : FALSE, m_pEngine->GetContext()->GetParams()->maxRateIndex);
  if (m_VoiceFormat.nChannels == 7) m_VoiceFormat.nChannels = 8;
  if (m_bReverbSend && Prepare3d() == 0) m_bReverbSend = 0;

  ULONG slots = 0;
  HRESULT hr =
      m_pEngine->BindVoiceToBus(&m_Source, &m_VoiceFormat, m_b3d, &slots, m_bMultichannel, m_bStereoOnly, nullptr);
  if (FAILED(hr)) return hr;
  m_Source.m_nBusSlots = slots;
  m_pEngine->ClaimVoiceSlot(this, slots, 1);

  if (m_pFetch == nullptr) {
    const ULONG frames = SoundBufferFetchFrames(m_VoiceFormat.nSamplesPerSec, m_pEngine->GetMaxVoiceRate());
    const ULONGLONG perFrame =
        m_BufferFormat.wBitsPerSample <= 16
            ? static_cast<ULONGLONG>(m_BufferFormat.nChannels) * m_BufferFormat.wBitsPerSample / 8
            : static_cast<ULONGLONG>(m_BufferFormat.nChannels) * 4;
    const ULONGLONG bytes = perFrame * frames;
    m_pFetch = bytes <= 0xFFFFFFFFull ? static_cast<UCHAR*>(AlignedNew(static_cast<SIZE_T>(bytes))) : nullptr;
    if (m_pFetch == nullptr) return E_OUTOFMEMORY;
    m_FetchBytes = static_cast<ULONG>(bytes);
    m_FetchFrames = frames;
    m_HeldFrames = 0;
  }

  if (m_bReverbSend) {
    // A buffer the environment already gave a source (an application's EAX
    // or I3DL2 request) keeps it; only the control panel's reverb makes one.
    if (m_pEnvSource == nullptr) {
      if (!m_pEngine->IsReverbRecordGiven() && !m_pEngine->AreReverbDefaultsInUse()) return E_NOTIMPL;
      hr = AttachI3dl2Source();
      if (FAILED(hr)) return hr;
    }
    if (m_p3dVoice == nullptr) return Create3dVoice();
  }
  return S_OK;
}

HRESULT CSoundBuffer::Create3dVoice() {
  C3dVoice* voice = m_bX87 ? static_cast<C3dVoice*>(new C3dVoiceFloat())
                            : new C3dVoiceMmx(m_pEngine->GetContext()->UseSse2());
  if (voice == nullptr) return E_OUTOFMEMORY;
  voice->Reset();
  const ULONG rate = m_VoiceFormat.nSamplesPerSec == 48000 ? 44100 : m_VoiceFormat.nSamplesPerSec;
  if (voice->Init(rate, static_cast<ULONG>(static_cast<ULONGLONG>(rate) * 128 / 44100), 1) == 0) {
    // Without its buffers the voice could not be fed: the buffer plays dry.
    voice->NonDelegatingRelease();
    return S_OK;
  }
  m_p3dVoice = voice;
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  if (m_pEnvSource != nullptr && layer->AttachVoice != nullptr) {
    layer->AttachVoice(m_pEnvSource, voice);
    // What a game set on the source before the buffer played (its
    // occlusion, say) is computed now: the pass's updates bring the voice's
    // filters along, but the direct level reaches the 3D volume only here
    // and at the buffer's applies.
    if (m_b3d) TakeDirectLevel();
  }
  return m_pEngine->AttachToReverbBus(voice, rate);
}

VOID CSoundBuffer::Release3dVoice() {
  C3dVoice* voice = m_p3dVoice;
  if (voice == nullptr) return;
  voice->Stop();
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  if (m_pEnvSource != nullptr && layer->AttachVoice != nullptr) layer->AttachVoice(m_pEnvSource, nullptr);
  m_p3dVoice = nullptr;
  // Its bus connection goes with its last reference.
  voice->NonDelegatingRelease();
}

VOID CSoundBuffer::ReleaseVoice() {
  if (!IsBound()) return;
  // The voice leaves its bus row: no pass may walk the row meanwhile.
  m_pEngine->HoldServicePass();
  m_Source.m_pControl->Stop();
  m_Source.Disconnect();
  m_pEngine->ClaimVoiceSlot(this, m_Source.m_nBusSlots, 0);
  m_Source.m_nBusSlots = 0;
  Release3dVoice();
  if (m_pFetch != nullptr) AlignedDelete(m_pFetch);
  m_pFetch = nullptr;
  m_HeldFrames = 0;
  m_pEngine->ResumeServicePass();
}

VOID CSoundBuffer::TerminateVoice() {
  m_VoiceState = kVoiceBumped;
  m_PlayState = kPlayStopped;
  if (m_Source.m_pControl != nullptr) m_Source.m_pControl->Stop();
  if (m_p3dVoice != nullptr) m_p3dVoice->Stop();
}

CSoundBuffer::CBuffer3dState::CBuffer3dState(IVoiceHost* engine, CSoundBuffer* owner)
    : C3dBufferState(engine, engine->GetOwnListener()), m_pOwner(owner) {}

ULONG CSoundBuffer::GetAudibility() { return ((m_ChannelVolume[0] + m_ChannelVolume[1]) >> 1) * Get3dVolume() + 1; }

VOID CSoundBuffer::UpdateStep() {
  if (!m_bStepDirty) return;
  m_Step = SoundBufferStep(m_Frequency, m_Doppler, m_VoiceFormat.nSamplesPerSec, m_pEngine->GetMaxVoiceRate());
  m_bStepDirty = 0;
}

// --- Controls -----------------------------------------------------------------------------

HRESULT CSoundBuffer::Run() {
  if (m_PlayState == kPlayPlaying) return S_OK;
  m_pEngine->AcquireConfiguration();
  if (!IsBound()) {
    HRESULT hr = m_pEngine->AllocateVoice(this, 1);
    if (FAILED(hr)) {
      m_pEngine->ReleaseConfiguration();
      if (!m_b3d) return E_FAIL;
      m_VoiceState = kVoicePlayFailed;
      return hr;
    }
  }
  m_HeldFrames = 0;  // the fetch restarts empty; the phase stays
  UpdateVoiceMix();
  CRunGate* gate = m_pEngine->GetRunGate();
  gate->Raise();
  if (m_Source.m_pControl != nullptr) m_Source.m_pControl->Run();
  if (m_p3dVoice != nullptr) m_p3dVoice->Run();
  gate->Lower();
  m_VoiceState = kVoicePlaying;
  m_PlayState = kPlayPlaying;
  m_pEngine->ReleaseConfiguration();
  return S_OK;
}

// The controls below reach the render voice under the engine's
// configuration lock, under which a graph rebuild gives the voice back.
HRESULT CSoundBuffer::Stop() {
  m_pEngine->AcquireConfiguration();
  if (m_PlayState != kPlayStopped) {
    CRunGate* gate = m_pEngine->GetRunGate();
    gate->Raise();
    if (m_Source.m_pControl != nullptr) m_Source.m_pControl->Stop();
    if (m_p3dVoice != nullptr) m_p3dVoice->Stop();
    gate->Lower();
    m_VoiceState = kVoiceSilent;
    m_PlayState = kPlayStopped;
  }
  m_pEngine->ReleaseConfiguration();
  return S_OK;
}

HRESULT CSoundBuffer::Service() {
  if (m_Source.m_pControl != nullptr) m_Source.m_pControl->Service();
  return S_OK;
}

HRESULT CSoundBuffer::SetFrequency(ULONG hz) {
  // Outside this range the pitch means nothing, and the step's arithmetic
  // stays far from its limits.
  if (hz < kSoundBufferMinFrequency || hz > kSoundBufferMaxFrequency) return E_INVALIDARG;
  if (hz == m_Frequency) return S_OK;
  m_pEngine->AcquireConfiguration();
  m_Frequency = hz;
  m_bStepDirty = 1;
  if (m_PlayState == kPlayPlaying) UpdateVoiceMix();
  m_pEngine->ReleaseConfiguration();
  return S_OK;
}

HRESULT CSoundBuffer::SetVolume(const ULONG* leftRight) {
  if (leftRight == nullptr) return E_POINTER;
  m_pEngine->AcquireConfiguration();
  m_ChannelVolume[0] = leftRight[0];
  m_ChannelVolume[1] = leftRight[1];
  HRESULT hr = S_OK;
  if (!m_b3d && m_Source.m_pControl != nullptr) {
    hr = m_Source.m_pControl->SetVolume(leftRight);
  } else if (m_PlayState == kPlayPlaying) {
    UpdateVoiceMix();
  }
  m_pEngine->ReleaseConfiguration();
  return hr;
}

HRESULT CSoundBuffer::ForwardChannelVolume(ULONG channel, ULONG volume) {
  IVoiceControl* voice = m_Source.m_pVoice;
  if (m_BufferFormat.nChannels == 7 && static_cast<LONG>(channel) >= 0) {
    // The voice carries a 7-channel buffer as eight: the side pair at 6 and
    // 7, and the back centre on both back positions.
    if (channel == 4 || channel == 5) return voice->SetChannelVolume(channel + 2, volume);
    if (channel == 6) {
      voice->SetChannelVolume(4, volume);
      return voice->SetChannelVolume(5, volume);
    }
  }
  return voice->SetChannelVolume(channel, volume);
}

HRESULT CSoundBuffer::SetChannelVolume(ULONG channel, ULONG volume) {
  const ULONG channels = m_BufferFormat.nChannels < 8 ? m_BufferFormat.nChannels : 8;
  if (static_cast<LONG>(channel) >= 0 && channel >= channels) return E_INVALIDARG;  // the buffer has no such channel
  m_pEngine->AcquireConfiguration();
  if (static_cast<LONG>(channel) < 0) {
    for (ULONG i = 0; i < channels; ++i) m_ChannelVolume[i] = volume;
  } else {
    m_ChannelVolume[channel] = volume;
  }
  HRESULT hr = S_OK;
  if (!m_b3d && m_Source.m_pVoice != nullptr) {
    hr = ForwardChannelVolume(channel, volume);
  } else if (m_PlayState == kPlayPlaying) {
    UpdateVoiceMix();
  }
  m_pEngine->ReleaseConfiguration();
  return hr;
}

HRESULT CSoundBuffer::GetQueuedFrames(ULONG* bytes) {
  if (bytes == nullptr) return E_POINTER;
  if (m_VoiceState == kVoiceBumped) {
    *bytes = m_FetchBytes;
    return E_NOTIMPL;
  }
  ULONG queued = 0;
  m_pEngine->AcquireConfiguration();
  if (m_Source.m_pControl != nullptr && FAILED(m_Source.m_pControl->GetQueuedFrames(&queued))) queued = 0;
  m_pEngine->ReleaseConfiguration();
  // The queue is counted as 44.1 kHz frames whatever rate the sink runs at.
  const ULONG frames = static_cast<ULONG>((static_cast<ULONGLONG>(m_Frequency) * queued) / 44100);
  *bytes = static_cast<ULONG>(m_BufferFormat.nChannels) * (m_BufferFormat.wBitsPerSample / 8) * frames;
  return S_OK;
}

HRESULT CSoundBuffer::HasSpace(ULONG) { return IsBound() ? 1 : 0; }

HRESULT CSoundBuffer::SetFormat(const WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  if (m_PlayState == kPlayPlaying) return DSERR_INVALIDCALL;
  if (!SoundBufferFormatIsPacked(format)) return E_INVALIDARG;
  m_pEngine->AcquireConfiguration();
  ReleaseVoice();
  m_BufferFormat = *format;
  m_Frequency = format->nSamplesPerSec;
  m_pEngine->AllocateVoice(this, 0);
  m_pEngine->ReleaseConfiguration();
  return S_OK;
}
