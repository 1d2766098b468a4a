// The echo-cancel capture effect: its factory, "AEC" load and save, the
// activation rule against the record selector and the enable word, the
// applied record against the stored one, the channel copies in each state,
// bypass, and record sizes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "echocanceleffect.h"
#include "effect_fixture.h"
#include "effectfactories.h"

namespace {

using effect_fakes::RecordingMiniport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class EchoCancelEffectTest : public effect_fakes::CaptureEffectTest {
 protected:
  EchoCancelEffectTest() : CaptureEffectTest({kEchoCancelEffectTag, kAecBufferTag}) {}
  void StoreAec(const AecSettings& s) {
    std::vector<UCHAR> bytes(sizeof(s));
    std::memcpy(bytes.data(), &s, sizeof(s));
    ASSERT_TRUE(dm.machine().registry().SetBinary(Settings(), u"AEC", bytes));
  }
  std::vector<UCHAR> Stored() {
    const auto value = dm.machine().registry().GetValue(Settings(), u"AEC");
    return value ? value->data : std::vector<UCHAR>{};
  }
  NTSTATUS Make() { return CreateEchoCancelEffect(&effect, &miniport, dm.Fdo(), 44100, nullptr); }
  CEchoCancelEffect* Aec() { return static_cast<CEchoCancelEffect*>(static_cast<CEffectBase*>(effect)); }
  NTSTATUS Select(LONG selector) { return effect->SetChannelValues(&selector, &selector, 22); }
  NTSTATUS Set(AecSettings s) { return effect->SetParameters(&s, sizeof(s)); }
  static AecSettings With(LONG enable, LONG keepStereo = 0, LONG bypass = 0) {
    AecSettings s = CEchoCancelEffect::kDefaultSettings;
    s.Enable = enable;
    s.KeepStereo = keepStereo;
    s.Bypass = bypass;
    return s;
  }
};

TEST_F(EchoCancelEffectTest, TheFactoryLoadsAecRegistersItsIdentifierAndTheSelectorAndStartsInactive) {
  AecSettings stored = With(1, 1);
  stored.Parameters.EchoTail = 64;
  StoreAec(stored);
  ASSERT_EQ(Make(), STATUS_SUCCESS);
  EXPECT_THAT(miniport.calls, ElementsAre(RecordingMiniport::Call{100, TRUE}, RecordingMiniport::Call{22, FALSE}));
  // The line's value 0 arrived at registration: not the microphone.
  EXPECT_FALSE(Aec()->IsActive());
  AecSettings got = {};
  ASSERT_EQ(effect->GetParameters(&got, sizeof(got)), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&got, &stored, sizeof(got)), 0);
  EXPECT_EQ(std::memcmp(&Aec()->Applied(), &stored, sizeof(got)), 0);
}

