// CVoiceEcho: the voice effect's environmental echo. It borrows the
// engine's environment classes for a small private graph, a mono 3D voice
// at 44100 Hz feeding a stand-alone reverb node under an EAX 2.0 listener
// and source with an I3DL2 room, and mixes the node's four planes back into
// each 128-frame stereo block. The graph never joins the engine's mix bus.
#pragma once

#include "testseam.h"
#include "wdm.h"
#include "soundengineif.h"

class CSoundEngine;
class CEax2Listener;
class CEax2Source;
class CReverbDsp;
class C3dVoice;

namespace voice_echo {
inline constexpr ULONG kBlockFrames = 128;
inline constexpr ULONG kRate = 44100;
inline constexpr LONG kDefaultLevel = 0x7FFF;
// The room every new echo starts in.
extern const I3DL2_LISTENERPROPERTIES kDefaultEnvironment;
}  // namespace voice_echo

// What the echo needs of the environment classes. The engine's own classes
// fill it (GetBuiltInVoiceEchoGraph); a table registered in their place
// serves every echo built from then on. A missing operation means the graph
// cannot be built: Build answers E_OUTOFMEMORY as for an object that could
// not be made, and the voice effect stays off.
struct VoiceEchoGraphSlots {
  // The variants follow the engine's processor: `noMmx` picks the float
  // classes, whose mono input plane holds floats; otherwise 16-bit samples.
  CEax2Listener* (*NewListener)(CSoundEngine* engine);
  VOID (*DeleteListener)(CEax2Listener* listener);
  CEax2Source* (*NewSource)(CEax2Listener* listener);
  VOID (*DeleteSource)(CEax2Source* source);
  IUnknown* (*NewReverbNode)(CSoundEngine* engine);  // one reference, not initialised
  CReverbDsp* (*NewReverbDsp)(BOOLEAN noMmx);
  VOID (*DeleteReverbDsp)(CReverbDsp* dsp);          // base destructor, then the block
  // Constructed and reset (which takes its first reference).
  C3dVoice* (*NewVoice)(BOOLEAN noMmx);
  VOID (*DeleteVoice)(C3dVoice* voice);              // releases the node it holds
  BOOLEAN (*InitVoice)(C3dVoice* voice, ULONG rate, ULONG frames, ULONG inputChannels);
  VOID (*AttachVoice)(CEax2Source* source, C3dVoice* voice);
  VOID (*ApplySource)(CEax2Source* source);
  // The node becomes the voice's partner (stand-alone: no main-bus row).
  HRESULT (*InitReverbNode)(IUnknown* node, CSoundEngine* engine, CReverbDsp* dsp, C3dVoice* voice, ULONG rate,
                            ULONG standalone);
  VOID (*AttachReverbDsp)(CEax2Listener* listener, CReverbDsp* dsp);
  VOID (*SetI3dl2Model)(CEax2Listener* listener);
  VOID (*SetEax2Model)(CEax2Listener* listener);
  VOID (*CopyI3dl2Record)(CEax2Listener* listener, const I3DL2_LISTENERPROPERTIES* record, ULONG apply);
  VOID (*UpdateListener)(CEax2Listener* listener);
  VOID (*UpdateSource)(CEax2Source* source);
  VOID (*SetSourceVolumes)(CEax2Source* source, LONG first, LONG second);
  VOID (*RunVoice)(C3dVoice* voice);   // runs the node too
  VOID (*StopVoice)(C3dVoice* voice);  // stops the node too
  VOID (*ProcessVoice)(C3dVoice* voice, PVOID input, PVOID output, ULONG frames);
  // The node's four planes (front pair, back pair) as 32-bit integers on the
  // 16-bit scale.
  VOID (*ReadReverb)(IUnknown* node, LONG* p0, LONG* p1, LONG* p2, LONG* p3, ULONG frames);
};

// The table every echo built from now on uses (copied); tests install their
// own here, null installs the engine's own classes.
const VoiceEchoGraphSlots* GetVoiceEchoGraph();
extern plat::TestSeam<VoiceEchoGraphSlots> g_VoiceEchoGraphSeam;
const VoiceEchoGraphSlots* GetBuiltInVoiceEchoGraph();

class CVoiceEcho {
 public:
  CVoiceEcho();
  ~CVoiceEcho() = default;  // the owner calls Destroy first
  CVoiceEcho(const CVoiceEcho&) = delete;
  CVoiceEcho& operator=(const CVoiceEcho&) = delete;
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // 0, or E_OUTOFMEMORY with what was made left for Destroy.
  HRESULT Build(CSoundEngine* engine);
  // One block of 128 frames in place; `mixDry` 0 leaves the echo alone.
  ULONG Process(SHORT* left, SHORT* right, ULONG mixDry);
  HRESULT SetLevel(LONG level);  // E_FAIL (level kept) while there is no source
  VOID SetEnvironment(const I3DL2_LISTENERPROPERTIES* record);
  VOID Destroy();

  LONG Level() const { return m_Level; }

 private:
  CSoundEngine* m_pEngine;
  IUnknown* m_pReverbNode;  // ours until the node's Init hands it to the voice
  CReverbDsp* m_pReverbDsp;
  CEax2Listener* m_pListener;
  CEax2Source* m_pSource;
  C3dVoice* m_pVoice;
  PVOID m_pPlaneMemory;
  LONG* m_pReverb[4];
  PVOID m_pMono;
  LONG m_Level;
  BOOLEAN m_bNoMmx;
  BOOLEAN m_bNodeConnected;
  VoiceEchoGraphSlots m_Graph;
};
