// Switching between environment models: the listener made once with a
// rebuild that adds the reverb chain, the environment sources of 3D buffers,
// the control panel's record, and the pass's return to it when the last 3D
// buffer goes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine_fakes.h"
#include "machine.h"
#include "multiratebus.h"
#include "soundengine.h"

namespace {

using engine_fakes::FakeSoundBuffer;
using engine_fakes::g_FakeBuffers;
using engine_fakes::Pcm;

// The environment listener as the engine drives it.
struct FakeListener {
  ULONG model = 0;
  int switches = 0;
  int copies = 0;
  ULONG copiedLocked = 0;
  LONG copiedRoom = 0;
  int applies = 0;
  int defaults = 0;
  CReverbDsp* dsp = nullptr;
};

struct Environment {
  std::vector<FakeListener*> live;
  int listenersMade = 0;
  int reverbsMade = 0;
  int dspsDeleted = 0;
  engine_fakes::FakeHostStream reverbNode;  // the reverb bus's sink
  UCHAR dspToken[4] = {};
} g_Env;

FakeListener* ListenerOf(CEax2Listener* l) { return reinterpret_cast<FakeListener*>(l); }

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Env = Environment{};
    EngineFactorySlots slots = *GetEngineFactories();
    slots.NewListener = [](CSoundEngine*) {
      ++g_Env.listenersMade;
      FakeListener* l = new FakeListener();
      g_Env.live.push_back(l);
      return reinterpret_cast<CEax2Listener*>(l);
    };
    slots.DeleteListener = [](CEax2Listener* l) {
      std::erase(g_Env.live, ListenerOf(l));
      delete ListenerOf(l);
    };
    slots.SwitchListenerModel = [](CEax2Listener* l, ULONG model) {
      ListenerOf(l)->model = model;
      ++ListenerOf(l)->switches;
    };
    slots.SetListenerModel = [](CEax2Listener* l, ULONG model) { ListenerOf(l)->model = model; };
    slots.LoadListenerDefaults = [](CEax2Listener* l, ULONG) { ++ListenerOf(l)->defaults; };
    slots.CopyI3dl2Record = [](CEax2Listener* l, const I3DL2_LISTENERPROPERTIES* r, ULONG locked) {
      ++ListenerOf(l)->copies;
      ListenerOf(l)->copiedLocked = locked;
      ListenerOf(l)->copiedRoom = r->lRoom;
    };
    slots.ApplyPendingParameters = [](CEax2Listener* l) { ++ListenerOf(l)->applies; };
    slots.AttachReverbDsp = [](CEax2Listener* l, CReverbDsp* dsp) { ListenerOf(l)->dsp = dsp; };
    slots.NewReverb = [](CSoundEngine*, IAudioNode* bus, ULONG, BOOLEAN, IUnknown** node, CReverbDsp** dsp) {
      ++g_Env.reverbsMade;
      bus->Connect(&g_Env.reverbNode);
      *node = &g_Env.reverbNode;
      *dsp = reinterpret_cast<CReverbDsp*>(g_Env.dspToken);
      return S_OK;
    };
    slots.DeleteReverbDsp = [](CReverbDsp*) { ++g_Env.dspsDeleted; };
    factories_ = g_EngineFactorySeam.Install(&slots);

    CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&engine_, &host_, nullptr, &cpu), S_OK);
    object_ = static_cast<CSoundEngine*>(engine_);
    ASSERT_EQ(engine_->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30), S_OK);
  }
  void TearDown() override {
    while (!g_FakeBuffers.empty()) engine_fakes::DestroyBuffer(object_, g_FakeBuffers.back());
    EXPECT_EQ(engine_->Release(), 0u);
    EXPECT_TRUE(g_Env.live.empty());  // the engine's shutdown destroys its listener
    EXPECT_TRUE(machine_.Shutdown().empty());
  }
  FakeSoundBuffer* Buffer(bool is3d) {
    IVoiceControl* voice = nullptr;
    WAVEFORMATEX f = Pcm(1, 22050, 16);
    EXPECT_EQ(engine_->CreateVoice(&voice, nullptr, &f, is3d, 0, nullptr), S_OK);
    return g_FakeBuffers.back();
  }

  plat::Machine machine_;
  engine_fakes::FakeVoiceClasses classes_;
  plat::SeamRestorer<EngineFactorySlots> factories_;  // over the fake voice classes
  engine_fakes::StreamHost host_;
  ISoundEngine* engine_ = nullptr;
  CSoundEngine* object_ = nullptr;
};

