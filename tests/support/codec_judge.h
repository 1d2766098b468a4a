// ffmpeg as the outside judge of the S/PDIF encoders: the 5.1 program both
// are measured on (two sets of one tone per channel, then band-limited
// noise), running ffmpeg, and the fidelity of what it decoded per channel.
// The including test defines KT_FFMPEG, the path of ffmpeg or "".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "dspkit.h"
#include "shell.h"
#include "tonefit.h"

namespace codecjudge {

inline std::string Ffmpeg() { return KT_FFMPEG; }

constexpr int kProgramChannels = 6;
constexpr size_t kProgramRate = 48000;
constexpr double kToneAmplitude = 8192.0 / 32768.0;  // -12 dBFS
constexpr size_t kSegment = 2 * kProgramRate;         // each tone set and the noise's measured part

// One tone per channel (WAVE order FL, FR, FC, LFE, BL, BR), two sets.
constexpr double kToneSets[2][6] = {{1000, 5000, 300, 60, 10000, 15000}, {15000, 300, 10000, 40, 1000, 5000}};

// One period of 8192 samples of noise from `lo` to `hi` Hz (random phases,
// flat magnitude) through the kit's FFT, RMS `rms` in 16-bit units.
inline std::vector<double> PeriodicNoise(uint32_t seed, double lo, double hi, double rms) {
  const int order = 13, n = 1 << order;
  std::vector<DspComplexD> spectrum(n, DspComplexD{0, 0}), x(n);
  uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
  for (int k = int(lo * n / kProgramRate) + 1; k < int(hi * n / kProgramRate); ++k) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    double phase = 2 * M_PI * double(state >> 11) / double(1ull << 53);
    spectrum[k] = {std::cos(phase), std::sin(phase)};
    spectrum[n - k] = {std::cos(phase), -std::sin(phase)};
  }
  DspFftSpecD* fft = nullptr;
  EXPECT_EQ(DspFftCreateD(&fft, order, DSP_FFT_NO_SCALE, DspHintAccurate), DspOk);
  EXPECT_EQ(DspFftForwardD(fft, spectrum.data(), x.data(), nullptr), DspOk);
  DspFftFreeD(fft);
  std::vector<double> out(n);
  double power = 0;
  for (int i = 0; i < n; ++i) power += x[i].re * x[i].re;
  double g = rms / std::sqrt(power / n);
  for (int i = 0; i < n; ++i) out[i] = x[i].re * g;
  return out;
}

// The program: the two tone sets, 2 s each, then the noise in every channel
// for the rest; `frames` rounded down to whole coder frames of `frameSamples`.
inline std::vector<int16_t> Program(size_t frames, size_t frameSamples) {
  frames = frames / frameSamples * frameSamples;
  std::vector<int16_t> pcm(frames * kProgramChannels);
  for (int c = 0; c < kProgramChannels; ++c) {
    std::vector<double> noise = PeriodicNoise(c + 1, 20, c == 3 ? 100 : 15000, 3276.8);
    for (size_t n = 0; n < frames; ++n) {
      size_t set = n / kSegment;
      double x = set < 2 ? kToneAmplitude * 32768.0 *
                               std::sin(2 * M_PI * kToneSets[set][c] * double(n % kSegment) / kProgramRate)
                         : noise[n % noise.size()];
      pcm[n * kProgramChannels + c] = int16_t(std::lround(x));
    }
  }
  return pcm;
}

inline bool WriteFile(const std::string& path, const void* data, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(bytes));
  return bool(out);
}

// The first `limit` floats of a file.
inline std::vector<float> ReadFloats(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> out(limit);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(limit * sizeof(float)));
  out.resize(size_t(in.gcount()) / sizeof(float));
  return out;
}

// Runs ffmpeg; its exit status and error text.
inline int RunFfmpeg(const std::string& args, std::string* errors) {
  int status = 0;
  *errors = testsupport::Shell(Ffmpeg() + " -nostdin -hide_banner -v error " + args + " 2>&1", &status);
  return status;
}

// Decodes `input` of `format` (spdif, or the coder's own) with every check
// ffmpeg has (CRCs included, the first error fatal) into 6-channel floats
// at `out`; the number of samples decoded.
inline size_t Decode(const std::string& input, const std::string& format, const std::string& out,
                     std::string* errors, int* status) {
  *status = RunFfmpeg("-y -err_detect crccheck+bitstream+buffer+explode -xerror -f " + format + " -i " + input +
                          " -f f32le -c:a pcm_f32le " + out,
                      errors);
  std::error_code ec;
  return size_t(std::filesystem::file_size(out, ec)) / sizeof(float);
}

