// The environmental reverb measured from its impulse responses: the decay
// time (broadband, and in bands where the integer variant damps the highs),
// the early reflections' delays and levels, the reverb delay and level, the
// room and room-HF levels, the echo density that diffusion and density set,
// the tail after the input stops; with the block and tap arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dspcore.h"
#include "eax2listener.h"
#include "envtables.h"
#include "machine.h"
#include "reverbdspfloat.h"
#include "reverbdspmmx.h"
#include "scipy_oracle.h"

namespace {

constexpr ULONG kReverbRate = 44100;
constexpr ULONG kBlock = 128;
constexpr double kImpulse = 16384.0;

// Four output channels: front left, front right, rear left, rear right.
using Response = std::vector<std::vector<double>>;

class ReverbDspTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(machine_.Shutdown().empty()); }

  // A DSP of the variant steered by an I3DL2 listener record.
  template <class Dsp>
  Response Measure(const I3DL2_LISTENERPROPERTIES& record, double seconds, double left = kImpulse,
                   double right = kImpulse, ULONG stopAfter = ~0u, ULONG* tailBlocks = nullptr) {
    CEax2Listener listener(nullptr);
    Dsp dsp;
    EXPECT_EQ(dsp.Init(kReverbRate, 1, kBlock), 0u);
    listener.AttachReverbDsp(&dsp);
    listener.SetI3dl2All(&record);
    listener.UpdateListener();
    return Run(dsp, seconds, left, right, stopAfter, tailBlocks);
  }

  template <class Dsp>
  Response Run(Dsp& dsp, double seconds, double left, double right, ULONG stopAfter = ~0u,
               ULONG* tailBlocks = nullptr) {
    const ULONG blocks = static_cast<ULONG>(seconds * kReverbRate / kBlock) + 1;
    Response out(4, std::vector<double>(static_cast<size_t>(blocks) * kBlock));
    const bool integers = dsp.TakesIntegers() != FALSE;
    std::vector<LONG> in[2] = {std::vector<LONG>(kBlock), std::vector<LONG>(kBlock)};
    std::vector<LONG> o[4];
    for (auto& v : o) v.assign(kBlock, 0);
    ULONG activeAfterStop = 0;
    for (ULONG b = 0; b < blocks; ++b) {
      for (ULONG side = 0; side < 2; ++side) {
        const double v = b == 0 ? (side == 0 ? left : right) : 0.0;
        std::fill(in[side].begin(), in[side].end(), 0);
        if (integers) {
          in[side][0] = static_cast<LONG>(v);
        } else {
          const float f = static_cast<float>(v);
          std::memcpy(&in[side][0], &f, 4);
        }
      }
      VOID* const outs[4] = {o[0].data(), o[1].data(), o[2].data(), o[3].data()};
      const ULONG running = b < stopAfter ? 1 : 0;
      const BOOLEAN active = dsp.RunBlock(in[0].data(), in[1].data(), running, outs, 0);
      if (running == 0 && active) ++activeAfterStop;
      for (ULONG c = 0; c < 4; ++c) {
        for (ULONG k = 0; k < kBlock; ++k) {
          double v;
          if (integers) {
            v = o[c][k];
          } else {
            float f;
            std::memcpy(&f, &o[c][k], 4);
            v = f;
          }
          out[c][static_cast<size_t>(b) * kBlock + k] = v;
        }
      }
    }
    if (tailBlocks != nullptr) *tailBlocks = activeAfterStop;
    return out;
  }

  plat::Machine machine_;
};

// A quiet room of our own: everything off but what a case turns on.
I3DL2_LISTENERPROPERTIES Room(float decay, float ratio = 1.0f) {
  I3DL2_LISTENERPROPERTIES r = {{0, 0, 0.0f, decay, ratio, -10000, 0.0f, 0, 0.0f}, 100.0f, 100.0f, 5000.0f};
  return r;
}

