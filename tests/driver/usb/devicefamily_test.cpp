// The device family base: Init's steps and their failures, the filter-pair,
// switch, control and device-value queries, the jack table, and power: D0
// restores the registers and sends every saved control value again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicefamily.h"
#include "driver_fixture.h"
#include "fake_usb.h"
#include "featureunitvalue.h"
#include "featureunitvolume.h"
#include "sharedmutecontrol.h"

namespace usbtest {
namespace {

constexpr ULONG kDevFamilyTag = MakeTag("FamT");
// Decibels as 16.16 fixed point: 0.25 dB is 16384 and -46.5 dB is -3047424. Both are exact, so the
// cast drops nothing.
constexpr LONG DevFamilyDb(double db) { return static_cast<LONG>(db * 65536.0); }
const VolumeRange kRange = {DevFamilyDb(0), DevFamilyDb(-46.5), DevFamilyDb(0.25)};

// The step of Init that is to fail. TestFamily itself acts on kBuild and kStreams. For kRestore
// and kReset the test has to set restoreStatus or the adapter's script as well.
enum Step { kBuild, kStreams, kRestore, kReset, kNone };

// A small family on top of CDeviceFamily. It logs the steps that Init and power changes call, and
// its public fields let a test choose what those steps return.
class TestFamily : public CDeviceFamily {
 public:
  // With one filter pair, index 0 is the valid one, and the queries for pair 1 and above test the
  // range check.
  explicit TestFamily(PUNKNOWN outer) : CDeviceFamily(outer, kDevFamilyTag) { m_nFilterPairs = 1; }

  STDMETHODIMP BuildControls() override {
    // The step is logged before it can fail, so a failed step counts in the log: a failure in
    // kBuild leaves one entry, in kStreams two.
    log.push_back("build");
    if (failAt == kBuild) return STATUS_INSUFFICIENT_RESOURCES;
    // The third argument is the answer used when no setting decides. Switch 12 has a name but no
    // stored value in the tests and reads 0, and switch 9 has no name and reads 2.
    NTSTATUS s = AddFeatureSwitch(0, 0, 1, u"DisableLineIn");
    if (NT_SUCCESS(s)) s = AddFeatureSwitch(0, 3, 1, u"DisableMic");
    if (NT_SUCCESS(s)) s = AddFeatureSwitch(0, 12, 0, u"DisableSpdifOut");
    if (NT_SUCCESS(s)) s = AddFeatureSwitch(0, 9, 2, nullptr);
    if (NT_SUCCESS(s)) s = AddTopologySwitch(0, 6, 1, u"DisableMicBoost");
    if (NT_SUCCESS(s)) s = AddTopologySwitch(0, 1, 1, nullptr);
    if (!NT_SUCCESS(s)) return s;
    // The capture rates stand before the render rates. GetFilterPairInfo is expected to give 0x30
    // for capture, which is both rates, and 0x20 for render, which is 48000 alone.
    m_PairInfo[0] = {kPairRenders | kPairCaptures, 0xFF, kRate44100 | kRate48000, kRate48000, 0x61};
    m_Capability = 0x46440216;
    if (jacks) {
      // The valid groups are 0 and 1, so a selected group of 2 lies one past the end and means
      // that nothing is selected yet.
      m_nJackGroups = m_SelectedJackGroup = 2;
      // The 0x21 of the first entry does not come back as it stands: JackMaskHandler is expected
      // to report 0x01 for both of that entry's mask words.
      m_JackGroups[0] = {0, 2, {{1, 0x01, 0x21, 0}, {4, 0x02, 0x02, 0}}};
      m_JackGroups[1] = {1, 1, {{11, 0x10, 0x10, 4}}};
    }
    auto volume = new (NonPagedPool, kDevFamilyTag) CFeatureUnitVolume(m_pAdapter, ControlMicVol, 0x00020001,
                                                              0x02020102, 0x00020009);
    // The allocation can return null, so the setup is guarded. The pointer goes to AddControl
    // either way, and the status from there decides whether the build goes on.
    if (volume) volume->InitRange(&kRange, 1, 1);
    // The order of the AddControl calls is the order in which values are sent at Init and on
    // return to D0. kInitialResend and the power test list volume, mic mute and master mute in
    // that order.
    s = AddControl(0, volume);
    auto mute = new (NonPagedPool, kDevFamilyTag) CFeatureUnitValue(m_pAdapter, ControlMicMute, 0, 0xFFFF0001, 0x00010009);
    // GetControl is expected to report this control with Exposed 0 and the master mute below with
    // Exposed 1.
    if (mute) mute->SetEnabled(0, 1);
    if (NT_SUCCESS(s)) s = AddControl(0, mute);
    auto master = new (NonPagedPool, kDevFamilyTag) CSharedMuteControl(m_pAdapter, ControlMasterMute, 1, 0xFFFF0001,
                                                              0x0001000D);
    if (master) master->SetEnabled(1, 1);
    if (NT_SUCCESS(s)) s = AddControl(0, master);
    return s;
  }
  STDMETHODIMP CreateStreams() override {
    log.push_back("streams");
    return failAt == kStreams ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
  }
  // The call is logged even when it is set to fail, so a test can tell a restore that failed from
  // one that was not tried.
  STDMETHODIMP RestoreRegisters() override {
    log.push_back("restore");
    return restoreStatus;
  }
  // The code is recorded before the status is returned, so a write that fails still shows that the
  // request reached the family.
  NTSTATUS ApplySpeakerConfiguration(ULONG code) override {
    speakerCodes.push_back(code);
    return speakerStatus;
  }
  CControlNode* Find(ULONG id) { return FindControlById(0, id); }

