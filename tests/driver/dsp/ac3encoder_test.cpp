// The AC-3 encoder: its tables against the standard's, the frame layout
// (sync, sizes, both CRCs), the bit budget's figures, the configuration
// statuses, block switching, and ffmpeg's IEC 61937 demuxer and AC-3 decoder
// as the outside judge of the bitstream and its fidelity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ac3rig.h"
#include "ac3tables.h"
#include "codec_judge.h"
#include "gen/a52tables.h"
#include "machine.h"

namespace {

using ac3rig::kChannels;
using ac3rig::kFrameSamples;

// A/52's CRC (x^16 + x^15 + x^2 + 1), MSB first, zero start, over bytes.
uint16_t Crc16(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(p[i]) << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) & 0xFFFF : (crc << 1) & 0xFFFF;
  }
  return static_cast<uint16_t>(crc);
}

class Ac3EncoderTest : public ::testing::Test {
 protected:
  plat::Machine machine_;
};

TEST(Ac3Tables, MatchTheStandardFiles) {
  kt540gen::TableSections bitAllocation, extras;
  std::string error;
  ASSERT_TRUE(kt540gen::ReadTableSections(KT_A52_DATA_DIR "/a52-bit-allocation.txt", &bitAllocation, &error)) << error;
  ASSERT_TRUE(kt540gen::ReadTableSections(KT_A52_DATA_DIR "/a52-extras.txt", &extras, &error)) << error;
  // The committed source is what the generator writes from the files today.
  std::string source;
  ASSERT_TRUE(kt540gen::WriteAc3TablesSource(bitAllocation, extras, &source, &error)) << error;
  std::ifstream committed(KT_DRIVER_DSP_DIR "/ac3tables.cpp", std::ios::binary);
  std::stringstream text;
  text << committed.rdbuf();
  EXPECT_EQ(text.str(), source) << "driver/dsp/ac3tables.cpp is stale: build the gen_a52_tables target";

  struct Row {
    const kt540gen::TableSections* file;
    const char* section;
    const SHORT* table;
    size_t count;
  };
  const Row rows[] = {
      {&bitAllocation, "latab", kAc3LogAdd, 210}, {&bitAllocation, "hth_48k", kAc3HearingThreshold, 50},
      {&bitAllocation, "baptab", kAc3BapTable, 64}, {&extras, "bndtab", kAc3BandStart, 50},
      {&extras, "bndsz", kAc3BandSize, 50},        {&extras, "floortab", kAc3Floor, 8},
  };
  for (const Row& r : rows) {
    const std::vector<double>& want = r.file->at(r.section);
    ASSERT_EQ(want.size(), r.count) << r.section;
    for (size_t i = 0; i < r.count; ++i) EXPECT_EQ(r.table[i], want[i]) << r.section << "[" << i << "]";
  }
  // The fixed parameter codes select the values the encoder is designed around.
  EXPECT_EQ(kAc3SlowDecay[2], 0x13);
  EXPECT_EQ(kAc3FastDecay[1], 0x53);
  EXPECT_EQ(kAc3SlowGain[1], 0x4d8);
  EXPECT_EQ(kAc3DbPerBit[2], 0x900);
  EXPECT_EQ(kAc3Floor[7], -2048);
  EXPECT_EQ(kAc3FastGain[4], 0x280);

  double w[256];
  CAc3Encoder::ComputeWindow(w);
  const std::vector<double>& kbd = extras.at("kbd_window");
  ASSERT_EQ(kbd.size(), 256u);
  for (int n = 0; n < 256; ++n) EXPECT_NEAR(w[n], kbd[n], 1e-9) << n;
}

