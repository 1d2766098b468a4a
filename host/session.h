// The machine a host command runs on: the simulated computer, its USB bus
// with one device plugged in, the Plug and Play manager and the driver.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine.h"
#include "options.h"
#include "pnpmgr.h"
#include "usbbus.h"

namespace sim::families {
class ChipDevice;
struct ChipProfile;
}

namespace host {

class Session {
 public:
  // Builds the machine and plugs the chosen device; `error` is set (and the
  // session unusable) when a choice names nothing that exists.
  Session(const Options& o, std::string& error);
  ~Session();

  plat::Machine& machine() { return *machine_; }
  plat::usb::Bus& bus() { return *bus_; }
  plat::pnp::PnpManager& pnp() { return *pnp_; }
  plat::pnp::DeviceNode* node() { return node_; }
  const std::string& deviceName() const { return deviceName_; }
  // The plugged device as the state folder remembers it ("family E variant 7312").
  const std::string& stateDevice() const { return stateDevice_; }
  // The bus port the device is plugged into.
  int port() const { return port_; }
  // The device is still plugged in.
  bool deviceConnected() const { return bus_ && bus_->Connected(port_); }
  // The chip family of the plugged model, 0 for a model chosen by --device.
  char chipFamily() const { return chipFamily_; }
  // The plugged chip model (null for a model chosen by --device): its sinks,
  // sources and counters.
  sim::families::ChipDevice* chip() { return chip_; }

  // Loads the driver module and starts the device; returns the start's
  // status. A module that cannot be loaded leaves its reason in loadError().
  NTSTATUS StartDriver();
  // A driver Settings value (4 bytes) that StartDriver writes before the
  // start, as the device's setup would have.
  void PresetSetting(std::u16string name, uint32_t value) { presets_.emplace_back(std::move(name), value); }
  const std::string& loadError() const { return loadError_; }
  // A 4-byte driver Settings value as the started device's Settings hold it
  // (absent, or of another size: nothing).
  std::optional<uint32_t> DriverSetting(const std::u16string& name) const;
  // For the developer's paths that reach the driver's objects directly: the
  // driver linked into the program (its DriverEntry) is loaded, the device
  // enumerated and AddDevice run, without the start. Returns AddDevice's
  // status; fdo() is then the adapter's device object.
  NTSTATUS AddDevice(plat::pnp::DriverEntryFn entry);
  PDEVICE_OBJECT fdo() { return node_ && node_->pdo ? node_->pdo->AttachedDevice : nullptr; }
  // The state folder is held by another run (the error says so).
  bool busy() const { return busy_; }
  // Removes the device, unloads the driver and shuts the machine down;
  // returns every problem found on the way (leaks, stuck threads, ...).
  std::vector<std::string> Finish();

 private:
  // The settings, the given ones last, then the device's start.
  NTSTATUS InstallSettingsAndStart();
  bool GivenSettingsHeld() const;
  std::unique_ptr<plat::Machine> machine_;
  std::unique_ptr<plat::usb::Bus> bus_;
  std::unique_ptr<plat::pnp::PnpManager> pnp_;
  plat::pnp::DeviceNode* node_ = nullptr;
  int port_ = 0;
  bool driverLoaded_ = false;
  std::string loadError_;
  std::string deviceName_;
  std::string stateDevice_;
  char chipFamily_ = 0;
  sim::families::ChipDevice* chip_ = nullptr;
  std::vector<std::pair<std::string, uint32_t>> settings_;  // --setting, written before the start
  std::vector<std::pair<std::string, std::vector<uint8_t>>> binarySettings_;  // --setting NAME=hex:...
  int lockFd_ = -1;
  bool busy_ = false;
  std::vector<std::pair<std::u16string, uint32_t>> presets_;
};

// Every --setting name the driver reads while it starts, checked on a
// machine of its own before the run's (the state folder is not touched);
// false with `error` naming the nearest name read for one it never reads.
bool CheckSettingNames(const Options& o, std::string& error);

}  // namespace host
