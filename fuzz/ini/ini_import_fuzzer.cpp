// The whole INI import on one simulated machine: the input becomes the data
// file when it begins with "M" (as the generated ones do), else the plain INI
// file, and the driver's
// ImportIniSettings runs on an added (not started) adapter device. After each
// run the device's Settings must hold only values the importer may write:
// REG_BINARY or terminated REG_SZ of at most 1024 bytes, at most one subkey
// deep; nothing may appear elsewhere in the driver key. The hive is then
// saved in its text form and loaded into a second machine, which must hold
// the same Settings: names and data from the INI text survive the registry
// file byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devicecontext.h"
#include "filesystem.h"
#include "iniformat.h"
#include "iniimport.h"
#include "io.h"
#include "machine.h"
#include "pnpmgr.h"
#include "portcls_machine.h"
#include "registry.h"
#include "startup.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ini_import: %s\n", what);
  std::abort();
}

NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp) {
  NTSTATUS status = STATUS_SUCCESS;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Built before the world's machine, which stays the thread's current one.
plat::Machine& Mirror() {
  static plat::Machine* mirror = new plat::Machine();
  return *mirror;
}

struct World {
  plat::Machine* machine = nullptr;
  plat::pnp::PnpManager* pnp = nullptr;
  PDEVICE_OBJECT fdo = nullptr;
  std::u16string driverKey;

  World() {
    Mirror();
    machine = new plat::Machine();
    pnp = new plat::pnp::PnpManager(*machine);
    if (pnp->LoadDriver(u"kt540", DriverEntry) != STATUS_SUCCESS) Fail("driver does not load");
    PDRIVER_OBJECT bus = plat::Io().CreateDriverObject(u"\\Driver\\fuzzbus");
    for (PDRIVER_DISPATCH& entry : bus->MajorFunction) entry = BusDispatch;
    PDEVICE_OBJECT pdo = nullptr;
    if (IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo) != STATUS_SUCCESS)
      Fail("no bus device");
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    plat::pnp::DeviceIdentity id;
    id.deviceId = u"VID_2E5A&PID_0017";
    id.instanceId = u"1";
    id.hardwareIds = {u"USB\\VID_2E5A&PID_0017"};
    driverKey = pnp->Enumerate(pdo, id, u"kt540").driverKey;
    PDRIVER_OBJECT driver = pnp->Driver(u"kt540");
    if (driver->DriverExtension->AddDevice(driver, pdo) != STATUS_SUCCESS) Fail("AddDevice failed");
    fdo = pdo->AttachedDevice;
  }
};

void CheckSame(const plat::Registry& a, const plat::Registry& b, const std::u16string& path) {
  if (a.Values(path) != b.Values(path)) Fail("a value changed through the registry file");
  const auto keys = a.SubKeys(path);
  if (keys != b.SubKeys(path)) Fail("a key changed through the registry file");
  for (const std::u16string& k : keys) CheckSame(a, b, path + u"\\" + k);
}

World& TheWorld() {
  static World* world = new World();
  return *world;
}

void CheckSettings(const plat::Registry& reg, const std::u16string& path, int depth) {
  for (const plat::RegistryValue& v : reg.Values(path)) {
    if (v.data.size() > INI_VALUE_SIZE) Fail("value over 1024 bytes");
    if (v.type == REG_SZ) {
      if (v.data.size() < 2 || v.data[v.data.size() - 1] != 0 || v.data[v.data.size() - 2] != 0)
        Fail("REG_SZ without terminator");
    } else if (v.type != REG_BINARY) {
      Fail("value of another kind");
    }
  }
  for (const std::u16string& sub : reg.SubKeys(path)) {
    if (depth > 0) Fail("key below a subkey of Settings");
    if (sub.size() >= INI_SUBKEY_SIZE) Fail("subkey name over its limit");
    CheckSettings(reg, path + u"\\" + sub, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  plat::Machine& m = *w.machine;
  plat::Registry& reg = m.registry();
  const std::u16string settings = w.driverKey + u"\\Settings";

  const bool plain = size == 0 || data[0] != 'M';
  std::string bytes(reinterpret_cast<const char*>(data), size);
  m.files().PutFile("WINDOWS/KT540.ini", plain ? bytes : std::string());
  m.files().PutFile("WINDOWS/system32/KT540.dll", plain ? std::string() : bytes);

  DeviceIds ids = {0x2E5A, 0x0017, 0};
  ImportIniSettings(w.fdo, &ids);

  CheckSettings(reg, settings, 0);
  const auto keys = reg.SubKeys(w.driverKey);
  if (keys.size() != 1 || keys[0] != u"Settings") Fail("a key beside Settings");

  plat::Registry& mirror = Mirror().registry();
  mirror.DeleteKey(settings);
  std::string error;
  if (!mirror.FromText(reg.ToText(), &error)) {
    std::fprintf(stderr, "ini_import: the saved registry does not load: %s\n", error.c_str());
    std::abort();
  }
  CheckSame(reg, mirror, settings);
  reg.DeleteKey(settings);
  reg.CreateKey(settings);
  return 0;
}
