// The output rate stages measured by scipy: the interpolator's and the
// decimator's pass and stop bands and the SNR of a tone through them at
// 192000 and 8000 Hz, and the dither's level, its requantiser against a
// model, and its noise shape.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "machine.h"
#include "rtl.h"
#include "ratestages.h"
#include "scipy_oracle.h"

namespace {

constexpr double kStagesPi = 3.14159265358979323846;

class RateStagesTest : public ::testing::Test {
 protected:
  plat::Machine machine_;
};

std::vector<double> Upsample(const std::vector<double>& x) {
  CUpsampler4x* up = new CUpsampler4x();
  std::vector<double> y;
  std::vector<float> in(128), out(512);
  for (size_t at = 0; at + 128 <= x.size(); at += 128) {
    for (int i = 0; i < 128; ++i) in[i] = static_cast<float>(x[at + i]);
    up->Process(in.data(), out.data());
    y.insert(y.end(), out.begin(), out.end());
  }
  delete up;
  return y;
}

TEST_F(RateStagesTest, InterpolatorImpulseTapsAndDc) {
  std::vector<double> impulse(256, 0.0);
  impulse[0] = 1.0;
  std::vector<double> y = Upsample(impulse);
  for (ULONG n = 0; n < 128; ++n) ASSERT_EQ(y[n], kInterpolatorTaps[n]) << n;
  for (ULONG n = 128; n < 512; ++n) ASSERT_EQ(y[n], 0.0) << n;
  double sum = 0;
  for (ULONG n = 0; n < 128; ++n) {
    sum += kInterpolatorTaps[n];
    ASSERT_EQ(kInterpolatorTaps[n], kInterpolatorTaps[127 - n]);
  }
  // Scaled to a pass-band peak of 4: the sum sits on the ripple, 3.99983.
  EXPECT_NEAR(sum, 4.0, 2e-4);
  std::vector<double> dc = Upsample(std::vector<double>(128 * 4, 1000.0));
  for (size_t n = 512; n < dc.size(); ++n) ASSERT_NEAR(dc[n], 1000.0, 0.2) << n;
}

TEST_F(RateStagesTest, DecimatorTapsAndPhase) {
  EXPECT_FLOAT_EQ(kDecimatorTaps[35], 1.0f / 6.0f);
  for (int k : {29, 23, 41, 47}) EXPECT_NEAR(kDecimatorTaps[k], 0.0f, 1e-9f);
  EXPECT_EQ(kDecimatorTaps[71], 0.0f);
  CDecimator6x* down = new CDecimator6x();
  std::vector<float> in(132, 1.0f), out(32);
  for (int call = 0; call < 4; ++call) EXPECT_EQ(down->Process(in.data(), out.data(), 132), 22u);
  ULONG total = 0;
  for (int call = 0; call < 6; ++call) {
    const ULONG n = down->Process(in.data(), out.data(), 100);
    EXPECT_TRUE(n == 16 || n == 17) << n;
    total += n;
  }
  EXPECT_EQ(total, 100u) << "600 samples in, 100 out";
  delete down;
}

TEST_F(RateStagesTest, PassBandsStopBandsAndSnrAgainstScipy) {
  SKIP_WITHOUT_SCIPY();
  std::map<std::string, std::vector<double>> arrays;
  std::vector<double> impulse(256, 0.0);
  impulse[0] = 1.0;
  const std::vector<double> response = Upsample(impulse);
  arrays["up_ir"] = std::vector<double>(response.begin(), response.begin() + 128);
  // The decimator's response: the impulse at each of the six phases gives the taps.
  std::vector<double> taps(kDecimatorTaps, kDecimatorTaps + kDecimatorTapCount);
  arrays["down_taps"] = taps;
  // A 1 kHz tone at 48000 Hz, -1 dB, through both.
  const ULONG n = 128 * 200;
  std::vector<double> tone(n);
  for (ULONG i = 0; i < n; ++i) tone[i] = 29204.0 * std::sin(2 * kStagesPi * 997.0 * i / 48000.0);
  arrays["up_tone"] = Upsample(tone);
  CDecimator6x* down = new CDecimator6x();
  std::vector<float> in(128), out(32);
  std::vector<double> decimated;
  for (ULONG at = 0; at < n; at += 128) {
    for (int i = 0; i < 128; ++i) in[i] = static_cast<float>(tone[at + i]);
    const ULONG got = down->Process(in.data(), out.data(), 128);
    decimated.insert(decimated.end(), out.begin(), out.begin() + got);
  }
  delete down;
  arrays["down_tone"] = decimated;
  auto a = scipy_oracle::Run(
      "def db(h, f, fs):\n"
      "    return 20*np.log10(abs(signal.freqz(h, [1], worN=np.atleast_1d(f), fs=fs)[1]))\n"
      "up = data['up_ir'] / 4.0\n"
      "put('up_pass_dev', abs(db(up, np.linspace(0, 18000, 200), 192000)).max())\n"
      "for f in (20000, 21000, 22000, 23000): put('up_db%d' % f, db(up, f, 192000)[0])\n"
      "put('up_stop', db(up, np.linspace(24000, 96000, 4000), 192000).max())\n"
      "d = data['down_taps']\n"
      "put('down_sum', d.sum())\n"
      "for f in (3000, 4000, 5000): put('down_db%d' % f, db(d, f, 48000)[0])\n"
      "put('down_stop', db(d, np.linspace(6000, 24000, 4000), 48000).max())\n"
      "def snr(y, fs, skip):\n"
      "    y = y[skip:]\n"
      "    t = np.arange(len(y)) / fs\n"
      "    basis = np.column_stack([np.sin(2*np.pi*997*t), np.cos(2*np.pi*997*t), np.ones_like(t)])\n"
      "    coef, *_ = np.linalg.lstsq(basis, y, rcond=None)\n"
      "    rest = y - basis @ coef\n"
      "    return 10*np.log10(np.sum((basis @ coef)**2) / np.sum(rest**2))\n"
      "put('up_snr', snr(data['up_tone'], 192000.0, 512))\n"
      "put('down_snr', snr(data['down_tone'], 8000.0, 32))\n",
      arrays);
  ASSERT_TRUE(a.count("up_snr"));
  EXPECT_LT(a["up_pass_dev"], 0.2) << "within 0.2 dB to 18 kHz";
  EXPECT_NEAR(a["up_db20000"], -1.6, 0.6);
  EXPECT_NEAR(a["up_db21000"], -6.3, 1.0);
  EXPECT_NEAR(a["up_db22000"], -15.7, 1.5);
  EXPECT_NEAR(a["up_db23000"], -32.5, 2.5);
  EXPECT_LT(a["up_stop"], -78.0) << "images of the 48 kHz spectrum";
  EXPECT_NEAR(a["down_sum"], 0.99949, 1e-4);
  EXPECT_NEAR(a["down_db3000"], -0.08, 0.05);
  EXPECT_NEAR(a["down_db4000"], -6.02, 0.05);
  EXPECT_NEAR(a["down_db5000"], -40.0, 1.0);
  // The Kaiser(71, 5) design's worst side lobe above 6 kHz, about -62.4 dB.
  EXPECT_LT(a["down_stop"], -62.0);
  // The residue is the tone's three images (47003, 48997 and 95003 Hz at
  // -79.3, -94.6 and -79.8 dB), each below the stop band's -78 dB.
  EXPECT_GT(a["up_snr"], 76.0) << "the residue is the images, as far down as the stop band";
  EXPECT_GT(a["down_snr"], 90.0);
  RecordProperty("interpolator_snr_db", std::to_string(a["up_snr"]));
  RecordProperty("decimator_snr_db", std::to_string(a["down_snr"]));
  std::printf("interpolator: pass dev %.3f dB, 20k %.2f, 21k %.2f, 22k %.2f, 23k %.2f, stop %.1f dB, SNR %.1f dB\n"
              "decimator: 3k %.3f, 4k %.3f, 5k %.2f, stop %.1f dB, SNR %.1f dB\n",
              a["up_pass_dev"], a["up_db20000"], a["up_db21000"], a["up_db22000"], a["up_db23000"], a["up_stop"],
              a["up_snr"], a["down_db3000"], a["down_db4000"], a["down_db5000"], a["down_stop"], a["down_snr"]);
}

TEST_F(RateStagesTest, DitherLevelsAndNoiseShapeAgainstScipy) {
  CDither* dither = new CDither();
  // Silence: -1, 0 or +1 about a quarter, a half and a quarter of the time.
  const ULONG n = CDither::kPlane * 64;
  std::vector<float> zero(n, 0.0f), out(n);
  std::map<float, ULONG> seen;
  for (ULONG at = 0; at < n; at += CDither::kPlane) dither->Process(zero.data() + at, out.data() + at);
  for (float v : out) {
    ASSERT_EQ(v, std::trunc(v)) << "whole numbers";
    ++seen[v];
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_NEAR(seen[-1.0f] / double(n), 0.25, 0.02);
  EXPECT_NEAR(seen[0.0f] / double(n), 0.5, 0.02);
  EXPECT_NEAR(seen[1.0f] / double(n), 0.25, 0.02);
  std::vector<float> loud(CDither::kPlane, 40000.0f), clipped(CDither::kPlane);
  dither->Process(loud.data(), clipped.data());
  for (float v : clipped) ASSERT_EQ(v, 32767.0f);
  delete dither;

  SKIP_WITHOUT_SCIPY();
  // A quiet tone in 128-frame blocks, each the head of a 512-sample plane
  // that is dithered whole in place, as the post-processor runs it: every
  // heard sample against a model of the requantiser (the run-time's rand()
  // from seed 1, two draws a sample), and the heard error's level octave by
  // octave against the (1 - z^-1) shape of white noise. The error that
  // starts a block is the plane's last, not the last heard sample's, so the
  // shaping breaks at every block edge: the low octaves rise above the
  // shape, the high ones keep it.
  srand_k(1);
  dither = new CDither();
  std::vector<double> x(n), y(n);
  std::vector<float> plane(CDither::kPlane, 0.0f);
  for (ULONG i = 0; i < n; ++i) x[i] = 3.3 * std::sin(2 * kStagesPi * 441.0 * i / 48000.0);
  for (ULONG at = 0; at < n; at += 128) {
    for (int i = 0; i < 128; ++i) plane[i] = static_cast<float>(x[at + i]);
    dither->Process(plane.data(), plane.data());
    for (int i = 0; i < 128; ++i) y[at + i] = plane[i];
  }
  delete dither;
  auto a = scipy_oracle::Run(
      "state = 1\n"
      "def rnd():\n"
      "    global state\n"
      "    state = (state * 214013 + 2531011) & 0xFFFFFFFF\n"
      "    return (state >> 16) & 0x7FFF\n"
      "x, y = data['x'], data['y']\n"
      "plane = np.zeros(512, dtype=np.float32); e = 0; m = np.empty(len(x))\n"
      "for at in range(0, len(x), 128):\n"
      "    plane[:128] = x[at:at + 128].astype(np.float32)\n"
      "    for i in range(512):\n"
      "        r = (rnd() + rnd() - 32767) >> 8\n"
      "        c = int(np.float32(256.0) * plane[i]) - e\n"
      "        q = (c + r) & ~0xFF\n"
      "        e = q - c\n"
      "        plane[i] = min(max(q, -0x800000), 0x7FFFFF) >> 8\n"
      "    m[at:at + 128] = plane[:128]\n"
      "put('differ', np.sum(m != y))\n"
      "d = y - x.astype(np.float32).astype(float)\n"
      "f, p = signal.welch(d, fs=48000, nperseg=4096)\n"
      "shape = (1.0 / 12 + 1.0 / 24) / 24000 * np.abs(1 - np.exp(-2j * np.pi * f / 48000)) ** 2\n"
      "for k in range(7):\n"
      "    lo, hi = 187.5 * 2 ** k, 375.0 * 2 ** k\n"
      "    b = (f >= lo) & (f < hi)\n"
      "    put('octave%d' % k, 10 * np.log10(p[b].mean() / shape[b].mean()))\n"
      "put('rms', np.sqrt(np.mean(d ** 2)))\n",
      {{"x", x}, {"y", y}});
  ASSERT_TRUE(a.count("rms"));
  EXPECT_EQ(a["differ"], 0) << "samples that differ from the model";
  std::printf("dither, heard error over the first-order shape by octave (dB):");
  for (int k = 0; k < 7; ++k)
    std::printf(" %.0f-%.0f Hz %+.1f", 187.5 * (1 << k), 375.0 * (1 << k), a["octave" + std::to_string(k)]);
  std::printf("; rms %.3f LSB\n", a["rms"]);
  // White noise of the quantiser plus triangular dither, 1/12 + 1/24 LSB^2,
  // twice that after the first difference, the edges' differences included.
  EXPECT_NEAR(a["rms"], std::sqrt(2 * (1.0 / 12 + 1.0 / 24)), 0.05);
  for (int k = 4; k < 7; ++k) EXPECT_NEAR(a["octave" + std::to_string(k)], 0.0, 1.0) << "octave " << k;
  EXPECT_GT(a["octave0"], 8.0) << "the block edges' noise under the lowest octave";
}

}  // namespace
