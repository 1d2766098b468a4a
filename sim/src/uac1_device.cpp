/*
 * Emulates a USB Audio Class 1 device with a playback stream and, when configured, a capture
 * stream. The constructor sets both streams up and builds the configuration descriptor. After
 * that, class requests change the mute, volume and rate, and an alternate setting starts or stops
 * a stream. Isochronous packets go to the stream objects, whose processing callbacks read the same
 * feature unit state that the control requests write, so a volume change needs no restart.
 */
#include "sim/uac1_device.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
constexpr uint8_t kSetCur = 0x01, kGetCur = 0x81, kGetMin = 0x82, kGetMax = 0x83, kGetRes = 0x84;
constexpr uint8_t kMuteControl = 0x01, kVolumeControl = 0x02;
constexpr int16_t kVolumeMin = -0x3C00, kVolumeMax = 0x0600, kVolumeRes = 0x0080;  // -60..+6 dB, 0.5 dB
using desc::uac1::kVolumeSilence;

// The largest packet for a 1 ms frame at the highest rate on offer: frames per millisecond rounded
// up, plus one spare frame for a clock that runs fast. At 44100 Hz with 4-byte frames that is 45 +
// 1 = 46 frames, or 184 bytes; at 48000 Hz it is 49 frames, or 196 bytes.
uint16_t MaxPacket(const PcmFormat& f, const std::vector<uint32_t>& rates) {
  uint32_t top = f.rate;
  for (uint32_t r : rates) top = std::max(top, r);
  return uint16_t(((top + 999) / 1000 + 1) * f.FrameBytes());
}
uint16_t ChannelConfig(unsigned channels) { return channels >= 2 ? 0x0003 : 0x0000; }
}  // namespace

GenericUac1Device::GenericUac1Device(Uac1Config config) : config_(std::move(config)) {
  render_.SetFormat(config_.render);
  capture_.SetFormat(config_.capture);
  render_.SetFillGaps(config_.fillGapsWithSilence);
  capture_.SetClockPpm(config_.captureClockPpm);
  // The callbacks hold this object's address and look up the gain when they run, so the device
  // must stay where it was constructed for as long as the streams may call them.
  render_.SetProcess([this](const PcmFormat& f, std::span<uint8_t> frames) { ApplyGain(renderUnit_, frames, f); });
  capture_.SetProcess([this](const PcmFormat& f, std::span<uint8_t> frames) { ApplyGain(captureUnit_, frames, f); });
  renderUnit_.channels = uint8_t(config_.render.channels);
  // Element 0 is the master and element n is channel n, hence one more than the channel count.
  // Zero means 0 dB, so the device starts at unity gain.
  renderUnit_.volume.assign(renderUnit_.channels + 1u, 0);
  captureUnit_.channels = uint8_t(config_.capture.channels);
  captureUnit_.volume.assign(captureUnit_.channels + 1u, 0);

  using namespace desc;
  // One control byte for the master, then one for each channel with volume alone. FeatureRequest
  // keeps to the same promise: mute is refused on any channel but 0.
  auto fuControls = [](unsigned channels) {
    Bytes c{0x03};  // master: mute and volume
    c.insert(c.end(), channels, 0x02);
    return c;
  };
  // Collected before the header is added, because the header carries their total size.
  Bytes units;
  auto addUnit = [&units](const Bytes& b) { units.insert(units.end(), b.begin(), b.end()); };
  auto fu = [&](uint8_t id, uint8_t source, unsigned channels) {
    return uac1::FeatureUnit(id, source, fuControls(channels));
  };
  addUnit(uac1::InputTerminal(1, uac1::kTerminalUsbStreaming, uint8_t(config_.render.channels),
                              ChannelConfig(config_.render.channels)));
  addUnit(fu(kRenderFeatureUnit, 1, config_.render.channels));
  addUnit(uac1::OutputTerminal(3, uac1::kTerminalSpeaker, kRenderFeatureUnit));
  if (config_.hasCapture) {
    addUnit(uac1::InputTerminal(4, uac1::kTerminalMicrophone, uint8_t(config_.capture.channels),
                                ChannelConfig(config_.capture.channels)));
    addUnit(fu(kCaptureFeatureUnit, 4, config_.capture.channels));
    addUnit(uac1::OutputTerminal(6, uac1::kTerminalUsbStreaming, kCaptureFeatureUnit));
  }

  ConfigurationBuilder b;
  b.Add(Interface(0, 0, 0, 1, 1));
  b.Add(config_.hasCapture ? uac1::AcHeader(uint16_t(units.size()), {kRenderInterface, kCaptureInterface})
                           : uac1::AcHeader(uint16_t(units.size()), {kRenderInterface}));
  b.Add(units);
  auto streaming = [&](uint8_t number, uint8_t terminal, const PcmFormat& f, uint8_t endpoint, uint8_t attributes) {
    // Alternate 0 has no endpoint and so takes no bandwidth; alternate 1 carries the one data
    // endpoint.
    b.Add(Interface(number, 0, 0, 1, 2));
    b.Add(Interface(number, 1, 1, 1, 2));
    b.Add(uac1::AsGeneral(terminal));
    b.Add(uac1::FormatTypeI(uint8_t(f.channels), uint8_t(f.SampleBytes()), uint8_t(f.bits), config_.rates));
    b.Add(Endpoint(endpoint, attributes, MaxPacket(f, config_.rates), 1));
    b.Add(uac1::AsEndpoint(true));
  };
  streaming(kRenderInterface, 1, config_.render, kRenderEndpoint, 0x09);  // isochronous, adaptive
  if (config_.hasCapture) streaming(kCaptureInterface, 6, config_.capture, kCaptureEndpoint, 0x05);  // asynchronous
  configuration_ = b.Finish();
}

