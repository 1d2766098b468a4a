// An adapter object on the simulated bus: the device model on a port, a
// functional device object whose DEVICE_CONTEXT names the port's PDO as the
// lower device, and the adapter created through the product's factory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adaptercommon.h"
#include "driverglobals.h"
#include "machine.h"
#include "sim/device_model.h"
#include "usbbus.h"

namespace usbtest {

struct AdapterRig {
  explicit AdapterRig(std::unique_ptr<sim::DeviceModel> model, plat::usb::BusConfig config = {},
                      plat::MachineConfig machineConfig = {})
      : machine(machineConfig), bus(machine, config), extension(new uint64_t[(ADAPTER_EXTENSION_SIZE + 7) / 8]()) {
    device = model.get();
    port = bus.Plug(std::move(model));
    pdo = bus.Pdo(port);
    fdo.DeviceExtension = extension.get();
    GetDeviceContext(&fdo)->LowerDevice = pdo;
    EXPECT_EQ(CreateAdapterCommonObject(&unknown), STATUS_SUCCESS);
    adapter = static_cast<CAdapterCommon*>(static_cast<IAdapterCommon*>(reinterpret_cast<IAdapterCommon*>(Query())));
  }
  ~AdapterRig() { Release(); }

  NTSTATUS Start() {
    DeviceIds ids{0x2E5A, 0x0017, 0};
    return adapter->Init(nullptr, &fdo, &ids);
  }
  IUsbDevice* usb() { return static_cast<IUsbDevice*>(adapter); }
  void Release() {
    if (unknown) unknown->Release();
    unknown = nullptr;
    adapter = nullptr;
  }
  // Releases the adapter, shuts the machine down and joins what it found.
  std::string Problems() {
    Release();
    std::string out;
    for (const std::string& p : machine.Shutdown()) out += p + "\n";
    return out;
  }

  // First, so that the cache the adapter's start fills goes last.
  plat::SeamRestorer<OsCodeCache> osCode = kttest::FreshOsCodeCache();
  plat::Machine machine;
  plat::usb::Bus bus;
  sim::DeviceModel* device = nullptr;
  int port = 0;
  PDEVICE_OBJECT pdo = nullptr;
  std::unique_ptr<uint64_t[]> extension;
  DEVICE_OBJECT fdo{};
  PUNKNOWN unknown = nullptr;
  CAdapterCommon* adapter = nullptr;

 private:
  IAdapterCommon* Query() {
    IAdapterCommon* common = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&common)), STATUS_SUCCESS);
    common->Release();  // the rig's one reference is `unknown`
    return common;
  }
};

}  // namespace usbtest
