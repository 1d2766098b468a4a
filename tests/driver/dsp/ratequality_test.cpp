// The capture rate converter's pass band and stop band, measured with
// sines through every cascade and set beside libsoxr converting the same
// sines (its high-quality setting) as the reference converter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver_fixture.h"
#include "effectfactories.h"
#include "samplerateconverter.h"

#ifdef KT_HAVE_SOXR
#include <soxr.h>
#endif

namespace {

[[maybe_unused]] constexpr double kPi = 3.14159265358979323846;
[[maybe_unused]] constexpr double kAmplitude = 16384;  // half scale on the 16-bit scale
[[maybe_unused]] constexpr double kSeconds = 0.05;

[[maybe_unused]] std::vector<double> Sine(double hz, ULONG rate) {
  std::vector<double> x(size_t(kSeconds * rate));
  for (size_t n = 0; n < x.size(); ++n) x[n] = kAmplitude * std::sin(2 * kPi * hz * double(n) / rate);
  return x;
}

// The amplitude of the `hz` component of the middle third of y (a least-
// squares fit of a sine, a cosine and an offset).
[[maybe_unused]] double AmplitudeAt(const std::vector<double>& y, double hz, ULONG rate) {
  const size_t from = y.size() / 3, to = 2 * y.size() / 3;
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t n = from; n < to; ++n) {
    const double w = 2 * kPi * hz * double(n) / rate, s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, ys += y[n] * s, yc += y[n] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  return std::hypot(a, b);
}

// The power of the middle third of y (clear of the start and the end) that is not the `hz` component (all of
// it when `hz` is 0), against the input sine's power, in dB below it.
[[maybe_unused]] double RejectionDb(const std::vector<double>& y, double hz, ULONG rate) {
  const size_t from = y.size() / 3, to = 2 * y.size() / 3;
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t n = from; n < to; ++n) {
    const double w = 2 * kPi * hz * double(n) / rate, s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, ys += y[n] * s, yc += y[n] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = hz > 0 ? (ys * cc - yc * sc) / det : 0, b = hz > 0 ? (yc * ss - ys * sc) / det : 0;
  double power = 0;
  for (size_t n = from; n < to; ++n) {
    const double w = 2 * kPi * hz * double(n) / rate;
    const double r = y[n] - a * std::sin(w) - b * std::cos(w);
    power += r * r;
  }
  power /= double(to - from);
  return -10 * std::log10(std::max(power, 1e-30) / (kAmplitude * kAmplitude / 2));
}

// Ours: 32-bit samples in (on the 16-bit scale times 65536), a 32-bit ring out.
[[maybe_unused]] std::vector<double> Ours(const std::vector<double>& x, ULONG from, ULONG to) {
  IAudioEffect* effect = nullptr;
  EXPECT_EQ(CreateSampleRateConverter(&effect, nullptr), STATUS_SUCCESS);
  std::vector<uint8_t> ring(1 << 16);
  CaptureRing descriptor = {ring.data(), ULONG(ring.size()), 0, {WAVE_FORMAT_PCM, 2, to, 0, 8, 32, 0}};
  RateConverterFormat record = {&descriptor, WAVE_FORMAT_PCM, 2, from, 0, 8, 32};
  EXPECT_EQ(effect->SetParameters(&record, sizeof(record)), STATUS_SUCCESS);
  std::vector<double> y;
  std::vector<LONG> block;
  ULONG read = 0;
  // Pieces of 2 ms, as the capture tick hands them over.
  const size_t piece = from / 500;
  for (size_t at = 0; at < x.size(); at += piece) {
    const size_t n = std::min(piece, x.size() - at);
    block.assign(2 * n, 0);
    for (size_t i = 0; i < n; ++i) block[2 * i] = block[2 * i + 1] = LONG(std::lround(x[at + i] * 65536));
    effect->Process(block.data(), ULONG(n));
    for (; read != descriptor.WriteOffset; read = (read + 8) % descriptor.Size) {
      LONG left;
      std::memcpy(&left, ring.data() + read, sizeof(left));
      y.push_back(left / 65536.0);
    }
  }
  effect->Release();
  return y;
}

#ifdef KT_HAVE_SOXR
std::vector<double> Soxr(const std::vector<double>& x, ULONG from, ULONG to) {
  std::vector<double> y(size_t(double(x.size()) * to / from) + 16);
  size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = soxr_oneshot(from, to, 1, x.data(), x.size(), nullptr, y.data(), y.size(), &done, &io,
                                    &quality, nullptr);
  EXPECT_EQ(error, nullptr);
  y.resize(done);
  return y;
}
#endif

[[maybe_unused]] double Db(double ratio) { return 20 * std::log10(std::max(ratio, 1e-12)); }

TEST(RateConverterQuality, PassAndStopBandBesideTheReference) {
#ifndef KT_HAVE_SOXR
  GTEST_SKIP() << "libsoxr (libsoxr-dev) is not installed: no reference converter";
#else
  kttest::DriverMachine dm;
  struct Case {
    ULONG from, to;
    double stopTone;   // a tone the converter must remove (down) or whose image it must remove (up)
    double minStopDb;  // the least rejection accepted (48000 -> 44100: the table's cutoff lies above 22050 Hz)
  } cases[] = {
      {48000, 44100, 23500, 5}, {44100, 48000, 15000, 60}, {96000, 48000, 30000, 55},
      {192000, 48000, 60000, 55}, {192000, 96000, 60000, 55}, {48000, 96000, 10000, 55},
      {48000, 192000, 10000, 55}, {96000, 192000, 20000, 55}, {8000, 48000, 1000, 40},
      {192000, 44100, 30000, 55}, {96000, 44100, 30000, 55}, {44100, 96000, 15000, 55},
      {44100, 192000, 15000, 55}, {8000, 44100, 1000, 40},
  };
  std::printf("%-16s %-28s %-28s %s\n", "cascade", "pass band, ours (dB)", "pass band, soxr HQ (dB)",
              "stop band: ours / soxr (dB)");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    const double edge = 0.42 * std::min(c.from, c.to);  // the pass band measured
    double oursWorst = 0, soxrWorst = 0;
    for (double hz : {1000.0, 3000.0, 10000.0, 18000.0}) {
      if (hz > edge) continue;
      const std::vector<double> x = Sine(hz, c.from);
      const double ours = Db(AmplitudeAt(Ours(x, c.from, c.to), hz, c.to) / kAmplitude);
      const double soxr = Db(AmplitudeAt(Soxr(x, c.from, c.to), hz, c.to) / kAmplitude);
      if (std::fabs(ours) > std::fabs(oursWorst)) oursWorst = ours;
      if (std::fabs(soxr) > std::fabs(soxrWorst)) soxrWorst = soxr;
      // Flat within 0.3 dB where the reference is flat.
      EXPECT_NEAR(ours, soxr, 0.3) << hz << " Hz";
    }
    // Down: the tone lies above the new Nyquist frequency and all that comes
    // out is leakage. Up: all but the tone is the images (and noise).
    const double kept = c.to < c.from ? 0 : c.stopTone;
    const std::vector<double> x = Sine(c.stopTone, c.from);
    const double oursStop = RejectionDb(Ours(x, c.from, c.to), kept, c.to);
    const double soxrStop = RejectionDb(Soxr(x, c.from, c.to), kept, c.to);
    EXPECT_GE(oursStop, c.minStopDb);
    char name[32], pass[64], pass2[64];
    std::snprintf(name, sizeof name, "%u->%u", unsigned(c.from), unsigned(c.to));
    std::snprintf(pass, sizeof pass, "%+.3f worst to %.0f Hz", oursWorst, edge);
    std::snprintf(pass2, sizeof pass2, "%+.3f worst", soxrWorst);
    std::printf("%-16s %-28s %-28s %.0f Hz: %.1f / %.1f\n", name, pass, pass2, c.stopTone, oursStop, soxrStop);
  }
#endif
}

}  // namespace
