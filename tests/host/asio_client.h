// An ASIO client as the device's user-mode ASIO driver is one: it opens the
// wave filter, sends IOCTL_ASIO_COMMAND records through it, and reads and
// writes the rings the driver maps into its process.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ksclient.h"

namespace hostrig {

inline constexpr ULONG kIoctlAsioCommand = 0x222084;
// {mapped bytes, user address} as the driver answers it on this machine.
inline constexpr ULONG kAsioAddressPair = sizeof(uint32_t) + sizeof(void*);

struct AsioAnswer {
  NTSTATUS status = 0;
  ULONG returned = 0;
  std::vector<uint8_t> record;  // the header and payload as they came back
  uint32_t Word(size_t at) const {
    uint32_t w = 0;
    if (at + 4 <= record.size()) std::memcpy(&w, record.data() + at, 4);
    return w;
  }
};

class AsioClient {
 public:
  explicit AsioClient(HANDLE filter) : filter_(filter) {}

  // One record of `payload` bytes with the stated payload length `stated`
  // (the payload's own size unless given), sent in a buffer of that size
  // that takes the answer back in its first `output` bytes (all of it
  // unless given).
  AsioAnswer Send(uint32_t handle, uint32_t command, uint32_t sub, std::vector<uint8_t> payload,
                  int64_t stated = -1, int64_t output = -1) const {
    AsioAnswer a;
    const ULONG n = ULONG(16 + payload.size());
    const ULONG out = output < 0 ? n : ULONG(output);
    a.record.assign(std::max(n, out), 0xEE);
    const uint32_t head[4] = {handle, command, sub,
                              uint32_t(stated < 0 ? int64_t(payload.size()) : stated)};
    std::memcpy(a.record.data(), head, 16);
    if (!payload.empty()) std::memcpy(a.record.data() + 16, payload.data(), payload.size());
    a.status = plat::ks::DeviceIoControl(filter_, kIoctlAsioCommand, a.record.data(), n,
                                         out ? a.record.data() : nullptr, out, &a.returned);
    return a;
  }

  static std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, size_t bytes = 0) {
    std::vector<uint8_t> out(std::max(bytes, words.size() * 4));
    size_t at = 0;
    for (uint32_t w : words) std::memcpy(out.data() + (at++) * 4, &w, 4);
    return out;
  }
  static std::vector<uint8_t> Format(uint32_t rate, uint16_t channels, uint16_t bits) {
    std::vector<uint8_t> f(16);
    const uint16_t tag = 1, align = uint16_t(channels * bits / 8);
    const uint32_t avg = rate * align;
    std::memcpy(&f[0], &tag, 2);
    std::memcpy(&f[2], &channels, 2);
    std::memcpy(&f[4], &rate, 4);
    std::memcpy(&f[8], &avg, 4);
    std::memcpy(&f[12], &align, 2);
    std::memcpy(&f[14], &bits, 2);
    return f;
  }

  // Handle of a new buffer, 0 when refused.
  uint32_t Open(bool capture) const {
    AsioAnswer a = Send(0, 1, 0, Words({capture ? 1u : 0u, 0}, 24));
    return NT_SUCCESS(a.status) ? a.Word(0) : 0;
  }
  NTSTATUS Close(uint32_t h) const { return Send(h, 2, 0, {}).status; }
  NTSTATUS SetFormat(uint32_t h, uint32_t rate, uint16_t channels, uint16_t bits) const {
    return Send(h, 3, 2, Format(rate, channels, bits)).status;
  }
  NTSTATUS SetState(uint32_t h, uint32_t state) const { return Send(h, 5, 2, Words({state})).status; }

  struct Mapping {
    NTSTATUS status = 0;
    uint32_t bytes = 0;     // ring + its 8-byte header
    uint8_t* block = nullptr;
    uint32_t RingBytes() const { return block ? Header(0) : 0; }
    uint32_t Position() const { return Header(4); }
    uint8_t* Ring() const { return block + 8; }
    uint32_t Header(size_t at) const {
      uint32_t w;
      std::memcpy(&w, block + at, 4);
      return w;
    }
  };
  Mapping GetBuffer(uint32_t h) const {
    AsioAnswer a = Send(h, 4, 1, std::vector<uint8_t>(kAsioAddressPair));
    Mapping m;
    m.status = a.status;
    if (!NT_SUCCESS(a.status)) return m;
    m.bytes = a.Word(16);
    std::memcpy(&m.block, a.record.data() + 20, sizeof(void*));
    return m;
  }

  // A buffer given 16-bit stereo at `rate`, mapped and running; a null
  // block where any step is refused.
  Mapping StartMapped(uint32_t h, uint32_t rate) const {
    if (!NT_SUCCESS(SetFormat(h, rate, 2, 16))) return {};
    Mapping m = GetBuffer(h);
    if (!m.block || !NT_SUCCESS(SetState(h, 2))) return {};
    return m;
  }

 private:
  HANDLE filter_;
};

}  // namespace hostrig
