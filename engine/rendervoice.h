// The render voice: the node that puts one sound buffer onto one row of a mix
// bus. CRenderVoice holds the controls (gains, delays, pan, run state) and the
// pull protocol; the class chosen for the bus does the mixing arithmetic.
#pragma once

#include "wdm.h"
#include "audionode.h"
#include "mixkernels.h"
#include "multiratebus.h"
#include "unknownbase.h"

class CSoundBufferSource;
struct ISplitSource;

// Output positions: 0 front left, 1 front right, 2 and 3 the back pair,
// 4 centre, 5 low-frequency, 6 and 7 the side pair.
inline constexpr ULONG kRenderPositions = 8;
// Plane pairs by position / 2: front, back, centre/LFE, side.
inline constexpr ULONG kRenderPairs = 4;
inline constexpr ULONG kRenderHistorySamples = 64;
inline constexpr ULONG kRenderUnityGain = 0xFFFF;
// The update states: take the accepted values at once (Run), or crossfade.
inline constexpr ULONG kRenderUpdateAtOnce = 1;
inline constexpr ULONG kRenderUpdateCrossfade = 2;

// Frames per block of a voice rate: 32 … 1024 for 11025 … 192000 Hz.
ULONG RenderBlockLength(ULONG rate);

namespace render_voice_float {

// The plain float mix of one plane at a constant gain: the x87 class's, and
// the integer classes' for float input.
inline VOID MixConst(float* plane, const float* input, ULONG frames, float gain, BOOLEAN add) {
  if (add) {
    for (ULONG i = 0; i < frames; ++i) plane[i] += input[i] * gain;
  } else {
    for (ULONG i = 0; i < frames; ++i) plane[i] = input[i] * gain;
  }
}

}  // namespace render_voice_float

