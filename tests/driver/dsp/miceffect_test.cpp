// The microphone effect: its factory and registration, the on rule from
// Settings and from sets, what each set writes back, select-then-get, the
// refusals, the monitor and its one mute request across record-selector
// changes, and the captured frames it runs through the engine's voice
// effect (over the stand-in echo graph).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "driver_fixture.h"
#include "effect_fakes.h"
#include "effectfactories.h"
#include "engine_fakes.h"
#include "engineapi.h"
#include "miceffect.h"
#include "micmonitorentries.h"
#include "mutereference.h"
#include "voiceecho_fake.h"

namespace {

using effect_fakes::RecordingMiniport;
using kttest::DriverMachine;
using ::testing::IsEmpty;

// A real microphone effect runs here among fakes (a mute counter, a monitor, a recording miniport
// and an echo graph), and the tests check what it does to them. A test stores registry settings,
// calls Make, at which point the effect picks them up, and then drives it through SetParameters,
// SetChannelValues or Process. Monitor calls land in the global g_monitor, which SetUp clears.
// TearDown drops the references, demands that no mute reference or pool block is left, and only
// then restores the replaced entries.
class CountingMute : public IMuteReference {
 public:
  STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  // The count starts at zero and Release does not delete, because the object is a fixture member.
  // It therefore equals the references the effects hold: 1 after creation with a monitor, 0 at
  // teardown.
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP MuteReserved() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP MuteUnused() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP RequestMute(BOOLEAN mute) override {
    // A net count: a mute adds one and an unmute takes one away, so a balanced pair returns to 0
    // and a repeated mute would show as 2.
    requests += mute ? 1 : -1;
    return STATUS_SUCCESS;
  }
  LONG refs = 0;
  LONG requests = 0;
};

// The monitor as the miniport's parts open and close it.
struct MonitorLog {
  int opens = 0, closes = 0, deletes = 0;
  WAVEFORMATEX format{};
};
// Global because the replaced entries are lambdas without captures, which cannot reach the
// fixture.
MonitorLog g_monitor;

class MicEffectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS);
    g_monitor = {};
    parts_ = g_MicMonitorEntrySeam.Change([](MicMonitorEntries& f) {
      f.Open = [](CMicMonitor*, const WAVEFORMATEX* format) -> NTSTATUS {
        ++g_monitor.opens;
        g_monitor.format = *format;
        return STATUS_SUCCESS;
      };
      f.Close = [](CMicMonitor*) { ++g_monitor.closes; };
      f.Delete = [](CMicMonitor*) { ++g_monitor.deletes; };
    });
    voiceecho_fake::g_graph = voiceecho_fake::FakeGraph{};
    const VoiceEchoGraphSlots slots = voiceecho_fake::FakeSlots();
    echo_ = g_VoiceEchoGraphSeam.Install(&slots);
    // The factory fails on a miniport without an engine, so the engine has to be in place before
    // Make.
    ASSERT_EQ(CreateSoundEngine(&miniport_.engine, &host_, nullptr), S_OK);
    Store(u"KaraokeSupport", 1);
  }
  // The order matters: destroying an effect still calls the replaced Delete entry, so it must
  // happen before parts_ is restored. The zero checks hold only once mic_ and the references held
  // by the miniport are both gone.
  void TearDown() override {
    if (mic_) mic_->Release();
    miniport_.ReleaseHeld();
    if (miniport_.engine) miniport_.engine->Release();
    miniport_.engine = nullptr;
    EXPECT_EQ(mute_.refs, 0);
    EXPECT_EQ(Live(kMicEffectTag), 0u);
    echo_.Restore();
    parts_.Restore();
    EXPECT_THAT(dm.Finish(), IsEmpty());
  }
  size_t Live(ULONG tag) { return dm.machine().pool().Stats(tag).liveBlocks; }
  std::u16string Settings() { return dm.node().driverKey + u"\\Settings"; }
  // Stores the value as four little-endian bytes. A failed ASSERT_TRUE returns from this helper
  // only, so the calling test is marked failed but runs on.
  void Store(std::u16string_view name, ULONG value) {
    std::vector<UCHAR> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    ASSERT_TRUE(dm.machine().registry().SetBinary(Settings(), name, bytes));
  }
  // A missing value reads as an empty vector, which makes a comparison fail instead of
  // dereferencing nothing.
  std::vector<UCHAR> Stored(std::u16string_view name) {
    const auto value = dm.machine().registry().GetValue(Settings(), name);
    return value ? value->data : std::vector<UCHAR>{};
  }
  // Only an address to hand around: the three replaced entries ignore the pointer they get, so it
  // need not point at a real monitor.
  CMicMonitor* Monitor() { return reinterpret_cast<CMicMonitor*>(&g_monitor); }
  NTSTATUS Make(bool withMonitor) {
    return CreateMicEffect(&mic_, &miniport_, dm.Fdo(), withMonitor ? Monitor() : nullptr,
                           withMonitor ? &mute_ : nullptr, nullptr);
  }
  // The casts are unchecked and hold only because mic_ comes from CreateMicEffect.
  CMicEffect* Mic() { return static_cast<CMicEffect*>(static_cast<CEffectBase*>(mic_)); }
  NTSTATUS Set(LONG item, LONG value) {
    MicEffectParam p{item, {}};
    p.Value = value;
    return mic_->SetParameters(&p, sizeof(p));
  }
  // The value is filled with a pattern first, so bytes that GetParameters leaves alone can be told
  // from bytes it wrote.
  NTSTATUS Get(LONG item, MicEffectParam* p) {
    p->Item = item;
    p->Value = 0x55555555;
    return mic_->GetParameters(p, sizeof(*p));
  }

  DriverMachine dm;
  plat::SeamRestorer<MicMonitorEntries> parts_;
  plat::SeamRestorer<VoiceEchoGraphSlots> echo_;
  engine_fakes::NullHost host_;
  RecordingMiniport miniport_;
  CountingMute mute_;
  IAudioEffect* mic_ = nullptr;
};

