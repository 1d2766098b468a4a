// The environment send voice: its pan gains in both classes, the one-block
// crossfade on a change, the silence of level 0, the filters it runs, its
// Q15 conversion, the integer send's vector forms, and the centre-speaker
// gains and their tables.
#include "threedvoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "dspcore.h"
#include "envlayer.h"
#include "envsource.h"
#include "machine.h"
#include "scipy_oracle.h"
#include "sendgainkernels.h"

namespace {

// Drives voices the way a mixer would: Process takes in a block, then ReadFloat2 or ReadFloat4
// lays it on output planes, and the results are held against worked numbers. SendRig builds a
// running voice of either class at level 1 and full volumes, so a gain change shows as one fade in
// the next read and as a steady gain in the one after. The filter tests swap in their own design
// through the environment layer seam. The last test needs no voice and compares the vector kernels
// with the plain one.
template <class Voice>
struct SendRig {
  // Declared ahead of the voice because members are initialised in order: the machine must exist
  // before new Voice runs.
  plat::Machine machine;
  Voice* voice = new Voice();
  float direction[3] = {0, 0, 1};
  SendRig(ULONG rate = 44100, ULONG frames = 128) {
    voice->Reset();
    // A failed check here does not stop the constructor, so a test with a bad Init goes on and
    // reports further failures.
    EXPECT_EQ(voice->Init(rate, frames, 1), 1u);
    voice->SetLevel(1.0f, direction);
    voice->SetVolumes(0xFFFF, 0xFFFF);
    voice->Run();
  }
  ~SendRig() {
    // The voice is released before Shutdown, whose list of problems must be empty; the other way
    // round, the voice would still hold its resources when the machine is checked.
    voice->NonDelegatingRelease();
    EXPECT_TRUE(machine.Shutdown().empty());
  }
};

TEST(ThreeDVoice, StraightAheadGainsOfBothClasses) {
  SendRig<C3dVoiceFloat> f;
  std::vector<float> in(128, 1000.0f), p0(128), p1(128), p2(128), p3(128);
  ULONG flag = 0, flagB = 0;
  // Stereo: 0.5 each (x87).
  f.voice->Process(in.data(), in.data(), 128);
  f.voice->ReadFloat2(p0.data(), p1.data(), &flag, 128, 0);
  EXPECT_NEAR(f.voice->GetGain(0), 0.5f, 1e-4);
  EXPECT_NEAR(f.voice->GetGain(1), 0.5f, 1e-4);
  // The first read after a change is the crossfade: from 0 up to the gain.
  EXPECT_NEAR(p0[0], 0.0f, 1e-3);
  // Half way through the fade: 1000 x 0.5 x 64/128 = 250.
  EXPECT_NEAR(p0[64], 250.0f, 1.0f);
  f.voice->Process(in.data(), in.data(), 128);
  // Cleared before each read, because a read leaves it at 1, the state that says the planes
  // already hold sound.
  flag = 0;
  f.voice->ReadFloat2(p0.data(), p1.data(), &flag, 128, 0);
  EXPECT_NEAR(p0[0], 500.0f, 0.1f);
  // Quad: 1.707 x 0.333 in front, 0.293 x 0.333 behind, volumes not used.
  f.voice->SetVolumes(0x8000, 0x8000);
  f.voice->Process(in.data(), in.data(), 128);
  flag = flagB = 0;
  f.voice->ReadFloat4(p0.data(), p1.data(), &flag, p2.data(), p3.data(), &flagB, 128, 0);
  // 1.707 x 0.333 = 0.568. Had the halved volumes counted, this would be 0.284.
  EXPECT_NEAR(f.voice->GetGain(0), 0.568f, 1e-3);
  EXPECT_NEAR(f.voice->GetGain(1), 0.568f, 1e-3);
  EXPECT_NEAR(f.voice->GetGain(2), 0.098f, 1e-3);
  EXPECT_NEAR(f.voice->GetGain(3), 0.098f, 1e-3);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(flagB, 1u);

  // MMX: 1.0 each, from both volumes, as Q15 with a shift.
  SendRig<C3dVoiceMmx> m;
  std::vector<SHORT> in16(128, 1000);
  std::vector<LONG> q0(128), q1(128);
  m.voice->SetVolumes(0xFFFF, 0x8000);
  m.voice->Process(in16.data(), in16.data(), 128);
  flag = 0;
  // The integer class shares the float signature but writes LONG samples, hence the casts; the
  // planes must be read back as integers.
  m.voice->ReadFloat2(reinterpret_cast<float*>(q0.data()), reinterpret_cast<float*>(q1.data()), &flag, 128, 0);
  EXPECT_NEAR(m.voice->GetGain(0), 1.0f, 1e-4);
  EXPECT_NEAR(m.voice->GetGain(1), 0.5f, 1e-3);
  m.voice->Process(in16.data(), in16.data(), 128);
  flag = 0;
  m.voice->ReadFloat2(reinterpret_cast<float*>(q0.data()), reinterpret_cast<float*>(q1.data()), &flag, 128, 0);
  // A gain of 1.0 is kept as 16383 with shift 14, so 1000 x 16383 / 2^14 = 999.94. The tolerance
  // of 1 accepts the result cut down or rounded.
  EXPECT_NEAR(q0[5], 1000, 1);
  EXPECT_NEAR(q1[5], 500, 1);
}

TEST(ThreeDVoice, AVolumeChangeIsOneCrossfadeBlockAndLevelZeroLeavesThePlanes) {
  SendRig<C3dVoiceFloat> r;
  std::vector<float> in(128, 1000.0f), p0(128), p1(128);
  ULONG flag = 0;
  // The first block fades in from silence and the second holds at 0.5, so the volume change below
  // starts from a settled gain.
  for (int i = 0; i < 2; ++i) {
    r.voice->Process(in.data(), in.data(), 128);
    flag = 0;
    r.voice->ReadFloat2(p0.data(), p1.data(), &flag, 128, 0);
  }
  r.voice->SetVolumes(0x8000, 0x8000);  // 0.5 -> 0.25
  r.voice->Process(in.data(), in.data(), 128);
  flag = 0;
  r.voice->ReadFloat2(p0.data(), p1.data(), &flag, 128, 0);
  EXPECT_NEAR(p0[0], 500.0f, 0.1f);   // all old
  // 1000 x (0.5 x 0.5 + 0.25 x 0.5) = 375.
  EXPECT_NEAR(p0[64], 375.0f, 1.0f);  // half and half
  r.voice->Process(in.data(), in.data(), 128);
  flag = 0;
  r.voice->ReadFloat2(p0.data(), p1.data(), &flag, 128, 0);
  EXPECT_NEAR(p0[0], 250.0f, 0.1f);
  EXPECT_NEAR(p0[127], 250.0f, 0.1f);

  // Level 0 pulled after another voice wrote the planes: they stay.
  r.voice->SetLevel(0.0f, r.direction);
  // Going to level 0 is a gain change too, so one more block has to be read before the voice is
  // really silent.
  r.voice->Process(in.data(), in.data(), 128);
  flag = 0;
  r.voice->ReadFloat2(p0.data(), p1.data(), &flag, 128, 0);  // the fade to 0
  std::vector<float> written(128, 7.0f);
  p0 = written;
  r.voice->Process(in.data(), in.data(), 128);
  // Set to 1 to pose as a plane that another voice has filled, which a silent voice must neither
  // clear nor overwrite.
  flag = 1;
  r.voice->ReadFloat2(p0.data(), p1.data(), &flag, 128, 0);
  EXPECT_EQ(p0, written);
  // Nothing before a block was processed, nor while stopped.
  flag = 1;
  r.voice->ReadFloat2(p0.data(), p1.data(), &flag, 128, 0);
  EXPECT_EQ(p0, written);
}

TEST(ThreeDVoice, AShortQuadBlockFadesWithinItself) {
  // 96 kHz: the fade would be 278 frames; a 128-frame block holds it.
  SendRig<C3dVoiceFloat> r(96000, 128);
  std::vector<float> in(128, 1000.0f), p[4] = {std::vector<float>(128), std::vector<float>(128),
                                               std::vector<float>(128), std::vector<float>(128)};
  ULONG a = 0, b = 0;
  r.voice->Process(in.data(), in.data(), 128);
  // Each pair of planes has its own flag, so front and back can be stored or added independently.
  r.voice->ReadFloat4(p[0].data(), p[1].data(), &a, p[2].data(), p[3].data(), &b, 128, 0);
  // The ramp is squeezed into the block: 568 x 127/128 = 563.6 at the last frame. A 278-frame ramp
  // cut off here would have reached only 568 x 127/278 = 259.
  EXPECT_NEAR(p[0][127], 0.568f * 1000 * 127 / 128, 1.0f);
}

TEST(ThreeDVoice, FiltersFromTheEnvironmentLayersDesign) {
  EnvironmentLayerSlots slots{};
  slots.ComputeFilterKind = [](LONG, LONG hf, float, ULONG, ULONG* kind, float* a, float* b) {
    *kind = 3;
    *a = hf == -600 ? 0.5f : 0.25f;
    *b = 1.0f - *a;
  };
  // Installed before SetFilterA, which gets its coefficients through this seam.
  auto layer = g_EnvironmentLayerSeam.Install(&slots);
  SendRig<C3dVoiceFloat> r;
  r.voice->SetFilterA(-600, 5000.0f);
  std::vector<float> in(128, 1000.0f), out(128);
  // Process runs the filter itself and leaves the result in its second argument, so no read is
  // needed.
  r.voice->Process(in.data(), out.data(), 128);
  // y[n] = 0.5 y[n-1] + 0.5 x[n]: 500, 750, 875, ...
  EXPECT_FLOAT_EQ(out[0], 500.0f);
  EXPECT_FLOAT_EQ(out[1], 750.0f);
  EXPECT_FLOAT_EQ(out[2], 875.0f);
  r.voice->SetFilterA(0, 5000.0f);
  // The design above answers kind 3 for every HF level, so the pass kind at level 0 has to be the
  // voice's own decision.
  EXPECT_EQ(r.voice->GetFilterA().kind, k3dVoiceFilterPass);
  layer.Restore();
}

TEST(ThreeDVoice, Q15ShiftAndCentreGains) {
  struct Case {
    float v;
    SHORT q;
    LONG s;
  };
  // The value is about q / 2^s: 16383 / 2^14 = 0.99994 for 1.0, and 16383 / 2^13 = 1.9999 for 2.0.
  // A larger value takes a smaller shift to keep q in 16 bits, and zero keeps shift 15.
  const Case cases[] = {{1.0f, 16383, 14}, {0.5f, 16383, 15}, {2.0f, 16383, 13}, {0.0f, 0, 15}, {-1.0f, -16383, 14}};
  for (const Case& c : cases) {
    SHORT q = 0;
    LONG s = 0;
    ToQ15Shift(c.v, &q, &s);
    EXPECT_EQ(q, c.q) << c.v;
    EXPECT_EQ(s, c.s) << c.v;
  }
  // The index is in degrees and the angle is doubled, so both tables fall to 0 at 45. At index 0
  // they hold 65536 x 0.8409 = 55109 and 65536 x 0.7071 = 46341.
  for (int a = 0; a <= 45; ++a) {
    const double r = 2 * a * 3.14159265358979323846 / 180;
    EXPECT_EQ(kCentreSpread[a], USHORT(std::lround(65536 * std::pow(2.0, -0.25) * std::cos(r)))) << a;
    EXPECT_EQ(kCentrePair[a], USHORT(std::lround(65536 * std::pow(2.0, -0.5) * std::cos(r) * std::cos(r)))) << a;
  }
  ULONG left = 20000, right = 10000, centre = 0;
  // Left and right are read and then rewritten: at 0 degrees each gives up half, 20000 to 10000
  // and 10000 to 5000.
  CentreGainFromPair(0, 0, &left, &right, &centre);
  EXPECT_NEAR(double(centre), 11048, 2);
  EXPECT_EQ(left, 10000u);
  EXPECT_EQ(right, 5000u);
  // Set again because the call above changed them. At 45 degrees the centre gets nothing and the
  // pair keeps its gains.
  left = 20000, right = 10000;
  CentreGainFromPair(45, 0, &left, &right, &centre);
  EXPECT_EQ(centre, 0u);
  EXPECT_EQ(left, 20000u);
  // fc starts at 9 so that the expected 0 must really be written.
  ULONG fl = 0, fr = 0, fc = 9, bl = 20000, br = 10000, bc1 = 0, bc2 = 0;
  CentreGainsFromPairs(180, 0, &fl, &fr, &fc, &bl, &br, &bc1, &bc2);
  EXPECT_EQ(fc, 0u);
  // 0.8409 squared is 0.7071, so 20000 x 0.7071 / 4 = 3535.5 for each of the two back centres.
  EXPECT_NEAR(double(bc1), 20000 * 0.8409 * 0.8409 / 2 / 2, 3);
  EXPECT_EQ(bc1, bc2);
  EXPECT_EQ(bl, 10000u);
}

// The integer class's one-pole filter on the direct samples, at the HF
// levels an occluded source asks for: a -10 dBFS tone and then silence
// follow scipy's filter of the same 16-bit coefficients to within a unit,
// with no offset, and the silence ends in exact zeros.
TEST(ThreeDVoice, TheIntegerFilterFollowsItsDesignAndFallsToZero) {
  EnvironmentLayerSlots slots{};
  slots.ComputeFilterKind = [](LONG level, LONG hf, float reference, ULONG rate, ULONG* kind, float* a, float* b) {
    ComputeFilterKind(level, hf, reference, static_cast<float>(rate), kind, a, b);
  };
  auto layer = g_EnvironmentLayerSeam.Install(&slots);
  std::map<std::string, std::vector<double>> arrays;
  for (LONG hf : {-600L, -4000L, -6000L, -7500L}) {
    SCOPED_TRACE(hf);
    SendRig<C3dVoiceMmx> r;
    r.voice->SetFilterA(hf, 5000.0f);
    const C3dVoiceFilter& f = r.voice->GetFilterA();
    // Only kind 3 is the one-pole form that the scipy model below computes.
    ASSERT_EQ(f.kind, 3u);
    std::vector<double> x, y;
    std::vector<SHORT> in(128), out(128);
    for (ULONG b = 0; b < 500; ++b) {
      for (ULONG i = 0; i < 128; ++i) {
        // Counted across blocks, so the tone keeps its phase at every block edge.
        const ULONG n = b * 128 + i;
        // 100 blocks of tone, then 400 of silence. The amplitude is 32768 x 10^(-10/20) = 10362.
        in[i] = b < 100 ? static_cast<SHORT>(std::lrint(10362.0 * std::sin(2 * M_PI * 1000.0 * n / 44100.0))) : 0;
        x.push_back(in[i]);
      }
      r.voice->Process(in.data(), out.data(), 128);
      for (SHORT v : out) y.push_back(v);
    }
    LONG last = 0;
    for (size_t i = y.size() - 128 * 100; i < y.size(); ++i) last = std::max(last, std::abs(static_cast<LONG>(y[i])));
    // An integer recursion can stick at a small value that its rounding never clears, so nothing
    // short of exact zero passes.
    EXPECT_EQ(last, 0) << "the last 0.3 s of silence";
    // The key drops the minus sign, -600 becoming hf600; the loop over the results looks it up in
    // that form.
    const std::string name = "hf" + std::to_string(-hf);
    arrays[name + "_x"] = x;
    arrays[name + "_y"] = y;
    arrays[name + "_ab"] = {f.a, f.b};
  }
  // Restored before the skip below, which returns from the test.
  layer.Restore();
  if (scipy_oracle::Python().empty()) GTEST_SKIP() << scipy_oracle::Missing() << ": no model";
  // lfilter with [1, -a] is y[n] = a y[n-1] + b x[n]. q15 repeats the class's rounding, so 0.25
  // becomes 8191 / 2^15, and the comparison leaves out the coefficient error. The mean covers the
  // 100 tone blocks alone, since the silence would dilute an offset.
  const auto model = scipy_oracle::Run(R"(
def q15(v):  # the 16-bit value and shift the class keeps a coefficient as
    w, e = v * 32767.0, 1
    while abs(w) > 32763:
        e, w = e + 1, w / 2
    q = np.rint(w - 0.5) + (1 if w < 0 else 0)
    return q / 2.0 ** (16 - e)
for name in sorted(k[:-3] for k in data if k.endswith('_ab')):
    a, b = (q15(v) for v in data[name + '_ab'])
    want = signal.lfilter([b], [1, -a], data[name + '_x'])
    err = data[name + '_y'] - want
    put(name + '_err', np.max(np.abs(err)))
    put(name + '_mean', np.mean(err[:100 * 128]))
)",
                                       arrays);
  for (LONG hf : {600L, 4000L, 6000L, 7500L}) {
    const std::string name = "hf" + std::to_string(hf);
    // Checked first because at() throws on a missing key.
    ASSERT_EQ(model.count(name + "_err"), 1u);
    std::printf("HF level -%ld mB: largest error %.2f, mean error %.3f\n", static_cast<long>(hf),
                model.at(name + "_err"), model.at(name + "_mean"));
    EXPECT_LE(model.at(name + "_err"), 1.0) << name;
    // A small error that always leans one way could pass the peak limit; the mean shows it.
    EXPECT_LT(std::fabs(model.at(name + "_mean")), 0.05) << name;
  }
}

}  // namespace

