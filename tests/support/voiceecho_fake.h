// A stand-in for the environment classes the voice echo borrows: a reverb
// node that answers the mono send kDelay samples late at the source's level
// (0x7FFF as unity, front pair only), and counts of every object made, so a
// test can see that the echo left nothing behind.
#pragma once

#include <vector>

#include "voiceecho.h"

namespace voiceecho_fake {

// One graph for the whole process: what the echo asked of it.
struct FakeGraph {
  static constexpr ULONG kDelay = 40;
  int listeners = 0, sources = 0, nodes = 0, dsps = 0, voices = 0;
  LONG volume[2] = {};
  I3DL2_LISTENERPROPERTIES room{};
  int rooms = 0;
  bool running = false;
  bool failNode = false;
  std::vector<LONG> send;  // the mono send, as the voice was given it
  BOOLEAN noMmx = FALSE;
};
inline FakeGraph g_graph;

// The voice holds its partner node's reference once the node's Init ran.
struct FakeVoice {
  IUnknown* node = nullptr;
};
struct FakeNode final : IUnknown {
  HRESULT QueryInterface(REFIID, PVOID*) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override {
    --g_graph.nodes;
    delete this;
    return 0;
  }
};

inline VoiceEchoGraphSlots FakeSlots() {
  VoiceEchoGraphSlots s = {};
  s.NewListener = [](CSoundEngine*) { return (++g_graph.listeners, reinterpret_cast<CEax2Listener*>(new int)); };
  s.DeleteListener = [](CEax2Listener* l) { delete reinterpret_cast<int*>(l), --g_graph.listeners; };
  s.NewSource = [](CEax2Listener*) { return (++g_graph.sources, reinterpret_cast<CEax2Source*>(new int)); };
  s.DeleteSource = [](CEax2Source* x) { delete reinterpret_cast<int*>(x), --g_graph.sources; };
  s.NewReverbNode = [](CSoundEngine*) -> IUnknown* { return (++g_graph.nodes, new FakeNode); };
  s.NewReverbDsp = [](BOOLEAN) { return (++g_graph.dsps, reinterpret_cast<CReverbDsp*>(new int)); };
  s.DeleteReverbDsp = [](CReverbDsp* d) { delete reinterpret_cast<int*>(d), --g_graph.dsps; };
  s.NewVoice = [](BOOLEAN noMmx) {
    g_graph.noMmx = noMmx;
    return (++g_graph.voices, reinterpret_cast<C3dVoice*>(new FakeVoice));
  };
  s.DeleteVoice = [](C3dVoice* v) {
    FakeVoice* voice = reinterpret_cast<FakeVoice*>(v);
    if (voice->node != nullptr) voice->node->Release();
    delete voice;
    --g_graph.voices;
  };
  s.InitVoice = [](C3dVoice*, ULONG rate, ULONG frames, ULONG channels) -> BOOLEAN {
    return rate == 44100 && frames == 128 && channels == 1;
  };
  s.AttachVoice = [](CEax2Source*, C3dVoice*) {};
  s.ApplySource = [](CEax2Source*) {};
  s.InitReverbNode = [](IUnknown* node, CSoundEngine*, CReverbDsp*, C3dVoice* voice, ULONG, ULONG standalone) -> HRESULT {
    if (g_graph.failNode || standalone != 1) return E_FAIL;
    reinterpret_cast<FakeVoice*>(voice)->node = node;
    return S_OK;
  };
  s.AttachReverbDsp = [](CEax2Listener*, CReverbDsp*) {};
  s.SetI3dl2Model = [](CEax2Listener*) {};
  s.SetEax2Model = [](CEax2Listener*) {};
  s.CopyI3dl2Record = [](CEax2Listener*, const I3DL2_LISTENERPROPERTIES* r, ULONG) {
    g_graph.room = *r;
    ++g_graph.rooms;
  };
  s.UpdateListener = [](CEax2Listener*) {};
  s.UpdateSource = [](CEax2Source*) {};
  s.SetSourceVolumes = [](CEax2Source*, LONG a, LONG b) {
    g_graph.volume[0] = a;
    g_graph.volume[1] = b;
  };
  s.RunVoice = [](C3dVoice*) { g_graph.running = true; };
  s.StopVoice = [](C3dVoice*) { g_graph.running = false; };
  s.ProcessVoice = [](C3dVoice*, PVOID in, PVOID, ULONG frames) {
    for (ULONG k = 0; k < frames; ++k) {
      g_graph.send.push_back(g_graph.noMmx ? static_cast<LONG>(static_cast<float*>(in)[k])
                                           : static_cast<SHORT*>(in)[k]);
    }
  };
  // Front pair: the send kDelay samples late at the source's level (0x7FFF
  // as unity); back pair silent.
  s.ReadReverb = [](IUnknown*, LONG* p0, LONG* p1, LONG* p2, LONG* p3, ULONG frames) {
    const size_t end = g_graph.send.size();
    for (ULONG k = 0; k < frames; ++k) {
      const size_t at = end - frames + k;
      const LONG x = at >= FakeGraph::kDelay ? g_graph.send[at - FakeGraph::kDelay] : 0;
      p0[k] = p1[k] = static_cast<LONG>((static_cast<LONGLONG>(x) * g_graph.volume[0]) / 0x7FFF);
      p2[k] = p3[k] = 0;
    }
  };
  return s;
}

}  // namespace voiceecho_fake
