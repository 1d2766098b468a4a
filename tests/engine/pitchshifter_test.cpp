// The pitch shifter: its set-up and buffer, the delay of a shift of 0, the
// splicer at the octave (every period spliced) and on a periodic input, the
// float path's clamp, and the table of shifts -12..+12 whose output
// frequency and level numpy measures.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "machine.h"
#include "pitchshifter.h"
#include "scipy_oracle.h"

namespace {

constexpr double kRate = 48000.0;

class PitchShifterTest : public ::testing::Test {
 protected:
  ~PitchShifterTest() override { delete shifter_; }
  void Make(ULONG channels = 2, ULONG block = 256, ULONG wide = 0) {
    shifter_ = new CPitchShifter();
    ASSERT_EQ(shifter_->Init(channels, block, wide), 1u);
  }
  // Runs `signal` through both channels in blocks of `block`: the splices
  // chosen on the first must cut the second at the same places.
  std::vector<SHORT> Through(const std::vector<SHORT>& signal, ULONG block = 128) {
    std::vector<SHORT> out;
    std::vector<SHORT> left(block), right(block);
    SHORT* planes[2] = {left.data(), right.data()};
    for (size_t at = 0; at + block <= signal.size(); at += block) {
      for (ULONG i = 0; i < block; ++i) {
        left[i] = signal[at + i];
        right[i] = signal[at + i];
      }
      EXPECT_EQ(shifter_->ProcessInt16(planes, block), block);
      EXPECT_EQ(right, left) << "channels spliced apart at block " << at / block;
      out.insert(out.end(), left.begin(), left.end());
    }
    return out;
  }
  static std::vector<SHORT> Sine(double hz, size_t n, double amplitude = 10000.0) {
    std::vector<SHORT> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<SHORT>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / kRate)));
    return s;
  }

  plat::Machine machine_;
  CPitchShifter* shifter_ = nullptr;
};

TEST_F(PitchShifterTest, InitChecksChannelsSizesItsBufferAndHappensOnce) {
  struct Case {
    ULONG channels, block, wide, result, samples;
  };
  const Case cases[] = {
      {3, 256, 0, 0, 0},
      {2, 256, 0, 1, 2 * (3 * 1412 + 258)},   // the voice effect's set-up
      {6, 140, 1, 1, 6 * (3 * 1780 + 142)},   // the key shift's
      {8, 128, 7, 1, 8 * (3 * 1156 + 130)},   // any wide word but 1 is narrow
  };
  for (const Case& c : cases) {
    CPitchShifter shifter;
    EXPECT_EQ(shifter.Init(c.channels, c.block, c.wide), c.result) << c.channels;
    EXPECT_EQ(shifter.SampleCount(), c.samples) << c.channels;
  }
  Make(2, 256, 0);
  EXPECT_EQ(shifter_->Init(4, 140, 1), 1u);
  EXPECT_EQ(shifter_->SampleCount(), 2u * (3 * 1412 + 258));
}

// The FIFO's silence is the whole delay: the sample the resampler holds
// back on the first block is the one the FIFO lacks ever after.
TEST_F(PitchShifterTest, NoShiftDelaysByTheFifo) {
  Make();
  std::vector<SHORT> in(128 * 40);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<SHORT>((i * 7919) % 20011 - 10005);
  const std::vector<SHORT> out = Through(in);
  const size_t delay = shifter_->ResampledLength();
  ASSERT_EQ(delay, 1412u);
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], i < delay ? 0 : in[i - delay]) << i;
  }
}

TEST_F(PitchShifterTest, OctaveShiftsSpliceEveryPeriodWithoutStraightCopies) {
  for (LONG n : {-12, 12}) {
    delete shifter_;
    Make();
    shifter_->SetSemitones(n);
    Through(Sine(300.0, 128 * 100));
    EXPECT_GT(shifter_->SpliceCount(), 10u) << n;
    EXPECT_EQ(shifter_->StraightCopies(), 0u) << n;
    EXPECT_EQ(shifter_->SpliceInterval(), shifter_->Period()) << n;
  }
}

TEST_F(PitchShifterTest, ShiftsAreClampedAndTakeEffectAtTheNextBlock) {
  Make();
  shifter_->SetSemitones(15);
  EXPECT_EQ(shifter_->RequestedSemitones(), 12);
  EXPECT_EQ(shifter_->AppliedSemitones(), 0);
  Through(std::vector<SHORT>(128));
  EXPECT_EQ(shifter_->AppliedSemitones(), 12);
  shifter_->SetSemitones(-40);
  Through(std::vector<SHORT>(128));
  EXPECT_EQ(shifter_->AppliedSemitones(), -12);
  EXPECT_EQ(pitch_shifter::StepForSemitones(-12), 32768);
  EXPECT_EQ(pitch_shifter::StepForSemitones(-11), 34717);
  EXPECT_EQ(pitch_shifter::StepForSemitones(6), 92682);
  EXPECT_EQ(pitch_shifter::StepForSemitones(11), 123716);
  EXPECT_EQ(pitch_shifter::StepForSemitones(12), 131072);
}

