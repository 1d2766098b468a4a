// A generic USB Audio Class 1.0 speaker and microphone: one stereo (or
// configured) render stream on interface 1, one capture stream on
// interface 2, each with a feature unit (mute, volume) and a sampling
// frequency control on its endpoint. Used to test the bus and the streaming
// paths without any chip family's quirks.
//
//   IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker)        AS interface 1, EP 0x01 OUT
//   IT 4 (microphone)    -> FU 5 -> OT 6 (USB streaming)  AS interface 2, EP 0x82 IN
#pragma once

#include <memory>
#include <vector>

#include "sim/audio.h"
#include "sim/device_model.h"
#include "sim/iso_endpoint.h"

namespace sim {

struct Uac1Config {
  uint16_t vendorId = 0x1209;
  uint16_t productId = 0x5401;
  uint16_t release = 0x0100;
  std::u16string manufacturer = u"kt540 simulation";
  std::u16string product = u"Generic USB Audio 1.0";
  std::u16string serial = u"0001";
  PcmFormat render{48000, 2, 16};
  PcmFormat capture{48000, 2, 16};
  std::vector<uint32_t> rates{44100, 48000};
  bool hasCapture = true;
  // The microphone's sample clock against the bus frame clock (an
  // asynchronous IN endpoint): +100 produces 100 ppm more samples per frame.
  int32_t captureClockPpm = 0;
  // A frame in which the host sent nothing is played as silence.
  bool fillGapsWithSilence = true;
};

class GenericUac1Device : public DeviceModel {
 public:
  explicit GenericUac1Device(Uac1Config config = {});

  std::string Name() const override { return "generic-uac1"; }
  Bytes DeviceDescriptor() const override;
  Bytes ConfigurationDescriptor() const override { return configuration_; }
  std::optional<Bytes> StringDescriptor(uint8_t index, uint16_t langId) const override;

  void IsoOut(uint8_t endpoint, uint64_t frame, std::span<const uint8_t> packet) override;
  size_t IsoIn(uint8_t endpoint, uint64_t frame, std::span<uint8_t> slot) override;
  std::map<std::string, int64_t> State() const override;

  void SetRenderSink(std::shared_ptr<AudioSink> sink) { render_.SetSink(std::move(sink)); }
  // The default source is a counter pattern; null records silence.
  void SetCaptureSource(std::shared_ptr<AudioSource> source) { capture_.SetSource(std::move(source)); }
  const Uac1Config& config() const { return config_; }
  const PcmFormat& renderFormat() const { return render_.format(); }
  const PcmFormat& captureFormat() const { return capture_.format(); }
  const IsoOutEndpoint& renderEndpoint() const { return render_; }
  const IsoInEndpoint& captureEndpoint() const { return capture_; }

  static constexpr uint8_t kRenderEndpoint = 0x01;
  static constexpr uint8_t kCaptureEndpoint = 0x82;
  static constexpr uint8_t kRenderInterface = 1;
  static constexpr uint8_t kCaptureInterface = 2;
  static constexpr uint8_t kRenderFeatureUnit = 2;
  static constexpr uint8_t kCaptureFeatureUnit = 5;

 protected:
  ControlResult ClassRequest(const SetupPacket& setup, std::span<uint8_t> data) override;
  void OnAlternateSetting(uint8_t interfaceNumber, uint8_t alternate) override;

 private:
  struct FeatureUnit {
    uint8_t channels = 2;
    bool mute = false;
    std::vector<int16_t> volume;  // 1/256 dB, master first
  };
  ControlResult FeatureRequest(const SetupPacket& setup, std::span<uint8_t> data);
  ControlResult EndpointRequest(const SetupPacket& setup, std::span<uint8_t> data);
  FeatureUnit* Unit(uint8_t id);
  static void ApplyGain(const FeatureUnit& unit, std::span<uint8_t> frames, const PcmFormat& format);
  uint16_t MaxPacketOf(uint8_t interfaceNumber) const;

  Uac1Config config_;
  Bytes configuration_;
  IsoOutEndpoint render_;
  IsoInEndpoint capture_;
  FeatureUnit renderUnit_, captureUnit_;
};

}  // namespace sim
