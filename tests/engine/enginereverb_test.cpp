// The environment as the engine builds it: the control panel's reverb
// record reaches the listener the engine makes and, through it, the reverb
// DSP of the graph, which pulls the reverb-send bus.
#include <gtest/gtest.h>

#include "eax2listener.h"
#include "engine_fakes.h"
#include "machine.h"
#include "reverbdsp.h"

namespace {

// A send that gives one impulse on its first pull, as 32-bit integers.
class ImpulseSend final : public engine_fakes::NodeBase {
 public:
  NTSTATUS ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass) override {
    if (pass != 0) return 0;
    LONG* l = reinterpret_cast<LONG*>(plane0);
    LONG* r = reinterpret_cast<LONG*>(plane1);
    for (ULONG k = 0; k < frames; ++k) l[k] = r[k] = 0;
    if (pulls++ == 0) l[0] = r[0] = 16384;
    *flag = 1;
    return 0;
  }
  // Holds its bus connection as real nodes do, so that it goes.
  NTSTATUS Connect(INodeControl* p) override {
    if (p != nullptr) p->AddRef();
    if (partner != nullptr) partner->Release();
    partner = p;
    return STATUS_SUCCESS;
  }
  int pulls = 0;
};

class EngineReverbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&engine_, &host_, nullptr, &cpu), S_OK);
    object_ = static_cast<CSoundEngine*>(engine_);
    ASSERT_EQ(engine_->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30), S_OK);
    ASSERT_EQ(engine_->Init(44100, 4), S_OK);
  }
  void TearDown() override {
    EXPECT_EQ(engine_->Release(), 0u);
    for (const std::string& p : machine_.Shutdown()) ADD_FAILURE() << p;
  }
  HRESULT GiveRecord(const I3DL2_LISTENERPROPERTIES& r, ULONG flags) {
    IReverbControl* reverb = nullptr;
    EXPECT_EQ(engine_->QueryInterface(IID_IReverbControl, reinterpret_cast<PVOID*>(&reverb)), S_OK);
    const HRESULT hr = reverb->SetListenerProperties(&r, flags);
    reverb->Release();
    return hr;
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      host_.stream.queued = 30 * 44100 / 1000 - 1;
      engine_->Service();
    }
  }

  plat::Machine machine_;
  engine_fakes::StreamHost host_;
  ISoundEngine* engine_ = nullptr;
  CSoundEngine* object_ = nullptr;
};

TEST_F(EngineReverbTest, TheControlPanelsRecordReachesTheGraphsReverb) {
  I3DL2_LISTENERPROPERTIES r = {{-600, -300, 0.0f, 1.2f, 1.0f, -10000, 0.0f, 0, 0.01f}, 100.0f, 100.0f, 5000.0f};
  ASSERT_EQ(GiveRecord(r, 2), S_OK);
  CEax2Listener* listener = object_->GetListener();
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(object_->GetListenerModel(), kEnvironmentControlPanel);
  ASSERT_NE(object_->GetReverbBus(), nullptr);
  CReverbDsp* dsp = object_->GetReverbDsp();
  ASSERT_NE(dsp, nullptr);
  EXPECT_EQ(listener->GetReverbDsp(), dsp);
  Passes(1);  // the pass applies the record
  EXPECT_FLOAT_EQ(listener->GetParameters()->flDecayTime, 1.2f);
  EXPECT_EQ(listener->GetParameters()->lRoom, -600);
  EXPECT_EQ(listener->GetParameters()->lRoomHF, -300);
  EXPECT_EQ(dsp->GetTailLength(), 516u);  // 1.2 x 1.25 x 44100 / 128

  // The graph's reverb pulls its send once per block.
  ImpulseSend send;
  ASSERT_EQ(object_->AttachToReverbBus(&send, 44100), S_OK);
  ASSERT_NE(send.partner, nullptr);
  send.partner->Run();
  const ULONG before = dsp->GetInputWrite();
  Passes(10);
  EXPECT_EQ(send.pulls, 10);
  EXPECT_EQ(dsp->GetInputWrite(), before + 10 * 128);
  EXPECT_NE(dsp->GetTailCounter(), 0u);
  send.partner->Stop();
  send.Connect(nullptr);

  // A locked record holds against an application's EAX 1.0 request, in the
  // engine's model code as in the listener's.
  r.flDecayTime = 2.0f;
  ASSERT_EQ(GiveRecord(r, 3), S_OK);
  EXPECT_EQ(object_->UseEax1Environment(), S_OK);
  EXPECT_EQ(object_->GetListenerModel(), kEnvironmentControlPanel);
  Passes(1);
  EXPECT_FLOAT_EQ(listener->GetParameters()->flDecayTime, 2.0f);
  EXPECT_NE(listener->GetModel(), 1u);
}

}  // namespace