Bytes GenericUac1Device::DeviceDescriptor() const {
  // The last three arguments are string indices and must match the cases in StringDescriptor.
  return desc::Device(0x0110, 0x00, 64, config_.vendorId, config_.productId, config_.release, 1, 2, 3);
}

std::optional<Bytes> GenericUac1Device::StringDescriptor(uint8_t index, uint16_t langId) const {
  switch (index) {
    case 1: return desc::String(config_.manufacturer);
    case 2: return desc::String(config_.product);
    case 3: return desc::String(config_.serial);
    default: return DeviceModel::StringDescriptor(index, langId);
  }
}

GenericUac1Device::FeatureUnit* GenericUac1Device::Unit(uint8_t id) {
  if (id == kRenderFeatureUnit) return &renderUnit_;
  if (id == kCaptureFeatureUnit && config_.hasCapture) return &captureUnit_;
  return nullptr;
}

ControlResult GenericUac1Device::ClassRequest(const SetupPacket& s, std::span<uint8_t> data) {
  // For an interface request the low byte of wIndex is the interface and the high byte the unit;
  // interface 0 is the audio control interface.
  if (s.To() == Recipient::Interface && uint8_t(s.wIndex) == 0) return FeatureRequest(s, data);
  if (s.To() == Recipient::Endpoint) return EndpointRequest(s, data);
  return DeviceModel::ClassRequest(s, data);
}

ControlResult GenericUac1Device::FeatureRequest(const SetupPacket& s, std::span<uint8_t> data) {
  FeatureUnit* unit = Unit(uint8_t(s.wIndex >> 8));
  const uint8_t selector = uint8_t(s.wValue >> 8), channel = uint8_t(s.wValue);
  // Channel 0 is the master, so a channel equal to the count is still valid and indexes the last
  // element of volume.
  if (!unit || channel > unit->channels) return ControlResult::Stall();
  if (selector == kMuteControl) {
    if (channel != 0 || data.empty()) return ControlResult::Stall();
    if (s.bRequest == kSetCur && !s.In()) {
      unit->mute = data[0] != 0;
      return ControlResult::Ack(1);
    }
    if (s.bRequest == kGetCur && s.In()) {
      data[0] = unit->mute ? 1 : 0;
      return ControlResult::Ack(1);
    }
    return ControlResult::Stall();
  }
  if (selector == kVolumeControl) {
    if (data.size() < 2) return ControlResult::Stall();
    int16_t value;
    switch (s.bRequest) {
      case kSetCur: {
        if (s.In()) return ControlResult::Stall();
        value = int16_t(Le16(data.data()));
        // Silence is a marker and not a level: it bypasses the clamp so that ApplyGain can still
        // recognise it. Other values are limited, so 0x0700 (+7 dB) is stored as 0x0600 (+6 dB).
        if (value != kVolumeSilence) value = std::clamp(value, kVolumeMin, kVolumeMax);
        unit->volume[channel] = value;
        return ControlResult::Ack(2);
      }
      case kGetCur: value = unit->volume[channel]; break;
      case kGetMin: value = kVolumeMin; break;
      case kGetMax: value = kVolumeMax; break;
      case kGetRes: value = kVolumeRes; break;
      default: return ControlResult::Stall();
    }
    // The read requests share this direction check; kSetCur has returned by now.
    if (!s.In()) return ControlResult::Stall();
    data[0] = uint8_t(value);
    data[1] = uint8_t(uint16_t(value) >> 8);
    return ControlResult::Ack(2);
  }
  return ControlResult::Stall();
}

