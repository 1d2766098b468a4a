// Adapter registration, the adapter device and its dispatch, subdevices,
// physical connections, power management and device properties.
#include <algorithm>
#include <map>

#include "counted.h"
#include "portcls_state.h"
#include "rtl.h"

namespace plat::portcls {
namespace {

// Stands in for the adapter side of the port-class library. PcInitializeAdapterDriver points the
// driver's dispatch table at PcDispatchIrp, and PcAddAdapterDevice attaches a device whose
// extension holds a pointer to its DeviceRecord. Device controls go straight to KsDeviceControl;
// DispatchOther sends handle requests to KsDispatch and the rest, by way of RecordOf, to the PnP
// and power handlers. The start request runs the driver's start routine, and the Pc registration
// calls need a device already added. Removal undoes the registrations and deletes the record.
// Records and injected failures live in one MachineState per machine, guarded by its own mutex,
// while g_statesMutex guards only the map below.
std::mutex g_statesMutex;
// Owns the states: FindOrCreateState adds an entry on first use and the machine's teardown takes
// it out.
std::map<Machine*, std::unique_ptr<MachineState>> g_states;
// Every dispatch asks for its machine's state: each thread keeps the last
// answer, good while no state has been torn down since (a new machine may
// reuse a gone one's address).
std::atomic<uint64_t> g_statesTeardowns{0};
// Both pointers are borrowed, so neither may be followed until the teardown count has been
// compared.
struct LastState {
  Machine* machine = nullptr;
  MachineState* state = nullptr;
  uint64_t teardowns = 0;
};
thread_local LastState t_lastState;

// Turns what is still alive into one problem line per kind, or per device for devices, then frees
// the state. A machine without a state adds nothing.
void TeardownState(Machine* machine, std::vector<std::string>& problems) {
  // Taken out of the map under the lock but examined and destroyed after it, so the slow reporting
  // does not hold up other machines.
  std::unique_ptr<MachineState> state;
  {
    std::lock_guard<std::mutex> guard(g_statesMutex);
    auto it = g_states.find(machine);
    if (it == g_states.end()) return;
    state = std::move(it->second);
    g_states.erase(it);
    // Makes the cached state of every thread stale at once, whichever machine it belonged to; the
    // others merely look theirs up again.
    g_statesTeardowns.fetch_add(1, std::memory_order_acq_rel);
  }
  for (DeviceRecord* device : state->devices) {
    problems.push_back("portcls: adapter device still present (no IRP_MN_REMOVE_DEVICE), " +
                       std::to_string(device->subdevices.size()) + " subdevice(s) registered");
  }
  if (state->livePorts.load() != 0) {
    problems.push_back("portcls: " + std::to_string(state->livePorts.load()) + " port(s) still referenced");
  }
  if (state->liveServiceGroups.load() != 0) {
    problems.push_back("portcls: " + std::to_string(state->liveServiceGroups.load()) +
                       " service group(s) still referenced");
  }
  if (state->liveDmaChannels.load() != 0) {
    problems.push_back("portcls: " + std::to_string(state->liveDmaChannels.load()) +
                       " master DMA channel(s) still referenced");
  }
  KsTeardown(*state, problems);
  if (state->liveKeys.load() != 0) {
    problems.push_back("portcls: " + std::to_string(state->liveKeys.load()) + " registry key(s) still open");
  }
  // The list holds plain pointers, so the records are deleted by hand. IRP_MN_REMOVE_DEVICE takes
  // its record off the list, so none is deleted twice.
  for (DeviceRecord* device : state->devices) delete device;
}

// The returned status halts completion at this driver, so the request still belongs to
// ForwardAndWait's caller, who must complete it.
NTSTATUS SignalStartEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // Copies rather than skips the stack location: the completion routine is stored in the next one,
  // which must be separate from this driver's own.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalStartEvent, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(lower, irp);
  // Without STATUS_PENDING the request has already come back and no wait is needed. With it, the
  // wait also keeps the event on this stack alive until it is signalled, and the real result is
  // then in IoStatus.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

// The lower driver completes the request, so the caller must set any status beforehand and leave
// the request alone afterwards.
NTSTATUS PassDown(DeviceRecord* device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->lower, irp);
}

// Returns the status from the parameter because the request may be gone once IoCompleteRequest has
// run.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// An empty resource list: USB adapters have no hardware resources.
class EmptyResourceList final : public Counted<IResourceList, 1> {
 public:
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    if (iid == IID_IUnknown || iid == IID_IResourceList) {
      AddRef();
      *object = static_cast<IResourceList*>(this);
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  ULONG NumberOfEntries() override { return 0; }
  ULONG NumberOfEntriesOfType(UCHAR) override { return 0; }
};

// Collects the references under the lock and drops them outside it, since a last release can run
// destructors and driver code that call back into this state.
void ReleaseEverything(DeviceRecord* device) {
  std::vector<Subdevice> subdevices;
  std::vector<PortCore*> ports;
  PADAPTERPOWERMANAGEMENT power = nullptr;
  {
    std::lock_guard<plat::MachineMutex> guard(State().mutex);
    // The swap moves each subdevice's port reference into the local list, to be dropped below, and
    // leaves nothing registered.
    subdevices.swap(device->subdevices);
    device->connections.clear();
    // Copied, not emptied: these entries carry no reference of their own, and NotePortGone takes
    // each out when its port goes.
    ports = device->initialisedPorts;
    // Held across the release of their miniports, whose destruction may drop them.
    for (PortCore* port : ports) port->AddRefCore();
    power = device->power;
    device->power = nullptr;
  }
  // Miniports go first, while the references taken above still keep every port in the list alive.
  for (PortCore* port : ports) port->ReleaseChildren();
  for (Subdevice& subdevice : subdevices) subdevice.port->ReleaseCore();
  for (PortCore* port : ports) port->ReleaseCore();
  if (power) power->Release();
}

NTSTATUS DispatchPnp(DeviceRecord* device, PDEVICE_OBJECT deviceObject, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The devices below must have started before the adapter does. If they fail, the start
      // routine does not run, the start fields stay as they were and the failure completes the
      // request.
      NTSTATUS status = ForwardAndWait(device->lower, irp);
      if (NT_SUCCESS(status)) {
        auto* resources = new EmptyResourceList();
        status = device->start(deviceObject, irp, resources);
        // Gives up this function's reference; a start routine that wants the list later must hold
        // its own.
        resources->Release();
        std::lock_guard<plat::MachineMutex> guard(State().mutex);
        device->startCalled = true;
        device->startStatus = status;
        State().lastStart = DescribeLocked(device);
      }
      return CompleteIrp(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE: {
      // Open filters and pins are told first, while the record and its ports are still whole.
      KsDeviceGone(device);
      ReleaseEverything(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      NTSTATUS status = PassDown(device, irp);
      // Comes after the request has been passed down, because PassDown still needs the attachment.
      IoDetachDevice(device->lower);
      {
        MachineState& state = State();
        std::lock_guard<plat::MachineMutex> guard(state.mutex);
        state.devices.erase(std::remove(state.devices.begin(), state.devices.end(), device), state.devices.end());
      }
      // Clears the pointer that PcAddAdapterDevice stored, so RecordOf finds no record for a late
      // request. It must precede IoDeleteDevice, which gives up the extension's memory.
      std::memset(deviceObject->DeviceExtension, 0, sizeof(PVOID));
      delete device;
      IoDeleteDevice(deviceObject);
      return status;
    }
    // Only the streams are cut off here; subdevices, ports and the record stay until
    // IRP_MN_REMOVE_DEVICE.
    case IRP_MN_SURPRISE_REMOVAL:
      KsDeviceGone(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    // A minor function not handled here goes down with its status untouched, so that the drivers
    // below and the sender can tell nobody here answered it.
    default:
      return PassDown(device, irp);
  }
}

// Miniports that answer IPowerNotify hear of every device power change.
void NotifyMiniports(DeviceRecord* device, POWER_STATE state) {
  // Referenced under the lock and called outside it, so a miniport may call back and cannot vanish
  // in between.
  std::vector<PUNKNOWN> miniports;
  {
    std::lock_guard<plat::MachineMutex> guard(State().mutex);
    for (PortCore* port : device->initialisedPorts) {
      if (PUNKNOWN miniport = port->Miniport()) {
        miniport->AddRef();
        miniports.push_back(miniport);
      }
    }
  }
  for (PUNKNOWN miniport : miniports) {
    PPOWERNOTIFY notify = nullptr;
    // A miniport that refuses the interface is simply passed over.
    if (NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID*>(&notify))) && notify) {
      notify->PowerChangeNotify(state);
      notify->Release();
    }
    miniport->Release();
  }
}

NTSTATUS DispatchPower(DeviceRecord* device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PADAPTERPOWERMANAGEMENT power = nullptr;
  {
    std::lock_guard<plat::MachineMutex> guard(State().mutex);
    power = device->power;
    // Keeps the object alive through the calls below even if another registration or a removal
    // replaces it meanwhile.
    if (power) power->AddRef();
  }
  if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
    // The adapter powers up before its filters and down after them.
    const POWER_STATE state = stack->Parameters.Power.State;
    // Only the target state counts. A change to D0 reaches the adapter first and the miniports
    // second; a change to D1, D2 or D3 reaches the miniports first.
    const bool up = state.DeviceState == PowerDeviceD0;
    if (!up) NotifyMiniports(device, state);
    if (power) power->PowerChangeState(state);
    if (up) NotifyMiniports(device, state);
  } else if (power && stack->Parameters.Power.Type == DevicePowerState) {
    if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
      NTSTATUS status = power->QueryPowerChangeState(stack->Parameters.Power.State);
      // A refusal ends the request here, so this path must itself drop the reference and let the
      // next power request start. Consent falls through and asks the drivers below.
      if (!NT_SUCCESS(status)) {
        power->Release();
        PoStartNextPowerIrp(irp);
        return CompleteIrp(irp, status);
      }
    }
  }
  if (power) power->Release();
  // Must come while this driver's stack location is still current, hence before the skip.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(device->lower, irp);
}

