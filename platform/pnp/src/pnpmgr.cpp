/*
 * Loads drivers, keeps a node per physical device object and sends a device's stack the IRPs that
 * move it from Added to Removed, then answers the drivers' own property and registry key calls
 * from those nodes. LoadDriver and Enumerate prepare the driver record and the node; Start joins
 * them through AddDevice and IRP_MN_START_DEVICE. The public calls that send requests first take
 * the single operation slot and then go through Impl::Send, which waits for the IRP to finish. An
 * unplug reported by the bus becomes a work item that takes the same slot or leaves its port to
 * the operation holding it. Drivers, nodes and problems are shared under `mu`, which is released
 * before driver code is entered. Shutdown removes devices before it unloads drivers.
 */
#include "pnpmgr.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "ex.h"
#include "pnp.h"
#include "pool.h"
#include "registry.h"
#include "rtl.h"
#include "scheduler.h"
#include "usbbus.h"
#include "zwapi.h"

namespace plat::pnp {

namespace {

// Widens char by char without decoding UTF-8, so it suits only ASCII text such as the formatted
// key numbers and port names passed to it here.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// For messages only: each UTF-16 unit from 0x80 up becomes '?', so the result cannot be turned
// back into a registry path or a service name.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

// What one load must undo. The record is held by unique_ptr and stays at one heap address from
// before DriverEntry until Unload drops it, which the string below relies on.
struct DriverRec {
  std::u16string service;
  std::u16string registryPath;
  // Borrows the characters of registryPath and is what DriverEntry receives; changing registryPath
  // after it is set up would leave Buffer dangling.
  UNICODE_STRING registryPathString{};
  PDRIVER_OBJECT object = nullptr;
  void* module = nullptr;
  std::filesystem::path moduleCopy;  // this load's private image, removed at unload
  std::map<ULONG, size_t> poolAtLoad;  // live blocks per tag when it was loaded
};

// A snapshot of live block counts per pool tag. LoadDriver takes one before the driver exists and
// Unload compares a second one with it.
std::map<ULONG, size_t> LiveByTag(Machine& m) {
  std::map<ULONG, size_t> out;
  for (const auto& [tag, stats] : m.pool().AllStats()) out[tag] = stats.liveBlocks;
  return out;
}

// Completion routine for Send; the context is the event on Send's own stack. Returning
// STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing the IRP, so Send can still
// read its status and must free it itself.
NTSTATUS OnIrpDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP stays ours
}

}  // namespace

// The manager's state, held by shared_ptr so that the machine's teardown callback and the bus's
// unplug handler can keep weak references and do nothing once it is gone.
struct PnpManager::Impl {
  Machine& machine;
  mutable std::mutex mu;
  std::map<std::u16string, std::unique_ptr<DriverRec>> drivers;
  std::vector<std::unique_ptr<DeviceNode>> nodes;
  std::vector<std::string> problems;
  // Null until EnumerateUsb has run; the destructor uses it to take the unplug handler off the
  // bus.
  usb::Bus* bus = nullptr;
  // Teardown can be reached from the machine's shutdown and from the manager's destructor; this
  // makes the second call do nothing.
  bool tornDown = false;
  // The system runs one Plug and Play operation on a device stack at a
  // time: a removal found while a start (or another request) is under way
  // waits until it has returned. `busy` and the ports whose unplug waits are
  // kept under `mu`; `idle` wakes a caller waiting for its turn.
  bool busy = false;
  std::vector<int> unplugsWaiting;
  KEVENT idle;

  explicit Impl(Machine& m) : machine(m) { KeInitializeEvent(&idle, SynchronizationEvent, FALSE); }

