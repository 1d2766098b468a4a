// `kt540 play|record --asio`: the host as an ASIO application, through the
// driver's I/O control 0x222084 and the rings it maps. The render buffer is a
// PCM stream of the engine, so the device plays the file unchanged; the
// capture buffer takes the capture engine's slot 0, where the microphone's
// playback level applies ("MicVol" less "InputMicVol", or silence while
// "MicMute" is on, as it is by default).
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <map>
#include <string>

#include "host_rig.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

TEST(HostAsioCommand, PlayAndRecordThroughTheAsioBuffers) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string tones = dir / "tones.wav", dev = dir / "dev.wav";
  WriteTonePair(tones, 48000, 1.0, 20000);
  const RunResult p = Kt540("play " + tones + " --asio --out " + dev);
  ASSERT_EQ(p.code, 0) << p.out;
  EXPECT_NE(p.out.find("ASIO render buffer: 48000 Hz, 2 ch, 16 bit"), std::string::npos) << p.out;
  const struct {
    const char* name;
    const char* settings;
    bool silent;
  } records[] = {
      {"microphone playback mute on (the default)", "", true},
      {"microphone playback mute off", " --setting MicMute=0", false},
  };
  std::map<std::string, std::string> recs;
  for (const auto& c : records) {
    const std::string rec = dir / (std::string(c.silent ? "muted" : "open") + ".wav");
    const RunResult r = Kt540(std::string(c.settings) + " record " + rec + " --seconds 0.5 --asio --input " + tones);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("ASIO capture buffer"), std::string::npos) << r.out;
    recs[c.silent ? "muted" : "open"] = rec;
  }
  const auto a = scipy_oracle::Run(
      "from scipy.io import wavfile\n"
      "x = wavfile.read(" + PyPath(tones) + ")[1].astype(np.float64)\n"
      "def against(y, model):\n"
      "    start = int(np.nonzero(y[:, 0])[0][0]) - int(np.nonzero(model[:, 0])[0][0])\n"
      "    n = min(len(model), len(y) - start)\n"
      "    return n, np.max(np.abs(y[start:start + n, :2] - model[:n]))\n"
      "n, err = against(wavfile.read(" + PyPath(dev) + ")[1].astype(np.float64), x)\n"
      "put('play.frames', n)\n"
      "put('play.err', err)\n"
      "put('muted.peak', np.max(np.abs(wavfile.read(" + PyPath(recs["muted"]) + ")[1])))\n"
      // The analog input hears the file sample for sample; 0 dB less 0 dB
      // leaves it unchanged.
      "heard = x\n"
      "n, err = against(wavfile.read(" + PyPath(recs["open"]) + ")[1].astype(np.float64), heard)\n"
      "put('open.frames', n)\n"
      "put('open.err', err)\n",
      {});
  std::printf("ASIO play: %.0f frames, %.0f LSB from the file; ASIO record: muted peak %.0f, open %.0f LSB from the "
              "input\n",
              a.at("play.frames"), a.at("play.err"), a.at("muted.peak"), a.at("open.err"));
  EXPECT_EQ(a.at("play.frames"), 48000);
  EXPECT_EQ(a.at("play.err"), 0);
  EXPECT_EQ(a.at("muted.peak"), 0);
  EXPECT_GT(a.at("open.frames"), 20000);
  EXPECT_EQ(a.at("open.err"), 0);
}

// The ASIO path chooses the recording's source as the pin path does: silence
// at the analog input without --input, the device model's own pattern with
// "--input counter". (The microphone's playback mute is off on the ASIO rows,
// so that what they hear is the source's.)
TEST(HostAsioCommand, RecordChoosesItsSourceAsThePinPathDoes) {
  Folder dir;
  const std::string rec = dir / "rec.wav";
  const struct {
    const char* args;
    const char* from;
    bool silent;
  } cases[] = {
      {"", "from silence at the analog input", true},
      {" --asio --setting MicMute=0", "from silence at the analog input", true},
      {" --input counter", "from the device's own pattern", false},
      {" --asio --setting MicMute=0 --input counter", "from the device's own pattern", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove(rec);
    const RunResult r = Kt540("record " + rec + " --seconds 0.2" + c.args);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(c.from), std::string::npos) << r.out;
    const Wav w = ReadWav(rec);
    EXPECT_EQ(w.Frames(), 9600u);
    const bool silent = std::all_of(w.samples.begin(), w.samples.end(), [](short v) { return v == 0; });
    EXPECT_EQ(silent, c.silent);
  }
}

TEST(HostAsioCommand, WaveStreamOptionsAreRefused) {
  Folder dir;
  const std::string tones = dir / "tones.wav";
  WriteTonePair(tones, 48000, 0.1);
  ExpectEachRefused({
      {"play " + tones + " --asio --filter AB_Wave", 2, "--filter is the wave streams'; --asio has none"},
      {"play " + tones + " --asio --volume -6", 2, "--volume is the wave streams'; --asio has none"},
      {"record " + dir / "r.wav" + " --seconds 0.1 --asio --out " + dir / "o.wav", 2, "--out is the wave streams'"},
      {"--device generic-uac1 record " + dir / "r.wav" + " --seconds 0.1 --asio --input " + tones, 2,
       "needs a chip model"},
  });
}

}  // namespace

#endif
