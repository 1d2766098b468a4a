// The DTS core encoder: its tables against the standard's, the frame layout
// read back by an independent reader, the analysis filter bank, the coding
// decisions on chosen signals, and ffmpeg's IEC 61937 demuxer and DTS decoder
// as the outside judge of the bursts and of the fidelity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codec_judge.h"
#include "dspkit.h"
#include "dtsencoder.h"
#include "dtstables.h"
#include "gen/a52tables.h"
#include "machine.h"

namespace dtstest {

constexpr int kCh = 6;
constexpr double kRate = 48000.0;

struct EncoderDeleter {
  void operator()(CDtsEncoder* e) const { delete e; }
};
using EncoderPtr = std::unique_ptr<CDtsEncoder, EncoderDeleter>;

class DtsEncoderTest : public ::testing::Test {
 protected:
  plat::Machine machine_;
};

EncoderPtr MakeEncoder(ULONG bits) { return EncoderPtr(new (NonPagedPool, kDtsEncoderTag) CDtsEncoder(bits)); }

// The frame bytes of a burst: the 16-bit words swapped back.
std::vector<uint8_t> FrameOf(const uint8_t* burst) {
  std::vector<uint8_t> out(kDtsFrameBytes);
  for (int i = 0; i < kDtsFrameBytes; ++i) out[i] = burst[8 + (i ^ 1)];
  return out;
}

// Reads fields most significant bit first.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint32_t Get(int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i, ++pos_) v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    return v;
  }
  size_t Position() const { return pos_; }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
};

// The header fields in order, and the coding header's check that every channel
// says 32 subbands, VQ from 30, plain codes.
void CheckHeader(const std::vector<uint8_t>& frame, uint32_t pcmr) {
  static constexpr int kWidths[] = {32, 1, 5, 1, 7, 14, 6, 4, 5, 1, 1, 1, 1, 1, 3, 1, 1, 2, 1, 1, 4, 2, 3, 1, 1, 4, 4, 3};
  const uint32_t want[] = {0x7FFE8001u, 1, 31, 0, 15, 2030, 9, 13, 24, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 0, 7, 1, pcmr,
                           0,           0, 0, 0,  4};
  BitReader r(frame);
  for (size_t i = 0; i < sizeof(kWidths) / sizeof(kWidths[0]); ++i) EXPECT_EQ(r.Get(kWidths[i]), want[i]) << "field " << i;
  static constexpr int kPerChannel[][2] = {{5, 30}, {5, 29}, {3, 0}, {2, 3}, {3, 6}, {3, 6}, {1, 1}, {2, 3}, {2, 3},
                                           {2, 3},  {2, 3},  {3, 7}, {3, 7}, {3, 7}, {3, 7}, {3, 7}};
  for (const auto& f : kPerChannel) {
    for (int c = 0; c < 5; ++c) EXPECT_EQ(r.Get(f[0]), uint32_t(f[1]));
  }
  EXPECT_EQ(r.Position(), size_t(kDtsHeaderBits));
}

// The frame body read back field by field after the header.
struct SideInfo {
  uint32_t abits[5][30];
  uint32_t hfvqHash = 0;
  bool dsyncs = false;
};

SideInfo ReadSide(const std::vector<uint8_t>& frame) {
  SideInfo out;
  BitReader r(frame);
  r.Get(kDtsHeaderBits);
  EXPECT_EQ(r.Get(2), 1u);
  EXPECT_EQ(r.Get(3), 0u);
  uint32_t pmode[5][32], tmode[5][30] = {};
  for (auto& ch : pmode) {
    for (auto& p : ch) p = r.Get(1);
  }
  for (auto& ch : pmode) {
    for (int k = 0; k < 30; ++k) {
      if (ch[k]) r.Get(12);
    }
  }
  for (auto& ch : out.abits) {
    for (auto& a : ch) a = r.Get(5);
  }
  for (int c = 0; c < 5; ++c) {
    for (int k = 0; k < 30; ++k) {
      if (out.abits[c][k]) tmode[c][k] = r.Get(2);
    }
  }
  for (int c = 0; c < 5; ++c) {
    for (int k = 0; k < 30; ++k) {
      if (out.abits[c][k]) r.Get(tmode[c][k] ? 14 : 7);
    }
    r.Get(14);
  }
  for (int i = 0; i < 10; ++i) out.hfvqHash = out.hfvqHash * 1031 + r.Get(10);
  r.Get(8 * 8 + 8);
  bool dsyncs = true;
  for (int h = 0; h < 2; ++h) {
    for (int c = 0; c < 5; ++c) {
      for (int k = 0; k < 30; ++k) {
        const uint32_t a = out.abits[c][k];
        if (a == 0) continue;
        static constexpr int kBlock[8] = {0, 7, 10, 12, 13, 15, 17, 19};
        if (a <= 7) {
          r.Get(kBlock[a]), r.Get(kBlock[a]);
        } else {
          for (int j = 0; j < 8; ++j) r.Get(int(a) - 3);
        }
      }
    }
    dsyncs = dsyncs && r.Get(16) == 0xFFFF;
  }
  out.dsyncs = dsyncs;
  return out;
}

