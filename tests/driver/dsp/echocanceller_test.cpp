// The echo canceller: what a configuration gives and refuses, blocks of any
// length without a gap, the adaptation gates, the divergence reset, and the
// echo return loss enhancement over time through the simulated devices'
// echo path (several delays and lengths, speech-like noise and tone bursts,
// converged, after a path change, and under double talk).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "aec_signals.h"
#include "echocanceller.h"
#include "machine.h"
#include "scipy_oracle.h"

namespace {

constexpr AecParameters kDefaults = {0.0f, 5.0f, 32.0f, 2.5f, 64.0f};
constexpr ULONG kDefaultOptions = 0x0400000F;
constexpr ULONG kLinearOnly = 0x1;  // a-posteriori error, no residual shaping
constexpr size_t kTick = 480;       // 10 ms capture ticks
// Where sanitizers slow the canceller down, the convergence runs take one
// path and shorter signals.
#if defined(KT_AEC_SHORT_RUNS)
constexpr bool kShortRuns = true;
#else
constexpr bool kShortRuns = false;
#endif

class EchoCancellerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(aec.Create(0), 0); }
  void ProcessAll(std::vector<int16_t>& frames, size_t tick = kTick) {
    for (size_t at = 0; at < frames.size() / 2; at += tick) {
      const size_t n = std::min(tick, frames.size() / 2 - at);
      ASSERT_EQ(aec.Process(&frames[2 * at], &frames[2 * at], ULONG(n), 4, 0, 0.0f), 0);
    }
  }
  plat::Machine machine;
  CEchoCanceller aec;
};

// The high-pass against scipy's own Parks-McClellan design from the band
// edges (stop to 120 Hz, pass from 200 Hz to 8000 Hz at 16 kHz, the stop
// band weighted 3.625): the table's taps, the telling taps the canceller is
// known by, and its response at the figures that describe it.
TEST(EchoCancellerHighPass, IsTheEquirippleDesignOfItsBandEdges) {
  SKIP_WITHOUT_SCIPY();
  const std::vector<double> taps(CEchoCanceller::kHighPass, CEchoCanceller::kHighPass + CEchoCanceller::kHighPassTaps);
  const auto answers = scipy_oracle::Run(R"(
h = signal.remez(201, [0, 120, 200, 8000], [0, 1], weight=[3.625, 1], fs=16000)
put('taps_error', np.max(np.abs(h - data['taps'])))
t = data['taps']
for k, v in ((0, -0.0571940), (1, 0.0023265), (50, 0.0007704), (99, -0.0207167), (100, 0.9792749)):
    put('telling_%d' % k, abs(t[k] - v))
put('symmetry', np.max(np.abs(t - t[::-1])))
f, H = signal.freqz(t, worN=[1e-9, 50, 100, 125, 150, 175], fs=16000)
for hz, g in zip((0, 50, 100, 125, 150, 175), 20 * np.log10(np.abs(H))):
    put('db_%d' % hz, g)
f, H = signal.freqz(t, worN=np.linspace(200, 8000, 4000), fs=16000)
g = 20 * np.log10(np.abs(H))
put('pass_min', g.min())
put('pass_max', g.max())
)",
                                         {{"taps", taps}});
  ASSERT_EQ(answers.size(), 15u);
  EXPECT_LT(answers.at("taps_error"), 1e-7);  // the table's single precision
  for (int k : {0, 1, 50, 99, 100}) EXPECT_LT(answers.at("telling_" + std::to_string(k)), 2e-6) << k;
  EXPECT_EQ(answers.at("symmetry"), 0.0);
  const std::pair<int, double> kResponse[] = {{0, -30}, {50, -48}, {100, -32}, {125, -25}, {150, -11.5}, {175, -5}};
  for (const auto& [hz, db] : kResponse) EXPECT_NEAR(answers.at("db_" + std::to_string(hz)), db, 0.5) << hz << " Hz";
  EXPECT_GE(answers.at("pass_min"), -1.1);
  EXPECT_LE(answers.at("pass_max"), 1.0);
}