size_t FirstAbove(const std::vector<double>& x, double threshold) {
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > threshold) return i;
  }
  return x.size();
}

ULONG Ceil16(ULONG x) { return (x + 15) / 16 * 16; }

// The Schroeder decay time of each response in a band ({0, 0}: broadband):
// the energy decay curve's slope from -5 to -25 dB, extended to 60 dB.
const char* kRt60Script = R"(
names = sorted(k[:-5] for k in data if k.endswith('_band'))
for name in names:
    lo, hi = data[name + '_band']
    x = data[name + '_x']
    if hi > 0:
        sos = signal.butter(4, [lo, hi], btype='bandpass', fs=44100, output='sos')
        x = signal.sosfilt(sos, x)
    e = x * x
    edc = np.cumsum(e[::-1])[::-1]
    edc_db = 10 * np.log10(edc / edc[0] + 1e-30)
    i5 = np.argmax(edc_db <= -5)
    i25 = np.argmax(edc_db <= -25)
    t = np.arange(i5, i25) / 44100.0
    slope = np.polyfit(t, edc_db[i5:i25], 1)[0]
    put(name, -60.0 / slope)
)";

struct DecayCase {
  const char* name;
  bool integer;
  float decay, ratio;
  double band[2];  // Hz, {0, 0} for broadband
  double expect;   // seconds
  double tolerance;
};

TEST_F(ReverbDspTest, BlocksTapsLinesAndTails) {
  struct Case {
    ULONG rate, block, inputLength, tapScale;
  };
  const Case cases[] = {{44100, 128, 44032, 4}, {48000, 139, 47955, 4}, {22050, 64, 22016, 2}, {11025, 32, 11008, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    CReverbDspFloat dsp;
    ASSERT_EQ(dsp.Init(c.rate, 1, c.rate * 128 / 44100), 0u);
    EXPECT_EQ(dsp.GetBlock(), c.block);
    EXPECT_EQ(dsp.GetInputLength(), c.inputLength);
    EXPECT_EQ(dsp.GetTapScale(), c.tapScale);
  }
  CEax2Listener listener(nullptr);
  CReverbDspFloat dsp;
  ASSERT_EQ(dsp.Init(kReverbRate, 1, kBlock), 0u);
  listener.AttachReverbDsp(&dsp);
  listener.SwitchToEax2Model();  // generic: size 7.5, diffusion 1, 7 ms reflections
  listener.UpdateListener();
  const ULONG d = static_cast<ULONG>(0.007f * kReverbRate);
  const ULONG a[4] = {160, 288, 512, 672};
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(dsp.GetEarlyTapA(i).current, (44032 - a[i] - d) / 16 * 16);
  }
  // Line delays 0.06818 s x (1.746, 1, 1.273, 1.638) at 44.1 kHz, rounded
  // down to multiples of 8 behind the write position.
  const double delays[4] = {5249.9, 3006.8, 3827.7, 4925.2};
  for (ULONG i = 0; i < 4; ++i) {
    const ULONG behind = 44032 - dsp.GetReadOffset(i);
    EXPECT_GE(behind, static_cast<ULONG>(delays[i]) - 1);
    EXPECT_LE(behind, static_cast<ULONG>(delays[i]) + 8);
    EXPECT_EQ(dsp.GetReadOffset(i) % 8, 0u);
  }
  EXPECT_EQ(dsp.GetTailLength(), 641u);  // 1.49 x 1.25 x 44100 / 128
  listener.SetI3dl2Model();
  I3DL2_LISTENERPROPERTIES r = Room(1.49f, 1.3f);
  listener.SetI3dl2All(&r);
  listener.UpdateListener();
  EXPECT_EQ(dsp.GetTailLength(), 834u);

  // The integer variant reads its lines unmodulated unless the environment
  // modulates them.
  CReverbDspMmx mmx;
  ASSERT_EQ(mmx.Init(kReverbRate, 1, kBlock), 0u);
  listener.AttachReverbDsp(&mmx);
  listener.SwitchToEax2Model();
  listener.UpdateListener();
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(mmx.GetStepChange(i), 0);
  ULONG drugged = 23;
  listener.SetEax2Field(DSPROPERTY_EAXLISTENER_ENVIRONMENT, &drugged);
  listener.Commit();
  listener.UpdateListener();
  EXPECT_LT(mmx.GetStepChange(0), 0);
  EXPECT_GT(mmx.GetStepChange(2), 0);
  listener.AttachReverbDsp(nullptr);
}

