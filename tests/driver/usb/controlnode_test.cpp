// The hardware control nodes: the exact SET_CUR each kind sends for values
// across and beyond its range, what it reports back, Reset after a power-up,
// refused and short requests, the counted shared mute and its LED, group
// offsets, listeners, register switches and the range answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicefamily.h"
#include "fake_usb.h"
#include "featureunitvalue.h"
#include "featureunitvolume.h"
#include "groupvolumecontrol.h"
#include "inputselectcontrol.h"
#include "machine.h"
#include "mappedvolumecontrol.h"
#include "registerbitcontrol.h"
#include "sharedmutecontrol.h"

namespace usbtest {
namespace {

// Drives single control nodes against a fake USB adapter and compares the requests they send, byte
// for byte, with the expected ones. NodeRig builds the nodes and owns one reference to each; a
// test sets a value, drains the recorded requests with usb.Take(), and steers the replies through
// usb.script and usb.urbsAvailable. A node has two states per side: Value(), which is what callers
// are told, and Saved(), the word last taken by the device, which Reset sends again. Much of the
// checking is about when these two change and when they must not.
constexpr ULONG kNodeTag = MakeTag("FamT");
// Levels are fixed point with 65536 to the decibel, while the wire carries 256 to the decibel, low
// byte first. So -34.5 dB is -2260992 here and -8832 on the wire, which is 0xDD80, sent as 0x80
// 0xDD.
constexpr LONG NodeDb(double db) { return static_cast<LONG>(db * 65536.0); }

// Channel and unit dwords as the families write them.
constexpr ULONG Channels(UCHAR selL, UCHAR chL, UCHAR selR, UCHAR chR) {
  // The left side is the low word and the right side the high word, each with the selector below
  // the channel: Channels(2, 1, 2, 2) is 0x02020102. The last channel is widened to ULONG first
  // because 0xFF shifted by 24 does not fit a signed int.
  return selL | (chL << 8) | (selR << 16) | (static_cast<ULONG>(chR) << 24);
}
// Unit(9, 0, 2) is 0x00020009: unit 9, interface 0, two data bytes per request.
constexpr ULONG Unit(UCHAR id, UCHAR interfaceNumber, UCHAR size) { return id | (interfaceNumber << 8) | (size << 16); }

// The order is maximum, minimum, step, the same order in which GetParameters returns them.
const VolumeRange kMicRange = {NodeDb(12), NodeDb(-34.5), NodeDb(1.5)};
const VolumeRange kQuarterRange = {NodeDb(0), NodeDb(-46.5), NodeDb(0.25)};
// Each pair is a source number and the input sent for it. Sources 8 and 9 share input 4, so the
// input alone does not tell which source was chosen.
const InputSelectMapping kNodeRecordMap[] = {{1, 2}, {4, 1}, {7, 3}, {8, 4}, {9, 4}};

// Records the mute LED and the listeners' calls.
class LedFamily : public CDeviceFamily {
 public:
  LedFamily() : CDeviceFamily(nullptr, kNodeTag) {}
  STDMETHODIMP SetMuteLed(BOOLEAN mute) override {
    leds.push_back(mute);
    return STATUS_SUCCESS;
  }
  // Keeps the whole history, not just the last state, so a repeated LED call with the same value
  // would show up in a comparison.
  std::vector<BOOLEAN> leds;
};

// Lives on a test's stack, so Release only counts and never deletes. A node that holds it must
// therefore be gone before the listener leaves scope, and refs must be back at zero by then.
class RecordingListener : public IAudioEffect {
 public:
  STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
  STDMETHODIMP SetParameters(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override {
    // An entry reads side, value, tag, such as "L-196608/4" for -3 dB on the left. Only one side
    // is recorded per call, the left if both are given, and right must be valid when left is null.
    calls.push_back(std::string(left ? "L" : "R") + std::to_string(left ? *left : *right) + "/" + std::to_string(tag));
    if (left) *left = 12345;  // must not reach the node
    return STATUS_UNSUCCESSFUL;  // ignored
  }
  STDMETHODIMP GetParameters(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Process(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Reset() override { return STATUS_NOT_IMPLEMENTED; }
  long refs = 0;
  std::vector<std::string> calls;
};

// Catches the register write at WriteField, so a test sees the register, value and mask without a
// device, and can make the write fail through result.
class Switch : public CRegisterBitControl {
 public:
  using CRegisterBitControl::CRegisterBitControl;
  std::vector<std::vector<ULONG>> writes;
  NTSTATUS result = STATUS_SUCCESS;

 protected:
  NTSTATUS WriteField(ULONG reg, ULONG value, ULONG mask) override {
    writes.push_back({reg, value, mask});
    return result;
  }
};

enum class Kind { Volume, Value, Select, SharedMute };

struct NodeRig : ::testing::Test {
  // The rig holds its own reference on the family and hands the pointer to the fake adapter, which
  // is how a shared mute reaches SetMuteLed.
  NodeRig() {
    family = new (NonPagedPool, kNodeTag) LedFamily();
    family->NonDelegatingAddRef();
    usb.family = family;
  }
  ~NodeRig() override {
    // Nodes are released before the family and before the reference check, since a live node still
    // counts in usb.refs. The machine shuts down last, so its report covers what the nodes and the
    // family left behind.
    for (CControlNode* n : nodes) n->Release();
    family->NonDelegatingRelease();
    EXPECT_EQ(usb.refs, 0) << "a node kept the USB device";
    std::string problems;
    for (const std::string& p : machine.Shutdown()) problems += p + "\n";
    EXPECT_EQ(problems, "");
  }
  template <typename T>
  T* Keep(T* node) {
    // This is the reference the destructor releases. A test that drops a node early must also
    // remove it from nodes, or it would be released twice.
    node->AddRef();
    nodes.push_back(node);
    return node;
  }
  // Mic volume on unit 9, stereo on channels 1 and 2.
  CFeatureUnitVolume* Volume(const VolumeRange& range = kMicRange, UCHAR hardware = 1) {
    // 0x00020001 presets the saved words: 1 for the left side, 2 for the right. These odd values
    // make a Reset that sends untouched presets easy to recognise.
    auto n = Keep(new (NonPagedPool, kNodeTag) CFeatureUnitVolume(usb.Common(), ControlMicVol, 0x00020001,
                                                              Channels(2, 1, 2, 2), Unit(9, 0, 2)));
    n->InitRange(&range, 1, hardware);
    return n;
  }
  CFeatureUnitValue* Value(UCHAR hardware = 1) {
    auto n = Keep(new (NonPagedPool, kNodeTag) CFeatureUnitValue(usb.Common(), ControlLineInMute, 0, Channels(1, 1, 1, 2),
                                                             Unit(11, 0, 1)));
    n->SetEnabled(1, hardware);
    return n;
  }
  CInputSelectControl* Select() {
    // A right side of 0xFF, 0xFF marks it as absent, so this node sends for the left side only.
    auto n = Keep(new (NonPagedPool, kNodeTag) CInputSelectControl(usb.Common(), ControlRecordSel, 0,
                                                               Channels(0, 0, 0xFF, 0xFF), Unit(7, 0, 1), kNodeRecordMap,
                                                               sizeof kNodeRecordMap / sizeof kNodeRecordMap[0]));
    n->SetEnabled(0, 1);
    return n;
  }
  // The master mute: unit 13, mute selector, channel 0 only.
  CSharedMuteControl* Mute() {
    auto n = Keep(new (NonPagedPool, kNodeTag) CSharedMuteControl(usb.Common(), ControlMasterMute, 0,
                                                              Channels(1, 0, 0xFF, 0xFF), Unit(13, 0, 1)));
    n->SetEnabled(1, 1);
    return n;
  }
  CFeatureUnitControl* Make(Kind kind) {
    switch (kind) {
      case Kind::Volume: return Volume();
      case Kind::Value: return Value();
      case Kind::Select: return Select();
      case Kind::SharedMute: return Mute();
    }
    return nullptr;
  }

  plat::Machine machine;
  FakeUsbAdapter usb;
  LedFamily* family = nullptr;
  std::vector<CControlNode*> nodes;
};

// Side 0 is left and 1 is right. The other pointer is null, which tells the node to leave that
// side alone.
NTSTATUS SetSide(IAudioEffect* node, int side, LONG* value, ULONG tag = 0) {
  return side == 0 ? node->SetChannelValues(value, nullptr, tag) : node->SetChannelValues(nullptr, value, tag);
}

// --- What goes on the wire -------------------------------------------------------------------

struct WireCase {
  const char* name;
  Kind kind;
  int side;
  LONG value;
  NTSTATUS status;
  std::vector<Wire> wire;
  LONG reported;  // the caller's value afterwards, and the node's value
};

TEST_F(NodeRig, EachKindSendsExactlyItsRequest) {
  // Stepping and clamping are separate. With a 1.5 dB step, 20 dB is cut to 13 steps, 19.5 dB, and
  // reported as such, while the wire gets the 12 dB maximum. The cut goes toward zero, so -1 dB is
  // reported as 0 although exactly -1 dB, 0xFF00, is sent.
  const WireCase cases[] = {
      {"volume at its maximum", Kind::Volume, 0, NodeDb(12), STATUS_SUCCESS, {SetCur(2, 1, 9, 0, {0x00, 0x0C})}, NodeDb(12)},
      {"volume at its minimum", Kind::Volume, 0, NodeDb(-34.5), STATUS_SUCCESS, {SetCur(2, 1, 9, 0, {0x80, 0xDD})},
       NodeDb(-34.5)},
      {"volume above: maximum sent, stepped value kept", Kind::Volume, 0, NodeDb(20), STATUS_SUCCESS,
       {SetCur(2, 1, 9, 0, {0x00, 0x0C})}, NodeDb(19.5)},
      {"volume below: minimum sent", Kind::Volume, 0, NodeDb(-60), STATUS_SUCCESS, {SetCur(2, 1, 9, 0, {0x80, 0xDD})},
       NodeDb(-60)},
      {"volume off the step: exact level sent", Kind::Volume, 0, NodeDb(-1), STATUS_SUCCESS,
       {SetCur(2, 1, 9, 0, {0x00, 0xFF})}, 0},
      {"volume mute", Kind::Volume, 0, kVolumeMute, STATUS_SUCCESS, {SetCur(2, 1, 9, 0, {0x00, 0x80})}, kVolumeMute},
      {"volume right side on channel 2", Kind::Volume, 1, NodeDb(-34.5), STATUS_SUCCESS,
       {SetCur(2, 2, 9, 0, {0x80, 0xDD})}, NodeDb(-34.5)},
      {"value on", Kind::Value, 0, 1, STATUS_SUCCESS, {SetCur(1, 1, 11, 0, {0x01})}, 1},
      {"value off, right", Kind::Value, 1, 0, STATUS_SUCCESS, {SetCur(1, 2, 11, 0, {0x00})}, 0},
      {"value: the low byte of a one-byte control", Kind::Value, 0, 0x10001, STATUS_SUCCESS,
       {SetCur(1, 1, 11, 0, {0x01})}, 0x10001},
      {"select line in (1) is input 2", Kind::Select, 0, 1, STATUS_SUCCESS, {SetCur(0, 0, 7, 0, {0x02})}, 1},
      {"select microphone (4) is input 1", Kind::Select, 0, 4, STATUS_SUCCESS, {SetCur(0, 0, 7, 0, {0x01})}, 4},
      {"select 9 is input 4", Kind::Select, 0, 9, STATUS_SUCCESS, {SetCur(0, 0, 7, 0, {0x04})}, 9},
      {"select an unknown source", Kind::Select, 0, 5, STATUS_UNSUCCESSFUL, {}, 0},
      {"select beyond the table", Kind::Select, 0, 10, STATUS_UNSUCCESSFUL, {}, 0},
      {"shared mute on: the mono unit only", Kind::SharedMute, 0, 1, STATUS_SUCCESS,
       {SetCur(1, 0, 13, 0, {0x01})}, 1},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh node, so no value or mute count carries over from the case before.
    CFeatureUnitControl* node = Make(c.kind);
    LONG value = c.value;
    EXPECT_EQ(SetSide(node, c.side, &value), c.status);
    std::vector<Wire> sent = usb.Take();
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // count.
    ASSERT_EQ(sent.size(), c.wire.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(Hex(sent[i]), Hex(c.wire[i]));
    // For the refused selects the reported column is only a filler and is not compared. The
    // caller's own variable is checked for volumes, whose stepped value is written back to it.
    if (c.kind != Kind::Select || NT_SUCCESS(c.status)) {
      if (c.kind == Kind::Volume) EXPECT_EQ(value, c.reported);
      EXPECT_EQ(node->Value(c.side), c.reported);
    }
  }
}

TEST_F(NodeRig, QuarterDecibelStepReportsTheStepBelow) {
  CFeatureUnitVolume* node = Volume(kQuarterRange);
  // 0.3 dB is 19660 and the step is 16384, so one whole step remains: 0.25 dB is reported. That
  // lies above the 0 dB maximum, which limits only what is sent.
  LONG value = NodeDb(0.3);
  ASSERT_EQ(node->SetChannelValues(&value, nullptr, ControlMasterVol), STATUS_SUCCESS);
  EXPECT_EQ(value, NodeDb(0.25));
  EXPECT_EQ(Hex(usb.Take().at(0)), Hex(SetCur(2, 1, 9, 0, {0x00, 0x00}))) << "clamped to the 0 dB maximum";
}

TEST_F(NodeRig, BothSidesGoLeftThenRight) {
  CFeatureUnitVolume* node = Volume();
  LONG left = NodeDb(-3), right = NodeDb(-6);
  ASSERT_EQ(node->SetChannelValues(&left, &right, 0), STATUS_SUCCESS);
  std::vector<Wire> sent = usb.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Hex(sent[0]), Hex(SetCur(2, 1, 9, 0, {0x00, 0xFD})));
  EXPECT_EQ(Hex(sent[1]), Hex(SetCur(2, 2, 9, 0, {0x00, 0xFA})));
  // Saved() is signed, so the expected word needs the cast: 0xFD00 becomes -768, which is -3 dB at
  // 256 to the decibel. Uncast it would be 64768 and never match.
  EXPECT_EQ(node->Saved(0), static_cast<SHORT>(0xFD00));
  EXPECT_EQ(node->Saved(1), static_cast<SHORT>(0xFA00));
}

// --- Hardware flag, Reset, absent sides -----------------------------------------------------

TEST_F(NodeRig, WithoutHardwareNothingIsSentUntilReset) {
  // With the hardware flag at 0 a set still succeeds and changes Value(), but the saved words stay
  // as constructed. Reset does not look at the flag, so it sends those words and not the 6 dB just
  // set.
  CFeatureUnitVolume* volume = Volume(kMicRange, /*hardware=*/0);
  CFeatureUnitValue* value = Value(/*hardware=*/0);
  LONG v = NodeDb(6), on = 1;
  EXPECT_EQ(volume->SetChannelValues(&v, &v, 0), STATUS_SUCCESS);
  EXPECT_EQ(value->SetChannelValues(&on, nullptr, 0), STATUS_SUCCESS);
  EXPECT_TRUE(usb.Take().empty());
  EXPECT_EQ(volume->Value(1), NodeDb(6));
  // Reset sends what the constructor saved (low word left, high word right).
  EXPECT_EQ(volume->Reset(), STATUS_SUCCESS);
  std::vector<Wire> sent = usb.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Hex(sent[0]), Hex(SetCur(2, 1, 9, 0, {0x01, 0x00})));
  EXPECT_EQ(Hex(sent[1]), Hex(SetCur(2, 2, 9, 0, {0x02, 0x00})));
}

TEST_F(NodeRig, ResetSendsTheLastValueTheDeviceTook) {
  CFeatureUnitVolume* node = Volume();
  LONG v = NodeDb(-7.5);
  ASSERT_EQ(node->SetChannelValues(&v, nullptr, 0), STATUS_SUCCESS);
  // Discards the request made by the set, so that the next Take() holds only what Reset sent.
  usb.Take();
  ASSERT_EQ(node->Reset(), STATUS_SUCCESS);
  std::vector<Wire> sent = usb.Take();
  ASSERT_EQ(sent.size(), 2u);
  // -7.5 dB is -1920 on the wire scale, 0xF880. The right side was never set, so its preset word 2
  // goes out unchanged.
  EXPECT_EQ(Hex(sent[0]), Hex(SetCur(2, 1, 9, 0, {0x80, 0xF8})));
  EXPECT_EQ(Hex(sent[1]), Hex(SetCur(2, 2, 9, 0, {0x02, 0x00})));
}

TEST_F(NodeRig, AbsentSidesAreNeverSent) {
  // 0xFF in either the selector or the channel is enough to make a side absent. Setting or
  // resetting an absent side is not an error: even the node with neither side returns success and
  // sends nothing.
  struct Case {
    const char* name;
    ULONG channels;
    size_t sentBySet, sentByReset;
  } cases[] = {
      {"mono: right channel absent", Channels(2, 0, 2, 0xFF), 1, 1},
      {"right selector absent", Channels(2, 1, 0xFF, 2), 1, 1},
      {"left channel absent", Channels(2, 0xFF, 2, 2), 1, 1},
      {"nothing there", Channels(0xFF, 0xFF, 0xFF, 0xFF), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = Keep(new (NonPagedPool, kNodeTag) CFeatureUnitVolume(usb.Common(), ControlMicVol, 0, c.channels,
                                                                 Unit(9, 0, 2)));
    node->InitRange(&kMicRange, 1, 1);
    LONG l = 0, r = 0;
    EXPECT_EQ(node->SetChannelValues(&l, &r, 0), STATUS_SUCCESS);
    std::vector<Wire> sent = usb.Take();
    EXPECT_EQ(sent.size(), c.sentBySet);
    // Byte 3 of the request is the control selector. The check guards against the absent marker
    // being sent as if it were a real selector.
    for (const Wire& w : sent) EXPECT_NE(w[3], 0xFF) << "no request names selector 0xFF";
    EXPECT_EQ(node->Reset(), STATUS_SUCCESS);
    EXPECT_EQ(usb.Take().size(), c.sentByReset);
  }
}

// --- Refused requests -----------------------------------------------------------------------

TEST_F(NodeRig, ARefusedRequestKeepsTheValueAndFails) {
  // Three ways to fail: the device stalls, it takes too few bytes, or no URB can be had, in which
  // case the scripted Ack is never reached.
  struct Case {
    const char* name;
    Answer answer;
    bool urbs;
  } answers[] = {{"stall", Answer::Stall, true}, {"short", Answer::Short, true}, {"no URB", Answer::Ack, false}};
  const Kind kinds[] = {Kind::Volume, Kind::Value, Kind::Select, Kind::SharedMute};
  for (const Case& a : answers) {
    for (Kind kind : kinds) {
      SCOPED_TRACE(std::string(a.name) + " kind " + std::to_string(static_cast<int>(kind)));
      CFeatureUnitControl* node = Make(kind);
      RecordingListener listener;
      ASSERT_EQ(node->AddListener(&listener), STATUS_SUCCESS);
      // AddListener replays the current values to the new listener, so those calls are cleared
      // before checking that a refused value causes none.
      listener.calls.clear();
      const LONG before = node->Value(0);
      const SHORT savedBefore = node->Saved(0);
      usb.urbsAvailable = a.urbs;
      usb.script = {a.answer};
      // -12 dB is in range and a whole number of steps, and 1 is valid for the other kinds, so the
      // refused request is the only reason left for the set to fail.
      LONG value = kind == Kind::Volume ? NodeDb(-12) : 1;
      EXPECT_FALSE(NT_SUCCESS(node->SetChannelValues(&value, nullptr, 0)));
      EXPECT_EQ(node->Value(0), before);
      EXPECT_EQ(node->Saved(0), savedBefore);
      EXPECT_TRUE(listener.calls.empty()) << "a refused value is not passed on";
      // The reference taken for the mute has to be given back when the chip refuses it; otherwise
      // the node would count as muted while the chip is not.
      if (kind == Kind::SharedMute) EXPECT_EQ(static_cast<CSharedMuteControl*>(node)->MuteReferences(), 0);
      EXPECT_TRUE(family->leds.empty());
      // The fake adapter is shared by all the combinations, so its script and recorded requests
      // are cleared before the next node is made.
      usb.urbsAvailable = true;
      usb.script.clear();
      usb.Take();
      nodes.back()->Release();  // drop it before the listener goes
      // Without this the rig's destructor would release the node a second time.
      nodes.pop_back();
      EXPECT_EQ(listener.refs, 0);
    }
  }
}

TEST_F(NodeRig, ARefusedRightSideKeepsTheLeftThatArrived) {
  CFeatureUnitVolume* node = Volume();
  // Answers are used in sending order, so the left request succeeds and the right one stalls. The
  // call as a whole fails, yet the left side is not rolled back: it keeps -3 dB, and the right
  // side keeps its preset word 2.
  usb.script = {Answer::Ack, Answer::Stall};
  LONG left = NodeDb(-3), right = NodeDb(-6);
  EXPECT_EQ(node->SetChannelValues(&left, &right, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(node->Value(0), NodeDb(-3));
  EXPECT_EQ(node->Value(1), 0);
  EXPECT_EQ(node->Saved(0), static_cast<SHORT>(0xFD00));
  EXPECT_EQ(node->Saved(1), 2);
}

TEST_F(NodeRig, AFailedResetStopsAtTheFailingSide) {
  CFeatureUnitVolume* node = Volume();
  // Reset sends left before right and gives up at the first failure, so one request is recorded
  // where a full Reset would send two.
  usb.script = {Answer::Stall};
  EXPECT_EQ(node->Reset(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usb.Take().size(), 1u);
}

// --- Shared mute ----------------------------------------------------------------------------

TEST_F(NodeRig, SharedMuteCountsItsUsersAndDrivesTheLed) {
  CSharedMuteControl* mute = Mute();
  // Only the moves from 0 to 1 and from 1 to 0 reach the chip and the LED; the second mute and the
  // first unmute just change the count. An unmute at zero is accepted and leaves the count there,
  // so extra unmutes cannot cancel a later mute. The wire column is per step, while the leds
  // column is the history so far.
  struct Step {
    BOOLEAN mute;
    LONG count;
    std::vector<Wire> wire;
    std::vector<BOOLEAN> leds;
  } steps[] = {
      {FALSE, 0, {}, {}},  // an unmute with nothing held
      {TRUE, 1, {SetCur(1, 0, 13, 0, {0x01})}, {TRUE}},
      {TRUE, 2, {}, {TRUE}},
      {FALSE, 1, {}, {TRUE}},
      {FALSE, 0, {SetCur(1, 0, 13, 0, {0x00})}, {TRUE, FALSE}},
      {FALSE, 0, {}, {TRUE, FALSE}},
      {TRUE, 1, {SetCur(1, 0, 13, 0, {0x01})}, {TRUE, FALSE, TRUE}},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(mute->AcquireMuteReference(s.mute), STATUS_SUCCESS);
    EXPECT_EQ(mute->MuteReferences(), s.count);
    std::vector<Wire> sent = usb.Take();
    ASSERT_EQ(sent.size(), s.wire.size());
    for (size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(Hex(sent[k]), Hex(s.wire[k]));
    EXPECT_EQ(family->leds, s.leds);
  }
}

TEST_F(NodeRig, SharedMuteUserAndForcedMuteAddUp) {
  CSharedMuteControl* mute = Mute();
  LONG on = 1, off = 0;
  // The user's mute and the stream's mute are separate references: the count goes 1, 2, 1, 0. The
  // chip is muted at the first and unmuted at the last, so the three calls up to the size check
  // send a single request.
  ASSERT_EQ(mute->SetChannelValues(&on, nullptr, ControlMasterMute), STATUS_SUCCESS);
  ASSERT_EQ(mute->AcquireMuteReference(TRUE), STATUS_SUCCESS);  // a non-audio stream
  ASSERT_EQ(mute->SetChannelValues(&off, nullptr, ControlMasterMute), STATUS_SUCCESS);
  EXPECT_EQ(mute->MuteReferences(), 1) << "still muted for the stream";
  EXPECT_EQ(usb.Take().size(), 1u);
  ASSERT_EQ(mute->AcquireMuteReference(FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Hex(usb.Take().at(0)), Hex(SetCur(1, 0, 13, 0, {0x00})));
  EXPECT_EQ(family->leds, (std::vector<BOOLEAN>{TRUE, FALSE}));
  // A repeated value takes no second reference (and, by default, is accepted).
  ASSERT_EQ(mute->SetChannelValues(&off, nullptr, ControlMasterMute), STATUS_SUCCESS);
  EXPECT_EQ(mute->MuteReferences(), 0);
}

TEST_F(NodeRig, SharedMuteRefusingUnchangedValues) {
  CSharedMuteControl* mute = Mute();
  mute->SetRefuseUnchanged(TRUE);
  LONG off = 0, on = 1;
  // A new node already holds 0, so in this mode the very first "off" counts as unchanged and is
  // refused.
  EXPECT_EQ(mute->SetChannelValues(&off, nullptr, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mute->SetChannelValues(&on, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(mute->SetChannelValues(&on, nullptr, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mute->MuteReferences(), 1);
  // Off now differs from the held value 1, so this refusal comes from the missing hardware flag
  // and not from the unchanged-value rule.
  mute->SetEnabled(1, 0);
  EXPECT_EQ(mute->SetChannelValues(&off, nullptr, 0), STATUS_UNSUCCESSFUL) << "without hardware nothing is taken";
  EXPECT_EQ(mute->Value(0), 1);
}

TEST_F(NodeRig, SharedMuteRefusedUnmuteStaysMuted) {
  CSharedMuteControl* mute = Mute();
  ASSERT_EQ(mute->AcquireMuteReference(TRUE), STATUS_SUCCESS);
  // A failed unmute must keep the reference. If the count had dropped to 0, the retry below would
  // be an unmute with nothing held, nothing would be sent and the chip would stay muted.
  usb.script = {Answer::Stall};
  EXPECT_EQ(mute->AcquireMuteReference(FALSE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mute->MuteReferences(), 1);
  EXPECT_EQ(family->leds, (std::vector<BOOLEAN>{TRUE}));
  EXPECT_EQ(mute->AcquireMuteReference(FALSE), STATUS_SUCCESS);
  EXPECT_EQ(family->leds, (std::vector<BOOLEAN>{TRUE, FALSE}));
}

// --- Group and mapped volumes ----------------------------------------------------------------

TEST_F(NodeRig, GroupOffsetsMoveItsMembers) {
  auto group = Keep(new (NonPagedPool, kNodeTag) CGroupVolumeControl(usb.Common(), ControlMasterVol, 0x0025,
                                                                 Channels(2, 0, 0xFF, 0xFF), Unit(13, 0, 2)));
  // The final 0 is the hardware flag: setting the group sends nothing to its own unit 13 and only
  // moves the offsets of its members.
  group->InitRange(&kQuarterRange, 1, 0);
  auto member = Keep(new (NonPagedPool, kNodeTag) CMappedVolumeControl(usb.Common(), ControlMicVol, 0,
                                                                   Channels(2, 1, 2, 2), Unit(9, 0, 2)));
  member->InitRange(&kMicRange, 0, 1);
  ASSERT_EQ(group->AddMember(member), STATUS_SUCCESS);
  LONG own = NodeDb(3);
  ASSERT_EQ(member->SetChannelValues(&own, nullptr, 0), STATUS_SUCCESS);
  usb.Take();
  // The master level becomes the member's offset, and the member sends the sum of its own value
  // and that offset again. The 3 dB stays its own value, so a later group change starts from it
  // and does not add up.
  LONG master = NodeDb(-6);
  ASSERT_EQ(group->SetChannelValues(&master, nullptr, ControlMasterVol), STATUS_SUCCESS);
  EXPECT_EQ(member->GroupOffset(0), NodeDb(-6));
  EXPECT_EQ(member->Value(0), NodeDb(3)) << "the member keeps its own value";
  std::vector<Wire> sent = usb.Take();
  ASSERT_EQ(sent.size(), 1u) << "the group itself sends nothing";
  EXPECT_EQ(Hex(sent[0]), Hex(SetCur(2, 1, 9, 0, {0x00, 0xFD})));  // 3 - 6 = -3 dB
  // A member's refusal reaches the caller.
  usb.script = {Answer::Stall};
  // Setting the same master level again still makes the member send, which is why the stall is
  // seen here.
  EXPECT_EQ(group->SetChannelValues(&master, nullptr, ControlMasterVol), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(group->SetChannelValues(nullptr, nullptr, 0), STATUS_UNSUCCESSFUL);
  // Reset sends the group's saved value to its own unit.
  usb.Take();
  // Reset goes to the group's own unit even with the hardware flag at 0. The saved word is the
  // 0x0025 from the constructor, because the earlier sets never reached unit 13; the right side is
  // absent, so there is one request.
  ASSERT_EQ(group->Reset(), STATUS_SUCCESS);
  EXPECT_EQ(Hex(usb.Take().at(0)), Hex(SetCur(2, 0, 13, 0, {0x25, 0x00})));
}

TEST_F(NodeRig, MappedVolumeSilencedByAMutedGroup) {
  auto member = Keep(new (NonPagedPool, kNodeTag) CMappedVolumeControl(usb.Common(), ControlMicVol, 0,
                                                                   Channels(2, 1, 2, 2), Unit(9, 0, 2)));
  member->InitRange(&kMicRange, 0, 1);
  // A muted group is a special value, not a level to add. The member sends the mute word 0x8000
  // and not the range minimum, which would be 0x80 0xDD.
  member->SetGroupOffset(0, kVolumeMute);
  LONG v = NodeDb(3);
  ASSERT_EQ(member->SetChannelValues(&v, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(Hex(usb.Take().at(0)), Hex(SetCur(2, 1, 9, 0, {0x00, 0x80})));
}

// --- Listeners ------------------------------------------------------------------------------

TEST_F(NodeRig, ListenersHearEveryAcceptedValueNewestFirst) {
  CFeatureUnitVolume* node = Volume();
  RecordingListener first, second;
  LONG v = NodeDb(-3);
  // The tag given here is 0, but the replay when a listener is added carries 4. A value set later
  // is passed on with the tag of that call, as the 8 further down shows.
  ASSERT_EQ(node->SetChannelValues(&v, &v, 0), STATUS_SUCCESS);
  ASSERT_EQ(node->AddListener(&first), STATUS_SUCCESS);
  EXPECT_EQ(first.calls, (std::vector<std::string>{"L" + std::to_string(NodeDb(-3)) + "/4",
                                                   "R" + std::to_string(NodeDb(-3)) + "/4"}));
  first.calls.clear();
  ASSERT_EQ(node->AddListener(&second), STATUS_SUCCESS);
  EXPECT_EQ(first.calls.size(), 2u) << "an older listener hears the values again";
  EXPECT_EQ(second.calls.size(), 2u);
  first.calls.clear();
  second.calls.clear();
  LONG w = NodeDb(-4);  // stepped to -3 dB
  ASSERT_EQ(node->SetChannelValues(&w, nullptr, ControlMasterVol), STATUS_SUCCESS);
  EXPECT_EQ(second.calls, (std::vector<std::string>{"L" + std::to_string(NodeDb(-3)) + "/8"}));
  // The lists can only match if each listener was handed its own copy, since both overwrite the
  // value they receive with 12345.
  EXPECT_EQ(first.calls, second.calls);
  EXPECT_EQ(node->Value(0), NodeDb(-3)) << "a listener's write-back stays with the listener";
  EXPECT_EQ(first.refs, 1);
  // The listeners are locals and would be gone before the rig's destructor runs, so the node is
  // dropped here; its end gives back both references.
  nodes.back()->Release();
  nodes.pop_back();
  EXPECT_EQ(first.refs, 0);
  EXPECT_EQ(second.refs, 0);
}

// --- Register switches -----------------------------------------------------------------------

TEST_F(NodeRig, RegisterSwitchWritesItsBitField) {
  struct Case {
    ULONG tag;
    LONG value;
    std::vector<ULONG> write;
  } cases[] = {
      {ControlSpdifInSwitch, 1, {1, 0x04, 0x04}},
      {ControlSpdifInSwitch, 0, {1, 0x00, 0x04}},
      {ControlSpdifInSwitch, -7, {1, 0x04, 0x04}},
      {ControlSpdifOutSwitch, 1, {1, 0x00, 0x04}},  // written as "off"
      {ControlSpdifOutSwitch, 0, {1, 0x04, 0x04}},
  };
  // Register 1, shift 2, width 1, so the mask is 0x04. The tag passed with the call, not the one
  // given here, decides the polarity: the same node writes 0x00 for "on" when called with
  // ControlSpdifOutSwitch.
  auto node = Keep(new (NonPagedPool, kNodeTag) Switch(usb.Common(), ControlSpdifInSwitch, 1, 2, 1));
  for (const Case& c : cases) {
    LONG v = c.value;
    EXPECT_EQ(node->SetChannelValues(&v, nullptr, c.tag), STATUS_SUCCESS);
    ASSERT_EQ(node->writes.size(), 1u);
    EXPECT_EQ(node->writes[0], c.write) << c.tag << " " << c.value;
    node->writes.clear();
  }
  LONG v = 1;
  EXPECT_EQ(node->SetChannelValues(nullptr, &v, 0), STATUS_UNSUCCESSFUL);
  // The status of WriteField comes back to the caller unchanged. Reset returns success even while
  // writes are set to fail.
  node->result = STATUS_DEVICE_NOT_CONNECTED;
  EXPECT_EQ(node->SetChannelValues(&v, nullptr, 0), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(node->Reset(), STATUS_SUCCESS);
  // Shift 4 and width 3 give the mask 0x70, and the value 1 lands at 0x10. This node has its own
  // result, so the failure set above does not affect it.
  auto wide = Keep(new (NonPagedPool, kNodeTag) Switch(usb.Common(), 60, 3, 4, 3));
  EXPECT_EQ(wide->SetChannelValues(&v, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(wide->writes.at(0), (std::vector<ULONG>{3, 0x10, 0x70}));
  EXPECT_TRUE(usb.Take().empty());
}

// --- Range answers and the interface -------------------------------------------------------

TEST_F(NodeRig, RangeAnswers) {
  CFeatureUnitVolume* volume = Volume();
  CFeatureUnitValue* value = Value();
  CInputSelectControl* select = Select();
  select->SetRangeWord1(1);
  struct Case {
    IAudioEffect* node;
    // Eight LONGs, 32 bytes. Words 3 to 5 are maximum, minimum and step for the volume and zero
    // for the others; word 2 equals the first flag passed to InitRange or SetEnabled, and word 1
    // of the select comes from SetRangeWord1.
    std::vector<LONG> words;
  } cases[] = {
      {volume, {0, 0, 1, NodeDb(12), NodeDb(-34.5), NodeDb(1.5), 0, 0}},
      {value, {-1, -1, 1, 0, 0, 0, -1, -1}},
      {select, {-1, 1, 0, 0, 0, 0, -1, -1}},
  };
  for (const Case& c : cases) {
    // Filled with -1 so that words a node leaves alone can be told from words it sets to zero.
    std::vector<LONG> words(8, -1);
    EXPECT_EQ(c.node->GetParameters(words.data(), 32), STATUS_SUCCESS);
    EXPECT_EQ(words, c.words);
    // Nine LONGs give room for the 36-byte call. The size must be exactly 32: one byte less or
    // four more is refused, and the buffer must come back untouched.
    std::vector<LONG> big(9, -1);
    EXPECT_EQ(c.node->GetParameters(big.data(), 36), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c.node->GetParameters(big.data(), 31), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(big, std::vector<LONG>(9, -1));
    EXPECT_EQ(c.node->GetParameters(nullptr, 32), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c.node->SetParameters(words.data(), 32), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(c.node->Process(words.data(), 8), STATUS_NOT_IMPLEMENTED);
  }
  // The plain selector node has no set operation of its own, unlike the select node with its
  // source table.
  auto plain = Keep(new (NonPagedPool, kNodeTag) CFeatureUnitSelector(usb.Common(), 15, 0, 0, Unit(7, 0, 1)));
  LONG v = 1;
  EXPECT_EQ(plain->SetChannelValues(&v, nullptr, 0), STATUS_NOT_IMPLEMENTED);
}

TEST_F(NodeRig, QueryInterfaceAnswersTheEffectOnly) {
  CFeatureUnitValue* node = Value();
  PVOID out = nullptr;
  ASSERT_EQ(node->QueryInterface(IID_IAudioEffect, &out), STATUS_SUCCESS);
  EXPECT_EQ(out, static_cast<IAudioEffect*>(node));
  // Returns the reference QueryInterface added; left in place, the rig's single Release would not
  // free the node.
  static_cast<IAudioEffect*>(out)->Release();
  // Starts from a non-null pointer so that the check below proves the failed query cleared it.
  out = node;
  EXPECT_EQ(node->QueryInterface(IID_IUsbDevice, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace usbtest
