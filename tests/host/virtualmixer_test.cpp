// The driver's virtual mixer through kt540: the render output of a play and
// the capture of a record recorded into WAVE files on the machine's disk,
// and a WAVE file of that disk played into a record. The files are judged by
// libsndfile and by soxi, and against what the device played or recorded.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <string>

#include "host_rig.h"
#include "shell.h"

namespace {

using namespace hostrig;

bool HaveVmSoxi() { return std::system("command -v soxi >/dev/null 2>&1") == 0; }

// soxi's report of a file: "RATE CHANNELS SAMPLES".
std::string VmSoxi(const std::string& path) {
  int status = -1;
  std::string rate = testsupport::Shell("soxi -r '" + path + "' 2>&1", &status);
  std::string channels = testsupport::Shell("soxi -c '" + path + "' 2>&1", &status);
  std::string samples = testsupport::Shell("soxi -s '" + path + "' 2>&1", &status);
  auto trim = [](std::string s) { return s.substr(0, s.find('\n')); };
  return trim(rate) + " " + trim(channels) + " " + trim(samples);
}

// A stereo 16-bit file of two tones.
void WriteVmTones(const std::string& path, int rate, int channels, int frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> data(size_t(frames) * size_t(channels));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      data[size_t(i * channels + c)] = short(std::lround(8000 * std::sin(kTwoPi * (300 + 200 * c) * i / rate)));
  sf_writef_short(f, data.data(), frames);
  sf_close(f);
}

// Where `part`'s first sound sits in `whole`, or -1: both files' channels
// 0 and 1, compared from their first non-zero frames.
long VmFirstSound(const Wav& w) {
  for (size_t i = 0; i < w.Frames(); ++i)
    if (w.At(i, 0) != 0 || w.At(i, 1) != 0) return long(i);
  return -1;
}

TEST(HostVirtualMixer, ThePlayedOutputIsRecordedBitExactOnTheMachinesDisk) {
  Folder dir;
  const std::string in = dir / "tone.wav", state = dir / "state";
  WriteVmTones(in, 48000, 2, 72000);
  const RunResult r = Kt540("--state " + state + " play " + in + " --vm-record mix.wav");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("virtual mixer: recorded the render output into 'mix.wav'"), std::string::npos) << r.out;
  const std::string mix = state + "/root/mix.wav";
  const Wav rec = ReadWav(mix), dev = ReadWav(state + "/device-out.wav");
  ASSERT_EQ(rec.rate, 48000);
  ASSERT_EQ(rec.channels, 2);
  ASSERT_GE(dev.channels, 2);
  // The recording holds what was copied to the device, which plays it a
  // little later: from the first sound on, frame for frame the same.
  const long a = VmFirstSound(rec), b = VmFirstSound(dev);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const size_t n = std::min(rec.Frames() - size_t(a), dev.Frames() - size_t(b));
  EXPECT_GT(n, 70000u);
  size_t differ = 0;
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 2; ++c) differ += rec.At(size_t(a) + i, c) != dev.At(size_t(b) + i, c);
  EXPECT_EQ(differ, 0u) << "of " << n << " frames";
  if (!HaveVmSoxi()) GTEST_SKIP() << "soxi (Debian package sox) is not installed: the file is not checked by it";
  EXPECT_EQ(VmSoxi(mix), "48000 2 " + std::to_string(rec.Frames()));
}

TEST(HostVirtualMixer, AFileOfTheMachinesDiskPlaysBitExactIntoARecord) {
  Folder dir;
  const std::string state = dir / "state", out = dir / "rec.wav";
  ASSERT_EQ(Kt540("--state " + state + " info").code, 0);  // the machine's disk exists
  WriteVmTones(state + "/root/in.wav", 48000, 2, 96000);
  const RunResult r = Kt540("--state " + state + " record " + out + " --seconds 1 --vm-play in.wav");
  ASSERT_EQ(r.code, 0) << r.out;
  const Wav rec = ReadWav(out), file = ReadWav(state + "/root/in.wav");
  ASSERT_EQ(rec.Frames(), 48000u);
  size_t differ = 0;
  for (size_t i = 0; i < rec.Frames(); ++i)
    for (int c = 0; c < 2; ++c) differ += rec.At(i, c) != file.At(i, c);
  EXPECT_EQ(differ, 0u);
}

TEST(HostVirtualMixer, TheCaptureIsRecordedInEveryFormatOfTheTable) {
  Folder dir;
  const std::string state = dir / "state";
  struct Case {
    const char* format;
    int rate, channels;
  };
  for (const Case c : {Case{"48000:2", 48000, 2}, Case{"48000:1", 48000, 1}, Case{"8000:2", 8000, 2},
                       Case{"8000:1", 8000, 1}}) {
    SCOPED_TRACE(c.format);
    const RunResult r = Kt540("--state " + state + " record " + dir / "rec.wav" +
                              " --seconds 1 --vm-record cap.wav --vm-format " + c.format);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav w = ReadWav(state + "/root/cap.wav");
    EXPECT_EQ(w.rate, c.rate);
    EXPECT_EQ(w.channels, c.channels);
    // One second of capture, less what the capture's start holds back.
    EXPECT_NEAR(double(w.Frames()), c.rate, c.rate * 0.02);
    if (HaveVmSoxi()) EXPECT_EQ(VmSoxi(state + "/root/cap.wav"), std::to_string(c.rate) + " " + std::to_string(c.channels) + " " + std::to_string(w.Frames()));
  }
}

TEST(HostVirtualMixer, BadRequestsAreOneLineAndLeaveNothing) {
  Folder dir;
  const std::string state = " --state " + dir / "state", in = dir / "tone.wav";
  WriteVmTones(in, 48000, 2, 4800);
  ASSERT_EQ(Kt540(state + " info").code, 0);
  WriteVmTones(dir / "state/root/short.wav", 48000, 2, 4800);  // 0.1 s: shorter than the two buffers read ahead
  WriteVmTones(dir / "state/root/odd.wav", 44100, 2, 48000);
  ExpectEachRefused({
      {"play " + in + " --vm-record mix.wav", 2, "--vm-record needs --state DIR"},
      {state + " play " + in + " --vm-play x.wav", 2, "--vm-play"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play in.wav --vm-record a.wav", 2, "give one"},
      {state + " play " + in + " --vm-record a.wav --vm-format 44100:2", 2, "--vm-format needs RATE:CHANNELS"},
      {state + " play " + in + " --vm-record a.wav --vm-format 48000", 2, "--vm-format needs RATE:CHANNELS"},
      {state + " play " + in + " --vm-format 8000:1", 2, "--vm-format is the format of a --vm-record file"},
      {state + " play " + in + " --raw-channel 0 --vm-record a.wav", 2, "--raw-channel goes past"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play missing.wav", 1, "would not open 'missing.wav' (STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034: no such file or object)): there is no such file on the machine's disk"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play short.wav", 1, "at least half a second"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play odd.wav", 1, "48000 or 8000 Hz"},
      {state + " play " + in + " --vm-record ../out.wav", 1, "would not open '../out.wav'"},
  });
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
  EXPECT_FALSE(fs::exists(dir / "r.wav"));
}

}  // namespace

#endif