TEST_F(ReverbDspTest, DecayTimesFollowTheRequestBroadbandAndInBands) {
  SKIP_WITHOUT_SCIPY();
  // The float variant decays broadband, whatever its HF ratio; the integer
  // one keeps the decay time in the low band and the HF ratio times it
  // (limited to 0.1 .. 0.99) at the 5 kHz reference.
  const DecayCase cases[] = {
      {"f0_5", false, 0.5f, 1.0f, {0, 0}, 0.5, 0.1},        {"f1_49", false, 1.49f, 0.83f, {0, 0}, 1.49, 0.1},
      {"f2_5", false, 2.5f, 1.0f, {0, 0}, 2.5, 0.1},        {"fratio", false, 2.0f, 0.3f, {4000, 6000}, 2.0, 0.15},
      {"lf2", true, 2.0f, 0.5f, {300, 1200}, 2.0, 0.15},    {"hf2", true, 2.0f, 0.5f, {4500, 5500}, 1.0, 0.15},
      {"lf1", true, 1.0f, 0.3f, {300, 1200}, 1.0, 0.15},    {"hf1", true, 1.0f, 0.3f, {4500, 5500}, 0.3, 0.2},
      {"hfsame", true, 1.5f, 1.3f, {4500, 5500}, 1.485, 0.15},
  };
  std::map<std::string, std::vector<double>> arrays;
  for (const DecayCase& c : cases) {
    const double seconds = 0.6 * c.expect + 0.3;
    const Response r = c.integer ? Measure<CReverbDspMmx>(Room(c.decay, c.ratio), seconds)
                                 : Measure<CReverbDspFloat>(Room(c.decay, c.ratio), seconds);
    // The four outputs summed: their late parts come from different lines.
    std::vector<double> sum(r[0].size());
    for (const auto& ch : r) {
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += ch[i];
    }
    arrays[std::string(c.name) + "_x"] = sum;
    arrays[std::string(c.name) + "_band"] = {c.band[0], c.band[1]};
  }
  const auto measured = scipy_oracle::Run(kRt60Script, arrays);
  for (const DecayCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(measured.count(c.name), 1u);
    const double t = measured.at(c.name);
    std::printf("[ measured ] %s RT60 %.3f s (expected %.3f s)\n", c.name, t, c.expect);
    EXPECT_NEAR(t, c.expect, c.expect * c.tolerance);
  }
}