  Step failAt = kNone;
  bool jacks = true;
  NTSTATUS restoreStatus = STATUS_SUCCESS;
  NTSTATUS speakerStatus = STATUS_SUCCESS;
  std::vector<std::string> log;
  std::vector<ULONG> speakerCodes;
};

// Records the registrations a family makes with the main miniport.
class RecordingMiniport : public IMiniportPrivate {
 public:
  STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
  // The tests keep this object on the stack, so the reference counts are constants and Release
  // deletes nothing.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetConnectionPins(LONG*, LONG*, LONG*, LONG*, LONG*, LONG*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP RegisterControl(LONG id, IAudioEffect* effect, BOOL byPropertyId) override {
    ids.push_back(id);
    // The pointer is kept without a reference of its own. It may be used as long as the family
    // that registered it is alive.
    effects.push_back(effect);
    EXPECT_TRUE(byPropertyId);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP GetSoundEngine(ISoundEngine**) override { return STATUS_UNSUCCESSFUL; }
  STDMETHODIMP NewStream(IMiniportWaveCyclicStream**, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, KSDATAFORMAT*,
                         IDmaChannel**, IServiceGroup**, PVOID*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP CheckFormat(BOOLEAN, KSDATAFORMAT*, WAVEFORMATEX**) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP WaitIdle() override { return STATUS_SUCCESS; }
  std::vector<LONG> ids;
  std::vector<IAudioEffect*> effects;
};

POWER_STATE Power(DEVICE_POWER_STATE s) {
  POWER_STATE p;
  p.DeviceState = s;
  return p;
}

// One family on a simulated driver machine and a fake USB adapter. Init is left to the test, so
// settings and failures can be put in place first.
struct FamilyRig : ::testing::Test {
  FamilyRig() {
    EXPECT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS);
    usb.deviceObject = dm.Fdo();
    family = new (NonPagedPool, kDevFamilyTag) TestFamily(usb.Unknown());
    // This reference belongs to the fixture and is counted on the family itself, not on the outer
    // object. The destructor gives it back.
    family->NonDelegatingAddRef();
  }
  ~FamilyRig() override {
    if (family) family->NonDelegatingRelease();
    // A RecordingMiniport is a local of the test body and is gone by now, so its pointer must
    // leave the slot before the machine is shut down below.
    dm.Context()->MiniportPrivate[0] = nullptr;
    // This check has to follow the release of the family, which may still hold references to the
    // adapter until then.
    EXPECT_EQ(usb.refs, 0);
    std::string problems;
    for (const std::string& p : dm.Finish()) problems += p + "\n";
    EXPECT_EQ(problems, "");
  }
  // Writes the value as four bytes, low byte first, so 5 becomes 5, 0, 0, 0. Call it before Init,
  // because the switches are created in BuildControls.
  void Store(std::u16string_view name, ULONG value) {
    ASSERT_TRUE(dm.machine().registry().SetBinary(
        dm.node().driverKey + u"\\Settings", name,
        {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)}));
  }
  NTSTATUS Init() { return static_cast<IDeviceFamily*>(family)->Init(dm.Fdo(), nullptr); }
  IDeviceFamilyInfo* info() { return family; }
  IAdapterPowerManagement* power() { return family; }
  // Take empties the adapter's record, so a call returns what was sent since the last one. A test
  // that wants to ignore earlier traffic has to call Take first.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const Wire& w : usb.Take()) out.push_back(Hex(w));
    return out;
  }