  // Waits for the operation slot. Waking up does not grant it: another caller may have set `busy`
  // first, so the loop tests again under `mu` and goes back to waiting. The wait is made without
  // `mu`, which EndOperation needs in order to clear the flag.
  void BeginOperation() {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (!busy) {
          busy = true;
          return;
        }
      }
      KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, nullptr);
    }
  }
  // For the unplug worker, which must not block a system worker: when
  // another operation runs, the unplug is handed to it to queue again.
  bool TryBeginUnplug(int port) {
    std::lock_guard<std::mutex> l(mu);
    if (busy) {
      unplugsWaiting.push_back(port);
      return false;
    }
    busy = true;
    return true;
  }
  // Frees the slot, wakes one waiter and queues again the unplugs that arrived meanwhile. The
  // ports are swapped out under `mu` and handled after it is released, because OnUnplug locks `mu`
  // itself and the mutex is not recursive.
  void EndOperation() {
    std::vector<int> waiting;
    {
      std::lock_guard<std::mutex> l(mu);
      busy = false;
      waiting.swap(unplugsWaiting);
    }
    KeSetEvent(&idle, IO_NO_INCREMENT, FALSE);
    for (int port : waiting) OnUnplug(port);
  }
  // Holds the slot for a scope, so each early return gives it back. It does not nest: a second
  // Operation on the same thread would wait for an EndOperation that cannot come. That is why Send
  // and RemoveNode do not take the slot and leave it to their callers.
  struct Operation {
    Impl& impl;
    explicit Operation(Impl& i) : impl(i) { impl.BeginOperation(); }
    ~Operation() { impl.EndOperation(); }
  };

  // Matches the physical device object only; PnpManager::Node does the walk down from a device
  // higher in the stack. Removed nodes stay in the list and are found too.
  DeviceNode* NodeOfPdo(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& n : nodes)
      if (n->pdo == pdo) return n.get();
    return nullptr;
  }

  // Sends an IRP to the top of the node's stack and waits for it.
  NTSTATUS Send(DeviceNode& node, UCHAR major, UCHAR minor, const IO_STACK_LOCATION* parameters) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "Plug and Play IRP");
    // The reference keeps the top device object alive while the IRP is under way; it is dropped on
    // both ways out.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node.pdo);
    // The system does not fail its removal requests for want of memory.
    const bool removal = major == IRP_MJ_PNP && (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL);
    PIRP irp = removal ? Io().AllocateMustSucceedIrp(top->StackSize) : IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
      ObDereferenceObject(top);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // what a stack answers that nobody handles
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Only the Parameters union is taken from the caller. The major and minor codes come from the
    // arguments, so whatever the caller's stack location holds for them is ignored.
    if (parameters) next->Parameters = parameters->Parameters;
    next->MajorFunction = major;
    next->MinorFunction = minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The three TRUE flags ask for the routine on success, error and cancel alike. Without any of
    // them an IRP ending that way would not set `done`, and a wait for it would not return.
    IoSetCompletionRoutine(irp, &OnIrpDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = major == IRP_MJ_POWER ? PoCallDriver(top, irp) : IofCallDriver(top, irp);
    // `done` lives in this frame, so a pending IRP must complete before the function may return.
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The call's return value may be just STATUS_PENDING; the final result stands in the IRP and
    // has to be read before IoFreeIrp.
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    node.lastStatus = status;
    return status;
  }

  // Run after the removal IRP: by then a driver should have detached its device object, so a
  // remaining AttachedDevice on the physical device is recorded as a problem. It does not change
  // the status given to the caller.
  void CheckDetached(DeviceNode& node) {
    if (node.pdo && node.pdo->AttachedDevice) {
      std::lock_guard<std::mutex> l(mu);
      problems.push_back("device " + Narrow(node.enumKey) +
                         ": a device object is still attached to the physical device after IRP_MN_REMOVE_DEVICE");
    }
  }

  // Takes the record out of the map first, so Driver() no longer finds the service while
  // DriverUnload runs. An unknown service yields one message instead of a leak list.
  std::vector<std::string> Unload(const std::u16string& service) {
    std::unique_ptr<DriverRec> rec;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = drivers.find(service);
      if (it == drivers.end()) return {"driver " + Narrow(service) + " is not loaded"};
      rec = std::move(it->second);
      drivers.erase(it);
    }
    std::vector<std::string> leaks;
    {
      ContextNameScope name("DriverUnload");
      if (rec->object->DriverUnload) rec->object->DriverUnload(rec->object);
    }
    Io().DeleteDriverObject(rec->object);
    // Blocks of the I/O manager's own objects are checked by DeleteDriverObject.
    const std::map<ULONG, size_t> now = LiveByTag(machine);
    // Only growth since the load counts: a tag with 5 live blocks then and 7 now is reported as 2
    // blocks. A tag absent from the first snapshot counts from zero. The byte figure covers all
    // live blocks of the tag, not just the 2.
    for (const auto& [tag, live] : now) {
      if (tag == kDeviceTag || tag == kDriverTag) continue;
      auto before = rec->poolAtLoad.find(tag);
      const size_t was = before == rec->poolAtLoad.end() ? 0 : before->second;
      if (live > was) {
        const PoolTagStats s = machine.pool().Stats(tag);
        leaks.push_back("pool leak at unload of " + Narrow(service) + ": " + std::to_string(live - was) + " block(s) of tag " +
                        Pool::TagName(tag) + " (" + std::to_string(s.liveBytes) + " bytes live)");
      }
    }
    // Comes after DriverUnload and DeleteDriverObject, since closing the module may unmap the
    // driver's code.
    if (rec->module) dlclose(rec->module);
    if (!rec->moduleCopy.empty()) {
      std::error_code ec;
      std::filesystem::remove(rec->moduleCopy, ec);
    }
    return leaks;
  }

  // Devices go first, because their removal IRPs run code of drivers that must still be loaded.
  // Both lists are copied under `mu` and worked through without it, as RemoveNode and Unload lock
  // it themselves. Problems are gathered last so that those found during the removals are
  // included.
  void Teardown(std::vector<std::string>& out) {
    if (tornDown) return;
    tornDown = true;
    std::vector<DeviceNode*> live;
    {
      std::lock_guard<std::mutex> l(mu);
      for (auto& n : nodes)
        if (n->state != DeviceState::Removed) live.push_back(n.get());
    }
    for (DeviceNode* n : live) RemoveNode(*n);
    std::vector<std::u16string> services;
    {
      std::lock_guard<std::mutex> l(mu);
      for (auto& [s, d] : drivers) services.push_back(s);
    }
    for (const std::u16string& s : services)
      for (std::string& leak : Unload(s)) out.push_back(std::move(leak));
    std::lock_guard<std::mutex> l(mu);
    out.insert(out.end(), problems.begin(), problems.end());
    problems.clear();
  }

  // Asks before removing only when the device is Started. A refusal returns at once with the state
  // unchanged, while STATUS_NOT_SUPPORTED, the status Send starts with, means nobody objected.
  // After the removal IRP the node is Removed whatever the stack answered, and a repeated call
  // returns success without sending anything.
  NTSTATUS RemoveNode(DeviceNode& node) {
    if (node.state == DeviceState::Removed) return STATUS_SUCCESS;
    if (node.state == DeviceState::Started) {
      NTSTATUS q = Send(node, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, nullptr);
      if (!NT_SUCCESS(q) && q != STATUS_NOT_SUPPORTED) return q;
    }
    NTSTATUS s = Send(node, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr);
    node.state = DeviceState::Removed;
    CheckDetached(node);
    return s;
  }

  // Adds up ReferenceCount from the physical device to the top of the stack, because a file may be
  // open on any layer: 0 on the physical device and 2 on the function device give 2.
  static LONG OpenFiles(const DeviceNode& node) {
    LONG open = 0;
    for (PDEVICE_OBJECT d = node.pdo; d; d = d->AttachedDevice) open += d->ReferenceCount;
    return open;
  }

  // After an unplug: surprise removal and removal on a worker at PASSIVE_LEVEL.
  struct UnplugWork {
    Impl* impl;
    DeviceNode* node;
    PIO_WORKITEM item;
  };
  // Runs on a system worker. If the slot is taken, it frees its work item and context and ends;
  // the port is then in `unplugsWaiting`, and EndOperation queues a fresh item for it.
  static VOID RunUnplug(PDEVICE_OBJECT, PVOID context) {
    auto* w = static_cast<UnplugWork*>(context);
    DeviceNode& node = *w->node;
    if (!w->impl->TryBeginUnplug(node.usbPort)) {
      IoFreeWorkItem(w->item);
      delete w;
      return;
    }
    // The state is read again here, since the device may have been removed between queuing and
    // running. A device only Added was never started, so it skips surprise removal and goes
    // straight to removal.
    if (node.state == DeviceState::Started || node.state == DeviceState::Added) {
      if (node.state == DeviceState::Started) {
        w->impl->Send(node, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, nullptr);
        node.state = DeviceState::SurpriseRemoved;
      }
      // As the system does, a device with files still open on its stack is
      // removed only when they are closed (here: by Remove or at shutdown);
      // until then its driver keeps the objects those files reach.
      if (!OpenFiles(node)) w->impl->RemoveNode(node);
    }
    IoFreeWorkItem(w->item);
    // Copied out because `w` is deleted before the slot is released.
    Impl* impl = w->impl;
    delete w;
    impl->EndOperation();
  }
  // Picks the last node on this port that is not Removed, so after a replug the old node is passed
  // over. The work itself goes to a worker, as the IRPs need PASSIVE_LEVEL and have to be waited
  // for.
  void OnUnplug(int port) {
    DeviceNode* node = nullptr;
    {
      std::lock_guard<std::mutex> l(mu);
      for (auto& n : nodes)
        if (n->usbPort == port && n->state != DeviceState::Removed) node = n.get();
    }
    if (!node) return;
    auto* w = new UnplugWork{this, node, IoAllocateWorkItem(node->pdo)};
    IoQueueWorkItem(w->item, &RunUnplug, DelayedWorkQueue, w);
  }
};

