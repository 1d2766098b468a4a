// PortCls's private state: per machine (OS profile, adapters, counters,
// injected failures) and per adapter device (kept behind the first word of
// the device extension).
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "machine.h"
#include "machinemutex.h"
#include "objectindex.h"
#include "portcls.h"
#include "portcls_machine.h"

namespace plat::portcls {

class PortCore;
class KsObject;

struct Subdevice {
  std::u16string name;
  PortCore* port = nullptr;  // counted
};

struct Connection {
  PortCore* from = nullptr;  // not counted: the subdevice registration holds the port
  ULONG fromPin = 0;
  PortCore* to = nullptr;
  ULONG toPin = 0;
};

struct DeviceRecord {
  uint32_t magic = kMagic;
  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT lower = nullptr;  // what IoAttachDeviceToDeviceStack returned
  PCPFNSTARTDEVICE start = nullptr;
  ULONG maxObjects = 0;
  bool startCalled = false;
  NTSTATUS startStatus = STATUS_SUCCESS;
  std::vector<Subdevice> subdevices;
  std::vector<Connection> connections;
  // Every port initialised for this device, registered or not (not counted).
  // Removal drops their miniports, which breaks the miniport's hold on its
  // port also for a port whose registration never happened.
  std::vector<PortCore*> initialisedPorts;
  PADAPTERPOWERMANAGEMENT power = nullptr;  // counted
  std::vector<RegistryAccess> registryAccesses;
  bool gone = false;  // surprise removal or removal: filters and pins answer no more

  static constexpr uint32_t kMagic = 0x50634164;  // "PcAd"
};

struct MachineState {
  explicit MachineState(Machine& m) : machine(m) {}
  Machine& machine;
  MachineMutex mutex{machine.config().mode == SchedMode::Free};
  OsProfile profile;
  std::vector<DeviceRecord*> devices;
  std::atomic<long> livePorts{0};
  std::atomic<long> liveKeys{0};
  std::atomic<long> liveServiceGroups{0};
  std::atomic<long> liveDmaChannels{0};
  // Filter and pin objects behind open file objects, and pin instances per
  // port and pin type (the global instance count).
  std::vector<KsObject*> ksObjects;
  // The same objects by address: every request on a file object asks
  // whether its context is still one of them.
  ObjectIndex ksIndex;
  std::map<std::pair<PortCore*, ULONG>, ULONG> globalPins;
  // The latest PcDispatchIrp calls and how many there were: a scene of an
  // hour sends some forty million requests, more than a log keeps.
  static constexpr size_t kDispatchLogKept = 4096;
  std::vector<std::pair<UCHAR, UCHAR>> dispatchLog;
  uint64_t dispatches = 0;
  void LogDispatch(UCHAR major, UCHAR minor) {
    if (dispatchLog.size() == kDispatchLogKept)
      dispatchLog.erase(dispatchLog.begin(), dispatchLog.begin() + kDispatchLogKept / 2);
    dispatchLog.emplace_back(major, minor);
    ++dispatches;
  }
  struct Failure {
    NTSTATUS status;
    int skip;
  };
  std::multimap<Call, Failure> failures;
  std::optional<AdapterInfo> lastStart;
  std::atomic<RenderCopyPolicy> renderCopyPolicy{RenderCopyPolicy::FillToPosition};
};

// The state of the calling machine, created on first use.
MachineState& State();
MachineState& StateOf(Machine& machine);

// A snapshot of one adapter device (the state mutex held).
AdapterInfo DescribeLocked(const DeviceRecord* device);

// The record PcAddAdapterDevice put in the device's extension, or null.
DeviceRecord* RecordOf(PDEVICE_OBJECT fdo);

// A port's Init bound it to `fdo`, or its destruction ends that.
void NotePortInitialised(PDEVICE_OBJECT fdo, PortCore* port);
void NotePortGone(PDEVICE_OBJECT fdo, PortCore* port);

// True when an injected failure is due for `call`; sets `status`.
bool InjectedFailure(Call call, NTSTATUS* status);
// The wave-cyclic port's NewMasterDmaChannel (dmachannel.cpp).
NTSTATUS NewMasterDmaChannel(MachineState& state, PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown,
                             ULONG maximumLength, BOOLEAN dma32BitAddresses);

// Platform objects are allocated from the ordinary heap and counted, so a
// reference left behind shows at the machine's shutdown.
class PortCore {
 public:
  virtual ~PortCore() = default;
  virtual PPORT Port() = 0;
  virtual void AddRefCore() = 0;
  virtual void ReleaseCore() = 0;
  // Drops the miniport at removal; the miniport may hold the port.
  virtual void ReleaseChildren() = 0;
  virtual PortKind Kind() const = 0;
  virtual PUNKNOWN Miniport() const = 0;
  virtual const PCFILTER_DESCRIPTOR* Descriptor() const = 0;
  virtual bool Initialized() const = 0;
};

// The private interface through which PortCls finds its port behind an
// IUnknown; QueryInterface answers a PortCore* with a reference.
inline constexpr GUID IID_IPortCorePrivate = {0x4AD57BE6, 0xDB16, 0x4660, {0xB8, 0x60, 0x7F, 0x27, 0xD2, 0xC3, 0x15, 0xCC}};

PortCore* PortCoreOf(PUNKNOWN unknown);  // referenced, or null

// The descriptor's arrays are walked with the strides it states; a filter
// whose descriptor lacks an array it counts, or states a stride below the
// record size, cannot be opened.
bool DescriptorUsable(const PCFILTER_DESCRIPTOR* descriptor);

// Kernel-streaming requests on the adapter device: opening filters and
// pins, property requests, stream I/O, cleanup and close.
NTSTATUS KsDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);
// IRP_MJ_DEVICE_CONTROL, which every property and stream request is: the
// request is logged and its file's object found under one lock, then served.
NTSTATUS KsDeviceControl(MachineState& state, PIRP irp);
bool KsOwnsFile(PFILE_OBJECT file);
// Surprise removal or removal: every pin of the device stops and drops its
// stream; handles stay until closed and answer STATUS_DEVICE_NOT_CONNECTED.
void KsDeviceGone(DeviceRecord* device);
void KsTeardown(MachineState& state, std::vector<std::string>& problems);

// The registry key object PcNewRegistryKey hands out.
NTSTATUS NewRegistryKeyObject(HANDLE handle, DeviceRecord* device, std::string path, PREGISTRYKEY* out);

}  // namespace plat::portcls
