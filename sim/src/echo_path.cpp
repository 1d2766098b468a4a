#include "sim/echo_path.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

double FullScale(uint16_t bits) { return std::ldexp(1.0, int(bits) - 1); }

int32_t ToSample(double x, uint16_t bits) {
  const double full = FullScale(bits);
  return int32_t(std::clamp(std::lround(x * full), long(-full), long(full - 1)));
}

}  // namespace

double ArraySource::Next() {
  if (next_ >= samples_.size()) {
    if (!loop_ || samples_.empty()) return 0.0;
    next_ = 0;
  }
  return samples_[next_++];
}

void ArraySource::Read(const PcmFormat& format, std::span<uint8_t> out) {
  const size_t fb = format.FrameBytes(), sb = format.SampleBytes();
  if (fb == 0) return;
  for (size_t p = 0; p + fb <= out.size(); p += fb) {
    const int32_t v = ToSample(Next(), format.bits);
    for (unsigned c = 0; c < format.channels; ++c) WriteSample(&out[p + c * sb], sb, v);
  }
}

void RenderLoopback::Write(const PcmFormat& format, std::span<const uint8_t> frames) {
  const size_t fb = format.FrameBytes();
  if (fb == 0) return;
  bits_ = format.bits;
  for (size_t p = 0; p + fb <= frames.size(); p += fb) waiting_.push_back(ReadSample(&frames[p], format.SampleBytes()));
}

void RenderLoopback::Read(const PcmFormat& format, std::span<uint8_t> out) {
  const size_t fb = format.FrameBytes(), sb = format.SampleBytes();
  if (fb == 0) return;
  for (size_t p = 0; p + fb <= out.size(); p += fb) {
    double x = 0.0;
    if (!waiting_.empty()) {
      x = waiting_.front() / FullScale(bits_);
      waiting_.pop_front();
    }
    const int32_t v = ToSample(x, format.bits);
    for (unsigned c = 0; c < format.channels; ++c) WriteSample(&out[p + c * sb], sb, v);
  }
}

EchoCaptureSource::EchoCaptureSource(std::shared_ptr<AudioSource> far, std::shared_ptr<AudioSource> near,
                                     EchoPathShape shape, uint32_t seed)
    : far_(std::move(far)), near_(std::move(near)), shape_(std::move(shape)), random_(seed) {}

double EchoCaptureSource::ReadMono(AudioSource& source, const PcmFormat& format) {
  PcmFormat mono = format;
  mono.channels = 1;
  scratch_.resize(mono.FrameBytes());
  source.Read(mono, scratch_);
  return ReadSample(scratch_.data(), mono.SampleBytes()) / FullScale(format.bits);
}

void EchoCaptureSource::Generate(const PcmFormat& format, size_t frames, std::vector<double>& reference,
                                 std::vector<double>& microphone) {
  for (size_t i = 0; i < frames; ++i) {
    const double far = far_ ? ReadMono(*far_, format) : 0.0;
    const double near = near_ ? ReadMono(*near_, format) : 0.0;
    const size_t span = shape_.delayFrames + shape_.impulse.size();
    history_.push_back(far);
    // Keep what the longest path reaches, and a little more so a change to a
    // longer path finds its history.
    if (history_.size() > 2 * span + 4096) history_.erase(history_.begin(), history_.end() - span);
    double echo = 0.0;
    const size_t newest = history_.size() - 1;
    for (size_t k = 0; k < shape_.impulse.size(); ++k) {
      const size_t back = shape_.delayFrames + k;
      if (back > newest) break;
      echo += shape_.impulse[k] * history_[newest - back];
    }
    reference.push_back(far);
    microphone.push_back(near + echo + shape_.noiseRms * noise_(random_));
  }
}

void EchoCaptureSource::Read(const PcmFormat& format, std::span<uint8_t> out) {
  const size_t fb = format.FrameBytes(), sb = format.SampleBytes();
  if (fb == 0) return;
  std::vector<double> reference, microphone;
  Generate(format, out.size() / fb, reference, microphone);
  for (size_t i = 0; i < reference.size(); ++i) {
    uint8_t* frame = &out[i * fb];
    WriteSample(frame, sb, ToSample(reference[i], format.bits));
    for (unsigned c = 1; c < format.channels; ++c) WriteSample(frame + c * sb, sb, ToSample(microphone[i], format.bits));
  }
}

}  // namespace sim
