// Audio sources and sinks behind the simulated devices: what a device plays
// goes to a sink, what it records comes from a source. Samples are little-
// endian signed PCM in containers of (bits + 7) / 8 bytes, interleaved.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct PcmFormat {
  uint32_t rate = 48000;
  uint16_t channels = 2;
  uint16_t bits = 16;

  size_t SampleBytes() const { return (bits + 7u) / 8u; }
  size_t FrameBytes() const { return SampleBytes() * channels; }
  bool operator==(const PcmFormat&) const = default;
  std::string ToString() const;  // "48000 Hz, 2 ch, 16 bit"
};

// Reads and writes one sample of `bytes` bytes (1..4), sign-extended.
int32_t ReadSample(const uint8_t* p, size_t bytes);
void WriteSample(uint8_t* p, size_t bytes, int32_t value);

// Multiplies each channel's samples by its gain (one for each channel of
// `format`), rounded and held to the format's range: what a feature unit's
// volume does to the frames it passes.
void ApplyChannelGains(const PcmFormat& format, std::span<const double> gains, std::span<uint8_t> frames);

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Whole frames of `format`; the format may change between calls.
  virtual void Write(const PcmFormat& format, std::span<const uint8_t> frames) = 0;
  // The device stopped hearing the host for `frames` frames (a gap in the
  // isochronous stream); default: written as silence.
  virtual void Gap(const PcmFormat& format, size_t frames);
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Fills `out` (a whole number of frames of `format`).
  virtual void Read(const PcmFormat& format, std::span<uint8_t> out) = 0;
  // Passes over `frames` frames that nobody hears (a device recorded them in
  // frames the host did not ask for); default: read and dropped.
  virtual void Skip(const PcmFormat& format, uint64_t frames);
};

// Keeps everything it is given, for assertions.
class MemorySink : public AudioSink {
 public:
  void Write(const PcmFormat& format, std::span<const uint8_t> frames) override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const PcmFormat& format() const { return format_; }
  uint64_t frames() const { return format_.FrameBytes() ? bytes_.size() / format_.FrameBytes() : 0; }
  uint64_t gapFrames() const { return gapFrames_; }
  int formatChanges() const { return formatChanges_; }
  // Sample `channel` of every frame, sign-extended.
  std::vector<int32_t> Channel(unsigned channel) const;
  void Gap(const PcmFormat& format, size_t frames) override;
  void Clear() { bytes_.clear(); }

 private:
  std::vector<uint8_t> bytes_;
  PcmFormat format_{};
  bool haveFormat_ = false;
  int formatChanges_ = 0;
  uint64_t gapFrames_ = 0;
};

// Counts frames and drops the data (long runs where only the count matters).
class CountingSink : public AudioSink {
 public:
  void Write(const PcmFormat& format, std::span<const uint8_t> frames) override;
  void Gap(const PcmFormat&, size_t frames) override { gapFrames_ += frames; }
  uint64_t frames() const { return frames_; }
  uint64_t gapFrames() const { return gapFrames_; }

 private:
  uint64_t frames_ = 0;
  uint64_t gapFrames_ = 0;
};

class SilenceSource : public AudioSource {
 public:
  void Read(const PcmFormat& format, std::span<uint8_t> out) override;
};

// A sine of `hz` at `amplitude` (0..1 of full scale) on every channel; the
// phase runs on across calls and format changes.
class ToneSource : public AudioSource {
 public:
  explicit ToneSource(double hz = 1000.0, double amplitude = 0.5) : hz_(hz), amplitude_(amplitude) {}
  void Read(const PcmFormat& format, std::span<uint8_t> out) override;

 private:
  double hz_, amplitude_;
  double phase_ = 0.0;  // cycles, in [0, 1)
};

// Every sample is the next value of a counter (channel c of frame n holds
// start + n * channels + c, wrapped to the sample width), so a lost, repeated
// or reordered sample shows as a break in the sequence.
class CounterSource : public AudioSource {
 public:
  explicit CounterSource(uint32_t start = 0) : next_(start) {}
  void Read(const PcmFormat& format, std::span<uint8_t> out) override;
  void Skip(const PcmFormat& format, uint64_t frames) override { next_ += uint32_t(frames * format.channels); }
  uint32_t next() const { return next_; }

 private:
  uint32_t next_;
};

// Checks a stream of interleaved samples against the counter pattern.
class CounterCheck {
 public:
  explicit CounterCheck(uint32_t start = 0) : expected_(start) {}
  // Feeds whole frames; `bits` decides the wrap.
  void Feed(const PcmFormat& format, std::span<const uint8_t> frames);
  uint64_t samples() const { return samples_; }
  uint64_t breaks() const { return breaks_; }  // places where the sequence jumped
  // The sample index of the first break, or -1.
  int64_t firstBreak() const { return firstBreak_; }
  std::string Describe() const;

 private:
  uint32_t expected_;
  uint64_t samples_ = 0;
  uint64_t breaks_ = 0;
  int64_t firstBreak_ = -1;
  int32_t firstGot_ = 0, firstWanted_ = 0;
};

}  // namespace sim

namespace sim {

// Runs a CounterCheck over everything written and counts the frames.
class CounterCheckSink : public AudioSink {
 public:
  explicit CounterCheckSink(uint32_t start = 0) : check_(start) {}
  void Write(const PcmFormat& format, std::span<const uint8_t> frames) override {
    check_.Feed(format, frames);
    if (format.FrameBytes()) frames_ += frames.size() / format.FrameBytes();
  }
  void Gap(const PcmFormat&, size_t frames) override { gapFrames_ += frames; }
  const CounterCheck& check() const { return check_; }
  uint64_t frames() const { return frames_; }
  uint64_t gapFrames() const { return gapFrames_; }

 private:
  CounterCheck check_;
  uint64_t frames_ = 0;
  uint64_t gapFrames_ = 0;
};

}  // namespace sim
