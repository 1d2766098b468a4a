// The spectral noise suppressor: its split-radix FFT against numpy, the
// first-frame and partial-frame gains, the noise tracker, and its SNR
// improvement and distortion on gated tones in white noise, measured by numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "faults.h"
#include "gaussiannoise.h"
#include "machine.h"
#include "noisesuppressor.h"
#include "scipy_oracle.h"

namespace {

// Synthetic samples go through CSpectralNoiseSuppressor, and the tests check its output and the
// gains, magnitudes and noise estimate it exposes. Setup has to succeed before SuppressBlock is
// used, while the FFT calls work without it. Two tests leave the judging to numpy: they collect
// inputs and results in a map under a prefix plus a tag, a script reads them by the same names,
// and the numbers it puts back are held against limits. Those two are skipped when SciPy is
// absent.
class NoiseSuppressorTest : public ::testing::Test {
 protected:
  plat::Machine machine_;
};

using kttest::GaussianNoise16;

TEST_F(NoiseSuppressorTest, SetupSizesByRateAndRefusesOthers) {
  struct Row {
    ULONG rate;
    LONG result;
    ULONG frame, fft, bands;
  };
  // Row order matters, since one object runs through them all: the refused rates expect the 8 kHz
  // sizes because 8000 was the last good one. Both good rates give a 20 ms frame (320 / 16000 and
  // 160 / 8000) and the next power of two above it as the FFT size.
  const Row rows[] = {{16000, 1, 320, 512, 64}, {8000, 1, 160, 256, 32}, {44100, 0, 160, 256, 32}, {0, 0, 160, 256, 32}};
  CSpectralNoiseSuppressor ns;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    // A refused rate keeps the suppressor as the last good Setup left it.
    EXPECT_EQ(ns.Setup(row.rate), row.result);
    EXPECT_EQ(ns.FrameLength(), row.frame);
    EXPECT_EQ(ns.FftSize(), row.fft);
    EXPECT_EQ(ns.BandCount(), row.bands);
  }
}

TEST_F(NoiseSuppressorTest, FailedAllocationLeavesNothing) {
  CSpectralNoiseSuppressor ns;
  // Each of the first six pool allocations is made to fail in turn. Setup must report 0 every time
  // and leave a frame length of zero, not a half-built state.
  for (uint64_t n = 1; n <= 6; ++n) {
    machine_.faults().FailNth(plat::FaultKind::Pool, n);
    EXPECT_EQ(ns.Setup(16000), 0) << n;
    EXPECT_EQ(ns.FrameLength(), 0u);
    machine_.faults().Clear();
  }
  // The same object must recover once allocations succeed. The short block only has to run through
  // the new buffers; its output is not checked.
  EXPECT_EQ(ns.Setup(16000), 1);
  std::vector<SHORT> block(100, 1000);
  ns.SuppressBlock(block.data(), 100, 0.5f, block.data());
}