// --- Registry of managers per machine ---------------------------------------------------------
namespace {
// Guards g_managers, through which the driver-side calls, given only a device object, find the
// manager of their machine.
std::mutex g_mu;
std::map<Machine*, PnpManager*> g_managers;
}  // namespace

PnpManager* PnpManager::Of(Machine& machine) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_managers.find(&machine);
  return it == g_managers.end() ? nullptr : it->second;
}

// The machine gets a weak reference, so a manager destroyed before the machine shuts down leaves a
// callback that does nothing.
PnpManager::PnpManager(Machine& machine) : impl_(std::make_shared<Impl>(machine)) {
  std::weak_ptr<Impl> weak = impl_;
  machine.AddTeardown([weak](std::vector<std::string>& problems) {
    if (auto i = weak.lock()) i->Teardown(problems);
  });
  std::lock_guard<std::mutex> l(g_mu);
  g_managers[&machine] = this;
}

PnpManager::~PnpManager() {
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_managers.erase(&impl_->machine);
  }
  if (impl_->bus) impl_->bus->SetUnplugHandler(nullptr);
  // With the machine still running, its teardown callback has not done the work, so it is done
  // here. Nobody is left to receive the problems, so they go to stderr.
  if (!impl_->machine.IsShutDown()) {
    std::vector<std::string> problems;
    impl_->Teardown(problems);
    for (const std::string& p : problems) std::fprintf(stderr, "kt540 pnp: %s\n", p.c_str());
  }
}