TEST_F(ReverbDspTest, EarlyReflectionsAndTheReverbArriveWhenAndHowLoudTheyShould) {
  struct Case {
    LONG room, reflections, reverb;
    float reflectionsDelay, reverbDelay;
  };
  const Case cases[] = {
      {0, 0, -10000, 0.01f, 0.0f},      {-1000, 0, -10000, 0.02f, 0.0f},   {0, -600, -10000, 0.1f, 0.0f},
      {0, -10000, 0, 0.0f, 0.05f},      {-600, -10000, 0, 0.01f, 0.02f},   {0, -10000, -1200, 0.0f, 0.1f},
      // Gains above 1.0, as loud rooms (underwater, drugged) have them.
      {0, 1000, -10000, 0.01f, 0.0f},   {-1000, -10000, 1700, 0.0f, 0.01f}, {0, -10000, 2000, 0.0f, 0.0f},
  };
  for (int variant = 0; variant < 2; ++variant) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (variant ? "integer" : "float") << " room " << c.room << " refl "
                                        << c.reflections << " reverb " << c.reverb);
      I3DL2_LISTENERPROPERTIES r = Room(1.0f);
      r.lRoom = c.room;
      r.lReflections = c.reflections;
      r.lReverb = c.reverb;
      r.flReflectionsDelay = c.reflectionsDelay;
      r.flReverbDelay = c.reverbDelay;
      const Response out = variant ? Measure<CReverbDspMmx>(r, 0.2) : Measure<CReverbDspFloat>(r, 0.2);
      const ULONG d = static_cast<ULONG>(c.reflectionsDelay * kReverbRate);
      const double t = std::pow(10.0, (c.reflections + c.room) / 2000.0);
      const double late = 0.8 * std::pow(10.0, (c.reverb + c.room) / 2000.0);
      if (c.reflections > -10000) {
        // Tap A0 (gain t) to the front left, B0 (t / 2) to the front right,
        // A2 (3t / 4) to the rear left, B2 (3t / 4) to the rear right.
        struct Tap {
          ULONG channel, at;
          double gain;
        };
        const Tap taps[] = {{0, 160, 1.0}, {1, 160, 0.5}, {2, 512, 0.75}, {3, 448, 0.75}};
        for (const Tap& tap : taps) {
          const ULONG at = Ceil16(tap.at + d);
          EXPECT_EQ(FirstAbove(out[tap.channel], kImpulse * t * 0.05), at) << "channel " << tap.channel;
          EXPECT_NEAR(out[tap.channel][at] / kImpulse, t * tap.gain, t * tap.gain * 0.03) << "channel " << tap.channel;
        }
      } else {
        // Late tap i feeds line i: lines 0, 1, 2, 3 reach front left, rear
        // left, rear right and front right, both inputs summed.
        const ULONG d2 = static_cast<ULONG>((c.reverbDelay + c.reflectionsDelay) * kReverbRate);
        const ULONG channelOfLine[4] = {0, 2, 3, 1};
        const ULONG tapA[4] = {160, 288, 512, 672};
        for (ULONG line = 0; line < 4; ++line) {
          const ULONG at = Ceil16(tapA[line] + d2);
          const std::vector<double>& x = out[channelOfLine[line]];
          EXPECT_EQ(FirstAbove(x, kImpulse * late * 0.1), at) << "line " << line;
          EXPECT_NEAR(x[at] / kImpulse, 2 * late, 2 * late * 0.03) << "line " << line;
        }
      }
    }
  }
}

// |X(f)| of x[from .. from + n) by direct sums.
double Magnitude(const std::vector<double>& x, size_t from, size_t n, double f) {
  double re = 0, im = 0;
  for (size_t k = 0; k < n; ++k) {
    const double w = 2.0 * M_PI * f * static_cast<double>(k) / kReverbRate;
    re += x[from + k] * std::cos(w);
    im -= x[from + k] * std::sin(w);
  }
  return std::hypot(re, im);
}

TEST_F(ReverbDspTest, RoomHfLevelIsTheLevelAtTheReference) {
  // The integer variant filters its input: the room's HF level is what an
  // early reflection keeps at the reference frequency against DC.
  for (LONG roomHF : {-300L, -600L, -1200L, -2000L}) {
    SCOPED_TRACE(roomHF);
    I3DL2_LISTENERPROPERTIES r = Room(1.0f);
    r.lRoomHF = roomHF;
    r.lReflections = 0;
    r.lReverb = -10000;
    const Response out = Measure<CReverbDspMmx>(r, 0.05);
    // Front left: tap A0 at 160 samples, the next one 128 samples later.
    const double dc = Magnitude(out[0], 160, 128, 0.0);
    const double hf = Magnitude(out[0], 160, 128, 5000.0);
    const double db = 20.0 * std::log10(hf / dc);
    std::printf("[ measured ] room HF %ld mB: %.2f dB at 5 kHz\n", static_cast<long>(roomHF), db);
    EXPECT_NEAR(db, roomHF / 100.0, 0.5);
  }
}

