// What a simulated USB device sees of a control transfer: the 8-byte setup
// packet, a data stage buffer and an ACK or a STALL as the answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

enum class RequestKind : uint8_t { Standard = 0, Class = 1, Vendor = 2, Reserved = 3 };
enum class Recipient : uint8_t { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };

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
  std::string ToString() const;  // "C3 81 0000 0009 0001" for logs and test messages
};

// The device's answer. For an IN request `length` is the number of bytes it
// wrote into the data stage (a short answer is normal); for OUT the bytes it took.
struct ControlResult {
  bool stall = false;
  size_t length = 0;
  static ControlResult Ack(size_t n = 0) { return {false, n}; }
  static ControlResult Stall() { return {true, 0}; }
};

// Little-endian helpers for descriptor and request payloads.
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le24(const uint8_t* p) { return uint32_t(p[0] | (p[1] << 8) | (p[2] << 16)); }

}  // namespace sim
