// The subband upmixer: its prototype's stated properties, the bank's
// reconstruction with every subband passed, the steering of panned noise and
// a panned tone per subband to the expected outputs, the preset balance and
// its limits, the tonal mode; and the stereo upmix stage following the
// matrix-decoder and subband groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "machine.h"
#include "matrixdecoder.h"
#include "soundengine.h"
#include "subbandupmixer.h"
#include "upmixstage.h"

namespace {

using namespace subband_upmixer;

constexpr double kUpmixPi = 3.14159265358979323846;

// The table holds only the first 256 coefficients. The second half mirrors it, so n = 256 reads
// entry 255 and n = 511 reads entry 0. n must stay below 512, because 511 - n is unsigned and
// would wrap.
double UpmixPrototype(ULONG n) { return kSubbandPrototype[n < 256 ? n : 511 - n]; }

// Sums the 512-term Fourier series directly at w radians per sample and returns its magnitude. At
// w = 0 every rotation is 1, so the result is the plain sum of the coefficients.
double UpmixResponse(double w) {
  std::complex<double> sum = 0;
  for (ULONG n = 0; n < 512; ++n) sum += UpmixPrototype(n) * std::polar(1.0, -w * n);
  return std::abs(sum);
}

TEST(SubbandPrototypeTest, SumsBandEdgeAndStopBand) {
  double sum = 0, squares = 0;
  for (ULONG n = 0; n < 512; ++n) {
    sum += UpmixPrototype(n);
    squares += UpmixPrototype(n) * UpmixPrototype(n);
  }
  // The standard's prototype holds these to its own precision: the sum to
  // seven digits (1.4142133), the squares and the band edge within 1e-4.
  EXPECT_NEAR(sum, std::sqrt(2.0), 5e-7);
  // The squares must add up to 1/32, or 0.03125, one part for each of the 32 subbands.
  EXPECT_NEAR(squares * 32, 1.0, 1e-4);
  EXPECT_NEAR(UpmixResponse(0), std::sqrt(2.0), 5e-7);
  // Each of 32 equal bands is pi/32 wide, so pi/64 is half a band. A response of 1.0 against
  // sqrt(2) at zero frequency is a ratio of 0.7071, or -3.01 dB.
  EXPECT_NEAR(UpmixResponse(kUpmixPi / 64), 1.0, 1e-4) << "the -3 dB band edge";
  double stop = 0;
  for (double w = 0.04 * kUpmixPi; w <= kUpmixPi; w += 0.002) stop = std::max(stop, UpmixResponse(w));
  const double stopDb = 20 * std::log10(stop / std::sqrt(2.0));
  EXPECT_LT(stopDb, -100.0);
  std::printf("[ figures  ] prototype stop band from 0.04 pi: %.1f dB\n", stopDb);
  // The window's block signs and antisymmetry.
  CSubbandUpmixer upmixer(nullptr, 5, 48000);
  // Negation is exact in floating point, so the comparison needs no tolerance. Antisymmetry alone
  // would also hold for a window of the opposite sign, which is why the two middle values, 255 and
  // 256, are then checked for polarity.
  for (ULONG n = 0; n < 512; ++n) EXPECT_EQ(upmixer.GetWindow(511 - n), -upmixer.GetWindow(n));
  EXPECT_LT(upmixer.GetWindow(255), 0.0);
  EXPECT_GT(upmixer.GetWindow(256), 0.0);
}

class SubbandUpmixerTest : public ::testing::Test {
 protected:
  // The upmixer has to go before the machine is shut down and asked for its list of problems. The
  // message may call front() because gtest evaluates the streamed part only when the check fails,
  // that is, when the list is not empty.
  void TearDown() override {
    delete upmixer_;
    std::vector<std::string> problems = machine_.Shutdown();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  // Builds a fresh object each time, so no filter history or smoothed gains carry over from an
  // earlier case. The level is set before the type, so Configure already finds it in place; with
  // four outputs and type 2, a level of 0.8 given here reads back as 0.
  void Make(ULONG outputs, LONG type, float level = 1.0f, ULONG preset = 7, ULONG rate = 48000) {
    delete upmixer_;
    upmixer_ = new CSubbandUpmixer(nullptr, outputs, rate);
    upmixer_->SetLevel(level);
    upmixer_->Configure(type);
    upmixer_->SetPreset(preset);
  }
  // Runs the left and right signals through in place; returns all 8 planes.
  std::vector<std::vector<float>> Run(const std::vector<float>& l, const std::vector<float>& r, float fill = 0.0f) {
    const size_t frames = l.size();
    std::vector<std::vector<float>> out(8, std::vector<float>(frames, fill));
    std::vector<std::vector<float>> block(8, std::vector<float>(128));
    // Only whole blocks of 128 frames are processed. A shorter tail would keep the fill value:
    // 1000 frames would give 7 blocks and leave the last 104 untouched. The tests therefore use
    // lengths that are multiples of 128.
    for (size_t at = 0; at + 128 <= frames; at += 128) {
      float* p[8];
      for (int i = 0; i < 8; ++i) {
        // Processing is in place, so each plane still holds the previous block's output and must
        // be refilled before the inputs are copied over planes 0 and 1. A nonzero fill shows which
        // planes the upmixer leaves alone.
        std::fill(block[i].begin(), block[i].end(), fill);
        p[i] = block[i].data();
      }
      std::copy(l.begin() + at, l.begin() + at + 128, block[0].begin());
      std::copy(r.begin() + at, r.begin() + at + 128, block[1].begin());
      upmixer_->Process(p, p);
      for (int i = 0; i < 8; ++i) std::copy(block[i].begin(), block[i].end(), out[i].begin() + at);
    }
    return out;
  }
  // A linear congruential generator whose 32-bit state wraps by design, so the same seed repeats
  // the same noise on any platform. The upper 24 bits are scaled to -1..1 and then by level; a
  // value of 8388608, for example, gives 0.
  static std::vector<float> Noise(size_t frames, uint32_t seed, float level = 8000.0f) {
    std::vector<float> x(frames);
    for (float& v : x) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<float>(((seed >> 8) / 16777216.0 * 2.0 - 1.0) * level);
    }
    return x;
  }
  static double Rms(const std::vector<float>& x, size_t from) {
    double s = 0;
    for (size_t i = from; i < x.size(); ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / (x.size() - from));
  }

