// Building and reading USB descriptors for device models: chapter-9
// descriptors, string descriptors and the USB Audio Class 1.0 ones.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/usb_types.h"

namespace sim::desc {

Bytes Device(uint16_t bcdUsb, uint8_t deviceClass, uint8_t maxPacket0, uint16_t vid, uint16_t pid, uint16_t bcdDevice,
             uint8_t iManufacturer, uint8_t iProduct, uint8_t iSerial, uint8_t numConfigurations = 1);
Bytes Interface(uint8_t number, uint8_t alt, uint8_t numEndpoints, uint8_t cls, uint8_t subClass, uint8_t protocol = 0,
                uint8_t iInterface = 0);
// The 9-byte audio-class form (bRefresh, bSynchAddress) when `audio`, else 7 bytes.
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval, bool audio = true);
Bytes String(std::u16string_view text);
Bytes LangIds(std::initializer_list<uint16_t> ids);

// Collects the descriptors of one configuration and fills in wTotalLength
// and bNumInterfaces (the count of distinct interface numbers) at the end.
class ConfigurationBuilder {
 public:
  ConfigurationBuilder(uint8_t configurationValue = 1, uint8_t attributes = 0x80, uint8_t maxPower2mA = 50);
  ConfigurationBuilder& Add(const Bytes& descriptor);
  // Pads with a vendor-specific descriptor (type 0xFF) so that wTotalLength
  // becomes `total`; for models whose identity is their configuration length.
  ConfigurationBuilder& PadTo(uint16_t total);
  Bytes Finish() const;
  size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

// USB Audio Class 1.0 (class-specific descriptors of type 0x24/0x25).
namespace uac1 {
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;
constexpr uint16_t kTerminalUsbStreaming = 0x0101;
constexpr uint16_t kTerminalSpeaker = 0x0301;
constexpr uint16_t kTerminalMicrophone = 0x0201;
// A feature unit's volume value for silence (-infinity dB).
constexpr int16_t kVolumeSilence = int16_t(0x8000);

// The header's wTotalLength covers itself and the units after it: pass their byte count.
Bytes AcHeader(uint16_t unitsLength, std::initializer_list<uint8_t> streamingInterfaces);
Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t channels, uint16_t channelConfig);
Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t source);
// One control bitmap per channel, master (channel 0) first; 1-byte control size.
Bytes FeatureUnit(uint8_t id, uint8_t source, const Bytes& controls);
Bytes SelectorUnit(uint8_t id, std::initializer_list<uint8_t> sources);
Bytes AsGeneral(uint8_t terminalLink, uint8_t delay = 1, uint16_t formatTag = 0x0001);
Bytes FormatTypeI(uint8_t channels, uint8_t subframeBytes, uint8_t bits, const std::vector<uint32_t>& rates);
Bytes AsEndpoint(bool samplingFrequencyControl);
}  // namespace uac1

// A bounded read-only view of a configuration descriptor for models.
struct EndpointInfo {
  uint8_t address = 0;
  uint8_t attributes = 0;
  uint16_t maxPacket = 0;
};
struct AltSettingInfo {
  uint8_t interfaceNumber = 0;
  uint8_t alternate = 0;
  uint8_t cls = 0, subClass = 0, protocol = 0;
  std::vector<EndpointInfo> endpoints;
};
// Every interface descriptor in order; stops at a broken bLength chain.
std::vector<AltSettingInfo> ParseConfiguration(const Bytes& config);

}  // namespace sim::desc