TEST_F(EchoCancellerTest, ConfigurationsGiveTheirSizesAndOutOfRangeParametersChangeNothing) {
  const float nan = std::nanf("");
  const struct Case {
    const char* name;
    AecParameters p;
    ULONG options;
    LONG result;
    SHORT taps, lags, window;
  } cases[] = {
      {"defaults", kDefaults, kDefaultOptions, 0, 672, 26, 128},
      {"longest tail and delay cut to 2048", {0, 50, 256, 2.5f, 64}, kDefaultOptions, 0, 2048, 206, 128},
      {"widest search", {0, 50, 32, 100, 64}, kDefaultOptions, 0, 2048, 401, 128},
      {"reserved 51", {51, 5, 32, 2.5f, 64}, kDefaultOptions, -2, 672, 26, 128},
      {"tail 0", {0, 5, 0, 2.5f, 64}, kDefaultOptions, -2, 672, 26, 128},
      {"window 257", {0, 5, 32, 2.5f, 257}, kDefaultOptions, -2, 672, 26, 128},
      {"NaN delay", {0, nan, 32, 2.5f, 64}, kDefaultOptions, -2, 672, 26, 128},
      {"NaN window", {0, 5, 32, 2.5f, nan}, kDefaultOptions, -2, 672, 26, 128},
      {"a tail of no tap", {0, 0, 0.05f, 2.5f, 64}, kDefaultOptions, -2, 672, 26, 128},
      {"a window of no sample", {0, 5, 32, 2.5f, 0.25f}, kDefaultOptions, -2, 672, 26, 128},
  };
  ASSERT_EQ(aec.Configure(48000, kDefaults, kDefaultOptions, 1024), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(aec.Configure(48000, kDefaults, kDefaultOptions, 1024), 0);
    EXPECT_EQ(aec.Configure(48000, c.p, c.options, 1024), c.result);
    EXPECT_EQ(aec.TapCount(), c.taps);
    EXPECT_EQ(aec.LagCount(), c.lags);
    EXPECT_EQ(aec.WindowLength(), c.window);
  }
  ASSERT_EQ(aec.Configure(48000, kDefaults, kDefaultOptions, 1024), 0);
  EXPECT_FLOAT_EQ(aec.BaseStep(), 0.58f / 672);
  EXPECT_FLOAT_EQ(aec.OutputGain(), 1.0f);
  EXPECT_EQ(aec.LimiterThreshold(), 1024);
  EXPECT_EQ(aec.ReadPhase(), 2);
  ASSERT_EQ(aec.Configure(48000, kDefaults, 0x00000500, 1024), 0);
  EXPECT_FLOAT_EQ(aec.OutputGain(), 1.625f);
}

// Blocks of 100 frames run the read phase 2 -> 1 -> 0 -> 2; however a stream
// is cut into blocks (longer ones than the buffers hold included), the
// output is the same, so no block boundary loses or repeats a sample.
TEST_F(EchoCancellerTest, AnyCutOfTheStreamIntoBlocksGivesTheSameOutput) {
  auto far = aec_signals::SpeechLike(0.25, 0.1, 5);
  sim::EchoCaptureSource source(std::make_shared<sim::ArraySource>(far), nullptr,
                                {96, aec_signals::RoomResponse(4, 0.5, 2), 0.001});
  const auto input = aec_signals::Capture(source, 12000);
  std::vector<int16_t> reference;
  for (const size_t tick : {size_t(100), size_t(1), size_t(7), size_t(1024), size_t(3000)}) {
    SCOPED_TRACE(tick);
    ASSERT_EQ(aec.Configure(48000, kDefaults, kDefaultOptions, 1024), 0);
    CEchoCanceller fresh;
    ASSERT_EQ(fresh.Create(0), 0);
    ASSERT_EQ(fresh.Configure(48000, kDefaults, kDefaultOptions, 1024), 0);
    std::vector<int16_t> frames = input;
    std::vector<LONG> phases;
    for (size_t at = 0; at < frames.size() / 2; at += tick) {
      const size_t n = std::min(tick, frames.size() / 2 - at);
      fresh.Process(&frames[2 * at], &frames[2 * at], ULONG(n), 4, 0, 0.0f);
      if (phases.size() < 3) phases.push_back(fresh.ReadPhase());
    }
    if (tick == 100) {
      EXPECT_THAT(phases, ::testing::ElementsAre(1, 0, 2));
      reference = frames;
    } else {
      EXPECT_EQ(frames, reference);
    }
  }
}

