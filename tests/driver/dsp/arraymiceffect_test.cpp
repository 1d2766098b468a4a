// The array-microphone capture effect: its factory and "ARRAYTYPE", the
// switch record, the active rule, the processor's one result on both
// channels while active, and a switch while recording that is not heard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "arraymiceffect.h"
#include "capture_switch_model.h"
#include "effectfactories.h"
#include "effect_fixture.h"
#include "scipy_oracle.h"
#include "sim/echo_path.h"
#include "sim/twomic.h"

namespace {

using effect_fakes::RecordingMiniport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ArrayMicEffectTest : public effect_fakes::CaptureEffectTest {
 protected:
  ArrayMicEffectTest() : CaptureEffectTest({kArrayMicEffectTag}) {}
  void Store(std::u16string_view name, ULONG value) {
    std::vector<UCHAR> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    ASSERT_TRUE(dm.machine().registry().SetBinary(Settings(), name, bytes));
  }
  CArrayMicEffect* Array() { return static_cast<CArrayMicEffect*>(static_cast<CEffectBase*>(effect)); }
};

TEST_F(ArrayMicEffectTest, ArrayTypeOneSelectsTheEightKilohertzProcessingAndAnythingElseSixteen) {
  const struct {
    LONG stored;  // -1: missing
    ULONG type;
  } cases[] = {{-1, 2}, {0, 2}, {1, 4}, {2, 2}, {4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    if (c.stored >= 0) Store(u"ARRAYTYPE", ULONG(c.stored));
    ASSERT_EQ(CreateArrayMicEffect(&effect, &miniport, dm.Fdo(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Array()->ArrayType(), c.type);
    EXPECT_THAT(miniport.calls, ElementsAre(RecordingMiniport::Call{103, TRUE}, RecordingMiniport::Call{22, FALSE}));
    effect->Release();
    effect = nullptr;
    miniport.ReleaseHeld();
    miniport.calls.clear();
  }
}

TEST_F(ArrayMicEffectTest, TheSwitchAndTheSelectorMakeItActiveAndOnlyFourByteRecordsAreTaken) {
  Store(u"MICROPHONEARRAY", 1);
  ASSERT_EQ(CreateArrayMicEffect(&effect, &miniport, dm.Fdo(), nullptr), STATUS_SUCCESS);
  LONG value = 0;
  ASSERT_EQ(effect->GetParameters(&value, 4), STATUS_SUCCESS);
  EXPECT_EQ(value, 1);
  const struct {
    LONG selector, onOff;
    bool active;
  } steps[] = {{0, 1, false}, {4, 1, true}, {4, 0, false}, {3, 1, false}, {4, 1, true}};
  for (const auto& s : steps) {
    LONG selector = s.selector, onOff = s.onOff;
    ASSERT_EQ(effect->SetChannelValues(&selector, &selector, 22), STATUS_SUCCESS);
    ASSERT_EQ(effect->SetParameters(&onOff, 4), STATUS_SUCCESS);
    EXPECT_EQ(Array()->IsActive(), s.active) << s.selector << "/" << s.onOff;
  }
  UCHAR record[5] = {};
  for (ULONG size : {0u, 3u, 5u}) {
    EXPECT_EQ(effect->SetParameters(record, size), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(effect->GetParameters(record, size), STATUS_UNSUCCESSFUL);
  }
  EXPECT_EQ(effect->SetChannelValues(&value, &value, 21), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Array()->IsActive());
  const auto saved = dm.machine().registry().GetValue(Settings(), u"MICROPHONEARRAY");
  ASSERT_TRUE(saved);
  EXPECT_THAT(saved->data, ElementsAre(1, 0, 0, 0));
  // Active, once the switch's fade is over: the two microphones become one
  // result on both channels.
  constexpr size_t kFade = CArrayMicEffect::kSettleFrames + CCaptureSwitchFade::kFadeFrames;
  std::vector<SHORT> frames(2 * (kFade + 960));
  for (size_t i = 0; i < kFade + 960; ++i) {
    frames[2 * i] = SHORT(3000 * ((i / 20) % 2 ? 1 : -1));
    frames[2 * i + 1] = SHORT(-1000);
  }
  EXPECT_EQ(effect->Process(frames.data(), ULONG(kFade)), STATUS_SUCCESS);
  EXPECT_EQ(effect->Process(frames.data() + 2 * kFade, 960), STATUS_SUCCESS);
  for (size_t i = kFade; i < kFade + 960; ++i) ASSERT_EQ(frames[2 * i], frames[2 * i + 1]) << i;
}

// Every allocation of the factory, failed in turn: the effect is made, or
// the factory fails with nothing left behind: STATUS_NOT_SUPPORTED for the
// effect object itself, the processor's own status for its parts.
TEST_F(ArrayMicEffectTest, EveryAllocationFailureOfTheFactoryFailsIt) {
  std::vector<NTSTATUS> seen;
  FailEachAllocationOfTheFactory([&](IAudioEffect** out) { return CreateArrayMicEffect(out, &miniport, dm.Fdo(), nullptr); },
                                 [&](NTSTATUS status) { seen.push_back(status); });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), STATUS_NOT_SUPPORTED);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_FALSE(NT_SUCCESS(seen[i])) << i;
}

// Each (record selector, switch) from the first block on: off the
// microphones the capture passes untouched and undelayed, whatever the
// switch; on them with the switch on the processor's one result is heard
// from the first frame (no unheard start of raw microphones), and with it
// off the microphones come as late as the processor's voice would. A turn
// of the selector away from the microphones takes the effect out at once.
TEST_F(ArrayMicEffectTest, OnlyTheMicrophoneSelectorPutsTheEffectInThePath) {
  enum Expect { kUntouched, kProcessed, kDelayed };
  const struct {
    LONG selector, onOff;
    Expect expect;
  } cases[] = {{0, 0, kUntouched}, {0, 1, kUntouched}, {3, 1, kUntouched}, {9, 1, kUntouched},
               {4, 1, kProcessed}, {4, 0, kDelayed}};
  constexpr size_t kFrames = 4800;
  std::vector<SHORT> input(2 * kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    input[2 * i] = SHORT(4000 * std::sin(2 * M_PI * 700 * double(i) / 48000));
    input[2 * i + 1] = SHORT(3000 * std::sin(2 * M_PI * 700 * double(i) / 48000 + 0.3));
  }
  const ULONG latency = CArrayMicEffect::LatencyFrames(CArrayMicEffect::kType16kHz);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.selector) + "/" + std::to_string(c.onOff));
    Store(u"MICROPHONEARRAY", ULONG(c.onOff));
    ASSERT_EQ(CreateArrayMicEffect(&effect, &miniport, dm.Fdo(), nullptr), STATUS_SUCCESS);
    LONG selector = c.selector;
    ASSERT_EQ(effect->SetChannelValues(&selector, &selector, 22), STATUS_SUCCESS);
    std::vector<SHORT> out = input;
    for (size_t at = 0; at < kFrames; at += 480) ASSERT_EQ(effect->Process(out.data() + 2 * at, 480), STATUS_SUCCESS);
    size_t differ = 0, unequal = 0;
    for (size_t i = 0; i < kFrames; ++i) {
      unequal += out[2 * i] != out[2 * i + 1];
      for (size_t ch = 0; ch < 2; ++ch) {
        const SHORT want = c.expect == kUntouched ? input[2 * i + ch]
                           : i < latency          ? SHORT(0)
                                                  : input[2 * (i - latency) + ch];
        differ += out[2 * i + ch] != want;
      }
    }
    if (c.expect == kProcessed) {
      EXPECT_EQ(unequal, 0u) << "the processor's one result on both channels from the first frame";
      EXPECT_NE(differ, 0u);
    } else {
      EXPECT_EQ(differ, 0u);
    }
    if (c.expect == kProcessed) {
      // The selector turns away: the next block is the input as it came.
      LONG line = 3;
      ASSERT_EQ(effect->SetChannelValues(&line, &line, 22), STATUS_SUCCESS);
      out.assign(input.begin(), input.begin() + 2 * 480);
      ASSERT_EQ(effect->Process(out.data(), 480), STATUS_SUCCESS);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
    }
    effect->Release();
    effect = nullptr;
    miniport.ReleaseHeld();
  }
}

