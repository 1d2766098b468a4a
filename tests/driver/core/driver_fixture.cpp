/*
 * Builds a simulated machine with a small bus driver, loads the driver under test on it and sends
 * it requests from the top of the device stack. The adapter and miniports that the driver creates
 * are replaced by test objects that take their answers from one shared plan. Building a
 * DriverMachine resets that plan, so a test changes it after construction and before the step it
 * should affect. Finish takes everything down in reverse dependency order and returns the leaks
 * and problems found, which the destructor reports if the test did not ask for them.
 */
#include "driver_fixture.h"

#include "driverglobals.h"
#include "io.h"
#include "queryinterface.h"

namespace kttest {

// One plan for the whole process, handed out by reference, so a change by the test is seen at once
// by the adapter and miniports.
Plan& TestPlan() {
  static Plan plan;
  return plan;
}

void ResetDriverGlobals() {
  // Assigns over the same object, so references to the plan stay valid. Counters such as
  // dispatchIrps and miniportsAlive start afresh too.
  TestPlan() = Plan{};
  ResetOsCodeCache();
}

// --- TestAdapter -------------------------------------------------------------------------------

NTSTATUS TestAdapter::Create(PUNKNOWN* unknown) {
  // A planned failure returns before anything is allocated and leaves the caller's pointer as it
  // was. On success the caller owns the one reference added below.
  if (!NT_SUCCESS(TestPlan().createAdapter)) return TestPlan().createAdapter;
  auto* adapter = new (NonPagedPool, kObjectTag) TestAdapter(nullptr);
  if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = adapter->NonDelegatingUnknown();
  (*unknown)->AddRef();
  return STATUS_SUCCESS;
}

NTSTATUS TestAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  *object = nullptr;
  if (iid == IID_IAdapterCommon && !NT_SUCCESS(TestPlan().adapterInterface)) return TestPlan().adapterInterface;
  // Fails one chosen query, counted from 1: with familyInfoFailAt at 2, the first query succeeds,
  // the second gets familyInfoStatus and the third succeeds again. At 0 the first query is already
  // past the mark. The object pointer is null by then, as a failed query requires.
  if (iid == IID_IDeviceFamilyInfo && ++TestPlan().familyInfoQueries == TestPlan().familyInfoFailAt) {
    return TestPlan().familyInfoStatus;
  }
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, NonDelegatingUnknown()},
                              {IID_IAdapterCommon, static_cast<IAdapterCommon*>(this)},
                              {IID_IDeviceFamilyInfo, static_cast<IDeviceFamilyInfo*>(this)},
                              {IID_IAdapterPowerManagement, static_cast<IAdapterPowerManagement*>(this)}});
}

// Counts the request and gives the planned answer. On a failure the IRP is left uncompleted, so
// the caller still has to pass it on or complete it.
NTSTATUS TestAdapter::DispatchIrp(PDEVICE_OBJECT, PIRP irp) {
  ++TestPlan().dispatchIrps;
  NTSTATUS status = TestPlan().dispatchIrp;
  if (NT_SUCCESS(status)) {
    // A success means the adapter side owns the IRP: it completes it.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    // The IRP may be gone once this returns, so the result comes from the local status and not
    // from the IRP.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  return status;
}

// --- TestMiniport ---------------------------------------------------------------------------------

namespace {

// The 3 is the pin count. The wave descriptor below has the same content, so the two can be told
// apart by address alone.
const PCFILTER_DESCRIPTOR kTopologyDescriptor = {0, nullptr, 0, 3, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr};
const PCFILTER_DESCRIPTOR kWaveDescriptor = {0, nullptr, 0, 3, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr};

// Shared by both factories; pair picks the planned status, 0 for AA and 1 for AB, so one can fail
// while the other works.
NTSTATUS CreateMiniport(PUNKNOWN* unknown, PUNKNOWN outer, POOL_TYPE pool, ULONG pair) {
  if (!NT_SUCCESS(TestPlan().createMiniport[pair])) return TestPlan().createMiniport[pair];
  auto* miniport = new (pool, kObjectTag) TestMiniport(outer, pair);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = miniport->NonDelegatingUnknown();
  (*unknown)->AddRef();
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS TestMiniport::CreateAA(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool) {
  return CreateMiniport(unknown, outer, pool, 0);
}

NTSTATUS TestMiniport::CreateAB(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool) {
  return CreateMiniport(unknown, outer, pool, 1);
}

// Gives back the references that the Init methods took. A planned Init failure returns before
// storing its port, hence the null checks. The counter in the plan lets a test see a miniport that
// was not freed.
TestMiniport::~TestMiniport() {
  if (m_pTopologyPort) m_pTopologyPort->Release();
  if (m_pWavePort) m_pWavePort->Release();
  if (m_pAdapter) m_pAdapter->Release();
  --TestPlan().miniportsAlive;
}

NTSTATUS TestMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // One object serves as topology and wave miniport, and each interface has its own base pointer.
  // IMiniport is a base of both, so it is answered through the topology side to avoid an ambiguous
  // cast. The plan can withhold the last two interfaces, which then get a null pointer.
  IMiniportTopology* topology = this;
  IMiniportPrivate* miniportPrivate = this;
  IPowerNotify* power = this;
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, NonDelegatingUnknown()},
                              {IID_IMiniport, topology},
                              {IID_IMiniportTopology, topology},
                              {IID_IMiniportWaveCyclic, static_cast<IMiniportWaveCyclic*>(this)},
                              {IID_IMiniportPrivate, TestPlan().miniportPrivate ? miniportPrivate : nullptr},
                              {IID_IPowerNotify, TestPlan().powerNotify ? power : nullptr}});
}