  kttest::DriverMachine dm;
  FakeUsbAdapter usb;
  TestFamily* family = nullptr;
};

// Reset of every node in list order: volume left and right, mic mute, master mute.
const std::vector<std::string> kInitialResend = {
    Hex(SetCur(2, 1, 9, 0, {0x01, 0x00})), Hex(SetCur(2, 2, 9, 0, {0x02, 0x00})),
    Hex(SetCur(1, 0, 9, 0, {0x00})), Hex(SetCur(1, 0, 13, 0, {0x01}))};

TEST_F(FamilyRig, InitBuildsCreatesRestoresThenSendsEverySavedValue) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  EXPECT_EQ(family->log, (std::vector<std::string>{"build", "streams", "restore"}));
  EXPECT_EQ(Sent(), kInitialResend);
  // Init sends everything but does not count as a power-up. The state stays unspecified, so the
  // first change to D0 restores and sends all of it again.
  EXPECT_EQ(family->PowerState(), PowerDeviceUnspecified);
}

TEST_F(FamilyRig, AFailedInitStepEndsInitAndFreesTheLists) {
  struct Case {
    Step failAt;
    NTSTATUS status;
    // The number of log entries. The sending of the values is not logged, so a failure there shows
    // the same three steps as a failed restore.
    size_t steps;
  } cases[] = {
      {kBuild, STATUS_INSUFFICIENT_RESOURCES, 1},
      {kStreams, STATUS_INSUFFICIENT_RESOURCES, 2},
      {kRestore, STATUS_DEVICE_NOT_CONNECTED, 3},
      {kReset, STATUS_UNSUCCESSFUL, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    auto f = new (NonPagedPool, kDevFamilyTag) TestFamily(usb.Unknown());
    f->NonDelegatingAddRef();
    f->failAt = c.failAt;
    if (c.failAt == kRestore) f->restoreStatus = STATUS_DEVICE_NOT_CONNECTED;
    // Init sends four values. The first is accepted and the second refused, so two requests must
    // be on record and the other two must not be tried.
    if (c.failAt == kReset) usb.script = {Answer::Ack, Answer::Stall};
    EXPECT_EQ(static_cast<IDeviceFamily*>(f)->Init(dm.Fdo(), nullptr), c.status);
    EXPECT_EQ(f->log.size(), c.steps);
    // BuildControls gives this switch the default 1, so 0 shows that the switch list was freed, at
    // least in the cases that got past the build.
    EXPECT_EQ(f->IsFeatureEnabled(0, 0), 0) << "the lists are gone";
    FamilyControl control{};
    EXPECT_EQ(f->GetControl(0, ControlMicVol, &control), STATUS_UNSUCCESSFUL);
    if (c.failAt == kReset) EXPECT_EQ(usb.Take().size(), 2u) << "the resets stop at the refused one";
    usb.Take();
    // Each case makes its own family, which has to go before the fixture checks that no reference
    // to the adapter is left.
    f->NonDelegatingRelease();
  }
}

TEST_F(FamilyRig, ListHeadsThatCannotBeAllocatedFailInit) {
  dm.machine().faults().FailTag(kFamilyListTag, 1);
  EXPECT_EQ(Init(), STATUS_INSUFFICIENT_RESOURCES);
  // An empty log shows that Init gave up before it called BuildControls.
  EXPECT_TRUE(family->log.empty());
}

// --- Power ---------------------------------------------------------------------------------

TEST_F(FamilyRig, PowerCycleSendsEverySavedValueAgainInOrder) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  usb.Take();
  CControlNode* volume = family->Find(ControlMicVol);
  CControlNode* master = family->Find(ControlMasterMute);
  LONG left = DevFamilyDb(-3), right = DevFamilyDb(-6), on = 1;
  // The saved value is 16.16 fixed point, but the device gets 16 bits in steps of 1/256 dB. For -3
  // dB that is -768 or 0xFD00, sent as 00 FD, and for -6 dB it is 0xFA00.
  ASSERT_EQ(volume->SetChannelValues(&left, &right, 0), STATUS_SUCCESS);
  ASSERT_EQ(master->SetChannelValues(&on, nullptr, 0), STATUS_SUCCESS);
  usb.Take();
  family->log.clear();

  const std::vector<std::string> resend = {
      Hex(SetCur(2, 1, 9, 0, {0x00, 0xFD})), Hex(SetCur(2, 2, 9, 0, {0x00, 0xFA})),
      Hex(SetCur(1, 0, 9, 0, {0x00})), Hex(SetCur(1, 0, 13, 0, {0x01}))};
  // For each power change, the steps and requests it must cause. A change to the state the family
  // is already in causes neither.
  struct Step {
    DEVICE_POWER_STATE state;
    std::vector<std::string> log;
    std::vector<std::string> sent;
  } steps[] = {
      {PowerDeviceD0, {"restore"}, resend},
      {PowerDeviceD0, {}, {}},  // already there
      {PowerDeviceD3, {}, {}},
      {PowerDeviceD3, {}, {}},
      {PowerDeviceD0, {"restore"}, resend},
  };
  for (const Step& s : steps) {
    power()->PowerChangeState(Power(s.state));
    EXPECT_EQ(family->log, s.log) << s.state;
    EXPECT_EQ(Sent(), s.sent) << s.state;
    EXPECT_EQ(family->PowerState(), s.state);
    family->log.clear();
  }
}

