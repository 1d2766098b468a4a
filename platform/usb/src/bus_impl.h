// The bus driver's insides, shared by its parts: the records of ports,
// pipes and URBs, and the bus object whose members are defined by concern:
//   usbbus.cpp            the bus object, its ports and the public API
//   frame_clock.cpp       the 1 ms frame clock (frame_clock.h)
//   iso_pipe.cpp          isochronous URBs: scheduling, packets, completion
//   control_pipe.cpp      control URBs against the device's default pipe
//   bus_configuration.cpp select configuration / interface and the pipes they make
//   pdo_dispatch.cpp      the physical device objects' dispatch routines
//   urb_log.cpp           the URB log in the USBPcap format
//
// Locking: every entry point raises to DISPATCH_LEVEL and takes the bus
// mutex, so no other context of a deterministic machine runs inside it; IRPs
// are completed only after the mutex is released (their completion routines
// may submit again), still at DISPATCH_LEVEL.
#pragma once

#include "usbbus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "io.h"
#include "machinemutex.h"
#include "frame_clock.h"
#include "scheduler.h"
#include "usb_layout.h"
#include "usbioctl.h"
#include "usbpcap.h"

namespace plat::usb {


constexpr int64_t kEpochDelta100ns = 116444736000000000LL;  // 1601 -> 1970

inline NTSTATUS NtStatusFor(USBD_STATUS s) {
  switch (uint32_t(s)) {
    case uint32_t(USBD_STATUS_SUCCESS): return STATUS_SUCCESS;
    case uint32_t(USBD_STATUS_DEVICE_GONE): return STATUS_DEVICE_NOT_CONNECTED;
    case uint32_t(USBD_STATUS_CANCELED): return STATUS_CANCELLED;
    case uint32_t(USBD_STATUS_INVALID_PARAMETER):
    case uint32_t(USBD_STATUS_INVALID_PIPE_HANDLE):
    case uint32_t(USBD_STATUS_BAD_START_FRAME):
      return STATUS_INVALID_PARAMETER;
    case uint32_t(USBD_STATUS_INVALID_URB_FUNCTION): return STATUS_NOT_SUPPORTED;
    case uint32_t(USBD_STATUS_NO_MEMORY):
    case uint32_t(USBD_STATUS_INSUFFICIENT_RESOURCES): return STATUS_INSUFFICIENT_RESOURCES;
    case uint32_t(USBD_STATUS_BUFFER_TOO_SMALL): return STATUS_BUFFER_TOO_SMALL;
    default: return STATUS_UNSUCCESSFUL;
  }
}

inline std::u16string Ascii16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Matchable {
  ControlMatch match;
  uint64_t remaining;
};

inline bool Matches(const ControlMatch& m, const SetupPacket& s) {
  return (!m.bmRequestType || *m.bmRequestType == s.bmRequestType) && (!m.bRequest || *m.bRequest == s.bRequest) &&
         (!m.wValue || *m.wValue == s.wValue) && (!m.wIndex || *m.wIndex == s.wIndex);
}

// --- Records -------------------------------------------------------------------------------

struct EndpointFaults {
  bool stallNext = false;
  USBD_STATUS packetStatus = USBD_STATUS_SUCCESS;
  uint64_t packetEvery = 0, packetRemaining = 0, packetCounter = 0;
  uint32_t shortMax = 0;
  uint64_t shortRemaining = 0;
};

struct IsoUrb;

struct Pipe {
  PVOID handle = nullptr;
  uint8_t endpoint = 0;
  uint8_t attributes = 0;
  uint16_t maxPacket = 0;
  uint8_t interval = 0;
  uint8_t interfaceNumber = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeControl;
  bool halted = false;
  bool hasNext = false;
  uint64_t nextFrame = 0;
  std::deque<IsoUrb*> queue;  // frame order = submission order
  PipeCounters* counters = nullptr;  // the port's record of the endpoint, once looked up
};

struct IsoUrb {
  Bus::Impl* bus = nullptr;
  uint64_t id = 0;  // 0 while the record is spare
  int portNumber = 0;
  PIRP irp = nullptr;
  _URB_ISOCH_TRANSFER* urb = nullptr;
  Pipe* pipe = nullptr;
  PUCHAR buffer = nullptr;
  ULONG bufferLength = 0;
  uint64_t start = 0;
  uint32_t packets = 0;
  uint32_t done = 0;  // packets transferred so far
  ULONG errors = 0;
  ULONG bytes = 0;
  bool in = false;
  bool stalled = false;
  bool cancelling = false;  // its cancel routine runs: it completes the IRP
  EventId event = 0;
  uint64_t end() const { return start + packets; }
};

struct ControlReq {
  uint64_t id = 0;
  PIRP irp = nullptr;
  PURB urb = nullptr;
  bool cancelling = false;
  EventId event = 0;
};

struct Port;

// The device extension of every physical device object of the bus.
struct PdoExtension {
  Bus::Impl* bus;
  Port* port;
};

struct Port {
  int number = 0;
  std::unique_ptr<usb::Device> model;
  ConfigurationLayout layout;  // the bus's reading of the device's configuration
  PDEVICE_OBJECT pdo = nullptr;
  bool connected = true;
  bool enabled = true;
  bool removed = false;  // IRP_MN_REMOVE_DEVICE reached the PDO
  uint8_t configuration = 0;
  PVOID configHandle = nullptr;
  std::map<uint8_t, PVOID> interfaceHandles;
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::map<PVOID, Pipe*> pipeByHandle;
  std::deque<ControlReq*> controls;
  int64_t controlFreeAt = 0;
  std::vector<Matchable> stalls;
  std::map<ULONG, std::pair<NTSTATUS, uint64_t>> portIoctlFaults;  // code -> status, calls left
  std::map<uint8_t, EndpointFaults> faults;
  std::map<uint8_t, PipeCounters> counters;
  std::vector<ControlRecord> log;
};

struct Completion {
  PIRP irp;
  NTSTATUS status;
};

struct Bus::Impl {
  Machine& machine;
  BusConfig config;
  mutable MachineMutex mu{machine.config().mode == SchedMode::Free};
  std::vector<std::unique_ptr<Port>> ports;
  PDRIVER_OBJECT driver = nullptr;
  // The records of isochronous URBs: a URB in flight is on its pipe's
  // queue; a finished record waits among the spares for the next URB. A
  // record is never freed before the bus, so a completion event that fires
  // late (free mode) still finds it, and its id tells whether it is the
  // event's URB.
  std::vector<std::unique_ptr<IsoUrb>> isoRecords;
  std::vector<IsoUrb*> spareUrbs;
  size_t isoPending = 0;
  std::unordered_map<uint64_t, std::unique_ptr<ControlReq>> ctlById;
  std::unordered_map<PIRP, ControlReq*> ctlByIrp;
  std::vector<Completion> done;  // to complete after the lock is released
  std::vector<IsoUrb*> readyScratch;  // OnIsoDue's list, kept for its capacity
  std::function<void(int)> unplugHandler;
  uint64_t nextId = 0;
  uintptr_t nextHandle = 0;
  FrameClock clock;
  UsbPcapWriter pcap;
  std::string pcapError;
  bool tornDown = false;

