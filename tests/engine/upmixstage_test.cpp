// The stereo upmix stage's planes from block to block: the pairs it leaves
// silent hold zeros behind the denormal guard whatever the block before
// them did (sounded, spread by Dual2D, or was silent too).
#include <gtest/gtest.h>

#include <vector>

#include "cpuinfo.h"
#include "engine_fakes.h"
#include "machine.h"
#include "multiratebus.h"
#include "soundengine.h"
#include "upmixstage.h"

namespace {

// A stereo bus whose front pair sounds (a ramp) while `sound` is set.
class StereoSourceBus : public CMultirateBus {
 public:
  bool sound = false;
  NTSTATUS ReadFloat2(float* p0, float* p1, ULONG* flag, ULONG frames, ULONG) override {
    if (!sound) return STATUS_SUCCESS;
    for (ULONG i = 0; i < frames; ++i) {
      p0[i] = 0.25f + 0.001f * static_cast<float>(i);
      p1[i] = -0.25f - 0.001f * static_cast<float>(i);
    }
    *flag = 1;
    return STATUS_SUCCESS;
  }
};

class StereoUpmixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&iface_, &host_, nullptr, &cpu), S_OK);
    engine_ = static_cast<CSoundEngine*>(iface_);
    ASSERT_EQ(engine_->SetMaxChannels(8), S_OK);
    ASSERT_EQ(engine_->Init(48000, 7), S_OK);
    bus_ = new StereoSourceBus();
    ASSERT_EQ(bus_->Build(engine_, 48000, 2, 0, kBusMixRate), S_OK);
    stage_ = new CUpmixStage();
    stage_->NonDelegatingAddRef();
    ASSERT_EQ(stage_->Init(engine_, bus_, 7, 48000, 8, 0), S_OK);
  }
  void TearDown() override {
    if (bus_ != nullptr) bus_->Connect(nullptr);
    if (stage_ != nullptr) stage_->NonDelegatingRelease();
    if (bus_ != nullptr) bus_->NonDelegatingRelease();
    if (iface_ != nullptr) iface_->Release();
    const auto problems = machine_.Shutdown();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }

  plat::Machine machine_;
  engine_fakes::NullHost host_;
  ISoundEngine* iface_ = nullptr;
  CSoundEngine* engine_ = nullptr;
  StereoSourceBus* bus_ = nullptr;
  CUpmixStage* stage_ = nullptr;
};

TEST_F(StereoUpmixTest, PairsLeftSilentHoldTheGuardAndZerosAfterAnyBlock) {
  struct Block {
    bool sound;
    LONG dual2D;
    ULONG firstSilentPlane;  // 8: no plane is expected silent
  } blocks[] = {{false, 0, 0}, {false, 0, 0}, {true, 0, 2}, {true, 0, 2}, {true, 1, 8},
                {false, 1, 0}, {true, 1, 8}, {true, 0, 2}, {false, 0, 0}, {true, 0, 2}};
  const std::vector<float> silent = [] {
    std::vector<float> v(128, 0.0f);
    v[0] = upmix_stage::kDenormalGuard;
    return v;
  }();
  for (size_t b = 0; b < sizeof(blocks) / sizeof(blocks[0]); ++b) {
    const Block& block = blocks[b];
    const LONG dual2D[3] = {block.dual2D, 7, 3};
    ASSERT_EQ(engine_->SetDual2DParams(dual2D), S_OK);
    bus_->sound = block.sound;
    bus_->Step(kStepVoices, 128);
    stage_->Service();
    for (ULONG i = 0; i < 8; ++i) {
      const std::vector<float> plane(stage_->GetPlane(i), stage_->GetPlane(i) + 128);
      if (i >= block.firstSilentPlane) {
        ASSERT_EQ(plane, silent) << "block " << b << " plane " << i;
      } else if (block.sound && i >= 2 && i != 5) {
        // Spread by Dual2D: the back, centre and side planes carry the front.
        ASSERT_NE(plane, silent) << "block " << b << " plane " << i;
      }
    }
  }
}

}  // namespace
