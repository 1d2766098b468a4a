// The matrix decoder: its level helpers and setters, then encoded directions
// (left, centre, right, surround and between) decoded in every mode, with
// the steering's separation in dB; the output mapping's boost, delays and
// the modes that leave the planes alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "engineparams.h"
#include "machine.h"
#include "matrixdecoder.h"
#include "soundengine.h"

namespace {

using namespace matrix_decoder;

TEST(MatrixDecoderLevelsTest, LogExpAndShapingAtTheirTellingValues) {
  struct Case {
    double (*f)(double);
    double x, expected;
  };
  const Case cases[] = {
      {LogLevel, 0.5, -0.0625},       {LogLevel, 0.25, -0.125},     {LogLevel, 1.0, 0.0},
      {LogLevel, 0.0, -1.0},          {ExpLevel, -0.0625, 0.499969}, {ExpLevel, 0.0, 0.999969},
      {ExpLevel, -2.0, 1.52587890625e-05}, {ExpLevel, -0.24, 0.06961370028},
      {ShapeSteering, 0.2, 0.5742864}, {ShapeSteering, 0.5, 0.7966465}, {ShapeSteering, -1.0, -1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.f(c.x), c.expected, 2e-7) << c.x;
  // A left-dominant steering of +1 drives the cancellation gains to their ends.
  EXPECT_NEAR(ExpLevel(0.2375 - 0.24), 0.97338, 1e-5);
  EXPECT_NEAR(ExpLevel(-0.2375 - 0.24), 0.005, 1e-4);
}

class MatrixDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&iface_, &host_, nullptr, &cpu), S_OK);
    engine_ = static_cast<CSoundEngine*>(iface_);
    params_ = engine_->GetParams();
  }
  void TearDown() override {
    delete decoder_;
    if (iface_ != nullptr) EXPECT_EQ(iface_->Release(), 0u);
    std::vector<std::string> problems = machine_.Shutdown();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  void Make(ULONG layout = 9, LONG mode = 3) {
    delete decoder_;
    decoder_ = new CMatrixDecoder(engine_);
    ASSERT_TRUE(decoder_->Init(layout, 0, 48000));
    decoder_->SetEnable(1);
    decoder_->SetMode(mode);
  }
  // Blocks of noise encoded as (a, b) times the same signal into the planes.
  void Feed(double a, double b, int blocks, uint32_t seed = 1) {
    for (int n = 0; n < blocks; ++n) {
      for (auto& plane : planes_) std::fill(plane.begin(), plane.end(), 0.0f);
      for (ULONG t = 0; t < 128; ++t) {
        seed = seed * 1664525u + 1013904223u;
        const double s = ((seed >> 8) / 16777216.0 * 2.0 - 1.0) * 8000.0;
        planes_[0][t] = static_cast<float>(a * s);
        planes_[1][t] = static_cast<float>(b * s);
      }
      float* p[8];
      for (int i = 0; i < 8; ++i) p[i] = planes_[i].data();
      decoder_->Process(p, p, 128, 0);
    }
  }

  plat::Machine machine_;
  engine_fakes::NullHost host_;
  ISoundEngine* iface_ = nullptr;
  CSoundEngine* engine_ = nullptr;
  CEngineParams* params_ = nullptr;
  CMatrixDecoder* decoder_ = nullptr;
  std::vector<std::vector<float>> planes_ = std::vector<std::vector<float>>(8, std::vector<float>(128));
};

TEST_F(MatrixDecoderTest, SettersClampAndPackTheControlWords) {
  Make(9, 3);
  EXPECT_EQ(decoder_->GetControlWord1(), (2 << 12) | (3 << 5) | 9);
  decoder_->SetMode(15);
  decoder_->SetDimension(20);
  decoder_->SetCentreWidth(9);
  decoder_->SetPanorama(5);
  EXPECT_EQ(decoder_->GetMode(), 10);
  EXPECT_EQ(decoder_->GetDimension(), 14);
  EXPECT_EQ(decoder_->GetCentreWidth(), 7);
  EXPECT_EQ(decoder_->GetPanorama(), 1);
  decoder_->SetPanorama(0);
  decoder_->SetDimension(0);
  decoder_->SetCentreWidth(0);
  const LONG preset[4] = {1, 0, 1, 0};
  decoder_->SetPreset(preset);
  EXPECT_EQ(decoder_->GetControlWord2(), (1 << 12) | (1 << 2) | 1);
  EXPECT_EQ(decoder_->Command(3, 0, 0, 0), -1);
  EXPECT_EQ(decoder_->Command(0x10000, 0, 0, 0), 1) << "only the low 16 bits are the command";
  // The first block initialises the frame state.
  EXPECT_NE(decoder_->GetResetMarker(), kResetMarker);
  decoder_->SetMode(3);
  Feed(0, 0, 1);
  EXPECT_EQ(decoder_->GetResetMarker(), kResetMarker);
  EXPECT_NEAR(decoder_->GetInputGainLeft(), 0.707106781, 1e-9);
  // Silence leaves the cancellation gains at rest.
  Feed(0, 0, 200);
  for (ULONG i = 0; i < 4; ++i) EXPECT_NEAR(decoder_->GetCancel(i), kRestingCancel, 1e-9);
}

