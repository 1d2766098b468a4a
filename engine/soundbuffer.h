// The engine's voice of the DirectSound kind: one sound buffer per PCM
// stream that plays through the engine. It carries the play, frequency,
// volume and format controls, binds itself to a render voice on a bus row
// through the voice manager, and serves that render voice's reads: each read
// fetches raw PCM from upstream, brings it to the 16-bit scale, resamples it
// by linear interpolation and splits it into the channel arrays asked for.
//
// CSoundBuffer holds everything that does not depend on the processor; the
// per-format fetches of 8-bit and 16-bit data belong to its two classes,
// CSoundBufferFloat (x87 engine: floats for every width) and CSoundBufferMmx
// (int16 for 8-bit and 16-bit data). The 24-bit and 32-bit fetches are the
// base's and shared by both.
#pragma once

#include "audionode.h"
#include "ds3dpropertyset.h"
#include "enginefactories.h"
#include "enginelist.h"
#include "mixkernels.h"
#include "unknownbase.h"
#include "wdm.h"

class CSoundEngine;
class IEnvironmentHost;
class IVoiceHost;
class CSoundBuffer;

// {6D1C3F40-8B2E-4A57-9E0D-3C5B7A1F2E64}: the engine's own render voices ask
// a source for it to learn that it is a sound buffer's, whose 16-bit stereo
// reads they can mix straight from its fetch buffer.
inline constexpr GUID IID_CSoundBufferSource = {
    0x6D1C3F40, 0x8B2E, 0x4A57, {0x9E, 0x0D, 0x3C, 0x5B, 0x7A, 0x1F, 0x2E, 0x64}};
class CEnvSource;
class C3dVoice;

// --- The numbers the binding and the data path rest on ------------------------------

// The voice rate for a buffer rate: 11025, 22050, 44100 (also for every 3D
// or reverb-send buffer), 48000, 96000 or 192000, the last two only as far as
// the max-rate index allows.
ULONG SoundBufferVoiceRate(ULONG rate, BOOLEAN forced44k, LONG maxRateIndex);
// The longest read the bus asks of a voice at `rate`: 32 ... 1024 frames.
ULONG SoundBufferBlockFrames(ULONG rate);
// Source frames the fetch buffer holds for a voice rate: min(10 blocks, the
// block of the engine's maximum voice rate) + 16.
ULONG SoundBufferFetchFrames(ULONG voiceRate, ULONG maxVoiceRate);
// The 16.16 step: source frames per voice frame at `frequency` (times the
// 16.16 Doppler ratio), never consuming the source faster than the engine's
// maximum voice rate and never above 10.0.
ULONG SoundBufferStep(ULONG frequency, ULONG doppler, ULONG voiceRate, ULONG maxVoiceRate);

// The frequencies a buffer plays at; SetFrequency refuses others.
inline constexpr ULONG kSoundBufferMinFrequency = 100;
inline constexpr ULONG kSoundBufferMaxFrequency = 200000;

// The 16.16 Doppler ratio held so that frequency x ratio stays within
// 100 Hz ... 100 kHz.
ULONG SoundBufferDopplerLimit(ULONG frequency, ULONG ratio);

// The source sub-object: what the render voice pulls. It has its own
// reference count (the buffer holds one for its life) and answers IUnknown
// only (and the engine's own IID_CSoundBufferSource, which hands out the
// object itself); it keeps the render voice's interfaces, counted.
class CSoundBufferSource final : public AudioSourceDefaults<IAudioSource> {
 public:
  CSoundBufferSource() = default;
  CSoundBufferSource(const CSoundBufferSource&) = delete;
  CSoundBufferSource& operator=(const CSoundBufferSource&) = delete;

