// The two-microphone scene: the voice's lag between the microphones follows
// its direction, and the diffuse field is as loud at each microphone as asked
// and as coherent between them as a spherically isotropic field.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "sim/twomic.h"

namespace {

// Measures what the two-microphone source produces by reading it as 32-bit stereo and comparing
// the left and right channels. For the voice, a tone's phase difference at one frequency gives the
// lag, which is held against LeftLag. For the noise, a seeded source feeds the scene while the
// voice is silent, and the power of each channel and their correlation are taken once the start
// has been skipped.
constexpr uint32_t kRate = 48000;

std::vector<double> Channels(sim::TwoMicrophoneSource& source, size_t frames, std::vector<double>* right) {
  // Eight bytes a frame: two channels of four-byte samples. Dividing by 2 to the 31st below brings
  // them to full scale 1.0.
  std::vector<uint8_t> bytes(frames * 8);
  source.Read(sim::PcmFormat{kRate, 2, 32}, bytes);
  std::vector<double> left(frames);
  right->resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    left[i] = sim::ReadSample(&bytes[8 * i], 4) / 2147483648.0;
    (*right)[i] = sim::ReadSample(&bytes[8 * i + 4], 4) / 2147483648.0;
  }
  return left;
}

std::complex<double> Bin(const std::vector<double>& x, double hz, size_t from) {
  std::complex<double> sum = 0;
  // The phase counts from sample 0 even when `from` is later, and both channels use the same
  // origin, so their ratio keeps only the difference between them.
  for (size_t i = from; i < x.size(); ++i) sum += x[i] * std::polar(1.0, -2 * std::numbers::pi * hz * i / kRate);
  return sum;
}

TEST(TwoMicrophoneSource, VoiceLagFollowsTheDirection) {
  const double hz = 1000;
  for (double angle : {0.0, 45.0, 90.0, 135.0, 180.0}) {
    sim::ToneSource tone(hz, 0.5);
    sim::TwoMicScene scene;
    scene.spacingMetres = 0.05;
    scene.voiceAngleDegrees = angle;
    sim::TwoMicrophoneSource source(tone, nullptr, scene);
    std::vector<double> right;
    const auto left = Channels(source, 4800, &right);
    // Samples 48 to 4799 are 99 whole periods of the 1 kHz tone, so the sum picks up no leakage
    // from a cut period.
    const auto l = Bin(left, hz, 48), r = Bin(right, hz, 48);
    // The left microphone's lag in samples, from the phase of the tone.
    const double lag = -std::arg(l / r) / (2 * std::numbers::pi * hz) * kRate;
    EXPECT_NEAR(lag, sim::TwoMicrophoneSource::LeftLag(scene, angle, kRate), 0.01) << angle;
    EXPECT_NEAR(std::abs(l) / std::abs(r), 1.0, 0.01) << angle;
  }
  sim::TwoMicScene scene;
  scene.spacingMetres = 0.343;
  // Sound covers 0.343 m in 1 ms at 343 m/s, which is 48 samples; negative means the left
  // microphone hears the voice first. The tone could not show this lag, as 48 samples is its whole
  // period.
  EXPECT_NEAR(sim::TwoMicrophoneSource::LeftLag(scene, 0, kRate), -48.0, 1e-9);
}

// Seeded white noise, full scale 1.0 = rms `rms`.
class NoiseSource : public sim::AudioSource {
 public:
  explicit NoiseSource(double rms) : normal_(0.0, rms) {}
  void Read(const sim::PcmFormat& format, std::span<uint8_t> out) override {
    const size_t sb = format.SampleBytes();
    // Each sample, not each frame, gets its own draw, and a tail shorter than a sample is left
    // untouched.
    for (size_t p = 0; p + sb <= out.size(); p += sb)
      sim::WriteSample(&out[p], sb, int32_t(std::lround(std::ldexp(normal_(rng_), format.bits - 1))));
  }

 private:
  std::mt19937 rng_{5};
  std::normal_distribution<double> normal_;
};

TEST(TwoMicrophoneSource, DiffuseFieldHasItsLevelAndCoherence) {
  struct Row {
    double spacing;
    double minCorrelation, maxCorrelation;
  };
  // Broadband: the microphones' correlation falls from 1 as the spacing grows.
  for (const Row& row : {Row{0.0005, 0.99, 1.0}, Row{0.5, -0.1, 0.1}}) {
    sim::SilenceSource silence;
    NoiseSource noise(0.1);
    sim::TwoMicScene scene;
    scene.spacingMetres = row.spacing;
    scene.noiseGain = 0.5;
    scene.noiseWaves = 8;
    sim::TwoMicrophoneSource source(silence, &noise, scene);
    std::vector<double> right;
    // With 8 waves this skips 38508 frames, and the measure then covers the last 12000, a quarter
    // of a second.
    const size_t from = 4801 * scene.noiseWaves + 100;
    const auto left = Channels(source, from + 12000, &right);
    double ll = 0, rr = 0, lr = 0;
    for (size_t i = from; i < left.size(); ++i) ll += left[i] * left[i], rr += right[i] * right[i], lr += left[i] * right[i];
    const double frames = double(left.size() - from);
    // The noise's rms of 0.1 times the gain of 0.5; the number of waves must not change the level.
    EXPECT_NEAR(std::sqrt(ll / frames), 0.05, 0.005) << row.spacing;
    EXPECT_NEAR(std::sqrt(rr / frames), 0.05, 0.005) << row.spacing;
    const double correlation = lr / std::sqrt(ll * rr);
    EXPECT_GE(correlation, row.minCorrelation) << row.spacing;
    EXPECT_LE(correlation, row.maxCorrelation) << row.spacing;
  }
}

}  // namespace
