// The render voice: its binding to a bus row and a source, the pan law, which
// gain and delay changes it takes and how it fades to them, the pass and
// flag protocol of its reads, and its sums on a bus row.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine_fakes.h"
#include "machine.h"
#include "threedvoice.h"
#include "multiratebus.h"
#include "enginefactories.h"
#include "rendervoice.h"
#include "rendervoicefloat.h"
#include "rendervoiceinteger.h"
#include "soundbuffer.h"
#include "soundengine.h"

namespace {

using engine_fakes::NullHost;
using engine_fakes::Pcm;

class RenderSink : public NodeControlDefaults<> {
 public:
  HRESULT QueryInterface(REFIID, PVOID*) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Run() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  HRESULT Service() override { return S_OK; }
  HRESULT GetQueuedFrames(ULONG* frames) override {
    *frames = queued;
    return S_OK;
  }
  HRESULT HasSpace(ULONG) override { return 1; }
  ULONG queued = 0;
};

// A sound buffer's source sub-object as the voice sees it. Channel c gives
// (c + 1) * level plus `slope` times the frame's index since the start
// (mono: level); the stereo mean is the average of the two channels. It
// holds the voice it is connected to, as the sound buffer does.
class FakeSource : public engine_fakes::PartnerSource {
 public:
  NTSTATUS Read(PVOID buffer, ULONG frames) override {
    ++reads;
    if (channels == 1) {
      Fill(buffer, 0, frames);
    } else {
      PVOID* array = static_cast<PVOID*>(buffer);
      for (ULONG c = 0; c < channels; ++c) Fill(array[c], c, frames);
    }
    position += frames;
    return STATUS_SUCCESS;
  }
  NTSTATUS ReadChannels(float* mean, float* left, float* right, ULONG frames) override {
    ++reads;
    Fill(left, 0, frames);
    Fill(right, 1, frames);
    for (ULONG i = 0; i < frames; ++i) {
      float value = (Value(0, i) + Value(1, i)) * 0.5f;
      if (int16) {
        reinterpret_cast<SHORT*>(mean)[i] = static_cast<SHORT>(value);
      } else {
        mean[i] = value;
      }
    }
    position += frames;
    return STATUS_SUCCESS;
  }
  float Value(ULONG c, ULONG i) const { return float(c + 1) * level + slope * float(position + i); }
  void Fill(PVOID buffer, ULONG c, ULONG frames) {
    if (buffer == nullptr) return;  // a 3D voice asks for the mean alone
    for (ULONG i = 0; i < frames; ++i) {
      if (int16) {
        static_cast<SHORT*>(buffer)[i] = static_cast<SHORT>(Value(c, i));
      } else {
        static_cast<float*>(buffer)[i] = Value(c, i);
      }
    }
  }

  ULONG channels = 2;
  float level = 1000.0f;
  float slope = 0.0f;
  bool int16 = false;
  ULONG position = 0;
  int reads = 0;
};

CRenderVoice* Voice(IVoiceControl* v) { return static_cast<CRenderVoice*>(v); }
IAudioNode* Node(IVoiceControl* v) { return static_cast<IAudioNode*>(Voice(v)); }
template <class T>
CUnknownBase* OwnObject(T* object) {
  return static_cast<CUnknownBase*>(object);
}

// Planes and flags of one eight-channel read, in the bus's pair order.
struct Planes {
  explicit Planes(ULONG frames = 1024) {
    for (auto& p : plane) p.assign(frames, -7.0f);
  }
  std::vector<float> plane[8];  // f0 f1 c0 c1 b0 b1 s0 s1
  ULONG flag[4] = {0, 0, 0, 0};  // front, centre/LFE, back, side
  NTSTATUS Read8(IAudioNode* node, ULONG frames, ULONG pass) {
    return node->ReadFloat8(plane[0].data(), plane[1].data(), &flag[0], plane[2].data(), plane[3].data(), &flag[1],
                            plane[4].data(), plane[5].data(), &flag[2], plane[6].data(), plane[7].data(), &flag[3],
                            frames, pass);
  }
  NTSTATUS Read6(IAudioNode* node, ULONG frames, ULONG pass) {
    return node->ReadFloat6(plane[0].data(), plane[1].data(), &flag[0], plane[2].data(), plane[3].data(), &flag[1],
                            plane[4].data(), plane[5].data(), &flag[2], frames, pass);
  }
  NTSTATUS Read4(IAudioNode* node, ULONG frames, ULONG pass) {
    return node->ReadFloat4(plane[0].data(), plane[1].data(), &flag[0], plane[4].data(), plane[5].data(), &flag[2],
                            frames, pass);
  }
  NTSTATUS Read2(IAudioNode* node, ULONG frames, ULONG pass) {
    return node->ReadFloat2(plane[0].data(), plane[1].data(), &flag[0], frames, pass);
  }
};

class RenderVoiceTest : public ::testing::Test {
 protected:
  // mmx 0: the x87 engine (float stages, CRenderVoiceFloat); 1: SSE2.
  // `voices`: the miniport's voice budget, for voices made by the engine itself.
  // `sse2` 0 with mmx 1: the MMX class.
  void MakeEngine(ULONG mmx, ULONG outputRate = 44100, bool voices = false, ULONG sse2 = 1) {
    if (iface_ != nullptr) ASSERT_EQ(iface_->Release(), 0u);
    CpuInfo cpu = engine_fakes::ModelCpu(mmx, mmx, mmx && sse2);
    ASSERT_EQ(CreateSoundEngine(&iface_, &host_, nullptr, &cpu), S_OK);
    engine_ = static_cast<CSoundEngine*>(iface_);
    if (voices) ASSERT_EQ(engine_->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30), S_OK);
    ASSERT_EQ(engine_->SetMaxChannels(8), S_OK);
    ASSERT_EQ(engine_->Init(outputRate, 2), S_OK);
    engine_->GetParams()->maxRateIndex = 6;
  }
  CMultirateBus* NewBus(ULONG rate, ULONG channels, ULONG type) {
    CMultirateBus* bus = new CMultirateBus();
    EXPECT_EQ(bus->Build(engine_, rate, channels, 0, type), S_OK);
    bus->Connect(&sink_);
    bus->Step(kStepBegin, 128);  // the first step resets the stages (their ramps)
    buses_.push_back(bus);
    return bus;
  }
  // A voice of `format` on `bus` through the engine's own factory.
  IVoiceControl* NewVoice(CMultirateBus* bus, const WAVEFORMATEX& format, ULONG is3d = 0, ULONG speakerType = 2) {
    source_.channels = format.nChannels;
    IVoiceControl* voice = nullptr;
    EXPECT_EQ(CreateVoiceForFormat(bus, &voice, &source_, &format, 0, is3d, speakerType), S_OK);
    return voice;
  }
  void Drop(IVoiceControl* voice) {
    source_.Connect(nullptr);
    EXPECT_EQ(voice->Release(), 0u);
  }
  void SetUp() override { MakeEngine(0); }
  void TearDown() override {
    for (CMultirateBus* bus : buses_) EXPECT_EQ(OwnObject(bus)->Release(), 0u);
    if (iface_ != nullptr) EXPECT_EQ(iface_->Release(), 0u);
    EXPECT_TRUE(machine_.Shutdown().empty());
  }