std::u16string FromWide(PCWSTR name) { return name ? std::u16string(name) : std::u16string(); }

// The caller holds the state's mutex; the pointer is good only until the subdevice list changes.
Subdevice* FindRegistered(DeviceRecord* device, PortCore* port) {
  for (Subdevice& subdevice : device->subdevices) {
    if (subdevice.port == port) return &subdevice;
  }
  return nullptr;
}

}  // namespace

namespace {

// StateOf's rest when the thread's last state is not the machine's: kept
// out of line so that the common answer sets up no frame.
[[gnu::noinline]] MachineState& FindOrCreateState(Machine& machine) {
  LastState& last = t_lastState;
  std::lock_guard<std::mutex> guard(g_statesMutex);
  // Read under the mutex that also covers the increment, so count and pointer belong together and
  // relaxed order is enough.
  last.teardowns = g_statesTeardowns.load(std::memory_order_relaxed);
  auto it = g_states.find(&machine);
  if (it != g_states.end()) {
    last.machine = &machine;
    last.state = it->second.get();
    return *it->second;
  }
  auto state = std::make_unique<MachineState>(machine);
  state->profile = *FindOsProfile("xp");
  // Taken before the move; the state itself stays where it is on the heap when its owner moves
  // into the map.
  MachineState& result = *state;
  g_states.emplace(&machine, std::move(state));
  last.machine = &machine;
  last.state = &result;
  Machine* key = &machine;
  // Registered once, as the state is made. The address serves only as the key to look up.
  machine.AddTeardown([key](std::vector<std::string>& problems) { TeardownState(key, problems); });
  return result;
}

}  // namespace

