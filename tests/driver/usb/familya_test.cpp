// The family A object in the real adapter over the family A device model,
// with the device's Settings in the machine's registry: what the start
// builds, how every control reaches the chip (checked in the bus's control
// log and in the model), the register writes of non-audio streams, the
// mute LED and speaker configurations, and the stream group's channels.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "adaptercommon.h"
#include "driver_fixture.h"
#include "familya.h"
#include "familyrenderstream.h"
#include "sharedmutecontrol.h"
#include "sim/families/chip_device.h"
#include "usbbus.h"

namespace usbtest {
namespace {

using sim::families::ChipDevice;
using Report = std::array<uint8_t, 4>;

// Turns decibels into the controls' 16.16 fixed-point numbers: 1.5 dB becomes 98304 and -34.5 dB
// becomes -2260992. The cast cuts towards zero, which loses nothing for the halves of a decibel
// used here.
constexpr LONG FamilyADb(double db) { return static_cast<LONG>(db * 65536.0); }

// --- Stand-in stream objects (the family's stream classes are built elsewhere) -------------

struct StreamLog {
  std::vector<std::string> events;
};

// A render or capture stream that moves no data. It records initialisation, power states and its
// final release, and answers the calls a start does not need with neutral values or
// STATUS_NOT_IMPLEMENTED.
class FamilyAIsoStream final : public IIsoStream {
 public:
  FamilyAIsoStream(StreamLog* log, std::string name) : m_log(log), m_name(std::move(name)) {}
  STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  // The count is kept in a local because the object is gone after the delete. The log entry is
  // made first, while the name still exists, so it marks the real end of the stream and not just
  // one dropped reference.
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --m_refs;
    if (!left) {
      m_log->events.push_back("release " + m_name);
      delete this;
    }
    return left;
  }
  // Succeeds so that the start can go on to the channels. A partner would show up in the log
  // entry, so the expected "init render@1" also checks that none was passed.
  STDMETHODIMP InitIsoStream(ILoopbackReader* partner) override {
    m_log->events.push_back("init " + m_name + (partner ? " partner" : ""));
    return STATUS_SUCCESS;
  }
  // PowerDeviceD0 has the value 1, because 0 is the unspecified state. Taking one off gives the
  // usual name: PowerDeviceD3 is 4 and is logged as "D3".
  STDMETHODIMP SetDeviceState(ULONG state) override {
    m_log->events.push_back(m_name + " D" + std::to_string(state - 1));
    return STATUS_SUCCESS;
  }
#define KT_NOT_USED(...) { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP SetFormat(PWAVEFORMATEX, ULONG, RateChangeCallback*) override KT_NOT_USED()
  STDMETHODIMP Close(ULONG) override KT_NOT_USED()
  STDMETHODIMP WriteData(ULONG, PVOID, PVOID, ULONG) override KT_NOT_USED()
  STDMETHODIMP ReadData(ULONG, PVOID, PVOID, ULONG) override KT_NOT_USED()
  STDMETHODIMP Start(ULONG) override KT_NOT_USED()
  STDMETHODIMP Stop(ULONG) override KT_NOT_USED()
  STDMETHODIMP_(ULONG) GetRingSize(ULONG, ULONG) override { return 0; }
  STDMETHODIMP_(PVOID) GetRingBuffer(ULONG, ULONG) override { return nullptr; }
  STDMETHODIMP_(ULONG) GetFrameSize(ULONG) override { return 16; }
  STDMETHODIMP_(ULONG) GetStreamPosition(ULONG) override { return 0; }
  STDMETHODIMP CheckFormat(PWAVEFORMATEX, ULONG, BOOLEAN) override KT_NOT_USED()
  STDMETHODIMP SetWritePosition(ULONG, ULONG) override KT_NOT_USED()
  STDMETHODIMP ComputePacketSizes(PWAVEFORMATEX) override KT_NOT_USED()
  STDMETHODIMP_(VOID) BuildUrb(IsoIrpRecord*) override {}
  STDMETHODIMP_(VOID) ChooseAlternateSetting() override {}
  STDMETHODIMP SelectInterface(ULONG) override KT_NOT_USED()
  STDMETHODIMP SelectZeroBandwidth() override KT_NOT_USED()
  STDMETHODIMP ZeroFillSent(IsoIrpRecord*) override KT_NOT_USED()
  STDMETHODIMP_(VOID) Reserved21() override {}
  STDMETHODIMP_(LONG) GetPacketsPerUrb() override { return 10; }
  STDMETHODIMP_(LONG) GetIrpCount() override { return 3; }
  STDMETHODIMP ProcessCapturedData(IsoIrpRecord*) override KT_NOT_USED()
  STDMETHODIMP StartIsoStreaming() override KT_NOT_USED()
  STDMETHODIMP_(VOID) ResetStreamState(ULONG) override {}
  STDMETHODIMP_(VOID) ProcessCompletedIrps(PVOID, PVOID) override {}
  STDMETHODIMP IsoIrpCompletion(PDEVICE_OBJECT, PIRP, IsoIrpRecord*) override KT_NOT_USED()

 private:
  StreamLog* m_log;
  std::string m_name;
  // Starts at the creator's reference. Whoever receives the object from NewStreamObject owns that
  // one and ends the stream by releasing it.
  ULONG m_refs = 1;
};

// A virtual DMA channel that records how it is opened, given a format and released. The result of
// its Open is chosen at construction, which lets a test make the start fail at one particular
// channel.
class FakeChannel final : public IVirtualDmaStream {
 public:
  FakeChannel(StreamLog* log, ULONG index, NTSTATUS open) : m_log(log), m_index(index), m_open(open) {}
  STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --m_refs;
    if (!left) {
      m_log->events.push_back("release channel " + std::to_string(m_index));
      delete this;
    }
    return left;
  }
  // The entry is written whatever the result, so a refused open also appears in the log, followed
  // by the releases that clean up after it.
  STDMETHODIMP Open() override {
    m_log->events.push_back("open channel " + std::to_string(m_index));
    return m_open;
  }
  // Records which request reached which channel. The two UCHAR flags are promoted to int by
  // to_string, so they read as 0 or 1 in the log and not as characters.
  STDMETHODIMP SetFormatAndStart(PWAVEFORMATEX format, UCHAR capture, UCHAR second, RateChangeCallback*) override {
    m_log->events.push_back("format channel " + std::to_string(m_index) + " " + std::to_string(format->nChannels) +
                            "ch capture " + std::to_string(capture) + " second " + std::to_string(second));
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Close() override { return STATUS_SUCCESS; }
  STDMETHODIMP Start() override KT_NOT_USED()
  STDMETHODIMP Stop() override KT_NOT_USED()
  STDMETHODIMP Reserved6() override KT_NOT_USED()
  STDMETHODIMP Reserved7() override KT_NOT_USED()
  STDMETHODIMP Reserved8() override KT_NOT_USED()
  STDMETHODIMP StoreFormat(PWAVEFORMATEX) override KT_NOT_USED()
  STDMETHODIMP_(ULONG) GetPosition() override { return 0; }
  STDMETHODIMP SetWritePosition(ULONG) override KT_NOT_USED()
  STDMETHODIMP SetState(ULONG) override KT_NOT_USED()
#undef KT_NOT_USED

 private:
  StreamLog* m_log;
  ULONG m_index;
  NTSTATUS m_open;
  ULONG m_refs = 1;
};

// What the stand-ins of this test answer.
struct StreamPlan {
  StreamLog log;
  // The family makes channels 0 to 2, so the default matches none of them and every open succeeds.
  ULONG failChannelOpen = 99;  // this channel's Open fails
};
// The factory function has only the inner and outer pointers as parameters, so the plan reaches
// NewStreamObject through this global. The rig sets it in its constructor and clears it in its
// destructor, so two rigs must not be alive at once.
StreamPlan* g_streams = nullptr;

// The real family object with just the making of streams and channels replaced. Register writes,
// controls and the order of the start remain the driver's own code; Find and Pair let the tests
// look at its internal state.
class TestFamilyA : public CDeviceFamilyA {
 public:
  using CDeviceFamilyA::CDeviceFamilyA;
  CControlNode* Find(ULONG id) { return FindControlById(0, id); }
  const FilterPairInfo& Pair() const { return m_PairInfo[0]; }