// The integer send's vector forms against the plain one, over the gains,
// shifts and block lengths a voice meets and their edges: held, faded out
// and faded in, stored and added, from full-scale samples of both signs.
TEST(ThreeDVoice, TheSendGainsVectorFormsGiveThePlainSums) {
  // Must be at least as long as the largest count below, 278.
  std::vector<SHORT> x(300);
  uint32_t seed = 7;
  for (size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Index 0 is -32768, so even a count of 1 meets the largest product: -32768 x -32768 = 2^30,
    // which still fits a LONG.
    x[i] = i % 7 == 0 ? SHORT(-32768) : i % 11 == 0 ? SHORT(32767) : static_cast<SHORT>(seed >> 16);
  }
  using Kernel = VOID (*)(ULONG, SHORT, LONG, const SHORT*, ULONG, LONG*, BOOLEAN);
  std::vector<std::pair<const char*, Kernel>> forms = {{"sse2", SendGainSse2}};
  // Asked first, since running AVX2 code on a processor without it would fault.
  if (DspCpuAvailable(DspCpuAvx2)) forms.push_back({"avx2", SendGainAvx2});
  // The counts sit on both sides of the 4 and 8 lanes of the two vector widths, so the leftover
  // samples are tested as well as whole vectors.
  for (ULONG kind : {k3dGainConstant, k3dGainFadeOut, k3dGainFadeIn})
    for (SHORT q : {SHORT(-32768), SHORT(-12345), SHORT(-1), SHORT(0), SHORT(1), SHORT(7), SHORT(23170), SHORT(32767)})
      for (LONG shift : {0, 1, 13, 14, 15, 31})
        for (ULONG count : {1u, 3u, 4u, 7u, 8u, 9u, 15u, 128u, 139u, 278u})
          for (BOOLEAN add : {FALSE, TRUE}) {
            // The extra element catches a write past the end, and the fill of 1000 tells a store
            // from an add.
            std::vector<LONG> want(count + 1, 1000), got;
            SendGainPlain(kind, q, shift, x.data(), count, want.data(), add);
            for (const auto& [name, kernel] : forms) {
              // Refilled for each form, because an add builds on what is there.
              got.assign(count + 1, 1000);
              kernel(kind, q, shift, x.data(), count, got.data(), add);
              ASSERT_EQ(got, want) << name << ": kind " << kind << ", q " << q << ", shift " << shift << ", "
                                   << count << " samples, add " << int(add);
            }
          }
  // The pair kernel below exists only as AVX2, so the test must return here without it.
  if (forms.size() == 1) GTEST_SKIP() << "the processor has no AVX2: only the SSE2 form was run";
  // A stereo send's two planes at once, each with its own gain, shift and
  // store or add, against a plain pass a plane.
  const SHORT qs[][2] = {{SHORT(-32768), SHORT(32767)}, {SHORT(23170), SHORT(-7)}, {SHORT(0), SHORT(1)}};
  const LONG shifts[][2] = {{14, 0}, {15, 13}, {31, 1}};
  // Gains and shifts are matched by index: pair 0 runs plane 0 with -32768 and shift 14 beside
  // plane 1 with 32767 and shift 0, so mixed-up planes would show.
  for (size_t pair = 0; pair < std::size(qs); ++pair)
    for (ULONG kind : {k3dGainConstant, k3dGainFadeOut, k3dGainFadeIn})
      for (ULONG count : {1u, 7u, 8u, 9u, 128u, 139u})
        for (BOOLEAN add : {FALSE, TRUE}) {
          std::vector<LONG> want[2], got[2];
          for (ULONG c = 0; c < 2; ++c) {
            want[c].assign(count + 1, -5);
            got[c].assign(count + 1, -5);
            SendGainPlain(kind, qs[pair][c], shifts[pair][c], x.data(), count, want[c].data(), add);
          }
          LONG* const planes[2] = {got[0].data(), got[1].data()};
          const BOOLEAN adds[2] = {add, add};
          SendGainPairAvx2(kind, qs[pair], shifts[pair], x.data(), count, planes, adds);
          for (ULONG c = 0; c < 2; ++c)
            ASSERT_EQ(got[c], want[c]) << "pair " << pair << ": plane " << c << ", kind " << kind << ", " << count
                                       << " samples, add " << int(add);
        }
}

