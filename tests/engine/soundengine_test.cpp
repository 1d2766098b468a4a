// The sound engine's control surface: creation, interfaces and their slots,
// the setters' stores and change marks, the worked examples of placement,
// rates and the equaliser, refusals around Init, and untrusted input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "faults.h"
#include "machine.h"
#include "outputprocessor.h"
#include "soundengine.h"
#include "voiceeffectif.h"

namespace {

// The host as the engine sees it: records what it is told.
class FakeHost : public IEngineHost {
 public:
  // Clears the caller's pointer and refuses, so a query on the fake fails in the ordinary COM way
  // and leaves no stale address behind.
  HRESULT QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Reference counting is a dummy: the fake is a fixture member or a local of the test, so its
  // lifetime is its scope and no count may free it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  NTSTATUS OpenOutputStream(ULONG kind, INodeControl** out, PUNKNOWN node, const WAVEFORMATEX* format,
                            ULONG flags) override {
    // Counted before the status is returned, so a refused open counts too. A count of zero
    // therefore proves that the engine turned the request down without asking the host.
    ++opens;
    lastKind = kind;
    // Copied by value, which lets a test look at the format after the caller's structure has
    // changed or gone. `out` is not written at all, so a successful open through this fake still
    // yields no node.
    lastFormat = *format;
    return openStatus;
  }
  // Records the word first and answers second, so refused types appear in `changes` as well. With
  // `refuse51` set the low byte alone decides: 0x00050006 & 0xFF is 6 and is refused, while
  // 0x00050003 is accepted.
  NTSTATUS SpeakerTypeChanged(ULONG speakerType) override {
    changes.push_back(speakerType);
    return refuse51 && (speakerType & 0xFF) == 6 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  }
  NTSTATUS RunEngineService() override { return STATUS_SUCCESS; }

  int opens = 0;
  ULONG lastKind = 0;
  WAVEFORMATEX lastFormat{};
  // A test sets this to script the host's next answers; it stays in force until it is changed
  // again.
  NTSTATUS openStatus = STATUS_SUCCESS;
  bool refuse51 = false;
  // Full type words in order of arrival, upper bytes included, so tests can compare the whole
  // conversation with the host.
  std::vector<ULONG> changes;
};

using engine_fakes::ModelCpu;

// Gives each test one engine on its own simulated machine, with a fake host and direct access to
// the parameter block. The order at the end matters: the engine's last reference goes first, then
// the machine is shut down and must have nothing left to report. A test that leaks a reference or
// an allocation therefore fails in `TearDown` even when its own checks passed.
class SoundEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three arguments switch on MMX, SSE and SSE2 in that order, as the processor flag test
    // shows. Passing a record keeps the tests independent of the processor they run on.
    CpuInfo cpu = ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&engine_, &host_, nullptr, &cpu), S_OK);
    // Both `object_` and `params_` are borrowed views of what `engine_` holds. They take no
    // reference and are dead once `TearDown` releases the engine.
    object_ = static_cast<CSoundEngine*>(engine_);
    params_ = object_->GetParams();
  }
  void TearDown() override {
    // GoogleTest runs `TearDown` even when an assertion in `SetUp` failed, hence the null test. A
    // result other than zero means the test body kept a reference.
    if (engine_ != nullptr) EXPECT_EQ(engine_->Release(), 0u);
    // Has to follow the release, because the engine's own blocks would otherwise still be
    // allocated and show up as leftovers.
    EXPECT_TRUE(machine_.Shutdown().empty());
  }
  template <class I>
  I* Query(const GUID& iid) {
    I* face = nullptr;
    // An EXPECT and not an ASSERT, since the fatal form returns without a value and cannot be used
    // in a function that returns one. After a failure the caller may thus receive null.
    EXPECT_EQ(engine_->QueryInterface(iid, reinterpret_cast<PVOID*>(&face)), S_OK);
    if (face != nullptr) face->Release();  // the engine outlives the test's use
    return face;
  }

  plat::Machine machine_;
  FakeHost host_;
  ISoundEngine* engine_ = nullptr;
  CSoundEngine* object_ = nullptr;
  CEngineParams* params_ = nullptr;
};

// Calls slot `slot` of an interface's table directly, as a caller built
// against the slot layout does.
template <class R, class... A>
R CallSlot(void* face, int slot, A... args) {
  using Fn = R (*)(void*, A...);
  // The first word of the object points to its table of functions, and slots count from zero with
  // the three IUnknown methods in 0 to 2. The interface pointer goes in as the first argument, in
  // the place of `this`. The callers spell out the argument types so that each literal is passed
  // with the type the slot takes.
  Fn fn = reinterpret_cast<Fn>((*reinterpret_cast<void***>(face))[slot]);
  return fn(face, args...);
}