 protected:
  // Hands back one new object holding one reference. Each is converted to its interface before it
  // goes into the PVOID, because a void pointer keeps no type and the address must already be that
  // of the interface.
  NTSTATUS NewStreamObject(StreamObject kind, IIsoStream* stream, ULONG index, PVOID* object) override {
    StreamLog* log = &g_streams->log;
    switch (kind) {
      case FamilyObjectRenderStream:
        *object = static_cast<IIsoStream*>(new FamilyAIsoStream(log, "render@" + std::to_string(index)));
        return STATUS_SUCCESS;
      case FamilyObjectCaptureStream:
        *object = static_cast<IIsoStream*>(new FamilyAIsoStream(log, "capture@" + std::to_string(index)));
        return STATUS_SUCCESS;
      case FamilyObjectChannel: {
        // Tells the channel's direction by comparing the stream it was given with the group's
        // capture stream. This works because the group already holds its streams when the channels
        // are made.
        const bool overCapture = stream == Streams().m_pCaptureStream;
        log->events.push_back("channel " + std::to_string(index) + (overCapture ? " over capture" : " over render"));
        *object = static_cast<IVirtualDmaStream*>(
            new FakeChannel(log, index, index == g_streams->failChannelOpen ? STATUS_DEVICE_BUSY : STATUS_SUCCESS));
        return STATUS_SUCCESS;
      }
    }
    // Reached by a kind the switch does not list; the object pointer is then left as it was.
    return STATUS_NOT_IMPLEMENTED;
  }
};

// Has the shape of a factory table entry. Start also compares the table with this function to know
// whether the object it got may be cast to TestFamilyA.
NTSTATUS CreateTestFamilyA(PUNKNOWN* inner, PUNKNOWN outer) { return CreateDeviceFamilyObject<TestFamilyA>(inner, outer); }

// The model stalls selector input 0, which is what the record select's
// saved value sends on every start and power-up before any source was
// chosen; here the chip takes it (and keeps no input), so a start can finish.
class ChipTakingNoInput : public ChipDevice {
 public:
  using ChipDevice::ChipDevice;
  // Counts the accepted requests, so a test can check that the saved input is sent once per start
  // and not repeated.
  int noInputRequests = 0;

 protected:
  // Matches the one-byte write of 0 to unit 7 and nothing wider; other values and reads still get
  // the model's own answer. The accepted request is not passed to the base class, so the model
  // records no selection for it.
  sim::ControlResult ClassRequest(const sim::SetupPacket& s, std::span<uint8_t> data) override {
    if (!s.In() && s.bRequest == 0x01 && s.wIndex == 0x0700 && s.wValue == 0 && data.size() == 1 && data[0] == 0) {
      ++noInputRequests;
      return sim::ControlResult::Ack(1);
    }
    return ChipDevice::ClassRequest(s, data);
  }
};

// The real adapter on a bus of the driver machine: the device's Settings
// live under the machine's driver key, its requests reach the model.
struct FamilyARig {
  // `controlLatency`: how long a control transfer takes (0: done at once).
  explicit FamilyARig(const std::string& variant = "", uint64_t seed = 1, int64_t controlLatency = 0)
      : dm(Options(seed)),
        busOwner(std::make_unique<plat::usb::Bus>(dm.machine(), plat::usb::BusConfig{controlLatency})),
        bus(*busOwner) {
    // The device must exist before its context can be pointed at the simulated bus below.
    EXPECT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS);
    auto model = std::make_unique<ChipTakingNoInput>(*sim::families::FindProfile('A', variant));
    // The pointer is taken before the model is moved into the bus. From then on the bus owns the
    // chip, and this pointer must not be used once the bus is gone.
    chip = model.get();
    port = bus.Plug(std::move(model));
    savedLower = dm.Context()->LowerDevice;
    // From here on, what the adapter sends down reaches the simulated chip. The former lower
    // device is kept because the driver machine needs its own stack back for the teardown.
    dm.Context()->LowerDevice = bus.Pdo(port);
    g_streams = &streams;
    // Changes a single entry of the factory table. This must come before Start, since the adapter
    // makes its family object from the table during Init.
    factory = g_FamilyFactorySeam.Change([](FamilyFactoryTable& f) { f[ChipFamilyA] = CreateTestFamilyA; });
  }
  // Takes things down in the reverse order of their use. The adapter goes first, because its
  // streams still log and its requests still need the bus; then the factory and the plan, then the
  // device stack, and last the bus and the machine.
  ~FamilyARig() {
    Release();
    factory.Restore();
    g_streams = nullptr;
    dm.Context()->LowerDevice = savedLower;
    busOwner.reset();  // the bus goes before the machine it runs on
    std::string problems;
    for (const std::string& p : dm.Finish()) problems += p + "\n";
    EXPECT_EQ(problems, "");
  }
  // Stores the value as four binary bytes, lowest first: 0x21 becomes 21 00 00 00. Call it before
  // Start so the family finds the setting. A failed assertion in here leaves this function only,
  // not the test that called it.
  void Store(std::u16string_view name, ULONG value) {
    ASSERT_TRUE(dm.machine().registry().SetBinary(
        dm.node().driverKey + u"\\Settings", name,
        {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)}));
  }
  // Tells that a value of this name exists, not what it holds.
  bool Stored(std::u16string_view name) {
    return dm.machine().registry().GetValue(dm.node().driverKey + u"\\Settings", name).has_value();
  }
  NTSTATUS Start() {
    EXPECT_EQ(CreateAdapterCommonObject(&unknown), STATUS_SUCCESS);
    IAdapterCommon* common = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&common)), STATUS_SUCCESS);
    // Gives back the reference QueryInterface added. The adapter stays alive through `unknown`, so
    // `adapter` and `family` are borrowed pointers that are good until Release.
    common->Release();
    adapter = static_cast<CAdapterCommon*>(common);
    DeviceIds ids{0x2E5A, 0x0017, 0};
    NTSTATUS status = adapter->Init(nullptr, dm.Fdo(), &ids);
    IDeviceFamily* made = adapter->GetDeviceFamily();
    // The cast is made only if the test factory is in the table. With the built-in factory, or
    // when the adapter has no family object, `family` stays null and a test must fetch the object
    // itself.
    family = made && g_FamilyFactories[ChipFamilyA] == CreateTestFamilyA
                 ? static_cast<TestFamilyA*>(static_cast<CDeviceFamily*>(static_cast<IDeviceFamilyBase*>(made)))
                 : nullptr;
    return status;
  }
  // May be called more than once: a test calls it to watch the teardown, and the destructor calls
  // it again and finds nothing to do. The borrowed pointers are cleared so that they do not
  // outlive the adapter.
  void Release() {
    if (unknown) unknown->Release();
    unknown = nullptr;
    adapter = nullptr;
    family = nullptr;
  }
  IDeviceFamilyInfo* info() { return family; }
  // HID reports the chip received since `from`.
  std::vector<Report> Reports(size_t from = 0) {
    // Returns a copy, so a result taken earlier does not change as the chip receives more reports.
    const auto& all = chip->HidWrites();
    return std::vector<Report>(all.begin() + static_cast<long>(from), all.end());
  }
  // Take the mark before an action and pass it to Reports afterwards. With four reports received
  // the mark is 4, and Reports(4) holds just what the action sent.
  size_t ReportMark() { return chip->HidWrites().size(); }
  // A control the chip holds no value for gives an empty vector. That differs from any expected
  // value, so the comparison fails with a readable message.
  std::vector<uint8_t> Held(uint8_t unit, uint8_t selector, uint8_t channel) {
    return chip->UnitValue(unit, selector, channel).value_or(std::vector<uint8_t>{});
  }
  // Goes the way the mixer does: it looks the control up and then sets it through its effect
  // interface. A control the device does not have returns the lookup's status, and nothing is
  // sent. A null side means that no value is given for it.
  NTSTATUS Set(ULONG id, LONG* left, LONG* right, ULONG tag) {
    FamilyControl control{};
    NTSTATUS status = info()->GetControl(0, id, &control);
    if (!NT_SUCCESS(status)) return status;
    return control.Effect->SetChannelValues(left, right, tag);
  }
  // Gives a left value only, which is how the tests tell a node that sets both channels from one
  // that sets them apart. The address is that of the parameter's copy and is good just for the
  // call.
  NTSTATUS SetLeft(ULONG id, LONG value) { return Set(id, &value, nullptr, id); }

  // Static because the constructor's initialiser list calls it before any member of the rig
  // exists.
  static kttest::MachineOptions Options(uint64_t seed) {
    kttest::MachineOptions options;
    options.seed = seed;
    return options;
  }

  // The order of these members matters: the bus is built from the machine, and the reference from
  // the bus owner, so each must be declared after what it uses.
  kttest::DriverMachine dm;
  std::unique_ptr<plat::usb::Bus> busOwner;
  plat::usb::Bus& bus;
  ChipTakingNoInput* chip = nullptr;
  int port = 0;
  PDEVICE_OBJECT savedLower = nullptr;
  plat::SeamRestorer<FamilyFactoryTable> factory;
  StreamPlan streams;
  PUNKNOWN unknown = nullptr;
  CAdapterCommon* adapter = nullptr;
  TestFamilyA* family = nullptr;
};