  plat::Machine machine_;
  CSubbandUpmixer* upmixer_ = nullptr;
};

TEST_F(SubbandUpmixerTest, EverySubbandPassedReconstructsTheInput480FramesLate) {
  // Type 2 with level 0: the front pair passes every subband unsteered.
  Make(5, 2, 0.0f);
  const size_t frames = 128 * 64;
  const std::vector<float> l = Noise(frames, 3), r = Noise(frames, 4);
  const auto out = Run(l, r);
  // The bank's gain (the least-squares fit at 480 frames), then what is left.
  double cross = 0, power = 0;
  // Starting at 2048 skips the banks' start-up and also keeps t - 480 from going below zero.
  // Dividing the cross product by the input power gives the gain that minimises the squared error,
  // so the residual measured next holds only what no plain scaling can explain.
  for (size_t t = 2048; t < frames; ++t) {
    cross += out[0][t] * double(l[t - 480]);
    power += double(l[t - 480]) * l[t - 480];
  }
  const double gain = cross / power;
  EXPECT_NEAR(gain, 0.70716, 1e-4);
  double err = 0, sig = 0;
  for (size_t t = 2048; t < frames; ++t) {
    const double expected = gain * l[t - 480];
    err += (out[0][t] - expected) * (out[0][t] - expected);
    sig += expected * expected;
  }
  const double residualDb = 10 * std::log10(err / sig);
  // The non-perfect-reconstruction prototype leaves -84.5 dB of this noise.
  EXPECT_LT(residualDb, -84.0);
  std::printf("[ figures  ] analysis and synthesis: gain %.6f at 480 frames, residual %.1f dB\n", gain, residualDb);
  EXPECT_LT(Rms(out[4], 0), 1e-3) << "no centre at level 0";
}

// The banks' DCT-IV against its definition, for an impulse at every input
// and a few random vectors: equal to double rounding.
TEST_F(SubbandUpmixerTest, TheBankTransformIsTheDctOfItsDefinition) {
  Make(6, 1);
  std::mt19937 random(3);
  std::normal_distribution<double> normal(0.0, 1000.0);
  std::vector<std::vector<double>> inputs;
  // One impulse per input position checks each column of the transform separately. The random
  // vectors then check that the columns add up properly when all inputs are in use.
  for (ULONG j = 0; j < 32; ++j) {
    inputs.emplace_back(32, 0.0);
    inputs.back()[j] = 1.0;
  }
  for (int r = 0; r < 8; ++r) {
    inputs.emplace_back(32);
    for (double& v : inputs.back()) v = normal(random);
  }
  double worst = 0;
  for (const auto& x : inputs) {
    double out[32];
    upmixer_->Transform(x.data(), out);
    double scale = 0;
    // No cosine exceeds 1, so no output can be larger than the sum of input magnitudes. Dividing
    // by that sum lets impulses of size 1 and random values around 1000 share one error limit.
    for (double v : x) scale += std::fabs(v);
    for (ULONG k = 0; k < 32; ++k) {
      long double want = 0;
      for (ULONG j = 0; j < 32; ++j)
        want += static_cast<long double>(x[j]) * std::cos(3.14159265358979323846L / 32 * (j + 0.5L) * (k + 0.5L));
      worst = std::max(worst, double(std::fabs(static_cast<long double>(out[k]) - want)) / scale);
    }
  }
  std::printf("bank transform: largest error %.2e of the input's sum of magnitudes\n", worst);
  EXPECT_LT(worst, 1e-14);
}

TEST_F(SubbandUpmixerTest, SilenceRestsOnTheGridCentre) {
  Make(5, 1);
  const auto out = Run(std::vector<float>(1024, 0.0f), std::vector<float>(1024, 0.0f));
  static const double kG4[12] = {0.707, 0, 0.5, 0.5, 0, 0.707, 0.5, -0.5, 0, 0, 0.5, -0.5};
  for (ULONG g = 0; g < kGroups; ++g) {
    for (ULONG j = 0; j < 12; ++j) EXPECT_EQ(upmixer_->GetGains(g)[j], kG4[j]) << g << " " << j;
  }
  for (int p : {0, 1, 2, 3, 4}) EXPECT_EQ(Rms(out[p], 0), 0.0);
}

// Where panned noise and a panned tone in each region of subbands land:
// each case's expected outputs against the loudest other one.
TEST_F(SubbandUpmixerTest, PannedNoiseAndTonesSteerToTheirOutputs) {
  // Each bit is 1 shifted by the plane number, so SL = 64 is plane 6. The value 32 is absent
  // because plane 5 is the LFE, which is checked for silence on its own.
  enum : ULONG { FL = 1, FR = 2, BL = 4, BR = 8, C = 16, SL = 64, SR = 128 };
  struct Case {
    const char* what;
    double left, right;  // gains of the same signal
    double toneHz;       // 0: noise
    ULONG outputs;
    ULONG expected;
    double minDb;
  };
  const Case cases[] = {
      {"noise left", 1, 0, 0, 5, FL, 10},
      {"noise right", 0, 1, 0, 5, FR, 10},
      {"noise centre", 1, 1, 0, 5, C, 3},
      {"noise difference", 1, -1, 0, 5, BL | BR, 10},
      {"noise left, seven outputs", 1, 0, 0, 7, FL, 10},
      {"noise difference, seven outputs", 1, -1, 0, 7, SL | SR | BL | BR, 3},
      {"tone 400 Hz left", 1, 0, 400, 5, FL, 10},
      {"tone 3 kHz right", 0, 1, 3000, 5, FR, 10},
      {"tone 9 kHz left", 1, 0, 9000, 5, FL, 10},
      {"tone 1 kHz centre", 1, 1, 1000, 5, C, 3},
  };
  for (const Case& c : cases) {
    Make(c.outputs, 1);
    const size_t frames = 128 * 200;
    std::vector<float> s = c.toneHz > 0 ? std::vector<float>(frames) : Noise(frames, 9);
    if (c.toneHz > 0) {
      for (size_t t = 0; t < frames; ++t) s[t] = static_cast<float>(8000.0 * std::sin(2 * kUpmixPi * c.toneHz * t / 48000.0));
    }
    std::vector<float> l(frames), r(frames);
    for (size_t t = 0; t < frames; ++t) {
      l[t] = static_cast<float>(c.left * s[t]);
      r[t] = static_cast<float>(c.right * s[t]);
    }
    const auto out = Run(l, r);
    double inside = 0, outside = 0;
    std::string levels;
    for (ULONG p : {0u, 1u, 2u, 3u, 4u, 6u, 7u}) {
      // Only the second half counts, after the steering has had 12800 frames to settle. The
      // loudest expected plane is compared with the loudest other one, so a case naming several
      // outputs passes when just one of them is strong enough.
      const double rms = Rms(out[p], frames / 2);
      if (c.expected & (1u << p)) {
        inside = std::max(inside, rms);
      } else {
        outside = std::max(outside, rms);
      }
      char text[16];
      // Levels are relative to a full scale of 32768, so a sine with a peak of 8000 would read
      // about -15.3 dB. The small offset keeps the logarithm finite for a silent plane, which
      // prints as -240.
      std::snprintf(text, sizeof text, " %6.1f", 20 * std::log10(rms / 32768.0 + 1e-12));
      levels += text;
    }
    const double separation = std::min(120.0, 20 * std::log10((inside + 1e-12) / (outside + 1e-12)));
    EXPECT_GT(separation, c.minDb) << c.what;
    std::printf("[ figures  ] %-32s dBFS (FL FR BL BR C SL SR)%s; separation %.1f dB\n", c.what, levels.c_str(),
                separation);
    EXPECT_EQ(Rms(out[5], 0), 0.0) << "the LFE plane is never written";
  }
}

TEST_F(SubbandUpmixerTest, PresetBalanceAndLimits) {
  Make(5, 1, 1.0f, 0);
  const size_t frames = 128 * 80;
  const std::vector<float> l = Noise(frames, 5), r = Noise(frames, 6);
  // The fill of 123 separates planes written with silence from planes never written: the emptied
  // front must read 0, while planes 5 to 7 must still hold 123.
  auto out = Run(l, r, 123.0f);
  for (int p : {0, 1, 4}) EXPECT_EQ(Rms(out[p], 0), 0.0) << "preset 0 empties the front";
  EXPECT_GT(Rms(out[2], frames / 2), 1000.0);
  for (int p : {5, 6, 7}) EXPECT_EQ(out[p][77], 123.0f) << "planes the five outputs do not use stay";
  Make(5, 1, 1.0f, 14);
  out = Run(l, r);
  for (int p : {2, 3}) EXPECT_EQ(Rms(out[p], 0), 0.0) << "preset 14 empties the rear";
  // Preset 14 is already in force, so these checks hold whether a value above the limit is clamped
  // or ignored.
  upmixer_->SetPreset(15);
  EXPECT_EQ(upmixer_->GetPreset(), 14u);
  upmixer_->SetPreset(0xFFFFFFFFu);
  EXPECT_EQ(upmixer_->GetPreset(), 14u);

  // The same type keeps everything, the level included; SetLevel alone applies one.
  Make(5, 2, 0.5f);
  upmixer_->Configure(2);
  EXPECT_EQ(upmixer_->GetCentreGain(), 0.5f);
  upmixer_->SetLevel(0.25f);
  EXPECT_EQ(upmixer_->GetCentreGain(), 0.25f);
  // Four outputs in type 2: the level is forced to 0.
  Make(4, 2, 0.8f);
  EXPECT_EQ(upmixer_->GetLevel(), 0.0f);
  EXPECT_EQ(upmixer_->GetCentreGain(), 0.0f);
}

TEST_F(SubbandUpmixerTest, ASteadyToneEntersTonalModeAndThreeOutputsStayInFront) {
  Make(5, 1);
  const size_t frames = 32 * 200;
  std::vector<float> s(frames);
  // 375 Hz has a period of exactly 128 frames at 48 kHz and lies in the middle of the first 750 Hz
  // wide subband. The 6400 frames make 200 steps of 32, well past the 80 that tonal mode needs.
  for (size_t t = 0; t < frames; ++t) s[t] = static_cast<float>(8000.0 * std::sin(2 * kUpmixPi * 375.0 * t / 48000.0));
  Run(s, s);
  EXPECT_EQ(upmixer_->GetGroupAlpha(5), 0.005) << "80 steps with a dominant group in both channels";
  EXPECT_TRUE(upmixer_->IsTonalLocked());

  Make(3, 1);
  std::vector<float> l = Noise(128 * 40, 8), r(l.size());
  // Opposite channels are a pure difference signal, which five outputs send to the rear. With
  // three outputs there is no rear, so the smoothed front/back value must not turn negative.
  for (size_t t = 0; t < l.size(); ++t) r[t] = -l[t];
  Run(l, r);
  for (ULONG k = 0; k < 4; ++k) {
    for (ULONG g = 0; g < kGroups; ++g) EXPECT_GE(upmixer_->GetSmoothedFrontBack(k, g), 0.0);
  }
}

// The expected values fit (a - b) / (a + b): 12 and 4 give 8 / 16 = 0.5, and swapping them flips
// the sign. Two zeros must give 0 instead of a division by zero. CorrectSteering changes its first
// two arguments through the pointers.
TEST(SubbandSteeringTest, SteeringFunctionAndCorrection) {
  EXPECT_EQ(Steering(0, 0), 0.0);
  EXPECT_NEAR(Steering(12, 4), 0.5, 1e-15);
  EXPECT_NEAR(Steering(4, 12), -0.5, 1e-15);
  // A pure difference with a large difference level: fb = -1 after the correction.
  double lr = 0, fb = -1;
  CorrectSteering(&lr, &fb, 40000);
  EXPECT_EQ(fb, -1.0);
  lr = 0.5;
  fb = 0.3;
  CorrectSteering(&lr, &fb, 40000);
  EXPECT_EQ(fb, 0.3) << "only a backward value is corrected";
}

}  // namespace

