// The PortCls stand-in: OS profiles, ports and their Init, subdevices,
// physical connections, registry keys and the adapter device's dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "io.h"
#include "machine.h"
#include "objects.h"
#include "pnpmgr.h"
#include "portcls_machine.h"
#include "queryinterface.h"
#include "registry.h"
#include "stdunk.h"

namespace {

using plat::portcls::FindOsProfile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- OS profiles ------------------------------------------------------------------------------------

TEST(OsProfileTest, NamesAndLevels) {
  for (const std::string& name : plat::portcls::OsProfileNames()) {
    auto profile = FindOsProfile(name);
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(profile.has_value()) << name;
    EXPECT_EQ(profile->name, name);
  }
  // The names listed are lower case, so this also shows that the lookup ignores case.
  EXPECT_EQ(FindOsProfile("XP")->osCode, 2);
  // A "+n" suffix selects an update level of the base profile and comes back in updateLevel.
  EXPECT_EQ(FindOsProfile("98se+2")->updateLevel, 2);
  // A suffix is refused where the profile has no such level: "xp" has no level 1 and "98se" does
  // not reach 4. Unknown names give an empty result and not a default profile.
  EXPECT_FALSE(FindOsProfile("xp+1").has_value());
  EXPECT_FALSE(FindOsProfile("98se+4").has_value());
  EXPECT_FALSE(FindOsProfile("os2").has_value());
}

// One question to IoIsWdmVersionAvailable under a named profile. The name must be one that
// FindOsProfile knows, because the test dereferences the result unchecked.
struct WdmCase {
  const char* profile;
  UCHAR major;
  UCHAR minor;
  bool available;
};

class WdmVersionTest : public ::testing::TestWithParam<WdmCase> {};

TEST_P(WdmVersionTest, ProfileDecidesIoIsWdmVersionAvailable) {
  plat::Machine machine;
  // The profile has to be set before the query, which takes no machine argument and answers for
  // the current one.
  plat::portcls::SetOsProfile(machine, *FindOsProfile(GetParam().profile));
  EXPECT_EQ(IoIsWdmVersionAvailable(GetParam().major, GetParam().minor) != FALSE, GetParam().available);
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

// The pairs sit on both sides of a profile's limit: "2000" grants 1.10 but not 1.20, and "me"
// grants 1.05 but not 1.10. Minor versions are hexadecimal, as WDM writes them.
INSTANTIATE_TEST_SUITE_P(Versions, WdmVersionTest,
                         ::testing::Values(WdmCase{"vista", 6, 0, true}, WdmCase{"xp", 6, 0, false},
                                           WdmCase{"xp", 1, 0x20, true}, WdmCase{"2000", 1, 0x20, false},
                                           WdmCase{"2000", 1, 0x10, true}, WdmCase{"me", 1, 0x10, false},
                                           WdmCase{"me", 1, 0x05, true}, WdmCase{"98se", 1, 0x05, false},
                                           WdmCase{"98se", 1, 0x00, true}));

// --- Ports -------------------------------------------------------------------------------------------------

const PCFILTER_DESCRIPTOR kDescriptor = {0, nullptr, 0, 2, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr};

// The miniport holds this by reference, so it must outlive the miniport, which may live until the
// rig's Finish. The tests also set initStatus here before Init to make the miniport fail.
struct Counters {
  int topologyInits = 0;
  int waveInits = 0;
  int descriptions = 0;
  PUNKNOWN adapterSeen = nullptr;
  NTSTATUS initStatus = STATUS_SUCCESS;
};

// A miniport of both kinds that keeps its port, as miniports do.
class Miniport : public CUnknown, public IMiniportTopology, public IMiniportWaveCyclic {
 public:
  // The two flags choose which miniport interfaces a query will find, so one class can also play a
  // miniport of the wrong kind.
  Miniport(Counters& counters, bool topology, bool wave)
      : CUnknown(nullptr), m_counters(counters), m_topology(topology), m_wave(wave) {}
  // Gives back the references taken in Keep. A bound port holds its miniport and the miniport
  // holds the port, so this cycle does not end through the tests' own Release calls; removing the
  // device has to break it.
  ~Miniport() override {
    for (PPORT port : m_ports) port->Release();
  }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* descriptor) override {
    // Counts how often a descriptor is fetched. The pointer handed out is that of the one static
    // descriptor, so a test can check by address that the port kept it.
    ++m_counters.descriptions;
    *descriptor = const_cast<PPCFILTER_DESCRIPTOR>(&kDescriptor);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                         PDMACHANNEL*, PSERVICEGROUP*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // The two Init overloads differ only in the type of the port, so the counters tell through which
  // miniport interface the call came.
  STDMETHODIMP Init(PUNKNOWN adapter, PRESOURCELIST, PPORTTOPOLOGY port) override {
    ++m_counters.topologyInits;
    return Keep(adapter, port);
  }
  STDMETHODIMP Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVECYCLIC port) override {
    ++m_counters.waveInits;
    return Keep(adapter, port);
  }

 private:
  // Notes the adapter first, then returns a configured failure before taking any reference. A port
  // whose Init failed is therefore not held by the miniport and goes away with its owner's
  // Release.
  NTSTATUS Keep(PUNKNOWN adapter, PPORT port) {
    m_counters.adapterSeen = adapter;
    if (!NT_SUCCESS(m_counters.initStatus)) return m_counters.initStatus;
    m_ports.push_back(port);
    port->AddRef();
    return STATUS_SUCCESS;
  }
  Counters& m_counters;
  bool m_topology;
  bool m_wave;
  // Holds one reference for each entry.
  std::vector<PPORT> m_ports;
};

// Each interface needs its own base pointer, because the two miniport bases lie at different
// addresses in the object. A null entry marks an interface that this instance does not offer, as
// in the NotAWaveMiniport case.
NTSTATUS Miniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  IMiniportTopology* topology = this;
  IMiniportWaveCyclic* wave = this;
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, NonDelegatingUnknown()},
                              {IID_IMiniportTopology, m_topology ? topology : nullptr},
                              {IID_IMiniportWaveCyclic, m_wave ? wave : nullptr}});
}

