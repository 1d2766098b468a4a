// The headphone convolver against numpy's direct convolution of the same
// decoded filters for each partition layout and block size, its latency, the
// plain-mix records, the switches, record selection and Init's refusals; and
// the engine's virtualiser switches with the generated file on the disk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "alignednew.h"
#include "coefficienttable.h"
#include "engine_fakes.h"
#include "filesystem.h"
#include "gen/coefficientfile.h"
#include "headphoneconvolver.h"
#include "machine.h"
#include "outputprocessor.h"
#include "scipy_oracle.h"
#include "soundengine.h"

namespace {

using namespace engine_fakes;
using kt540gen::CoefficientRecord;

// The convolver works in partitions of 512 taps: a head is two of them and a tail twelve. The tail
// continues where the heads end, so its first tap acts 1024 frames after the input.
constexpr int kHeadTaps = 1024;
constexpr int kTailTaps = 6144;

// Filters in the order the record stores them, as plain taps.
struct Filters {
  // Indexed by input, then ear. The inputs run left, centre, right, back left, back right, which
  // is not the order of the engine's planes.
  std::vector<double> head[5][2];  // 1024 taps, or empty
  std::vector<double> tail[2];     // 6144 taps, or empty
};

// A convolution record of the filters (quantised by the record's format),
// with the taps as decoded written back into `f`.
CoefficientRecord MakeRecord(int8_t kind, uint8_t rateCode, Filters* f, int tailPartitions = 12,
                             const double gains[5] = nullptr) {
  CoefficientRecord r;
  r.kind = kind;
  r.rateCode = rateCode;
  r.label = "test";
  // The flag bit of each input's head. Left and right share bit 2, so a record that has one of
  // them stores both.
  static const uint8_t kMask[5] = {2, 4, 2, 8, 16};
  if (!f->tail[0].empty()) {
    r.flags |= 1;
    // Gains are stored in units of 1/16384: 0.35 becomes 5734 and -0.25 becomes -4096.
    for (int c = 0; c < 5; ++c) r.tailGain[c] = static_cast<int16_t>(std::lround((gains ? gains[c] : 0.5) * 16384));
    // A width of 0 drops a partition from the filter, yet all twelve blocks of each ear are still
    // stored below.
    for (int j = 0; j < 12; ++j) r.partitionWidth[j] = j < tailPartitions ? 256 : 0;
    for (int e = 0; e < 2; ++e) {
      for (int j = 0; j < 12; ++j) r.blocks.emplace_back(f->tail[e].begin() + 512 * j, f->tail[e].begin() + 512 * (j + 1));
    }
  }
  // The flags are completed before any head block is written. With a filter for the right input
  // alone, bit 2 is set only at c = 2; a single pass would already have skipped the left input's
  // blocks, which that bit also promises.
  for (int c = 0; c < 5; ++c) {
    if (f->head[c][0].empty() && f->head[c][1].empty()) continue;
    r.flags |= kMask[c];
  }
  for (int c = 0; c < 5; ++c) {
    if (!(r.flags & kMask[c])) continue;
    for (int e = 0; e < 2; ++e) {
      // An ear without a filter becomes 1024 zeros, in the caller's `f` too, since the record
      // stores both ears of each flagged input.
      if (f->head[c][e].empty()) f->head[c][e].assign(kHeadTaps, 0.0);
      r.blocks.emplace_back(f->head[c][e].begin(), f->head[c][e].begin() + 512);
      r.blocks.emplace_back(f->head[c][e].begin() + 512, f->head[c][e].end());
    }
  }
  // Quantising changes the taps. Copying them back lets the expected output be worked out from the
  // taps the convolver really gets, so the rounding does not count as its error.
  kt540gen::QuantiseRecord(&r);
  // Read the quantised taps back, in the same order.
  size_t b = 0;
  if (r.flags & 1) {
    for (int e = 0; e < 2; ++e) {
      for (int j = 0; j < 12; ++j, ++b) std::copy(r.blocks[b].begin(), r.blocks[b].end(), f->tail[e].begin() + 512 * j);
    }
  }
  // This walk must match the order of writing above: `b` carries on after the 24 tail blocks when
  // there is a tail, and starts at 0 otherwise.
  for (int c = 0; c < 5; ++c) {
    if (!(r.flags & kMask[c])) continue;
    for (int e = 0; e < 2; ++e) {
      for (int p = 0; p < 2; ++p, ++b) std::copy(r.blocks[b].begin(), r.blocks[b].end(), f->head[c][e].begin() + 512 * p);
    }
  }
  return r;
}

// `m` holds a pair of gains, left ear then right ear, for each input in the convolver's order.
// They are 16-bit in units of 1/16384, so they must lie from -2 to just under 2; 0.75 is stored as
// 12288.
CoefficientRecord MixRecord(int8_t kind, uint8_t rateCode, const double m[10]) {
  CoefficientRecord r;
  r.kind = kind;
  r.rateCode = rateCode;
  for (int i = 0; i < 10; ++i) r.mixMatrix[i] = static_cast<int16_t>(std::lround(m[i] * 16384));
  return r;
}

struct Lcg {
  uint32_t s;
  double Next() {
    // The state wraps modulo 2^32, and the upper 24 bits are scaled to the range from -1 up to but
    // not including 1. A fixed seed thus repeats the same noise on every run.
    s = s * 1664525u + 1013904223u;
    return (s >> 8) / 16777216.0 * 2.0 - 1.0;
  }
};

// The convolver under test takes its records from table_, which each test fills through Load, and
// its switches from params_, which belongs to the engine. A test calls Load, then MakeConvolver,
// then Run; the convolver keeps its history from one Run to the next.
class HeadphoneConvolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CpuInfo cpu = ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&iface_, &host_, nullptr, &cpu), S_OK);
    engine_ = static_cast<CSoundEngine*>(iface_);
    params_ = engine_->GetParams();
    // Speaker type 1 with its switch on makes Process convolve; with the switch off the planes
    // would pass through unchanged.
    params_->speakerType = 1;
    params_->headphoneVirtualizer = 1;
  }
  void TearDown() override {
    // The convolver was given both the table and the engine, so it goes before either. Shutdown
    // comes last, when everything taken from the machine has been given back, and params_ is
    // invalid once the engine is released.
    delete convolver_;
    table_.FreeAll();
    if (iface_ != nullptr) EXPECT_EQ(iface_->Release(), 0u);
    std::vector<std::string> problems = machine_.Shutdown();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  // The table holds `records` first, then plain fillers up to 13.
  void Load(std::vector<CoefficientRecord> records) {
    // The fillers carry kind 100, which no test selects, so they only make up the table's 13
    // slots.
    static const double kFiller[10] = {};
    while (records.size() < 13) records.push_back(MixRecord(100, 0xFF, kFiller));
    // The old records are freed before the slots are filled again. Each test follows Load with
    // MakeConvolver, so no convolver runs on from a table that changed under it.
    table_.FreeAll();
    for (ULONG i = 0; i < 13; ++i) {
      const std::vector<uint8_t> bytes = kt540gen::EncodeRecord(records[i]);
      PUCHAR block = static_cast<PUCHAR>(AlignedNew(bytes.size()));
      std::memcpy(block, bytes.data(), bytes.size());
      table_.SetRecord(i, block);
    }
  }
  // Returns Init's answer. After a refusal the object stays in convolver_, for the next call or
  // TearDown to delete.
  bool MakeConvolver() {
    delete convolver_;
    convolver_ = new CHeadphoneConvolver(&table_, engine_);
    return convolver_->Init();
  }
  // Runs `frames` frames of the six engine planes (L, R, back L, back R, C,
  // LFE) through in blocks of n; returns the two ears.
  std::vector<std::vector<float>> Run(const std::vector<std::vector<float>>& planes, ULONG n) {
    // The frame count must be a multiple of n, because each round copies a full block.
    const size_t frames = planes[0].size();
    std::vector<std::vector<float>> ears(2, std::vector<float>(frames));
    std::vector<float> block[6];
    for (size_t at = 0; at < frames; at += n) {
      float* p[6];
      for (int i = 0; i < 6; ++i) {
        // Process writes the ears over planes 0 and 1, so it works on copies and the caller's
        // planes stay intact for comparison.
        block[i].assign(planes[i].begin() + at, planes[i].begin() + at + n);
        p[i] = block[i].data();
      }
      convolver_->Process(p, p, n);
      for (int e = 0; e < 2; ++e) std::copy(block[e].begin(), block[e].end(), ears[e].begin() + at);
    }
    return ears;
  }
  static std::vector<std::vector<float>> Noise(size_t frames, uint32_t seed, float level = 8000.0f) {
    // One generator fills the six planes in turn, so they all differ and a mixed-up channel shows.
    Lcg rng{seed};
    std::vector<std::vector<float>> planes(6, std::vector<float>(frames));
    for (auto& plane : planes) {
      for (float& v : plane) v = static_cast<float>(rng.Next() * level);
    }
    return planes;
  }

  plat::Machine machine_;
  NullHost host_;
  ISoundEngine* iface_ = nullptr;
  CSoundEngine* engine_ = nullptr;
  CEngineParams* params_ = nullptr;
  CCoefficientTable table_;
  CHeadphoneConvolver* convolver_ = nullptr;
};

