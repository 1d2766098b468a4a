// 8-bit files go to the pin as they are: the wave filter's format check
// takes 8-bit stereo, so the engine's sound buffer fetches the bytes itself
// on each processor kind ((byte - 128) · 256 on the 16-bit scale), and only
// what a pin refuses (mono) is converted by the host, which says so.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <string>
#include <vector>

#include "host_rig.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

// Writes one second of sine, 440 Hz on the first channel and 660 Hz on a second one if asked for.
// It has to return void, because ASSERT_NE leaves the function with a bare return.
void WriteUnsigned8(const std::string& path, int channels) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> data;
  // The samples are interleaved, and clearing the low byte leaves multiples of 256, so narrowing
  // to 8 bits loses nothing: at i = 1 the 440 Hz sine gives 1497, stored as 1280, which is byte
  // 133.
  for (int i = 0; i < 48000; ++i)
    for (int c = 0; c < channels; ++c)
      data.push_back(short(std::lround(26000 * std::sin(kTwoPi * (c ? 660.0 : 440.0) * i / 48000)) & ~0xFF));
  // The count is in frames, not samples, so 48000 fits mono and stereo alike.
  sf_writef_short(f, data.data(), 48000);
  sf_close(f);
}

TEST(HostEightBitPlay, EightBitStereoReachesThePinAsItIsOnEveryProcessorKind) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string stereo = dir / "u8.wav", mono = dir / "u8m.wav";
  WriteUnsigned8(stereo, 2);
  WriteUnsigned8(mono, 1);
  const struct {
    const char* name;
    std::string args;
    std::string file;
    // For stereo the expected text ends in a semicolon right after the file name, so a conversion
    // note there would fail the match.
    std::string says;
  } cases[] = {
      {"sse2", "--family E", stereo, "PCM render pin: 48000 Hz, 2 ch, 8 bit from '" + stereo + "';"},
      {"mmx", "--family E --cpu mmx", stereo, "PCM render pin: 48000 Hz, 2 ch, 8 bit from '" + stereo + "';"},
      {"x87", "--family E --cpu x87", stereo, "PCM render pin: 48000 Hz, 2 ch, 8 bit from '" + stereo + "';"},
      {"family A", "--family A", stereo, "PCM render pin: 48000 Hz, 2 ch, 8 bit from '" + stereo + "';"},
      {"mono, which no pin takes", "--family E", mono,
       "PCM render pin: 48000 Hz, 2 ch, 16 bit from '" + mono + "' (mono, converted as the system's mixer does"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / "dev.wav";
    const RunResult r = Kt540(c.args + " play " + c.file + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // The model rebuilds the 16-bit values from the file's own bytes, doubles a mono column, and
    // lines both signals up on their first nonzero left sample, which removes the device's leading
    // silence.
    const auto a = scipy_oracle::Run(
        "from scipy.io import wavfile\n"
        "x = (wavfile.read(" + PyPath(c.file) + ")[1].astype(np.float64) - 128) * 256\n"
        "x = x.reshape(len(x), -1)\n"
        "x = np.repeat(x, 2, axis=1) if x.shape[1] == 1 else x\n"
        "y = wavfile.read(" + PyPath(out) + ")[1].astype(np.float64)\n"
        "start = int(np.nonzero(y[:, 0])[0][0]) - int(np.nonzero(x[:, 0])[0][0])\n"
        "n = min(len(x), len(y) - start)\n"
        "put('frames', n)\n"
        "put('err', np.max(np.abs(y[start:start + n, :2] - x[:n])))\n",
        {});
    // The error covers only the overlapping frames, so this check is what catches an output that
    // was cut short.
    EXPECT_EQ(a.at("frames"), 48000);
    EXPECT_EQ(a.at("err"), 0) << "the device output is the bytes at (b - 128) * 256";
  }
}

}  // namespace

#endif