TEST_F(PitchShifterTest, PeriodicInputIsSplicedAtItsPeriod) {
  // An octave down doubles a 200-sample sawtooth's period exactly: the
  // resampled signal repeats every 400 samples, inside the 300..450 window.
  Make();
  shifter_->SetSemitones(-12);
  std::vector<SHORT> saw(128 * 60);
  for (size_t i = 0; i < saw.size(); ++i) saw[i] = static_cast<SHORT>(static_cast<LONG>(i % 200) * 100 - 10000);
  Through(saw);
  EXPECT_EQ(shifter_->Period(), 400u);
}

TEST_F(PitchShifterTest, FloatPathClampsToTheSixteenBitScaleAndRefusesOversizedBlocks) {
  Make(2, 140, 1);
  std::vector<float> left(140), right(140);
  float* planes[2] = {left.data(), right.data()};
  for (int block = 0; block < 20; ++block) {
    for (ULONG i = 0; i < 140; ++i) {
      left[i] = 40000.0f;
      right[i] = -1.0e9f;
    }
    ASSERT_EQ(shifter_->ProcessFloat(planes, 140), 140u);
  }
  for (ULONG i = 0; i < 140; ++i) {
    EXPECT_EQ(left[i], 32767.0f) << i;
    EXPECT_EQ(right[i], -32768.0f) << i;
  }
  left.assign(141, 5.0f);
  right.assign(141, 5.0f);
  planes[0] = left.data();
  planes[1] = right.data();
  EXPECT_EQ(shifter_->ProcessFloat(planes, 141), 0u);
  EXPECT_EQ(left[0], 5.0f);
}

// Tones of a voice's range through every shift: numpy finds the output's
// fundamental (the spectral peak, refined by a parabola through the log
// magnitudes) and its RMS level against the input's.
TEST_F(PitchShifterTest, EveryShiftMovesATonesFrequencyByItsRatioAtItsLevel) {
  SKIP_WITHOUT_SCIPY();
  constexpr double kTone = 480.0;
  constexpr size_t kSettle = 128 * 24;   // past the FIFO's delay
  constexpr size_t kMeasure = 1 << 13;
  const std::vector<SHORT> tone = Sine(kTone, kSettle + kMeasure + 128);
  std::map<std::string, std::vector<double>> arrays;
  std::vector<ULONG> pads;
  for (LONG n = -12; n <= 12; ++n) {
    delete shifter_;
    Make();
    shifter_->SetSemitones(n);
    const std::vector<SHORT> out = Through(tone);
    std::vector<double> tail(out.begin() + kSettle, out.begin() + kSettle + kMeasure);
    arrays["s" + std::to_string(n + 12)] = tail;
    pads.push_back(shifter_->PaddedSamples());
  }
  arrays["in"] = std::vector<double>(tone.begin() + kSettle, tone.begin() + kSettle + kMeasure);
  const auto a = scipy_oracle::Run(
      "rate = 48000.0\n"
      "def peak(x):\n"
      "    w = np.hanning(len(x))\n"
      "    spec = np.abs(np.fft.rfft(x * w, 8 * len(x)))\n"
      "    k = int(np.argmax(spec[1:])) + 1\n"
      "    a, b, c = np.log(spec[k - 1:k + 2])\n"
      "    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / (8 * len(x))\n"
      "rms_in = np.sqrt(np.mean(data['in'] ** 2))\n"
      "for i in range(25):\n"
      "    x = data['s%d' % i]\n"
      "    put('f%d' % i, peak(x))\n"
      "    put('db%d' % i, 20 * np.log10(np.sqrt(np.mean(x ** 2)) / rms_in))\n",
      arrays);
  std::string table = "shift  expected Hz  measured Hz  error cents  level dB  padded\n";
  for (LONG n = -12; n <= 12; ++n) {
    const double expected = kTone * pitch_shifter::StepForSemitones(n) / 65536.0;
    const double measured = a.at("f" + std::to_string(n + 12));
    const double cents = 1200.0 * std::log2(measured / expected);
    const double db = a.at("db" + std::to_string(n + 12));
    char row[112];
    std::snprintf(row, sizeof(row), "%+5d  %11.2f  %11.2f  %11.2f  %8.2f  %6u\n", static_cast<int>(n), expected,
                  measured, cents, db, static_cast<unsigned>(pads[static_cast<size_t>(n + 12)]));
    table += row;
    // The step table's rounding is far below a cent; the splices repeat or
    // drop whole periods and so keep the resampled frequency.
    EXPECT_LT(std::fabs(cents), 8.0) << n;
    EXPECT_LT(std::fabs(db), 1.5) << n;
  }
  std::printf("%s", table.c_str());
}

}  // namespace
