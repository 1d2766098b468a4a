#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "sim/audio.h"
#ifdef KT_SIM_HAVE_SNDFILE
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "sim/wav_file.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

// The device's output comes a packet at a time and is collected into large
// writes: every byte arrives in order, and a disk that fills is still
// reported, at the latest when the file is closed.
TEST(WavFile, PacketSizedWritesArriveWholeAndAFullDiskIsReported) {
  const auto path = std::filesystem::temp_directory_path() / ("kt540_sim_wavp_" + std::to_string(::getpid()) + ".wav");
  const PcmFormat f{48000, 8, 16};
  std::vector<uint8_t> data(f.FrameBytes() * 48 * 300 + 5 * f.FrameBytes());
  CounterSource(7).Read(f, data);
  {
    WavSink sink(path);
    for (size_t at = 0; at < data.size(); at += 48 * f.FrameBytes())
      sink.Write(f, std::span<const uint8_t>(data).subspan(at, std::min<size_t>(48 * f.FrameBytes(), data.size() - at)));
    sink.Close();
  }
  WavSource src(path);
  std::vector<uint8_t> back(data.size());
  src.Read(f, back);
  EXPECT_EQ(back, data);
  // The blocks reserved ahead of the writes are given back at the close:
  // the file holds about its own size on the disk, not a reservation step.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size) + 256 * 1024) << "size " << st.st_size;
  std::filesystem::remove(path);

  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full on this machine";
  WavSink full(FdOutput(fd));
  full.Write(f, std::span<const uint8_t>(data).first(48 * f.FrameBytes()));
  EXPECT_THROW(full.Close(), std::runtime_error);
}

// An output that keeps the first bytes written at each place and only counts
// the rest: gigabytes of sample data cost nothing, the header is all there.
// What it holds outlives it (the writer closes and drops its output).
struct HeadBytes {
  static constexpr size_t kKept = 1 << 20;
  std::vector<uint8_t> bytes;
  uint64_t length = 0;
};
class HeadOutput : public ByteOutput {
 public:
  HeadOutput(HeadBytes& held, bool seekable) : held_(held), seekable_(seekable) {}
  bool Seekable() const override { return seekable_; }
  bool WriteAt(uint64_t offset, const void* data, size_t size) override {
    if (!seekable_ && offset != held_.length) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    if (offset < HeadBytes::kKept) {
      const size_t n = size_t(std::min<uint64_t>(size, HeadBytes::kKept - offset));
      if (held_.bytes.size() < offset + n) held_.bytes.resize(size_t(offset) + n);
      std::memcpy(held_.bytes.data() + offset, p, n);
    }
    held_.length = std::max<uint64_t>(held_.length, offset + size);
    return true;
  }

 private:
  HeadBytes& held_;
  bool seekable_;
};

// What libsndfile reads from such an output: its kept bytes, zeros beyond.
SF_INFO ReadBack(const HeadBytes& out) {
  struct Reader {
    const HeadBytes* out;
    sf_count_t at = 0;
  } reader{&out};
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* u) { return sf_count_t(static_cast<Reader*>(u)->out->length); };
  io.seek = [](sf_count_t offset, int whence, void* u) {
    auto* r = static_cast<Reader*>(u);
    r->at = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->at : sf_count_t(r->out->length)) + offset;
    return r->at;
  };
  io.read = [](void* data, sf_count_t size, void* u) {
    auto* r = static_cast<Reader*>(u);
    size = std::max<sf_count_t>(0, std::min<sf_count_t>(size, sf_count_t(r->out->length) - r->at));
    for (sf_count_t i = 0; i < size; ++i) {
      const size_t at = size_t(r->at + i);
      static_cast<uint8_t*>(data)[i] = at < r->out->bytes.size() ? r->out->bytes[at] : 0;
    }
    r->at += size;
    return size;
  };
  io.write = [](const void*, sf_count_t, void*) { return sf_count_t(0); };
  io.tell = [](void* u) { return static_cast<Reader*>(u)->at; };
  SF_INFO info{};
  SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &reader);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  if (f) sf_close(f);
  return info;
}

// Past 4 GiB the device's output is an RF64 file, whose sizes do not wrap;
// below that an ordinary WAVE file. A stream, whose header cannot be
// rewritten, gives the sizes readers take as "to the end of the stream".
TEST(WavFile, LongOutputsKeepTheirLength) {
  struct Case {
    const char* what;
    bool seekable;
    uint64_t frames;
    int major;  // what libsndfile reads the file as
  };
  const Case cases[] = {
      {"a second", true, 48000, SF_FORMAT_WAVEX},  // the extensible header RF64 has
      {"94 minutes", true, (uint64_t(4) << 30) / 4 + 48000, SF_FORMAT_RF64},
      {"a second streamed", false, 48000, SF_FORMAT_WAV},
      {"nothing streamed", false, 0, SF_FORMAT_WAV},
  };
  const PcmFormat f{48000, 2, 16};
  std::vector<uint8_t> block(16 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadBytes held;
    {
      WavSink sink(std::make_unique<HeadOutput>(held, c.seekable));
      for (uint64_t left = c.frames * f.FrameBytes(); left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, block.size()));
        sink.Write(f, std::span<const uint8_t>(block.data(), n));
        left -= n;
      }
      if (c.frames == 0) sink.Write(f, {});
      sink.Close();
      EXPECT_EQ(sink.frames(), c.frames);
    }
    const SF_INFO info = ReadBack(held);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(uint64_t(info.frames), c.frames);
    EXPECT_EQ(info.channels, 2);
    if (!c.seekable && c.frames > 0) {
      // The data size sox and ffmpeg read to the stream's end without a
      // warning (all ones makes both warn), and the RIFF size it gives.
      const auto* data = static_cast<const uint8_t*>(::memmem(held.bytes.data(), 64, "data", 4));
      ASSERT_NE(data, nullptr);
      uint32_t dataSize = 0, riffSize = 0;
      std::memcpy(&dataSize, data + 4, 4);
      std::memcpy(&riffSize, held.bytes.data() + 4, 4);
      EXPECT_EQ(dataSize, 0x7FFFF000u);
      EXPECT_EQ(riffSize, dataSize + uint32_t(data + 8 - held.bytes.data()) - 8);
    }
  }
}

// A floating-point file is read at its level, not as silence.
TEST(WavFile, AFloatFileIsReadAtItsLevel) {
  const auto path = std::filesystem::temp_directory_path() / ("kt540_sim_float_" + std::to_string(::getpid()) + ".wav");
  for (int subtype : {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE}) {
    SCOPED_TRACE(subtype);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const double half[4] = {0.5, -0.5, 2.0, -2.0};  // and past full scale: clipped
    sf_writef_double(f, half, 4);
    sf_close(f);
    WavSource src(path);
    const PcmFormat mono{48000, 1, 16};
    std::vector<uint8_t> out(8);
    src.Read(mono, out);
    const int32_t want[] = {16384, -16384, 32767, -32768};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(ReadSample(&out[size_t(i) * 2], 2), want[i], 1) << i;
  }
  std::filesystem::remove(path);
}
#endif

}  // namespace
}  // namespace sim