  HRESULT QueryInterface(REFIID iid, PVOID* object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // Mono reads into one array; multichannel reads into an array of eight
  // channel pointers in the bus's position order. 0.
  NTSTATUS Read(PVOID buffer, ULONG frames) override;
  // The render voice connects itself (null disconnects): 0, or for a 3D
  // buffer the result of its pan query.
  NTSTATUS Connect(INodeControl* partner) override;
  // Stereo reads: the mean, left and right. 0.
  NTSTATUS ReadChannels(float* mean, float* left, float* right, ULONG frames) override;
  // The fused stereo read (see CSoundBuffer::CanMixStereo16).
  inline BOOLEAN CanMixStereo16();
  inline VOID MixStereo16(MixStereoKernel kernel, SHORT gainLeft, SHORT gainRight, LONG* left, LONG* right,
                          ULONG frames, BOOLEAN add);
  // The fused multichannel read (see CSoundBuffer::CanMixMulti16).
  inline BOOLEAN CanMixMulti16();
  inline VOID MixMulti16(const SHORT* gains, LONG* const* planes, const BOOLEAN* add, ULONG frames);
  // Their float stores (see CSoundBuffer::MixStereo16Float).
  inline VOID MixStereo16Float(MixStereoFloatKernel kernel, SHORT gainLeft, SHORT gainRight, float* left,
                               float* right, ULONG frames);
  inline VOID MixMulti16Float(const SHORT* gains, float* const* planes, ULONG frames);

  VOID Reset(CSoundBuffer* owner);
  // Releases the three interfaces of the render voice, cleared before the
  // releases so that a voice going away may call Connect (null) again.
  VOID Disconnect();

  CSoundBuffer* m_pOwner = nullptr;
  INodeControl* m_pControl = nullptr;
  IPanControl* m_pPan = nullptr;
  IVoiceControl* m_pVoice = nullptr;
  ULONG m_nBusSlots = 0;
  volatile LONG m_lRefCount = 0;
};

class CSoundBuffer : public CDelegatingUnknown<IVoiceControl, CSoundBuffer>,
                     public CDelegatingUnknown<IBufferFormat, CSoundBuffer>,
                     public CDelegatingUnknown<IDsDriverPropertySet, CSoundBuffer>,
                     public CVoiceListEntry,
                     public CUnknownBase {
 public:
  // Play states.
  static constexpr ULONG kPlayCreated = 0;
  static constexpr ULONG kPlayPlaying = 1;
  static constexpr ULONG kPlayStopped = 2;
  // Voice states of the voice manager.
  static constexpr ULONG kVoicePlaying = 0;
  static constexpr ULONG kVoiceSilent = 1;
  static constexpr ULONG kVoiceBumped = 2;
  static constexpr ULONG kVoicePlayFailed = 3;

  CSoundBuffer(IVoiceHost* engine, IEnvironmentHost* environment, PUNKNOWN outer);
  ~CSoundBuffer() override;

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  // Called once right after construction: 0, or the voice manager's or the
  // upstream's error (the creator then destroys the buffer).
  HRESULT Init(IVoiceControl** out, IAudioSource* upstream, const WAVEFORMATEX* format, ULONG is3d, ULONG deferred,
               ULONG multichannel, ULONG stereoOnly);

  // --- IVoiceControl -------------------------------------------------------------
  HRESULT Run() override;
  HRESULT Stop() override;
  HRESULT Service() override;
  HRESULT SetFrequency(ULONG hz) override;
  HRESULT SetVolume(const ULONG* leftRight) override;
  // The bytes of the buffer's data the engine holds queued.
  HRESULT GetQueuedFrames(ULONG* bytes) override;
  HRESULT Advance(ULONG) override { return E_NOTIMPL; }
  HRESULT Mute() override { return E_NOTIMPL; }
  HRESULT Unmute(ULONG) override { return E_NOTIMPL; }
  HRESULT HasSpace(ULONG frames) override;
  HRESULT SetChannelVolume(ULONG channel, ULONG volume) override;
  // (Re)binds with the request's force flag.
  HRESULT Initialize(const VoiceInitialize* init) override;

  // --- IBufferFormat ---------------------------------------------------------------
  HRESULT SetFormat(const WAVEFORMATEX* format) override;

  // --- IDsDriverPropertySet ---------------------------------------------------------
  HRESULT Get(const DSPROPERTY* property, PVOID params, ULONG paramsLength, PVOID data, ULONG dataLength,
              ULONG* returned) override;
  HRESULT Set(const DSPROPERTY* property, PVOID params, ULONG paramsLength, PVOID data, ULONG dataLength) override;
  HRESULT QuerySupport(REFGUID set, ULONG id, ULONG* support) override;

  // --- What the voice manager weighs and asks --------------------------------------
  BOOLEAN IsBoundToListener(ULONG instanceId) override;
  VOID Apply3d(ULONG instanceId) override;
  BOOLEAN Is3dBuffer() override { return m_b3d ? TRUE : FALSE; }
  ULONG GetPlayState() override { return m_PlayState; }
  ULONG GetLeftVolume() override { return m_ChannelVolume[0]; }
  ULONG GetRightVolume() override { return m_ChannelVolume[1]; }
  // The 3D state's volume: distance and cone weigh in the voice stealing.
  ULONG Get3dVolume() override { return m_b3d ? m_3dState.m_Volume : 0xFFFF; }
  ULONG GetVoiceManagerPriority() override { return m_Priority; }
  HRESULT BindVoice(ULONG force) override { return InitializeVoice(force); }
  VOID ReleaseVoice() override;
  VOID TerminateVoice() override;
  HRESULT EnsureEnvironmentSource(ULONG model) override;
  VOID RemoveEnvironmentSource() override { DeleteEnvironmentSource(); }

  // ((volume 0 + volume 1) >> 1) x the 3D volume + 1.
  ULONG GetAudibility();

  // --- The data path: the source sub-object's reads --------------------------------
  VOID ReadVoice(PVOID buffer, ULONG frames);
  VOID ReadVoiceChannels(float* mean, float* left, float* right, ULONG frames);
  // A 16-bit stereo buffer at unity pitch, fetched as int16, with no reverb
  // send to feed: its next read may skip the split into mean, left and right
  // and go straight from the fetch buffer into a voice's integer sums.
  BOOLEAN CanMixStereo16();
  // That read: left[k] (=|+=) (left sample * gainLeft) >> 14, the same for
  // right, by `kernel`; consumes the frames as ReadVoiceChannels does.
  VOID MixStereo16(MixStereoKernel kernel, SHORT gainLeft, SHORT gainRight, LONG* left, LONG* right, ULONG frames,
                   BOOLEAN add);
  // The same for a 16-bit quad, 5.1 or 7.1 buffer whose channels each land
  // on a voice position of their own (no fold-down).
  BOOLEAN CanMixMulti16();
  // That read: planes[p] (=|+=, by add[p]) (sample of position p * gains[p])
  // >> 14 for each voice position p with a plane; consumes the frames as
  // ReadVoice does.
  VOID MixMulti16(const SHORT* gains, LONG* const* planes, const BOOLEAN* add, ULONG frames);
  // Both reads storing each sum as the float the bus stage's conversion
  // would make of it (for a voice that is its stage's only integer input).
  VOID MixStereo16Float(MixStereoFloatKernel kernel, SHORT gainLeft, SHORT gainRight, float* left, float* right,
                        ULONG frames);
  VOID MixMulti16Float(const SHORT* gains, float* const* planes, ULONG frames);

  // --- State, for the property sets and tests -----------------------------------------
  static CSoundBuffer* FromVoice(IVoiceControl* voice) { return static_cast<CSoundBuffer*>(voice); }
  IAudioSource* GetSource() { return &m_Source; }
  const CSoundBufferSource* GetSourceObject() const { return &m_Source; }
  const WAVEFORMATEX& GetBufferFormat() const { return m_BufferFormat; }
  const WAVEFORMATEX& GetVoiceFormat() const { return m_VoiceFormat; }
  ULONG GetFrequency() const { return m_Frequency; }
  ULONG GetStep() const { return m_Step; }
  ULONG GetPhase() const { return m_Phase; }
  ULONG GetVoiceState() const { return m_VoiceState; }
  ULONG GetChannelVolume(ULONG channel) const { return channel < 8 ? m_ChannelVolume[channel] : 0; }
  ULONG GetSpeakerType() const { return m_SpeakerType; }
  BOOLEAN HasReverbSend() const { return m_bReverbSend ? TRUE : FALSE; }
  const UCHAR* GetFetchBuffer() const { return m_pFetch; }
  ULONG GetFetchBytes() const { return m_FetchBytes; }
  ULONG GetFetchFrames() const { return m_FetchFrames; }
  ULONG GetHeldFrames() const { return m_HeldFrames; }
  BOOLEAN IsBound() const { return m_Source.m_pControl != nullptr ? TRUE : FALSE; }
  VOID SetVoiceManagerPriority(ULONG priority) { m_Priority = priority; }
  C3dBufferState* Get3dState() { return &m_3dState; }
  ULONG GetDopplerRatio() const { return m_Doppler; }
  ULONG GetBoundListenerInstance() const { return m_bListenerBound ? m_ListenerInstance : 0; }
  // The environment source when it has reached model `level`, else null.
  CEnvSource* EnvironmentSourceAt(ULONG level) const;
  // The source's operations by model level (1 EAX 1.0, 2 I3DL2, 8 EAX 2.0):
  // 0, E_NOTIMPL without an environment listener, E_OUTOFMEMORY.
  HRESULT AttachEax1Source();
  HRESULT AttachI3dl2Source();
  HRESULT AttachEax2Source();
  VOID DeleteEnvironmentSource();
  // The reverb send's voice while the buffer is bound, else null.
  C3dVoice* Get3dVoice() const { return m_p3dVoice; }

 protected:
  // --- The per-format fetches of the class ----------------------------------------------
  // Each consumes the source for `frames` voice frames and writes them in the
  // class's sample type (the granted voice width). 8-bit and 16-bit data
  // only; the base serves the wider ones.
  virtual VOID ReadMono8(PVOID out, ULONG frames) = 0;
  virtual VOID ReadMono16(PVOID out, ULONG frames) = 0;
  virtual VOID ReadStereo8(PVOID mean, PVOID left, PVOID right, ULONG frames) = 0;
  virtual VOID ReadStereo16(PVOID mean, PVOID left, PVOID right, ULONG frames) = 0;
  // 4, 6, 7 and 8 channels into the positions of the granted voice.
  virtual VOID ReadMulti16(PVOID* positions, ULONG frames) = 0;
  // TRUE for the class whose 8- and 16-bit fetches give int16.
  virtual BOOLEAN FetchesInt16() const { return FALSE; }
  // The reverb send's preparation: 1, or 0 when its scratch cannot be had.
  virtual ULONG Prepare3d() = 0;
  // Hands the read's mono copy (its first array, or a mix into the scratch
  // in the 3D voice's sample type) to the 3D voice.
  virtual VOID Feed3d(PVOID first, ULONG frames) = 0;
  // The float mix of a multichannel read into the scratch (by the buffer's
  // channel count): what both classes' reverb send starts from.
  VOID MixPositions(const float* const* positions, float* out, ULONG frames) const;

  // The 24-bit and 32-bit fetches (floats).
  VOID ReadHighResMono(float* out, ULONG frames);
  VOID ReadHighResStereo(float* mean, float* left, float* right, ULONG frames);
  VOID ReadHighResMulti(PVOID* positions, ULONG frames);

  // The common fetch step: upstream fills the fetch buffer up to what
  // `frames` voice frames need (24-bit and 32-bit samples become floats in
  // place); Consume then drops the frames the walk went past.
  VOID Fill(ULONG frames, ULONG lookAhead = 4);
  VOID Consume(ULONG frames);
  BOOLEAN IsUnity() const { return m_Phase == 0 && m_Step == 0x10000; }
  // Bytes of one frame in the fetch buffer.
  ULONG FetchFrameBytes() const {
    const ULONG channels = m_BufferFormat.nChannels;
    return m_BufferFormat.wBitsPerSample <= 16 ? channels * m_BufferFormat.wBitsPerSample / 8 : channels * 4;
  }
  // The positions a multichannel read writes: the voice's, at most eight.
  ULONG VoicePositions() const;

  IVoiceHost* m_pEngine;
  UCHAR* m_pFetch;
  ULONG m_FetchBytes;
  ULONG m_FetchFrames;  // the capacity in source frames
  ULONG m_HeldFrames;
  ULONG m_b3d;
  ULONG m_PlayState;
  ULONG m_bReverbSend;
  ULONG m_bX87;
  WAVEFORMATEX m_BufferFormat;
  WAVEFORMATEX m_VoiceFormat;
  ULONG m_ReadLength;
  ULONG m_Phase;  // 16.16 inside the fetch buffer
  ULONG m_Step;   // 16.16 source frames per voice frame
  ULONG m_Frequency;
  ULONG m_Doppler;  // 16.16
  ULONG m_bStepDirty;
  ULONG m_SpeakerType;
  ULONG m_ChannelVolume[8];
  IAudioSource* m_pUpstream;  // not counted: upstream holds this buffer
  ULONG m_bDeferred;
  ULONG m_bMultichannel;
  ULONG m_bStereoOnly;
  ULONG m_VoiceState;
  ULONG m_Priority;
  ULONG m_ListenerInstance;
  ULONG m_bListenerBound;
  ULONG m_bCounted3d;
  CSoundBufferSource m_Source;
  PVOID m_p3dScratch;  // owned; the reverb send's mono mix

  // The buffer's override of the 3D apply: the environment source hears of
  // distance, direction and cone, and its direct level enters the volume.
  class CBuffer3dState final : public C3dBufferState {
   public:
    CBuffer3dState(IVoiceHost* engine, CSoundBuffer* owner);
    ULONG Apply(CDs3dListener* listener) override;

   private:
    CSoundBuffer* m_pOwner;
  };
  CBuffer3dState m_3dState;
  CBufferPropertySet m_PropertySet;
  CEnvSource* m_pEnvSource;
  C3dVoice* m_p3dVoice;  // one reference

 private:
  // 0 also when the voice's own buffers cannot be had: the buffer then plays
  // without its send.
  HRESULT Create3dVoice();
  VOID Release3dVoice();
  VOID Feed3dVoice(PVOID first, ULONG frames);
  HRESULT InitializeVoice(ULONG force);
  HRESULT BindToEngine(ULONG force);
  VOID UpdateStep();
  // Pushes the 3D state to a 3D render voice; nothing without its pan control.
  VOID UpdateVoiceMix();
  ULONG Apply3dState(CDs3dListener* listener);
  VOID PushEnvironmentGeometry(ULONG mask);
  // The environment source's levels computed and its direct level taken
  // into the 3D volume.
  VOID TakeDirectLevel();
  HRESULT CreateEnvironmentSource();
  HRESULT AttachEnvironmentSource(ULONG level);
  HRESULT ForwardChannelVolume(ULONG channel, ULONG volume);
  // The longest piece of a read whose need fits the fetch buffer.
  ULONG PieceFrames() const;
  // The fused reads' walks: `mix` takes the fetched frames, the piece's
  // length and how many frames came before it.
  template <class Mix>
  VOID MixStereoPieces(ULONG frames, Mix mix);
  template <class Mix>
  VOID MixMultiPieces(ULONG frames, Mix mix);
};

// The x87 class: floats for every width.
class CSoundBufferFloat final : public CSoundBuffer {
 public:
  CSoundBufferFloat(IVoiceHost* engine, IEnvironmentHost* environment, PUNKNOWN outer)
      : CSoundBuffer(engine, environment, outer) {}

