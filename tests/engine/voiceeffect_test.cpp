// The voice effect and its echo over the stand-in echo graph. Checked: the
// echo's mix with and without the dry signal and its saturation; the
// effect's enable and tear-down, one block of delay, its settings tables
// (levels, pitch clamp, modes, presets) and refusals; an absent graph.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "conversions.h"
#include "engine_fakes.h"
#include "machine.h"
#include "pitchshifter.h"
#include "voiceecho.h"
#include "voiceecho_fake.h"
#include "voiceeffect.h"

namespace {

using voiceecho_fake::FakeGraph;
using voiceecho_fake::g_graph;

class VoiceEffectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_graph = FakeGraph{};
    const VoiceEchoGraphSlots slots = voiceecho_fake::FakeSlots();
    echo_ = g_VoiceEchoGraphSeam.Install(&slots);
    CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&engine_, &host_, nullptr, &cpu), S_OK);
    ASSERT_EQ(engine_->CreateVoiceEffect(&face_), S_OK);
    effect_ = static_cast<CVoiceEffect*>(face_);
  }
  void TearDown() override {
    EXPECT_EQ(face_->Release(), 0u);
    EXPECT_EQ(engine_->Release(), 0u);
    EXPECT_EQ(g_graph.listeners + g_graph.sources + g_graph.nodes + g_graph.dsps + g_graph.voices, 0);
    echo_.Restore();
    EXPECT_TRUE(machine_.Shutdown().empty());
  }
  // Interleaved stereo frames through ProcessInterleaved16 in calls of `sizes`.
  std::vector<SHORT> Run(std::vector<SHORT> frames, const std::vector<ULONG>& sizes) {
    size_t at = 0;
    for (ULONG n : sizes) {
      EXPECT_EQ(face_->ProcessInterleaved16(frames.data() + 2 * at, n, 1), S_OK);
      at += n;
    }
    return frames;
  }

  plat::Machine machine_;
  engine_fakes::NullHost host_;
  ISoundEngine* engine_ = nullptr;
  IVoiceEffect* face_ = nullptr;
  CVoiceEffect* effect_ = nullptr;
  plat::SeamRestorer<VoiceEchoGraphSlots> echo_;
};

TEST_F(VoiceEffectTest, EnablingBuildsOnceAndDisablingFreesTheParts) {
  PVOID unknown = nullptr;
  EXPECT_EQ(face_->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, face_);
  face_->Release();
  EXPECT_EQ(face_->QueryInterface(IID_ISoundEngine, &unknown), E_NOINTERFACE);

  EXPECT_EQ(face_->Enable(TRUE), S_OK);
  CPitchShifter* shifter = effect_->PitchShifter();
  ASSERT_NE(shifter, nullptr);
  EXPECT_EQ(shifter->SampleCount(), 2u * (3 * 1412 + 258));
  EXPECT_EQ(face_->Enable(TRUE), S_OK);
  EXPECT_EQ(effect_->PitchShifter(), shifter);
  EXPECT_EQ(g_graph.voices, 1);
  EXPECT_TRUE(g_graph.running);
  EXPECT_EQ(face_->Enable(FALSE), S_OK);
  EXPECT_EQ(effect_->PitchShifter(), nullptr);
  EXPECT_EQ(effect_->Echo(), nullptr);
  EXPECT_EQ(g_graph.voices + g_graph.nodes + g_graph.listeners, 0);
  EXPECT_EQ(face_->Enable(FALSE), S_OK);
}

TEST_F(VoiceEffectTest, OutputLagsByOneBlockWhateverTheCallSizes) {
  std::vector<SHORT> in(2 * 128 * 4);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<SHORT>(i * 37 % 4001 - 2000);
  // Off: every frame stays as it was.
  EXPECT_EQ(Run(in, {100, 28, 128}), std::vector<SHORT>(in.begin(), in.end()));
  // On with both stages off: the gathered block comes back one block late,
  // and the first block is silence.
  ASSERT_EQ(face_->Enable(TRUE), S_OK);
  const std::vector<SHORT> out = Run(in, {100, 28, 128, 1, 127, 128});
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], i < 256 ? 0 : in[i - 256]) << i;
  }
}

