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
  while (end >= frameBytes &&
         std::all_of(frames.begin() + long(end - frameBytes), frames.begin() + long(end), [](uint8_t b) { return b == 0; })) {
    end -= frameBytes;
  }
  quiet_ = end == 0 ? quiet_ + frames.size() / frameBytes : (frames.size() - end) / frameBytes;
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
