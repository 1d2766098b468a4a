// ObjectManager: object headers, reference counts and the handle table.
//
// Objects stay plain structs (KEVENT, KTHREAD, DEVICE_OBJECT, ...): the
// header lives here, keyed by the object's address. A registered object has
// a type, a reference count and a destroy callback run when the count drops
// to zero. A handle holds one reference and carries the access it granted.
// Kernel handles (0x8000xxxx, as on the real system) are refused to user-mode
// requests; user handles are small numbers, as an application sees them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "addresstable.h"
#include "machinemutex.h"
#include "ntdef.h"

typedef struct _GENERIC_MAPPING {
  ACCESS_MASK GenericRead;
  ACCESS_MASK GenericWrite;
  ACCESS_MASK GenericExecute;
  ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

// One object type, shared by every machine (the system's types are global).
typedef struct _OBJECT_TYPE {
  const char* Name;
  GENERIC_MAPPING GenericMapping;
  ACCESS_MASK ValidAccessMask;
} OBJECT_TYPE, *POBJECT_TYPE;

typedef struct _OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// As in the system's headers these are pointers to the type pointer:
// ObReferenceObjectByHandle(h, access, *ExEventObjectType, ...).
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* CmKeyObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* IoDriverObjectType;

#ifndef EVENT_QUERY_STATE
#define EVENT_QUERY_STATE 0x0001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u)
#endif

namespace plat {

class Machine;

class ObjectManager {
 public:
  using DestroyFn = std::function<void(PVOID object)>;
  // Runs when a handle of the type is closed, before its reference goes.
  using CloseFn = std::function<void(PVOID object, HANDLE handle)>;

  explicit ObjectManager(Machine& machine);
  ~ObjectManager();
  void Teardown(std::vector<std::string>& problems);

  // --- objects -------------------------------------------------------------
  // Registers a platform-created object with one reference, owned by the
  // caller. `name` shows in reports. Registering an address twice fails.
  void Register(PVOID object, POBJECT_TYPE type, DestroyFn destroy = {}, std::string name = {});
  bool IsRegistered(const void* object) const;
  // Null when not registered. Inline: every IofCallDriver asks it of its
  // device.
  POBJECT_TYPE TypeOf(const void* object) const {
    std::lock_guard<MachineMutex> lock(mutex_);
    const Header* h = objects_.Find(object);
    return h == nullptr ? nullptr : h->type;
  }
  LONG_PTR ReferenceCount(const void* object) const;  // 0 when not registered
  // Returns the new count. Unknown objects and counts going below zero are
  // verifier failures; at zero the destroy callback runs (outside the lock).
  LONG_PTR Reference(PVOID object, const char* call = "ObReferenceObject");
  LONG_PTR Dereference(PVOID object, const char* call = "ObDereferenceObject");

  // --- handles -------------------------------------------------------------
  // A new handle on `object` with one reference of its own. An object not yet
  // registered is registered with `type` and no destroy callback, so it lives
  // exactly as long as its handles.
  HANDLE CreateHandle(PVOID object, POBJECT_TYPE type, ACCESS_MASK granted,
                      KPROCESSOR_MODE handleMode = KernelMode);
  // ObReferenceObjectByHandle: `type` null accepts any type.
  NTSTATUS ReferenceByHandle(HANDLE handle, ACCESS_MASK desired, POBJECT_TYPE type,
                             KPROCESSOR_MODE accessMode, PVOID* object,
                             POBJECT_HANDLE_INFORMATION info);
  NTSTATUS CloseHandle(HANDLE handle, KPROCESSOR_MODE accessMode);
  void SetCloseCallback(POBJECT_TYPE type, CloseFn close);
  size_t HandleCount() const;
  size_t ObjectCount() const;

  // A user-mode event as an application would hand it to the driver: a
  // KEVENT from the pool, registered as an event object, with a user handle
  // granting `granted`. Closing the handle frees it (unless referenced).
  HANDLE CreateUserEvent(BOOLEAN notification, BOOLEAN initialState,
                         ACCESS_MASK granted = EVENT_ALL_ACCESS, PVOID* event = nullptr);

  static bool IsKernelHandle(HANDLE handle);
  static ACCESS_MASK MapGenericAccess(ACCESS_MASK access, POBJECT_TYPE type);

  // The I/O manager's state lives with the objects it names.
  class IoManager& io() { return *io_; }

 private:
  struct Header {
    POBJECT_TYPE type = nullptr;
    LONG_PTR refs = 0;
    DestroyFn destroy;
    std::string name;
  };
  struct HandleEntry {
    PVOID object = nullptr;
    POBJECT_TYPE type = nullptr;
    ACCESS_MASK granted = 0;
    KPROCESSOR_MODE mode = KernelMode;
  };

  HandleEntry* FindHandleLocked(HANDLE handle);
  [[gnu::noinline]] void Destroy(std::unique_lock<MachineMutex>& lock, PVOID object, Header* h);
  [[noreturn, gnu::cold, gnu::noinline]] void UnknownObject(std::unique_lock<MachineMutex>& lock, PVOID object,
                                                            const char* call, const char* hint);
  std::string Describe(const void* object, const Header& h) const;

  Machine& machine_;
  mutable MachineMutex mutex_;
  // Lookups come with every request an application sends (its handle, the
  // file object's header, the device's type): tables by address and by
  // handle index (never 0), whose order no report shows.
  AddressTable<Header, 1, 4> objects_;
  AddressTable<HandleEntry, 1, 4> kernelHandles_;  // by index
  AddressTable<HandleEntry, 1, 4> userHandles_;
  ULONG nextKernel_ = 1;
  ULONG nextUser_ = 1;
  std::unordered_map<POBJECT_TYPE, CloseFn> closeFns_;
  std::unique_ptr<class IoManager> io_;
};

}  // namespace plat

// The object manager's kernel interface.
LONG_PTR FASTCALL ObfReferenceObject(PVOID Object);
LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode);
NTSTATUS ZwClose(HANDLE Handle);