TEST_F(ReverbDspTest, DiffusionAndDensitySetTheEchoDensity) {
  // Echoes (samples carrying reverb) in the first 300 ms: equal line delays
  // (no diffusion) land their echoes on each other; shorter lines (a denser,
  // smaller room) return more often.
  auto echoes = [&](float diffusion, float density) {
    I3DL2_LISTENERPROPERTIES r = Room(2.0f);
    r.flDiffusion = diffusion;
    r.flDensity = density;
    const Response out = Measure<CReverbDspFloat>(r, 0.35, kImpulse, 0.0);
    int n = 0;
    for (size_t i = 0; i < static_cast<size_t>(kReverbRate * 3 / 10); ++i) {
      double s = 0;
      for (const auto& c : out) s += std::fabs(c[i]);
      if (s > 1e-3) ++n;
    }
    return n;
  };
  const int d0 = echoes(0.0f, 100.0f), d50 = echoes(50.0f, 100.0f), d100 = echoes(100.0f, 100.0f);
  std::printf("[ measured ] echoes in 300 ms by diffusion 0/50/100: %d %d %d\n", d0, d50, d100);
  EXPECT_LT(d0 * 2, d50);
  EXPECT_LT(d0 * 2, d100);
  const int s0 = echoes(100.0f, 0.0f), s50 = echoes(100.0f, 50.0f), s100 = echoes(100.0f, 100.0f);
  std::printf("[ measured ] echoes in 300 ms by density 0/50/100: %d %d %d\n", s0, s50, s100);
  EXPECT_LT(s0, s50);
  EXPECT_LT(s50, s100);
}

TEST_F(ReverbDspTest, AfterTheInputStopsTheTailLastsItsLength) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant ? "integer" : "float");
    I3DL2_LISTENERPROPERTIES r = Room(0.5f);
    r.lReflections = 0;
    ULONG tail = 0;
    const double seconds = 1.0;
    const Response out = variant ? Measure<CReverbDspMmx>(r, seconds, kImpulse, kImpulse, 4, &tail)
                                 : Measure<CReverbDspFloat>(r, seconds, kImpulse, kImpulse, 4, &tail);
    const ULONG length = static_cast<ULONG>(0.5f * 1.25f * kReverbRate / kBlock);  // 172 blocks
    EXPECT_EQ(tail, length - 1);  // the block that stops counts the first
    const size_t silentFrom = static_cast<size_t>(4 + length) * kBlock;
    double after = 0;
    for (const auto& c : out) {
      for (size_t i = silentFrom; i < c.size(); ++i) after = std::fmax(after, std::fabs(c[i]));
    }
    EXPECT_EQ(after, 0.0);
  }
  // A room at silence: every gain about 0.
  I3DL2_LISTENERPROPERTIES r = Room(1.0f);
  r.lRoom = -10000;
  r.lReflections = 1000;
  r.lReverb = 2000;
  for (int variant = 0; variant < 2; ++variant) {
    const Response out = variant ? Measure<CReverbDspMmx>(r, 0.3) : Measure<CReverbDspFloat>(r, 0.3);
    double peak = 0;
    for (const auto& c : out) {
      for (double v : c) peak = std::fmax(peak, std::fabs(v));
    }
    EXPECT_LT(peak, kImpulse * 1e-3);
  }
}

