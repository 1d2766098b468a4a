// A chip-family device: UAC 1.0 descriptors of the exact configuration length
// the family is known by, its identifying strings, a vendor register file in
// the family's request encoding, HID SET_REPORT register writes, an EEPROM
// behind a register window (family G), SET_CUR for its units and endpoints,
// and its isochronous render and capture endpoints (iso_endpoint.h) in the
// channels, rates and 16-bit samples of the family. Anything the chip does
// not have stalls.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "sim/device_model.h"
#include "sim/iso_endpoint.h"

namespace sim::families {

// How the chip's vendor registers are addressed on the default pipe.
enum class RegisterEncoding {
  IndexRead,     // read 0xC3/0x81, wIndex = register (A, E, F: read only)
  IndexReadByteWrite,  // as IndexRead; write 0x43/0x01, wValue = byte, wIndex = register (B, D)
  ValueWindow,   // read 0xC3/0x00, wValue = register; write 0x43/0x08 with a data byte (C, G)
};

struct UnitControl {
  uint8_t selector;
  uint8_t channel;
};
struct Unit {
  uint8_t id;
  bool selector = false;  // a selector unit: wValue 0, one byte 1..inputs
  uint8_t inputs = 0;
  std::vector<UnitControl> controls;
};

// A feature unit's volume range in USB audio's 1/256 dB: a value the host
// sets is held within [minimum, maximum] and kept to whole steps of
// `resolution`, rounded towards 0 dB.
struct VolumeRange {
  int16_t minimum = -0x2E80;  // -46.5 dB
  int16_t maximum = 0;
  int16_t resolution = 0x40;  // 0.25 dB
};

struct ChipProfile {
  char family = 'A';
  std::string variant;      // "r9=0x11", "7305", ...
  std::string description;  // one line
  uint16_t totalLength = 0; // exact wTotalLength
  uint16_t vendorId = 0x2E5A, productId = 0x0017;
  bool render = true, capture = true, hid = false;
  std::vector<uint8_t> renderChannels{2};  // one streaming alternate per entry, 16-bit samples
  std::vector<uint32_t> renderRates{48000};
  uint8_t captureChannels = 2;
  std::vector<uint32_t> captureRates{48000};
  std::optional<std::u16string> string32, string50;
  RegisterEncoding encoding = RegisterEncoding::IndexRead;
  uint8_t registerCount = 16;
  std::map<uint8_t, uint8_t> registers;
  std::vector<Unit> units;
  std::vector<uint8_t> eeprom;  // G: the serial EEPROM's bytes
  // G: a transfer never finishes: the busy bit stays set and no data arrives.
  bool eepromStuck = false;
  // The selector unit's inputs that carry the analog jacks (line in and
  // microphone); empty: every input records the analog signal.
  std::vector<uint8_t> analogInputs;
  // The chip has an S/PDIF output jack: HID register 1 bit 1 switches it
  // (set: off), register 0 bit 1 marks its data non-audio; on the vendor
  // chips their family's register bits (chip_device.cpp).
  bool spdifOut = false;
  // G: the feature units of the chip's monitor paths (the microphone's and
  // line in's), each putting the analog input's signal on the output at its
  // own volume (the chip's 1.5 dB code in the high byte) unless its mute is
  // on; a path stays silent until the host has set its volume.
  std::vector<uint8_t> monitorUnits;
  // The feature unit between the render stream and the chip's analog
  // output: its channel-0 volume and each channel's own add up, in the
  // chip's range, and its mute silences all; the S/PDIF line carries the
  // stream as sent. Until the host sets it the unit plays at 0 dB.
  uint8_t masterUnit = 13;
  VolumeRange masterRange;
};

class RenderTee;
class AnalogJack;

class ChipDevice : public DeviceModel {
 public:
  explicit ChipDevice(ChipProfile profile);

  std::string Name() const override;
  Bytes DeviceDescriptor() const override;
  Bytes ConfigurationDescriptor() const override { return configuration_; }
  std::optional<Bytes> StringDescriptor(uint8_t index, uint16_t langId) const override;
  std::map<std::string, int64_t> State() const override;

  const ChipProfile& profile() const { return profile_; }
  uint8_t Register(uint8_t reg) const;
  void SetRegister(uint8_t reg, uint8_t value) { registers_[reg] = value; }
  // HID register writes {0x20, lo, hi, reg} in arrival order, and the last value per register.
  const std::vector<std::array<uint8_t, 4>>& HidWrites() const { return hidWrites_; }
  std::optional<uint16_t> HidRegister(uint8_t reg) const;
  // Vendor register writes (register, byte) in arrival order.
  const std::vector<std::pair<uint8_t, uint8_t>>& RegisterWrites() const { return registerWrites_; }
  // The last SET_CUR value of a unit control (little-endian bytes as sent).
  std::optional<Bytes> UnitValue(uint8_t unit, uint8_t selector, uint8_t channel) const;
  std::optional<uint32_t> EndpointRate(uint8_t endpoint) const;
  // The linear gain a monitor unit gives the analog input on output channel
  // 1 or 2 now: 0 while muted, not yet set or outside the chip's range.
  double MonitorGain(uint8_t unit, uint8_t channel) const;
  // The linear gain the master unit gives output channel `channel` (1 the
  // first) now: 0 while muted or at the silence value 0x8000.
  double MasterGain(uint8_t channel) const;

