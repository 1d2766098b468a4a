// kt540 play on the chips of families E and F: PCM on every variant reaches
// the device bit-exact on the 2D stereo path and, where the chip has the
// jack, the S/PDIF line; IEC 61937 bursts of an independent AC-3 encoder
// go through the non-PCM pin and leave the S/PDIF output byte for byte for
// an independent decoder. A device without the output, or a saved S/PDIF
// mode of "off", refuses the bursts with one line.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "host_rig.h"
#include "scipy_oracle.h"
#include "shell.h"

namespace {

using namespace hostrig;

// Runs kt540 as Kt540 does, its output into `log`, and gives its peak
// resident set in bytes (the child's own, from wait4).
RunResult Kt540Measured(const std::string& args, const std::string& log, long long* peakBytes) {
  const std::string command = "exec " + Kt540Command(args) + " >" + log + " 2>&1";
  RunResult r{-1, {}};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  *peakBytes = static_cast<long long>(usage.ru_maxrss) * 1024;
  r.out = Slurp(log);
  return r;
}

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
    bool renderOnly = false;  // a record is refused: there is no capture interface
  };
  const Case cases[] = {{"E", "7310", true, true},        {"E", "7311", true, false},  {"E", "7312", true, false},
                        {"E", "7313", true, false},       {"E", "7314", true, false},  {"E", "7315", true, false},
                        {"E", "7315-other", true, false}, {"E", "7305", false, true},  {"F", "7611", true, true},
                        {"F", "7607", true, false},       {"F", "7609", true, false},  {"F", "7605", true, false},
                        {"F", "7610", true, false},       {"F", "7606", true, false},  {"F", "7612", true, false},
                        {"F", "none", true, false},       {"F", "7611-b", true, false},
                        // The two-interface configurations: render only.
                        {"E", "render-only", true, false, true}, {"F", "render-only", true, false, true}};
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
    if (c.renderOnly) {
      r = Kt540(chip + "record " + dir / "rec.wav" + " --seconds 0.1");
      EXPECT_EQ(r.code, 2) << r.out;
      EXPECT_NE(r.out.find("the device does not record"), std::string::npos) << r.out;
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
  // The pin carries AC-3 bursts: a stream of another data type (the low five
  // bits of the burst's Pc word) is refused by name, after any null bursts.
  std::vector<Refusal> payloads;
  // Each burst is as long as its data type's period (frames of 4 bytes).
  const struct {
    int type;
    const char* name;
    size_t periodBytes;
  } others[] = {{11, "DTS", 512 * 4}, {21, "E-AC-3", 6144 * 4}, {4, "MPEG audio", 384 * 4}};
  for (const auto& [type, name, periodBytes] : others) {
    std::string other = std::string(6144, '\0');  // a null burst first
    std::memcpy(other.data(), head, sizeof head);
    other[4] = 0;
    for (int i = 0; i < 4; ++i) {
      std::string b(periodBytes, '\0');
      std::memcpy(b.data(), head, sizeof head);
      b[4] = char(type);
      other += b;
    }
    const std::string path = dir / (std::to_string(type) + ".spdif");
    std::ofstream(path, std::ios::binary) << other;
    payloads.push_back({"--family F play " + path, 2,
                        std::string("bursts of ") + name + "; the S/PDIF pass-through pin carries AC-3 only"});
  }
  ExpectEachRefused(payloads);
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
  for (const char* form : {"raw", "wave", "long"}) {
    SCOPED_TRACE(form);
    std::string input = sent;
    if (std::string(form) == "wave") {
      // The same bursts as the data of a 16-bit stereo WAVE file.
      input = dir / "sent.wav";
      ASSERT_TRUE(run("-f s16le -ar 48000 -ac 2 -i " + sent + " -c:a copy " + input));
    }
    if (std::string(form) == "long") {
      // The bursts, then a line of zeros to 256 MiB (a sparse file): it
      // plays to its end, read as the line takes it, never whole in memory.
      input = dir / "long.spdif";
      fs::copy_file(sent, input);
      constexpr uintmax_t kSize = uintmax_t(256) << 20;
      fs::resize_file(input, kSize);
      // Against the same run of the short file, which a sanitizer's own
      // memory weighs on just as much.
      long long shortPeak = 0, peak = 0;
      ASSERT_EQ(Kt540Measured("--family F play " + sent, dir / "short.log", &shortPeak).code, 0);
      const RunResult r = Kt540Measured("--family F play " + input, dir / "long.log", &peak);
      ASSERT_EQ(r.code, 0) << r.out;
      EXPECT_NE(r.out.find("(IEC 61937 bursts); " + std::to_string(kSize / 4) + " frames written"), std::string::npos)
          << r.out;
      EXPECT_GT(shortPeak, 0);
      EXPECT_LT(peak, shortPeak + static_cast<long long>(kSize / 4))
          << "peak resident set of the run, " << shortPeak << " bytes for the short file";
      continue;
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

// A speaker configuration with more channels than the chip's render stream
// takes plays as stereo on it: the engine folds the rest into the front
// pair, as on a stereo configuration, and the chip is never asked for the
// channels it cannot send. Input channel c of an 8-channel file holds one
// impulse of 0.5 at frame 100 + 200 c; the fold-down's levels are the
// system mixer's (the centre and LFE at 0.70795 on both sides, the back and
// side pairs at 1 on their side), the front pair within one step of the file.
TEST(FamiliesPlay, AConfigurationTheChipCannotCarryPlaysStereoOnIt) {
  Folder dir;
  const std::string impulses = dir / "impulses.wav", tones = dir / "tones.wav";
  {
    std::vector<short> data(size_t(1800) * 8, 0);
    for (int c = 0; c < 8; ++c) data[size_t(100 + 200 * c) * 8 + size_t(c)] = 16384;
    WriteShorts(impulses, 8, data);
  }
  WriteTonePair(tones, 48000, 0.3);
  struct Case {
    const char* chip;
    std::vector<const char*> configs;
  };
  // Between them every configuration of more than two channels.
  const Case cases[] = {
      {"--family B", {"7.1", "quad"}},
      {"--family C", {"5.1", "surround"}},
      {"--family D", {"layout-19", "7.1"}},
      {"--family G", {"layout-20", "5.1"}},
      {"--family E --variant 7305", {"quad", "7.1"}},
      {"--family E --variant 7310 --setting DisableSurround=1", {"5.1", "7.1"}},
  };
  // Per input channel: its level on the left and on the right.
  const double kFold[8][2] = {{1, 0}, {0, 1}, {0.70795, 0.70795}, {0.70795, 0.70795},
                              {1, 0}, {0, 1}, {1, 0},             {0, 1}};
  for (const Case& c : cases) {
    const std::string state = dir / "state";
    fs::remove_all(state);
    for (const char* config : c.configs) {
      SCOPED_TRACE(std::string(c.chip) + ", speaker configuration " + config);
      const std::string chip = "--state " + state + " " + c.chip + " ";
      RunResult r = Kt540(chip + "control set speaker-config " + config);
      ASSERT_EQ(r.code, 0) << r.out;
      const std::string dev = dir / "dev.wav";
      r = Kt540(chip + "play " + impulses + " --out " + dev);
      ASSERT_EQ(r.code, 0) << r.out;
      EXPECT_NE(r.out.find("device: 48000 Hz, 2 ch"), std::string::npos) << r.out;
      // The summary says both: the configuration and the channels it plays on.
      EXPECT_TRUE(std::regex_search(r.out, std::regex("the speaker configuration [a-z0-9.-]+ \\([468] channels\\) plays "
                                                      "on its 2, the engine folding the others into them")))
          << r.out;
      const Wav w = ReadWav(dev);
      ASSERT_EQ(w.channels, 2);
      const size_t first = FirstSound(w);
      ASSERT_LT(first, w.Frames()) << "silence";
      for (int in = 0; in < 8; ++in) {
        const size_t t = first + 200 * size_t(in);
        for (int side = 0; side < 2; ++side) {
          int peak = 0;
          for (size_t i = t; i < t + 150 && i < w.Frames(); ++i) peak = std::max(peak, std::abs(int(w.At(i, side))));
          EXPECT_NEAR(peak, kFold[in][side] * 16384, kFold[in][side] == 1 ? 1 : 0.01 * 16384)
              << "input " << in << " on side " << side;
        }
      }
    }
    const std::string dev = dir / "dev.wav";
    RunResult r = Kt540("--state " + state + " " + c.chip + " play " + tones + " --out " + dev);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_LE(WorstStep(ReadWav(tones), ReadWav(dev)), 1) << c.chip << ": a stereo file at unity";
  }
}

// The matrix (Lt/Rt) downmix onto stereo speakers ("EnableDolbyDownmix"):
// the front pair at 0.376 and the centre at 0.265832 on both sides, the LFE
// left out. On a chip with extended functions Dual2D is off, and the engine's
// expansion stage then lifts the back pair by 1/0.424 (+7.45 dB) for the
// downmix, the compensation of the surround downmix's 0.424, in the stereo
// case too: the back pair's impulses come 2.3584907 times what the same
// file gives with Dual2D on, every other channel the same.
TEST(FamiliesPlay, TheMatrixDownmixLiftsTheBackPairWhereDual2DIsOff) {
  Folder dir;
  const std::string impulses = dir / "impulses.wav";
  {
    std::vector<short> data(size_t(4800) * 8, 0);
    for (int c = 0; c < 8; ++c) data[size_t(200 + 500 * c) * 8 + size_t(c)] = 16384;
    WriteShorts(impulses, 8, data);
  }
  // The signed level of each input channel's impulse on each side.
  const auto levels = [&](const std::string& chip) {
    const std::string dev = dir / "dev.wav";
    const RunResult r = Kt540("--fresh " + chip + " --setting SpeakerConfig=4 --setting EnableDolbyDownmix=1 play " +
                              impulses + " --out " + dev);
    EXPECT_EQ(r.code, 0) << r.out;
    const Wav w = ReadWav(dev);
    std::array<std::array<double, 2>, 8> at{};
    const size_t first = FirstSound(w);
    for (size_t c = 0; c < 8 && first < w.Frames(); ++c) {
      size_t best = first + 500 * c;
      for (size_t i = best; i < first + 500 * c + 300 && i < w.Frames(); ++i)
        if (std::abs(w.At(i, 0)) + std::abs(w.At(i, 1)) > std::abs(w.At(best, 0)) + std::abs(w.At(best, 1))) best = i;
      for (int side = 0; side < 2 && best < w.Frames(); ++side) at[c][size_t(side)] = w.At(best, side) / 16384.0;
    }
    return at;
  };
  const auto on = levels("--family A"), off = levels("--family B --variant 0211");
  EXPECT_NEAR(on[0][0], 0.376, 1e-3);
  EXPECT_NEAR(on[2][0], 0.265832, 1e-3);
  EXPECT_NEAR(on[2][1], 0.265832, 1e-3);
  for (size_t c = 0; c < 8; ++c) {
    // Which of the file's channels reach the engine's back pair: the pair
    // whose weights are the back pair's, -0.1388583 on its own side.
    const bool back = std::abs(std::abs(on[c][0]) - 0.1388583) < 1e-3 || std::abs(std::abs(on[c][1]) - 0.1388583) < 1e-3;
    for (size_t side = 0; side < 2; ++side) {
      std::printf("input %zu side %zu: Dual2D on %+.4f, off %+.4f\n", c, side, on[c][side], off[c][side]);
      EXPECT_NEAR(off[c][side], on[c][side] * (back ? 2.3584907 : 1.0), 2.0 / 16384 + 2e-3 * std::abs(on[c][side]))
          << "input " << c << " side " << side;
    }
  }
}

// Every S/PDIF output mode the control panel offers plays at the rate it
// names, or the panel's set refuses it in one line: the E and F chips play
// 48 kHz only. The encoder modes play bursts where the chip has the encoders
// and PCM where it has not; "off" leaves the line silent.
TEST(FamiliesPlay, EverySpdifOutputModePlaysAtItsRateOrIsRefusedAtTheSet) {
  Folder dir;
  const std::string in48 = dir / "in48.wav", in44 = dir / "in44.wav";
  WriteTonePair(in48, 48000, 0.2);
  WriteTonePair(in44, 44100, 0.2);
  const Wav source48 = ReadWav(in48);
  enum Line { Silent, FrontPair, Bursts, Refused };
  struct Case {
    const char* chip;
    const char* mode;
    Line line;
  };
  const Case cases[] = {
      {"--family E --variant 7312", "off", Silent},          {"--family E --variant 7312", "pcm-48k", FrontPair},
      {"--family E --variant 7312", "pcm-44k", Refused},     {"--family E --variant 7312", "pcm-output-rate", FrontPair},
      {"--family E --variant 7312", "ac3", Bursts},          {"--family E --variant 7312", "dts", Bursts},
      {"--family E --variant 7312", "pcm-96k", Refused},     {"--family E --variant 7312", "pcm-192k", Refused},
      {"--family E --variant 7310", "ac3", FrontPair},       {"--family E --variant 7310", "pcm-44k", Refused},
      {"--family F --variant 7611", "pcm-44k", Refused},     {"--family F --variant 7611", "pcm-192k", Refused},
      {"--family F --variant 7611", "pcm-output-rate", FrontPair},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + ", " + c.mode);
    const std::string state = dir / "state";
    fs::remove_all(state);
    fs::create_directories(state);  // a new folder would add a line saying so
    const std::string chip = "--state " + state + " " + c.chip + " ";
    if (c.line == Refused) {
      ExpectEachRefused({{chip + "control set spdif-output " + c.mode, 1, "the device does not play it"}});
      continue;
    }
    RunResult r = Kt540(chip + "control set spdif-output " + c.mode);
    ASSERT_EQ(r.code, 0) << r.out;
    for (const std::string& in : {in48, in44}) {
      const std::string dev = dir / "dev.wav", line = dir / "line.raw";
      fs::remove(line);
      r = Kt540(chip + "play " + in + " --out " + dev + " --spdif-out " + line);
      ASSERT_EQ(r.code, 0) << r.out;
      const Wav device = ReadWav(dev);
      EXPECT_EQ(device.rate, 48000);
      // The summary names the mode and what the line carried at its rate.
      const std::string mode = c.mode, codec = mode == "ac3" ? "AC-3" : "DTS";
      const std::string says = c.line == Silent   ? "no signal"
                               : c.line == Bursts ? "IEC 61937 " + codec + " bursts at 48000 Hz"
                               : mode == "ac3"    ? "PCM at 48000 Hz, as the device has no AC-3 encoder"
                                                  : "PCM at 48000 Hz";
      EXPECT_NE(r.out.find("S/PDIF output (spdif-output " + mode + ": " + says + "): "), std::string::npos) << r.out;
      const std::string raw = Slurp(line);
      if (c.line == Bursts) {
        EXPECT_NE(raw.find("\x72\xF8\x1F\x4E"), std::string::npos) << "an IEC 61937 preamble on the line";
        continue;
      }
      if (in == in48) EXPECT_LE(WorstStep(source48, device), 1) << "the analog output at unity";
      if (c.line == Silent) {
        EXPECT_EQ(raw.find_first_not_of('\0'), std::string::npos) << "the line is off";
        continue;
      }
      ASSERT_EQ(raw.size(), device.Frames() * 4);
      EXPECT_EQ(std::memcmp(raw.data(), device.samples.data(), raw.size()), 0) << "the line carries the front pair";
    }
  }
  // The output rate: each of the four is stored. With no S/PDIF mode fixing
  // the rate the device plays it where it renders it (its family's render
  // format check takes the rate and its render interface offers it), and
  // where it does not the highest rate below it of those the chip reports,
  // else the lowest above; `control` says which on every chip, the S/PDIF
  // record (where the chip has one) telling a mode that fixes it. Family G
  // renders 44.1 kHz; B (48 kHz only), E and F (whose format check takes
  // 44.1 kHz but whose render interface offers 48 kHz alone) play 48 kHz
  // for it. An S/PDIF PCM mode fixes the rate whatever the output rate says.
  struct RateCase {
    const char* chip;
    const char* spdif;  // set first, where the chip has the output
    const char* rate;
    int plays;
    const char* says;  // the set's line about it
  };
  const RateCase rates[] = {
      {"--family E", "off", "96000", 48000, "the device plays 48000 Hz: it does not render 96000 Hz"},
      {"--family E", "pcm-output-rate", "44100", 48000, "the device plays 48000 Hz: it does not render 44100 Hz"},
      {"--family E", "off", "44100", 48000, "the device plays 48000 Hz: it does not render 44100 Hz"},
      {"--family F", "off", "44100", 48000, "the device plays 48000 Hz: it does not render 44100 Hz"},
      {"--family B", "off", "192000", 48000, "the device plays 48000 Hz: it does not render 192000 Hz"},
      {"--family B", "off", "44100", 48000, "the device plays 48000 Hz: it does not render 44100 Hz"},
      {"--family C --variant 21C", "off", "44100", 44100, "the device plays 44100 Hz\n"},
      {"--family C --variant 21C", "off", "96000", 48000, "the device plays 48000 Hz: it does not render 96000 Hz"},
      {"--family C --variant 21C", "pcm-48k", "44100", 48000, "the device plays 48000 Hz: spdif-output pcm-48k sets"},
      {"--family D", "off", "44100", 44100, "the device plays 44100 Hz\n"},
      {"--family G --variant 7404", "off", "44100", 44100, "the device plays 44100 Hz\n"},
      {"--family G --variant 7406", "off", "44100", 44100, "the device plays 44100 Hz\n"},
      {"--family G --variant 7406", "off", "96000", 48000, "the device plays 48000 Hz: it does not render 96000 Hz"},
      {"--family A", nullptr, "96000", 48000, "values=96000\n  ; the device plays 48000 Hz: it does not render 96000 Hz\n"},
      {"--family A", nullptr, "192000", 48000, "the device plays 48000 Hz: it does not render 192000 Hz\n"},
      {"--family A", nullptr, "44100", 44100, "values=44100\n  ; the device plays 44100 Hz\n"},
      {"--family G --variant 7413", nullptr, "96000", 8000, "values=96000\n  ; the device plays 8000 Hz: it does not render 96000 Hz\n"},
      {"--family G --variant 7413", nullptr, "192000", 8000, "the device plays 8000 Hz: it does not render 192000 Hz\n"},
  };
  for (const RateCase& c : rates) {
    SCOPED_TRACE(std::string(c.chip) + ", output rate " + c.rate);
    const std::string state = dir / "rates";
    fs::remove_all(state);
    const std::string chip = "--state " + state + " " + c.chip + " ";
    if (c.spdif) ASSERT_EQ(Kt540(chip + "control set spdif-output " + c.spdif).code, 0);
    RunResult r = Kt540(chip + "control set output-rate " + c.rate);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    r = Kt540(chip + "play " + in48 + " --out " + (dir / "dev.wav"));
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(ReadWav(dir / "dev.wav").rate, c.plays) << r.out;
  }
  ExpectEachRefused({{"--fresh --family E control set output-rate 32000", 2, "one of 44100|48000|96000|192000"}});
}

// Family G's 7413 records at 8 kHz and names 8 kHz its output rate: the
// device renders at 8 kHz through the engine's 6:1 decimator, whose output
// matches a model of its filter (72 taps: a sinc of cut-off 4 kHz under a
// Kaiser window of 71 taps, beta 5, and a zero tap) within one step, and the
// recorder of the render output, which mixes at 8 kHz, records as long as
// the device played.
TEST(FamiliesPlay, The8kHzChipRendersThroughTheDecimatorAndRecordsItsOutputInTime) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string in = dir / "in.wav", dev = dir / "dev.wav", state = dir / "state";
  {
    std::vector<short> data(size_t(14400) * 2);
    for (size_t i = 0; i < 14400; ++i) {
      const double t = double(i) / 48000;
      data[2 * i] = short(std::lround(6000 * std::sin(kTwoPi * 440 * t) + 3000 * std::sin(kTwoPi * 2500 * t)));
      data[2 * i + 1] = short(std::lround(6000 * std::sin(kTwoPi * 1000 * t) + 3000 * std::sin(kTwoPi * 5000 * t)));
    }
    WriteShorts(in, 2, data);
  }
  const RunResult r =
      Kt540("--state " + state + " --family G --variant 7413 play " + in + " --out " + dev + " --vm-record rec.wav");
  ASSERT_EQ(r.code, 0) << r.out;
  const Wav device = ReadWav(dev), source = ReadWav(in);
  ASSERT_EQ(device.rate, 8000) << r.out;
  std::map<std::string, std::vector<double>> arrays;
  for (int c = 0; c < 2; ++c) {
    std::vector<double>& x = arrays["x" + std::to_string(c)];
    std::vector<double>& y = arrays["y" + std::to_string(c)];
    for (size_t i = 0; i < source.Frames(); ++i) x.push_back(source.At(i, c));
    for (size_t i = 0; i < device.Frames(); ++i) y.push_back(device.At(i, c));
  }
  const auto a = scipy_oracle::Run(
      "n = np.arange(71)\n"
      "h = np.append(np.sinc((n - 35) / 6) / 6 * np.kaiser(71, 5.0), 0.0)\n"
      "for c in '01':\n"
      "    full = np.convolve(data['x' + c], h)\n"
      "    y = data['y' + c]\n"
      "    y = y[int(np.argmax(np.abs(y) > 0)):]\n"
      "    best = 1e9\n"
      "    for phase in range(6):\n"
      "        m = full[phase::6]\n"
      "        m = m[int(np.argmax(np.abs(m) > 0.5)):]\n"
      "        for lag in range(0, 4):\n"
      "            k = min(len(y), len(m) - lag) - 40\n"
      "            best = min(best, np.max(np.abs(y[:k] - m[lag:lag + k])))\n"
      "    put('error' + c, best)\n",
      arrays);
  for (const char* c : {"error0", "error1"}) {
    ASSERT_TRUE(a.count(c)) << c;
    EXPECT_LE(a.at(c), 1.0) << c << ": the device's 8 kHz output against the filter's model";
  }
  const Wav recorded = ReadWav(state + "/root/rec.wav");
  ASSERT_GT(recorded.rate, 0);
  const double played = double(device.Frames()) / device.rate, kept = double(recorded.Frames()) / recorded.rate;
  EXPECT_NEAR(kept, played, 0.02 * played) << "the recording is as long as the device's output";
}

// The 8 kHz chip's decimator, tone by tone: in the pass band each tone
// keeps its level, in the transition it falls as the filter's model has it
// (72 taps: a sinc of cut-off 4 kHz under a Kaiser window of 71 taps, beta
// 5, and a zero tap; flat to 3 kHz, -6 dB at 4 kHz), and a tone from 6 kHz
// on comes back folded into the band at the model's level, which there
// stays more than 62 dB down. The model filters the file as written and
// keeps every sixth sample in the device's phase, rounded to 16 bits, so
// what the steps of the file and of the output add is in both.
TEST(FamiliesPlay, The8kHzChipsDecimatorPassesAndFoldsEachToneAsItsFilterDoes) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const struct {
    int channel;
    double hz;
    double heard;  // where the tone lands at 8 kHz
  } tones[] = {{0, 1000, 1000}, {0, 3000, 3000}, {0, 6500, 1500},  {0, 10750, 2750},
               {1, 2500, 2500}, {1, 3800, 3800}, {1, 8250, 250}, {1, 9500, 1500}};
  constexpr double kAmplitude = 4000;
  const std::string in = dir / "in.wav", dev = dir / "dev.wav";
  {
    std::vector<short> data(size_t(48000) * 2);
    for (size_t i = 0; i < 48000; ++i)
      for (int c = 0; c < 2; ++c) {
        double v = 0;
        for (const auto& t : tones)
          if (t.channel == c) v += kAmplitude * std::sin(kTwoPi * t.hz * double(i) / 48000);
        data[2 * i + size_t(c)] = short(std::lround(v));
      }
    WriteShorts(in, 2, data);
  }
  const RunResult r = Kt540("--family G --variant 7413 play " + in + " --out " + dev);
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_EQ(ReadWav(dev).rate, 8000) << r.out;
  std::string list;
  for (const auto& t : tones)
    list += std::string(list.empty() ? "" : ", ") + "(" + std::to_string(t.channel) + ", " + std::to_string(t.hz) +
            ", " + std::to_string(t.heard) + ")";
  const auto a = scipy_oracle::Run(
      "from scipy.io import wavfile\n"
      "from scipy import signal\n"
      "y = wavfile.read(" + PyPath(dev) + ")[1].astype(float)\n"
      "x = wavfile.read(" + PyPath(in) + ")[1].astype(float)\n"
      "n = np.arange(71)\n"
      "h = np.append(np.sinc((n - 35) / 6) / 6 * np.kaiser(71, 5.0), 0.0)\n"
      "N = 6400\n"
      "w = signal.get_window('blackmanharris', N)\n"
      "def level(v, heard):\n"
      "    spectrum = np.abs(np.fft.rfft(v * w)) * 2 / w.sum()\n"
      "    k = int(round(heard * N / 8000))\n"
      "    return 20 * np.log10(spectrum[k - 2:k + 3].max() / " + std::to_string(kAmplitude) + ")\n"
      "best = None\n"
      "for phase in range(6):\n"
      "    m = np.round(np.stack([np.convolve(x[:, c], h)[phase::6] for c in (0, 1)], axis=1))\n"
      "    lag = int(np.argmax(signal.correlate(y[:, 0], m[:, 0], mode='full'))) - (len(m) - 1)\n"
      "    if lag < 0 or lag + 800 + N > len(y): continue\n"
      "    error = np.mean((y[lag + 800:lag + 800 + N] - m[800:800 + N]) ** 2)\n"
      "    if best is None or error < best[0]: best = (error, lag, m)\n"
      "_, lag, model = best\n"
      "for c, hz, heard in [" + list + "]:\n"
      "    put('%d.device' % hz, level(y[lag + 800:lag + 800 + N, c], heard))\n"
      "    put('%d.model' % hz, level(model[800:800 + N, c], heard))\n"
      "    put('%d.response' % hz, 20 * np.log10(abs(signal.freqz(h, worN=[hz], fs=48000)[1][0])))\n",
      {});
  std::printf("tone (Hz)  heard at (Hz)  device (dB)  model (dB)  filter's response (dB)\n");
  for (const auto& t : tones) {
    const std::string k = std::to_string(int(t.hz));
    ASSERT_TRUE(a.count(k + ".device")) << k;
    const double device = a.at(k + ".device"), model = a.at(k + ".model"), response = a.at(k + ".response");
    std::printf("%9.0f  %13.0f  %11.2f  %10.2f  %22.2f\n", t.hz, t.heard, device, model, response);
    SCOPED_TRACE(k + " Hz");
    if (t.hz <= 3000) EXPECT_NEAR(device, 0.0, 0.2) << "flat in the pass band";
    if (t.hz >= 6000) {
      EXPECT_LT(device, -62.0) << "folded back more than 62 dB down";
      EXPECT_NEAR(device, model, 0.5);
    } else {
      EXPECT_NEAR(device, model, 0.1);
      EXPECT_NEAR(device, response, 0.1);
    }
  }
}