 protected:
  VOID ReadMono8(PVOID out, ULONG frames) override;
  VOID ReadMono16(PVOID out, ULONG frames) override;
  VOID ReadStereo8(PVOID mean, PVOID left, PVOID right, ULONG frames) override;
  VOID ReadStereo16(PVOID mean, PVOID left, PVOID right, ULONG frames) override;
  VOID ReadMulti16(PVOID* positions, ULONG frames) override;
  ULONG Prepare3d() override;
  VOID Feed3d(PVOID first, ULONG frames) override;
};

// The MMX class: int16 for 8-bit and 16-bit data, through MMX kernels for
// mono (with a zero-copy and a 2:1 path at 16 bits).
class CSoundBufferMmx final : public CSoundBuffer {
 public:
  CSoundBufferMmx(IVoiceHost* engine, IEnvironmentHost* environment, PUNKNOWN outer)
      : CSoundBuffer(engine, environment, outer) {}

 protected:
  VOID ReadMono8(PVOID out, ULONG frames) override;
  VOID ReadMono16(PVOID out, ULONG frames) override;
  VOID ReadStereo8(PVOID mean, PVOID left, PVOID right, ULONG frames) override;
  VOID ReadStereo16(PVOID mean, PVOID left, PVOID right, ULONG frames) override;
  VOID ReadMulti16(PVOID* positions, ULONG frames) override;
  BOOLEAN FetchesInt16() const override { return TRUE; }
  ULONG Prepare3d() override;
  VOID Feed3d(PVOID first, ULONG frames) override;
};

BOOLEAN CSoundBufferSource::CanMixStereo16() { return m_pOwner != nullptr && m_pOwner->CanMixStereo16(); }

VOID CSoundBufferSource::MixStereo16(MixStereoKernel kernel, SHORT gainLeft, SHORT gainRight, LONG* left, LONG* right,
                                     ULONG frames, BOOLEAN add) {
  m_pOwner->MixStereo16(kernel, gainLeft, gainRight, left, right, frames, add);
}

BOOLEAN CSoundBufferSource::CanMixMulti16() { return m_pOwner != nullptr && m_pOwner->CanMixMulti16(); }

VOID CSoundBufferSource::MixMulti16(const SHORT* gains, LONG* const* planes, const BOOLEAN* add, ULONG frames) {
  m_pOwner->MixMulti16(gains, planes, add, frames);
}

VOID CSoundBufferSource::MixStereo16Float(MixStereoFloatKernel kernel, SHORT gainLeft, SHORT gainRight, float* left,
                                          float* right, ULONG frames) {
  m_pOwner->MixStereo16Float(kernel, gainLeft, gainRight, left, right, frames);
}

VOID CSoundBufferSource::MixMulti16Float(const SHORT* gains, float* const* planes, ULONG frames) {
  m_pOwner->MixMulti16Float(gains, planes, frames);
}

// A buffer's environment source when it has reached EAX 1.0 (1), I3DL2 (2)
// or EAX 2.0 (8), else null.
CEnvSource* GetEnvironmentSource(const CSoundBuffer* buffer);
CEnvSource* GetI3dl2Source(const CSoundBuffer* buffer);
CEnvSource* GetEax2Source(const CSoundBuffer* buffer);

// The engine's NewSoundBuffer slot: constructs a buffer of `cls` and runs its
// Init; a failure destroys it and is returned. E_INVALIDARG without an
// upstream or with a format whose block alignment is not channels x bytes.
HRESULT NewEngineSoundBuffer(CSoundEngine* engine, SoundBufferClass cls, const SoundBufferRequest* request);
