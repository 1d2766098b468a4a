// The I/O manager's objects: driver objects, device objects and device
// stacks, the OS profile and the power calls that need no IRP walking.
#include <algorithm>
#include <cstdio>

#include "io_internal.h"
#include "machine.h"
#include "pool.h"

namespace plat {

namespace {

// Builds the label used in failure and teardown messages, for example "device 0x1000 \Device\Foo",
// or just the address when the device has no name. It follows the device pointer, so callers in
// this class hold the manager lock while they walk a driver's list with it.
std::string DeviceText(PDEVICE_OBJECT dev) {
  std::string s = "device " + IoHex(dev);
  if (dev->DeviceName.Length) s += " " + NarrowName(FromUnicodeName(&dev->DeviceName));
  return s;
}

}  // namespace

// The status is written into the IRP before completion, because the IRP may be gone once
// IoCompleteRequest returns. For the same reason the return value is the constant and is not read
// back from the IRP. The stack location is also examined first, while it is still current.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(Irp);
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

IoManager::IoManager(Machine& machine)
    : machine_(machine), mutex_(machine.config().mode == SchedMode::Free) {}

IoManager::~IoManager() {
  irps_.ForEach([this](uintptr_t, IrpRecord& r) { ClearCallsLocked(r); });
  // spareFrames_ holds raw owning pointers, so the frames have to be deleted by hand.
  for (CallFrame* f : spareFrames_) delete f;
}

IoManager& Io() { return Machine::Require().objects().io(); }

// Caller holds mutex_. Insert may hand back an existing record for the same address, so every
// field set here is reset by hand and not left to a constructor. The record starts as a non-pool,
// idle IRP.
IoManager::IrpRecord& IoManager::AddIrpLocked(const IRP* irp) {
  IrpRecord& r = *irps_.Insert(irp).first;
  // A fresh record (one found is an IRP of the driver's own memory being
  // initialised again).
  ClearCallsLocked(r);
  r.fromPool = false;
  r.threadIrp = false;
  r.allocationFlags = 0;
  r.outputLength = 0;
  r.state = IrpState::Idle;
  // Ids grow with each initialisation, so an IRP initialised again moves to the end of the order
  // that Teardown reports.
  r.id = ++nextId_;
  lastIrp_ = irp;
  lastRecord_ = &r;
  return r;
}

// Caller holds mutex_. An unknown IRP is ignored. Calls are cleared while the record can still be
// reached, and the one-entry cache is dropped whichever IRP was erased, since its pointer could
// now name another record.
void IoManager::RemoveIrpLocked(const IRP* irp) {
  IrpRecord* r = irps_.Find(irp);
  if (r == nullptr) return;
  ClearCallsLocked(*r);
  irps_.EraseFound(r);
  lastIrp_ = nullptr, lastRecord_ = nullptr;  // records have moved
}

// Caller holds mutex_ and must keep it while using the result, which points at the record inside
// mdls_ and is not a copy. Null means the MDL has no record.
IoManager::MdlRecord* IoManager::FindMdlLocked(const MDL* mdl) {
  auto it = mdls_.find(mdl);
  return it == mdls_.end() ? nullptr : &it->second;
}

// Counts only IRPs whose record is marked fromPool, so those initialised in a driver's own memory
// are left out.
size_t IoManager::LiveIrps() const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  size_t n = 0;
  irps_.ForEach([&](uintptr_t, const IrpRecord& r) { n += r.fromPool ? 1 : 0; });
  return n;
}

// Unlike LiveIrps this goes by state, so an IRP in driver memory counts too while it is in flight.
size_t IoManager::IrpsInFlight() const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  size_t n = 0;
  irps_.ForEach([&](uintptr_t, const IrpRecord& r) { n += r.state == IrpState::InFlight ? 1 : 0; });
  return n;
}

// Adds up mappings, not MDLs: one MDL mapped twice and another mapped once give 3.
size_t IoManager::UserMappings() const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [mdl, r] : mdls_) n += static_cast<size_t>(r.userMappings);
  return n;
}

void IoManager::SetOsProfile(const OsProfile& profile) {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  profile_ = profile;
}

OsProfile IoManager::osProfile() const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  return profile_;
}

// Names are stored under their upper-case form, so the lookup ignores the case of ASCII letters;
// other characters must match exactly. The device is returned without an added reference, and null
// means the name is not registered.
PDEVICE_OBJECT IoManager::FindDevice(const std::u16string& name) const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  auto it = names_.find(UpperName(name));
  return it == names_.end() ? nullptr : it->second;
}