TEST_F(EchoCancellerTest, ASilentReferenceNeverAdaptsAndTheMicrophonePassesOnBothChannels) {
  ASSERT_EQ(aec.Configure(48000, kDefaults, 0, 1024), 0);
  sim::EchoCaptureSource source(nullptr, std::make_shared<sim::ArraySource>(aec_signals::Tones(1, {1000}, 0.25)),
                                {});
  auto frames = aec_signals::Capture(source, 48000);
  ProcessAll(frames);
  EXPECT_FALSE(aec.FarEndActive());
  const float* w = aec.Weights();
  EXPECT_TRUE(std::all_of(w, w + aec.TapCount(), [](float v) { return v == 0.0f; }));
  // No echo estimate and no shaping: the residual is the microphone.
  for (size_t i = 24000; i < 48000; ++i) EXPECT_NEAR(frames[2 * i], frames[2 * i + 1], 2) << i;
}

// A loud microphone with the largest output gain saturates instead of wrapping.
TEST_F(EchoCancellerTest, LoudOutputSaturates) {
  ASSERT_EQ(aec.Configure(48000, kDefaults, 0x3F00, 1024), 0);
  sim::EchoCaptureSource source(nullptr, std::make_shared<sim::ArraySource>(aec_signals::Tones(0.5, {500}, 0.9)),
                                {});
  auto frames = aec_signals::Capture(source, 24000);
  ProcessAll(frames);
  int16_t low = 0, high = 0;
  int flips = 0;
  for (size_t i = 12000; i < 24000; ++i) {
    low = std::min(low, frames[2 * i]);
    high = std::max(high, frames[2 * i]);
    flips += std::abs(int(frames[2 * i]) - int(frames[2 * i - 2])) > 30000;
  }
  EXPECT_EQ(high, 32767);
  EXPECT_EQ(low, -32768);
  EXPECT_EQ(flips, 0) << "a wrapped sample jumps across the range";
}

// The control panel's word for earlier reference is held to what the
// buffers keep, and 32-bit frames of 16-bit values give the 16-bit result.
TEST_F(EchoCancellerTest, TheReferenceDelayWordIsBoundedAndWideFramesMatch) {
  sim::EchoCaptureSource source(std::make_shared<sim::ArraySource>(aec_signals::SpeechLike(0.3, 0.1, 3)), nullptr,
                                {48, aec_signals::RoomResponse(2, 0.5, 1), 0.001});
  const auto input = aec_signals::Capture(source, 14400);
  auto run = [&](LONG delay, bool wide) {
    CEchoCanceller c;
    EXPECT_EQ(c.Create(0), 0);
    EXPECT_EQ(c.Configure(48000, kDefaults, kDefaultOptions, 1024), 0);
    std::vector<int16_t> out(input.size());
    for (size_t at = 0; at < input.size() / 2; at += kTick) {
      if (wide) {
        std::vector<LONG> frames(input.begin() + 2 * at, input.begin() + 2 * (at + kTick));
        c.Process(frames.data(), frames.data(), kTick, 8, delay, 0.0f);
        std::copy(frames.begin(), frames.end(), out.begin() + 2 * at);
      } else {
        std::copy(input.begin() + 2 * at, input.begin() + 2 * (at + kTick), out.begin() + 2 * at);
        c.Process(&out[2 * at], &out[2 * at], kTick, 4, delay, 0.0f);
      }
    }
    return out;
  };
  EXPECT_EQ(run(100000, false), run(800, false));
  EXPECT_EQ(run(-5, false), run(0, false));
  EXPECT_NE(run(800, false), run(0, false));
  EXPECT_EQ(run(0, true), run(0, false));
}

