// kt540 play: what the device receives for a table of formats, volumes,
// pans, chip families, processor kinds and a room stays exactly what it was
// when the values below were taken. Work that makes the output chain or the
// device writer cheaper must not change one bit of it; a row that fails
// here is a changed sound, not a test to re-pin without a reason.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gen/testsignal.h"
#include "host_rig.h"

namespace {

using namespace hostrig;

// FNV-1a over the file's shape and every sample, little end first.
uint64_t Fingerprint(const Wav& w) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&h](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i, v >>= 8) h = (h ^ (v & 0xffu)) * 0x100000001b3ull;
  };
  add(uint32_t(w.rate), 4);
  add(uint32_t(w.channels), 4);
  for (short s : w.samples) add(uint16_t(s), 2);
  return h;
}

std::string Hex(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

struct PinnedRow {
  const char* name;
  uint32_t rate;
  uint16_t channels;
  kt540gen::SignalPattern pattern;
  const char* options;
  const char* fingerprint;
  const char* control = "";  // set first, on a state folder of the row's own
  // Where a play used to stop before it rang out, and its fingerprint there.
  size_t before = 0;
  const char* beforeFingerprint = "";
};

// The values are those of 64-bit x86 builds (GCC release and clang
// sanitizer builds agree). A 32-bit build is not held to them: its C
// library's double-precision maths, which the rate converter's and filters'
// tables are computed with, need not round every last bit as the 64-bit
// one does, and one such bit moves no sound but every hash.
TEST(DeviceOutputPinned, EachFormatReachesTheDeviceBitForBitAsPinned) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the pinned device output is that of 64-bit x86 builds";
#endif
  using kt540gen::SignalPattern;
  const std::vector<PinnedRow> rows = {
      {"A 48k stereo", 48000, 2, SignalPattern::Tones, "", "02da35b64028fde4"},
      {"A 48k 5.1", 48000, 6, SignalPattern::Tones, "", "8674cb5b01ba778c"},
      {"A 44.1k 7.1", 44100, 8, SignalPattern::Tones, "", "8e997a86e471a4d9"},
      {"A 48k stereo -6 dB right", 48000, 2, SignalPattern::Tones, "--volume -6 --pan 0.5", "ad4cd1e173370cd0"},
      {"A 44.1k stereo -20 dB left only", 44100, 2, SignalPattern::Tones, "--volume -20 --pan -1", "548bf8688eaf72ce"},
      {"A 48k stereo counter", 48000, 2, SignalPattern::Counter, "", "2d880eca14966484"},
      {"E 48k 7.1", 48000, 8, SignalPattern::Tones, "--family E", "23941eae4d093b6e"},
      {"E 44.1k 5.1", 44100, 6, SignalPattern::Tones, "--family E", "b8bc9a11c2ab332b"},
      {"E 44.1k stereo x87", 44100, 2, SignalPattern::Tones, "--family E --cpu x87", "0abf0c5f961585b1"},
      // The play rings out: the stone room's tail until the device has
      // played 0.1 s of silence (192960 frames); its first 61440 are where
      // the play used to stop. Taken again when the integer reverb's lines
      // came to keep their wide samples (its quiet tail had been cut short;
      // it was 180960 frames long, 116d4dac23013a7c, first 5ab7e251308f3367).
      {"A 48k stereo stone room", 48000, 2, SignalPattern::Tones, "", "2fbb2a6a3159b9ba", "reverb-preset stone-room",
       61440, "1c17826fb28cc484"},
  };
  Folder dir;
  for (const PinnedRow& row : rows) {
    kt540gen::TestSignal signal;
    signal.rate = row.rate;
    signal.channels = row.channels;
    signal.seconds = 1.0;
    signal.pattern = row.pattern;
    const std::string in = dir / "in.wav", out = dir / "dev.wav";
    ASSERT_EQ(kt540gen::WriteTestSignal(in, signal), "") << row.name;
    std::string state;
    if (*row.control) {
      state = "--state " + dir / "room" + " ";
      const RunResult set = Kt540(state + "control set " + row.control);
      ASSERT_EQ(set.code, 0) << row.name << "\n" << set.out;
    }
    const RunResult r = Kt540(state + "play " + in + " --out " + out + " " + row.options);
    ASSERT_EQ(r.code, 0) << row.name << "\n" << r.out;
    const Wav device = ReadWav(out);
    EXPECT_GT(device.Frames(), size_t(row.rate) * 9 / 10) << row.name;
    EXPECT_EQ(Hex(Fingerprint(device)), row.fingerprint) << row.name;
    if (row.before) {
      Wav start = device;
      start.samples.resize(std::min(start.samples.size(), row.before * size_t(device.channels)));
      EXPECT_EQ(Hex(Fingerprint(start)), row.beforeFingerprint) << row.name << ": the frames before the ring-out";
    }
  }
}

}  // namespace

#endif  // KT540_HAVE_RAW_CHANNEL