// A tone from the look direction, recorded in 10 ms ticks while the control
// panel's switch turns the array on and off on the microphones: around
// each switch the recording's second difference stays within a bound of
// its own before and after, so neither the jump from two microphones to the
// processed voice nor the processor's delay is heard as a click.
TEST_F(ArrayMicEffectTest, SwitchedWhileRecordingItLeavesNoClick) {
  ASSERT_EQ(CreateArrayMicEffect(&effect, &miniport, dm.Fdo(), nullptr), STATUS_SUCCESS);
  LONG microphone = 4;
  ASSERT_EQ(effect->SetChannelValues(&microphone, &microphone, 22), STATUS_SUCCESS);
  constexpr size_t kTick = 480, kTicks = 120;
  constexpr double kHz = 440.0, kAmplitude = 0.25;
  std::vector<double> tone(kTick * kTicks);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = kAmplitude * std::sin(2 * M_PI * kHz * double(i) / 48000.0);
  sim::ArraySource voice(tone);
  sim::TwoMicScene scene;
  sim::TwoMicrophoneSource microphones(voice, nullptr, scene);
  const struct {
    size_t tick;
    bool bySwitch;  // else by the record selector
    LONG value;
  } switches[] = {{20, true, 1}, {45, true, 0}, {65, true, 1}, {95, true, 0}};
  std::vector<double> left;
  std::vector<uint8_t> bytes(4 * kTick);
  std::vector<SHORT> block(2 * kTick);
  size_t next = 0;
  for (size_t tick = 0; tick < kTicks; ++tick) {
    if (next < std::size(switches) && switches[next].tick == tick) {
      LONG value = switches[next].value;
      ASSERT_EQ(switches[next].bySwitch ? effect->SetParameters(&value, 4) : effect->SetChannelValues(&value, &value, 22),
                STATUS_SUCCESS);
      ++next;
    }
    microphones.Read(sim::PcmFormat{48000, 2, 16}, bytes);
    std::memcpy(block.data(), bytes.data(), bytes.size());
    ASSERT_EQ(effect->Process(block.data(), kTick), STATUS_SUCCESS);
    for (size_t i = 0; i < kTick; ++i) left.push_back(block[2 * i]);
  }
  const auto peak = [&](size_t from, size_t to) {
    double p = 0;
    for (size_t i = std::max<size_t>(from, 2); i < to; ++i) p = std::max(p, std::abs(left[i] - 2 * left[i - 1] + left[i - 2]));
    return p;
  };
  for (const auto& s : switches) {
    const size_t at = s.tick * kTick;
    const double own = std::max(peak(at - 8 * kTick, at - kTick), peak(at + 8 * kTick, at + 15 * kTick));
    const double jump = peak(at, at + 6 * kTick);
    std::printf("%s %ld at frame %zu: second-difference peak %.1f, the recording's own %.1f\n",
                s.bySwitch ? "switch" : "selector", long(s.value), at, jump, own);
    EXPECT_LT(jump, 1.25 * own) << "a click at frame " << at;
  }
}