TEST_F(SoundEngineTest, CreationLeavesOneReferenceAndAnswersEveryInterface) {
  // Creation hands its single reference to the caller; the fixture's release to zero depends on
  // that.
  EXPECT_EQ(object_->GetReferenceCount(), 1);
  const GUID* iids[] = {&IID_IUnknown,           &IID_ISoundEngine,         &IID_IEngineOptions,
                        &IID_IEngineOptions2,    &IID_IReverbControl,       &IID_IVoiceOption,
                        &IID_ISpeakerPlacement,  &IID_IChannelEqualizer,    &IID_IKaraokeControl,
                        &IID_IMatrixDecoderControl, &IID_IHeadphoneVirtualizer, &IID_IStereoVirtualizer,
                        &IID_IRoomVirtualizerControl, &IID_ISubbandUpmixControl, &IID_IBassManagement,
                        &IID_ILevellerControl};
  for (const GUID* iid : iids) {
    IUnknown* face = nullptr;
    ASSERT_EQ(engine_->QueryInterface(*iid, reinterpret_cast<PVOID*>(&face)), S_OK);
    // One from creation and one from the query. The release below brings the count back to one, so
    // the same figure holds on each pass and an interface that forgot to add a reference would
    // show at once.
    EXPECT_EQ(object_->GetReferenceCount(), 2);
    face->Release();
  }
  // Two identifiers, one interface: both queries must give the same pointer, so callers using
  // either one reach the same object.
  EXPECT_EQ(Query<IEngineOptions>(IID_IEngineOptions), Query<IEngineOptions>(IID_IEngineOptions2));
  // Starts as a non-null marker so that the null check below proves the failed query cleared it.
  // The identifier asked for belongs to the host's side, which the engine does not implement.
  IUnknown* none = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(engine_->QueryInterface(IID_IEngineHost, reinterpret_cast<PVOID*>(&none)), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(params_->engine, object_);
  EXPECT_EQ(object_->GetMaxChannels(), 8u);
  // The default order exchanges the pairs 2, 3 and 4, 5 and leaves the others in place. Applying
  // it twice gives the identity again.
  const LONG map[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  EXPECT_EQ(std::memcmp(object_->GetChannelMap(), map, sizeof(map)), 0);
  EXPECT_EQ(object_->GetOutputOption(), 1);
  // No coefficient file can be read yet: the engine runs without a table.
  EXPECT_EQ(object_->GetCoefficientTable(), nullptr);
}

// The "x87" row is the one to watch: its record claims SSE and SSE2 but no MMX, and both must
// still come out off. The later rows add one capability at a time, so SSE without SSE2 is covered
// as well.
TEST_F(SoundEngineTest, ProcessorFlagsComeFromTheRecordItIsGiven) {
  struct Case {
    const char* name;
    CpuInfo cpu;
    BOOLEAN noMmx, sse, sse2;
  };
  const Case cases[] = {
      {"x87", ModelCpu(0, 1, 1), TRUE, FALSE, FALSE},
      {"mmx", ModelCpu(1, 0, 0), FALSE, FALSE, FALSE},
      {"sse", ModelCpu(1, 1, 0), FALSE, TRUE, FALSE},
      {"sse2", ModelCpu(1, 1, 1), FALSE, TRUE, TRUE},
  };
  for (const Case& c : cases) {
    ISoundEngine* engine = nullptr;
    // A second engine next to the fixture's own, sharing the same host. It must be released in
    // each pass, or the machine's shutdown check would find its memory.
    ASSERT_EQ(CreateSoundEngine(&engine, &host_, nullptr, &c.cpu), S_OK) << c.name;
    CSoundEngine* e = static_cast<CSoundEngine*>(engine);
    EXPECT_EQ(e->NoMmx(), c.noMmx) << c.name;
    EXPECT_EQ(e->UseSse(), c.sse) << c.name;
    EXPECT_EQ(e->UseSse2(), c.sse2) << c.name;
    // The clock in the model record; the voice budget worked out in the configuration test is
    // scaled by this 400.
    EXPECT_EQ(e->GetCpuRecord()->ClockMHz, 400u);
    engine->Release();
  }
}

// Creation has several allocations in a row, and failing each of them in turn exercises the
// clean-up of everything made before it. Only the loss of the engine block is reported as out of
// memory; once that block exists, a later failure comes back as E_FAIL.
TEST(SoundEngineCreation, AllocationFailuresAreReportedAndLeaveNothing) {
  FakeHost host;
  CpuInfo cpu = ModelCpu(1, 1, 1);
  // The engine block, the parameter block, then the three events.
  struct Case {
    // Position of the pool allocation to fail, counted from one.
    uint64_t nth;
    HRESULT expect;
  };
  // 3 and 5 are the first and the last of the three events, so the clean-up is tried with none and
  // with two of them already made.
  const Case cases[] = {{1, E_OUTOFMEMORY}, {2, E_FAIL}, {3, E_FAIL}, {5, E_FAIL}};
  for (const Case& c : cases) {
    // A new machine for each row, so the count of allocations starts again and earlier requests do
    // not shift which one fails.
    plat::Machine m;
    m.faults().FailNth(plat::FaultKind::Pool, c.nth);
    ISoundEngine* engine = reinterpret_cast<ISoundEngine*>(1);
    EXPECT_EQ(CreateSoundEngine(&engine, &host, nullptr, &cpu), c.expect) << c.nth;
    // The pointer went in as 1, so null here shows that a failed creation overwrites it and the
    // caller cannot mistake it for an engine.
    EXPECT_EQ(engine, nullptr);
    // The engine was never handed out, so nobody else could free what it had allocated; an empty
    // result means creation undid its own work.
    EXPECT_TRUE(m.Shutdown().empty()) << c.nth;
  }
}

// Without an injected record the engine reads the processor (here forced to
// each variant in turn); a processor without CPUID fails the creation.
TEST(SoundEngineCreation, ReadsTheProcessorWhenNoRecordIsGiven) {
  FakeHost host;
  struct Case {
    CpuVariant variant;
    BOOLEAN noMmx, sse2;
  };
  const Case cases[] = {{CpuVariantX87, TRUE, FALSE}, {CpuVariantMmx, FALSE, FALSE}, {CpuVariantSse2, FALSE, TRUE}};
  for (const Case& c : cases) {
    plat::Machine m;
    // Must come before the creation, which reads the processor when the fourth argument is left
    // out. The setting is global and outlives the machine.
    ForceCpuRecord(c.variant);
    ISoundEngine* engine = nullptr;
    ASSERT_EQ(CreateSoundEngine(&engine, &host, nullptr), S_OK);
    EXPECT_EQ(static_cast<CSoundEngine*>(engine)->NoMmx(), c.noMmx);
    EXPECT_EQ(static_cast<CSoundEngine*>(engine)->UseSse2(), c.sse2);
    engine->Release();
    EXPECT_TRUE(m.Shutdown().empty());
  }
  // Lifts the forced record; while one is in place the probe installed below would not decide the
  // outcome.
  ForceCpuRecord(CpuVariantNone);

  plat::Machine m;
  // The first callback answers FALSE, which stands for a processor without CPUID. The other
  // callbacks can be null because detection stops there.
  CpuProbe probe = {[](PVOID) -> BOOLEAN { return FALSE; }, nullptr, nullptr, nullptr};
  SetCpuProbe(&probe);
  ISoundEngine* engine = reinterpret_cast<ISoundEngine*>(1);
  EXPECT_EQ(CreateSoundEngine(&engine, &host, nullptr), E_FAIL);
  EXPECT_EQ(engine, nullptr);
  // The probe is global state as well, and its structure is a local of this test, so it is taken
  // out before the test ends.
  SetCpuProbe(nullptr);
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST_F(SoundEngineTest, SlotsSitWhereCallersExpectThem) {
  // ISoundEngine slot 10 SetSpeakerGains, 19 CreateVoiceEffect, 30
  // GetLibraryVersion, 35 SetDistanceFactor.
  const LONG gains[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Cleared first, so the -1 found afterwards can only have come from the call through the slot.
  // The same pattern is used for `roomChanged` below.
  params_->channelVolumeDirty = 0;
  // The extra parentheses are needed: without them the preprocessor would split the macro's
  // arguments at the comma inside the template list.
  EXPECT_EQ((CallSlot<HRESULT, const LONG*>(engine_, 10, gains)), S_OK);
  EXPECT_EQ(std::memcmp(params_->channelVolume, gains, sizeof(gains)), 0);
  EXPECT_EQ(params_->channelVolumeDirty, -1);
  IVoiceEffect* effect = nullptr;
  EXPECT_EQ((CallSlot<HRESULT, IVoiceEffect**>(engine_, 19, &effect)), S_OK);
  ASSERT_NE(effect, nullptr);
  // A new effect carries exactly one reference, owned by the caller; reaching zero here also frees
  // it before the fixture's leak check.
  EXPECT_EQ(effect->Release(), 0u);
  UCHAR version[128];
  EXPECT_EQ((CallSlot<HRESULT, UCHAR*>(engine_, 30, version)), S_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(version), "1075.4.0.0");
  EXPECT_EQ((CallSlot<HRESULT, float>(engine_, 35, 2.5f)), S_OK);
  EXPECT_FLOAT_EQ(params_->distanceFactor, 2.5f);
  // Slot 3 is the first one after the IUnknown methods. This call really initialises the engine,
  // so the calls below run against a live one.
  EXPECT_EQ((CallSlot<HRESULT, ULONG, ULONG>(engine_, 3, 48000u, 2u)), S_OK);  // Init
  EXPECT_TRUE(object_->IsInitialized());

  // IBassManagement: slot 3 SetBassManagement ... 8 SetSpeakerDelays
  // (centre, side, back).
  IBassManagement* bass = Query<IBassManagement>(IID_IBassManagement);
  EXPECT_EQ((CallSlot<HRESULT, LONG, LONG, LONG>(bass, 8, 10, 20, 30)), S_OK);
  EXPECT_EQ(params_->centreDelayMs, 10);
  EXPECT_EQ(params_->sidePairDelayMs, 20);
  EXPECT_EQ(params_->backPairDelayMs, 30);
  // The index is used as it stands: 3 in, element 3 out. Compare `SetSpeakerValues`, where index 2
  // lands in element 4.
  EXPECT_EQ((CallSlot<HRESULT, ULONG, LONG>(bass, 5, 3u, 1)), S_OK);  // SetSpeakerSize
  EXPECT_EQ(params_->speakerSize[3], 1);
  // ISubbandUpmixControl slot 3; IRoomVirtualizerControl slots 3 and 4.
  const LONG upmix[4] = {1, 2, 0x3F000000 /* 0.5f */, 9};
  EXPECT_EQ((CallSlot<HRESULT, const LONG*>(Query<ISubbandUpmixControl>(IID_ISubbandUpmixControl), 3, upmix)), S_OK);
  EXPECT_EQ(params_->subbandPreset, 9);
  IRoomVirtualizerControl* room = Query<IRoomVirtualizerControl>(IID_IRoomVirtualizerControl);
  params_->roomChanged = 0;
  EXPECT_EQ((CallSlot<HRESULT, LONG>(room, 4, 7)), S_OK);
  EXPECT_EQ(params_->roomPreset, 7);
  EXPECT_EQ(params_->roomChanged, 1);
}

TEST_F(SoundEngineTest, ConfigureAsTheMiniportCallsIt) {
  // The ninth argument drives `maxRateIndex`: 192000 gives 6 here, and 96000 and 48000 give 5 and
  // 4 in the calls below. The eighth is the limit for a voice's rate, and the last is the latency
  // in milliseconds.
  EXPECT_EQ(engine_->Configure(65, 65, 0, 0, -1, 1, 0, 96000, 192000, 30), S_OK);
  const EngineConfiguration* c = object_->GetConfiguration();
  EXPECT_EQ(c->Size, 0u);  // Init completes it
  EXPECT_EQ(c->TotalVoices, 65u);
  EXPECT_EQ(c->Voices3d, 65u);
  // An exact comparison, so the Dual2D argument sets its own flag and no other. The same argument
  // also switches `dual2DEnable` in the parameter block, and the two must agree.
  EXPECT_EQ(c->Flags, kConfigDual2D);
  EXPECT_EQ(c->Word, -1);
  EXPECT_EQ(object_->GetMaxVoiceRate(), 96000u);
  EXPECT_EQ(params_->maxRateIndex, 6);
  EXPECT_EQ(params_->latencyMs, 30);
  EXPECT_EQ(params_->dual2DEnable, 1);

  // The opposite pattern: Dual2D off and the three other switches on. The flags are rebuilt on
  // each call, since the bit from the first call must be gone.
  EXPECT_EQ(engine_->Configure(10, 4, 1, 1, 7, 0, 1, 48000, 96000, 20), S_OK);
  EXPECT_EQ(c->Flags, kConfigStoredBit | kConfigScaleByClock | kConfigReclaimVoices);
  EXPECT_EQ(params_->maxRateIndex, 5);
  EXPECT_EQ(params_->dual2DEnable, 0);
  EXPECT_EQ(engine_->Configure(10, 4, 0, 0, 7, 0, 0, 48000, 48000, 20), S_OK);
  EXPECT_EQ(params_->maxRateIndex, 4);

  // Init sizes the voice budget from the record; bit 0x10 scales by the clock.
  engine_->Configure(65, 65, 0, 1, -1, 0, 0, 96000, 192000, 30);
  ASSERT_EQ(engine_->Init(48000, 2), S_OK);
  EXPECT_EQ(c->Size, 76u);
  // 65 voices at 400 MHz against a base of 200 give 65 * 400 / 200 = 130. Without the scaling flag
  // in the record the clock would not enter into it.
  EXPECT_EQ(object_->GetMaxTotalVoices(), 65u * 400 / 200);
  EXPECT_EQ(object_->GetMax3dVoices(), 65u * 400 / 200);
}

// The rows run in order on one engine, and that is what tests the refusals: the last accepted rate
// is 192000, so both refused rows must still read 192000 for the output and 48000 for the mix.
// 44100 mixes at its own rate, while 96000 and 192000 mix at 48000.
TEST_F(SoundEngineTest, OutputFormatRates) {
  struct Case {
    ULONG rate;
    HRESULT expect;
    ULONG output, mix;
  };
  const Case cases[] = {
      {44100, S_OK, 44100, 44100}, {48000, S_OK, 48000, 48000},  {96000, S_OK, 96000, 48000},
      {192000, S_OK, 192000, 48000}, {8000, E_INVALIDARG, 192000, 48000}, {22050, E_INVALIDARG, 192000, 48000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine_->SetOutputFormat(0x00020006, c.rate), c.expect) << c.rate;
    EXPECT_EQ(object_->GetOutputRate(), c.output) << c.rate;
    EXPECT_EQ(object_->GetMixRate(), c.mix) << c.rate;
  }
  // The word is kept whole, while the parameter block gets the low byte alone: 0x00020006 becomes
  // 6.
  EXPECT_EQ(object_->GetSpeakerTypeWord(), 0x00020006u);
  EXPECT_EQ(params_->speakerType, 6);
  // Init takes 8000 and runs the mix at 48000.
  ASSERT_EQ(engine_->Init(8000, 2), S_OK);
  EXPECT_EQ(object_->GetOutputRate(), 8000u);
  EXPECT_EQ(object_->GetMixRate(), 48000u);
  // Arguments are checked even on an engine that is already initialised. The three refusals are an
  // unsupported rate, an unsupported speaker type, and a word whose low byte is zero.
  EXPECT_EQ(engine_->Init(11025, 2), E_INVALIDARG);
  EXPECT_EQ(engine_->Init(48000, 8), E_INVALIDARG);
  EXPECT_EQ(engine_->Init(48000, 0x0100), E_INVALIDARG);
}

TEST_F(SoundEngineTest, SpeakerTypeChangesReachTheHostAfterInit) {
  // Before Init the type is merely stored, as there is no graph to rebuild and the host is not
  // consulted.
  EXPECT_EQ(engine_->SetSpeakerType(4), S_OK);
  EXPECT_TRUE(host_.changes.empty());  // the host hears of changes only once initialised
  ASSERT_EQ(engine_->Init(48000, 4), S_OK);
  // Switched on after Init, so the first build goes through and the refusal meets a running graph.
  host_.refuse51 = true;
  // A host that cannot take 5.1 gets quad, geometry byte kept.
  EXPECT_EQ(engine_->SetSpeakerType(0x00050006), S_OK);
  // The fallback replaces the low byte, 6 by 3, and leaves the 5 above it alone. The call still
  // returns S_OK, so a caller has to read the type back to learn what it got.
  EXPECT_EQ(object_->GetSpeakerTypeWord(), 0x00050003u);
  EXPECT_EQ(params_->speakerType, 3);
  // Init's build, the refused 5.1, the quad change and the quad build.
  EXPECT_EQ(host_.changes, (std::vector<ULONG>{4, 0x00050006u, 0x00050003u, 0x00050003u}));
  // A refused type must not leave the engine without a graph: the quad one is built, with four
  // output channels.
  EXPECT_TRUE(object_->IsGraphBuilt());
  EXPECT_EQ(object_->GetOutputProcessor()->GetOutputChannels(), 4u);
  // An unknown type leaves the previous one in place.
  EXPECT_EQ(engine_->SetSpeakerType(9), S_OK);
  // The return value gives no hint here either: type 9 is answered with S_OK while the stored word
  // stays at the earlier quad.
  EXPECT_EQ(object_->GetRequestedSpeakerType(), 0x00050003u);
  EXPECT_EQ(params_->speakerType, 3);
}

// Walks each external speaker index through the translation and through the polar conversion.
// Azimuth is measured from straight ahead (+z) towards the right (+x), elevation is positive
// upwards, and the gain is the square of reference distance over distance, held at 2.37. With the
// reference at 1, a distance of 2 gives (1/2)^2 = 0.25.
TEST_F(SoundEngineTest, SpeakerPositionsAndTheIndexTranslation) {
  ISpeakerPlacement* placement = Query<ISpeakerPlacement>(IID_ISpeakerPlacement);
  // 2^-23, the smallest distance the engine stores. It keeps the division for a speaker at the
  // head from dividing by zero; the huge quotient is then caught by the ceiling.
  const float eps = 1.1920929e-7f;
  struct Case {
    ULONG index;
    float x, y, z;
    // The element of the parameter arrays that the external index must reach. Only this element is
    // checked, so a wrong translation shows up as a stale value.
    ULONG internal;
    float azimuth, elevation, distance, gain;
  };
  const float rt2 = std::sqrt(2.0f);
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 0, eps, 2.37f},             // at the head: straight ahead
      {1, 1, 0, 0, 1, 90, 0, 1, 1},                   // right
      {2, 0, 0, 2, 4, 0, 0, 2, 0.25f},                // external 2 is the centre
      {3, 0, 1, 0, 7, 0, 90, 1, 1},                   // external 3 is the LFE
      {4, -1, 0, -1, 2, -135, 0, rt2, 0.5f},          // behind on the left keeps its place
      {5, 1, -1, -1, 3, 135, -35.26439f, std::sqrt(3.0f), 1 / 3.0f},  // behind, below
      {6, 0, 0, 0.5f, 5, 0, 0, 0.5f, 2.37f},          // (1/0.5)^2 = 4 is held at 2.37
      {7, 0, 0, 1, 6, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ASSERT_EQ(placement->SetSpeakerPosition(c.index, c.x, c.y, c.z), S_OK);
    EXPECT_NEAR(params_->speakerAzimuth[c.internal], c.azimuth, 1e-3);
    EXPECT_NEAR(params_->speakerElevation[c.internal], c.elevation, 1e-3);
    // The tolerance scales with the distance. A fixed 1e-6 would accept any value near zero for
    // the speaker at the head, whose distance is only about 1.2e-7.
    EXPECT_NEAR(params_->speakerDistance[c.internal], c.distance, 1e-6 * c.distance);
    EXPECT_NEAR(params_->speakerGain[c.internal], c.gain, 1e-6);
    // Decibels in 16.16 are 20 * log10(gain) * 65536, and 20 * 65536 is 1310720. The cast
    // truncates toward zero, and starting from the stored gain keeps its rounding out of the
    // comparison.
    LONG db = static_cast<LONG>(std::log10(params_->speakerGain[c.internal]) * 1310720.0f);
    EXPECT_EQ(params_->speakerGainDb[c.internal], db);
    LONG level = 0;
    ASSERT_EQ(placement->GetSpeakerLevel(c.index, &level), S_OK);
    EXPECT_EQ(level, db);
  }
  EXPECT_EQ(params_->speakerGainDb[0], 491190);  // 2.37 in 16.16 dB
  // Eight is the first index past the end, and both directions must refuse it before it is used on
  // the arrays.
  EXPECT_EQ(placement->SetSpeakerPosition(8, 1, 0, 0), E_INVALIDARG);
  LONG level = 0;
  EXPECT_EQ(placement->GetSpeakerLevel(8, &level), E_INVALIDARG);
  EXPECT_EQ(placement->GetSpeakerLevel(0, nullptr), E_INVALIDARG);
}

// Gains depend on the reference distance, so changing it has to update speakers that are not being
// moved, this test's unplaced ones included. Each decibel value must follow its gain.
TEST_F(SoundEngineTest, ReferenceDistanceRecomputesEveryGain) {
  ISpeakerPlacement* placement = Query<ISpeakerPlacement>(IID_ISpeakerPlacement);
  ASSERT_EQ(placement->SetSpeakerPosition(2, 0, 0, 4), S_OK);  // centre at 4
  ASSERT_EQ(placement->SetSpeakerPosition(0, 0, 0, 0), S_OK);  // front left at the head
  EXPECT_EQ(placement->SetReferenceDistance(0.0f), E_INVALIDARG);
  // The limit itself is refused, not just zero. Both refusals leave the reference at its initial
  // 1.0.
  EXPECT_EQ(placement->SetReferenceDistance(1.1920929e-7f), E_INVALIDARG);
  EXPECT_FLOAT_EQ(params_->referenceDistance, 1.0f);
  ASSERT_EQ(placement->SetReferenceDistance(2.0f), S_OK);
  EXPECT_FLOAT_EQ(params_->referenceDistance, 2.0f);
  // External index 2 is element 4. Under the old reference this gain was (1/4)^2 = 0.0625, so 0.25
  // shows it was worked out again.
  EXPECT_FLOAT_EQ(params_->speakerGain[4], 0.25f);  // (2/4)^2
  EXPECT_FLOAT_EQ(params_->speakerGain[0], 2.37f);  // at 2^-23: the ceiling
  EXPECT_FLOAT_EQ(params_->speakerGain[1], 2.37f);  // (2/1)^2 = 4, held
  EXPECT_EQ(params_->speakerGainDb[4], static_cast<LONG>(std::log10(0.25f) * 1310720.0f));
}

// The rule is that a positive mean over the ten bands is taken off each of them, and a mean of
// zero or less is left alone. One band at 10 dB has a mean of 1 dB, so that band becomes 9 dB and
// the others -1 dB. The requested gains are kept unchanged beside the normalised ones.
TEST_F(SoundEngineTest, EqualiserKeepsTheMeanAtOrBelowZero) {
  IChannelEqualizer* eq = Query<IChannelEqualizer>(IID_IChannelEqualizer);
  // One decibel in 16.16 fixed point.
  const LONG dB = 65536;
  struct Case {
    const char* name;
    LONG bands[10];
    LONG mean;  // what comes off every band
  };
  // The division truncates: 19 / 10 is 1, and -19 / 10 is -1, which is not positive and takes
  // nothing off. In the last row ten times INT32_MAX does not fit in 32 bits, so the sum has to be
  // held in a wider type.
  const Case cases[] = {
      {"positive mean", {10 * dB, 0, 0, 0, 0, 0, 0, 0, 0, 0}, dB},
      {"negative mean", {-10 * dB, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"truncated toward zero", {19, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
      {"small negative", {-19, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"extremes do not wrap", {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
                                INT32_MAX, INT32_MAX, INT32_MAX}, INT32_MAX},
  };
  for (const Case& c : cases) {
    // All ten bands are written before anything is checked, because each call normalises again
    // with whatever the other bands hold at that moment. It also removes what the previous row
    // left.
    for (ULONG b = 0; b < 10; ++b) ASSERT_EQ(eq->SetBandGain(5, b, c.bands[b]), S_OK);
    for (ULONG b = 0; b < 10; ++b) {
      EXPECT_EQ(params_->eqBandGain[5][b], c.bands[b]) << c.name;
      EXPECT_EQ(params_->eqBandGainNorm[5][b], c.bands[b] - c.mean) << c.name << " band " << b;
    }
  }
  // Bit per channel: after all those calls on channel 5, its bit alone is set.
  EXPECT_EQ(params_->eqDirty, 1 << 5);
  // All channels: the dirty bits of the channels the speaker type has.
  struct TypeCase {
    ULONG type;
    LONG dirty;
  };
  const TypeCase types[] = {{1, 0x03}, {2, 0x03}, {3, 0x0F}, {4, 0x03}, {5, 0x0F}, {6, 0x3F}, {7, 0xFF}, {19, 0x0F},
                            {20, 0x03}};
  for (const TypeCase& t : types) {
    ASSERT_EQ(engine_->SetSpeakerType(t.type), S_OK);
    // Cleared after the type change, so that any mark made by the change itself does not count
    // towards the equaliser call.
    params_->eqDirty = 0;
    ASSERT_EQ(eq->SetBandGainAllChannels(3, 2 * dB), S_OK);
    EXPECT_EQ(params_->eqDirty, t.dirty) << t.type;
  }
  // The last type tried marks two channels, yet the gain is stored in all eight. The marks say
  // which channels need new filters now; the stored values are ready for a wider speaker type
  // later.
  for (ULONG ch = 0; ch < 8; ++ch) EXPECT_EQ(params_->eqBandGain[ch][3], 2 * dB);
  // Out-of-range indexes are refused and change nothing.
  params_->eqDirty = 0;
  EXPECT_EQ(eq->SetBandGain(8, 0, dB), E_INVALIDARG);
  EXPECT_EQ(eq->SetBandGain(0, 10, dB), E_INVALIDARG);
  EXPECT_EQ(eq->SetBandGainAllChannels(10, dB), E_INVALIDARG);
  // The range checks come before both the store and the mark.
  EXPECT_EQ(params_->eqDirty, 0);
  ASSERT_EQ(eq->EnableEqualizer(1), S_OK);
  EXPECT_EQ(params_->eqEnable, 1);
}

// The call succeeds in either state and differs in content alone: without the identification the
// whole buffer is filled with 0x42. A caller therefore cannot tell from the status whether the
// fields are real.
TEST_F(SoundEngineTest, VersionInfoOnlyAfterIdentification) {
  UCHAR info[84];
  // The word sits in the fourth ULONG, at bytes 12 to 15, so a record must be at least 16 bytes
  // long.
  ULONG record[4] = {0, 0, 0, kIdentificationValue};
  ASSERT_EQ(object_->GetVersionInfo(info, sizeof(info)), S_OK);
  for (UCHAR b : info) ASSERT_EQ(b, 0x42);

  ASSERT_EQ(object_->SetIdentification(record, sizeof(record)), S_OK);
  ASSERT_EQ(object_->GetVersionInfo(info, sizeof(info)), S_OK);
  ULONG words[5];
  // Copied out instead of read through a cast pointer, because the byte buffer has no alignment
  // guarantee for a ULONG.
  std::memcpy(words, info, sizeof(words));
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], 10u);
  EXPECT_EQ(words[2], 2216u);
  EXPECT_EQ(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
  for (int i = 20; i < 52; ++i) EXPECT_EQ(info[i], 0);
  // The layout is five words up to byte 20, zeros up to 52, then the text. The string has 12
  // characters, so zeros from byte 64 to the end include its terminator.
  EXPECT_STREQ(reinterpret_cast<char*>(info + 52), "4.12.01.2216");
  for (int i = 52 + 12; i < 84; ++i) EXPECT_EQ(info[i], 0);

  // A record too short to hold the word keeps the state; a wrong word clears it.
  EXPECT_EQ(object_->SetIdentification(record, 12), E_INVALIDARG);
  // A record of 12 bytes ends just before the word. It is refused as malformed and, unlike a wrong
  // word, does not undo an earlier identification.
  EXPECT_EQ(object_->GetIdentificationState(), kIdentifiedMarker);
  // One byte less than the 84 the structure takes.
  EXPECT_EQ(object_->GetVersionInfo(info, 83), E_INVALIDARG);
  ASSERT_EQ(engine_->Init(48000, 2), S_OK);  // Init forgets the identification
  ASSERT_EQ(object_->GetVersionInfo(info, sizeof(info)), S_OK);
  EXPECT_EQ(info[0], 0x42);
  ASSERT_EQ(object_->SetIdentification(record, sizeof(record)), S_OK);
  record[3] = 0;
  // A wrong word is not an error for the caller: the status is S_OK and only the state read below
  // shows that the identification is gone.
  ASSERT_EQ(object_->SetIdentification(record, sizeof(record)), S_OK);
  EXPECT_EQ(object_->GetIdentificationState(), 0u);
}

// Follows one engine through Init and Shutdown and checks which operations each stage allows, then
// the calls that must cope with having no output processor and no buffer factory.
TEST_F(SoundEngineTest, OperationsThatDependOnTheLifeCycle) {
  // Before Init: the channel count and the dither switch can change.
  EXPECT_EQ(engine_->SetMaxChannels(6), S_OK);
  EXPECT_EQ(object_->GetMaxChannels(), 6u);
  // Only the counts the graph builds with.
  for (ULONG refused : {0u, 1u, 2u, 4u, 5u, 7u, 9u}) EXPECT_EQ(engine_->SetMaxChannels(refused), E_INVALIDARG) << refused;
  EXPECT_EQ(engine_->SetDither(1), S_OK);
  EXPECT_EQ(params_->dither, 1);
  ASSERT_EQ(engine_->Init(44100, 2), S_OK);
  // The two refusals after Init have different codes, E_NOTIMPL for the channel count and E_FAIL
  // for dither, and in both cases the old value stays.
  EXPECT_EQ(engine_->SetMaxChannels(8), E_NOTIMPL);
  EXPECT_EQ(object_->GetMaxChannels(), 6u);
  EXPECT_EQ(engine_->SetDither(0), E_FAIL);
  EXPECT_EQ(params_->dither, 1);
  // Shutdown opens the settings again; the values are put back to 8 channels and no dither for the
  // rest of the test.
  ASSERT_EQ(engine_->Shutdown(), S_OK);
  EXPECT_EQ(engine_->SetMaxChannels(8), S_OK);
  EXPECT_EQ(engine_->SetDither(0), S_OK);

  // Meters: refused while off; without an output processor they read -96 dB.
  LONG meters[10];
  EXPECT_EQ(engine_->GetEqMeters(meters), E_FAIL);
  ASSERT_EQ(engine_->EnableEqMeters(1), S_OK);
  // Zero would read as 0 dB, so finding the floor in every meter proves the stored value is not
  // passed on when no processor is there to measure.
  params_->eqMeter[0] = 0;
  ASSERT_EQ(engine_->GetEqMeters(meters), S_OK);
  // -96 in 16.16 is -96 * 65536, whose bits are 0xFFA00000.
  for (LONG m : meters) EXPECT_EQ(static_cast<ULONG>(m), 0xFFA00000u);
  EXPECT_EQ(engine_->GetEqMeters(nullptr), E_INVALIDARG);

  // Filled with ones first, so zeros afterwards show that the call wrote all six entries and did
  // not just return success.
  SHORT peaks[6] = {1, 1, 1, 1, 1, 1};
  ASSERT_EQ(engine_->GetOutputPeakLevels(peaks, 6), S_OK);
  for (SHORT p : peaks) EXPECT_EQ(p, 0);

  // Without a format there is nothing to create; without a sound buffer
  // class registered no voice can be made.
  IVoiceControl* voice = reinterpret_cast<IVoiceControl*>(1);
  // The format is checked before the factory is looked up, hence E_INVALIDARG here and E_NOTIMPL
  // below. In both cases the output pointer, preset to 1, must come back null.
  EXPECT_EQ(engine_->CreateVoice(&voice, nullptr, nullptr, 0, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(voice, nullptr);
  // Consistent PCM: 2 channels of 16 bits make a block of 4 bytes, and 48000 * 4 is 192000 bytes a
  // second. The refusal below thus cannot be due to the format.
  const WAVEFORMATEX pcm = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  voice = reinterpret_cast<IVoiceControl*>(1);
  // Every factory slot is null, so the engine finds no class to make a buffer with.
  const EngineFactorySlots none{};
  auto factories = g_EngineFactorySeam.Install(&none);
  EXPECT_EQ(engine_->CreateVoice(&voice, nullptr, &pcm, 0, 0, nullptr), E_NOTIMPL);
  EXPECT_EQ(voice, nullptr);
  // The table is global, so the built-in factories are put back here, and the next line confirms
  // that they are in effect.
  factories.Restore();
  EXPECT_EQ(GetEngineFactories()->NewSoundBuffer, GetBuiltInEngineFactories()->NewSoundBuffer);
}

TEST_F(SoundEngineTest, CoefficientFileNamesThatFitAreKept) {
  // Expects the default name, which works only if earlier tests left it alone. That is why the
  // last call of this test sets it again: the name belongs to the process, not to the engine.
  EXPECT_STREQ(GetCoefficientFileName(), "ZynFltr.dll");
  EXPECT_EQ(SetCoefficientFileName("Fltr540.dll"), S_OK);
  EXPECT_STREQ(GetCoefficientFileName(), "Fltr540.dll");
  EXPECT_EQ(SetCoefficientFileName("abcdefghijklmno.dll"), S_OK);  // 19 characters
  EXPECT_STREQ(GetCoefficientFileName(), "abcdefghijklmno.dll");
  // The limit is 19 characters, which with the terminator makes 20 bytes. A longer name is refused
  // whole and never cut, and the earlier one stays.
  EXPECT_EQ(SetCoefficientFileName("abcdefghijklmnop.dll"), E_INVALIDARG);  // 20
  EXPECT_EQ(SetCoefficientFileName(nullptr), E_INVALIDARG);
  EXPECT_STREQ(GetCoefficientFileName(), "abcdefghijklmno.dll");
  EXPECT_EQ(SetCoefficientFileName("ZynFltr.dll"), S_OK);
}

TEST_F(SoundEngineTest, HostStreamKindsAndStatuses) {
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 22};
  INodeControl* out = nullptr;
  // Kind 2 is turned down by the engine itself; the open count of zero shows that the host was not
  // asked.
  EXPECT_EQ(object_->OpenHostStream(2, &out, nullptr, &format, 0), E_NOTIMPL);
  EXPECT_EQ(host_.opens, 0);
  EXPECT_EQ(object_->OpenHostStream(1, &out, nullptr, &format, 0), S_OK);
  EXPECT_EQ(object_->OpenHostStream(129, &out, nullptr, &format, 0), S_OK);
  EXPECT_EQ(host_.lastKind, 129u);
  EXPECT_EQ(host_.lastFormat.nSamplesPerSec, 48000u);
  // From here the host refuses, and its NTSTATUS has to be turned into an HRESULT. Lack of
  // resources becomes DSERR_ALLOCATED, and the general failure becomes E_FAIL.
  host_.openStatus = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(object_->OpenHostStream(1, &out, nullptr, &format, 0), DSERR_ALLOCATED);
  host_.openStatus = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(object_->OpenHostStream(1, &out, nullptr, &format, 0), E_FAIL);
}

TEST_F(SoundEngineTest, EngineDoesNotSeeItsOwnDual2DChange) {
  // Take the fresh state everywhere first.
  for (LONG bit : {kConsumerEngine, kConsumerStereoUpmix, kConsumerExpansionUpmix, kConsumerOutputProcessor}) {
    Dual2DParams g;
    // Reading the group as a given consumer takes that consumer's change mark, so after this loop
    // none of the four has a change pending.
    params_->GetDual2DParams(&g, bit);
  }
  // The engine makes this change itself, so it marks the other three consumers and leaves its own
  // bit clear. Otherwise it would later pick up its own change as if it were news.
  ASSERT_EQ(engine_->SetDual2D(0), S_OK);
  EXPECT_EQ(params_->dual2DEnable, 0);
  EXPECT_EQ(params_->dual2DFrontShare, 7);
  EXPECT_FALSE(params_->IsDual2DDirty(kConsumerEngine));
  for (LONG bit : {kConsumerStereoUpmix, kConsumerExpansionUpmix, kConsumerOutputProcessor}) {
    // The check comes before this consumer's read and after those of the ones before it, so it
    // also proves that one consumer's read leaves the marks of the others standing.
    EXPECT_TRUE(params_->IsDual2DDirty(bit)) << bit;
    Dual2DParams g;
    params_->GetDual2DParams(&g, bit);
    EXPECT_FALSE(params_->IsDual2DDirty(bit)) << bit;
  }
  // A change from outside reaches the engine too.
  const LONG group[3] = {1, 10, 4};
  // The same group written through the general setter: the caller is not a consumer, so the engine
  // is marked too. The second entry, 10, becomes the front share.
  ASSERT_EQ(engine_->SetDual2DParams(group), S_OK);
  EXPECT_TRUE(params_->IsDual2DDirty(kConsumerEngine));
  EXPECT_EQ(params_->dual2DFrontShare, 10);
  EXPECT_EQ(engine_->SetDual2DParams(nullptr), E_INVALIDARG);
}

// Every setter against its field and change mark, from a block whose marks
// have been taken.
TEST_F(SoundEngineTest, SettersStoreAndMarkTheirGroups) {
  IKaraokeControl* karaoke = Query<IKaraokeControl>(IID_IKaraokeControl);
  IBassManagement* bass = Query<IBassManagement>(IID_IBassManagement);
  ILevellerControl* leveller = Query<ILevellerControl>(IID_ILevellerControl);
  IReverbControl* reverb = Query<IReverbControl>(IID_IReverbControl);
  IRoomVirtualizerControl* room = Query<IRoomVirtualizerControl>(IID_IRoomVirtualizerControl);
  ISpeakerPlacement* placement = Query<ISpeakerPlacement>(IID_ISpeakerPlacement);
  ISubbandUpmixControl* upmix = Query<ISubbandUpmixControl>(IID_ISubbandUpmixControl);
  IMatrixDecoderControl* matrix = Query<IMatrixDecoderControl>(IID_IMatrixDecoderControl);
  // The lambdas below capture by reference and run later in the loop, so the interface pointers
  // and this alias have to live as long as the table.
  CEngineParams& p = *params_;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    std::function<bool()> stored;
    // The mark of the group the field belongs to. Several setters share one, such as the output
    // level, which marks the channel volumes.
    LONG* mark;
    LONG expectMark;
  };
  // Three styles of mark appear. Karaoke and bass use one bit per setting, some groups are marked
  // as a whole with -1, and the reverb and room use a plain 1. Some values change on the way in:
  // speaker index 2 is stored in element 4, a negative room environment becomes -1, and 0x3E800000
  // is read as the float 0.25.
  const Case cases[] = {
      {"karaoke", [&] { return karaoke->EnableKaraoke(0); }, [&] { return p.karaoke == 0; }, &p.karaokeDirty, 0x01},
      {"key shift", [&] { return karaoke->EnableKeyShift(1); }, [&] { return p.keyShift == 1; }, &p.karaokeDirty, 0x02},
      {"key level", [&] { return karaoke->SetKeyShiftLevel(-5); }, [&] { return p.keyShiftSemitones == -5; },
       &p.karaokeDirty, 0x04},
      {"vocal cancel", [&] { return karaoke->EnableVocalCancel(1); }, [&] { return p.vocalCancel == 1; },
       &p.karaokeDirty, 0x08},
      {"vocal level", [&] { return karaoke->SetVocalCancelLevel(60); }, [&] { return p.vocalCancelLevel == 60; },
       &p.karaokeDirty, 0x10},
      {"bass mode", [&] { return bass->SetBassManagement(1, 2); }, [&] { return p.bassMode == 1 && p.bassEnhancement == 2; },
       &p.bassDirty, 0x01},
      {"corner", [&] { return engine_->SetBassCornerFrequency(80); }, [&] { return p.cornerFrequency == 80; },
       &p.bassDirty, 0x02},
      {"size", [&] { return bass->SetSpeakerSize(7, 1); }, [&] { return p.speakerSize[7] == 1; }, &p.bassDirty, 0x04},
      {"values", [&] { return bass->SetSpeakerValues(2, 0.5f, 0.25f); },
       [&] { return p.speakerValueA[4] == 0.5f && p.speakerValueB[4] == 0.25f; }, &p.bassDirty, 0x08},
      {"compensation", [&] { return bass->SetSpeakerCompensation(1); }, [&] { return p.speakerCompensation == 1; },
       &p.bassDirty, 0x10},
      {"delays", [&] { return bass->SetSpeakerDelays(1, 2, 3); },
       [&] { return p.centreDelayMs == 1 && p.sidePairDelayMs == 2 && p.backPairDelayMs == 3; }, &p.bassDirty, 0x20},
      {"speaker gains", [&] { const LONG g[8] = {-1, -2, -3, -4, -5, -6, -7, -8}; return engine_->SetSpeakerGains(g); },
       [&] { return p.channelVolume[7] == -8; }, &p.channelVolumeDirty, -1},
      {"output level", [&] { return leveller->SetOutputLevel(-3 * 65536); }, [&] { return p.levellerTarget == -196608; },
       &p.channelVolumeDirty, -1},
      {"placement mode", [&] { return placement->EnableSpeakerPlacement(1); }, [&] { return p.placementMode == 1; },
       &p.placementDirty, -1},
      {"reverb level", [&] { return reverb->SetReverbLevel(-65536, -131072); },
       [&] { return p.reverbLevel == -65536 && p.reverbLevel2 == -131072; }, &p.reverbChanged, 1},
      {"room switch", [&] { return room->EnableRoomVirtualizer(1); }, [&] { return p.roomVirtualizer == 1; },
       &p.roomChanged, 1},
      {"room environment", [&] { return room->SetRoomVirtualizerEnvironment(12); },
       [&] { return p.roomEnvironment == 12; }, &p.roomChanged, 1},
      {"no room environment", [&] { return room->SetRoomVirtualizerEnvironment(-5); },
       [&] { return p.roomEnvironment == -1; }, &p.roomChanged, 1},
      {"subband", [&] { const LONG r[4] = {1, 3, 0x3E800000, 12}; return upmix->SetUpmixParams(r); },
       [&] { return p.subbandEnable == 1 && p.subbandType == 3 && p.subbandLevel == 0.25f && p.subbandPreset == 12; },
       &p.subbandUpmixDirty, -1},
      {"matrix", [&] { LONG r[5] = {1, 3, 4, 5, 1}; return matrix->SetMatrixDecoder(r); },
       [&] { return p.matrixEnable == 1 && p.matrixMode == 3 && p.matrixPanorama == 1; }, &p.matrixDecoderDirty, -1},
  };
  // The mark is cleared before each call and compared for equality after it, so a setter that also
  // raised a neighbour's bit in the same group would fail.
  for (const Case& c : cases) {
    *c.mark = 0;
    ASSERT_EQ(c.call(), S_OK) << c.name;
    EXPECT_TRUE(c.stored()) << c.name;
    EXPECT_EQ(*c.mark, c.expectMark) << c.name;
  }
  LONG got[5];
  // Cleared so that the check after the read shows that reading back does not mark the group as
  // changed.
  p.matrixDecoderDirty = 0;
  ASSERT_EQ(matrix->GetMatrixDecoder(got), S_OK);
  EXPECT_EQ(got[1], 3);
  EXPECT_EQ(got[2], 4);  // stored without the caller's mark
  EXPECT_EQ(p.matrixDecoderDirty, 0);
  EXPECT_EQ(matrix->SetMatrixDecoder(nullptr), E_INVALIDARG);
  EXPECT_EQ(upmix->SetUpmixParams(nullptr), E_INVALIDARG);
  // Speaker indexes run from 0 to 7, and 8 has to be caught before it reaches the arrays.
  EXPECT_EQ(bass->SetSpeakerSize(8, 1), E_INVALIDARG);
  EXPECT_EQ(bass->SetSpeakerValues(8, 1, 1), E_INVALIDARG);
}

TEST_F(SoundEngineTest, SwitchesWithoutAGraphOnlyStore) {
  IHeadphoneVirtualizer* hp = Query<IHeadphoneVirtualizer>(IID_IHeadphoneVirtualizer);
  IStereoVirtualizer* st = Query<IStereoVirtualizer>(IID_IStereoVirtualizer);
  // A two-channel type, set before Init, so no graph exists in this test and the setters have
  // nothing to forward to.
  ASSERT_EQ(engine_->SetSpeakerType(1), S_OK);
  // With no graph the virtualiser switches are kept for the output
  // processor's Init, which turns the convolver on from them; without the
  // coefficient table (this machine has no file) the convolver cannot be
  // made, and the switches are refused as the processor refuses them.
  ASSERT_EQ(object_->GetCoefficientTable(), nullptr);
  EXPECT_EQ(hp->EnableHeadphoneVirtualizer(1), E_OUTOFMEMORY);
  // The refused switch must not stay on in the block, or the output processor's Init would later
  // try to start a convolver that cannot be made. Switching off needs no convolver and so
  // succeeds.
  EXPECT_EQ(params_->headphoneVirtualizer, 0);
  EXPECT_EQ(hp->EnableHeadphoneVirtualizer(0), S_OK);
  EXPECT_EQ(hp->SetHeadphoneVirtualizerLevel(3), S_OK);
  EXPECT_EQ(params_->headphoneLevel, 3);
  EXPECT_EQ(st->EnableStereoVirtualizer(1), E_OUTOFMEMORY);
  EXPECT_EQ(params_->stereoVirtualizer, 0);
  EXPECT_EQ(st->SetStereoVirtualizerLevel(2), S_OK);
  EXPECT_EQ(params_->stereoLevel, 2);
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    // Points straight at the parameter field; no change mark is checked for these settings.
    const LONG* field;
    LONG expect;
  };
  const Case cases[] = {
      {"mute subwoofer", [&] { return engine_->SetMuteSubwoofer(1); }, &params_->lfeMute, 1},
      {"bass bypass", [&] { return engine_->SetBassManagerBypass(1); }, &params_->bassBypass, 1},
      {"downmix boost", [&] { return engine_->SetDownmixBoost(1); }, &params_->downmixBoost, 1},
      {"matrix downmix", [&] { return engine_->SetMatrixDownmix(1); }, &params_->matrixDownmix, 1},
      {"downmix mode", [&] { return engine_->SetDownmixMode(9); }, &params_->downmixFlags, 9},
      {"high-rate bus", [&] { return engine_->EnableHighRateBus(1); }, &params_->highRateBus, 1},
      {"sample format", [&] { return engine_->SetOutputSampleFormat(3); }, &params_->sampleFormat, 3},
      {"leveller", [&] { return Query<ILevellerControl>(IID_ILevellerControl)->EnableLeveller(1); },
       &params_->levellerEnable, 1},
      {"upmix option", [&] { return Query<ISubbandUpmixControl>(IID_ISubbandUpmixControl)->SetUpmixOption(5); },
       &params_->subbandUpmixOption, 5},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.call(), S_OK) << c.name;
    EXPECT_EQ(*c.field, c.expect) << c.name;
  }
  EXPECT_EQ(engine_->SetOutputSampleFormat(6), E_INVALIDARG);
  EXPECT_EQ(engine_->SetOutputSampleFormat(-1), E_INVALIDARG);
  // Both ends of the range were refused, and the format set by the table above is still there.
  EXPECT_EQ(params_->sampleFormat, 3);
  EXPECT_EQ(engine_->SetOutputOption(0), S_OK);
  EXPECT_EQ(object_->GetOutputOption(), 0);
  IEngineOptions* options = Query<IEngineOptions>(IID_IEngineOptions);
  options->SetEngineOption1(4);
  // The numbers in the method names count from one and the array from zero: option 1 is element 0
  // and option 3 is element 2.
  options->SetEngineOption3(6);
  EXPECT_EQ(object_->GetEngineOptions()[0], 4);
  EXPECT_EQ(object_->GetEngineOptions()[2], 6);
  Query<IVoiceOption>(IID_IVoiceOption)->SetVoiceOption(1);
  EXPECT_EQ(object_->GetVoiceOption(), 1u);
}

TEST_F(SoundEngineTest, ChannelMapTakesTheChannelCountOfPlanes) {
  ASSERT_EQ(engine_->SetMaxChannels(6), S_OK);
  const LONG map[8] = {1, 0, 5, 4, 3, 2, 9, 9};  // beyond six entries: not read
  ASSERT_EQ(engine_->SetChannelMap(map), S_OK);
  // With six channels the two 9s are neither read nor refused, and the tail is filled with the
  // identity, 6 and 7. The map thus stays valid over all eight entries.
  const LONG expect[8] = {1, 0, 5, 4, 3, 2, 6, 7};
  EXPECT_EQ(std::memcmp(object_->GetChannelMap(), expect, sizeof(expect)), 0);
  // The 8 stands at entry 4, inside the part that is read. The whole map is refused, and the
  // comparison at the end shows that the entries before it were not stored either.
  const LONG bad[8] = {0, 1, 2, 3, 8, 5, 6, 7};
  EXPECT_EQ(engine_->SetChannelMap(bad), E_INVALIDARG);
  EXPECT_EQ(engine_->SetChannelMap(nullptr), E_INVALIDARG);
  EXPECT_EQ(std::memcmp(object_->GetChannelMap(), expect, sizeof(expect)), 0);
}

TEST_F(SoundEngineTest, ListenerPropertiesWithAndWithoutARecord) {
  IReverbControl* reverb = Query<IReverbControl>(IID_IReverbControl);
  I3DL2_LISTENERPROPERTIES r = {{-1000, -100, 0.5f, 2.0f, 0.7f, -2000, 0.01f, -500, 0.03f}, 80.0f, 90.0f, 4000.0f};
  // Before Init there is no graph to apply to (E_NOTIMPL); the record is kept.
  ASSERT_EQ(reverb->SetListenerProperties(&r, 3), E_NOTIMPL);
  // E_NOTIMPL does not mean the call was ignored. The second argument, 3, has locked the reverb
  // and recorded that the caller supplied the properties.
  EXPECT_TRUE(object_->IsReverbLocked());
  EXPECT_TRUE(object_->IsReverbRecordGiven());
  EXPECT_FALSE(object_->AreReverbDefaultsInUse());
  EXPECT_EQ(std::memcmp(object_->GetReverbRecord(), &r, sizeof(r)), 0);
  // With 0 the record passed in is not used: the lock is lifted and the defaults return, as the
  // values below show. Again this happens although the call reports E_NOTIMPL.
  ASSERT_EQ(reverb->SetListenerProperties(&r, 0), E_NOTIMPL);
  EXPECT_FALSE(object_->IsReverbLocked());
  EXPECT_TRUE(object_->AreReverbDefaultsInUse());
  const I3DL2_LISTENERPROPERTIES* d = object_->GetReverbRecord();
  EXPECT_EQ(d->lRoom, -10000);
  EXPECT_FLOAT_EQ(d->flDecayTime, 1.0f);
  EXPECT_FLOAT_EQ(d->flHFReference, 5000.0f);
  // A second argument of 2 needs a record, so null is refused.
  EXPECT_EQ(reverb->SetListenerProperties(nullptr, 2), E_INVALIDARG);
}

// Non-finite values reach the engine from applications' property requests;
// every float-taking operation refuses them and the block stays as it was.
TEST_F(SoundEngineTest, NonFiniteFloatsAreRefusedAndChangeNothing) {
  ISpeakerPlacement* placement = Query<ISpeakerPlacement>(IID_ISpeakerPlacement);
  IBassManagement* bass = Query<IBassManagement>(IID_IBassManagement);
  ISubbandUpmixControl* upmix = Query<ISubbandUpmixControl>(IID_ISubbandUpmixControl);
  IReverbControl* reverb = Query<IReverbControl>(IID_IReverbControl);
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  for (float v : values) {
    LONG bits;
    // The upmix record carries its level as an integer word, so the value goes in by its bits; a
    // numeric conversion of a NaN or infinity to LONG would be undefined.
    std::memcpy(&bits, &v, sizeof(bits));
    // The value goes into the decay time, and all the other fields are ordinary, so a refusal can
    // only be due to that one.
    I3DL2_LISTENERPROPERTIES r = {{-1000, -100, 0.5f, v, 0.7f, -2000, 0.01f, -500, 0.03f}, 80.0f, 90.0f, 4000.0f};
    const LONG upmixRecord[4] = {1, 1, bits, 3};
    // One bad float per call and per axis or parameter, so each check is reached by itself and is
    // not hidden behind another. The index printed on failure is the position in this list.
    const std::function<HRESULT()> calls[] = {
        [&] { return engine_->SetDistanceFactor(v); },
        [&] { return placement->SetSpeakerPosition(1, v, 0, 1); },
        [&] { return placement->SetSpeakerPosition(1, 0, v, 1); },
        [&] { return placement->SetSpeakerPosition(1, 0, 0, v); },
        [&] { return placement->SetReferenceDistance(v); },
        [&] { return bass->SetSpeakerValues(0, v, 0); },
        [&] { return bass->SetSpeakerValues(0, 0, v); },
        [&] { return upmix->SetUpmixParams(upmixRecord); },
        [&] { return reverb->SetListenerProperties(&r, 3); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
      std::vector<UCHAR> before(sizeof(CEngineParams));
      // The block is compared byte by byte, which covers the change marks as well as the values. A
      // float comparison would not do, as a NaN is unequal even to itself.
      std::memcpy(before.data(), params_, sizeof(CEngineParams));
      // A copy of the record, since the getter returns a pointer to the engine's own storage,
      // which would follow any change.
      I3DL2_LISTENERPROPERTIES reverbBefore = *object_->GetReverbRecord();
      BOOLEAN lockedBefore = object_->IsReverbLocked();
      // For the reverb this also fixes the order: a finite record returns E_NOTIMPL before Init,
      // so E_INVALIDARG shows that the values are checked first, before anything is stored.
      EXPECT_EQ(calls[i](), E_INVALIDARG) << "call " << i << " value " << v;
      EXPECT_EQ(std::memcmp(before.data(), params_, sizeof(CEngineParams)), 0) << "call " << i << " value " << v;
      EXPECT_EQ(std::memcmp(&reverbBefore, object_->GetReverbRecord(), sizeof(reverbBefore)), 0);
      EXPECT_EQ(object_->IsReverbLocked(), lockedBefore);
    }
  }
}

}  // namespace