// The driver object, its extension and the name characters share one pool block, so a single Free
// releases all three. AlignIo rounds each part up to 16 bytes, for example 20 to 32, which keeps
// the next part aligned. Returns null when the pool has no room.
PDRIVER_OBJECT IoManager::CreateDriverObject(const std::u16string& name) {
  size_t size = AlignIo(sizeof(DRIVER_OBJECT)) + AlignIo(sizeof(DRIVER_EXTENSION)) + (name.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<UCHAR*>(machine_.pool().Allocate(NonPagedPool, size, kDriverTag, nullptr));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, size);
  auto* driver = reinterpret_cast<PDRIVER_OBJECT>(block);
  auto* ext = reinterpret_cast<PDRIVER_EXTENSION>(block + AlignIo(sizeof(DRIVER_OBJECT)));
  auto* chars = reinterpret_cast<PWCHAR>(block + AlignIo(sizeof(DRIVER_OBJECT)) + AlignIo(sizeof(DRIVER_EXTENSION)));
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = static_cast<CSHORT>(sizeof(DRIVER_OBJECT));
  driver->DriverExtension = ext;
  ext->DriverObject = driver;
  SetIoName(driver->DriverName, chars, name);
  // The service key name is the last component of "\Driver\<service>".
  size_t slash = name.rfind(u'\\');
  // For "\Driver\foo" the last backslash is at index 7, so start is 8 and the key name is "foo":
  // Length 6 bytes, MaximumLength 8. With no backslash the whole name is used. The key name points
  // into the same characters as DriverName and must not be freed separately.
  size_t start = slash == std::u16string::npos ? 0 : slash + 1;
  ext->ServiceKeyName.Buffer = chars + start;
  ext->ServiceKeyName.Length = static_cast<USHORT>((name.size() - start) * sizeof(WCHAR));
  ext->ServiceKeyName.MaximumLength = static_cast<USHORT>(ext->ServiceKeyName.Length + sizeof(WCHAR));
  // Every slot gets a handler before the driver sees the object, so a major function it leaves
  // alone still completes its IRP.
  for (auto& fn : driver->MajorFunction) fn = InvalidDeviceRequest;
  Machine* m = &machine_;
  // From here the object's lifetime goes by reference count, and the callback frees the block. It
  // captures the machine pointer and not this manager.
  machine_.objects().Register(
      driver, *IoDriverObjectType, [m](PVOID p) { m->pool().Free(p, kDriverTag, "ObDereferenceObject"); },
      NarrowName(name));
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  drivers_.push_back(driver);
  return driver;
}

// Drops the loader's hold on a driver. Each failure path unlocks before calling Fail, and the code
// after it relies on Fail not returning: erasing an end iterator would be invalid.
void IoManager::DeleteDriverObject(PDRIVER_OBJECT driver) {
  {
    std::unique_lock<plat::MachineMutex> lock(mutex_);
    auto it = std::find(drivers_.begin(), drivers_.end(), driver);
    if (it == drivers_.end()) {
      lock.unlock();
      machine_.Fail("IoManager", "DeleteDriverObject of a driver object that is not loaded");
    }
    if (driver->DeviceObject != nullptr) {
      std::string left;
      // The list of leftover devices is put together while the lock still keeps it stable, and
      // reported after the unlock.
      for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) left += " " + DeviceText(d);
      lock.unlock();
      machine_.Fail("DriverUnload", NarrowName(FromUnicodeName(&driver->DriverName)) +
                                        " unloaded without deleting its device objects:" + left);
    }
    drivers_.erase(it);
  }
  // Done outside the lock, because the last dereference runs the callback that frees the block. A
  // deleted device that is still referenced holds its own reference to the driver, so the memory
  // can outlive this call.
  machine_.objects().Dereference(driver, "DeleteDriverObject");
}