TEST_F(EnvironmentTest, ModelCodesMakeTheListenerOnceAndTheSources) {
  EXPECT_EQ(object_->SetEnvironmentModel(kEnvironmentEax1), E_NOTIMPL);  // no graph yet
  ASSERT_EQ(engine_->Init(48000, 2), S_OK);
  FakeSoundBuffer* threeD = Buffer(true);
  FakeSoundBuffer* flat = Buffer(false);
  struct Case {
    ULONG code;
    HRESULT expect;
    ULONG sourceModel;  // of the 3D buffer afterwards
  };
  const Case cases[] = {
      {3, E_NOTIMPL, 0}, {kEnvironmentEax1, S_OK, 1},         {kEnvironmentI3dl2, S_OK, 2},
      {kEnvironmentControlPanel, S_OK, 2}, {kEnvironmentEax2, S_OK, 8}, {kEnvironmentEax1, S_OK, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(object_->SetEnvironmentModel(c.code), c.expect);
    EXPECT_EQ(threeD->environmentModel, c.sourceModel);
    EXPECT_EQ(flat->environmentModel, 0u);
  }
  // One listener, one rebuild with the reverb chain on a 44.1 kHz stereo bus.
  EXPECT_EQ(g_Env.listenersMade, 1);
  EXPECT_EQ(g_Env.reverbsMade, 1);
  ASSERT_NE(object_->GetReverbBus(), nullptr);
  EXPECT_EQ(object_->GetReverbBus()->GetRate(), 44100u);
  EXPECT_EQ(object_->GetReverbBus()->GetChannels(), 2u);
  EXPECT_EQ(object_->GetReverbBus()->GetBusType(), kBusReverbSend);
  EXPECT_TRUE(g_Env.reverbNode.running);
  FakeListener* listener = ListenerOf(object_->GetListener());
  EXPECT_EQ(listener->dsp, reinterpret_cast<CReverbDsp*>(g_Env.dspToken));
  EXPECT_EQ(listener->defaults, 1);  // model 1 took its own defaults at the build
  EXPECT_GE(listener->applies, 1);
  // Every rebuild frees the DSP it made and makes a new one.
  ASSERT_EQ(engine_->SetSpeakerType(4), S_OK);
  EXPECT_EQ(g_Env.dspsDeleted, 1);
  EXPECT_EQ(g_Env.reverbsMade, 2);
  EXPECT_EQ(threeD->m_nVoices, 1u);
}

TEST_F(EnvironmentTest, SwitchesAndTheControlPanelRecord) {
  ASSERT_EQ(engine_->Init(48000, 2), S_OK);
  FakeSoundBuffer* threeD = Buffer(true);
  ASSERT_EQ(object_->UseEax2Environment(), S_OK);
  FakeListener* listener = ListenerOf(object_->GetListener());
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(listener->model, kEnvironmentEax2);
  EXPECT_EQ(threeD->environmentModel, kEnvironmentEax2);
  const int switches = listener->switches;
  EXPECT_EQ(object_->UseEax2Environment(), S_OK);  // already there: nothing happens
  EXPECT_EQ(listener->switches, switches);
  ASSERT_EQ(object_->UseI3dl2Environment(), S_OK);
  EXPECT_EQ(listener->model, kEnvironmentI3dl2);

  // The control panel's record, locked: copied with the lock, and it holds
  // against the applications' switches.
  I3DL2_LISTENERPROPERTIES r = {{-1234, -100, 0.5f, 2.0f, 0.7f, -2000, 0.01f, -500, 0.03f}, 80.0f, 90.0f, 4000.0f};
  IReverbControl* reverb = nullptr;
  ASSERT_EQ(engine_->QueryInterface(IID_IReverbControl, reinterpret_cast<PVOID*>(&reverb)), S_OK);
  reverb->Release();
  ASSERT_EQ(reverb->SetListenerProperties(&r, 3), S_OK);
  EXPECT_EQ(listener->copiedRoom, -1234);
  EXPECT_EQ(listener->copiedLocked, 1u);
  const int copies = listener->copies;
  EXPECT_EQ(object_->UseEax1Environment(), S_OK);
  EXPECT_EQ(listener->model, kEnvironmentI3dl2);
  EXPECT_EQ(object_->GetListenerModel(), kEnvironmentI3dl2);  // the engine's code holds with the listener's
  EXPECT_EQ(listener->copies, copies);
}

// The engine's record is the control panel's alone: what applications set
// on the listener never reaches it. A graph rebuild copies it back where the
// control panel's reverb rules (model 4, or the reverb locked); under an
// application's model the listener takes that model's own defaults.
TEST_F(EnvironmentTest, ARebuildGivesBackTheControlPanelsRecordOnlyWhereItRules) {
  ASSERT_EQ(engine_->Init(48000, 2), S_OK);
  Buffer(true);
  IReverbControl* reverb = nullptr;
  ASSERT_EQ(engine_->QueryInterface(IID_IReverbControl, reinterpret_cast<PVOID*>(&reverb)), S_OK);
  reverb->Release();
  const I3DL2_LISTENERPROPERTIES r = {{-1234, -100, 0.5f, 2.0f, 0.7f, -2000, 0.01f, -500, 0.03f}, 80.0f, 90.0f, 4000.0f};
  ASSERT_EQ(reverb->SetListenerProperties(&r, 2), S_OK);
  FakeListener* listener = ListenerOf(object_->GetListener());
  ASSERT_NE(listener, nullptr);
  const struct {
    const char* name;
    std::function<HRESULT()> model;  // the request before the rebuild
    ULONG flags;                     // of the control panel's last record
    bool copies;                     // the rebuild copies the record, else loads defaults
  } cases[] = {
      {"control panel", [&] { return object_->SetEnvironmentModel(kEnvironmentControlPanel); }, 2, true},
      {"I3DL2", [&] { return object_->UseI3dl2Environment(); }, 2, false},
      {"EAX 2.0", [&] { return object_->UseEax2Environment(); }, 2, false},
      {"EAX 1.0", [&] { return object_->UseEax1Environment(); }, 2, false},
      {"locked, EAX 2.0 asked", [&] { return object_->UseEax2Environment(); }, 3, true},
  };
  ULONG speakerType = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(reverb->SetListenerProperties(&r, c.flags), S_OK);
    ASSERT_EQ(c.model(), S_OK);
    const int copies = listener->copies, defaults = listener->defaults;
    ASSERT_EQ(engine_->SetSpeakerType(speakerType), S_OK);  // a rebuild
    speakerType = speakerType == 4 ? 2 : 4;
    listener = ListenerOf(object_->GetListener());
    EXPECT_EQ(listener->copies - copies, c.copies ? 1 : 0);
    EXPECT_EQ(listener->defaults - defaults, c.copies ? 0 : 1);
    if (c.copies) EXPECT_EQ(listener->copiedRoom, -1234);
    EXPECT_EQ(std::memcmp(object_->GetReverbRecord(), &r, sizeof(r)), 0) << "the record is the control panel's";
  }
}