TEST(Ac3BitAllocation, WorkedNumbers) {
  // Mantissa bits by bap count: groups of three (bap 1, 2) and two (bap 4) round up.
  struct Case {
    int bap, count, bits;
  };
  const Case cases[] = {{1, 1, 5}, {1, 3, 5}, {1, 4, 10}, {2, 2, 7}, {2, 4, 14}, {3, 2, 6},
                        {4, 1, 7}, {4, 3, 14}, {5, 3, 12}, {6, 1, 5}, {13, 1, 12}, {14, 1, 14}, {15, 2, 32}};
  for (const Case& c : cases) {
    int counts[16] = {};
    counts[c.bap] = c.count;
    EXPECT_EQ(CAc3Encoder::MantissaBitsOf(counts), c.bits) << "bap " << c.bap << " x" << c.count;
  }
  // Band counts: 181 bins make 47 bands, the LFE's 7 bins 7.
  SHORT exps[181];
  for (SHORT& e : exps) e = 10;
  CAc3Encoder::Masking m = {};
  CAc3Encoder::ComputeMaskingCurve(exps, 181, &m);
  EXPECT_EQ(m.Bands, 47);
  CAc3Encoder::ComputeMaskingCurve(exps, 7, &m);
  EXPECT_EQ(m.Bands, 7);
  // Offset 0 is the zero allocation whatever the spectrum.
  SHORT bap[181];
  CAc3Encoder::ComputeMaskingCurve(exps, 181, &m);
  CAc3Encoder::ComputeBaps(m, 181, 0, bap);
  for (SHORT b : bap) EXPECT_EQ(b, 0);
  CAc3Encoder::ComputeBaps(m, 181, 255, bap);
  EXPECT_GT(bap[100], 0);
}

// The offset search counts a block's bins once and reads each trial's bits
// from that count; at every offset it must give the baps and the bits that
// the per-bin procedure gives. Random exponent walks of five full channels
// and the LFE, and once a masking value outside the range the count is
// keyed for, which is then counted bin by bin.
TEST(Ac3BitAllocation, CountedTrialsMatchThePerBinProcedure) {
  constexpr int kEnds[6] = {181, 181, 181, 181, 181, 7};
  constexpr int kBins = 5 * 181 + 7;
  uint32_t state = 7;
  auto next = [&state](uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return int((state >> 8) % n);
  };
  auto counter = std::make_unique<CAc3Encoder::BitCounter>();
  for (int block = 0; block < 12; ++block) {
    const bool outOfRange = block == 11;
    SHORT exps[6][181];
    for (int c = 0; c < 6; ++c) {
      int e = next(16);
      for (int i = 0; i < kEnds[c]; ++i) {
        exps[c][i] = SHORT(e);
        e = std::clamp(e + next(5) - 2 + (block % 3 == 0 && i > 120 ? 1 : 0), 0, 24);  // the top bins of some blocks rise to 24
      }
    }
    CAc3Encoder::Masking m[6] = {};
    const SHORT* p[6] = {exps[0], exps[1], exps[2], exps[3], exps[4], exps[5]};
    CAc3Encoder::ComputeMaskingCurves(p, 5, 181, m);
    CAc3Encoder::ComputeMaskingCurve(exps[5], 7, &m[5]);
    if (outOfRange) m[2].Mask[30] = 6000;
    CAc3Encoder::PrepareBitCounter(p, m, kEnds, 6, counter.get());
    EXPECT_EQ(counter->Keyed, !outOfRange) << "block " << block;
    for (int snr = 0; snr < 256; ++snr) {
      SHORT want[kBins], got[kBins];
      int n[16] = {}, at = 0;
      for (int c = 0; c < 6; at += kEnds[c], ++c) {
        CAc3Encoder::ComputeBaps(m[c], kEnds[c], snr, want + at);
        for (int i = 0; i < kEnds[c]; ++i) ++n[want[at + i]];
      }
      ASSERT_EQ(CAc3Encoder::MantissaBitsAt(*counter, snr), CAc3Encoder::MantissaBitsOf(n))
          << "block " << block << ", offset " << snr;
      CAc3Encoder::BapsAt(*counter, snr, got);
      ASSERT_EQ(std::memcmp(got, want, sizeof(want)), 0) << "block " << block << ", offset " << snr;
    }
  }
}

