// kt540 control: the control panel's settings read and changed through the
// driver's property set, kept in the state folder, and followed by a later
// play; bad input is one line, exit 2 and no change.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <string>
#include <vector>

#include "host_rig.h"

namespace {

using namespace hostrig;

int LineCount(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// The speaker configuration set by kt540 control decides what a later play
// of a 5.1 file does on the device: the fold-down, measured tone by tone
// on each device channel (rows: device channels 0..5; columns: the file's
// FL, FR, C, LFE, RL, RR).
TEST(HostControl, APlayFollowsTheSpeakerConfigurationSet) {
  constexpr double h = 0.7079;  // -3 dB
  struct Case {
    const char* config;
    double fold[6][6];
  };
  const Case kCases[] = {
      {"stereo", {{1, 0, h, h, 1, 0}, {0, 1, h, h, 0, 1}, {}, {}, {}, {}}},
      {"quad", {{1, 0, h, h, 0, 0}, {0, 1, h, h, 0, 0}, {}, {}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}}},
      {"5.1", {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0},
               {0, 0, 0, 0, 0, 1}}},
  };
  Folder dir;
  const std::string in = dir / "six.wav", out = dir / "dev.wav", state = dir / "state";
  WriteSixTones(in);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.config);
    RunResult r = Kt540("--state " + state + " control set speaker-config " + c.config);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("name='speaker-config'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("values=" + std::string(c.config) + "\n"), std::string::npos) << r.out;
    r = Kt540("--state " + state + " play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav dev = ReadWav(out);
    ASSERT_GE(dev.channels, 6);
    std::printf("%-7s", c.config);
    for (int ch = 0; ch < 6; ++ch) {
      std::printf(" |");
      for (int src = 0; src < 6; ++src) {
        const double level = ToneLevel(dev, ch, kChannelTones[size_t(src)]);
        std::printf(" %.3f", level);
        EXPECT_NEAR(level, c.fold[ch][src], 2e-3) << "device channel " << ch << ", file channel " << src;
      }
    }
    std::printf("\n");
  }
}

TEST(HostControl, ValuesAreListedSetAndKeptInTheStateFolder) {
  Folder dir;
  const std::string state = " --state " + dir / "state";
  struct Step {
    const char* set;
    const char* shown;  // the item's line, from its name to the end
  };
  const Step kSteps[] = {
      {"reverb-preset 5", "name='reverb-preset' ; type=INTEGER,access=rw,values=1,range=0..28 : values=5\n"},
      {"eq-band-3 -6.5", "name='eq-band-3' ; type=DB,access=rw,values=1,range=-32768..32767 dB : values=-6.5\n"},
      {"speaker-sl-position -0.5 0.1 -0.25",
       "name='speaker-sl-position' ; type=FLOAT,access=rw,values=3,range=-1e+06..1e+06 : values=-0.5,0.1,-0.25\n"},
      {"karaoke on", "name='karaoke' ; type=BOOLEAN,access=rw,values=1,range=on|off : values=on\n"},
  };
  for (const Step& s : kSteps) {
    const RunResult r = Kt540(state + " control set " + s.set);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(s.shown), std::string::npos) << s.set << ": " << r.out;
  }
  // A later run lists every item, these with the values set.
  RunResult r = Kt540(state + " control");
  ASSERT_EQ(r.code, 0) << r.out;
  for (const Step& s : kSteps) EXPECT_NE(r.out.find(s.shown), std::string::npos) << s.set;
  for (const char* item : {"numid=2,name='spdif-output'", "numid=4,name='speaker-config' ; type=ENUMERATED",
                           "numid=102,name='eq-lfe-band-9'", "numid=17,name='level-meters-out'",
                           "numid=32,name='bass-corner'", "numid=101,name='reverb-level'"})
    EXPECT_NE(r.out.find(item), std::string::npos) << item;
  // An id shows each of its items.
  r = Kt540(state + " control get 5");
  EXPECT_EQ(LineCount(r.out), 2) << r.out;
  EXPECT_NE(r.out.find("name='reverb-room'"), std::string::npos) << r.out;
}

TEST(HostControl, BadInputIsOneLineAndChangesNothing) {
  Folder dir;
  const std::string state = " --state " + dir / "state";
  ASSERT_EQ(Kt540(state + " control set reverb-preset 3").code, 0);
  const std::string before = Slurp(dir / "state/registry.reg");
  ASSERT_FALSE(before.empty());
  struct Case {
    const char* args;
    const char* says;
  };
  const Case kCases[] = {
      {"control set loudness on", "no control item 'loudness': give a name or an id (2, 4, 5"},
      {"control set reverb-preset", "set reverb-preset needs 1 value: integers from 0 to 28"},
      {"control set reverb-preset 29", "reverb-preset takes 1 value: integers from 0 to 28, not '29'"},
      {"control set eq maybe", "eq takes 1 value: on or off, not 'maybe'"},
      {"control set eq-band-3 -40000", "eq-band-3 takes 1 value: decibels from -32768 to 32767, not '-40000'"},
      {"control set level-meters-out 1", "level-meters-out is read-only"},
      {"control set 5 1", "id 5 has several items (reverb-preset, reverb-room): set one by name"},
      {"control fiddle", "control takes no operand, 'get NAME|ID' or 'set NAME|ID VALUE...', not 'fiddle'"},
  };
  for (const Case& c : kCases) {
    const RunResult r = Kt540(state + " " + c.args);
    EXPECT_EQ(r.code, 2) << c.args << ": " << r.out;
    EXPECT_EQ(LineCount(r.out), 1) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
  }
  EXPECT_EQ(Slurp(dir / "state/registry.reg"), before);
  const RunResult r = Kt540(state + " control get reverb-preset");
  EXPECT_NE(r.out.find("values=3\n"), std::string::npos) << r.out;
}

}  // namespace

#endif