MachineState& StateOf(Machine& machine) {
  const LastState& last = t_lastState;
  // If a thread caches its state at count 4 and any machine is then torn down, the count is 5, the
  // test fails and the old pointer is not followed. A fresh thread has a null machine and fails as
  // well.
  if (last.machine == &machine && last.teardowns == g_statesTeardowns.load(std::memory_order_acquire)) [[likely]]
    return *last.state;
  return FindOrCreateState(machine);
}

MachineState& State() { return StateOf(Machine::Require()); }

// Maps a device object to its record, or null. The pointer in the extension is only a candidate:
// it must be found in the machine's list before its fields are read. The result carries neither
// lock nor reference and lasts until removal deletes the record.
DeviceRecord* RecordOf(PDEVICE_OBJECT fdo) {
  if (!fdo || !fdo->DeviceExtension) return nullptr;
  DeviceRecord* record = nullptr;
  std::memcpy(&record, fdo->DeviceExtension, sizeof(record));
  if (!record) return nullptr;
  MachineState& state = State();
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  for (DeviceRecord* known : state.devices) {
    if (known == record && record->magic == DeviceRecord::kMagic && record->fdo == fdo) return record;
  }
  return nullptr;
}

void NotePortInitialised(PDEVICE_OBJECT fdo, PortCore* port) {
  DeviceRecord* device = RecordOf(fdo);
  if (!device) return;
  std::lock_guard<plat::MachineMutex> guard(State().mutex);
  // No reference is taken, so NotePortGone must run before the port's memory goes.
  device->initialisedPorts.push_back(port);
}

