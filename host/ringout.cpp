#include "ringout.h"

#include <algorithm>
#include <cmath>

namespace host {

void QuietWatch::Write(const sim::PcmFormat& format, std::span<const uint8_t> frames) {
  if (out_) out_->Write(format, frames);
  rate_ = format.rate;
  const size_t frameBytes = format.FrameBytes();
  if (frameBytes == 0) return;
  size_t end = frames.size();
  while (end >= frameBytes && QuietFrame(format, frames.data() + (end - frameBytes))) end -= frameBytes;
  quiet_ = end == 0 ? quiet_ + frames.size() / frameBytes : (frames.size() - end) / frameBytes;
}

bool QuietWatch::QuietFrame(const sim::PcmFormat& format, const uint8_t* frame) const {
  const size_t frameBytes = format.FrameBytes();
  if (level_ == 0 || format.bits != 16)
    return std::all_of(frame, frame + frameBytes, [](uint8_t b) { return b == 0; });
  for (size_t i = 0; i + 2 <= frameBytes; i += 2) {
    const int v = int16_t(uint16_t(frame[i] | frame[i + 1] << 8));
    if (v > level_ || v < -level_) return false;
  }
  return true;
}

void QuietWatch::Gap(const sim::PcmFormat& format, size_t frames) {
  if (out_) out_->Gap(format, frames);
  rate_ = format.rate;
  quiet_ += frames;
}

int64_t RingOut::LeastTicks(double decay, double hfRatio) {
  const double seconds = decay * std::max(1.0, hfRatio);
  return std::isfinite(seconds) && seconds > 0.0 ? std::min(int64_t(seconds * plat::kTicksPerSecond), kMostTicks) : 0;
}

}  // namespace host
