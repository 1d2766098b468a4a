// The room between a device's loudspeakers and its microphone: what the
// device plays reaches its analog input through an impulse response, on top
// of whatever the input hears of its own (the near end). The path is the
// device's render sink (it passes every write on to the sink behind it) and
// the source of its analog input.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sim/audio.h"

namespace sim {

class AcousticPath : public AudioSink, public AudioSource {
 public:
  // `impulse`: taps at the capture rate, full scale 1.0 in, 1.0 out.
  // `near`: the input's own signal (null: silence); `behind`: the sink that
  // gets what the device played (null: none).
  AcousticPath(std::vector<double> impulse, std::shared_ptr<AudioSource> near, std::shared_ptr<AudioSink> behind);

  // The loudspeaker side: the front pair's mean is what the room hears.
  void Write(const PcmFormat& format, std::span<const uint8_t> frames) override;
  void Gap(const PcmFormat& format, size_t frames) override;
  // The microphone side: the near end with the echo added to each channel,
  // rounded and saturated to the format's samples.
  void Read(const PcmFormat& format, std::span<uint8_t> out) override;

  // The loudspeaker samples the microphone has not heard yet.
  size_t Waiting() const { return waiting_.size(); }

 private:
  double NextFar(uint32_t captureRate);

  std::vector<double> impulse_;
  std::shared_ptr<AudioSource> near_;
  std::shared_ptr<AudioSink> behind_;
  std::deque<double> waiting_;  // played, not yet heard (at the render rate)
  uint32_t renderRate_ = 0;
  double phase_ = 0;            // between waiting_[0] and [1] when the rates differ
  std::vector<double> heard_;   // the far end at the capture rate, a ring of the impulse's length
  size_t heardAt_ = 0;
  std::vector<uint8_t> nearBytes_;
};

}  // namespace sim
