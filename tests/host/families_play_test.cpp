// kt540 play on the chips of families E and F: PCM on every variant reaches
// the device bit-exact on the 2D stereo path and, where the chip has the
// jack, the S/PDIF line; IEC 61937 bursts of an independent AC-3 encoder
// go through the non-PCM pin and leave the S/PDIF output byte for byte for
// an independent decoder. A device without the output, or a saved S/PDIF
// mode of "off", refuses the bursts with one line.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host_rig.h"
#include "shell.h"

namespace {

using namespace hostrig;

// The largest step between the file and the device's front pair, aligned on
// the first sound.
int WorstStep(const Wav& source, const Wav& dev) {
  const size_t a = FirstSound(source), b = FirstSound(dev);
  if (b >= dev.Frames()) return 1 << 16;
  int worst = 0;
  for (size_t i = a; i < source.Frames() && i - a + b < dev.Frames(); ++i)
    for (int c = 0; c < 2; ++c) worst = std::max(worst, std::abs(int(dev.At(i - a + b, c)) - int(source.At(i, c))));
  return worst;
}

TEST(FamiliesPlay, PcmOnEveryVariantReachesTheDeviceAndItsSpdifLine) {
  Folder dir;
  const std::string in48 = dir / "in48.wav", in44 = dir / "in44.wav";
  WriteTonePair(in48, 48000, 0.3);
  WriteTonePair(in44, 44100, 0.3);
  const Wav source48 = ReadWav(in48);
  // The 44.1 kHz play takes the engine's converter, which is the same on
  // every variant: once per render path (multichannel and stereo chip, F).
  struct Case {
    const char* family;
    const char* variant;
    bool spdif, at44k;
  };
  const Case cases[] = {{"E", "7310", true, true},        {"E", "7311", true, false},  {"E", "7312", true, false},
                        {"E", "7313", true, false},       {"E", "7314", true, false},  {"E", "7315", true, false},
                        {"E", "7315-other", true, false}, {"E", "7305", false, true},  {"F", "7611", true, true},
                        {"F", "7607", true, false},       {"F", "7609", true, false},  {"F", "7605", true, false},
                        {"F", "7610", true, false},       {"F", "7606", true, false},  {"F", "7612", true, false},
                        {"F", "none", true, false},       {"F", "7611-b", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.variant);
    const std::string chip = std::string("--family ") + c.family + " --variant " + c.variant + " ";
    const std::string dev = dir / "dev.wav", line = dir / "line.raw";
    RunResult r = Kt540(chip + "play " + in48 + " --out " + dev + (c.spdif ? " --spdif-out " + line : ""));
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("\"AA_Wave\" PCM render pin: 48000 Hz, 2 ch, 16 bit"), std::string::npos) << r.out;
    const Wav device = ReadWav(dev);
    EXPECT_EQ(device.rate, 48000);
    EXPECT_LE(WorstStep(source48, device), 1) << "the 2D stereo path at unity, within one step";
    if (c.spdif) {
      // The line carries the device's front pair, frame for frame.
      const std::string raw = Slurp(line);
      ASSERT_EQ(raw.size(), device.Frames() * 4) << r.out;
      std::vector<short> frames(raw.size() / 2);
      std::memcpy(frames.data(), raw.data(), raw.size());
      size_t mismatches = 0;
      for (size_t i = 0; i < device.Frames(); ++i)
        for (int ch = 0; ch < 2; ++ch) mismatches += frames[2 * i + ch] != device.At(i, ch);
      EXPECT_EQ(mismatches, 0u);
    }
    if (!c.at44k) continue;
    r = Kt540(chip + "play " + in44 + " --out " + dev);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav converted = ReadWav(dev);
    EXPECT_EQ(converted.rate, 48000) << "converted to the device's rate";
    // The tones' level survives the conversion (12000 peak: 8485 rms, padded with silence).
    EXPECT_GT(Rms(converted, 0), 0.3 * 8485);
  }
}

TEST(FamiliesPlay, BurstsAreRefusedWithoutAnSpdifOutputOrWithItsModeOff) {
  Folder dir;
  // A burst preamble, then an empty burst: what a muxer writes for silence.
  std::string burst(6144, '\0');
  const unsigned char head[8] = {0x72, 0xF8, 0x1F, 0x4E, 0x01, 0x00, 0x00, 0x00};
  std::memcpy(burst.data(), head, sizeof head);
  const std::string file = dir / "bursts.spdif";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 8; ++i) out << burst;
  }
  // The same bursts as a 44.1 kHz WAVE file: the pin is there, at 48 kHz only.
  const std::string at44 = dir / "bursts44.wav";
  {
    SF_INFO info{};
    info.samplerate = 44100, info.channels = 2, info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(at44.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 8; ++i) sf_writef_short(f, reinterpret_cast<const short*>(burst.data()), 6144 / 4);
    sf_close(f);
  }
  ExpectEachRefused({
      {"--family E --variant 7310 play " + at44, 2,
       "IEC 61937 bursts for S/PDIF pass-through at 44100 Hz, but the device's pass-through pin takes a line of 48000 Hz only"},
      {"play " + file, 2, "no S/PDIF pass-through pin"},
      {"--family E --variant 7305 play " + file, 2, "no S/PDIF pass-through pin"},
      {"--family E --variant 7310 --setting DisableSpdifOut=1 play " + file, 2, "no S/PDIF pass-through pin"},
      {"play " + file + " --spdif-out " + (dir / "x.raw"), 2, "has no S/PDIF output"},
      {"--family E --setting Name play " + file, 2, "--setting needs NAME=VALUE"},
      {"--family E --setting Name=0x1G play " + file, 2, "needs a whole number"},
  });
  // The output switched off in the control panel, as a user does.
  const std::string state = dir / "state";
  ASSERT_EQ(Kt540("--state " + state + " --family E control set spdif-output off").code, 0);
  ExpectEachRefused({{"--state " + state + " --family E play " + file, 2, "the saved S/PDIF output mode is off"}});
}

