#include "sim/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <sstream>

namespace sim {

std::string PcmFormat::ToString() const {
  std::ostringstream s;
  s << rate << " Hz, " << channels << " ch, " << bits << " bit";
  return s.str();
}

int32_t ReadSample(const uint8_t* p, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= uint32_t(p[i]) << (8 * i);
  if (bytes < 4) {
    const unsigned shift = unsigned(32 - 8 * bytes);
    return int32_t(v << shift) >> shift;
  }
  return int32_t(v);
}

void WriteSample(uint8_t* p, size_t bytes, int32_t value) {
  for (size_t i = 0; i < bytes; ++i) p[i] = uint8_t(uint32_t(value) >> (8 * i));
}

void ApplyChannelGains(const PcmFormat& format, std::span<const double> gains, std::span<uint8_t> frames) {
  const size_t sb = format.SampleBytes(), fb = format.FrameBytes();
  const long full = long(std::ldexp(1.0, int(format.bits) - 1));
  for (size_t p = 0; fb && p + fb <= frames.size(); p += fb)
    for (unsigned c = 0; c < format.channels; ++c) {
      const long heard = std::lround(ReadSample(&frames[p + c * sb], sb) * gains[c]);
      WriteSample(&frames[p + c * sb], sb, int32_t(std::clamp(heard, -full, full - 1)));
    }
}

void AudioSink::Gap(const PcmFormat& format, size_t frames) {
  std::vector<uint8_t> zeros(format.FrameBytes() * std::min<size_t>(frames, 4800));
  while (frames > 0) {
    size_t n = std::min<size_t>(frames, 4800);
    Write(format, std::span<const uint8_t>(zeros.data(), n * format.FrameBytes()));
    frames -= n;
  }
}

void AudioSource::Skip(const PcmFormat& format, uint64_t frames) {
  const size_t fb = format.FrameBytes();
  if (fb == 0) return;
  std::vector<uint8_t> scratch(fb * size_t(std::min<uint64_t>(frames, 4800)));
  while (frames > 0) {
    const size_t n = size_t(std::min<uint64_t>(frames, 4800));
    Read(format, std::span<uint8_t>(scratch.data(), n * fb));
    frames -= n;
  }
}

void MemorySink::Write(const PcmFormat& format, std::span<const uint8_t> frames) {
  if (haveFormat_ && !(format == format_)) ++formatChanges_;
  format_ = format;
  haveFormat_ = true;
  bytes_.insert(bytes_.end(), frames.begin(), frames.end());
}

void MemorySink::Gap(const PcmFormat& format, size_t frames) {
  gapFrames_ += frames;
  AudioSink::Gap(format, frames);
}

std::vector<int32_t> MemorySink::Channel(unsigned channel) const {
  std::vector<int32_t> out;
  const size_t fb = format_.FrameBytes(), sb = format_.SampleBytes();
  if (fb == 0 || channel >= format_.channels) return out;
  out.reserve(bytes_.size() / fb);
  for (size_t p = 0; p + fb <= bytes_.size(); p += fb) out.push_back(ReadSample(&bytes_[p + channel * sb], sb));
  return out;
}

void CountingSink::Write(const PcmFormat& format, std::span<const uint8_t> frames) {
  if (format.FrameBytes()) frames_ += frames.size() / format.FrameBytes();
}

void SilenceSource::Read(const PcmFormat&, std::span<uint8_t> out) { std::memset(out.data(), 0, out.size()); }

void ToneSource::Read(const PcmFormat& format, std::span<uint8_t> out) {
  const size_t fb = format.FrameBytes(), sb = format.SampleBytes();
  if (fb == 0 || format.rate == 0) return;
  const double full = std::ldexp(1.0, int(format.bits) - 1) - 1.0;
  const double step = hz_ / format.rate;
  for (size_t p = 0; p + fb <= out.size(); p += fb) {
    const auto v = int32_t(std::lround(full * amplitude_ * std::sin(2.0 * std::numbers::pi * phase_)));
    for (unsigned c = 0; c < format.channels; ++c) WriteSample(&out[p + c * sb], sb, v);
    phase_ += step;
    phase_ -= std::floor(phase_);
  }
}

namespace {
int32_t Wrap(uint32_t counter, uint16_t bits) {
  if (bits >= 32) return int32_t(counter);
  const unsigned shift = 32u - bits;
  return int32_t(counter << shift) >> shift;
}
}  // namespace

void CounterSource::Read(const PcmFormat& format, std::span<uint8_t> out) {
  const size_t sb = format.SampleBytes();
  if (sb == 0) return;
  for (size_t p = 0; p + sb <= out.size(); p += sb) WriteSample(&out[p], sb, Wrap(next_++, format.bits));
}

void CounterCheck::Feed(const PcmFormat& format, std::span<const uint8_t> frames) {
  const size_t sb = format.SampleBytes();
  if (sb == 0) return;
  for (size_t p = 0; p + sb <= frames.size(); p += sb) {
    const int32_t got = ReadSample(&frames[p], sb), want = Wrap(expected_, format.bits);
    if (got != want) {
      if (firstBreak_ < 0) {
        firstBreak_ = int64_t(samples_);
        firstGot_ = got;
        firstWanted_ = want;
      }
      ++breaks_;
    }
    // Resynchronise on what arrived so one loss counts once.
    const unsigned shift = format.bits >= 32 ? 0 : 32u - format.bits;
    const uint32_t mask = shift ? (~0u >> shift) : ~0u;
    expected_ = ((expected_ & ~mask) | (uint32_t(got) & mask)) + 1;
    ++samples_;
  }
}

std::string CounterCheck::Describe() const {
  std::ostringstream s;
  s << samples_ << " samples, " << breaks_ << " breaks";
  if (firstBreak_ >= 0) s << "; first at sample " << firstBreak_ << ": got " << firstGot_ << ", wanted " << firstWanted_;
  return s.str();
}

}  // namespace sim