// Six blocks of silence: a whole frame whose CRCs check, with the budget's
// figures of the 3/2 + LFE configuration.
TEST_F(Ac3EncoderTest, SilentFramesHaveTheLayoutAndBudget) {
  ac3rig::Encoder rig;
  std::vector<int16_t> pcm(kChannels * kAc3BlockSamples, 0);
  for (int frame = 0; frame < 2; ++frame) {
    for (int b = 0; b < 6; ++b) {
      ac3rig::BlockResult r = rig.Block(pcm.data());
      ASSERT_EQ(r.status, Ac3Ok);
      const CAc3Encoder::BlockView& v = rig.encoder().LastBlock();
      EXPECT_EQ(v.SideBits, b == 0 ? 1215 : 1203) << b;
      EXPECT_EQ(v.Snr, 255) << "everything fits at the largest offset";
      if (b == 0) {
        EXPECT_EQ(v.HeaderBits, 69);
        const SHORT budget[6] = {3391, 3391, 3391, 3438, 3391, 3391};
        for (int k = 0; k < 6; ++k) EXPECT_EQ(v.Budget[k], budget[k]) << k;
      }
      for (int c = 0; c < 6; ++c) {
        const SHORT* e = rig.encoder().Exponents(c);
        EXPECT_EQ(e[0], 15);
        EXPECT_EQ(e[1], 17);
        EXPECT_EQ(e[c == 5 ? 2 : 3], 19);
        EXPECT_EQ(e[c == 5 ? 6 : 180], c == 5 ? 24 : 24);
      }
      if (b == 5) EXPECT_EQ(r.frameWords, kAc3FrameWords);
    }
  }
  ASSERT_EQ(rig.bursts.size(), 2u * kAc3BurstBytes);
  for (size_t f = 0; f < 2; ++f) {
    std::vector<uint8_t> bytes = rig.FrameBytes(f);
    EXPECT_EQ(bytes[0], 0x0B);
    EXPECT_EQ(bytes[1], 0x77);
    EXPECT_EQ(bytes[4] >> 6, 0) << "fscod";
    EXPECT_EQ(bytes[4] & 0x3F, 36) << "frmsizecod";
    EXPECT_EQ(Crc16(bytes.data() + 2, 1598), 0) << "crc1 over the first 5/8";
    EXPECT_EQ(Crc16(bytes.data() + 1600, 960), 0) << "crc2 over the rest";
    const uint8_t* burst = rig.bursts.data() + f * kAc3BurstBytes;
    const uint8_t preamble[8] = {0x72, 0xF8, 0x1F, 0x4E, 0x01, 0x00, 0x00, 0x50};
    EXPECT_EQ(std::memcmp(burst, preamble, 8), 0);
    EXPECT_EQ(burst[8], 0x77) << "payload words are little-endian";
  }
}

