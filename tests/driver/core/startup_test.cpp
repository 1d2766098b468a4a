// Driver entry, AddDevice, StartDevice with its filter pairs, failed starts
// at every step, removal and surprise removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "debuglog.h"
#include "driver_fixture.h"
#include "faults.h"
#include "pool.h"

#include <array>
#include <functional>

namespace {

using kttest::DriverMachine;
using kttest::MachineOptions;
using kttest::TestPlan;
using plat::portcls::Adapters;
using plat::portcls::Call;
using plat::portcls::FailCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Names come in the order of registration. The tests compare whole lists, so a change in the order
// of installation fails them as well as a missing filter.
std::vector<std::string> SubdeviceNames(plat::Machine& machine) {
  std::vector<std::string> names;
  for (const auto& adapter : Adapters(machine)) {
    for (const auto& subdevice : adapter.subdevices) names.push_back(subdevice.name);
  }
  return names;
}

// Writes a connection as source:pin->target:pin, in the order in which the connections were made,
// for example AA_Wave:0->AA_Topology:0.
std::vector<std::string> Connections(plat::Machine& machine) {
  std::vector<std::string> out;
  for (const auto& adapter : Adapters(machine)) {
    for (const auto& c : adapter.connections) {
      out.push_back(c.fromName + ":" + std::to_string(c.fromPin) + "->" + c.toName + ":" + std::to_string(c.toPin));
    }
  }
  return out;
}

TEST(DriverEntryTest, TakesOverDeviceControlPnpAndCleanupOnly) {
  DriverMachine dm;
  PDRIVER_OBJECT driver = dm.pnp().Driver(u"kt540");
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->DriverExtension->AddDevice, &AddDevice);
  // The upper bound is included because IRP_MJ_MAXIMUM_FUNCTION is itself the index of the last
  // entry. Apart from the three handlers named below, each entry must hold the PortCls dispatcher,
  // so taking over another request means adding it to this chain.
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    PDRIVER_DISPATCH expected = major == IRP_MJ_DEVICE_CONTROL ? &DispatchDeviceControl
                                : major == IRP_MJ_PNP          ? &DispatchPnp
                                : major == IRP_MJ_CLEANUP      ? &DispatchCleanup
                                                               : &PcDispatchIrp;
    EXPECT_EQ(driver->MajorFunction[major], expected) << "major " << major;
  }
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

TEST(AddDeviceTest, PreparesTheContextBehindPortClsArea) {
  DriverMachine dm;
  ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS);
  PDEVICE_OBJECT fdo = dm.Fdo();
  ASSERT_NE(fdo, nullptr);
  PDEVICE_CONTEXT context = dm.Context();
  // The driver's context starts 256 bytes into the device extension. Code that took the start of
  // the extension for the context would overwrite the area in front of it.
  EXPECT_EQ(reinterpret_cast<PUCHAR>(context), static_cast<PUCHAR>(fdo->DeviceExtension) + 256);
  EXPECT_EQ(context->PhysicalDevice, dm.pdo());
  EXPECT_EQ(context->LowerDevice, dm.pdo());  // the top of the stack before the attach
  // These stay null until a start fills them, and removal has to cope with a device in this state,
  // as Finish shows below.
  EXPECT_EQ(context->Adapter, nullptr);
  EXPECT_EQ(context->ControlDevice, nullptr);
  EXPECT_EQ(context->ExtensionBlock, nullptr);
  // The lower device carries the reference AddDevice took.
  EXPECT_EQ(dm.machine().objects().ReferenceCount(dm.pdo()), 2);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

// The pair count the adapter reports, and the filters that must follow from it.
struct PairCase {
  ULONG count;
  std::vector<std::string> subdevices;
};

class PairCountTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(PairCountTest, InstallsPairABOnlyForCountTwo) {
  DriverMachine dm;
  // The plan steers the test adapter and miniports. It is filled in before Start, because the
  // start is what consults it.
  TestPlan().pairCount = GetParam().count;
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  EXPECT_EQ(SubdeviceNames(dm.machine()), GetParam().subdevices);
  // Exactly 2 installs the second pair. The values 0, 3 and 0xFFFFFFFF all fall back to one pair,
  // so an odd answer from the adapter cannot index past the two pairs.
  const bool twoPairs = GetParam().count == 2;
  const std::vector<ULONG> jacks = twoPairs ? std::vector<ULONG>{0, 1} : std::vector<ULONG>{0};
  EXPECT_EQ(TestPlan().jackRegistrations, jacks);
  PDEVICE_CONTEXT context = dm.Context();
  EXPECT_NE(context->Adapter, nullptr);
  EXPECT_NE(context->Ports[0], nullptr);
  EXPECT_NE(context->MiniportPrivate[0], nullptr);
  EXPECT_EQ(context->Ports[1] != nullptr, twoPairs);
  EXPECT_EQ(context->MiniportPrivate[1] != nullptr, twoPairs);
  // The context has more slots than there are pairs, and the unused ones must stay null.
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(context->Ports[i], nullptr);
    EXPECT_EQ(context->MiniportPrivate[i], nullptr);
  }
  EXPECT_NE(context->TickTimer, nullptr);
  EXPECT_NE(context->NotifyEvent, nullptr);
  auto adapters = Adapters(dm.machine());
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_TRUE(adapters[0].powerManagement);
  EXPECT_THAT(dm.Finish(), IsEmpty());
  // The counters are read after Finish, since the adapter and the miniports live as long as the
  // started device does.
  EXPECT_EQ(TestPlan().adaptersAlive, 0);
  EXPECT_EQ(TestPlan().miniportsAlive, 0);
}

// The order matters: topology comes before wave within a pair, and pair AA before pair AB.
const std::vector<std::string> kPairAA = {"AA_Topology", "AA_Wave"};
const std::vector<std::string> kBothPairs = {"AA_Topology", "AA_Wave", "AB_Topology", "AB_Wave"};
INSTANTIATE_TEST_SUITE_P(Counts, PairCountTest,
                         ::testing::Values(PairCase{1, kPairAA}, PairCase{2, kBothPairs}, PairCase{0, kPairAA},
                                           PairCase{3, kPairAA}, PairCase{0xFFFFFFFF, kPairAA}));

