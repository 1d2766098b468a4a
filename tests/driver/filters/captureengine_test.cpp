// The capture engine: Init's steps and its unwinding, the client slots, the
// order of the effects on a span, the work ring's wrap, the skipped tick,
// format and power changes, and the echo canceller in the capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_rig.h"

namespace {

using namespace capturerig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- Init -----------------------------------------------------------------------------------

// Fails the n-th pool allocation of `step(rig)` on a rig `prepare(rig)` made
// ready, for n = 1, 2, ... until the step makes fewer: `check(rig, status)`
// judges each outcome, then nothing may be left; the step no failure reached
// must succeed.
template <class Prepare, class Step, class Check>
void FailEachAllocation(uint64_t limit, Prepare prepare, Step step, Check check) {
  // Each round builds a fresh rig, so allocation n means the same allocation in every round. The
  // loop ends at the first n the step never reaches, which shows that every smaller n has been
  // tried.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n);
    CaptureRig rig;
    prepare(rig);
    // An ASSERT inside `prepare` returns from that callable alone. Without this test the sweep
    // would go on with a half-prepared rig.
    if (::testing::Test::HasFatalFailure()) return;
    plat::FaultInjector& faults = rig.mp.dm().machine().faults();
    // Armed only after `prepare`, so the count starts with the step's own first allocation and the
    // setup cannot fail.
    faults.FailNth(plat::FaultKind::Pool, n);
    const NTSTATUS status = step(rig);
    // Read right after the step and before anything else allocates. The failure is then disarmed:
    // in the last round it is still pending and would otherwise strike an allocation made by
    // `check` or Finish.
    const bool injected = faults.Injected(plat::FaultKind::Pool) != 0;
    faults.Clear();
    check(rig, status);
    // Fatal, so the first leak ends the sweep with its allocation number in the trace, instead of
    // repeating for each later n.
    ASSERT_THAT(rig.Finish(), IsEmpty());
    if (!injected) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      return;
    }
    // Stops a step that allocates without end, or whose allocation count grows from round to
    // round. `limit` only has to exceed the real number of allocations.
    ASSERT_LT(n, limit) << "the sweep does not end";
  }
}

// One row: what the pair and the registry offer, then what Init must have built from it.
struct InitCase {
  const char* name;
  ULONG capabilities;
  LONG keepDc;  // "DisabeRemoveDc"; -1: not stored
  bool monitorFeatures;
  // The factories' names in the order they are called. The comparison is exact, so a changed order
  // fails as well as a missing or extra effect.
  std::vector<std::string> made;
  // Expected only where the pair both renders and captures. Capture alone makes no broker.
  bool broker;
  bool noMicVolume;
};

