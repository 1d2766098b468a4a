// The speaker gain and speaker manager effects: how gains combine with the
// master, the records' sizes, the select-then-get of the speaker manager,
// what reaches the engine's bass management and what the Settings keep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "engineapi.h"
#include "queryinterface.h"
#include "settings.h"
#include "speakergaineffect.h"
#include "speakermanagereffect.h"

namespace {

using kttest::DriverMachine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The gain, speaker manager and upmix effects run here against fake engines that record what they
// are told. An effect finds its engine in LoadSettings, through a miniport whose GetSoundEngine
// hands out the fake, and later sets go from the effect to the fake and to the Settings key. The
// tests compare both ends. Reference counts in the fakes start at 1, so a test can see that an
// effect gave back what it took, and a `fail` field makes the engine refuse, to show that a
// refused value is not saved. Gains are fixed point, 65536 to the decibel.
constexpr LONG kDb = 65536;
// The lowest LONG means silence instead of a level, so a sum of gains must never reach it or wrap
// past it by accident.
constexpr LONG kMute = static_cast<LONG>(0x80000000u);

// The engine's bass management, recording what it is told.
class RecordingBass : public IBassManagement {
 public:
  // The comma expression clears the caller's pointer before it refuses. The end of the speaker
  // manager test uses this object as an engine that has no bass management.
  HRESULT QueryInterface(REFIID, PVOID* out) override { return *out = nullptr, E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  // Only counts, never deletes: the object lives on the test's stack.
  ULONG Release() override { return --refs; }
  // The second argument is left out of the log.
  HRESULT SetBassManagement(LONG mode, LONG) override { return Log("mode", mode); }
  HRESULT SetBassCornerFrequency(LONG hz) override { return Log("corner", hz); }
  // The index is the engine's own speaker order, not the item number of the effect's record: the
  // centre is item 2 but logs as size4.
  HRESULT SetSpeakerSize(ULONG index, LONG large) override { return Log("size" + std::to_string(index), large); }
  HRESULT SetSpeakerCompensation(LONG on) override { return Log("compensation", on); }
  HRESULT SetSpeakerValues(ULONG, float, float) override { return Log("values", 0); }
  // The three delays are part of the name and the value is a fixed 0, so a call reads "delays 5 15
  // 15=0".
  HRESULT SetSpeakerDelays(LONG centre, LONG side, LONG back) override {
    return Log("delays " + std::to_string(centre) + " " + std::to_string(side) + " " + std::to_string(back), 0);
  }
  // Logs before it answers, so a call that is made to fail still appears in the list.
  HRESULT Log(std::string what, LONG value) {
    calls.push_back(what + "=" + std::to_string(value));
    return fail;
  }
  std::vector<std::string> calls;
  // The result of each setter here, S_OK until a test changes it.
  HRESULT fail = S_OK;
  ULONG refs = 1;
};

// The engine's subband upmixer control, keeping the last record.
class RecordingUpmix : public ISubbandUpmixControl {
 public:
  HRESULT QueryInterface(REFIID, PVOID* out) override { return *out = nullptr, E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT SetUpmixParams(const LONG record[4]) override {
    if (!record) return E_INVALIDARG;
    // The record is kept even when `fail` makes the call an error, so `last` shows what was
    // offered, not what was accepted.
    std::memcpy(last, record, sizeof last);
    ++sets;
    return fail;
  }
  HRESULT SetUpmixOption(LONG) override { return E_NOTIMPL; }
  LONG last[4] = {};
  int sets = 0;
  HRESULT fail = S_OK;
  ULONG refs = 1;
};

// An engine that answers only the query for its bass management.
class BassOnlyEngine : public IUnknown {
 public:
  // Either recorder may be null when a test has no use for it.
  explicit BassOnlyEngine(RecordingBass* bass, RecordingUpmix* upmix = nullptr) : bass_(bass), upmix_(upmix) {}
  HRESULT QueryInterface(REFIID iid, PVOID* out) override {
    // Two interfaces are on offer, bass management and the upmixer control; other queries get
    // E_NOINTERFACE.
    return kttest::AnswerQuery(iid, out, {{IID_IBassManagement, bass_}, {IID_ISubbandUpmixControl, upmix_}},
                               E_NOINTERFACE);
  }
  // The engine's own references are not tracked. The tests look at the counts of the recorders
  // behind it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

