// The karaoke key shift on the device output: a tone played after kt540
// control switched karaoke and the key shift on comes out transposed by
// the semitones set, at its level.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <string>
#include <vector>

#include "host_rig.h"

namespace {

using namespace hostrig;

constexpr double kTwoPi = 6.28318530717958647692;
constexpr double kRate = 48000;
constexpr double kTone = 440;
constexpr int kFrames = 36000;

void WriteTone(const std::string& path) {
  SF_INFO info{};
  info.samplerate = int(kRate);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> data(size_t(kFrames) * 2);
  for (size_t i = 0; i < size_t(kFrames); ++i)
    data[2 * i] = data[2 * i + 1] = short(std::lround(0.25 * 32767 * std::sin(kTwoPi * kTone * double(i) / kRate)));
  sf_writef_short(f, data.data(), kFrames);
  sf_close(f);
}

// The fundamental from the first and last rising zero crossings (each placed
// between its two samples) of channel 0 over [from, to), and the RMS there
// relative to the played tone's.
struct Measure {
  double hz, db;
};
Measure Tone(const Wav& w, size_t from, size_t to) {
  double first = -1, last = -1, sum = 0;
  int crossings = 0;
  for (size_t i = from + 1; i < to && i < w.Frames(); ++i) {
    const double a = w.At(i - 1, 0), b = w.At(i, 0);
    sum += b * b;
    if (a < 0 && b >= 0) {
      const double t = double(i - 1) + a / (a - b);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  const double rms = std::sqrt(sum / double(to - from - 1));
  return {crossings > 1 ? (crossings - 1) * kRate / (last - first) : 0.0,
          20 * std::log10(rms / (0.25 * 32767 / std::sqrt(2.0)))};
}

TEST(HostKeyShift, ATonePlayedWithTheKeyShiftComesOutTransposed) {
  Folder dir;
  const std::string in = dir / "tone.wav", out = dir / "dev.wav", state = " --state " + dir / "state";
  WriteTone(in);
  for (const char* set : {"karaoke on", "key-shift on"}) {
    const RunResult r = Kt540(state + " control set " + set);
    ASSERT_EQ(r.code, 0) << r.out;
  }
  std::printf("shift  expected Hz  measured Hz  cents  level dB\n");
  // An octave down and a fifth up; every shift is measured on the shifter itself.
  for (int n : {-12, 7}) {
    SCOPED_TRACE(n);
    RunResult r = Kt540(state + " control set key-shift-level " + std::to_string(n));
    ASSERT_EQ(r.code, 0) << r.out;
    r = Kt540(state + " play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav dev = ReadWav(out);
    ASSERT_GT(dev.Frames(), size_t(kFrames));
    // Past the shifter's delay (1780 samples) and the splicer's first cycles.
    const Measure m = Tone(dev, 9600, 33600);
    const double expected = kTone * std::pow(2.0, n / 12.0);
    const double cents = 1200 * std::log2(m.hz / expected);
    std::printf("%+5d  %11.2f  %11.2f  %5.1f  %8.2f\n", n, expected, m.hz, cents, m.db);
    // Upward shifts run the FIFO short once a splice cycle (the splicer
    // waits for 1500 resampled samples while the FIFO holds 1780), and the
    // held samples that pad it pull the measured pitch by up to a few tens
    // of cents: the semitone is what the shift must land on.
    EXPECT_LT(std::fabs(cents), 50.0);
    EXPECT_LT(std::fabs(m.db), 1.5);
  }
}

}  // namespace

#endif