// Reports what was left behind as text and does not call Fail, so one run can list several
// problems. All messages are built before the tables are cleared, since they read from them.
// Clearing drops only the bookkeeping; drivers and devices are not dereferenced here.
void IoManager::Teardown(std::vector<std::string>& problems) {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  for (PDRIVER_OBJECT driver : drivers_) {
    std::string text = "driver " + NarrowName(FromUnicodeName(&driver->DriverName)) + " still loaded";
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) text += "; " + DeviceText(d) + " not deleted";
    problems.push_back(text);
  }
  // In the order the IRPs were made (or last initialised).
  std::vector<std::pair<uint64_t, uintptr_t>> inFlight;
  irps_.ForEach([&](uintptr_t irp, const IrpRecord& r) {
    if (r.state == IrpState::InFlight) inFlight.emplace_back(r.id, irp);
  });
  // Pairs compare by id first, so the report follows initialisation order and not the address
  // order or the table's own order.
  std::sort(inFlight.begin(), inFlight.end());
  for (const auto& [id, irp] : inFlight) problems.push_back("IRP " + IoHex(irp) + " still in flight (never completed)");
  for (const auto& [mdl, r] : mdls_) {
    // A leftover record alone is no problem; only one with user mappings outstanding is reported.
    if (r.userMappings > 0) {
      problems.push_back("MDL " + IoHex(mdl) + " still mapped into user mode (" +
                         std::to_string(r.userMappings) + "x): MmUnmapLockedPages missing");
    }
  }
  drivers_.clear();
  irps_.ForEach([this](uintptr_t, IrpRecord& r) { ClearCallsLocked(r); });
  irps_.Clear();
  // The cached record pointer refers into irps_, so it has to go together with the table's
  // contents.
  lastIrp_ = nullptr, lastRecord_ = nullptr;
  mdls_.clear();
  names_.clear();
}

}  // namespace plat

using plat::IoManager;
using plat::Machine;

namespace {

// Null is ruled out before the type lookup. A driver or file object fails the test as well, since
// its registered type differs.
bool IsDevice(Machine& m, const void* p) { return p != nullptr && m.objects().TypeOf(p) == *IoDeviceObjectType; }

void RequireDevice(Machine& m, const void* p, const char* call) {
  if (!IsDevice(m, p)) m.Fail(call, "not a device object the I/O manager created (deleted already?)");
}

// Caller holds the manager lock, as attach and detach change these links. A device with nothing
// above it is its own top.
PDEVICE_OBJECT TopOfStackLocked(PDEVICE_OBJECT dev) {
  while (dev->AttachedDevice != nullptr) dev = dev->AttachedDevice;
  return dev;
}

}  // namespace

