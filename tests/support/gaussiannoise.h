// Seeded Gaussian noise as 16-bit samples, for signal tests that need a
// repeatable broadband input.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kttest {

inline std::vector<int16_t> GaussianNoise16(size_t count, double rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, rms);
  std::vector<int16_t> out(count);
  for (int16_t& s : out) s = static_cast<int16_t>(std::lround(std::clamp(normal(rng), -32767.0, 32767.0)));
  return out;
}

}  // namespace kttest
