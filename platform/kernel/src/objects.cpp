/*
 * Counts the references to kernel objects by address and keeps the kernel and user handle tables.
 * Register gives an object its header with one reference, and a handle holds one more until
 * CloseHandle gives it back. When Dereference brings the count to zero, the header is erased and
 * the object's destroy callback runs. One mutex covers headers, handles and close callbacks; it is
 * let go before a callback or a failure report runs. Teardown lists open handles and the
 * references they do not account for, then empties the tables. The entry points at the end check
 * the IRQL and pass on to the machine's ObjectManager.
 */
#include "objects.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "io.h"
#include "ke.h"
#include "machine.h"
#include "pool.h"

namespace {

// Generic rights of each type, as the system maps them.
OBJECT_TYPE gEventType = {"Event",
                          {STANDARD_RIGHTS_READ | EVENT_QUERY_STATE, STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                           READ_CONTROL | SYNCHRONIZE, EVENT_ALL_ACCESS},
                          EVENT_ALL_ACCESS};
OBJECT_TYPE gThreadType = {"Thread",
                           {STANDARD_RIGHTS_READ | 0x0048u, STANDARD_RIGHTS_WRITE | 0x0037u,
                            READ_CONTROL | SYNCHRONIZE, STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu},
                           STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu};
OBJECT_TYPE gFileType = {"File", {0x00120089u, 0x00120116u, 0x001200A0u, 0x001F01FFu}, 0x001F01FFu};
OBJECT_TYPE gKeyType = {"Key", {0x00020019u, 0x00020006u, 0x00020019u, 0x000F003Fu}, 0x000F003Fu};
OBJECT_TYPE gDeviceType = {"Device", {0x00120089u, 0x00120116u, 0x001200A0u, 0x001F01FFu}, 0x001F01FFu};
OBJECT_TYPE gDriverType = {"Driver", {0x00120089u, 0x00120116u, 0x001200A0u, 0x001F01FFu}, 0x001F01FFu};

// Types are compared by address, not by name, so one OBJECT_TYPE must stand for each type. These
// variables are the inner step of the exported pointers to pointers, which a driver reads as
// *ExEventObjectType.
POBJECT_TYPE gEventTypePtr = &gEventType;
POBJECT_TYPE gThreadTypePtr = &gThreadType;
POBJECT_TYPE gFileTypePtr = &gFileType;
POBJECT_TYPE gKeyTypePtr = &gKeyType;
POBJECT_TYPE gDeviceTypePtr = &gDeviceType;
POBJECT_TYPE gDriverTypePtr = &gDriverType;

// Bit 31 is the sign bit of the 32-bit handle value. Widening the value to a pointer keeps the
// sign, and that is what IsKernelHandle tests.
constexpr ULONG kKernelHandleBit = 0x80000000u;
// A handle is its index shifted left by two, with bit 31 kept for the kernel mark, which leaves 29
// bits. The largest index gives 0x7FFFFFFC and stays clear of that bit.
constexpr ULONG kMaxHandleIndex = 0x1FFFFFFFu;
constexpr ULONG kUserEventTag = MakeTag("ObEv");

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Accepts a null type or name, so a failure text can be made for a half-filled header too.
const char* TypeName(POBJECT_TYPE type) { return type && type->Name ? type->Name : "?"; }

}  // namespace

POBJECT_TYPE* ExEventObjectType = &gEventTypePtr;
POBJECT_TYPE* PsThreadType = &gThreadTypePtr;
POBJECT_TYPE* IoFileObjectType = &gFileTypePtr;
POBJECT_TYPE* CmKeyObjectType = &gKeyTypePtr;
POBJECT_TYPE* IoDeviceObjectType = &gDeviceTypePtr;
POBJECT_TYPE* IoDriverObjectType = &gDriverTypePtr;

