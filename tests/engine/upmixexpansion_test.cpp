// The 7.1 expansion stage with the matrix decoder on: the back pair of the
// multichannel bus decoded into back and side pairs, everything else 5 ms
// late and 3 dB down to match, for a table of encoded back directions; and
// the stereo stage's silent pairs from block to block.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "cpuinfo.h"
#include "engine_fakes.h"
#include "engineparams.h"
#include "machine.h"
#include "matrixdecoder.h"
#include "multiratebus.h"
#include "soundengine.h"
#include "upmixstage.h"

namespace {

// A multichannel bus whose every block comes from `fill`: frame index, plane
// (the engine's order FL, FR, BL, BR, C, LFE, SL, SR) -> sample.
class FedBus : public CMultirateBus {
 public:
  std::function<float(ULONG, ULONG)> fill;
  ULONG frame = 0;
  ULONG pairsGiven = 0xF;  // the pairs the read flags: bit 0 front, 1 centre/LFE, 2 back, 3 side
  NTSTATUS ReadFloat8(float* f0, float* f1, ULONG* ff, float* c0, float* c1, ULONG* cf, float* b0, float* b1,
                      ULONG* bf, float* s0, float* s1, ULONG* sf, ULONG frames, ULONG) override {
    float* planes[8] = {f0, f1, b0, b1, c0, c1, s0, s1};
    for (ULONG i = 0; i < frames; ++i)
      for (ULONG p = 0; p < 8; ++p) planes[p][i] = fill ? fill(frame + i, p) : 0.0f;
    frame += frames;
    *ff = pairsGiven & 1;
    *cf = (pairsGiven >> 1) & 1;
    *bf = (pairsGiven >> 2) & 1;
    *sf = (pairsGiven >> 3) & 1;
    return STATUS_SUCCESS;
  }
  // The stereo bus's read: the front planes while `fill` is set, else nothing.
  NTSTATUS ReadFloat2(float* p0, float* p1, ULONG* flag, ULONG frames, ULONG) override {
    if (!fill) return STATUS_SUCCESS;
    for (ULONG i = 0; i < frames; ++i) {
      p0[i] = fill(frame + i, 0);
      p1[i] = fill(frame + i, 1);
    }
    frame += frames;
    *flag = 1;
    return STATUS_SUCCESS;
  }
  // The stereo stage takes the front pair lent: the same read, into planes
  // of the fake's own.
  BOOLEAN LendFrontPair(float** p0, float** p1, ULONG frames) override {
    ULONG flag = 0;
    ReadFloat2(lent[0].data(), lent[1].data(), &flag, frames, 0);
    if (flag == 0) return FALSE;
    *p0 = lent[0].data();
    *p1 = lent[1].data();
    return TRUE;
  }
  std::vector<float> lent[2] = {std::vector<float>(CUpmixStage::kMaxFrames),
                                std::vector<float>(CUpmixStage::kMaxFrames)};
  // The undecoded expansion takes every pair lent: the same read, into
  // planes of the fake's own, the flagged pairs given.
  ULONG LendPairs(float* (*planes)[2], ULONG frames) override {
    float* own[8];
    for (ULONG p = 0; p < 8; ++p) own[p] = lentAll[p].data();
    ULONG flags[4] = {};  // front, back, centre/LFE, side
    ReadFloat8(own[0], own[1], &flags[0], own[4], own[5], &flags[2], own[2], own[3], &flags[1], own[6], own[7],
               &flags[3], frames, 0);
    ULONG given = 0;
    for (ULONG pair = 0; pair < 4; ++pair) {
      if (flags[pair] == 0) continue;
      planes[pair][0] = own[2 * pair];
      planes[pair][1] = own[2 * pair + 1];
      given |= 1u << pair;
    }
    return given;
  }
  std::vector<float> lentAll[8] = {
      std::vector<float>(CUpmixStage::kMaxFrames), std::vector<float>(CUpmixStage::kMaxFrames),
      std::vector<float>(CUpmixStage::kMaxFrames), std::vector<float>(CUpmixStage::kMaxFrames),
      std::vector<float>(CUpmixStage::kMaxFrames), std::vector<float>(CUpmixStage::kMaxFrames),
      std::vector<float>(CUpmixStage::kMaxFrames), std::vector<float>(CUpmixStage::kMaxFrames)};
};

class ExpansionTest : public ::testing::Test {
 protected:
  // The 7.1 expansion stage on a multichannel bus, or (expansion 0) the
  // stereo stage on a stereo bus.
  void Start(ULONG rate, ULONG expansion = 1, ULONG speakerType = 7) {
    CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&iface_, &host_, nullptr, &cpu), S_OK);
    engine_ = static_cast<CSoundEngine*>(iface_);
    ASSERT_EQ(engine_->SetMaxChannels(8), S_OK);
    ASSERT_EQ(engine_->Init(rate, 7), S_OK);
    bus_ = new FedBus();