// A CUnknown starts with a count of zero, so the AddRef gives the caller the first reference, to
// be dropped with one Release.
PUNKNOWN NewMiniport(Counters& counters, bool topology = true, bool wave = true) {
  auto* miniport = new (NonPagedPool, MakeTag("Test")) Miniport(counters, topology, wave);
  PUNKNOWN unknown = miniport->NonDelegatingUnknown();
  unknown->AddRef();
  return unknown;
}

// An adapter driver over a bare bus device: AddDevice registers with PortCls,
// the start routine is the test's.
struct Rig {
  // Static because PortCls calls Start as a plain function with no context pointer. Tests set it
  // after building the rig and before pnp->Start, which leads to the call.
  static inline std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> onStart;
  static NTSTATUS Start(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    // The device was enumerated without resources, and the start routine must still get a list
    // object, with zero entries, and not a null pointer.
    EXPECT_NE(resources, nullptr);
    EXPECT_EQ(resources->NumberOfEntries(), 0u);
    return onStart ? onStart(device, irp) : STATUS_SUCCESS;
  }
  static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // The 3 is the largest number of subdevices the adapter may register; AtMostTheAdaptersMaximum
    // depends on it. The extension must have at least the size PortCls needs for itself, and the
    // 16 bytes come on top.
    return PcAddAdapterDevice(driver, pdo, Start, 3, PORT_CLASS_DEVICE_EXTENSION_SIZE + 16);
  }
  static NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return PcInitializeAdapterDriver(driver, path, AddDevice);
  }
  // The bottom of the device stack. PnP and power requests succeed here, and anything else is
  // completed with the status it arrived with.
  static NTSTATUS Bus(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP || stack->MajorFunction == IRP_MJ_POWER) {
      // Must be called before the power IRP is completed, or the next power IRP could be held
      // back.
      if (stack->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
    }
    // Read before completion, because the IRP may be freed by the time IoCompleteRequest returns.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  // Builds the stack from the bottom up: the bus driver and its device, then the adapter driver,
  // then the node that names this driver. The device is not started here, so a test can still set
  // onStart.
  Rig() {
    pnp = std::make_unique<plat::pnp::PnpManager>(machine);
    busDriver = plat::Io().CreateDriverObject(u"\\Driver\\bus");
    for (auto& entry : busDriver->MajorFunction) entry = Bus;
    EXPECT_EQ(IoCreateDevice(busDriver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo), STATUS_SUCCESS);
    // The system clears this flag only for devices created inside DriverEntry. While it is set,
    // another device cannot attach on top of this one.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_EQ(pnp->LoadDriver(u"adapter", DriverEntry), STATUS_SUCCESS);
    plat::pnp::DeviceIdentity id;
    id.deviceId = u"VID_1234&PID_5678";
    id.instanceId = u"1";
    id.hardwareIds = {u"USB\\VID_1234&PID_5678"};
    node = &pnp->Enumerate(pdo, id, u"adapter");
  }
  // Takes things down in the reverse order of building: the adapter's device goes before its
  // driver is unloaded, and the pdo before its bus driver. Problems from the unload and from the
  // shutdown are returned together.
  std::vector<std::string> Finish() {
    pnp->Remove(*node);
    std::vector<std::string> problems = pnp->UnloadDriver(u"adapter");
    IoDeleteDevice(pdo);
    plat::Io().DeleteDriverObject(busDriver);
    for (auto& p : machine.Shutdown()) problems.push_back(p);
    // The static function holds references to the test's local variables, so it must not survive
    // into the next test.
    onStart = nullptr;
    return problems;
  }
  PDEVICE_OBJECT Fdo() { return pdo->AttachedDevice; }

  plat::Machine machine;
  // Declared after machine, so it is destroyed first and never outlives the machine it was built
  // on.
  std::unique_ptr<plat::pnp::PnpManager> pnp;
  PDRIVER_OBJECT busDriver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  plat::pnp::DeviceNode* node = nullptr;
};