TEST(DtsTables, MatchTheStandardsTables) {
  kt540gen::TableSections core;
  std::string error;
  ASSERT_TRUE(kt540gen::ReadTableSections(std::string(KT_A52_DATA_DIR) + "/dts-core-tables.txt", &core, &error))
      << error;
  const auto& qmf = core["qmf_prototype_nonperfect"];
  ASSERT_EQ(qmf.size(), 512u);
  for (int i = 0; i < 512; ++i) EXPECT_EQ(kDtsQmfPrototype[i], float(qmf[i])) << i;
  for (int i = 0; i < 125; ++i) EXPECT_EQ(kDtsScaleFactors[i], LONG(core["scale_factor_table_7bit"][i])) << i;
  for (int i = 1; i <= 26; ++i) EXPECT_EQ(kDtsStepSizes[i], LONG(core["lossy_quantiser_step_size"][i - 1])) << i;
  const auto& book = core["adpcm_coefficient_codebook"];
  ASSERT_EQ(book.size(), 4096u * 4);
  for (size_t i = 0; i < book.size(); ++i) ASSERT_EQ(kDtsAdpcmCodebook[i], SHORT(book[i])) << i;
  // The three representatives of our own, then the groups' means.
  EXPECT_EQ(kDtsGroupCodebook[0], 10465);
  EXPECT_EQ(kDtsGroupCodebook[11], 496);
  for (size_t i = 12; i < 256; ++i) EXPECT_EQ(kDtsGroupCodebook[i], SHORT(core["adpcm_group_mean"][i])) << i;
}

// A frame of 16-bit or 32-bit input from a per-sample function of (channel, n).
template <typename F>
std::vector<int32_t> Frames32(int count, F f) {
  std::vector<int32_t> x(size_t(count) * kDtsFrameSamples * kCh);
  for (size_t n = 0; n < x.size() / kCh; ++n) {
    for (int c = 0; c < kCh; ++c) x[n * kCh + c] = f(c, n);
  }
  return x;
}

TEST_F(DtsEncoderTest, SilenceGivesAValidFrameAndBurst) {
  struct Case {
    ULONG bits;
    uint32_t pcmr;
  };
  for (Case tc : {Case{16, 0}, Case{24, 6}, Case{32, 6}}) {
    EncoderPtr enc = MakeEncoder(tc.bits);
    std::vector<uint8_t> input(kDtsFrameSamples * kCh * 4, 0), burst(kDtsBurstBytes, 0xAA);
    uint32_t hfvq[2] = {};
    for (int f = 0; f < 2; ++f) {
      enc->EncodeFrame(input.data(), burst.data());
      const uint16_t pre[4] = {uint16_t(burst[0] | burst[1] << 8), uint16_t(burst[2] | burst[3] << 8),
                               uint16_t(burst[4] | burst[5] << 8), uint16_t(burst[6] | burst[7] << 8)};
      EXPECT_EQ(pre[0], 0xF872);
      EXPECT_EQ(pre[1], 0x4E1F);
      EXPECT_EQ(pre[2], 0x000B);
      EXPECT_EQ(pre[3], 16248);
      EXPECT_EQ(burst[8] | burst[9] << 8, 0x7FFE);
      EXPECT_EQ(burst[10] | burst[11] << 8, 0x8001);
      std::vector<uint8_t> frame = FrameOf(burst.data());
      CheckHeader(frame, tc.pcmr);
      const CDtsEncoder::FrameView& v = enc->LastFrame();
      EXPECT_LE(v.BudgetBits, kDtsFrameBits);
      EXPECT_LE(v.BodyEndBit, kDtsFrameBits);
      EXPECT_GT(v.BudgetBits, kDtsFrameBits - 32) << "the budget is spent";
      EXPECT_EQ(v.BodyEndBit, v.BudgetBits) << "the allocation counts every bit packed";
      for (int c = 0; c < kDtsFullChannels; ++c) {
        for (int k = 0; k < kDtsCodedSubbands; ++k) {
          EXPECT_GE(v.Abits[c][k], 1);
          if (c > 0) {
            EXPECT_EQ(v.Transient[c][k], 1) << "silence passes the transient test";
            EXPECT_EQ(v.ScaleIndex[c][k][0], 0);
            EXPECT_EQ(v.ScaleIndex[c][k][1], 0);
          }
          // The centre's constant +1 makes its subband 0 predictable.
          if (c > 0) EXPECT_EQ(v.Predicted[c][k], 0);
        }
      }
      const SideInfo side = ReadSide(frame);
      for (int c = 0; c < kDtsFullChannels; ++c) {
        for (int k = 0; k < kDtsCodedSubbands; ++k) EXPECT_EQ(side.abits[c][k], v.Abits[c][k]);
      }
      EXPECT_TRUE(side.dsyncs) << "both subsubframes end in DSYNC";
      hfvq[f] = side.hfvqHash;
    }
    EXPECT_NE(hfvq[0], hfvq[1]) << "the HFVQ indices differ from frame to frame";
  }
}

