// Every chip variant the device models have, through kt540 as a user runs
// it: the driver starts on it and `info` shows its capability word; every
// variant of the vendor-request families (B, C, D, G) that renders plays a
// PCM file bit-exact into the device, and every one that captures records
// the device's analog input (family C's mono microphone as two equal
// channels).
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "host_rig.h"
#include "sim/families/chip_device.h"

namespace {

using namespace hostrig;

// The capability word of every variant, as the family's own table gives it.
const std::map<std::string, unsigned long> kWords = {
    {"A/F", 0x46000216},          {"A/L", 0x4C000216},           {"A/F+", 0x462B0216},
    {"A/L+", 0x4C2B0216},         {"A/FD", 0x46440216},          {"A/LD", 0x4C440216},
    {"A/render-only", 0x4C000216}, {"B/0211", 0x53000211},       {"B/0212", 0x00000212},
    {"C/223", 0x223},             {"C/219", 0x219},              {"C/21C", 0x21C},
    {"C/218", 0x218},             {"C/223-string50", 0x223},     {"D/0x01", 0x44440213},
    {"D/0x00", 0x532B0211},       {"D/0x20", 0x532B0212},        {"D/0x21", 0x532B0213},
    {"D/0x40", 0x412B0212},       {"D/0x41", 0x412B0213},        {"D/0x61", 0x2B000213},
    {"D/0x60", 0x00000212},       {"D/nostring-0x00", 0x53000211}, {"D/nostring-0x01", 0x00000212},
    {"D/nostring-0x20", 0x00000212}, {"E/7310", 7310},           {"E/7311", 7311},
    {"E/7312", 7312},             {"E/7313", 7313},              {"E/7314", 7314},
    {"E/7315", 7315},             {"E/7315-other", 7315},        {"E/7305", 7305},
    {"E/render-only", 7310},      {"F/render-only", 7611},
    {"F/7611", 7611},             {"F/7607", 7607},              {"F/7609", 7609},
    {"F/7605", 7605},             {"F/7610", 7610},              {"F/7606", 7606},
    {"F/7612", 7612},             {"F/none", 0},                 {"F/7611-b", 7611},
    {"G/7404", 7404},             {"G/7405", 7405},              {"G/7416", 7416},
    {"G/7406", 7406},             {"G/7406-1", 7406},            {"G/7407", 7407},
    {"G/7407-8", 7407},           {"G/7427", 7427},              {"G/7412", 7412},
    {"G/7412-C", 7412},           {"G/7413", 7413},              {"G/7414", 7414},
    {"G/7409", 7409},             {"G/7410", 7410},              {"G/7411", 7411},
    {"G/7421", 7421},             {"G/capture-only", 7404},      {"G/7405-monitors", 7405},
    {"G/7405-line-monitor", 7405},
};

std::string Chip(const sim::families::ChipProfile& p) {
  return std::string("--family ") + p.family + " --variant " + p.variant + " ";
}

// One case per family, so that the runs spread over the test jobs.
class FamilyVariants : public ::testing::TestWithParam<char> {};

TEST(FamilyVariantTable, EveryModelVariantHasItsWord) {
  size_t variants = 0;
  for (char family = 'A'; family <= 'G'; ++family) variants += sim::families::FamilyProfiles(family).size();
  EXPECT_EQ(variants, kWords.size()) << "a variant without its word in the table";
}

TEST_P(FamilyVariants, EveryVariantStartsAndInfoShowsItsCapabilityWord) {
  for (const auto& p : sim::families::FamilyProfiles(GetParam())) {
    const std::string key = std::string(1, p.family) + "/" + p.variant;
    SCOPED_TRACE(key);
    auto word = kWords.find(key);
    ASSERT_NE(word, kWords.end());
    const RunResult r = Kt540(Chip(p) + "info");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("(started)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("chip family  ") + p.family), std::string::npos) << r.out;
    char line[64];
    std::snprintf(line, sizeof line, "capability   0x%08lX", word->second);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
}

// Families A, E and F play and record in their own tests.
class VendorFamilyVariants : public ::testing::TestWithParam<char> {};

TEST_P(VendorFamilyVariants, PlayAndRecord) {
  Folder dir;
  const std::string in = dir / "in.wav", input = dir / "input.wav", dev = dir / "dev.wav", rec = dir / "rec.wav";
  WriteTonePair(in, 48000, 0.15, 9000);
  WriteTonePair(input, 48000, 0.5, 9000);
  const Wav source = ReadWav(in);
  for (const auto& p : sim::families::FamilyProfiles(GetParam())) {
    SCOPED_TRACE(std::string(1, p.family) + "/" + p.variant);
    if (p.render) {
      const RunResult r = Kt540(Chip(p) + "play " + in + " --out " + dev);
      ASSERT_EQ(r.code, 0) << r.out;
      const Wav out = ReadWav(dev);
      // The 8 kHz chip renders through the decimator, checked on its own.
      const bool at8k = p.family == 'G' && p.variant == "7413";
      ASSERT_EQ(out.rate, at8k ? 8000 : 48000);
      const size_t a = FirstSound(source), b = FirstSound(out);
      ASSERT_LT(b, out.Frames()) << "nothing reached the device";
      int worst = 0;
      for (size_t i = a; !at8k && i < source.Frames() && i - a + b < out.Frames(); ++i)
        for (int c = 0; c < 2; ++c)
          worst = std::max(worst, std::abs(int(out.At(i - a + b, c)) - int(source.At(i, c))));
      EXPECT_LE(worst, 1) << "the stereo path at unity";
    } else {
      // A variant that only records says so, whatever the file holds.
      const RunResult r = Kt540(Chip(p) + "play " + in + " --out " + dev);
      EXPECT_EQ(r.code, 2) << r.out;
      EXPECT_NE(r.out.find("has no render pin on \"AA_Wave\": it only records (kt540 record)"), std::string::npos) << r.out;
      // So does a scene, and a take that would play a file beside it.
      const std::string scene = dir / "scene.json";
      std::ofstream(scene) << R"({"seconds": 0.1, "sources": [{"file": ")" << in << R"(", "position": [0, 0, 1]}]})";
      const RunResult s = Kt540(Chip(p) + "scene " + scene);
      EXPECT_EQ(s.code, 2) << s.out;
      EXPECT_NE(s.out.find("has no render pin on \"AA_Wave\": it only records"), std::string::npos) << s.out;
      const RunResult d = Kt540(Chip(p) + "record " + rec + " --seconds 0.1 --play " + in);
      EXPECT_EQ(d.code, 2) << d.out;
      EXPECT_NE(d.out.find("has no render pin to play it beside the recording"), std::string::npos) << d.out;
    }
    if (p.capture) {
      const RunResult r = Kt540(Chip(p) + "record " + rec + " --seconds 0.15 --input " + input);
      ASSERT_EQ(r.code, 0) << r.out;
      const Wav got = ReadWav(rec);
      ASSERT_EQ(got.channels, 2);
      const size_t from = FirstSound(got);
      ASSERT_LT(from, got.Frames()) << "nothing recorded";
      // The chip with the echo canceller carries the rendered signal as the
      // reference on its left channel; the capture's echo-cancel effect hands
      // the application the microphone on both channels in its place.
      const bool echoReference = p.family == 'G' && p.variant == "7407";
      EXPECT_GT(Rms(got, 0, from), 0.5 * 9000 / std::sqrt(2.0));
      if (p.captureChannels == 1 || echoReference) {
        size_t differ = 0;
        for (size_t i = 0; i < got.Frames(); ++i) differ += got.At(i, 0) != got.At(i, 1);
        EXPECT_EQ(differ, 0u) << "the mono microphone on both channels";
      } else {
        EXPECT_GT(Rms(got, 1, from), 0.5 * 9000 / std::sqrt(2.0));
      }
    }
  }
}

// The master volume as each chip plays it on its analog output. Where the
// driver applies the master in software (A, B, E, G) the chip's own unit
// stays at 0 dB and the step is what is heard. Family C's driver sends the
// master through its table instead: the attenuation in hundredths of a dB
// picks the first row whose threshold is at least it, row 0 sends 0xFFF0 and
// row n the chip's n-th step of 0.75 dB (-1 dB: 100, row 4, -3 dB; -6 dB:
// 600, row 19, -14.25 dB; -20 dB: row 33, -24.75 dB; -40 dB: row 36,
// -27 dB; -46.5 dB: row 37, -27.75 dB). The 21C's speaker mask also holds
// the front pair, so the software master applies too and the two add up.
struct MasterStep {
  const char* set;  // the master-volume value, or "mute"
  double db;        // heard on both channels; NAN: silence
};
struct MasterChip {
  char family;
  const char* variant;
  std::vector<MasterStep> steps;
};

void PrintTo(const MasterChip& chip, std::ostream* os) { *os << chip.family << "/" << chip.variant; }

class ChipMasterVolume : public ::testing::TestWithParam<MasterChip> {};

TEST_P(ChipMasterVolume, EachStepIsHeardAtTheChipsOwnLevel) {
  const MasterChip& param = GetParam();
  const std::string chip = std::string("--family ") + param.family + " --variant " + param.variant;
  Folder dir;
  const std::string in = dir / "in.wav", dev = dir / "dev.wav", state = "--state " + dir / "state ";
  constexpr double kAmplitude = 16000;
  WriteTonePair(in, 48000, 0.4, kAmplitude);
  ASSERT_EQ(Kt540(state + chip + " info").code, 0);
  for (const MasterStep& step : param.steps) {
    SCOPED_TRACE(chip + " master " + step.set);
    const bool mute = std::string(step.set) == "mute";
    RunResult r = Kt540(state + "control set " + (mute ? std::string("master-mute on on")
                                                       : std::string("master-volume ") + step.set + " " + step.set));
    ASSERT_EQ(r.code, 0) << r.out;
    r = Kt540(state + "play " + in + " --out " + dev);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav out = ReadWav(dev);
    if (std::isnan(step.db)) {
      EXPECT_EQ(Rms(out, 0), 0) << "silent";
      EXPECT_EQ(Rms(out, 1), 0) << "silent";
    } else {
      // ToneLevel is against 0.1 of full scale; the file's tones are at kAmplitude.
      const double scale = 0.1 * 32767 / kAmplitude;
      const double left = 20 * std::log10(ToneLevel(out, 0, 997) * scale);
      const double right = 20 * std::log10(ToneLevel(out, 1, 1499) * scale);
      std::printf("%c %-5s master %-7s heard %8.3f %8.3f dB (%.2f)\n", param.family, param.variant, step.set, left,
                  right, step.db);
      // The engine's own gain steps lie within 0.25 dB of the asked level.
      EXPECT_NEAR(left, step.db, 0.25);
      EXPECT_NEAR(right, step.db, 0.25);
    }
    ASSERT_EQ(Kt540(state + "control set master-mute off off").code, 0);
  }
}

const std::vector<MasterStep> kSoftwareMaster = {
    {"0dB", 0}, {"-6dB", -6}, {"-20dB", -20}, {"-40dB", -40}, {"mute", NAN}};

INSTANTIATE_TEST_SUITE_P(
    Chips, ChipMasterVolume,
    ::testing::Values(
        MasterChip{'A', "F", kSoftwareMaster}, MasterChip{'B', "0211", kSoftwareMaster},
        MasterChip{'C', "223",
                   {{"0dB", 0}, {"-1dB", -3}, {"-6dB", -14.25}, {"-20dB", -24.75}, {"-40dB", -27},
                    {"-46.5dB", -27.75}, {"mute", NAN}}},
        MasterChip{'C', "21C",
                   {{"0dB", 0}, {"-6dB", -6 - 14.25}, {"-20dB", -20 - 24.75}, {"-40dB", -40 - 27}, {"mute", NAN}}},
        MasterChip{'E', "7310", kSoftwareMaster}, MasterChip{'G', "7404", kSoftwareMaster}),
    [](const ::testing::TestParamInfo<MasterChip>& info) {
      return std::string(1, info.param.family) + info.param.variant;
    });

INSTANTIATE_TEST_SUITE_P(Families, FamilyVariants, ::testing::Values('A', 'B', 'C', 'D', 'E', 'F', 'G'),
                         [](const ::testing::TestParamInfo<char>& info) { return std::string(1, info.param); });
INSTANTIATE_TEST_SUITE_P(Families, VendorFamilyVariants, ::testing::Values('B', 'C', 'D', 'G'),
                         [](const ::testing::TestParamInfo<char>& info) { return std::string(1, info.param); });

}  // namespace

#endif  // KT540_HAVE_RAW_CHANNEL