void NotePortGone(PDEVICE_OBJECT fdo, PortCore* port) {
  MachineState& state = State();
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  for (DeviceRecord* device : state.devices) {
    // Compares addresses without reading the device object, so a port may outlive its device; then
    // nothing matches.
    if (device->fdo != fdo) continue;
    auto& ports = device->initialisedPorts;
    ports.erase(std::remove(ports.begin(), ports.end(), port), ports.end());
  }
}

// Writes the status only when it returns true. With skip 2, two calls count it down to 0 and the
// third fails and removes the entry. Several entries for one call count down together until one of
// them fires.
bool InjectedFailure(Call call, NTSTATUS* status) {
  MachineState& state = State();
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  auto range = state.failures.equal_range(call);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.skip > 0) {
      --it->second.skip;
      continue;
    }
    *status = it->second.status;
    state.failures.erase(it);
    return true;
  }
  return false;
}

}  // namespace plat::portcls

using namespace plat::portcls;

namespace {
VOID PortClsUnload(PDRIVER_OBJECT) {}
}  // namespace

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING, PDRIVER_ADD_DEVICE_ROUTINE addDevice) {
  if (!driverObject || !addDevice) return STATUS_INVALID_PARAMETER;
  driverObject->DriverExtension->AddDevice = addDevice;
  driverObject->DriverUnload = PortClsUnload;
  // Fills every slot, including those for requests the adapter does not support; DispatchOther
  // completes these with an error.
  for (PDRIVER_DISPATCH& entry : driverObject->MajorFunction) entry = PcDispatchIrp;
  return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize) {
  if (!driverObject || !physicalDeviceObject || !startDevice || maxObjects == 0) return STATUS_INVALID_PARAMETER;
  // A driver that asks for 0 bytes still gets the port-class part, whose first pointer leads to
  // the record.
  const ULONG extensionSize = std::max<ULONG>(deviceExtensionSize, PORT_CLASS_DEVICE_EXTENSION_SIZE);
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driverObject, extensionSize, nullptr, FILE_DEVICE_KS,
                                   FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, physicalDeviceObject);
  if (!lower) {
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  // Owned by the machine's device list from the push below until removal or teardown deletes it.
  auto* record = new DeviceRecord();
  record->fdo = fdo;
  record->pdo = physicalDeviceObject;
  record->lower = lower;
  record->start = startDevice;
  record->maxObjects = maxObjects;
  std::memset(fdo->DeviceExtension, 0, extensionSize);
  std::memcpy(fdo->DeviceExtension, &record, sizeof(record));
  {
    MachineState& state = State();
    std::lock_guard<plat::MachineMutex> guard(state.mutex);
    state.devices.push_back(record);
  }
  fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  // A device made while adding a device must clear this flag itself; until then the system refuses
  // to open it.
  fdo->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
  return STATUS_SUCCESS;
}