ControlResult GenericUac1Device::EndpointRequest(const SetupPacket& s, std::span<uint8_t> data) {
  IsoEndpoint* stream = nullptr;
  const uint8_t endpoint = uint8_t(s.wIndex);
  if (endpoint == kRenderEndpoint) stream = &render_;
  if (endpoint == kCaptureEndpoint && config_.hasCapture) stream = &capture_;
  if (!stream || s.wValue != 0x0100 || data.size() < 3) return ControlResult::Stall();  // sampling frequency only
  if (s.bRequest == kSetCur && !s.In()) {
    const uint32_t rate = Le24(data.data());
    // Only listed rates are accepted, which keeps the stream within the packet size MaxPacket
    // computed from the same list.
    if (std::find(config_.rates.begin(), config_.rates.end(), rate) == config_.rates.end())
      return ControlResult::Stall();
    stream->SetRate(rate);
    return ControlResult::Ack(3);
  }
  if (s.bRequest == kGetCur && s.In()) {
    const uint32_t rate = stream->format().rate;
    // Three bytes, low byte first: 44100 (0xAC44) goes out as 44 AC 00.
    data[0] = uint8_t(rate);
    data[1] = uint8_t(rate >> 8);
    data[2] = uint8_t(rate >> 16);
    return ControlResult::Ack(3);
  }
  return ControlResult::Stall();
}

uint16_t GenericUac1Device::MaxPacketOf(uint8_t number) const {
  // Uses the alternate now in force, so when OnAlternateSetting calls this, AlternateSetting must
  // already report the new one; alternate 0 has no endpoint and would give 0.
  const desc::AltSettingInfo* a = FindAlternate(number, AlternateSetting(number));
  return a && !a->endpoints.empty() ? a->endpoints.back().maxPacket : 0;
}

void GenericUac1Device::OnAlternateSetting(uint8_t number, uint8_t alternate) {
  IsoEndpoint* stream = number == kRenderInterface ? static_cast<IsoEndpoint*>(&render_)
                        : number == kCaptureInterface && config_.hasCapture ? &capture_
                                                                            : nullptr;
  if (!stream) return;
  // Only the channels and bits are taken from here. The rate stays with the stream, where
  // EndpointRequest may have changed it.
  const PcmFormat& f = number == kRenderInterface ? config_.render : config_.capture;
  if (alternate == 1)
    stream->Start(f.channels, f.bits, MaxPacketOf(number));
  else
    stream->Stop();
}

void GenericUac1Device::ApplyGain(const FeatureUnit& unit, std::span<uint8_t> frames, const PcmFormat& f) {
  // Samples are left untouched only when nothing is muted and each volume is exactly 0; a master
  // and channel that cancel out still go through the multiplication.
  bool unity = !unit.mute;
  for (int16_t v : unit.volume) unity = unity && v == 0;
  if (unity) return;
  std::vector<double> gain(f.channels);
  for (unsigned c = 0; c < f.channels; ++c) {
    const int16_t m = unit.volume[0], v = c + 1u < unit.volume.size() ? unit.volume[c + 1] : 0;
    // Volumes are in 1/256 dB, and master and channel add up in dB. A master of -0x0600 with a
    // channel at 0 gives -1536 / 256 = -6 dB, a factor of about 0.501.
    gain[c] = unit.mute || m == kVolumeSilence || v == kVolumeSilence ? 0.0 : std::pow(10.0, (m + v) / 256.0 / 20.0);
  }
  ApplyChannelGains(f, gain, frames);
}

void GenericUac1Device::IsoOut(uint8_t endpoint, uint64_t frame, std::span<const uint8_t> packet) {
  if (endpoint != kRenderEndpoint || configuration() == 0) return;
  render_.Packet(frame, packet);
}

size_t GenericUac1Device::IsoIn(uint8_t endpoint, uint64_t frame, std::span<uint8_t> slot) {
  // Returning 0 means no bytes were put in the slot.
  if (endpoint != kCaptureEndpoint || !config_.hasCapture || configuration() == 0) return 0;
  return capture_.Packet(frame, slot);
}

std::map<std::string, int64_t> GenericUac1Device::State() const {
  std::map<std::string, int64_t> s = DeviceModel::State();
  auto unit = [&s](const std::string& name, const FeatureUnit& u) {
    s[name + ".mute"] = u.mute;
    // The suffix is the index in volume, so ".volume.0" is the master.
    for (size_t c = 0; c < u.volume.size(); ++c) s[name + ".volume." + std::to_string(c)] = u.volume[c];
  };
  render_.AddState(s, "render");
  unit("fu2", renderUnit_);
  if (config_.hasCapture) {
    capture_.AddState(s, "capture");
    unit("fu5", captureUnit_);
  }
  return s;
}

}  // namespace sim
