// The main miniport: its descriptors' hand-out, the format rules, stream
// creation with its refusals and busy count, the engine's first and last
// user, the output format and channel map, the power order, the tick
// exclusion, and the unwinding of a wave Init that fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faults.h"
#include "miniport_rig.h"
#include "pool.h"
#include "scheduler.h"
#include "threads.h"

namespace {

using kttest::Join;
using kttest::StartThread;
using minitest::BuildFormat;
using minitest::FormatSpec;
using minitest::MiniportRig;
using minitest::Pcm;
using minitest::Plan;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Pin numbers of the rig's wave filter, which are also the pin kinds, because BuildWave numbers
// its pins by kind.
constexpr ULONG kCapturePin = 0, kPcmPin = 2, kAc3Pin = 4;

// Points into the storage, which therefore has to outlive every use of the result.
KSDATAFORMAT* AsFormat(std::vector<uint64_t>& storage) { return reinterpret_cast<KSDATAFORMAT*>(storage.data()); }

// Both ports ask through the same GetDescription, so each successful Init makes exactly one
// descriptor available. A call before an Init, or a second call after it, gets
// STATUS_DEVICE_CONFIGURATION_ERROR.
TEST(MiniportTest, EachDescriptorIsHandedOutOnceAfterItsInit) {
  MiniportRig rig;
  PPCFILTER_DESCRIPTOR d = nullptr;
  EXPECT_EQ(rig.miniport->GetDescription(&d), STATUS_DEVICE_CONFIGURATION_ERROR);
  ASSERT_EQ(rig.InitTopology(), STATUS_SUCCESS);
  ASSERT_EQ(rig.miniport->GetDescription(&d), STATUS_SUCCESS);
  PPCFILTER_DESCRIPTOR topology = d;
  EXPECT_EQ(topology->PinCount, 3u);
  EXPECT_EQ(rig.miniport->GetDescription(&d), STATUS_DEVICE_CONFIGURATION_ERROR);
  ASSERT_EQ(rig.InitWave(), STATUS_SUCCESS);
  ASSERT_EQ(rig.miniport->GetDescription(&d), STATUS_SUCCESS);
  EXPECT_NE(d, topology);
  EXPECT_EQ(d->PinCount, 6u);
  EXPECT_EQ(rig.miniport->GetDescription(&d), STATUS_DEVICE_CONFIGURATION_ERROR);
  // Both ports' physical connections come from the two pin maps.
  LONG pins[6];
  ASSERT_EQ(rig.miniport->GetConnectionPins(&pins[0], &pins[1], &pins[2], &pins[3], &pins[4], &pins[5]),
            STATUS_SUCCESS);
  // Pins 3 and 5 can only belong to the wave filter, as the topology's map ends at 2. The closing
  // 0, 1, 2 are the topology's pins in the order BuildTopology lists them.
  EXPECT_THAT(pins, ElementsAre(3, 1, 5, 0, 1, 2));
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(MiniportTest, TheInterfacesComeInTheirOrderAndUnknownOnesAreRefused) {
  MiniportRig rig;
  PVOID p = nullptr;
  EXPECT_EQ(rig.unknown->QueryInterface(IID_IMiniport, &p), STATUS_SUCCESS);
  // Both miniport interfaces derive from IMiniport; the comparison fixes the wave side as the one
  // that answers for it.
  EXPECT_EQ(p, static_cast<IMiniportWaveCyclic*>(rig.miniport));
  static_cast<PUNKNOWN>(p)->Release();
  for (const GUID* iid : {&IID_IMiniportTopology, &IID_IMiniportPrivate, &IID_IPowerNotify, &IID_IEngineHost}) {
    EXPECT_EQ(rig.unknown->QueryInterface(*iid, &p), STATUS_SUCCESS);
    // Each successful query adds a reference, which has to go before Finish or the miniport would
    // outlive the rig's own release.
    static_cast<PUNKNOWN>(p)->Release();
  }
  // Starts as a valid pointer, so the null check below shows that the refusal overwrote it.
  p = rig.unknown;
  EXPECT_EQ(rig.unknown->QueryInterface(IID_IDmaChannel, &p), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(p, nullptr);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(MiniportTest, WithoutAnEngineHostNoObjectIsHandedOut) {
  MiniportRig rig;
  // The rig's own miniport was created in its constructor with a working host, so this change
  // affects only the creation below.
  rig.ChangeFactories([](MiniportFactories& f) {
    f.CreateEngineHost = [](IEngineOwner*, IEngineHost** host) -> NTSTATUS {
      *host = nullptr;
      return STATUS_INSUFFICIENT_RESOURCES;
    };
  });
  // A dummy value that is never dereferenced; it shows that the failed creation clears the output.
  PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(0x10);
  EXPECT_EQ(CreateMiniportAA(&unknown, IID_IUnknown, nullptr, NonPagedPool), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(unknown, nullptr);
  EXPECT_EQ(rig.dm().machine().pool().Stats(kMiniportTag).liveBlocks, 1u);  // the rig's own
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// --- CheckFormat ----------------------------------------------------------------------------

struct FormatCase {
  const char* name;
  BOOLEAN capture;
  FormatSpec spec;
  // Chooses the rig a row runs on and is not passed to CheckFormat. A row with a value other than
  // 8 or 6 would never run.
  LONG maxChannels;
  NTSTATUS expected;
};

const GUID kAc3 = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
const GUID kWmaPro = KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO;
const GUID kAudio = KSDATAFORMAT_TYPE_AUDIO;
const GUID kPcmSub = KSDATAFORMAT_SUBTYPE_PCM;
const GUID kOther = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kNo = STATUS_INVALID_PARAMETER;

// Neighbouring rows sit on both sides of a limit: 5000 and 96000 Hz are accepted while 4999 and
// 96001 are refused, so both ends belong to the range. Some rules combine properties: 8-bit
// samples pass in stereo but not with 6 channels, and 8 channels pass only where the maximum is 8.
// Rows written out in braces follow FormatSpec's order of size, major type, subformat, tag,
// channels, rate and bits.
const FormatCase kFormatCases[] = {
    // Format sizes.
    {"size 82", FALSE, Pcm(2, 48000, 16, 82), 8, kOk},
    {"size 104 extensible", FALSE, Pcm(2, 48000, 16, 104, WAVE_FORMAT_EXTENSIBLE), 8, kOk},
    {"size 90 dsound", FALSE, Pcm(2, 48000, 16, 90), 8, kOk},
    {"size 64 refused", FALSE, Pcm(2, 48000, 16, 64), 8, kNo},
    {"size 100 refused", FALSE, Pcm(2, 48000, 16, 100), 8, kNo},
    // IEC 61937, either direction.
    {"ac3 48k render", FALSE, {82, kAudio, kAc3, 0x92, 2, 48000, 16}, 8, kOk},
    {"ac3 44.1k capture", TRUE, {82, kAudio, kAc3, 0x92, 2, 44100, 16}, 8, kOk},
    {"ac3 44.1k render", FALSE, {82, kAudio, kAc3, 0x92, 2, 44100, 16}, 8, kOk},
    {"wma pro 48k capture", TRUE, {104, kAudio, kWmaPro, 0x164, 2, 48000, 16}, 8, kOk},
    {"ac3 96k refused", FALSE, {82, kAudio, kAc3, 0x92, 2, 96000, 16}, 8, kNo},
    {"ac3 24 bits refused", FALSE, {82, kAudio, kAc3, 0x92, 2, 48000, 24}, 8, kNo},
    {"ac3 6 channels refused", FALSE, {82, kAudio, kAc3, 0x92, 6, 48000, 16}, 8, kNo},
    {"iec with other major refused", FALSE, {82, kOther, kAc3, 0x92, 2, 48000, 16}, 8, kNo},
    // PCM requirements.
    {"other subformat", FALSE, {82, kAudio, kOther, 1, 2, 48000, 16}, 8, kNo},
    {"other major", FALSE, {82, kOther, kPcmSub, 1, 2, 48000, 16}, 8, kNo},
    {"float tag", FALSE, Pcm(2, 48000, 16, 82, WAVE_FORMAT_IEEE_FLOAT), 8, kNo},
    // Capture.
    {"capture 48k", TRUE, Pcm(2, 48000, 16), 8, kOk},
    {"capture 44.1k", TRUE, Pcm(2, 44100, 16), 8, kOk},
    {"capture 32k refused", TRUE, Pcm(2, 32000, 16), 8, kNo},
    {"capture 24 bits refused", TRUE, Pcm(2, 48000, 24), 8, kNo},
    {"capture mono refused", TRUE, Pcm(1, 48000, 16), 8, kNo},
    // Render channels.
    {"render mono refused", FALSE, Pcm(1, 48000, 16), 8, kNo},
    {"render 3 refused", FALSE, Pcm(3, 48000, 16), 8, kNo},
    {"render 4", FALSE, Pcm(4, 48000, 16), 8, kOk},
    {"render 6", FALSE, Pcm(6, 48000, 16), 8, kOk},
    {"render 8", FALSE, Pcm(8, 48000, 16), 8, kOk},
    {"render 8 over max 6", FALSE, Pcm(8, 48000, 16), 6, kNo},
    {"render 6 at max 6", FALSE, Pcm(6, 48000, 16), 6, kOk},
    {"render 10 refused", FALSE, Pcm(10, 48000, 16), 8, kNo},
    // Render rates.
    {"render 4999 refused", FALSE, Pcm(2, 4999, 16), 8, kNo},
    {"render 5000", FALSE, Pcm(2, 5000, 16), 8, kOk},
    {"render 96000", FALSE, Pcm(2, 96000, 16), 8, kOk},
    {"render 96001 refused", FALSE, Pcm(2, 96001, 16), 8, kNo},
    // Render bits.
    {"render 8 bits stereo 22050", FALSE, Pcm(2, 22050, 8), 8, kOk},
    {"render 8 bits 6 channels refused", FALSE, Pcm(6, 48000, 8), 8, kNo},
    {"render 24 bits", FALSE, Pcm(2, 48000, 24), 8, kOk},
    {"render 32 bits", FALSE, Pcm(8, 48000, 32), 8, kOk},
    {"render 20 bits refused", FALSE, Pcm(2, 48000, 20), 8, kNo},
};

TEST(MiniportTest, CheckFormatAcceptsAndRefusesByTheRules) {
  // The channel limit comes from a setting read during Init, so each limit needs a rig of its own.
  for (LONG maxChannels : {8, 6}) {
    MiniportRig rig;
    if (maxChannels == 6) rig.StoreDword(u"MaxPexaChannels", 6);  // feature 11 off: 6 stays
    ASSERT_EQ(rig.InitBoth(), STATUS_SUCCESS);
    ASSERT_EQ(rig.miniport->MaxPexaChannels(), maxChannels);
    for (const FormatCase& c : kFormatCases) {
      // Rows for the other limit are skipped here and run in the other pass.
      if (c.maxChannels != maxChannels) continue;
      SCOPED_TRACE(c.name);
      std::vector<uint64_t> storage = BuildFormat(c.spec);
      // An impossible address that is never read; a refusal has to replace it with null and an
      // acceptance with a pointer into the buffer.
      WAVEFORMATEX* wfx = reinterpret_cast<WAVEFORMATEX*>(0x1);
      EXPECT_EQ(rig.miniport->CheckFormat(c.capture, AsFormat(storage), &wfx), c.expected);
      if (c.expected == kOk) {
        // The record the caller sent, in place.
        const size_t offset = c.spec.formatSize == 90 ? 72 : 64;
        // Comparing addresses shows that the result is the caller's own record and not a copy. It
        // lies at 64, or at 72 for the 90-byte format.
        EXPECT_EQ(reinterpret_cast<UCHAR*>(wfx), reinterpret_cast<UCHAR*>(storage.data()) + offset);
      } else {
        EXPECT_EQ(wfx, nullptr);
      }
    }
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
}

TEST(MiniportTest, MaxPexaChannelsSixHoldsOnlyWhereTheDeviceAllowsIt) {
  struct Case {
    const char* name;
    ULONG stored;
    bool feature11;
    UCHAR disablePexa;
    LONG expected;
  };
  // A stored 6 survives if feature 11 is off or if DisablePexaSpk has bit 0x40, which 0x70 has and
  // 0x30 lacks. Otherwise the limit becomes 8, as it does for the stored 7.
  const Case cases[] = {
      {"7 becomes 8", 7, false, 0x30, 8},
      {"6 without feature 11", 6, false, 0x30, 6},
      {"6 with feature 11", 6, true, 0x30, 8},
      {"6 with feature 11 and bit 0x40", 6, true, 0x70, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiniportRig rig;
    // Written after the rig is built, because its constructor resets the plan, and before InitBoth
    // reads it.
    Plan().features[11] = c.feature11;
    rig.StoreDword(u"MaxPexaChannels", c.stored);
    rig.Store(u"DisablePexaSpk", {c.disablePexa});
    ASSERT_EQ(rig.InitBoth(), STATUS_SUCCESS);
    EXPECT_EQ(rig.miniport->MaxPexaChannels(), c.expected);
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
}

// --- NewStream ------------------------------------------------------------------------------

struct StreamState {
  // A snapshot of the miniport's stream bookkeeping. `busy` counts the streams opened through
  // NewStream, while `users` counts engine uses, which PCM streams and internal streams hold but
  // capture and AC-3 streams do not. The tests fill it by position, so the order of the fields
  // matters.
  BOOLEAN capture, ac3, onePcmRender;
  LONG busy, users;
  BOOLEAN active;
  bool operator==(const StreamState&) const = default;
};
// Reads the values one after another without a lock, so the result is consistent only while no
// stream is being opened or closed.
StreamState StateOf(CMiniportAA* m) {
  return {m->CaptureOpen(), m->Ac3Open(), m->OnePcmRenderOpen(), m->BusyCount(), m->EngineUsers(), m->EngineActive()};
}

// Holds the three references that NewStream hands out. Nothing is released on destruction, so a
// test has to call Close. Close skips null members and clears the struct, so it also works after a
// refused open and leaves the struct ready for another.
struct Opened {
  PMINIPORTWAVECYCLICSTREAM stream = nullptr;
  PDMACHANNEL dma = nullptr;
  PSERVICEGROUP group = nullptr;
  void Close() {
    if (group) group->Release();
    if (dma) dma->Release();
    if (stream) stream->Release();
    *this = Opened{};
  }
};

NTSTATUS Open(CMiniportAA* m, ULONG pin, BOOLEAN capture, const FormatSpec& spec, Opened* out) {
  // The format buffer is freed when this function returns, so a stream cannot keep a pointer into
  // it.
  std::vector<uint64_t> storage = BuildFormat(spec);
  return static_cast<IMiniportWaveCyclic*>(m)->NewStream(&out->stream, nullptr, NonPagedPool, pin, capture,
                                                          AsFormat(storage), &out->dma, &out->group);
}

const FormatSpec kStereo48 = Pcm(2, 48000, 16);
const FormatSpec kAc3Format = {82, kAudio, kAc3, 0x92, 2, 48000, 16};

TEST(MiniportTest, StreamsCountUntilTheyAreGoneAndWaitIdleFollows) {
  MiniportRig rig;
  ASSERT_EQ(rig.InitBoth(), STATUS_SUCCESS);
  Opened capture, ac3, pcm;
  ASSERT_EQ(Open(rig.miniport, kCapturePin, TRUE, kStereo48, &capture), STATUS_SUCCESS);
  ASSERT_EQ(Open(rig.miniport, kAc3Pin, FALSE, kAc3Format, &ac3), STATUS_SUCCESS);
  ASSERT_EQ(Open(rig.miniport, kPcmPin, FALSE, kStereo48, &pcm), STATUS_SUCCESS);
  // Three streams are busy but only the PCM one uses the engine. OnePcmRenderOpen stays FALSE
  // although a PCM stream is open, since this rig runs as XP, where several may be open at once.
  EXPECT_EQ(StateOf(rig.miniport), (StreamState{TRUE, TRUE, FALSE, 3, 1, TRUE}));
  EXPECT_EQ(capture.group, rig.miniport->CaptureServiceGroup());
  // The AC-3 stream is a render stream, yet it is served by the capture group.
  EXPECT_EQ(ac3.group, rig.miniport->CaptureServiceGroup());
  EXPECT_EQ(pcm.group, rig.miniport->RenderServiceGroup());
  EXPECT_NE(capture.dma, nullptr);
  pcm.Close();
  // Closing the PCM stream takes the engine users from 1 to 0, which stops the engine while the
  // other two streams stay open.
  EXPECT_EQ(StateOf(rig.miniport), (StreamState{TRUE, TRUE, FALSE, 2, 0, FALSE}));
  capture.Close();
  ac3.Close();
  EXPECT_EQ(StateOf(rig.miniport), (StreamState{FALSE, FALSE, FALSE, 0, 0, FALSE}));
  // Nothing is left: WaitIdle returns at once, without time passing.
  const int64_t before = rig.dm().machine().Now();
  EXPECT_EQ(rig.miniport->WaitIdle(), STATUS_SUCCESS);
  // The clock belongs to the simulated machine, so equal times mean that WaitIdle did not sleep at
  // all.
  EXPECT_EQ(rig.dm().machine().Now(), before);
  // A new capture stream is allowed once the first is gone.
  ASSERT_EQ(Open(rig.miniport, kCapturePin, TRUE, kStereo48, &capture), STATUS_SUCCESS);
  capture.Close();
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(MiniportTest, RefusedStreamsLeaveTheFlagsAndTheBusyCountAlone) {
  struct Case {
    const char* name;
    std::string os;
    ULONG pin;
    BOOLEAN capture;
    FormatSpec spec;
    void (*arrange)();
    NTSTATUS expected;
  };
  // The rows fail at different stages: on a stream that is already open, on the format, in the
  // stream factory, on the missing DMA channel once the stream exists, and on the pin number. Each
  // stage leaves a different amount of work to undo.
  const Case cases[] = {
      {"second capture", "xp", kCapturePin, TRUE, kStereo48, nullptr, STATUS_INVALID_DEVICE_REQUEST},
      {"second AC-3", "xp", kAc3Pin, FALSE, kAc3Format, nullptr, STATUS_INVALID_DEVICE_REQUEST},
      {"second PCM on OS code 1", "vista", kPcmPin, FALSE, kStereo48, nullptr, STATUS_INVALID_DEVICE_REQUEST},
      {"capture at 32000 Hz", "xp", kCapturePin, TRUE, Pcm(2, 32000, 16), nullptr, STATUS_INVALID_PARAMETER},
      {"render mono", "xp", kPcmPin, FALSE, Pcm(1, 48000, 16), nullptr, STATUS_INVALID_PARAMETER},
      {"stream cannot be built", "xp", kPcmPin, FALSE, kStereo48,
       [] { Plan().streamStatus = STATUS_INSUFFICIENT_RESOURCES; }, STATUS_INSUFFICIENT_RESOURCES},
      {"stream without DMA channel", "xp", kPcmPin, FALSE, kStereo48, [] { Plan().streamWithoutDma = true; },
       STATUS_INVALID_PARAMETER},
      {"capture without DMA channel", "xp", kCapturePin, TRUE, kStereo48, [] { Plan().streamWithoutDma = true; },
       STATUS_INVALID_PARAMETER},
      // No stream without a pin: it would never give the busy count back.
      {"a pin the filter lacks", "xp", 40, FALSE, kStereo48, nullptr, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The OS name matters for the second PCM stream, which is refused on "vista" and allowed on
    // "xp".
    MiniportRig rig(1, c.os);
    ASSERT_EQ(rig.InitBoth(), STATUS_SUCCESS);
    // One stream of each kind open, except where the case opens its own.
    Opened first;
    // Only the three "second ..." rows expect this status, so it also tells which rows need a
    // first stream to collide with.
    const bool duplicate = c.expected == STATUS_INVALID_DEVICE_REQUEST;
    if (duplicate) ASSERT_EQ(Open(rig.miniport, c.pin, c.capture, c.spec, &first), STATUS_SUCCESS);
    // Runs after the Init and after any first stream, so the planned failure hits only the open
    // under test.
    if (c.arrange) c.arrange();
    // Taken with the first stream already open, so its flag and its count are part of what the
    // refusal must preserve.
    const StreamState before = StateOf(rig.miniport);
    const int aliveBefore = Plan().streamsAlive;
    Opened refused;
    EXPECT_EQ(Open(rig.miniport, c.pin, c.capture, c.spec, &refused), c.expected);
    EXPECT_EQ(refused.stream, nullptr);
    EXPECT_EQ(refused.dma, nullptr);
    EXPECT_EQ(refused.group, nullptr);
    EXPECT_EQ(StateOf(rig.miniport), before);
    // In the rows without a DMA channel a stream was built before the refusal; it has to be
    // destroyed, or this number would be one higher.
    EXPECT_EQ(Plan().streamsAlive, aliveBefore);
    first.Close();
    // Shows that the refused open neither kept a count of its own nor gave back the one held by
    // the first stream.
    EXPECT_EQ(rig.miniport->BusyCount(), 0);
    EXPECT_EQ(Plan().invariantBreaks, 0);
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
}

TEST(MiniportTest, AnInternalStreamKeepsTheEngineRunningWithoutCounting) {
  MiniportRig rig;
  ASSERT_EQ(rig.InitBoth(), STATUS_SUCCESS);
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  PMINIPORTWAVECYCLICSTREAM internal = nullptr;
  PDMACHANNEL dma = nullptr;
  // Only a last argument of FALSE yields an internal stream; TRUE is refused before anything is
  // handed out.
  EXPECT_EQ(rig.miniport->CreateInternalRenderStream(&format, &internal, &dma, TRUE), STATUS_INVALID_DEVICE_REQUEST);
  ASSERT_EQ(rig.miniport->CreateInternalRenderStream(&format, &internal, &dma, FALSE), STATUS_SUCCESS);
  // One engine user but a busy count of 0: the internal stream keeps the engine running without
  // counting as an open stream.
  EXPECT_EQ(StateOf(rig.miniport), (StreamState{FALSE, FALSE, FALSE, 0, 1, TRUE}));
  Opened pcm;
  ASSERT_EQ(Open(rig.miniport, kPcmPin, FALSE, kStereo48, &pcm), STATUS_SUCCESS);
  // Users go from 2 to 1 here, so the engine must not stop.
  pcm.Close();
  EXPECT_TRUE(rig.miniport->EngineActive());  // the monitor's stream holds it
  // The DMA channel and the stream are references to the same object. Its destructor, which
  // returns the engine use, runs only when both are gone.
  dma->Release();
  internal->Release();
  EXPECT_EQ(StateOf(rig.miniport), (StreamState{FALSE, FALSE, FALSE, 0, 0, FALSE}));
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// Streams opened and closed from several threads while the engine starts
// and stops with the first and last of them: no leak, no deadlock, and no
// stream ever holds a use of a stopped engine.
struct RaceShared {
  // Shared by the racing threads. They count failures with interlocked operations, and the test
  // checks the total after joining them.
  CMiniportAA* miniport;
  LONG volatile failures;
};

// Opens and closes a PCM stream three times. Two of these threads run at once, which is allowed on
// the rig's default OS, so every open is expected to succeed.
VOID PcmOpener(PVOID context) {
  auto* shared = static_cast<RaceShared*>(context);
  for (int i = 0; i < 3; ++i) {
    Opened pcm;
    if (!NT_SUCCESS(Open(shared->miniport, kPcmPin, FALSE, kStereo48, &pcm))) InterlockedIncrement(&shared->failures);
    // Also reached after a failed open, where the members are null and nothing is released.
    pcm.Close();
  }
  // Ends the thread without returning, so nothing that needs a destructor may still be in scope;
  // the Opened above lives only inside the loop.
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// The same race for internal streams, which take an engine use but no busy count. They can
// therefore be the first or the last user of the engine while BusyCount is 0.
VOID InternalOpener(PVOID context) {
  auto* shared = static_cast<RaceShared*>(context);
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  for (int i = 0; i < 2; ++i) {
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    if (NT_SUCCESS(shared->miniport->CreateInternalRenderStream(&format, &stream, &dma, FALSE))) {
      dma->Release();
      stream->Release();
    } else {
      InterlockedIncrement(&shared->failures);
    }
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(MiniportTest, EngineStartAndStopRaceStreamOpensAndClosesOverSeeds) {
  // Every seed gets a new machine and a new miniport, and the trace names the seed so that a
  // failing run can be repeated alone.
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    MiniportRig rig(seed);
    ASSERT_EQ(rig.InitBoth(), STATUS_SUCCESS);
    RaceShared shared = {rig.miniport, 0};
    PVOID threads[3] = {StartThread(PcmOpener, &shared), StartThread(PcmOpener, &shared),
                        StartThread(InternalOpener, &shared)};
    // A surprise removal's wait runs alongside the streams.
    rig.miniport->WaitIdle();
    // The threads use `shared` and the miniport, both of which end with this iteration, so they
    // have to finish before anything is checked or released.
    for (PVOID thread : threads) Join(thread);
    EXPECT_EQ(shared.failures, 0);
    EXPECT_EQ(Plan().invariantBreaks, 0);
    EXPECT_EQ(StateOf(rig.miniport), (StreamState{FALSE, FALSE, FALSE, 0, 0, FALSE}));
    EXPECT_EQ(Plan().streamsAlive, 0);
    // An ASSERT, so the sweep stops at the first seed that leaves something behind.
    ASSERT_THAT(rig.Finish(), IsEmpty());
  }
}

// --- Output format and channel map ----------------------------------------------------------

TEST(MiniportTest, ComputeOutputFormatFollowsTheSpdifModeAndSpeakerConfig) {
  struct Case {
    const char* name;
    // Bit masks for m_Spdif[0] and m_Spdif[1]. A mode whose bit is also set in `lacking` is not
    // used, and the row falls back to PCM at outputRate: mode 16 with lacking 0x10, config 6 and
    // 44100 gives 6 channels at 44100 Hz.
    UCHAR mode, lacking;
    LONG speakerConfig;
    ULONG outputRate;
    USHORT tag, channels;
    ULONG rate;
    ULONG speakerType;
  };
  // A PCM mode sets the rate itself: 1 gives 48000, 2 gives 44100, 64 gives 96000 and 128 gives
  // 192000, whatever outputRate says. The speaker configuration still sets the channels, from its
  // low word only, while the speaker type returns the whole value, as 0x10006 shows. AC-3 and DTS
  // ignore the configuration and report 2 channels and type 6.
  const Case cases[] = {
      {"AC-3", 16, 0, 4, 48000, 0x92, 2, 48000, 6},
      {"DTS", 32, 0, 7, 48000, 0x08, 2, 48000, 6},
      {"AC-3 the device lacks", 16, 0x10, 6, 44100, 1, 6, 44100, 6},
      {"DTS the device lacks", 32, 0x20, 2, 96000, 1, 2, 96000, 2},
      {"PCM 48k", 1, 0, 2, 44100, 1, 2, 48000, 2},
      {"PCM 44.1k quad", 2, 0, 3, 48000, 1, 4, 44100, 3},
      {"PCM 96k surround", 64, 0, 5, 48000, 1, 4, 96000, 5},
      {"PCM 192k", 128, 0, 1, 48000, 1, 2, 192000, 1},
      {"PCM 44.1k the device lacks", 2, 0x02, 4, 48000, 1, 2, 48000, 4},
      {"off: OutputFormat, 5.1", 0, 0, 6, 44100, 1, 6, 44100, 6},
      {"speaker 19", 0, 0, 19, 48000, 1, 6, 48000, 19},
      {"speaker 20", 0, 0, 20, 48000, 1, 6, 48000, 20},
      {"7.1", 0, 0, 7, 48000, 1, 8, 48000, 7},
      {"high word ignored for channels", 0, 0, 0x10006, 48000, 1, 6, 48000, 0x10006},
      {"unknown config: stereo", 0, 0, 9, 48000, 1, 2, 48000, 9},
  };
  // One rig without any Init serves all rows, because each row sets every field that the
  // calculation is tested with.
  MiniportRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.miniport->m_Spdif[0] = c.mode;
    rig.miniport->m_Spdif[1] = c.lacking;
    rig.miniport->m_SpeakerCfg.SpeakerConfig = c.speakerConfig;
    rig.miniport->m_OutputRate = c.outputRate;
    WAVEFORMATEX f;
    // Fills the record with a pattern, so a field that ComputeOutputFormat leaves unset fails its
    // check instead of happening to be 0.
    std::memset(&f, 0xCC, sizeof(f));
    ULONG type = 0;
    rig.miniport->ComputeOutputFormat(&f, &type);
    EXPECT_EQ(f.wFormatTag, c.tag);
    EXPECT_EQ(f.nChannels, c.channels);
    EXPECT_EQ(f.nSamplesPerSec, c.rate);
    EXPECT_EQ(f.wBitsPerSample, 16);
    // The encoded formats always travel as 16-bit stereo, 4 bytes a frame and 192000 a second. PCM
    // follows its channels: 6 channels at 48000 Hz make 12 bytes a frame and 576000 a second.
    EXPECT_EQ(f.nBlockAlign, c.tag == 1 ? c.channels * 2 : 4);
    EXPECT_EQ(f.nAvgBytesPerSec, c.tag == 1 ? c.channels * 2u * c.rate : 192000u);
    EXPECT_EQ(f.cbSize, 0);
    EXPECT_EQ(type, c.speakerType);
  }
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(MiniportTest, BuildChannelMapExchangesValuesWhereTheyStand) {
  struct Case {
    const char* name;
    bool familyOrder;
    std::array<LONG, 8> family;
    UCHAR centerBass;
    LONG sideRear, headphoneLR, speakerConfig;
    std::array<LONG, 8> expected;
  };
  // An exchange swaps two values wherever they stand in the map: 4 with 5 for centre and bass, 2
  // with 6 and 3 with 7 for side and rear, 0 with 1 for the headphones. It needs both values. In
  // the last row 5 and 7 are missing, so both 4s and the 3 stay, while the 2 changes places with
  // the first 6 and the second 6 stays. The headphone exchange applies only with speaker
  // configuration 1.
  const Case cases[] = {
      {"default", false, {}, 0, 0, 0, 4, {0, 1, 4, 5, 2, 3, 6, 7}},
      {"family order", true, {0, 1, 2, 3, 4, 5, 6, 7}, 0, 0, 0, 4, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"centre and bass", false, {}, 1, 0, 0, 4, {0, 1, 5, 4, 2, 3, 6, 7}},
      {"side and rear", false, {}, 0, 1, 0, 4, {0, 1, 4, 5, 6, 7, 2, 3}},
      {"headphone left/right on headphones", false, {}, 0, 0, 1, 1, {1, 0, 4, 5, 2, 3, 6, 7}},
      {"headphone exchange off headphones", false, {}, 0, 0, 1, 2, {0, 1, 4, 5, 2, 3, 6, 7}},
      {"all of them", true, {0, 1, 2, 3, 4, 5, 6, 7}, 1, 1, 1, 1, {1, 0, 6, 7, 5, 4, 2, 3}},
      {"a value the family map lacks stays", true, {0, 1, 4, 4, 2, 3, 6, 6}, 1, 1, 0, 4, {0, 1, 4, 4, 6, 3, 2, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiniportRig rig;
    // Set before the topology Init. Without familyOrder the adapter refuses the query, so the
    // zeros in `family` are never used.
    Plan().familyChannelOrder = c.familyOrder;
    std::copy(c.family.begin(), c.family.end(), Plan().channelOrder);
    ASSERT_EQ(rig.InitTopology(), STATUS_SUCCESS);
    rig.miniport->m_SpeakerCfg.CenterBassXchg = c.centerBass;
    rig.miniport->m_SideRearXchg = c.sideRear;
    rig.miniport->m_HeadphoneLRXchg = c.headphoneLR;
    rig.miniport->m_SpeakerCfg.SpeakerConfig = c.speakerConfig;
    LONG map[8];
    rig.miniport->BuildChannelMap(map);
    EXPECT_THAT(map, ElementsAreArray(c.expected));
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
}

// --- Power ----------------------------------------------------------------------------------

TEST(MiniportTest, PowerGoesFamilyFirstUpAndFamilyLastDown) {
  MiniportRig rig;
  ASSERT_EQ(rig.InitBoth(), STATUS_SUCCESS);
  auto notify = [&](ULONG state) {
    POWER_STATE p;
    // The raw numbers are DEVICE_POWER_STATE values, so 1 is D0 and 4 is D3.
    p.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
    rig.miniport->PowerChangeNotify(p);
  };
  notify(1);  // already D0
  // 0 and 5 lie outside D0 to D3 (PowerDeviceUnspecified and PowerDeviceMaximum) and must not
  // reach any of the objects.
  notify(0);
  notify(5);
  EXPECT_THAT(Plan().log, IsEmpty());
  notify(4);
  // Repeats the current state, so it must add nothing to the log.
  notify(4);
  notify(1);
  // Going down, the family is told last, after render and capture have been powered down; coming
  // up, it is told first, before they are used again.
  EXPECT_THAT(Plan().log, ElementsAre("render D3", "capture D3", "family D3", "family D0", "render D0", "capture D0"));
  EXPECT_EQ(rig.miniport->PowerState(), 1u);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(MiniportTest, PowerSkipsWhatThePairLacks) {
  MiniportRig rig;
  // Set before InitBoth, so the miniport is initialised for a pair that cannot capture and the log
  // has no capture entry.
  Plan().pair.CapabilityBits = kPairRenders;
  ASSERT_EQ(rig.InitBoth(), STATUS_SUCCESS);
  POWER_STATE p;
  p.DeviceState = PowerDeviceD2;
  rig.miniport->PowerChangeNotify(p);
  EXPECT_THAT(Plan().log, ElementsAre("render D2", "family D2"));
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// --- Tick exclusion -------------------------------------------------------------------------

struct TickProbe {
  // The DPC writes `entered` before it signals `done`, and the test reads it only after waiting
  // for `done`.
  CMiniportAA* miniport;
  KEVENT done;
  BOOLEAN entered;
};

// A DPC runs at dispatch level and cannot wait for a configuration, so it tries to enter and skips
// the tick on refusal. LeaveTick may follow only a successful entry.
VOID TickDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* probe = static_cast<TickProbe*>(context);
  probe->entered = probe->miniport->TryEnterTick();
  if (probe->entered) probe->miniport->LeaveTick();
  KeSetEvent(&probe->done, IO_NO_INCREMENT, FALSE);
}

TEST(MiniportTest, ATickSkipsWhileAConfigurationRunsWhicheverThreadItInterrupts) {
  MiniportRig rig;
  TickProbe probe = {rig.miniport, {}, FALSE};
  // A notification event stays signalled until it is cleared.
  KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, TickDpc, &probe);
  rig.miniport->LockConfiguration();
  rig.miniport->LockConfiguration();  // a configuration path may nest
  // Queued by the very thread that holds the configuration. The tick has to be refused even if the
  // DPC interrupts that thread, so the exclusion cannot rest on which thread owns a lock.
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_FALSE(probe.entered);
  rig.miniport->UnlockConfiguration();
  // Without this the next wait would return at once and the check would read the result of the
  // previous DPC.
  KeClearEvent(&probe.done);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_FALSE(probe.entered) << "the outer configuration still runs";
  rig.miniport->UnlockConfiguration();
  KeClearEvent(&probe.done);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  // Two locks need two unlocks; the tick gets in only after the second.
  EXPECT_TRUE(probe.entered);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

struct ConfigProbe {
  CMiniportAA* miniport;
  LONG volatile configured;
};

// Sets the flag while holding the configuration, so a 1 proves that LockConfiguration has
// returned.
VOID Configure(PVOID context) {
  auto* probe = static_cast<ConfigProbe*>(context);
  probe->miniport->LockConfiguration();
  InterlockedExchange(&probe->configured, 1);
  probe->miniport->UnlockConfiguration();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(MiniportTest, AConfigurationWaitsForARunningTick) {
  MiniportRig rig;
  ConfigProbe probe = {rig.miniport, 0};
  // The test thread itself plays the running tick and holds it until LeaveTick below.
  ASSERT_TRUE(rig.miniport->TryEnterTick());
  PVOID thread = StartThread(Configure, &probe);
  LARGE_INTEGER pause;
  // A negative time is relative and counts units of 100 ns, so 100000 of them make 10 ms. The
  // pause gives the other thread time to reach LockConfiguration and block there.
  pause.QuadPart = -10 * 10000;  // 10 ms
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
  EXPECT_EQ(probe.configured, 0);
  EXPECT_FALSE(rig.miniport->TryEnterTick()) << "one tick at a time";
  rig.miniport->LeaveTick();
  // The thread can finish only once the tick has been left; the join also makes the read of
  // `configured` below final.
  Join(thread);
  EXPECT_EQ(probe.configured, 1);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// --- Wave Init ------------------------------------------------------------------------------

TEST(MiniportTest, TheCoefficientFileIsNamedAtTheEnginesCreation) {
  MiniportRig rig;
  // The function bits have to be in the plan before InitBoth, because the file name is chosen
  // during the Init.
  Plan().pair.ExtendedFunctionBits = 0x08;
  // The name is shared by the whole process, so it is copied into a string before the Init changes
  // it and put back at the end for the tests that follow.
  const std::string previous = GetCoefficientFileName();
  ASSERT_EQ(rig.InitBoth(), STATUS_SUCCESS);
  EXPECT_STREQ(rig.miniport->CoefficientFileName(), "Fltr540.dll");
  EXPECT_STREQ(GetCoefficientFileName(), "Fltr540.dll");
  SetCoefficientFileName(previous.c_str());
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(MiniportTest, ApplyAllSettingsReadsTheSavedValuesBack) {
  MiniportRig rig;
  // The settings are written before InitBoth, which loads them.
  rig.StoreDword(u"SpeakerConfig", 6);
  rig.StoreDword(u"CenterBassXchg", 0x101);  // the low byte counts
  rig.StoreDword(u"SideRearXchg", 1);
  rig.StoreDword(u"HeadphoneMuteRear", 0);
  ASSERT_EQ(rig.InitBoth(), STATUS_SUCCESS);
  // No ListenerMode was stored, so this is the value the miniport uses by default.
  EXPECT_EQ(rig.miniport->m_SpeakerCfg.ListenerMode, 1);
  EXPECT_EQ(rig.miniport->m_SpeakerCfg.SpeakerConfig, 6);
  EXPECT_EQ(rig.miniport->m_SpeakerCfg.CenterBassXchg, 1);
  EXPECT_EQ(rig.miniport->m_SideRearXchg, 1);
  EXPECT_FALSE(rig.miniport->Loading());
  // The stored HeadphoneMuteRear of 0 reaches the family as the second byte, in a single call.
  EXPECT_THAT(Plan().headphoneRear, ElementsAre(std::vector<UCHAR>{2, 0}));
  // The first stream starts the engine in the saved layout.
  Opened pcm;
  ASSERT_EQ(Open(rig.miniport, kPcmPin, FALSE, kStereo48, &pcm), STATUS_SUCCESS);
  EXPECT_TRUE(rig.miniport->EngineActive());
  pcm.Close();
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(MiniportTest, AFailingCaptureEngineFailsTheWaveInitAndReleasesItsObjects) {
  MiniportRig rig;
  Plan().captureInit = STATUS_DEVICE_CONFIGURATION_ERROR;
  ASSERT_EQ(rig.InitTopology(), STATUS_SUCCESS);
  // Left after the failure: the topology's descriptor and the adapter.
  const size_t topologyAndAdapter = rig.dm().machine().pool().Stats(minitest::kFakeTag).liveBlocks - 1;
  EXPECT_EQ(rig.InitWave(), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_THAT(rig.dm().machine().debugLog().Text(),
              HasSubstr("wave Init failed at the capture engine Init with status 0xC0000182"));
  ISoundEngine* engine = reinterpret_cast<ISoundEngine*>(0x1);
  // The sound engine must not remain reachable after the failure.
  EXPECT_EQ(rig.miniport->GetSoundEngine(&engine), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.dm().machine().pool().Stats(minitest::kFakeTag).liveBlocks, topologyAndAdapter);
  EXPECT_EQ(rig.dm().machine().pool().Stats(kWaveTag).liveBlocks, 0u);
  EXPECT_EQ(rig.dm().machine().pool().Stats(kPinMapTag).liveBlocks, 4u);  // the topology's pin map and its three pins
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// Fails the n-th pool allocation of the wave Init, for every n until the
// Init makes fewer: each failure is returned, every step before it unwinds,
// and releasing the miniport then leaves nothing.
TEST(MiniportTest, EveryAllocationFailureOfTheWaveInitUnwinds) {
  // The pair's capabilities change which objects the wave Init builds, so the render-only pair is
  // swept separately.
  for (ULONG caps : {kPairRenders | kPairCaptures, ULONG(kPairRenders)}) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << "caps " << caps << " allocation " << n);
      // An Init that ran can't be repeated on the same miniport here, so every n starts on a new
      // rig.
      MiniportRig rig;
      Plan().pair.CapabilityBits = caps;
      ASSERT_EQ(rig.InitTopology(), STATUS_SUCCESS);
      const size_t fakesBefore = rig.dm().machine().pool().Stats(minitest::kFakeTag).liveBlocks;
      // Armed after the topology Init, so n counts only allocations made by the wave Init.
      rig.dm().machine().faults().FailNth(plat::FaultKind::Pool, n);
      NTSTATUS status = rig.InitWave();
      // Read before Clear ends the injection. It stays false once n is larger than the number of
      // allocations made.
      const bool injected = rig.dm().machine().faults().Injected(plat::FaultKind::Pool) != 0;
      // The checks and the shutdown below have to run with allocations working again.
      rig.dm().machine().faults().Clear();
      // An Init may also succeed in spite of an injected failure; such a round is checked only by
      // Finish.
      if (!NT_SUCCESS(status)) {
        // The engine answers every failure of its creation with E_FAIL.
        EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_UNSUCCESSFUL) << std::hex << status;
        EXPECT_EQ(rig.dm().machine().pool().Stats(minitest::kFakeTag).liveBlocks, fakesBefore - 1)
            << "the engine host goes with the failed Init";
        PPCFILTER_DESCRIPTOR d = nullptr;
        // The topology's descriptor was never fetched, so its single hand-out must survive the
        // failed wave Init, and no wave descriptor may follow it.
        EXPECT_EQ(rig.miniport->GetDescription(&d), STATUS_SUCCESS);  // the topology's
        EXPECT_EQ(rig.miniport->GetDescription(&d), STATUS_DEVICE_CONFIGURATION_ERROR);
      }
      ASSERT_THAT(rig.Finish(), IsEmpty());
      // No failure was injected, so every allocation has had its turn; this last Init ran
      // undisturbed and has to succeed.
      if (!injected) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        break;
      }
      // Stops a sweep in which the number of allocations would never fall below n.
      ASSERT_LT(n, 2000u) << "the sweep does not end";
    }
  }
}

}  // namespace