// The convolver's five inputs from the engine's planes with speaker type 1
// (the LFE joins left and right), on its own ±1 scale.
std::map<std::string, std::vector<double>> Inputs(const std::vector<std::vector<float>>& planes) {
  // The plane that feeds each input: input 1 is the centre, plane 4, and input 2 is the right,
  // plane 1.
  static const int kPlaneOf[5] = {0, 4, 1, 2, 3};
  std::map<std::string, std::vector<double>> in;
  for (int c = 0; c < 5; ++c) {
    std::vector<double>& x = in["x" + std::to_string(c)];
    for (size_t t = 0; t < planes[0].size(); ++t) {
      float v = planes[kPlaneOf[c]][t];
      if (c == 0 || c == 2) v += planes[5][t];
      x.push_back(static_cast<double>(v * (1.0f / 32768.0f)));
    }
  }
  return in;
}

TEST_F(HeadphoneConvolverTest, EqualsDirectConvolutionForEveryPartitionLayout) {
  SKIP_WITHOUT_SCIPY();
  struct Layout {
    const char* what;
    ULONG frames;       // per call
    int tailPartitions; // -1: no tail in the record
    bool backHeads;
  };
  const Layout layouts[] = {
      {"heads only, 512-frame calls", 512, -1, true},
      {"one tail partition, 256-frame calls", 256, 1, true},
      {"five tail partitions, 128-frame calls", 128, 5, true},
      {"the whole tail, 128-frame calls", 128, 12, true},
      {"the whole tail, no back heads, 256-frame calls", 256, 12, false},
  };
  // The negative gain checks that the sign survives storage and mixing.
  const double gains[5] = {0.5, 0.35, 0.5, -0.25, 0.75};
  // One oracle run for every layout: each layout's arrays carry its index.
  std::map<std::string, std::vector<double>> arrays;
  const int count = static_cast<int>(sizeof(layouts) / sizeof(layouts[0]));
  for (int li = 0; li < count; ++li) {
    const Layout& layout = layouts[li];
    const std::string L = "L" + std::to_string(li) + "_";
    // The -1 of a layout without a tail wraps in unsigned arithmetic, giving 7 + 512 - 1 = 518, a
    // valid seed like the others.
    Lcg rng{7u + layout.frames + static_cast<uint32_t>(layout.tailPartitions)};
    Filters f;
    // Without back heads only left, centre and right get early filters; the back inputs still
    // reach the tail through their gains.
    for (int c = 0; c < (layout.backHeads ? 5 : 3); ++c) {
      for (int e = 0; e < 2; ++e) {
        f.head[c][e].resize(kHeadTaps);
        for (double& v : f.head[c][e]) v = rng.Next() * 0.25;
      }
    }
    if (layout.tailPartitions >= 0) {
      for (int e = 0; e < 2; ++e) {
        f.tail[e].resize(kTailTaps);
        for (int n = 0; n < kTailTaps; ++n) f.tail[e][n] = rng.Next() * 0.1 * std::exp(-n / 2000.0);
      }
    }
    Load({MakeRecord(1, 0, &f, layout.tailPartitions, gains)});
    ASSERT_TRUE(MakeConvolver()) << layout.what;
    // Long enough for every tail partition to be reached, plus a block.
    const size_t frames = layout.tailPartitions > 0 ? 512 * 16 : 512 * 4;
    const auto planes = Noise(frames, 11u + li);
    const auto ears = Run(planes, layout.frames);
    for (auto& [name, values] : Inputs(planes)) arrays[L + name] = values;
    for (int e = 0; e < 2; ++e) {
      arrays[L + "y" + std::to_string(e)] = std::vector<double>(ears[e].begin(), ears[e].end());
      for (int c = 0; c < 5; ++c) {
        // Inputs without a head are sent as zeros, so the script can convolve all five alike.
        arrays[L + "h" + std::to_string(c) + std::to_string(e)] =
            f.head[c][e].empty() ? std::vector<double>(kHeadTaps, 0.0) : f.head[c][e];
      }
      std::vector<double> tail = f.tail[e];
      // Partitions beyond the widths' count are not part of the filter.
      if (!tail.empty()) tail.resize(512 * layout.tailPartitions);
      // numpy refuses to convolve with an empty array, so a missing tail is sent as a single zero
      // tap.
      if (tail.empty()) tail.push_back(0.0);
      arrays[L + "t" + std::to_string(e)] = tail;
    }
    // Output is late by whatever a call lacks of a 512-frame partition: 128-frame calls give 384
    // frames, 512-frame calls none.
    arrays[L + "lat"] = {static_cast<double>(512 - layout.frames)};
  }
  arrays["g"] = std::vector<double>(gains, gains + 5);
  arrays["count"] = {static_cast<double>(count)};
  // The reference convolves each input with its own head, and the gain-weighted sum of the inputs,
  // delayed by 1024 frames, with the ear's one tail. It is scaled back by 32768 and compared with
  // the output shifted by the latency.
  auto a = scipy_oracle::Run(
      "for li in range(int(data['count'][0])):\n"
      "    d = lambda k: data['L%d_%s' % (li, k)]\n"
      "    x = [d('x%d' % c) for c in range(5)]\n"
      "    N = len(x[0]); lat = int(d('lat')[0])\n"
      "    mono = sum(data['g'][c] * x[c] for c in range(5))\n"
      "    late = np.concatenate([np.zeros(1024), mono])[:N]\n"
      "    for e in range(2):\n"
      "        ref = sum(np.convolve(x[c], d('h%d%d' % (c, e)))[:N] for c in range(5))\n"
      "        ref = 32768.0 * (ref + np.convolve(late, d('t%d' % e))[:N])\n"
      "        got = d('y%d' % e)\n"
      "        put('err%d_%d' % (li, e), np.max(np.abs(got[lat:] - ref[:N - lat])))\n"
      "        put('peak%d_%d' % (li, e), np.max(np.abs(ref)))\n"
      "        put('early%d_%d' % (li, e), np.max(np.abs(got[:lat])) if lat else 0.0)\n",
      arrays);
  for (int li = 0; li < count; ++li) {
    for (int e = 0; e < 2; ++e) {
      const std::string i = std::to_string(li) + "_" + std::to_string(e);
      // Checked before the division below: a reference near silence would make the relative error
      // meaningless.
      ASSERT_GT(a["peak" + i], 1000.0) << layouts[li].what;
      // Float rounding of 7 transforms and up to 2000 products per bin.
      EXPECT_LT(a["err" + i] / a["peak" + i], 2e-5) << layouts[li].what << ", ear " << e << ": error " << a["err" + i];
      EXPECT_EQ(a["early" + i], 0.0) << layouts[li].what << ": nothing before the latency";
      std::printf("[ figures  ] %s, ear %d: max error %.3g of peak %.0f (%.2g relative)\n", layouts[li].what, e,
                  a["err" + i], a["peak" + i], a["err" + i] / a["peak" + i]);
    }
  }
}