// An echo later than half the filter span puts the weight mass in the
// second half, where the divergence check clears it again and again.
TEST_F(EchoCancellerTest, WeightMassInTheSecondHalfClearsTheWeights) {
  const AecParameters wideSearch = {0, 5, 32, 60, 64};
  ASSERT_EQ(aec.Configure(48000, wideSearch, kLinearOnly, 1024), 0);
  sim::EchoCaptureSource source(std::make_shared<sim::ArraySource>(aec_signals::SpeechLike(2, 0.1, 8)), nullptr,
                                {1440, aec_signals::RoomResponse(2, 0.7, 4), 0.0005});
  auto frames = aec_signals::Capture(source, 2 * 48000);
  int clears = 0;
  bool hadWeights = false;
  for (size_t at = 0; at < frames.size() / 2; at += 48) {
    aec.Process(&frames[2 * at], &frames[2 * at], 48, 4, 0, 0.0f);
    const float* w = aec.Weights();
    const bool any = std::any_of(w, w + aec.TapCount(), [](float v) { return v != 0.0f; });
    clears += hadWeights && !any;
    hadWeights = any;
  }
  EXPECT_GE(clears, 2);
}

// --- Echo return loss enhancement ------------------------------------------------------------

struct ErleCase {
  const char* name;
  bool tones;            // tone bursts, else speech-like noise
  uint32_t delayFrames;  // at 48 kHz
  double lengthMs;
  ULONG options;
  double floor;  // dB, converged
};

std::vector<double> FarEnd(bool tones, double seconds, uint32_t seed) {
  if (!tones) return aec_signals::SpeechLike(seconds, 0.1, seed);
  // Two tones in bursts: the far-end detector wakes on each onset.
  auto t = aec_signals::Tones(seconds, {440, 1250}, 0.1);
  for (size_t i = 0; i < t.size(); ++i) {
    if ((i / 12000) % 3 == 2) t[i] = 0;
  }
  return t;
}

double Mean(const std::vector<double>& v, size_t from, size_t to) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < std::min(to, v.size()); ++i) {
    if (!std::isnan(v[i])) sum += v[i], ++n;
  }
  return n ? sum / double(n) : NAN;
}

std::string Line(const std::vector<double>& erle) {
  std::string s;
  char buffer[16];
  for (double e : erle) {
    std::snprintf(buffer, sizeof(buffer), " %.0f", e);
    s += buffer;
  }
  return s;
}

// Four seconds through one path, then four through the next row's, ERLE
// in half-second windows: converged in the last second of each half, and
// the loss of the new path taken back (short runs: 1.5 s each, one row).
TEST_F(EchoCancellerTest, ErleConvergesThroughSeveralPathsAndAgainAfterAPathChange) {
  const ErleCase cases[] = {
      {"speech, 1 ms + 2 ms", false, 48, 2, kLinearOnly, 15},
      {"speech, 5 ms + 10 ms", false, 240, 10, kLinearOnly, 15},
      {"speech, 10 ms + 20 ms", false, 480, 20, kLinearOnly, 15},
      {"tones, 5 ms + 10 ms", true, 240, 10, kLinearOnly, 15},
      {"speech, 5 ms + 10 ms", false, 240, 10, kDefaultOptions, 35},
      {"tones, 1 ms + 2 ms", true, 48, 2, kDefaultOptions, 35},
  };
  constexpr size_t kWindow = 24000, kHalfWindows = kShortRuns ? 3 : 8, kHalf = kHalfWindows * kWindow;
  for (size_t i = 0; i < (kShortRuns ? 1 : std::size(cases)); ++i) {
    const ErleCase& c = cases[i];
    const ErleCase& next = cases[(i + 1) % std::size(cases)];
    SCOPED_TRACE(std::string(c.name) + (c.options == kLinearOnly ? ", linear" : ", shaped"));
    CEchoCanceller fresh;
    ASSERT_EQ(fresh.Create(0), 0);
    ASSERT_EQ(fresh.Configure(48000, kDefaults, c.options, 1024), 0);
    sim::EchoCaptureSource source(std::make_shared<sim::ArraySource>(FarEnd(c.tones, 2.0 * kHalf / 48000, 11 + uint32_t(i))), nullptr,
                                  {c.delayFrames, aec_signals::RoomResponse(c.lengthMs, 0.5, 21), 0.0003});
    auto frames = aec_signals::Capture(source, kHalf);
    source.SetShape({next.delayFrames, aec_signals::RoomResponse(next.lengthMs, 0.5, 22), 0.0003});
    auto second = aec_signals::Capture(source, kHalf);
    frames.insert(frames.end(), second.begin(), second.end());
    for (size_t at = 0; at < frames.size() / 2; at += kTick) {
      fresh.Process(&frames[2 * at], &frames[2 * at], kTick, 4, 0, 0.0f);
    }
    const auto erle = aec_signals::Erle(frames, kWindow);
    const size_t h = kHalfWindows;
    const double first = Mean(erle, h - 2, h), afterChange = Mean(erle, h, h + 1), recovered = Mean(erle, 2 * h - 2, 2 * h);
    EXPECT_GT(first, c.floor) << Line(erle);
    EXPECT_GT(recovered, c.floor) << Line(erle);
    // The residual shaping hides the new path's echo while the filter relearns it.
    if (c.options == kLinearOnly) EXPECT_LT(afterChange, recovered) << Line(erle);
    std::printf("ERLE (dB per 0.5 s, path change at 4 s) %-22s %s:%s\n", c.name,
                c.options == kLinearOnly ? "linear" : "shaped", Line(erle).c_str());
  }
}

