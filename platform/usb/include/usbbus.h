// The simulated USB bus: one root hub whose ports take devices (the
// interface of usb_device.h, which the simulated devices implement). Each
// plugged device gets a physical device object whose
// driver answers the internal USB I/O controls a client driver sends down its
// stack: URB submission, port status and port reset.
//
// Time: the bus runs a 1 ms frame clock derived from the machine's virtual
// clock (optionally skewed by some ppm). Isochronous URBs of a pipe occupy
// consecutive frames and complete in order at the end of their last frame,
// at DISPATCH_LEVEL. A URB whose explicit start frame has begun is taken
// (within USBD_ISO_START_FRAME_RANGE): its packets of frames already over
// fail with USBD_STATUS_ISO_NA_LATE_USBPORT, the one of the frame in
// progress with USBD_STATUS_ISO_NOT_ACCESSED_LATE. Control transfers complete
// after a configurable latency
// (0: before IofCallDriver returns).
//
// Faults that tests and the host can set: stalled requests and pipes,
// per-packet errors, short IN packets, unplug, a disabled port, clock skew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine.h"
#include "ke.h"
#include "usb.h"
#include "usb_device.h"

namespace plat::usb {

struct BusConfig {
  int64_t controlLatency = 0;      // 100 ns units; 0: synchronous completion
  int32_t skewPpm = 0;             // frame clock against the host timer: +100 runs 100 ppm fast
  uint32_t asapLatencyFrames = 2;  // an idle pipe starts an ASAP URB this many frames ahead
  uint64_t initialFrame = 0;       // frame number at boot (the URB sees its low 32 bits, which wrap)
  std::filesystem::path usbLog;    // USBPcap file of every URB; empty: none
  int usbLogFd = -1;               // usbLog opened already (the bus owns it from now on); -1: opened here
};

// A control request for fault injection; unset fields match any value.
struct ControlMatch {
  std::optional<uint8_t> bmRequestType;
  std::optional<uint8_t> bRequest;
  std::optional<uint16_t> wValue;
  std::optional<uint16_t> wIndex;
};

// One control transfer as it reached the device (for assertions).
struct ControlRecord {
  int64_t time = 0;
  SetupPacket setup;
  bool stalled = false;
  Bytes data;  // OUT: what the host sent; IN: what the device answered
};

struct PipeCounters {
  uint64_t submitted = 0;
  uint64_t completed = 0;  // with success
  uint64_t failed = 0;
  uint64_t cancelled = 0;
  uint64_t packets = 0;
  uint64_t packetErrors = 0;
  uint64_t latePackets = 0;  // of URBs whose start frame had begun (also in packetErrors)
  uint64_t bytes = 0;
  uint64_t gapFrames = 0;  // frames left empty between consecutive URBs
  uint64_t lastStartFrame = 0;
};

class Bus {
 public:
  static constexpr uint64_t kForever = ~0ull;

  explicit Bus(Machine& machine, BusConfig config = {});
  ~Bus();  // deletes the physical device objects; the stacks above must be gone
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The bus of the current machine, if one was built.
  static Bus* Of(Machine& machine);

  // --- Devices (PASSIVE_LEVEL).
  // Connects a device to a new port and returns the port number (1, 2, ...).
  int Plug(std::unique_ptr<usb::Device> device);
  PDEVICE_OBJECT Pdo(int port) const;
  int PortOf(PDEVICE_OBJECT pdo) const;  // 0 when it is none of the bus's
  // The device, for inspection; the bus calls it only from inside its lock,
  // so in free scheduling mode use WithDevice.
  usb::Device& Device(int port);
  void WithDevice(int port, const std::function<void(usb::Device&)>& fn);
  // Plug and Play identifiers built from the device's descriptors.
  std::vector<std::u16string> HardwareIds(int port) const;
  std::vector<std::u16string> CompatibleIds(int port) const;
  std::u16string InstanceId(int port) const;
  std::u16string Description(int port) const;  // the product string, or a fallback

  // --- Connection.
  // Unplugs now: pending and new URBs fail with STATUS_DEVICE_NOT_CONNECTED
  // and USBD_STATUS_DEVICE_GONE; the port status reads 0.
  void Unplug(int port);
  void UnplugAt(int port, int64_t time);  // at that virtual time
  // A disabled port fails transfers with USBD_STATUS_DEV_NOT_RESPONDING
  // until IOCTL_INTERNAL_USB_RESET_PORT (or this call) enables it again.
  void SetPortEnabled(int port, bool enabled);
  bool Connected(int port) const;
  bool Enabled(int port) const;
  // Runs after an unplug, outside the bus lock: the Plug and Play side's hook.
  void SetUnplugHandler(std::function<void(int port)> handler);

  // --- Faults.
  void StallControl(int port, ControlMatch match, uint64_t count = kForever);
  // The next isochronous packet on the endpoint stalls: its URB fails with
  // USBD_STATUS_STALL_PID and the pipe stays halted until it is reset.
  void StallPipe(int port, uint8_t endpoint);
  // Every `everyNth` packet on the endpoint fails with `status` (Length 0),
  // `count` times.
  void FailPackets(int port, uint8_t endpoint, USBD_STATUS status, uint64_t everyNth = 1, uint64_t count = kForever);
  // IN packets on the endpoint carry at most `maxBytes`, `count` times.
  void ShortIn(int port, uint8_t endpoint, uint32_t maxBytes, uint64_t count = kForever);
  // The port requests (IOCTL_INTERNAL_USB_GET_PORT_STATUS, ..._RESET_PORT)
  // of `code` fail with `status`, `count` times.
  void FailPortIoctl(int port, ULONG code, NTSTATUS status, uint64_t count = kForever);
  void ClearFaults(int port);
  void SetSkewPpm(int32_t ppm);
  void SetControlLatency(int64_t ticks);

  // --- Clock.
  uint64_t CurrentFrame() const;
  int64_t FrameStartTime(uint64_t frame) const;  // virtual time at which the frame begins

  // Hands the devices every isochronous packet of the frames that have ended
  // (the bus does that lazily, at URB completion or before a control request).
  void SyncDevices();

  // --- Observation.
  std::vector<ControlRecord> ControlLog(int port) const;
  PipeCounters Counters(int port, uint8_t endpoint) const;
  size_t PendingUrbs(int port) const;
  // Closes the URB log (also done at machine shutdown); false with `error`
  // when writing it failed.
  bool CloseLog(std::string* error);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace plat::usb