TEST_F(HeadphoneConvolverTest, AUnitTapPassesItsChannelToItsEarLateByTheBlockRemainder) {
  struct Case {
    int channel, ear;
    ULONG frames;
    bool boost;
  };
  // The channel is an input number, not a plane number, so channel 1 is the centre. Between them
  // the cases cover all five inputs and block sizes from 64 to 512.
  const Case cases[] = {{0, 0, 128, false}, {1, 1, 256, false}, {2, 1, 512, false}, {3, 0, 128, true}, {4, 1, 64, false}};
  static const int kPlaneOf[5] = {0, 4, 1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << c.channel << " ear " << c.ear << " frames " << c.frames);
    Filters f;
    f.head[c.channel][c.ear].assign(kHeadTaps, 0.0);
    f.head[c.channel][c.ear][0] = 1.0;
    Load({MakeRecord(1, 0, &f)});
    ASSERT_TRUE(MakeConvolver());
    // Set after Init, so the convolver has to read the switch while it processes.
    params_->downmixBoost = c.boost;
    auto planes = Noise(2048, 3u);
    // With speaker type 1 the LFE is added to left and right, which would spoil the single-channel
    // expectation for inputs 0 and 2.
    std::fill(planes[5].begin(), planes[5].end(), 0.0f);
    const auto ears = Run(planes, c.frames);
    const ULONG lat = 512 - c.frames;
    const float gain = c.boost ? 2.0f : 1.0f;
    for (size_t t = 0; t < 2048; ++t) {
      const float expected = t < lat ? 0.0f : gain * planes[kPlaneOf[c.channel]][t - lat];
      // The margin grows with the sample: 0.044 at 8000, and 0.068 at the boosted 16000.
      ASSERT_NEAR(ears[c.ear][t], expected, 0.02f + 3e-6f * std::fabs(expected)) << t;
      ASSERT_NEAR(ears[1 - c.ear][t], 0.0f, 0.02f) << t;
    }
  }
  params_->downmixBoost = 0;
}

