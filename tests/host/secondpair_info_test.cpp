// kt540 info on a device whose installation switches multi-streaming on:
// both filter pairs, what an application reads of the second one, and its
// physical connections; without the switch the second pair is not there.
#include <gtest/gtest.h>

#include "host_rig.h"

namespace {

using hostrig::Kt540;

TEST(SecondPairInfoTest, MultiStreamingShowsBothPairs) {
  const auto r = Kt540("--setting MaximumDevice=2 --setting MultiStreaming=1 info");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<std::string> lines = {
      "    AB_Topology    topology",
      "    AB_Wave        wave-cyclic",
      "  filter AB_Wave\n    pins 4\n    pin 0   out sink   instances 1, category capture, name recording control",
      "    pin 2   in  sink   instances 1, category audio\n"
      "      range 0     audio PCM WAVEFORMATEX: up to 2 channels, 16-16 bits, 44100-48000 Hz",
      "    nodes 2\n    node 0   ADC\n    node 1   DAC\n    connections 4",
      "  filter AB_Topology\n    pins 3",
      "    AB_Topology pin 2 -> AB_Wave pin 1",
      "    AB_Wave pin 3 -> AB_Topology pin 0",
  };
  for (const std::string& line : lines) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;

  const auto one = Kt540("--setting MaximumDevice=2 info");
  ASSERT_EQ(one.code, 0) << one.out;
  EXPECT_EQ(one.out.find("AB_"), std::string::npos) << "multi-streaming is off\n" << one.out;
}

}  // namespace
