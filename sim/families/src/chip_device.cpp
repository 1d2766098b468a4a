/*
 * Simulates a USB sound chip from a ChipProfile: it builds the descriptors, answers control
 * requests and carries the isochronous audio. Control requests store registers, unit values and
 * rates, and the audio path reads that state again on each write, so a new volume or mute applies
 * from the next block. Render data passes through RenderTee, which applies the master gain, adds
 * the monitor signal and feeds the analog and S/PDIF sinks. An analog input comes in through
 * AnalogJack, which also fills the monitor FIFO that RenderTee drains. A stream starts when the
 * host selects a non-zero alternate setting and stops on alternate 0 or a new configuration.
 */
#include "sim/families/chip_device.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "sim/descriptors.h"
#include "families_internal.h"

namespace sim::families {

namespace {

constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kHidSetReport = 0x09;

// Alternate 0 has no endpoint, so an idle stream takes no bus bandwidth. The channel counts follow
// as alternates 1, 2 and so on, and OnAlternateSetting relies on that order to find the count
// again.
Bytes StreamingInterface(uint8_t number, uint8_t terminal, uint8_t endpoint, bool in,
                         const std::vector<uint8_t>& channels, const std::vector<uint32_t>& rates, uint16_t maxPacket) {
  Bytes out = desc::Interface(number, 0, 0, 1, 2);
  for (size_t i = 0; i < channels.size(); ++i) {
    for (uint8_t b : desc::Interface(number, uint8_t(i + 1), 1, 1, 2)) out.push_back(b);
    for (uint8_t b : desc::uac1::AsGeneral(terminal)) out.push_back(b);
    for (uint8_t b : desc::uac1::FormatTypeI(channels[i], 2, 16, rates)) out.push_back(b);
    uint32_t top = *std::max_element(rates.begin(), rates.end());
    // Without a fixed size the packet holds one sample frame more than a millisecond needs at the
    // top rate: 48000 Hz stereo gives 2 * 2 * 49 = 196 bytes. The division rounds down, so 44100
    // Hz gets 45 frames.
    uint16_t packet = maxPacket ? maxPacket : uint16_t(channels[i] * 2 * (top / 1000 + 1));
    // In USB's endpoint attributes 0x05 is isochronous asynchronous, where the device's clock sets
    // the pace, and 0x09 is isochronous adaptive, where the device follows the host.
    for (uint8_t b : desc::Endpoint(endpoint, in ? 0x05 : 0x09, packet, 1)) out.push_back(b);
    for (uint8_t b : desc::uac1::AsEndpoint(true)) out.push_back(b);
  }
  return out;
}

// Until the host programs a rate the chip runs at its highest.
uint32_t TopRate(const std::vector<uint32_t>& rates) { return *std::max_element(rates.begin(), rates.end()); }

}  // namespace

// Streaming interfaces are numbered from 1 in the order render, capture, which must match
// RenderInterface() and CaptureInterface(). The profile needs at least one of the two paths,
// because the audio control header is built from streaming[0].
Bytes BuildChipConfiguration(const ChipProfile& p) {
  using namespace desc::uac1;
  std::vector<uint8_t> streaming;
  uint8_t next = 1;
  uint8_t renderIf = 0, captureIf = 0;
  if (p.render) streaming.push_back(renderIf = next++);
  if (p.capture) streaming.push_back(captureIf = next++);
  Bytes units;
  auto add = [&units](const Bytes& b) { units.insert(units.end(), b.begin(), b.end()); };
  if (p.render) {
    add(InputTerminal(1, kTerminalUsbStreaming, 2, 0x0003));
    add(FeatureUnit(13, 1, Bytes{0x03, 0x02, 0x02}));
    add(OutputTerminal(3, kTerminalSpeaker, 13));
  }
  if (p.capture) {
    add(InputTerminal(4, kTerminalMicrophone, p.captureChannels, p.captureChannels == 2 ? 0x0003 : 0x0000));
    add(OutputTerminal(6, kTerminalUsbStreaming, 4));
  }
  // The units are gathered before the header because the header states their total length.
  const uint16_t unitBytes = uint16_t(units.size());
  Bytes header = streaming.size() == 2 ? AcHeader(unitBytes, {streaming[0], streaming[1]})
                                       : AcHeader(unitBytes, {streaming[0]});

  desc::ConfigurationBuilder cfg;
  cfg.Add(desc::Interface(0, 0, 0, 1, 1)).Add(header).Add(units);
  if (p.render)
    cfg.Add(StreamingInterface(renderIf, 1, ChipDevice::kRenderEndpoint, false, p.renderChannels, p.renderRates, 0));
  if (p.capture)
    cfg.Add(StreamingInterface(captureIf, 6, ChipDevice::kCaptureEndpoint, true, {p.captureChannels}, p.captureRates,
                               uint16_t(p.captureChannels == 1 ? 100 : 200)));
  if (p.hid) {
    cfg.Add(desc::Interface(ChipDevice::kHidInterface, 0, 1, 3, 0));
    cfg.Add(Bytes{0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x20, 0x00});
    cfg.Add(desc::Endpoint(0x83, 0x03, 8, 10, false));
  }
  // The content must fit into the family's exact length. A shorter result is padded up to it,
  // while a longer one throws, and through the constructor that prevents the device from being
  // created.
  if (cfg.size() > p.totalLength)
    throw std::length_error("profile " + std::string(1, p.family) + "/" + p.variant + " needs " +
                            std::to_string(cfg.size()) + " bytes, more than " + std::to_string(p.totalLength));
  cfg.PadTo(p.totalLength);
  return cfg.Finish();
}

// What the render endpoint plays goes through the master unit (and the
// monitor paths beside it) to the device's sink and, while the S/PDIF
// output is on, its front pair to the S/PDIF line, which the master unit
// does not touch: the driver mutes the master while the line carries
// non-audio bursts, and those must leave the chip as sent.
class RenderTee : public AudioSink {
 public:
  explicit RenderTee(ChipDevice* chip) : chip_(chip) {}
  // Works on copies because the incoming frames are read-only. With no gain and no monitor signal,
  // both outputs get the original data without a copy.
  void Write(const PcmFormat& format, std::span<const uint8_t> frames) override {
    const bool line = chip_->spdifSink_ && chip_->SpdifOutOn() && format.bits == 16 && format.channels >= 2;
    const bool monitors = chip_->MonitorsMix(format);
    const bool gain = chip_->MasterGains(format, gains_);
    std::span<const uint8_t> analog = frames, digital = frames;
    if (monitors || gain) {
      analog_.assign(frames.begin(), frames.end());
      // The gain comes before the monitor mix, so the monitor paths keep their own volume and are
      // still heard when the master unit is muted.
      if (gain) ApplyChannelGains(format, gains_, analog_);
      // The line needs its own copy only when monitors are mixed in, since the master gain is
      // never applied to it.
      if (monitors && line) digital_.assign(frames.begin(), frames.end());
      if (monitors) chip_->MixMonitors(format, analog_, line ? std::span<uint8_t>(digital_) : std::span<uint8_t>());
      analog = analog_;
      if (monitors && line) digital = digital_;
    }
    if (chip_->renderSink_) chip_->renderSink_->Write(format, analog);
    if (!line) return;
    const PcmFormat stereo{format.rate, 2, 16};
    if (format.channels == 2) return chip_->spdifSink_->Write(stereo, digital);
    const size_t frameBytes = size_t(format.channels) * 2, count = digital.size() / frameBytes;
    scratch_.resize(count * 4);
    // Takes the first two 16-bit samples of each frame: with 6 channels a frame is 12 bytes, of
    // which bytes 0..3 go to the line.
    for (size_t i = 0; i < count; ++i) std::copy_n(digital.data() + i * frameBytes, 4, scratch_.data() + i * 4);
    chip_->spdifSink_->Write(stereo, scratch_);
  }
  // A gap is passed on as a length in frames. Nothing is mixed into it and the monitor FIFO is not
  // drained.
  void Gap(const PcmFormat& format, size_t frames) override {
    if (chip_->renderSink_) chip_->renderSink_->Gap(format, frames);
    if (chip_->spdifSink_ && chip_->SpdifOutOn()) chip_->spdifSink_->Gap(PcmFormat{format.rate, 2, 16}, frames);
  }