// A steady tone from the look direction while the control panel's switch
// turns the array on and off ten times, 250 ms apart, in 10 ms capture
// ticks: through every switch the tone's level stays within 0.5 dB of the
// steady levels on either side, and the stretches with the array off carry
// the microphone at its own level, as the numpy model has them. Without
// the microphones' delay the fade met two moments of the tone 12.75 ms (or
// 20.96 ms) apart: 4 to 23 dB dips at these tones. The voice leads the
// delayed microphone by about a quarter period from 400 to 800 Hz (its
// differential beams): the fade there sags below the voice's level, up to
// 1.4 dB on the 16 kHz processing (1.30 dB at 645 Hz) and 2.3 dB on the
// 8 kHz one at 500 Hz, which the 645 Hz and 500 Hz rows state.
TEST_F(ArrayMicEffectTest, ASteadyToneKeepsItsLevelThroughTenSwitches) {
  SKIP_WITHOUT_SCIPY();
  struct Case {
    ULONG storedType;  // "ARRAYTYPE": 0 the 16 kHz processing, 1 the 8 kHz one
    double hz, bound;
  };
#if defined(KT_ARRAY_SWITCH_SHORT_RUNS)
  const Case cases[] = {{0, 1050, 0.5}, {1, 729, 0.5}};
#else
  const Case cases[] = {
      {0, 1050, 0.5}, {0, 2777, 0.5}, {0, 645, 1.5}, {1, 397, 0.5}, {1, 500, 2.5}, {1, 729, 0.5}, {1, 1339, 0.5},
  };
#endif
  constexpr size_t kTick = 480, kTicks = 280, kFirst = 30, kSpacing = 25, kSwitches = 10;
  std::printf("%-5s %8s %12s %12s %9s %10s\n", "type", "tone", "below (dB)", "above (dB)", "raw err", "on level");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.storedType) + ", " + std::to_string(c.hz) + " Hz");
    Store(u"ARRAYTYPE", c.storedType);
    ASSERT_EQ(CreateArrayMicEffect(&effect, &miniport, dm.Fdo(), nullptr), STATUS_SUCCESS);
    LONG microphone = 4;
    ASSERT_EQ(effect->SetChannelValues(&microphone, &microphone, 22), STATUS_SUCCESS);
    std::vector<double> tone(kTick * kTicks);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25 * std::sin(2 * M_PI * c.hz * double(i) / 48000.0);
    sim::ArraySource voice(tone);
    sim::TwoMicScene scene;
    sim::TwoMicrophoneSource microphones(voice, nullptr, scene);
    std::vector<double> left, input, at;
    std::vector<uint8_t> bytes(4 * kTick);
    std::vector<SHORT> block(2 * kTick);
    for (size_t tick = 0; tick < kTicks; ++tick) {
      if (tick >= kFirst && (tick - kFirst) % kSpacing == 0 && at.size() < kSwitches) {
        LONG on = at.size() % 2 == 0 ? 1 : 0;
        ASSERT_EQ(effect->SetParameters(&on, 4), STATUS_SUCCESS);
        at.push_back(double(tick * kTick));
      }
      microphones.Read(sim::PcmFormat{48000, 2, 16}, bytes);
      std::memcpy(block.data(), bytes.data(), bytes.size());
      for (size_t i = 0; i < kTick; ++i) input.push_back(block[2 * i]);
      ASSERT_EQ(effect->Process(block.data(), kTick), STATUS_SUCCESS);
      for (size_t i = 0; i < kTick; ++i) left.push_back(block[2 * i]);
    }
    effect->Release();
    effect = nullptr;
    miniport.ReleaseHeld();
    // Steady 130 ms after a switch: the 100 ms unheard start, the 10 ms fade.
    const auto m = scipy_oracle::Run(capture_switch_model::kScript, {{"rec", left},
                                                                     {"mic", input},
                                                                     {"at", at},
                                                                     {"hz", {c.hz}},
                                                                     {"first_on", {1}},
                                                                     {"settle", {130 * 48}},
                                                                     {"guard", {0}}});
    ASSERT_TRUE(m.count("worst_low")) << "the model gave no answer";
    std::printf("%-5s %5.0f Hz %12.2f %12.2f %9.2f %10.2f\n", c.storedType ? "8k" : "16k", c.hz, m.at("worst_low"),
                m.at("worst_high"), m.at("raw_error"), m.at("on_level"));
    EXPECT_LT(m.at("worst_low"), c.bound) << "a dip through a switch";
    EXPECT_LT(m.at("worst_high"), 0.5) << "a bump through a switch";
    EXPECT_LT(m.at("raw_error"), 0.1) << "the microphones, only delayed, while the array is off";
  }
}

}  // namespace
