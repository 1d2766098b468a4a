// The echo-cancel capture effect: its factory, "AEC" load and save, the
// activation rule against the record selector and the enable word, the
// applied record against the stored one, the channel copies in each state,
// bypass, and record sizes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "echocanceleffect.h"
#include "effect_fixture.h"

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
    if (c.sameChannels && c.enable == 0) EXPECT_EQ(frames[0], -2000);
  }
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
