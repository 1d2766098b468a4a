// kt540 control's headphone-virtualizer switch on the chips that report the
// virtualiser: saved in one run, it turns the headphone convolver on in a
// later play (a fresh boot), and off again gives the dry output back.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <string>
#include <vector>

#include "host_rig.h"

namespace {

using namespace hostrig;

// A 500 Hz tone on the left channel only, the right one silent.
void WriteLeftTone(const std::string& path) {
  std::vector<short> data(2 * 24000, 0);
  for (size_t i = 0; i < 24000; ++i)
    data[2 * i] = short(std::lround(0.1 * 32767 * std::sin(kTwoPi * 500 * double(i) / 48000)));
  WriteShorts(path, 2, data);
}

// The first frame of `channel` above a tenth of a percent of full scale.
size_t Onset(const Wav& w, int channel) {
  size_t i = 0;
  while (i < w.Frames() && std::abs(w.At(i, channel)) <= 32) ++i;
  return i;
}

TEST(HostHeadphoneVirtualizer, TheSavedSwitchConvolvesTheHeadphoneOutputAndOffGivesItDry) {
  struct Case {
    const char* chip;
    const char* state;
  };
  const Case kCases[] = {{"--family C --variant 21C ", "c"}, {"--family G --variant 7406 ", "g"}};
  Folder dir;
  const std::string in = dir / "left.wav", out = dir / "dev.wav";
  WriteLeftTone(in);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.chip);
    const std::string run = std::string("--state ") + dir / c.state + " " + c.chip;
    ASSERT_EQ(Kt540(run + "control set speaker-config headphones").code, 0);
    auto play = [&](const char* sw) {
      const RunResult set = Kt540(run + "control set headphone-virtualizer " + sw);
      EXPECT_EQ(set.code, 0) << set.out;
      const RunResult r = Kt540(run + "play " + in + " --out " + out);
      EXPECT_EQ(r.code, 0) << r.out;
      return ReadWav(out);
    };
    const Wav dry = play("off"), wet = play("on"), dryAgain = play("off");
    ASSERT_EQ(dry.channels, 2);
    EXPECT_NEAR(ToneLevel(dry, 0, 500), 1.0, 6e-3);
    EXPECT_EQ(Rms(dry, 1), 0.0) << "the left tone alone, nothing on the right";
    EXPECT_EQ(dryAgain.samples, dry.samples);

    // The left front source at 30 degrees of the spherical head: the far
    // ear hears it later by Woodworth's delay, 0.26 ms or 12.5 frames, and
    // weaker.
    ASSERT_EQ(wet.channels, 2);
    const long lag = long(Onset(wet, 1)) - long(Onset(wet, 0));
    const double left = ToneLevel(wet, 0, 500), right = ToneLevel(wet, 1, 500);
    const double ildDb = 20 * std::log10(left / right);
    std::printf("%sinteraural delay %ld frames, level difference %.2f dB\n", c.chip, lag, ildDb);
    EXPECT_GE(lag, 11);
    EXPECT_LE(lag, 14);
    EXPECT_GT(right, 0.05) << "the left tone reaches the right ear";
    EXPECT_GT(ildDb, 1.0);
  }
  // A variant of the family without the virtualiser refuses the switch.
  const RunResult r = Kt540("--family G --variant 7406-1 control set headphone-virtualizer on");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("the driver refused headphone-virtualizer"), std::string::npos) << r.out;
}

}  // namespace

#endif