TEST_F(FamilyRig, AFailedRestoreStillPowersUpWithoutResending) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  usb.Take();
  family->restoreStatus = STATUS_UNSUCCESSFUL;
  power()->PowerChangeState(Power(PowerDeviceD0));
  EXPECT_EQ(family->PowerState(), PowerDeviceD0);
  EXPECT_TRUE(Sent().empty());
  // Leaving D0 from here and removal with the device in D0 keep the timer
  // resolution requests balanced (the machine's shutdown checks them).
  power()->PowerChangeState(Power(PowerDeviceD2));
  // QueryPowerChangeState refuses D2, but a change to D2 that comes all the same is still
  // recorded.
  EXPECT_EQ(family->PowerState(), PowerDeviceD2);
  power()->PowerChangeState(Power(PowerDeviceD0));
  power()->PowerChangeState(Power(static_cast<DEVICE_POWER_STATE>(7)));
  EXPECT_EQ(family->PowerState(), PowerDeviceD0) << "an unknown state is ignored";
}

// No D0 came before, so there is no timer resolution request to take back. One withdrawn anyway
// would show up in the check at the machine's shutdown.
TEST_F(FamilyRig, PowerDownFirstWithdrawsNothing) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  power()->PowerChangeState(Power(PowerDeviceD3));
  EXPECT_EQ(family->PowerState(), PowerDeviceD3);
}

TEST_F(FamilyRig, OnlyD0AndD3AreAgreedTo) {
  const struct {
    DEVICE_POWER_STATE state;
    NTSTATUS status;
  } cases[] = {{PowerDeviceD0, STATUS_SUCCESS},
               {PowerDeviceD1, STATUS_NOT_IMPLEMENTED},
               {PowerDeviceD2, STATUS_NOT_IMPLEMENTED},
               {PowerDeviceD3, STATUS_SUCCESS},
               {PowerDeviceUnspecified, STATUS_NOT_IMPLEMENTED}};
  for (const auto& c : cases) EXPECT_EQ(power()->QueryPowerChangeState(Power(c.state)), c.status) << c.state;
}