// Energy of subband k of channel c over the last frame's 16 samples.
double SubbandRms(const CDtsEncoder::FrameView& v, int c, int k) {
  double e = 0;
  for (int n = 0; n < kDtsSubbandSamples; ++n) e += double(v.Subband[c][k][n]) * v.Subband[c][k][n];
  return std::sqrt(e / kDtsSubbandSamples);
}

// A sine at a subband's centre comes out in that subband at the input's RMS
// and in its neighbours more than 100 dB lower.
TEST_F(DtsEncoderTest, AnalysisIsolatesSubbands) {
  for (int k : {0, 5, 16, 29}) {
    EncoderPtr enc = MakeEncoder(32);
    const double freq = (k + 0.5) * kRate / 64, amp = 0.25 * 2147483648.0;
    std::vector<int32_t> x = Frames32(3, [&](int c, size_t n) {
      return c == 0 ? int32_t(std::lround(amp * std::sin(2 * M_PI * freq * double(n) / kRate))) : 0;
    });
    std::vector<uint8_t> burst(kDtsBurstBytes);
    for (int f = 0; f < 3; ++f) enc->EncodeFrame(x.data() + size_t(f) * kDtsFrameSamples * kCh, burst.data());
    const CDtsEncoder::FrameView& v = enc->LastFrame();
    const double inputRms = amp / 256.0 / std::sqrt(2.0);
    const double own = SubbandRms(v, 1, k);  // left is channel 1 of the frame
    EXPECT_NEAR(20 * std::log10(own / inputRms), 0.0, 0.01) << "subband " << k;
    for (int j = 0; j < kDtsSubbands; ++j) {
      if (j == k) continue;
      const double rel = 20 * std::log10(SubbandRms(v, 1, j) / own + 1e-30);
      EXPECT_LT(rel, std::abs(j - k) == 1 ? -100.0 : -110.0) << "subband " << j << " beside " << k;
    }
  }
}