 private:
  RecordingBass* bass_;
  RecordingUpmix* upmix_;
};

// A miniport that exists for GetSoundEngine, the way an effect reaches its engine in LoadSettings.
// A null engine makes that call fail, which is how a test gets a device without one.
class EngineMiniport : public IMiniportPrivate {
 public:
  explicit EngineMiniport(IUnknown* engine) : engine_(engine) {}
  STDMETHODIMP QueryInterface(REFIID, PVOID* object) override { return *object = nullptr, STATUS_INVALID_PARAMETER; }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetConnectionPins(LONG*, LONG*, LONG*, LONG*, LONG*, LONG*) override { return STATUS_UNSUCCESSFUL; }
  STDMETHODIMP RegisterControl(LONG, IAudioEffect*, BOOL) override { return STATUS_UNSUCCESSFUL; }
  // The pointer is retyped, not converted, so engine_ need not be a whole ISoundEngine: unless the
  // test passed one, a caller may use no more than the IUnknown methods. No reference is added
  // here, so a raised count is the effect's own doing.
  STDMETHODIMP GetSoundEngine(ISoundEngine** engine) override {
    *engine = reinterpret_cast<ISoundEngine*>(engine_);  // only its IUnknown part is used
    return engine_ ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
  STDMETHODIMP NewStream(IMiniportWaveCyclicStream**, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, KSDATAFORMAT*,
                         IDmaChannel**, IServiceGroup**, PVOID*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP CheckFormat(BOOLEAN, KSDATAFORMAT*, WAVEFORMATEX**) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP WaitIdle() override { return STATUS_SUCCESS; }

 private:
  IUnknown* engine_;
};

// An engine that keeps only the speaker gains it is given.
class GainOnlyEngine : public ISoundEngine {
 public:
  HRESULT QueryInterface(REFIID, PVOID* out) override { return *out = nullptr, E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Copies all eight gains at once, in the engine's order.
  HRESULT SetSpeakerGains(const LONG g[8]) override { return std::memcpy(gains, g, sizeof gains), S_OK; }
  // From here on the engine refuses everything, so an effect that came to depend on another call
  // would see an error.
  HRESULT Init(ULONG, ULONG) override { return E_NOTIMPL; }
  HRESULT Shutdown() override { return E_NOTIMPL; }
  HRESULT Configure(ULONG, ULONG, ULONG, ULONG, LONG, ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
  HRESULT CreateVoice(IVoiceControl**, IAudioSource*, const WAVEFORMATEX*, ULONG, ULONG, PUNKNOWN) override {
    return E_NOTIMPL;
  }
  HRESULT Service() override { return E_NOTIMPL; }
  HRESULT SetSpeakerType(ULONG) override { return E_NOTIMPL; }
  HRESULT SetOutputFormat(ULONG, ULONG) override { return E_NOTIMPL; }
  HRESULT SetChannelMap(const LONG*) override { return E_NOTIMPL; }
  HRESULT ReservedSoundEngine12(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
  HRESULT SetBassManagement(LONG, LONG) override { return E_NOTIMPL; }
  HRESULT SetBassCornerFrequency(LONG) override { return E_NOTIMPL; }
  HRESULT ReservedSoundEngine15(ULONG) override { return E_NOTIMPL; }
  HRESULT CreateDirectSource(IVoiceControl**, IAudioSource*, const WAVEFORMATEX*, ULONG) override { return E_NOTIMPL; }
  HRESULT GetOutputPeakLevels(SHORT*, ULONG) override { return E_NOTIMPL; }
  HRESULT SetMaxChannels(ULONG) override { return E_NOTIMPL; }
  HRESULT CreateVoiceEffect(IVoiceEffect**) override { return E_NOTIMPL; }
  HRESULT SetDual2D(ULONG) override { return E_NOTIMPL; }
  HRESULT SetDual2DParams(const LONG[3]) override { return E_NOTIMPL; }
  HRESULT SetOutputOption(LONG) override { return E_NOTIMPL; }
  HRESULT SetOutputSampleFormat(LONG) override { return E_NOTIMPL; }
  HRESULT EnableEqMeters(ULONG) override { return E_NOTIMPL; }
  HRESULT GetEqMeters(LONG[10]) override { return E_NOTIMPL; }
  HRESULT SetMuteSubwoofer(ULONG) override { return E_NOTIMPL; }
  HRESULT SetBassManagerBypass(ULONG) override { return E_NOTIMPL; }
  HRESULT CreateMultichannelVoice(IVoiceControl**, IAudioSource*, const WAVEFORMATEX*, PUNKNOWN) override {
    return E_NOTIMPL;
  }
  HRESULT SetDither(ULONG) override { return E_NOTIMPL; }
  HRESULT GetLibraryVersion(UCHAR[128]) override { return E_NOTIMPL; }
  HRESULT SetDownmixBoost(ULONG) override { return E_NOTIMPL; }
  HRESULT SetMatrixDownmix(ULONG) override { return E_NOTIMPL; }
  HRESULT SetDownmixMode(LONG) override { return E_NOTIMPL; }
  HRESULT EnableHighRateBus(ULONG) override { return E_NOTIMPL; }
  HRESULT SetDistanceFactor(float) override { return E_NOTIMPL; }
  HRESULT CreateStereoVoice(IVoiceControl**, IAudioSource*, const WAVEFORMATEX*, PUNKNOWN) override {
    return E_NOTIMPL;
  }
  // Starts at 1, which no test expects, so a push that never happened cannot pass for a gain of 0.
  LONG gains[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  ULONG refs = 1;
};

// Each test has its own machine with the device added and nothing more started. Effects made on
// the test's stack are destroyed before TearDown, so Finish sees the state they leave behind.
class SpeakerEffectsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS); }
  void TearDown() override { EXPECT_THAT(dm.Finish(), IsEmpty()); }
  std::u16string Settings() { return dm.node().driverKey + u"\\Settings"; }
  // Writes the registry directly, past the driver, as four bytes of binary data. Values an effect
  // should load must be there before its LoadSettings.
  void Store(std::u16string_view name, LONG value) {
    std::vector<UCHAR> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    // A failed ASSERT in a helper leaves the helper only; the test goes on.
    ASSERT_TRUE(dm.machine().registry().SetBinary(Settings(), name, bytes));
  }
  // Reads by the driver's own path. Any failure gives nullopt, which the tests take as "never
  // written".
  std::optional<LONG> Stored(PCWSTR name) {
    LONG value = 0;
    if (!NT_SUCCESS(ReadWriteSetting(dm.Fdo(), SETTING_OPERATION_READ, &value, sizeof value, name))) return std::nullopt;
    return value;
  }
  DriverMachine dm;
};

TEST_F(SpeakerEffectsTest, GainsCombineWithTheMasterAsTheMaskSays) {
  // The masks differ in whether they include speaker bit 0x10, passed below: with it the master
  // joins the gain, without it the master is ignored.
  CSpeakerGainEffect all(nullptr, dm.Fdo(), 0xFF), none(nullptr, dm.Fdo(), 0x00);
  struct Case {
    const char* name;
    LONG gain, master;
    LONG withMask, withoutMask;
  };
  // The cap of 12 dB holds with and without the master. In the last row kMute + 10 - 11 is
  // -2147483649, one below the lowest LONG; plain 32-bit wrapping would make it the largest
  // positive gain, so it has to end as mute. The sum of -200 dB is only -13107200 and stays a
  // level.
  const Case kCases[] = {
      {"+15 dB is capped", 15 * kDb, 0, 12 * kDb, 12 * kDb},
      {"the master adds", -3 * kDb, -10 * kDb, -13 * kDb, -3 * kDb},
      {"-100 and -100 stay in range", -100 * kDb, -100 * kDb, -200 * kDb, -100 * kDb},
      {"a muted master mutes", 0, kMute, kMute, 0},
      {"a muted speaker stays muted", kMute, 0, kMute, kMute},
      {"a wrapped sum mutes", kMute + 10, -11, kMute, kMute + 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all.CombineGain(c.gain, c.master, 0x10), c.withMask);
    EXPECT_EQ(none.CombineGain(c.gain, c.master, 0x10), c.withoutMask);
  }
}

TEST_F(SpeakerEffectsTest, SpeakerGainSetsAreCheckedAndSavedByTheNameOfEachField) {
  CSpeakerGainEffect effect(nullptr, dm.Fdo(), 0xFF);
  EngineMiniport noEngine(nullptr);
  // Without an engine the effect stores and saves, and pushes nothing.
  EXPECT_EQ(effect.LoadSettings(&noEngine), STATUS_UNSUCCESSFUL);
  SpeakerGainParam p = {};
  // One byte short of the record is refused.
  EXPECT_EQ(effect.GetParameters(&p, sizeof p - 1), STATUS_UNSUCCESSFUL);
  p.FrontLeft = 15 * kDb;
  p.Centre = -4 * kDb;
  p.SideRight = -1 * kDb;
  // 12 bytes are neither the 32-byte record nor the 4-byte trim, so nothing may be taken from them
  // or saved, as the next line checks.
  EXPECT_EQ(effect.SetParameters(&p, 12), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Stored(u"WaveOutVolL"), std::nullopt);
  EXPECT_EQ(effect.SetParameters(&p, sizeof p), STATUS_SUCCESS);
  EXPECT_EQ(Stored(u"WaveOutVolL"), 15 * kDb);  // as given: the cap is applied on the way to the engine
  EXPECT_EQ(Stored(u"CentreVol"), -4 * kDb);
  EXPECT_EQ(Stored(u"SideVolR"), -1 * kDb);
  EXPECT_EQ(Stored(u"LfeVol"), std::nullopt);  // unchanged fields are not written
  // An equal set writes nothing.
  Store(u"CentreVol", 123);
  // The 123 was planted past the effect, so any write of CentreVol, even of the value the effect
  // already holds, would wipe it out.
  EXPECT_EQ(effect.SetParameters(&p, sizeof p), STATUS_SUCCESS);
  EXPECT_EQ(Stored(u"CentreVol"), 123);
  SpeakerGainParam back = {};
  EXPECT_EQ(effect.GetParameters(&back, sizeof back), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&back, &p, 32), 0);
  // The 4-byte trim is held in memory only.
  LONG trim = 25 * kDb;
  // The size alone tells the trim from the full record.
  EXPECT_EQ(effect.SetParameters(&trim, sizeof trim), STATUS_SUCCESS);
  EXPECT_EQ(Stored(u"LfeVol"), std::nullopt);
  // Master lines: only 8 and 19 are heard.
  LONG level = -6 * kDb;
  EXPECT_EQ(effect.SetChannelValues(&level, nullptr, 8), STATUS_SUCCESS);
  EXPECT_EQ(effect.SetChannelValues(&level, &level, 9), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(effect.SetChannelValues(nullptr, nullptr, 19), STATUS_UNSUCCESSFUL);
}

// A start takes the gains from the "r"-prefixed values alone: the names a
// set writes are also the mixer lines' own (a saved wave volume of -10 dB
// is "WaveOutVolL"), and must not become a speaker's gain.
TEST_F(SpeakerEffectsTest, AStartLoadsTheGainsFromTheirOwnValuesOnly) {
  // The first three values are decoys: if a start read WaveOutVolL, the first gain would be -10 dB
  // instead of 0.
  for (const auto& [name, value] : {std::pair{u"WaveOutVolL", -10 * kDb}, std::pair{u"RearVolL", -20 * kDb},
                                    std::pair{u"SideVolL", -30 * kDb}, std::pair{u"rWaveOutVolR", -1 * kDb},
                                    std::pair{u"rRearVolL", -2 * kDb}, std::pair{u"rSideVolR", -3 * kDb},
                                    std::pair{u"rCentreVol", -4 * kDb}, std::pair{u"rLfeVol", -5 * kDb}})
    Store(name, value);
  GainOnlyEngine engine;
  // The static_cast picks the ISoundEngine part before the type is changed, because EngineMiniport
  // turns the same address back into an ISoundEngine pointer.
  EngineMiniport miniport(reinterpret_cast<IUnknown*>(static_cast<ISoundEngine*>(&engine)));
  {
    // A mask of 0 keeps the master out, so the gains arrive just as they were stored.
    CSpeakerGainEffect effect(nullptr, dm.Fdo(), 0x00);
    // Loading also pushes. Speakers with no stored value get 0, and each name has its own place:
    // rCentreVol ends at index 4 and rSideVolR at index 7.
    ASSERT_EQ(effect.LoadSettings(&miniport), STATUS_SUCCESS);
    // The engine's plane order: front, rear, centre and low frequency, side.
    EXPECT_THAT(engine.gains, ElementsAre(0, -1 * kDb, -2 * kDb, 0, -4 * kDb, -5 * kDb, 0, -3 * kDb));
    // One reference is the engine's own and one is the effect's, which goes back when the scope
    // ends.
    EXPECT_EQ(engine.refs, 2u);
  }
  EXPECT_EQ(engine.refs, 1u);
}

TEST_F(SpeakerEffectsTest, TheSpeakerManagerRelaysAndKeepsItsTable) {
  RecordingBass bass;
  BassOnlyEngine engine(&bass);
  EngineMiniport miniport(&engine);
  Store(u"SpeakerSize", 0x05);  // front left and centre large
  {
    CSpeakerManagerEffect effect(nullptr, dm.Fdo());
    // Only the sizes are stored, so the rest are defaults: mode 1, corner 100, delays 5, 15 and
    // 15. Mask bits 0 and 2 come out as size0 and size4, and no size is sent for item 3.
    ASSERT_EQ(effect.LoadSettings(&miniport), STATUS_SUCCESS);
    EXPECT_THAT(bass.calls, ElementsAre("mode=1", "corner=100", "size0=1", "size1=0", "size4=1", "size2=0", "size3=0",
                                        "size6=0", "size7=0", "compensation=0", "delays 5 15 15=0"));
    struct Case {
      // Kind 0 covers speaker sizes, with item 8 for the bass mode and its corner frequency. Kind
      // 1 covers delays, with item 8 for the compensation.
      LONG item, kind, value, second;
      NTSTATUS status;
      const char* call;  // what the engine is told, "" for nothing
    };
    // The rows build on each other: the centre delay of 7 set in the fourth row is still sent with
    // the 4 and the 9 of later rows, since the engine takes all three delays in one call.
    // Reordering rows changes the expected text.
    const Case kCases[] = {
        {2, 0, 1, 0, STATUS_SUCCESS, "size4=1"},
        {3, 0, 1, 0, STATUS_INVALID_PARAMETER, ""},
        {8, 0, 0, 80, STATUS_SUCCESS, "mode=0"},
        {2, 1, 7, 0, STATUS_SUCCESS, "delays 7 15 15=0"},
        {5, 1, 4, 0, STATUS_SUCCESS, "delays 7 15 4=0"},  // the first pair is the back pair, the engine's last
        {6, 1, 9, 0, STATUS_SUCCESS, "delays 7 9 4=0"},
        {0, 1, 3, 0, STATUS_INVALID_PARAMETER, ""},
        {8, 1, 1, 0, STATUS_SUCCESS, "compensation=1"},
        {1, 2, 1, 0, STATUS_INVALID_PARAMETER, ""},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << "item " << c.item << " kind " << c.kind);
      bass.calls.clear();
      SpeakerManagerParam p = {c.item, c.kind, c.value, c.second};
      EXPECT_EQ(effect.SetParameters(&p, sizeof p), c.status);
      if (*c.call) {
        // Stops here on an empty list, where front() would be undefined. Only the first call is
        // compared, since a set may make more than one.
        ASSERT_FALSE(bass.calls.empty());
        EXPECT_EQ(bass.calls.front(), c.call);
      } else {
        EXPECT_THAT(bass.calls, IsEmpty());
      }
    }
    EXPECT_EQ(Stored(u"SpeakerSize"), 0x05);  // bit 2 was set again
    EXPECT_EQ(Stored(u"BassManagement"), 0);
    EXPECT_EQ(Stored(u"BassCornerFrequency"), 80);
    EXPECT_EQ(Stored(u"CenterDelay"), 7);
    EXPECT_EQ(Stored(u"LsRsDelay"), 4);
    EXPECT_EQ(Stored(u"LbRbDelay"), 9);
    EXPECT_EQ(Stored(u"SpeakerCompensation"), 1);

    // A get answers only the item a select-set named, once.
    SpeakerManagerParam p = {};
    // Nothing has been selected yet, so there is nothing to answer.
    EXPECT_EQ(effect.GetParameters(&p, sizeof p), STATUS_UNSUCCESSFUL);
    // The top bit of Item turns a set into a selection: 0x80000005 with kind 1 picks the delay of
    // item 5, and the answer carries the item without that bit.
    SpeakerManagerParam select = {LONG(0x80000005), 1, 0, 0};
    EXPECT_EQ(effect.SetParameters(&select, sizeof select), STATUS_SUCCESS);
    // A get that is too short fails without using up the selection, since the full one after it
    // still succeeds.
    EXPECT_EQ(effect.GetParameters(&p, 15), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(effect.GetParameters(&p, sizeof p), STATUS_SUCCESS);
    EXPECT_EQ(p.Item, 5);
    EXPECT_EQ(p.Value, 4);
    EXPECT_EQ(effect.GetParameters(&p, sizeof p), STATUS_UNSUCCESSFUL);
    // Item 8 answers with two numbers, the mode and the corner frequency that were set together.
    select = {LONG(0x80000008), 0, 0, 0};
    effect.SetParameters(&select, sizeof select);
    EXPECT_EQ(effect.GetParameters(&p, sizeof p), STATUS_SUCCESS);
    EXPECT_EQ(p.Value, 0);
    EXPECT_EQ(p.SecondValue, 80);
    // A record shorter than 16 bytes is not read.
    EXPECT_EQ(effect.SetParameters(&select, 12), STATUS_INVALID_PARAMETER);

    // A failing engine call changes neither the value nor the Settings.
    bass.fail = E_FAIL;
    // Making item 0 small would clear bit 0 and turn 0x05 into 0x04. The mask stays as it was
    // because the engine is asked before anything is saved.
    SpeakerManagerParam size = {0, 0, 0, 0};
    EXPECT_EQ(effect.SetParameters(&size, sizeof size), E_FAIL);
    EXPECT_EQ(Stored(u"SpeakerSize"), 0x05);
    SpeakerManagerParam delay = {2, 1, 12, 0};
    EXPECT_EQ(effect.SetParameters(&delay, sizeof delay), E_FAIL);
    EXPECT_EQ(Stored(u"CenterDelay"), 7);
  }
  EXPECT_EQ(bass.refs, 1u);  // the effect let its reference go
  // Without bass management in the engine: sets fail, gets answer zeros.
  EngineMiniport bare(static_cast<IUnknown*>(&bass));  // its query answers nothing
  CSpeakerManagerEffect effect(nullptr, dm.Fdo());
  // A missing interface is no error at load and shows up only at the set. `fail` still holds
  // E_FAIL, so the STATUS_UNSUCCESSFUL below is the effect's own answer.
  EXPECT_EQ(effect.LoadSettings(&bare), STATUS_SUCCESS);
  SpeakerManagerParam p = {8, 0, 1, 100};
  EXPECT_EQ(effect.SetParameters(&p, sizeof p), STATUS_UNSUCCESSFUL);
}

TEST_F(SpeakerEffectsTest, TheUpmixRecordStartsFromItsDefaultsAndIsSavedWhenTheEngineTakesIt) {
  RecordingUpmix upmix;
  BassOnlyEngine engine(nullptr, &upmix);
  EngineMiniport miniport(&engine);
  {
    CUpmixEffect effect(nullptr, dm.Fdo());
    // With nothing stored, the load pushes the default record {0, 1, 0.5f, 7}.
    ASSERT_EQ(effect.LoadSettings(&miniport), STATUS_SUCCESS);
    float level = 0;
    // The third field holds the bits of a float, so it is copied out as bytes; converting the LONG
    // would give a meaningless number.
    std::memcpy(&level, &upmix.last[2], 4);
    EXPECT_EQ(upmix.last[0], 0);
    EXPECT_EQ(upmix.last[1], 1);
    EXPECT_EQ(level, 0.5f);
    EXPECT_EQ(upmix.last[3], 7);
    LONG record[4] = {1, 2, 0, 3};
    EXPECT_EQ(effect.SetParameters(record, 12), STATUS_UNSUCCESSFUL);
    upmix.fail = E_INVALIDARG;
    // The engine's own error comes back unchanged, and the read below shows that the refused
    // record was not saved.
    EXPECT_EQ(effect.SetParameters(record, sizeof record), E_INVALIDARG);
    LONG saved[4] = {};
    EXPECT_FALSE(NT_SUCCESS(ReadWriteSetting(dm.Fdo(), SETTING_OPERATION_READ, saved, sizeof saved, u"NeoParam")));
    upmix.fail = S_OK;
    EXPECT_EQ(effect.SetParameters(record, sizeof record), STATUS_SUCCESS);
    LONG back[4] = {};
    EXPECT_EQ(effect.GetParameters(back, sizeof back), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(back, record, sizeof back), 0);
    // All 16 bytes are stored as one value.
    EXPECT_EQ(ReadWriteSetting(dm.Fdo(), SETTING_OPERATION_READ, saved, sizeof saved, u"NeoParam"), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(saved, record, sizeof saved), 0);
  }
  EXPECT_EQ(upmix.refs, 1u);
  // The next start pushes what was saved.
  CUpmixEffect restarted(nullptr, dm.Fdo());
  // A load that fell back to the defaults would push 0 and 7 in the two fields checked here.
  ASSERT_EQ(restarted.LoadSettings(&miniport), STATUS_SUCCESS);
  EXPECT_EQ(upmix.last[0], 1);
  EXPECT_EQ(upmix.last[3], 3);
}

}  // namespace