TEST_F(HeadphoneConvolverTest, PlainMixKindsSwitchesAndTheLfe) {
  // Kind 4: the 5 x 2 matrix, no convolution.
  const double m[10] = {1.0, 0.0, 0.5, 0.5, 0.0, 1.0, 0.25, 0.0, 0.0, 0.75};
  Filters f;
  f.head[0][0].assign(kHeadTaps, 0.0);
  f.head[0][0][0] = 1.0;
  // Init needs a mode 1 record even though the mix is what is tested first; the any-rate one
  // serves for that.
  Load({MakeRecord(1, 0xFF, &f), MixRecord(4, 0, m)});
  ASSERT_TRUE(MakeConvolver());
  convolver_->SelectRecord(4, 48000);
  auto planes = Noise(1024, 5u);
  std::fill(planes[5].begin(), planes[5].end(), 0.0f);
  // Calls of 512 frames have no latency, so the ears can be compared with the planes at the same
  // index.
  auto ears = Run(planes, 512);
  EXPECT_EQ(convolver_->GetKind(), 4);
  for (size_t t = 0; t < 1024; t += 37) {
    const double l = planes[0][t] + 0.5 * planes[4][t] + 0.25 * planes[2][t];
    const double r = planes[1][t] + 0.5 * planes[4][t] + 0.75 * planes[3][t];
    EXPECT_NEAR(ears[0][t], l, 0.01) << t;
    EXPECT_NEAR(ears[1][t], r, 0.01) << t;
  }

  // The any-rate record of mode 1 serves 44100 Hz; the LFE joins the left
  // input only with speaker type 1.
  convolver_->SelectRecord(1, 44100);
  planes = Noise(1024, 6u);
  ears = Run(planes, 512);
  EXPECT_EQ(convolver_->GetKind(), 1);
  EXPECT_NEAR(ears[0][700], planes[0][700] + planes[5][700], 0.02);
  params_->speakerType = 2;
  // The same planes run again without a reset. The filter's only nonzero tap is the first, so
  // nothing of the previous run carries over.
  ears = Run(planes, 512);
  EXPECT_NEAR(ears[0][700], planes[0][700], 0.02);

  // No record for the request: the default filters stay.
  convolver_->SelectRecord(7, 48000);
  ears = Run(planes, 512);
  EXPECT_EQ(convolver_->GetKind(), 1);
  EXPECT_NEAR(ears[0][700], planes[0][700], 0.02);

  // Switched off for its speaker type: the planes pass untouched.
  for (int type : {1, 4}) {
    params_->speakerType = type;
    params_->headphoneVirtualizer = 0;
    params_->stereoVirtualizer = 0;
    ears = Run(planes, 128);
    // Equality is exact and at the same index, though 128-frame calls would come out 384 frames
    // late if they were convolved.
    EXPECT_EQ(ears[0], planes[0]);
    EXPECT_EQ(ears[1], planes[1]);
  }
}

