// --meters: the control panel's level meters read while the stream runs.
// The output meters are the engine's last-block peak per channel after its
// gain, the input meters the record level's peaks, so over a whole run they
// reach the file's own peak per channel; a file at full scale leaves
// readings at full scale, counted as clipped.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_rig.h"

namespace {

using namespace hostrig;

struct Peaks {
  int left = 0, right = 0;
};
Peaks FilePeaks(const std::string& path) {
  const Wav w = ReadWav(path);
  Peaks p;
  for (size_t i = 0; i < w.Frames(); ++i)
    p.left = std::max(p.left, std::abs(int(w.At(i, 0)))), p.right = std::max(p.right, std::abs(int(w.At(i, 1))));
  return p;
}

TEST(HostMeters, TheMetersReachTheStreamsPeaksWhileItRuns) {
  Folder dir;
  const std::string tones = dir / "tones.wav", loud = dir / "loud.wav", scene = dir / "scene.json";
  WriteTonePair(tones, 48000, 1.0, 20000);
  // The left channel at full scale for a tenth of a second.
  std::vector<short> data(48000 * 2, 0);
  for (size_t i = 0; i < 4800; ++i) data[2 * i] = short(i % 2 ? -32768 : 32767);
  WriteShorts(loud, 2, data);
  const Peaks p = FilePeaks(tones);
  const std::string played = "output peak per channel " + std::to_string(p.left) + " " + std::to_string(p.right) +
                             ", input peak 0 0; 0 readings at full scale (clipped).";
  const struct {
    const char* name;
    std::string args;
    std::string says;
  } cases[] = {
      {"play", "play " + tones + " --meters", played},
      {"scene", "scene " + scene + " --meters", "output peak per channel"},
      {"play at full scale", "play " + loud + " --meters", "output peak per channel 32767 0, input peak 0 0;"},
      // The input meters follow the record level of what the input hears,
      // the file sample for sample.
      {"record", "record " + dir / "rec.wav" + " --seconds 0.5 --meters --input " + tones,
       "output peak per channel 0 0, input peak " + std::to_string(p.left) + " " + std::to_string(p.right) +
           "; 0 readings at full scale (clipped)."},
  };
  {
    std::ofstream s(scene);
    s << R"({"seconds": 0.5, "sources": [{"file": "tones.wav", "position": [0, 0, 1]}]})";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Kt540(c.args);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Meters ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  const RunResult full = Kt540("play " + loud + " --meters");
  EXPECT_EQ(full.out.find(" 0 readings at full scale"), std::string::npos) << full.out;
  ExpectEachRefused({{"play " + tones + " --meters --asio", 2, "--asio has none"},
                     {"play " + tones + " --meters --raw-channel 0", 2, "--raw-channel has none"}});
}

}  // namespace

#endif
