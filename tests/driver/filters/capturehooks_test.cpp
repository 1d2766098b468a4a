// The three hooks the capture engine puts before its volume effects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_rig.h"
#include "mixerlines.h"

namespace {

using namespace capturerig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- The hooks ------------------------------------------------------------------------------

struct HookStep {
  ULONG line;
  // An empty side is passed as a null pointer, which is different from passing the level 0.
  std::optional<LONG> left, right;
  NTSTATUS status;
  std::pair<LONG, LONG> applied;  // the wrapped effect's last values ({0x7777, 0x7777}: none)
};

// The steps share one hook, so each starts from the state the earlier ones left. A step that must
// not reach the wrapped effect repeats the previous `applied` pair.
void RunSteps(IAudioEffect* hook, FakeEffect* wrapped, const std::vector<HookStep>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const HookStep& step = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " line " << step.line);
    LONG left = step.left.value_or(0), right = step.right.value_or(0);
    EXPECT_EQ(hook->SetChannelValues(step.left ? &left : nullptr, step.right ? &right : nullptr, step.line),
              step.status);
    // The fake's list is read only if it has an entry. The marker pair stands for an effect that
    // was never given values.
    const std::pair<LONG, LONG> last = wrapped->values.empty() ? std::pair<LONG, LONG>{0x7777, 0x7777}
                                                               : wrapped->values.back();
    EXPECT_EQ(last, step.applied);
  }
}

// Levels are fixed point with 16 fractional bits: dB(-5) is -327680.
constexpr LONG dB(LONG value) { return value * 65536; }