// The vendor-request chips with an S/PDIF output jack (families B, C and D,
// family G's 7404, 7406 and 7414): their line carries the front pair of
// PCM and the bursts of a pass-through file byte for byte, once the
// installation has switched the output on.
TEST(FamiliesPlay, TheVendorChipsSpdifLineCarriesPcmAndPassThrough) {
  Folder dir;
  const std::string tones = dir / "tones.wav", bursts = dir / "bursts.spdif";
  WriteTonePair(tones, 48000, 0.2);
  // AC-3 bursts (data type 1) of 6144 bytes with a counting payload.
  std::string sent;
  for (int b = 0; b < 12; ++b) {
    std::string burst(6144, '\0');
    const unsigned char head[8] = {0x72, 0xF8, 0x1F, 0x4E, 0x01, 0x00, 0x00, 0x40};
    std::memcpy(burst.data(), head, sizeof head);
    for (size_t i = 8; i < 8 + 0x40 / 8 * 8 * 8; ++i) burst[i] = char((i * 7 + b) & 0xFF);
    sent += burst;
  }
  std::ofstream(bursts, std::ios::binary) << sent;
  for (const char* chip : {"--family B", "--family C", "--family D", "--family G --variant 7406",
                           "--family G --variant 7414"}) {
    SCOPED_TRACE(chip);
    const std::string dev = dir / "dev.wav", line = dir / "line.raw";
    RunResult r = Kt540(std::string(chip) + " play " + tones + " --out " + dev + " --spdif-out " + line);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav device = ReadWav(dev);
    const std::string raw = Slurp(line);
    ASSERT_EQ(raw.size(), device.Frames() * 4) << r.out;
    EXPECT_EQ(std::memcmp(raw.data(), device.samples.data(), raw.size()), 0) << "the line carries the front pair";
    r = Kt540(std::string(chip) + " play " + bursts + " --spdif-out " + line);
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string carried = Slurp(line);
    const size_t at = carried.find(sent.substr(0, 64));
    ASSERT_NE(at, std::string::npos) << "no burst of the file on the line";
    EXPECT_EQ(carried.compare(at, sent.size(), sent), 0) << "the bursts byte for byte";
  }
  ExpectEachRefused({{"--family G --variant 7405 play " + tones + " --spdif-out " + (dir / "x.raw"), 2,
                      "has no S/PDIF output"}});
}