  plat::Machine machine_;
  NullHost host_;
  ISoundEngine* iface_ = nullptr;
  CSoundEngine* engine_ = nullptr;
  RenderSink sink_;
  FakeSource source_;
  std::vector<CMultirateBus*> buses_;
};

TEST_F(RenderVoiceTest, BindsToTheRowOfItsRateAndToItsSource) {
  CMultirateBus* bus = NewBus(44100, 2, kBusMixRate);
  struct Case {
    ULONG rate, block, half, row;
  } cases[] = {{11025, 32, 16, 0},   {22050, 64, 32, 1},   {44100, 128, 64, 2},
               {48000, 256, 128, 3}, {96000, 512, 256, 4}, {192000, 1024, 512, 5}};
  for (const Case& c : cases) {
    IVoiceControl* voice = NewVoice(bus, Pcm(2, c.rate, 32));
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(Voice(voice)->GetBlockLength(), c.block);
    EXPECT_EQ(Voice(voice)->GetHalfBlock(), c.half);
    EXPECT_EQ(source_.partner, static_cast<INodeControl*>(voice));
    CEngineList* connections = bus->GetStage(c.row, 0)->GetConnections();
    ASSERT_EQ(connections->Count(), 1u) << c.rate;
    CBusConnection* connection = CBusConnection::FromLink(connections->First());
    EXPECT_EQ(connection->GetNode(), Node(voice));
    EXPECT_EQ(connection->GetDirectWord(), 0u);
    EXPECT_EQ(connection->GetFloatWord(), 1u);
    EXPECT_EQ(Voice(voice)->GetConnection(), static_cast<INodeControl*>(connection));
    EXPECT_FALSE(connection->IsRunning());
    voice->Run();
    EXPECT_TRUE(connection->IsRunning());
    voice->Stop();
    EXPECT_FALSE(connection->IsRunning());
    // The source lets go, then the creator: the connection leaves the row.
    Drop(voice);
    EXPECT_EQ(connections->Count(), 0u);
  }
}

