// The echo path of an echo-cancelling device: the reference in the left
// channel, and at the microphone the near end plus the reference through
// the chosen delay and impulse response, across reads and a path change;
// and the render loopback that feeds what a device plays back as the far end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "sim/echo_path.h"

namespace {

using ::testing::ElementsAreArray;

TEST(EchoPathTest, TheMicrophoneHearsTheNearEndAndTheDelayedFilteredReference) {
  std::vector<double> far(12, 0.0), near(12, 0.0);
  far[0] = 0.5;
  far[8] = 0.25;
  near[3] = 0.125;
  sim::EchoCaptureSource source(std::make_shared<sim::ArraySource>(far), std::make_shared<sim::ArraySource>(near),
                                {2, {0.5, -0.25}, 0.0});
  std::vector<double> reference, microphone;
  const sim::PcmFormat format{48000, 2, 16};
  source.Generate(format, 5, reference, microphone);
  // A path change between reads keeps the reference's history.
  source.SetShape({1, {1.0}, 0.0});
  source.Generate(format, 7, reference, microphone);
  EXPECT_THAT(reference, ElementsAreArray(far));
  const std::vector<double> expected = {0, 0, 0.25, 0.125 - 0.125, 0, 0, 0, 0, 0, 0.25, 0, 0};
  EXPECT_THAT(microphone, ElementsAreArray(expected));
  // As frames: 16-bit, the reference left and the microphone right.
  sim::EchoCaptureSource frames(std::make_shared<sim::ArraySource>(far), nullptr, {1, {1.0}, 0.0});
  std::vector<uint8_t> bytes(8);
  frames.Read(format, bytes);
  EXPECT_EQ(sim::ReadSample(&bytes[0], 2), 16384);
  EXPECT_EQ(sim::ReadSample(&bytes[2], 2), 0);
  EXPECT_EQ(sim::ReadSample(&bytes[6], 2), 16384);
}

TEST(EchoPathTest, NoiseHasTheChosenLevelAndRepeatsWithItsSeed) {
  auto run = [](uint32_t seed) {
    sim::EchoCaptureSource source(nullptr, nullptr, {0, {1.0}, 0.01}, seed);
    std::vector<double> reference, microphone;
    source.Generate(sim::PcmFormat{48000, 2, 16}, 48000, reference, microphone);
    return microphone;
  };
  const auto noise = run(3);
  double power = 0;
  for (double v : noise) power += v * v;
  EXPECT_NEAR(std::sqrt(power / double(noise.size())), 0.01, 0.0002);
  EXPECT_EQ(noise, run(3));
  EXPECT_NE(noise, run(4));
}

TEST(EchoPathTest, WhatADevicePlaysComesBackAsTheFarEnd) {
  sim::RenderLoopback loopback;
  const int16_t played[] = {100, -100, 200, -200};  // two stereo frames
  loopback.Write(sim::PcmFormat{48000, 2, 16},
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(played), sizeof(played)));
  std::vector<uint8_t> mono(6);
  loopback.Read(sim::PcmFormat{48000, 1, 16}, mono);
  EXPECT_EQ(sim::ReadSample(&mono[0], 2), 100);
  EXPECT_EQ(sim::ReadSample(&mono[2], 2), 200);
  EXPECT_EQ(sim::ReadSample(&mono[4], 2), 0) << "nothing more was played";
}

}  // namespace