TEST_F(HeadphoneConvolverTest, InitFailsWithoutTheTableABadHeaderOrTheDefaultRecord) {
  const double m[10] = {};
  Filters f;
  f.head[1][0].assign(kHeadTaps, 0.0);
  struct Case {
    const char* what;
    std::vector<CoefficientRecord> records;
    bool ok;
  };
  // The rate codes seen here are 0 for 48000 Hz, 1 for 44100 Hz and 0xFF for any rate. A code of 9
  // makes Init refuse the whole table, although the default record beside it is good.
  CoefficientRecord badRate = MixRecord(3, 0, m);
  badRate.rateCode = 9;
  const Case cases[] = {
      {"mode 1 at 48000 Hz", {MakeRecord(1, 0, &f)}, true},
      {"mode 1 at any rate", {MixRecord(2, 0, m), MakeRecord(1, 0xFF, &f)}, true},
      {"mode 1 only at 44100 Hz", {MakeRecord(1, 1, &f)}, false},
      {"one record of an unknown rate", {MakeRecord(1, 0, &f), badRate}, false},
  };
  for (const Case& c : cases) {
    Load(c.records);
    EXPECT_EQ(MakeConvolver(), c.ok) << c.what;
  }
  table_.FreeAll();
  EXPECT_FALSE(MakeConvolver()) << "an empty table";
}

