// The direct source: one 16-bit stereo stream at the mix rate added straight
// into the output processor's planes, without a mix bus or rate conversion.
#pragma once

#include "wdm.h"
#include "audionode.h"
#include "unknownbase.h"

class CEngineContext;
class CSoundEngine;

namespace direct_source {
inline constexpr ULONG kMaxFrames = 140;
inline constexpr float kSideGain = 0.7079f;
}  // namespace direct_source

class CDirectSourceStage : public CDelegatingUnknown<AudioNodeDefaults<>, CDirectSourceStage>,
                           public CDelegatingUnknown<NodeControlDefaults<IVoiceControl>, CDirectSourceStage>,
                           public CUnknownBase {
 public:
  CDirectSourceStage();
  ~CDirectSourceStage() override;

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  // E_OUTOFMEMORY, or what the source's Connect answers. *voice holds the
  // stage's IVoiceControl with one reference.
  HRESULT Init(IVoiceControl** voice, IAudioSource* source, CEngineContext* engine);

  // --- IAudioNode: the output processor's reads, in its plane order --------------------
  NTSTATUS Connect(INodeControl* sink) override;
  NTSTATUS ReadFloat2(float* l, float* r, ULONG* flag, ULONG frames, ULONG pass) override;
  NTSTATUS ReadFloat4(float* l, float* r, ULONG* f0, float* bl, float* br, ULONG* f1, ULONG frames,
                      ULONG pass) override;
  NTSTATUS ReadFloat6(float* l, float* r, ULONG* f0, float* bl, float* br, ULONG* f1, float* c, float* lfe, ULONG* f2,
                      ULONG frames, ULONG pass) override;
  NTSTATUS ReadFloat8(float* l, float* r, ULONG* f0, float* bl, float* br, ULONG* f1, float* c, float* lfe, ULONG* f2,
                      float* sl, float* sr, ULONG* f3, ULONG frames, ULONG pass) override;

  // --- IVoiceControl --------------------------------------------------------------------
  HRESULT Run() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  HRESULT HasSpace(ULONG) override { return 0; }
  HRESULT SetChannelVolume(ULONG, ULONG) override { return E_NOTIMPL; }
  HRESULT Initialize(const VoiceInitialize*) override { return E_NOTIMPL; }

  INodeControl* GetSink() const { return m_pSink; }

 private:
  // Reads `frames` from the source and adds them: pairs 1 to 4 as asked.
  VOID AddFrames(float* const* planes, ULONG pairs, ULONG frames);

  CEngineContext* m_pEngine;
  INodeControl* m_pSink;  // no reference
  IAudioSource* m_pSource;
  PVOID m_pScratchRaw;
  SHORT* m_pScratch;
};

// The engine's factory slot: a stage made and initialised, registered with
// the engine; *stage is its unknown (no reference of its own).
HRESULT NewDirectSourceStage(CSoundEngine* engine, IVoiceControl** out, IAudioSource* source,
                             const WAVEFORMATEX* format, ULONG word, IUnknown** stage);