 private:
  // A plain back pointer: the tee belongs to the chip's own render endpoint, so the chip must keep
  // its address while the tee is in use.
  ChipDevice* chip_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> analog_, digital_;
  std::vector<double> gains_;
};

// The rate lists and renderChannels must not be empty even for a path the profile lacks, because
// both formats are set regardless. The start format is the highest rate and, for render, the first
// alternate's channel count.
ChipDevice::ChipDevice(ChipProfile profile) : profile_(std::move(profile)) {
  render_.SetSink(std::make_shared<RenderTee>(this));
  configuration_ = BuildChipConfiguration(profile_);
  registers_ = profile_.registers;
  render_.SetFormat(PcmFormat{TopRate(profile_.renderRates), profile_.renderChannels.front(), 16});
  capture_.SetFormat(PcmFormat{TopRate(profile_.captureRates), profile_.captureChannels, 16});
}

// The switch wins over the host's rate, and the host's rate over the default.
uint32_t ChipDevice::CaptureRate() const {
  if (captureSwitch_) return *captureSwitch_;
  return EndpointRate(kCaptureEndpoint).value_or(TopRate(profile_.captureRates));
}

// Handing the rate back restores what the host last programmed, even if that arrived while the
// switch was set: host 44100, switch 48000, then nullopt records at 44100. A chip without capture
// refuses nullopt too.
bool ChipDevice::SetCaptureRateSwitch(std::optional<uint32_t> rate) {
  const auto& rates = profile_.captureRates;
  if (!profile_.capture || (rate && std::find(rates.begin(), rates.end(), *rate) == rates.end())) return false;
  captureSwitch_ = rate;
  capture_.SetRate(CaptureRate());
  return true;
}

// The signal at the analog jacks: the monitor paths hear it whatever the
// selector picks; the recording only while it picks an analog input.
class AnalogJack : public AudioSource {
 public:
  AnalogJack(ChipDevice* chip, std::shared_ptr<AudioSource> input) : chip_(chip), input_(std::move(input)) {}
  // The input is read whatever the selector picks, so its signal moves on in time. The monitors
  // must hear it before the buffer is cleared for an unselected input.
  void Read(const PcmFormat& format, std::span<uint8_t> out) override {
    input_->Read(format, out);
    chip_->HearAnalogInput(format, out);
    if (!chip_->AnalogInputSelected()) std::fill(out.begin(), out.end(), uint8_t(0));
  }