// The coding decisions on signals chosen to force them.
TEST_F(DtsEncoderTest, TransientPredictionAndLfeDecisions) {
  std::vector<uint8_t> burst(kDtsBurstBytes);
  // A step from a quiet to a loud tone (26 dB) between the two halves of the
  // third frame's subband samples: transient in a low subband, steady where
  // the threshold is 1498.5.
  for (int k : {5, 25}) {
    EncoderPtr enc = MakeEncoder(16);
    const double freq = (k + 0.5) * kRate / 64;
    std::vector<int16_t> pcm(size_t(3) * kDtsFrameSamples * kCh, 0);
    for (size_t n = 0; n < 3 * kDtsFrameSamples; ++n) {
      const double amp = n < 2 * kDtsFrameSamples + 8 * 32 - 224 + 16 ? 800 : 16000;
      pcm[n * kCh + 0] = int16_t(std::lround(amp * std::sin(2 * M_PI * freq * double(n) / kRate)));
    }
    for (int f = 0; f < 3; ++f) enc->EncodeFrame(pcm.data() + size_t(f) * kDtsFrameSamples * kCh, burst.data());
    const CDtsEncoder::FrameView& v = enc->LastFrame();
    EXPECT_EQ(v.Transient[1][k], k == 5 ? 1 : 0) << "subband " << k;
    if (k == 5) EXPECT_GT(v.ScaleIndex[1][k][1], v.ScaleIndex[1][k][0] + 15);
  }
  {
    // A steady low sine is predicted.
    EncoderPtr enc = MakeEncoder(16);
    std::vector<int16_t> pcm(size_t(4) * kDtsFrameSamples * kCh, 0);
    for (size_t n = 0; n < 4 * kDtsFrameSamples; ++n) {
      pcm[n * kCh + 1] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 200.0 * double(n) / kRate)));
    }
    for (int f = 0; f < 4; ++f) enc->EncodeFrame(pcm.data() + size_t(f) * kDtsFrameSamples * kCh, burst.data());
    const CDtsEncoder::FrameView& v = enc->LastFrame();
    EXPECT_EQ(v.Predicted[2][0], 1) << "right, subband 0";
    EXPECT_EQ(v.Transient[2][0], 0);
    EXPECT_EQ(v.BodyEndBit, v.BudgetBits) << "the predictor indices are budgeted";
  }
  // A steady DC on the LFE gives eight equal codes once the filter settles.
  struct LfeCase {
    int16_t level;
    int lo, hi;
    int scale;  // -1: any
  };
  for (LfeCase tc : {LfeCase{8000, 25, 29, -1}, LfeCase{32767, 29, 29, 124}}) {
    EncoderPtr enc = MakeEncoder(16);
    std::vector<int16_t> pcm(size_t(kDtsFrameSamples) * kCh, 0);
    for (int n = 0; n < kDtsFrameSamples; ++n) pcm[size_t(n) * kCh + 3] = tc.level;
    for (int f = 0; f < 40; ++f) enc->EncodeFrame(pcm.data(), burst.data());
    const CDtsEncoder::FrameView& v = enc->LastFrame();
    for (int i = 0; i < kDtsLfeSamples; ++i) {
      EXPECT_GE(v.LfeCode[i], tc.lo) << tc.level;
      EXPECT_LE(v.LfeCode[i], tc.hi) << tc.level;
      EXPECT_EQ(v.LfeCode[i], v.LfeCode[0]);
    }
    if (tc.scale >= 0) EXPECT_EQ(v.LfeScaleIndex, tc.scale);
  }
}

// ---- ffmpeg as the outside judge ----

using codecjudge::Decode;
using codecjudge::Ffmpeg;
using codecjudge::Fidelity;
using codecjudge::kSegment;
using codecjudge::kToneAmplitude;
using codecjudge::kToneSets;
using codecjudge::MeasureNoise;
using codecjudge::MeasureTones;
using codecjudge::ReadFloats;
using codecjudge::Report;
using codecjudge::ToneAmplitude;
using codecjudge::WriteFile;

std::vector<int16_t> Program(size_t frames) { return codecjudge::Program(frames, kDtsFrameSamples); }

// The bursts of `pcm`; where each frame's body ends, when asked.
std::vector<uint8_t> EncodeAll(const std::vector<int16_t>& pcm, std::vector<int>* bodyEnds = nullptr) {
  EncoderPtr enc = MakeEncoder(16);
  const size_t frames = pcm.size() / kCh / kDtsFrameSamples;
  std::vector<uint8_t> bursts(frames * kDtsBurstBytes);
  for (size_t f = 0; f < frames; ++f) {
    enc->EncodeFrame(pcm.data() + f * kDtsFrameSamples * kCh, bursts.data() + f * kDtsBurstBytes);
    if (bodyEnds) bodyEnds->push_back(enc->LastFrame().BodyEndBit);
  }
  return bursts;
}