TEST_F(NoiseSuppressorTest, FftMatchesNumpyForEverySize) {
  SKIP_WITHOUT_SCIPY();
  CSpectralNoiseSuppressor ns;
  std::map<std::string, std::vector<double>> arrays;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (ULONG n = 1; n <= 12; ++n) {
    const ULONG size = 1u << n;
    // The imaginary input is filled with 5 on purpose. The script compares with the FFT of the
    // real part alone, so a forward transform that read this array would fail.
    std::vector<float> re(size), im(size, 5.0f), inverseRe(size), inverseIm(size);
    for (float& v : re) v = uniform(rng);
    for (ULONG i = 0; i < size; ++i) inverseRe[i] = uniform(rng), inverseIm[i] = uniform(rng);
    const std::string tag = std::to_string(size);
    // Copied before the transforms, which overwrite their arrays in place.
    arrays["x" + tag] = std::vector<double>(re.begin(), re.end());
    arrays["zr" + tag] = std::vector<double>(inverseRe.begin(), inverseRe.end());
    arrays["zi" + tag] = std::vector<double>(inverseIm.begin(), inverseIm.end());
    ASSERT_TRUE(ns.ForwardFft(re.data(), im.data(), size));
    ASSERT_TRUE(ns.InverseFft(inverseRe.data(), inverseIm.data(), size));
    arrays["fr" + tag] = std::vector<double>(re.begin(), re.end());
    arrays["fi" + tag] = std::vector<double>(im.begin(), im.end());
    arrays["ir" + tag] = std::vector<double>(inverseRe.begin(), inverseRe.end());
    arrays["ii" + tag] = std::vector<double>(inverseIm.begin(), inverseIm.end());
  }
  // For random input the forward result grows with the square root of the size and the inverse,
  // which includes the 1/N factor like numpy's, shrinks with it. Scaling the errors the opposite
  // way lets one limit of 2e-6 serve sizes 2 to 4096.
  const auto answers = scipy_oracle::Run(R"(
for n in range(1, 13):
    s = str(2 ** n)
    f = np.fft.fft(data['x' + s])
    got = data['fr' + s] + 1j * data['fi' + s]
    put('forward' + s, np.max(np.abs(got - f)) / np.sqrt(len(f)))
    i = np.fft.ifft(data['zr' + s] + 1j * data['zi' + s])
    got = data['ir' + s] + 1j * data['ii' + s]
    put('inverse' + s, np.max(np.abs(got - i)) * np.sqrt(len(i)))
)",
                                         arrays);
  for (ULONG n = 1; n <= 12; ++n) {
    const std::string tag = std::to_string(1u << n);
    ASSERT_TRUE(answers.count("forward" + tag)) << tag;
    EXPECT_LT(answers.at("forward" + tag), 2e-6) << "forward " << tag;
    EXPECT_LT(answers.at("inverse" + tag), 2e-6) << "inverse " << tag;
  }
}

TEST_F(NoiseSuppressorTest, FftRefusesSizesThatAreNotPowersOfTwoUpTo4096) {
  CSpectralNoiseSuppressor ns;
  // As large as the largest size tried, so even a wrongly accepted 8192 would stay inside the
  // buffers.
  std::vector<float> re(8192), im(8192);
  // Sizes 1 and 8192 are powers of two but lie outside the accepted range of 2 to 4096.
  for (ULONG size : {0u, 1u, 3u, 12u, 8192u}) EXPECT_FALSE(ns.ForwardFft(re.data(), im.data(), size)) << size;
  EXPECT_FALSE(ns.InverseFft(re.data(), im.data(), 6));
}

TEST_F(NoiseSuppressorTest, FirstFrameGivesEveryBandAThird) {
  for (ULONG rate : {16000u, 8000u}) {
    CSpectralNoiseSuppressor ns;
    ASSERT_EQ(ns.Setup(rate), 1);
    // Exactly one frame, so the single call completes it and the gains come from a first frame
    // with no history.
    auto block = GaussianNoise16(ns.FrameLength(), 3000, 1);
    ns.SuppressBlock(block.data(), static_cast<LONG>(block.size()), 0.5f, block.data());
    EXPECT_EQ(ns.FrameCount(), 1u);
    for (ULONG j = 0; j < ns.BandCount(); ++j) EXPECT_NEAR(ns.BandGains()[j], 1.0f / 3, 1e-6) << rate << " " << j;
  }
}

TEST_F(NoiseSuppressorTest, PartialCallBeforeTheFirstFrameHalvesTheSignal) {
  CSpectralNoiseSuppressor ns;
  ASSERT_EQ(ns.Setup(16000), 1);
  // 250 samples are fewer than the 320 of a frame, so neither call completes one and the frame
  // count stays 0.
  const auto input = GaussianNoise16(250, 5000, 2);
  std::vector<SHORT> output(input.size());
  // Two partial calls: each returns exactly the samples it was given, filtered at 0.5.
  ns.SuppressBlock(input.data(), 100, 0.5f, output.data());
  ns.SuppressBlock(input.data() + 100, 150, 0.5f, output.data() + 100);
  EXPECT_EQ(ns.FrameCount(), 0u);
  // Output i is compared with input i, so any delay would fail too. The tolerance of 1 covers
  // rounding of odd samples.
  for (size_t i = 0; i < input.size(); ++i) EXPECT_NEAR(output[i], input[i] / 2.0, 1.0) << i;
}

