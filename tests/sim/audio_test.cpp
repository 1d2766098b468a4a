#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "sim/audio.h"
#ifdef KT_SIM_HAVE_SNDFILE
#include "sim/wav_file.h"
#endif

namespace sim {
namespace {

TEST(CounterCheck, SeesLossRepeatAndWrap) {
  struct Case {
    const char* name;
    uint16_t bits;
    int drop, repeat;  // sample index to drop / repeat, -1 none
    uint64_t breaks;
  };
  const Case cases[] = {
      {"clean 16", 16, -1, -1, 0}, {"clean 24", 24, -1, -1, 0}, {"lost 16", 16, 777, -1, 1},
      {"repeated 16", 16, -1, 4000, 1}, {"lost 24", 24, 70000, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PcmFormat f{48000, 2, c.bits};
    CounterSource src(65000);  // wraps in 16 bits within the run
    std::vector<uint8_t> all(f.FrameBytes() * 50000);
    src.Read(f, all);
    std::vector<uint8_t> stream;
    const size_t sb = f.SampleBytes();
    for (size_t i = 0; i < all.size() / sb; ++i) {
      if (int(i) == c.drop) continue;
      stream.insert(stream.end(), all.begin() + long(i * sb), all.begin() + long((i + 1) * sb));
      if (int(i) == c.repeat) stream.insert(stream.end(), all.begin() + long(i * sb), all.begin() + long((i + 1) * sb));
    }
    stream.resize(stream.size() / f.FrameBytes() * f.FrameBytes());
    CounterCheck check(65000);
    check.Feed(f, stream);
    EXPECT_EQ(check.breaks(), c.breaks) << check.Describe();
  }
}

TEST(ToneSource, AmplitudeAndPhaseContinuity) {
  ToneSource tone(1000.0, 0.5);
  const PcmFormat f{48000, 2, 16};
  std::vector<uint8_t> a(f.FrameBytes() * 24), b(f.FrameBytes() * 24);
  tone.Read(f, a);
  tone.Read(f, b);
  // Half a cycle in each block: the second is the first negated.
  for (size_t i = 0; i < 24; ++i)
    EXPECT_NEAR(ReadSample(&b[i * 4], 2), -ReadSample(&a[i * 4], 2), 1) << i;
  int32_t peak = 0;
  for (size_t i = 0; i < 24; ++i) peak = std::max(peak, ReadSample(&a[i * 4], 2));
  EXPECT_NEAR(peak, 16383, 2);
  EXPECT_EQ(ReadSample(&a[0], 2), ReadSample(&a[2], 2));  // same on both channels
}

TEST(Samples, SignExtension) {
  uint8_t b[4];
  for (size_t bytes : {1u, 2u, 3u, 4u})
    for (int32_t v : {0, 1, -1, 100, -100}) {
      WriteSample(b, bytes, v);
      EXPECT_EQ(ReadSample(b, bytes), v);
    }
  WriteSample(b, 3, -8388608);
  EXPECT_EQ(ReadSample(b, 3), -8388608);
}

#ifdef KT_SIM_HAVE_SNDFILE
TEST(WavFile, RoundTripIsBitExact) {
  const auto path = std::filesystem::temp_directory_path() / ("kt540_sim_wav_" + std::to_string(::getpid()) + ".wav");
  for (uint16_t bits : {16, 24}) {
    SCOPED_TRACE(bits);
    const PcmFormat f{44100, 2, bits};
    std::vector<uint8_t> data(f.FrameBytes() * 1000);
    CounterSource(123).Read(f, data);
    {
      WavSink sink(path);
      sink.Write(f, data);
      sink.Write(PcmFormat{48000, 2, bits}, data);  // another format: dropped
      EXPECT_EQ(sink.droppedFrames(), 1000u);
      sink.Close();
    }
    WavSource src(path);
    EXPECT_EQ(src.rate(), 44100u);
    std::vector<uint8_t> back(data.size() + f.FrameBytes() * 10);
    src.Read(f, back);
    EXPECT_TRUE(src.finished());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + long(data.size()), back.end(), [](uint8_t x) { return x == 0; }));
  }
  // A mono file fills both channels; looping starts again.
  {
    WavSink sink(path);
    const PcmFormat mono{48000, 1, 16};
    std::vector<uint8_t> d(2 * 3);
    CounterSource(10).Read(mono, d);
    sink.Write(mono, d);
    sink.Close();
  }
  WavSource loop(path, true);
  const PcmFormat st{48000, 2, 16};
  std::vector<uint8_t> out(st.FrameBytes() * 5);
  loop.Read(st, out);
  const int32_t want[] = {10, 10, 11, 11, 12, 12, 10, 10, 11, 11};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ReadSample(&out[size_t(i) * 2], 2), want[i]);
  std::filesystem::remove(path);
  EXPECT_THROW(WavSource{path}, std::runtime_error);
}
#endif

}  // namespace
}  // namespace sim