TEST_F(Ac3EncoderTest, ConfigurationStatuses) {
  struct Case {
    const char* what;
    SHORT config1, config2;
    ULONG request;
    SHORT status;
  };
  const Case cases[] = {
      {"fscod is tested first", 0x1001, 1183, 18, Ac3BadFscod},
      {"acmod 1", 9, 1183, 18, Ac3BadAcmod},
      {"dialnorm 0", 15, 1183 & ~0x1F, 18, Ac3BadDialnorm},
      {"bandwidth code 8", 15, (1183 & ~0x780) | (8 << 7), 18, Ac3BadBandwidth},
      {"a status in the request skips the block", 15, 1183, (3u << 16) | 18, 3},
      {"2/0 with LFE", 10, 1183, 18, Ac3Ok},
  };
  std::vector<int16_t> pcm(kChannels * kAc3BlockSamples, 100);
  for (const Case& c : cases) {
    ac3rig::Encoder rig;
    ac3rig::BlockResult r = rig.Block(pcm.data(), nullptr, c.config1, c.config2, c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status != Ac3Ok) EXPECT_EQ(r.frameWords, 0) << c.what;
  }
  // A request code of 17 changes nothing: the next six calls still make one frame.
  ac3rig::Encoder rig;
  ac3rig::BlockResult r = rig.Block(pcm.data(), nullptr, 15, 1183, 17);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.frameWords, -1);
  for (int b = 0; b < 6; ++b) r = rig.Block(pcm.data());
  EXPECT_EQ(r.frameWords, kAc3FrameWords);
  EXPECT_EQ(rig.bursts.size(), size_t(kAc3BurstBytes));
  // A 2/0 frame fills its 1280 words too, and its CRCs check.
  ac3rig::Encoder stereo;
  for (int b = 0; b < 6; ++b) r = stereo.Block(pcm.data(), nullptr, 10);
  EXPECT_EQ(r.frameWords, kAc3FrameWords);
  std::vector<uint8_t> bytes = stereo.FrameBytes(0);
  EXPECT_EQ(Crc16(bytes.data() + 2, 1598), 0);
  EXPECT_EQ(Crc16(bytes.data() + 1600, 960), 0);
}