// A folder of the running test's own, `prefix` first in its name.
inline std::string NewTestDir(const std::string& prefix) {
  const std::string dir =
      (std::filesystem::path(::testing::TempDir()) /
       (prefix + "-" + std::to_string(::getpid()) + "-" +
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())))
          .string();
  std::filesystem::create_directories(dir);
  return dir;
}

struct Fidelity {
  double snr[6];         // dB
  double level[6];       // dB, output against input
  double separation[6];  // dB below its own level, the strongest other channel's tone in this one
};

// Least-squares fit of a tone of `freq` to channel `c` over [start, start + count):
// its amplitude, and the mean square of what is left when `residual` is given.
inline double ToneAmplitude(const std::vector<float>& y, int c, size_t start, size_t count, double freq,
                            double* residual) {
  return testsupport::ToneFit(y.data(), kProgramChannels, c, start, count, freq / kProgramRate, residual);
}

// Tone set `set`, measured over its middle second (the fit needs no alignment).
inline Fidelity MeasureTones(const std::vector<float>& y, int set) {
  Fidelity f = {};
  const size_t start = set * kSegment + kSegment / 4, count = kProgramRate;
  double own[6];
  for (int c = 0; c < 6; ++c) {
    double residual = 0;
    own[c] = ToneAmplitude(y, c, start, count, kToneSets[set][c], &residual);
    f.level[c] = 20 * std::log10(own[c] / kToneAmplitude);
    f.snr[c] = 10 * std::log10(own[c] * own[c] / 2 / residual);
  }
  for (int c = 0; c < 6; ++c) {
    double worst = 1e-12;
    for (int j = 0; j < 6; ++j) {
      if (j != c) worst = std::max(worst, ToneAmplitude(y, c, start, count, kToneSets[set][j], nullptr) / own[j]);
    }
    f.separation[c] = -20 * std::log10(worst);
  }
  return f;
}

// The noise against the input `x`, each channel at its own best lag (the
// coder's delay) of 0 to `maxLag`, found over `window` samples; `delay`,
// when given, receives the front left's. The LFE's low-pass shifts phase,
// which no lag undoes.
inline Fidelity MeasureNoise(const std::vector<float>& y, const std::vector<int16_t>& x, size_t maxLag, size_t window,
                             size_t* delay = nullptr) {
  Fidelity f = {};
  const size_t start = 2 * kSegment + kSegment / 4, count = kProgramRate;
  for (int c = 0; c < 6; ++c) {
    double best = 1e300;
    size_t lag = 0;
    for (size_t l = 0; l <= maxLag; ++l) {
      double pe = 0;
      for (size_t n = start; n < start + window; ++n) {
        double d = y[(n + l) * kProgramChannels + c] - x[n * kProgramChannels + c] / 32768.0;
        pe += d * d;
      }
      if (pe < best) best = pe, lag = l;
    }
    if (c == 0 && delay) *delay = lag;
    double px = 0, py = 0, pe = 0;
    for (size_t n = start; n < start + count; ++n) {
      double xv = x[n * kProgramChannels + c] / 32768.0, v = y[(n + lag) * kProgramChannels + c];
      px += xv * xv, py += v * v, pe += (v - xv) * (v - xv);
    }
    f.snr[c] = 10 * std::log10(px / pe);
    f.level[c] = 10 * std::log10(py / px);
  }
  return f;
}

// The figures per channel, beside another coder's on the same program when given.
inline void Report(const char* name, const Fidelity& ours, const Fidelity* peer = nullptr) {
  static const char* kNames[6] = {"FL", "FR", "FC", "LFE", "BL", "BR"};
  std::printf("%-8s SNR dB%s   level dB%s   separation dB%s\n", name, peer ? " (ours / ffmpeg)" : "",
              peer ? " (ours / ffmpeg)" : "", peer ? " (ours / ffmpeg)" : "");
  for (int c = 0; c < 6; ++c) {
    if (peer) {
      std::printf("  %-4s %7.1f / %-7.1f %8.3f / %-8.3f %7.1f / %-7.1f\n", kNames[c], ours.snr[c], peer->snr[c],
                  ours.level[c], peer->level[c], ours.separation[c], peer->separation[c]);
    } else {
      std::printf("  %-4s %7.1f %10.3f %10.1f\n", kNames[c], ours.snr[c], ours.level[c], ours.separation[c]);
    }
  }
}

}  // namespace codecjudge
