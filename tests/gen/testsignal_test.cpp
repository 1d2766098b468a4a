// The test signal: every channel distinct, the counter pattern readable back
// sample for sample, and a refused signal or path leaves no file behind.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <set>
#include <unistd.h>
#include <vector>

#include "gen/testsignal.h"

namespace kt540gen {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test processes that run at the same time out of each other's
// files. Tests within one process share the folder, and creating it again is harmless.
fs::path TempDir() {
  fs::path dir = fs::temp_directory_path() / ("kt540-testsignal-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// The info starts zeroed because libsndfile wants the format field to be 0 when it opens a WAV for
// reading.
struct Read {
  SF_INFO info{};
  std::vector<short> samples;
};
Read ReadBack(const fs::path& path) {
  Read r;
  SNDFILE* f = sf_open(path.string().c_str(), SFM_READ, &r.info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  // A file that won't open returns zero frames and no samples, so the caller's frame count check
  // stops the test before it indexes them.
  if (!f) return r;
  // Samples are interleaved, one per channel in each frame, so channel c of frame f sits at f *
  // channels + c.
  r.samples.resize(size_t(r.info.frames) * size_t(r.info.channels));
  EXPECT_EQ(sf_readf_short(f, r.samples.data(), r.info.frames), r.info.frames);
  sf_close(f);
  return r;
}

TEST(TestSignal, FilesHoldThePatternInEveryLayout) {
  const fs::path dir = TempDir();
  for (uint16_t channels : {2, 6, 8})
    for (uint32_t rate : {44100u, 48000u})
      for (SignalPattern pattern : {SignalPattern::Tones, SignalPattern::Counter}) {
        SCOPED_TRACE(std::to_string(channels) + " ch, " + std::to_string(rate) + " Hz, pattern " +
                     std::to_string(int(pattern)));
        // A quarter second is 11025 frames at 44100 Hz, enough for the counter to pass its wrap at
        // 8192.
        const TestSignal s{rate, channels, 0.25, pattern};
        const fs::path path = dir / "signal.wav";
        ASSERT_EQ(WriteTestSignal(path, s), "");
        EXPECT_FALSE(fs::exists(dir / "signal.wav.part"));
        const Read r = ReadBack(path);
        EXPECT_EQ(r.info.samplerate, int(rate));
        EXPECT_EQ(r.info.channels, channels);
        EXPECT_EQ(r.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        ASSERT_EQ(uint64_t(r.info.frames), s.Frames());
        for (uint64_t f = 0; f < s.Frames(); ++f)
          for (unsigned c = 0; c < channels; ++c)
            ASSERT_EQ(r.samples[f * channels + c], TestSignalSample(s, c, f)) << "frame " << f << " channel " << c;
        // No two channels carry the same samples.
        std::set<std::vector<short>> distinct;
        for (unsigned c = 0; c < channels; ++c) {
          std::vector<short> channel;
          for (uint64_t f = 0; f < s.Frames(); ++f) channel.push_back(r.samples[f * channels + c]);
          distinct.insert(channel);
        }
        EXPECT_EQ(distinct.size(), channels);
      }
  fs::remove_all(dir);
}

TEST(TestSignal, CounterNamesChannelAndFrame) {
  const TestSignal s{48000, 8, 1.0, SignalPattern::Counter};
  struct Case {
    unsigned channel;
    uint64_t frame;
    uint16_t word;
  };
  // The channel fills the top three bits and the frame, modulo 8192, the low thirteen. Channel 3
  // starts at 0x6000, reaches 0x7FFF at frame 8191 and is back at 0x6000 at 8192; frame 47999
  // leaves 7039, so channel 5 gives 0xBB7F.
  const Case cases[] = {{0, 0, 0x0000}, {1, 0, 0x2000}, {7, 0, 0xE000}, {3, 8191, 0x7FFF}, {3, 8192, 0x6000},
                        {5, 47999, 0xA000 | (47999 & 0x1FFF)}};
  // From channel 4 up the top bit is set and the sample is negative as a signed short, hence the
  // cast before comparing.
  for (const Case& c : cases) EXPECT_EQ(uint16_t(TestSignalSample(s, c.channel, c.frame)), c.word);
}

TEST(TestSignal, TonesStayBelowAQuarterOfFullScale) {
  const TestSignal s{44100, 8, 1.0, SignalPattern::Tones};
  int peak = 0;
  for (uint64_t f = 0; f < s.Frames(); ++f) peak = std::max(peak, std::abs(int(TestSignalSample(s, 7, f))));
  // The lower bound rules out a silent or much quieter tone; the upper one is 32768 / 4.
  EXPECT_GE(peak, 8180);
  EXPECT_LE(peak, 8192);
}

TEST(TestSignal, RefusalsWriteNothing) {
  const fs::path dir = TempDir();
  struct Case {
    const char* name;
    TestSignal signal;
    fs::path path;
  };
  // Each row spoils one thing in an otherwise acceptable request. NaN has its own row because
  // every ordered comparison with it is false, so a plain range test can miss it.
  const Case cases[] = {
      {"4 channels", {48000, 4, 1.0}, dir / "a.wav"},
      {"1 channel", {48000, 1, 1.0}, dir / "a.wav"},
      {"32 kHz", {32000, 2, 1.0}, dir / "a.wav"},
      {"zero seconds", {48000, 2, 0.0}, dir / "a.wav"},
      {"negative seconds", {48000, 2, -1.0}, dir / "a.wav"},
      {"not a number", {48000, 2, std::nan("")}, dir / "a.wav"},
      {"too long", {48000, 2, 601.0}, dir / "a.wav"},
      {"no such folder", {48000, 2, 0.1}, dir / "missing" / "a.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(WriteTestSignal(c.path, c.signal), "");
    EXPECT_FALSE(fs::exists(c.path));
    // Appending with += extends the file name to "a.wav.part", where / would add a path component.
    EXPECT_FALSE(fs::exists(fs::path(c.path) += ".part"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kt540gen