TEST(CaptureHookTest, TheRecordVolumeFollowsTheSelectedSourcesLevels) {
  plat::Machine machine;
  IAudioEffect* volume = NewFake("recvol");
  auto* hook = NewEffectObject<CRecordVolumeHook>(nullptr, volume);
  IAudioEffect* effect = nullptr;
  // `hook` and `effect` are the same object seen through two types. Only `effect` is released at
  // the end, and `hook` must not be used after that.
  ASSERT_EQ(HandOutEffect(hook, &effect), STATUS_SUCCESS);
  // The flag tells whether the source's line is stereo. Sources left out here, such as aux, have
  // no line of their own, and a level sent for them is ignored.
  hook->SetSourceLine(RecordSourceLineIn, FALSE);
  hook->SetSourceLine(RecordSourceCd, TRUE);
  hook->SetSourceLine(RecordSourceMonoMix, FALSE);
  RunSteps(effect, AsFake(volume),
           {
               {22, 1, {}, STATUS_SUCCESS, {0, 0}},
               {23, dB(-5), {}, STATUS_SUCCESS, {dB(-5), dB(-5)}},  // mono: both sides
               {23, {}, dB(-6), STATUS_SUCCESS, {dB(-5), dB(-6)}},
               {24, dB(-3), {}, STATUS_SUCCESS, {dB(-5), dB(-6)}},  // aux has no line
               {22, 2, {}, STATUS_SUCCESS, {0, 0}},
               {25, dB(-1), {}, STATUS_SUCCESS, {0, 0}},  // CD's level stored while aux is selected
               {22, 3, {}, STATUS_SUCCESS, {dB(-1), 0}},  // stereo: the left alone
               {30, dB(-7), {}, STATUS_SUCCESS, {dB(-1), 0}},
               {22, 8, {}, STATUS_SUCCESS, {dB(-7), 0}},  // wave out's level is always taken
               {22, {}, dB(1), STATUS_INVALID_PARAMETER, {dB(-7), 0}},
               {22, 10, {}, STATUS_SUCCESS, {0, 0}},  // mono mix, as the selector has already switched
               {32, dB(-2), {}, STATUS_SUCCESS, {dB(-2), dB(-2)}},
               {22, 11, {}, STATUS_INVALID_PARAMETER, {dB(-2), dB(-2)}},
               {22, 0, {}, STATUS_INVALID_PARAMETER, {dB(-2), dB(-2)}},
               {21, dB(1), {}, STATUS_UNSUCCESSFUL, {dB(-2), dB(-2)}},
               {33, dB(1), {}, STATUS_UNSUCCESSFUL, {dB(-2), dB(-2)}},
           });
  // The first 16 bytes of a WAVEFORMATEX as little-endian LONGs: PCM with 2 channels, the rate,
  // the bytes per second, then block align 4 and 16 bits.
  LONG format[4] = {0x00020001, 44100, 176400, 0x00100004};
  EXPECT_EQ(effect->SetParameters(format, 16), STATUS_SUCCESS);
  EXPECT_EQ(AsFake(volume)->lastRate, 44100u);
  // The hook passes on values and the format only. Processing and reading parameters are not
  // available through it.
  EXPECT_EQ(effect->Process(format, 1), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(effect->GetParameters(format, 4), STATUS_NOT_IMPLEMENTED);
  effect->Release();
  volume->Release();
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

TEST(CaptureHookTest, TheMicVolumeTakesTheRecordLevelBackOutOfThePlaybackLevel) {
  plat::Machine machine;
  IAudioEffect* volume = NewFake("micvol");
  IAudioEffect* effect = nullptr;
  ASSERT_EQ(HandOutEffect(NewEffectObject<CMicVolumeHook>(nullptr, volume), &effect), STATUS_SUCCESS);
  // The applied level is playback minus record: -2 - (-10) = 8 on the left and -2 - (-4) = 2 on
  // the right. Mute overrides the result without losing the levels, so unmuting the right side
  // brings its 2 back.
  RunSteps(effect, AsFake(volume),
           {
               {4, dB(-2), {}, STATUS_SUCCESS, {dB(-2), dB(-2)}},
               {26, dB(-10), {}, STATUS_SUCCESS, {dB(8), dB(8)}},
               {26, {}, dB(-4), STATUS_SUCCESS, {dB(8), dB(2)}},
               {13, 1, {}, STATUS_SUCCESS, {kVolumeMute, kVolumeMute}},
               {13, {}, 0, STATUS_SUCCESS, {kVolumeMute, dB(2)}},
               {5, dB(1), {}, STATUS_UNSUCCESSFUL, {kVolumeMute, dB(2)}},
           });
  effect->Release();
  volume->Release();
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

// On the device "InputMicVol" is stereo while "MicVol" and "MicMute" are
// mono lines: they attach with the mono mark on the right and then change by
// left values alone, each setting both sides.
TEST(CaptureHookTest, TheMicVolumesMonoLinesSetBothSides) {
  plat::Machine machine;
  IAudioEffect* volume = NewFake("micvol");
  auto* hook = NewEffectObject<CMicVolumeHook>(nullptr, volume);
  hook->SetStereo(TRUE);
  IAudioEffect* effect = nullptr;
  ASSERT_EQ(HandOutEffect(hook, &effect), STATUS_SUCCESS);
  // Record -10 and -4 against a playback level of 0 give 10 and 4. Playback -2 then gives 8 and 2,
  // and -6 gives 4 and -2. The mono mark on the right must never enter this arithmetic as a level.
  RunSteps(effect, AsFake(volume),
           {
               {26, dB(-10), dB(-4), STATUS_SUCCESS, {dB(10), dB(4)}},
               {4, dB(-2), kMonoLine, STATUS_SUCCESS, {dB(8), dB(2)}},
               {13, 1, kMonoLine, STATUS_SUCCESS, {kVolumeMute, kVolumeMute}},
               {13, 0, {}, STATUS_SUCCESS, {dB(8), dB(2)}},
               {4, dB(-6), {}, STATUS_SUCCESS, {dB(4), dB(-2)}},
           });
  effect->Release();
  volume->Release();
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

// The record volume listening to real mixer lines: a mono level line hands
// the hook its value with the mono mark as the right side when the hook
// attaches, and the selected source's one level then reaches both sides,
// also where the line's record could not be read and the source counts as
// stereo.
TEST(CaptureHookTest, TheRecordVolumeTakesAMonoLinesLevelForBothSides) {
  plat::Machine machine;
  const struct {
    RecordSource source;
    // What the line itself is, and what the hook was told. They differ in the rows where the
    // line's record counts as unread.
    BOOLEAN lineStereo, hookStereo;
    LONG initial, later;
    // The pair after attaching, then after the left value alone changes. Only the truly stereo
    // line keeps its old right side, -3.
    std::pair<LONG, LONG> attached, afterLeft;
  } cases[] = {
      {RecordSourceMic, FALSE, FALSE, dB(-20), dB(-6), {dB(-20), dB(-20)}, {dB(-6), dB(-6)}},
      {RecordSourceCd, FALSE, TRUE, dB(-12), dB(-2), {dB(-12), dB(-12)}, {dB(-2), dB(-2)}},
      {RecordSourceWaveOut, FALSE, TRUE, dB(-8), dB(-1), {dB(-8), dB(-8)}, {dB(-1), dB(-1)}},
      {RecordSourceLineIn, TRUE, TRUE, dB(-3), dB(-9), {dB(-3), dB(-3)}, {dB(-9), dB(-3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "source " << c.source);
    IAudioEffect* volume = NewFake("recvol");
    auto* hook = NewEffectObject<CRecordVolumeHook>(nullptr, volume);
    IAudioEffect* effect = nullptr;
    ASSERT_EQ(HandOutEffect(hook, &effect), STATUS_SUCCESS);
    hook->SetSourceLine(c.source, c.hookStereo);
    LONG source = c.source;
    // Selected before the line attaches, so the level is applied at once and not just stored for
    // later.
    ASSERT_EQ(effect->SetChannelValues(&source, nullptr, kLineRecordSel), STATUS_SUCCESS);
    auto* store = new (NonPagedPool, kMixerLineTag) CMixerValueStore(nullptr, 0);
    const MixerControlRecord control = {nullptr, c.lineStereo};
    CMixerLine* line = nullptr;
    // Level lines follow the sources' order, and sources count from 1, hence the - 1.
    ASSERT_EQ(store->CreateMixerLine(7, kFirstInputLevelLine + c.source - 1, &control, c.initial, &line),
              STATUS_SUCCESS);
    // Attaching alone hands the line's initial value to the hook. No SetValue is needed for the
    // first check.
    line->AttachControl(effect);
    EXPECT_EQ(AsFake(volume)->values.back(), c.attached);
    EXPECT_EQ(line->SetValue(c.later, 0), STATUS_SUCCESS);
    EXPECT_EQ(AsFake(volume)->values.back(), c.afterLeft);
    // The store goes first, since its line still has the effect attached.
    delete store;
    effect->Release();
    volume->Release();
  }
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

TEST(CaptureHookTest, TheDcCutIsBypassedForDigitalSourcesAndResetOnlyOnTheWayOut) {
  plat::Machine machine;
  Log().clear();
  IAudioEffect* filter = NewFake("dccut");
  auto* hook = NewEffectObject<CDcCutHook>(nullptr, filter);
  IAudioEffect* effect = nullptr;
  ASSERT_EQ(HandOutEffect(hook, &effect), STATUS_SUCCESS);
  UCHAR span[8] = {};
  const struct {
    LONG source;
    bool active;
  } steps[] = {{4, true}, {7, false}, {8, false}, {1, true}, {8, false}};
  // Before any source is selected the filter is active, so this call must reach it.
  effect->Process(span, 2);
  for (const auto& step : steps) {
    LONG value = step.source;
    EXPECT_EQ(effect->SetChannelValues(&value, nullptr, 22), STATUS_SUCCESS);
    // Sources 7 and 8 bypass the filter. The step from 7 to 8 changes nothing and must not reset
    // it again.
    EXPECT_EQ(hook->Active() != 0, step.active) << step.source;
    effect->Process(span, 2);
  }
  LONG value = 4;
  // Another line, or a missing left value, is refused and leaves the bypass as it was.
  EXPECT_EQ(effect->SetChannelValues(&value, nullptr, 23), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(effect->SetChannelValues(nullptr, &value, 22), STATUS_UNSUCCESSFUL);
  // A Reset from outside reaches the filter even while it is bypassed: it is the last of the three
  // resets in the log.
  EXPECT_EQ(effect->Reset(), STATUS_SUCCESS);
  EXPECT_THAT(Log(), ElementsAre("dccut Process(2)", "dccut Process(2)", "dccut Reset", "dccut Process(2)",
                                 "dccut Reset", "dccut Reset"));
  effect->Release();
  filter->Release();
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}
}  // namespace