TEST_F(EnvironmentTest, TheControlPanelsReverbReturnsWhenTheLast3dBufferGoes) {
  ASSERT_EQ(engine_->Init(48000, 2), S_OK);
  FakeSoundBuffer* threeD = Buffer(true);
  ASSERT_EQ(object_->UseEax1Environment(), S_OK);
  FakeListener* listener = ListenerOf(object_->GetListener());
  engine_fakes::DestroyBuffer(object_, threeD);
  EXPECT_TRUE(object_->IsLast3dBufferGone());
  const int copies = listener->copies;
  host_.stream.queued = 0;
  engine_->Service();
  EXPECT_EQ(listener->model, kEnvironmentControlPanel);
  EXPECT_EQ(object_->GetListenerModel(), kEnvironmentControlPanel);
  EXPECT_TRUE(object_->IsReverbRecordGiven());
  EXPECT_GT(listener->copies, copies);
  EXPECT_FALSE(object_->IsLast3dBufferGone());
  // From then on every pass applies the listener's pending parameters.
  const int applies = listener->applies;
  host_.stream.queued = 1439;
  engine_->Service();
  EXPECT_EQ(listener->applies, applies + 1);
}

TEST_F(EnvironmentTest, AnEngineWithoutAnEnvironmentClassPlaysDry) {
  EngineFactorySlots slots{};
  slots.NewSoundBuffer = engine_fakes::NewFakeSoundBuffer;
  factories_ = g_EngineFactorySeam.Install(&slots);
  I3DL2_LISTENERPROPERTIES r = {{-1000, -100, 0.5f, 2.0f, 0.7f, -2000, 0.01f, -500, 0.03f}, 80.0f, 90.0f, 4000.0f};
  IReverbControl* reverb = nullptr;
  ASSERT_EQ(engine_->QueryInterface(IID_IReverbControl, reinterpret_cast<PVOID*>(&reverb)), S_OK);
  reverb->Release();
  // No graph yet: the answer says so, and the record waits; Init builds the
  // graph without a reverb chain.
  ASSERT_EQ(reverb->SetListenerProperties(&r, 2), E_NOTIMPL);
  ASSERT_EQ(engine_->Init(48000, 2), S_OK);
  EXPECT_EQ(object_->GetReverbBus(), nullptr);
  EXPECT_EQ(object_->SetEnvironmentModel(kEnvironmentEax2), E_NOTIMPL);
  EXPECT_TRUE(object_->IsGraphBuilt());
  EXPECT_TRUE(object_->GetRunGate()->IsOpen());
}

}  // namespace
