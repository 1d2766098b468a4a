/*
 * Reads a USB device's descriptors and prints them as indented text. The device descriptor comes
 * first, then the configuration block, which is walked from one descriptor to the next by the
 * length byte each starts with. The class and subclass of the latest interface descriptor are
 * carried along, because they decide how the class-specific descriptors after it are read. Small
 * helpers format the lines, numbers, strings and raw bytes. Missing or malformed data ends the
 * listing early with a note in the text instead of an error.
 */
#include "usbview.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <optional>

#include "usb_device.h"

namespace host {

namespace {

using plat::usb::Bytes;

// Values of bDescriptorType, the second byte of every descriptor, which picks the branch in the
// walk below.
constexpr uint8_t kDeviceType = 1, kConfigurationType = 2, kInterfaceType = 4, kEndpointType = 5;
constexpr uint8_t kClassInterfaceType = 0x24, kClassEndpointType = 0x25;
constexpr uint8_t kAudioClass = 1;
constexpr uint16_t kEnglish = 0x0409;

// The formatted text is cut at 255 characters; the indent is added afterwards and does not count
// towards that. The line break is added here, so formats carry none.
std::string Line(int indent, const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::string line = std::string(size_t(indent), ' ') + text;
  line.erase(line.find_last_not_of(' ') + 1);  // a string field without its string
  return line + "\n";
}

// USB sends its 16-bit fields low byte first: the bytes 09 04 give 0x0409. Reading byte by byte
// works at any alignment and on any host byte order.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// A string descriptor in English as text (its UTF-16 letters outside ASCII
// as '?'); "" for index 0 or one the device does not answer.
std::string Text(const plat::usb::Device& device, uint8_t index) {
  if (index == 0) return "";
  const std::optional<Bytes> s = device.StringDescriptor(index, kEnglish);
  // The length byte is read below, so an answer without a full two-byte header counts as no
  // string.
  if (!s || s->size() < 2) return "";
  std::string out;
  // Starts behind the length and type bytes and stops at the shorter of what arrived and what the
  // descriptor claims. A length of 10 gives the letters at 2, 4, 6 and 8; an odd last byte is left
  // out.
  for (size_t k = 2; k + 1 < std::min<size_t>(s->size(), (*s)[0]); k += 2) {
    const uint16_t c = Le16(s->data() + k);
    out += c >= 0x20 && c < 0x7F ? char(c) : '?';
  }
  return out;
}

// Each hex digit is one decimal digit of the version, so printing in hex is enough: 0x0110 becomes
// "1.10" and 0x0200 becomes "2.00".
std::string Bcd(uint16_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%x.%02x", v >> 8, v & 0xFF);
  return text;
}

// The audio class's interface descriptors by their subtype: control
// (header, terminals, units) and streaming (general, format type).
const char* AudioSubtype(uint8_t subclass, uint8_t subtype) {
  static const char* const kControl[] = {"(undefined)", "HEADER", "INPUT_TERMINAL", "OUTPUT_TERMINAL",
                                         "MIXER_UNIT", "SELECTOR_UNIT", "FEATURE_UNIT", "PROCESSING_UNIT",
                                         "EXTENSION_UNIT"};
  static const char* const kStreaming[] = {"(undefined)", "AS_GENERAL", "FORMAT_TYPE", "FORMAT_SPECIFIC"};
  // The same number means different things by subclass: subtype 2 is INPUT_TERMINAL under control
  // (1) but FORMAT_TYPE under streaming (2). The size check keeps a device's own value from
  // indexing past the table.
  if (subclass == 1 && subtype < std::size(kControl)) return kControl[subtype];
  if (subclass == 2 && subtype < std::size(kStreaming)) return kStreaming[subtype];
  return "(unknown)";
}

// Each byte brings its own leading blank, so the result can directly follow a colon; three
// characters and the terminator fill `byte` exactly.
std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  char byte[4];
  for (size_t k = 0; k < n; ++k) std::snprintf(byte, sizeof byte, " %02x", p[k]), out += byte;
  return out;
}

// Reads up to d[6] unconditionally, so the caller must have checked for at least 7 bytes.
std::string Endpoint(const uint8_t* d) {
  static const char* const kTransfer[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
  static const char* const kSynch[] = {"None", "Asynchronous", "Adaptive", "Synchronous"};
  std::string out = Line(6, "Endpoint Descriptor:");
  out += Line(8, "bLength             %5u", d[0]);
  out += Line(8, "bDescriptorType     %5u", d[1]);
  out += Line(8, "bEndpointAddress     0x%02x  EP %u %s", d[2], d[2] & 0x0F, d[2] & 0x80 ? "IN" : "OUT");
  out += Line(8, "bmAttributes        %5u", d[3]);
  // Bits 0 and 1 are the transfer type, bits 2 and 3 the synchronisation, which is shown for
  // isochronous endpoints alone. For example 0x09 is Isochronous (9 & 3 = 1) and Adaptive (9 >> 2
  // = 2).
  out += Line(10, "Transfer Type            %s", kTransfer[d[3] & 3]);
  if ((d[3] & 3) == 1) out += Line(10, "Synch Type               %s", kSynch[(d[3] >> 2) & 3]);
  // The low 11 bits are the packet size; higher bits have other uses, so 0x1400 shows as 1024
  // bytes.
  out += Line(8, "wMaxPacketSize     0x%04x  %u bytes", Le16(d + 4), Le16(d + 4) & 0x7FF);
  out += Line(8, "bInterval           %5u", d[6]);
  // The audio class's endpoint descriptors are 9 bytes long, two more than the standard 7; these
  // fields are read only when the length covers them.
  if (d[0] >= 9) {
    out += Line(8, "bRefresh            %5u", d[7]);
    out += Line(8, "bSynchAddress       %5u", d[8]);
  }
  return out;
}

}  // namespace

std::string DescribeUsbDescriptors(const plat::usb::Device& device) {
  const Bytes dev = device.DeviceDescriptor();
  std::string out;
  // The fixed fields reach up to byte 17, so this check must come before any of them is read.
  if (dev.size() < 18 || dev[1] != kDeviceType) return "  (the device sends no device descriptor)\n";
  out += Line(0, "Device Descriptor:");
  out += Line(2, "bLength             %5u", dev[0]);
  out += Line(2, "bDescriptorType     %5u", dev[1]);
  out += Line(2, "bcdUSB              %5s", Bcd(Le16(&dev[2])).c_str());
  out += Line(2, "bDeviceClass        %5u", dev[4]);
  out += Line(2, "bDeviceSubClass     %5u", dev[5]);
  out += Line(2, "bDeviceProtocol     %5u", dev[6]);
  out += Line(2, "bMaxPacketSize0     %5u", dev[7]);
  out += Line(2, "idVendor           0x%04x", Le16(&dev[8]));
  out += Line(2, "idProduct          0x%04x", Le16(&dev[10]));
  out += Line(2, "bcdDevice           %5s", Bcd(Le16(&dev[12])).c_str());
  out += Line(2, "iManufacturer       %5u %s", dev[14], Text(device, dev[14]).c_str());
  out += Line(2, "iProduct            %5u %s", dev[15], Text(device, dev[15]).c_str());
  out += Line(2, "iSerial             %5u %s", dev[16], Text(device, dev[16]).c_str());
  out += Line(2, "bNumConfigurations  %5u", dev[17]);

  const Bytes cfg = device.ConfigurationDescriptor();
  if (cfg.size() < 9 || cfg[1] != kConfigurationType) return out + Line(2, "(the device sends no configuration descriptor)");
  // Bounds the walk by both the bytes received and the length the device states: a short answer is
  // not read past its end, and bytes beyond wTotalLength are ignored.
  const size_t total = std::min<size_t>(cfg.size(), Le16(&cfg[2]));
  out += Line(2, "Configuration Descriptor:");
  out += Line(4, "bLength             %5u", cfg[0]);
  out += Line(4, "bDescriptorType     %5u", cfg[1]);
  out += Line(4, "wTotalLength       0x%04x", Le16(&cfg[2]));
  out += Line(4, "bNumInterfaces      %5u", cfg[4]);
  out += Line(4, "bConfigurationValue %5u", cfg[5]);
  out += Line(4, "iConfiguration      %5u %s", cfg[6], Text(device, cfg[6]).c_str());
  out += Line(4, "bmAttributes         0x%02x%s", cfg[7], cfg[7] & 0x40 ? " (Self Powered)" : " (Bus Powered)");
  // The field counts in units of 2 mA, so 50 prints as 100mA.
  out += Line(4, "MaxPower            %5umA", cfg[8] * 2u);
  uint8_t interfaceClass = 0, interfaceSubClass = 0;
  // Begins behind the configuration descriptor itself. Two bytes must remain, since length and
  // type are read before anything else is known; a single leftover byte ends the walk silently.
  for (size_t at = cfg[0]; at + 2 <= total;) {
    const uint8_t* d = cfg.data() + at;
    const uint8_t length = d[0];
    // A length of 0 would keep the walk in place forever, and one past the end would make the
    // branches read outside the block: 9 bytes at position 100 of 105 stops here.
    if (length < 2 || at + length > total) {
      out += Line(4, "(a descriptor of length %u at byte %zu runs past the configuration's %zu bytes)", length, at, total);
      break;
    }
    // An interface descriptor too short for its fields falls through to the raw dump and leaves
    // the remembered class as it was.
    if (d[1] == kInterfaceType && length >= 9) {
      interfaceClass = d[5], interfaceSubClass = d[6];
      out += Line(4, "Interface Descriptor:");
      out += Line(6, "bLength             %5u", d[0]);
      out += Line(6, "bDescriptorType     %5u", d[1]);
      out += Line(6, "bInterfaceNumber    %5u", d[2]);
      out += Line(6, "bAlternateSetting   %5u", d[3]);
      out += Line(6, "bNumEndpoints       %5u", d[4]);
      out += Line(6, "bInterfaceClass     %5u%s", d[5], d[5] == kAudioClass ? " Audio" : "");
      out += Line(6, "bInterfaceSubClass  %5u%s", d[6],
                  d[5] != kAudioClass ? "" : d[6] == 1 ? " Control Device" : d[6] == 2 ? " Streaming" : d[6] == 3 ? " MIDI Streaming" : "");
      out += Line(6, "bInterfaceProtocol  %5u", d[7]);
      out += Line(6, "iInterface          %5u %s", d[8], Text(device, d[8]).c_str());
    } else if (d[1] == kEndpointType && length >= 7) {
      out += Endpoint(d);
    } else if (d[1] == kClassInterfaceType && interfaceClass == kAudioClass && length >= 3) {
      out += Line(6, "%s Interface Descriptor:", interfaceSubClass == 2 ? "AudioStreaming" : "AudioControl");
      out += Line(8, "bLength             %5u", d[0]);
      out += Line(8, "bDescriptorType     %5u", d[1]);
      out += Line(8, "bDescriptorSubtype  %5u (%s)", d[2], AudioSubtype(interfaceSubClass, d[2]));
      out += Line(8, "bytes              %s", Hex(d, length).c_str());
    } else if (d[1] == kClassEndpointType && length >= 3) {
      out += Line(8, "AudioStreaming Endpoint Descriptor:");
      out += Line(10, "bLength             %5u", d[0]);
      out += Line(10, "bDescriptorType     %5u", d[1]);
      out += Line(10, "bDescriptorSubtype  %5u (%s)", d[2], d[2] == 1 ? "EP_GENERAL" : "(unknown)");
      out += Line(10, "bytes              %s", Hex(d, length).c_str());
    } else {
      out += Line(4, "Descriptor of type 0x%02x:%s", d[1], Hex(d, length).c_str());
    }
    // Advances by the stated length rather than the fields decoded, so longer descriptors and
    // unknown types do not throw the walk off.
    at += length;
  }
  return out;
}

}  // namespace host