NTSTATUS PnpManager::LoadDriver(const std::u16string& service, DriverEntryFn entry) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::LoadDriver");
  Impl& p = *impl_;
  if (!entry) return STATUS_INVALID_PARAMETER;
  auto rec = std::make_unique<DriverRec>();
  rec->service = service;
  rec->registryPath = std::u16string(kRegistryMachine) + u"\\Services\\" + service;
  Registry& reg = p.machine.registry();
  reg.CreateKey(rec->registryPath);
  // Default values are written only when the key has no Type, so a service already set up in a
  // saved registry keeps its own Start and ImagePath.
  if (!reg.GetDword(rec->registryPath, u"Type")) {
    reg.SetDword(rec->registryPath, u"Type", 1);  // kernel driver
    reg.SetDword(rec->registryPath, u"Start", 3);  // on demand
    reg.SetDword(rec->registryPath, u"ErrorControl", 1);
    reg.SetString(rec->registryPath, u"ImagePath", u"\\SystemRoot\\System32\\drivers\\" + service + u".sys", REG_EXPAND_SZ);
  }
  rec->registryPathString.Buffer = rec->registryPath.data();
  // UNICODE_STRING lengths are in bytes and leave out the terminator: a path of 60 characters
  // gives 120.
  rec->registryPathString.Length = USHORT(rec->registryPath.size() * 2);
  rec->registryPathString.MaximumLength = rec->registryPathString.Length;
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (p.drivers.count(service)) return STATUS_OBJECT_NAME_COLLISION;
  }
  // Taken before the driver object is created and DriverEntry runs, so that whatever DriverEntry
  // allocates counts as the driver's.
  rec->poolAtLoad = LiveByTag(p.machine);
  rec->object = Io().CreateDriverObject(u"\\Driver\\" + service);
  if (!rec->object) return STATUS_INSUFFICIENT_RESOURCES;
  rec->object->DriverInit = entry;
  NTSTATUS status;
  {
    ContextNameScope name("DriverEntry");
    status = entry(rec->object, &rec->registryPathString);
  }
  // `rec` is empty once it has moved into the map; the record itself does not move, so this
  // pointer stays good until Unload.
  DriverRec* raw = rec.get();
  {
    std::lock_guard<std::mutex> l(p.mu);
    p.drivers[service] = std::move(rec);
  }
  if (!NT_SUCCESS(status)) {
    // A failed DriverEntry gets no DriverUnload; whatever it left is a leak.
    raw->object->DriverUnload = nullptr;
    // Unload also takes the record out of the map, so the same service name can be loaded again
    // after a failure. Its leak messages are kept for Problems(), since the caller gets only the
    // status.
    for (std::string& leak : p.Unload(service)) {
      std::lock_guard<std::mutex> l(p.mu);
      p.problems.push_back(std::move(leak));
    }
  }
  return status;
}

namespace {

// A private copy of a driver image for one load. The dynamic loader shares
// one instance of a file among all who open it, so two machines (or two
// loads on one machine) opening the same path would share the driver's
// globals; a system loads a driver image afresh for each boot. The copy
// keeps the module's symbols readable for debuggers and sanitizers while it
// is loaded.
bool CopyModule(const std::filesystem::path& module, std::filesystem::path* copy, std::string* error) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / ("kt540-driver-XXXXXX-" + module.filename().string())).string();
  // mkstemps needs the number of characters after the XXXXXX: the dash and the file name. For
  // "codec.so" that is 1 + 8 = 9. It then replaces the X's inside `name`, which from there on
  // holds the real path.
  const int suffix = int(module.filename().string().size()) + 1;
  int fd = mkstemps(name.data(), suffix);
  if (fd < 0) {
    if (error) *error = "cannot copy " + module.string() + " for loading: " + std::strerror(errno);
    return false;
  }
  // Only the reserved name is wanted; copy_file opens the path itself and needs overwrite_existing
  // because mkstemps has already created the file.
  close(fd);
  std::filesystem::copy_file(module, name, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::filesystem::remove(name, ec);
    if (error) *error = "cannot load " + module.string() + ": " + ec.message();
    return false;
  }
  *copy = name;
  return true;
}