// Works in three stages: check the arguments and name, build the device in private memory without
// the lock, then publish it under the lock in the name table and the driver's list. DeviceObject
// stays null on every failure that returns a status.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
  Machine& m = Machine::Require();
  if (DriverObject == nullptr || m.objects().TypeOf(DriverObject) != *IoDriverObjectType) {
    m.Fail("IoCreateDevice", "DriverObject is not a driver object");
  }
  *DeviceObject = nullptr;
  IoManager& io = m.objects().io();
  std::u16string name;
  if (DeviceName != nullptr) name = plat::FromUnicodeName(DeviceName);
  std::u16string key = plat::UpperName(name);

  // One block holds the device object, its DEVOBJ_EXTENSION, the driver's extension and the name,
  // in that order. A driver extension of 20 bytes takes 32, and one of 0 bytes takes none. Room
  // for the name's terminator is kept even when there is no name.
  size_t devSize = plat::AlignIo(sizeof(DEVICE_OBJECT));
  size_t extOffset = devSize + plat::AlignIo(sizeof(DEVOBJ_EXTENSION));
  size_t nameOffset = extOffset + plat::AlignIo(DeviceExtensionSize);
  size_t size = nameOffset + (name.size() + 1) * sizeof(WCHAR);
  {
    // An early test that spares the allocation when the name is taken. The lock is released
    // afterwards, so the answer can go stale and is checked again before publishing.
    std::lock_guard<plat::MachineMutex> lock(io.lock());
    if (!name.empty() && io.namesLocked().count(key)) return STATUS_OBJECT_NAME_COLLISION;
  }
  auto* block = static_cast<UCHAR*>(m.pool().Allocate(NonPagedPool, size, plat::kDeviceTag, __builtin_return_address(0)));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing also sets the state that later calls test: nothing attached above or below, no delete
  // pending, and an empty DeviceName for unnamed devices.
  std::memset(block, 0, size);
  auto* dev = reinterpret_cast<PDEVICE_OBJECT>(block);
  auto* doe = reinterpret_cast<PDEVOBJ_EXTENSION>(block + devSize);
  dev->Type = IO_TYPE_DEVICE;
  // Size covers the device object and the driver's extension as requested, without the rounding,
  // the DEVOBJ_EXTENSION or the name.
  dev->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  dev->DriverObject = DriverObject;
  dev->Flags = DO_DEVICE_INITIALIZING;
  if (Exclusive) dev->Flags |= DO_EXCLUSIVE;
  if (!name.empty()) dev->Flags |= DO_DEVICE_HAS_NAME;
  dev->Characteristics = DeviceCharacteristics;
  dev->DeviceType = DeviceType;
  // A device on its own needs one IRP stack location; attaching it to a stack raises this.
  dev->StackSize = 1;
  dev->DeviceExtension = DeviceExtensionSize ? block + extOffset : nullptr;
  dev->DeviceObjectExtension = doe;
  if (!name.empty()) plat::SetIoName(dev->DeviceName, reinterpret_cast<PWCHAR>(block + nameOffset), name);
  doe->Type = IO_TYPE_DEVICE;
  doe->Size = sizeof(DEVOBJ_EXTENSION);
  doe->DeviceObject = dev;
  doe->DevicePowerState.DeviceState = PowerDeviceD0;
  doe->SystemPowerState.SystemState = PowerSystemWorking;

  {
    std::lock_guard<plat::MachineMutex> lock(io.lock());
    if (!name.empty()) {
      // Another thread may have created the same name while the lock was free. The block is not
      // yet linked or registered, so freeing it directly is enough.
      if (io.namesLocked().count(key)) {
        m.pool().Free(block, plat::kDeviceTag, "IoCreateDevice");
        return STATUS_OBJECT_NAME_COLLISION;
      }
      io.namesLocked()[key] = dev;
    }
    // New devices go to the head, so walking the driver's list gives the newest first.
    dev->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = dev;
  }
  // A device keeps its driver object alive.
  ObReferenceObject(DriverObject);
  Machine* mp = &m;
  m.objects().Register(
      dev, *IoDeviceObjectType,
      [mp](PVOID p) {
        auto* d = static_cast<PDEVICE_OBJECT>(p);
        // The driver pointer lives inside the block, so it is read before the block is freed. The
        // driver's reference is dropped last.
        PDRIVER_OBJECT driver = d->DriverObject;
        mp->pool().Free(p, plat::kDeviceTag, "IoDeleteDevice");
        mp->objects().Dereference(driver, "IoDeleteDevice");
      },
      name.empty() ? std::string("unnamed device") : plat::NarrowName(name));
  *DeviceObject = dev;
  return STATUS_SUCCESS;
}

// Takes the device out of the driver's list and the name table at once, but frees it only with the
// last reference. Until then the object still exists with DOE_DELETE_PENDING set.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
  Machine& m = Machine::Require();
  RequireDevice(m, DeviceObject, "IoDeleteDevice");
  IoManager& io = m.objects().io();
  {
    std::unique_lock<plat::MachineMutex> lock(io.lock());
    PDEVOBJ_EXTENSION doe = DeviceObject->DeviceObjectExtension;
    // Reached when another reference kept the device alive after the first delete.
    if (doe->ExtensionFlags & DOE_DELETE_PENDING) {
      lock.unlock();
      m.Fail("IoDeleteDevice", "device deleted twice");
    }
    if (doe->AttachedTo != nullptr) {
      lock.unlock();
      m.Fail("IoDeleteDevice", "device is still attached to a lower device: IoDetachDevice it first");
    }
    doe->ExtensionFlags |= DOE_DELETE_PENDING;
    // link points at the pointer that leads to the device, either the list head in the driver or a
    // neighbour's NextDevice, so removing the first entry needs no special case.
    PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
    while (*link && *link != DeviceObject) link = &(*link)->NextDevice;
    if (*link) *link = DeviceObject->NextDevice;
    // The name becomes free for a new device now, even if this one's memory stays for a while.
    if (DeviceObject->DeviceName.Length) io.namesLocked().erase(plat::UpperName(plat::FromUnicodeName(&DeviceObject->DeviceName)));
  }
  // The memory goes when the last reference does.
  m.objects().Dereference(DeviceObject, "IoDeleteDevice");
}