 private:
  ChipDevice* chip_;
  std::shared_ptr<AudioSource> input_;
};

// A null input removes the jack altogether, so the monitor FIFO receives nothing new either.
void ChipDevice::SetAnalogInput(std::shared_ptr<AudioSource> input) {
  if (!input) return capture_.SetSource(nullptr);
  capture_.SetSource(std::make_shared<AnalogJack>(this, std::move(input)));
}

namespace {

// Family G's monitor volume code: the high byte counts 1.5 dB steps from
// -36 dB at 0xE4 up to +22.5 dB at 0x0B; anything else (0x80: mute) is
// silent.
constexpr uint8_t kMonitorCodeBottom = 0xE4, kMonitorSteps = 39;
constexpr double kMonitorBottomDb = -36.0, kMonitorStepDb = 1.5;
// The monitor FIFO holds at most this long of the input (a render output
// that stopped meanwhile must not make it grow).
constexpr uint32_t kMonitorFifoMs = 50;

}  // namespace

// Volume is looked up per channel but mute on channel 0, so one mute silences both sides. A mute
// that was never sent counts as off, whereas a volume that was never sent means silence.
double ChipDevice::MonitorGain(uint8_t unit, uint8_t channel) const {
  const auto mute = UnitValue(unit, kMute, 0);
  const auto volume = UnitValue(unit, kVolume, channel);
  if (!volume || volume->size() != 2 || (mute && !mute->empty() && (*mute)[0] != 0)) return 0.0;
  // The subtraction wraps in 8 bits, which puts the codes in one row across zero: 0x0B - 0xE4
  // gives 39, the top step, and 0xFC gives 24, which is 0 dB. 0x80 gives 156 and falls out of
  // range.
  const uint8_t steps = uint8_t((*volume)[1] - kMonitorCodeBottom);
  if (steps > kMonitorSteps) return 0.0;
  return std::pow(10.0, (kMonitorBottomDb + kMonitorStepDb * steps) / 20.0);
}

// Adds the channel-0 volume and the channel's own in dB; one that was never set counts as 0 dB.
// Channels start at 1, as 0 would add the common volume twice.
double ChipDevice::MasterGain(uint8_t channel) const {
  const uint8_t unit = profile_.masterUnit;
  const auto mute = UnitValue(unit, kMute, 0);
  if (mute && !mute->empty() && (*mute)[0] != 0) return 0.0;
  const VolumeRange& range = profile_.masterRange;
  int level = 0;  // 1/256 dB
  for (uint8_t ch : {uint8_t(0), channel}) {
    const auto volume = UnitValue(unit, kVolume, ch);
    if (!volume || volume->size() != 2) continue;
    const int16_t asked = int16_t(Le16(volume->data()));
    // Tested before the clamp, which would otherwise turn the silence value into the range's
    // minimum and leave the channel audible.
    if (asked == desc::uac1::kVolumeSilence) return 0.0;
    // Integer division drops the remainder towards zero: -100 with a resolution of 64 becomes -64,
    // or -0.25 dB. The clamp holds each volume by itself, so two at -46.5 dB add up to -93 dB.
    level += std::clamp<int>(asked, range.minimum, range.maximum) / range.resolution * range.resolution;
  }
  return level == 0 ? 1.0 : std::pow(10.0, level / 256.0 / 20.0);
}

// Gains are always sized to the format's channels. Returning false lets the caller skip copying
// the block, and samples that are not 16-bit pass unchanged.
bool ChipDevice::MasterGains(const PcmFormat& format, std::vector<double>& gains) const {
  gains.assign(format.channels, 1.0);
  if (format.bits != 16) return false;
  bool heard = false;
  for (size_t c = 0; c < gains.size(); ++c) {
    gains[c] = MasterGain(uint8_t(c + 1));
    heard = heard || gains[c] != 1.0;
  }
  return heard;
}

void ChipDevice::HearAnalogInput(const PcmFormat& format, std::span<const uint8_t> frames) {
  if (profile_.monitorUnits.empty() || format.bits != 16 || format.channels == 0) return;
  // Samples of another rate or channel count cannot be interleaved with the new ones, so a format
  // change drops what was waiting.
  if (!(format == monitorFormat_)) {
    monitorFifo_.clear();
    monitorFormat_ = format;
  }
  for (size_t at = 0; at + 1 < frames.size(); at += 2) monitorFifo_.push_back(int16_t(ReadSample(&frames[at], 2)));
  // The limit is a whole number of frames, so dropping the oldest samples keeps the channels in
  // place: 48000 Hz stereo allows 2400 frames, or 4800 samples.
  const size_t most = size_t(format.rate) * kMonitorFifoMs / 1000 * format.channels;
  while (monitorFifo_.size() > most) monitorFifo_.pop_front();
}

// The rates must be equal because nothing here resamples. Channel counts may differ, as
// MixMonitors maps them. A zero channel count means no input has been heard yet.
bool ChipDevice::MonitorsMix(const PcmFormat& format) const {
  return !profile_.monitorUnits.empty() && monitorFormat_.channels != 0 && format.bits == 16 &&
         format.rate == monitorFormat_.rate;
}

// Each output channel of the front pair gets the input's channel of its
// side (a mono input on both) times the sum of the paths' gains, clipped to
// 16 bits; frames the input has not given yet get nothing.
void ChipDevice::MixMonitors(const PcmFormat& format, std::span<uint8_t> frames, std::span<uint8_t> alsoTo) {
  const size_t frameBytes = format.FrameBytes(), inChannels = monitorFormat_.channels;
  if (frameBytes == 0) return;
  double gain[2] = {0.0, 0.0};
  for (uint8_t unit : profile_.monitorUnits)
    for (uint8_t c = 0; c < 2; ++c) gain[c] += MonitorGain(unit, uint8_t(c + 1));
  const size_t sides = std::min<size_t>(2, format.channels);
  // Stops as soon as the FIFO lacks one full input frame, which leaves the rest of the block
  // without monitor signal.
  for (size_t at = 0; at + frameBytes <= frames.size() && monitorFifo_.size() >= inChannels; at += frameBytes) {
    for (size_t c = 0; c < sides; ++c) {
      // For a mono input the index is held at 0, so both sides take the same sample.
      const double heard = monitorFifo_[std::min(c, inChannels - 1)];
      if (gain[c] == 0.0) continue;
      for (std::span<uint8_t> out : {frames, alsoTo}) {
        // This also skips alsoTo when it is empty, which is how a caller asks for no second
        // output.
        if (at + frameBytes > out.size()) continue;
        uint8_t* sample = &out[at + c * 2];
        // The sum is formed in double and clipped before it is stored, so 32000 + 1000 becomes
        // 32767 instead of wrapping to a negative sample.
        const double sum = ReadSample(sample, 2) + std::lround(gain[c] * heard);
        WriteSample(sample, 2, int32_t(std::clamp(sum, -32768.0, 32767.0)));
      }
    }
    // The frame is used up even when both gains are 0, so a path that is unmuted later plays the
    // current input rather than old sound.
    monitorFifo_.erase(monitorFifo_.begin(), monitorFifo_.begin() + long(inChannels));
  }
}

// A chip without a selector, or a profile that names no analog inputs, records the analog signal
// at all times. Otherwise the stored choice must be in the list.
bool ChipDevice::AnalogInputSelected() const {
  auto unit = std::find_if(profile_.units.begin(), profile_.units.end(), [](const Unit& u) { return u.selector; });
  if (unit == profile_.units.end() || profile_.analogInputs.empty()) return true;
  // Until the host picks one the chip records its first input.
  const auto value = UnitValue(unit->id, 0, 0);
  const uint8_t input = value && !value->empty() ? (*value)[0] : 1;
  return std::find(profile_.analogInputs.begin(), profile_.analogInputs.end(), input) != profile_.analogInputs.end();
}

// Stops the streams but leaves registers, unit values and programmed rates as they are.
void ChipDevice::OnConfigured(uint8_t) {
  render_.Stop();
  capture_.Stop();
}

void ChipDevice::OnAlternateSetting(uint8_t number, uint8_t alternate) {
  // The second test is needed because RenderInterface() gives 0 for a missing path, and 0 is also
  // the number of the audio control interface.
  const bool render = number == RenderInterface() && profile_.render;
  const bool capture = number == CaptureInterface() && profile_.capture;
  if (!render && !capture) return;
  IsoEndpoint& stream = render ? static_cast<IsoEndpoint&>(render_) : capture_;
  const desc::AltSettingInfo* alt = FindAlternate(number, alternate);
  // Alternate n uses renderChannels[n - 1], so a number beyond the list must stop the stream here,
  // before the lookup below.
  if (alternate == 0 || !alt || alt->endpoints.empty() || (render && alternate > profile_.renderChannels.size())) {
    stream.Stop();
    return;
  }
  const uint16_t channels = render ? profile_.renderChannels[alternate - 1u] : profile_.captureChannels;
  stream.Start(channels, 16, alt->endpoints.back().maxPacket);
}

// Packets for another endpoint, or sent before the device is configured, are dropped without any
// effect.
void ChipDevice::IsoOut(uint8_t endpoint, uint64_t frame, std::span<const uint8_t> packet) {
  if (endpoint == kRenderEndpoint && profile_.render && configuration() != 0) render_.Packet(frame, packet);
}

void ChipDevice::IsoOutRun(uint8_t endpoint, uint64_t firstFrame, std::span<const uint8_t> data,
                           std::span<const uint32_t> sizes) {
  // A model built on this one may watch the packets one at a time (its
  // IsoOut): it gets them so.
  if (typeid(*this) != typeid(ChipDevice)) return DeviceModel::IsoOutRun(endpoint, firstFrame, data, sizes);
  if (endpoint == kRenderEndpoint && profile_.render && configuration() != 0) render_.Run(firstFrame, data, sizes);
}

// Returns the bytes written into the slot; 0 stands for an empty packet.
size_t ChipDevice::IsoIn(uint8_t endpoint, uint64_t frame, std::span<uint8_t> slot) {
  if (endpoint != kCaptureEndpoint || !profile_.capture || configuration() == 0) return 0;
  return capture_.Packet(frame, slot);
}

std::string ChipDevice::Name() const { return std::string("family-") + char(std::tolower(profile_.family)); }

Bytes ChipDevice::DeviceDescriptor() const {
  return desc::Device(0x0110, 0, 64, profile_.vendorId, profile_.productId, 0x0100, 1, 2, 0);
}

// Index 0 lists the languages and is answered for any langId. The other strings exist in 0x0409
// (US English) alone, and 0x32 and 0x50 only when the profile supplies them.
std::optional<Bytes> ChipDevice::StringDescriptor(uint8_t index, uint16_t langId) const {
  if (index == 0) return desc::LangIds({0x0409});
  if (langId != 0x0409) return std::nullopt;
  switch (index) {
    case 1: return desc::String(u"kt540 simulation");
    case 2: return desc::String(u"USB Sound Chip, family " + std::u16string(1, char16_t(profile_.family)));
    case 0x32:
      if (profile_.string32) return desc::String(*profile_.string32);
      return std::nullopt;
    case 0x50:
      if (profile_.string50) return desc::String(*profile_.string50);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// A register without a value reads as 0. Looking it up with find keeps a read from adding an entry
// that State() would then report.
uint8_t ChipDevice::Register(uint8_t reg) const {
  auto it = registers_.find(reg);
  return it == registers_.end() ? 0 : it->second;
}

// The chip comes up with its S/PDIF output off until the driver switches it
// on: HID register 1 bit 1 clear on the HID chips, vendor register 9 bit 1
// clear on B and D, register 27 bit 6 set on C, register 50 bit 1 set on G.
bool ChipDevice::SpdifOutOn() const {
  if (!profile_.spdifOut) return false;
  switch (profile_.family) {
    case 'B':
    case 'D': return (Register(9) & 0x02) == 0;
    case 'C': return (Register(27) & 0x40) != 0;
    case 'G': return (Register(50) & 0x02) != 0;
    default: {
      // A clear bit means on, so a register that was never written has to be told apart from one
      // holding 0: the former leaves the output off.
      const auto reg1 = HidRegister(1);
      return reg1 && (*reg1 & 0x0002) == 0;
    }
  }
}

// The non-audio bit: HID register 0 bit 1, or vendor register 2 (B, D), 27
// (C) or 48 (G) bit 1.
bool ChipDevice::SpdifNonAudio() const {
  switch (profile_.family) {
    case 'B':
    case 'D': return (Register(2) & 0x02) != 0;
    case 'C': return (Register(27) & 0x02) != 0;
    case 'G': return (Register(48) & 0x02) != 0;
    default: {
      const auto reg0 = HidRegister(0);
      return reg0 && (*reg0 & 0x0002) != 0;
    }
  }
}

std::optional<uint16_t> ChipDevice::HidRegister(uint8_t reg) const {
  auto it = hidRegisters_.find(reg);
  if (it == hidRegisters_.end()) return std::nullopt;
  return it->second;
}

// An empty result means the host never set the control, which callers treat differently from a
// stored 0. Selector units keep their choice under selector 0, channel 0.
std::optional<Bytes> ChipDevice::UnitValue(uint8_t unit, uint8_t selector, uint8_t channel) const {
  auto it = unitValues_.find({unit, selector, channel});
  if (it == unitValues_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> ChipDevice::EndpointRate(uint8_t endpoint) const {
  auto it = endpointRates_.find(endpoint);
  if (it == endpointRates_.end()) return std::nullopt;
  return it->second;
}

// The log holds what arrives through vendor requests. SetRegister() and the EEPROM bytes filled in
// below change registers without being logged.
void ChipDevice::WriteRegister(uint8_t reg, uint8_t value) {
  registers_[reg] = value;
  registerWrites_.emplace_back(reg, value);
  // Family G's EEPROM window: 64 = 0xA1, 65 = address, 75 = count, then 76 = 0x82
  // starts the read; the bytes land in 67.. and the busy bit 7 of 76 clears.
  if (!profile_.eeprom.empty() && reg == 76 && value == 0x82 && !profile_.eepromStuck) {
    // With address 0x10 and count 4, EEPROM bytes 16..19 land in registers 67..70. Both values are
    // taken before the loop because a long read can overwrite register 75.
    uint8_t address = Register(65), count = Register(75);
    for (uint8_t i = 0; i < count && 67 + i < profile_.registerCount; ++i) {
      size_t at = size_t(address) + i;
      // Addresses past the end of the EEPROM read as 0xFF, and the position does not wrap around
      // at 256.
      registers_[uint8_t(67 + i)] = at < profile_.eeprom.size() ? profile_.eeprom[at] : 0xFF;
    }
    // The transfer completes within the write itself, so the first poll already finds 0x02. A
    // stuck EEPROM skips this block and keeps 0x82.
    registers_[76] = value & 0x7F;
  }
}

// The register number travels in wValue for the window encoding and in wIndex for the others; on
// reads the opposite field must be 0. Chips with the IndexRead encoding stall on writes.
ControlResult ChipDevice::VendorRequest(const SetupPacket& s, std::span<uint8_t> data) {
  if (s.To() != Recipient::Other) return ControlResult::Stall();
  const bool window = profile_.encoding == RegisterEncoding::ValueWindow;
  if (s.In()) {
    if (s.bRequest != (window ? 0x00 : 0x81) || s.wLength < 1 || data.empty()) return ControlResult::Stall();
    uint16_t reg = window ? s.wValue : s.wIndex;
    if ((window ? s.wIndex : s.wValue) != 0 || reg >= profile_.registerCount) return ControlResult::Stall();
    data[0] = Register(uint8_t(reg));
    return ControlResult::Ack(1);
  }
  // This write has no data stage: the byte itself is in wValue, so anything above 0xFF stalls.
  if (profile_.encoding == RegisterEncoding::IndexReadByteWrite && s.bRequest == 0x01 && s.wLength == 0 &&
      s.wIndex < profile_.registerCount && s.wValue <= 0xFF) {
    WriteRegister(uint8_t(s.wIndex), uint8_t(s.wValue));
    return ControlResult::Ack();
  }
  if (window && s.bRequest == 0x08 && s.wIndex == 0 && s.wValue < profile_.registerCount && s.wLength == 1 &&
      !data.empty()) {
    WriteRegister(uint8_t(s.wValue), data[0]);
    return ControlResult::Ack(1);
  }
  return ControlResult::Stall();
}

// Tries HID register writes first, then endpoint sampling rates, then unit controls. Each request
// is checked in full before anything is stored, so a stalled one leaves the state unchanged.
ControlResult ChipDevice::ClassRequest(const SetupPacket& s, std::span<uint8_t> data) {
  if (s.In()) return ControlResult::Stall();
  // HID register writes come to interface 3 whether or not the descriptor lists it.
  if (profile_.hid || profile_.family == 'A' || profile_.family == 'E' || profile_.family == 'F') {
    if (s.To() == Recipient::Interface && s.bRequest == kHidSetReport && s.wIndex == kHidInterface) {
      // The report is {0x20, low, high, register}: 20 02 00 01 puts 0x0002 into HID register 1,
      // which SpdifOutOn() reads as off.
      if (s.wValue != 0x0200 || data.size() != 4 || data[0] != 0x20) return ControlResult::Stall();
      const uint8_t reg = data[3];
      if (reg > (profile_.family == 'A' ? 3 : 5)) return ControlResult::Stall();
      hidWrites_.push_back({data[0], data[1], data[2], data[3]});
      hidRegisters_[reg] = uint16_t(data[1] | (data[2] << 8));
      return ControlResult::Ack(4);
    }
  }
  if (s.bRequest != kSetCur) return ControlResult::Stall();
  if (s.To() == Recipient::Endpoint) {
    const uint8_t ep = uint8_t(s.wIndex);
    const bool known = (ep == kRenderEndpoint && profile_.render) || (ep == kCaptureEndpoint && profile_.capture);
    if (!known || s.wValue != 0x0100 || data.size() != 3) return ControlResult::Stall();
    // The rate is three bytes, lowest first: 80 BB 00 is 0xBB80, or 48000 Hz.
    uint32_t rate = Le24(data.data());
    const auto& rates = ep == kRenderEndpoint ? profile_.renderRates : profile_.captureRates;
    if (std::find(rates.begin(), rates.end(), rate) == rates.end()) return ControlResult::Stall();
    // Stored before the capture rate is worked out, since CaptureRate() reads it back. While the
    // rate switch is set, the host's value is kept but does not take effect.
    endpointRates_[ep] = rate;
    if (ep == kRenderEndpoint)
      render_.SetRate(rate);
    else
      capture_.SetRate(CaptureRate());
    return ControlResult::Ack(3);
  }
  // The low byte of wIndex must name interface 0, the audio control interface, and the high byte
  // names the unit: 0x0D00 addresses unit 13.
  if (s.To() != Recipient::Interface || (s.wIndex & 0xFF) != 0) return ControlResult::Stall();
  const uint8_t id = uint8_t(s.wIndex >> 8);
  // The profile's unit list decides what answers here, not the descriptor: a unit that is missing
  // from the list stalls.
  auto unit = std::find_if(profile_.units.begin(), profile_.units.end(), [id](const Unit& u) { return u.id == id; });
  if (unit == profile_.units.end()) return ControlResult::Stall();
  if (unit->selector) {
    if (s.wValue != 0 || data.size() != 1 || data[0] > unit->inputs) return ControlResult::Stall();
    // The driver re-sends a selector's saved value at every start and power-up,
    // and that value is 0 until a source has been chosen: the chip takes 0 and
    // keeps the input it has.
    if (data[0] != 0) unitValues_[{id, 0, 0}] = Bytes(data.begin(), data.end());
    return ControlResult::Ack(1);
  }
  // wValue carries the control in its high byte and the channel in its low byte, so 0x0201 is the
  // volume of channel 1.
  const uint8_t selector = uint8_t(s.wValue >> 8), channel = uint8_t(s.wValue);
  const bool has = std::any_of(unit->controls.begin(), unit->controls.end(), [&](const UnitControl& c) {
    return c.selector == selector && c.channel == channel;
  });
  const size_t width = selector == 0x02 ? 2 : 1;  // volume is 2 bytes, mute/AGC/loudness 1
  if (!has || data.size() != width) return ControlResult::Stall();
  // The bytes are kept as sent, without clamping; MasterGain() applies the range when the value is
  // used.
  unitValues_[{id, selector, channel}] = Bytes(data.begin(), data.end());
  return ControlResult::Ack(width);
}

std::map<std::string, int64_t> ChipDevice::State() const {
  std::map<std::string, int64_t> out = DeviceModel::State();
  for (const auto& [reg, value] : registers_) out["reg." + std::to_string(reg)] = value;
  for (const auto& [reg, value] : hidRegisters_) out["hid." + std::to_string(reg)] = value;
  for (const auto& [ep, rate] : endpointRates_) out["rate." + std::to_string(ep)] = rate;
  if (profile_.render) render_.AddState(out, "render");
  if (profile_.capture) capture_.AddState(out, "capture");
  if (captureSwitch_) out["capture.switch"] = *captureSwitch_;
  if (profile_.spdifOut) {
    out["spdif.on"] = SpdifOutOn();
    out["spdif.nonaudio"] = SpdifNonAudio();
  }
  for (const auto& [key, value] : unitValues_) {
    int64_t v = 0;
    // Builds the number from the last byte down, as values are stored lowest byte first. It is
    // unsigned: a volume of -1 dB, sent as 00 FF, shows as 65280.
    for (size_t i = value.size(); i-- > 0;) v = (v << 8) | value[i];
    out["unit." + std::to_string(std::get<0>(key)) + "." + std::to_string(std::get<1>(key)) + "." +
        std::to_string(std::get<2>(key))] = v;
  }
  return out;
}

std::vector<ChipProfile> FamilyProfiles(char family) {
  switch (std::toupper(static_cast<unsigned char>(family))) {
    case 'A': return ProfilesA();
    case 'B': return ProfilesB();
    case 'C': return ProfilesC();
    case 'D': return ProfilesD();
    case 'E': return ProfilesE();
    case 'F': return ProfilesF();
    case 'G': return ProfilesG();
    default: return {};
  }
}

// The first profile in a family's list is its default, so the order of that list matters. Variant
// names must match exactly, including case, although the family letter may be in either case.
std::optional<ChipProfile> FindProfile(char family, const std::string& variant) {
  std::vector<ChipProfile> all = FamilyProfiles(family);
  if (all.empty()) return std::nullopt;
  if (variant.empty()) return all.front();
  for (ChipProfile& p : all)
    if (p.variant == variant) return p;
  return std::nullopt;
}

// Gives null for an unknown family or variant, but a profile whose descriptors exceed its length
// makes the constructor throw.
std::unique_ptr<ChipDevice> CreateChipDevice(char family, const std::string& variant) {
  std::optional<ChipProfile> p = FindProfile(family, variant);
  if (!p) return nullptr;
  return std::make_unique<ChipDevice>(std::move(*p));
}

}  // namespace sim::families
