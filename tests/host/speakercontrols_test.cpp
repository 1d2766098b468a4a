// kt540 control: the speaker gains and the speaker manager's delays set as
// tables, measured on what the device plays in later runs (each run is a
// fresh boot of the machine, so the values come back from the state folder).
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "host_rig.h"

namespace {

using namespace hostrig;

// The first frame of device channel `channel` that is not silent.
size_t DeviceOnset(const Wav& w, int channel) {
  size_t i = 0;
  while (i < w.Frames() && w.At(i, channel) == 0) ++i;
  return i;
}

// Device channels 0..5 are FL, FR, C, LFE, RL, RR; each plays one tone of
// the file. A start takes the speaker gains from the "r"-prefixed Settings
// values (as the device's INI seeds them); what `control set` saves goes
// under the unprefixed names, which the mixer lines also use, and is not
// taken back at the next start.
TEST(HostSpeakerControls, GainsSeededPerSpeakerAreMeasuredOnTheDevice) {
  struct Case {
    const char* item;
    const char* seeded;  // the Settings value a start reads
    const char* db;
    int channel;
    double level;  // of the tone, relative to the file's
  };
  const Case kCases[] = {
      {"gain-fl", "rWaveOutVolL", "-6", 0, 0.50119},  {"gain-fr", "rWaveOutVolR", "0", 1, 1.0},
      {"gain-c", "rCentreVol", "-12", 2, 0.25119},
      {"gain-lfe", "rLfeVol", "15", 3, 3.98107},  // capped at +12 dB
      {"gain-rl", "rRearVolL", "3", 4, 1.41254},      {"gain-rr", "rRearVolR", "-20", 5, 0.1},
  };
  Folder dir;
  const std::string state = " --state " + dir / "state", in = dir / "six.wav", out = dir / "dev.wav";
  WriteSixTones(in);
  ASSERT_EQ(Kt540(state + " control set speaker-config 5.1").code, 0);
  // A set is saved, and is not what the next start takes.
  ASSERT_EQ(Kt540(state + " control set gain-fr -10").code, 0);
  std::string seeds;
  for (const Case& c : kCases) {
    char value[16];
    std::snprintf(value, sizeof value, "0x%08X", unsigned(std::atoi(c.db) * 65536));
    seeds += std::string(" --setting ") + c.seeded + "=" + value;
  }
  for (const Case& c : kCases) {
    const RunResult r = Kt540(state + seeds + " control get " + c.item);
    EXPECT_NE(r.out.find("values=" + std::string(c.db) + "\n"), std::string::npos) << r.out;  // as seeded, uncapped
  }
  ASSERT_EQ(Kt540(state + seeds + " play " + in + " --out " + out).code, 0);
  const Wav dev = ReadWav(out);
  ASSERT_GE(dev.channels, 6);
  for (const Case& c : kCases) {
    const double level = ToneLevel(dev, c.channel, kChannelTones[size_t(c.channel)]);
    std::printf("%-9s %5s dB: %.4f (expected %.4f)\n", c.item, c.db, level, c.level);
    EXPECT_NEAR(level, c.level, 6e-3 * c.level) << c.item;  // 0.05 dB
  }
}

TEST(HostSpeakerControls, SpeakerManagerDelaysAreMeasuredOnTheDeviceAndKept) {
  Folder dir;
  const std::string stateDir = dir / "state", state = " --state " + stateDir, in = dir / "six.wav",
                    out = dir / "dev.wav";
  WriteSixTones(in);
  ASSERT_EQ(Kt540(state + " control set speaker-config 5.1").code, 0);
  // The device's setup switches the speaker manager on for this device.
  const std::string reg = Slurp(stateDir + "/registry.reg");
  std::smatch key;
  ASSERT_TRUE(std::regex_search(reg, key, std::regex(R"(\[HKEY_LOCAL_MACHINE[^\]]*\\0000\\Settings\])")));
  std::ofstream(stateDir + "/registry.reg", std::ios::app) << "\n" << key.str() << "\n\"EnableSpeakerManger\"=hex:01,00,00,00\n";
  // Nothing saved yet: the speaker manager keeps its own defaults (on,
  // 100 Hz) while the bass-management loader, which runs after it, gives
  // the engine off and 120 Hz.
  for (const auto& [item, values] : {std::pair{"speaker-manager", "1,100"}, {"bass-management", "off"}, {"bass-corner", "120"}}) {
    const RunResult r = Kt540(state + " control get " + item);
    EXPECT_NE(r.out.find(std::string("values=") + values + "\n"), std::string::npos) << r.out;
  }

  struct Case {
    const char* item;
    int ms;
    int channel;  // the device channel it delays
  };
  const Case kCases[] = {{"delay-c", 10, 2}, {"delay-rear", 4, 4}};
  // The delays act while the speakers' distances are compensated.
  ASSERT_EQ(Kt540(state + " control set speaker-compensation on").code, 0);
  for (const Case& c : kCases) {
    const RunResult r = Kt540(state + " control set " + c.item + " " + std::to_string(c.ms));
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("values=" + std::to_string(c.ms) + "\n"), std::string::npos) << r.out;
  }
  const RunResult listed = Kt540(state + " control get id=36");
  EXPECT_NE(listed.out.find("name='delay-c' ; type=INTEGER,access=rw,values=1,range=0..19 ms : values=10"), std::string::npos)
      << listed.out;
  ASSERT_EQ(Kt540(state + " play " + in + " --out " + out).code, 0);
  const Wav dev = ReadWav(out);
  ASSERT_GE(dev.channels, 6);
  const size_t front = DeviceOnset(dev, 0);
  ASSERT_LT(front, dev.Frames());
  EXPECT_EQ(DeviceOnset(dev, 1), front);
  for (const Case& c : kCases) {
    const long lag = long(DeviceOnset(dev, c.channel)) - long(front);
    std::printf("%-10s %2d ms: channel %d starts %ld frames after the front\n", c.item, c.ms, c.channel, lag);
    EXPECT_EQ(lag, c.ms * 48) << c.item;
  }
  EXPECT_EQ(DeviceOnset(dev, 5), DeviceOnset(dev, 4));  // the pair moves together

  // Out of range, or not an item of the record: refused, nothing changed.
  ExpectEachRefused({{state + " control set delay-c 25", 2, "delay-c takes"},
                     {state + " control set speaker-size-lfe on", 2, "no control item 'speaker-size-lfe'"}});
  EXPECT_NE(Kt540(state + " control get delay-c").out.find("values=10\n"), std::string::npos);
}

}  // namespace

#endif
