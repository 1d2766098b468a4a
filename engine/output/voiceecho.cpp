/*
 * Runs a mono downmix of each stereo block through a private voice and reverb node, then folds the
 * node's four planes back into left and right. Build allocates the sample planes, creates the
 * graph objects through a table of function pointers and connects them; Process then drives them
 * block by block, and Destroy takes them apart. The table is copied into each object at
 * construction, so one echo is built, run and torn down by the same set of functions. A failed
 * Build cleans up nothing itself, so Destroy must follow it too.
 */
#include "voiceecho.h"

#include <cstring>

#include "alignednew.h"
#include "engineparams.h"
#include "enginecontext.h"

const I3DL2_LISTENERPROPERTIES voice_echo::kDefaultEnvironment = {
    {-1000, -300, 0.0f, 2.0f, 0.59f, -1219, 0.007f, 441, 0.011f}, 20.0f, 100.0f, 5000.0f,
};

namespace {

// The built-in table is constant-initialised, so it is in place before this
// copy of it is made.
VoiceEchoGraphSlots g_VoiceEchoGraph = *GetBuiltInVoiceEchoGraph();

constexpr ULONG kPlaneAlignment = 8;
constexpr ULONG kReverbPlaneBytes = voice_echo::kBlockFrames * sizeof(LONG);
// Four reverb planes, the mono plane (at most four bytes a sample) and
// the slack to put the first plane on an 8-byte boundary.
constexpr ULONG kPlaneMemoryBytes = 4 * kReverbPlaneBytes + voice_echo::kBlockFrames * sizeof(float) + kPlaneAlignment;

LONG Saturate(LONG v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return v;
}

}  // namespace

plat::TestSeam<VoiceEchoGraphSlots> g_VoiceEchoGraphSeam("VoiceEchoGraph", g_VoiceEchoGraph,
                                                         *GetBuiltInVoiceEchoGraph());

// Returns the live table, not a snapshot. CVoiceEcho copies it because a later replacement must
// not let one implementation delete what another created.
const VoiceEchoGraphSlots* GetVoiceEchoGraph() { return &g_VoiceEchoGraph; }

// Being noexcept, a null result makes the new expression yield null without running the
// constructor, so creators must test the pointer.
void* CVoiceEcho::operator new(size_t size) noexcept { return AlignedNew(size); }
void CVoiceEcho::operator delete(void* p) noexcept { AlignedDelete(p); }

CVoiceEcho::CVoiceEcho()
    : m_pEngine(nullptr),
      m_pReverbNode(nullptr),
      m_pReverbDsp(nullptr),
      m_pListener(nullptr),
      m_pSource(nullptr),
      m_pVoice(nullptr),
      m_pPlaneMemory(nullptr),
      m_pReverb{},
      m_pMono(nullptr),
      m_Level(voice_echo::kDefaultLevel),
      m_bNoMmx(FALSE),
      m_bNodeConnected(FALSE),
      m_Graph(*GetVoiceEchoGraph()) {}

// Run this once per object, or again after Destroy: it overwrites the pointers without releasing
// what they held.
HRESULT CVoiceEcho::Build(CSoundEngine* engine) {
  if (engine == nullptr) return E_OUTOFMEMORY;
  m_pEngine = engine;
  // One flag picks the DSP, the voice and the sample format Process writes to the mono plane, so
  // it is read once here and kept.
  m_bNoMmx = EngineContextOf(engine)->NoMmx();
  const VoiceEchoGraphSlots& g = m_Graph;

  m_pPlaneMemory = AlignedNew(kPlaneMemoryBytes);
  if (m_pPlaneMemory == nullptr) return E_OUTOFMEMORY;
  std::memset(m_pPlaneMemory, 0, kPlaneMemoryBytes);
  // Rounds up to the next multiple of 8, moving at most 7 bytes into the 8 bytes of slack. The
  // reverb planes then sit 512 bytes apart, with the mono plane at offset 2048.
  const ULONG_PTR base = (reinterpret_cast<ULONG_PTR>(m_pPlaneMemory) + kPlaneAlignment - 1) & ~ULONG_PTR{kPlaneAlignment - 1};
  for (ULONG i = 0; i < 4; ++i) m_pReverb[i] = reinterpret_cast<LONG*>(base + i * kReverbPlaneBytes);
  m_pMono = reinterpret_cast<PVOID>(base + 4 * kReverbPlaneBytes);

  // Every operation the build and the blocks call must be there, or the
  // graph is as impossible as an object that could not be allocated.
  if (!g.NewListener || !g.DeleteListener || !g.NewSource || !g.DeleteSource || !g.NewReverbNode ||
      !g.NewReverbDsp || !g.DeleteReverbDsp || !g.NewVoice || !g.DeleteVoice || !g.InitVoice || !g.AttachVoice ||
      !g.ApplySource || !g.InitReverbNode || !g.AttachReverbDsp || !g.SetI3dl2Model || !g.SetEax2Model ||
      !g.CopyI3dl2Record || !g.UpdateListener || !g.UpdateSource || !g.SetSourceVolumes || !g.RunVoice ||
      !g.StopVoice || !g.ProcessVoice || !g.ReadReverb) {
    return E_OUTOFMEMORY;
  }
  m_pReverbNode = g.NewReverbNode(engine);
  m_pListener = g.NewListener(engine);
  if (m_pListener != nullptr) m_pSource = g.NewSource(m_pListener);
  m_pReverbDsp = g.NewReverbDsp(m_bNoMmx);
  m_pVoice = g.NewVoice(m_bNoMmx);
  if (!m_pReverbNode || !m_pListener || !m_pSource || !m_pReverbDsp || !m_pVoice) return E_OUTOFMEMORY;

  if (!g.InitVoice(m_pVoice, voice_echo::kRate, voice_echo::kBlockFrames, 1)) return E_OUTOFMEMORY;
  g.AttachVoice(m_pSource, m_pVoice);
  g.ApplySource(m_pSource);
  const HRESULT hr = g.InitReverbNode(m_pReverbNode, engine, m_pReverbDsp, m_pVoice, voice_echo::kRate, 1);
  if (FAILED(hr)) return E_OUTOFMEMORY;
  // From here the voice holds the node's reference.
  m_bNodeConnected = TRUE;
  g.AttachReverbDsp(m_pListener, m_pReverbDsp);
  g.SetI3dl2Model(m_pListener);
  g.SetEax2Model(m_pListener);
  g.CopyI3dl2Record(m_pListener, &voice_echo::kDefaultEnvironment, 1);
  g.UpdateListener(m_pListener);
  // The engine's parameter replaces whatever level was held, including one given to SetLevel
  // before the build.
  m_Level = EngineContextOf(engine)->GetParams()->echoLevel;
  g.SetSourceVolumes(m_pSource, m_Level, m_Level);
  g.RunVoice(m_pVoice);
  return S_OK;
}

