// kt540 play/record --raw-channel: audio straight through the device's DMA
// channels arrives bit-exactly, and bad input is refused before anything is
// written.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gen/testsignal.h"
#include "host_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace hostrig;

TEST(RawChannel, BadInputIsRefusedAndNothingIsWritten) {
  Folder dir;
  const std::string good = dir / "good.wav";
  WriteWav(good, 48000, 2, SF_FORMAT_PCM_16, 480);
  WriteWav(dir / "24bit.wav", 48000, 2, SF_FORMAT_PCM_24, 480);
  WriteWav(dir / "mono.wav", 48000, 1, SF_FORMAT_PCM_16, 480);
  WriteWav(dir / "32k.wav", 32000, 2, SF_FORMAT_PCM_16, 480);
  WriteWav(dir / "long.wav", 48000, 2, SF_FORMAT_PCM_16, 48000);
  std::ofstream(dir / "notes.txt") << "these are not samples\n";
  // An earlier result at the --out place must survive every failed run.
  const std::string kept = dir / "kept.wav";
  std::ofstream(kept) << "earlier";
  const std::vector<Refusal> cases = {
      {"play " + dir / "notes.txt" + " --raw-channel 0 --out " + kept, 2, "not an audio file"},
      {"play " + dir / "missing.wav" + " --raw-channel 0 --out " + kept, 2, "not an audio file"},
      // Family A takes 2, 4, 6 or 8 channels of 16 bits at 44.1 or 48 kHz.
      {"play " + dir / "24bit.wav" + " --raw-channel 0 --out " + kept, 2,
       "channel 0 does not take 48000 Hz, 2 ch, 24 bit (STATUS_UNSUCCESSFUL (0xC0000001: the driver has nothing that answers it))"},
      {"play " + dir / "mono.wav" + " --raw-channel 0 --out " + kept, 2, "does not take 48000 Hz, 1 ch, 16 bit"},
      {"play " + dir / "32k.wav" + " --raw-channel 0 --out " + kept, 2, "does not take 32000 Hz, 2 ch, 16 bit"},
      {"play " + good + " --raw-channel 0 --out " + dir / "no/such/dev.wav", 2, "no folder"},
      {"play " + good + " --raw-channel 0 --out " + dir.path.string(), 2, "is a folder, not a file"},
      {"play " + good + " --raw-channel 0 --out /proc/kt540-dev.wav", 2, "cannot be written"},
      {"play " + good + " --raw-channel 1 --out " + kept, 2, "play --raw-channel takes 0 (render), not '1'"},
      {"play " + good + " --raw-channel x --out " + kept, 2, "takes 0 (render), not 'x'"},
      {"play --raw-channel 0 --out " + kept, 2, "play needs a FILE"},
      {"play " + good + " " + good + " --raw-channel 0", 2, "takes no arguments"},
      {"play " + good + " --raw-channel 0 --seconds 1 --out " + kept, 2, "'play' has no option --seconds (--seconds is an option of record)"},
      {"record --raw-channel 1 --seconds 0 --out " + kept, 2, "--seconds needs a number of seconds more than 0"},
      {"record --raw-channel 1 --seconds -1 --out " + kept, 2, "--seconds needs a number"},
      {"record --raw-channel 1 --seconds=-0.5 --out " + kept, 2, "--seconds needs a number"},
      {"record --raw-channel 1 --seconds abc --out " + kept, 2, "not 'abc'"},
      {"record --raw-channel 1 --seconds nan --out " + kept, 2, "not 'nan'"},
      {"record --raw-channel 1 --seconds 1e3 --out " + kept, 2, "not '1e3'"},
      {"record --raw-channel 1 --seconds 3601 --out " + kept, 2, "at most 3600"},
      {"record --raw-channel 1 --seconds '' --out " + kept, 2, "--seconds needs a value"},
      {"record --raw-channel 1 --seconds 1", 2, "record needs --out"},
      {"record --raw-channel 0 --seconds 1 --out " + kept, 2, "record --raw-channel takes 1 (capture)"},
      {"record --raw-channel 1 --seconds 1 --out " + dir / "no/such/rec.wav", 2, "no folder"},
      {"--variant render-only record --raw-channel 1 --seconds 1 --out " + kept, 2,
       "the device does not record: the driver made no capture channel (channel 1)"},
      {"info --out " + kept, 2, "'info' has no option --out (--out is an option of play, record, scene)"},
      {"play " + good + " --volume 3 --out " + kept, 2, "--volume needs decibels from -100 to 0, not '3'"},
      {"play " + good + " --volume loud --out " + kept, 2, "not 'loud'"},
      {"play " + good + " --pan 1.5 --out " + kept, 2, "--pan needs a number from -1 (left) to 1 (right)"},
      {"play " + good + " --raw-channel 0 --volume -6 --out " + kept, 2, "--raw-channel has none"},
      {"record --raw-channel 1 --seconds 1 --pan 0 --out " + kept, 2, "'record' has no option --pan (--pan is an option of play)"},
      {"--device generic-uac1 play " + good + " --raw-channel 0 --out " + kept, 2, "needs a chip family's device"},
  };
  ExpectEachRefused(cases);
  EXPECT_EQ(Slurp(kept), "earlier");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"24bit.wav", "32k.wav", "good.wav", "kept.wav", "long.wav", "mono.wav", "notes.txt"})) << "no file left behind";
}