// A PCM file whose samples happen to hold the preamble's two words, with no
// burst data type, length or next burst behind them, is sound: it plays
// through the PCM pin, on a device without pass-through too.
TEST(FamiliesPlay, APcmFileHoldingThePreambleIsPlayedAsSound) {
  Folder dir;
  const std::string in = dir / "in.wav";
  {
    std::vector<short> samples(48000 * 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = short(8000 * std::sin(double(i / 2) * 0.13));
    // An AC-3 burst's head with no burst one period later, and one of no data type.
    const short ac3[] = {short(0xF872), short(0x4E1F), 0x0001, 0x0000};
    const short other[] = {short(0xF872), short(0x4E1F), 0x1234, 0x5678};
    std::memcpy(&samples[400], ac3, sizeof ac3);
    std::memcpy(&samples[20000], other, sizeof other);
    SF_INFO info{};
    info.samplerate = 48000, info.channels = 2, info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_short(f, samples.data(), 48000);
    sf_close(f);
  }
  for (const char* chip : {"", "--family E --variant 7310 "}) {
    SCOPED_TRACE(chip);
    RunResult r = Kt540(std::string(chip) + "play " + in);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("\"AA_Wave\" PCM render pin: 48000 Hz, 2 ch, 16 bit"), std::string::npos) << r.out;
  }
}

// A saved output mode asking for an encoder the device does not have: PCM
// plays as PCM instead of being refused.
TEST(FamiliesPlay, AnEncoderOutputModeWithoutItsEncoderStillPlaysPcm) {
  Folder dir;
  const std::string in = dir / "in.wav", state = dir / "state";
  WriteTonePair(in, 48000, 0.2);
  for (const char* mode : {"ac3", "dts"}) {
    SCOPED_TRACE(mode);
    RunResult r = Kt540("--state " + state + " --family E --variant 7310 control set spdif-output " + mode);
    ASSERT_EQ(r.code, 0) << r.out;
    r = Kt540("--state " + state + " --family E --variant 7310 play " + in + " --out " + (dir / "dev.wav"));
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_LE(WorstStep(ReadWav(in), ReadWav(dir / "dev.wav")), 1);
  }
}

// ffmpeg's AC-3 encoder and S/PDIF muxer make the bursts; its demuxer and
// decoder judge what left the device.
TEST(FamiliesPlay, AnAc3FileOfAnotherEncoderPassesThroughToItsDecoder) {
  const std::string ffmpeg = KT_FFMPEG;
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed: the pass-through is not checked by its encoder";
  Folder dir;
  const std::string tones = dir / "tones.wav", sent = dir / "sent.spdif", line = dir / "line.spdif";
  auto run = [&](const std::string& args) {
    int status = 0;
    const std::string out = testsupport::Shell(ffmpeg + " -nostdin -hide_banner -v error -y " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return status == 0;
  };
  ASSERT_TRUE(run("-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=0.6 -ac 2 " + tones));
  ASSERT_TRUE(run("-i " + tones + " -c:a ac3 -b:a 192k -f spdif " + sent));
  for (const char* form : {"raw", "wave"}) {
    SCOPED_TRACE(form);
    std::string input = sent;
    if (std::string(form) == "wave") {
      // The same bursts as the data of a 16-bit stereo WAVE file.
      input = dir / "sent.wav";
      ASSERT_TRUE(run("-f s16le -ar 48000 -ac 2 -i " + sent + " -c:a copy " + input));
    }
    const RunResult r = Kt540("--family F play " + input + " --spdif-out " + line);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("S/PDIF pass-through pin"), std::string::npos) << r.out;
    const std::string a = Slurp(sent), b = Slurp(line);
    const size_t at = b.find(a.substr(0, 64));
    ASSERT_NE(at, std::string::npos) << "no burst of the file on the line";
    EXPECT_EQ(b.compare(at, a.size(), a), 0) << "the bursts byte for byte";
    if (std::string(form) == "wave") continue;  // the same line as the raw form's
    // Demuxed and decoded by the other implementation, with its checks on.
    const std::string decoded = dir / "decoded.wav";
    ASSERT_TRUE(run("-err_detect crccheck+bitstream -f spdif -i " + line + " -c:a pcm_s16le " + decoded));
    const Wav w = ReadWav(decoded);
    EXPECT_EQ(w.rate, 48000);
    EXPECT_GT(w.Frames(), size_t(0.5 * 48000));
    EXPECT_GT(Rms(w, 0), 1000) << "the tone decoded";
  }
}

}  // namespace

#endif  // KT540_HAVE_RAW_CHANNEL
