#include "sim/wav_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim {

WavSink::WavSink(std::filesystem::path path) : path_(std::move(path)) {}

WavSink::~WavSink() {
  if (file_) sf_close(file_);
}

void WavSink::Write(const PcmFormat& format, std::span<const uint8_t> frames) {
  const size_t fb = format.FrameBytes();
  if (fb == 0) return;
  if (!file_ && error_.empty()) {
    int sub = format.bits <= 16 ? SF_FORMAT_PCM_16 : format.bits <= 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32;
    if (format.SampleBytes() * 8 != (format.bits <= 16 ? 16u : format.bits <= 24 ? 24u : 32u)) {
      error_ = "no WAVE layout for " + format.ToString();
    } else {
      SF_INFO info{};
      info.samplerate = int(format.rate);
      info.channels = format.channels;
      info.format = SF_FORMAT_WAV | sub;
      file_ = sf_open(path_.string().c_str(), SFM_WRITE, &info);
      if (!file_) error_ = std::string("cannot write ") + path_.string() + ": " + sf_strerror(nullptr);
      format_ = format;
    }
  }
  if (!file_ || !(format == format_)) {
    dropped_ += frames.size() / fb;
    return;
  }
  // WAVE PCM is little-endian signed in the sample's own container: the bytes go as they are.
  const sf_count_t n = sf_count_t(frames.size() / fb * fb);
  if (sf_write_raw(file_, frames.data(), n) != n) error_ = std::string("write failed: ") + sf_strerror(file_);
  frames_ += frames.size() / fb;
}

void WavSink::Close() {
  if (file_) {
    sf_write_sync(file_);
    sf_close(file_);
    file_ = nullptr;
  }
  if (!error_.empty()) throw std::runtime_error(path_.string() + ": " + error_);
}

WavSource::WavSource(std::filesystem::path path, bool loop) : loop_(loop) {
  SF_INFO info{};
  file_ = sf_open(path.string().c_str(), SFM_READ, &info);
  if (!file_) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  rate_ = uint32_t(info.samplerate);
  channels_ = unsigned(info.channels);
}

WavSource::~WavSource() {
  if (file_) sf_close(file_);
}

void WavSource::Read(const PcmFormat& format, std::span<uint8_t> out) {
  const size_t fb = format.FrameBytes(), sb = format.SampleBytes();
  if (fb == 0) return;
  const size_t frames = out.size() / fb;
  std::vector<int> in(frames * channels_);
  size_t got = 0;
  bool rewound = false;  // an empty file must not loop forever
  while (got < frames && !finished_) {
    sf_count_t n = sf_readf_int(file_, in.data() + got * channels_, sf_count_t(frames - got));
    if (n > 0) {
      got += size_t(n);
      rewound = false;
    } else if (loop_ && !rewound && sf_seek(file_, 0, SEEK_SET) == 0) {
      rewound = true;
    } else {
      finished_ = true;
    }
  }
  std::memset(out.data(), 0, out.size());
  const unsigned shift = 32u - format.bits;
  for (size_t f = 0; f < got; ++f)
    for (unsigned c = 0; c < format.channels; ++c)
      WriteSample(&out[f * fb + c * sb], sb, in[f * channels_ + c % channels_] >> shift);
}

AnalogFileSource::AnalogFileSource(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.string().c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) {
    sf_close(file);
    throw std::runtime_error(path.string() + ": no audio in the file");
  }
  rate_ = uint32_t(info.samplerate);
  channels_ = unsigned(info.channels);
  std::vector<float> block(4096 * size_t(channels_));
  for (;;) {
    const sf_count_t got = sf_readf_float(file, block.data(), 4096);
    if (got <= 0) break;
    samples_.insert(samples_.end(), block.begin(), block.begin() + got * channels_);
  }
  sf_close(file);
  frames_ = samples_.size() / channels_;
}

void AnalogFileSource::Read(const PcmFormat& format, std::span<uint8_t> out) {
  const size_t fb = format.FrameBytes();
  if (!fb || !format.rate) return;
  const double step = double(rate_) / format.rate;
  const double scale = double((1u << (format.bits - 1)) - 1);
  const int32_t top = int32_t((1u << (format.bits - 1)) - 1), bottom = -top - 1;
  for (size_t f = 0; f < out.size() / fb; ++f) {
    const uint64_t i = uint64_t(position_);
    const double frac = position_ - double(i);
    for (unsigned c = 0; c < format.channels; ++c) {
      const unsigned from = c % channels_;
      double value = 0;
      if (i < frames_) {
        const double a = samples_[i * channels_ + from];
        const double b = i + 1 < frames_ ? samples_[(i + 1) * channels_ + from] : 0.0;
        value = a + (b - a) * frac;
      }
      const double scaled = std::round(value * scale);
      WriteSample(out.data() + f * fb + c * format.SampleBytes(), format.SampleBytes(),
                  int32_t(std::clamp(scaled, double(bottom), double(top))));
    }
    position_ += step;
  }
}

}  // namespace sim