struct QueryCase {
  const char* profile;
  bool events;
  bool version;
};

class PortQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(PortQueryTest, AnswersByTheProfile) {
  plat::Machine machine;
  plat::portcls::SetOsProfile(machine, *FindOsProfile(GetParam().profile));
  for (const GUID* clsid : {&CLSID_PortTopology, &CLSID_PortWaveCyclic}) {
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, *clsid), STATUS_SUCCESS);
    PUNKNOWN events = nullptr;
    EXPECT_EQ(NT_SUCCESS(port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&events))),
              GetParam().events);
    // Each successful query added a reference, which is dropped at once so that the final count
    // below comes out as zero.
    if (events) events->Release();
    PPORTCLSVERSION version = nullptr;
    EXPECT_EQ(NT_SUCCESS(port->QueryInterface(IID_IPortClsVersion, reinterpret_cast<PVOID*>(&version))),
              GetParam().version);
    if (version) {
      EXPECT_EQ(version->GetVersion(), FindOsProfile(GetParam().profile)->portClsVersion);
      version->Release();
    }
    PVOID wave = nullptr;
    // Comparing addresses is enough, because the loop goes over pointers to these same two GUID
    // objects.
    EXPECT_EQ(NT_SUCCESS(port->QueryInterface(IID_IPortWaveCyclic, &wave)), clsid == &CLSID_PortWaveCyclic);
    if (wave) static_cast<PUNKNOWN>(wave)->Release();
    // Starts as a non-null marker to show that a failed query overwrites the output with null.
    PVOID other = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(port->QueryInterface(IID_IMiniport, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    // Zero proves that no query left a reference behind and that the port is gone.
    EXPECT_EQ(port->Release(), 0u);
  }
  EXPECT_EQ(plat::portcls::LivePorts(machine), 0u);
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Profiles, PortQueryTest,
                         ::testing::Values(QueryCase{"xp", true, true}, QueryCase{"98", false, false},
                                           QueryCase{"98se", true, true}));

