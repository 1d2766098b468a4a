// kt540 --cpu x87|mmx|sse2 play: the device output of every processor kind
// against the x87 (float) path for each width and channel count a user's
// file can have, within what the integer classes' gain scales allow.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_rig.h"

namespace {

using namespace hostrig;

constexpr double kPi = 3.14159265358979323846;

// Tones at -20 dB, one frequency per channel, at 48000 Hz (the voice rate,
// so the fetch takes its unity path). The fold-down of eight channels to the
// device's stereo stays below full scale, clear of the output's limiter.
void WriteTones(const std::string& path, int channels, int subtype) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const int frames = 4800;
  std::vector<double> data(size_t(frames) * channels);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      data[size_t(i) * channels + c] = 0.1 * std::sin(2 * kPi * (440 + 110 * c) * i / 48000.0);
  sf_writef_double(f, data.data(), frames);
  sf_close(f);
}

TEST(ProcessorKinds, EachKindsDeviceOutputMatchesTheFloatPathWithinItsGainScale) {
  Folder dir;
  // The voice option is set by the miniport, so a 2D unity gain is Q14 16384
  // (exactly 1.0) on the integer classes against 0xFFFF / 0x10000 on the
  // float class: a difference of at most half a step per sample of the
  // 16-bit device output, plus the one step either rounding may take. Wider
  // input goes through the integer classes' float mix at 0xFFFF x 65537 /
  // 2^32 (1.0): the same bound. 8-bit and 16-bit samples are exact int16.
  struct Row {
    int channels;
    int subtype;
    const char* what;
    int maxDifference;  // 16-bit steps, either kind against x87
  } rows[] = {
      // One row per width, each on another layout: every run is a whole
      // machine, so the table keeps to what tells the paths apart.
      {1, SF_FORMAT_PCM_U8, "mono 8-bit, Q14 1.0 vs 0.99998", 1},
      {2, SF_FORMAT_PCM_16, "stereo 16-bit, Q14 1.0 vs 0.99998", 1},
      {6, SF_FORMAT_PCM_24, "5.1 24-bit, float mix 1.0 vs 0.99998", 1},
      {8, SF_FORMAT_PCM_32, "7.1 32-bit, float mix 1.0 vs 0.99998", 1},
  };
  for (const Row& row : rows) {
    const std::string in = dir / "in.wav";
    WriteTones(in, row.channels, row.subtype);
    Wav out[3];
    const char* kinds[] = {"x87", "mmx", "sse2"};
    for (int k = 0; k < 3; ++k) {
      const std::string path = dir / (std::string(kinds[k]) + ".wav");
      RunResult r = Kt540(std::string("--cpu ") + kinds[k] + " play " + in + " --out " + path);
      ASSERT_EQ(r.code, 0) << row.what << " " << kinds[k] << "\n" << r.out;
      out[k] = ReadWav(path);
    }
    ASSERT_GT(out[0].Frames(), 4800u) << row.what;
    long peak = 0;
    for (short s : out[0].samples) peak = std::max(peak, std::labs(s));
    EXPECT_GT(peak, 2000) << row.what << ": the tones reach the device";
    for (int k = 1; k < 3; ++k) {
      ASSERT_EQ(out[k].samples.size(), out[0].samples.size()) << row.what << " " << kinds[k];
      int worst = 0;
      for (size_t i = 0; i < out[0].samples.size(); ++i)
        worst = std::max(worst, std::abs(int(out[k].samples[i]) - int(out[0].samples[i])));
      EXPECT_LE(worst, row.maxDifference) << row.what << ", " << kinds[k] << " against x87";
    }
  }
}

}  // namespace

#endif