// The answer depends on the order of calls: the topology descriptor before the wave Init has
// succeeded, the wave descriptor after it, whichever port asks.
NTSTATUS TestMiniport::GetDescription(PPCFILTER_DESCRIPTOR* descriptor) {
  if (!NT_SUCCESS(TestPlan().description)) return TestPlan().description;
  *descriptor = const_cast<PPCFILTER_DESCRIPTOR>(m_bWaveInitialised ? &kWaveDescriptor : &kTopologyDescriptor);
  return STATUS_SUCCESS;
}

NTSTATUS TestMiniport::Init(PUNKNOWN adapter, PRESOURCELIST, PPORTTOPOLOGY port) {
  if (!NT_SUCCESS(TestPlan().topologyInit)) return TestPlan().topologyInit;
  // Both Init methods may get an adapter, but the object keeps a single reference: the first one
  // takes it and the second leaves it alone, matching the single Release in the destructor.
  if (!m_pAdapter && adapter) {
    m_pAdapter = adapter;
    m_pAdapter->AddRef();
  }
  m_pTopologyPort = port;
  port->AddRef();
  return STATUS_SUCCESS;
}

NTSTATUS TestMiniport::Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVECYCLIC port) {
  if (!NT_SUCCESS(TestPlan().waveInit)) return TestPlan().waveInit;
  if (!m_pAdapter && adapter) {
    m_pAdapter = adapter;
    m_pAdapter->AddRef();
  }
  // Set after the planned failure check, so a failed wave Init leaves GetDescription on the
  // topology descriptor.
  m_bWaveInitialised = true;
  m_pWavePort = port;
  port->AddRef();
  return STATUS_SUCCESS;
}

NTSTATUS TestMiniport::GetConnectionPins(LONG* w1, LONG* w2, LONG* w3, LONG* t1, LONG* t2, LONG* t3) {
  // Six planned numbers in order: entries 0 to 2 go to the wave outputs w1 to w3, entries 3 to 5
  // to t1 to t3.
  const LONG* p = TestPlan().pins;
  *w1 = p[0];
  *w2 = p[1];
  *w3 = p[2];
  *t1 = p[3];
  *t2 = p[4];
  *t3 = p[5];
  return STATUS_SUCCESS;
}

// --- TestBus ----------------------------------------------------------------------------------------

namespace {

NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Starts from the status the IRP arrived with, because a bus driver must complete a PnP minor
  // code it does not handle with that status unchanged.
  NTSTATUS status = irp->IoStatus.Status;
  if (stack->MajorFunction == IRP_MJ_PNP) {
    switch (stack->MinorFunction) {
      case IRP_MN_START_DEVICE:
      case IRP_MN_QUERY_REMOVE_DEVICE:
      case IRP_MN_REMOVE_DEVICE:
      case IRP_MN_CANCEL_REMOVE_DEVICE:
      case IRP_MN_SURPRISE_REMOVAL:
      case IRP_MN_STOP_DEVICE:
      case IRP_MN_QUERY_STOP_DEVICE:
      case IRP_MN_CANCEL_STOP_DEVICE:
        status = STATUS_SUCCESS;
        break;
      default:
        break;
    }
  } else if (stack->MajorFunction == IRP_MJ_POWER) {
    // Must come before the completion, while the IRP is still valid.
    PoStartNextPowerIrp(irp);
    status = STATUS_SUCCESS;
  } else {
    status = STATUS_INVALID_DEVICE_REQUEST;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

void TestBus::Create() {
  driver = plat::Io().CreateDriverObject(u"\\Driver\\testbus");
  for (PDRIVER_DISPATCH& entry : driver->MajorFunction) entry = BusDispatch;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo), STATUS_SUCCESS);
  // A device created outside DriverEntry has to clear this flag itself; while it is set, no other
  // device can attach above it.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
}

// The device goes before the driver object that owns it. Both pointers are cleared, so a second
// call does nothing.
void TestBus::Destroy() {
  if (pdo) IoDeleteDevice(pdo);
  pdo = nullptr;
  if (driver) plat::Io().DeleteDriverObject(driver);
  driver = nullptr;
}

// --- DriverMachine ------------------------------------------------------------------------------------