TEST_F(VoiceEffectTest, SettingsAreStoredClampedAndRefusedAsTheTableSays) {
  struct Case {
    const char* what;
    HRESULT result;
    LONG semitones, echoLevel, mode, preset;
  };
  const auto apply = [&](int row) -> HRESULT {
    switch (row) {
      case 0: return face_->SetPitch(20);
      case 1: return face_->SetPitch(-13);
      case 2: return face_->SetEchoLevel(13 << 16);
      case 3: return face_->SetEchoLevel(0);
      case 4: return face_->SetEchoLevel(-110 << 16);
      case 5: return face_->SetMode(2);
      case 6: return face_->SetPreset(5);
      case 7: return face_->SetPreset(-1);
      case 8: return face_->SetMode(1);
      default: return face_->SetPreset(3);
    }
  };
  const Case cases[] = {
      {"pitch +20", S_OK, 12, 0, -1, -1},          {"pitch -13", S_OK, -12, 0, -1, -1},
      {"echo +13 dB", S_OK, -12, 0xFFFF, -1, -1},  {"echo 0 dB", S_OK, -12, 16384, -1, -1},
      {"echo -110 dB", S_OK, -12, 0, -1, -1},      {"mode 2", E_INVALIDARG, -12, 0, -1, -1},
      {"preset 5", E_INVALIDARG, -12, 0, -1, -1},  {"preset -1", E_INVALIDARG, -12, 0, -1, -1},
      {"mode 1", S_OK, -12, 0, 1, -1},             {"preset 3", S_OK, -12, 0, 1, 3},
  };
  for (int row = 0; row < static_cast<int>(std::size(cases)); ++row) {
    const Case& c = cases[row];
    EXPECT_EQ(apply(row), c.result) << c.what;
    EXPECT_EQ(effect_->Semitones(), c.semitones) << c.what;
    EXPECT_EQ(effect_->EchoLevel(), c.echoLevel) << c.what;
    EXPECT_EQ(effect_->Mode(), c.mode) << c.what;
    EXPECT_EQ(effect_->PresetIndex(), c.preset) << c.what;
  }
}

// Each preset reaches the live echo and pitch shifter; manual mode takes the
// stored level and keeps the pitch stage off even when a preset is picked.
TEST_F(VoiceEffectTest, PresetAndManualModesReachTheLiveStages) {
  ASSERT_EQ(face_->Enable(TRUE), S_OK);
  ASSERT_EQ(face_->SetMode(1), S_OK);
  EXPECT_EQ(effect_->EchoEnabled(), 1u);
  EXPECT_EQ(effect_->PitchEnabled(), 1u);
  const struct {
    LONG db, semitones, level;
  } rows[] = {{-96, 0, 0}, {0, -6, 16384}, {5, 10, DbToGainQ10(5 << 16) << 4}, {0, -3, 16384}, {0, 5, 16384}};
  for (LONG p = 0; p < 5; ++p) {
    ASSERT_EQ(face_->SetPreset(p), S_OK);
    EXPECT_EQ(g_graph.volume[0], rows[p].level) << p;
    EXPECT_EQ(g_graph.volume[1], rows[p].level) << p;
    EXPECT_EQ(effect_->PitchShifter()->RequestedSemitones(), rows[p].semitones) << p;
  }

  ASSERT_EQ(face_->SetEchoLevel(-6 << 16), S_OK);
  EXPECT_EQ(g_graph.volume[0], DbToGainQ10(-6 << 16) << 4);
  ASSERT_EQ(face_->SetMode(0), S_OK);
  EXPECT_EQ(effect_->PitchEnabled(), 0u);
  ASSERT_EQ(face_->SetPreset(2), S_OK);
  EXPECT_EQ(g_graph.volume[0], rows[2].level);
  EXPECT_EQ(effect_->PitchEnabled(), 0u);

  // A new enable starts the echo in its own room again; the settings stay.
  I3DL2_LISTENERPROPERTIES room = voice_echo::kDefaultEnvironment;
  room.flDecayTime = 7.0f;
  ASSERT_EQ(face_->SetEchoEnvironment(&room), S_OK);
  EXPECT_EQ(g_graph.room.flDecayTime, 7.0f);
  ASSERT_EQ(face_->Enable(FALSE), S_OK);
  ASSERT_EQ(face_->Enable(TRUE), S_OK);
  EXPECT_EQ(std::memcmp(&g_graph.room, &voice_echo::kDefaultEnvironment, sizeof(room)), 0);
  EXPECT_EQ(effect_->Mode(), 0);
  EXPECT_EQ(effect_->PresetIndex(), 2);
  EXPECT_EQ(effect_->EchoLevel(), DbToGainQ10(-6 << 16) << 4);
  EXPECT_EQ(g_graph.volume[0], DbToGainQ10(-6 << 16) << 4);
}

