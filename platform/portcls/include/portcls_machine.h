// What the machine's PortCls knows, for tests and the host: the OS profile
// the machine runs (WDM version, port events, PortCls version, update
// markers), the adapter devices with their subdevices, physical connections,
// power management and start status, the Settings values read through
// IRegistryKey, and injected failures of PortCls calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portcls.h"

namespace plat {
class Machine;
}

namespace plat::portcls {

// --- OS profile ----------------------------------------------------------------------
// The systems the driver tells apart. A profile decides what
// IoIsWdmVersionAvailable answers, whether ports answer IPortEvents and
// IPortClsVersion (and with which version), and which registry keys mark
// installed system updates.
struct OsProfile {
  std::string name;
  int osCode = 0;  // the code the driver derives from the profile (1..6)
  UCHAR wdmMajor = 1;
  UCHAR wdmMinor = 0x20;
  bool portEvents = true;
  bool portClsVersionInterface = true;
  ULONG portClsVersion = 0;
  int updateLevel = 0;                   // the level the driver derives (0..3)
  std::vector<std::string> updateKeys;   // absolute registry keys created by SetOsProfile
};

// "vista" (code 1), "xp" (2), "2000" (3), "me" (4), "98se" (5), "98" (6);
// "me+1", "98se+1", "98se+2", "98se+3" add the system-update levels.
// Case-insensitive; nullopt for an unknown name.
std::optional<OsProfile> FindOsProfile(std::string_view name);
std::vector<std::string> OsProfileNames();
// The machine runs "xp" until told otherwise. Creates the profile's update
// keys in the machine's registry; call it before the driver starts.
void SetOsProfile(Machine& machine, const OsProfile& profile);
OsProfile GetOsProfile(Machine& machine);

// --- What was registered -----------------------------------------------------------------
enum class PortKind { Topology, WaveCyclic };

struct SubdeviceInfo {
  PDEVICE_OBJECT device = nullptr;
  std::string name;  // UTF-8 of the registered wide name
  PortKind kind = PortKind::Topology;
  PPORT port = nullptr;                           // not referenced
  PUNKNOWN miniport = nullptr;                    // the port's miniport interface, not referenced
  const PCFILTER_DESCRIPTOR* descriptor = nullptr;  // kept from the miniport's GetDescription
};

struct PhysicalConnectionInfo {
  PDEVICE_OBJECT device = nullptr;
  std::string fromName;
  ULONG fromPin = 0;
  std::string toName;
  ULONG toPin = 0;
};

// One read or write of a value through an IRegistryKey of an adapter.
struct RegistryAccess {
  PDEVICE_OBJECT device = nullptr;
  std::string keyPath;  // the key's path below the device's driver key, "" for the key itself
  std::string valueName;
  bool write = false;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG type = 0;
  std::vector<uint8_t> data;  // the value's data when the access succeeded
};

struct AdapterInfo {
  PDEVICE_OBJECT device = nullptr;          // the functional device object
  PDEVICE_OBJECT physicalDevice = nullptr;
  bool startCalled = false;
  NTSTATUS startStatus = STATUS_SUCCESS;    // what the start routine returned
  bool powerManagement = false;             // PcRegisterAdapterPowerManagement succeeded
  std::vector<SubdeviceInfo> subdevices;
  std::vector<PhysicalConnectionInfo> connections;
  std::vector<RegistryAccess> registryAccesses;  // in order, since the device was added
};

std::vector<AdapterInfo> Adapters(Machine& machine);
std::optional<SubdeviceInfo> FindSubdevice(Machine& machine, std::string_view name);
PADAPTERPOWERMANAGEMENT AdapterPowerManagement(PDEVICE_OBJECT device);  // not referenced; null if none

// Ports and registry keys alive on the machine (a leak check of COM references).
size_t LivePorts(Machine& machine);
size_t LiveRegistryKeys(Machine& machine);

// --- Kernel-streaming objects ----------------------------------------------------------------
// What a wave-cyclic pin moved between the application and the stream's
// cyclic buffer.
struct PinStatistics {
  uint64_t services = 0;        // service passes that found the pin running
  uint64_t bytesCopied = 0;     // application bytes copied (CopyTo or CopyFrom)
  uint64_t silenceBytes = 0;    // render bytes silenced because no application data was queued
  uint64_t droppedBytes = 0;    // capture bytes no read request was waiting for
  uint64_t positionFaults = 0;  // positions at or beyond the buffer size
};

struct PinInfo {
  std::string filter;
  ULONG pinId = 0;
  KSSTATE state = KSSTATE_STOP;
  bool gone = false;  // the device was removed under the open handle
  PinStatistics statistics;
};
std::vector<PinInfo> OpenPins(Machine& machine);

// How a render pin fills its stream's cyclic buffer, as applications'
// ports differ: at each service the bytes from its last write up to the
// play position (FillToPosition, the default), or that and, as the pin
// goes to run, the whole buffer once before the stream runs.
enum class RenderCopyPolicy { FillToPosition, PrefillBeforeRun };
void SetRenderCopyPolicy(Machine& machine, RenderCopyPolicy policy);
RenderCopyPolicy GetRenderCopyPolicy(Machine& machine);
// Filters and pins behind open file objects.
size_t LiveKsObjects(Machine& machine);
size_t LiveServiceGroups(Machine& machine);
// Master DMA channels that a port made and somebody still references.
size_t LiveDmaChannels(Machine& machine);

// The latest PcDispatchIrp calls, in order (at least the last 2,048):
// (major function, minor function); and how many there were in all.
std::vector<std::pair<UCHAR, UCHAR>> DispatchLog(Machine& machine);
uint64_t DispatchCount(Machine& machine);

// --- What a start did ------------------------------------------------------------------
// The adapter's state as its start routine returned, kept after the device
// is gone (a failed start is followed by removal).
struct StartReport {
  bool started = false;                // a start routine ran
  NTSTATUS status = STATUS_SUCCESS;    // what it returned
  std::string failedStep;              // the driver's own words, e.g. "step 9 (adapter Init)", when it failed
  std::vector<std::string> filters;    // registered subdevices by name, in order
  std::vector<PhysicalConnectionInfo> connections;
  std::vector<RegistryAccess> settingsRead;  // successful reads below "Settings"
};
// The latest start on the machine (started == false when none ran).
StartReport LastStart(Machine& machine);
// Lines for people: "filter AA_Topology", "connection AA_Wave:0 -> AA_Topology:0",
// "setting IniVersion = 01 00 00 00", or "start failed at step 9 (adapter Init): status 0xC0000182".
std::vector<std::string> FormatStartReport(const StartReport& report);

// --- Injected failures ----------------------------------------------------------------------
enum class Call {
  NewPort,
  PortInit,
  RegisterSubdevice,
  RegisterPhysicalConnection,
  RegisterAdapterPowerManagement,
  NewRegistryKey,
  GetDeviceProperty,
  NewMasterDmaChannel,
};
// The call after `skip` successful ones fails with `status`, once.
void FailCall(Machine& machine, Call call, NTSTATUS status, int skip = 0);
void ClearFailures(Machine& machine);

}  // namespace plat::portcls
