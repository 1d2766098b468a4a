#include "sim/descriptors.h"

#include <set>
#include <stdexcept>

namespace sim::desc {

namespace {
void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put24(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v >> 16));
}
Bytes Finish(Bytes b) {
  if (b.size() > 255) throw std::length_error("descriptor longer than 255 bytes");
  b[0] = uint8_t(b.size());
  return b;
}
}  // namespace

Bytes Device(uint16_t bcdUsb, uint8_t deviceClass, uint8_t maxPacket0, uint16_t vid, uint16_t pid, uint16_t bcdDevice,
             uint8_t iManufacturer, uint8_t iProduct, uint8_t iSerial, uint8_t numConfigurations) {
  Bytes b{0, 0x01};
  Put16(b, bcdUsb);
  b.insert(b.end(), {deviceClass, 0, 0, maxPacket0});
  Put16(b, vid);
  Put16(b, pid);
  Put16(b, bcdDevice);
  b.insert(b.end(), {iManufacturer, iProduct, iSerial, numConfigurations});
  return Finish(b);
}

Bytes Interface(uint8_t number, uint8_t alt, uint8_t numEndpoints, uint8_t cls, uint8_t subClass, uint8_t protocol,
                uint8_t iInterface) {
  return {9, 0x04, number, alt, numEndpoints, cls, subClass, protocol, iInterface};
}

Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval, bool audio) {
  Bytes b{0, 0x05, address, attributes};
  Put16(b, maxPacket);
  b.push_back(interval);
  if (audio) b.insert(b.end(), {0, 0});
  return Finish(b);
}

Bytes String(std::u16string_view text) {
  Bytes b{0, 0x03};
  for (char16_t c : text) Put16(b, uint16_t(c));
  return Finish(b);
}

Bytes LangIds(std::initializer_list<uint16_t> ids) {
  Bytes b{0, 0x03};
  for (uint16_t id : ids) Put16(b, id);
  return Finish(b);
}

ConfigurationBuilder::ConfigurationBuilder(uint8_t configurationValue, uint8_t attributes, uint8_t maxPower2mA)
    : bytes_{9, 0x02, 0, 0, 0, configurationValue, 0, attributes, maxPower2mA} {}

ConfigurationBuilder& ConfigurationBuilder::Add(const Bytes& descriptor) {
  bytes_.insert(bytes_.end(), descriptor.begin(), descriptor.end());
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::PadTo(uint16_t total) {
  if (total < bytes_.size() + 2 && total != bytes_.size())
    throw std::length_error("configuration cannot be padded to that length");
  while (bytes_.size() < total) {
    size_t n = std::min<size_t>(total - bytes_.size(), 255);
    if (total - bytes_.size() - n == 1) --n;  // never leave a 1-byte tail
    Bytes pad(n, 0);
    pad[0] = uint8_t(n);
    pad[1] = 0xFF;
    Add(pad);
  }
  return *this;
}

Bytes ConfigurationBuilder::Finish() const {
  Bytes b = bytes_;
  if (b.size() > 0xFFFF) throw std::length_error("configuration longer than 65535 bytes");
  b[2] = uint8_t(b.size());
  b[3] = uint8_t(b.size() >> 8);
  std::set<uint8_t> numbers;
  for (const AltSettingInfo& a : ParseConfiguration(b)) numbers.insert(a.interfaceNumber);
  b[4] = uint8_t(numbers.size());
  return b;
}

namespace uac1 {

Bytes AcHeader(uint16_t unitsLength, std::initializer_list<uint8_t> streamingInterfaces) {
  Bytes b{0, kCsInterface, 0x01};
  Put16(b, 0x0100);
  uint16_t total = uint16_t(8 + streamingInterfaces.size() + unitsLength);
  Put16(b, total);
  b.push_back(uint8_t(streamingInterfaces.size()));
  b.insert(b.end(), streamingInterfaces.begin(), streamingInterfaces.end());
  return Finish(b);
}

Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t channels, uint16_t channelConfig) {
  Bytes b{0, kCsInterface, 0x02, id};
  Put16(b, type);
  b.push_back(0);  // associated terminal
  b.push_back(channels);
  Put16(b, channelConfig);
  b.insert(b.end(), {0, 0});  // channel names, terminal string
  return Finish(b);
}

Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t source) {
  Bytes b{0, kCsInterface, 0x03, id};
  Put16(b, type);
  b.insert(b.end(), {0, source, 0});
  return Finish(b);
}

Bytes FeatureUnit(uint8_t id, uint8_t source, const Bytes& controls) {
  Bytes b{0, kCsInterface, 0x06, id, source, 1};
  b.insert(b.end(), controls.begin(), controls.end());
  b.push_back(0);
  return Finish(b);
}

Bytes SelectorUnit(uint8_t id, std::initializer_list<uint8_t> sources) {
  Bytes b{0, kCsInterface, 0x05, id, uint8_t(sources.size())};
  b.insert(b.end(), sources.begin(), sources.end());
  b.push_back(0);
  return Finish(b);
}

Bytes AsGeneral(uint8_t terminalLink, uint8_t delay, uint16_t formatTag) {
  Bytes b{0, kCsInterface, 0x01, terminalLink, delay};
  Put16(b, formatTag);
  return Finish(b);
}

Bytes FormatTypeI(uint8_t channels, uint8_t subframeBytes, uint8_t bits, const std::vector<uint32_t>& rates) {
  Bytes b{0, kCsInterface, 0x02, 0x01, channels, subframeBytes, bits, uint8_t(rates.size())};
  for (uint32_t r : rates) Put24(b, r);
  return Finish(b);
}

Bytes AsEndpoint(bool samplingFrequencyControl) {
  Bytes b{0, kCsEndpoint, 0x01, uint8_t(samplingFrequencyControl ? 0x01 : 0x00), 0};
  Put16(b, 0);
  return Finish(b);
}

}  // namespace uac1

std::vector<AltSettingInfo> ParseConfiguration(const Bytes& config) {
  std::vector<AltSettingInfo> out;
  if (config.size() < 9) return out;
  size_t end = std::min<size_t>(config.size(), Le16(&config[2]));
  for (size_t p = 0; p + 2 <= end;) {
    uint8_t len = config[p];
    if (len < 2 || p + len > end) break;
    uint8_t type = config[p + 1];
    if (type == 0x04 && len >= 9) {
      AltSettingInfo a;
      a.interfaceNumber = config[p + 2];
      a.alternate = config[p + 3];
      a.cls = config[p + 5];
      a.subClass = config[p + 6];
      a.protocol = config[p + 7];
      out.push_back(a);
    } else if (type == 0x05 && len >= 7 && !out.empty()) {
      out.back().endpoints.push_back({config[p + 2], config[p + 3], uint16_t(Le16(&config[p + 4]) & 0x7FF)});
    }
    p += len;
  }
  return out;
}

}  // namespace sim::desc