namespace plat {

ObjectManager::ObjectManager(Machine& machine)
    : machine_(machine), mutex_(machine.config().mode == SchedMode::Free), io_(std::make_unique<IoManager>(machine)) {}

// Defined here because destroying the unique_ptr needs IoManager as a complete type.
ObjectManager::~ObjectManager() = default;

// The header is read without taking the lock, so the caller must hold it. A named event at 0x1000
// reads "Event object 0x1000 (user event)".
std::string ObjectManager::Describe(const void* object, const Header& h) const {
  std::string s = std::string(TypeName(h.type)) + " object " + Hex(reinterpret_cast<uintptr_t>(object));
  if (!h.name.empty()) s += " (" + h.name + ")";
  return s;
}

// The one reference set here belongs to the creator, who gives it up with Dereference. An address
// that already has a header is refused, even if CreateHandle made that header, and the existing
// one stays unchanged.
void ObjectManager::Register(PVOID object, POBJECT_TYPE type, DestroyFn destroy, std::string name) {
  std::unique_lock<plat::MachineMutex> lock(mutex_);
  if (object == nullptr || type == nullptr) {
    lock.unlock();
    machine_.Fail("ObjectManager", "Register of a null object or type");
  }
  auto [h, inserted] = objects_.Insert(object);
  if (!inserted) {
    // The text is made before the unlock, since it reads a header that another thread could erase
    // afterwards.
    std::string what = Describe(object, *h);
    lock.unlock();
    machine_.Fail("ObjectManager", "object registered twice: " + what);
  }
  h->type = type;
  h->refs = 1;
  h->destroy = std::move(destroy);
  h->name = std::move(name);
}

bool ObjectManager::IsRegistered(const void* object) const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  return objects_.Find(object) != nullptr;
}

// Gives 0 for an unknown object. With other threads running, the number may be out of date by the
// time the caller sees it.
LONG_PTR ObjectManager::ReferenceCount(const void* object) const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  const Header* h = objects_.Find(object);
  return h == nullptr ? 0 : h->refs;
}

LONG_PTR ObjectManager::Reference(PVOID object, const char* call) {
  std::unique_lock<plat::MachineMutex> lock(mutex_);
  Header* h = objects_.Find(object);
  // UnknownObject must not return: the next step uses h.
  if (h == nullptr) [[unlikely]] UnknownObject(lock, object, call, "never created, or already deleted");
  return ++h->refs;
}

LONG_PTR ObjectManager::Dereference(PVOID object, const char* call) {
  std::unique_lock<plat::MachineMutex> lock(mutex_);
  Header* h = objects_.Find(object);
  if (h == nullptr) [[unlikely]] UnknownObject(lock, object, call, "dereferenced once too often, or never created");
  // The count reaches zero and the header is erased under one hold of the lock, so no other thread
  // can find the object in between and raise the count again.
  LONG_PTR refs = --h->refs;
  if (refs > 0) [[likely]] return refs;
  // This erases the header and releases the lock, so neither h nor the locked state may be relied
  // on afterwards.
  Destroy(lock, object, h);
  return 0;
}

// Takes the caller's lock by reference so that it can release it before reporting.
void ObjectManager::UnknownObject(std::unique_lock<MachineMutex>& lock, PVOID object, const char* call,
                                  const char* hint) {
  lock.unlock();
  machine_.Fail(call, "object " + Hex(reinterpret_cast<uintptr_t>(object)) + " is not known to the object manager (" +
                          hint + ")");
}

// The last reference has gone: the header goes, then (outside the lock)
// the object's own destroy callback runs.
void ObjectManager::Destroy(std::unique_lock<MachineMutex>& lock, PVOID object, Header* h) {
  // The callback lives in the header, so it is moved out before the header is erased. The header
  // must be gone before the callback frees the memory: a new object at the same address would
  // otherwise be refused by Register as a duplicate.
  DestroyFn destroy = std::move(h->destroy);
  objects_.EraseFound(h);
  lock.unlock();
  if (destroy) destroy(object);
}

bool ObjectManager::IsKernelHandle(HANDLE handle) { return reinterpret_cast<LONG_PTR>(handle) < 0; }