    ASSERT_EQ(bus_->Build(engine_, rate, expansion ? 8 : 2, 0, expansion ? kBusMultichannel : kBusMixRate), S_OK);
    stage_ = new CUpmixStage();
    stage_->NonDelegatingAddRef();
    ASSERT_EQ(stage_->Init(engine_, bus_, speakerType, rate, 8, expansion), S_OK);
  }
  void TearDown() override {
    if (bus_ != nullptr) bus_->Connect(nullptr);
    if (stage_ != nullptr) stage_->NonDelegatingRelease();
    if (bus_ != nullptr) bus_->NonDelegatingRelease();
    if (iface_ != nullptr) iface_->Release();
    const auto problems = machine_.Shutdown();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  void Decoder(LONG enable, LONG mode) {
    LONG record[5] = {enable, mode, 7, 3, 0};
    static_cast<IMatrixDecoderControl*>(engine_)->SetMatrixDecoder(record);
  }
  // One block of the stereo stage: a ramp on the front pair, or silence.
  void StereoBlock(bool sound) {
    bus_->fill = nullptr;
    if (sound) bus_->fill = [](ULONG i, ULONG p) { return (p == 0 ? 0.25f : -0.25f) + 0.001f * float(i % 128); };
    bus_->Step(kStepVoices, 128);
    stage_->Service();
  }
  // One block through the stage and the main bus's delayed read: 8 planes.
  std::vector<std::vector<float>> Block() {
    bus_->Step(kStepVoices, 128);  // the bus's block size, as its pass sets it
    stage_->Service();
    std::vector<std::vector<float>> out(8, std::vector<float>(128));
    ULONG flags[4] = {};
    stage_->ReadFloat8(out[0].data(), out[1].data(), &flags[0], out[4].data(), out[5].data(), &flags[2],
                       out[2].data(), out[3].data(), &flags[1], out[6].data(), out[7].data(), &flags[3], 128, 0);
    return out;
  }

  plat::Machine machine_;
  engine_fakes::NullHost host_;
  ISoundEngine* iface_ = nullptr;
  CSoundEngine* engine_ = nullptr;
  FedBus* bus_ = nullptr;
  CUpmixStage* stage_ = nullptr;
};

TEST_F(ExpansionTest, EverythingButTheBacksLeavesFiveMillisecondsLateAndThreeDecibelsDown) {
  for (ULONG rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    Start(rate);
    const ULONG delay = rate == 48000 ? 240 : 220;
    EXPECT_EQ(stage_->GetDelayFrames(), delay);
    Decoder(1, 3);
    bus_->fill = [](ULONG frame, ULONG plane) { return frame == 10 && (plane == 4 || plane == 0) ? 1000.0f : 0.0f; };
    std::vector<float> centre, left;
    for (int b = 0; b < 4; ++b) {
      const auto out = Block();
      if (b == 0) {
        ASSERT_NE(stage_->GetMatrixDecoder(), nullptr) << "made at the first block after the group turned it on";
      }
      centre.insert(centre.end(), out[4].begin(), out[4].end());
      left.insert(left.end(), out[0].begin(), out[0].end());
    }
    for (size_t i = 0; i < centre.size(); ++i) {
      const float expected = i == 10 + delay ? 1000.0f * upmix_stage::kDelayedLevel : 0.0f;
      ASSERT_NEAR(centre[i], expected, 1e-3) << "centre at " << i;
      ASSERT_NEAR(left[i], expected, 1e-3) << "front left at " << i;
    }
    Decoder(0, 3);
    Block();
    EXPECT_EQ(stage_->GetMatrixDecoder(), nullptr) << "the group switched it off";
    TearDown();
    stage_ = nullptr, bus_ = nullptr, iface_ = nullptr;
  }
}

