// Signals and measures for the echo canceller's tests and benches: a
// speech-like far end (coloured noise under a syllable-rate envelope),
// tones, echo paths of a chosen delay and length, and the echo return loss
// enhancement of a capture the canceller has processed.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "sim/echo_path.h"

namespace aec_signals {

inline constexpr double kRate = 48000.0;

// Noise with the falling spectrum of speech, in syllables of about 150 ms
// with short pauses between, at `rms` of full scale while it sounds.
inline std::vector<double> SpeechLike(double seconds, double rms, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::uniform_real_distribution<double> syllable(0.08, 0.22);
  const size_t n = size_t(seconds * kRate);
  std::vector<double> out(n), envelope(n);
  double low = 0.0, band = 0.0, power = 0.0;
  size_t start = 0, length = 1, next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i >= next) {
      start = i;
      length = size_t(syllable(random) * kRate);
      next = i + length * 13 / 10;
    }
    const double t = double(i - start) / double(length);
    envelope[i] = t < 1.0 ? std::sqrt(2.0) * std::sin(std::numbers::pi * t) : 0.0;
    low = 0.96 * low + 0.04 * white(random);
    band = low - 0.5 * band;
    out[i] = band;
    power += band * band;
  }
  const double scale = rms / std::sqrt(power / double(n) + 1e-30);
  for (size_t i = 0; i < n; ++i) out[i] *= scale * envelope[i];
  return out;
}

inline std::vector<double> Tones(double seconds, std::vector<double> hz, double amplitude) {
  std::vector<double> out(size_t(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i) {
    for (double f : hz) out[i] += amplitude * std::sin(2.0 * std::numbers::pi * f * double(i) / kRate);
  }
  return out;
}

// A room-like response: `milliseconds` of decaying random taps (to -30 dB at
// the end) whose energy is `gain` squared.
inline std::vector<double> RoomResponse(double milliseconds, double gain, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  const size_t n = std::max<size_t>(1, size_t(milliseconds * kRate / 1000.0));
  std::vector<double> h(n);
  double energy = 0.0;
  for (size_t k = 0; k < n; ++k) {
    h[k] = white(random) * std::pow(10.0, -1.5 * double(k) / double(n));
    energy += h[k] * h[k];
  }
  for (double& v : h) v *= gain / std::sqrt(energy);
  return h;
}

// The capture of an echo-cancelling device as 16-bit frames: the far end in
// the left channel, the microphone (near end, echo, noise) in the right.
inline std::vector<int16_t> Capture(sim::EchoCaptureSource& source, size_t frames) {
  std::vector<int16_t> out(2 * frames);
  source.Read(sim::PcmFormat{48000, 2, 16},
              std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size() * sizeof(int16_t)));
  return out;
}

// ERLE in dB per window of processed frames: the microphone's power (right)
// over the residual's (left); windows where the microphone is nearly silent
// count as NaN.
inline std::vector<double> Erle(const std::vector<int16_t>& frames, size_t window) {
  std::vector<double> out;
  for (size_t start = 0; start + window <= frames.size() / 2; start += window) {
    double mic = 0.0, residual = 0.0;
    for (size_t i = start; i < start + window; ++i) {
      residual += double(frames[2 * i]) * frames[2 * i];
      mic += double(frames[2 * i + 1]) * frames[2 * i + 1];
    }
    out.push_back(mic < 1e-6 * 32768.0 * 32768.0 * double(window) ? NAN
                                                                   : 10.0 * std::log10(mic / (residual + 1.0)));
  }
  return out;
}

}  // namespace aec_signals
