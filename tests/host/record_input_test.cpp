// What kt540 record hears when it is given nothing: a silent input, as a
// device with nothing plugged into its jacks; "counter" is the device
// model's own counter pattern, kept for the tests that look for a lost or
// repeated sample.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <string>

#include "host_rig.h"

namespace {

using namespace hostrig;

TEST(HostRecordInput, WithoutAnInputTheRecordingIsSilentAndCounterIsThePattern) {
  Folder dir;
  struct Case {
    const char* what;
    std::string input;
    bool silent;
  };
  const Case cases[] = {{"no --input", "", true}, {"--input counter", " --input counter", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rec = dir / "rec.wav";
    const RunResult r = Kt540("record " + rec + " --seconds 0.3" + c.input);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav w = ReadWav(rec);
    ASSERT_EQ(w.Frames(), 14400u);
    size_t nonzero = 0, steps = 0;
    for (size_t i = 0; i < w.samples.size(); ++i) {
      nonzero += w.samples[i] != 0;
      if (i >= 2) steps += w.samples[i] != w.samples[i - 2];
    }
    if (c.silent) {
      EXPECT_EQ(nonzero, 0u) << "a device with nothing at its input records silence";
    } else {
      // The pattern changes from frame to frame on both channels (after the
      // first packets the device delivers).
      EXPECT_GT(nonzero, w.samples.size() * 9 / 10);
      EXPECT_GT(steps, w.samples.size() * 9 / 10);
    }
  }
}

}  // namespace

#endif
