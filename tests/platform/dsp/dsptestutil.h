// Helpers shared by the kit's tests: the processor variants to run, a
// deterministic source of test signals and long-double references.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dspkit.h"

namespace dsptest {

inline std::vector<DspCpu> AvailableCpus() {
  std::vector<DspCpu> cpus;
  for (DspCpu c : {DspCpuPlain, DspCpuSse2, DspCpuAvx2}) {
    if (DspCpuAvailable(c)) {
      cpus.push_back(c);
    }
  }
  return cpus;
}

inline std::string CpuName(DspCpu c) {
  switch (c) {
    case DspCpuPlain: return "plain";
    case DspCpuSse2: return "sse2";
    case DspCpuAvx2: return "avx2";
  }
  return "?";
}

// Selects a variant for one scope and returns to the best one afterwards.
class ScopedCpu {
 public:
  explicit ScopedCpu(DspCpu cpu) : ok_(DspSetCpu(cpu) == DspOk) {}
  ~ScopedCpu() { DspInitCpu(); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// xorshift64*: uniform values in [-1, 1).
class Noise {
 public:
  explicit Noise(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  double Next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    uint64_t v = s_ * 0x2545F4914F6CDD1DULL;
    return static_cast<double>(v >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  }

 private:
  uint64_t s_;
};

// X[k] = scale * sum x[n] e^(-j 2 pi k n / N), exact index reduction.
template <class C>
std::vector<std::pair<long double, long double>> ReferenceDft(const std::vector<C>& x, long double scale) {
  const size_t n = x.size();
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<long double> c(n), s(n);
  for (size_t t = 0; t < n; ++t) {
    c[t] = cosl(2 * pi * t / n);
    s[t] = sinl(2 * pi * t / n);
  }
  std::vector<std::pair<long double, long double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    long double re = 0, im = 0;
    for (size_t j = 0; j < n; ++j) {
      size_t t = (k * j) % n;
      re += x[j].re * c[t] + x[j].im * s[t];
      im += x[j].im * c[t] - x[j].re * s[t];
    }
    out[k] = {re * scale, im * scale};
  }
  return out;
}

}  // namespace dsptest