TEST(PortTest, UnknownClassIsRefused) {
  plat::Machine machine;
  PPORT port = reinterpret_cast<PPORT>(1);
  // IID_IPort is a valid GUID but names an interface and not a port class.
  EXPECT_EQ(PcNewPort(&port, IID_IPort), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(port, nullptr);
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

TEST(PortTest, InitBindsTheMiniportAndKeepsItsDescriptor) {
  Rig rig;
  Counters counters;
  // Runs inside pnp->Start further down, so the ports are initialised with the real device and the
  // start IRP.
  rig.onStart = [&](PDEVICE_OBJECT device, PIRP irp) {
    PPORT topology = nullptr;
    PPORT wave = nullptr;
    EXPECT_EQ(PcNewPort(&topology, CLSID_PortTopology), STATUS_SUCCESS);
    EXPECT_EQ(PcNewPort(&wave, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PUNKNOWN miniport = NewMiniport(counters);
    // Only a marker to compare with adapterSeen. It points to no object, so nothing may call
    // through it.
    PUNKNOWN adapter = reinterpret_cast<PUNKNOWN>(0x1000);
    EXPECT_EQ(topology->Init(device, irp, miniport, adapter, nullptr), STATUS_SUCCESS);
    // A bound port refuses a second Init without going to the miniport, so topologyInits stays at
    // 1 below.
    EXPECT_EQ(topology->Init(device, irp, miniport, adapter, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(wave->Init(device, irp, miniport, adapter, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(counters.topologyInits, 1);
    EXPECT_EQ(counters.waveInits, 1);
    // One fetch for each of the two ports bound; the refused Init asked for none.
    EXPECT_EQ(counters.descriptions, 2);
    EXPECT_EQ(counters.adapterSeen, adapter);
    EXPECT_EQ(PcRegisterSubdevice(device, u"Topo", topology), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterSubdevice(device, u"Wave", wave), STATUS_SUCCESS);
    // Subdevice names are compared without regard to case, so "wave" collides with "Wave".
    EXPECT_EQ(PcRegisterSubdevice(device, u"wave", wave), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(PcRegisterPhysicalConnection(device, topology, 1, wave, 0), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterPhysicalConnection(device, topology, 2, wave, 0), STATUS_INVALID_PARAMETER);  // no pin 2
    // Both pin numbers are valid here; what is refused is a connection from a subdevice to itself.
    EXPECT_EQ(PcRegisterPhysicalConnection(device, topology, 0, topology, 1), STATUS_INVALID_PARAMETER);
    miniport->Release();
    topology->Release();
    wave->Release();
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(rig.pnp->Start(*rig.node), STATUS_SUCCESS);
  auto topo = plat::portcls::FindSubdevice(rig.machine, "TOPO");
  ASSERT_TRUE(topo.has_value());
  EXPECT_EQ(topo->kind, plat::portcls::PortKind::Topology);
  EXPECT_EQ(topo->descriptor, &kDescriptor);
  auto adapters = plat::portcls::Adapters(rig.machine);
  ASSERT_EQ(adapters.size(), 1u);
  // Of the three connections tried, the two refused ones must leave no entry.
  ASSERT_EQ(adapters[0].connections.size(), 1u);
  EXPECT_EQ(adapters[0].connections[0].fromName, "Topo");
  EXPECT_EQ(adapters[0].connections[0].toName, "Wave");
  EXPECT_EQ(plat::portcls::LivePorts(rig.machine), 2u);
  // Removal drops the miniport (which holds both ports) and the ports.
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

struct InitFailureCase {
  const char* name;
  bool topology;
  bool wave;
  NTSTATUS miniportInit;
  NTSTATUS expected;
};

class PortInitFailureTest : public ::testing::TestWithParam<InitFailureCase> {};

// Init can fail because the miniport lacks the interface or because its own Init fails. In both
// cases the port stays unbound and never fetches the descriptor.
TEST_P(PortInitFailureTest, LeavesThePortUnbound) {
  Rig rig;
  Counters counters;
  counters.initStatus = GetParam().miniportInit;
  rig.onStart = [&](PDEVICE_OBJECT device, PIRP irp) {
    PPORT wave = nullptr;
    EXPECT_EQ(PcNewPort(&wave, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PUNKNOWN miniport = NewMiniport(counters, GetParam().topology, GetParam().wave);
    EXPECT_EQ(wave->Init(device, irp, miniport, nullptr, nullptr), GetParam().expected);
    // A port that is not bound cannot become a subdevice.
    EXPECT_EQ(PcRegisterSubdevice(device, u"Wave", wave), STATUS_INVALID_DEVICE_REQUEST);
    miniport->Release();
    wave->Release();
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(rig.pnp->Start(*rig.node), STATUS_SUCCESS);
  EXPECT_EQ(counters.descriptions, 0);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// The first case offers only the topology interface to a wave port. The second has both, and the
// miniport's own error must come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortInitFailureTest,
    ::testing::Values(InitFailureCase{"NotAWaveMiniport", true, false, STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
                      InitFailureCase{"MiniportInitFails", true, true, STATUS_INSUFFICIENT_RESOURCES,
                                      STATUS_INSUFFICIENT_RESOURCES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubdeviceTest, AtMostTheAdaptersMaximum) {
  Rig rig;
  Counters counters;
  rig.onStart = [&](PDEVICE_OBJECT device, PIRP irp) {
    PUNKNOWN miniport = NewMiniport(counters);
    const PCWSTR names[] = {u"A", u"B", u"C", u"D"};
    std::vector<NTSTATUS> results;
    for (PCWSTR name : names) {
      PPORT port = nullptr;
      EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
      EXPECT_EQ(port->Init(device, irp, miniport, nullptr, nullptr), STATUS_SUCCESS);
      // Collected and compared as a whole: the three slots given in AddDevice are filled in order,
      // and the fourth registration fails.
      results.push_back(PcRegisterSubdevice(device, name, port));
      port->Release();
    }
    EXPECT_THAT(results,
                ElementsAre(STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES));
    miniport->Release();
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(rig.pnp->Start(*rig.node), STATUS_SUCCESS);
  // The fourth port was bound but never registered; removal still frees it.
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(AdapterDeviceTest, DispatchPassesPnpDownAndRefusesOtherRequests) {
  Rig rig;
  ASSERT_EQ(rig.pnp->Start(*rig.node), STATUS_SUCCESS);
  auto adapters = plat::portcls::Adapters(rig.machine);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_TRUE(adapters[0].startCalled);
  // This request passes through the adapter's device to Bus, which answers with success.
  EXPECT_EQ(rig.pnp->SendPnp(*rig.node, IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(0x22, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), rig.Fdo(), nullptr,
                                           0, nullptr, 0, FALSE, &done, &iosb);
  ASSERT_NE(irp, nullptr);
  // Bus does not set this status itself, so the refusal comes from the adapter's dispatch. The
  // answer is immediate, so the event is not waited for and the status block on the stack is
  // enough.
  EXPECT_EQ(IoCallDriver(rig.Fdo(), irp), STATUS_INVALID_DEVICE_REQUEST);
  // Takes the power path through the stack and ends in the power branch of Bus.
  EXPECT_EQ(rig.pnp->SetDevicePower(*rig.node, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(RegistryKeyTest, DriverKeySubkeysAndValues) {
  Rig rig;
  rig.onStart = [&](PDEVICE_OBJECT device, PIRP) {
    PREGISTRYKEY key = nullptr;
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, device, nullptr, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Sub");
    PREGISTRYKEY sub = nullptr;
    ULONG disposition = 0;
    EXPECT_EQ(key->NewSubKey(&sub, nullptr, KEY_ALL_ACCESS, &name, REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    // Tells that the call created "Sub"; the later NewSubKey with the same name opens the existing
    // key.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RtlInitUnicodeString(&name, u"Value");
    ULONG value = 42;
    EXPECT_EQ(sub->SetValueKey(&name, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
    UCHAR buffer[32];
    ULONG length = 0;
    EXPECT_EQ(sub->QueryValueKey(&name, KeyValuePartialInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    // DataLength counts only the value's data, four bytes for a REG_DWORD, without the header in
    // front of it.
    EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->DataLength, 4u);
    // A key opened for reading only cannot set values.
    PREGISTRYKEY readOnly = nullptr;
    RtlInitUnicodeString(&name, u"Sub");
    EXPECT_EQ(key->NewSubKey(&readOnly, nullptr, KEY_QUERY_VALUE, &name, REG_OPTION_NON_VOLATILE, nullptr),
              STATUS_SUCCESS);
    RtlInitUnicodeString(&name, u"Value");
    EXPECT_EQ(readOnly->SetValueKey(&name, REG_DWORD, &value, sizeof(value)), STATUS_ACCESS_DENIED);
    readOnly->Release();
    sub->Release();
    key->Release();
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, HwProfileRegistryKey, KEY_READ, device, nullptr, nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(rig.pnp->Start(*rig.node), STATUS_SUCCESS);
  // Reads the value from the machine's registry directly, which shows that it was stored below
  // this device's driver key and outlasts the key objects.
  EXPECT_EQ(rig.machine.registry().GetDword(rig.node->driverKey + u"\\Sub", u"Value"), 42u);
  // Copies the list, because the vector returned by Adapters is a temporary that ends with this
  // statement.
  auto accesses = plat::portcls::Adapters(rig.machine)[0].registryAccesses;
  ASSERT_GE(accesses.size(), 2u);
  // Paths are logged relative to the driver key, and the first access logged is the write to
  // "Sub".
  EXPECT_EQ(accesses[0].keyPath, "Sub");
  EXPECT_TRUE(accesses[0].write);
  EXPECT_EQ(plat::portcls::LiveRegistryKeys(rig.machine), 0u);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

}  // namespace