// The images this process has opened. The first load of an image opens the
// file itself: nothing in the process shares its globals yet, and a process
// that runs one machine (the host program) neither copies the image nor
// leaves a copy behind when it is killed. Any later load gets a copy, since
// an image once opened may stay mapped after its close (the loader keeps an
// object with unique symbols), with the globals its last run left.
bool FirstOpenOf(const std::filesystem::path& module) {
  static std::mutex mu;
  static std::set<std::string> opened;
  std::error_code ec;
  // Two spellings of one path, for example through a link or "..", must count as the same image;
  // otherwise the second would be opened directly and share globals with the first. If the path
  // cannot be resolved, it is used as given.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(module, ec);
  std::lock_guard<std::mutex> l(mu);
  return opened.insert((ec ? module : canonical).string()).second;
}

}  // namespace

NTSTATUS PnpManager::LoadDriverModule(const std::u16string& service, const std::filesystem::path& module,
                                      std::string* error) {
  std::error_code ec;
  // Tested before FirstOpenOf, so a missing file is not recorded as opened.
  if (!std::filesystem::is_regular_file(module, ec)) {
    if (error) *error = "cannot load " + module.string() + ": no such file";
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->drivers.count(service)) return STATUS_OBJECT_NAME_COLLISION;
  }
  std::filesystem::path copy;  // empty when the image itself is opened
  // The copy is made only when FirstOpenOf says the image was opened before; on a first load the
  // && stops there and `copy` stays empty.
  if (!FirstOpenOf(module) && !CopyModule(module, &copy, error)) return STATUS_INSUFFICIENT_RESOURCES;
  // Local: the module's own symbols stay its own; what it leaves undefined
  // (the platform) binds to the one instance in the loading program.
  void* handle = dlopen((copy.empty() ? module : copy).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = std::string("cannot load ") + module.string() + ": " + dlerror();
    if (!copy.empty()) std::filesystem::remove(copy, ec);
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  auto entry = reinterpret_cast<DriverEntryFn>(dlsym(handle, "DriverEntry"));
  if (!entry) {
    if (error) *error = module.string() + " exports no DriverEntry";
    dlclose(handle);
    if (!copy.empty()) std::filesystem::remove(copy, ec);
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS s = LoadDriver(service, entry);
  bool kept = false;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    auto it = impl_->drivers.find(service);
    // A record under this name may belong to another load, as when LoadDriver reports a collision.
    // Only one whose DriverInit is this module's entry takes over the handle and the copy; Unload
    // then closes and deletes them.
    if (it != impl_->drivers.end() && it->second->object->DriverInit == entry) {
      it->second->module = handle;
      it->second->moduleCopy = copy;
      kept = true;
    }
  }
  // No record took the module, for example because DriverEntry failed and LoadDriver already
  // unloaded it, so it is closed here.
  if (!kept) {
    dlclose(handle);
    if (!copy.empty()) std::filesystem::remove(copy, ec);
  }
  if (!NT_SUCCESS(s) && error) {
    char text[64];
    std::snprintf(text, sizeof text, "DriverEntry failed with status 0x%08X", unsigned(s));
    *error = text;
  }
  return s;
}

PDRIVER_OBJECT PnpManager::Driver(const std::u16string& service) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->drivers.find(service);
  return it == impl_->drivers.end() ? nullptr : it->second->object;
}

// Devices of the service that are not yet Removed are reported through Machine::Fail, since their
// stacks still depend on the driver's code.
std::vector<std::string> PnpManager::UnloadDriver(const std::u16string& service) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::UnloadDriver");
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    for (auto& n : impl_->nodes)
      if (n->service == service && n->state != DeviceState::Removed)
        impl_->machine.Fail("PnP", "UnloadDriver of " + Narrow(service) + " while device " + Narrow(n->enumKey) +
                                       " is not removed");
  }
  return impl_->Unload(service);
}

