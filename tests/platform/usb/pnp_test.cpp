// The Plug and Play manager with a small function driver written as a WDM
// driver would be: load, AddDevice, start, power, surprise removal, removal,
// unload with the leak check, device properties and the driver key.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "faults.h"
#include "io.h"
#include "pnp.h"
#include "pnpmgr.h"
#include "pool.h"
#include "registry.h"
#include "sim/uac1_device.h"
#include "usb_client.h"
#include "zwapi.h"

namespace usbtest {
namespace {

using plat::Machine;
using plat::pnp::DeviceNode;
using plat::pnp::DeviceState;
using plat::pnp::PnpManager;

constexpr ULONG kTag = MakeTag("TDrv");

// What the test driver saw; reset per test.
struct Seen {
  std::vector<std::string> irps;
  std::u16string hardwareIds;
  NTSTATUS settingsWrite = STATUS_UNSUCCESSFUL;
  NTSTATUS usbCall = STATUS_UNSUCCESSFUL;
  DEVICE_POWER_STATE power = PowerDeviceUnspecified;
  bool leakAtUnload = false;
  bool failEntry = false;
  PVOID block = nullptr;
  int64_t startMs = 0;  // how long the start takes after the lower drivers' part
};
Seen g;

struct FdoExt {
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
};

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  NTSTATUS s = IofCallDriver(lower, irp);
  if (s == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS WriteSetting(PDEVICE_OBJECT fdo) {
  HANDLE key = nullptr;
  NTSTATUS s = IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
  if (!NT_SUCCESS(s)) return s;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Settings");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, key, nullptr);
  HANDLE settings = nullptr;
  s = ZwOpenKey(&settings, KEY_ALL_ACCESS, &oa);
  if (NT_SUCCESS(s)) {
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, u"Starts");
    ULONG n = 1;
    ULONG got = 0;
    UCHAR buf[64];
    if (NT_SUCCESS(ZwQueryValueKey(settings, &value, KeyValuePartialInformation, buf, sizeof buf, &got)))
      n = *reinterpret_cast<PULONG>(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf)->Data) + 1;
    s = ZwSetValueKey(settings, &value, 0, REG_BINARY, &n, sizeof n);
    ZwClose(settings);
  }
  ZwClose(key);
  return s;
}

NTSTATUS FdoPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* x = static_cast<FdoExt*>(fdo->DeviceExtension);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      g.irps.push_back("start");
      NTSTATUS s = ForwardAndWait(x->lower, irp);
      if (g.startMs) {
        LARGE_INTEGER delay;
        delay.QuadPart = -g.startMs * plat::kTicksPerMs;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        g.irps.push_back("started");
      }
      if (NT_SUCCESS(s)) {
        WCHAR ids[256];
        ULONG len = 0;
        if (NT_SUCCESS(IoGetDeviceProperty(fdo, DevicePropertyHardwareID, sizeof ids, ids, &len)))
          g.hardwareIds.assign(ids, len / 2);
        g.settingsWrite = WriteSetting(fdo);
        std::vector<uint8_t> dev(18);
        g.usbCall = GetDescriptor(x->lower, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, dev).status;
      }
      irp->IoStatus.Status = s;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
      return s;
    }
    case IRP_MN_REMOVE_DEVICE: {
      g.irps.push_back("remove");
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      NTSTATUS s = IofCallDriver(x->lower, irp);
      IoDetachDevice(x->lower);
      IoDeleteDevice(fdo);
      return s;
    }
    case IRP_MN_SURPRISE_REMOVAL: g.irps.push_back("surprise"); break;
    case IRP_MN_QUERY_REMOVE_DEVICE: g.irps.push_back("query-remove"); break;
    default: break;
  }
  if (sp->MinorFunction == IRP_MN_SURPRISE_REMOVAL || sp->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE)
    irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(x->lower, irp);
}

