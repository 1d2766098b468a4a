#include "ringout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace host {

void QuietWatch::Write(const sim::PcmFormat& format, std::span<const uint8_t> frames) {
  if (out_) out_->Write(format, frames);
  rate_ = format.rate;
  const size_t frameBytes = format.FrameBytes();
  if (frameBytes == 0) return;
  const uint8_t* data = frames.data();
  size_t end = frames.size();
  if (level_ == 0 || format.bits != 16) {
    // The whole frames of zeros at the end, from the zero bytes there, which
    // are counted a word at a time (a device's silent tail is most of a short
    // run's output).
    size_t sound = frames.size();  // one past the last nonzero byte
    for (uint64_t word = 0; sound >= sizeof(word); sound -= sizeof(word)) {
      std::memcpy(&word, data + sound - sizeof(word), sizeof(word));
      if (word != 0) break;
    }
    while (sound > 0 && data[sound - 1] == 0) --sound;
    end = frames.size() - (frames.size() - sound) / frameBytes * frameBytes;
  } else {
    while (end >= frameBytes && QuietFrame(format, data + (end - frameBytes))) end -= frameBytes;
  }
  quiet_ = end == 0 ? quiet_ + frames.size() / frameBytes : (frames.size() - end) / frameBytes;
}

bool QuietWatch::QuietFrame(const sim::PcmFormat& format, const uint8_t* frame) const {
  const size_t frameBytes = format.FrameBytes();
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