TEST_F(FamilyRig, DeviceCapabilities) {
  DEVICE_CAPABILITIES caps;
  // Filling with 0xFF makes a field that was left unwritten fail the checks for zero and for the
  // power states.
  std::memset(&caps, 0xFF, sizeof caps);
  ASSERT_EQ(power()->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.WakeFromD0 | caps.WakeFromD1 | caps.WakeFromD2 | caps.WakeFromD3, 0u);
  EXPECT_EQ(caps.SystemWake, PowerSystemUnspecified);
  EXPECT_EQ(caps.DeviceWake, PowerDeviceUnspecified);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3);
  EXPECT_EQ(caps.UniqueID, 0u);
  EXPECT_EQ(caps.Removable, 1u);
  EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
  EXPECT_EQ(power()->QueryDeviceCapabilities(nullptr), STATUS_SUCCESS);
}

// --- Queries -------------------------------------------------------------------------------

TEST_F(FamilyRig, SwitchesFollowTheirSettings) {
  Store(u"DisableLineIn", 0);
  Store(u"DisableMic", 1);
  Store(u"DisableMicBoost", 5);
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  const struct {
    ULONG pair, id;
    UCHAR enabled;
  } features[] = {
      {0, 0, 1},   // value 0: enabled
      {0, 3, 0},   // value 1: disabled
      {0, 12, 0},  // no value: the family's default
      {0, 9, 2},   // no name: the default as given
      {0, 5, 0},   // never created
      {1, 0, 0}, {2, 3, 0}, {3, 0, 0}, {0xFFFFFFFF, 0, 0},
  };
  for (const auto& f : features) EXPECT_EQ(info()->IsFeatureEnabled(f.pair, f.id), f.enabled) << f.pair << "/" << f.id;
  EXPECT_EQ(info()->IsTopologyFeatureEnabled(0, 6), 0);
  EXPECT_EQ(info()->IsTopologyFeatureEnabled(0, 1), 1);
  EXPECT_EQ(info()->IsTopologyFeatureEnabled(0, 0), 0);
  EXPECT_EQ(info()->IsTopologyFeatureEnabled(1, 6), 0);
}