TEST(StartDeviceTest, FailedPairCountQueryKeepsOnePair) {
  DriverMachine dm;
  TestPlan().pairCount = 2;
  // The count says 2 but the query fails, so the number must be ignored and the default of one
  // pair kept.
  TestPlan().pairCountStatus = STATUS_NOT_IMPLEMENTED;
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  EXPECT_EQ(SubdeviceNames(dm.machine()), kPairAA);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

TEST(StartDeviceTest, AdapterInitGetsTheParsedIds) {
  MachineOptions options;
  // The three fields are read as hexadecimal, so SUBSYS_80611102 arrives as 0x80611102 in a single
  // number. The revision at the end must not disturb them.
  options.hardwareIds = {u"PCI\\VEN_1102&DEV_0002&SUBSYS_80611102&REV_07"};
  DriverMachine dm(options);
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  EXPECT_EQ(TestPlan().initIds.VendorId, 0x1102);
  EXPECT_EQ(TestPlan().initIds.ProductId, 0x0002);
  EXPECT_EQ(TestPlan().initIds.SubsystemId, 0x80611102u);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

TEST(StartDeviceTest, PowerManagementFailureDoesNotFailTheStart) {
  DriverMachine dm;
  // Registration for power management is optional: when it fails, the start carries on and the
  // adapter is simply left unregistered.
  FailCall(dm.machine(), Call::RegisterAdapterPowerManagement, STATUS_UNSUCCESSFUL);
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  EXPECT_FALSE(Adapters(dm.machine())[0].powerManagement);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

TEST(StartDeviceTest, MissingNotifyEventDoesNotFailTheStart) {
  DriverMachine dm;
  // Fails the first allocation tagged for the notify event. Unlike the tick timer, whose loss ends
  // the start, this event may be missing.
  dm.machine().faults().FailTag(MakeTag("EVEN"), 1);
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  EXPECT_EQ(dm.Context()->NotifyEvent, nullptr);
  // With no event in the context, both requests must be refused rather than use the null pointer,
  // even though the register request brings a 4-byte input.
  auto reg = dm.Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, {1, 0, 0, 0}, 0);
  EXPECT_EQ(reg.status, STATUS_INVALID_PARAMETER);
  auto unreg = dm.Ioctl(IOCTL_UNREGISTER_NOTIFY_EVENT, {}, 0);
  EXPECT_EQ(unreg.status, STATUS_INVALID_PARAMETER);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

TEST(StartDeviceTest, TheBuiltInAdapterWithoutAUsbDeviceFailsAndLeavesNothing) {
  DriverMachine dm;
  // Swaps all the factories, so the driver's own adapter takes the place of the test one. No
  // particular status is demanded, only a failure, a log entry naming the step, and nothing left
  // over.
  dm.ChangeStartup([](StartupFactories& f) { f = g_BuiltInFactories; });
  EXPECT_FALSE(NT_SUCCESS(dm.Start()));
  EXPECT_TRUE(dm.machine().debugLog().Contains("(adapter Init) failed"));
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

TEST(StartDeviceTest, TheBuiltInMiniportStartsThePair) {
  // With both of its descriptors built, the driver's own miniport
  // completes the start and registers both filters.
  DriverMachine dm;
  // Replaces a single factory. The adapter remains the test one, because the built-in adapter
  // cannot start without its device.
  dm.ChangeStartup([](StartupFactories& f) { f.CreateMiniportAA = g_BuiltInFactories.CreateMiniportAA; });
  EXPECT_EQ(dm.Start(), STATUS_SUCCESS);
  EXPECT_EQ(SubdeviceNames(dm.machine()), kPairAA);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

// --- Physical connections -------------------------------------------------------------------------------

struct PinCase {
  const char* name;
  std::array<LONG, 6> pins;  // W1 W2 W3 T1 T2 T3
  ULONG pairs;
  std::vector<std::string> connections;
};

class PhysicalConnectionTest : public ::testing::TestWithParam<PinCase> {};

TEST_P(PhysicalConnectionTest, FollowTheConnectionPins) {
  DriverMachine dm;
  // The row's order has to match the order of the plan's array, since the pins are copied by
  // position.
  std::copy(GetParam().pins.begin(), GetParam().pins.end(), TestPlan().pins);
  TestPlan().pairCount = GetParam().pairs;
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  EXPECT_EQ(Connections(dm.machine()), GetParam().connections);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

// Three connections are possible for a pair: T2 to W2, W1 to T1 and W3 to T3, made in that order.
// Losing one end removes just the connection that uses it: with T2 at -1 the first is gone and the
// other two remain. None of the missing connections fails the start.
INSTANTIATE_TEST_SUITE_P(
    Pins, PhysicalConnectionTest,
    ::testing::Values(
        PinCase{"All", {0, 1, 2, 0, 1, 2}, 1,
                {"AA_Topology:1->AA_Wave:1", "AA_Wave:0->AA_Topology:0", "AA_Wave:2->AA_Topology:2"}},
        PinCase{"NoT2", {0, 1, 2, 0, -1, 2}, 1, {"AA_Wave:0->AA_Topology:0", "AA_Wave:2->AA_Topology:2"}},
        PinCase{"NoW2", {0, -1, 2, 0, 1, 2}, 1, {"AA_Wave:0->AA_Topology:0", "AA_Wave:2->AA_Topology:2"}},
        PinCase{"NoW3", {0, 1, -1, 0, 1, 2}, 1, {"AA_Topology:1->AA_Wave:1", "AA_Wave:0->AA_Topology:0"}},
        PinCase{"NoT3", {0, 1, 2, 0, 1, -1}, 1, {"AA_Topology:1->AA_Wave:1", "AA_Wave:0->AA_Topology:0"}},
        // W1 -> T1 is always asked for; PortCls refuses a pin that does not exist.
        PinCase{"NoW1", {-1, 1, 2, 0, 1, 2}, 1, {"AA_Topology:1->AA_Wave:1", "AA_Wave:2->AA_Topology:2"}},
        // Pair AB asks for T2 -> W2 without the test; PortCls refuses it.
        PinCase{"PairABNoT2", {0, 1, 2, 0, -1, 2}, 2,
                {"AA_Wave:0->AA_Topology:0", "AA_Wave:2->AA_Topology:2", "AB_Wave:0->AB_Topology:0",
                 "AB_Wave:2->AB_Topology:2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A start that fails at each step ----------------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::function<void(DriverMachine&)> inject;
  NTSTATUS expected;
  ULONG pairs = 1;
};

// The second part of the parameter is the machine's seed, so each failure is repeated under
// several seeds.
class FailedStartTest : public ::testing::TestWithParam<std::tuple<FailureCase, uint64_t>> {};

TEST_P(FailedStartTest, LeavesNothingBehind) {
  const FailureCase& failure = std::get<0>(GetParam());
  MachineOptions options;
  options.seed = std::get<1>(GetParam());
  DriverMachine dm(options);
  TestPlan().pairCount = failure.pairs;
  failure.inject(dm);
  EXPECT_EQ(dm.Start(), failure.expected);
  // These checks come before Finish, so the clean-up belongs to the failed start and not to the
  // end of the test. For a failure in pair AB that includes the pair already installed, which
  // StartDevice alone leaves in the context.
  EXPECT_EQ(plat::portcls::LivePorts(dm.machine()), 0u);
  EXPECT_EQ(TestPlan().adaptersAlive, 0);
  EXPECT_EQ(TestPlan().miniportsAlive, 0);
  EXPECT_EQ(dm.machine().pool().Stats(MakeTag("TIME")).liveBlocks, 0u);
  EXPECT_EQ(dm.machine().pool().Stats(MakeTag("EVEN")).liveBlocks, 0u);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

// The entries follow the order of the start's steps. The last argument of FailCall is the number
// of calls let through first: for NewPort 0 would hit the probe, 1 the topology port and 2 the
// wave port. For RegisterSubdevice, 0 and 1 are the filters of pair AA and 3 is the wave filter of
// pair AB. In contrast familyInfoFailAt counts from 1. A new call inside the start shifts these
// numbers.
const FailureCase kFailures[] = {
    {"TickTimer", [](DriverMachine& dm) { dm.machine().faults().FailTag(MakeTag("TIME"), 1); },
     STATUS_INSUFFICIENT_RESOURCES},
    {"CreateAdapter", [](DriverMachine&) { TestPlan().createAdapter = STATUS_INSUFFICIENT_RESOURCES; },
     STATUS_INSUFFICIENT_RESOURCES},
    {"AdapterPool", [](DriverMachine& dm) { dm.machine().faults().FailTag(kttest::kObjectTag, 1); },
     STATUS_INSUFFICIENT_RESOURCES},
    {"AdapterInterface", [](DriverMachine&) { TestPlan().adapterInterface = STATUS_INVALID_PARAMETER; },
     STATUS_INVALID_PARAMETER},
    {"AdapterInit", [](DriverMachine&) { TestPlan().init = STATUS_DEVICE_CONFIGURATION_ERROR; },
     STATUS_DEVICE_CONFIGURATION_ERROR},
    {"FamilyInfo", [](DriverMachine&) { TestPlan().familyInfoFailAt = 1; }, STATUS_INVALID_PARAMETER},
    // The first port a start creates is GetOsCode's probe.
    {"NewTopologyPort",
     [](DriverMachine& dm) { FailCall(dm.machine(), Call::NewPort, STATUS_INSUFFICIENT_RESOURCES, 1); },
     STATUS_INSUFFICIENT_RESOURCES},
    {"MiniportFactory", [](DriverMachine&) { TestPlan().createMiniport[0] = STATUS_INSUFFICIENT_RESOURCES; },
     STATUS_INSUFFICIENT_RESOURCES},
    {"MiniportPool", [](DriverMachine& dm) {
       plat::FaultRule rule;
       rule.kind = plat::FaultKind::Pool;
       rule.tag = kttest::kObjectTag;
       // Adapter and miniport share one pool tag. The first allocation is the adapter's, so it is
       // let through and the second one, the miniport's, fails.
       rule.skip = 1;
       dm.machine().faults().Add(rule);
     },
     STATUS_INSUFFICIENT_RESOURCES},
    {"TopologyPortInit", [](DriverMachine& dm) { FailCall(dm.machine(), Call::PortInit, STATUS_UNSUCCESSFUL); },
     STATUS_UNSUCCESSFUL},
    {"TopologyMiniportInit", [](DriverMachine&) { TestPlan().topologyInit = STATUS_INSUFFICIENT_RESOURCES; },
     STATUS_INSUFFICIENT_RESOURCES},
    {"Description", [](DriverMachine&) { TestPlan().description = STATUS_UNSUCCESSFUL; }, STATUS_UNSUCCESSFUL},
    {"RegisterTopology",
     [](DriverMachine& dm) { FailCall(dm.machine(), Call::RegisterSubdevice, STATUS_INSUFFICIENT_RESOURCES); },
     STATUS_INSUFFICIENT_RESOURCES},
    {"NewWavePort",
     [](DriverMachine& dm) { FailCall(dm.machine(), Call::NewPort, STATUS_INSUFFICIENT_RESOURCES, 2); },
     STATUS_INSUFFICIENT_RESOURCES},
    {"WavePortInit", [](DriverMachine& dm) { FailCall(dm.machine(), Call::PortInit, STATUS_UNSUCCESSFUL, 1); },
     STATUS_UNSUCCESSFUL},
    {"WaveMiniportInit", [](DriverMachine&) { TestPlan().waveInit = STATUS_INSUFFICIENT_RESOURCES; },
     STATUS_INSUFFICIENT_RESOURCES},
    {"RegisterWave",
     [](DriverMachine& dm) { FailCall(dm.machine(), Call::RegisterSubdevice, STATUS_OBJECT_NAME_COLLISION, 1); },
     STATUS_OBJECT_NAME_COLLISION},
    {"PairFamilyInfo", [](DriverMachine&) { TestPlan().familyInfoFailAt = 2; }, STATUS_INVALID_PARAMETER},
    {"PairABMiniport", [](DriverMachine&) { TestPlan().createMiniport[1] = STATUS_INSUFFICIENT_RESOURCES; },
     STATUS_INSUFFICIENT_RESOURCES, 2},
    {"PairABRegisterWave",
     [](DriverMachine& dm) { FailCall(dm.machine(), Call::RegisterSubdevice, STATUS_INSUFFICIENT_RESOURCES, 3); },
     STATUS_INSUFFICIENT_RESOURCES, 2},
    {"PairABFamilyInfo", [](DriverMachine&) { TestPlan().familyInfoFailAt = 3; }, STATUS_INVALID_PARAMETER, 2},
};

// The end of the range is not included, so the seeds run from 1 to 20 for each failure.
INSTANTIATE_TEST_SUITE_P(Steps, FailedStartTest,
                         ::testing::Combine(::testing::ValuesIn(kFailures), ::testing::Range<uint64_t>(1, 21)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_seed" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Fails the n-th pool or IRP allocation of AddDevice and StartDevice, for
// every n until a start makes fewer allocations than n, over one and two
// pairs: a start that fails leaves nothing, and removal and unload of a start
// that got through leave no leak or verifier report.
class StartAllocationSweep : public ::testing::TestWithParam<std::tuple<plat::FaultKind, ULONG>> {};

TEST_P(StartAllocationSweep, EveryFailureLeavesNothingBehind) {
  const plat::FaultKind kind = std::get<0>(GetParam());
  // The loop has no condition of its own. It ends at the break below, once n is larger than the
  // number of allocations a start makes.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << plat::FaultKindName(kind) << " allocation " << n);
    // A new machine for each n, so the count of allocations begins again and nothing from the last
    // failure remains.
    DriverMachine dm;
    TestPlan().pairCount = std::get<1>(GetParam());
    dm.machine().faults().FailNth(kind, n);
    NTSTATUS status = dm.Start();
    // Taken before the rules are cleared. It tells whether allocation n was reached at all.
    const bool injected = dm.machine().faults().Injected(kind) != 0;
    dm.machine().faults().Clear();  // the sweep is of the start; removal runs whole
    // Checked only after a failed start, since a successful one rightly keeps its adapter and
    // timer until removal. A start may also succeed although an allocation failed, as it does when
    // the notify event is missing.
    if (!NT_SUCCESS(status)) {
      EXPECT_EQ(TestPlan().adaptersAlive, 0);
      EXPECT_EQ(dm.machine().pool().Stats(MakeTag("TIME")).liveBlocks, 0u);
    }
    EXPECT_THAT(dm.Finish(), IsEmpty());
    EXPECT_EQ(TestPlan().miniportsAlive, 0);
    // Nothing failed in this round, so the start must have worked, and larger values of n would
    // only repeat it.
    if (!injected) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      break;
    }
    // Stops a start that makes more allocations each round from looping without end.
    ASSERT_LT(n, 10000u) << "the sweep does not end";
  }
}

// Both kinds of allocation with one and with two pairs, four sweeps in all.
INSTANTIATE_TEST_SUITE_P(Kinds, StartAllocationSweep,
                         ::testing::Combine(::testing::Values(plat::FaultKind::Pool, plat::FaultKind::Irp),
                                            ::testing::Values(1u, 2u)),
                         [](const auto& info) {
                           return std::string(plat::FaultKindName(std::get<0>(info.param))) + "_pairs" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(FailedStartTest, AdapterInitFailureLeavesTheContextEmpty) {
  DriverMachine dm;
  TestPlan().init = STATUS_DEVICE_CONFIGURATION_ERROR;
  ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS);
  // Called directly, without the Plug and Play manager, so the device is still there afterwards
  // and its context can be inspected.
  EXPECT_EQ(StartDevice(dm.Fdo(), nullptr, nullptr), STATUS_DEVICE_CONFIGURATION_ERROR);
  PDEVICE_CONTEXT context = dm.Context();
  // The adapter had already been created when its Init failed. The start must release it and clear
  // the pointers, or the later removal would release them a second time.
  EXPECT_EQ(context->Adapter, nullptr);
  EXPECT_EQ(context->NotifyEvent, nullptr);
  EXPECT_EQ(context->TickTimer, nullptr);
  EXPECT_EQ(TestPlan().adaptersAlive, 0);
  EXPECT_THAT(dm.machine().debugLog().Text(), ::testing::HasSubstr("step 9 (adapter Init) failed with status 0xC0000182"));
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

TEST(FailedStartTest, PortsOfAnInstalledPairStayUntilRemoval) {
  DriverMachine dm;
  TestPlan().pairCount = 2;
  // Index 1 is the miniport of pair AB, so the start fails when pair AA is already fully
  // installed.
  TestPlan().createMiniport[1] = STATUS_INSUFFICIENT_RESOURCES;
  ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS);
  EXPECT_EQ(StartDevice(dm.Fdo(), nullptr, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  PDEVICE_CONTEXT context = dm.Context();
  // Adapter and timer are released by the failed start, but the ports and the miniport of pair AA
  // stay in the context and belong to removal from then on. Hence one miniport is still alive here
  // and none after Remove.
  EXPECT_NE(context->Ports[0], nullptr);
  EXPECT_NE(context->MiniportPrivate[0], nullptr);
  EXPECT_EQ(context->Adapter, nullptr);
  EXPECT_EQ(context->TickTimer, nullptr);
  EXPECT_EQ(TestPlan().miniportsAlive, 1);
  EXPECT_EQ(dm.Remove(), STATUS_SUCCESS);
  EXPECT_EQ(TestPlan().miniportsAlive, 0);
  EXPECT_EQ(TestPlan().adaptersAlive, 0);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

// --- Removal -------------------------------------------------------------------------------------------------

TEST(RemovalTest, ReleasesEverythingAndDeletesTheDevice) {
  DriverMachine dm;
  TestPlan().pairCount = 2;
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  // One miniport serves both filters of its pair, so two pairs and four filters make two.
  EXPECT_EQ(TestPlan().miniportsAlive, 2);
  EXPECT_EQ(dm.Remove(), STATUS_SUCCESS);
  // After removal the device object is gone, and a context pointer taken earlier must no longer be
  // used.
  EXPECT_EQ(dm.Fdo(), nullptr);
  EXPECT_EQ(TestPlan().miniportsAlive, 0);
  EXPECT_EQ(TestPlan().adaptersAlive, 0);
  EXPECT_EQ(plat::portcls::LivePorts(dm.machine()), 0u);
  EXPECT_EQ(dm.machine().objects().ReferenceCount(dm.pdo()), 1);  // the lower-device reference is gone
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

// The system to run on, and whether surprise removal powers the miniports down there.
struct SurpriseCase {
  const char* os;
  bool notifies;
};

class SurpriseRemovalTest : public ::testing::TestWithParam<SurpriseCase> {};

TEST_P(SurpriseRemovalTest, PowersMiniportsDownOnlyOnWdm110) {
  MachineOptions options;
  options.os = GetParam().os;
  DriverMachine dm(options);
  TestPlan().pairCount = 2;
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  EXPECT_EQ(dm.pnp().SurpriseRemove(dm.node()), STATUS_SUCCESS);
  if (GetParam().notifies) {
    // One notification per miniport, both to D3, each with a wait until the miniport is idle. On
    // the other systems the driver does neither.
    EXPECT_THAT(TestPlan().powerNotifications, ElementsAre(PowerDeviceD3, PowerDeviceD3));
    EXPECT_EQ(TestPlan().waitIdles, 2);
  } else {
    EXPECT_THAT(TestPlan().powerNotifications, IsEmpty());
    EXPECT_EQ(TestPlan().waitIdles, 0);
  }
  // Surprise removal does not free the device. The ordinary removal still has to follow and must
  // work after the power-down as well as without it.
  EXPECT_EQ(dm.Remove(), STATUS_SUCCESS);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

// Of the systems listed, 2000 alone expects the notifications. The newer and the older ones both
// go without.
INSTANTIATE_TEST_SUITE_P(Os, SurpriseRemovalTest,
                         ::testing::Values(SurpriseCase{"vista", false}, SurpriseCase{"xp", false},
                                           SurpriseCase{"2000", true}, SurpriseCase{"me", false},
                                           SurpriseCase{"98se", false}, SurpriseCase{"98", false}),
                         [](const auto& info) { return std::string("os_") + info.param.os; });

TEST(SurpriseRemovalTest, WaitsForAMiniportWithoutPowerNotify) {
  MachineOptions options;
  options.os = "2000";
  DriverMachine dm(options);
  // The miniport does not offer power notification here. The wait for idle must not depend on it:
  // no notification is recorded, yet the single miniport is still waited for once.
  TestPlan().powerNotify = false;
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  EXPECT_EQ(dm.pnp().SurpriseRemove(dm.node()), STATUS_SUCCESS);
  EXPECT_THAT(TestPlan().powerNotifications, IsEmpty());
  EXPECT_EQ(TestPlan().waitIdles, 1);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

}  // namespace

namespace {

TEST(StartReportTest, ListsFiltersConnectionsAndSettingsRead) {
  DriverMachine dm;
  // Stored before the start, so that the start finds it. The report must show the bytes as they
  // are stored, low byte first.
  ASSERT_TRUE(dm.machine().registry().SetBinary(dm.node().driverKey + u"\\Settings", u"IniVersion",
                                                {0xFF, 0xFF, 0xFF, 0x7F}));
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  // The device goes before the report is fetched, which shows that the report belongs to the
  // machine and outlives the device.
  dm.Remove();
  auto report = plat::portcls::LastStart(dm.machine());
  EXPECT_TRUE(report.started);
  EXPECT_EQ(report.status, STATUS_SUCCESS);
  // Filters come first, then connections, then the settings read, each group in the order in which
  // things happened. The arrow has spaces around it here, unlike in the strings that Connections
  // builds.
  EXPECT_EQ(plat::portcls::FormatStartReport(report),
            (std::vector<std::string>{"filter AA_Topology", "filter AA_Wave", "connection AA_Topology:1 -> AA_Wave:1",
                                      "connection AA_Wave:0 -> AA_Topology:0", "connection AA_Wave:2 -> AA_Topology:2",
                                      "setting IniVersion = FF FF FF 7F"}));
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

TEST(StartReportTest, NamesTheFirstFailingStep) {
  DriverMachine dm;
  TestPlan().init = STATUS_DEVICE_CONFIGURATION_ERROR;
  EXPECT_EQ(dm.Start(), STATUS_DEVICE_CONFIGURATION_ERROR);
  auto report = plat::portcls::LastStart(dm.machine());
  // The step text is the one the driver also writes to its debug log, so renumbering the steps
  // changes this test and the log test above.
  EXPECT_EQ(report.failedStep, "step 9 (adapter Init)");
  // A failed start gives this single line, without filters or connections.
  EXPECT_THAT(plat::portcls::FormatStartReport(report),
              ElementsAre("start failed at step 9 (adapter Init): status 0xC0000182"));
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

TEST(StartReportTest, NoStartNoReport) {
  DriverMachine dm;
  // Asking before there has been a start is allowed and gives a report that says none took place.
  EXPECT_FALSE(plat::portcls::LastStart(dm.machine()).started);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

}  // namespace