DriverMachine::DriverMachine(const MachineOptions& options) {
  ResetDriverGlobals();
  // Starts from a copy of the built-in factories, so those not replaced below keep their normal
  // behaviour.
  StartupFactories standIns = g_BuiltInFactories;
  standIns.CreateAdapterObject = TestAdapter::Create;
  standIns.CreateMiniportAA = TestMiniport::CreateAA;
  standIns.CreateMiniportAB = TestMiniport::CreateAB;
  // The tests' ASIO handlers stand in a context of their own, not a service.
  standIns.DestroyAsioService = [](PVOID) {};
  startup_ = g_StartupFactorySeam.Install(&standIns);
  osCode_ = g_OsCodeCacheSeam.Install(nullptr);
  plat::MachineConfig config;
  config.seed = options.seed;
  machine_ = std::make_unique<plat::Machine>(config);
  auto profile = plat::portcls::FindOsProfile(options.os);
  // An expectation does not leave the constructor, so an unknown name marks the test as failed and
  // the machine goes on without a profile being set.
  EXPECT_TRUE(profile.has_value()) << options.os;
  if (profile) plat::portcls::SetOsProfile(*machine_, *profile);
  pnp_ = std::make_unique<plat::pnp::PnpManager>(*machine_);
  bus_.Create();
  EXPECT_EQ(pnp_->LoadDriver(u"kt540", DriverEntry), STATUS_SUCCESS);
  plat::pnp::DeviceIdentity id;
  id.deviceId = u"VID_2E5A&PID_0017";
  id.instanceId = u"5&1a2b3c&0&1";
  id.hardwareIds = options.hardwareIds;
  id.description = u"USB sound device";
  node_ = &pnp_->Enumerate(bus_.pdo, id, u"kt540");
}

DriverMachine::~DriverMachine() {
  if (!finished_) {
    // Problems still fail a test that returned early through an assertion or did not call Finish.
    for (const std::string& problem : Finish()) ADD_FAILURE() << problem;
  }
}

NTSTATUS DriverMachine::AddDeviceOnly() {
  // Calls the driver's AddDevice directly and sends no start request, which gives tests a device
  // that is attached but not started.
  PDRIVER_OBJECT driver = pnp_->Driver(u"kt540");
  return driver->DriverExtension->AddDevice(driver, bus_.pdo);
}

PDEVICE_OBJECT DriverMachine::Fdo() { return bus_.pdo->AttachedDevice; }

DriverMachine::IoctlResult DriverMachine::Ioctl(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength,
                                                KPROCESSOR_MODE mode, PFILE_OBJECT file) {
  // The 0xCC fill shows which bytes were written back. STATUS_PENDING is what the caller gets if
  // the IRP cannot be built.
  IoctlResult result{STATUS_PENDING, 0, std::vector<uint8_t>(outputLength, 0xCC)};
  std::vector<uint8_t> in = input;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // Takes a reference on the top device, which both ways out of the method must release.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(bus_.pdo);
  PIRP irp = IoBuildDeviceIoControlRequest(code, top, in.empty() ? nullptr : in.data(), ULONG(in.size()),
                                           result.output.empty() ? nullptr : result.output.data(), outputLength,
                                           FALSE, &done, &iosb);
  EXPECT_NE(irp, nullptr);
  if (!irp) {
    ObDereferenceObject(top);
    return result;
  }
  // Set after the build, since the builder makes a kernel-mode request without a file object. The
  // next stack location is the one the top driver will see as its own.
  irp->RequestorMode = mode;
  IoGetNextIrpStackLocation(irp)->FileObject = file;
  NTSTATUS status = IoCallDriver(top, irp);
  if (status == STATUS_PENDING) {
    // The I/O manager fills iosb and sets the event on completion, and it frees this IRP too, so
    // there is no IoFreeIrp here.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  ObDereferenceObject(top);
  result.status = status;
  result.information = iosb.Information;
  // Catches a dispatch routine that returns one status but completes the IRP with another.
  EXPECT_EQ(status, iosb.Status);
  return result;
}

NTSTATUS DriverMachine::Cleanup(PFILE_OBJECT file) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(bus_.pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  EXPECT_NE(irp, nullptr);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (irp) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_CLEANUP;
    next->FileObject = file;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
          KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
          // Stops the completion here, so the IRP still belongs to this method: its status can be
          // read after the wait, and it must be freed by hand.
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    status = IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
  }
  ObDereferenceObject(top);
  return status;
}

std::vector<std::string> DriverMachine::Finish() {
  // Set first, so the destructor does not take the machine down a second time.
  finished_ = true;
  std::vector<std::string> problems;
  // Skipped when the test has already removed the device. The driver can be unloaded only once its
  // device is gone, and the bus device below it goes after that.
  if (node_->state != plat::pnp::DeviceState::Removed) pnp_->Remove(*node_);
  for (std::string& leak : pnp_->UnloadDriver(u"kt540")) problems.push_back(std::move(leak));
  bus_.Destroy();
  for (std::string& problem : pnp_->Problems()) problems.push_back(std::move(problem));
  for (std::string& problem : machine_->Shutdown()) problems.push_back(std::move(problem));
  // The PnP manager was built on the machine, so it is destroyed first. After this, machine() must
  // not be used.
  pnp_.reset();
  machine_.reset();
  return problems;
}

}  // namespace kttest