TEST_F(NoiseSuppressorTest, NothingHappensForAnEmptyBlock) {
  CSpectralNoiseSuppressor ns;
  ASSERT_EQ(ns.Setup(8000), 1);
  SHORT sample = 1234;
  // A negative length counts as empty, and the call still returns the buffer it was given.
  for (LONG length : {0, -5}) EXPECT_EQ(ns.SuppressBlock(&sample, length, 0.5f, &sample), &sample);
  EXPECT_EQ(sample, 1234);
  EXPECT_EQ(ns.FrameCount(), 0u);
}

// A steady band drags the noise estimate towards itself; a band that jumps
// far above its tracked minimum leaves the estimate where it was.
TEST_F(NoiseSuppressorTest, NoiseFollowsSteadyBandsOnly) {
  CSpectralNoiseSuppressor ns;
  ASSERT_EQ(ns.Setup(16000), 1);
  const ULONG f = ns.FrameLength();
  auto quiet = GaussianNoise16(20 * f, 300, 3);
  ns.SuppressBlock(quiet.data(), static_cast<LONG>(quiet.size()), 0.5f, quiet.data());
  // Copied, because NoiseEstimate points at values that later frames change.
  std::vector<float> before(ns.NoiseEstimate(), ns.NoiseEstimate() + ns.BandCount());
  auto loud = GaussianNoise16(f, 20000, 4);
  ns.SuppressBlock(loud.data(), static_cast<LONG>(f), 0.5f, loud.data());
  for (ULONG j = 0; j < ns.BandCount(); ++j) {
    // The two terms add up to before[j], so this demands an unchanged estimate. The relative
    // tolerance covers float rounding, and the small absolute one keeps the bound above zero for a
    // band near zero.
    EXPECT_NEAR(ns.NoiseEstimate()[j], 0.95f * before[j] + 0.05f * before[j], 1e-6f * before[j] + 1e-9f) << j;
    // Shows that the band really jumped; without that, an unchanged estimate would prove nothing.
    EXPECT_GT(ns.BandMagnitudes()[j], 2 * before[j]) << j;
  }
  // A steady level four times the first (twice in these root-magnitude
  // bands): 5 % a frame towards it once the maximum has settled.
  auto steady = GaussianNoise16(150 * f, 1200, 5);
  // Going from 1 to 2 times the old estimate at 5 % a frame, the 1.7 limit is passed after about
  // 24 frames (0.95^24 is about 0.29). The 150 frames leave the rest for the maximum to settle.
  ns.SuppressBlock(steady.data(), static_cast<LONG>(steady.size()), 0.5f, steady.data());
  for (ULONG j = 0; j < ns.BandCount(); ++j) {
    EXPECT_GT(ns.NoiseEstimate()[j], 1.7f * before[j]) << j;
    EXPECT_LT(ns.NoiseEstimate()[j], 2.5f * before[j]) << j;
  }
}

TEST_F(NoiseSuppressorTest, OutputNeverReachesMinus32768) {
  CSpectralNoiseSuppressor ns;
  ASSERT_EQ(ns.Setup(8000), 1);
  std::vector<SHORT> block(40 * ns.FrameLength());
  // A full-scale square wave, three samples low and three high, which pushes the output towards
  // both ends of the range.
  for (size_t i = 0; i < block.size(); ++i) block[i] = (i / 3) % 2 ? 32767 : -32768;
  std::vector<SHORT> out(block.size());
  // 70 does not divide the frame of 160, so frames end at changing places within a call. The last
  // call gets the remaining 30 of the 6400 samples.
  for (size_t at = 0; at < block.size(); at += 70) {
    const LONG n = static_cast<LONG>(std::min<size_t>(70, block.size() - at));
    ns.SuppressBlock(block.data() + at, n, 0.5f, out.data() + at);
  }
  for (SHORT s : out) ASSERT_GE(s, -32767);
}