// A register write as the chip receives it: a fixed first byte, the value with its low byte first,
// then the register number. Hid(1, 0xB002) is 20 02 B0 01.
Report Hid(ULONG reg, USHORT value) { return {0x20, uint8_t(value), uint8_t(value >> 8), uint8_t(reg)}; }
// The two bytes of a volume as they travel in the request, low byte first: 0x1F00 becomes 00 1F.
std::vector<uint8_t> Le16(USHORT v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// --- Start ---------------------------------------------------------------------------------

TEST(FamilyA, StartBuildsThePairPushesTheRegistersAndSendsEverySavedValue) {
  FamilyARig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  ASSERT_NE(rig.family, nullptr);
  const FilterPairInfo& pair = rig.family->Pair();
  // Compares the whole word, so a capability too many fails just like a missing one.
  EXPECT_EQ(pair.CapabilityBits, kPairRenders | kPairCaptures | kPairSpdifIn);
  EXPECT_EQ(pair.SpeakerMask, 0xFFu);
  EXPECT_EQ(pair.CaptureRateBits, 0x30u);
  EXPECT_EQ(pair.RenderRateBits, 0x30u);
  ULONG pairs = 0;
  EXPECT_EQ(rig.info()->GetFilterPairCount(&pairs), STATUS_SUCCESS);
  EXPECT_EQ(pairs, 1u);

  // The cache as the chip starts, pushed whole.
  EXPECT_EQ(rig.Reports(), (std::vector<Report>{Hid(0, 0x0004), Hid(1, 0xB002), Hid(2, 0x8004), Hid(3, 0x003F)}));
  // Every node's saved value, in list order.
  struct Held {
    // As in the control table further down, selector 1 is a mute and selector 2 a volume. Channel
    // 1 is the left side, 2 the right, and 0 addresses the unit as a whole.
    uint8_t unit, selector, channel;
    std::vector<uint8_t> value;
  } held[] = {{13, 2, 0, Le16(0x0025)}, {13, 1, 0, {0}}, {9, 2, 1, Le16(0)}, {9, 2, 2, Le16(0)},
              {9, 1, 0, {0}},           {11, 2, 1, Le16(0)}, {11, 1, 0, {0}}, {8, 7, 0, {0}},
              {8, 2, 1, Le16(0)},       {15, 2, 2, Le16(0)}, {2, 2, 1, Le16(0)}};
  for (const Held& h : held)
    EXPECT_EQ(rig.Held(h.unit, h.selector, h.channel), h.value) << int(h.unit) << "/" << int(h.selector);
  EXPECT_EQ(rig.chip->noInputRequests, 1) << "the record select's saved input";

  // Streams and channels: render, capture, then channels 0, 1, 2.
  EXPECT_EQ(rig.streams.log.events,
            (std::vector<std::string>{"init render@1", "init capture@2", "channel 0 over render", "open channel 0",
                                      "channel 1 over capture", "open channel 1", "channel 2 over render",
                                      "open channel 2"}));
  // Karaoke and the second feature are switched on for a capturing device.
  EXPECT_TRUE(rig.Stored(u"KaraokeSupport"));
  EXPECT_TRUE(rig.Stored(u"DralixSupport"));
}


TEST(FamilyA, VariantRegisterGivesTheCapabilityWordAndExtendedFunctions) {
  struct Case {
    std::string variant;
    ULONG hide;  // "HideExtendFunction", 0: absent
    // The hidden bits are taken out of the extended functions alone: 0x61 without 0x21 leaves
    // 0x40. The capability word of that row still carries the same 0x2B as the row that hides
    // nothing.
    ULONG capability, extended;
  } cases[] = {
      {"F", 0, 0x46000216, 0},       {"L", 0, 0x4C000216, 0},    {"F+", 0, 0x462B0216, 0x61},
      {"L+", 0x21, 0x4C2B0216, 0x40}, {"FD", 0, 0x46440216, 0},   {"LD", 0, 0x4C440216, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    FamilyARig rig(c.variant);
    // Zero is not stored, so that row runs with the setting absent.
    if (c.hide) rig.Store(u"HideExtendFunction", c.hide);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    ULONG word = 0;
    EXPECT_EQ(rig.info()->QueryDeviceValue(0, &word), STATUS_SUCCESS);
    EXPECT_EQ(word, c.capability) << std::hex << word;
    EXPECT_EQ(rig.family->Pair().ExtendedFunctionBits, c.extended);
  }
  // A register 9 that cannot be read leaves variant 3.
  FamilyARig rig("L+");
  // Matches by request type and request code; the empty fields leave value and index open. 0xC3 is
  // a vendor request that reads from the device.
  rig.bus.StallControl(rig.port, plat::usb::ControlMatch{uint8_t(0xC3), uint8_t(0x81), {}, {}});
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  ULONG word = 0;
  rig.info()->QueryDeviceValue(0, &word);
  // The same word as the "F" row above. Neither the 0x4C nor the 0x2B that an "L+" chip normally
  // gives may appear when its register could not be read.
  EXPECT_EQ(word, 0x46000216u) << std::hex << word;
}

// Without a capture interface the device renders only: no capture stream,
// no channel 1, and the input features default to off.
TEST(FamilyA, RenderOnlyConfiguration) {
  FamilyARig rig("render-only");
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  EXPECT_EQ(rig.family->Pair().CapabilityBits, kPairRenders);
  for (ULONG id : {3u, 0u, 6u, 13u}) EXPECT_EQ(rig.info()->IsFeatureEnabled(0, id), 0) << id;
  for (ULONG id : {9u, 10u, 11u}) EXPECT_NE(rig.info()->IsFeatureEnabled(0, id), 0) << id;
  EXPECT_EQ(rig.info()->IsFeatureEnabled(0, 12), 0) << "S/PDIF out defaults to off";
  // Channel 2 keeps its number although channel 1 is missing. The numbers are places in the
  // group's array, so they must not close up.
  EXPECT_EQ(rig.streams.log.events,
            (std::vector<std::string>{"init render@1", "channel 0 over render", "open channel 0",
                                      "channel 2 over render", "open channel 2"}));
  FamilyControl control{};
  // The two switches are missing for different reasons: the input because the device does not
  // capture, the output because its setting is off by default.
  EXPECT_EQ(rig.info()->GetControl(0, ControlSpdifInSwitch, &control), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.info()->GetControl(0, ControlSpdifOutSwitch, &control), STATUS_UNSUCCESSFUL);
  // Jack table: the analog group without microphone and line in, no digital group.
  ULONG words[16] = {};
  // The size is passed in bytes. Word 1 of the answer is the number of groups; the first group
  // starts at word 2 with its kind, and word 3 is its number of connectors.
  ASSERT_EQ(CDeviceFamily::JackConnectorHandler(1, words, sizeof words, rig.family), STATUS_SUCCESS);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(words[3], 4u) << "front, surround, centre/LFE, back";
  EXPECT_FALSE(rig.Stored(u"KaraokeSupport")) << "only a capturing device gets karaoke switched on";
  // A capture request finds no channel.
  DmaChannelRequest request{};
  request.Capture = 1;
  IVirtualDmaStream* channel = nullptr;
  // Capture requests go to channel 1, which this configuration never made. The request fails and
  // does not fall back to a render channel.
  EXPECT_EQ(rig.adapter->OpenDmaChannel(&request, &channel), STATUS_UNSUCCESSFUL);
}

// Type 4 occurs twice in the full list, so the types are compared as an ordered list and not as a
// set. Disabling the microphone and the back jack takes out the 3 and the second 4, and what
// remains keeps its order.
TEST(FamilyA, JackTableFollowsTheFeatures) {
  struct Case {
    std::vector<std::pair<std::u16string, ULONG>> settings;
    std::vector<ULONG> analogTypes;
    std::vector<ULONG> digitalMasks;  // empty: no digital group
  } cases[] = {
      {{}, {1, 4, 5, 4, 3, 2}, {0x100}},
      {{{u"DisableSpdifOut", 0}}, {1, 4, 5, 4, 3, 2}, {0x10, 0x100}},
      {{{u"DisableSpdifIn", 1}, {u"DisableMic", 1}, {u"DisableBack", 1}}, {1, 4, 5, 2}, {}},
  };
  for (const Case& c : cases) {
    FamilyARig rig;
    for (const auto& [name, value] : c.settings) rig.Store(name, value);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    // Both handlers lay their answer out alike: two words of header per group, then three words
    // per connector. That is why an offset found in one table can be used in the other.
    ULONG words[64] = {};
    ASSERT_EQ(CDeviceFamily::JackConnectorHandler(1, words, sizeof words, rig.family), STATUS_SUCCESS);
    ULONG masks[64] = {};
    ASSERT_EQ(CDeviceFamily::JackMaskHandler(1, masks, sizeof masks, rig.family), STATUS_SUCCESS);
    EXPECT_EQ(words[1], c.digitalMasks.empty() ? 1u : 2u);
    std::vector<ULONG> types;
    // The type is the third word of each entry, so the first connector's is word 6 and the
    // second's is word 9.
    for (ULONG e = 0; e < words[3]; ++e) types.push_back(words[4 + 3 * e + 2]);
    EXPECT_EQ(types, c.analogTypes);
    std::vector<ULONG> digital;
    // The second group begins right after the first one's entries. With six analog connectors that
    // is word 4 + 18 = 22, so its count is word 23 and its masks are words 25 and 28.
    const ULONG g1 = 4 + 3 * words[3];
    // The group count is tested first because without a second group the word at this place is not
    // a count.
    for (ULONG e = 0; words[1] == 2 && e < masks[g1 + 1]; ++e) digital.push_back(masks[g1 + 2 + 3 * e + 1]);
    EXPECT_EQ(digital, c.digitalMasks);
    if (!c.digitalMasks.empty()) EXPECT_EQ(words[g1], 1u) << "the digital group's kind";
  }
}

// Every control in the chip's own encoding, at the ends of its range and beyond.
TEST(FamilyA, EveryControlReachesTheChipInItsEncoding) {
  FamilyARig rig;
  // The S/PDIF output switch exists only with this setting at zero, and the register checks
  // further down need it.
  rig.Store(u"DisableSpdifOut", 0);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  // The rows run in order on one chip and build on each other. A refused write must leave the
  // earlier value standing: the last three record rows expect the 4 that "record 9" selected.
  struct Case {
    const char* what;
    ULONG id;
    // Line volumes become (dB + 34.5) / 1.5 steps with 256 units to a step. +12 dB gives 31 steps,
    // 0x1F00; -32 dB gives 1.67 steps, cut to 0x01AA. Input gains count from 0 dB, so 22.5 dB is
    // 15 steps, 0x0F00. Above its range a line volume goes silent, while an input gain stays at
    // its maximum.
    LONG value;
    NTSTATUS status;
    uint8_t unit, selector, channel;
    std::vector<uint8_t> held;  // what that unit control holds afterwards
  } cases[] = {
      // Offset mapping: 1.5 dB steps above -34.5 dB; a hidden node sets both channels.
      {"mic +12 dB", ControlMicVol, FamilyADb(12), STATUS_SUCCESS, 9, 2, 1, Le16(0x1F00)},
      {"mic right follows", ControlMicVol, FamilyADb(12), STATUS_SUCCESS, 9, 2, 2, Le16(0x1F00)},
      {"mic above the range is silent", ControlMicVol, FamilyADb(12.5), STATUS_SUCCESS, 9, 2, 1, Le16(0x8000)},
      {"mic -34.5 dB", ControlMicVol, FamilyADb(-34.5), STATUS_SUCCESS, 9, 2, 1, Le16(0x0000)},
      {"mic below the range", ControlMicVol, FamilyADb(-60), STATUS_SUCCESS, 9, 2, 2, Le16(0x0000)},
      {"mic one step", ControlMicVol, FamilyADb(-33), STATUS_SUCCESS, 9, 2, 1, Le16(0x0100)},
      {"mic between steps truncates", ControlMicVol, FamilyADb(-32), STATUS_SUCCESS, 9, 2, 1, Le16(0x01AA)},
      {"line in 0 dB", ControlLineInVol, FamilyADb(0), STATUS_SUCCESS, 11, 2, 1, Le16(0x1700)},
      {"line in +12 dB", ControlLineInVol, FamilyADb(12), STATUS_SUCCESS, 11, 2, 1, Le16(0x1F00)},
      {"line in is exposed: right untouched", ControlLineInVol, FamilyADb(12), STATUS_SUCCESS, 11, 2, 2, Le16(0x0000)},
      // Gain mapping: 1.5 dB steps from 0 dB.
      {"input mic +22.5 dB", ControlInputMicVol, FamilyADb(22.5), STATUS_SUCCESS, 8, 2, 1, Le16(0x0F00)},
      {"input mic above", ControlInputMicVol, FamilyADb(40), STATUS_SUCCESS, 8, 2, 2, Le16(0x0F00)},
      {"input mic below", ControlInputMicVol, FamilyADb(-3), STATUS_SUCCESS, 8, 2, 1, Le16(0x0000)},
      {"input mic silent", ControlInputMicVol, kVolumeMute, STATUS_SUCCESS, 8, 2, 1, Le16(0x8000)},
      {"input line in 3 dB", ControlInputLineInVol, FamilyADb(3), STATUS_SUCCESS, 15, 2, 1, Le16(0x0200)},
      {"input stereo mix 22.5 dB", ControlInputSMixVol, FamilyADb(22.5), STATUS_SUCCESS, 2, 2, 1, Le16(0x0F00)},
      // Values as they are.
      {"mic mute", ControlMicMute, 1, STATUS_SUCCESS, 9, 1, 0, {0x01}},
      {"line-in mute", ControlLineInMute, 1, STATUS_SUCCESS, 11, 1, 0, {0x01}},
      {"mic boost", ControlMicBoost, 1, STATUS_SUCCESS, 8, 7, 0, {0x01}},
      {"master mute", ControlMasterMute, 1, STATUS_SUCCESS, 13, 1, 0, {0x01}},
      {"master mute again is refused", ControlMasterMute, 1, STATUS_UNSUCCESSFUL, 13, 1, 0, {0x01}},
      {"master unmute", ControlMasterMute, 0, STATUS_SUCCESS, 13, 1, 0, {0x00}},
      // Record source to selector input.
      {"record line 1", ControlRecordSel, 1, STATUS_SUCCESS, 7, 0, 0, {0x02}},
      {"record microphone", ControlRecordSel, 4, STATUS_SUCCESS, 7, 0, 0, {0x01}},
      {"record 7", ControlRecordSel, 7, STATUS_SUCCESS, 7, 0, 0, {0x03}},
      {"record 8", ControlRecordSel, 8, STATUS_SUCCESS, 7, 0, 0, {0x04}},
      {"record 9", ControlRecordSel, 9, STATUS_SUCCESS, 7, 0, 0, {0x04}},
      {"record 5 refused", ControlRecordSel, 5, STATUS_UNSUCCESSFUL, 7, 0, 0, {0x04}},
      {"record 0 refused", ControlRecordSel, 0, STATUS_UNSUCCESSFUL, 7, 0, 0, {0x04}},
      {"record 10 refused", ControlRecordSel, 10, STATUS_UNSUCCESSFUL, 7, 0, 0, {0x04}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig.SetLeft(c.id, c.value), c.status) << c.what;
    EXPECT_EQ(rig.Held(c.unit, c.selector, c.channel), c.held) << c.what;
  }
  // The master volume sends nothing of its own: it moves the line volumes.
  // Master -6 dB with the microphone at +3 dB: (-3 + 34.5) / 1.5 = 21 steps.
  ASSERT_EQ(rig.SetLeft(ControlMicVol, FamilyADb(3)), STATUS_SUCCESS);
  ASSERT_EQ(rig.SetLeft(ControlLineInVol, FamilyADb(0)), STATUS_SUCCESS);
  // The log already holds the requests of the start and of the table. Counting from here limits
  // the check for unit 13 to what the master volume causes.
  const size_t before = rig.bus.ControlLog(rig.port).size();
  // The mixer sets both sides of the master; each side moves that channel.
  LONG master = FamilyADb(-6), masterRight = FamilyADb(-6);
  ASSERT_EQ(rig.Set(ControlMasterVol, &master, &masterRight, ControlMasterVol), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(9, 2, 1), Le16(0x1500));
  EXPECT_EQ(rig.Held(9, 2, 2), Le16(0x1500));
  // Line in at 0 dB with the master at -6 dB: (-6 + 34.5) / 1.5 = 19 steps, 0x1300.
  EXPECT_EQ(rig.Held(11, 2, 1), Le16(0x1300));
  EXPECT_EQ(rig.Held(13, 2, 0), Le16(0x0025)) << "unit 13 keeps its start value";
  for (size_t i = before; i < rig.bus.ControlLog(rig.port).size(); ++i)
    EXPECT_NE(rig.bus.ControlLog(rig.port)[i].setup.wIndex, 0x0D00) << "nothing for unit 13";
  // A master offset that pushes a line above its range silences it; a
  // silent master silences both.
  master = FamilyADb(6);
  ASSERT_EQ(rig.Set(ControlMasterVol, &master, nullptr, ControlMasterVol), STATUS_SUCCESS);
  // The offset applies to the volume the user set, not to the one last sent: 3 + 6 = 9 dB gives (9
  // + 34.5) / 1.5 = 29 steps, 0x1D00. Were the offsets added up, the -6 dB from before would still
  // count.
  EXPECT_EQ(rig.Held(9, 2, 1), Le16(0x1D00)) << "+3 dB moved by +6 dB";
  LONG mic = FamilyADb(10);
  ASSERT_EQ(rig.Set(ControlMicVol, &mic, nullptr, ControlMicVol), STATUS_SUCCESS);
  // 10 dB is within the microphone's range, but the master still adds 6. The sum of 16 dB is above
  // the limit of 12, and so the line goes silent.
  EXPECT_EQ(rig.Held(9, 2, 1), Le16(0x8000));
  master = kVolumeMute;
  ASSERT_EQ(rig.Set(ControlMasterVol, &master, nullptr, ControlMasterVol), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(11, 2, 1), Le16(0x8000));

  // The register switches: S/PDIF out is written inverted (1 = off).
  struct Bit {
    ULONG id;
    LONG value;
    // The whole register after the write. It starts at 0xB002: the output switch clears 0x0002
    // when set to 1, and the input switch sets 0x0004. The other bits must come through unchanged,
    // and a value of 7 counts as 1.
    USHORT reg1;
  } bits[] = {{ControlSpdifOutSwitch, 1, 0xB000}, {ControlSpdifOutSwitch, 0, 0xB002},
              {ControlSpdifInSwitch, 1, 0xB006},  {ControlSpdifInSwitch, 0, 0xB002},
              {ControlSpdifOutSwitch, 7, 0xB000}};
  for (const Bit& b : bits) {
    const size_t mark = rig.ReportMark();
    EXPECT_EQ(rig.SetLeft(b.id, b.value), STATUS_SUCCESS);
    EXPECT_EQ(rig.Reports(mark), (std::vector<Report>{Hid(1, b.reg1)})) << b.id << "=" << b.value;
  }
  // A switch takes its value from the left side, so a call with just a right value is refused.
  LONG right = 1;
  EXPECT_EQ(rig.Set(ControlSpdifInSwitch, nullptr, &right, ControlSpdifInSwitch), STATUS_UNSUCCESSFUL);

  // Ranges the mixer reads: word 1 marks the stereo-mix gain and the selector.
  ControlRange range{};
  FamilyControl control{};
  ASSERT_EQ(rig.info()->GetControl(0, ControlInputSMixVol, &control), STATUS_SUCCESS);
  ASSERT_EQ(control.Effect->GetParameters(&range, sizeof range), STATUS_SUCCESS);
  EXPECT_EQ(range.Word1, 1);
  EXPECT_EQ(range.Maximum, FamilyADb(22.5));
  EXPECT_EQ(range.Step, FamilyADb(1.5));
  ASSERT_EQ(rig.info()->GetControl(0, ControlRecordSel, &control), STATUS_SUCCESS);
  // Cleared before the next read, so a field that the call does not fill cannot pass with the
  // value of the control before.
  range = ControlRange{};
  ASSERT_EQ(control.Effect->GetParameters(&range, sizeof range), STATUS_SUCCESS);
  EXPECT_EQ(range.Word1, 1);
  ASSERT_EQ(rig.info()->GetControl(0, ControlMasterVol, &control), STATUS_SUCCESS);
  // An exposed node takes left and right separately. That is why the test sets both sides of the
  // master where it expects both microphone channels to move.
  EXPECT_EQ(control.Exposed, 1);
  range = ControlRange{};
  ASSERT_EQ(control.Effect->GetParameters(&range, sizeof range), STATUS_SUCCESS);
  EXPECT_EQ(range.Minimum, FamilyADb(-46.5));
  EXPECT_EQ(range.Word1, 0);
}

TEST(FamilyA, SpdifOutControlExistsOnlyWhenTheSettingAllowsIt) {
  for (int setting : {-1, 0, 1}) {
    FamilyARig rig;
    // -1 stores nothing. The missing setting acts like 1, so the control exists only if 0 is
    // stored explicitly.
    if (setting >= 0) rig.Store(u"DisableSpdifOut", static_cast<ULONG>(setting));
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    FamilyControl control{};
    EXPECT_EQ(rig.info()->GetControl(0, ControlSpdifOutSwitch, &control),
              setting == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL)
        << setting;
  }
}

// An AC-3 start marks register 0 and mutes the master once; the next PCM
// start clears both and gives the mute back; a stop marks the idle bit.
TEST(FamilyA, NonAudioStreamsSetTheRegisterBitsAndHoldOneMute) {
  FamilyARig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  // The master mute is shared by the user's switch and the non-audio mode; its reference count
  // shows how many forced mutes are held.
  auto mute = static_cast<CSharedMuteControl*>(rig.family->Find(ControlMasterMute));
  struct Step {
    BOOLEAN nonAudio;
    ULONG reason;
    // Each report is register 0 after one masked write. The first row goes from 0x0004 to 0x0006
    // with the non-audio bit, then to 0x1006 with the idle bit. The second row finds the first bit
    // already set and sends one report. The third clears both bits, one after the other.
    std::vector<Report> reports;
    uint8_t unitMute;
    // Stays at 1 through a second non-audio start. If it rose again, the single PCM start after it
    // would not give the sound back.
    LONG refs;
  } steps[] = {
      {TRUE, 2, {Hid(0, 0x0006), Hid(0, 0x1006)}, 1, 1},
      {TRUE, 2, {Hid(0, 0x1006)}, 1, 1},  // already non-audio: no second mute
      {FALSE, 2, {Hid(0, 0x1004), Hid(0, 0x0004)}, 0, 0},
      {FALSE, 0, {Hid(0, 0x1004)}, 0, 0},
      {FALSE, 2, {Hid(0, 0x0004)}, 0, 0},
      {FALSE, 1, {Hid(0, 0x1004)}, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.nonAudio) + "/" + std::to_string(s.reason));
    const size_t mark = rig.ReportMark();
    EXPECT_EQ(static_cast<IDeviceFamily*>(rig.family)->SetNonAudioMode(s.nonAudio, s.reason), STATUS_SUCCESS);
    EXPECT_EQ(rig.Reports(mark), s.reports);
    EXPECT_EQ(rig.Held(13, 1, 0), std::vector<uint8_t>{s.unitMute});
    EXPECT_EQ(mute->MuteReferences(), s.refs);
    EXPECT_EQ(rig.family->NonAudio(), s.nonAudio);
  }
  // The user's mute and the forced one: the line stays muted until both are gone.
  ASSERT_EQ(static_cast<IDeviceFamily*>(rig.family)->SetNonAudioMode(TRUE, 2), STATUS_SUCCESS);
  ASSERT_EQ(rig.SetLeft(ControlMasterMute, 1), STATUS_SUCCESS);
  ASSERT_EQ(static_cast<IDeviceFamily*>(rig.family)->SetNonAudioMode(FALSE, 2), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(13, 1, 0), std::vector<uint8_t>{1});
  ASSERT_EQ(rig.SetLeft(ControlMasterMute, 0), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(13, 1, 0), std::vector<uint8_t>{0});

  // A refused register write stops the change: no mute is taken.
  rig.bus.StallControl(rig.port, plat::usb::ControlMatch{uint8_t(0x21), uint8_t(0x09), {}, {}}, 1);
  // The call reports success even though the chip refused the write. The refusal shows in NonAudio
  // and the mute count, which both stay as they were.
  EXPECT_EQ(static_cast<IDeviceFamily*>(rig.family)->SetNonAudioMode(TRUE, 2), STATUS_SUCCESS);
  EXPECT_EQ(rig.family->NonAudio(), 0);
  EXPECT_EQ(mute->MuteReferences(), 0);
  USHORT reg0 = 0;
  ASSERT_EQ(rig.family->ReadHidRegister(0, &reg0), STATUS_SUCCESS);
  EXPECT_EQ(reg0, 0x0004) << "the cache follows only what the chip took";
}

TEST(FamilyA, SpeakerConfigurationsSwitchTheOutputs) {
  struct Case {
    // Only the low byte counts: 0x101 gives the same outputs as 1, and 0x100 the same as no
    // setting at all.
    ULONG frontMute;  // "MuteFrontWhenSelectHeadphone"; 0: absent
    ULONG code;
    NTSTATUS status;
    // With the front mute on, code 1 loses bit 0x20, from 0x23 to 0x03. The other codes lose bit
    // 0x02 instead: code 7 goes from 0x3F to 0x3D.
    int reg3;  // -1: nothing written
  } cases[] = {
      {0, 1, STATUS_SUCCESS, 0x23}, {0, 3, STATUS_SUCCESS, 0x33}, {0, 4, STATUS_SUCCESS, 0x23},
      {0, 5, STATUS_SUCCESS, 0x33}, {0, 6, STATUS_SUCCESS, 0x3B}, {0, 7, STATUS_SUCCESS, 0x3F},
      {1, 1, STATUS_SUCCESS, 0x03}, {1, 3, STATUS_SUCCESS, 0x31}, {1, 4, STATUS_SUCCESS, 0x21},
      {1, 6, STATUS_SUCCESS, 0x39}, {1, 7, STATUS_SUCCESS, 0x3D}, {0x101, 7, STATUS_SUCCESS, 0x3D},
      {0x100, 7, STATUS_SUCCESS, 0x3F}, {0, 2, STATUS_UNSUCCESSFUL, -1}, {1, 8, STATUS_UNSUCCESSFUL, -1},
      {0, 0, STATUS_UNSUCCESSFUL, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frontMute) + "/" + std::to_string(c.code));
    FamilyARig rig;
    // A zero is left out of the registry, so those rows run on the driver's default.
    if (c.frontMute) rig.Store(u"MuteFrontWhenSelectHeadphone", c.frontMute);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    const size_t mark = rig.ReportMark();
    ULONG code = c.code;
    // Despite its name this call changes the device: item 10 takes the speaker code from the
    // variable and writes register 3.
    EXPECT_EQ(rig.info()->QueryDeviceValue(10, &code), c.status);
    std::vector<Report> expect;
    // For a refused code the list stays empty, so the check also proves that nothing was written
    // before the refusal.
    if (c.reg3 >= 0) expect.push_back(Hid(3, USHORT(c.reg3)));
    EXPECT_EQ(rig.Reports(mark), expect);
  }
  // A write the chip refuses is reported.
  FamilyARig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  rig.bus.StallControl(rig.port, plat::usb::ControlMatch{uint8_t(0x21), uint8_t(0x09), {}, {}}, 1);
  ULONG code = 7;
  EXPECT_FALSE(NT_SUCCESS(rig.info()->QueryDeviceValue(10, &code)));
  ULONG other = 0;
  EXPECT_EQ(rig.info()->QueryDeviceValue(9, &other), STATUS_NOT_IMPLEMENTED);
}