// Every environment of the integer variant at 48 kHz, fed a 0.5 s burst of
// noise at three send levels and then silence while the network keeps
// running (a 3D voice still plays): 6 s later (twice the decay time where
// that is longer: a 17 s room is still 20 dB up after 6 s) every output has
// been exactly 0 for half a second, or, from 6 s on, the network has given
// a second of exact zeros. The loud burst, without the early reflections (whose late delays
// would stand in the tail), gives the network's decay in three bands, to
// match within 5 % those of a floating-point model of the four lines that
// the script builds from the environment's words. Environments that sweep
// their line reads are left to the silence check: the model reads its
// lines at fixed delays.
const char* kBandDecayScript = R"(
rate, B, L = 48000.0, 139, 139 * 345
spread = [0.746, 0.0, 0.273, 0.638]
bands = [(88, 177), (707, 1414), (4500, 5600)]
taps = [40, 72, 128, 168]
def network(p, burst, n):
    # The four lines in floating point: each line's loop delay (the block
    # plus how far its read offset sits behind the write position), the
    # Householder mix and the damping filter, fed the burst's two sides
    # through the late taps.
    decay, ratio, limit, size, diff, air, ref, late = p
    base = 5 * (size + 1) / 330 if size < 2.5 else (size + 15) / 330
    t_hf = min(np.clip(ratio, 0.1, 0.99) * decay, limit)
    c = np.cos(2 * np.pi * ref / rate)
    delays, filters = [], []
    for i in range(4):
        d = int(base * (1 + spread[i] * diff) * rate)
        delay = B + L - (L - d) // 8 * 8
        tau = delay / rate
        u = -60 * tau / t_hf + size * air * 0.01
        v = -60 * tau / decay
        g = 10 ** ((u - v) / 10)
        a = (1 - g * c - np.sqrt(2 * g * (1 - c) - g * g * (1 - c * c))) / (1 - g)
        delays.append(delay)
        filters.append(([(1 - a) * 10 ** (v / 20)], [1, -a]))
    x = np.zeros(n + len(burst))
    x[:len(burst)] = burst
    xs = [np.concatenate([np.zeros(int(late * rate) + 4 * taps[i]), x])[:len(x)] for i in range(4)]
    y = np.zeros((4, len(x)))
    out = np.zeros(len(x))
    zi = [np.zeros(1) for _ in range(4)]
    step = min(delays)
    for at in range(0, len(x), step):
        end = min(at + step, len(x))
        m = np.array([xs[i][at:end] + (y[i, at - delays[i]:end - delays[i]] if at >= delays[i] else
                      np.concatenate([np.zeros(delays[i] - at), y[i, 0:end - delays[i]]])[:end - at]
                      if end > delays[i] else np.zeros(end - at)) for i in range(4)])
        out[at:end] = m.sum(axis=0)
        h = 0.5 * m.sum(axis=0) - m
        for i in range(4):
            y[i, at:end], zi[i] = signal.lfilter(*filters[i], h[i], zi=zi[i])
    return out[len(burst):]
def decay(x, lo, hi):
    sos = signal.butter(4, [lo, hi], btype='bandpass', fs=rate, output='sos')
    y = signal.sosfilt(sos, x)
    edc = np.cumsum((y * y)[::-1])[::-1]
    edc_db = 10 * np.log10(edc / edc[0] + 1e-30)
    i5 = np.argmax(edc_db <= -5)
    i25 = np.argmax(edc_db <= -25)
    t = np.arange(i5, i25) / rate
    return -60.0 / np.polyfit(t, edc_db[i5:i25], 1)[0], np.sqrt(np.mean(y[:int(0.05 * rate)] ** 2))
for name in sorted(k[:-2] for k in data if k.endswith('_p')):
    p = data[name + '_p']
    x = data[name + '_x']
    model = network(p, data[name + '_in'], len(x))
    for j, (lo, hi) in enumerate(bands):
        m, r = decay(x, lo, hi)
        put(name + '_m%d' % j, m)
        put(name + '_r%d' % j, r)
        put(name + '_e%d' % j, decay(model, lo, hi)[0])
)";

