// Streams through the second filter pair: `kt540 play|record --filter
// AB_Wave` plays and records through "AB_Wave"'s gain streams, which copy
// between the application's buffer and the device and scale each sample by
// the pair's per-channel float gain, truncated toward zero: at the saved
// defaults the render gain is that of 0 dB (65535 · 65536 / 4294967040) and
// the capture gain 1.0. numpy applies the same rule to the file (and, for the
// recording, the device's analog input to it).
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <string>

#include "host_rig.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

const std::string kSecondPair = " --setting MaximumDevice=2 --setting MultiStreaming=1";

TEST(HostSecondPairStream, PlayAndRecordThroughTheSecondPairAtItsGains) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string tones = dir / "tones.wav", play = dir / "dev.wav", rec = dir / "rec.wav";
  WriteTonePair(tones, 48000, 1.0, 30000);
  for (const char* family : {"A", "E"}) {
    SCOPED_TRACE(family);
    const std::string machine = std::string("--family ") + family + kSecondPair;
    const RunResult p = Kt540(machine + " play " + tones + " --filter AB_Wave --out " + play);
    ASSERT_EQ(p.code, 0) << p.out;
    EXPECT_NE(p.out.find("\"AB_Wave\" PCM render pin"), std::string::npos) << p.out;
    const RunResult r = Kt540(machine + " record " + rec + " --seconds 0.5 --filter AB_Wave --input " + tones);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("\"AB_Wave\" capture pin"), std::string::npos) << r.out;
    const auto a = scipy_oracle::Run(
        "from scipy.io import wavfile\n"
        "x = wavfile.read(" + PyPath(tones) + ")[1].astype(np.float64)\n"
        "def best(y, model):\n"
        "    start = int(np.nonzero(y[:, 0])[0][0]) - int(np.nonzero(model[:, 0])[0][0])\n"
        "    n = min(len(model), len(y) - start)\n"
        "    put('frames', n)\n"
        "    return np.max(np.abs(y[start:start + n, :2] - model[:n]))\n"
        "gain = np.float32(65535 * 65536 / 4294967040)\n"
        "render = np.trunc(x.astype(np.float32) * gain)\n"
        "put('play', best(wavfile.read(" + PyPath(play) + ")[1].astype(np.float64), render))\n"
        "y = wavfile.read(" + PyPath(rec) + ")[1].astype(np.float64)\n"
        // The device's analog input hears the file sample for sample.
        "put('record', best(y, x))\n",
        {});
    std::printf("family %s: AB_Wave play against the model %.0f LSB at most, record %.0f LSB\n", family, a.at("play"),
                a.at("record"));
    EXPECT_EQ(a.at("play"), 0);
    EXPECT_EQ(a.at("record"), 0);
  }
}

TEST(HostSecondPairStream, ANameOtherThanThePairsWaveFiltersIsRefused) {
  Folder dir;
  const std::string tones = dir / "tones.wav";
  WriteTonePair(tones, 48000, 0.1);
  ExpectEachRefused({
      {"play " + tones + " --filter AB_Wave", 1, "offers a second filter pair only with --setting MaximumDevice=2"},
      {"play " + tones + " --filter AB_Topology", 2, "--filter needs AA_Wave or AB_Wave, not 'AB_Topology'"},
      {"play " + tones + " --raw-channel 0 --filter AB_Wave", 2, "--raw-channel has none"},
  });
}

}  // namespace

#endif
