#include "zw_handles.h"

namespace plat::detail {

HANDLE CreateObjectHandle(Machine& machine, PVOID object, POBJECT_TYPE type, ACCESS_MASK granted,
                          std::function<void(PVOID)> destroy, std::string name) {
  ObjectManager& om = machine.objects();
  om.Register(object, type, std::move(destroy), std::move(name));
  HANDLE h = om.CreateHandle(object, type, granted, KernelMode);
  om.Dereference(object, "ZwCreate");  // the handle's reference is the one that stays
  return h;
}

HandleRef::~HandleRef() {
  if (object_ != nullptr) machine_->objects().Dereference(object_, "Zw");
}

NTSTATUS HandleRef::Open(Machine& machine, HANDLE handle, POBJECT_TYPE type) {
  OBJECT_HANDLE_INFORMATION info{};
  PVOID object = nullptr;
  // Access is checked by the caller, against what the call needs.
  NTSTATUS status = machine.objects().ReferenceByHandle(handle, 0, type, KernelMode, &object, &info);
  if (!NT_SUCCESS(status)) return status;
  machine_ = &machine;
  object_ = object;
  granted_ = info.GrantedAccess;
  return STATUS_SUCCESS;
}

}  // namespace plat::detail