// Replaces the four generic bits with the type's own rights and keeps the specific bits. For a
// key, GENERIC_READ with 0x2 becomes 0x00020019 with 0x2, which is 0x0002001B. With a null type
// the mask comes back unchanged.
ACCESS_MASK ObjectManager::MapGenericAccess(ACCESS_MASK access, POBJECT_TYPE type) {
  if (type == nullptr) return access;
  const GENERIC_MAPPING& g = type->GenericMapping;
  ACCESS_MASK out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) out |= g.GenericRead;
  if (access & GENERIC_WRITE) out |= g.GenericWrite;
  if (access & GENERIC_EXECUTE) out |= g.GenericExecute;
  if (access & GENERIC_ALL) out |= g.GenericAll;
  return out;
}

// Adds a reference for the new handle, so the creator's own reference stays separate. An object
// without a header gets one here with no destroy callback set; closing its last handle then just
// drops the header. An object already known under another type is refused.
HANDLE ObjectManager::CreateHandle(PVOID object, POBJECT_TYPE type, ACCESS_MASK granted, KPROCESSOR_MODE handleMode) {
  std::unique_lock<plat::MachineMutex> lock(mutex_);
  if (object == nullptr || type == nullptr) {
    lock.unlock();
    machine_.Fail("ObjectManager", "CreateHandle for a null object or type");
  }
  auto [h, inserted] = objects_.Insert(object);
  if (inserted) {
    h->type = type;
  } else if (h->type != type) {
    std::string what = Describe(object, *h);
    lock.unlock();
    machine_.Fail("ObjectManager", std::string("CreateHandle as type ") + TypeName(type) + " on " + what);
  }
  ++h->refs;
  // MAXIMUM_ALLOWED is a way of asking, not a right, so it is not stored as granted.
  // ReferenceByHandle drops it from the wanted rights too.
  HandleEntry entry{object, type, MapGenericAccess(granted, type) & ~MAXIMUM_ALLOWED, handleMode};
  ULONG index;
  if (handleMode == KernelMode) {
    // The counters go up and closing does not bring them down, so a closed handle's value is not
    // handed out again and a late use of it fails the lookup.
    index = nextKernel_++;
    *kernelHandles_.Insert(index).first = entry;
  } else {
    index = nextUser_++;
    *userHandles_.Insert(index).first = entry;
  }
  if (index > kMaxHandleIndex) {
    lock.unlock();
    machine_.Fail("ObjectManager", "handle table full");
  }
  // Kernel index 5 becomes 0x14 and then, with the kernel bit, 0x80000014. FindHandleLocked undoes
  // the same steps.
  ULONG value = index << 2;
  if (handleMode == KernelMode) value |= kKernelHandleBit;
  // Sign-extended, so a kernel handle reads 0xFFFFFFFF8000xxxx on 64-bit builds.
  return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(static_cast<LONG>(value)));
}

// The caller holds the lock, and the pointer returned is good until the entry is erased or the
// lock is let go.
ObjectManager::HandleEntry* ObjectManager::FindHandleLocked(HANDLE handle) {
  LONG_PTR raw = reinterpret_cast<LONG_PTR>(handle);
  // On a 64-bit build 0x80000014 with zeros above it is refused, since the proper kernel handle is
  // 0xFFFFFFFF80000014.
  if (raw != static_cast<LONG_PTR>(static_cast<LONG>(raw))) return nullptr;  // not a 32-bit handle value
  ULONG value = static_cast<ULONG>(raw);
  // Handles are multiples of four, and zero is the null handle, so such values are turned away
  // before the table is searched.
  if (value == 0 || (value & 3u) != 0) return nullptr;
  bool kernel = (value & kKernelHandleBit) != 0;
  ULONG index = (value & ~kKernelHandleBit) >> 2;
  auto& table = kernel ? kernelHandles_ : userHandles_;
  return table.Find(static_cast<uintptr_t>(index));
}

namespace {
// A handle holds a reference, so its object can be gone only if references were given back more
// often than taken. Kept out of line so that the usual path stays small.
[[noreturn, gnu::cold, gnu::noinline]] void HandleObjectGone() {
  throw std::out_of_range("ObjectManager::ReferenceByHandle: the handle's object is gone");
}
}  // namespace