TEST(CaptureEngineTest, InitBuildsWhatThePairOffers) {
  // 0x04 and 0x08 each bring the echo canceller. 0x14 is 0x10 | 0x04, so it brings the array and
  // the canceller, with the array made first. The DC filter appears only for a stored 0: a stored
  // 1 and an absent value give the same list.
  const InitCase cases[] = {
      {"capture only", kPairCaptures, -1, false, {"recvol", "micvol"}, false, true},
      {"render and capture", kPairRenders | kPairCaptures, -1, false, {"recvol", "micvol"}, true, true},
      {"echo canceller (0x04)", kPairCaptures | 0x04, -1, false, {"ec", "recvol", "micvol"}, false, true},
      {"echo canceller (0x08)", kPairCaptures | 0x08, -1, false, {"ec", "recvol", "micvol"}, false, true},
      {"microphone array first", kPairCaptures | 0x14, -1, false, {"array", "ec", "recvol", "micvol"}, false, true},
      {"DC removal kept", kPairCaptures, 1, false, {"recvol", "micvol"}, false, true},
      {"DC removal on", kPairCaptures, 0, false, {"recvol", "micvol", "dccut"}, false, true},
      {"monitor features", kPairCaptures, -1, true, {"recvol", "micvol"}, false, false},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    Plan().pair.CapabilityBits = c.capabilities;
    // Both flags are set together, and the one row that sets them is also the one where
    // NoMicVolume must read false. The "micvol" effect is made in either case.
    Plan().features[3] = Plan().topologyFeatures[2] = c.monitorFeatures;
    // A negative keepDc stores nothing, so the row tests Init's default for an absent value and
    // not a stored one.
    if (c.keepDc >= 0) rig.mp.StoreDword(u"DisabeRemoveDc", static_cast<ULONG>(c.keepDc));
    ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
    EXPECT_EQ(Services().made, c.made);
    EXPECT_EQ(rig.broker() != nullptr, c.broker);
    EXPECT_EQ(rig.ce()->NoMicVolume() != 0, c.noMicVolume);
    // No client has been added yet. This is the work ring's size from Init, before an opened
    // channel sets its own.
    EXPECT_EQ(rig.ce()->WorkRingBytes(), 4096u);
    EXPECT_FALSE(rig.ce()->ChannelOpen());
    // The engine goes before the rig, while the miniport is still there to show whether its broker
    // pointer was cleared.
    rig.ReleaseEngine();
    EXPECT_EQ(rig.mp.miniport->m_pFormatBroker, nullptr) << "the engine deletes the broker it made";
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
}

// A volume the build lacks is skipped; an effect the pair announces is not:
// its factory's failure, STATUS_NOT_SUPPORTED included, ends the Init.
TEST(CaptureEngineTest, AbsentVolumesAreSkippedAndEffectFailuresEndInit) {
  {
    CaptureRig rig;
    Plan().pair.CapabilityBits = kPairCaptures;
    Services().volume = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(rig.Build(), STATUS_SUCCESS);
    // Filled with 7 so that the zeros below prove GetInputLevels wrote both sides, and did not
    // merely return success with the array untouched.
    SHORT levels[2] = {7, 7};
    EXPECT_EQ(rig.ce()->GetInputLevels(levels), STATUS_SUCCESS);
    EXPECT_THAT(levels, ElementsAre(0, 0));
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
  // At most one factory fails in each row, and the capability bit is the one that makes Init call
  // it.
  struct Case {
    ULONG bits;
    NTSTATUS echo, array;
  };
  for (const Case& c : {Case{0x04, STATUS_DEVICE_CONFIGURATION_ERROR, STATUS_SUCCESS},
                        Case{0x08, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
                        Case{0x10, STATUS_SUCCESS, STATUS_NOT_SUPPORTED}}) {
    SCOPED_TRACE(c.bits);
    CaptureRig rig;
    Plan().pair.CapabilityBits = kPairCaptures | c.bits;
    Services().echo = c.echo;
    Services().array = c.array;
    // The canceller's failure is the expected status where there is one, otherwise the array's.
    // For 0x10 the canceller's status is a success, so Init must return the array's
    // STATUS_NOT_SUPPORTED.
    EXPECT_EQ(rig.Build(), NT_SUCCESS(c.echo) ? c.array : c.echo);
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
}

// Fails the n-th pool allocation from the engine's creation on, for every
// n until creation and Init make fewer: each failure is returned and the
// engine's release leaves nothing of it.
TEST(CaptureEngineTest, EveryAllocationFailureOfInitUnwinds) {
  // Kept outside the callables because `prepare` writes it and `check` reads it, once per round.
  size_t fakes = 0;
  FailEachAllocation(
      200,
      [&](CaptureRig& rig) {
        // Asks for every optional part at once: rendering with capture for the broker, 0x14 for
        // array and canceller, and the stored 0 for the DC filter. One sweep then passes through
        // all their allocations.
        Plan().pair.CapabilityBits = kPairRenders | kPairCaptures | 0x14;
        rig.mp.StoreDword(u"DisabeRemoveDc", 0);
        rig.Prepare();
        // The fakes alive before the engine exists are the baseline. Whatever the engine adds to
        // them must be gone after its release.
        fakes = rig.mp.dm().machine().pool().Stats(kFake).liveBlocks;
      },
      [](CaptureRig& rig) { return rig.Create({true, true}); },
      [&](CaptureRig& rig, NTSTATUS) {
        // Released after failure and success alike. A failed Init leaves its partly built state to
        // this release, and the counts below must hold for both.
        rig.ReleaseEngine();
        EXPECT_EQ(rig.mp.dm().machine().pool().Stats(kCaptureRingTag).liveBlocks, 0u);
        EXPECT_EQ(rig.mp.dm().machine().pool().Stats(kFake).liveBlocks, fakes);
        EXPECT_EQ(rig.mp.miniport->m_pFormatBroker, nullptr);
      });
}

// The miniport's own wave Init with the built-in factory: the engine and
// the broker are built, and a failure of any allocation on the way unwinds
// the whole Init.
TEST(CaptureEngineTest, TheWaveInitBuildsTheEngineAndUnwindsEveryAllocationFailure) {
  FailEachAllocation(
      200,
      [](CaptureRig& rig) {
        // The built-in engine factory goes in here, so InitWave runs the real creation path and
        // the test never calls Create itself.
        rig.mp.ChangeFactories(
            [](MiniportFactories& f) { f.CreateCaptureEngine = g_BuiltInMiniportFactories.CreateCaptureEngine; });
        rig.mp.StoreDword(u"DisabeRemoveDc", 0);
        // The topology comes first and outside the counted range, so only the wave Init's
        // allocations are made to fail.
        ASSERT_EQ(rig.mp.InitTopology(), STATUS_SUCCESS);
      },
      [](CaptureRig& rig) { return rig.mp.InitWave(); },
      [](CaptureRig& rig, NTSTATUS status) {
        if (NT_SUCCESS(status)) {
          EXPECT_NE(rig.broker(), nullptr);
          // The capture engine, and the control-list entry of the speaker gain
          // effect (the same tag) unless its registration, which nobody checks,
          // was the allocation that failed.
          const size_t live = rig.mp.dm().machine().pool().Stats(kCaptureEngineTag).liveBlocks;
          EXPECT_GE(live, 1u);
          EXPECT_LE(live, rig.mp.miniport->SpeakerGain() ? 2u : 1u);
        } else {
          // Nothing is released by hand here: InitWave itself must have taken back the broker and
          // the rings before it returned the failure.
          EXPECT_EQ(rig.broker(), nullptr);
          EXPECT_EQ(rig.mp.dm().machine().pool().Stats(kCaptureRingTag).liveBlocks, 0u);
        }
      });
}

// --- The channel and the clients ------------------------------------------------------------

struct RateCase {
  // A set of bits of which the highest decides: 0x30 gives 48000 and 0x11 gives 44100, not the
  // 8000 of 0x01 alone. An empty set falls back to 48000.
  ULONG rateBits;
  ULONG rate;
  // Whole multiples of 1024 bytes, which is 256 frames of 4 bytes: 4096 holds 4 of them, 8192
  // holds 8 and 17408 holds 17. The two lowest rates still get one.
  ULONG ringBytes;
};

TEST(CaptureEngineTest, TheChannelOpensAtTheHighestRateWithRingsOf256FramesPerStep) {
  const RateCase cases[] = {
      {0x30, 48000, 4096}, {0x04, 16000, 1024}, {0x01, 8000, 1024},   {0x11, 44100, 4096},
      {0x80, 192000, 17408}, {0x40, 96000, 8192}, {0x00, 48000, 4096},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.rateBits);
    CaptureRig rig;
    Plan().pair.CaptureRateBits = c.rateBits;
    ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
    Sink sink("a");
    // In and out: AddClient writes the format it settled on back into this structure, and the
    // checks below read it there.
    WAVEFORMATEX format = Wants();
    ASSERT_EQ(rig.engine->AddClient(&sink, &format), STATUS_SUCCESS);
    const DmaChannelRequest& request = rig.adapter->lastRequest;
    EXPECT_EQ(request.FilterPair, 0u);
    EXPECT_EQ(request.Capture, 1u);
    EXPECT_EQ(request.SecondStream, 0u);
    EXPECT_EQ(request.Format.nSamplesPerSec, c.rate);
    // The request to the adapter leaves the block align at zero, while the format handed back to
    // the client carries the full 4 bytes per frame.
    EXPECT_EQ(request.Format.nBlockAlign, 0u);
    EXPECT_EQ(format.nSamplesPerSec, c.rate);
    EXPECT_EQ(format.nChannels, 2u);
    EXPECT_EQ(format.wBitsPerSample, 16u);
    EXPECT_EQ(format.nBlockAlign, 4u);
    // The device ring, the channel's buffer and the work ring must agree in size. The work ring
    // starts at 4096 from Init, so the rows with other sizes prove that it follows the channel.
    EXPECT_EQ(rig.ce()->DeviceRingBytes(), c.ringBytes);
    EXPECT_EQ(rig.channel()->buffer.size(), c.ringBytes);
    EXPECT_EQ(rig.ce()->WorkRingBytes(), c.ringBytes);
    EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
}

TEST(CaptureEngineTest, SevenOrdinaryClientsAndTheSlotZeroClientAreServedAndMoreAreRefused) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  std::vector<Sink> sinks;
  // All sinks exist before the first is registered. The engine keeps their addresses, and a vector
  // that grew later could move them.
  for (int i = 0; i < 9; ++i) sinks.emplace_back("s" + std::to_string(i));
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(rig.AddAndStart(sinks[i]), STATUS_SUCCESS) << i;
  // Slot 0 is still free at this point, but an ordinary client may not take it. The all-zero
  // client added next gets it.
  EXPECT_EQ(rig.AddAndStart(sinks[8]), STATUS_INSUFFICIENT_RESOURCES) << "an eighth ordinary client";
  EXPECT_EQ(rig.AddAndStart(sinks[0], true), STATUS_SUCCESS);
  EXPECT_EQ(rig.adapter->opens, 1) << "one channel for all";
  // Eight bits for slots 0 to 7, all started.
  EXPECT_EQ(rig.ce()->ActiveMask(), 0xFFu);
  // Another all-zero client replaces the slot-0 one.
  Sink monitor("m");
  EXPECT_EQ(rig.AddAndStart(monitor, true), STATUS_SUCCESS);
  Log().clear();
  rig.Capture(64);
  // The effect counts frames and the sinks count bytes: 64 bytes are 16 frames of 4 bytes. The
  // slot-0 client comes last although its slot number is the lowest.
  EXPECT_THAT(Log(), ElementsAre("recvol Process(16)", "s1 OnData(64)", "s2 OnData(64)", "s3 OnData(64)", "s4 OnData(64)", "s5 OnData(64)",
                                 "s6 OnData(64)", "s7 OnData(64)", "m OnData(64)"));
  EXPECT_EQ(rig.engine->RemoveClient(&sinks[0]), STATUS_UNSUCCESSFUL) << "replaced: no longer registered";
  EXPECT_EQ(rig.engine->RemoveClient(&sinks[8]), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.control->StartClient(&sinks[8]), STATUS_UNSUCCESSFUL);
  // With the seven ordinary clients gone, the slot-0 client alone must keep the channel open.
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(rig.engine->RemoveClient(&sinks[i]), STATUS_SUCCESS);
  EXPECT_FALSE(rig.channel()->closed);
  EXPECT_EQ(rig.engine->RemoveClient(&monitor), STATUS_SUCCESS);
  EXPECT_TRUE(rig.channel()->closed) << "the last client closes the channel";
  EXPECT_FALSE(rig.ce()->Started());
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, TheTickRunsWhileAClientIsStartedAndAddingAgainReopensTheChannel) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  WAVEFORMATEX format = Wants();
  ASSERT_EQ(rig.engine->AddClient(&sink, &format), STATUS_SUCCESS);
  // Adding a client opens the channel but takes no timer slot. That happens with the start.
  EXPECT_EQ(rig.ce()->TickSlot(), -1);
  ASSERT_EQ(rig.control->StartClient(&sink), STATUS_SUCCESS);
  EXPECT_TRUE(rig.channel()->started);
  EXPECT_EQ(rig.timer->ClientCount(), 1u);
  // The device moves on by 96 frames a tick; the timer's ticks take it all.
  for (int tick = 0; tick < 5; ++tick) {
    // Positions are in bytes: 96 frames of 4 bytes are 384, and five steps make the 1920 expected
    // below.
    rig.channel()->position += 384;
    rig.mp.dm().machine().RunFor(2 * plat::kTicksPerMs);
  }
  // One more stretch without movement, so that a tick can still fetch what the device delivered
  // last.
  rig.mp.dm().machine().RunFor(2 * plat::kTicksPerMs);
  EXPECT_EQ(sink.received.size(), 1920u);
  // 1920 bytes stay below the 4096 of the ring, so nothing has wrapped and the recording equals
  // the buffer's beginning.
  EXPECT_EQ(std::memcmp(sink.received.data(), rig.channel()->buffer.data(), 1920), 0);
  Log().clear();
  ASSERT_EQ(rig.control->StopClient(&sink), STATUS_SUCCESS);
  EXPECT_EQ(rig.timer->ClientCount(), 0u);
  EXPECT_EQ(rig.ce()->TickSlot(), -1);
  // Stopping the only started client stops the device and resets the effect, but the client stays
  // registered and the channel open until RemoveClient.
  EXPECT_THAT(Log(), ElementsAre("channel Stop", "recvol Reset"));
  ASSERT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_TRUE(rig.channel()->closed);
  // AddClient overwrote the structure the first time, so the wish is set anew before it is passed
  // in again.
  format = Wants();
  ASSERT_EQ(rig.engine->AddClient(&sink, &format), STATUS_SUCCESS);
  EXPECT_EQ(rig.adapter->opens, 2);
  EXPECT_FALSE(rig.channel()->closed) << "a new channel";
  EXPECT_EQ(rig.ce()->WorkRingBytes(), 4096u);
  ASSERT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, AChannelThatCannotOpenFailsTheFirstClient) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  rig.adapter->openStatus = STATUS_DEVICE_BUSY;
  Sink sink("a");
  WAVEFORMATEX format = Wants();
  EXPECT_EQ(rig.engine->AddClient(&sink, &format), STATUS_DEVICE_BUSY);
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_UNSUCCESSFUL) << "not registered";
  rig.adapter->openStatus = STATUS_SUCCESS;
  // The failed attempt must leave neither a slot taken nor a half-open channel: the same sink on
  // the same engine succeeds once the adapter does.
  EXPECT_EQ(rig.engine->AddClient(&sink, &format), STATUS_SUCCESS);
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// --- The tick -------------------------------------------------------------------------------

TEST(CaptureEngineTest, EachSpanPassesTheEffectsInTheirOrderThenTheClientsWithSlotZeroLast) {
  CaptureRig rig;
  Plan().pair.CapabilityBits = kPairRenders | kPairCaptures | 0x14;
  // These flags put "micvol Process" into the span. Without them NoMicVolume holds, and the slot-0
  // client gets its data with no such step before it.
  Plan().features[3] = Plan().topologyFeatures[2] = 1;
  rig.mp.StoreDword(u"DisabeRemoveDc", 0);
  ASSERT_EQ(rig.Build({true, true}), STATUS_SUCCESS);
  Sink a("a"), b("b"), monitor("m");
  ASSERT_EQ(rig.AddAndStart(a), STATUS_SUCCESS);
  // The monitor is added before b but must be served after it, so the order comes from the slots
  // and not from the time of adding.
  ASSERT_EQ(rig.AddAndStart(monitor, true), STATUS_SUCCESS);
  ASSERT_EQ(rig.AddAndStart(b), STATUS_SUCCESS);
  Log().clear();
  rig.Capture(400);  // 100 frames; the first tick only arms the mixture tap
  rig.Capture(400);
  // Effects log frames, taps and sinks log bytes, so 100 and 400 are the same span. The microphone
  // volume runs only after a and b have had their data, right before the slot-0 client.
  const std::vector<std::string> span = {"ec Process(100)",     "array Process(100)",  "playtap Process(400)",
                                         "dccut Process(100)",  "recvol Process(100)", "a OnData(400)",
                                         "b OnData(400)",       "micvol Process(100)", "m OnData(400)"};
  std::vector<std::string> expected = span;
  expected.insert(expected.end(), span.begin(), span.end());
  // The mixture tap runs once, after the second span's clients: 9 + 9 + 1 entries in all.
  expected.push_back("mixtap Process(400)");
  EXPECT_EQ(Log(), expected);
  SHORT levels[2] = {};
  EXPECT_EQ(rig.ce()->GetInputLevels(levels), STATUS_SUCCESS);
  EXPECT_THAT(levels, ElementsAre(1234, -321));
  for (Sink* s : {&a, &b, &monitor}) EXPECT_EQ(rig.engine->RemoveClient(s), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, DataAcrossTheRingsEndsArrivesAsTwoSpansInOrder) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  rig.Capture(3000);
  rig.Capture(2096);  // from 3000 over the end of both 4096-byte rings to 1000
  rig.Capture(3);     // less than a frame: nothing yet
  // The second capture ends at 3000 + 2096 = 5096. That is 1096 bytes up to the end at 4096, then
  // 1000 from the start, as one OnData never crosses the end.
  EXPECT_THAT(sink.spans, ElementsAre(3000u, 1096u, 1000u));
  const std::vector<UCHAR>& device = rig.channel()->buffer;
  // The buffer's contents do not change over the wrap, so its first 1000 bytes are expected twice:
  // at the beginning of the recording and again after byte 4096.
  std::vector<UCHAR> expected(device.begin(), device.end());
  expected.insert(expected.end(), device.begin(), device.begin() + 1000);
  EXPECT_EQ(sink.received, expected);
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, ATickDuringAConfigurationIsSkippedAndItsDataComesWithTheNext) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  // A tick that finds the configuration locked does not wait for it. It counts itself as skipped
  // and leaves the read position where it was.
  rig.mp.miniport->LockConfiguration();
  rig.Capture(400);
  rig.Capture(400);
  rig.mp.miniport->UnlockConfiguration();
  EXPECT_TRUE(sink.spans.empty());
  EXPECT_EQ(rig.ce()->SkippedTicks(), 2u);
  // Runs a tick without moving the device. The 800 bytes can only be those the two skipped ticks
  // left, and they arrive as one span because they do not reach the ring's end.
  rig.Capture(0);
  EXPECT_THAT(sink.spans, ElementsAre(800u));
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, AFormatChangeOfTheChannelReachesTheClientsAndRestartsTheChannel) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  rig.Capture(400);
  Log().clear();
  WAVEFORMATEX changed = Wants();
  changed.nSamplesPerSec = 44100;
  // The callback the engine put into its channel request. Calling it here stands for the adapter
  // reporting a new rate.
  RateChangeCallback* callback = rig.adapter->lastRequest.Callback;
  ASSERT_NE(callback, nullptr);
  callback->Function(callback->Context, &changed);
  // The channel is stopped before its format changes and started last, so clients and effects have
  // the new rate before any data in it arrives.
  EXPECT_THAT(Log(), ElementsAre("channel Stop", "channel StoreFormat(44100)", "a OnFormatChange(44100)",
                                 "recvol SetParameters(16)", "channel Start"));
  EXPECT_EQ(rig.ce()->Format().nSamplesPerSec, 44100u);
  // Derived again from the new rate: 44100 frames of 4 bytes are 176400 bytes.
  EXPECT_EQ(rig.ce()->Format().nAvgBytesPerSec, 176400u);
  // Capture goes on from the ring's start.
  sink.received.clear();
  rig.channel()->position = 0;
  rig.Capture(40);
  EXPECT_EQ(std::memcmp(sink.received.data(), rig.channel()->buffer.data(), 40), 0);
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, PowerDownStopsTheChannelAndD0StartsItAgainWithTheFormat) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  EXPECT_EQ(rig.control->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_FALSE(rig.ce()->Suspended()) << "nothing to stop before a start";
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  rig.Capture(400);
  Log().clear();
  EXPECT_EQ(rig.control->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_TRUE(rig.ce()->Suspended());
  // The device is suspended, so this tick must deliver nothing. The span list below would show it
  // as an entry between 400 and 40.
  rig.Capture(0);
  EXPECT_EQ(rig.control->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_FALSE(rig.ce()->Suspended());
  // The format is stored again before the start, although the rate is the same as before the
  // power-down.
  EXPECT_THAT(Log(), ElementsAre("channel Stop", "channel StoreFormat(48000)", "channel Start"));
  // The restarted channel counts from its start again: no stale bytes.
  rig.channel()->position = 0;
  sink.received.clear();
  rig.Capture(40);
  // Only `received` was cleared, so the 400 from before the power-down is still listed. Had the
  // engine kept its read position of 400, a device position of 40 would count as 4096 - 400 + 40 =
  // 3736 bytes.
  EXPECT_THAT(sink.spans, ElementsAre(400u, 40u));
  EXPECT_EQ(std::memcmp(sink.received.data(), rig.channel()->buffer.data(), 40), 0);
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// --- The echo canceller in the capture ---------------------------------------------------------

// The canceller's and the array's factories in the engine's Init, every
// allocation failed in turn: the Init fails, or it succeeds with both
// effects the pair announces; it never goes on without one.
TEST(CaptureEngineTest, AnAllocationFailureOfTheCaptureEffectsFailsTheInit) {
  FailEachAllocation(
      400,
      [](CaptureRig& rig) {
        // The real factories replace these two services, so the sweep also reaches the allocations
        // the effects make for themselves.
        rig.services = g_CaptureEngineServiceSeam.Change([](CaptureEngineServices& s) {
          s.CreateEchoCancelEffect = CreateEchoCancelEffect;
          s.CreateArrayMicEffect = CreateArrayMicEffect;
        });
        Plan().pair.CapabilityBits = kPairCaptures | 0x14;
        rig.Prepare();
      },
      [](CaptureRig& rig) { return rig.Create(); },
      [](CaptureRig& rig, NTSTATUS status) {
        // A round may succeed although an allocation failed, if that one was not needed. Success
        // then has to mean that both effects are there.
        if (NT_SUCCESS(status)) {
          EXPECT_NE(rig.ce()->EchoCancel(), nullptr);
          EXPECT_NE(rig.ce()->ArrayMic(), nullptr);
        }
        rig.ReleaseEngine();
      });
}

// A tone at the microphone while the far end is silent, recorded in 10 ms
// ticks while the control panel switches the canceller on and off: every
// frame arrives, and the largest jump of the recording's second difference
// at a switch stays within a bound of the tone's own.
TEST(CaptureEngineTest, TheEchoCancellerSwitchedWhileRecordingLeavesNoGapOrClick) {
  CaptureRig rig;
  rig.services = g_CaptureEngineServiceSeam.Change(
      [](CaptureEngineServices& s) { s.CreateEchoCancelEffect = CreateEchoCancelEffect; });
  Plan().pair.CapabilityBits = kPairCaptures | 0x04;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  IAudioEffect* aec = rig.ce()->EchoCancel();
  ASSERT_NE(aec, nullptr);
  LONG microphone = 4;
  ASSERT_EQ(aec->SetChannelValues(&microphone, &microphone, 22), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  // 480 frames at 48000 Hz are 10 ms, so the recording lasts one second.
  constexpr ULONG kTickFrames = 480, kTicks = 100;
  constexpr double kAmplitude = 8000.0, kStep = 2.0 * 3.14159265358979 * 440.0 / 48000.0;
  std::vector<UCHAR>& ring = rig.channel()->buffer;
  const size_t ringFrames = ring.size() / 4;
  ULONG frame = 0;
  std::vector<size_t> switches;
  for (ULONG tick = 0; tick < kTicks; ++tick) {
    if (tick == 30 || tick == 70) {
      AecSettings record = CEchoCancelEffect::kDefaultSettings;
      record.Enable = tick == 30;
      ASSERT_EQ(aec->SetParameters(&record, sizeof(record)), STATUS_SUCCESS);
      // The first frame captured under the new setting: 30 * 480 = 14400 and 70 * 480 = 33600.
      switches.push_back(frame);
    }
    // `frame` runs on through all ticks, so the tone's phase has no break where ticks meet and a
    // jump found later was not in the input.
    for (ULONG i = 0; i < kTickFrames; ++i, ++frame) {
      const SHORT pair[2] = {0, SHORT(std::lround(kAmplitude * std::sin(kStep * frame)))};
      // Written at the device's current position, before Capture moves past it. The remainder
      // carries the 480 frames around the ring's end.
      std::memcpy(&ring[4 * ((rig.channel()->position / 4 + i) % ringFrames)], pair, 4);
    }
    rig.Capture(kTickFrames * 4);
  }
  // Fatal because the loop below indexes `received` for all 48000 frames.
  ASSERT_EQ(sink.received.size(), size_t(kTicks) * kTickFrames * 4) << "a gap";
  std::vector<double> left(kTicks * kTickFrames);
  for (size_t i = 0; i < left.size(); ++i) {
    SHORT pair[2];
    std::memcpy(pair, &sink.received[4 * i], 4);
    left[i] = pair[0];
  }
  // The second difference of a sine peaks at about amplitude times step squared: 8000 * 0.0576 *
  // 0.0576 is about 26.5, so the bound below is about 66. A break in the waveform adds its whole
  // height to that.
  const double toneJump = kAmplitude * kStep * kStep;
  for (size_t at : switches) {
    double jump = 0;
    // Four ticks, 40 ms, from the switch on. The first switch is at 14400 and the last window ends
    // at 35520, so i - 2 and the end both stay inside the recording.
    for (size_t i = at; i < at + 4 * kTickFrames; ++i) {
      jump = std::max(jump, std::abs(left[i] - 2 * left[i - 1] + left[i - 2]));
    }
    std::printf("switch at frame %zu: second-difference peak %.1f, the tone's %.1f\n", at, jump, toneJump);
    EXPECT_LT(jump, 2.5 * toneJump) << "a click at frame " << at;
  }
  ASSERT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

}  // namespace