// Block switching of the front left channel over blocks 0..3 of one frame;
// the other channels stay silent.
TEST_F(Ac3EncoderTest, TransientsSwitchBlocks) {
  struct Case {
    const char* what;
    double steady;      // amplitude of a 200 Hz tone in every block
    double burst;       // amplitude of a 10 kHz burst from the middle of block 2
    int burstLength;    // samples
    SHORT blksw[4];     // per block
    SHORT strategy[4];  // 3 = D45, 2 = D25; -1 not checked
  };
  const Case cases[] = {
      {"silence to a loud burst", 0, 20000, 128, {0, 0, 1, 0}, {2, 2, 3, 3}},
      {"a burst too quiet to count", 0, 40, 128, {0, 0, 0, 0}, {2, 2, 2, 2}},
      {"a click that adds little energy", 16000, 3000, 64, {0, 0, 0, 0}, {-1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    ac3rig::Encoder rig;
    std::vector<int16_t> pcm(kChannels * kAc3BlockSamples);
    for (int b = 0; b < 4; ++b) {
      for (int n = 0; n < kAc3BlockSamples; ++n) {
        int t = b * kAc3BlockSamples + n;
        double x = c.steady * std::sin(2 * M_PI * 200.0 * t / 48000.0);
        int fromBurst = t - (2 * kAc3BlockSamples + 128);
        if (fromBurst >= 0 && fromBurst < c.burstLength) x += c.burst * std::sin(2 * M_PI * 10000.0 * t / 48000.0);
        pcm[n * kChannels] = static_cast<int16_t>(std::lround(x));
      }
      rig.Block(pcm.data());
      const CAc3Encoder::BlockView& v = rig.encoder().LastBlock();
      EXPECT_EQ(v.Blksw[0], c.blksw[b]) << c.what << ", block " << b;
      if (c.strategy[b] >= 0) EXPECT_EQ(v.ExpStrategy[0], c.strategy[b]) << c.what << ", block " << b;
      EXPECT_EQ(v.Blksw[1], 0) << c.what;
    }
  }
}

// The bytes of a fixed program are pinned: the bit allocation, the offset
// search and the packing are exact integer procedures, and the analysis is
// bit-identical in every variant of the kit, so any change to the encoder's
// speed must leave every frame as it was.
TEST_F(Ac3EncoderTest, FixedProgramEncodesToPinnedBytes) {
  constexpr int kFrames = 32;  // about 1 s
  std::vector<int16_t> pcm(size_t(kFrames) * kFrameSamples * kChannels);
  uint32_t state = 2024;
  for (size_t n = 0; n < pcm.size() / kChannels; ++n) {
    for (int c = 0; c < kChannels; ++c) {
      state = state * 1664525u + 1013904223u;
      double noise = (double(state >> 8) / double(1u << 24) - 0.5) * (c == 3 ? 0.0 : 2000.0);
      double f = c == 3 ? 45.0 : 330.0 * (c + 1);
      double x = 7000.0 * std::sin(2 * M_PI * f * double(n) / 48000.0) + noise;
      if (c == 0 && n % 9000 < 300) x += 20000.0 * std::sin(2 * M_PI * 9000.0 * double(n) / 48000.0);  // transients
      if (c == 4 && n > 20000) x *= 0.001;  // a quiet stretch
      pcm[n * kChannels + c] = static_cast<int16_t>(std::lround(x));
    }
  }
  // 3/2 with LFE, and 2/0 without it (its own side information and
  // channel mapping), in every kit variant; 3/2 without LFE, 2/0 with it and
  // 3/2 with two channels absent, as the channels' filters pair up
  // differently in each.
  static constexpr bool kNoCentreNoLfe[6] = {true, false, true, true, true, false};
  const struct {
    SHORT config1;
    const bool* present;
    bool everyVariant;
    int frames;
    uint64_t hash;
  } kCases[] = {{ac3rig::kConfig1, nullptr, true, kFrames, 0x3bf60850bef664ccull},
                {2, nullptr, true, kFrames, 0x4526a0eaa95cc284ull},
                {7, nullptr, false, 8, 0x1fb53a7de41dfc4full},
                {10, nullptr, false, 8, 0x4b12aea7a289a2f8ull},
                {ac3rig::kConfig1, kNoCentreNoLfe, false, 8, 0xee43d16d6b86077eull}};
  for (const auto& k : kCases) {
    for (DspCpu cpu : {DspCpuAvx2, DspCpuSse2, DspCpuPlain}) {
      if (!DspCpuAvailable(cpu)) continue;
      ac3rig::Encoder rig;
      ASSERT_EQ(DspSetCpu(cpu), DspOk);
      for (size_t f = 0; f + kAc3BlockSamples <= size_t(k.frames) * kFrameSamples; f += kAc3BlockSamples) {
        rig.Block(pcm.data() + f * kChannels, k.present, k.config1);
      }
      DspInitCpu();
      ASSERT_EQ(rig.bursts.size(), size_t(k.frames) * kAc3BurstBytes);
      uint64_t hash = 14695981039346656037ull;  // FNV-1a
      for (uint8_t b : rig.bursts) hash = (hash ^ b) * 1099511628211ull;
      EXPECT_EQ(hash, k.hash) << "config " << k.config1 << ", kit variant " << int(cpu) << std::hex << ": 0x" << hash;
      if (!k.everyVariant) break;  // the best variant the processor has
    }
  }
}

// ---- ffmpeg as the outside judge ----

using codecjudge::Decode;
using codecjudge::Ffmpeg;
using codecjudge::Fidelity;
using codecjudge::kSegment;
using codecjudge::kToneSets;
using codecjudge::MeasureNoise;
using codecjudge::MeasureTones;
using codecjudge::ReadFloats;
using codecjudge::Report;
using codecjudge::RunFfmpeg;
using codecjudge::WriteFile;

constexpr size_t kRate = codecjudge::kProgramRate;

std::vector<int16_t> Program(size_t frames) { return codecjudge::Program(frames, kFrameSamples); }

class Ac3DecodeTest : public Ac3EncoderTest {
 protected:
  void SetUp() override {
    if (Ffmpeg().empty()) GTEST_SKIP() << "ffmpeg is not installed: the AC-3 bitstream is not checked by a decoder";
    dir_ = codecjudge::NewTestDir("ac3");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// Every burst of the program decodes through the IEC 61937 demuxer and every
// frame as plain A/52, with the CRCs checked; then the fidelity per channel.
// KT540_AC3_PEER=1 adds ffmpeg's own encoder at 640 kbit/s on the same PCM.
TEST_F(Ac3DecodeTest, EveryBurstDecodesFaithfully) {
  std::vector<int16_t> pcm = Program(size_t(KT_AC3_DECODE_SECONDS * kRate));
  ac3rig::Encoder rig;
  rig.Encode(pcm.data(), pcm.size() / kChannels);
  ASSERT_TRUE(WriteFile(dir_ + "/bursts.spdif", rig.bursts.data(), rig.bursts.size()));
  // The plain frames of the first seconds; the bursts carry them all.
  std::vector<uint8_t> plain;
  const size_t plainFrames = std::min(rig.bursts.size() / kAc3BurstBytes, size_t(8 * kRate / kFrameSamples));
  for (size_t f = 0; f < plainFrames; ++f) {
    std::vector<uint8_t> bytes = rig.FrameBytes(f);
    plain.insert(plain.end(), bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(WriteFile(dir_ + "/frames.ac3", plain.data(), plain.size()));

  std::string errors;
  int status = 0;
  size_t decoded = Decode(dir_ + "/frames.ac3", "ac3", dir_ + "/plain.f32", &errors, &status);
  EXPECT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
  EXPECT_EQ(decoded, plainFrames * kFrameSamples * kChannels) << "every frame decodes";
  decoded = Decode(dir_ + "/bursts.spdif", "spdif", dir_ + "/bursts.f32", &errors, &status);
  ASSERT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
  ASSERT_EQ(decoded, pcm.size()) << "every burst decodes";
  // The tone sets and the measured part of the noise.
  const size_t measured = (3 * kSegment + kRate) * kChannels;
  std::vector<float> y = ReadFloats(dir_ + "/bursts.f32", measured);
  ASSERT_EQ(y.size(), measured);

  std::vector<float> peer;
  if (const char* want = std::getenv("KT540_AC3_PEER"); want && *want == '1') {
    ASSERT_TRUE(WriteFile(dir_ + "/input.s16", pcm.data(), measured * 2));
    ASSERT_EQ(RunFfmpeg("-y -f s16le -ar 48000 -ch_layout 5.1 -i " + dir_ + "/input.s16 -c:a ac3 -b:a 640k " + dir_ +
                            "/peer.ac3",
                        &errors),
              0)
        << errors;
    Decode(dir_ + "/peer.ac3", "ac3", dir_ + "/peer.f32", &errors, &status);
    ASSERT_EQ(status, 0) << errors;
    peer = ReadFloats(dir_ + "/peer.f32", measured);
    ASSERT_EQ(peer.size(), measured);
  }
  for (int set = 0; set < 2; ++set) {
    Fidelity ours = MeasureTones(y, set);
    Fidelity other = peer.empty() ? Fidelity{} : MeasureTones(peer, set);
    Report(set == 0 ? "tones 1" : "tones 2", ours, peer.empty() ? nullptr : &other);
    for (int c = 0; c < 6; ++c) {
      // The SNR offset never goes above csnroffst 15, which bounds a tone's
      // mantissas however much of the budget is left.
      EXPECT_GT(ours.snr[c], 24.0) << "channel " << c << " at " << kToneSets[set][c] << " Hz";
      EXPECT_NEAR(ours.level[c], 0.0, 0.3) << "channel " << c << " at " << kToneSets[set][c] << " Hz";
      EXPECT_GT(ours.separation[c], 65.0) << "channel " << c;
    }
  }
  Fidelity ours = MeasureNoise(y, pcm, 1024, 4096);
  Fidelity other = peer.empty() ? Fidelity{} : MeasureNoise(peer, pcm, 1024, 4096);
  Report("noise", ours, peer.empty() ? nullptr : &other);
  for (int c = 0; c < 6; ++c) {
    if (c != 3) EXPECT_GT(ours.snr[c], 12.0) << "channel " << c;
    EXPECT_NEAR(ours.level[c], 0.0, 0.3) << "channel " << c;
  }
}

}  // namespace
