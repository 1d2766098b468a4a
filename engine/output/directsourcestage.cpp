/*
 * Feeds a 16-bit stereo source into float planes by adding to whatever they already hold.
 * NewDirectSourceStage makes the stage, and Init gives it a scratch buffer, registers it with the
 * engine and connects it to the source. Each ReadFloat call then lays its planes out in one fixed
 * order and lets AddFrames pull frames from the source and mix them in. The destructor takes the
 * engine's entry back out.
 */
#include "directsourcestage.h"

#include <cstring>

#include "alignednew.h"
#include "enginecontext.h"

namespace {

constexpr SIZE_T kScratchBytes = 568;  // 140 stereo frames after the 8-byte alignment

}  // namespace

CDirectSourceStage::CDirectSourceStage()
    : CUnknownBase(nullptr), m_pEngine(nullptr), m_pSink(nullptr), m_pSource(nullptr), m_pScratchRaw(nullptr),
      m_pScratch(nullptr) {}

CDirectSourceStage::~CDirectSourceStage() {
  if (m_pEngine != nullptr) m_pEngine->ClearDirectSource();
  if (m_pScratchRaw != nullptr) AlignedDelete(m_pScratchRaw);
  m_pScratchRaw = nullptr;
}

HRESULT CDirectSourceStage::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CDirectSourceStage>;
  // IUnknown and IAudioNode share one face, so each query for IUnknown gives the same pointer, as
  // COM identity requires.
  static constexpr Row kServed[] = {{IID_IUnknown, Row::FaceOf<IAudioNode>},
                                    {IID_IAudioNode, Row::FaceOf<IAudioNode>},
                                    {IID_IVoiceControl, Row::FaceOf<IVoiceControl>}};
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

HRESULT CDirectSourceStage::Init(IVoiceControl** voice, IAudioSource* source, CEngineContext* engine) {
  if (voice == nullptr || source == nullptr || engine == nullptr) return E_INVALIDARG;
  // Neither pointer gets a reference here, so the source and the engine must outlive the stage.
  m_pSource = source;
  m_pEngine = engine;
  m_pScratchRaw = AlignedNew(kScratchBytes);
  if (m_pScratchRaw == nullptr) return E_OUTOFMEMORY;
  std::memset(m_pScratchRaw, 0, kScratchBytes);
  // Moves forward by 1 to 8 bytes to the next multiple of 8. At worst 560 bytes remain, which is
  // 140 frames of two 16-bit samples.
  m_pScratch = reinterpret_cast<SHORT*>((reinterpret_cast<ULONG_PTR>(m_pScratchRaw) & ~ULONG_PTR(7)) + 8);
  engine->SetDirectSource(static_cast<CUnknownBase*>(this));
  *voice = static_cast<IVoiceControl*>(this);
  (*voice)->AddRef();
  // A refusal by the source leaves *voice set and referenced; NewDirectSourceStage releases it.
  return static_cast<HRESULT>(source->Connect(static_cast<IVoiceControl*>(this)));
}

// The first sink stays until a null clears it; a second one is ignored, yet answered with success.
NTSTATUS CDirectSourceStage::Connect(INodeControl* sink) {
  if (sink == nullptr) {
    m_pSink = nullptr;
  } else if (m_pSink == nullptr) {
    m_pSink = sink;
  }
  return STATUS_SUCCESS;
}

VOID CDirectSourceStage::AddFrames(float* const* p, ULONG pairs, ULONG frames) {
  if (m_pScratch == nullptr || m_pSource == nullptr) return;
  if (frames > direct_source::kMaxFrames) frames = direct_source::kMaxFrames;
  m_pSource->Read(m_pScratch, frames);
  for (ULONG i = 0; i < frames; ++i) {
    const LONG l = m_pScratch[2 * i];
    const LONG r = m_pScratch[2 * i + 1];
    p[0][i] += static_cast<float>(l);
    p[1][i] += static_cast<float>(r);
    if (pairs >= 2) {
      // With both back and side pairs present each gets 0.7079, and 2 x 0.7079^2 is about 1, so
      // together they carry the power of one pair at full level.
      const float back = pairs == 4 ? direct_source::kSideGain : 1.0f;
      p[2][i] += back * static_cast<float>(l);
      p[3][i] += back * static_cast<float>(r);
    }
    // The sum is taken in LONG, so two samples of 32767 give 32767 and do not overflow.
    if (pairs >= 3) p[4][i] += static_cast<float>((l + r) >> 1);  // rounds towards minus infinity
    if (pairs == 4) {
      p[6][i] += direct_source::kSideGain * static_cast<float>(l);
      p[7][i] += direct_source::kSideGain * static_cast<float>(r);
    }
  }
}

NTSTATUS CDirectSourceStage::ReadFloat2(float* l, float* r, ULONG*, ULONG frames, ULONG) {
  float* p[8] = {l, r};
  AddFrames(p, 1, frames);
  return STATUS_SUCCESS;
}

NTSTATUS CDirectSourceStage::ReadFloat4(float* l, float* r, ULONG*, float* bl, float* br, ULONG*, ULONG frames,
                                        ULONG) {
  float* p[8] = {l, r, bl, br};
  AddFrames(p, 2, frames);
  return STATUS_SUCCESS;
}

NTSTATUS CDirectSourceStage::ReadFloat6(float* l, float* r, ULONG*, float* bl, float* br, ULONG*, float* c, float*,
                                        ULONG*, ULONG frames, ULONG) {
  float* p[8] = {l, r, bl, br, c};
  AddFrames(p, 3, frames);
  return STATUS_SUCCESS;
}

NTSTATUS CDirectSourceStage::ReadFloat8(float* l, float* r, ULONG*, float* bl, float* br, ULONG*, float* c, float*,
                                        ULONG*, float* sl, float* sr, ULONG*, ULONG frames, ULONG) {
  // The null keeps the LFE slot, so that the side pair lands on 6 and 7; AddFrames never touches
  // plane 5.
  float* p[8] = {l, r, bl, br, c, nullptr, sl, sr};
  AddFrames(p, 4, frames);
  return STATUS_SUCCESS;
}

HRESULT NewDirectSourceStage(CSoundEngine* engine, IVoiceControl** out, IAudioSource* source,
                             const WAVEFORMATEX*, ULONG, IUnknown** stage) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (stage != nullptr) *stage = nullptr;
  CDirectSourceStage* made = new CDirectSourceStage();
  if (made == nullptr) return E_OUTOFMEMORY;
  CUnknownBase* self = made;
  // A reference for the length of this call, so that releasing the voice on failure does not yet
  // destroy the stage.
  self->NonDelegatingAddRef();
  const HRESULT hr = made->Init(out, source, EngineContextOf(engine));
  if (FAILED(hr)) {
    // Still null when Init failed before handing the voice out, for example on a null source.
    if (*out != nullptr) (*out)->Release();
    *out = nullptr;
    self->NonDelegatingRelease();  // destroys it, clearing the engine's entry
    return hr;
  }
  if (stage != nullptr) *stage = self;
  self->NonDelegatingRelease();  // the caller's voice holds it now
  return hr;
}