// Every frame of the file reaches the device once, in order, unchanged, on
// the device channels the family places it on; around it the device hears
// only silence.
TEST(RawChannel, PlayArrivesBitExactlyInTheDeviceChannelOrder) {
  Folder dir;
  // Device channel d carries stream channel kFrom[n][d] of an n-channel
  // stream, or silence (-1): 0 FL, 1 FR, 2 centre, 3 LFE, 4/5 surround, 6/7 back.
  struct Case {
    uint16_t channels;
    std::array<int, 8> from;
  };
  const Case cases[] = {
      {2, {0, 1, -1, -1, -1, -1, -1, -1}},
      {6, {0, 1, 2, 3, 4, 5, -1, -1}},
      {8, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (uint32_t rate : {44100u, 48000u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.channels) + " ch at " + std::to_string(rate) + " Hz");
      kt540gen::TestSignal signal;
      signal.rate = rate;
      signal.channels = c.channels;
      signal.seconds = 0.5;
      signal.pattern = kt540gen::SignalPattern::Counter;
      const std::string in = dir / "in.wav", out = dir / "dev.wav";
      ASSERT_EQ(kt540gen::WriteTestSignal(in, signal), "");
      RunResult r = Kt540("play " + in + " --raw-channel 0 --out " + out);
      ASSERT_EQ(r.code, 0) << r.out;
      EXPECT_NE(r.out.find(std::to_string(signal.Frames()) + " frames moved"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" 0 underruns; "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" 0 frames of gaps"), std::string::npos) << r.out;

      const Wav source = ReadWav(in), dev = ReadWav(out);
      ASSERT_EQ(dev.channels, 8);
      ASSERT_EQ(dev.rate, int(rate));
      size_t first = 0;
      auto silent = [&](size_t f) {
        for (int d = 0; d < 8; ++d)
          if (dev.At(f, d)) return false;
        return true;
      };
      while (first < dev.Frames() && silent(first)) ++first;
      ASSERT_GE(dev.Frames(), first + source.Frames()) << "the device heard only " << dev.Frames() << " frames";
      size_t wrong = 0;
      for (size_t f = 0; f < source.Frames(); ++f) {
        for (int d = 0; d < 8; ++d) {
          const short want = c.from[size_t(d)] < 0 ? 0 : source.At(f, c.from[size_t(d)]);
          if (dev.At(first + f, d) != want && wrong++ < 3)
            ADD_FAILURE() << "frame " << f << " device channel " << d << ": " << dev.At(first + f, d) << ", not "
                          << want;
        }
      }
      EXPECT_EQ(wrong, 0u);
      for (size_t f = first + source.Frames(); f < dev.Frames(); ++f) ASSERT_TRUE(silent(f)) << "frame " << f;
    }
  }
}

// As an outside tool reads it: the device's output is an 8-channel WAVE file.
TEST(RawChannel, DeviceOutputInTheStateFolderIsAWaveFileForSox) {
  if (testsupport::Shell("command -v soxi").empty()) GTEST_SKIP() << "soxi (sox) is not installed";
  Folder dir;
  kt540gen::TestSignal signal;
  signal.seconds = 0.2;
  ASSERT_EQ(kt540gen::WriteTestSignal(dir / "in.wav", signal), "");
  RunResult r = Kt540("--state " + dir / "state" + " play " + dir / "in.wav" + " --raw-channel 0");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string file = dir / "state/device-out.wav";
  EXPECT_EQ(testsupport::Shell("soxi -c " + file + " && soxi -r " + file + " && soxi -b " + file), "8\n48000\n16\n");
}

// The recording is the model's counter pattern: after the silence before the
// first packet every sample is the one after the last, none lost or doubled.
TEST(RawChannel, RecordDeliversTheDevicePattern) {
  Folder dir;
  const std::string out = dir / "rec.wav";
  RunResult r = Kt540("record --raw-channel 1 --seconds 0.5 --out " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("24000 frames moved"), std::string::npos) << r.out;
  const Wav rec = ReadWav(out);
  ASSERT_EQ(rec.channels, 2);
  ASSERT_EQ(rec.rate, 48000);
  ASSERT_EQ(rec.Frames(), 24000u);
  size_t at = 0;
  while (at < rec.samples.size() && rec.samples[at] == 0) ++at;
  ASSERT_LT(at, rec.samples.size()) << "only silence";
  // The counter counts samples from 0, so the pattern began that many samples earlier.
  const size_t start = at - size_t(uint16_t(rec.samples[at]));
  EXPECT_EQ(start % 2, 0u) << "the pattern starts on a frame";
  for (size_t i = 0; i < rec.samples.size(); ++i) {
    const uint16_t want = i < start ? 0 : uint16_t(i - start);
    ASSERT_EQ(uint16_t(rec.samples[i]), want) << "sample " << i;
  }
}

// The program now carries the driver's objects for the raw path; every other
// command must still start the driver from the module the loader maps for
// its machine, with the module's DriverEntry.
TEST(RawChannel, InfoStillStartsTheDriverFromItsModule) {
  const std::string out = testsupport::Shell("LD_DEBUG=bindings " + Kt540Command("info") + " 2>&1");
  std::vector<std::string> entries;
  for (size_t at = out.find("`DriverEntry'"); at != std::string::npos; at = out.find("`DriverEntry'", at + 1)) {
    const size_t begin = out.rfind('\n', at) + 1;
    entries.push_back(out.substr(begin, at - begin));
  }
  ASSERT_FALSE(entries.empty()) << "no lookup of DriverEntry seen";
  for (const std::string& line : entries) {
    const size_t to = line.find(" to ");
    ASSERT_NE(to, std::string::npos) << line;
    EXPECT_NE(line.find("libkt540", to), std::string::npos) << "DriverEntry bound outside the module: " << line;
  }
}

}  // namespace

#endif  // KT540_HAVE_RAW_CHANNEL
