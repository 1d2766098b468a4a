// The acoustic path from a device's loudspeaker to its microphone, for
// devices that loop the loudspeaker signal back beside the microphone: the
// capture carries the reference (what is played) in the left channel and the
// microphone in the right, where the microphone hears the near-end talker,
// the reference through a delay and an impulse response, and noise.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "sim/audio.h"

namespace sim {

struct EchoPathShape {
  uint32_t delayFrames = 0;            // bulk delay before the impulse response
  std::vector<double> impulse{1.0};    // taps at the capture rate
  double noiseRms = 0.0;               // of full scale, white and Gaussian
};

// A mono stream from an array of samples (full scale 1.0), then silence or
// the array again.
class ArraySource : public AudioSource {
 public:
  explicit ArraySource(std::vector<double> samples, bool loop = false)
      : samples_(std::move(samples)), loop_(loop) {}
  void Read(const PcmFormat& format, std::span<uint8_t> out) override;
  double Next();

 private:
  std::vector<double> samples_;
  bool loop_;
  size_t next_ = 0;
};

// What a device plays, kept in order to be read back as the far end of an
// echo path: the render sink of a model and the reference of its capture.
class RenderLoopback : public AudioSink, public AudioSource {
 public:
  void Write(const PcmFormat& format, std::span<const uint8_t> frames) override;
  // Channel 0 of what was played; silence where nothing is waiting.
  void Read(const PcmFormat& format, std::span<uint8_t> out) override;

 private:
  std::deque<int32_t> waiting_;
  uint16_t bits_ = 16;
};

// The capture of an echo-cancelling device. `far` and `near` are read as
// mono (their channel 0) at the capture format; the shape may change while
// the stream runs (a path change), keeping the reference history.
class EchoCaptureSource : public AudioSource {
 public:
  EchoCaptureSource(std::shared_ptr<AudioSource> far, std::shared_ptr<AudioSource> near, EchoPathShape shape,
                    uint32_t seed = 1);
  void Read(const PcmFormat& format, std::span<uint8_t> out) override;
  void SetShape(EchoPathShape shape) { shape_ = std::move(shape); }
  // Fills `reference` and `microphone` (full scale 1.0) with `frames` more
  // samples of the stream, without the 16-bit rounding of Read.
  void Generate(const PcmFormat& format, size_t frames, std::vector<double>& reference,
                std::vector<double>& microphone);

 private:
  double ReadMono(AudioSource& source, const PcmFormat& format);

  std::shared_ptr<AudioSource> far_, near_;
  EchoPathShape shape_;
  std::vector<double> history_;  // the reference, newest last
  std::mt19937 random_;
  std::normal_distribution<double> noise_{0.0, 1.0};
  std::vector<uint8_t> scratch_;
};

}  // namespace sim
