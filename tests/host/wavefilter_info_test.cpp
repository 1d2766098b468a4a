// The family A start completes and an application reads "AA_Wave" through
// the kernel-streaming client: the pins, nodes and connections of each system.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include "host_rig.h"

namespace {

using hostrig::Kt540;

// Runs Kt540's info command once for each simulated system (xp, vista, 98) and checks the report
// it prints. Each run must exit with 0 and report a started driver; only then is the text of the
// filter AA_Wave cut out and searched for the lines that system should show.
TEST(WaveFilterInfoTest, TheStartedWaveFilterShowsThePathsOfTheSystem) {
  struct Case {
    const char* os;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"xp", {"filter AA_Wave", "    pins 4", "    pin 2   in  sink   instances 65, category audio",
              "      range 1     audio PCM WAVEFORMATEX: up to 8 channels, 16-32 bits, 8000-96000 Hz", "    nodes 8",
              "    node 2   3D effects", "    connections 10", "    node 6.0 -> node 7.1"}},
      {"vista", {"filter AA_Wave", "    pin 2   in  sink   instances 1, category audio", "    nodes 2",
                 "    connections 4", "    pin 2 -> node 1.1"}},
      {"98", {"filter AA_Wave", "    pin 2   in  sink   instances 65, category audio",
              "      range 1     audio PCM WAVEFORMATEX: up to 2 channels, 16-16 bits, 44100-48000 Hz", "    nodes 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    const auto r = Kt540(std::string("--os ") + c.os + " info");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("driver start: status 0x00000000 (started)"), std::string::npos) << r.out;
    const size_t wave = r.out.find("filter AA_Wave");
    ASSERT_NE(wave, std::string::npos) << r.out;
    // The cut stops at the next control panel heading. With no such heading the count is still
    // larger than what remains, so substr runs to the end of the report.
    const std::string section = r.out.substr(wave, r.out.find("  control panel", wave) - wave);
    // The added newline pins the end of the line: "    nodes 2" does not match a report that says
    // "    nodes 24".
    for (const std::string& line : c.lines) EXPECT_NE(section.find(line + "\n"), std::string::npos) << line << "\n" << section;
  }
}

}  // namespace

#endif  // KT540_HAVE_RAW_CHANNEL
