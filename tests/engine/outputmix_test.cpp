// The output processor's plane operations: each fold-down and downmix as the
// matrix a unit impulse on every input plane reads off, vocal cancel, the
// back pair on the sides, the half-band interpolator's taps and history, the
// interleaved channel order and the sample writers' edge values in both the
// scalar and the vector variant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "outputmix.h"

namespace {

constexpr float k = 0.70795f, a = 0.87096f, b = 0.48978f;
enum : ULONG { L = 0, R = 1, BL = 2, BR = 3, C = 4, LFE = 5, SL = 6, SR = 7 };

struct Entry {
  ULONG out, in;
  float value;
};
using Matrix = std::vector<std::vector<float>>;

// Identity, with the listed entries set.
Matrix Expect(std::initializer_list<Entry> entries) {
  Matrix m(8, std::vector<float>(8, 0.0f));
  for (ULONG i = 0; i < 8; ++i) m[i][i] = 1.0f;
  for (const Entry& e : entries) m[e.out][e.in] = e.value;
  return m;
}

using Operation = VOID (*)(float* const*, const DownmixCase&, ULONG);

// Column `in` of the result is what an impulse on plane `in` becomes under
// op(planes, frames).
template <class Op>
Matrix Measure(Op op) {
  Matrix m(8, std::vector<float>(8, 0.0f));
  for (ULONG in = 0; in < 8; ++in) {
    float data[8][3] = {};
    float* planes[8];
    for (ULONG p = 0; p < 8; ++p) {
      planes[p] = data[p];
      data[p][1] = p == in ? 1.0f : 0.0f;
    }
    op(planes, 3);
    for (ULONG out = 0; out < 8; ++out) {
      m[out][in] = data[out][1];
      EXPECT_EQ(data[out][0], 0.0f);  // silence stays silent
    }
  }
  return m;
}

struct DownmixRow {
  ULONG type, mix;
  bool virtualizer;
  Matrix expected;
};

void CheckTable(Operation op, const std::vector<DownmixRow>& rows) {
  for (const DownmixRow& row : rows) {
    const DownmixCase c{row.type, row.mix, row.virtualizer};
    Matrix got = Measure([&](float* const* p, ULONG n) { op(p, c, n); });
    for (ULONG o = 0; o < 8; ++o) {
      for (ULONG i = 0; i < 8; ++i) {
        EXPECT_NEAR(got[o][i], row.expected[o][i], 1e-6f)
            << "type " << row.type << ", " << row.mix << " mix channels, virtualiser " << row.virtualizer
            << ": output plane " << o << " from input plane " << i;
      }
    }
  }
}

TEST(OutputMix, FoldDownBySpeakerTypeAndMix) {
  CheckTable([](float* const* p, const DownmixCase& c, ULONG n) { FoldDown(p, c, n, FALSE); }, {
      {1, 6, false, Expect({{L, C, k}, {L, LFE, k}, {L, BL, 1}, {R, C, k}, {R, LFE, k}, {R, BR, 1}})},
      {4, 8, false, Expect({{L, C, k}, {L, LFE, k}, {L, BL, 1}, {L, SL, 1},
                            {R, C, k}, {R, LFE, k}, {R, BR, 1}, {R, SR, 1}})},
      {3, 8, false, Expect({{L, C, k}, {L, LFE, k}, {R, C, k}, {R, LFE, k}, {BL, SL, 1}, {BR, SR, 1}})},
      {5, 6, false, Expect({{L, C, k}, {L, LFE, k}, {R, C, k}, {R, LFE, k}})},
      {20, 6, false, Expect({{L, C, k}, {L, BL, 1}, {R, C, k}, {R, BR, 1}, {BL, BL, 0}, {BR, BR, 0}, {C, C, 0}})},
      {20, 8, true, Expect({{L, C, k}, {L, BL, 1}, {L, SL, 1}, {R, C, k}, {R, BR, 1}, {R, SR, 1},
                            {BL, BL, 0}, {BR, BR, 0}, {C, C, 0}})},
      {19, 8, false, Expect({{L, C, k}, {R, C, k}, {C, C, 0}, {BL, SL, 1}, {BR, SR, 1}})},
      {19, 6, false, Expect({{L, C, k}, {R, C, k}, {C, C, 0}})},
      {6, 8, false, Expect({{BL, SL, 1}, {BR, SR, 1}})},
      {1, 8, true, Expect({{BL, SL, 1}, {BR, SR, 1}})},
      {4, 6, true, Expect({})},
      {7, 8, false, Expect({})},
  });
}

TEST(OutputMix, WeightedFoldDownBySpeakerTypeAndMix) {
  CheckTable([](float* const* p, const DownmixCase& c, ULONG n) { FoldDown(p, c, n, TRUE); }, {
      {1, 6, false, Expect({{L, C, k}, {L, LFE, k}, {L, BL, a}, {L, BR, b},
                            {R, C, k}, {R, LFE, k}, {R, BL, b}, {R, BR, a}})},
      {4, 8, false, Expect({{L, C, k}, {L, LFE, k}, {L, BL, a}, {L, SL, a}, {L, BR, b}, {L, SR, b},
                            {R, C, k}, {R, LFE, k}, {R, BL, b}, {R, SL, b}, {R, BR, a}, {R, SR, a}})},
      {20, 6, true, Expect({{L, C, k}, {L, BL, k}, {R, C, k}, {R, BR, k}, {BL, BL, 0}, {BR, BR, 0}, {C, C, 0}})},
      {20, 8, false, Expect({{L, C, k}, {L, BL, k}, {L, SL, k}, {R, C, k}, {R, BR, k}, {R, SR, k},
                             {BL, BL, 0}, {BR, BR, 0}, {C, C, 0}})},
      {6, 8, false, Expect({{BL, SL, a}, {BL, SR, b}, {BR, SL, b}, {BR, SR, a}})},
      {4, 8, true, Expect({{BL, SL, a}, {BL, SR, b}, {BR, SL, b}, {BR, SR, a}})},
      {6, 6, false, Expect({})},
      // The rows the weighting does not change.
      {3, 8, false, Expect({{L, C, k}, {L, LFE, k}, {R, C, k}, {R, LFE, k}, {BL, SL, 1}, {BR, SR, 1}})},
      {19, 8, false, Expect({{L, C, k}, {R, C, k}, {C, C, 0}, {BL, SL, 1}, {BR, SR, 1}})},
      {7, 8, false, Expect({})},
  });
}

// Eight planes of `frames` values from a fixed pseudo-random sequence, with
// exact zeros, negative zeros and halves among them.
std::vector<std::vector<float>> RandomPlanes(ULONG frames, uint32_t seed) {
  std::vector<std::vector<float>> planes(8, std::vector<float>(frames));
  for (auto& plane : planes) {
    for (float& x : plane) {
      seed = seed * 1664525u + 1013904223u;
      const int pick = int(seed >> 28);
      x = pick == 0 ? 0.0f : pick == 1 ? -0.0f : pick == 2 ? float(int(seed >> 12) % 2000) + 0.5f
                                                         : (float(seed >> 8) / float(1 << 24) - 0.5f) * 80000.0f;
    }
  }
  return planes;
}

// Every fold-down case: each speaker type on both mixes, with the
// virtualiser off and on, plain and weighted.
template <class Check>
void ForEachFoldCase(Check check) {
  for (ULONG type : {1u, 3u, 4u, 5u, 6u, 7u, 19u, 20u}) {
    for (ULONG mix : {6u, 8u}) {
      for (bool virtualizer : {false, true}) {
        for (BOOLEAN weighted : {FALSE, TRUE}) {
          SCOPED_TRACE(testing::Message() << "type " << type << ", mix " << mix << ", virtualiser " << virtualizer
                                          << ", weighted " << int(weighted));
          check(DownmixCase{type, mix, virtualizer}, weighted);
        }
      }
    }
  }
}

// A block's samples come out of a fold-down bit for bit as they would one
// frame at a time, wherever in the block they fall.
TEST(OutputMix, FoldDownOfABlockIsItsFramesFoldedOneByOne) {
  const ULONG kFrames = 131;
  ForEachFoldCase([&](const DownmixCase& c, BOOLEAN weighted) {
    auto whole = RandomPlanes(kFrames, c.speakerType * 131 + c.mixChannels), single = whole;
    float* wholePlanes[8];
    for (ULONG p = 0; p < 8; ++p) wholePlanes[p] = whole[p].data();
    FoldDown(wholePlanes, c, kFrames, weighted);
    for (ULONG i = 0; i < kFrames; ++i) {
      float* at[8];
      for (ULONG p = 0; p < 8; ++p) at[p] = single[p].data() + i;
      FoldDown(at, c, 1, weighted);
    }
    for (ULONG p = 0; p < 8; ++p) {
      EXPECT_EQ(std::memcmp(whole[p].data(), single[p].data(), kFrames * sizeof(float)), 0) << "plane " << p;
    }
  });
}

// The pairs a fold-down reads are those whose planes it moves or clears;
// with them all +0.0 the fold leaves every plane as it was, bit for bit,
// where no sample is -0.0.
TEST(OutputMix, FoldDownSourcePairsAreTheOnesThatChangeTheBlock) {
  const ULONG kFrames = 37;
  ForEachFoldCase([&](const DownmixCase& c, BOOLEAN weighted) {
    const Matrix m = Measure([&](float* const* p, ULONG n) { FoldDown(p, c, n, weighted); });
    ULONG moved = 0;
    for (ULONG in = 0; in < 8; ++in) {
      for (ULONG out = 0; out < 8; ++out) {
        if (m[out][in] != (out == in ? 1.0f : 0.0f)) moved |= 1u << (in / 2);
      }
    }
    const ULONG sources = FoldDownSourcePairs(c);
    EXPECT_EQ(sources, moved);

    auto planes = RandomPlanes(kFrames, c.speakerType * 7 + c.mixChannels);
    for (ULONG p = 0; p < 8; ++p) {
      for (float& x : planes[p]) x = (sources >> (p / 2)) & 1 ? 0.0f : std::fabs(x);
    }
    const auto before = planes;
    float* pointers[8];
    for (ULONG p = 0; p < 8; ++p) pointers[p] = planes[p].data();
    FoldDown(pointers, c, kFrames, weighted);
    for (ULONG p = 0; p < 8; ++p) {
      EXPECT_EQ(std::memcmp(planes[p].data(), before[p].data(), kFrames * sizeof(float)), 0) << "plane " << p;
    }
  });
}

TEST(OutputMix, MatrixDownmixBySpeakerTypeAndMix) {
  CheckTable(MatrixDownmix, {
      {1, 8, false, Expect({{L, L, 0.376f}, {L, C, 0.265832f}, {L, BL, -0.1388583f}, {L, BR, -0.07811776f},
                            {L, SL, -0.15922329f}, {L, SR, -0.13608114f},
                            {R, R, 0.376f}, {R, C, 0.265832f}, {R, BL, 0.07811776f}, {R, BR, 0.1388583f},
                            {R, SL, 0.13608114f}, {R, SR, 0.15922329f}})},
      {4, 6, false, Expect({{L, L, 0.376f}, {L, C, 0.265832f}, {L, BL, -0.1388583f}, {L, BR, -0.07811776f},
                            {R, R, 0.376f}, {R, C, 0.265832f}, {R, BL, 0.07811776f}, {R, BR, 0.1388583f}})},
      {5, 8, false, Expect({{L, L, 0.586f}, {L, C, 0.414302f}, {R, R, 0.586f}, {R, C, 0.414302f},
                            {BL, BL, 0.248464f}, {BL, SL, 0.21641214f}, {BL, SR, 0.12174736f},
                            {BR, BR, 0.248464f}, {BR, SR, 0.21641214f}, {BR, SL, 0.12174736f},
                            {LFE, LFE, 0.586f}})},
      {3, 6, false, Expect({{L, L, 0.586f}, {L, C, 0.414302f}, {R, R, 0.586f}, {R, C, 0.414302f},
                            {BL, BL, 0.248464f}, {BR, BR, 0.248464f}, {LFE, LFE, 0.586f}})},
      {6, 8, false, Expect({{BL, BL, 0.424f}, {BL, SL, 0.369304f}, {BL, SR, 0.20776f},
                            {BR, BR, 0.424f}, {BR, SR, 0.369304f}, {BR, SL, 0.20776f}})},
      {20, 8, true, Expect({{BL, BL, 0.424f}, {BL, SL, 0.369304f}, {BL, SR, 0.20776f},
                            {BR, BR, 0.424f}, {BR, SR, 0.369304f}, {BR, SL, 0.20776f}})},
      {1, 6, true, Expect({{BL, BL, 0.424f}, {BR, BR, 0.424f}})},
      {7, 8, false, Expect({})},
      {19, 8, false, Expect({})},
      {20, 8, false, Expect({})},
  });
}

TEST(OutputMix, VirtualizerFoldBySpeakerTypeAndMix) {
  CheckTable(VirtualizerFold, {
      {1, 8, true, Expect({{BL, SL, 0.871f}, {BL, SR, 0.49f}, {BR, SL, 0.49f}, {BR, SR, 0.871f}})},
      {4, 6, true, Expect({})},
      {20, 8, false, Expect({{L, L, 0.5f}, {L, BL, 0.5f}, {L, SL, 0.4355f}, {L, SR, 0.245f}, {L, C, 0.3535535f},
                             {L, LFE, 0.5f}, {R, R, 0.5f}, {R, BR, 0.5f}, {R, SL, 0.245f}, {R, SR, 0.4355f},
                             {R, C, 0.3535535f}, {R, LFE, 0.5f}})},
      {1, 6, false, Expect({{L, L, 0.5f}, {L, BL, 0.5f}, {L, C, 0.3535535f}, {L, LFE, 0.5f},
                            {R, R, 0.5f}, {R, BR, 0.5f}, {R, C, 0.3535535f}, {R, LFE, 0.5f}})},
      {6, 8, false, Expect({})},
      {7, 8, true, Expect({})},
  });
}

// The side planes become copies of the back pair 3 dB down: what they held is gone.
TEST(OutputMix, BackPairSpreadsOntoTheSidesAtMinus3Db) {
  Matrix got = Measure([](float* const* p, ULONG n) { SpreadBackPairToSides(p, n); });
  Matrix want = Expect({{BL, BL, 0.707f}, {SL, BL, 0.707f}, {SL, SL, 0}, {BR, BR, 0.707f}, {SR, BR, 0.707f},
                        {SR, SR, 0}});
  for (ULONG o = 0; o < 8; ++o) {
    for (ULONG i = 0; i < 8; ++i) EXPECT_NEAR(got[o][i], want[o][i], 1e-6f) << o << " from " << i;
  }
}

TEST(OutputMix, VocalCancelByLevelAndOutputs) {
  struct Case {
    ULONG outputs;
    LONG level;
    std::vector<std::pair<ULONG, ULONG>> pairs;  // the pairs it works on
  };
  const Case cases[] = {
      {2, 100, {{L, R}}},
      {4, 50, {{L, R}, {BL, BR}}},
      {6, 100, {{L, R}, {BL, BR}}},
      {8, 50, {{L, R}, {BL, BR}, {SL, SR}}},
      {8, 0, {}},
  };
  for (const Case& c : cases) {
    Matrix want = Expect({});
    const float v = float(c.level);
    for (auto [x, y] : c.pairs) {
      want[x][x] = 1.0f - 0.02f * v;
      want[x][y] = 0.01f * v;
      want[y][x] = -0.01f * v;
    }
    want[C][C] = 1.0f - 0.01f * v;
    Matrix got = Measure([&](float* const* p, ULONG n) { ApplyVocalCancel(p, c.outputs, c.level, n); });
    for (ULONG o = 0; o < 8; ++o) {
      for (ULONG i = 0; i < 8; ++i) {
        EXPECT_NEAR(got[o][i], want[o][i], 1e-6f) << c.outputs << " outputs, level " << c.level << ": " << o
                                                  << " from " << i;
      }
    }
  }
  // The named results: at 100 both channels become R - L and the centre is
  // gone; at 50 the left one is half the right one.
  float l = 3.0f, r = 10.0f, zero[8] = {}, centre = 7.0f;
  float* planes[8] = {&l, &r, zero, zero + 1, &centre, zero + 2, zero + 3, zero + 4};
  ApplyVocalCancel(planes, 2, 100, 1);
  EXPECT_FLOAT_EQ(l, 7.0f);
  EXPECT_FLOAT_EQ(r, 7.0f);
  EXPECT_FLOAT_EQ(centre, 0.0f);
  l = 3.0f, r = 10.0f;
  ApplyVocalCancel(planes, 2, 50, 1);
  EXPECT_FLOAT_EQ(l, 5.0f);
}

TEST(OutputMix, DeinterleaveTakesEachChannelToItsPlane) {
  // Whole quads of frames, and a block that ends inside a quad.
  for (ULONG frames : {4u, 11u}) {
    for (ULONG mix : {2u, 4u, 6u, 8u}) {
      std::vector<float> block(frames * mix);
      for (ULONG i = 0; i < block.size(); ++i) block[i] = float(i);
      float data[8][12] = {};
      float* planes[8];
      for (ULONG p = 0; p < 8; ++p) planes[p] = data[p];
      DeinterleaveBlock(block.data(), mix, frames, planes);
      for (ULONG j = 0; j < 8; ++j) {
        for (ULONG i = 0; i < 12; ++i) {
          EXPECT_EQ(data[j][i], j < mix && i < frames ? float(i * mix + j) : 0.0f)
              << frames << " frames, mix " << mix << ", plane " << j << ", frame " << i;
        }
      }
    }
  }
}

constexpr float h[6] = {0.6249558f, -0.1792272f, 0.0784434f, -0.0333623f, 0.0114588f, -0.0021246f};

TEST(OutputMix, HalfBandInterpolatorTapsAndHistory) {
  std::vector<float> x(12 + 128, 0.0f), y(256);
  float* block = x.data() + 12;
  block[0] = 1.0f;
  HalfBandInterpolate(block, y.data(), 128);
  // Even outputs walk the taps h5..h0 then h0..h5; odd outputs are the input
  // 5 samples late.
  const float even[12] = {h[5], h[4], h[3], h[2], h[1], h[0], h[0], h[1], h[2], h[3], h[4], h[5]};
  for (ULONG i = 0; i < 128; ++i) {
    EXPECT_FLOAT_EQ(y[2 * i], i < 12 ? even[i] : 0.0f) << "even " << i;
    EXPECT_FLOAT_EQ(y[2 * i + 1], i == 5 ? 1.0f : 0.0f) << "odd " << i;
  }
  // An impulse in the last sample reaches into the next block through the history.
  std::fill(block, block + 128, 0.0f);
  block[127] = 1.0f;
  HalfBandInterpolate(block, y.data(), 128);
  std::fill(block, block + 128, 0.0f);
  HalfBandInterpolate(block, y.data(), 128);
  for (ULONG i = 0; i < 128; ++i) {
    EXPECT_FLOAT_EQ(y[2 * i], i < 11 ? even[i + 1] : 0.0f) << "even " << i;
    EXPECT_FLOAT_EQ(y[2 * i + 1], i == 4 ? 1.0f : 0.0f) << "odd " << i;
  }
  // DC passes at 2 * sum(h) on the even phase, unchanged on the odd one.
  std::fill(x.begin(), x.end(), 1.0f);
  HalfBandInterpolate(block, y.data(), 128);
  EXPECT_NEAR(y[100], 1.000288f, 1e-6f);
  EXPECT_FLOAT_EQ(y[101], 1.0f);
}

TEST(OutputMix, OutputOrderFromTheChannelMap) {
  const LONG defaultMap[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  const LONG familyMap[8] = {0, 1, 4, 5, 6, 7, 2, 3};
  const LONG shortMap[8] = {0, 1, 6, 7, 4, 5, 2, 3};
  struct Case {
    const LONG* map;
    ULONG mix, outputs;
    std::vector<LONG> order;
  };
  const Case cases[] = {
      {defaultMap, 8, 2, {L, R, 9, 9, 9, 9, 9, 9}},
      {defaultMap, 8, 4, {L, R, BL, BR, 9, 9, 9, 9}},
      {defaultMap, 8, 6, {L, R, C, LFE, BL, BR, 9, 9}},
      {defaultMap, 8, 8, {L, R, C, LFE, BL, BR, SL, SR}},
      {familyMap, 8, 6, {L, R, C, LFE, BL, BR, 9, 9}},
      {familyMap, 8, 8, {L, R, C, LFE, SL, SR, BL, BR}},
      // Only the first six entries count with a 6-channel mix: positions
      // left without an entry keep their planes.
      {shortMap, 6, 4, {L, R, 9, 9, 9, 9, 9, 9}},
  };
  for (const Case& c : cases) {
    LONG order[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    BuildOutputOrder(c.map, c.mix, c.outputs, order);
    EXPECT_EQ(std::vector<LONG>(order, order + 8), c.order) << c.outputs << " outputs, mix " << c.mix;
  }
}

// One value through a writer: `frames` stereo frames of it, read back per sample.
template <class T>
std::vector<T> Write(bool vector, LONG format, float value, ULONG frames, BOOLEAN belowWordRange = FALSE) {
  alignas(16) float left[8], right[8], scratch[16];
  for (ULONG i = 0; i < 8; ++i) left[i] = right[i] = value;
  float* planes[2] = {left, right};
  const LONG order[8] = {0, 1};
  SampleWriterSetup s{planes, order, 2, format, scratch, belowWordRange};
  std::vector<T> out(2 * frames + 1, T(0x55));
  (vector ? WriteSamplesVector : WriteSamplesScalar)(s, 0, frames, out.data());
  EXPECT_EQ(out.back(), T(0x55)) << "wrote past the run";
  out.pop_back();
  return out;
}

TEST(OutputMix, SixteenBitWriterEdgesOnBothVariants) {
  struct Case {
    float x;
    SHORT scalar, vector;
  };
  const Case cases[] = {
      {32766.5f, 32767, 32766}, {-0.5f, -1, 0},      {0.5f, 1, 0},          {1.5f, 2, 2},
      {2.5f, 3, 2},             {-2.5f, -3, -2},     {32767.0f, 32767, 32767}, {40000.0f, 32767, 32767},
      {-32768.0f, -32768, -32768}, {-40000.0f, -32768, -32768}, {1e30f, 32767, 32767},
      {-1e30f, -32768, -32768},    {INFINITY, 32767, 32767},     {-INFINITY, -32768, -32768},
      {2147483520.0f, 32767, 32767}, {-2147483648.0f, -32768, -32768}, {-3e9f, -32768, -32768},
  };
  for (const Case& c : cases) {
    // Two frames: the vector variant converts all four samples at once;
    // three frames: its last two samples take the scalar rule; eight: whole
    // quads of frames go straight from the planes.
    EXPECT_EQ(Write<SHORT>(false, kSampleInt16, c.x, 2), std::vector<SHORT>(4, c.scalar)) << c.x;
    EXPECT_EQ(Write<SHORT>(true, kSampleInt16, c.x, 2), std::vector<SHORT>(4, c.vector)) << c.x;
    std::vector<SHORT> tail = {c.vector, c.vector, c.vector, c.vector, c.scalar, c.scalar};
    EXPECT_EQ(Write<SHORT>(true, kSampleInt16, c.x, 3), tail) << c.x;
    EXPECT_EQ(Write<SHORT>(true, kSampleInt16, c.x, 8), std::vector<SHORT>(16, c.vector)) << c.x;
    // Samples known to lie below 2^31 are written without the clamp at the
    // top, to the same codes.
    if (c.x < 2147483648.0f) {
      EXPECT_EQ(Write<SHORT>(true, kSampleInt16, c.x, 8, TRUE), std::vector<SHORT>(16, c.vector)) << c.x;
    }
  }
  // A NaN takes the lowest code on every path of the vector variant.
  EXPECT_EQ(Write<SHORT>(true, kSampleInt16, std::nanf(""), 2), std::vector<SHORT>(4, -32768));
  EXPECT_EQ(Write<SHORT>(true, kSampleInt16, std::nanf(""), 8), std::vector<SHORT>(16, -32768));
  EXPECT_EQ(Write<SHORT>(true, kSampleInt16, std::nanf(""), 8, TRUE), std::vector<SHORT>(16, -32768));
}

TEST(OutputMix, WordWritersEdgesOnBothVariants) {
  struct Case {
    LONG format;
    float x;
    uint32_t scalar, vector;
  };
  const float f15 = 1.5f / 256.0f;
  const Case cases[] = {
      {kSampleInt24High, 1.0f, 65536, 65536},
      {kSampleInt24High, 32768.0f, 8388607u * 256, 8388607u * 256},
      {kSampleInt24High, -32768.0f, 0x80000000u, 0x80000000u},
      {kSampleInt24High, -40000.0f, 0x80000000u, 0x80000000u},
      {kSampleInt24High, f15, 256, 512},  // truncated, or to the even neighbour
      {kSampleInt24High, -f15, 0xFFFFFF00u, 0xFFFFFE00u},
      {kSampleInt24Low, 1.0f, 256, 256},
      {kSampleInt24Low, 32768.0f, 8388607, 8388607},
      {kSampleInt24Low, -32768.0f, 0xFF800000u, 0xFF800000u},
      {kSampleInt24Low, f15, 1, 2},
      {kSampleInt24Low, -f15, 0xFFFFFFFFu, 0xFFFFFFFEu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write<uint32_t>(false, c.format, c.x, 2), std::vector<uint32_t>(4, c.scalar)) << c.format << " " << c.x;
    EXPECT_EQ(Write<uint32_t>(true, c.format, c.x, 2), std::vector<uint32_t>(4, c.vector)) << c.format << " " << c.x;
  }
  const std::pair<float, float> floats[] = {{16384.0f, 0.5f}, {-40000.0f, -1.0f}, {32768.0f, 1.0f},
                                            {-32768.0f, -1.0f}, {1.0f, 1.0f / 32768.0f}};
  for (auto [x, want] : floats) {
    for (bool vector : {false, true}) {
      EXPECT_EQ(Write<float>(vector, kSampleFloat, x, 3), std::vector<float>(6, want)) << x << " " << vector;
    }
  }
  // Any other code writes nothing.
  for (LONG format : {1, 4, 6}) {
    for (bool vector : {false, true}) {
      EXPECT_EQ(Write<uint32_t>(vector, format, 1.0f, 2), std::vector<uint32_t>(4, 0x55)) << format;
    }
  }
}

// A run through the vector writer, of any length and channel count: each
// sample takes the vector unit's rounding (nearest, ties to even) after the
// clamp, except the run's last samples past a multiple of four, which take
// the scalar rule; positions follow the output order.
TEST(OutputMix, SixteenBitVectorRunsOfEveryLengthAndWidth) {
  const ULONG kFrames = 37;
  const auto values = RandomPlanes(kFrames + 3, 99);
  for (ULONG channels : {2u, 4u, 6u, 8u}) {
    for (ULONG first : {0u, 3u}) {
      for (ULONG frames : {1u, 2u, 3u, 4u, 5u, 8u, 13u, kFrames}) {
        float* planes[8];
        for (ULONG p = 0; p < 8; ++p) planes[p] = const_cast<float*>(values[p].data());
        const LONG order[8] = {1, 0, 4, 5, 2, 3, 7, 6};
        alignas(16) float scratch[8 * kFrames];
        SampleWriterSetup s{planes, order, channels, kSampleInt16, scratch};
        std::vector<SHORT> out(channels * frames + 1, SHORT(0x5555));
        WriteSamplesVector(s, first, frames, out.data());
        const ULONG count = channels * frames, whole = count & ~3u;
        for (ULONG j = 0; j < count; ++j) {
          const float x = values[order[j % channels]][first + j / channels];
          const SHORT want = j < whole ? SHORT(std::nearbyint(std::fmin(std::fmax(x, -32768.0f), 32767.0f)))
                                       : ConvertSampleInt16(x);
          ASSERT_EQ(out[j], want) << channels << " channels, " << frames << " frames from " << first << ", sample "
                                  << j << " of " << x;
        }
        EXPECT_EQ(out.back(), SHORT(0x5555)) << "wrote past the run";
      }
    }
  }
}

// Position p of every frame carries plane order[p], from the first frame asked for.
TEST(OutputMix, WritersInterleaveInOutputOrderFromTheFirstFrame) {
  alignas(16) float data[6][4], scratch[24];
  float* planes[6];
  for (ULONG p = 0; p < 6; ++p) {
    planes[p] = data[p];
    for (ULONG i = 0; i < 4; ++i) data[p][i] = float(100 * p + i);
  }
  const LONG order[8] = {L, R, C, LFE, BL, BR};
  for (bool vector : {false, true}) {
    SampleWriterSetup s{planes, order, 6, kSampleInt16, scratch};
    SHORT out[12];
    (vector ? WriteSamplesVector : WriteSamplesScalar)(s, 2, 2, out);
    const SHORT want[12] = {2, 102, 402, 502, 202, 302, 3, 103, 403, 503, 203, 303};
    EXPECT_EQ(std::memcmp(out, want, sizeof(want)), 0) << vector;
  }
}

}  // namespace
