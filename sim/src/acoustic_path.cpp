#include "sim/acoustic_path.h"

#include <algorithm>
#include <cmath>

namespace sim {

AcousticPath::AcousticPath(std::vector<double> impulse, std::shared_ptr<AudioSource> near,
                           std::shared_ptr<AudioSink> behind)
    : impulse_(std::move(impulse)), near_(std::move(near)), behind_(std::move(behind)) {
  if (impulse_.empty()) impulse_.push_back(0.0);
  heard_.assign(impulse_.size(), 0.0);
}

void AcousticPath::Write(const PcmFormat& format, std::span<const uint8_t> frames) {
  if (behind_) behind_->Write(format, frames);
  const size_t fb = format.FrameBytes(), sb = format.SampleBytes();
  if (fb == 0) return;
  renderRate_ = format.rate;
  const double full = std::ldexp(1.0, int(format.bits) - 1);
  const unsigned pair = std::min<unsigned>(format.channels, 2);
  for (size_t p = 0; p + fb <= frames.size(); p += fb) {
    double sum = 0;
    for (unsigned c = 0; c < pair; ++c) sum += ReadSample(&frames[p + c * sb], sb);
    waiting_.push_back(sum / pair / full);
  }
}

void AcousticPath::Gap(const PcmFormat& format, size_t frames) {
  if (behind_) behind_->Gap(format, frames);
  renderRate_ = format.rate;
  waiting_.insert(waiting_.end(), frames, 0.0);
}

// The loudspeaker's next sample as the microphone's clock takes it: one for
// one at the same rate, linearly between two at another; silence when the
// device plays nothing.
double AcousticPath::NextFar(uint32_t captureRate) {
  if (waiting_.empty()) return 0.0;
  if (renderRate_ == 0 || renderRate_ == captureRate) {
    const double x = waiting_.front();
    waiting_.pop_front();
    return x;
  }
  if (waiting_.size() < 2) return waiting_.front();
  const double x = waiting_[0] + (waiting_[1] - waiting_[0]) * phase_;
  phase_ += double(renderRate_) / captureRate;
  while (phase_ >= 1.0 && waiting_.size() > 1) phase_ -= 1.0, waiting_.pop_front();
  return x;
}

void AcousticPath::Read(const PcmFormat& format, std::span<uint8_t> out) {
  const size_t fb = format.FrameBytes(), sb = format.SampleBytes();
  if (fb == 0) return;
  if (near_) {
    near_->Read(format, out);
  } else {
    std::fill(out.begin(), out.end(), uint8_t(0));
  }
  const double full = std::ldexp(1.0, int(format.bits) - 1);
  const size_t taps = impulse_.size();
  for (size_t p = 0; p + fb <= out.size(); p += fb) {
    heardAt_ = (heardAt_ + 1) % taps;
    heard_[heardAt_] = NextFar(format.rate);
    double echo = 0;
    for (size_t k = 0, at = heardAt_; k < taps; ++k, at = at ? at - 1 : taps - 1) echo += impulse_[k] * heard_[at];
    for (unsigned c = 0; c < format.channels; ++c) {
      uint8_t* sample = &out[p + c * sb];
      const double v = ReadSample(sample, sb) + echo * full;
      WriteSample(sample, sb, int32_t(std::clamp(std::lround(v), long(-full), long(full - 1))));
    }
  }
}

}  // namespace sim
