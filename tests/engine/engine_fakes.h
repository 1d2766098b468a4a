// Stand-ins the engine's tests and benchmarks share: a host that accepts
// everything, an audio node whose every slot is unimplemented (a fake
// overrides what it serves), and a processor record built to order.
#pragma once

#include <cstring>
#include <vector>

#include "audionode.h"
#include "cpuinfo.h"
#include "multiratebus.h"
#include "soundengine.h"
#include "../support/queryinterface.h"

namespace engine_fakes {

class NullHost : public IEngineHost {
 public:
  HRESULT QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  NTSTATUS OpenOutputStream(ULONG, INodeControl**, PUNKNOWN, const WAVEFORMATEX*, ULONG) override {
    return STATUS_SUCCESS;
  }
  NTSTATUS SpeakerTypeChanged(ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS RunEngineService() override { return STATUS_SUCCESS; }
};

// A node with every slot unimplemented; the fakes below fill in what they serve.
class NodeBase : public AudioNodeDefaults<> {
 public:
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    return kttest::AnswerQuery(iid, object, {{IID_IAudioNode, static_cast<IAudioNode*>(this)}}, E_NOINTERFACE);
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  NTSTATUS Connect(INodeControl* p) override {
    partner = p;
    ++connects;
    return STATUS_SUCCESS;
  }

  LONG refs = 0;
  int connects = 0;
  INodeControl* partner = nullptr;
};

// A processor record with the given instruction sets (x87 always there).
inline CpuInfo ModelCpu(ULONG mmx, ULONG sse, ULONG sse2) {
  CpuInfo info{};
  info.VendorName = "Intel";
  info.ModelName = "model";
  info.ClockMHz = 400;
  info.Mmx = mmx;
  info.Fxsr = sse;
  info.Sse = sse;
  info.Sse2 = sse2;
  info.Fpu = 1;
  return info;
}

// Every voice slot unimplemented, references not counted.
class VoiceControlBase : public IVoiceControl {
 public:
  HRESULT QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Run() override { return E_NOTIMPL; }
  HRESULT Stop() override { return E_NOTIMPL; }
  HRESULT Service() override { return E_NOTIMPL; }
  HRESULT SetFrequency(ULONG) override { return E_NOTIMPL; }
  HRESULT SetVolume(const ULONG*) override { return E_NOTIMPL; }
  HRESULT GetQueuedFrames(ULONG*) override { return E_NOTIMPL; }
  HRESULT Advance(ULONG) override { return E_NOTIMPL; }
  HRESULT Mute() override { return E_NOTIMPL; }
  HRESULT Unmute(ULONG) override { return E_NOTIMPL; }
  HRESULT HasSpace(ULONG) override { return E_NOTIMPL; }
  HRESULT SetChannelVolume(ULONG, ULONG) override { return E_NOTIMPL; }
  HRESULT Initialize(const VoiceInitialize*) override { return E_NOTIMPL; }
};

// The host stream as the render chain opens it: it connects to the output
// processor, reports the frames queued (which the test or its tick drains),
// and its Service renders the processor's block into a ring.
class FakeHostStream : public INodeControl {
 public:
  HRESULT QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Run() override {
    running = true;
    return S_OK;
  }
  HRESULT Stop() override {
    running = false;
    return S_OK;
  }
  HRESULT Service() override {
    ++services;
    if (node == nullptr) return S_OK;
    // A stream that hands its block on under a lock of its own, as the
    // render chain does: a point where the scheduler may switch contexts.
    KIRQL old = 0;
    if (lock != nullptr) KeAcquireSpinLock(lock, &old);
    const ULONG frameBytes = format.nBlockAlign != 0 ? format.nBlockAlign : 4;
    const ULONG before = position;
    if (NT_SUCCESS(node->ReadInt2(ring.data(), static_cast<ULONG>(ring.size()), &position))) {
      const ULONG bytes = (position + static_cast<ULONG>(ring.size()) - before) % static_cast<ULONG>(ring.size());
      queued += bytes / frameBytes;
    }
    if (lock != nullptr) KeReleaseSpinLock(lock, old);
    return S_OK;
  }
  HRESULT SetFrequency(ULONG) override { return E_NOTIMPL; }
  HRESULT SetVolume(const ULONG*) override { return E_NOTIMPL; }
  HRESULT GetQueuedFrames(ULONG* frames) override {
    *frames = queued;
    return S_OK;
  }
  HRESULT Advance(ULONG frames) override {
    queued = frames;
    ++advances;
    return S_OK;
  }
  HRESULT Mute() override { return E_NOTIMPL; }
  HRESULT Unmute(ULONG) override { return E_NOTIMPL; }
  HRESULT HasSpace(ULONG frames) override {
    lastSpaceAsk = frames;
    return space ? 1 : 0;
  }
  // Plays `frames`: the queue drains as the device takes them.
  void Play(ULONG frames) { queued = queued > frames ? queued - frames : 0; }