// The near talker starts while the far end goes on: the near speech the
// canceller passes during double talk, against what it passes of the near
// speech alone (so the high-pass's share is not counted), per half second.
TEST_F(EchoCancellerTest, DoubleTalkKeepsTheNearSpeech) {
  constexpr size_t kSeconds = kShortRuns ? 2 : 6, kStart = (kShortRuns ? 1 : 3) * 48000, kWindow = 24000;
  auto nearSpeech = aec_signals::SpeechLike(kSeconds, 0.1, 99);
  std::fill(nearSpeech.begin(), nearSpeech.begin() + kStart, 0.0);
  auto run = [&](ULONG options, bool withFar) {
    CEchoCanceller fresh;
    EXPECT_EQ(fresh.Create(0), 0);
    EXPECT_EQ(fresh.Configure(48000, kDefaults, options, 1024), 0);
    sim::EchoCaptureSource source(
        withFar ? std::make_shared<sim::ArraySource>(aec_signals::SpeechLike(kSeconds, 0.1, 7)) : nullptr,
        std::make_shared<sim::ArraySource>(nearSpeech), {240, aec_signals::RoomResponse(10, 0.5, 3), 0.0003});
    auto frames = aec_signals::Capture(source, kSeconds * 48000);
    for (size_t at = 0; at < frames.size() / 2; at += kTick) {
      fresh.Process(&frames[2 * at], &frames[2 * at], kTick, 4, 0, 0.0f);
    }
    return frames;
  };
  const auto alone = run(0, false);
  const struct {
    ULONG options;
    double low, high;  // dB of the near speech kept, per window
  } cases[] = {{kLinearOnly, -1.0, 1.0}, {kDefaultOptions, -14.0, 1.0}};
  for (const auto& c : std::span(cases, kShortRuns ? 1 : std::size(cases))) {
    SCOPED_TRACE(c.options);
    const auto frames = run(c.options, true);
    std::string line;
    double lowest = 1e9, highest = -1e9;
    for (size_t start = kStart + kWindow; start + kWindow <= frames.size() / 2; start += kWindow) {
      double residual = 0, nearPower = 0;
      for (size_t i = start; i < start + kWindow; ++i) {
        residual += double(frames[2 * i]) * frames[2 * i];
        nearPower += double(alone[2 * i]) * alone[2 * i];
      }
      const double kept = 10 * std::log10(residual / nearPower);
      lowest = std::min(lowest, kept);
      highest = std::max(highest, kept);
      char buffer[16];
      std::snprintf(buffer, sizeof(buffer), " %.1f", kept);
      line += buffer;
    }
    EXPECT_GT(lowest, c.low) << line;
    EXPECT_LT(highest, c.high) << line;
    std::printf("double talk, options 0x%08X: near speech kept (dB per 0.5 s):%s\n", unsigned(c.options),
                line.c_str());
  }
}

}  // namespace
