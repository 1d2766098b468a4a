// Handles of the Zw calls: objects the platform creates (keys, files) whose
// life is that of their handles in the machine's object manager.
#pragma once

#include <functional>

#include "machine.h"
#include "objects.h"

namespace plat::detail {

// A new kernel handle on `object` granting `granted`; `destroy` runs when the
// last handle is closed (and no one else holds a reference).
HANDLE CreateObjectHandle(Machine& machine, PVOID object, POBJECT_TYPE type, ACCESS_MASK granted,
                          std::function<void(PVOID)> destroy, std::string name);

// A referenced object behind a handle, dereferenced when this goes away.
class HandleRef {
 public:
  HandleRef() = default;
  ~HandleRef();
  HandleRef(const HandleRef&) = delete;
  HandleRef& operator=(const HandleRef&) = delete;

  // STATUS_INVALID_HANDLE or STATUS_OBJECT_TYPE_MISMATCH when it is not one of `type`.
  NTSTATUS Open(Machine& machine, HANDLE handle, POBJECT_TYPE type);
  template <typename T>
  T* get() const {
    return static_cast<T*>(object_);
  }
  ACCESS_MASK granted() const { return granted_; }

 private:
  Machine* machine_ = nullptr;
  PVOID object_ = nullptr;
  ACCESS_MASK granted_ = 0;
};

}  // namespace plat::detail