  IAudioNode* node = nullptr;  // the output processor
  KSPIN_LOCK* lock = nullptr;
  WAVEFORMATEX format{};
  std::vector<UCHAR> ring = std::vector<UCHAR>(1 << 16);
  ULONG position = 0;
  ULONG queued = 0;
  bool space = true;
  bool running = false;
  int services = 0;
  int advances = 0;
  ULONG lastSpaceAsk = 0;
};

// A host whose OpenOutputStream connects a FakeHostStream to the processor.
// A sample source that answers no interface, counts no references and
// holds the node connected to it (as a PCM stream holds its sound buffer).
class PartnerSource : public AudioSourceDefaults<IAudioSource> {
 public:
  HRESULT QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  NTSTATUS Connect(INodeControl* p) override {
    if (p != nullptr) p->AddRef();
    if (partner != nullptr) partner->Release();
    partner = p;
    return STATUS_SUCCESS;
  }
  INodeControl* partner = nullptr;
};

class StreamHost : public NullHost {
 public:
  NTSTATUS OpenOutputStream(ULONG, INodeControl**, PUNKNOWN sourceNode, const WAVEFORMATEX* format, ULONG) override {
    ++opens;
    if (!NT_SUCCESS(openStatus)) return openStatus;
    IAudioNode* node = nullptr;
    if (sourceNode == nullptr || FAILED(sourceNode->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&node)))) {
      return STATUS_INVALID_PARAMETER;
    }
    node->Release();  // the engine keeps the processor
    stream.node = node;
    stream.format = *format;
    stream.position = 0;
    node->Connect(&stream);
    return STATUS_SUCCESS;
  }
  NTSTATUS SpeakerTypeChanged(ULONG speakerType) override {
    changes.push_back(speakerType);
    return refuse51 && (speakerType & 0xFF) == 6 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  }

  FakeHostStream stream;
  NTSTATUS openStatus = STATUS_SUCCESS;
  bool refuse51 = false;
  int opens = 0;
  std::vector<ULONG> changes;
};

