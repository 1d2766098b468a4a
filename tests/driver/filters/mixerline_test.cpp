// Mixer lines: software volume limits, mono lines, persisted names, the
// handler walk and late listeners.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "mixerline.h"
#include "settings.h"

namespace {

// Levels are fixed point with 65536 steps per decibel, so LineDb(-7.25) is -475136. The cast drops
// what lies below one step, but halves and quarters of a decibel come out exact, which lets the
// tests compare with equality.
constexpr LONG LineDb(double db) { return static_cast<LONG>(db * 65536.0); }

// An effect that logs what it is handed and answers as told.
class LoggingEffect : public IAudioEffect {
 public:
  // Only the reference counts, SetChannelValues and GetParameters do real work here; the remaining
  // methods just refuse.
  STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
  STDMETHODIMP SetParameters(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  // A null pointer means that side is not part of the call and leaves no trace in the log. The
  // entry is built before the write-back, so it shows the value received, not the one returned.
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override {
    std::string call = "line " + std::to_string(tag);
    if (left) call += " L" + std::to_string(*left);
    if (right) call += " R" + std::to_string(*right);
    calls.push_back(call);
    if (writeBack && left) *left = *writeBack;
    return answer;
  }
  // Fills in just two fields and leaves the rest as the caller prepared them, so a test can tell
  // which part of the record came from the line itself.
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override {
    if (size != 32) return STATUS_UNSUCCESSFUL;
    auto* words = static_cast<ControlRange*>(data);
    words->Exposed = 1;
    words->Maximum = LineDb(6);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Process(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Reset() override { return STATUS_NOT_IMPLEMENTED; }

  // Starts at zero and never triggers a delete, because the effect is a fixture member or a local.
  // A line that takes and drops its reference properly brings it back to zero.
  long refs = 0;
  NTSTATUS answer = STATUS_SUCCESS;
  // When set, replaces the left value only; a right value is never altered.
  std::optional<LONG> writeBack;
  std::vector<std::string> calls;
};

struct MixerLineTest : ::testing::Test {
  // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
  // used in a constructor.
  MixerLineTest() { EXPECT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS); }
  // The order matters: deleting the stores makes their lines let go of the handlers, and only then
  // can the count be checked and the machine be asked for leftover problems.
  ~MixerLineTest() override {
    for (CMixerValueStore* store : stores) delete store;
    EXPECT_EQ(effect.refs, 0) << "a line kept its handler";
    for (const std::string& problem : dm.Finish()) ADD_FAILURE() << problem;
  }
  // The fixture deletes each store made here. A test that deletes one itself must also take it out
  // of the vector, or it is freed twice.
  CMixerValueStore* Store(ULONG deviceIndex = 0, bool withDevice = true) {
    auto* store = new (NonPagedPool, kMixerLineTag) CMixerValueStore(withDevice ? dm.Fdo() : nullptr, deviceIndex);
    stores.push_back(store);
    return store;
  }
  // Each line gets node 7, as the tests using this helper never look lines up by node. If creation
  // fails the test goes on, and the result may be null.
  CMixerLine* Line(CMixerValueStore* store, ULONG index, const MixerControlRecord* control, LONG initial = 0) {
    CMixerLine* line = nullptr;
    EXPECT_EQ(store->CreateMixerLine(7, index, control, initial, &line), STATUS_SUCCESS);
    return line;
  }
  std::u16string SettingsKey() { return dm.node().driverKey + u"\\Settings"; }
  // Gives nothing both when the value is absent and when its size is not four bytes.
  std::optional<LONG> Saved(std::u16string_view name) {
    auto value = dm.machine().registry().GetValue(SettingsKey(), name);
    if (!value || value->data.size() != 4) return std::nullopt;
    LONG result;
    std::memcpy(&result, value->data.data(), 4);
    return result;
  }
  // A failed ASSERT in here leaves only this helper, not the test that called it.
  void Save(std::u16string_view name, LONG value) {
    std::vector<UCHAR> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    ASSERT_TRUE(dm.machine().registry().SetBinary(SettingsKey(), name, bytes));
  }
  // Checked beside the named value to catch writes that land under an unexpected name.
  size_t SavedCount() { return dm.machine().registry().Values(SettingsKey()).size(); }

  kttest::DriverMachine dm;
  LoggingEffect effect;
  std::vector<CMixerValueStore*> stores;
};

TEST_F(MixerLineTest, SoftwareVolumesStayWithinMinus64To0DbInWholeDecibels) {
  struct Case {
    ULONG line;
    bool software;
    LONG given;
    LONG kept;
  } cases[] = {
      {8, true, LineDb(0), LineDb(0)},          {8, true, LineDb(3), LineDb(0)},
      {8, true, LineDb(-80), LineDb(-64)},      {8, true, LineDb(-10.5), LineDb(-11)},
      {8, true, LineDb(-10.25), LineDb(-11)},   {8, true, kVolumeMute, kVolumeMute},
      {0, true, LineDb(-64), LineDb(-64)},      {23, true, LineDb(4.5), LineDb(0)},
      {31, true, LineDb(-70), LineDb(-64)},     {32, true, LineDb(4.5), LineDb(4.5)},  // not among the limited volumes
      {22, true, 9, 9},                 {19, true, 1, 1},
      {8, false, LineDb(3), LineDb(3)},         {8, false, LineDb(-10.5), LineDb(-10.5)},  // the device limits its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "line " << c.line << " value " << c.given);
    CMixerValueStore* store = Store();
    // A control record makes the line a device line even when its handler is null; passing no
    // record at all makes it a software line.
    const MixerControlRecord control = {nullptr, TRUE};
    CMixerLine* line = Line(store, c.line, c.software ? nullptr : &control);
    EXPECT_EQ(line->IsSoftware(), c.software);
    EXPECT_EQ(line->SetValue(c.given, 0), STATUS_SUCCESS);
    EXPECT_EQ(line->GetValue(0), c.kept);
    EXPECT_EQ(line->SetValue(c.given, 1), STATUS_SUCCESS);
    EXPECT_EQ(line->GetValue(1), c.kept);
  }
}

TEST_F(MixerLineTest, MonoLinesIgnoreTheirRightSide) {
  CMixerValueStore* store = Store();
  const MixerControlRecord control = {&effect, FALSE};
  CMixerLine* line = Line(store, 4, &control, LineDb(-6));
  EXPECT_TRUE(line->IsMono());
  // Creating the line already handed the initial value to the effect, so the log is emptied before
  // the part under test.
  effect.calls.clear();
  EXPECT_EQ(line->SetValue(LineDb(-3), 1), STATUS_SUCCESS);
  EXPECT_TRUE(effect.calls.empty());
  EXPECT_EQ(line->GetValue(1), kMonoLine);
  EXPECT_EQ(line->GetValue(0), LineDb(-6));
  // Still zero after creation too: an initial value is not written to the registry, only one that
  // is set.
  EXPECT_EQ(SavedCount(), 0u);
  // Sides other than left and right change nothing either.
  EXPECT_EQ(line->SetValue(LineDb(-3), 2), STATUS_SUCCESS);
  EXPECT_EQ(line->GetValue(2), -1);
  EXPECT_TRUE(effect.calls.empty());
}

TEST_F(MixerLineTest, ValuesPersistUnderTheLinesNameDeviceAndSide) {
  struct Case {
    ULONG device;
    ULONG line;
    bool mono;
    LONG side;
    std::u16string name;  // empty: not persisted
  } cases[] = {
      {0, 8, false, 0, u"MasterVolL"},   {0, 8, false, 1, u"MasterVolR"},  {1, 8, false, 0, u"MasterVol1L"},
      {1, 8, false, 1, u"MasterVol1R"},  {0, 22, true, 0, u"RecordSel"},   {0, 22, true, -1, u"RecordSel"},
      {12, 19, false, 1, u"MasterMute12R"}, {0, 37, false, 0, u"CentrelfeMuteL"}, {0, 65, true, 0, u"Ac3Mute"},
      {0, 21, false, 0, u""},            {0, 21, false, 1, u""},           {0, 40, true, 0, u""},
      {0, 66, true, 0, u""},  // past the name table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "device " << c.device << " line " << c.line << " side " << c.side);
    // Starts each case without the key, so that the count covers this case alone. The second half
    // accepts a key that was not there to delete.
    ASSERT_TRUE(dm.machine().registry().DeleteKey(SettingsKey()) || !dm.machine().registry().KeyExists(SettingsKey()));
    CMixerValueStore* store = Store(c.device);
    const MixerControlRecord control = {nullptr, static_cast<BOOLEAN>(!c.mono)};
    CMixerLine* line = Line(store, c.line, &control);
    EXPECT_EQ(line->SetValue(5, c.side), STATUS_SUCCESS);
    if (c.name.empty()) {
      EXPECT_EQ(SavedCount(), 0u);
    } else {
      EXPECT_EQ(Saved(c.name), std::optional<LONG>(5));
      EXPECT_EQ(SavedCount(), 1u);
    }
  }
}

TEST_F(MixerLineTest, ANewLineLoadsItsSavedValuesAndHandsThemToItsControl) {
  Save(u"LineInVolL", LineDb(-12));
  Save(u"LineInVolR", LineDb(-20));
  Save(u"MicVol", LineDb(-4));
  CMixerValueStore* store = Store();
  const MixerControlRecord stereo = {&effect, TRUE};
  // The initial -1 dB differs from both saved values, so reading it back would reveal that loading
  // was skipped.
  CMixerLine* line = Line(store, 1, &stereo, LineDb(-1));
  EXPECT_EQ(line->GetValue(0), LineDb(-12));
  EXPECT_EQ(line->GetValue(1), LineDb(-20));
  const MixerControlRecord mono = {&effect, FALSE};
  CMixerLine* mic = Line(store, 4, &mono, LineDb(-1));
  EXPECT_EQ(mic->GetValue(0), LineDb(-4));
  // Nothing saved: the initial value stays, and still reaches the control.
  CMixerLine* aux = Line(store, 2, &stereo, LineDb(-1));
  EXPECT_EQ(aux->GetValue(1), LineDb(-1));
  // Creation sends left and right in separate calls, and a mono line sends left only. The numbers
  // are decibels times 65536: -12 dB is -786432.
  EXPECT_EQ(effect.calls, (std::vector<std::string>{"line 1 L-786432", "line 1 R-1310720", "line 4 L-262144",
                                                    "line 2 L-65536", "line 2 R-65536"}));
  // Without a device object nothing is read or written.
  CMixerValueStore* detached = Store(0, false);
  // LineInVolL still holds -12 dB in the registry, so getting -1 dB back proves it was not read.
  CMixerLine* alone = Line(detached, 1, nullptr, LineDb(-1));
  EXPECT_EQ(alone->GetValue(0), LineDb(-1));
  EXPECT_EQ(detached->LoadSaveMixerValue(SETTING_OPERATION_WRITE, 0, nullptr, u"LineInVol"), STATUS_UNSUCCESSFUL);
}

TEST_F(MixerLineTest, HandlersRunInOrderAndTheFirstFailureStopsTheWalk) {
  // Declared outside the block so that it outlives the store. The fixture would delete the store
  // only after this local is gone, and the line would then release a dead object.
  LoggingEffect second;
  {
    CMixerValueStore* store = Store();
    const MixerControlRecord control = {&effect, TRUE};
    CMixerLine* line = Line(store, 8, &control);
    line->AttachControl(&second);
    effect.calls.clear();
    // Attaching the second handler passed it the current values at once, so its log needs emptying
    // as well.
    second.calls.clear();
    // The hardware's write-back is what the listeners and the line see.
    effect.writeBack = LineDb(-7.25);
    EXPECT_EQ(line->SetValue(LineDb(-7), 0), STATUS_SUCCESS);
    EXPECT_EQ(second.calls, (std::vector<std::string>{"line 8 L-475136"}));
    EXPECT_EQ(line->GetValue(0), LineDb(-7.25));
    EXPECT_EQ(Saved(u"MasterVolL"), std::optional<LONG>(LineDb(-7.25)));
    effect.writeBack.reset();
    // A refused left value is neither kept nor saved; a refused right one is both.
    effect.answer = STATUS_DEVICE_NOT_CONNECTED;
    second.calls.clear();
    // The second handler's empty log shows that the walk ended at the first one's failure.
    EXPECT_EQ(line->SetValue(LineDb(-2), 0), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(second.calls.empty());
    EXPECT_EQ(line->GetValue(0), LineDb(-7.25));
    EXPECT_EQ(Saved(u"MasterVolL"), std::optional<LONG>(LineDb(-7.25)));
    EXPECT_EQ(line->SetValue(LineDb(-2), 1), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(line->GetValue(1), LineDb(-2));
    EXPECT_EQ(Saved(u"MasterVolR"), std::optional<LONG>(LineDb(-2)));
    // Drops the line's references before the count below is checked; clearing the vector keeps the
    // fixture from deleting the store again.
    delete store;
    stores.clear();
  }
  EXPECT_EQ(second.refs, 0);
}

TEST_F(MixerLineTest, ALateHandlerGetsTheCurrentValuesAtOnce) {
  CMixerValueStore* store = Store();
  const MixerControlRecord stereo = {nullptr, TRUE};
  CMixerLine* line = Line(store, 8, &stereo);
  ASSERT_EQ(line->SetValue(LineDb(-5), 0), STATUS_SUCCESS);
  ASSERT_EQ(line->SetValue(LineDb(-9), 1), STATUS_SUCCESS);
  // Unlike creation, attaching passes both sides in a single call.
  line->AttachControl(&effect);
  const MixerControlRecord mono = {nullptr, FALSE};
  CMixerLine* record = Line(store, 22, &mono, 4);
  record->AttachControl(&effect);
  // Attaching null adds neither a call nor a reference, so the two references counted below belong
  // to one line each.
  record->AttachControl(nullptr);
  // The mono line hands over -1 as its right value instead of leaving the pointer null.
  EXPECT_EQ(effect.calls, (std::vector<std::string>{"line 8 L-327680 R-589824", "line 22 L4 R-1"}));
  EXPECT_EQ(effect.refs, 2);
}

TEST_F(MixerLineTest, InfoRecordsAndLookups) {
  CMixerValueStore* store = Store();
  const MixerControlRecord mono = {&effect, FALSE};
  ASSERT_EQ(store->CreateMixerLine(3, 4, &mono, 0), STATUS_SUCCESS);
  ASSERT_EQ(store->CreateMixerLine(5, 30, nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(store->CreateMixerLine(6, 4, nullptr, 0), STATUS_SUCCESS);  // a second line 4: the first wins
  CMixerLine* mic = store->FindLine(4);
  ASSERT_NE(mic, nullptr);
  ControlRange range = {};
  // A value the handler does not use, so that reading 1 afterwards shows the field was really
  // overwritten.
  range.Exposed = 9;
  EXPECT_EQ(mic->GetInfo(&range, sizeof(range)), STATUS_SUCCESS);
  EXPECT_EQ(range.Word0, 4);
  EXPECT_EQ(range.Exposed, 1);  // the handler's answer completes the record
  EXPECT_EQ(range.Maximum, LineDb(6));
  EXPECT_EQ(store->FindLine(30)->GetInfo(&range, sizeof(range)), STATUS_UNSUCCESSFUL);  // no handler
  EXPECT_EQ(mic->GetInfo(nullptr, 32), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(store->FindLine(31), nullptr);
  EXPECT_EQ(store->LineIndexByNode(5), 30);
  EXPECT_EQ(store->LineIndexByNode(6), 4);
  EXPECT_EQ(store->LineIndexByNode(9), -1);
  EXPECT_EQ(store->NodeByLineIndex(4), 3);
  EXPECT_EQ(store->NodeByLineIndex(31), -1);
}

}  // namespace