NTSTATUS ObjectManager::ReferenceByHandle(HANDLE handle, ACCESS_MASK desired, POBJECT_TYPE type,
                                          KPROCESSOR_MODE accessMode, PVOID* object,
                                          POBJECT_HANDLE_INFORMATION info) {
  // Cleared first, so each failure below leaves a null pointer with the caller.
  if (object) *object = nullptr;
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  // A user-mode request cannot name a kernel handle.
  if (accessMode != KernelMode && IsKernelHandle(handle)) return STATUS_INVALID_HANDLE;
  HandleEntry* e = FindHandleLocked(handle);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  if (type != nullptr && e->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
  // A kernel-mode caller skips the access check, though not the type check above.
  if (accessMode != KernelMode) {
    ACCESS_MASK want = MapGenericAccess(desired, e->type) & ~MAXIMUM_ALLOWED;
    // Any wanted bit that was not granted is enough to refuse: wanting 0x5 with 0x3 granted leaves
    // 0x4.
    if ((want & ~e->granted) != 0) return STATUS_ACCESS_DENIED;
  }
  Header* h = objects_.Find(e->object);
  if (h == nullptr) [[unlikely]] HandleObjectGone();
  // Done under the same lock as the lookup, so another thread cannot close the handle and drop the
  // last reference in between.
  ++h->refs;
  if (object) *object = e->object;
  if (info) {
    info->HandleAttributes = 0;
    info->GrantedAccess = e->granted;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ObjectManager::CloseHandle(HANDLE handle, KPROCESSOR_MODE accessMode) {
  HandleEntry entry;
  CloseFn close;
  {
    std::lock_guard<plat::MachineMutex> lock(mutex_);
    if (accessMode != KernelMode && IsKernelHandle(handle)) return STATUS_INVALID_HANDLE;
    HandleEntry* e = FindHandleLocked(handle);
    if (e == nullptr) return STATUS_INVALID_HANDLE;
    // Copied because the pointer is dead once the entry is erased. Of two threads closing the same
    // handle, one finds the entry and the other gets STATUS_INVALID_HANDLE.
    entry = *e;
    ULONG value = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(handle));
    ULONG index = (value & ~kKernelHandleBit) >> 2;
    ((value & kKernelHandleBit) ? kernelHandles_ : userHandles_).Erase(static_cast<uintptr_t>(index));
    auto it = closeFns_.find(entry.type);
    if (it != closeFns_.end()) close = it->second;
  }
  // The handle is already out of the table here, but its reference is still held, so the object
  // stays alive during the callback. The Dereference that follows may destroy it.
  if (close) close(entry.object, handle);
  Dereference(entry.object, "ZwClose");
  return STATUS_SUCCESS;
}

// One callback per type: a later call replaces the earlier one. CloseHandle works on a copy, so a
// close under way is not disturbed.
void ObjectManager::SetCloseCallback(POBJECT_TYPE type, CloseFn close) {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  closeFns_[type] = std::move(close);
}

size_t ObjectManager::HandleCount() const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  return kernelHandles_.size() + userHandles_.size();
}

size_t ObjectManager::ObjectCount() const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  return objects_.size();
}

// Returns null when the pool has no memory, and then leaves *event alone. The pointer handed back
// carries no reference of its own: it is good as long as the handle, or a reference taken
// separately, keeps the event.
HANDLE ObjectManager::CreateUserEvent(BOOLEAN notification, BOOLEAN initialState, ACCESS_MASK granted,
                                      PVOID* event) {
  auto* ev = static_cast<PKEVENT>(machine_.pool().Allocate(NonPagedPool, sizeof(KEVENT), kUserEventTag, nullptr));
  if (ev == nullptr) return nullptr;
  KeInitializeEvent(ev, notification ? NotificationEvent : SynchronizationEvent, initialState);
  Machine* m = &machine_;
  Register(ev, *ExEventObjectType, [m](PVOID p) { m->pool().Free(p, kUserEventTag, "ObDereferenceObject"); },
           "user event");
  // The count goes from 1 after Register to 2 here, and back to 1 below, so closing the handle
  // frees the event.
  HANDLE h = CreateHandle(ev, *ExEventObjectType, granted, UserMode);
  Dereference(ev);  // the handle keeps it
  if (event) *event = ev;
  return h;
}

