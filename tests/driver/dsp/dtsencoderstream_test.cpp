// The DTS S/PDIF encoder stream between a fake engine output and a fake
// device endpoint: opening, the burst phase, and ffmpeg's IEC 61937 demuxer
// and DTS decoder on what the device would send.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dtsencoderstream.h"
#include "pool.h"
#include "spdifstream_rig.h"

namespace dtsstreamtest {

using spdifrig::FakeDevice;
using spdifrig::FakeUpstream;
using spdifrig::Pcm;

// Runs a CDtsEncoderStream through opening, streaming, closing and destruction, and judges it by
// what the surrounding rig records: device opens and closes, references, pool bytes and the bytes
// pulled. The fakes, the machine and the helpers that create, start, feed and destroy a stream
// come from the rig's base class, so this class adds nothing. Tests that check for leftover
// references or pool memory do so only after Destroy, since a live stream may still hold them.
class DtsStreamTest : public spdifrig::StreamTest<CDtsEncoderStream> {};

TEST_F(DtsStreamTest, OpenRefusesAndReleases) {
  struct Case {
    const char* what;
    WAVEFORMATEX format;
    NTSTATUS deviceOpen, expect;
    // 0 means the format has to be turned down before the device is touched; 1 with a failing
    // status means the device itself refused.
    int opens;
  };
  const Case cases[] = {
      {"6 channels", Pcm(6), STATUS_SUCCESS, STATUS_SUCCESS, 1},
      {"6 channels of 32 bits", Pcm(6, 48000, 32), STATUS_SUCCESS, STATUS_SUCCESS, 1},
      {"2 channels", Pcm(2), STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
      {"8 channels", Pcm(8), STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
      {"44.1 kHz", Pcm(6, 44100), STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
      {"24-bit packed", Pcm(6, 48000, 24), STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
      {"device refuses", Pcm(6), STATUS_DEVICE_REMOVED, STATUS_DEVICE_REMOVED, 1},
  };
  for (const Case& c : cases) {
    // A fresh device for each row, so the counts of opens and references start from zero.
    device_ = FakeDevice{};
    device_.openStatus = c.deviceOpen;
    CDtsEncoderStream* s = NewStream();
    EXPECT_EQ(s->Open(&c.format), c.expect) << c.what;
    EXPECT_EQ(device_.opens, c.opens) << c.what;
    // The encoder must exist exactly when Open succeeded, so a refusal by the device must not
    // leave one behind.
    EXPECT_EQ(s->Encoder() != nullptr, c.expect == STATUS_SUCCESS) << c.what;
    if (c.opens) EXPECT_EQ(device_.opened.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF) << c.what;
    Destroy(s);
    EXPECT_EQ(device_.refs, 0) << c.what << ": every reference on the device is given back";
  }
}

// Close frees the encoder before it closes the device; the stream opens
// again with an encoder of its own and leaves no pool behind.
TEST_F(DtsStreamTest, CloseFreesTheEncoder) {
  CDtsEncoderStream* s = NewStream();
  const WAVEFORMATEX sixteen = Pcm(6), wide = Pcm(6, 48000, 32);
  ASSERT_EQ(s->Open(&sixteen), STATUS_SUCCESS);
  // Checked to be above zero first, otherwise the zero after Close would prove nothing.
  const size_t held = machine_.pool().Stats(kDtsEncoderTag).liveBytes;
  EXPECT_GT(held, 0u);
  EXPECT_EQ(s->Close(), STATUS_SUCCESS);
  EXPECT_EQ(s->Encoder(), nullptr);
  EXPECT_EQ(device_.closes, 1);
  EXPECT_EQ(machine_.pool().Stats(kDtsEncoderTag).liveBytes, 0u);
  ASSERT_EQ(s->Open(&wide), STATUS_SUCCESS);
  EXPECT_NE(s->Encoder(), nullptr);
  Destroy(s);
  EXPECT_EQ(machine_.pool().LiveBytes(), 0u);
}

TEST_F(DtsStreamTest, BurstsKeepTheirPhase) {
  CDtsEncoderStream* s = Start(Pcm(6));
  // 1536 frames are three periods of 512; at 4 bytes per output frame that gives 6144 bytes, with
  // periods starting at 0, 2048 and 4096.
  std::vector<int16_t> pcm(1536 * 6);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(3000 * std::sin(0.01 * double(i)));
  std::vector<BYTE> out;
  Stream(pcm, 6, 1536, &out);
  ASSERT_EQ(out.size(), 1536u * 4) << "as many S/PDIF frames as PCM frames";
  for (size_t i = 0; i < 2048; ++i) ASSERT_EQ(out[i], 0) << "the first burst period is silence";
  const BYTE preamble[12] = {0x72, 0xF8, 0x1F, 0x4E, 0x0B, 0x00, 0x78, 0x3F, 0xFE, 0x7F, 0x01, 0x80};
  EXPECT_EQ(std::memcmp(out.data() + 2048, preamble, 12), 0) << "the first preamble at byte 2048";
  EXPECT_EQ(std::memcmp(out.data() + 4096, preamble, 12), 0) << "one burst per 512 frames";
  size_t before = out.size();
  ASSERT_EQ(device_.Pull(&out), STATUS_SUCCESS);
  EXPECT_EQ(out.size(), before) << "nothing received, nothing handed out";
  // Only the AC-3 stream has the pull form.
  std::vector<BYTE> ring(4096);
  ULONG position = 0;
  EXPECT_EQ(s->ReadInt2(ring.data(), ULONG(ring.size()), &position), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(upstream_.reads[6], 0);
  Destroy(s);
}

// What the device would send, through ffmpeg's IEC 61937 demuxer and DTS
// decoder, for 16-bit and 32-bit input.
TEST_F(DtsStreamTest, TheDeviceOutputDecodes) {
  const std::string ffmpeg = KT_FFMPEG;
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed: the stream's bursts are not checked by a decoder";
  spdifrig::ScratchDir dir("dts-stream");
  std::vector<int16_t> pcm16(48000 * 6);
  std::vector<int32_t> pcm32(48000 * 6);
  for (size_t n = 0; n < 48000; ++n) {
    for (int c = 0; c < 6; ++c) {
      double x = 4000 * std::sin(2 * M_PI * (c == 3 ? 50.0 : 200.0 + 300 * c) * double(n) / 48000);
      pcm16[n * 6 + c] = int16_t(std::lround(x));
      // Scaling by 65536 puts the 16-bit level in the upper half of the 32-bit sample, so both
      // depths share one fraction of full scale; 4000 * 65536 = 262144000 still fits.
      pcm32[n * 6 + c] = int32_t(std::lround(x * 65536));
    }
  }
  for (int bits : {16, 32}) {
    device_ = FakeDevice{};
    upstream_ = FakeUpstream{};
    std::vector<BYTE> out;
    CDtsEncoderStream* s = Start(Pcm(6, 48000, WORD(bits)));
    if (bits == 16) {
      // 23040 is 45 * 512, a whole number of burst periods.
      Stream(pcm16, 6, 23040, &out);
    } else {
      Stream(pcm32, 6, 23040, &out);
    }
    Destroy(s);
    ASSERT_EQ(out.size() % kDtsBurstBytes, 0u);
    std::string errors;
    int status = 0;
    const std::vector<float> y = spdifrig::DecodeDeviceBytes(ffmpeg, dir.path(), out, &errors, &status);
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(errors, "");
    // The first period is silence and decodes to nothing, hence one burst fewer than periods.
    const size_t bursts = out.size() / kDtsBurstBytes - 1;
    ASSERT_EQ(y.size(), bursts * 512 * 6) << bits;
    double peak = 0;
    // Half the size is bursts * 1536, a multiple of 6, so the walk starts and stays on channel 0,
    // the 200 Hz tone, and skips the start of the signal.
    for (size_t n = y.size() / 2; n < y.size(); n += 6) peak = std::max(peak, double(std::fabs(y[n])));
    // 4000 / 32768 is about 0.122, so a peak from about 0.112 to 0.132 passes.
    EXPECT_NEAR(peak, 4000.0 / 32768, 0.01) << bits << "-bit input keeps its level";
  }
}

}  // namespace dtsstreamtest