TEST_F(ReverbDspTest, EveryEnvironmentDecaysToSilenceAtEverySendLevel) {
  constexpr ULONG kRate = 48000;
  constexpr ULONG kB = kRate * 128 / 44100;
  constexpr ULONG kBurst = kRate / 2 / kB;
  const double levels[] = {32767.0 * 0.5, 32767.0 * 0.1, 32767.0 * 0.001};  // rms -6, -20, -60 dBFS
  std::map<std::string, std::vector<double>> arrays;
  uint32_t seed = 12345;
  auto noise = [&seed] {  // uniform in -1 .. 1
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
  };
  for (ULONG env = 0; env < kEnvironmentCount; ++env) {
    for (int run = 0; run < 3; ++run) {
      // The loud run leaves the early reflections out and gives the decays.
      const bool analysed = run == 0;
      const double level = levels[run];
      SCOPED_TRACE(::testing::Message() << "environment " << env << ", rms " << level << (analysed ? ", late only" : ""));
      EnvParameters p = g_Eax2Environments[env];
      if (analysed) p.lReflections = -10000;
      CReverbDspMmx dsp;
      ASSERT_EQ(dsp.Init(kRate, 1, kB), 0u);
      dsp.SetParameters(&p, env_bits::kReset);
      const ULONG silent = static_cast<ULONG>(std::max(6.0, 2.0 * p.flDecayTime) * kRate / kB);
      const ULONG keep = static_cast<ULONG>((0.5 * p.flDecayTime + 0.3) * kRate / kB);
      std::vector<double> tail, burst;
      std::vector<LONG> in[2] = {std::vector<LONG>(kB), std::vector<LONG>(kB)};
      std::vector<LONG> o[4];
      for (auto& v : o) v.assign(kB, 0);
      LONG last = 0;
      ULONG zeroBlocks = 0;  // blocks of exact silence on all four outputs, in a row
      const ULONG settled = kRate / kB;  // a second of them: longer than any line's delay
      const ULONG atLeast = kBurst + 6 * kRate / kB;
      for (ULONG b = 0; b < kBurst + silent; ++b) {
        // A network that has given a second of exact zeros holds nothing
        // more: the rest of the run would add only zeros.
        if (b >= atLeast && zeroBlocks >= settled && !(analysed && b < kBurst + keep)) break;
        for (auto& side : in) {
          for (LONG& v : side) v = b < kBurst ? static_cast<LONG>(std::lrint(level * std::sqrt(3.0) * noise())) : 0;
        }
        if (analysed && b < kBurst) {
          for (ULONG k = 0; k < kB; ++k) burst.push_back(double(in[0][k]) + in[1][k]);
        }
        VOID* const outs[4] = {o[0].data(), o[1].data(), o[2].data(), o[3].data()};
        dsp.RunBlock(in[0].data(), in[1].data(), 1, outs, 0);
        if (analysed && b >= kBurst && b < kBurst + keep) {
          for (ULONG k = 0; k < kB; ++k) tail.push_back(double(o[0][k]) + o[1][k] + o[2][k] + o[3][k]);
        }
        bool zero = true;
        for (const auto& c : o) {
          for (LONG v : c) zero = zero && v == 0;
        }
        zeroBlocks = zero ? zeroBlocks + 1 : 0;
        if (b + kRate / 2 / kB >= kBurst + silent) {
          for (const auto& c : o) {
            for (LONG v : c) last = std::max(last, v < 0 ? -v : v);
          }
        }
      }
      EXPECT_TRUE(zeroBlocks >= settled || last == 0) << "the last 0.5 s of silence: up to " << last;
      if (analysed && p.flModulationDepth == 0.0f) {
        const std::string name = "env" + std::to_string(100 + env);
        arrays[name + "_x"] = tail;
        arrays[name + "_p"] = {p.flDecayTime, p.flDecayHFRatio,    p.flHFDecayLimit,
                               p.flRoomSize,  p.flDiffusion,       p.flAirAbsorptionHF,
                               p.flHFReference, p.flReflectionsDelay + p.flReverbDelay};
        arrays[name + "_in"] = burst;
      }
    }
  }
  if (scipy_oracle::Python().empty()) GTEST_SKIP() << scipy_oracle::Missing() << ": decays not measured";
  const auto measured = scipy_oracle::Run(kBandDecayScript, arrays);
  for (ULONG env = 0; env < kEnvironmentCount; ++env) {
    const std::string name = "env" + std::to_string(100 + env);
    if (arrays.count(name + "_x") == 0) continue;
    for (int band = 0; band < 3; ++band) {
      const std::string j = std::to_string(band);
      ASSERT_EQ(measured.count(name + "_m" + j), 1u) << name;
      const double m = measured.at(name + "_m" + j), e = measured.at(name + "_e" + j), r = measured.at(name + "_r" + j);
      std::printf("[ measured ] environment %2u band %d: %.3f s (model %.3f s), starts at %.0f rms\n", env, band, m, e, r);
      // Where the band starts too quiet for 25 dB of decay above the last
      // bits, or decays within the band filter's own ring, it is not
      // compared.
      if (r < 300.0 || e < 0.25) continue;
      EXPECT_NEAR(m, e, 0.05 * e) << "environment " << env << " band " << band;
    }
  }
}