// An impulse through the echo at 0 dB: the dry sample scaled by 7/8 and the
// echo the graph's delay later; without the dry mix the echo alone.
TEST_F(VoiceEffectTest, EchoMixesDryAndWetWithSaturation) {
  ASSERT_EQ(face_->Enable(TRUE), S_OK);
  ASSERT_EQ(face_->SetEchoLevel(0), S_OK);  // 16384: half the graph's unity
  ASSERT_EQ(face_->SetEchoEnable(TRUE), S_OK);
  std::vector<SHORT> left(128, 0), right(128, 0);
  left[0] = 16000;
  right[0] = 16000;
  ASSERT_EQ(face_->ProcessPlanar16(left.data(), right.data(), 1), S_OK);
  EXPECT_EQ(left[0], 14000);
  const LONG wet = (16000LL * 16384) / 0x7FFF;
  EXPECT_EQ(left[FakeGraph::kDelay], static_cast<SHORT>((wet * 7) >> 3));
  EXPECT_EQ(right[FakeGraph::kDelay], left[FakeGraph::kDelay]);
  EXPECT_EQ(left[1], 0);

  struct Case {
    SHORT dry;
    ULONG mixDry;
    SHORT expect0, expectEcho;
  };
  ASSERT_EQ(face_->SetEchoLevel(12 << 16), S_OK);
  const LONG loud = (32767LL * effect_->EchoLevel()) / 0x7FFF;
  const Case cases[] = {
      {32767, 1, 28671, static_cast<SHORT>(std::min<LONG>((loud * 7) >> 3, 32767))},
      {-32768, 1, -28672, static_cast<SHORT>(std::max<LONG>((-loud * 7) >> 3, -32768))},
      {32767, 0, 0, static_cast<SHORT>(std::min<LONG>(loud, 32767))},
  };
  for (const Case& c : cases) {
    left.assign(128, 0);
    right.assign(128, 0);
    left[0] = right[0] = c.dry;
    // The echo of this block's impulse lands at the delay, on top of a dry
    // full-scale sample there.
    left[FakeGraph::kDelay] = right[FakeGraph::kDelay] = c.dry;
    ASSERT_EQ(face_->ProcessPlanar16(left.data(), right.data(), c.mixDry), S_OK);
    EXPECT_EQ(left[0], c.expect0) << c.dry << " " << c.mixDry;
    const LONG echoAndDry = c.mixDry ? std::clamp<LONG>(((loud * (c.dry > 0 ? 1 : -1) + c.dry) * 7) >> 3, -32768, 32767)
                                     : std::clamp<LONG>(loud * (c.dry > 0 ? 1 : -1), -32768, 32767);
    EXPECT_EQ(left[FakeGraph::kDelay], echoAndDry) << c.dry << " " << c.mixDry;
  }
}

TEST_F(VoiceEffectTest, AnEchoThatCannotBeBuiltLeavesTheEffectOff) {
  CVoiceEcho lonely;
  EXPECT_EQ(lonely.SetLevel(1234), E_FAIL);
  EXPECT_EQ(lonely.Level(), 1234);
  lonely.Destroy();

  g_graph.failNode = true;
  EXPECT_EQ(face_->Enable(TRUE), 1);
  EXPECT_FALSE(effect_->IsEnabled());
  EXPECT_EQ(effect_->PitchShifter(), nullptr);
  g_graph.failNode = false;

  const VoiceEchoGraphSlots none = {};
  echo_ = g_VoiceEchoGraphSeam.Install(&none);
  EXPECT_EQ(face_->Enable(TRUE), 1);
  EXPECT_FALSE(effect_->IsEnabled());
  std::vector<SHORT> frames(256, 77);
  EXPECT_EQ(face_->ProcessInterleaved16(frames.data(), 128, 1), S_OK);
  EXPECT_EQ(frames, std::vector<SHORT>(256, 77));
}

}  // namespace
