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
  Folder dir;
  const std::string in = dir / "left.wav", out = dir / "dev.wav";
  WriteLeftTone(in);
  // Each run is a fresh boot with headphones as the saved speaker setup.
  auto run = [&](const char* chip, const std::string& args) {
    const RunResult r = Kt540(std::string("--state ") + dir / std::string(1, chip[0]) + " --family " + chip +
                              " --setting SpeakerConfig=1 " + args);
    EXPECT_EQ(r.code, 0) << r.out;
  };
  auto play = [&](const char* chip) {
    run(chip, "play " + in + " --out " + out);
    return ReadWav(out);
  };
  // Family C's headphone model in full; family G's variant with the
  // virtualiser gives the same convolved output.
  const char* const c = "C --variant 21C", * const g = "G --variant 7406";
  const Wav dry = play(c);
  run(c, "control set headphone-virtualizer on");
  const Wav wet = play(c);
  run(c, "control set headphone-virtualizer off");
  const Wav dryAgain = play(c);
  run(g, "control set headphone-virtualizer on");
  const Wav wetG = play(g);

  ASSERT_EQ(dry.channels, 2);
  EXPECT_NEAR(ToneLevel(dry, 0, 500), 1.0, 6e-3);
  EXPECT_EQ(Rms(dry, 1), 0.0) << "the left tone alone, nothing on the right";
  EXPECT_EQ(dryAgain.samples, dry.samples);
  EXPECT_EQ(wetG.samples, wet.samples);

  // The left front source at 30 degrees of the spherical head: the far ear
  // hears it later by Woodworth's delay, 0.26 ms or 12.5 frames, and weaker.
  ASSERT_EQ(wet.channels, 2);
  const long lag = long(Onset(wet, 1)) - long(Onset(wet, 0));
  const double left = ToneLevel(wet, 0, 500), right = ToneLevel(wet, 1, 500);
  const double ildDb = 20 * std::log10(left / right);
  std::printf("interaural delay %ld frames, level difference %.2f dB\n", lag, ildDb);
  EXPECT_GE(lag, 11);
  EXPECT_LE(lag, 14);
  EXPECT_GT(right, 0.05) << "the left tone reaches the right ear";
  EXPECT_GT(ildDb, 1.0);
}

}  // namespace

#endif