// A render voice that attaches itself to the row of its rate and gives a
// constant on its front pair; it counts its references and frees itself.
class FakeRenderVoice final : public VoiceControlBase, public NodeBase {
 public:
  HRESULT QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++count; }
  ULONG Release() override {
    ULONG left = --count;
    if (left == 0) {
      if (partner != nullptr) partner->Release();  // leaves the row
      partner = nullptr;
      delete this;
    }
    return left;
  }
  NTSTATUS Connect(INodeControl* p) override {
    if (p != nullptr) p->AddRef();
    if (partner != nullptr) partner->Release();
    partner = p;
    return STATUS_SUCCESS;
  }
  HRESULT Initialize(const VoiceInitialize* init) override {
    if (initResult != S_OK) return initResult;
    bus = init->bus;
    channels = init->channels;
    HRESULT hr = AttachByRate(init->bus, static_cast<IAudioNode*>(this), init->format->nSamplesPerSec, 0, 1);
    if (SUCCEEDED(hr) && partner != nullptr) partner->Run();
    return hr;
  }
  NTSTATUS ReadFloat2(float* p0, float* p1, ULONG* flag, ULONG frames, ULONG) override {
    Give(p0, p1, flag, frames);
    return STATUS_SUCCESS;
  }
  NTSTATUS ReadFloat4(float* a0, float* a1, ULONG* aFlag, float*, float*, ULONG*, ULONG frames, ULONG) override {
    Give(a0, a1, aFlag, frames);
    return STATUS_SUCCESS;
  }
  NTSTATUS ReadFloat6(float* f0, float* f1, ULONG* fFlag, float*, float*, ULONG*, float*, float*, ULONG*,
                      ULONG frames, ULONG) override {
    Give(f0, f1, fFlag, frames);
    return STATUS_SUCCESS;
  }
  NTSTATUS ReadFloat8(float* f0, float* f1, ULONG* fFlag, float*, float*, ULONG*, float*, float*, ULONG*, float*,
                      float*, ULONG*, ULONG frames, ULONG) override {
    Give(f0, f1, fFlag, frames);
    return STATUS_SUCCESS;
  }
  static IVoiceControl* New(RenderVoiceClass) { return new FakeRenderVoice(); }

  CMultirateBus* bus = nullptr;
  ULONG channels = 0;
  float value = 1000.0f;
  static inline HRESULT initResult = S_OK;
  static inline bool countReads = false;
  static inline volatile LONG reads = 0;

 private:
  void Give(float* p0, float* p1, ULONG* flag, ULONG frames) {
    // A source that counts its reads, as the PCM stream's drift counter
    // does: a point where the scheduler may switch contexts.
    if (countReads) InterlockedIncrement(&reads);
    for (ULONG i = 0; i < frames; ++i) {
      p0[i] = (*flag ? p0[i] : 0.0f) + value;
      p1[i] = (*flag ? p1[i] : 0.0f) + value;
    }
    *flag = 1;
  }
  ULONG count = 1;
};

// A sound buffer as the voice manager sees it: it binds through the
// engine's bus rules, claims its slot, and gives its voice back on request.
class FakeSoundBuffer final : public CVoiceListEntry {
 public:
  FakeSoundBuffer(CSoundEngine* e, const SoundBufferRequest& r)
      : engine(e), format(*r.format), is3d(r.is3d != 0), multichannel(r.multichannel), stereoOnly(r.stereoOnly) {}
  BOOLEAN IsBoundToListener(ULONG) override { return FALSE; }
  VOID Apply3d(ULONG) override {}
  BOOLEAN Is3dBuffer() override { return is3d; }
  ULONG GetPlayState() override { return state; }
  ULONG GetLeftVolume() override { return left; }
  ULONG GetRightVolume() override { return right; }
  ULONG Get3dVolume() override { return volume3d; }
  ULONG GetVoiceManagerPriority() override { return priority; }
  HRESULT BindVoice(ULONG) override {
    ++binds;
    if (m_nVoices != 0) return S_OK;
    WAVEFORMATEX f = format;
    ULONG count = 0;
    HRESULT hr = engine->BindVoiceToBus(nullptr, &f, is3d, &count, multichannel, stereoOnly, &bound);
    if (FAILED(hr)) return hr;
    voiceFormat = f;
    engine->ClaimVoiceSlot(this, count, 1);
    return S_OK;
  }
  VOID ReleaseVoice() override {
    if (m_nVoices == 0) return;
    engine->HoldServicePass();
    if (bound.voice != nullptr) bound.voice->Release();
    if (bound.second != nullptr) bound.second->Release();
    if (bound.splitStage != nullptr) bound.splitStage->Release();
    std::memset(&bound, 0, sizeof(bound));
    engine->ClaimVoiceSlot(this, m_nVoices, 0);
    engine->ResumeServicePass();
  }
  VOID TerminateVoice() override {
    state = kBufferStopped;
    terminated = true;
  }
  HRESULT EnsureEnvironmentSource(ULONG model) override {
    if (model > environmentModel) environmentModel = model;
    return S_OK;
  }
  VOID RemoveEnvironmentSource() override { environmentModel = 0; }
  CMultirateBus* Bus() const {
    return bound.voice != nullptr ? static_cast<FakeRenderVoice*>(bound.voice)->bus : nullptr;
  }