DeviceNode& PnpManager::Enumerate(PDEVICE_OBJECT pdo, DeviceIdentity id, const std::u16string& service) {
  Impl& p = *impl_;
  Registry& reg = p.machine.registry();
  auto node = std::make_unique<DeviceNode>();
  node->pdo = pdo;
  node->service = service;
  node->enumKey = std::u16string(kRegistryMachine) + u"\\Enum\\" + id.enumerator + u"\\" + id.deviceId + u"\\" + id.instanceId;
  const std::u16string classKey = std::u16string(kRegistryMachine) + u"\\Control\\Class\\" + kMediaClassGuid;
  // A device this registry has seen keeps its driver key (and Settings).
  std::u16string keyName;
  if (auto old = reg.GetString(node->enumKey, u"Driver")) {
    // Only an instance key of the device's own class is its driver key: a
    // value naming the class key itself (or its parent, another class, a
    // key deeper down) would make the driver keep Settings there.
    const std::u16string_view v = *old;
    const std::u16string_view guid = kMediaClassGuid;
    // Accepts the class GUID in any case, one backslash and a name without further backslashes.
    // The GUID has 38 characters, so "{4d36e96c-...}\0003" has 43, passes the size test of more
    // than 39 and has its backslash at index 38. The bare GUID, or the GUID with nothing after the
    // backslash, fails on size.
    const bool instance = v.size() > guid.size() + 1 && EqualNoCase(v.substr(0, guid.size()), guid) &&
                          v[guid.size()] == u'\\' && v.find(u'\\', guid.size() + 1) == std::u16string_view::npos;
    if (!instance) {
      std::lock_guard<std::mutex> l(p.mu);
      p.problems.push_back("device " + Narrow(node->enumKey) + ": its \"Driver\" value '" + Narrow(*old) +
                           "' does not name a driver key of class " + Narrow(kMediaClassGuid) +
                           "; not used, the device gets a driver key of its own");
    } else if (reg.KeyExists(std::u16string(kRegistryMachine) + u"\\Control\\Class\\" + *old)) {
      keyName = *old;
    }
  }
  // Takes the lowest free number: with 0000 and 0001 present, the device gets 0002. A remembered
  // key that no longer exists also ends up here.
  if (keyName.empty()) {
    for (int n = 0; n < 10000; ++n) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%04d", n);
      const std::u16string candidate = std::u16string(kMediaClassGuid) + u"\\" + U16(digits);
      if (!reg.KeyExists(std::u16string(kRegistryMachine) + u"\\Control\\Class\\" + candidate)) {
        keyName = candidate;
        break;
      }
    }
  }
  node->driverKeyName = keyName;
  node->driverKey = std::u16string(kRegistryMachine) + u"\\Control\\Class\\" + keyName;
  reg.CreateKey(classKey);
  reg.SetString(classKey, u"Class", u"MEDIA");
  reg.CreateKey(node->enumKey);
  reg.SetMultiString(node->enumKey, u"HardwareID", id.hardwareIds);
  reg.SetMultiString(node->enumKey, u"CompatibleIDs", id.compatibleIds);
  reg.SetString(node->enumKey, u"DeviceDesc", id.description);
  reg.SetString(node->enumKey, u"Mfg", id.manufacturer);
  reg.SetString(node->enumKey, u"Service", service);
  reg.SetString(node->enumKey, u"Class", u"MEDIA");
  reg.SetString(node->enumKey, u"ClassGUID", kMediaClassGuid);
  reg.SetString(node->enumKey, u"Driver", keyName);
  reg.CreateKey(node->driverKey);
  reg.SetString(node->driverKey, u"DriverDesc", id.description);
  reg.SetString(node->driverKey, u"ProviderName", id.manufacturer);
  // back() on an empty vector is undefined, hence the test. `id` must still be whole at this
  // point; it is moved into the node just below.
  if (!id.hardwareIds.empty()) reg.SetString(node->driverKey, u"MatchingDeviceId", id.hardwareIds.back());
  reg.CreateKey(node->driverKey + u"\\Settings");
  node->id = std::move(id);
  // The reference outlives the move because the node itself stays on the heap. Nodes are not
  // erased from the list, even once Removed, so callers may keep it as long as the manager's state
  // lives.
  DeviceNode& out = *node;
  std::lock_guard<std::mutex> l(p.mu);
  p.nodes.push_back(std::move(node));
  return out;
}

DeviceNode& PnpManager::EnumerateUsb(usb::Bus& bus, int port, const std::u16string& service) {
  DeviceIdentity id;
  id.hardwareIds = bus.HardwareIds(port);
  id.compatibleIds = bus.CompatibleIds(port);
  id.instanceId = bus.InstanceId(port);
  id.description = bus.Description(port);
  id.address = ULONG(port);
  char loc[40];
  std::snprintf(loc, sizeof loc, "Port_#%04d.Hub_#0001", port);
  id.location = U16(loc);
  // "USB\VID_xxxx&PID_xxxx": the device ID is the second hardware ID's part after the enumerator.
  const std::u16string short_ = id.hardwareIds.size() > 1 ? id.hardwareIds[1] : u"USB\\UNKNOWN";
  id.deviceId = short_.substr(short_.find(u'\\') + 1);
  DeviceNode& node = Enumerate(bus.Pdo(port), std::move(id), service);
  // Set before the handler is installed, as OnUnplug finds the node by its port.
  node.usbPort = port;
  std::weak_ptr<Impl> weak = impl_;
  impl_->bus = &bus;
  bus.SetUnplugHandler([weak](int p) {
    if (auto i = weak.lock()) i->OnUnplug(p);
  });
  return node;
}

