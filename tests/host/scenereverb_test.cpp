// The environmental reverb's tail on the device output of `kt540 scene`, on
// each processor kind (x87: the float reverb; mmx and sse2: the integer
// one): the decay time of a low band after a noise burst, measured by numpy
// at three burst levels against the room's decay time and against the float
// reverb, and the exact silence a tail ends in while its source still plays.
// Each scene rings out for at least its room's decay time, so the rooms are
// few.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host_rig.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

constexpr int kReverbRate = 48000;
const char* const kReverbKinds[] = {"x87", "mmx", "sse2"};

// Mono: `burst` seconds of uniform noise (a fixed seed) at `rmsDb` dBFS,
// then `silence` seconds of zeros.
void WriteBurst(const std::string& path, double rmsDb, double burst, double silence) {
  const double peak = 32767.0 * std::pow(10.0, rmsDb / 20.0) * std::sqrt(3.0);
  std::vector<short> data(size_t((burst + silence) * kReverbRate), 0);
  uint32_t seed = 2024;
  for (size_t n = 0; n < size_t(burst * kReverbRate); ++n) {
    seed = seed * 1664525u + 1013904223u;
    data[n] = short(std::lround(peak * (double(seed >> 8) / double(1u << 24) * 2 - 1)));
  }
  WriteShorts(path, 1, data);
}

// Plays `file` (beside the scene) as a source in front of the listener in
// `environment` on processor `kind`; the device output's path.
std::string PlayScene(const Folder& dir, const std::string& file, double seconds, const std::string& environment,
                      const std::string& kind, const std::string& tag) {
  const std::string scene = dir / (tag + ".json"), out = dir / (tag + ".wav");
  std::ofstream(scene) << "{\"seconds\": " << seconds << ", \"sources\": [{\"file\": \"" << file
                       << "\", \"keyframes\": [{\"t\": 0, \"position\": [0, 0, 1]}]}], \"environment\": \""
                       << environment << "\"}";
  const RunResult r = Kt540("--cpu " + kind + " scene " + scene + " --out " + out);
  EXPECT_EQ(r.code, 0) << r.out;
  return out;
}