TEST(FamilyA, MuteLedFollowsTheSettings) {
  struct Case {
    std::vector<std::pair<std::u16string, ULONG>> settings;
    // The LED uses bits 0x30 of register 1, which otherwise starts as 0xB002. The reversed LED
    // must be lit at the start because the line is not muted yet. The GPIO setting lights it too,
    // but not when NeedMuteLED is stored as well.
    std::vector<Report> atStart;  // before the register push
    // 0xB032 and 0xB012 differ in bit 0x20, which switches the LED; 0x10 is set in both. The
    // reversed LED swaps the two values, and it does so with or without NeedMuteLED.
    std::vector<Report> mute, unmute;
  } cases[] = {
      {{}, {}, {}, {}},
      {{{u"NeedMuteLED", 1}}, {}, {Hid(1, 0xB032)}, {Hid(1, 0xB012)}},
      {{{u"ReverseMuteLED", 1}}, {Hid(1, 0xB032)}, {Hid(1, 0xB012)}, {Hid(1, 0xB032)}},
      {{{u"NeedMuteLED", 1}, {u"ReverseMuteLED", 2}}, {Hid(1, 0xB032)}, {Hid(1, 0xB012)}, {Hid(1, 0xB032)}},
      {{{u"SetGPIO0ToHighWhenDriverInit", 1}}, {Hid(1, 0xB032)}, {}, {}},
      {{{u"SetGPIO0ToHighWhenDriverInit", 1}, {u"NeedMuteLED", 1}}, {}, {Hid(1, 0xB032)}, {Hid(1, 0xB012)}},
  };
  for (const Case& c : cases) {
    FamilyARig rig;
    for (const auto& [name, value] : c.settings) rig.Store(name, value);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    std::vector<Report> start = rig.Reports();
    start.resize(start.size() - 4);  // the restore of the four registers follows
    EXPECT_EQ(start, c.atStart);
    size_t mark = rig.ReportMark();
    ASSERT_EQ(rig.SetLeft(ControlMasterMute, 1), STATUS_SUCCESS);
    EXPECT_EQ(rig.Reports(mark), c.mute);
    mark = rig.ReportMark();
    ASSERT_EQ(rig.SetLeft(ControlMasterMute, 0), STATUS_SUCCESS);
    EXPECT_EQ(rig.Reports(mark), c.unmute);
  }
}