// Returns 1 whether or not it ran; without a connected graph the buffers are left untouched.
ULONG CVoiceEcho::Process(SHORT* left, SHORT* right, ULONG mixDry) {
  if (m_pVoice == nullptr || !m_bNodeConnected) return 1;
  if (m_bNoMmx) {
    float* mono = static_cast<float*>(m_pMono);
    for (ULONG k = 0; k < voice_echo::kBlockFrames; ++k) mono[k] = static_cast<float>(left[k] + right[k]) * 0.5f;
  } else {
    SHORT* mono = static_cast<SHORT*>(m_pMono);
    for (ULONG k = 0; k < voice_echo::kBlockFrames; ++k) mono[k] = static_cast<SHORT>((left[k] + right[k]) >> 1);
  }
  // Pending room and level changes take effect at the block boundary.
  m_Graph.UpdateListener(m_pListener);
  m_Graph.UpdateSource(m_pSource);
  // The mono plane serves as both input and output, and its contents are not read afterwards. The
  // voice has to run first because it feeds the node whose planes are read next.
  m_Graph.ProcessVoice(m_pVoice, m_pMono, m_pMono, voice_echo::kBlockFrames);
  m_Graph.ReadReverb(m_pReverbNode, m_pReverb[0], m_pReverb[1], m_pReverb[2], m_pReverb[3], voice_echo::kBlockFrames);
  const LONG* p0 = m_pReverb[0];
  const LONG* p1 = m_pReverb[1];
  const LONG* p2 = m_pReverb[2];
  const LONG* p3 = m_pReverb[3];
  for (ULONG k = 0; k < voice_echo::kBlockFrames; ++k) {
    if (mixDry != 0) {
      // The 7/8 factor is applied before clamping, so sums up to 37449 still fit: 37449 * 7 >> 3
      // is 32767. The echo-only branch has no such reduction.
      left[k] = static_cast<SHORT>(Saturate(((p0[k] + p2[k] + left[k]) * 7) >> 3));
      right[k] = static_cast<SHORT>(Saturate(((p1[k] + p3[k] + right[k]) * 7) >> 3));
    } else {
      left[k] = static_cast<SHORT>(Saturate(p0[k] + p2[k]));
      right[k] = static_cast<SHORT>(Saturate(p1[k] + p3[k]));
    }
  }
  return 1;
}

HRESULT CVoiceEcho::SetLevel(LONG level) {
  m_Level = level;
  if (m_pSource == nullptr) return E_FAIL;
  m_Graph.SetSourceVolumes(m_pSource, level, level);
  return S_OK;
}

// Only hands the record over, and ignores it before the listener exists. The next Process call
// passes it on through UpdateListener.
VOID CVoiceEcho::SetEnvironment(const I3DL2_LISTENERPROPERTIES* record) {
  if (m_pListener == nullptr || record == nullptr) return;
  m_Graph.CopyI3dl2Record(m_pListener, record, 1);
}

VOID CVoiceEcho::Destroy() {
  const VoiceEchoGraphSlots& g = m_Graph;
  // The voice goes first: it is stopped while the DSP and source it works with still exist, and
  // deleting it releases a connected node. The source later goes before the listener it was
  // created from. Cleared pointers make Process, SetLevel and SetEnvironment return early
  // afterwards.
  if (m_pVoice != nullptr) {
    g.StopVoice(m_pVoice);
    g.DeleteVoice(m_pVoice);
    m_pVoice = nullptr;
  }
  // A node that never became the voice's partner is still ours to release.
  if (m_pReverbNode != nullptr && !m_bNodeConnected) m_pReverbNode->Release();
  m_pReverbNode = nullptr;
  m_bNodeConnected = FALSE;
  if (m_pSource != nullptr) {
    g.DeleteSource(m_pSource);
    m_pSource = nullptr;
  }
  if (m_pReverbDsp != nullptr) {
    g.DeleteReverbDsp(m_pReverbDsp);
    m_pReverbDsp = nullptr;
  }
  if (m_pListener != nullptr) {
    g.DeleteListener(m_pListener);
    m_pListener = nullptr;
  }
  AlignedDelete(m_pPlaneMemory);
  m_pPlaneMemory = nullptr;
}
