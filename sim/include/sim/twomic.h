// Two microphones on a line in a free field, for the device's two-microphone
// input: a voice arriving as a plane wave from one direction, and a diffuse
// noise field around the array made of plane waves from directions spread
// evenly over the sphere. Both signals come from sources (a file through
// AnalogFileSource, a tone, ...), read as mono at the recording rate.
// Channel 0 is the left microphone, channel 1 the right one.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/audio.h"

namespace sim {

struct TwoMicScene {
  double spacingMetres = 0.0107;  // half a sample at 16 kHz between the microphones, end-fire
  double speedOfSound = 343.0;
  // The voice's direction: 0° along the axis beyond the left microphone
  // (it reaches the left microphone first), 180° beyond the right one.
  double voiceAngleDegrees = 0.0;
  double voiceGain = 1.0;
  double noiseGain = 0.0;  // the diffuse field's level at each microphone, against the noise source's
  unsigned noiseWaves = 32;
};

class TwoMicrophoneSource : public AudioSource {
 public:
  // `noise` may be null when the scene has no noise. The sources must live
  // as long as this one.
  TwoMicrophoneSource(AudioSource& voice, AudioSource* noise, const TwoMicScene& scene);
  void Read(const PcmFormat& format, std::span<uint8_t> out) override;

  // The extra delay (in samples at `rate`) of the left microphone against
  // the right for a wave from `angleDegrees`; negative: the left one hears it first.
  static double LeftLag(const TwoMicScene& scene, double angleDegrees, uint32_t rate);

 private:
  // The delay from the source to one microphone: whole samples, then a
  // windowed-sinc fraction.
  struct Path {
    size_t shift = 0;
    std::vector<double> kernel;
  };
  struct Wave {
    double cosine;  // of the angle to the axis beyond the left microphone
    size_t offset;  // which stretch of the noise source it carries
    Path path[2];   // to the left and the right microphone
  };
  void Prepare(uint32_t rate);
  double Delayed(const std::vector<double>& line, size_t newest, const Path& path) const;
  static void Push(std::vector<double>& line, size_t& at, double sample);

  AudioSource& voice_;
  AudioSource* noise_;
  TwoMicScene scene_;
  uint32_t rate_ = 0;
  Path voicePath_[2];
  std::vector<Wave> waves_;
  std::vector<double> voiceLine_, noiseLine_;  // rings of recent source samples, each held twice
  size_t voiceAt_ = 0, noiseAt_ = 0;            // the slot of the newest sample
};

}  // namespace sim
