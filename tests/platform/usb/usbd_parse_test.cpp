// Descriptor parsing over device-supplied bytes: every case lives in a heap
// block of exactly its size, so AddressSanitizer reports any read past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "usbdlib.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Config(uint16_t total, uint8_t numInterfaces) {
  return {9, 2, uint8_t(total), uint8_t(total >> 8), numInterfaces, 1, 0, 0x80, 50};
}
Bytes Interface(uint8_t number, uint8_t alt, uint8_t cls, uint8_t sub, uint8_t endpoints = 0) {
  return {9, 4, number, alt, endpoints, cls, sub, 0, 0};
}
Bytes Endpoint(uint8_t address) { return {9, 5, address, 0x05, 0xC0, 0x00, 1, 0, 0}; }
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Fixes wTotalLength to the byte count (or to `total` when given).
Bytes WithTotal(Bytes b, int total = -1) {
  uint16_t t = total < 0 ? uint16_t(b.size()) : uint16_t(total);
  b[2] = uint8_t(t);
  b[3] = uint8_t(t >> 8);
  return b;
}

// An exactly-sized copy so that any overrun is a heap-buffer-overflow.
struct Block {
  explicit Block(const Bytes& b) : size(b.size()), data(new uint8_t[b.size()]) {
    std::copy(b.begin(), b.end(), data.get());
  }
  PUSB_CONFIGURATION_DESCRIPTOR config() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(data.get()); }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

struct ParseCase {
  const char* name;
  Bytes bytes;
  LONG number, alt, cls, sub;
  long expectOffset;  // -1: not found
};

TEST(UsbdParse, ConfigurationDescriptorTable) {
  const Bytes good = WithTotal(Join({Config(0, 2), Interface(0, 0, 1, 1), Interface(1, 0, 1, 2),
                                     Interface(1, 1, 1, 2, 1), Endpoint(0x01)}));
  Bytes zeroLen = good;
  zeroLen[18] = 0;  // interface 1 alt 0 claims length 0
  Bytes overrun = good;
  overrun[27] = 200;  // interface 1 alt 1 runs past the end
  Bytes oneByte = good;
  oneByte[18] = 1;
  Bytes shortIface = good;
  shortIface[9] = 2;  // a 2-byte "interface": skipped, not read as 9 bytes
  Bytes shortIfaceThen = WithTotal(Join({Config(0, 1), Bytes{3, 4, 7}, Interface(0, 0, 1, 1)}));
  Bytes truncatedTail = good;
  truncatedTail.resize(good.size() - 3);
  truncatedTail = WithTotal(truncatedTail);  // the endpoint descriptor is cut
  Bytes straddle = WithTotal(Join({Config(0, 1), Interface(0, 0, 1, 1)}));
  straddle.resize(14);
  straddle = WithTotal(straddle);  // the interface descriptor is cut in half

  const ParseCase cases[] = {
      {"finds control interface", good, 0, 0, 1, 1, 9},
      {"finds streaming alt 1", good, 1, 1, -1, -1, 27},
      {"any interface any alt", good, -1, -1, -1, -1, 9},
      {"class filter", good, -1, -1, -1, 2, 18},
      {"missing interface", good, 3, 0, -1, -1, -1},
      {"wTotalLength 0", WithTotal(good, 0), 0, 0, -1, -1, -1},
      {"wTotalLength 4 in a 4-byte block", Bytes{9, 2, 4, 0}, 0, 0, -1, -1, -1},
      {"wTotalLength 8", WithTotal(Join({Config(0, 1)}), 8), -1, -1, -1, -1, -1},
      {"wTotalLength 9: no interfaces", WithTotal(Config(0, 1)), -1, -1, -1, -1, -1},
      {"wTotalLength stops before interface", WithTotal(good, 17), 0, 0, -1, -1, -1},
      {"bLength 0 stops the walk", zeroLen, 1, 1, -1, -1, -1},
      {"bLength 0 after a match", zeroLen, 0, 0, -1, -1, 9},
      {"bLength 1 stops the walk", oneByte, 1, -1, -1, -1, -1},
      {"bLength past the end", overrun, 1, 1, -1, -1, -1},
      {"short interface skipped", shortIface, 0, 0, -1, -1, -1},
      {"short interface then a real one", shortIfaceThen, 0, 0, -1, -1, 12},
      {"cut endpoint after the match", truncatedTail, 1, 1, -1, -1, 27},
      {"interface cut in half", straddle, 0, 0, -1, -1, -1},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Block b(c.bytes);
    PUSB_INTERFACE_DESCRIPTOR found =
        USBD_ParseConfigurationDescriptorEx(b.config(), b.data.get(), c.number, c.alt, c.cls, c.sub, -1);
    long offset = found ? long(reinterpret_cast<uint8_t*>(found) - b.data.get()) : -1;
    EXPECT_EQ(offset, c.expectOffset);
  }
}

TEST(UsbdParse, EveryTruncationAndEveryLengthByteStaysInside) {
  // Exhaustive sweep: each prefix of a good descriptor, and each value of each
  // bLength byte, parsed with wTotalLength equal to the block size.
  const Bytes good = WithTotal(Join({Config(0, 2), Interface(0, 0, 1, 1), Interface(1, 0, 1, 2),
                                     Interface(1, 1, 1, 2, 1), Endpoint(0x01), Bytes{7, 0x25, 1, 1, 1, 1, 0}}));
  for (size_t n = 4; n <= good.size(); ++n) {
    Bytes cut(good.begin(), good.begin() + long(n));
    Block b(WithTotal(cut));
    for (LONG alt = -1; alt <= 1; ++alt)
      (void)USBD_ParseConfigurationDescriptorEx(b.config(), b.data.get(), -1, alt, -1, -1, -1);
  }
  for (size_t at : {size_t(0), size_t(9), size_t(18), size_t(27), size_t(36), size_t(45)}) {
    for (int len = 0; len < 256; ++len) {
      Bytes bad = good;
      bad[at] = uint8_t(len);
      Block b(bad);
      PUSB_INTERFACE_DESCRIPTOR i =
          USBD_ParseConfigurationDescriptorEx(b.config(), b.data.get(), 1, 1, -1, -1, -1);
      if (i) {
        auto* p = reinterpret_cast<uint8_t*>(i);
        EXPECT_LE(p + i->bLength, b.data.get() + b.size);
        EXPECT_GE(i->bLength, sizeof(USB_INTERFACE_DESCRIPTOR));
      }
    }
  }
}

TEST(UsbdParse, ParseDescriptorsBoundsAndTypes) {
  const Bytes good = WithTotal(Join({Config(0, 1), Interface(0, 1, 1, 2, 1), Endpoint(0x82)}));
  Block b(good);
  uint8_t* base = b.data.get();
  auto* ep = USBD_ParseDescriptors(base, ULONG(b.size), base, USB_ENDPOINT_DESCRIPTOR_TYPE);
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(ep) - base, 18);
  EXPECT_EQ(USBD_ParseDescriptors(base, ULONG(b.size), base, -1), reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(base));
  EXPECT_EQ(USBD_ParseDescriptors(base, ULONG(b.size), base + b.size, -1), nullptr);
  EXPECT_EQ(USBD_ParseDescriptors(base, ULONG(b.size), base + b.size - 1, -1), nullptr);
  EXPECT_EQ(USBD_ParseDescriptors(base + 9, 9, base, -1), nullptr);  // start before the buffer
  EXPECT_EQ(USBD_ParseDescriptors(base, 17, base, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
  EXPECT_EQ(USBD_ParseConfigurationDescriptor(b.config(), 0, 1), reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(base + 9));
}

}  // namespace