TEST_F(EchoCancelEffectTest, RecordsOfAnyOtherSizeAreRefusedAndChangeNothing) {
  ASSERT_EQ(Make(), STATUS_SUCCESS);
  UCHAR record[41] = {};
  for (ULONG size : {0u, 4u, 39u, 41u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(effect->SetParameters(record, size), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(effect->GetParameters(record, size), STATUS_UNSUCCESSFUL);
  }
  EXPECT_EQ(effect->SetParameters(nullptr, 40), STATUS_UNSUCCESSFUL);
  EXPECT_THAT(Stored(), IsEmpty());
  LONG value = 4;
  EXPECT_EQ(effect->SetChannelValues(&value, &value, 21), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(effect->SetChannelValues(nullptr, &value, 22), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(Aec()->IsActive());
  EXPECT_EQ(effect->Reset(), STATUS_SUCCESS);
}

// Each step is a selector notification or a new record; the canceller is
// configured on each entry into the active state only.
TEST_F(EchoCancelEffectTest, TheCancellerIsConfiguredOnEachEntryIntoTheActiveState) {
  ASSERT_EQ(Make(), STATUS_SUCCESS);
  const struct Step {
    const char* name;
    LONG selector;  // -1: a record instead
    LONG enable;
    float tail;
    bool active;
    SHORT taps;  // of the canceller afterwards (0: never configured)
  } steps[] = {
      {"enabled, selector 0", -1, 1, 32, false, 0},
      {"selector 4", 4, 0, 0, true, 672},
      {"selector 4 again", 4, 0, 0, true, 672},
      {"a new tail while active waits", -1, 1, 64, true, 672},
      {"selector 2", 2, 0, 0, false, 672},
      {"back to 4 applies it", 4, 0, 0, true, 1184},
      {"disabled", -1, 0, 32, false, 1184},
      {"enabled again applies the stored tail", -1, 1, 16, true, 416},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.selector >= 0) {
      EXPECT_EQ(Select(s.selector), STATUS_SUCCESS);
    } else {
      AecSettings record = With(s.enable);
      record.Parameters.EchoTail = s.tail;
      EXPECT_EQ(Set(record), STATUS_SUCCESS);
      AecSettings saved = {};
      ASSERT_EQ(Stored().size(), sizeof(saved));
      std::memcpy(&saved, Stored().data(), sizeof(saved));
      EXPECT_EQ(saved.Parameters.EchoTail, s.tail) << "every record is saved at once";
    }
    EXPECT_EQ(Aec()->IsActive(), s.active);
    EXPECT_EQ(Aec()->Canceller()->TapCount(), s.taps);
  }
}

// The frames carry the reference in the left channel and the microphone
// in the right.
TEST_F(EchoCancelEffectTest, TheChannelsAreCopiedAsTheStateAndKeepStereoSay) {
  ASSERT_EQ(Make(), STATUS_SUCCESS);
  const struct Case {
    const char* name;
    LONG selector, enable, keepStereo, bypass;
    bool sameChannels;  // the right sample on both channels after Process
    bool touched;
  } cases[] = {
      {"inactive, microphone on both", 4, 0, 0, 0, true, true},
      {"inactive, keep stereo", 4, 0, 1, 0, false, false},
      {"another source", 3, 1, 0, 0, false, false},
      {"bypass", 4, 1, 0, 1, false, false},
      {"active, result on both", 4, 1, 0, 0, true, true},
      {"active, keep stereo", 4, 1, 1, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bypass and keep stereo count from the record applied at the last
    // activation: one with this row's switches first.
    ASSERT_EQ(Select(0), STATUS_SUCCESS);
    ASSERT_EQ(Set(With(1, c.keepStereo, c.bypass)), STATUS_SUCCESS);
    ASSERT_EQ(Select(4), STATUS_SUCCESS);
    ASSERT_EQ(Set(With(c.enable, c.keepStereo, c.bypass)), STATUS_SUCCESS);
    ASSERT_EQ(Select(c.selector), STATUS_SUCCESS);
    std::vector<SHORT> frames(2 * 480);
    for (size_t i = 0; i < 480; ++i) {
      frames[2 * i] = SHORT(1000 + i);
      frames[2 * i + 1] = SHORT(-2000 - SHORT(i));
    }
    const auto before = frames;
    EXPECT_EQ(effect->Process(frames.data(), 480), STATUS_SUCCESS);
    bool same = true;
    for (size_t i = 0; i < 480; ++i) same = same && frames[2 * i] == frames[2 * i + 1];
    EXPECT_EQ(same, c.sameChannels);
    EXPECT_EQ(frames != before, c.touched);
    // The microphone, as late as the canceller's result would be.
    if (c.sameChannels && c.enable == 0) EXPECT_EQ(frames[2 * CEchoCancelEffect::kLatencyFrames], -2000);
  }
}

// A steady tone at the microphone, the far end silent, while the control
// panel switches the canceller on and off ten times: the processed result
// comes exactly as late as the delayed microphone (found by correlation),
// and the tone's level, in 20 ms windows through every fade, stays within
// 0.5 dB of the microphone's.
TEST_F(EchoCancelEffectTest, ASteadyToneKeepsItsLevelThroughTenSwitches) {
  ASSERT_EQ(Make(), STATUS_SUCCESS);
  ASSERT_EQ(Select(4), STATUS_SUCCESS);
  constexpr size_t kTick = 480, kTicks = 440, kWindow = 960;
  constexpr double kHz = 1000.0, kAmplitude = 8000.0;
  std::vector<double> out;
  std::vector<double> input;
  size_t frame = 0;
  uint32_t seed = 1;  // a little noise under the tone makes the lag unique
  for (size_t tick = 0; tick < kTicks; ++tick) {
    if (tick >= 20 && tick % 40 == 0) ASSERT_EQ(Set(With(LONG(tick / 40 % 2))), STATUS_SUCCESS);
    std::vector<SHORT> frames(2 * kTick);
    for (size_t i = 0; i < kTick; ++i, ++frame) {
      seed = seed * 1664525u + 1013904223u;
      const double x = kAmplitude * std::sin(2 * M_PI * kHz * double(frame) / 48000.0) + double(seed >> 22) - 512.0;
      frames[2 * i + 1] = SHORT(std::lround(x));
      input.push_back(frames[2 * i + 1]);
    }
    ASSERT_EQ(effect->Process(frames.data(), ULONG(kTick)), STATUS_SUCCESS);
    for (size_t i = 0; i < kTick; ++i) out.push_back(frames[2 * i]);
  }
  // While fully on (the second half of an "on" stretch), the lag of the
  // result against the input.
  const size_t from = 100 * kTick, span = 4800;
  size_t lag = 0;
  double best = -1;
  for (size_t d = 300; d < 450; ++d) {
    double c = 0;
    for (size_t i = 0; i < span; ++i) c += out[from + d + i] * input[from + i];
    if (c > best) best = c, lag = d;
  }
  EXPECT_EQ(lag, CEchoCancelEffect::kLatencyFrames);
  constexpr size_t kLatency = CEchoCancelEffect::kLatencyFrames;
  auto level = [&](size_t at) {
    double power = 0;
    for (size_t i = at; i < at + kWindow; ++i) power += out[i] * out[i];
    double reference = 0;
    for (size_t i = at - kLatency; i < at - kLatency + kWindow; ++i) reference += input[i] * input[i];
    return 10 * std::log10(power / reference);
  };
  double lowest = 0, highest = -100;
  for (size_t at = 20 * kTick; at + kWindow <= out.size(); at += kWindow / 4) {
    lowest = std::min(lowest, level(at));
    highest = std::max(highest, level(at));
  }
  std::printf("a %.0f Hz tone through ten switches: %.2f to %.2f dB\n", kHz, lowest, highest);
  EXPECT_GT(lowest, -0.5);
  EXPECT_LT(highest, 0.5);
}

// Every allocation of the factory, failed in turn: the effect is made
// (a Settings read that fails keeps the defaults) or the answer is
// STATUS_NOT_SUPPORTED for the effect object itself and
// STATUS_INSUFFICIENT_RESOURCES for the canceller inside it; the caller's
// pointer stays as it was and nothing is left behind.
TEST_F(EchoCancelEffectTest, EveryAllocationFailureOfTheFactoryIsReportedAsSuch) {
  std::vector<NTSTATUS> seen;
  FailEachAllocationOfTheFactory(
      [&](IAudioEffect** out) { return CreateEchoCancelEffect(out, &miniport, dm.Fdo(), 48000, nullptr); },
      [&](NTSTATUS status) { seen.push_back(status); });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), STATUS_NOT_SUPPORTED);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], STATUS_INSUFFICIENT_RESOURCES) << i;
}

}  // namespace