  CSoundEngine* engine;
  WAVEFORMATEX format;
  WAVEFORMATEX voiceFormat{};
  bool is3d;
  ULONG multichannel;
  ULONG stereoOnly;
  ULONG state = kBufferStopped;
  ULONG left = 0xFFFF, right = 0xFFFF, volume3d = 0xFFFF, priority = 0;
  int binds = 0;
  bool terminated = false;
  ULONG environmentModel = 0;
  BoundVoice bound{};
  VoiceControlBase control;
};

// The sound buffer class the tests register: each buffer made is kept here
// until DestroyBuffer.
inline std::vector<FakeSoundBuffer*> g_FakeBuffers;

inline HRESULT NewFakeSoundBuffer(CSoundEngine* engine, SoundBufferClass, const SoundBufferRequest* r) {
  FakeSoundBuffer* b = new FakeSoundBuffer(engine, *r);
  if (b->is3d) engine->CountThreeDBuffer();
  engine->AddVoiceToList(b);
  HRESULT hr = engine->AllocateVoice(b, 0);
  if (FAILED(hr)) {
    engine->RemoveVoiceFromList(b);
    if (b->is3d) engine->UncountThreeDBuffer();
    delete b;
    return hr;
  }
  g_FakeBuffers.push_back(b);
  *r->out = &b->control;
  return S_OK;
}

// What a buffer's destruction does: its voice goes, then its list entry.
inline void DestroyBuffer(CSoundEngine* engine, FakeSoundBuffer* b) {
  engine->AcquireConfiguration();
  b->ReleaseVoice();
  engine->RemoveVoiceFromList(b);
  if (b->is3d) engine->UncountThreeDBuffer();
  engine->ReleaseConfiguration();
  for (auto it = g_FakeBuffers.begin(); it != g_FakeBuffers.end(); ++it) {
    if (*it == b) {
      g_FakeBuffers.erase(it);
      break;
    }
  }
  delete b;
}

// A split stage whose split source is itself; it counts its references.
class FakeSplitStage final : public NodeBase {
 public:
  ULONG AddRef() override { return ++count; }
  ULONG Release() override {
    ULONG left = --count;
    if (left == 0) delete this;
    return left;
  }
  static IUnknown* New(CSoundEngine*, IAudioSource*, ULONG, ULONG, ULONG, ULONG) {
    return static_cast<IAudioNode*>(new FakeSplitStage());
  }
  static IAudioSource* Source(IUnknown* stage) { return static_cast<IAudioSource*>(static_cast<IAudioNode*>(stage)); }

 private:
  ULONG count = 1;
};

// Registers the fake sound buffer and render voice classes for a scope.
class FakeVoiceClasses {
 public:
  FakeVoiceClasses() {
    EngineFactorySlots slots{};
    slots.NewSoundBuffer = NewFakeSoundBuffer;
    slots.NewSplitStage = FakeSplitStage::New;
    slots.GetSplitSource = FakeSplitStage::Source;
    factories_ = g_EngineFactorySeam.Install(&slots);
    const PFN_NEW_RENDER_VOICE voice = FakeRenderVoice::New;
    voices_ = g_RenderVoiceSeam.Install(&voice);
  }
  ~FakeVoiceClasses() { g_FakeBuffers.clear(); }

 private:
  plat::SeamRestorer<EngineFactorySlots> factories_;
  plat::SeamRestorer<PFN_NEW_RENDER_VOICE> voices_;
};

inline WAVEFORMATEX Pcm(USHORT channels, ULONG rate, USHORT bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

}  // namespace engine_fakes

