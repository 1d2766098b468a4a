// The driver's virtual mixer through kt540: the render output of a play and
// the capture of a record recorded into WAVE files on the machine's disk,
// and a WAVE file of that disk played into a record. The files are judged by
// libsndfile and by soxi, and against what the device played or recorded.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <cstring>
#include <fstream>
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
  // Headers whose numbers cannot be believed: the file is refused at once,
  // whatever it would have asked the driver to take.
  auto hostile = [&](const char* name, uint32_t rate, uint32_t byteRate, uint16_t block) {
    std::string file = Slurp(dir / "state/root/odd.wav");
    std::memcpy(&file[24], &rate, 4);
    std::memcpy(&file[28], &byteRate, 4);
    std::memcpy(&file[32], &block, 2);
    std::ofstream(dir / ("state/root/" + std::string(name)), std::ios::binary) << file;
  };
  hostile("huge.wav", 48000, 200000000, 4);
  hostile("wide.wav", 0xFFFFFFFF, 0xFFFFFFFC, 4);
  hostile("zero.wav", 48000, 0, 4);
  hostile("block.wav", 48000, 48000u * 65535u, 65535);
  const std::string ini = Slurp(dir / "state/root/WINDOWS/KT540.ini");
  ASSERT_FALSE(ini.empty());
  // Past the name rules, the driver's open is checked against the user who
  // asked for it: a link inside the disk to the system folder leads nowhere
  // writable, and neither does a hard link to a file outside the disk.
  fs::create_directory_symlink("WINDOWS", dir / "state/root/sys");
  { std::ofstream(dir / "outside.txt") << "outside"; }
  fs::create_hard_link(dir / "outside.txt", dir / "state/root/linked.wav");
  // A second name on the disk of the system's own file is that file.
  fs::create_hard_link(dir / "state/root/WINDOWS/KT540.ini", dir / "state/root/ini.wav");
  ExpectEachRefused({
      {"play " + in + " --vm-record mix.wav", 2, "--vm-record needs --state DIR"},
      {state + " play " + in + " --vm-play x.wav", 2, "--vm-play"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play in.wav --vm-record a.wav", 2, "give one"},
      {state + " play " + in + " --vm-record a.wav --vm-format 44100:2", 2, "--vm-format needs RATE:CHANNELS"},
      {state + " play " + in + " --vm-record a.wav --vm-format 48000", 2, "--vm-format needs RATE:CHANNELS"},
      {state + " play " + in + " --vm-format 8000:1", 2, "--vm-format is the format of a --vm-record file"},
      {state + " play " + in + " --raw-channel 0 --vm-record a.wav", 2, "--raw-channel goes past"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play missing.wav", 1, "would not open 'missing.wav' (STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034: no such file or object)): there is no such file on the machine's disk"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play short.wav", 1, "more than 0.25 s at 48000 Hz"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play huge.wav", 1, "its format contradicts itself"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play wide.wav", 1, "its format contradicts itself"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play zero.wav", 1, "its format contradicts itself"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play block.wav", 1, "its format contradicts itself"},
      {state + " play " + in + " --vm-record WINDOWS/kt540.INI", 2, "system folder WINDOWS holds its own files"},
      {state + " play " + in + " --vm-record windows\\\\System32\\\\ZynFltr.dll", 2, "system folder WINDOWS"},
      {state + " play " + in + " --vm-record sys/KT540.ini", 1, "would not open 'sys/KT540.ini' (STATUS_ACCESS_DENIED (0xC0000022: access denied))"},
      {state + " play " + in + " --vm-record linked.wav", 1, "would not open 'linked.wav' (STATUS_ACCESS_DENIED (0xC0000022: access denied))"},
      {state + " play " + in + " --vm-record ini.wav", 1, "would not open 'ini.wav' (STATUS_ACCESS_DENIED (0xC0000022: access denied))"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play linked.wav", 1, "(STATUS_ACCESS_DENIED (0xC0000022: access denied))"},
      {state + " play " + in + " --vm-record 'mix.wav.'", 2, "cannot end in a dot or a blank"},
      {state + " play " + in + " --vm-record 'takes /mix.wav'", 2, "cannot end in a dot or a blank"},
      {state + " play " + in + " --vm-record \"$(printf '\\377').wav\"", 2, "takes a name in UTF-8"},
      {state + " record " + dir / "r.wav" + " --seconds 1 --vm-play odd.wav", 1, "48000 or 8000 Hz"},
      {state + " play " + in + " --vm-record ../out.wav", 1, "would not open '../out.wav'"},
  });
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
  EXPECT_FALSE(fs::exists(dir / "r.wav"));
  EXPECT_EQ(Slurp(dir / "state/root/WINDOWS/KT540.ini"), ini);
  EXPECT_EQ(Slurp(dir / "outside.txt"), "outside");
}

// The analog input reaches the capture and the mixture tap sample for
// sample: the input file, not a scaled copy of it (a 16-bit file's samples
// above half scale once lost a step). A device that played nothing leaves
// an empty WAVE file at --out, not an empty file.
TEST(HostVirtualMixer, TheInputReachesTheMixtureTapSampleForSample) {
  Folder dir;
  const std::string state = dir / "state", in = dir / "in.wav";
  WriteTonePair(in, 48000, 1.5, 30000);
  const RunResult r = Kt540("--state " + state + " record " + dir / "rec.wav" + " --seconds 1 --input " + in +
                            " --out " + dir / "monitor.wav" + " --vm-record cap.wav");
  ASSERT_EQ(r.code, 0) << r.out;
  const Wav input = ReadWav(in);
  for (const std::string& path : {state + "/root/cap.wav", dir / "rec.wav"}) {
    SCOPED_TRACE(path);
    const Wav w = ReadWav(path);
    const size_t start = FirstSound(w);
    ASSERT_LT(start + 20000, w.Frames());
    // Where the input's frames begin in the recording.
    size_t offset = input.Frames();
    for (size_t o = 0; o < 4800 && offset == input.Frames(); ++o) {
      bool same = true;
      for (size_t k = 0; k < 64 && same; ++k) same = w.At(start + k, 0) == input.At(o + k, 0);
      if (same) offset = o;
    }
    ASSERT_LT(offset, input.Frames()) << "the input is not found in the recording";
    size_t differ = 0;
    for (size_t k = 0; k < 20000; ++k)
      for (int c = 0; c < 2; ++c) differ += w.At(start + k, c) != input.At(offset + k, c);
    EXPECT_EQ(differ, 0u);
  }
  const Wav monitor = ReadWav(dir / "monitor.wav");
  EXPECT_EQ(monitor.rate, 48000);
  EXPECT_EQ(monitor.Frames(), 0u);
}

// A stream the mixer does not record (six channels; a capture at 8000 Hz,
// which the mixture tap leaves alone) leaves a file without samples: the
// run says so, and what the mixer records, instead of reporting a recording.
TEST(HostVirtualMixer, ARecordingWithoutSamplesIsNoSuccess) {
  Folder dir;
  const std::string state = " --state " + dir / "state" + " --family E --variant 7310", in = dir / "tone.wav";
  WriteVmTones(in, 48000, 2, 9600);
  ASSERT_EQ(Kt540(state + " control set speaker-config 5.1").code, 0);
  ExpectEachRefused({{state + " play " + in + " --vm-record mix.wav", 1,
                      "recorded nothing into 'mix.wav': it records only a render output of 16-bit stereo at the "
                      "device's mix rate"}});
  EXPECT_EQ(ReadWav(dir / "state/root/mix.wav").Frames(), 0u);
  const std::string g = " --state " + dir / "g" + " --family G --variant 7413";
  ASSERT_EQ(Kt540(g + " info").code, 0);
  ExpectEachRefused({{g + " record " + dir / "r.wav" + " --seconds 1 --vm-record cap.wav", 1,
                      "recorded nothing into 'cap.wav': it records only a capture of 16-bit stereo at 48000 Hz;"}});
}

// A name goes to the machine's disk as its characters, not as its bytes.
TEST(HostVirtualMixer, ANameKeepsItsCharacters) {
  Folder dir;
  const std::string state = dir / "state", in = dir / "tone.wav";
  WriteVmTones(in, 48000, 2, 9600);
  const RunResult r = Kt540("--state " + state + " play " + in + " --vm-record 'été.wav'");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("into 'été.wav'"), std::string::npos) << r.out;
  EXPECT_EQ(ReadWav(state + "/root/été.wav").rate, 48000);
}

}  // namespace

#endif