// Family G's monitor paths, where register 24 gives them (0x0F: the
// microphone's and line in's; 0x0E: line in's alone), put the analog input
// on the device output beside what plays, at the code the family sends for
// master + the path's own volume (1.5 dB steps from -36 dB; the sum clamped
// up to -36 dB), and nothing while the path's mute is on. The microphone's
// playback level is a mono line: it gives the chip's monitor volume its left
// side only, and the right keeps its own 0 dB. The microphone
// monitor of the driver's microphone effect takes a reference on the chip's
// microphone monitor mute while it runs, so only its own (software) monitor
// plays then, at the microphone's playback level less its input level.
TEST(FamiliesPlay, FamilyGMonitorPathsPutTheAnalogInputOnTheOutputAtTheirVolumes) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string in = dir / "in.wav", far = dir / "far.wav";
  auto tone = [](const std::string& path, double hz, double amplitude) {
    std::vector<short> data(size_t(96000) * 2);
    for (size_t i = 0; i < 96000; ++i)
      data[2 * i] = data[2 * i + 1] = short(std::lround(amplitude * std::sin(kTwoPi * hz * double(i) / 48000)));
    WriteShorts(path, 2, data);
  };
  tone(in, 1000, 3000);  // the analog input
  tone(far, 300, 6000);  // what plays meanwhile
  constexpr double kOff = NAN;  // a path the chip lacks, or whose mute is on
  const struct {
    const char* variant;
    std::vector<std::string> sets;
    double master, micLeft, micRight, lineLeft, lineRight;  // dB; kOff: silent path
    bool software;  // the microphone effect's monitor runs (at -12 dB against the recording)
  } cases[] = {
      {"7405-monitors", {}, 0, kOff, kOff, 0, 0},  // the microphone's playback mute is on by default
      {"7405-monitors", {"mic-mute off"}, 0, 0, 0, 0, 0},
      {"7405-monitors", {"mic-mute off", "mic-volume -6dB", "line-mute on on"}, 0, -6, 0, kOff, kOff},
      {"7405-monitors", {"line-volume -7dB -12dB"}, 0, kOff, kOff, -7, -12},
      {"7405-monitors", {"mic-mute off", "mic-volume 12dB", "line-mute on on", "master-volume -10dB -10dB"}, -10, 12, 0,
       kOff, kOff},
      {"7405-monitors", {"line-volume 0dB 0dB", "master-volume -46.5dB -46.5dB"}, -46.5, kOff, kOff, 0, 0},
      {"7405-line-monitor", {}, 0, kOff, kOff, 0, 0},
      {"7405-line-monitor", {"line-volume 4.5dB -36dB"}, 0, kOff, kOff, 4.5, -36},
      {"7405-line-monitor", {"line-mute on on"}, 0, kOff, kOff, kOff, kOff},
      {"7405", {}, 0, kOff, kOff, kOff, kOff},
      {"7405-monitors",
       {"mic-effect on", "mic-echo on", "mic-mute off", "line-mute on on", "mic-capture-volume 12dB 12dB"},
       0, kOff, kOff, kOff, kOff, true},
  };
  std::map<std::string, std::vector<double>> arrays;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string state = " --state " + (dir / ("s" + std::to_string(i))) + " --family G --variant " + c.variant +
                              " --setting DisableLinIn=0 ";
    for (const std::string& set : c.sets) {
      const RunResult r = Kt540(state + "control set " + set);
      ASSERT_EQ(r.code, 0) << c.variant << ": " << set << "\n" << r.out;
    }
    const std::string k = std::to_string(i);
    const std::string rec = dir / ("rec" + k + ".wav"), dev = dir / ("dev" + k + ".wav");
    const RunResult r =
        Kt540(state + "record " + rec + " --seconds 1 --input " + in + " --play " + far + " --out " + dev);
    ASSERT_EQ(r.code, 0) << c.variant << "\n" << r.out;
    const Wav device = ReadWav(dev), recorded = ReadWav(rec);
    ASSERT_EQ(device.rate, 48000) << r.out;
    ASSERT_GE(device.Frames(), 36000u) << r.out;
    for (int ch = 0; ch < 2; ++ch) {
      std::vector<double>& y = arrays["dev" + k + "_" + std::to_string(ch)];
      for (size_t f = 0; f < device.Frames(); ++f) y.push_back(device.At(f, ch));
      std::vector<double>& x = arrays["rec" + k + "_" + std::to_string(ch)];
      for (size_t f = 0; f < recorded.Frames(); ++f) x.push_back(recorded.At(f, ch));
    }
    arrays["row" + k] = {c.master, c.micLeft, c.micRight, c.lineLeft, c.lineRight, c.software ? 1.0 : 0.0};
  }
  // The model: the family's monitor code of master + own, the chip's gain of
  // that code, the paths summed; each tone's level by least squares over the
  // steady middle of the output.
  const auto a = scipy_oracle::Run(
      "def level(y, hz):\n"
      "    y = np.asarray(y[12000:36000]); t = np.arange(len(y)) / 48000.0\n"
      "    m = np.stack([np.sin(2 * np.pi * hz * t), np.cos(2 * np.pi * hz * t)], 1)\n"
      "    c = np.linalg.lstsq(m, y, rcond=None)[0]\n"
      "    return float(np.hypot(c[0], c[1]))\n"
      "def path(master, own):\n"
      "    if np.isnan(own): return 0.0\n"
      "    s = master + own\n"
      "    if s > 22.5: return 0.0\n"
      "    steps = int(np.floor((max(s, -36.0) + 36.0) / 1.5))\n"
      "    return 10 ** ((-36.0 + 1.5 * steps) / 20)\n"
      "k = 0\n"
      "while ('row%d' % k) in data:\n"
      "    master, ml, mr, ll, lr, software = data['row%d' % k]\n"
      "    for ch, (mic, line) in enumerate(((ml, ll), (mr, lr))):\n"
      "        key = '%d_%d' % (k, ch)\n"
      "        want = path(master, mic) + path(master, line)\n"
      "        heard = level(data['dev' + key], 1000.0)\n"
      "        if software:\n"
      "            want = 10 ** (-12 / 20.0) * level(data['rec' + key], 1000.0) / 3000.0\n"
      "        put('want' + key, want)\n"
      "        put('gain' + key, heard / 3000.0)\n"
      "        put('render' + key, level(data['dev' + key], 300.0) / 6000.0 / 10 ** (master / 20))\n"
      "    k += 1\n",
      arrays);
  std::printf("variant            settings                                         side  model dB  device dB\n");
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string sets;
    for (const std::string& s : cases[i].sets) sets += (sets.empty() ? "" : "; ") + s;
    for (int ch = 0; ch < 2; ++ch) {
      const std::string key = std::to_string(i) + "_" + std::to_string(ch);
      ASSERT_TRUE(a.count("want" + key) && a.count("gain" + key)) << key;
      const double want = a.at("want" + key), gain = a.at("gain" + key);
      auto db = [](double g) { return g > 0 ? 20 * std::log10(g) : -INFINITY; };
      std::printf("%-18s %-48.48s %-5s %8.2f  %9.2f\n", cases[i].variant, sets.c_str(), ch ? "right" : "left", db(want),
                  db(gain));
      if (want == 0)
        EXPECT_LT(gain, 1e-3) << cases[i].variant << " " << sets << ": the input is not monitored";
      else
        EXPECT_NEAR(db(gain), db(want), 0.1) << cases[i].variant << " " << sets << " side " << ch;
      // The played tone beside it, at the software master's level (checked
      // where that level is well above the tone's last bits).
      if (cases[i].master >= -10)
        EXPECT_NEAR(db(a.at("render" + key)), 0.0, 0.1) << cases[i].variant << " " << sets << ": the played tone";
    }
  }
}

}  // namespace

#endif  // KT540_HAVE_RAW_CHANNEL