// Where an encoded direction lands: the RMS of each decoded output over the
// last blocks, and the separation of the expected outputs from the loudest
// other one, in every mode (layout 9, seven outputs; the modes of layout 3
// have no surround outputs, modes 8 and 10 decode the other polarity).
TEST_F(MatrixDecoderTest, EncodedDirectionsSteerToTheirOutputsInEveryMode) {
  enum : ULONG { L = 1, C = 2, R = 4, LS = 8, RS = 16, BL = 64, BR = 128, Rear = LS | RS | BL | BR };
  struct Direction {
    const char* name;
    double a, b;  // left and right encoding gains
  };
  const double h = 0.70710678;
  const Direction directions[] = {
      {"left", 1, 0}, {"centre", h, h}, {"right", 0, 1}, {"surround", -h, h}, {"left-centre", 0.92388, 0.38268},
  };
  struct Expect {
    LONG mode;
    int direction;
    ULONG outputs;
    double minSeparationDb;
  };
  const Expect expectations[] = {
      // Steered modes: each direction to its own outputs, far above the rest.
      {0, 0, L, 30}, {0, 1, C, 30}, {0, 2, R, 30}, {0, 3, LS | RS, 20}, {0, 4, L | C, 30},
      {1, 0, L, 30}, {1, 1, C, 30}, {1, 2, R, 30}, {1, 3, Rear, 20},   {1, 4, L | C, 30},
      {3, 0, L, 30}, {3, 1, C, 30}, {3, 2, R, 30}, {3, 3, Rear, 20},   {3, 4, L | C, 30},
      {6, 0, L, 30}, {6, 1, C, 30}, {6, 2, R, 30}, {6, 3, Rear, 20},   {6, 4, L | C, 30},
      // The centre width (3 after Init) spreads the centre into the front pair.
      {2, 0, L, 30}, {2, 1, C | L | R, 20}, {2, 2, R, 30}, {2, 3, Rear, 20},
      {7, 0, L, 30}, {7, 1, C | L | R, 20}, {7, 2, R, 30}, {7, 3, Rear, 20},
      // The fixed matrix of row 0 separates little.
      {4, 0, L, 2}, {4, 2, R, 2},
      // Left, centre and right only.
      {5, 0, L, 30}, {5, 1, C, 30}, {5, 2, R, 30}, {5, 3, L | R, 100},
      // No centre output: a phantom centre in the front pair.
      {9, 0, L, 30}, {9, 1, L | R, 30}, {9, 2, R, 30}, {9, 3, LS | RS, 30},
      // The other polarity: the difference signal is the centre.
      {8, 0, L, 30}, {8, 3, C, 30}, {8, 2, R, 30},
      {10, 0, L, 30}, {10, 3, C, 30}, {10, 2, R, 30}, {10, 1, Rear, 30},
  };
  static const ULONG kShown[7] = {0, 1, 2, 3, 4, 6, 7};
  double levels[11][5][8];
  std::printf("[ figures  ] mode, direction: decoded levels in dB (L C R LS RS BL BR)\n");
  for (LONG mode = 0; mode <= 10; ++mode) {
    for (int di = 0; di < 5; ++di) {
      const Direction& d = directions[di];
      Make(9, mode);
      Feed(d.a, d.b, 250);  // the steering settles well within this
      double* rms = levels[mode][di];
      for (ULONG c = 0; c < 8; ++c) rms[c] = 0;
      for (int n = 0; n < 40; ++n) {
        Feed(d.a, d.b, 1, 7u + n);
        for (ULONG c = 0; c < 8; ++c) {
          const double* o = decoder_->GetBlockOutput(c);
          for (ULONG t = 0; t < 128; ++t) rms[c] += o[t] * o[t] / (40 * 128);
        }
      }
      std::string text;
      for (ULONG c : kShown) {
        char v[16];
        std::snprintf(v, sizeof v, " %6.1f", 10 * std::log10(rms[c] + 1e-20));
        text += v;
      }
      std::printf("[ figures  ] %2d %-12s%s\n", static_cast<int>(mode), d.name, text.c_str());
    }
  }
  for (const Expect& e : expectations) {
    const double* rms = levels[e.mode][e.direction];
    double inside = 0, outside = 0;
    for (ULONG c : kShown) {
      if (e.outputs & (1u << c)) {
        inside = std::max(inside, rms[c]);
      } else {
        outside = std::max(outside, rms[c]);
      }
    }
    // Silent other outputs count as 120 dB down.
    const double separation = std::min(120.0, 10 * std::log10((inside + 1e-30) / (outside + 1e-30)));
    EXPECT_GT(separation, e.minSeparationDb) << "mode " << e.mode << " " << directions[e.direction].name;
    std::printf("[ figures  ] mode %2d %-12s separation %.1f dB\n", static_cast<int>(e.mode),
                directions[e.direction].name, separation);
  }
}

TEST_F(MatrixDecoderTest, OutputMappingBoostAndModesThatLeaveThePlanes) {
  // A centred mono input: the boost raises the front outputs by +3 dB.
  Make(9, 3);
  Feed(0.70710678, 0.70710678, 100);
  const float off = planes_[4][64];
  Make(9, 3);
  params_->downmixBoost = 1;
  Feed(0.70710678, 0.70710678, 100);
  EXPECT_NEAR(planes_[4][64] / off, 46286.0 / 32768.0, 1e-5);
  params_->downmixBoost = 0;
  // Mode 1 writes no plane but the crossovers' back pair.
  Make(9, 1);
  Feed(0.5, 0.25, 3);
  for (ULONG t = 0; t < 128; t += 9) {
    EXPECT_EQ(planes_[4][t], 0.0f);
    EXPECT_EQ(planes_[0][t] * 0.25f, planes_[1][t] * 0.5f);
  }
}

}  // namespace