TEST_F(MicEffectTest, FactoryRegistersTheIdentifierAndTheSelectorOnlyWithAMonitor) {
  ASSERT_EQ(Make(false), STATUS_SUCCESS);
  using Call = RecordingMiniport::Call;
  EXPECT_EQ(miniport_.calls, (std::vector<Call>{{24, TRUE}}));
  mic_->Release();
  mic_ = nullptr;
  miniport_.calls.clear();
  ASSERT_EQ(Make(true), STATUS_SUCCESS);
  EXPECT_EQ(miniport_.calls, (std::vector<Call>{{24, TRUE}, {22, FALSE}}));
  EXPECT_EQ(mute_.refs, 1);
  EXPECT_EQ(g_monitor.opens, 0);

  // Without an engine the effect is not made and the monitor stays the caller's.
  IAudioEffect* none = nullptr;
  RecordingMiniport bare;
  // The refused call must not take a reference either: the count of 1 checked below still belongs
  // to the effect made above.
  EXPECT_EQ(CreateMicEffect(&none, &bare, dm.Fdo(), Monitor(), &mute_, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(g_monitor.deletes, 0);
  EXPECT_EQ(mute_.refs, 1);
}

TEST_F(MicEffectTest, TheOnRuleFromSettingsAndFromSets) {
  // The rule behind the rows: the effect switch must be set, and then mode 0 looks at echo while
  // mode 1 looks at voice. Row {1, 1, 0, 1, 1} is on through voice; with support 0 the same row
  // falls back to mode 0, finds echo 0 and is off.
  struct Case {
    ULONG effect, mode, echo, voice, support;
    bool on;
  };
  const Case cases[] = {
      {1, 0, 1, 0, 0, true},  {1, 0, 0, 1, 0, false}, {0, 0, 1, 1, 1, false}, {1, 1, 0, 1, 1, true},
      {1, 1, 1, 0, 1, false},
      {1, 1, 0, 1, 0, false},  // no voice change without support: the mode is taken as 0
  };
  for (const Case& c : cases) {
    Store(u"EnableMicEffect", c.effect);
    Store(u"MicEffectMode", c.mode);
    Store(u"EnableMicEcho", c.echo);
    Store(u"EnableDralix", c.voice);
    Store(u"DralixSupport", c.support);
    ASSERT_EQ(Make(false), STATUS_SUCCESS);
    EXPECT_EQ(Mic()->IsOn(), c.on) << c.effect << c.mode << c.echo << c.voice << c.support;
    mic_->Release();
    mic_ = nullptr;
  }

  // Sets: effect on, mode 0, echo off gives off; the echo switch turns it on
  // and is written back as one byte; a mode change alone keeps the state.
  Store(u"EnableMicEffect", 0);
  Store(u"EnableMicEcho", 0);
  Store(u"EnableDralix", 1);
  Store(u"MicEffectMode", 1);
  Store(u"DralixSupport", 1);
  ASSERT_EQ(Make(false), STATUS_SUCCESS);
  EXPECT_EQ(Set(mic_effect::kEffectSwitch, 1), STATUS_SUCCESS);
  EXPECT_TRUE(Mic()->IsOn());
  EXPECT_EQ(Stored(u"EnableMicEffect"), std::vector<UCHAR>{1});
  EXPECT_EQ(Set(mic_effect::kMode, 0), STATUS_SUCCESS);
  // Mode 0 with echo still 0 would be off by the rule, yet the state stays on until a switch is
  // set.
  EXPECT_TRUE(Mic()->IsOn());
  EXPECT_EQ(Stored(u"MicEffectMode"), (std::vector<UCHAR>{0, 0, 0, 0}));
  // As a LONG 0x100 is nonzero, but its first byte in memory is 0, so this sets echo off. The rule
  // is now applied with mode 0, and the effect goes off.
  EXPECT_EQ(Set(mic_effect::kEchoSwitch, 0x100), STATUS_SUCCESS);  // only the first byte counts
  EXPECT_FALSE(Mic()->IsOn());
  EXPECT_EQ(Set(mic_effect::kEchoGain, 3 << 16), STATUS_SUCCESS);
  EXPECT_EQ(Stored(u"MicEchoGain"), (std::vector<UCHAR>{0, 0, 3, 0}));
  EXPECT_EQ(Set(mic_effect::kVoicePreset, 2), STATUS_SUCCESS);
  EXPECT_EQ(Stored(u"DralixMode"), (std::vector<UCHAR>{2, 0, 0, 0}));
}

TEST_F(MicEffectTest, GetsSelectionsAndRefusals) {
  Store(u"DralixSupport", 1);
  Store(u"DralixMode", 3);
  ASSERT_EQ(Make(false), STATUS_SUCCESS);
  MicEffectParam p{};
  // The top bit turns a set into a selection: item 4 answers the next get, whatever item that get
  // names. The value 0 passed along is not stored, as the get still returns 3.
  ASSERT_EQ(Set(static_cast<LONG>(0x80000004u), 0), STATUS_SUCCESS);
  ASSERT_EQ(Get(0, &p), STATUS_SUCCESS);
  EXPECT_EQ(p.Item, 4);
  EXPECT_EQ(p.Value, 3);
  // The selection served one get.
  ASSERT_EQ(Get(0, &p), STATUS_SUCCESS);
  EXPECT_EQ(p.Item, 0);
  EXPECT_EQ(p.Value & ~0xFF, 0x55555500);  // a switch fills its first byte only
  ASSERT_EQ(Get(5, &p), STATUS_SUCCESS);
  EXPECT_EQ(p.Value, 0);

  // One byte less than a four-byte item and a four-byte value.
  UCHAR shortRecord[7] = {};
  EXPECT_EQ(mic_->SetParameters(shortRecord, sizeof(shortRecord)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mic_->GetParameters(shortRecord, sizeof(shortRecord)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Set(6, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Get(6, &p), STATUS_INVALID_PARAMETER);
  LONG line = 4;
  EXPECT_EQ(mic_->SetChannelValues(nullptr, nullptr, 22), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mic_->SetChannelValues(&line, &line, 8), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mic_->SetChannelValues(&line, &line, 26), STATUS_SUCCESS);
  EXPECT_EQ(mic_->Reset(), STATUS_SUCCESS);
  mic_->Release();
  mic_ = nullptr;

  Store(u"DralixSupport", 0);
  ASSERT_EQ(Make(false), STATUS_SUCCESS);
  // Items 4 and 5 are known but unavailable without support, so the status differs from the one
  // for the unknown item 6.
  EXPECT_EQ(Get(4, &p), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Get(5, &p), STATUS_UNSUCCESSFUL);
}

TEST_F(MicEffectTest, TheMonitorIsOpenExactlyWhileOnAndOnTheMicrophone) {
  Store(u"EnableMicEffect", 1);
  Store(u"EnableMicEcho", 1);
  // Line value 4 is the microphone. It has to be set before Make, because the monitor already
  // opens during creation.
  miniport_.lineValue = 4;
  ASSERT_EQ(Make(true), STATUS_SUCCESS);
  EXPECT_EQ(g_monitor.opens, 1);
  EXPECT_EQ(g_monitor.format.nSamplesPerSec, 48000u);
  EXPECT_EQ(g_monitor.format.nChannels, 2);
  EXPECT_EQ(g_monitor.format.wBitsPerSample, 16);
  EXPECT_EQ(mute_.requests, 1);
  struct Step {
    LONG selector;
    int opens, closes, requests;
  };
  // The columns are running totals, starting from one open and one request. Leaving for 1 closes
  // the monitor and drops the request, returning to 4 opens it a second time, repeating 4 changes
  // nothing, and 0 closes it again.
  const Step steps[] = {{1, 1, 1, 0}, {4, 2, 1, 1}, {4, 2, 1, 1}, {0, 2, 2, 0}};
  for (const Step& s : steps) {
    LONG line = s.selector;
    EXPECT_EQ(mic_->SetChannelValues(&line, &line, 22), STATUS_SUCCESS);
    EXPECT_EQ(g_monitor.opens, s.opens) << s.selector;
    EXPECT_EQ(g_monitor.closes, s.closes) << s.selector;
    EXPECT_EQ(mute_.requests, s.requests) << s.selector;
  }
  // Back on the microphone, so that the echo switch alone decides whether the monitor is open.
  LONG mic = 4;
  mic_->SetChannelValues(&mic, &mic, 22);
  EXPECT_EQ(Set(mic_effect::kEchoSwitch, 0), STATUS_SUCCESS);
  EXPECT_FALSE(Mic()->IsMonitorOpen());
  EXPECT_EQ(mute_.requests, 0);
  EXPECT_EQ(Set(mic_effect::kEchoSwitch, 1), STATUS_SUCCESS);
  EXPECT_TRUE(Mic()->IsMonitorOpen());
  EXPECT_EQ(mute_.requests, 1);
  // Destruction gives the request back and deletes the monitor.
  for (IAudioEffect* e : miniport_.held) e->Release();
  // Emptied so that ReleaseHeld in TearDown does not release the same references again.
  miniport_.held.clear();
  mic_->Release();
  mic_ = nullptr;
  EXPECT_EQ(mute_.requests, 0);
  EXPECT_EQ(g_monitor.deletes, 1);
}

// Captured frames through the effect in preset mode: a tone comes out
// preset 1's six semitones lower, with the echo of the same pitch.
TEST_F(MicEffectTest, CapturedFramesCarryTheVoiceChange) {
  Store(u"DralixSupport", 1);
  Store(u"MicEffectMode", 1);
  Store(u"DralixMode", 1);
  Store(u"EnableMicEffect", 1);
  Store(u"EnableDralix", 1);
  ASSERT_EQ(Make(false), STATUS_SUCCESS);
  ASSERT_TRUE(Mic()->IsOn());
  constexpr size_t kFrames = 48000 / 2;
  std::vector<SHORT> frames(2 * kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    // At 480 Hz a cycle takes exactly 100 frames, and both channels carry the same sample.
    frames[2 * i] = frames[2 * i + 1] = static_cast<SHORT>(std::lround(8000 * std::sin(2 * M_PI * 480.0 * i / 48000)));
  }
  for (size_t at = 0; at < kFrames; at += 480) EXPECT_EQ(mic_->Process(frames.data() + 2 * at, 480), STATUS_SUCCESS);
  // Rising zero crossings over the last 0.25 s give the fundamental.
  int crossings = 0;
  // The first half is skipped to let the effect settle. Starting one frame later keeps the
  // previous sample inside the measured half.
  for (size_t i = kFrames / 2 + 1; i < kFrames; ++i) {
    if (frames[2 * (i - 1)] < 0 && frames[2 * i] >= 0) ++crossings;
  }
  const double hz = crossings / 0.25;
  // Six semitones down from 480 Hz is about 339.4 Hz. Over 0.25 s each crossing counts for 4 Hz,
  // so 85 crossings read as 340 Hz and the tolerance of 8 Hz allows two crossings of error; an
  // unchanged tone would read 480 Hz.
  EXPECT_NEAR(hz, 480.0 * std::pow(2.0, -6.0 / 12.0), 8.0);
}

}  // namespace
