// kt540 play of a 5.1 file while the saved S/PDIF output mode is AC-3 or DTS,
// on the chip that has both encoders: the S/PDIF line carries the driver's
// IEC 61937 bursts, which ffmpeg's demuxer and decoders take without an
// error, each tone in its own channel at its level.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host_rig.h"
#include "shell.h"
#include "tonefit.h"

namespace {

using namespace hostrig;

constexpr int kRate = 48000, kChannels = 6;
constexpr double kAmplitude = 0.25;  // -12 dBFS
// One tone per channel, in the file's order FL FR FC LFE BL BR.
constexpr double kTones[kChannels] = {500, 700, 1100, 50, 1700, 2300};

void WriteSurround(const std::string& path, double seconds) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = kChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const size_t frames = size_t(seconds * kRate);
  std::vector<double> data(frames * kChannels);
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < kChannels; ++c) data[i * kChannels + c] = kAmplitude * std::sin(2 * M_PI * kTones[c] * double(i) / kRate);
  sf_writef_double(f, data.data(), sf_count_t(frames));
  sf_close(f);
}

TEST(SpdifEncodePlay, SurroundLeavesTheLineAsBurstsOfItsModesCodec) {
  const std::string ffmpeg = KT_FFMPEG;
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed: the encoded S/PDIF line is not checked by a decoder";
  struct Case {
    const char* mode;
    unsigned dataType;  // Pc of the bursts
    double lfeTolerance;  // dB: the encoders' LFE low-passes already fall at 50 Hz
    const char* codec;
  };
  const Case cases[] = {{"ac3", 1, 0.5, "AC-3"}, {"dts", 11, 2.0, "DTS"}};
  Folder dir;
  const std::string in = dir / "in.wav", line = dir / "line.spdif", decoded = dir / "decoded.f32";
  WriteSurround(in, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string state = dir / c.mode, chip = "--state " + state + " --family E --variant 7312 ";
    RunResult r = Kt540(chip + "control set spdif-output " + c.mode);
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_EQ(Kt540(chip + "control set speaker-config 5.1").code, 0);
    r = Kt540(chip + "play " + in + " --spdif-out " + line);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("PCM render pin: 48000 Hz, 6 ch, 16 bit"), std::string::npos) << r.out;
    // The summary says what the line carries: 5.1 through the encoder, not
    // a fold onto the device's two channels.
    EXPECT_NE(r.out.find(std::string("; the engine mixes 5.1 (6 channels) for the ") + c.mode + " encoder (spdif-output " +
                         c.mode + "), whose IEC 61937 bursts the device's 2 channels carry;"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("folding"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("S/PDIF output (spdif-output ") + c.mode + ": IEC 61937 " + c.codec +
                         " bursts at 48000 Hz): "),
              std::string::npos)
        << r.out;
    const std::string raw = Slurp(line);
    const size_t first = raw.find(std::string("\x72\xF8\x1F\x4E", 4));
    ASSERT_NE(first, std::string::npos) << "no burst on the line";
    EXPECT_EQ(static_cast<unsigned char>(raw[first + 4]), c.dataType);

    int status = 0;
    const std::string errors =
        testsupport::Shell(ffmpeg + " -nostdin -hide_banner -v error -y -err_detect crccheck+bitstream+buffer+explode "
                                    "-xerror -f spdif -i " + line + " -f f32le -c:a pcm_f32le " + decoded + " 2>&1",
                           &status);
    ASSERT_EQ(status, 0) << errors;
    EXPECT_EQ(errors, "");
    const std::string bytes = Slurp(decoded);
    std::vector<float> y(bytes.size() / sizeof(float));
    std::memcpy(y.data(), bytes.data(), y.size() * sizeof(float));
    const size_t frames = y.size() / kChannels;
    ASSERT_GT(frames, size_t(0.9 * kRate)) << "the whole file decoded";
    // The middle half second: past the line's start and the coder's delay.
    const size_t start = frames / 2 - kRate / 4, count = kRate / 2;
    for (int ch = 0; ch < kChannels; ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      const double own = testsupport::ToneFit(y.data(), kChannels, ch, start, count, kTones[ch] / kRate);
      EXPECT_NEAR(20 * std::log10(own / kAmplitude), 0.0, ch == 3 ? c.lfeTolerance : 0.5);
      double leak = 1e-9;
      for (int other = 0; other < kChannels; ++other)
        if (other != ch) leak = std::max(leak, testsupport::ToneFit(y.data(), kChannels, ch, start, count, kTones[other] / kRate));
      EXPECT_LT(20 * std::log10(leak / own), -60.0) << "the other channels' tones";
    }
  }
}

}  // namespace

#endif  // KT540_HAVE_RAW_CHANNEL
