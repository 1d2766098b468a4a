// kt540 control's mixer: the topology filter's node controls, listed beside
// the control panel's, set through the nodes' properties, kept, and heard
// on the device output.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <string>

#include "host_rig.h"

namespace {

using namespace hostrig;

// The master volume, per channel in dB, and the master mute, measured on
// what the device played against a play at 0 dB: the level is 10^(dB/20).
TEST(HostMixer, MasterVolumeAndMuteAreHeardOnTheDeviceOutput) {
  Folder dir;
  const std::string in = dir / "tone.wav", state = " --state " + dir / "state";
  WriteTonePair(in, 48000, 0.5, 3277);  // 0.1 of full scale
  ASSERT_EQ(Kt540(state + " play " + in + " --out " + dir / "ref.wav").code, 0);
  const Wav ref = ReadWav(dir / "ref.wav");
  struct Case {
    const char* set;
    double left, right;  // the level against the reference
  };
  const Case cases[] = {
      {"master-volume -6 -12", std::pow(10, -6 / 20.0), std::pow(10, -12 / 20.0)},
      {"master-volume -1.5dB -0.25dB", std::pow(10, -1.5 / 20.0), std::pow(10, -0.25 / 20.0)},
      {"master-mute on on", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    RunResult r = Kt540(state + " control set " + c.set);
    ASSERT_EQ(r.code, 0) << r.out;
    r = Kt540(state + " play " + in + " --out " + dir / "dev.wav");
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav dev = ReadWav(dir / "dev.wav");
    if (c.left == 0) {
      EXPECT_EQ(Rms(dev, 0), 0) << "muted";
      EXPECT_EQ(Rms(dev, 1), 0) << "muted";
      continue;
    }
    const double left = ToneLevel(dev, 0, 997) / ToneLevel(ref, 0, 997);
    const double right = ToneLevel(dev, 1, 1499) / ToneLevel(ref, 1, 1499);
    std::printf("%-30s left %.4f (%.4f)  right %.4f (%.4f)\n", c.set, left, c.left, right, c.right);
    EXPECT_NEAR(left, c.left, 0.01 * c.left + 1e-3);
    EXPECT_NEAR(right, c.right, 0.01 * c.right + 1e-3);
  }
  // The values stay in the state folder, listed with the node's range and step.
  const RunResult r = Kt540(state + " control get master-volume");
  EXPECT_NE(r.out.find("name='master-volume' ; type=DB,access=rw,values=2,range=-46.5..0 dB step 0.25 : values=-1.5,-0.25"),
            std::string::npos)
      << r.out;
  ExpectEachRefused({{state + " control set master-volume 3 3", 2, "decibels from -46.5 to 0 in steps of 0.25, not '3 3'"},
                     {state + " control set capture-source radio", 2, "one of wave|line|mic|spdif-in|stereo-mix"},
                     {state + " control set mic-mute maybe", 2, "on or off"}});
}

TEST(HostMixer, TheRecordSourceIsChosenByName) {
  Folder dir;
  const std::string state = " --state " + dir / "state";
  for (const char* source : {"line", "mic", "stereo-mix"}) {
    SCOPED_TRACE(source);
    RunResult r = Kt540(state + " control set capture-source " + source);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("values=") + source + "\n"), std::string::npos) << r.out;
    r = Kt540(state + " control get capture-source");
    EXPECT_NE(r.out.find(std::string("values=") + source + "\n"), std::string::npos) << r.out;
  }
}

}  // namespace

#endif