// Walks down the stack through AttachedTo until it meets a device object that has a node, so a
// driver may pass its own device object. The depth limit ends the walk even if the links form a
// loop.
DeviceNode* PnpManager::Node(PDEVICE_OBJECT device) {
  for (int depth = 0; device && depth < 64; ++depth) {
    if (DeviceNode* n = impl_->NodeOfPdo(device)) return n;
    device = device->DeviceObjectExtension ? device->DeviceObjectExtension->AttachedTo : nullptr;
  }
  return nullptr;
}

std::vector<DeviceNode*> PnpManager::Nodes() {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<DeviceNode*> out;
  for (auto& n : impl_->nodes) out.push_back(n.get());
  return out;
}

// The early returns leave the node Added, so Start can be tried again, for instance once the
// driver is loaded. After AddDevice has been called the node ends as either Started or Removed,
// and a Removed node cannot be started again.
NTSTATUS PnpManager::Start(DeviceNode& node) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Start");
  Impl& p = *impl_;
  Impl::Operation operation(p);
  if (node.state != DeviceState::Added) return STATUS_INVALID_DEVICE_STATE;
  PDRIVER_OBJECT driver = Driver(node.service);
  if (!driver) return STATUS_NO_SUCH_DEVICE;
  PDRIVER_ADD_DEVICE add = driver->DriverExtension ? driver->DriverExtension->AddDevice : nullptr;
  if (!add) return STATUS_NOT_SUPPORTED;
  NTSTATUS status;
  {
    ContextNameScope name("AddDevice");
    status = add(driver, node.pdo);
  }
  if (NT_SUCCESS(status)) {
    IO_STACK_LOCATION params{};
    params.Parameters.StartDevice.AllocatedResources = nullptr;  // a USB device has no resources
    params.Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    status = p.Send(node, IRP_MJ_PNP, IRP_MN_START_DEVICE, &params);
  }
  if (NT_SUCCESS(status)) {
    node.state = DeviceState::Started;
    node.power = PowerDeviceD0;
    return status;
  }
  // A device that cannot start is removed again, as the system does.
  node.state = DeviceState::StartFailed;
  // Sent even when AddDevice itself failed; the IRP then goes to whatever is on top of the stack
  // at that point.
  p.Send(node, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr);
  p.CheckDetached(node);
  node.state = DeviceState::Removed;
  // Send has overwritten lastStatus with the removal's result; this puts back the reason the start
  // failed.
  node.lastStatus = status;
  return status;
}

// node.power follows only a successful request, so after a failure it still shows the last state
// the stack accepted. STATUS_NOT_SUPPORTED counts as a failure here.
NTSTATUS PnpManager::SetDevicePower(DeviceNode& node, DEVICE_POWER_STATE state) {
  Impl::Operation operation(*impl_);
  if (node.state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
  IO_STACK_LOCATION params{};
  params.Parameters.Power.Type = DevicePowerState;
  params.Parameters.Power.State.DeviceState = state;
  params.Parameters.Power.ShutdownType = PowerActionNone;
  NTSTATUS s = impl_->Send(node, IRP_MJ_POWER, IRP_MN_SET_POWER, &params);
  if (NT_SUCCESS(s)) node.power = state;
  return s;
}

// Leaves node.power alone, as that field records device states. Each state other than
// PowerSystemWorking is sent with PowerActionSleep.
NTSTATUS PnpManager::SetSystemPower(DeviceNode& node, SYSTEM_POWER_STATE state) {
  Impl::Operation operation(*impl_);
  if (node.state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
  IO_STACK_LOCATION params{};
  params.Parameters.Power.Type = SystemPowerState;
  params.Parameters.Power.State.SystemState = state;
  params.Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
  return impl_->Send(node, IRP_MJ_POWER, IRP_MN_SET_POWER, &params);
}

// The node becomes SurpriseRemoved whatever the stack answers, since the device is taken as gone.
// Remove has to follow to send the final IRP, and it then skips the query.
NTSTATUS PnpManager::SurpriseRemove(DeviceNode& node) {
  Impl::Operation operation(*impl_);
  if (node.state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS s = impl_->Send(node, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, nullptr);
  node.state = DeviceState::SurpriseRemoved;
  return s;
}

NTSTATUS PnpManager::Remove(DeviceNode& node) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Remove");
  Impl::Operation operation(*impl_);
  return impl_->RemoveNode(node);
}

// Neither checks nor changes node.state: a start or removal sent this way would leave the node's
// recorded state as it was.
NTSTATUS PnpManager::SendPnp(DeviceNode& node, UCHAR minor, IO_STACK_LOCATION* parameters) {
  Impl::Operation operation(*impl_);
  return impl_->Send(node, IRP_MJ_PNP, minor, parameters);
}

// Returns a copy taken under the lock. Teardown moves the list to its own output, so after
// shutdown this is empty.
std::vector<std::string> PnpManager::Problems() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->problems;
}

}  // namespace plat::pnp

