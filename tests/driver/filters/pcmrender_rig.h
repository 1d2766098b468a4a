// What the PCM render stream's tests share: the stream on the main miniport
// with the miniport's own engine, whose voices are stand-ins that record
// what they are told and pull from the stream when a test asks.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "miniport_rig.h"  // first: the driver's view of the engine's headers
#include "enginefactories.h"
#include "kernelhelpers.h"
#include "outputmodulelist.h"
#include "ksmedia.h"
#include "pcmrenderstream.h"
#include "pool.h"
#include "queryinterface.h"
#include "scheduler.h"

namespace pcmrendertest {

using minitest::BuildFormat;
using minitest::FormatSpec;
using minitest::MiniportRig;
using minitest::Pcm;
using plat::kTicksPerMs;

inline constexpr ULONG kPcmPin = 2;

// --- The engine's voice ------------------------------------------------------------------

struct VoicePlan {
  HRESULT create = S_OK;          // what voice creation answers
  bool bufferFormat = true;       // the voice answers IBufferFormat
  HRESULT setFormat = S_OK;
  int alive = 0;
  std::vector<std::string> calls;  // "create 3d=0 multi=0", "Run", "Stop", "SetFrequency 22050", "SetFormat 44100"
  ULONG gains[8] = {};
  IAudioSource* source = nullptr;
};
inline VoicePlan& Voices() {
  static VoicePlan plan;
  return plan;
}

class FakeVoice final : public NodeControlDefaults<IVoiceControl>, public IBufferFormat {
 public:
  FakeVoice() { ++Voices().alive; }
  ~FakeVoice() { --Voices().alive; }
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    IVoiceControl* voice = this;
    IBufferFormat* format = this;
    return kttest::AnswerQuery(iid, object,
                               {{IID_IVoiceControl, voice},
                                {IID_IUnknown, voice},
                                {IID_IBufferFormat, Voices().bufferFormat ? format : nullptr}},
                               E_NOINTERFACE);
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    const ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Run() override { return Log("Run"); }
  HRESULT Stop() override { return Log("Stop"); }
  HRESULT SetFrequency(ULONG hz) override { return Log("SetFrequency " + std::to_string(hz)); }
  HRESULT SetChannelVolume(ULONG channel, ULONG volume) override {
    if (channel < 8) Voices().gains[channel] = volume;
    return S_OK;
  }
  HRESULT Initialize(const VoiceInitialize*) override { return E_NOTIMPL; }
  HRESULT SetFormat(const WAVEFORMATEX* format) override {
    Log("SetFormat " + std::to_string(format->nSamplesPerSec));
    return Voices().setFormat;
  }

 private:
  HRESULT Log(std::string call) {
    Voices().calls.push_back(std::move(call));
    return S_OK;
  }
  ULONG refs = 1;
};

inline HRESULT NewFakeVoice(CSoundEngine*, SoundBufferClass, const SoundBufferRequest* request) {
  if (FAILED(Voices().create)) return Voices().create;
  auto* voice = new FakeVoice();
  Voices().calls.push_back("create 3d=" + std::to_string(request->is3d) +
                           " multi=" + std::to_string(request->multichannel));
  Voices().source = request->source;
  request->source->Connect(voice);  // as the engine's voice does when it is made
  *request->out = voice;
  return S_OK;
}

}  // namespace pcmrendertest

// The engine's library is built over its own format record, not the one
// kernel streaming declares for the driver; the slot is called with that
// type, so the stand-in is declared with it.
struct tWAVEFORMATEX;

namespace pcmrendertest {

inline HRESULT NewFakeDirectVoice(CSoundEngine*, IVoiceControl** out, IAudioSource* source, const tWAVEFORMATEX*, ULONG,
                           IUnknown** stage) {
  if (FAILED(Voices().create)) return Voices().create;
  auto* voice = new FakeVoice();
  Voices().calls.push_back("create direct");
  Voices().source = source;
  source->Connect(voice);
  *out = voice;
  *stage = nullptr;
  return S_OK;
}

// --- The rig -----------------------------------------------------------------------------

inline KSDATAFORMAT* AsFormat(std::vector<uint64_t>& storage) { return reinterpret_cast<KSDATAFORMAT*>(storage.data()); }

class PcmRig {
 public:
  explicit PcmRig(std::string os = "xp") : rig(1, os) {
    Voices() = VoicePlan{};
    rig.ChangeFactories(
        [](MiniportFactories& f) { f.CreatePcmRenderStream = g_BuiltInMiniportFactories.CreatePcmRenderStream; });
    factories = g_EngineFactorySeam.Change([](EngineFactorySlots& slots) {
      slots.NewSoundBuffer = NewFakeVoice;
      slots.NewDirectSource = reinterpret_cast<decltype(slots.NewDirectSource)>(NewFakeDirectVoice);
    });
    EXPECT_EQ(rig.InitBoth(), STATUS_SUCCESS);
  }

  // A PCM render stream through the miniport's NewStream; `ring` asks for an ASIO ring.
  NTSTATUS Open(const FormatSpec& spec, PVOID* ring = nullptr) {
    std::vector<uint64_t> storage = BuildFormat(spec);
    PMINIPORTWAVECYCLICSTREAM created = nullptr;
    NTSTATUS status = static_cast<IMiniportPrivate*>(rig.miniport)
                          ->NewStream(&created, nullptr, NonPagedPool, kPcmPin, FALSE, AsFormat(storage), &dma,
                                      &group, ring);
    stream = static_cast<CPcmRenderStream*>(created);
    return status;
  }
  void Close() {
    if (group) group->Release();
    if (dma) dma->Release();
    if (stream) static_cast<IMiniportWaveCyclicStream*>(stream)->Release();
    group = nullptr;
    dma = nullptr;
    stream = nullptr;
  }
  std::vector<std::string> Finish() {
    Close();
    return rig.Finish();
  }
  void Advance(int64_t ticks) { rig.dm().machine().RunFor(ticks); }
  ULONG Position() {
    ULONG position = 0xFFFFFFFF;
    EXPECT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
    return position;
  }
  // The voice's pull of `frames`, as the engine's pass makes it.
  std::vector<UCHAR> Pull(ULONG frames) {
    const ULONG frameBytes = stream->Format().nBlockAlign;
    std::vector<UCHAR> out(frames * frameBytes, 0xEE);
    EXPECT_EQ(Voices().source->Read(out.data(), frames), STATUS_SUCCESS);
    return out;
  }
  // PortCls's copy into the ring at `offset`.
  void Write(ULONG offset, std::vector<UCHAR> bytes) {
    dma->CopyTo(static_cast<PUCHAR>(dma->SystemAddress()) + offset, bytes.data(), static_cast<ULONG>(bytes.size()));
  }

  MiniportRig rig;
  plat::SeamRestorer<EngineFactorySlots> factories;
  CPcmRenderStream* stream = nullptr;
  PDMACHANNEL dma = nullptr;
  PSERVICEGROUP group = nullptr;
};

inline const FormatSpec kStereo48 = Pcm(2, 48000, 16);

}  // namespace pcmrendertest