  // --- Isochronous data.
  void SetRenderSink(std::shared_ptr<AudioSink> sink) { renderSink_ = std::move(sink); }
  // What the S/PDIF output line carries while it is switched on: 16-bit
  // stereo frames at the line's rate (the render stream's front pair, or
  // its non-audio bursts byte for byte).
  void SetSpdifSink(std::shared_ptr<AudioSink> sink) { spdifSink_ = std::move(sink); }
  bool SpdifOutOn() const;
  bool SpdifNonAudio() const;
  // The default source is a counter pattern; null records silence.
  void SetCaptureSource(std::shared_ptr<AudioSource> source) { capture_.SetSource(std::move(source)); }
  // The signal at the analog inputs: recorded while the selector unit picks
  // line in or the microphone, silence while it picks another input (the
  // signal runs on meanwhile, as a real one does).
  void SetAnalogInput(std::shared_ptr<AudioSource> input);
  // Whether the selector (if the chip has one) picks an analog input now.
  bool AnalogInputSelected() const;
  const IsoOutEndpoint& renderEndpoint() const { return render_; }
  const IsoInEndpoint& captureEndpoint() const { return capture_; }
  // Streaming interface numbers: render on 1, capture on 2 (on 1 without
  // render); 0 when the chip has no such path.
  uint8_t RenderInterface() const { return profile_.render ? 1 : 0; }
  uint8_t CaptureInterface() const { return profile_.capture ? (profile_.render ? 2 : 1) : 0; }
  // The recording rate switch: set, the chip records at that rate whatever
  // the host programmed, from the next packet on; nullopt hands the rate back
  // to the host's SET_CUR. False (nothing changed) for a rate the capture
  // endpoint does not have.
  bool SetCaptureRateSwitch(std::optional<uint32_t> rate);
  std::optional<uint32_t> CaptureRateSwitch() const { return captureSwitch_; }

  void IsoOut(uint8_t endpoint, uint64_t frame, std::span<const uint8_t> packet) override;
  void IsoOutRun(uint8_t endpoint, uint64_t firstFrame, std::span<const uint8_t> data,
                 std::span<const uint32_t> sizes) override;
  size_t IsoIn(uint8_t endpoint, uint64_t frame, std::span<uint8_t> slot) override;

  static constexpr uint8_t kRenderEndpoint = 0x01;
  static constexpr uint8_t kCaptureEndpoint = 0x82;
  static constexpr uint8_t kHidInterface = 3;

 protected:
  ControlResult ClassRequest(const SetupPacket& setup, std::span<uint8_t> data) override;
  ControlResult VendorRequest(const SetupPacket& setup, std::span<uint8_t> data) override;
  void OnConfigured(uint8_t value) override;
  void OnAlternateSetting(uint8_t interfaceNumber, uint8_t alternate) override;

 private:
  void WriteRegister(uint8_t reg, uint8_t value);
  uint32_t CaptureRate() const;
  // The monitor paths: what the analog input gave is kept (a short FIFO in
  // its own format) until the render output, at the same rate, mixes it.
  void HearAnalogInput(const PcmFormat& format, std::span<const uint8_t> frames);
  bool MonitorsMix(const PcmFormat& format) const;
  // Adds the monitor paths to `frames` and, when given, the same to `alsoTo`.
  void MixMonitors(const PcmFormat& format, std::span<uint8_t> frames, std::span<uint8_t> alsoTo = {});
  // The master unit's gain on each channel of `format` into `gains`; false
  // (nothing to apply) when every channel plays at 0 dB.
  bool MasterGains(const PcmFormat& format, std::vector<double>& gains) const;

  ChipProfile profile_;
  Bytes configuration_;
  std::map<uint8_t, uint8_t> registers_;
  std::vector<std::array<uint8_t, 4>> hidWrites_;
  std::map<uint8_t, uint16_t> hidRegisters_;
  std::vector<std::pair<uint8_t, uint8_t>> registerWrites_;
  std::map<std::tuple<uint8_t, uint8_t, uint8_t>, Bytes> unitValues_;
  std::map<uint8_t, uint32_t> endpointRates_;
  IsoOutEndpoint render_;
  std::shared_ptr<AudioSink> renderSink_;
  std::shared_ptr<AudioSink> spdifSink_;
  friend class RenderTee;
  friend class AnalogJack;
  PcmFormat monitorFormat_{0, 0, 0};
  std::deque<int16_t> monitorFifo_;
  IsoInEndpoint capture_;
  std::optional<uint32_t> captureSwitch_;
};

// The configuration descriptor a profile presents (exactly totalLength bytes).
Bytes BuildChipConfiguration(const ChipProfile& profile);

// Variants of a family letter (case-insensitive), default first; empty for an unknown letter.
std::vector<ChipProfile> FamilyProfiles(char family);
// The profile of that variant ("" = the family's default); nullopt when unknown.
std::optional<ChipProfile> FindProfile(char family, const std::string& variant);
std::unique_ptr<ChipDevice> CreateChipDevice(char family, const std::string& variant = "");

}  // namespace sim::families