// Attaches above the current top of the target's stack, which need not be TargetDevice itself. The
// returned device is the one directly below the source, where the caller passes IRPs down and
// which it later gives to IoDetachDevice.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack");
  Machine& m = Machine::Require();
  RequireDevice(m, SourceDevice, "IoAttachDeviceToDeviceStack");
  RequireDevice(m, TargetDevice, "IoAttachDeviceToDeviceStack");
  IoManager& io = m.objects().io();
  std::unique_lock<plat::MachineMutex> lock(io.lock());
  if (SourceDevice->DeviceObjectExtension->AttachedTo != nullptr) {
    lock.unlock();
    m.Fail("IoAttachDeviceToDeviceStack", "the source device is already attached to a stack");
  }
  PDEVICE_OBJECT top = TopOfStackLocked(TargetDevice);
  // Nothing has been changed yet, so a null return leaves both devices as they were.
  if (top->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING) return nullptr;
  top->AttachedDevice = SourceDevice;
  SourceDevice->DeviceObjectExtension->AttachedTo = top;
  // An IRP sent to the source needs a location for each device below plus its own: on a lone
  // device of StackSize 1 this gives 2, and a third device gets 3.
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  SourceDevice->AlignmentRequirement = std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
  SourceDevice->SectorSize = top->SectorSize;
  return top;
}

// Takes the lower device, not the one being removed, and clears both halves of the link under one
// lock so that AttachedDevice and AttachedTo keep agreeing.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice");
  Machine& m = Machine::Require();
  RequireDevice(m, TargetDevice, "IoDetachDevice");
  IoManager& io = m.objects().io();
  std::unique_lock<plat::MachineMutex> lock(io.lock());
  PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
  if (upper == nullptr) {
    lock.unlock();
    m.Fail("IoDetachDevice", "no device is attached to the target device");
  }
  TargetDevice->AttachedDevice = nullptr;
  upper->DeviceObjectExtension->AttachedTo = nullptr;
}

// Returns the top without a reference; a caller that needs to hold on to it uses
// IoGetAttachedDeviceReference.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
  Machine& m = Machine::Require();
  RequireDevice(m, DeviceObject, "IoGetAttachedDevice");
  std::lock_guard<plat::MachineMutex> lock(m.objects().io().lock());
  return TopOfStackLocked(DeviceObject);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoGetAttachedDeviceReference");
  Machine& m = Machine::Require();
  RequireDevice(m, DeviceObject, "IoGetAttachedDeviceReference");
  PDEVICE_OBJECT top;
  {
    std::lock_guard<plat::MachineMutex> lock(m.objects().io().lock());
    top = TopOfStackLocked(DeviceObject);
    // Referenced under the stack lock so a detach cannot free it in between.
    m.objects().Reference(top, "IoGetAttachedDeviceReference");
  }
  return top;
}

// Gives the device directly below, or null at the bottom of the stack. A device returned here
// carries a reference that the caller must drop.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
  Machine& m = Machine::Require();
  RequireDevice(m, DeviceObject, "IoGetLowerDeviceObject");
  std::lock_guard<plat::MachineMutex> lock(m.objects().io().lock());
  PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
  if (lower) m.objects().Reference(lower, "IoGetLowerDeviceObject");
  return lower;
}

// The file object refers to the named device, while DeviceObject receives the top of its stack,
// and the two can differ. Only the file carries a reference for the caller, so the caller ends its
// use by dereferencing the file, not the device.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject) {
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
  Machine& m = Machine::Require();
  *FileObject = nullptr;
  *DeviceObject = nullptr;
  PDEVICE_OBJECT dev = m.objects().io().FindDevice(plat::FromUnicodeName(ObjectName));
  if (dev == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* file = static_cast<PFILE_OBJECT>(
      m.pool().Allocate(NonPagedPool, sizeof(FILE_OBJECT), plat::kFileObjectTag, __builtin_return_address(0)));
  if (file == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(file, 0, sizeof(FILE_OBJECT));
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = dev;
  // Either the generic right or the single low bit is enough; GENERIC_READ alone gives ReadAccess
  // true and WriteAccess false.
  file->ReadAccess = (DesiredAccess & (GENERIC_READ | 0x1u)) != 0;
  file->WriteAccess = (DesiredAccess & (GENERIC_WRITE | 0x2u)) != 0;
  KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
  KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
  ObReferenceObject(dev);  // the file holds the device it was opened on
  Machine* mp = &m;
  m.objects().Register(
      file, *IoFileObjectType,
      [mp](PVOID p) {
        // Read before the Free, because the device pointer is stored in the file object being
        // released.
        PDEVICE_OBJECT d = static_cast<PFILE_OBJECT>(p)->DeviceObject;
        mp->pool().Free(p, plat::kFileObjectTag, "ObDereferenceObject");
        mp->objects().Dereference(d, "ObDereferenceObject");
      },
      "file on " + plat::NarrowName(plat::FromUnicodeName(ObjectName)));
  *FileObject = file;
  *DeviceObject = IoGetAttachedDevice(dev);
  return STATUS_SUCCESS;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
  plat::OsProfile p = plat::Io().osProfile();
  // Minor versions matter only when the majors are equal. With a profile of 6.1, asking for 5.9 or
  // 6.1 succeeds and 6.2 fails.
  return MajorVersion < p.wdmMajor || (MajorVersion == p.wdmMajor && MinorVersion <= p.wdmMinor);
}

VOID PoStartNextPowerIrp(PIRP Irp) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "PoStartNextPowerIrp");
  (void)Irp;  // power IRPs are not serialised here
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }

