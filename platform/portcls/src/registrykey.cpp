// IRegistryKey over the machine's registry, and PcNewRegistryKey. Every
// value read or written through a key of an adapter device is recorded.
#include "counted.h"
#include "portcls_state.h"
#include "rtl.h"

namespace plat::portcls {
namespace {

// Names are recorded in UTF-8, the form in which LastStart compares key paths and prints value
// names.
std::string ToUtf8(PCUNICODE_STRING s) { return plat::Utf16ToUtf8(plat::View(s)); }

// Wraps one open registry handle and reports value reads and writes to the adapter device it was
// opened for. Subkeys inherit the device and extend the path, so accesses at any depth end up with
// the same device.
class RegistryKey final : public Counted<IRegistryKey> {
 public:
  // Takes ownership of the handle, which the destructor closes.
  RegistryKey(MachineState& state, HANDLE handle, PDEVICE_OBJECT device, std::string path)
      : state_(state), handle_(handle), device_(device), path_(std::move(path)) {
    ++state_.liveKeys;
  }
  ~RegistryKey() {
    ZwClose(handle_);
    --state_.liveKeys;
  }

  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    if (iid == IID_IUnknown || iid == IID_IRegistryKey) {
      AddRef();
      *object = static_cast<IRegistryKey*>(this);
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }

  NTSTATUS QueryKey(KEY_INFORMATION_CLASS, PVOID, ULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS EnumerateKey(ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                        PULONG resultLength) override {
    return ZwEnumerateKey(handle_, index, infoClass, info, length, resultLength);
  }
  NTSTATUS QueryValueKey(PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                         PULONG resultLength) override {
    NTSTATUS status = ZwQueryValueKey(handle_, valueName, infoClass, info, length, resultLength);
    // The access is recorded whether or not the read worked, so lookups of absent values show up
    // too, with their status.
    RegistryAccess access;
    access.valueName = ToUtf8(valueName);
    access.status = status;
    // Type and data are taken only from a complete partial-information result.
    // STATUS_BUFFER_OVERFLOW is a warning and fails NT_SUCCESS, which matters because DataLength
    // may then exceed what the buffer holds. Other information classes are recorded without type
    // or data.
    if (NT_SUCCESS(status) && infoClass == KeyValuePartialInformation) {
      auto* partial = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(info);
      access.type = partial->Type;
      access.data.assign(partial->Data, partial->Data + partial->DataLength);
    }
    Record(std::move(access));
    return status;
  }
  NTSTATUS EnumerateValueKey(ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                             PULONG resultLength) override {
    return ZwEnumerateValueKey(handle_, index, infoClass, info, length, resultLength);
  }
  NTSTATUS SetValueKey(PUNICODE_STRING valueName, ULONG type, PVOID data, ULONG dataSize) override {
    NTSTATUS status = ZwSetValueKey(handle_, valueName, 0, type, data, dataSize);
    RegistryAccess access;
    access.valueName = ToUtf8(valueName);
    access.write = true;
    access.status = status;
    access.type = type;
    // The data is what the caller asked to write, kept even if the write failed; the status tells
    // the two apart. Null data leaves the recorded bytes empty.
    if (data) access.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + dataSize);
    Record(std::move(access));
    return status;
  }
  NTSTATUS QueryRegistryValues(PVOID, PVOID) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS NewSubKey(IRegistryKey** subKey, PUNKNOWN, ACCESS_MASK desiredAccess, PUNICODE_STRING subKeyName,
                     ULONG createOptions, PULONG disposition) override {
    if (!subKey || !subKeyName) return STATUS_INVALID_PARAMETER;
    *subKey = nullptr;
    OBJECT_ATTRIBUTES attributes;
    // With handle_ as the root directory, the subkey name is taken relative to this key.
    InitializeObjectAttributes(&attributes, subKeyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, handle_, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = ZwCreateKey(&handle, desiredAccess, &attributes, 0, nullptr, createOptions, disposition);
    if (!NT_SUCCESS(status)) return status;
    // A device's top key has an empty path, so no leading backslash is added: "Settings" opened
    // from it has the path "Settings", and "Power" below that has "Settings\Power". LastStart
    // relies on this form.
    std::string path = path_.empty() ? ToUtf8(subKeyName) : path_ + "\\" + ToUtf8(subKeyName);
    return NewRegistryKeyObject(handle, device_, std::move(path), subKey, state_);
  }
  // The handle stays open after the delete and is closed when the object goes.
  NTSTATUS DeleteKey() override { return ZwDeleteKey(handle_); }

  static NTSTATUS NewRegistryKeyObject(HANDLE handle, PDEVICE_OBJECT device, std::string path, PREGISTRYKEY* out,
                                       MachineState& state) {
    auto* key = new RegistryKey(state, handle, device, std::move(path));
    key->AddRef();
    *out = key;
    return STATUS_SUCCESS;
  }

 private:
  void Record(RegistryAccess access) {
    // Keys opened with GeneralRegistryKey carry no device, so their accesses are not recorded.
    if (!device_) return;
    access.device = device_;
    access.keyPath = path_;
    std::lock_guard<plat::MachineMutex> guard(state_.mutex);
    // Looks the device up by address each time instead of keeping a record pointer, as a key
    // object can outlive the device's entry in the list. If there is no match, the access is
    // dropped.
    for (DeviceRecord* device : state_.devices) {
      if (device->fdo == device_) {
        device->registryAccesses.push_back(std::move(access));
        return;
      }
    }
  }

  MachineState& state_;
  HANDLE handle_;
  PDEVICE_OBJECT device_;  // the adapter device whose key this is, or null
  std::string path_;       // below the device's driver or device key
};

}  // namespace

NTSTATUS NewRegistryKeyObject(HANDLE handle, PDEVICE_OBJECT device, std::string path, PREGISTRYKEY* out) {
  // Counts the key against the calling machine, whereas NewSubKey passes on the state of its
  // parent key.
  return RegistryKey::NewRegistryKeyObject(handle, device, std::move(path), out, State());
}

}  // namespace plat::portcls

using namespace plat::portcls;

NTSTATUS PcNewRegistryKey(PREGISTRYKEY* outRegistryKey, PUNKNOWN, ULONG registryKeyType, ACCESS_MASK desiredAccess,
                          PVOID deviceObject, PVOID, POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions,
                          PULONG disposition) {
  if (!outRegistryKey) return STATUS_INVALID_PARAMETER;
  *outRegistryKey = nullptr;
  NTSTATUS status;
  // Comes before the key type and device are checked, so an injected failure also hides a bad
  // argument.
  if (InjectedFailure(Call::NewRegistryKey, &status)) return status;
  HANDLE handle = nullptr;
  PDEVICE_OBJECT fdo = nullptr;
  // Here fdo stays null, which is what keeps accesses through a general key out of the record.
  // Only this branch uses objectAttributes, createOptions and disposition.
  if (registryKeyType == GeneralRegistryKey) {
    if (!objectAttributes) return STATUS_INVALID_PARAMETER;
    status = ZwCreateKey(&handle, desiredAccess, objectAttributes, 0, nullptr, createOptions, disposition);
  } else if (registryKeyType == DriverRegistryKey || registryKeyType == DeviceRegistryKey) {
    fdo = static_cast<PDEVICE_OBJECT>(deviceObject);
    // The device must be one with an adapter record. The key is then opened on that record's
    // physical device, while accesses are filed under fdo.
    DeviceRecord* device = RecordOf(fdo);
    if (!device) return STATUS_INVALID_PARAMETER;
    status = IoOpenDeviceRegistryKey(
        device->pdo, registryKeyType == DriverRegistryKey ? PLUGPLAY_REGKEY_DRIVER : PLUGPLAY_REGKEY_DEVICE,
        desiredAccess, &handle);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  if (!NT_SUCCESS(status)) return status;
  // The empty path marks this key as the root from which the recorded subkey paths are built.
  return NewRegistryKeyObject(handle, fdo, std::string(), outRegistryKey);
}
