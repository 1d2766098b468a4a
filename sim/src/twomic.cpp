#include "sim/twomic.h"

#include <cmath>
#include <numbers>

namespace sim {

namespace {

constexpr int kTwoMicTaps = 17;           // windowed-sinc fractional delay
constexpr int kTwoMicCentre = kTwoMicTaps / 2;
constexpr size_t kTwoMicWaveSpacing = 4801;  // samples between the noise stretches of two waves

// Delays by kTwoMicCentre + `lag` samples, 0 <= lag < 1.
std::vector<double> FractionalDelay(double lag) {
  std::vector<double> h(kTwoMicTaps);
  double sum = 0;
  for (int k = 0; k < kTwoMicTaps; ++k) {
    const double x = k - kTwoMicCentre - lag;
    const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double w = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * (k + 0.5 - lag) / (kTwoMicTaps + 1)) +
                     0.08 * std::cos(4 * std::numbers::pi * (k + 0.5 - lag) / (kTwoMicTaps + 1));
    h[k] = sinc * w;
    sum += h[k];
  }
  for (double& v : h) v /= sum;
  return h;
}

std::vector<double> ReadMono(AudioSource& source, uint32_t rate, size_t frames) {
  const PcmFormat format{rate, 1, 32};
  std::vector<uint8_t> bytes(frames * 4);
  source.Read(format, bytes);
  std::vector<double> out(frames);
  for (size_t i = 0; i < frames; ++i) out[i] = ReadSample(&bytes[4 * i], 4) / 2147483648.0;
  return out;
}

}  // namespace

TwoMicrophoneSource::TwoMicrophoneSource(AudioSource& voice, AudioSource* noise, const TwoMicScene& scene)
    : voice_(voice), noise_(noise), scene_(scene) {}

double TwoMicrophoneSource::LeftLag(const TwoMicScene& scene, double angleDegrees, uint32_t rate) {
  return -scene.spacingMetres * std::cos(angleDegrees * std::numbers::pi / 180) / scene.speedOfSound * rate;
}

void TwoMicrophoneSource::Prepare(uint32_t rate) {
  rate_ = rate;
  // Each microphone sits half the spacing from the array's centre; every
  // path gets a common delay so that none is negative.
  const double base = std::ceil(std::fabs(LeftLag(scene_, 0, rate)) / 2) + 1;
  const auto path = [&](double lag, Path* p) {
    const double delay = base + lag;
    p->shift = size_t(std::floor(delay));
    p->kernel = FractionalDelay(delay - std::floor(delay));
  };
  const double voiceLag = LeftLag(scene_, scene_.voiceAngleDegrees, rate);
  path(voiceLag / 2, &voicePath_[0]);
  path(-voiceLag / 2, &voicePath_[1]);
  const size_t reach = size_t(2 * base) + kTwoMicTaps + 1;
  waves_.clear();
  const unsigned count = noise_ && scene_.noiseGain != 0 ? scene_.noiseWaves : 0;
  for (unsigned i = 0; i < count; ++i) {
    // Cosines evenly over [−1, 1] are directions evenly over the sphere.
    Wave wave;
    wave.cosine = 1.0 - (2.0 * i + 1.0) / count;
    wave.offset = i * kTwoMicWaveSpacing;
    const double lag = -scene_.spacingMetres * wave.cosine / scene_.speedOfSound * rate;
    path(lag / 2, &wave.path[0]);
    path(-lag / 2, &wave.path[1]);
    waves_.push_back(std::move(wave));
  }
  voiceLine_.assign(2 * reach, 0.0);
  noiseLine_.assign(count ? 2 * (count * kTwoMicWaveSpacing + reach) : 0, 0.0);
  voiceAt_ = noiseAt_ = 0;
}

double TwoMicrophoneSource::Delayed(const std::vector<double>& line, size_t newest, const Path& path) const {
  // Every sample sits twice in the line, at i and i + size, so the taps
  // read one contiguous stretch.
  const std::vector<double>& kernel = path.kernel;
  const double* p = line.data() + newest + line.size() / 2 - path.shift;
  double sum = 0;
  for (int k = 0; k < kTwoMicTaps; ++k) sum += kernel[k] * p[-k];
  return sum;
}

void TwoMicrophoneSource::Push(std::vector<double>& line, size_t& at, double sample) {
  const size_t size = line.size() / 2;
  at = (at + 1) % size;
  line[at] = line[at + size] = sample;
}

void TwoMicrophoneSource::Read(const PcmFormat& format, std::span<uint8_t> out) {
  const size_t fb = format.FrameBytes(), sb = format.SampleBytes();
  if (fb == 0 || format.rate == 0) return;
  if (format.rate != rate_) Prepare(format.rate);
  const size_t frames = out.size() / fb;
  const auto voice = ReadMono(voice_, format.rate, frames);
  const auto noise = waves_.empty() ? std::vector<double>() : ReadMono(*noise_, format.rate, frames);
  const double full = std::ldexp(1.0, int(format.bits) - 1);
  const double noiseScale = waves_.empty() ? 0.0 : scene_.noiseGain / std::sqrt(double(waves_.size()));
  for (size_t n = 0; n < frames; ++n) {
    Push(voiceLine_, voiceAt_, voice[n]);
    double mic[2];
    for (int m = 0; m < 2; ++m) mic[m] = scene_.voiceGain * Delayed(voiceLine_, voiceAt_, voicePath_[m]);
    if (!waves_.empty()) {
      Push(noiseLine_, noiseAt_, noise[n]);
      const size_t size = noiseLine_.size() / 2;
      for (const Wave& wave : waves_) {
        const size_t newest = (noiseAt_ + size - wave.offset) % size;
        for (int m = 0; m < 2; ++m) mic[m] += noiseScale * Delayed(noiseLine_, newest, wave.path[m]);
      }
    }
    for (unsigned c = 0; c < format.channels; ++c) {
      const double v = std::fmax(-full, std::fmin(full - 1, std::round(mic[c % 2] * full)));
      WriteSample(&out[n * fb + c * sb], sb, int32_t(v));
    }
  }
}

}  // namespace sim