  explicit Impl(Machine& m, BusConfig c) : machine(m), config(std::move(c)) {}

  // --- Locking ------------------------------------------------------------------------
  class Guard {
   public:
    explicit Guard(Impl& b) : b_(b) {
      KeRaiseIrql(DISPATCH_LEVEL, &old_);
      lock_ = std::unique_lock<MachineMutex>(b.mu);
    }
    ~Guard() {
      if (lock_.owns_lock()) lock_.unlock();
      b_.Flush();
      KeLowerIrql(old_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Impl& b_;
    KIRQL old_;
    std::unique_lock<MachineMutex> lock_;
  };

  // --- Clock (frame_clock.h) -------------------------------------------------------------
  uint64_t Frame() const { return clock.FrameAt(machine.Now()); }
  int64_t FrameStart(uint64_t f) const { return clock.FrameStart(f); }

  // --- Ports, handles, completions (usbbus.cpp) -------------------------------------------
  void Flush();
  Port* PortByNumber(int n) const;
  Port& RequirePort(int n, const char* call) const;
  PVOID NewHandle(char kind);
  NTSTATUS FailNow(Port& port, PIRP irp, PURB urb, USBD_STATUS status, uint8_t endpoint);
  USBD_STATUS Reachable(const Port& port) const;
  Pipe* FindPipe(Port& port, PVOID handle);
  static PUCHAR BufferOf(PVOID buffer, PMDL mdl);
  void UnplugLocked(Port& port);
  void Teardown(std::vector<std::string>& problems);
  void DeletePdos();

  // --- URB log (urb_log.cpp) ------------------------------------------------------------
  PcapIrp PcapRecord(const Port& port, uint64_t id, uint16_t function, uint8_t endpoint, bool completion,
                     USBD_STATUS status) const;
  void LogIsoCompletion(Port& port, IsoUrb& u, USBD_STATUS status);
  // Logs a control transfer's submission (setup, OUT data) to the pcap file.
  void LogControlSubmit(Port& port, uint64_t id, uint16_t function, const SetupPacket& s, PUCHAR buffer,
                        size_t length);
  void LogControlComplete(Port& port, uint64_t id, uint16_t function, const SetupPacket& s, PUCHAR buffer,
                          size_t length, USBD_STATUS status);
  void LogControlLike(Port& port, uint64_t id, PURB urb, bool completion, USBD_STATUS status);

  void Complete(PIRP irp, NTSTATUS status) { done.push_back({irp, status}); }
  // The endpoint's counters (map nodes stay put: the pipe keeps a pointer).
  static PipeCounters& CountersOf(Port& port, Pipe& pipe) {
    if (!pipe.counters) pipe.counters = &port.counters[pipe.endpoint];
    return *pipe.counters;
  }

  // --- Isochronous pipes (iso_pipe.cpp) --------------------------------------------------
  void ProcessPacket(Port& port, IsoUrb& u, uint32_t i, EndpointFaults& f, PipeCounters& c);
  // The due OUT packets of `u` up to `stop`, where no fault can touch them.
  void SendRun(Port& port, IsoUrb& u, uint32_t stop, PipeCounters& c);
  // Transfers the packets of every queued URB whose frames are before `upto`.
  void Advance(Port& port, uint64_t upto);
  // Removes a URB from its pipe and queues its completion. With
  // `viaCancel` false the cancel routine is taken back first; when it is
  // already running, the URB is left to it.
  void FinishIso(Port& port, IsoUrb* u, USBD_STATUS status, bool viaCancel);
  // Fails every URB of the pipe (already transferred packets keep their results).
  void FailPipe(Port& port, Pipe& pipe, USBD_STATUS status);
  void OnIsoDue(IsoUrb* u, uint64_t id);
  // The URB in flight that `irp` carries (the latest, should there be two), or null.
  IsoUrb* IsoUrbOf(PIRP irp) const;
  void ScheduleIso(IsoUrb& u);
  NTSTATUS SubmitIso(Port& port, PIRP irp, PURB urb);

  // --- Control pipe (control_pipe.cpp) --------------------------------------------------
  struct Transfer {
    bool stall = false;
    size_t length = 0;
  };
  Transfer DeviceControl(Port& port, const SetupPacket& s, PUCHAR buffer, size_t length);
  // The setup packet of a URB that is a plain control transfer, or false.
  static bool SetupOf(PURB urb, SetupPacket& s, PUCHAR& buffer, ULONG*& length);
  static size_t HeaderSizeFor(USHORT fn);
  // Runs a control-class URB against the device and fills in its results.
  USBD_STATUS RunControl(Port& port, PURB urb);
  static bool IsControlUrb(USHORT fn);
  void FinishControl(Port& port, ControlReq* c, USBD_STATUS status, bool viaCancel);
  void OnControlDue(int portNumber, uint64_t id);
  NTSTATUS SubmitControl(Port& port, PIRP irp, PURB urb);

  // --- Configuration (bus_configuration.cpp) ---------------------------------------------
  // Fills one interface record from the device's descriptors and makes its
  // pipes; the previous pipes of that interface become invalid.
  USBD_STATUS BindInterface(Port& port, USBD_INTERFACE_INFORMATION& info, size_t room);
  // Fails the URBs of the interface's pipes (-1: of every interface) and
  // forgets the pipes.
  void DropPipes(Port& port, int interfaceNumber);
  USBD_STATUS SelectConfiguration(Port& port, PURB urb);
  USBD_STATUS SelectInterface(Port& port, PURB urb);

  // --- Dispatch entry points of the bus driver (pdo_dispatch.cpp) -------------------------
  static Port* PortFor(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->port; }
  static Impl* BusFor(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->bus; }
  NTSTATUS SubmitUrb(Port& port, PIRP irp, PURB urb);
  NTSTATUS ResetPort(Port& port, PIRP irp);
  NTSTATUS InternalDeviceControl(Port& port, PIRP irp);
  static NTSTATUS DispatchInternal(PDEVICE_OBJECT pdo, PIRP irp);
  static VOID CancelRoutine(PDEVICE_OBJECT pdo, PIRP irp);
  static NTSTATUS CompleteWith(PIRP irp, NTSTATUS status);
  static NTSTATUS DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp);
  static NTSTATUS DispatchPower(PDEVICE_OBJECT pdo, PIRP irp);
  static NTSTATUS DispatchOther(PDEVICE_OBJECT, PIRP irp);


};

}  // namespace plat::usb