TEST_F(ExpansionTest, EncodedBackDirectionsDecodeOntoBackAndSidePairs) {
  Start(48000);
  // The back pair is decoded as a stereo pair: one side stays on its back
  // speaker, in-phase content goes to the side pair (spread by mode 2's
  // centre width), antiphase content stays on the back pair.
  struct Case {
    const char* name;
    float bl, br;
    ULONG dominant, partner;  // planes; the partner carries the same
    double minSeparationDb[2];  // modes 2 and 3
  };
  const Case cases[] = {{"back left only", 1, 0, 2, 2, {30, 30}},
                        {"back right only", 0, 1, 3, 3, {30, 30}},
                        {"both backs in phase", 1, 1, 6, 7, {2, 30}},
                        {"backs in antiphase", 1, -1, 2, 3, {30, 30}}};
  for (LONG mode : {2L, 3L}) {
    for (const Case& c : cases) {
      Decoder(0, mode);
      Block();
      Decoder(1, mode);
      bus_->fill = [&](ULONG frame, ULONG plane) {
        const float s = 8000.0f * std::sin(2 * 3.14159265f * 500.0f * float(frame) / 48000.0f);
        return plane == 2 ? c.bl * s : plane == 3 ? c.br * s : 0.0f;
      };
      std::vector<double> energy(8, 0.0);
      for (int b = 0; b < 120; ++b) {
        const auto out = Block();
        if (b < 60) continue;  // the steering settles
        for (ULONG p = 0; p < 8; ++p)
          for (float x : out[p]) energy[p] += double(x) * x;
      }
      double others = 0;
      for (ULONG p : {2u, 3u, 6u, 7u})
        if (p != c.dominant && p != c.partner) others = std::max(others, energy[p]);
      const double separation = 10 * std::log10(energy[c.dominant] / (others + 1e-9));
      std::printf("mode %ld, %s: plane %u leads the other decoded planes by %.1f dB\n", long(mode), c.name,
                  c.dominant, separation);
      EXPECT_GT(separation, c.minSeparationDb[mode - 2]) << c.name << ", mode " << mode;
      for (ULONG p : {0u, 1u, 4u, 5u}) EXPECT_LT(energy[p], 1e-6) << "nothing of the backs reaches plane " << p;
    }
  }
}

// The pairs the stereo stage leaves silent hold zeros behind the denormal
// guard whatever the block before did (sounded, was spread by Dual2D, or was
// silent too).
TEST_F(ExpansionTest, StereoStagePairsLeftSilentHoldTheGuardAndZerosAfterAnyBlock) {
  Start(48000, 0);
  struct Case {
    bool sound;
    LONG dual2D;
    ULONG firstSilentPlane;  // 8: no plane is expected silent
  } blocks[] = {{false, 0, 0}, {false, 0, 0}, {true, 0, 2}, {true, 0, 2}, {true, 1, 8},
                {false, 1, 0}, {true, 1, 8}, {true, 0, 2}, {false, 0, 0}, {true, 0, 2}};
  std::vector<float> silent(128, 0.0f);
  silent[0] = upmix_stage::kDenormalGuard;
  for (size_t b = 0; b < sizeof(blocks) / sizeof(blocks[0]); ++b) {
    const Case& c = blocks[b];
    const LONG dual2D[3] = {c.dual2D, 7, 3};
    ASSERT_EQ(engine_->SetDual2DParams(dual2D), S_OK);
    StereoBlock(c.sound);
    for (ULONG i = 0; i < 8; ++i) {
      const std::vector<float> plane(stage_->GetPlane(i), stage_->GetPlane(i) + 128);
      if (i >= c.firstSilentPlane) {
        ASSERT_EQ(plane, silent) << "block " << b << " plane " << i;
      } else if (c.sound && i >= 2 && i != 5) {
        // Spread by Dual2D: the back, centre and side planes carry the front.
        ASSERT_NE(plane, silent) << "block " << b << " plane " << i;
      }
    }
  }
}