namespace {

// PcDispatchIrp for every request but a device control.
[[gnu::noinline]] NTSTATUS DispatchOther(MachineState& state, PDEVICE_OBJECT deviceObject, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  {
    std::lock_guard<plat::MachineMutex> guard(state.mutex);
    // Logged before any routing, so refused requests count too.
    state.LogDispatch(stack->MajorFunction, stack->MinorFunction);
  }
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      // Filter and pin handles outlive the device's removal: their cleanup
      // and close still arrive here.
      return KsDispatch(deviceObject, irp);
    default:
      break;
  }
  DeviceRecord* device = RecordOf(deviceObject);
  // Without a record there is no lower device to pass to, so the request ends here.
  if (!device) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
      return DispatchPnp(device, deviceObject, irp);
    case IRP_MJ_POWER:
      return DispatchPower(device, irp);
    case IRP_MJ_SYSTEM_CONTROL:
      return PassDown(device, irp);
    default:
      return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  MachineState& state = State();
  // Every property and stream request is a device control, logged there as
  // every other request is in DispatchOther.
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) return KsDeviceControl(state, irp);
  return DispatchOther(state, deviceObject, irp);
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown) {
  NTSTATUS status;
  if (InjectedFailure(Call::RegisterSubdevice, &status)) return status;
  DeviceRecord* device = RecordOf(deviceObject);
  if (!device || !name || name[0] == 0 || !unknown) return STATUS_INVALID_PARAMETER;
  // Comes back with a reference. Success leaves it in the subdevice list; each refusal below must
  // give it back.
  PortCore* port = PortCoreOf(unknown);
  if (!port) return STATUS_INVALID_PARAMETER;
  if (!port->Initialized()) {
    port->ReleaseCore();
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  MachineState& state = State();
  std::unique_lock<plat::MachineMutex> guard(state.mutex);
  std::u16string wide = FromWide(name);
  for (const Subdevice& subdevice : device->subdevices) {
    // A name differing only in case collides, as does the same port under a second name.
    if (plat::EqualNoCase(subdevice.name, wide) || subdevice.port == port) {
      guard.unlock();
      port->ReleaseCore();
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  // With maxObjects 2 the third subdevice is refused. A duplicate on a full adapter still reports
  // the collision, which is tested first.
  if (device->subdevices.size() >= device->maxObjects) {
    guard.unlock();
    port->ReleaseCore();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  device->subdevices.push_back({wide, port});
  return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin) {
  NTSTATUS status;
  if (InjectedFailure(Call::RegisterPhysicalConnection, &status)) return status;
  DeviceRecord* device = RecordOf(deviceObject);
  if (!device) return STATUS_INVALID_PARAMETER;
  PortCore* from = PortCoreOf(fromUnknown);
  PortCore* to = PortCoreOf(toUnknown);
  status = STATUS_INVALID_PARAMETER;
  if (from && to && from != to) {
    MachineState& state = State();
    std::lock_guard<plat::MachineMutex> guard(state.mutex);
    auto pinExists = [](PortCore* port, ULONG pin) {
      const PCFILTER_DESCRIPTOR* descriptor = port->Descriptor();
      // Pins count from 0, so a PinCount of 3 admits 0 to 2. A port without a descriptor admits
      // none.
      return descriptor && pin < descriptor->PinCount;
    };
    if (FindRegistered(device, from) && FindRegistered(device, to) && pinExists(from, fromPin) &&
        pinExists(to, toPin)) {
      // Stores bare pointers: both ports are registered, and the subdevice list holds their
      // references. ReleaseEverything empties both lists under one lock.
      device->connections.push_back({from, fromPin, to, toPin});
      status = STATUS_SUCCESS;
    }
  }
  // Both lookups are released on success and failure alike.
  if (from) from->ReleaseCore();
  if (to) to->ReleaseCore();
  return status;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID pvContext1) {
  NTSTATUS status;
  if (InjectedFailure(Call::RegisterAdapterPowerManagement, &status)) return status;
  DeviceRecord* device = RecordOf(static_cast<PDEVICE_OBJECT>(pvContext1));
  if (!device || !unknown) return STATUS_INVALID_PARAMETER;
  PADAPTERPOWERMANAGEMENT power = nullptr;
  status = unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
  // A query that succeeds but yields no object is turned into an error, so a null is never
  // registered.
  if (!NT_SUCCESS(status) || !power) return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
  PADAPTERPOWERMANAGEMENT old = nullptr;
  {
    std::lock_guard<plat::MachineMutex> guard(State().mutex);
    old = device->power;
    // The reference from the query passes to the record. A second registration replaces the first,
    // whose object is released after the lock.
    device->power = power;
  }
  if (old) old->Release();
  return STATUS_SUCCESS;
}

NTSTATUS PcGetDeviceProperty(PVOID deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength) {
  NTSTATUS status;
  if (InjectedFailure(Call::GetDeviceProperty, &status)) return status;
  DeviceRecord* device = RecordOf(static_cast<PDEVICE_OBJECT>(deviceObject));
  if (!device) return STATUS_INVALID_PARAMETER;
  // Asks about the physical device, since that is the one the system keeps properties for, not the
  // adapter's functional device.
  return IoGetDeviceProperty(device->pdo, deviceProperty, bufferLength, propertyBuffer, resultLength);
}