void ObjectManager::Teardown(std::vector<std::string>& problems) {
  // Runs before the lock is taken, so the IO manager can still use this object manager.
  io_->Teardown(problems);
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  // Counts the open handles of each object, so that references already explained by a reported
  // handle are not reported again.
  std::unordered_map<const void*, LONG_PTR> handleRefs;
  auto reportHandles = [&](const AddressTable<HandleEntry, 1, 4>& table, const char* kind) {
    // By index, as they were made.
    std::vector<std::pair<uintptr_t, HandleEntry>> open;
    table.ForEach([&](uintptr_t index, const HandleEntry& e) { open.emplace_back(index, e); });
    std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [index, e] : open) {
      // Rebuilds the 32-bit handle value that CreateHandle made, without the sign extension.
      ULONG value = static_cast<ULONG>(index) << 2;
      if (e.mode == KernelMode) value |= kKernelHandleBit;
      const Header* h = objects_.Find(e.object);
      std::string what = h != nullptr ? Describe(e.object, *h) : std::string(TypeName(e.type)) + " object";
      problems.push_back(std::string("open ") + kind + " handle " + Hex(value) + " (access " + Hex(e.granted) +
                         ") on " + what);
      ++handleRefs[e.object];
    }
  };
  reportHandles(kernelHandles_, "kernel");
  reportHandles(userHandles_, "user");
  std::vector<std::string> referenced;  // sorted, so a report reads the same every run
  objects_.ForEach([&](uintptr_t key, const Header& h) {
    const void* object = reinterpret_cast<const void*>(key);
    // With 3 references and 2 open handles, 1 is left to report. With no more references than
    // handles the object is passed over.
    LONG_PTR left = h.refs - handleRefs[object];
    if (left > 0) {
      referenced.push_back(Describe(object, h) + " still has " + std::to_string(left) +
                           (left == 1 ? " reference" : " references") + " left");
    }
  });
  std::sort(referenced.begin(), referenced.end());
  problems.insert(problems.end(), referenced.begin(), referenced.end());
  // The pool reports (and reclaims) the memory of what is left.
  kernelHandles_.Clear();
  userHandles_.Clear();
  // Destroy callbacks are dropped with their headers and not called.
  objects_.Clear();
}

}  // namespace plat

// --- The kernel interface --------------------------------------------------------------

LONG_PTR FASTCALL ObfReferenceObject(PVOID Object) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObject");
  return plat::Machine::Require().objects().Reference(Object, "ObReferenceObject");
}

// If this gives up the last reference, the destroy callback runs inside this call, at the caller's
// IRQL.
LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "ObDereferenceObject");
  return plat::Machine::Require().objects().Dereference(Object, "ObDereferenceObject");
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
  plat::RequireIrqlAtMost(APC_LEVEL, "ObReferenceObjectByHandle");
  return plat::Machine::Require().objects().ReferenceByHandle(Handle, DesiredAccess, ObjectType, AccessMode, Object,
                                                              HandleInformation);
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObjectByPointer");
  plat::ObjectManager& om = plat::Machine::Require().objects();
  // The type is looked up first, so a mismatch leaves the count unchanged. If the object is
  // deleted between this lookup and Reference, Reference reports it.
  POBJECT_TYPE type = om.TypeOf(Object);
  if (type == nullptr) {
    plat::Machine::Require().Fail("ObReferenceObjectByPointer", "object is not known to the object manager");
  }
  if (ObjectType != nullptr && type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
  om.Reference(Object, "ObReferenceObjectByPointer");
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
  plat::Machine& m = plat::Machine::Require();
  // Passing KernelMode lets a driver close user handles as well as kernel ones.
  NTSTATUS status = m.objects().CloseHandle(Handle, KernelMode);
  // The system stops on this in kernel mode: the driver has lost track of
  // its handles (closed one twice, or closes a value that never was one).
  if (status == STATUS_INVALID_HANDLE) {
    char text[128];
    std::snprintf(text, sizeof text, "ZwClose of handle %p, which is not open (closed already, or never a handle)",
                  Handle);
    m.Fail("handle", text);
  }
  return status;
}