// Power-up pushes the cache as it is now, then every control value.
TEST(FamilyA, ReturnToD0PushesTheRegisterCache) {
  FamilyARig rig;
  // Without this the output switch set below would not exist. The three changes that follow move
  // registers and a control off their start values, so a push of defaults would show.
  rig.Store(u"DisableSpdifOut", 0);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  ASSERT_EQ(rig.SetLeft(ControlSpdifOutSwitch, 1), STATUS_SUCCESS);
  ASSERT_EQ(static_cast<IDeviceFamily*>(rig.family)->SetNonAudioMode(FALSE, 0), STATUS_SUCCESS);
  ASSERT_EQ(rig.SetLeft(ControlMicBoost, 1), STATUS_SUCCESS);
  IAdapterPowerManagement* power = rig.family;
  POWER_STATE state;
  state.DeviceState = PowerDeviceD0;
  // Goes to D0 first and then to D3, so that the D0 after the mark is a real return from sleep.
  power->PowerChangeState(state);
  state.DeviceState = PowerDeviceD3;
  power->PowerChangeState(state);
  // Taken while the device sleeps, so the check sees the reports of the power-up and none from the
  // start or the changes before.
  const size_t mark = rig.ReportMark();
  state.DeviceState = PowerDeviceD0;
  power->PowerChangeState(state);
  EXPECT_EQ(rig.Reports(mark),
            (std::vector<Report>{Hid(0, 0x1004), Hid(1, 0xB000), Hid(2, 0x8004), Hid(3, 0x003F)}));
  EXPECT_EQ(rig.Held(8, 7, 0), std::vector<uint8_t>{1});
  // The first refused register ends the push.
  state.DeviceState = PowerDeviceD3;
  power->PowerChangeState(state);
  rig.bus.StallControl(rig.port, plat::usb::ControlMatch{uint8_t(0x21), uint8_t(0x09), {}, {}}, 1);
  const size_t again = rig.ReportMark();
  // The refused write is the one for register 0. That no report arrives shows that registers 1 to
  // 3 were not tried after it.
  EXPECT_FALSE(NT_SUCCESS(static_cast<IDeviceFamily*>(rig.family)->RestoreRegisters()));
  EXPECT_TRUE(rig.Reports(again).empty());
  // Registers the chip does not have.
  USHORT value = 0;
  // The cache covers registers 0 to 3. Number 4 is refused for reads and writes alike.
  EXPECT_EQ(rig.family->ReadHidRegister(4, &value), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.family->WriteHidRegister(4, 1, 1), STATUS_UNSUCCESSFUL);
  const size_t none = rig.ReportMark();
  EXPECT_EQ(rig.family->WriteHidRegister(2, 0xFFFF, 0), STATUS_SUCCESS);
  EXPECT_TRUE(rig.Reports(none).empty()) << "a zero mask sends nothing";
}