NTSTATUS FdoPower(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* x = static_cast<FdoExt*>(fdo->DeviceExtension);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->MinorFunction == IRP_MN_SET_POWER && sp->Parameters.Power.Type == DevicePowerState) {
    g.power = sp->Parameters.Power.State.DeviceState;
    g.irps.push_back("D" + std::to_string(int(g.power) - 1));
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(x->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  g.irps.push_back("add");
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS s = IoCreateDevice(driver, sizeof(FdoExt), nullptr, FILE_DEVICE_SOUND, 0, FALSE, &fdo);
  if (!NT_SUCCESS(s)) return s;
  auto* x = static_cast<FdoExt*>(fdo->DeviceExtension);
  x->pdo = pdo;
  x->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->StackSize = CCHAR(x->lower->StackSize + 1);
  fdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {
  g.irps.push_back("unload");
  if (!g.leakAtUnload) ExFreePool(g.block);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  g.irps.push_back("entry:" + std::string(path->Buffer + path->Length / 2 - 6, path->Buffer + path->Length / 2));
  if (g.failEntry) return STATUS_INSUFFICIENT_RESOURCES;
  g.block = ExAllocatePoolWithTag(NonPagedPool, 32, kTag);
  driver->MajorFunction[IRP_MJ_PNP] = FdoPnp;
  driver->MajorFunction[IRP_MJ_POWER] = FdoPower;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}

struct PnpRig {
  explicit PnpRig(plat::MachineConfig config = {}) : machine(config), bus(machine), pnp(machine) {
    g = Seen{};
    port = bus.Plug(std::make_unique<sim::GenericUac1Device>());
  }
  Machine machine;
  plat::usb::Bus bus;
  PnpManager pnp;
  int port;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(Pnp, LifecycleFromLoadToUnload) {
  PnpRig rig;
  ASSERT_EQ(rig.pnp.LoadDriver(u"kt540", TestDriverEntry), STATUS_SUCCESS);
  DeviceNode& node = rig.pnp.EnumerateUsb(rig.bus, rig.port, u"kt540");
  ASSERT_EQ(rig.pnp.Start(node), STATUS_SUCCESS);
  EXPECT_EQ(node.state, DeviceState::Started);
  EXPECT_EQ(g.hardwareIds, std::u16string(u"USB\\VID_1209&PID_5401&REV_0100\0USB\\VID_1209&PID_5401\0\0", 54));
  EXPECT_EQ(g.settingsWrite, STATUS_SUCCESS);
  EXPECT_EQ(g.usbCall, STATUS_SUCCESS);  // the stack reaches the bus
  EXPECT_EQ(node.driverKeyName, u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000");
  plat::Registry& reg = rig.machine.registry();
  EXPECT_TRUE(reg.GetValue(node.driverKey + u"\\Settings", u"Starts").has_value());
  auto compat = reg.GetValue(node.enumKey, u"CompatibleIDs");
  ASSERT_TRUE(compat.has_value());
  EXPECT_EQ(compat->type, ULONG(REG_MULTI_SZ));

  EXPECT_EQ(rig.pnp.SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(rig.pnp.SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(node.power, PowerDeviceD0);
  EXPECT_EQ(rig.pnp.Remove(node), STATUS_SUCCESS);
  EXPECT_EQ(node.pdo->AttachedDevice, nullptr);
  EXPECT_TRUE(rig.pnp.UnloadDriver(u"kt540").empty());
  EXPECT_EQ(Joined(g.irps), "entry:\\kt540 add start D3 D0 query-remove remove unload");
  EXPECT_TRUE(rig.pnp.Problems().empty());
  EXPECT_EQ(Problems(rig.machine), "");
}

TEST(Pnp, UnplugRunsSurpriseRemovalThenRemoval) {
  PnpRig rig;
  ASSERT_EQ(rig.pnp.LoadDriver(u"kt540", TestDriverEntry), STATUS_SUCCESS);
  DeviceNode& node = rig.pnp.EnumerateUsb(rig.bus, rig.port, u"kt540");
  ASSERT_EQ(rig.pnp.Start(node), STATUS_SUCCESS);
  rig.machine.RunFor(10 * kTicksPerMs);
  rig.bus.UnplugAt(rig.port, rig.machine.Now() + 5 * kTicksPerMs);
  ASSERT_TRUE(rig.machine.RunUntil([&] { return node.state == DeviceState::Removed; }, 100 * kTicksPerMs));
  rig.machine.RunFor(kTicksPerMs);  // the work item returns
  EXPECT_EQ(Joined(g.irps), "entry:\\kt540 add start surprise remove");
  EXPECT_TRUE(rig.pnp.UnloadDriver(u"kt540").empty());
  EXPECT_EQ(Problems(rig.machine), "");
}

// A file still open on the device's stack (an application's handle) holds
// the removal back: the driver keeps what the file reaches until it closes.
TEST(Pnp, UnplugWithAFileOpenRemovesOnlyWhenItIsClosed) {
  PnpRig rig;
  ASSERT_EQ(rig.pnp.LoadDriver(u"kt540", TestDriverEntry), STATUS_SUCCESS);
  DeviceNode& node = rig.pnp.EnumerateUsb(rig.bus, rig.port, u"kt540");
  ASSERT_EQ(rig.pnp.Start(node), STATUS_SUCCESS);
  PDEVICE_OBJECT fdo = node.pdo->AttachedDevice;
  ASSERT_NE(fdo, nullptr);
  fdo->ReferenceCount = 1;
  rig.bus.UnplugAt(rig.port, rig.machine.Now() + 5 * kTicksPerMs);
  ASSERT_TRUE(rig.machine.RunUntil([&] { return node.state == DeviceState::SurpriseRemoved; }, 100 * kTicksPerMs));
  rig.machine.RunFor(50 * kTicksPerMs);
  EXPECT_EQ(node.state, DeviceState::SurpriseRemoved);
  EXPECT_EQ(Joined(g.irps), "entry:\\kt540 add start surprise");
  fdo->ReferenceCount = 0;
  ASSERT_EQ(rig.pnp.Remove(node), STATUS_SUCCESS);
  EXPECT_EQ(Joined(g.irps), "entry:\\kt540 add start surprise remove");
  EXPECT_TRUE(rig.pnp.UnloadDriver(u"kt540").empty());
  EXPECT_EQ(Problems(rig.machine), "");
}

// The system runs one Plug and Play request on a device at a time: an
// unplug while the driver is still starting is taken up once it has started.
TEST(Pnp, UnplugDuringTheStartWaitsForIt) {
  PnpRig rig;
  ASSERT_EQ(rig.pnp.LoadDriver(u"kt540", TestDriverEntry), STATUS_SUCCESS);
  DeviceNode& node = rig.pnp.EnumerateUsb(rig.bus, rig.port, u"kt540");
  g.startMs = 20;
  rig.bus.UnplugAt(rig.port, rig.machine.Now() + 5 * kTicksPerMs);
  EXPECT_EQ(rig.pnp.Start(node), STATUS_SUCCESS);
  ASSERT_TRUE(rig.machine.RunUntil([&] { return node.state == DeviceState::Removed; }, 100 * kTicksPerMs));
  rig.machine.RunFor(kTicksPerMs);
  EXPECT_EQ(Joined(g.irps), "entry:\\kt540 add start started surprise remove");
  EXPECT_TRUE(rig.pnp.UnloadDriver(u"kt540").empty());
  EXPECT_EQ(Problems(rig.machine), "");
}

TEST(Pnp, NoDriverObjectFailsTheLoad) {
  PnpRig rig;
  rig.machine.faults().FailTag(plat::kDriverTag, 1);
  EXPECT_EQ(rig.pnp.LoadDriver(u"kt540", TestDriverEntry), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(rig.pnp.Driver(u"kt540"), nullptr);
  EXPECT_EQ(Problems(rig.machine), "");
}

TEST(Pnp, UnloadReportsTheDriversLeftoverPool) {
  PnpRig rig;
  ASSERT_EQ(rig.pnp.LoadDriver(u"kt540", TestDriverEntry), STATUS_SUCCESS);
  g.leakAtUnload = true;
  const auto leaks = rig.pnp.UnloadDriver(u"kt540");
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].find("'TDrv'"), std::string::npos) << leaks[0];
  ExFreePool(g.block);
}

TEST(Pnp, FailedDriverEntryLeavesNoDriver) {
  PnpRig rig;
  g.failEntry = true;
  EXPECT_EQ(rig.pnp.LoadDriver(u"kt540", TestDriverEntry), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(rig.pnp.Driver(u"kt540"), nullptr);
  EXPECT_EQ(Problems(rig.machine), "");
}

TEST(Pnp, DevicePropertyBuffers) {
  PnpRig rig;
  DeviceNode& node = rig.pnp.EnumerateUsb(rig.bus, rig.port, u"kt540");
  ULONG need = 0;
  WCHAR small[4];
  EXPECT_EQ(IoGetDeviceProperty(node.pdo, DevicePropertyHardwareID, sizeof small, small, &need),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(need, 54u * 2);
  std::vector<WCHAR> buf(256);
  EXPECT_EQ(IoGetDeviceProperty(node.pdo, DevicePropertyCompatibleIDs, ULONG(buf.size() * 2), buf.data(), &need),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(buf.data()), u"USB\\Class_01&SubClass_01&Prot_00");
  ULONG address = 0;
  EXPECT_EQ(IoGetDeviceProperty(node.pdo, DevicePropertyAddress, sizeof address, &address, &need), STATUS_SUCCESS);
  EXPECT_EQ(address, ULONG(rig.port));
  EXPECT_EQ(IoGetDeviceProperty(node.pdo, DevicePropertyBusTypeGuid, ULONG(buf.size() * 2), buf.data(), &need),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // A device that is no Plug and Play device.
  PDRIVER_OBJECT other = plat::Io().CreateDriverObject(u"\\Driver\\other");
  PDEVICE_OBJECT plain = nullptr;
  ASSERT_EQ(IoCreateDevice(other, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &plain), STATUS_SUCCESS);
  EXPECT_EQ(IoGetDeviceProperty(plain, DevicePropertyHardwareID, sizeof small, small, &need),
            STATUS_INVALID_DEVICE_REQUEST);
  IoDeleteDevice(plain);
  plat::Io().DeleteDriverObject(other);
}

TEST(Pnp, SettingsPersistInTheSavedRegistry) {
  const auto dir = std::filesystem::temp_directory_path() / ("kt540_pnp_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  plat::MachineConfig config;
  config.stateDir = dir;
  std::u16string key;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    PnpRig rig(config);
    ASSERT_EQ(rig.pnp.LoadDriver(u"kt540", TestDriverEntry), STATUS_SUCCESS);
    DeviceNode& node = rig.pnp.EnumerateUsb(rig.bus, rig.port, u"kt540");
    ASSERT_EQ(rig.pnp.Start(node), STATUS_SUCCESS);
    if (run == 1) key = node.driverKey;
    EXPECT_EQ(node.driverKey, key);
    auto v = rig.machine.registry().GetValue(key + u"\\Settings", u"Starts");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->data, (std::vector<UCHAR>{UCHAR(run), 0, 0, 0}));
    EXPECT_EQ(Problems(rig.machine), "");  // removal and unload at shutdown
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace usbtest