class CRenderVoice : public CDelegatingUnknown<IVoiceControl, CRenderVoice>,
                     public CDelegatingUnknown<AudioNodeDefaults<>, CRenderVoice>,
                     public CDelegatingUnknown<IPanControl, CRenderVoice>,
                     public CUnknownBase {
 public:
  CRenderVoice();
  ~CRenderVoice() override;

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  // --- IVoiceControl ----------------------------------------------------------------
  HRESULT Run() override;
  HRESULT Stop() override;
  HRESULT Service() override { return S_OK; }
  // The sound buffer resamples; a voice runs at its row's rate.
  HRESULT SetFrequency(ULONG) override { return E_NOTIMPL; }
  HRESULT SetVolume(const ULONG* leftRight) override;
  HRESULT GetQueuedFrames(ULONG* frames) override;
  HRESULT Advance(ULONG) override { return E_NOTIMPL; }
  HRESULT Mute() override;
  HRESULT Unmute(ULONG word) override;
  HRESULT HasSpace(ULONG) override { return 1; }
  // Index -1 (any negative index) sets every input channel's gain.
  HRESULT SetChannelVolume(ULONG channel, ULONG volume) override;
  HRESULT Initialize(const VoiceInitialize* init) override;

  // --- IAudioNode -------------------------------------------------------------------
  NTSTATUS Connect(INodeControl* partner) override;
  NTSTATUS ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass) override;
  NTSTATUS ReadFloat4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag, ULONG frames,
                      ULONG pass) override;
  NTSTATUS ReadFloat6(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0, float* b1,
                      ULONG* bFlag, ULONG frames, ULONG pass) override;
  NTSTATUS ReadFloat8(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0, float* b1,
                      ULONG* bFlag, float* s0, float* s1, ULONG* sFlag, ULONG frames, ULONG pass) override;

  // --- IPanControl ------------------------------------------------------------------
  HRESULT SetPan(LONG azimuth, LONG elevation, LONG delay1, LONG delay2, ULONG volumeA, ULONG volumeB,
                 ULONG frontGain, ULONG rearGain) override;

  // What the voice holds, for the engine's diagnostics and tests.
  ULONG GetUpdateState() const { return static_cast<ULONG>(m_UpdateState); }
  ULONG GetAcceptedGain(ULONG position) const { return m_AcceptedGain[position]; }
  ULONG GetRequestedGain(ULONG position) const { return m_RequestedGain[position]; }
  SHORT GetAcceptedDelay(ULONG ear) const { return m_AcceptedDelay[ear]; }
  ULONG GetBlockLength() const { return m_BlockLength; }
  ULONG GetHalfBlock() const { return m_HalfBlock; }
  ULONG GetOutputChannels() const { return m_OutputFormat.nChannels; }
  BOOLEAN IsRunning() const { return m_bRunning != 0; }
  BOOLEAN IsMuted() const { return m_bMuted != 0; }
  BOOLEAN IsMultiSpeaker() const { return m_bMultiSpeaker != 0; }
  BOOLEAN Is3d() const { return m_b3d != 0; }
  INodeControl* GetConnection() const { return m_pConnection; }

 protected:
  // One read's planes in position order (null where the read or the voice
  // has none) and the flag word of each pair.
  struct MixPlanes {
    float* plane[kRenderPositions];
    ULONG* flag[kRenderPairs];
    BOOLEAN wrote[kRenderPairs];
    ULONG frames;
    // In: the stage takes floats (kPassFloatSums; every flag is 0). Out:
    // the class stored every sum it wrote as a float.
    BOOLEAN floatSums;
    BOOLEAN storedFloats;
  };

  // Where the class keeps its input: the buffer with history in front (mono
  // samples or the stereo mean) and one buffer per channel position.
  struct InputBuffers {
    PVOID mono;
    PVOID channel[kRenderPositions];
  };

  // The class part of Initialize: allocates and clears the input buffers
  // (E_OUTOFMEMORY) and fills `buffers`.
  virtual HRESULT AllocateInput(InputBuffers* buffers) = 0;
  // Stop: the history (and what else the class clears).
  virtual VOID ClearHistory() = 0;
  // Pass 0 for 2D voices, pass 1 for 3D voices; each sets `wrote` for the
  // pairs it stored or added into.
  virtual VOID Mix2d(MixPlanes* planes) = 0;
  virtual VOID Mix3d(MixPlanes* planes) = 0;
  // A 2D read: the input (a failure ends the read with nothing written),
  // then Mix2d. A class that can mix from the source directly does so here.
  virtual NTSTATUS Render2d(MixPlanes* planes);
  // The integer classes derive the centre and side gains from the pan here.
  virtual VOID DerivePanFeeds(LONG, LONG) {}
  // The class's bus-connection float word: 1 when it writes float sums.
  virtual ULONG FloatWord() const = 0;
  // 0 for the class's own bus, or why it cannot mix there.
  virtual HRESULT CheckBus(const CMultirateBus*, ULONG) const { return S_OK; }

  // The update state for this block, cleared for the next one.
  ULONG TakeUpdateState();
  // The update state as it stands, left for the mix to take.
  ULONG PendingUpdate() const { return static_cast<ULONG>(m_UpdateState); }
  // Fetches `frames` into the input buffers.
  NTSTATUS FetchInput(ULONG frames);
  // The source when it is one of the engine's sound buffers, else null.
  CSoundBufferSource* BufferSource() const { return m_pBufferSource; }
  // The source when it is the bus split stage, else null.
  ISplitSource* SplitSource() const { return m_pSplitSource; }
  // The input's front pair is always zeros: a multichannel voice on the
  // split stage, whose front pair goes to the stereo bus.
  BOOLEAN SilentFront() const { return m_bSilentFront != 0; }
  // The block's update on a class's 2D gain sets: the accepted gains
  // converted into `applied` (take at once), or into `next` with TRUE (a
  // crossfade to them).
  template <class T, class Convert>
  BOOLEAN TakeGains(T* applied, T* next, Convert convert) {
    const ULONG state = TakeUpdateState();
    T* into = state == kRenderUpdateAtOnce ? applied : state == kRenderUpdateCrossfade ? next : nullptr;
    if (into != nullptr) {
      for (ULONG i = 0; i < kRenderPositions; ++i) into[i] = convert(m_AcceptedGain[i]);
    }
    return state == kRenderUpdateCrossfade ? TRUE : FALSE;
  }
  // The block's update on a class's 3D pan record: the accepted delays and
  // gains (front by the ear's front gain, back by its back gain) converted
  // into `applied` (take at once), or into `next` with TRUE (a crossfade to
  // them).
  template <class Record, class Convert>
  BOOLEAN TakePan(Record* applied, Record* next, Convert convert) {
    const ULONG state = TakeUpdateState();
    Record* into = state == kRenderUpdateAtOnce ? applied : state == kRenderUpdateCrossfade ? next : nullptr;
    if (into != nullptr) {
      into->half[0] = {m_AcceptedDelay[0], convert(m_AcceptedGain[0]), convert(m_AcceptedGain[2])};
      into->half[1] = {m_AcceptedDelay[1], convert(m_AcceptedGain[1]), convert(m_AcceptedGain[3])};
    }
    return state == kRenderUpdateCrossfade ? TRUE : FALSE;
  }
  // The 2D positions an input of this many channels fills: 2, 4, 6 or 8.
  ULONG MixPositions() const {
    const ULONG c = m_VoiceFormat.nChannels;
    return c <= 2 ? 2 : c <= 4 ? 4 : c <= 6 ? 6 : 8;
  }

  const WAVEFORMATEX& VoiceFormat() const { return m_VoiceFormat; }
  ULONG InputChannels() const { return m_VoiceFormat.nChannels; }
  ULONG ReadLength() const { return m_ReadLength; }
  ULONG HalfBlock() const { return m_HalfBlock; }
  ULONG DelayRate() const { return m_DelayRate; }
  ULONG VoiceOptionFlag() const { return m_VoiceOption; }
  BOOLEAN MultiSpeaker() const { return m_bMultiSpeaker != 0; }
  const ULONG* AcceptedGains() const { return m_AcceptedGain; }
  const SHORT* AcceptedDelays() const { return m_AcceptedDelay; }
  ULONG* RequestedGains() { return m_RequestedGain; }
  const float* FadeInRamp() const { return m_pFadeIn; }
  const float* FadeOutRamp() const { return m_pFadeOut; }
  ULONG m_bX87;

 private:
  // kind 1: take the requested values at once (Run); kind 2: crossfade to
  // them in the next block, when the change is large enough (setters).
  VOID AcceptChanges(ULONG kind);
  NTSTATUS Pull(float* const* planes, ULONG* const* flags, ULONG frames, ULONG pass);

  IAudioSource* m_pSource;  // no reference: the sound buffer holds ours
  CSoundBufferSource* m_pBufferSource;  // the same object, or null
  ISplitSource* m_pSplitSource;         // the same object, or null
  ULONG m_bSilentFront;
  ULONG m_bMuted;
  ULONG m_bMultiSpeaker;
  ULONG m_VoiceOption;
  ULONG m_b3dQuadPan;
  ULONG m_ReadLength;
  ULONG m_HalfBlock;
  ULONG m_DelayRate;
  ULONG m_VoiceRate;
  ULONG m_InputChannels;
  ULONG m_bRunning;
  ULONG m_b3d;
  volatile LONG m_UpdateState;  // 0 nothing, 1 take at once, 2 crossfade
  ULONG m_AcceptedGain[kRenderPositions];
  SHORT m_AcceptedDelay[2];
  CMultirateBus* m_pBus;
  INodeControl* m_pConnection;
  SHORT m_RequestedDelay[2];
  ULONG m_RequestedGain[kRenderPositions];
  WAVEFORMATEX m_VoiceFormat;
  WAVEFORMATEX m_OutputFormat;

  ULONG m_BlockLength;
  const float* m_pFadeIn;
  const float* m_pFadeOut;
  InputBuffers m_Input;
};

// The engine's built-in render voice factory (one reference; null when out
// of memory): the class the bus's processor kind asks for.
IVoiceControl* NewRenderVoice(RenderVoiceClass voiceClass);