TEST(FamilyA, ChannelsOpenByTheRequestAndStreamsHearThePowerState) {
  FamilyARig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  // Drops the entries of the start, so the lists below hold just what the requests cause.
  rig.streams.log.events.clear();
  struct Case {
    ULONG pair, capture, second;
    NTSTATUS status;
    // Capture is decided before the second-stream flag, so a request with both set gets channel 1
    // and not channel 2. Filter pair 1 does not exist, so that request is refused.
    ULONG channel;
  } cases[] = {{0, 0, 0, STATUS_SUCCESS, 0}, {0, 1, 0, STATUS_SUCCESS, 1}, {0, 0, 1, STATUS_SUCCESS, 2},
               {0, 1, 1, STATUS_SUCCESS, 1}, {1, 0, 0, STATUS_UNSUCCESSFUL, 0}};
  for (const Case& c : cases) {
    DmaChannelRequest request{};
    request.FilterPair = c.pair;
    request.Capture = c.capture;
    request.SecondStream = c.second;
    request.Format.nChannels = 6;
    IVirtualDmaStream* channel = nullptr;
    EXPECT_EQ(rig.adapter->OpenDmaChannel(&request, &channel), c.status);
    // A refused request leaves the caller's pointer null, and it must reach no channel: the log
    // below has four entries for five requests.
    EXPECT_EQ(channel, NT_SUCCESS(c.status) ? rig.family->Streams().m_pChannel[c.channel] : nullptr);
  }
  EXPECT_EQ(rig.streams.log.events,
            (std::vector<std::string>{"format channel 0 6ch capture 0 second 0", "format channel 1 6ch capture 1 second 0",
                                      "format channel 2 6ch capture 0 second 1",
                                      "format channel 1 6ch capture 1 second 1"}));
  rig.streams.log.events.clear();
  // Only the two streams are told of the power state; the channels on top of them log nothing.
  EXPECT_EQ(rig.info()->NotifyStreams(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(rig.streams.log.events, (std::vector<std::string>{"render@1 D3", "capture@2 D3"}));
  rig.streams.log.events.clear();
  // Released here and not by the destructor, so the order can be checked. The channels go before
  // the streams because they run on top of them.
  rig.Release();
  EXPECT_EQ(rig.streams.log.events,
            (std::vector<std::string>{"release channel 0", "release channel 1", "release channel 2",
                                      "release render@1", "release capture@2"}));
}

// A channel that does not open fails the start; everything made so far goes.
TEST(FamilyA, AFailedChannelReleasesTheStreamGroup) {
  FamilyARig rig;
  // The constructor has already made the plan known, so it is enough to set this before Start,
  // which makes the channels.
  rig.streams.failChannelOpen = 1;
  EXPECT_EQ(rig.Start(), STATUS_DEVICE_BUSY);
  // Channel 2 is never made once channel 1 has failed. The channel that refused to open is
  // released as well, and the order is that of a normal teardown.
  EXPECT_EQ(rig.streams.log.events,
            (std::vector<std::string>{"init render@1", "init capture@2", "channel 0 over render", "open channel 0",
                                      "channel 1 over capture", "open channel 1", "release channel 0",
                                      "release channel 1", "release render@1", "release capture@2"}));
}

// The built-in family object makes its own streams and channels: the start
// completes, and a wave stream's request gets a channel that checks the
// chip's formats.
TEST(FamilyA, BuiltInObjectMakesItsStreamsAndChannels) {
  FamilyARig rig;
  // Puts the built-in factories in place of the test's. Start then leaves `family` null, which is
  // why the object is fetched from the adapter below.
  rig.factory = g_FamilyFactorySeam.Install(nullptr);
  rig.Store(u"SendSurroundToBackIn6ChannelMode", 2);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  EXPECT_TRUE(rig.streams.log.events.empty());
  EXPECT_FALSE(rig.Reports().empty()) << "the registers are pushed once the streams exist";
  auto* family = static_cast<CDeviceFamilyA*>(
      static_cast<CDeviceFamily*>(static_cast<IDeviceFamilyBase*>(rig.adapter->GetDeviceFamily())));
  const FamilyStreamGroup& group = family->Streams();
  EXPECT_NE(group.m_pRenderStream, nullptr);
  EXPECT_NE(group.m_pCaptureStream, nullptr);
  for (IVirtualDmaStream* channel : group.m_pChannel) EXPECT_NE(channel, nullptr);
  EXPECT_EQ(static_cast<CFamilyRenderStream*>(group.m_pRenderStream)->SurroundToBack(), 1) << "any non-zero value";

  struct Case {
    ULONG capture;
    USHORT channels;
    ULONG rate;
    NTSTATUS status;
    // A render request is accepted or refused with its format untouched. The capture request comes
    // in with 1 channel, succeeds, and has 2 afterwards, so a caller must read the format again
    // after the call.
    USHORT channelsAfter;  // what the request's format holds afterwards
  } cases[] = {
      {0, 6, 44100, STATUS_SUCCESS, 6},
      {0, 3, 48000, STATUS_UNSUCCESSFUL, 3},
      {0, 8, 96000, STATUS_UNSUCCESSFUL, 8},
      {1, 1, 32000, STATUS_SUCCESS, 2},  // a capture request is answered with a proposal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capture << " " << c.channels << "ch " << c.rate);
    DmaChannelRequest request{};
    request.Capture = c.capture;
    request.Format.wFormatTag = WAVE_FORMAT_PCM;
    request.Format.nChannels = c.channels;
    request.Format.nSamplesPerSec = c.rate;
    request.Format.wBitsPerSample = 16;
    // Keeps the derived fields consistent with the rest: 6 channels of 16 bits are 12 bytes per
    // frame, or 529200 bytes per second at 44.1 kHz.
    request.Format.nBlockAlign = USHORT(c.channels * 2);
    request.Format.nAvgBytesPerSec = c.rate * request.Format.nBlockAlign;
    IVirtualDmaStream* channel = nullptr;
    EXPECT_EQ(rig.adapter->OpenDmaChannel(&request, &channel), c.status);
    EXPECT_EQ(request.Format.nChannels, c.channelsAfter);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(channel, group.m_pChannel[c.capture ? DmaChannelCapture : DmaChannelPcm]);
      // Ends each accepted request before the next one, so no case starts on a channel still in
      // use.
      EXPECT_EQ(channel->Close(), STATUS_SUCCESS);
    }
  }
}

// A render stream starting and stopping (register 0, and the mute LED in
// register 1 through the forced mute) while the mixer switches the S/PDIF
// input (register 1): neither may lose the other's bits, in any interleaving.
struct RegisterRace {
  // Borrowed from the rig. The thread uses it without a reference of its own, so the rig must not
  // be released before the thread has ended.
  CDeviceFamilyA* family = nullptr;
  int rounds = 0;
  static VOID Run(PVOID context) {
    // The structure lies on the test's stack, so the test has to wait for this thread before it
    // returns.
    auto race = static_cast<RegisterRace*>(context);
    for (int i = 0; i < race->rounds; ++i) {
      static_cast<IDeviceFamily*>(race->family)->SetNonAudioMode(TRUE, 2);
      // Each round ends in PCM mode, so once the thread is done register 0 is back at 0x0004 and
      // the forced mute is given back, whatever the number of rounds.
      static_cast<IDeviceFamily*>(race->family)->SetNonAudioMode(FALSE, 2);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
};

// The parameter is the machine's seed, and each seed runs the whole test on a new rig.
class FamilyARegisterRace : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FamilyARegisterRace, MaskedWritesFromTwoPathsKeepEachOthersBits) {
  FamilyARig rig("", GetParam(), 2000);  // 200 us per control transfer
  // Makes the forced mute write the LED bits in register 1, the same register the S/PDIF switch
  // changes. Without it the two paths would write different registers and could not overwrite each
  // other there.
  rig.Store(u"NeedMuteLED", 1);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  RegisterRace race{rig.family, 4};
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RegisterRace::Run, &race),
            STATUS_SUCCESS);
  // After each switch, and while the stream goes on, the chip keeps the bit.
  for (int i = 0; i < 9; ++i) {
    // Alternates and begins with on: passes 0, 2, 4, 6 and 8 switch it on. The ninth pass is the
    // last, so the input ends on and the final value of register 1 contains 0x04.
    const LONG on = (i + 1) & 1;
    EXPECT_EQ(rig.SetLeft(ControlSpdifInSwitch, on), STATUS_SUCCESS);
    for (int step = 0; step < 4; ++step) {
      // Reads the register in the chip model and not the driver's cache, because a lost bit has to
      // be found in what was really sent.
      EXPECT_EQ(rig.chip->HidRegister(1).value_or(0) & 0x04, on ? 0x04 : 0) << i << "/" << step;
      // Lets the other thread run on for 100 us. The four steps together take 400 us, the time of
      // two control transfers, so its LED writes can fall between the checks.
      rig.dm.machine().RunFor(1000);
    }
  }
  PVOID threadObject = nullptr;
  // The wait takes an object pointer, not a handle. The reference taken here keeps the thread
  // object valid after the handle is closed.
  ASSERT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &threadObject, nullptr),
            STATUS_SUCCESS);
  ZwClose(thread);
  // Both the final register values and the life of `race` depend on this wait: before it, the
  // thread may still be writing.
  KeWaitForSingleObject(threadObject, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(threadObject);

  USHORT reg0 = 0, reg1 = 0;
  ASSERT_EQ(rig.family->ReadHidRegister(0, &reg0), STATUS_SUCCESS);
  ASSERT_EQ(rig.family->ReadHidRegister(1, &reg1), STATUS_SUCCESS);
  EXPECT_EQ(reg0, 0x0004) << "PCM playing: neither non-audio nor idle";
  // The start value 0xB002 with 0x10 and 0x04 added gives 0xB016. Had either path written back an
  // old value, one of these bits would be wrong.
  EXPECT_EQ(reg1, 0xB016) << "LED off (0x10) and S/PDIF in on (0x04)";
  EXPECT_EQ(rig.chip->HidRegister(0), std::optional<uint16_t>(reg0));
  EXPECT_EQ(rig.chip->HidRegister(1), std::optional<uint16_t>(reg1)) << "the chip holds what the cache says";
}

// The end of the range is not included, so the seeds are 1 to 8.
INSTANTIATE_TEST_SUITE_P(Seeds, FamilyARegisterRace, ::testing::Range<uint64_t>(1, 9));

}  // namespace
}  // namespace usbtest
