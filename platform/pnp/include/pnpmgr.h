// The machine's Plug and Play manager: loads drivers (a statically linked
// DriverEntry or a shared module), keeps a device node per physical device
// object with its identifiers and registry keys, and drives a device through
// AddDevice, start, power changes, surprise removal and removal.
//
// Registry layout (under \Registry\Machine\System\CurrentControlSet):
//   Services\<service>                             the driver's registry path
//   Enum\USB\VID_xxxx&PID_xxxx\<instance>          HardwareID, CompatibleIDs, Driver, ...
//   Control\Class\{4D36E96C-...}\NNNN              the driver key, with "Settings"
// A device seen before (the same instance in a saved registry) keeps its
// driver key, so its Settings persist between runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "io.h"
#include "machine.h"

namespace plat::usb {
class Bus;
}

namespace plat::pnp {

using DriverEntryFn = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);

inline constexpr char16_t kRegistryMachine[] = u"\\Registry\\Machine\\System\\CurrentControlSet";
inline constexpr char16_t kMediaClassGuid[] = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";

struct DeviceIdentity {
  std::u16string enumerator = u"USB";
  std::u16string deviceId;   // "VID_2E5A&PID_0017": the Enum key under the enumerator
  std::u16string instanceId;
  std::vector<std::u16string> hardwareIds;
  std::vector<std::u16string> compatibleIds;
  std::u16string description;
  std::u16string manufacturer = u"kt540";
  ULONG address = 0;
  std::u16string location;
};

enum class DeviceState { Added, Started, StartFailed, SurpriseRemoved, Removed };

struct DeviceNode {
  PDEVICE_OBJECT pdo = nullptr;
  DeviceIdentity id;
  std::u16string service;
  std::u16string enumKey;    // absolute registry paths
  std::u16string driverKey;
  std::u16string driverKeyName;  // "{4d36e96c-...}\0000", as DevicePropertyDriverKeyName gives it
  // Atomic: a host thread may watch it while a worker of the machine moves it.
  std::atomic<DeviceState> state{DeviceState::Added};
  DEVICE_POWER_STATE power = PowerDeviceUnspecified;
  NTSTATUS lastStatus = STATUS_SUCCESS;
  int usbPort = 0;  // when it came from a plat::usb::Bus
};

class PnpManager {
 public:
  explicit PnpManager(Machine& machine);
  ~PnpManager();
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  static PnpManager* Of(Machine& machine);

  // --- Drivers (PASSIVE_LEVEL). A driver is named by its service.
  // Creates the service key and the driver object and runs DriverEntry; a
  // failure unloads it again and is returned.
  NTSTATUS LoadDriver(const std::u16string& service, DriverEntryFn entry);
  // The same with a shared module exporting DriverEntry. Every load maps a
  // private copy of the file, so each machine (and each reload) starts with
  // the driver's globals as the image defines them. The module binds what it
  // leaves undefined to the loading program, which must export the platform.
  NTSTATUS LoadDriverModule(const std::u16string& service, const std::filesystem::path& module, std::string* error);
  PDRIVER_OBJECT Driver(const std::u16string& service) const;
  // Runs DriverUnload and deletes the driver object; every device of the
  // driver must have been removed. Returns the pool blocks the driver left
  // (tags and counts), empty when clean.
  std::vector<std::string> UnloadDriver(const std::u16string& service);

  // --- Devices.
  // A device node for `pdo`: Enum and driver keys (with "Settings").
  DeviceNode& Enumerate(PDEVICE_OBJECT pdo, DeviceIdentity id, const std::u16string& service);
  // The same for a device on a simulated USB bus; its unplug is followed by
  // surprise removal and removal on a work item.
  DeviceNode& EnumerateUsb(usb::Bus& bus, int port, const std::u16string& service);
  DeviceNode* Node(PDEVICE_OBJECT anyDeviceOfTheStack);
  std::vector<DeviceNode*> Nodes();

  // AddDevice of the node's driver, then IRP_MN_START_DEVICE. PASSIVE_LEVEL.
  NTSTATUS Start(DeviceNode& node);
  // IRP_MN_SET_POWER for a device power state (D0..D3).
  NTSTATUS SetDevicePower(DeviceNode& node, DEVICE_POWER_STATE state);
  // IRP_MN_SET_POWER for a system power state (S0 working, S3 sleep, ...).
  NTSTATUS SetSystemPower(DeviceNode& node, SYSTEM_POWER_STATE state);
  NTSTATUS SurpriseRemove(DeviceNode& node);
  // IRP_MN_QUERY_REMOVE_DEVICE and, when agreed, IRP_MN_REMOVE_DEVICE. A
  // surprise-removed device gets the removal directly.
  NTSTATUS Remove(DeviceNode& node);
  // Any other Plug and Play IRP to the top of the stack.
  NTSTATUS SendPnp(DeviceNode& node, UCHAR minor, IO_STACK_LOCATION* parameters = nullptr);

  // Problems found (a driver leaving its device attached at removal, ...).
  std::vector<std::string> Problems() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace plat::pnp