// --- The engine with the generated file on its disk ------------------------------------------

class VirtualizerSwitchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (iface_ != nullptr) EXPECT_EQ(iface_->Release(), 0u);
    std::vector<std::string> problems = machine_.Shutdown();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  // The file must be on the disk before this call, since the tests look for the coefficient table
  // as soon as Init has returned.
  void Start(ULONG speakerType) {
    CpuInfo cpu = ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&iface_, &host_, nullptr, &cpu), S_OK);
    engine_ = static_cast<CSoundEngine*>(iface_);
    ASSERT_EQ(engine_->Init(48000, speakerType), S_OK);
  }
  plat::Machine machine_;
  StreamHost host_;
  ISoundEngine* iface_ = nullptr;
  CSoundEngine* engine_ = nullptr;
};

TEST_F(VirtualizerSwitchTest, HeadphoneAndStereoSwitchesWorkWithTheGeneratedFile) {
  const std::vector<uint8_t> file = kt540gen::BuildCoefficientFile();
  ASSERT_TRUE(machine_.files().PutFile("WINDOWS/System32/ZynFltr.dll", std::string(file.begin(), file.end())));
  Start(1);
  ASSERT_NE(engine_->GetCoefficientTable(), nullptr);
  IHeadphoneVirtualizer* headphones = nullptr;
  ASSERT_EQ(iface_->QueryInterface(IID_IHeadphoneVirtualizer, reinterpret_cast<PVOID*>(&headphones)), S_OK);
  EXPECT_EQ(headphones->EnableHeadphoneVirtualizer(1), S_OK);
  EXPECT_EQ(headphones->SetHeadphoneVirtualizerLevel(2), S_OK);
  EXPECT_TRUE(engine_->GetOutputProcessor()->HasConvolver());
  EXPECT_EQ(engine_->GetParams()->headphoneVirtualizer, 1);
  // Each interface obtained by a query holds a reference, which must go before TearDown expects
  // the last Release to return 0.
  headphones->Release();

  // The stereo virtualiser on two speakers, with the control panel's default mode 5.
  ASSERT_EQ(engine_->SetSpeakerType(4), S_OK);
  IStereoVirtualizer* stereo = nullptr;
  ASSERT_EQ(iface_->QueryInterface(IID_IStereoVirtualizer, reinterpret_cast<PVOID*>(&stereo)), S_OK);
  EXPECT_EQ(stereo->SetStereoVirtualizerLevel(5), S_OK);
  EXPECT_EQ(stereo->EnableStereoVirtualizer(1), S_OK);
  stereo->Release();
}

TEST_F(VirtualizerSwitchTest, WithoutAUsableFileTheSwitchAnswersOutOfMemory) {
  std::vector<uint8_t> file = kt540gen::BuildCoefficientFile();
  // Another key's file: the records do not descramble.
  coefficient_file::Scrambler mine, other;
  other.keyIndex = 3;
  // Each record byte has the built file's scrambling taken off and the other key's put on. The
  // bytes before the records stay as they were built.
  for (size_t i = coefficient_file::kRecordsOffset; i < file.size(); ++i) file[i] = other.Apply(mine.Apply(file[i]));
  ASSERT_TRUE(machine_.files().PutFile("WINDOWS/System32/ZynFltr.dll", std::string(file.begin(), file.end())));
  Start(1);
  // Start has already required Init to succeed, so an unusable file does not stop the engine; the
  // failure appears only when the virtualiser is switched on.
  EXPECT_EQ(engine_->GetCoefficientTable(), nullptr);
  IHeadphoneVirtualizer* headphones = nullptr;
  ASSERT_EQ(iface_->QueryInterface(IID_IHeadphoneVirtualizer, reinterpret_cast<PVOID*>(&headphones)), S_OK);
  EXPECT_EQ(headphones->EnableHeadphoneVirtualizer(1), E_OUTOFMEMORY);
  // The refused switch leaves the parameter off, so processing does not count on a convolver that
  // could not be made.
  EXPECT_EQ(engine_->GetParams()->headphoneVirtualizer, 0);
  headphones->Release();
}

}  // namespace