TEST_F(ExpansionTest, StereoStageOnTwoSpeakersClearsItsOtherPairsAgainAfterAnyBlockThatWroteThem) {
  // Dual2D on two speakers leaves the other pairs plain zeros without
  // placement, spreads the front onto them with it.
  Start(48000, 0, 2);
  const LONG dual2D[3] = {1, 7, 3};
  ASSERT_EQ(engine_->SetDual2DParams(dual2D), S_OK);
  enum Expect { kZeros, kSpread, kGuard };
  struct Case {
    bool sound;
    LONG placement;
    Expect others;
  } blocks[] = {{true, 0, kZeros},  {true, 0, kZeros}, {true, 1, kSpread}, {true, 0, kZeros}, {true, 0, kZeros},
                {false, 0, kGuard}, {true, 0, kZeros}, {true, 1, kSpread}, {true, 1, kSpread}, {true, 0, kZeros}};
  const std::vector<float> zeros(128, 0.0f);
  std::vector<float> guarded = zeros;
  guarded[0] = upmix_stage::kDenormalGuard;
  for (size_t b = 0; b < sizeof(blocks) / sizeof(blocks[0]); ++b) {
    const Case& c = blocks[b];
    engine_->GetParams()->SetSpeakerPlacementMode(c.placement);
    StereoBlock(c.sound);
    for (ULONG i = 2; i < 8; ++i) {
      const std::vector<float> plane(stage_->GetPlane(i), stage_->GetPlane(i) + 128);
      if (c.others == kZeros) {
        ASSERT_EQ(plane, zeros) << "block " << b << " plane " << i;
      } else if (c.others == kGuard) {
        ASSERT_EQ(plane, guarded) << "block " << b << " plane " << i;
      } else if (i != 5) {
        ASSERT_NE(plane, zeros) << "block " << b << " plane " << i;
      }
    }
  }
}

}  // namespace

namespace {

// What the main bus's reads of every width take from the stereo stage: the
// pairs that sound are stored into a clear flag and added onto a set one,
// in the reader's pair order, a pair is added only when every pair before it
// holds signal, and the pairs left silent are neither written nor flagged.
// Blocks of the front alone and of the Dual2D spread onto every pair.
TEST_F(ExpansionTest, StereoStageReadsStoreOrAddEachSoundingPairAndLeaveTheRestAlone) {
  Start(48000, 0);
  constexpr float kOld = 5.0f;      // what the reader's planes held
  constexpr float kUntouched = -9.0f;
  for (LONG dual2D : {0L, 1L}) {
    const LONG params[3] = {dual2D, 7, 3};
    ASSERT_EQ(engine_->SetDual2DParams(params), S_OK);
    StereoBlock(true);
    for (ULONG width : {2u, 4u, 6u, 8u}) {
      for (ULONG setFlags = 0; setFlags < (1u << (width / 2)); ++setFlags) {
        // The planes and flags in the stage's pair order front, back,
        // centre/LFE, side.
        std::vector<std::vector<float>> out(8, std::vector<float>(128, kUntouched));
        ULONG flags[4] = {};
        for (ULONG pair = 0; pair < width / 2; ++pair) {
          flags[pair] = (setFlags >> pair) & 1;
          if (flags[pair] != 0) out[2 * pair] = out[2 * pair + 1] = std::vector<float>(128, kOld);
        }
        float* p[8];
        for (ULONG i = 0; i < 8; ++i) p[i] = out[i].data();
        switch (width) {
          case 2: stage_->ReadFloat2(p[0], p[1], &flags[0], 128, 0); break;
          case 4: stage_->ReadFloat4(p[0], p[1], &flags[0], p[2], p[3], &flags[1], 128, 0); break;
          case 6: stage_->ReadFloat6(p[0], p[1], &flags[0], p[4], p[5], &flags[2], p[2], p[3], &flags[1], 128, 0); break;
          default:
            stage_->ReadFloat8(p[0], p[1], &flags[0], p[4], p[5], &flags[2], p[2], p[3], &flags[1], p[6], p[7],
                               &flags[3], 128, 0);
            break;
        }
        bool holds = true;
        for (ULONG pair = 0; pair < width / 2; ++pair) {
          const bool was = ((setFlags >> pair) & 1) != 0;
          holds = holds && was;
          // The spread leaves the LFE plane silent, so the centre pair sounds too.
          const bool sounds = pair == 0 || dual2D != 0;
          EXPECT_EQ(flags[pair], (sounds || was) ? 1u : 0u) << dual2D << " " << width << " " << setFlags << " " << pair;
          for (ULONG k = 0; k < 2; ++k) {
            const float* own = stage_->GetPlane(2 * pair + k);
            const std::vector<float>& got = out[2 * pair + k];
            for (ULONG s = 0; s < 128; ++s) {
              const float before = was ? kOld : kUntouched;
              const float expected = !sounds ? before : holds ? before + own[s] : own[s];
              ASSERT_EQ(got[s], expected) << dual2D << " " << width << " " << setFlags << " plane " << 2 * pair + k
                                          << " at " << s;
            }
          }
        }
      }
    }
  }
}

}  // namespace