// --- The stereo upmix stage follows the two groups -------------------------------------------

namespace {

class UpmixGroupsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The final Release must return 0, so a test has to give back each interface it queried before
    // it ends. The engine must also be gone before the machine reports leftover problems.
    if (iface_ != nullptr) EXPECT_EQ(iface_->Release(), 0u);
    std::vector<std::string> problems = machine_.Shutdown();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  plat::Machine machine_;
  engine_fakes::StreamHost host_;
  ISoundEngine* iface_ = nullptr;
};

TEST_F(UpmixGroupsTest, TheStereoStageCreatesAndDestroysTheDecoderAndTheUpmixerWithTheirGroups) {
  CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
  ASSERT_EQ(CreateSoundEngine(&iface_, &host_, nullptr, &cpu), S_OK);
  CSoundEngine* engine = static_cast<CSoundEngine*>(iface_);
  ASSERT_EQ(engine->Init(48000, 7), S_OK);
  CUpmixStage* stage = engine->GetUpmixStage();
  ASSERT_NE(stage, nullptr);
  IMatrixDecoderControl* matrix = nullptr;
  ISubbandUpmixControl* subband = nullptr;
  ASSERT_EQ(iface_->QueryInterface(IID_IMatrixDecoderControl, reinterpret_cast<PVOID*>(&matrix)), S_OK);
  ASSERT_EQ(iface_->QueryInterface(IID_ISubbandUpmixControl, reinterpret_cast<PVOID*>(&subband)), S_OK);

  // The first entry switches the group on or off and the second is the mode read back below.
  // Service is called after each change and before the stage is inspected, and the decoder pointer
  // is fetched again each time because the object may have been destroyed.
  LONG on[5] = {1, 3, 7, 3, 0};
  matrix->SetMatrixDecoder(on);
  stage->Service();
  ASSERT_NE(stage->GetMatrixDecoder(), nullptr);
  EXPECT_EQ(stage->GetMatrixDecoder()->GetMode(), 3);
  EXPECT_EQ(stage->GetMatrixDecoder()->GetControlWord2() & 1, 0) << "mode 3's preset: input balance on";
  LONG off[5] = {0, 3, 7, 3, 0};
  matrix->SetMatrixDecoder(off);
  stage->Service();
  EXPECT_EQ(stage->GetMatrixDecoder(), nullptr);

  float level = 0.5f;
  LONG record[4] = {1, 2, 0, 9};
  // The level travels as raw float bits in an integer slot. A plain assignment would convert 0.5
  // to 0, whereas memcpy keeps the bits, and the upmixer then reports a centre gain of 0.5.
  std::memcpy(&record[2], &level, sizeof(level));
  subband->SetUpmixParams(record);
  stage->Service();
  ASSERT_NE(stage->GetSubbandUpmixer(), nullptr);
  EXPECT_EQ(stage->GetSubbandUpmixer()->GetType(), 2);
  EXPECT_EQ(stage->GetSubbandUpmixer()->GetCentreGain(), 0.5f);
  EXPECT_EQ(stage->GetSubbandUpmixer()->GetPreset(), 9u);
  record[0] = 0;
  subband->SetUpmixParams(record);
  stage->Service();
  EXPECT_EQ(stage->GetSubbandUpmixer(), nullptr);
  matrix->Release();
  subband->Release();
}

}  // namespace
