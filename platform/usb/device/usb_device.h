// What the bus drives on each of its ports: a USB device as the wire sees
// it. The device hands out its descriptors as bytes, answers control
// transfers on the default pipe, takes and gives isochronous packets in the
// frames they travel in, and hears bus resets and its own unplugging. The bus
// reads every descriptor itself (usb_layout.h); nothing else of the device's
// insides is visible to it.
//
// The bus calls a device from one context at a time, in the order the
// requests happen on the wire. Isochronous packets carry the bus frame number
// (1 ms per frame, counted since the bus began and never wrapping) they
// travelled in: that frame clock is the device's clock, never the host's
// timer. Simulated devices (sim/) implement this interface.
//
// Plain C++: nothing here depends on the kernel stand-in, so a device model
// can be built and tested without a machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plat::usb {

using Bytes = std::vector<uint8_t>;

enum class RequestKind : uint8_t { Standard = 0, Class = 1, Vendor = 2, Reserved = 3 };
enum class Recipient : uint8_t { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };

// The 8-byte setup packet of a control transfer.
struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool In() const { return (bmRequestType & 0x80) != 0; }
  RequestKind Kind() const { return RequestKind((bmRequestType >> 5) & 3); }
  Recipient To() const { return Recipient(bmRequestType & 0x1F); }
  std::array<uint8_t, 8> Encode() const {
    return {bmRequestType, bRequest, uint8_t(wValue), uint8_t(wValue >> 8),
            uint8_t(wIndex), uint8_t(wIndex >> 8), uint8_t(wLength), uint8_t(wLength >> 8)};
  }
  // "C3 81 0000 0009 0001" for logs and test messages.
  std::string ToString() const {
    char s[40];
    std::snprintf(s, sizeof s, "%02X %02X %04X %04X %04X", bmRequestType, bRequest, unsigned(wValue),
                  unsigned(wIndex), unsigned(wLength));
    return s;
  }
};

// The device's answer: an ACK or a STALL. For an IN request `length` is the
// number of bytes it wrote into the data stage (a short answer is normal);
// for OUT the bytes it took.
struct ControlResult {
  bool stall = false;
  size_t length = 0;
  static ControlResult Ack(size_t n = 0) { return {false, n}; }
  static ControlResult Stall() { return {true, 0}; }
};

// Little-endian fields of descriptors and request payloads.
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le24(const uint8_t* p) { return uint32_t(p[0] | (p[1] << 8) | (p[2] << 16)); }

class Device {
 public:
  virtual ~Device() = default;

  // For object names and reports.
  virtual std::string Name() const = 0;

  // --- Descriptors, whole, as the device would send them (the bus cuts
  // them to a request's length and checks them before it reads them).
  virtual Bytes DeviceDescriptor() const = 0;
  virtual Bytes ConfigurationDescriptor() const = 0;  // the one configuration
  // String `index` in `langId`; index 0 is the LANGID list. nullopt: the
  // device stalls the request.
  virtual std::optional<Bytes> StringDescriptor(uint8_t index, uint16_t langId) const = 0;

  // --- A control transfer on the default pipe, standard requests included.
  // `data` is the data stage: wLength bytes the host sent (OUT) or room for
  // the answer (IN).
  virtual ControlResult Control(const SetupPacket& setup, std::span<uint8_t> data) = 0;

  // --- Isochronous data, one packet per frame.
  // A packet the host sent to OUT endpoint `endpoint` in `frame`.
  virtual void IsoOut(uint8_t endpoint, uint64_t frame, std::span<const uint8_t> packet) = 0;
  // Packets the host sent to OUT endpoint `endpoint` in the consecutive
  // frames from `firstFrame` on, laid end to end in `data`: packet i is
  // sizes[i] bytes. The same as IsoOut for each in turn, which is what the
  // default does; a device may take the run at once (a transfer's packets
  // reach it together, so it pays for its sink once rather than per frame).
  virtual void IsoOutRun(uint8_t endpoint, uint64_t firstFrame, std::span<const uint8_t> data,
                         std::span<const uint32_t> sizes) {
    for (const uint32_t size : sizes) {
      IsoOut(endpoint, firstFrame++, data.first(size));
      data = data.subspan(size);
    }
  }
  // The packet IN endpoint `endpoint` sends in `frame`: at most slot.size()
  // bytes written to `slot`; returns how many.
  virtual size_t IsoIn(uint8_t endpoint, uint64_t frame, std::span<uint8_t> slot) = 0;

  // --- Bus events.
  virtual void OnBusReset() = 0;    // port reset: the configuration is kept
  virtual void OnDisconnect() = 0;  // unplugged
};

}  // namespace plat::usb