namespace {

// A source with a centre and LFE but no front or back pair (3.1 read past
// its split front): the expansion stage gives its centre pair, and the
// silent pairs as silence, and flags every pair it was asked for, so the
// next input's read adds onto the centre instead of overwriting it (the
// flags nest: a centre flagged behind an unflagged back counts as empty).
TEST_F(ExpansionTest, AReadFlagsEveryPairSoTheNextReadAddsOntoWhatItGave) {
  Start(48000, 1, 6);
  bus_->pairsGiven = 0x2;
  bus_->fill = [](ULONG i, ULONG p) { return p == 4 ? 100.0f + float(i % 128) : p == 5 ? -50.0f : 0.0f; };
  bus_->Step(kStepVoices, 128);
  stage_->Service();
  for (ULONG width : {6u, 8u}) {
    SCOPED_TRACE(width);
    std::vector<std::vector<float>> out(8, std::vector<float>(128, 7.0f));  // stale planes of the reader
    float* p[8];
    for (ULONG i = 0; i < 8; ++i) p[i] = out[i].data();
    ULONG flags[4] = {};
    for (int read = 0; read < 2; ++read) {
      if (width == 6) {
        stage_->ReadFloat6(p[0], p[1], &flags[0], p[4], p[5], &flags[2], p[2], p[3], &flags[1], 128, 0);
      } else {
        stage_->ReadFloat8(p[0], p[1], &flags[0], p[4], p[5], &flags[2], p[2], p[3], &flags[1], p[6], p[7],
                           &flags[3], 128, 0);
      }
      for (ULONG pair = 0; pair < width / 2; ++pair) EXPECT_EQ(flags[pair], 1u) << "read " << read << " pair " << pair;
    }
    for (ULONG s = 0; s < 128; ++s) {
      ASSERT_EQ(out[4][s], 2 * stage_->GetPlane(4)[s]) << "the centre of both reads, at " << s;
      ASSERT_EQ(out[5][s], 2 * stage_->GetPlane(5)[s]) << "the LFE of both reads, at " << s;
      for (ULONG plane : {0u, 1u, 2u, 3u}) ASSERT_LE(std::fabs(out[plane][s]), 1e-11f) << plane << " at " << s;
    }
    EXPECT_FLOAT_EQ(out[4][5], 2 * 105.0f);
    if (width == 8) EXPECT_LE(std::fabs(out[6][0]) + std::fabs(out[7][0]), 1e-11f) << "the side pair as silence";
    if (width == 6) EXPECT_EQ(out[6][0], 7.0f) << "a pair the read does not name is left alone";
  }
}

}  // namespace