// Only records the new state and returns the previous one; no IRP is sent. Any Type other than
// DevicePowerState selects the system slot.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "PoSetPowerState");
  Machine& m = Machine::Require();
  RequireDevice(m, DeviceObject, "PoSetPowerState");
  std::lock_guard<plat::MachineMutex> lock(m.objects().io().lock());
  PDEVOBJ_EXTENSION doe = DeviceObject->DeviceObjectExtension;
  POWER_STATE& slot = Type == DevicePowerState ? doe->DevicePowerState : doe->SystemPowerState;
  POWER_STATE old = slot;
  slot = State;
  return old;
}

namespace {

// Carries one request from PoRequestPowerIrp to its completion routine, which frees it. It comes
// from nonpaged pool because completion can run at DISPATCH_LEVEL. The request owns a reference on
// top, but takes none on device.
struct PowerRequest {
  PDEVICE_OBJECT device;
  PDEVICE_OBJECT top;
  UCHAR minor;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE completion;
  PVOID context;
};
constexpr ULONG kPowerRequestTag = MakeTag("PoRq");

// The caller's callback runs first, as it receives a pointer to the status inside the IRP and
// values from the request. After that the reference, the request and the IRP are released.
// STATUS_MORE_PROCESSING_REQUIRED then stops the I/O manager from touching the freed IRP.
NTSTATUS PowerRequestComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
  auto* req = static_cast<PowerRequest*>(Context);
  Machine& m = Machine::Require();
  if (req->completion) req->completion(req->device, req->minor, req->state, req->context, &Irp->IoStatus);
  m.objects().Dereference(req->top, "PoRequestPowerIrp");
  m.pool().Free(req, kPowerRequestTag, "PoRequestPowerIrp");
  IoFreeIrp(Irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Sends a power IRP to the top of the device's stack. Once it is sent, the result reaches the
// caller through CompletionFunction and not through the return value; the other return codes mean
// that nothing was sent and no callback will run.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp");
  Machine& m = Machine::Require();
  RequireDevice(m, DeviceObject, "PoRequestPowerIrp");
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER_2;
  }
  auto* req = static_cast<PowerRequest*>(m.pool().Allocate(NonPagedPool, sizeof(PowerRequest), kPowerRequestTag,
                                                           __builtin_return_address(0)));
  if (req == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The reference keeps the top device alive until the IRP completes, and the IRP is sized by its
  // StackSize so that each driver below has a location.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    m.objects().Dereference(top, "PoRequestPowerIrp");
    m.pool().Free(req, kPowerRequestTag, "PoRequestPowerIrp");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *req = PowerRequest{DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context};
  // A new IRP has no current location yet; the driver that is called first sees what is written to
  // the next one.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = MinorFunction;
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    // A wait-wake request carries a system state, so that member of the union is used; set and
    // query requests are sent as device power requests.
    next->Parameters.WaitWake.PowerState = PowerState.SystemState;
  } else {
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = PowerState;
  }
  // The status the requester sees if no driver on the way sets another.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  // Called on success, error and cancel alike, because this routine is the one place where a sent
  // request is cleaned up.
  IoSetCompletionRoutine(irp, PowerRequestComplete, req, TRUE, TRUE, TRUE);
  // Stored before the call, since the IRP may complete and be freed before PoCallDriver returns.
  // The caller's variable can therefore already be stale when this function returns.
  if (Irp) *Irp = irp;
  PoCallDriver(top, irp);
  return STATUS_PENDING;
}