// --- The driver's side -------------------------------------------------------------------------

namespace {

plat::pnp::DeviceNode* NodeFor(PDEVICE_OBJECT device) {
  plat::pnp::PnpManager* m = plat::pnp::PnpManager::Of(plat::Machine::Require());
  return m ? m->Node(device) : nullptr;
}

// Reports the full size in both cases, so a caller can ask with length 0 and no buffer, then
// allocate and ask again. The encoders below yield at least two bytes, so a length of 0 returns
// before memcpy sees a null buffer.
NTSTATUS Return(const std::vector<uint8_t>& bytes, ULONG length, PVOID buffer, PULONG result) {
  *result = ULONG(bytes.size());
  if (length < bytes.size()) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, bytes.data(), bytes.size());
  return STATUS_SUCCESS;
}

// Writes each UTF-16 unit low byte first, then a two-byte terminator: "MEDIA" becomes 5 * 2 + 2 =
// 12 bytes.
void Append(std::vector<uint8_t>& out, const std::u16string& s) {
  for (char16_t c : s) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

std::vector<uint8_t> Sz(const std::u16string& s) {
  std::vector<uint8_t> out;
  Append(out, s);
  return out;
}

// Each string keeps its own terminator and one more closes the list: {"A", "B"} takes 4 + 4 + 2 =
// 10 bytes, and an empty list is the closing terminator alone.
std::vector<uint8_t> MultiSz(const std::vector<std::u16string>& list) {
  std::vector<uint8_t> out;
  for (const std::u16string& s : list) Append(out, s);
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<uint8_t> Dword(ULONG v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

}  // namespace

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength) {
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
  if (!DeviceObject || !ResultLength || (BufferLength > 0 && !PropertyBuffer)) return STATUS_INVALID_PARAMETER;
  *ResultLength = 0;
  plat::pnp::DeviceNode* node = NodeFor(DeviceObject);
  if (!node) return STATUS_INVALID_DEVICE_REQUEST;  // not a Plug and Play device
  const plat::pnp::DeviceIdentity& id = node->id;
  std::vector<uint8_t> v;
  switch (DeviceProperty) {
    case DevicePropertyDeviceDescription: v = Sz(id.description); break;
    case DevicePropertyHardwareID: v = MultiSz(id.hardwareIds); break;
    case DevicePropertyCompatibleIDs: v = MultiSz(id.compatibleIds); break;
    case DevicePropertyClassName: v = Sz(u"MEDIA"); break;
    case DevicePropertyClassGuid: v = Sz(plat::pnp::kMediaClassGuid); break;
    case DevicePropertyDriverKeyName: v = Sz(node->driverKeyName); break;
    case DevicePropertyManufacturer: v = Sz(id.manufacturer); break;
    case DevicePropertyLocationInformation:
      if (id.location.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      v = Sz(id.location);
      break;
    case DevicePropertyPhysicalDeviceObjectName: {
      // Length is in bytes, so half of it is the character count. A device without a name buffer
      // gives an empty string.
      const UNICODE_STRING& n = node->pdo->DeviceName;
      v = Sz(std::u16string(n.Buffer ? n.Buffer : u"", n.Length / 2));
      break;
    }
    case DevicePropertyEnumeratorName: v = Sz(id.enumerator); break;
    case DevicePropertyAddress: v = Dword(id.address); break;
    case DevicePropertyBusNumber: v = Dword(0); break;
    default: return STATUS_OBJECT_NAME_NOT_FOUND;  // not recorded for these devices
  }
  return Return(v, BufferLength, PropertyBuffer, ResultLength);
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey) {
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
  if (!DeviceObject || !DevInstRegKey) return STATUS_INVALID_PARAMETER;
  plat::pnp::DeviceNode* node = NodeFor(DeviceObject);
  if (!node) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string path;
  if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
    path = node->driverKey;
  } else if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
    // The driver key was made by Enumerate, but this subkey was not, so it is created before the
    // open below.
    path = node->enumKey + u"\\Device Parameters";
    plat::Machine::Require().registry().CreateKey(path);
  } else {
    return STATUS_INVALID_PARAMETER;  // hardware profiles are not kept
  }
  // Borrows the buffer of `path`, which therefore has to stay unchanged until ZwOpenKey returns.
  UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwOpenKey(DevInstRegKey, DesiredAccess, &attributes);
}
