// The voice echo's private graph as the engine's own environment classes
// make it: the EAX 2.0 listener and source, the reverb node and its DSP, and
// the 3D voice, each in the variant the engine's processor picks.
#include "voiceecho.h"

#include "eax2listener.h"
#include "enginecontext.h"
#include "eaxsource.h"
#include "reverbdspfloat.h"
#include "reverbdspmmx.h"
#include "reverbnode.h"
#include "threedvoice.h"

namespace {

// Retraces the cast made in NewEchoReverbNode, through CUnknownBase, so it is valid only for
// pointers that came from there.
CReverbNode* AsReverbNode(IUnknown* node) { return static_cast<CReverbNode*>(static_cast<CUnknownBase*>(node)); }

CEax2Listener* NewEchoListener(CSoundEngine* engine) { return new CEax2Listener(engine); }
VOID DeleteEchoListener(CEax2Listener* listener) { delete listener; }
CEax2Source* NewEchoSource(CEax2Listener* listener) { return new CEax2Source(listener); }
VOID DeleteEchoSource(CEax2Source* source) { delete source; }

// The echo holds this reference until the node's Init connects it to the
// voice, which then holds the node's only reference.
IUnknown* NewEchoReverbNode(CSoundEngine*) {
  CReverbNode* node = new CReverbNode();
  if (node == nullptr) return nullptr;
  // This is the reference given up either by InitEchoReverbNode on success or by Destroy when the
  // node was never connected.
  node->NonDelegatingAddRef();
  return static_cast<IUnknown*>(static_cast<CUnknownBase*>(node));
}

// The flag must match the one given to NewEchoVoice, since both work in the same graph.
CReverbDsp* NewEchoReverbDsp(BOOLEAN noMmx) {
  if (noMmx) return new CReverbDspFloat();
  return new CReverbDspMmx();
}
VOID DeleteEchoReverbDsp(CReverbDsp* dsp) { delete dsp; }

C3dVoice* NewEchoVoice(BOOLEAN noMmx) {
  // The conditional operator needs a common type, which two sibling class pointers lack, hence the
  // cast on one side.
  C3dVoice* voice = noMmx ? static_cast<C3dVoice*>(new C3dVoiceFloat()) : new C3dVoiceMmx();
  // Reset takes the voice's first reference, the one DeleteEchoVoice releases; without it the
  // count would not balance.
  if (voice != nullptr) voice->Reset();
  return voice;
}
// The voice's last reference: its destructor releases the node.
VOID DeleteEchoVoice(C3dVoice* voice) { voice->NonDelegatingRelease(); }

BOOLEAN InitEchoVoice(C3dVoice* voice, ULONG rate, ULONG frames, ULONG inputChannels) {
  // Nonzero means success here, unlike the HRESULT of the node's Init.
  return voice->Init(rate, frames, inputChannels) != 0 ? TRUE : FALSE;
}

VOID AttachEchoVoice(CEax2Source* source, C3dVoice* voice) { source->AttachVoice(voice); }
VOID ApplyEchoSource(CEax2Source* source) { source->ApplySource(); }

HRESULT InitEchoReverbNode(IUnknown* node, CSoundEngine* engine, CReverbDsp* dsp, C3dVoice* voice, ULONG rate,
                           ULONG standalone) {
  const HRESULT hr = AsReverbNode(node)->Init(EngineContextOf(engine), dsp, static_cast<IAudioNode*>(voice), rate,
                                              standalone != 0 ? TRUE : FALSE);
  // On success the voice holds the node, so the echo's own reference is dropped and its pointer
  // stays valid only as long as the voice does. On failure the reference is kept, and Destroy
  // releases it because the connected flag was never set.
  if (SUCCEEDED(hr)) node->Release();
  return hr;
}

VOID AttachEchoReverbDsp(CEax2Listener* listener, CReverbDsp* dsp) { listener->AttachReverbDsp(dsp); }
VOID SetEchoI3dl2Model(CEax2Listener* listener) { listener->SetI3dl2Model(); }
VOID SetEchoEax2Model(CEax2Listener* listener) { listener->SetEax2Model(); }
VOID CopyEchoI3dl2Record(CEax2Listener* listener, const I3DL2_LISTENERPROPERTIES* record, ULONG apply) {
  listener->CopyI3dl2Record(record, apply);
}
VOID UpdateEchoListener(CEax2Listener* listener) { listener->UpdateListener(); }
VOID UpdateEchoSource(CEax2Source* source) { source->Update(); }
VOID SetEchoSourceVolumes(CEax2Source* source, LONG first, LONG second) {
  // The casts keep the bit pattern, so a negative level would arrive as a very large unsigned one.
  source->SetVolumePair(static_cast<ULONG>(first), static_cast<ULONG>(second));
}
VOID RunEchoVoice(C3dVoice* voice) { voice->Run(); }
VOID StopEchoVoice(C3dVoice* voice) { voice->Stop(); }
VOID ProcessEchoVoice(C3dVoice* voice, PVOID input, PVOID output, ULONG frames) {
  voice->Process(input, output, frames);
}

// A stand-alone node writes 32-bit integers into the planes it is given.
VOID ReadEchoReverb(IUnknown* node, LONG* p0, LONG* p1, LONG* p2, LONG* p3, ULONG frames) {
  // The call requires these two outputs, but their values are not used. The float pointers merely
  // carry addresses: LONG and float are both four bytes, so each plane needs room for `frames`
  // entries.
  ULONG front = 0, rear = 0;
  static_cast<IAudioNode*>(AsReverbNode(node))
      ->ReadFloat4(reinterpret_cast<float*>(p0), reinterpret_cast<float*>(p1), &front, reinterpret_cast<float*>(p2),
                   reinterpret_cast<float*>(p3), &rear, frames, 0);
}

constexpr VoiceEchoGraphSlots BuiltInVoiceEchoGraph() {
  // Starting from all null means a slot that is not assigned below stays null, and Build then
  // refuses the whole table. A new operation therefore needs an entry here and in Build's check.
  VoiceEchoGraphSlots s = {};
  s.NewListener = NewEchoListener;
  s.DeleteListener = DeleteEchoListener;
  s.NewSource = NewEchoSource;
  s.DeleteSource = DeleteEchoSource;
  s.NewReverbNode = NewEchoReverbNode;
  s.NewReverbDsp = NewEchoReverbDsp;
  s.DeleteReverbDsp = DeleteEchoReverbDsp;
  s.NewVoice = NewEchoVoice;
  s.DeleteVoice = DeleteEchoVoice;
  s.InitVoice = InitEchoVoice;
  s.AttachVoice = AttachEchoVoice;
  s.ApplySource = ApplyEchoSource;
  s.InitReverbNode = InitEchoReverbNode;
  s.AttachReverbDsp = AttachEchoReverbDsp;
  s.SetI3dl2Model = SetEchoI3dl2Model;
  s.SetEax2Model = SetEchoEax2Model;
  s.CopyI3dl2Record = CopyEchoI3dl2Record;
  s.UpdateListener = UpdateEchoListener;
  s.UpdateSource = UpdateEchoSource;
  s.SetSourceVolumes = SetEchoSourceVolumes;
  s.RunVoice = RunEchoVoice;
  s.StopVoice = StopEchoVoice;
  s.ProcessVoice = ProcessEchoVoice;
  s.ReadReverb = ReadEchoReverb;
  return s;
}

// Must stay constexpr: voiceecho.cpp copies this table while its own globals are initialised, and
// the order of dynamic initialisation between source files is not defined, so a table filled at
// run time could still be all null then.
constexpr VoiceEchoGraphSlots g_BuiltInVoiceEchoGraph = BuiltInVoiceEchoGraph();

}  // namespace

const VoiceEchoGraphSlots* GetBuiltInVoiceEchoGraph() { return &g_BuiltInVoiceEchoGraph; }