TEST(SceneReverb, TheTailDecaysAtTheRoomsRateAtEveryLevelInBothReverbs) {
  SKIP_WITHOUT_SCIPY();
  // The decay time of 200-300 Hz (where the integer reverb's HF damping
  // leaves the room's decay time) from band levels in 0.1 s windows, fitted
  // from 0.1 s after the burst until 20 dB below: the quietest burst's band
  // starts some 8 LSB rms above the device's own rounding, and a fit further
  // down measures the 16-bit output rather than the room.
  Folder dir;
  const struct {
    const char* environment;
    double decay;  // s, the room's
  } rooms[] = {{"hangar", 10.05}, {"psychotic", 7.56}};  // psychotic's lines are modulated
  const int levels[] = {-12, -30, -45};
  for (int level : levels) WriteBurst(dir / ("burst" + std::to_string(-level) + ".wav"), level, 0.5, 0.0);
  std::string files = "files = {";
  // The sse2 kind runs the integer reverb of the mmx kind (its 3D voice is
  // its own): its silence is checked below.
  const char* const kinds[] = {"x87", "mmx"};
  for (const auto& room : rooms) {
    for (const char* kind : kinds) {
      for (int level : levels) {
        const std::string tag = std::string(room.environment) + "_" + kind + "_" + std::to_string(-level);
        const std::string out =
            PlayScene(dir, "burst" + std::to_string(-level) + ".wav", 0.5, room.environment, kind, tag);
        files += "'" + tag + "': " + PyPath(out) + ", ";
      }
    }
  }
  const auto measured = scipy_oracle::Run(files + R"(}
from scipy.io import wavfile
sos = signal.butter(4, [200, 300], btype='bandpass', fs=48000, output='sos')
for tag, path in files.items():
    rate, x = wavfile.read(path)
    x = x.astype(np.float64)
    y = signal.sosfiltfilt(sos, x, axis=0)[int(0.6 * rate):]
    e = np.sum(y * y, axis=1)
    w = rate // 10
    db = np.array([10 * np.log10(np.mean(e[i:i + w]) + 1e-30) for i in range(0, len(e) - w, w)])
    last = int(np.argmax(db < db[0] - 20))
    t = (np.arange(last) + 0.5) * 0.1
    put(tag, -60.0 / np.polyfit(t, db[:last], 1)[0])
)",
                                          {});
  std::printf("decay time of 200-300 Hz (s) after a burst of -12 / -30 / -45 dBFS rms\n");
  for (const auto& room : rooms) {
    std::map<std::string, std::vector<double>> byKind;
    for (const char* kind : kinds) {
      std::printf("%-12s %-4s", room.environment, kind);
      for (int level : levels) {
        const std::string tag = std::string(room.environment) + "_" + kind + "_" + std::to_string(-level);
        ASSERT_EQ(measured.count(tag), 1u) << tag;
        byKind[kind].push_back(measured.at(tag));
        std::printf("  %6.2f", measured.at(tag));
      }
      std::printf("   (the room's %.2f)\n", room.decay);
    }
    for (const char* kind : kinds) {
      SCOPED_TRACE(std::string(room.environment) + " on " + kind);
      const auto& t = byKind[kind];
      for (size_t l = 0; l < t.size(); ++l) {
        EXPECT_NEAR(t[l], room.decay, 0.1 * room.decay) << levels[l] << " dBFS: the room's decay time";
        EXPECT_NEAR(t[l], byKind["x87"][l], 0.1 * byKind["x87"][l]) << levels[l] << " dBFS: the float reverb's";
      }
      const auto [lo, hi] = std::minmax_element(t.begin(), t.end());
      EXPECT_LE(*hi, 1.1 * *lo) << "the same decay at every level";
    }
  }
}

TEST(SceneReverb, TheTailEndsInExactSilenceWhileItsSourcePlays) {
  // A burst of -12 dBFS, then silence that the source goes on playing (its
  // voice and the room's network keep running) for 1.6 times as long as the
  // room's slowest band takes to fall 60 dB (96 dB: from the burst to below
  // half a unit), and a second more: the last half second of it, and
  // everything after, is exact silence. Short and long rooms, one whose HF
  // ratio lengthens its highs and one with modulated lines; the engine
  // tests run every environment through the integer network.
  Folder dir;
  const struct {
    const char* environment;
    double slowest;  // s: the decay time, times the HF ratio where that is above 1
  } rooms[] = {{"paddedcell", 0.17}, {"generic", 1.49}, {"cave", 3.78}, {"carpark", 2.48}};
  for (const auto& room : rooms) {
    const double seconds = 0.3 + 1.6 * room.slowest + 1.0;
    const std::string file = std::string(room.environment) + ".in.wav";
    WriteBurst(dir / file, -12, 0.3, seconds - 0.3);
    for (const char* kind : kReverbKinds) {
      SCOPED_TRACE(std::string(room.environment) + " on " + kind);
      const Wav w = ReadWav(PlayScene(dir, file, seconds, room.environment, kind, "out"));
      ASSERT_GT(w.Frames(), size_t(seconds * w.rate));
      size_t last = 0;  // the last frame that is not silent
      for (size_t n = 0; n < w.Frames(); ++n) {
        for (int c = 0; c < w.channels; ++c) last = w.At(n, c) != 0 ? n : last;
      }
      std::printf("%-16s %-4s the last sound at %6.2f s of %6.2f s\n", room.environment, kind, double(last) / w.rate,
                  seconds);
      EXPECT_LT(double(last) / w.rate, seconds - 0.5) << "the last half second of the source is silent";
      EXPECT_GT(double(last) / w.rate, 0.35) << "the room rang on past the burst";
    }
  }
}

}  // namespace
