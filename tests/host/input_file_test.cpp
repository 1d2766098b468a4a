// The player's input file: read in a player's small pieces, it gives every
// frame of the file once and in order, in the pin's format, whatever the
// file's own layout and however its length falls against what the reader
// takes from the file at a time.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audiofiles.h"
#include "host_rig.h"

namespace {

using namespace hostrig;

struct InputCase {
  const char* name;
  int channels;
  int subtype;
  size_t frames;
  size_t piece;  // frames asked for at a time
};

// Sample c of frame i, as the file holds it (a counter that wraps).
short Counter(size_t i, int c) { return short(uint16_t(i * 7 + size_t(c) * 1000)); }

TEST(HostInputFile, SmallPiecesGiveEveryFrameOnceInTheStreamFormat) {
  const std::vector<InputCase> cases = {
      {"16-bit stereo, past several read-aheads", 2, SF_FORMAT_PCM_16, 200003, 441},
      {"16-bit stereo, one piece larger than a read-ahead", 2, SF_FORMAT_PCM_16, 150000, 100000},
      {"16-bit mono, played as stereo", 1, SF_FORMAT_PCM_16, 70001, 480},
      {"24-bit 5.1", 6, SF_FORMAT_PCM_24, 50001, 441},
      {"a file shorter than one piece", 2, SF_FORMAT_PCM_16, 100, 441},
      {"16-bit stereo, exactly one read-ahead", 2, SF_FORMAT_PCM_16, 65536, 441},
      {"16-bit stereo, one frame past a read-ahead", 2, SF_FORMAT_PCM_16, 65537, 480},
      {"16-bit mono, shorter than one read-ahead", 1, SF_FORMAT_PCM_16, 4800, 480},
  };
  Folder dir;
  for (const InputCase& c : cases) {
    const std::string path = dir / "in.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = c.channels;
    info.format = SF_FORMAT_WAV | c.subtype;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << c.name;
    std::vector<int> data(c.frames * size_t(c.channels));
    for (size_t i = 0; i < c.frames; ++i)
      for (int ch = 0; ch < c.channels; ++ch) data[i * size_t(c.channels) + size_t(ch)] = int(Counter(i, ch)) * 65536;
    ASSERT_EQ(sf_writef_int(f, data.data(), sf_count_t(c.frames)), sf_count_t(c.frames)) << c.name;
    sf_close(f);

    host::InputFile in;
    std::string error;
    ASSERT_TRUE(in.Open(path, error)) << c.name << ": " << error;
    in.ConvertToPinFormat();
    const size_t frameBytes = in.format.nBlockAlign, bytes = in.format.wBitsPerSample / 8;
    const int outChannels = in.format.nChannels;
    std::vector<uint8_t> all, piece(c.piece * frameBytes);
    for (;;) {
      const size_t got = in.Read(piece.data(), c.piece);
      all.insert(all.end(), piece.begin(), piece.begin() + std::ptrdiff_t(got * frameBytes));
      if (got < c.piece) break;
    }
    EXPECT_EQ(in.Read(piece.data(), c.piece), 0u) << c.name;
    ASSERT_EQ(all.size(), c.frames * frameBytes) << c.name;
    size_t wrong = 0;
    for (size_t i = 0; i < c.frames; ++i) {
      for (int ch = 0; ch < outChannels; ++ch) {
        // The sample's top two bytes, little end first, in its container.
        const uint8_t* s = all.data() + i * frameBytes + size_t(ch) * bytes + (bytes - 2);
        const short v = short(uint16_t(s[0] | s[1] << 8));
        if (v != Counter(i, c.channels == 1 ? 0 : ch)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u) << c.name;
  }
}

}  // namespace

#endif  // KT540_HAVE_RAW_CHANNEL