TEST_F(RenderVoiceTest, AnswersItsInterfacesAndFixedSlots) {
  CMultirateBus* bus = NewBus(44100, 2, kBusMixRate);
  IVoiceControl* voice = NewVoice(bus, Pcm(2, 44100, 32));
  struct Case {
    const GUID* iid;
    HRESULT result;
    PVOID face;
  } cases[] = {{&IID_IUnknown, S_OK, static_cast<IVoiceControl*>(voice)},
               {&IID_INodeControl, S_OK, static_cast<IVoiceControl*>(voice)},
               {&IID_IVoiceControl, S_OK, static_cast<IVoiceControl*>(voice)},
               {&IID_IPanControl, S_OK, static_cast<IPanControl*>(Voice(voice))},
               {&IID_IAudioNode, E_NOINTERFACE, nullptr},
               {&IID_IBufferFormat, E_NOINTERFACE, nullptr}};
  for (const Case& c : cases) {
    PVOID face = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(voice->QueryInterface(*c.iid, &face), c.result);
    EXPECT_EQ(face, c.face);
    if (face != nullptr) voice->Release();
  }
  EXPECT_EQ(voice->SetFrequency(44100), E_NOTIMPL);
  EXPECT_EQ(voice->Advance(16), E_NOTIMPL);
  EXPECT_EQ(voice->Service(), S_OK);
  EXPECT_EQ(voice->HasSpace(128), 1);
  EXPECT_EQ(Node(voice)->ReadInt2(nullptr, 0, nullptr), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(Node(voice)->Read(nullptr, 0), STATUS_NOT_IMPLEMENTED);
  sink_.queued = 77;
  ULONG queued = 0;
  EXPECT_EQ(voice->GetQueuedFrames(&queued), S_OK);
  EXPECT_EQ(queued, 77u);
  EXPECT_EQ(voice->GetQueuedFrames(nullptr), E_POINTER);
  EXPECT_EQ(voice->SetVolume(nullptr), E_POINTER);
  EXPECT_EQ(voice->SetChannelVolume(8, 0x8000), E_INVALIDARG);
  EXPECT_EQ(voice->Mute(), S_OK);
  EXPECT_TRUE(Voice(voice)->IsMuted());
  EXPECT_EQ(voice->Unmute(0), S_OK);
  EXPECT_FALSE(Voice(voice)->IsMuted());
  Drop(voice);
}

TEST_F(RenderVoiceTest, RefusesWhatItCannotMixAndLeavesNothingBound) {
  CMultirateBus* bus3d = NewBus(44100, 8, kBus3d44k);  // rows up to 44100 only
  IVoiceControl* voice = reinterpret_cast<IVoiceControl*>(1);
  WAVEFORMATEX format = Pcm(1, 48000, 32);
  source_.channels = 1;
  EXPECT_EQ(CreateVoiceForFormat(bus3d, &voice, &source_, &format, 0, 1, 2), E_INVALIDARG);
  EXPECT_EQ(source_.partner, nullptr);
  EXPECT_EQ(voice, nullptr);

  IVoiceControl* direct = NewRenderVoice(kRenderVoiceFloat);
  WAVEFORMATEX good = Pcm(2, 44100, 32);
  struct Case {
    bool source;
    WAVEFORMATEX format;
    ULONG channels;
  } cases[] = {{false, good, 2}, {true, Pcm(9, 44100, 32), 2}, {true, Pcm(2, 32000, 32), 2},
               {true, Pcm(2, 44100, 8), 2}, {true, good, 9}};
  for (const Case& c : cases) {
    VoiceInitialize init{};
    init.bus = bus3d;
    init.source = c.source ? &source_ : nullptr;
    init.format = &c.format;
    init.channels = c.channels;
    EXPECT_EQ(direct->Initialize(&init), E_INVALIDARG);
    EXPECT_EQ(source_.partner, nullptr);
  }
  EXPECT_EQ(direct->Initialize(nullptr), E_INVALIDARG);
  EXPECT_EQ(direct->Release(), 0u);

  // The integer engine's 3D bus adds integer sums: no float 3D voice there,
  // and the integer classes' 3D mix takes int16 input only.
  MakeEngine(1);
  CMultirateBus* integer3d = NewBus(44100, 2, kBus3d44k);
  format = Pcm(1, 44100, 32);
  for (RenderVoiceClass cls : {kRenderVoiceFloat, kRenderVoiceMmx, kRenderVoiceSse2}) {
    IVoiceControl* v = NewRenderVoice(cls);
    VoiceInitialize init{};
    init.bus = integer3d;
    init.source = &source_;
    init.format = &format;
    init.flags = 1;
    init.channels = 2;
    EXPECT_EQ(v->Initialize(&init), E_NOTIMPL) << cls;
    EXPECT_EQ(source_.partner, nullptr);
    EXPECT_EQ(v->Release(), 0u);
  }
}

TEST_F(RenderVoiceTest, OutputsAndSpeakersByThreeDQuadAndChannels) {
  struct Case {
    ULONG is3d;
    LONG quad;
    ULONG channels, outputs;
    bool multiSpeaker;
  } cases[] = {{1, 1, 2, 4, true},  {1, 1, 6, 6, true},  {1, 0, 2, 2, false}, {0, 1, 2, 2, false},
               {0, 0, 4, 4, true},  {0, 0, 1, 2, false}, {1, 1, 8, 8, true}};
  CMultirateBus* bus = NewBus(44100, 8, kBusMain);
  for (const Case& c : cases) {
    IVoiceControl* voice = NewRenderVoice(kRenderVoiceFloat);
    WAVEFORMATEX format = Pcm(c.is3d ? 1 : 2, 44100, 32);
    source_.channels = format.nChannels;
    VoiceInitialize init{};
    init.bus = bus;
    init.source = &source_;
    init.format = &format;
    init.flags = c.is3d;
    init.threeDQuad = c.quad;
    init.channels = c.channels;
    ASSERT_EQ(voice->Initialize(&init), S_OK);
    EXPECT_EQ(Voice(voice)->GetOutputChannels(), c.outputs) << c.is3d << c.quad << c.channels;
    EXPECT_EQ(Voice(voice)->IsMultiSpeaker(), c.multiSpeaker);
    EXPECT_EQ(Voice(voice)->Is3d(), c.is3d != 0);
    for (ULONG i = 0; i < 8; ++i) {
      EXPECT_EQ(Voice(voice)->GetAcceptedGain(i), 0xFFFFu);
      EXPECT_EQ(Voice(voice)->GetRequestedGain(i), i < 2 ? 0xFFFFu : 0u);
    }
    Drop(voice);
  }
}

TEST_F(RenderVoiceTest, PanLawSplitsTheVolumesByAzimuth) {
  CMultirateBus* bus = NewBus(44100, 4, kBus3d44k);
  engine_->GetParams()->threeDQuad = 1;
  IVoiceControl* voice = NewVoice(bus, Pcm(1, 44100, 32), 1, 3);
  IPanControl* pan = Voice(voice);
  struct Case {
    LONG azimuth;
    ULONG a, b;  // the volumes after the split, from 0xFFFF each
  } cases[] = {
      {0, 32767, 32767},    {90, 0, 65535},       {-90, 65535, 0},      {180, 32767, 32767},
      {30, 10922, 54612},   {-30, 54612, 10922},  {44, 728, 64806},     {45, 0, 65535},
      {134, 0, 65535},      {135, 0, 65535},      {150, 10922, 54612},  {-1, 33495, 32039},
      {-135, 65535, 0},     {-150, 54612, 10922}, {-177, 34952, 30582}, {-180, 32767, 32767},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(pan->SetPan(c.azimuth, 0, 0, 0, 0xFFFF, 0xFFFF, 0x10000, 0x8000), S_OK);
    EXPECT_EQ(Voice(voice)->GetRequestedGain(0), c.a) << c.azimuth;
    EXPECT_EQ(Voice(voice)->GetRequestedGain(1), c.b) << c.azimuth;
    EXPECT_EQ(Voice(voice)->GetRequestedGain(2), c.a / 2) << c.azimuth;
    EXPECT_EQ(Voice(voice)->GetRequestedGain(3), c.b / 2) << c.azimuth;
    EXPECT_EQ(Voice(voice)->GetUpdateState(), 0u);  // stopped: nothing taken yet
  }
  // Delays the history cannot hold and azimuths off the circle are refused.
  EXPECT_EQ(pan->SetPan(0, 0, 65, 0, 0xFFFF, 0xFFFF, 0x10000, 0x10000), E_INVALIDARG);
  EXPECT_EQ(pan->SetPan(0, 0, 0, -1, 0xFFFF, 0xFFFF, 0x10000, 0x10000), E_INVALIDARG);
  EXPECT_EQ(pan->SetPan(181, 0, 0, 0, 0xFFFF, 0xFFFF, 0x10000, 0x10000), E_INVALIDARG);
  EXPECT_EQ(Voice(voice)->GetRequestedGain(0), 32767u);
  Drop(voice);

  // Without the quad switch the volumes pass unsplit.
  engine_->GetParams()->threeDQuad = 0;
  voice = NewVoice(bus, Pcm(1, 44100, 32), 1, 3);
  ASSERT_EQ(Voice(voice)->SetPan(90, 0, 3, 0, 0x8000, 0x4000, 0x10000, 0x4000), S_OK);
  const ULONG expected[4] = {0x8000, 0x4000, 0x2000, 0x1000};
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(Voice(voice)->GetRequestedGain(i), expected[i]);
  Drop(voice);
}

TEST_F(RenderVoiceTest, TakesOnlyChangesOfMoreThanOneOrToZero) {
  CMultirateBus* bus = NewBus(44100, 8, kBusMain);
  IVoiceControl* voice = NewVoice(bus, Pcm(6, 44100, 32));
  ULONG start[2] = {0x8000, 0x8000};
  voice->SetVolume(start);
  EXPECT_EQ(Voice(voice)->GetAcceptedGain(0), 0xFFFFu);  // stopped: waits for Run
  EXPECT_EQ(Voice(voice)->GetUpdateState(), 0u);
  voice->Run();
  EXPECT_EQ(Voice(voice)->GetUpdateState(), 1u);
  EXPECT_EQ(Voice(voice)->GetAcceptedGain(0), 0x8000u);
  Planes p;
  p.Read6(Node(voice), 128, 0);  // the mix takes the state
  EXPECT_EQ(Voice(voice)->GetUpdateState(), 0u);

  struct Case {
    LONG channel;  // -2: SetVolume with both values
    ULONG volume;
    ULONG state;
  } cases[] = {
      {-2, 0x8001, 0}, {-2, 0x7FFF, 0}, {-2, 0x8002, 2}, {-2, 0x7FFE, 2}, {5, 0x1, 0},
      {5, 0x2, 2},     {5, 0x1, 0},     {0, 0x1000, 2},  {5, 0x0, 2},     {4, 0x1, 0},
      {-1, 0x7FFF, 2},
  };
  ULONG accepted[8];
  for (ULONG i = 0; i < 8; ++i) accepted[i] = Voice(voice)->GetAcceptedGain(i);
  for (const Case& c : cases) {
    if (c.channel == -2) {
      ULONG pair[2] = {c.volume, c.volume};
      voice->SetVolume(pair);
    } else {
      voice->SetChannelVolume(static_cast<ULONG>(c.channel), c.volume);
    }
    EXPECT_EQ(Voice(voice)->GetUpdateState(), c.state) << c.channel << " " << c.volume;
    if (c.state != 0) {
      for (ULONG i = 0; i < 8; ++i) accepted[i] = Voice(voice)->GetRequestedGain(i);
    }
    for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(Voice(voice)->GetAcceptedGain(i), accepted[i]) << i;
    p.Read6(Node(voice), 128, 0);
  }
  // Index -1 sets the six input channels, not the side pair.
  for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(Voice(voice)->GetAcceptedGain(i), i < 6 ? 0x7FFFu : 0u) << i;

  // A take-at-once not yet mixed stays one.
  voice->Stop();
  voice->SetChannelVolume(0, 0x100);
  voice->Run();
  voice->SetChannelVolume(0, 0x200);
  EXPECT_EQ(Voice(voice)->GetUpdateState(), 1u);
  EXPECT_EQ(Voice(voice)->GetAcceptedGain(0), 0x200u);
  Drop(voice);

  // A 3D voice also takes any change of a delay.
  engine_->GetParams()->threeDQuad = 0;
  CMultirateBus* bus3d = NewBus(44100, 2, kBus3d44k);
  voice = NewVoice(bus3d, Pcm(1, 44100, 32), 1);
  voice->Run();
  p.Read2(Node(voice), 128, 1);
  ASSERT_EQ(Voice(voice)->SetPan(0, 0, 0, 0, 0xFFFF, 0xFFFF, 0x10000, 0), S_OK);  // what Run took
  EXPECT_EQ(Voice(voice)->GetUpdateState(), 0u);
  ASSERT_EQ(Voice(voice)->SetPan(0, 0, 5, 0, 0xFFFF, 0xFFFF, 0x10000, 0), S_OK);
  EXPECT_EQ(Voice(voice)->GetUpdateState(), 2u);
  EXPECT_EQ(Voice(voice)->GetAcceptedDelay(0), 5);
  Drop(voice);
}

TEST_F(RenderVoiceTest, MultichannelVoiceGivesEachPositionItsChannelAndGain) {
  CMultirateBus* bus = NewBus(44100, 8, kBusMain);
  struct Case {
    USHORT channels;
  } cases[] = {{4}, {6}, {8}};
  for (const Case& c : cases) {
    IVoiceControl* voice = NewVoice(bus, Pcm(c.channels, 44100, 32));
    for (ULONG i = 0; i < c.channels; ++i) voice->SetChannelVolume(i, (i + 1) * 0x2000);  // (i + 1) / 8
    voice->Run();
    Planes p;
    p.Read8(Node(voice), 128, 0);
    // The planes of Read8 by position: front, back (planes 4, 5), centre/LFE (2, 3), side.
    const ULONG planeOf[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    for (ULONG position = 0; position < 8; ++position) {
      const float expected = position < c.channels ? float(position + 1) * 1000.0f * float(position + 1) / 8.0f
                                                   : -7.0f;
      EXPECT_EQ(p.plane[planeOf[position]][64], expected) << c.channels << " " << position;
    }
    Drop(voice);
  }
}

// A 2D stereo voice read directly: channel 0 gives 1024, channel 1 2048.
TEST_F(RenderVoiceTest, RunAppliesAtOnceAndAChangeCrossfadesOverTheFirstHalfBlock) {
  CMultirateBus* bus = NewBus(48000, 2, kBusMixRate);
  source_.level = 1024.0f;
  struct Case {
    ULONG rate;  // 48000: the half block of 128 uses the stage's ramps
  } cases[] = {{44100}, {48000}, {22050}};
  for (const Case& c : cases) {
    IVoiceControl* voice = NewVoice(bus, Pcm(2, c.rate, 32));
    const ULONG n = Voice(voice)->GetBlockLength();
    const ULONG h = n / 2;
    ULONG half[2] = {0x8000, 0x10000};  // 0.5 and 1.0
    voice->SetVolume(half);
    voice->Run();
    Planes p;
    p.Read2(Node(voice), n, 0);
    EXPECT_EQ(p.flag[0], 1u);
    for (ULONG i = 0; i < n; ++i) {
      ASSERT_EQ(p.plane[0][i], 512.0f) << i;
      ASSERT_EQ(p.plane[1][i], 2048.0f) << i;
    }
    ULONG quarter[2] = {0x4000, 0x4000};  // 0.25 each
    voice->SetVolume(quarter);
    p.flag[0] = 0;
    p.Read2(Node(voice), n, 0);
    for (ULONG i = 0; i < n; ++i) {
      const float rise = float(i) / float(h), fall = float(h - i) / float(h);
      const float left = i < h ? 1024.0f * (0.5f * fall) + 1024.0f * (0.25f * rise) : 256.0f;
      const float right = i < h ? 2048.0f * (1.0f * fall) + 2048.0f * (0.25f * rise) : 512.0f;
      ASSERT_EQ(p.plane[0][i], left) << c.rate << " " << i;
      ASSERT_EQ(p.plane[1][i], right) << c.rate << " " << i;
    }
    // A change of one is no change; a flag of 1 adds to what is there.
    ULONG nearly[2] = {0x4001, 0x3FFF};
    voice->SetVolume(nearly);
    const std::vector<float> before = p.plane[0];
    p.Read2(Node(voice), n, 0);
    for (ULONG i = 0; i < n; ++i) ASSERT_EQ(p.plane[0][i], before[i] + 256.0f) << i;
    // Stopped, a change waits; Run applies it at once.
    voice->Stop();
    ULONG unity[2] = {0x10000, 0x10000};
    voice->SetVolume(unity);
    p.flag[0] = 0;
    p.Read2(Node(voice), n, 0);
    EXPECT_EQ(p.flag[0], 0u);
    voice->Run();
    p.Read2(Node(voice), n, 0);
    EXPECT_EQ(p.plane[0][0], 1024.0f);
    EXPECT_EQ(p.plane[1][h - 1], 2048.0f);
    Drop(voice);
  }
}

TEST_F(RenderVoiceTest, FlagsPassesAndAbsentPositions) {
  CMultirateBus* bus = NewBus(44100, 8, kBusMain);
  CMultirateBus* bus3d = NewBus(44100, 8, kBus3d44k);
  engine_->GetParams()->threeDQuad = 0;
  struct Case {
    ULONG is3d, channels;  // 2D: the format's channels; 3D: speaker type's outputs
    ULONG speakerType;
    ULONG runningPass;
    ULONG flags[4];  // front, centre/LFE, back, side after a ReadFloat8
  } cases[] = {
      {0, 2, 2, 0, {1, 0, 0, 0}}, {0, 4, 2, 0, {1, 0, 1, 0}}, {0, 6, 2, 0, {1, 1, 1, 0}},
      {0, 8, 2, 0, {1, 1, 1, 1}}, {1, 2, 2, 1, {1, 0, 0, 0}}, {1, 4, 3, 1, {1, 0, 1, 0}},
      {1, 6, 6, 1, {1, 1, 1, 0}}, {1, 8, 7, 1, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    IVoiceControl* voice = c.is3d ? NewVoice(bus3d, Pcm(1, 44100, 32), 1, c.speakerType)
                                  : NewVoice(bus, Pcm(static_cast<USHORT>(c.channels), 44100, 32));
    ASSERT_NE(voice, nullptr);
    Planes p;
    p.Read8(Node(voice), 128, c.runningPass);  // not running: nothing
    for (ULONG f : p.flag) EXPECT_EQ(f, 0u);
    voice->Run();
    p.Read8(Node(voice), 128, 1 - c.runningPass);  // the other pass: nothing
    for (ULONG f : p.flag) EXPECT_EQ(f, 0u);
    EXPECT_EQ(p.plane[0][0], -7.0f);
    p.Read8(Node(voice), 128, c.runningPass);
    for (ULONG k = 0; k < 4; ++k) EXPECT_EQ(p.flag[k], c.flags[k]) << c.is3d << " " << c.channels << " " << k;
    // A flagged pair holds the voice's samples or zeros, never old ones.
    for (ULONG k = 0; k < 4; ++k) {
      if (c.flags[k] == 0) continue;
      EXPECT_NE(p.plane[2 * k][127], -7.0f) << c.channels << " " << k;
      EXPECT_NE(p.plane[2 * k + 1][127], -7.0f) << c.channels << " " << k;
    }
    // The four-channel read leaves a back flag the voice has no pair for.
    Planes q;
    q.Read4(Node(voice), 128, c.runningPass);
    EXPECT_EQ(q.flag[2], c.flags[2]);
    Drop(voice);
  }

  // The six-channel read flags its three pairs whether the voice plays or
  // not, zeroing those nobody has written; it keeps what a pair holds.
  IVoiceControl* voice = NewVoice(bus, Pcm(2, 44100, 32));
  Planes p;
  p.flag[0] = 1;
  p.Read6(Node(voice), 128, 0);
  for (ULONG k = 0; k < 3; ++k) EXPECT_EQ(p.flag[k], 1u);
  EXPECT_EQ(p.plane[0][5], -7.0f);
  EXPECT_EQ(p.plane[2][5], 0.0f);
  EXPECT_EQ(p.plane[5][5], 0.0f);
  EXPECT_EQ(p.flag[3], 0u);
  Drop(voice);
}

TEST_F(RenderVoiceTest, ThreeDVoicePansDelayedMonoWithHistory) {
  CMultirateBus* bus3d = NewBus(44100, 4, kBus3d44k);
  engine_->GetParams()->threeDQuad = 1;
  source_.level = 0.0f;
  source_.slope = 1.0f;  // frame k of the stream is k
  IVoiceControl* voice = NewVoice(bus3d, Pcm(1, 44100, 32), 1, 3);
  // Azimuth 90: all of B, delays (29, 0); front unity, rear half.
  ASSERT_EQ(Voice(voice)->SetPan(90, 0, 29, 0, 0xFFFF, 0x10000, 0x10000, 0x8000), S_OK);
  voice->Run();
  Planes p;
  for (ULONG block = 0; block < 2; ++block) {
    p.flag[0] = p.flag[2] = 0;
    p.Read4(Node(voice), 128, 1);
    for (ULONG i = 0; i < 128; ++i) {
      const ULONG k = block * 128 + i;
      // A is 0: its gain is the float class's floor of 1e-10.
      const float delayed = k >= 29 ? float(k - 29) : 0.0f;
      ASSERT_EQ(p.plane[0][i], delayed * 1e-10f) << k;
      ASSERT_EQ(p.plane[1][i], float(k)) << k;
      ASSERT_EQ(p.plane[4][i], delayed * 1e-10f) << k;
      ASSERT_EQ(p.plane[5][i], float(k) * 0.5f) << k;
    }
  }
  // Stereo input mixes its mean; a stop clears the history.
  Drop(voice);
  source_.position = 0;
  voice = NewVoice(bus3d, Pcm(2, 44100, 32), 1, 3);
  ASSERT_EQ(Voice(voice)->SetPan(-90, 0, 0, 3, 0x10000, 0xFFFF, 0x10000, 0x10000), S_OK);
  voice->Run();
  p.flag[0] = p.flag[2] = 0;
  p.Read4(Node(voice), 128, 1);
  voice->Stop();
  voice->Run();
  p.flag[0] = p.flag[2] = 0;
  p.Read4(Node(voice), 128, 1);
  for (ULONG i = 0; i < 8; ++i) {
    const float mean = float(128 + i);  // both channels carry the ramp
    EXPECT_EQ(p.plane[0][i], mean) << i;
    EXPECT_EQ(p.plane[1][i], i >= 3 ? (mean - 3.0f) * 1e-10f : 0.0f) << i;
  }
  Drop(voice);
}

TEST_F(RenderVoiceTest, ThreeDChangeCrossfadesGainsAndDelays) {
  CMultirateBus* bus3d = NewBus(44100, 2, kBus3d44k);
  engine_->GetParams()->threeDQuad = 0;
  source_.level = 0.0f;
  source_.slope = 1.0f;
  IVoiceControl* voice = NewVoice(bus3d, Pcm(1, 44100, 32), 1);
  ASSERT_EQ(Voice(voice)->SetPan(0, 0, 0, 0, 0x10000, 0x10000, 0x10000, 0), S_OK);
  voice->Run();
  Planes p;
  p.Read2(Node(voice), 128, 1);
  ASSERT_EQ(Voice(voice)->SetPan(0, 0, 8, 0, 0x8000, 0x10000, 0x10000, 0), S_OK);
  p.flag[0] = 0;
  p.Read2(Node(voice), 128, 1);
  for (ULONG i = 0; i < 128; ++i) {
    const float x = float(128 + i), late = float(128 + i - 8);
    const float fall = float(64 - i) / 64.0f, rise = float(i) / 64.0f;
    const float left = i < 64 ? x * (1.0f * fall) + late * (0.5f * rise) : late * 0.5f;
    ASSERT_EQ(p.plane[0][i], left) << i;
    ASSERT_EQ(p.plane[1][i], i < 64 ? x * fall + x * rise : x) << i;
  }
  Drop(voice);
}

// On a bus row: the stage pulls, sums voices and hands the row to the bus.
TEST_F(RenderVoiceTest, VoicesSumOnABusRowWithTheirVolumes) {
  // Each class's scale: the float class's g / 65536; the integer classes'
  // Q14 g / 6 (voice option clear) on int16 input, and their plain float mix
  // g x 65537 / 2^32 on float input.
  struct Case {
    ULONG mmx;  // 1: the integer engine, whose 16-bit voices get int16 input
    USHORT bits;
    float first;   // the first voice's sum on each channel
    float second;  // the second voice at unity, before the half-band filter
  } cases[] = {{0, 32, 500.0f, 400.0f}, {1, 16, 333.0f, 266.0f}, {1, 32, 500.0076f, 400.0f}};
  for (const Case& c : cases) {
    MakeEngine(c.mmx);
    CMultirateBus* bus = NewBus(44100, 2, kBusMixRate);
    source_.int16 = c.bits == 16;
    source_.level = 1000.0f;
    IVoiceControl* first = NewVoice(bus, Pcm(2, 44100, c.bits));
    FakeSource other;
    other.channels = 1;
    other.level = 400.0f;
    other.int16 = source_.int16;
    WAVEFORMATEX mono = Pcm(1, 22050, c.bits);
    IVoiceControl* second = nullptr;
    ASSERT_EQ(CreateVoiceForFormat(bus, &second, &other, &mono, 0, 0, 2), S_OK);
    ULONG volumes[2] = {0x8000, 0x4000};
    first->SetVolume(volumes);
    first->Run();
    struct Step {
      bool muted;
      bool secondRunning;
      float left, right;
    } steps[] = {{false, false, c.first, c.first}, {true, false, c.first, c.first}, {false, true, 0, 0}};
    for (const Step& s : steps) {
      // Mute is a mark for the engine; the mix does not use it.
      if (s.muted) first->Mute(); else first->Unmute(0);
      if (s.secondRunning) second->Run();
      for (int i = 0; i < 4; ++i) bus->Step(kStepBegin | kStepFinish, 128);
      float p0[128], p1[128];
      bus->ReadStereo(p0, p1, 0);
      if (!s.secondRunning) {
        EXPECT_NEAR(p0[100], s.left, 0.001f) << c.mmx << c.bits;
        EXPECT_NEAR(p1[100], s.right, 0.001f) << c.mmx << c.bits;
      } else {
        // The 22050 row comes up through the half-band filter.
        EXPECT_NEAR(p0[100], c.first + c.second * 1.0010068f, 0.05f) << c.mmx << c.bits;
        EXPECT_NEAR(p1[100], c.first + c.second * 1.0010068f, 0.05f);
      }
    }
    other.Connect(nullptr);
    EXPECT_EQ(second->Release(), 0u);
    Drop(first);
    for (CMultirateBus* b : buses_) EXPECT_EQ(OwnObject(b)->Release(), 0u);
    buses_.clear();
    source_.int16 = false;
  }
}

// The engine's own sound buffer and render voice together: a 16-bit stereo
// stream at the mix rate reaches the mix-rate bus at the float class's
// unity of 0xFFFF / 0x10000, otherwise unchanged.
TEST_F(RenderVoiceTest, ASoundBufferPlaysThroughTheEnginesRenderVoice) {
  EngineFactorySlots slots{};
  slots.NewSoundBuffer = NewEngineSoundBuffer;
  auto factories = g_EngineFactorySeam.Install(&slots);
  MakeEngine(0, 44100, true);
  // Upstream: frames of (1000, -2000) as 16-bit little-endian samples.
  class Upstream final : public engine_fakes::PartnerSource {
   public:
    NTSTATUS Read(PVOID buffer, ULONG frames) override {
      SHORT* out = static_cast<SHORT*>(buffer);
      for (ULONG i = 0; i < frames; ++i) {
        out[2 * i] = 1000;
        out[2 * i + 1] = -2000;
      }
      return STATUS_SUCCESS;
    }
  } upstream;
  WAVEFORMATEX format = Pcm(2, 44100, 16);
  IVoiceControl* buffer = nullptr;
  ASSERT_EQ(engine_->CreateVoice(&buffer, &upstream, &format, 0, 0, nullptr), S_OK);
  ASSERT_EQ(buffer->Run(), S_OK);
  CMultirateBus* mix = engine_->GetMixRateBus();
  ASSERT_NE(mix, nullptr);
  float p0[128], p1[128];
  for (int block = 0; block < 3; ++block) {
    mix->Step(kStepBegin | kStepFinish, 128);
    mix->ReadStereo(p0, p1, 0);
  }
  const float unity = 65535.0f / 65536.0f;
  for (ULONG i = 0; i < 128; ++i) {
    ASSERT_EQ(p0[i], 1000.0f * unity) << i;
    ASSERT_EQ(p1[i], -2000.0f * unity) << i;
  }
  buffer->Stop();
  upstream.Connect(nullptr);  // the stream lets go of the buffer, then its creator
  EXPECT_EQ(buffer->Release(), 0u);
  factories.Restore();
}

TEST(RenderVoiceFactory, IsTheEnginesDefaultAndComesBackAfterAnOverride) {
  plat::Machine machine;
  NullHost host;
  ISoundEngine* iface = nullptr;
  CpuInfo cpu = engine_fakes::ModelCpu(0, 0, 0);
  ASSERT_EQ(CreateSoundEngine(&iface, &host, nullptr, &cpu), S_OK);
  CSoundEngine* engine = static_cast<CSoundEngine*>(iface);
  ASSERT_EQ(engine->Init(44100, 2), S_OK);
  CMultirateBus* bus = new CMultirateBus();
  ASSERT_EQ(bus->Build(engine, 44100, 2, 0, kBusMixRate), S_OK);
  FakeSource source;
  WAVEFORMATEX format = Pcm(2, 44100, 32);
  static int made = 0;
  const PFN_NEW_RENDER_VOICE failing = [](RenderVoiceClass) -> IVoiceControl* {
    ++made;
    return nullptr;
  };
  auto voices = g_RenderVoiceSeam.Install(&failing);
  IVoiceControl* voice = nullptr;
  EXPECT_EQ(CreateVoiceForFormat(bus, &voice, &source, &format, 0, 0, 2), E_OUTOFMEMORY);
  EXPECT_EQ(made, 1);
  voices.Restore();
  ASSERT_EQ(CreateVoiceForFormat(bus, &voice, &source, &format, 0, 0, 2), S_OK);
  EXPECT_NE(dynamic_cast<CRenderVoiceFloat*>(Voice(voice)), nullptr);
  source.Connect(nullptr);
  EXPECT_EQ(voice->Release(), 0u);
  EXPECT_EQ(OwnObject(bus)->Release(), 0u);
  EXPECT_EQ(iface->Release(), 0u);
  EXPECT_TRUE(machine.Shutdown().empty());
}

// --- The integer classes ----------------------------------------------------------

const LONG* Sums(const std::vector<float>& plane) { return reinterpret_cast<const LONG*>(plane.data()); }

// On the integer engines a stereo 16-bit buffer at unity mixes straight into
// the voice's sums: a steady block, a crossfade (through the input buffers)
// and an adding block take consecutive frames at the gains they should.
TEST_F(RenderVoiceTest, AStereoSoundBufferMixesIntoTheIntegerSumsFrameForFrame) {
  EngineFactorySlots slots{};
  slots.NewSoundBuffer = NewEngineSoundBuffer;
  auto factories = g_EngineFactorySeam.Install(&slots);
  class Upstream final : public engine_fakes::PartnerSource {
   public:
    static SHORT Left(ULONG f) { return static_cast<SHORT>(f * 613 - 30000); }
    static SHORT Right(ULONG f) { return static_cast<SHORT>(20000 - f * 417); }
    NTSTATUS Read(PVOID buffer, ULONG frames) override {
      SHORT* out = static_cast<SHORT*>(buffer);
      for (ULONG i = 0; i < frames; ++i, ++next) {
        out[2 * i] = Left(next);
        out[2 * i + 1] = Right(next);
      }
      return STATUS_SUCCESS;
    }
    ULONG next = 0;
  };
  for (ULONG sse2 : {0u, 1u}) {
    MakeEngine(1, 44100, true, sse2);
    ASSERT_EQ(engine_->SetVoiceOption(0), S_OK);
    Upstream upstream;
    WAVEFORMATEX format = Pcm(2, 44100, 16);
    IVoiceControl* buffer = nullptr;
    ASSERT_EQ(engine_->CreateVoice(&buffer, &upstream, &format, 0, 0, nullptr), S_OK);
    ASSERT_EQ(buffer->Run(), S_OK);
    INodeControl* control = CSoundBuffer::FromVoice(buffer)->GetSourceObject()->m_pControl;
    ASSERT_NE(control, nullptr);
    IAudioNode* voice = Node(static_cast<IVoiceControl*>(control));
    const LONG steady = CRenderVoiceInteger::Gain2dQ14(0xFFFF, 0);
    const LONG half = CRenderVoiceInteger::Gain2dQ14(0x8000, 0);
    Planes p;
    ASSERT_EQ(p.Read2(voice, 128, 0), STATUS_SUCCESS);
    for (ULONG i = 0; i < 128; ++i) {
      ASSERT_EQ(Sums(p.plane[0])[i], (Upstream::Left(i) * steady) >> 14) << sse2 << " frame " << i;
      ASSERT_EQ(Sums(p.plane[1])[i], (Upstream::Right(i) * steady) >> 14) << sse2 << " frame " << i;
    }
    const ULONG halfVolume[2] = {0x8000, 0x8000};
    ASSERT_EQ(buffer->SetVolume(halfVolume), S_OK);
    p.flag[0] = 0;
    ASSERT_EQ(p.Read2(voice, 128, 0), STATUS_SUCCESS);
    for (ULONG i = 64; i < 128; ++i) {
      ASSERT_EQ(Sums(p.plane[0])[i], (Upstream::Left(128 + i) * half) >> 14) << sse2 << " frame " << i;
      ASSERT_EQ(Sums(p.plane[1])[i], (Upstream::Right(128 + i) * half) >> 14) << sse2 << " frame " << i;
    }
    for (ULONG i = 0; i < 128; ++i) reinterpret_cast<LONG*>(p.plane[0].data())[i] = 7;
    ASSERT_EQ(p.Read2(voice, 128, 0), STATUS_SUCCESS);
    for (ULONG i = 0; i < 128; ++i) {
      ASSERT_EQ(Sums(p.plane[0])[i], 7 + ((Upstream::Left(256 + i) * half) >> 14)) << sse2 << " frame " << i;
    }
    EXPECT_EQ(p.flag[0], 1u);
    buffer->Stop();
    upstream.Connect(nullptr);
    EXPECT_EQ(buffer->Release(), 0u);
  }
  factories.Restore();
}

// The 2D scale by the voice option: 0xFFFF is Q14 16384 with it set, 10922
// (2/3) with it clear, on both integer classes.
TEST_F(RenderVoiceTest, IntegerVoicesMixTwoDimensionalGainsOnTheVoiceOptionsScale) {
  struct Case {
    ULONG sse2, option;
    LONG expected;
  } cases[] = {{1, 1, 1000}, {1, 0, 666}, {0, 1, 1000}, {0, 0, 666}};
  for (const Case& c : cases) {
    MakeEngine(1, 44100, false, c.sse2);
    ASSERT_EQ(engine_->SetVoiceOption(c.option), S_OK);
    CMultirateBus* bus = NewBus(44100, 2, kBusMain);
    source_.int16 = true;
    source_.level = 1000.0f;
    IVoiceControl* voice = NewVoice(bus, Pcm(1, 44100, 16));
    ASSERT_NE(dynamic_cast<CRenderVoiceInteger*>(Voice(voice)), nullptr);
    voice->Run();
    Planes p;
    p.Read2(Node(voice), 128, 0);
    EXPECT_EQ(Sums(p.plane[0])[5], c.expected) << c.sse2 << c.option;
    EXPECT_EQ(Sums(p.plane[1])[5], c.expected) << c.sse2 << c.option;
    EXPECT_EQ(p.flag[0], 1u);
    // A second voice adds exactly its own (s x gain) >> 14.
    p.Read2(Node(voice), 128, 0);
    EXPECT_EQ(Sums(p.plane[0])[5], 2 * c.expected);
    Drop(voice);
    for (CMultirateBus* b : buses_) EXPECT_EQ(OwnObject(b)->Release(), 0u);
    buses_.clear();
  }
  source_.int16 = false;
}

// 0xFFFF to 0 on a 44.1 kHz voice (half block 64): the old gain falls from
// 16384 by 256 a frame, the new one stays 0, nothing after frame 64.
TEST_F(RenderVoiceTest, IntegerCrossfadeRampsTheOldGainOutOverHalfABlock) {
  for (ULONG sse2 : {0u, 1u}) {
    MakeEngine(1, 44100, false, sse2);
    ASSERT_EQ(engine_->SetVoiceOption(1), S_OK);
    CMultirateBus* bus = NewBus(44100, 2, kBusMain);
    source_.int16 = true;
    source_.level = 1000.0f;
    IVoiceControl* voice = NewVoice(bus, Pcm(1, 44100, 16));
    voice->Run();
    Planes p;
    p.Read2(Node(voice), 128, 0);
    const ULONG silent[2] = {0, 0};
    voice->SetVolume(silent);
    p.flag[0] = 0;
    p.Read2(Node(voice), 128, 0);
    for (LONG i = 0; i < 128; ++i) {
      const LONG expected = i < 64 ? (1000 * (16384 - 256 * i)) >> 14 : 0;
      ASSERT_EQ(Sums(p.plane[0])[i], expected) << sse2 << " frame " << i;
    }
    // Once both sets are silent a block mixes nothing and leaves the flag.
    voice->SetVolume(silent);
    const ULONG loud[2] = {0xFFFF, 0xFFFF};
    voice->SetVolume(loud);
    voice->SetVolume(silent);
    p.flag[0] = 1;
    std::vector<float> before = p.plane[0];
    p.Read2(Node(voice), 128, 0);
    EXPECT_EQ(std::memcmp(before.data(), p.plane[0].data(), 128 * sizeof(float)), 0);
    Drop(voice);
    for (CMultirateBus* b : buses_) EXPECT_EQ(OwnObject(b)->Release(), 0u);
    buses_.clear();
  }
  source_.int16 = false;
}

// 3D voices against the float class on the same ramp input: each class's 3D
// scale (float 1.0, MMX 21845 = 1.333, SSE2 10922 = 0.667 in Q14), the
// per-ear delay read from the history, and on 5.1 and 7.1 the centre and
// side feeds 32 samples late with the gains the pan gives them.
TEST_F(RenderVoiceTest, ThreeDimensionalVoicesMixOnTheirClassScaleWithFeeds) {
  struct Kind {
    ULONG mmx, sse2;
    double scale;  // of a 0xFFFF gain
  } kinds[] = {{0, 0, 1.0}, {1, 0, 21845.0 / 16384.0}, {1, 1, 10922.0 / 16384.0}};
  struct Layout {
    ULONG speakerType, channels;
  } layouts[] = {{2, 2}, {6, 6}, {7, 8}};
  for (const Layout& layout : layouts) {
    for (const Kind& k : kinds) {
      MakeEngine(k.mmx, 44100, false, k.sse2);
      CMultirateBus* bus = NewBus(44100, layout.channels, kBus3d44k);
      source_.channels = 1;
      source_.int16 = k.mmx != 0;
      source_.level = 0.0f;
      source_.slope = 1.0f;  // the sample is its frame's index
      source_.position = 0;
      IVoiceControl* voice = NewVoice(bus, Pcm(1, 44100, 16 * (k.mmx ? 1 : 2)), 1, layout.speakerType);
      ASSERT_NE(voice, nullptr);
      // Straight behind on 7.1 (the back-centre zone), else straight ahead;
      // left ear 29 samples late.
      const LONG azimuth = layout.channels == 8 ? 180 : 0;
      ASSERT_EQ(Voice(voice)->SetPan(azimuth, 0, 29, 0, 0xFFFF, 0xFFFF, 0x10000, 0x10000), S_OK);
      voice->Run();
      Planes p;
      p.Read8(Node(voice), 128, 1);
      for (auto& f : p.flag) f = 0;
      p.Read8(Node(voice), 128, 1);
      const CRenderVoice* v = Voice(voice);
      auto at = [&](ULONG position, ULONG i) -> double {
        static const ULONG kPlaneOf[8] = {0, 1, 4, 5, 2, 3, 6, 7};  // positions in the read's pair order
        const std::vector<float>& plane = p.plane[kPlaneOf[position]];
        return k.mmx ? double(Sums(plane)[i]) : double(plane[i]);
      };
      for (ULONG i = 0; i < 128; i += 17) {
        const double x = 128.0 + i;
        const double frontLeft = double(v->GetAcceptedGain(0)) / 65535.0 * k.scale * (x - 29);
        const double frontRight = double(v->GetAcceptedGain(1)) / 65535.0 * k.scale * x;
        EXPECT_NEAR(at(0, i), frontLeft, 1.0 + frontLeft * 1e-4) << layout.channels << " " << k.mmx << k.sse2;
        EXPECT_NEAR(at(1, i), frontRight, 1.0 + frontRight * 1e-4) << layout.channels << " " << k.mmx << k.sse2;
        if (layout.channels == 6 && k.mmx) {
          EXPECT_GT(v->GetAcceptedGain(4), 0u);
          EXPECT_EQ(Sums(p.plane[2])[i], LONG((x - 32) * v->GetAcceptedGain(4)) >> 15) << "centre, frame " << i;
        }
        if (layout.channels == 8 && k.mmx) {
          EXPECT_GT(v->GetAcceptedGain(6), 0u);
          EXPECT_EQ(Sums(p.plane[6])[i], LONG((x - 32) * v->GetAcceptedGain(6)) >> 15) << "side, frame " << i;
          EXPECT_EQ(Sums(p.plane[7])[i], Sums(p.plane[6])[i]);
        }
      }
      source_.Connect(nullptr);
      EXPECT_EQ(voice->Release(), 0u);
      for (CMultirateBus* b : buses_) EXPECT_EQ(OwnObject(b)->Release(), 0u);
      buses_.clear();
    }
  }
  source_.int16 = false;
  source_.slope = 0.0f;
  source_.level = 1000.0f;
}

// A source whose rear gain is 0 (ahead of the listener) holds each ear's
// back plane at gain 0: the first voice on the pair writes zeros there, a
// later one leaves the sums as they are, on a steady block and through a
// crossfade, on both integer classes (the SSE2 one in its AVX2 forms where
// the processor has them).
TEST_F(RenderVoiceTest, ThreeDimensionalBackPlanesAtGainZeroAreZeroedFirstAndLeftAsTheyAreAfter) {
  for (ULONG sse2 : {0u, 1u}) {
    MakeEngine(1, 44100, false, sse2);
    CMultirateBus* bus = NewBus(44100, 2, kBus3d44k);
    source_.channels = 1;
    source_.int16 = true;
    source_.level = 0.0f;
    source_.slope = 1.0f;
    source_.position = 0;
    IVoiceControl* voice = NewVoice(bus, Pcm(1, 44100, 16), 1, 2);
    ASSERT_NE(voice, nullptr);
    ASSERT_EQ(Voice(voice)->SetPan(0, 0, 0, 0, 0xFFFF, 0xFFFF, 0x10000, 0), S_OK);
    voice->Run();
    Planes first;
    first.Read8(Node(voice), 128, 1);
    for (ULONG plane : {4u, 5u})
      for (ULONG i = 0; i < 128; ++i) ASSERT_EQ(Sums(first.plane[plane])[i], 0) << sse2 << " plane " << plane;
    for (int block = 0; block < 2; ++block) {
      // The second block crossfades to a source a little to the left, still ahead.
      if (block == 1) ASSERT_EQ(Voice(voice)->SetPan(-20, 0, 3, 0, 0xFFFF, 0xFFFF, 0x10000, 0), S_OK);
      Planes later;
      for (auto& f : later.flag) f = 1;
      for (auto& plane : later.plane)
        for (ULONG i = 0; i < 128; ++i) reinterpret_cast<LONG*>(plane.data())[i] = LONG(i) * 3 - 100;
      later.Read8(Node(voice), 128, 1);
      LONG frontSum = 0;
      for (ULONG i = 0; i < 128; ++i) {
        ASSERT_EQ(Sums(later.plane[4])[i], LONG(i) * 3 - 100) << sse2 << " block " << block << " frame " << i;
        ASSERT_EQ(Sums(later.plane[5])[i], LONG(i) * 3 - 100) << sse2 << " block " << block << " frame " << i;
        frontSum += Sums(later.plane[0])[i] - (LONG(i) * 3 - 100);
      }
      EXPECT_GT(frontSum, 0) << sse2 << " block " << block << ": the front plane took the source";
    }
    Drop(voice);
    for (CMultirateBus* b : buses_) EXPECT_EQ(OwnObject(b)->Release(), 0u);
    buses_.clear();
  }
  source_.int16 = false;
  source_.slope = 0.0f;
  source_.level = 1000.0f;
}

TEST(CentreGains, PairsGiveTheirCentreAndKeepTheRest) {
  struct Case {
    LONG azimuth, elevation;
    ULONG left, right;
    ULONG centre, leftAfter, rightAfter;
  } cases[] = {
      // 20000 x 0.8409^2 x 100/128 = 11048.7, in shifted integer products 11047.
      {0, 0, 20000, 10000, 11047, 10000, 5000},
      {45, 0, 20000, 10000, 0, 20000, 10000},
      {-44, 44, 20000, 20000, (((20000u * 1923) >> 16) * 1923 >> 16) * 100 >> 7, 20000, 20000},
      {0, 0, 0xFFFF, 0xFFFF, 0x7FFF, 32767, 32767},
  };
  for (const Case& c : cases) {
    ULONG l = c.left, r = c.right, centre = 99;
    CentreGainFromPair(c.azimuth, c.elevation, &l, &r, &centre);
    EXPECT_EQ(centre, c.centre) << c.azimuth << "/" << c.elevation;
    EXPECT_NEAR(double(l), double(c.leftAfter), 1.0) << c.azimuth;
    EXPECT_NEAR(double(r), double(c.rightAfter), 1.0) << c.azimuth;
  }
  // Eight speakers: the back zone feeds both back centres, the front none.
  ULONG fl = 20000, fr = 20000, fc = 9, bl = 20000, br = 10000, b1 = 9, b2 = 9;
  CentreGainsFromPairs(180, 0, &fl, &fr, &fc, &bl, &br, &b1, &b2);
  EXPECT_EQ(fc, 0u);
  EXPECT_EQ(b1, (((20000u * 55109) >> 16) * 55109 >> 17) >> 1);
  EXPECT_EQ(b2, b1);
  EXPECT_EQ(fl, 20000u);
  EXPECT_NEAR(double(bl), 10000.0, 1.0);
  CentreGainsFromPairs(90, 0, &fl, &fr, &fc, &bl, &br, &b1, &b2);
  EXPECT_EQ(fc + b1 + b2, 0u);
}

}  // namespace