// The integer network's vector forms (SSE2 mixes and outputs, the AVX2
// damping pass) against its sample-by-sample loops: the same four outputs
// and the same lines, block for block, through loud noise that saturates,
// modulated reads, a room change that moves the taps mid-run, the tail
// into silence and the input's stop.
TEST_F(ReverbDspTest, TheIntegerNetworksVectorFormsGiveItsOwnSums) {
  constexpr ULONG kRate = 48000;
  constexpr ULONG kB = kRate * 128 / 44100;
  auto run = [&](DspCpu cpu) {
    EXPECT_EQ(DspSetCpu(cpu), DspOk);
    CReverbDspMmx dsp;
    EXPECT_EQ(dsp.Init(kRate, 1, kB), 0u);
    EnvParameters p = g_Eax2Environments[kLastEnvironment];
    dsp.SetParameters(&p, env_bits::kReset);
    uint32_t seed = 99;
    std::vector<LONG> in[2] = {std::vector<LONG>(kB), std::vector<LONG>(kB)};
    std::vector<LONG> o[4];
    std::vector<LONG> all;
    for (ULONG b = 0; b < 400; ++b) {
      if (b == 150) {
        // Another room: new delays, gains and damping, the taps crossfaded.
        p = g_Eax2Environments[kLastEnvironment / 2];
        dsp.SetParameters(&p, env_bits::kReset);
      }
      for (auto& side : in) {
        for (LONG& v : side) {
          seed = seed * 1664525u + 1013904223u;
          // Beyond full scale at first, then quieter, then silence; loud
          // again once the input has stopped, which it must not hear.
          v = b < 60 || b >= 350 ? static_cast<LONG>(seed >> 14) - 131072
              : b < 200          ? static_cast<LONG>(seed >> 20) - 2048
                                 : 0;
        }
      }
      for (auto& c : o) c.assign(kB, 7);
      VOID* const outs[4] = {o[0].data(), o[1].data(), o[2].data(), o[3].data()};
      dsp.RunBlock(in[0].data(), in[1].data(), b < 350 ? 1 : 0, outs, b % 3 == 0 ? 1 : 0);
      for (const auto& c : o) all.insert(all.end(), c.begin(), c.end());
    }
    DspInitCpu();
    return all;
  };
  const std::vector<LONG> plain = run(DspCpuPlain);
  EXPECT_EQ(run(DspCpuSse2), plain) << "sse2";
  if (!DspCpuAvailable(DspCpuAvx2)) GTEST_SKIP() << "the processor has no AVX2: its damping pass is not run";
  EXPECT_EQ(run(DspCpuAvx2), plain) << "avx2";
}

}  // namespace