TEST_F(FamilyRig, FilterPairsAndControls) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  ULONG count = 0;
  ASSERT_EQ(info()->GetFilterPairCount(&count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  FilterPairInfo pair;
  std::memset(&pair, 0xEE, sizeof pair);
  ASSERT_EQ(info()->GetFilterPairInfo(0, &pair), STATUS_SUCCESS);
  EXPECT_EQ(pair.CapabilityBits, 3u);
  EXPECT_EQ(pair.SpeakerMask, 0xFFu);
  EXPECT_EQ(pair.CaptureRateBits, 0x30u);
  EXPECT_EQ(pair.RenderRateBits, 0x20u);
  EXPECT_EQ(pair.ExtendedFunctionBits, 0x61u);
  std::memset(&pair, 0xEE, sizeof pair);
  EXPECT_EQ(info()->GetFilterPairInfo(1, &pair), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(info()->GetFilterPairInfo(7, &pair), STATUS_UNSUCCESSFUL);
  // The fill pattern is still there, so a refused query has not written to the caller's structure.
  EXPECT_EQ(pair.CapabilityBits, 0xEEEEEEEEu);

  FamilyControl control{};
  ASSERT_EQ(info()->GetControl(0, ControlMasterMute, &control), STATUS_SUCCESS);
  // Both sides are compared as IAudioEffect pointers, because a base class can lie at another
  // address than the node itself.
  EXPECT_EQ(control.Effect, static_cast<IAudioEffect*>(family->Find(ControlMasterMute)));
  EXPECT_EQ(control.Exposed, 1);
  ASSERT_EQ(info()->GetControl(0, ControlMicMute, &control), STATUS_SUCCESS);
  EXPECT_EQ(control.Exposed, 0);
  EXPECT_EQ(info()->GetControl(0, ControlRecordSel, &control), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(info()->GetControl(1, ControlMicMute, &control), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(info()->GetControl(3, ControlMicMute, &control), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(info()->ReservedQuery(1, 2), STATUS_SUCCESS);
  EXPECT_EQ(info()->NotifyStreams(PowerDeviceD3), STATUS_SUCCESS) << "whatever the family's streams said";
  // Both interfaces have a NotifyStreams. The family's own returns STATUS_NOT_IMPLEMENTED here,
  // while the one on the info interface above hides that and reports success.
  EXPECT_EQ(static_cast<IDeviceFamily*>(family)->NotifyStreams(PowerDeviceD3), STATUS_NOT_IMPLEMENTED);
}

TEST_F(FamilyRig, DeviceValues) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  ULONG value = 0xFFFFFFFF;
  EXPECT_EQ(info()->QueryDeviceValue(0, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x46440216u);
  for (ULONG type : {1u, 9u, 13u, 14u}) {
    ULONG words[8] = {};
    EXPECT_EQ(info()->QueryDeviceValue(type, words), STATUS_NOT_IMPLEMENTED) << type;
  }
  EXPECT_EQ(info()->QueryDeviceValue(0, nullptr), STATUS_INVALID_PARAMETER);
  // A speaker configuration whose register write failed is reported as failed.
  ULONG code = 6;
  EXPECT_EQ(info()->QueryDeviceValue(10, &code), STATUS_SUCCESS);
  family->speakerStatus = STATUS_DEVICE_NOT_CONNECTED;
  EXPECT_EQ(info()->QueryDeviceValue(10, &code), STATUS_DEVICE_NOT_CONNECTED);
  // Both calls reached the family, the failed one too, so the second was not skipped for having
  // the same code.
  EXPECT_EQ(family->speakerCodes, (std::vector<ULONG>{6, 6}));
}

TEST_F(FamilyRig, InterfacesOfTheFamily) {
  struct Case {
    const GUID* iid;
    PVOID expected;
  } cases[] = {
      {&IID_IUnknown, static_cast<IDeviceFamily*>(family)},
      {&IID_IDeviceFamily, static_cast<IDeviceFamily*>(family)},
      {&IID_IDeviceFamilyInfo, static_cast<IDeviceFamilyInfo*>(family)},
      {&IID_IAdapterPowerManagement, static_cast<IAdapterPowerManagement*>(family)},
      {&IID_IUsbDevice, nullptr},
  };
  for (const Case& c : cases) {
    // The pointer starts out non-null, so the query for an unsupported interface passes only if it
    // is cleared.
    PVOID out = family;
    NTSTATUS status = family->NonDelegatingUnknown()->QueryInterface(*c.iid, &out);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(status, c.expected ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    if (out) static_cast<PUNKNOWN>(out)->Release();  // the outer's reference
  }
}

// --- Jack table ----------------------------------------------------------------------------

TEST_F(FamilyRig, JackListsAnswerTheirSizeFirst) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  // The two list words take 8 bytes, and each group takes 8 plus 12 for each entry. With two
  // entries and one entry that is 8 + 32 + 20 = 60.
  const ULONG required = 8 + (8 + 24) + (8 + 12);
  ULONG words[32];
  std::fill(std::begin(words), std::end(words), 0xAAAAAAAA);
  // A buffer of 4 bytes asks for the size, and the second word must stay as it was. Sizes between
  // that and the full 60, such as the 59 below, are refused.
  EXPECT_EQ(CDeviceFamily::JackConnectorHandler(1, words, 4, family), STATUS_SUCCESS);
  EXPECT_EQ(words[0], required);
  EXPECT_EQ(words[1], 0xAAAAAAAAu);
  EXPECT_EQ(CDeviceFamily::JackConnectorHandler(1, words, required - 1, family), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CDeviceFamily::JackConnectorHandler(2, words, required, family), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CDeviceFamily::JackConnectorHandler(1, nullptr, required, family), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(CDeviceFamily::JackConnectorHandler(1, words, required, family), STATUS_SUCCESS);
  // After the list words 0 and 2, each group gives its number and entry count, then three words an
  // entry: the index, the last field and the first field of the table entry. Group 1 ends in 0, 4,
  // 11. The 16th word shows that nothing is written past 60 bytes.
  EXPECT_EQ(std::vector<ULONG>(words, words + 16),
            (std::vector<ULONG>{0, 2, 0, 2, 0, 0, 1, 1, 0, 4, 1, 1, 0, 4, 11, 0xAAAAAAAA}));
  ASSERT_EQ(CDeviceFamily::JackMaskHandler(1, words, sizeof words, family), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>(words, words + 15),
            (std::vector<ULONG>{0, 2, 0, 2, 0, 0x01, 0x01, 1, 0x02, 0x02, 1, 1, 0, 0x10, 0x10}));
}

TEST_F(FamilyRig, AnEmptyJackTableIsTwoWords) {
  family->jacks = false;
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  ULONG words[3] = {7, 7, 7};
  EXPECT_EQ(CDeviceFamily::JackMaskHandler(1, words, 4, family), STATUS_SUCCESS);
  EXPECT_EQ(words[0], 8u);
  ASSERT_EQ(CDeviceFamily::JackMaskHandler(1, words, 8, family), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>(words, words + 3), (std::vector<ULONG>{0, 0, 7}));
  ULONG select[5] = {0, 0, 0, 0, 0};
  EXPECT_EQ(CDeviceFamily::JackSelectHandler(2, select, 12, family), STATUS_INVALID_PARAMETER);
}

TEST_F(FamilyRig, JackSelectionIsReadOnce) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  // The vector is padded to five words whatever size is passed, so the handler has to judge by the
  // size argument.
  auto select = [&](std::vector<ULONG> words, ULONG size) {
    words.resize(5);
    return CDeviceFamily::JackSelectHandler(2, words.data(), size, family);
  };
  std::vector<ULONG> out(5, 0xAAAAAAAA);
  auto get = [&](ULONG size = 20) { return CDeviceFamily::JackSelectHandler(1, out.data(), size, family); };
  EXPECT_EQ(get(), STATUS_INVALID_PARAMETER) << "nothing selected yet";
  EXPECT_EQ(select({1, 0, 0}, 12), STATUS_INVALID_PARAMETER) << "word 0 must be 0";
  EXPECT_EQ(select({0, 2, 0}, 12), STATUS_INVALID_PARAMETER) << "no group 2";
  EXPECT_EQ(select({0, 1, 1}, 12), STATUS_INVALID_PARAMETER) << "group 1 has one entry";
  EXPECT_EQ(select({0, 0, 1}, 11), STATUS_INVALID_PARAMETER);
  // Selects entry 1 of group 0, whose masks are both 0x02.
  ASSERT_EQ(select({0, 0, 1}, 12), STATUS_SUCCESS);
  EXPECT_EQ(get(19), STATUS_INVALID_PARAMETER) << "too small; the selection stays";
  ASSERT_EQ(get(), STATUS_SUCCESS);
  // The answer holds the group, the entry and the two masks in words 3 and 4. Word 2 is not
  // written and keeps its fill value.
  EXPECT_EQ(out, (std::vector<ULONG>{0, 0, 0xAAAAAAAA, 0x02, 0x02}));
  EXPECT_EQ(get(), STATUS_INVALID_PARAMETER) << "a second read needs a new selection";
  ASSERT_EQ(select({0, 1, 0}, 12), STATUS_SUCCESS);
  ASSERT_EQ(get(), STATUS_SUCCESS);
  EXPECT_EQ(out[1], 1u);
  EXPECT_EQ(out[3], 0x10u);
}

TEST_F(FamilyRig, JackPropertiesAreRegisteredOnceWithTheMainMiniport) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  EXPECT_EQ(info()->RegisterJackProperties(0), STATUS_SUCCESS) << "no miniport yet: nothing to do";
  RecordingMiniport miniport;
  dm.Context()->MiniportPrivate[0] = &miniport;
  ASSERT_EQ(info()->RegisterJackProperties(0), STATUS_SUCCESS);
  // The tests below use the effects by position in this order, so a change in the order of
  // registration changes which one they call.
  EXPECT_EQ(miniport.ids, (std::vector<LONG>{43, 42, 44}));
  EXPECT_EQ(info()->RegisterJackProperties(0), STATUS_SUCCESS);
  EXPECT_EQ(miniport.ids.size(), 3u) << "each effect is made once";
  // The registered effects reach the handlers.
  ULONG size = 0;
  // Four bytes are again the question for the size, and 60 is the size of the full list, so the
  // call went through the effect to the handler and found this family.
  ASSERT_EQ(miniport.effects[1]->GetParameters(&size, 4), STATUS_SUCCESS);
  EXPECT_EQ(size, 60u);
  EXPECT_EQ(miniport.effects[0]->SetParameters(&size, 4), STATUS_INVALID_PARAMETER);
  LONG v = 0;
  EXPECT_EQ(miniport.effects[2]->SetChannelValues(&v, nullptr, 0), STATUS_NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace usbtest