class DtsDecodeTest : public DtsEncoderTest {
 protected:
  void SetUp() override {
    if (Ffmpeg().empty()) GTEST_SKIP() << "ffmpeg is not installed: the DTS bitstream is not checked by a decoder";
    dir_ = codecjudge::NewTestDir("dts");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// Every burst of the program goes through the IEC 61937 demuxer and the DTS
// decoder without an error; then the fidelity per channel.
TEST_F(DtsDecodeTest, EveryBurstDecodesFaithfully) {
  std::vector<int16_t> pcm = Program(size_t(KT_DTS_DECODE_SECONDS * kRate));
  std::vector<int> bodyEnds;
  std::vector<uint8_t> bursts = EncodeAll(pcm, &bodyEnds);
  ASSERT_TRUE(WriteFile(dir_ + "/bursts.spdif", bursts.data(), bursts.size()));
  // No sync word inside a body at any 16-bit position: a decoder that hunts
  // for frames would take it for one.
  size_t falseSyncs = 0;
  for (size_t f = 0; f < bodyEnds.size(); ++f) {
    std::vector<uint8_t> frame = FrameOf(bursts.data() + f * kDtsBurstBytes);
    for (size_t i = 2; i + 4 <= size_t(bodyEnds[f] / 8); i += 2) {
      falseSyncs += frame[i] == 0x7F && frame[i + 1] == 0xFE && frame[i + 2] == 0x80 && frame[i + 3] == 0x01;
    }
    ASSERT_LE(bodyEnds[f], kDtsFrameBits) << "frame " << f;
  }
  EXPECT_EQ(falseSyncs, 0u);
  std::string errors;
  int status = 0;
  size_t decoded = Decode(dir_ + "/bursts.spdif", "spdif", dir_ + "/bursts.f32", &errors, &status);
  ASSERT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
  ASSERT_EQ(decoded, pcm.size()) << "every burst decodes";
  const size_t measured = (3 * kSegment + size_t(kRate) + 4096) * kCh;
  std::vector<float> y = ReadFloats(dir_ + "/bursts.f32", measured);
  ASSERT_EQ(y.size(), measured);
  for (int set = 0; set < 2; ++set) {
    Fidelity f = MeasureTones(y, set);
    Report(set == 0 ? "tones 1" : "tones 2", f);
    for (int c = 0; c < 6; ++c) {
      EXPECT_GT(f.snr[c], c == 3 ? 40.0 : 60.0) << "channel " << c << " at " << kToneSets[set][c] << " Hz";
      // The LFE's decimation filter is already falling at 40 and 60 Hz.
      EXPECT_NEAR(f.level[c], 0.0, c == 3 ? 2.0 : 0.1) << "channel " << c << " at " << kToneSets[set][c] << " Hz";
      EXPECT_GT(f.separation[c], 80.0) << "channel " << c;
    }
  }
  size_t delay = 0;
  Fidelity f = MeasureNoise(y, pcm, 2048, 2048, &delay);
  Report("noise", f);
  std::printf("delay %zu samples\n", delay);
  for (int c = 0; c < 6; ++c) {
    if (c != 3) EXPECT_GT(f.snr[c], 30.0) << "channel " << c;
    EXPECT_NEAR(f.level[c], 0.0, c == 3 ? 2.0 : 0.1) << "channel " << c;
  }
}

// The LFE passes its band and stops what lies above it: one tone after the
// other, one decode.
TEST_F(DtsDecodeTest, LfeIsBandLimited) {
  struct Case {
    double freq, minDb, maxDb;
  };
  const Case cases[] = {{30, -1.0, 1.0}, {80, -3.0, 1.0}, {400, -300.0, -30.0}, {2000, -300.0, -60.0}};
  const size_t segment = 24 * kDtsFrameSamples, count = std::size(cases);
  std::vector<int16_t> pcm(segment * count * kCh, 0);
  for (size_t i = 0; i < count; ++i) {
    for (size_t n = 0; n < segment; ++n) {
      pcm[(i * segment + n) * kCh + 3] =
          int16_t(std::lround(kToneAmplitude * 32768.0 * std::sin(2 * M_PI * cases[i].freq * double(n) / kRate)));
    }
  }
  std::vector<uint8_t> bursts = EncodeAll(pcm);
  ASSERT_TRUE(WriteFile(dir_ + "/lfe.spdif", bursts.data(), bursts.size()));
  std::string errors;
  int status = 0;
  ASSERT_EQ(Decode(dir_ + "/lfe.spdif", "spdif", dir_ + "/lfe.f32", &errors, &status), pcm.size()) << errors;
  std::vector<float> y = ReadFloats(dir_ + "/lfe.f32", pcm.size());
  for (size_t i = 0; i < count; ++i) {
    // Past the coder's delay and the filter's settling, before the next tone.
    const double amplitude = ToneAmplitude(y, 3, i * segment + 4096, segment - 6144, cases[i].freq, nullptr);
    const double level = 20 * std::log10(amplitude / kToneAmplitude + 1e-15);
    std::printf("LFE %6.0f Hz: %7.1f dB\n", cases[i].freq, level);
    EXPECT_GE(level, cases[i].minDb) << cases[i].freq << " Hz";
    EXPECT_LE(level, cases[i].maxDb) << cases[i].freq << " Hz";
  }
}

}  // namespace dtstest