// Gated tones (a few syllables a second) in white noise, delivered in the
// array processor's 64- and 32-sample groups. Over the last half: the tones'
// level change (distortion) and the change of the tone-to-noise ratio.
TEST_F(NoiseSuppressorTest, ImprovesTheSnrOfGatedTonesInNoise) {
  SKIP_WITHOUT_SCIPY();
  struct Row {
    ULONG rate;
    double snrDb;
    double minImprovementDb;
    double maxToneLossDb;
  };
  const Row rows[] = {{16000, 0, 2.0, 8.0}, {16000, 10, 2.5, 4.5}, {16000, 20, 0.5, 3.5},
                      {8000, 0, 1.5, 8.5},  {8000, 10, 2.0, 4.5},  {8000, 20, 0.5, 3.5}};
  std::map<std::string, std::vector<double>> arrays;
  for (size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    CSpectralNoiseSuppressor ns;
    ASSERT_EQ(ns.Setup(row.rate), 1);
    const size_t count = 4 * row.rate;
    // The tones scale with the rate (440 and 1250 Hz, or 220 and 625 Hz), so they fall on the same
    // bins of the script's spectra at either rate.
    const double tones[] = {440.0 * row.rate / 16000, 1250.0 * row.rate / 16000};
    std::vector<double> clean(count);
    double power = 0;
    for (size_t i = 0; i < count; ++i) {
      const double t = double(i) / row.rate;
      const bool on = std::fmod(t, 0.4) < 0.22;
      clean[i] = on ? 4000 * (std::sin(2 * M_PI * tones[0] * t) + 0.7 * std::sin(2 * M_PI * tones[1] * t)) : 0;
      power += clean[i] * clean[i];
    }
    // The power is averaged over the gaps as well, and the tones are on for 0.22 s of each 0.4 s,
    // so the ratio while a tone sounds is about 2.6 dB higher than snrDb. At 0 dB the noise RMS
    // comes to about 2560.
    const double noiseRms = std::sqrt(power / count / std::pow(10, row.snrDb / 10));
    const auto noise = GaussianNoise16(count, noiseRms, 11);
    std::vector<SHORT> input(count), output(count);
    for (size_t i = 0; i < count; ++i) input[i] = static_cast<SHORT>(std::lround(clean[i] + noise[i]));
    // Five groups make a frame at either rate, and the groups divide the sample count evenly, so
    // the loop never reads past the end.
    const size_t group = row.rate == 16000 ? 64 : 32;
    for (size_t at = 0; at < count; at += group)
      ns.SuppressBlock(input.data() + at, static_cast<LONG>(group), 0.5f, output.data() + at);
    const std::string tag = std::to_string(r);
    arrays["x" + tag] = std::vector<double>(input.begin(), input.end());
    arrays["y" + tag] = std::vector<double>(output.begin(), output.end());
    arrays["p" + tag] = {double(row.rate), tones[0], tones[1]};
  }
  // The first half is dropped so that the noise tracker has settled. Bins within three of a tone
  // count as tone, and the others between 100 Hz and 0.45 of the rate as noise; each sum is output
  // against input in dB.
  const auto answers = scipy_oracle::Run(R"(
for r in range(len([k for k in data if k[0] == 'p'])):
    s = str(r)
    fs, tones = data['p' + s][0], data['p' + s][1:]
    half = len(data['x' + s]) // 2
    f, px = signal.welch(data['x' + s][half:], fs, nperseg=2048)
    f, py = signal.welch(data['y' + s][half:], fs, nperseg=2048)
    tone = np.zeros(len(f), bool)
    for t in tones:
        tone |= np.abs(f - t) <= 3 * fs / 2048
    rest = ~tone & (f > 100) & (f < 0.45 * fs)
    put('tone' + s, 10 * np.log10(py[tone].sum() / px[tone].sum()))
    put('noise' + s, 10 * np.log10(py[rest].sum() / px[rest].sum()))
)",
                                         arrays);
  std::printf("rate   SNR in   tone change   noise change   SNR improvement\n");
  for (size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    const std::string tag = std::to_string(r);
    ASSERT_TRUE(answers.count("tone" + tag) && answers.count("noise" + tag));
    const double tone = answers.at("tone" + tag), noise = answers.at("noise" + tag);
    std::printf("%5u  %5.0f dB  %8.2f dB  %10.2f dB  %12.2f dB\n", row.rate, row.snrDb, tone, noise, tone - noise);
    EXPECT_GT(tone - noise, row.minImprovementDb) << row.rate << " Hz, " << row.snrDb << " dB";
    // A separate limit on the tones, since a better ratio alone could be bought by cutting the
    // tones heavily along with the noise.
    EXPECT_GT(tone, -row.maxToneLossDb) << row.rate << " Hz, " << row.snrDb << " dB";
  }
}

}  // namespace
