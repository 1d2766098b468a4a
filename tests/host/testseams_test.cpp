// The test seams: Settings values no installation writes switch on what no
// shipped chip reports ("TestCapabilityBits") or what nothing in the product
// switches on ("TestRoomVirtualizer", "TestRoomEnvironment", "TestDither").
// Through them `kt540 control` and `kt540 play` reach the matrix decoder,
// the stereo virtualiser, the room virtualiser with its reverb's
// environments and the output dither, and numpy measures the device output
// against what their designs make of a signal: the direction a matrix
// decoder steers to, a convolver's linearity and time invariance, a room's
// reflections delay, an environment's first reflection and decay, the
// dither's steps, level and noise shaping.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host_rig.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

// Two seconds of a 500 Hz tone at 8000 LSB, `left` and `right` its weights.
void WriteDirection(const std::string& path, int left, int right) {
  std::vector<short> data;
  for (size_t i = 0; i < 96000; ++i) {
    const double v = 8000 * std::sin(kTwoPi * 500.0 * double(i) / 48000);
    data.push_back(short(std::lround(left * v)));
    data.push_back(short(std::lround(right * v)));
  }
  WriteShorts(path, 2, data);
}

// One second, silent but for one sample of 20000 at frame 4800 in `channel`
// (or white noise from there on in both channels, for channel -1).
void WriteProbe(const std::string& path, int channel) {
  std::vector<short> data(96000, 0);
  std::mt19937 random(7);
  std::normal_distribution<double> white(0.0, 1000.0);
  if (channel >= 0) data[2 * 4800 + size_t(channel)] = 20000;
  for (size_t i = 2 * 4800; channel < 0 && i < data.size(); ++i)
    data[i] = short(std::lround(std::clamp(white(random), -32000.0, 32000.0)));
  WriteShorts(path, 2, data);
}

// Without the values the matrix decoder and the stereo virtualiser stay
// refused, as on every shipped chip; with "TestCapabilityBits" the control
// panel takes them.
TEST(HostTestSeams, CapabilityBitsOpenTheControlPanelItemsOnlyWhenGiven) {
  const RunResult plain = Kt540("--family E --variant 7310 control get id=29");
  EXPECT_NE(plain.out.find("not on this device, family E variant 7310: STATUS_UNSUCCESSFUL"), std::string::npos)
      << plain.out;
  const RunResult seam = Kt540("--family E --variant 7310 --setting TestCapabilityBits=6 control");
  EXPECT_NE(seam.out.find("name='matrix-decoder' ; type=INTEGER,access=rw,values=5,range=on|off,0..10,0..14,0..7,on|off : "
                          "values=off,2,7,3,off\n"),
            std::string::npos)
      << seam.out;
  EXPECT_NE(seam.out.find("name='stereo-virtualizer' ; type=BOOLEAN,access=rw,values=1,range=on|off : values=off"),
            std::string::npos)
      << seam.out;
}

TEST(HostTestSeams, TheMatrixDecoderSteersEachDirectionToItsSpeakers) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string state = " --state " + dir / "state" + " --family E --variant 7310 --setting TestCapabilityBits=2";
  ASSERT_EQ(Kt540(state + " control set speaker-config 5.1").code, 0);
  // The device's channels: front left, front right, centre, LFE, back left, back right.
  const struct {
    const char* name;
    int left, right;
    std::vector<int> target;   // the channels the direction belongs to
    std::vector<int> others;   // the channels it must stay out of
    double separation;         // dB, each target above each other
  } directions[] = {
      {"left", 1, 0, {0}, {1, 2, 4, 5}, 35},
      {"right", 0, 1, {1}, {0, 2, 4, 5}, 35},
      {"centre", 1, 1, {2}, {0, 1, 4, 5}, 30},
      {"surround", 1, -1, {4, 5}, {0, 1, 2}, 35},
  };
  // Mode 3 (film): the centre goes to the centre speaker alone.
  ASSERT_EQ(Kt540(state + " control set matrix-decoder 1 3 7 3 0").code, 0);
  std::printf("direction  separation (dB, the weakest target over the strongest other)\n");
  for (const auto& d : directions) {
    SCOPED_TRACE(d.name);
    const std::string in = dir / "in.wav", out = dir / "out.wav";
    WriteDirection(in, d.left, d.right);
    const RunResult r = Kt540(state + " play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    std::string targets = "[", others = "[";
    for (int c : d.target) targets += std::to_string(c) + ",";
    for (int c : d.others) others += std::to_string(c) + ",";
    const auto a = scipy_oracle::Run(
        "from scipy.io import wavfile\n"
        "rate, x = wavfile.read(" + PyPath(out) + ")\n"
        "x = x[48000:84000].astype(float)\n"
        "put('channels', x.shape[1])\n"
        "w = np.hanning(len(x))\n"
        "level = [20 * np.log10(np.abs(np.sum(x[:, c] * w * np.exp(-2j * np.pi * 500 * np.arange(len(x)) / rate))) + 1e-9)"
        " for c in range(x.shape[1])]\n"
        "put('separation', min(level[c] for c in " + targets + "]) - max(level[c] for c in " + others + "]))\n",
        {});
    ASSERT_EQ(a.at("channels"), 6);
    std::printf("%-9s  %.1f\n", d.name, a.at("separation"));
    EXPECT_GT(a.at("separation"), d.separation);
  }
}

// The stereo virtualiser is a convolver: what it makes of noise is what its
// responses to an impulse in each channel predict.
TEST(HostTestSeams, TheStereoVirtualiserIsTheConvolutionItsImpulseResponsesPredict) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string state = " --state " + dir / "state" + " --family E --variant 7310 --setting TestCapabilityBits=4";
  ASSERT_EQ(Kt540(state + " control set stereo-virtualizer on").code, 0);
  std::map<std::string, std::string> outs;
  for (const auto& [name, channel] : std::vector<std::pair<std::string, int>>{{"left", 0}, {"right", 1}, {"noise", -1}}) {
    const std::string in = dir / (name + ".wav"), out = dir / (name + "-out.wav");
    WriteProbe(in, channel);
    const RunResult r = Kt540(state + " play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    outs[name] = out;
    outs[name + "-in"] = in;
  }
  const auto a = scipy_oracle::Run(
      "from scipy.io import wavfile\n"
      "def read(p):\n"
      "    return wavfile.read(p)[1].astype(float)\n"
      "hl, hr, y, x = read(" + PyPath(outs["left"]) + "), read(" + PyPath(outs["right"]) + "), read(" +
          PyPath(outs["noise"]) + "), read(" + PyPath(outs["noise-in"]) + ")\n"
      "n = len(y)\n"
      "model = np.zeros_like(y)\n"
      "for ear in (0, 1):\n"
      "    for src, h in ((0, hl), (1, hr)):\n"
      "        model[:, ear] += signal.fftconvolve(x[:, src], h[:, ear] / 20000.0)[4800:4800 + n]\n"
      "seg = slice(9600, 40000)\n"
      "put('signal', 10 * np.log10(np.mean(y[seg] ** 2)))\n"
      "put('snr', 10 * np.log10(np.mean(y[seg] ** 2) / np.mean((y[seg] - model[seg]) ** 2)))\n"
      "put('crossfeed', 10 * np.log10(np.sum(hl[:, 1] ** 2) / np.sum(hl[:, 0] ** 2)))\n"
      // The measured responses are rounded to whole LSBs: each of their
      // taps is off by up to half of one, which the prediction sums over.
      "taps = sum(np.count_nonzero(h[:, ear]) for h in (hl, hr) for ear in (0, 1)) / 2\n"
      "floor = np.sqrt(np.mean(x[seg] ** 2) * taps / 12) / 20000.0\n"
      "put('error', np.sqrt(np.mean((y[seg] - model[seg]) ** 2)))\n"
      "put('floor', np.sqrt(floor ** 2 + 1 / 12.0))\n",
      {});
  std::printf("stereo virtualiser: the impulse responses predict the noise's output at %.1f dB SNR (error %.2f LSB rms, "
              "%.2f from the rounding of the responses and the output); crossfeed %.1f dB\n",
              a.at("snr"), a.at("error"), a.at("floor"), a.at("crossfeed"));
  EXPECT_GT(a.at("signal"), 50.0) << "the virtualiser's output is silent";
  // A left impulse reaches the right ear: the virtualiser, not a plain copy.
  EXPECT_GT(a.at("crossfeed"), -40.0);
  // Far better than a plain copy of the input would predict it, but not to
  // the rounding: the late tail leaves bins out of its later partitions (its
  // length shrinks with frequency), so the convolver varies a little with
  // the 512-sample partition phase; responses to impulses 200 samples apart
  // differ by up to 10 LSB.
  EXPECT_GT(a.at("snr"), 30.0);
  EXPECT_GT(a.at("error"), a.at("floor"));
}

// The room virtualiser of each preset: the direct sound through the front
// pair's 240-sample upmix delay and the near ear's response (peak at tap 1),
// then the room's first reflection, which moves with the preset's
// reflections delay and never comes before the reverb's 127-sample latency
// plus that delay. Without the value the play is untouched.
TEST(HostTestSeams, TheRoomVirtualiserPlacesTheFirstReflectionByItsPreset) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string in = dir / "in.wav";
  WriteProbe(in, 0);
  const double reflectionsDelay[3] = {0.05, 0.1, 0.15};
  std::string outs;
  for (int preset = -1; preset < 3; ++preset) {
    const std::string out = dir / ("out" + std::to_string(preset + 1) + ".wav");
    const RunResult r = Kt540("--family E --variant 7310" +
                              (preset < 0 ? std::string() : " --setting TestRoomVirtualizer=" + std::to_string(preset)) +
                              " play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    outs += (outs.empty() ? "" : ", ") + PyPath(out);
  }
  const auto a = scipy_oracle::Run(
      "from scipy.io import wavfile\n"
      "outs = [wavfile.read(p)[1].astype(float) for p in [" + outs + "]]\n"
      "dry = outs[0]\n"
      "at = int(np.argmax(np.abs(dry[:, 0])))\n"
      "put('dry.others', np.count_nonzero(dry) - 1)\n"
      "for p, y in enumerate(outs[1:]):\n"
      "    a = np.abs(y[at:]).max(axis=1)\n"
      "    put('p%d.direct' % p, int(np.argmax(a)))\n"
      "    put('p%d.near' % p, np.abs(y[at:at + 600, 0]).max() - np.abs(y[at:at + 600, 1]).max())\n"
      "    quiet = int(np.nonzero(a[:1000])[0].max()) + 1\n"
      "    put('p%d.quiet' % p, quiet)\n"
      "    put('p%d.reflection' % p, int(np.nonzero(a[quiet:] >= 1)[0][0]) + quiet)\n",
      {});
  EXPECT_EQ(a.at("dry.others"), 0) << "without the value the impulse plays alone";
  std::printf("preset  direct peak  first reflection  (after the dry impulse, samples)  reflections delay\n");
  for (int p = 0; p < 3; ++p) {
    const std::string k = "p" + std::to_string(p);
    const double delay = std::round(reflectionsDelay[p] * 48000);
    std::printf("%6d  %11.0f  %16.0f  %34s  %.0f\n", p, a.at(k + ".direct"), a.at(k + ".reflection"), "", delay);
    EXPECT_NEAR(a.at(k + ".direct"), 240 + 1, 1) << k;
    EXPECT_GT(a.at(k + ".near"), 0) << k << ": the left ear is the near one";
    EXPECT_GE(a.at(k + ".reflection"), 127 + delay) << k;
    // The reflections move by the difference of the presets' delays alone.
    EXPECT_EQ(a.at(k + ".reflection") - a.at("p0.reflection"), delay - std::round(reflectionsDelay[0] * 48000)) << k;
  }
}

// The room reverb in one of its environments, against a float model of the
// reverb written from its design: the first reflection lands where the
// environment's reflections delay puts the early tap (on the tap grid of 16
// samples, after the virtualiser's 127 samples of latency), and after a
// noise burst the late reverb falls in a low band at the environment's decay
// time and at 5 kHz at its HF decay (the ratio's share, at most the 2 s
// limit, less the air absorption of its size), as the model's four lines
// do. The environments come from the model's table, not the preset's
// values: "plain" and "mountains" have no late reverb at all and reflect after 0.28 s.
TEST(HostTestSeams, TheRoomReverbTakesAnEnvironmentAsItsModelHasIt) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  // An impulse of 20000 in the left channel at 0.1 s; noise in both from
  // 0.6 to 0.8 s; silence to 2 s.
  const std::string in = dir / "in.wav";
  {
    std::vector<short> data(2 * 96000, 0);
    data[2 * 4800] = 20000;
    std::mt19937 random(11);
    std::normal_distribution<double> white(0.0, 8000.0);
    for (size_t i = 2 * 28800; i < 2 * 38400; ++i)
      data[i] = short(std::lround(std::clamp(white(random), -32000.0, 32000.0)));
    WriteShorts(in, 2, data);
  }
  const std::string dry = dir / "dry.wav";
  ASSERT_EQ(Kt540("--family E --variant 7310 play " + in + " --out " + dry).code, 0);
  const struct {
    int index;
    const char* name;
    // Room, RoomHF, decay time, HF ratio, reflections, reflections delay,
    // reverb, reverb delay, size, diffusion.
    const char* row;
    bool late;  // a late reverb to measure
  } environments[] = {
      {0, "generic", "-602, -290, 1.49, 0.83, -2000, 0.007, -520, 0.011, 7.5, 1.0", true},
      {5, "stone room", "-602, -530, 2.31, 0.64, -810, 0.011, -20, 0.017, 11.6, 1.0", true},
      {7, "concert hall", "-602, -370, 3.92, 0.70, -630, 0.019, -20, 0.029, 19.6, 1.0", true},
      {12, "hallway", "-885, -400, 1.49, 0.59, -540, 0.007, -500, 0.011, 1.8, 1.0", true},
      {14, "alley", "-1204, -270, 1.49, 0.86, 0, 0.007, -310, 0.011, 7.5, 0.0", true},
      {17, "mountains", "-1424, -2500, 1.49, 0.21, 0, 0.280, -10000, 0.040, 46.5, 0.0", false},
      {18, "quarry", "0, -390, 1.49, 0.83, -170, 0.007, -290, 0.011, 7.5, 1.0", true},
      {19, "plain", "-2026, -850, 1.49, 0.50, -310, 0.280, -10000, 0.040, 46.5, 0.0", false},
  };
  std::printf("environment    first reflection (samples)  decay 250-1000 Hz (s)  decay 3.5-7 kHz (s)\n"
              "               device  model                device  model          device  model\n");
  for (const auto& e : environments) {
    SCOPED_TRACE(e.name);
    const std::string out = dir / ("room" + std::to_string(e.index) + ".wav");
    const RunResult r = Kt540("--family E --variant 7310 --setting TestRoomVirtualizer=0 --setting TestRoomEnvironment=" +
                              std::to_string(e.index) + " play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    const auto a = scipy_oracle::Run(
        "from scipy.io import wavfile\n"
        "RATE, B, k = 48000, 128, 4\n"
        "K = [-0.361, 0.273, 1.046, 0.838]\n"
        "T1, T2 = [0x28, 0x48, 0x80, 0xA8], [0x28, 0x58, 0x70, 0x90]\n"
        "def v(mb): return 10.0 ** (mb / 2000.0)\n"
        "def up(x, q): return -(-int(x) // q) * q\n"
        "def pole(m, hz):\n"
        "    c = np.cos(2 * np.pi * hz / RATE)\n"
        "    return (1 - m * c - np.sqrt(max(2 * m * (1 - c) - m * m * (1 - c * c), 0))) / (1 - m)\n"
        "room, roomHF, T, ratio, refl, rd, rev, vd, S, diff = (" + std::string(e.row) + ")\n"
        // The model: the input low-pass, the early taps, and four lines
        // mixed by the Householder reflection, each with its one-pole loop
        // filter, block by block.
        "def model(xa, xb):\n"
        "    n = len(xa)\n"
        "    p = pole(0.5 * v(min(roomHF, -1)), 5000.0)\n"
        "    a = signal.lfilter([0.5 * (1 - p)], [1, -p], xa)\n"
        "    b = signal.lfilter([0.5 * (1 - p)], [1, -p], xb)\n"
        "    d = int(np.floor(rd * RATE))\n"
        "    ge = v(room + refl)\n"
        "    def tap(x, dist):\n"
        "        y = np.zeros(n); y[dist:] = x[:n - dist]; return y\n"
        "    D1 = [up(k * t + d, 16) for t in T1]\n"
        "    D2 = [up(k * t + d, 16) for t in T2]\n"
        "    out = ge * (tap(a, D1[0]) + tap(b, D1[0])) * 2\n"
        "    out += ge * (7 / 8 * tap(a, D1[1]) + 5 / 8 * tap(b, D2[1]) + 5 / 8 * tap(a, D1[3]) + 7 / 8 * tap(b, D2[3]))\n"
        "    late = int(np.floor((vd + rd) * RATE))\n"
        "    DL = [up(k * t + late, 16) for t in T1]\n"
        "    Thf = min(min(max(ratio, 0.1), 0.99) * T, 2.0)\n"
        "    A, g, h = [], [], []\n"
        "    for i in range(4):\n"
        "        A.append(up(np.floor(((diff + 0.2) * K[i] + 1) * RATE * S / 330.0), 8) + B)\n"
        "        L = -60 * A[i] / RATE / T\n"
        "        H = -60 * A[i] / RATE / Thf - 5.0 * 0.01 * S\n"
        "        h.append(pole(10 ** ((H - L) / 10), 5000.0))\n"
        "        g.append((1 - h[i]) * 10 ** (L / 20))\n"
        "    feed = a + b\n"
        "    line = np.zeros((4, n)); o = np.zeros((4, n)); zi = [np.zeros(1) for _ in range(4)]\n"
        "    for c in range(0, n, B):\n"
        "        t = np.arange(c, min(c + B, n))\n"
        "        for i in range(4):\n"
        "            o[i, t] = np.where(t >= A[i], line[i, np.maximum(t - A[i], 0)], 0) + "
        "np.where(t >= DL[i], feed[np.maximum(t - DL[i], 0)], 0)\n"
        "        total = o[:, t].sum(axis=0)\n"
        "        for i in range(4):\n"
        "            line[i, t], zi[i] = signal.lfilter([g[i] / 2], [1, -h[i]], total - 2 * o[i, t], zi=zi[i])\n"
        "    return out + v(room + rev) * o.sum(axis=0), D1[0]\n"
        "x = wavfile.read(" + PyPath(in) + ")[1].astype(float)\n"
        "at = int(np.argmax(np.abs(wavfile.read(" + PyPath(dry) + ")[1][:20000, 0]))) - 4800\n"
        "y = wavfile.read(" + PyPath(out) + ")[1].astype(float)[at:at + len(x)]\n"
        "m, D0 = model(x[:, 0] / 2, x[:, 1] / 2)\n"
        // The first sample of at least one LSB from 32 samples before the
        // model's reflection on (the direct sound is over by then).
        "put('model.onset', 127 + D0)\n"
        "mag = np.abs(y[4800:]).max(axis=1)\n"
        "put('onset', 127 + D0 - 32 + int(np.nonzero(mag[127 + D0 - 32:] >= 1)[0][0]))\n"
        "put('quiet', mag[600:127 + D0 - 32].max() if 127 + D0 - 32 > 600 else 0)\n"
        // Band levels in 50 ms steps after the burst, from 0.1 s on until
        // the model has fallen 15 dB; decay time = -60 dB over the fitted
        // slope. Both ears together against the four outputs together.
        "def levels(s, lo, hi):\n"
        "    b = signal.sosfilt(signal.butter(4, [lo, hi], 'bandpass', fs=RATE, output='sos'), s)[38400:]\n"
        "    return np.array([10 * np.log10(np.mean(b[i:i + 2400] ** 2) + 1e-12) for i in range(0, len(b) - 2400, 2400)])\n"
        "for name, lo, hi in (('low', 250, 1000), ('high', 3500, 7000)):\n"
        "    lm, ld = levels(m, lo, hi), levels(y[:, 0] + y[:, 1], lo, hi)\n"
        "    last = 2 + int(np.nonzero(lm[2:] < lm[2] - 15)[0][0]) if rev + room > -10000 else 4\n"
        "    t = (np.arange(2, last) + 0.5) * 0.05\n"
        "    put(name + '.model', -60 / np.polyfit(t, lm[2:last], 1)[0])\n"
        "    put(name, -60 / np.polyfit(t, ld[2:last], 1)[0])\n"
        "put('after', np.abs(y[38400 + 16000:]).max())\n",
        {});
    const bool late = e.late;
    std::printf("%-13s  %6.0f  %5.0f                %6.3f  %5.3f          %6.3f  %5.3f\n", e.name, a.at("onset"),
                a.at("model.onset"), late ? a.at("low") : 0.0, late ? a.at("low.model") : 0.0,
                late ? a.at("high") : 0.0, late ? a.at("high.model") : 0.0);
    // Its first samples are below one LSB, so it shows a few samples late,
    // never early and never by a step of the tap grid.
    EXPECT_GE(a.at("onset"), a.at("model.onset"));
    EXPECT_LE(a.at("onset"), a.at("model.onset") + 5);
    EXPECT_EQ(a.at("quiet"), 0) << "nothing between the direct sound and the first reflection";
    if (late) {
      EXPECT_NEAR(a.at("low") / a.at("low.model"), 1.0, 0.08);
      EXPECT_NEAR(a.at("high") / a.at("high.model"), 1.0, 0.08);
    } else {
      // Its reverb level is below silence: after the burst's last early
      // reflection (0.3 s) the ears are silent.
      EXPECT_EQ(a.at("after"), 0) << "no late reverb";
    }
  }
}

// The room virtualiser's ears carry the sound and no offset: a stereo
// mix of 24 tones, each a whole number of cycles in any 0.5 s, has a mean
// of 0, and so has what a linear room makes of it, while it plays and in
// its tail. Both modes (stereo speakers: 1; headphones: 0, with the diffuse
// room), a preset and two environments; the tail ends in exact silence.
TEST(HostTestSeams, TheRoomVirtualisersEarsCarryNoOffset) {
  Folder dir;
  const std::string in = dir / "tones.wav";
  {
    std::mt19937 random(17);
    std::uniform_int_distribution<int> cycles(50, 4000);  // of 2 Hz
    std::uniform_real_distribution<double> phase(0.0, kTwoPi);
    double hz[24], at[24][2];
    for (int k = 0; k < 24; ++k) hz[k] = 2.0 * cycles(random), at[k][0] = phase(random), at[k][1] = phase(random);
    std::vector<short> data(2 * 96000);
    for (size_t i = 0; i < 96000; ++i) {
      for (int c = 0; c < 2; ++c) {
        double v = 0;
        for (int k = 0; k < 24; ++k) v += std::sin(kTwoPi * hz[k] * double(i) / 48000 + at[k][c]);
        data[2 * i + size_t(c)] = short(std::lround(v * 4000 / std::sqrt(12.0)));  // 4000 rms
      }
    }
    WriteShorts(in, 2, data);
  }
  // Each ear's mean over [from, to) seconds.
  auto means = [](const Wav& w, double from, double to) {
    std::array<double, 2> m{};
    const size_t a = size_t(from * w.rate), b = std::min(w.Frames(), size_t(to * w.rate));
    for (size_t n = a; n < b; ++n)
      for (int c = 0; c < 2; ++c) m[size_t(c)] += w.At(n, c);
    for (double& v : m) v /= double(std::max<size_t>(1, b - a));
    return m;
  };
  auto lastSound = [](const Wav& w) {
    size_t last = 0;
    for (size_t n = 0; n < w.Frames(); ++n)
      for (int c = 0; c < w.channels; ++c) last = w.At(n, c) != 0 ? n : last;
    return double(last) / w.rate;
  };
  const std::string dryOut = dir / "dry.wav";
  ASSERT_EQ(Kt540("--family E --variant 7310 play " + in + " --out " + dryOut).code, 0);
  const auto dry = means(ReadWav(dryOut), 0.5, 2.0);
  const struct {
    const char* name;
    const char* speakers;  // stereo: mode 1, headphones: mode 0
    const char* settings;
  } rooms[] = {
      {"mode 1, preset 0", "stereo", "--setting TestRoomVirtualizer=0"},
      {"mode 0, preset 0", "headphones", "--setting TestRoomVirtualizer=0"},
      {"mode 1, forest", "stereo", "--setting TestRoomVirtualizer=0 --setting TestRoomEnvironment=15"},
      {"mode 0, city", "headphones", "--setting TestRoomVirtualizer=0 --setting TestRoomEnvironment=16"},
  };
  std::printf("ear means (LSB), left / right: dry %.2f / %.2f\n", dry[0], dry[1]);
  for (const auto& room : rooms) {
    SCOPED_TRACE(room.name);
    const std::string state = "--state " + dir / "state" + " --family E --variant 7310 ";
    std::filesystem::remove_all(dir / "state");
    ASSERT_EQ(Kt540(state + "control set speaker-config " + room.speakers).code, 0);
    const std::string out = dir / "room.wav";
    const RunResult r = Kt540(state + room.settings + " play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav w = ReadWav(out);
    const double last = lastSound(w), length = double(w.Frames()) / w.rate;
    const auto playing = means(w, 0.5, 2.0), tail = means(w, 2.3, last);
    std::printf("%-18s while it plays %6.2f / %6.2f, its tail to %5.2f s %6.2f / %6.2f, then %.2f s of exact zeros\n",
                room.name, playing[0], playing[1], last, tail[0], tail[1], length - last);
    for (int c = 0; c < 2; ++c) {
      EXPECT_NEAR(playing[size_t(c)], dry[size_t(c)], 3.0) << "ear " << c << " while the tones play";
      EXPECT_NEAR(tail[size_t(c)], 0.0, 2.0) << "ear " << c << " in the tail";
    }
    EXPECT_GT(last, 2.5) << "the room rang on";
    EXPECT_GE(length - last, 0.1) << "the tail ends in exact silence";
    EXPECT_LT(length, 2.0 + 30.0) << "long before the longest ring-out";
  }
}

// Silence through the dither on a 48 kHz stereo play (family A) is, sample
// for sample, a model of the requantiser: the kernel run-time's rand() from
// its seed 1, two draws a sample, the front left plane and then the front
// right one, 512 samples a plane every 128-frame block, the block's frames
// heard and the plane's tail (whole numbers the last block left) dithered
// with them. Before the engine's first block the device plays zeros, and
// the chip's other six channels stay silent. The heard noise, octave by
// octave, against the (1 - z^-1) shape of the requantiser's white error:
// the shape holds in the high octaves; in the low ones the block edges'
// noise, where the error comes from the unheard end of the plane, lies
// above it (the same stream dithering only the frames would keep it).
TEST(HostTestSeams, TheDitherOfSilenceIsItsModelSampleForSample) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string in = dir / "silence.wav", out = dir / "dev.wav";
  WriteShorts(in, 2, std::vector<short>(2 * 48000, 0));
  const RunResult r = Kt540("--fresh --family A --setting TestDither=1 play " + in + " --out " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_EQ(ReadWav(out).rate, 48000);
  const auto a = scipy_oracle::Run(
      "from scipy.io import wavfile\n"
      "y = wavfile.read(" + PyPath(out) + ")[1].astype(np.int64)\n"
      "put('others', np.abs(y[:, 2:]).max())\n"
      "y = y[:, :2]\n"
      "def model(blocks, span):\n"
      "    state = 1\n"
      "    planes = np.zeros((2, 512), dtype=np.int64); err = [0, 0]\n"
      "    out = np.zeros((blocks * 128, 2), dtype=np.int64)\n"
      "    for b in range(blocks):\n"
      "        for c in range(2):\n"
      "            p = planes[c]; p[:128] = 0; e = err[c]\n"
      "            for i in range(span):\n"
      "                state = (state * 214013 + 2531011) & 0xFFFFFFFF; d1 = (state >> 16) & 0x7FFF\n"
      "                state = (state * 214013 + 2531011) & 0xFFFFFFFF; d2 = (state >> 16) & 0x7FFF\n"
      "                v = 256 * int(p[i]) - e\n"
      "                q = (v + ((d1 + d2 - 32767) >> 8)) & ~0xFF\n"
      "                e = q - v\n"
      "                p[i] = min(max(q, -0x800000), 0x7FFFFF) >> 8\n"
      "            err[c] = e\n"
      "            out[b * 128:(b + 1) * 128, c] = p[:128]\n"
      "    return out\n"
      "m = model(len(y) // 128 + 1, 512)\n"
      // The engine's first block: the first frame from which the model's
      // first 256 frames follow.
      "at = next((k for k in range(len(y) - 256) if np.array_equal(y[k:k + 256], m[:256])), -1)\n"
      "put('start', at)\n"
      "if at >= 0:\n"
      "    n = len(y) - at\n"
      "    put('frames', n)\n"
      "    put('before', np.abs(y[:at]).max() if at else 0)\n"
      "    put('differ', np.sum(y[at:] != m[:n]))\n"
      "    f = None\n"
      "    for tag, s in (('device', y[at:]), ('frames only', model(n // 128, 128))):\n"
      "        for c in range(2):\n"
      "            f, p = signal.welch(s[:, c].astype(float), fs=48000, nperseg=4096)\n"
      // A whole number's error is white of 1/4 LSB^2: -1, 0 and +1 a quarter,
      // a half and a quarter of the time after the first difference.
      "            shape = 0.25 / 24000 * np.abs(1 - np.exp(-2j * np.pi * f / 48000)) ** 2\n"
      "            for k in range(7):\n"
      "                b = (f >= 187.5 * 2 ** k) & (f < 375.0 * 2 ** k)\n"
      "                put('%s.%d.octave%d' % (tag.replace(' ', '_'), c, k),\n"
      "                    10 * np.log10(p[b].mean() / shape[b].mean()))\n",
      {});
  ASSERT_TRUE(a.count("start")) << "the oracle answered nothing";
  ASSERT_GE(a.at("start"), 0) << "the model's first block is nowhere in the device output";
  EXPECT_EQ(a.at("others"), 0) << "the chip's channels past the stereo pair";
  EXPECT_EQ(a.at("before"), 0) << "before the engine's first block";
  EXPECT_GT(a.at("frames"), 46000) << "the second of silence and its ring-out";
  EXPECT_EQ(a.at("differ"), 0) << "samples that differ from the model";
  std::printf("dither of silence: %.0f frames from frame %.0f, %.0f differ from the model\n"
              "noise over the first-order shape (dB)  188  375  750  1.5k   3k   6k  12k-24k Hz\n",
              a.at("frames"), a.at("start"), a.at("differ"));
  for (const char* tag : {"device", "frames_only"}) {
    for (int c = 0; c < 2; ++c) {
      std::printf("  %-12s %-5s             ", tag, c ? "right" : "left");
      for (int k = 0; k < 7; ++k)
        std::printf(" %+4.1f", a.at(std::string(tag) + "." + std::to_string(c) + ".octave" + std::to_string(k)));
      std::printf("\n");
    }
  }
  for (int c = 0; c < 2; ++c) {
    const std::string k = "device." + std::to_string(c) + ".octave";
    for (int o = 4; o < 7; ++o)
      EXPECT_NEAR(a.at(k + std::to_string(o)), 0.0, 1.0) << "channel " << c << ", octave " << o;
    EXPECT_GT(a.at(k + "0"), 6.0) << "channel " << c << ": the block edges' noise in the lowest octave";
  }
}

// The dither's noise is one stream of the run-time's rand() drawn channel
// after channel, so no two device channels carry the same: silence in gives
// on every channel the engine plays (the 8-channel chip's others stay
// silent under stereo) planes that are uncorrelated with each other, each -1, 0 and +1 in the
// shares of the requantiser's model (triangular dither of 0.0, error fed
// back).
TEST(HostTestSeams, EveryChannelOfTheDitherIsNoiseOfItsOwn) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string in = dir / "silence.wav";
  WriteShorts(in, 2, std::vector<short>(2 * 24000, 0));
  const struct {
    const char* name;
    const char* config;
    int channels;
  } cases[] = {{"stereo", "stereo", 2}, {"7.1", "7.1", 8}};
  std::string list;
  for (const auto& c : cases) {
    const std::string state = "--state " + dir / c.name + " ", out = dir / (std::string(c.name) + ".wav");
    ASSERT_EQ(Kt540(state + "control set speaker-config " + c.config).code, 0);
    const RunResult r = Kt540(state + "--setting TestDither=1 play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    list += std::string(list.empty() ? "" : ", ") + "('" + c.name + "', " + PyPath(out) + ")";
  }
  const auto a = scipy_oracle::Run(
      "from scipy.io import wavfile\n"
      "rng = np.random.default_rng(3)\n"
      "def dither(n):\n"
      "    a = rng.integers(0, 32768, n); b = rng.integers(0, 32768, n)\n"
      "    e = 0; out = np.empty(n)\n"
      "    for i in range(n):\n"
      "        c = -e\n"
      "        q = (c + ((int(a[i]) + int(b[i]) - 32767) >> 8)) & ~0xFF\n"
      "        e = q - c\n"
      "        out[i] = q >> 8\n"
      "    return out\n"
      "m = dither(20000)\n"
      "for k, name in ((-1, 'down'), (0, 'zero'), (1, 'up')): put('model.' + name, np.mean(m == k))\n"
      "for name, path in [" + list + "]:\n"
      "    y = wavfile.read(path)[1].astype(float)\n"
      "    y = y[len(y) // 10: 9 * len(y) // 10]\n"
      "    y = y[:, y.std(axis=0) > 0]\n"
      "    put(name + '.channels', y.shape[1])\n"
      "    r = np.corrcoef(y.T)\n"
      "    put(name + '.worst', np.max(np.abs(r - np.eye(len(r)))))\n"
      "    for k, share in ((-1, 'down'), (0, 'zero'), (1, 'up')):\n"
      "        put(name + '.' + share + '.lo', np.mean(y == k, axis=0).min())\n"
      "        put(name + '.' + share + '.hi', np.mean(y == k, axis=0).max())\n",
      {});
  ASSERT_TRUE(a.count("model.zero")) << "the oracle answered nothing";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = c.name;
    ASSERT_TRUE(a.count(k + ".worst"));
    EXPECT_EQ(a.at(k + ".channels"), c.channels) << "the channels the engine plays are dithered";
    std::printf("%-7s worst correlation of two channels %.4f; -1/0/+1 shares per channel %.3f..%.3f / %.3f..%.3f / "
                "%.3f..%.3f (model %.3f / %.3f / %.3f)\n",
                c.name, a.at(k + ".worst"), a.at(k + ".down.lo"), a.at(k + ".down.hi"), a.at(k + ".zero.lo"),
                a.at(k + ".zero.hi"), a.at(k + ".up.lo"), a.at(k + ".up.hi"), a.at("model.down"), a.at("model.zero"),
                a.at("model.up"));
    EXPECT_LT(a.at(k + ".worst"), 0.05) << "two channels carry the same noise";
    for (const char* share : {"down", "zero", "up"}) {
      EXPECT_NEAR(a.at(k + "." + share + ".lo"), a.at(std::string("model.") + share), 0.02) << share;
      EXPECT_NEAR(a.at(k + "." + share + ".hi"), a.at(std::string("model.") + share), 0.02) << share;
    }
  }
}

// The output dither against a model of its requantiser: triangular dither
// of -128..127 on the 24-bit scale (two draws of 0..32767, less 32767,
// shifted down by 8), the sample truncated to that scale less the last
// error, rounded down to a 16-bit step, the new error kept for the next
// sample, so the error reaches the output shaped by (1 - z^-1) within a
// block. Each block it requantises a whole output plane of 512 samples, of
// which the block's frames are heard (128 at 48 kHz, 21 or 22 at 8 kHz),
// so the error that starts a block is the plane's last. On a 48 kHz chip
// it requantises the mix as it is (whole numbers from a 16-bit file at
// unity), on family G's 8 kHz 7413 the decimator's output (its own model:
// 72 taps, a sinc of cut-off 4 kHz under a Kaiser window of 71 taps, beta
// 5, and a zero tap). The silent channel shows the dither of 0.0: -1, 0
// and +1 a quarter, a half and a quarter of the time. Without the value
// the device gets the mix undithered: silence stays silent, and at 48 kHz
// the file's samples arrive unchanged.
TEST(HostTestSeams, TheOutputDitherStepsLevelAndShapingAreItsModels) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  // One second: a chirp from 100 Hz to 3.5 kHz at 8000 LSB on the left
  // (inside the decimator's pass band, and one lag fits it), silence on the
  // right.
  const std::string in = dir / "in.wav";
  {
    std::vector<short> data(2 * 48000, 0);
    for (size_t i = 0; i < 48000; ++i) {
      const double t = double(i) / 48000;
      data[2 * i] = short(std::lround(8000 * std::sin(kTwoPi * (100 * t + 0.5 * 3400 * t * t))));
    }
    WriteShorts(in, 2, data);
  }
  const struct {
    const char* name;
    const char* chip;
    bool dither;
    int rate;
  } cases[] = {
      {"A-48k", "--family A", true, 48000},
      {"G7413-8k", "--family G --variant 7413", true, 8000},
      {"A-48k-plain", "--family A", false, 48000},
      {"G7413-8k-plain", "--family G --variant 7413", false, 8000},
  };
  std::string list;
  for (const auto& c : cases) {
    const std::string out = dir / (std::string(c.name) + ".wav");
    const RunResult r =
        Kt540(std::string(c.chip) + (c.dither ? " --setting TestDither=1" : "") + " play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.out;
    ASSERT_EQ(ReadWav(out).rate, c.rate) << c.name;
    list += std::string(list.empty() ? "" : ", ") + "('" + c.name + "', " + PyPath(out) + ", " +
            std::to_string(c.rate) + ")";
  }
  const auto a = scipy_oracle::Run(
      "from scipy.io import wavfile\n"
      "from scipy import signal\n"
      "x = wavfile.read(" + PyPath(in) + ")[1].astype(float)\n"
      "rng = np.random.default_rng(5)\n"
      "def dither(v, fs):\n"
      "    # blocks of the frames a 128-frame mix block gives at fs, each the\n"
      "    # head of a 512-sample plane dithered whole\n"
      "    k = np.arange(len(v) * 48000 // fs // 128 + 2)\n"
      "    ends = np.minimum(k * 128 * fs // 48000, len(v))\n"
      "    plane = np.zeros(512); e = 0; out = np.empty(len(v))\n"
      "    for lo, hi in zip(ends[:-1], ends[1:]):\n"
      "        plane[:hi - lo] = v[lo:hi]\n"
      "        a = rng.integers(0, 32768, 512); b = rng.integers(0, 32768, 512)\n"
      "        for i in range(512):\n"
      "            r = (int(a[i]) + int(b[i]) - 32767) >> 8\n"
      "            c = int(256.0 * plane[i]) - e\n"
      "            q = (c + r) & ~0xFF\n"
      "            e = q - c\n"
      "            plane[i] = min(max(q, -0x800000), 0x7FFFFF) >> 8\n"
      "        out[lo:hi] = plane[:hi - lo]\n"
      "    return out\n"
      "n = np.arange(71)\n"
      "h = np.append(np.sinc((n - 35) / 6) / 6 * np.kaiser(71, 5.0), 0.0)\n"
      "def figures(tag, d, fs):\n"
      "    put(tag + '.rms', np.sqrt(np.mean(d * d)))\n"
      "    for k, name in ((-1, 'down'), (0, 'zero'), (1, 'up')):\n"
      "        put(tag + '.' + name, np.mean(d == k))\n"
      "    p = np.abs(np.fft.rfft(d * np.hanning(len(d)))) ** 2\n"
      "    f = np.fft.rfftfreq(len(d), 1.0 / fs)\n"
      "    if np.any(d):\n"
      "        put(tag + '.tilt', 10 * np.log10(p[f > 0.375 * fs].mean() / p[(f > 0) & (f < 0.125 * fs)].mean()))\n"
      "models = {}  # a rate's model, once: the plain rows show the dithered rows' figures\n"
      "for name, path, fs in [" + list + "]:\n"
      "    y = wavfile.read(path)[1].astype(float)\n"
      "    if fs == 48000:\n"
      "        refs = [x[:, 0]]\n"
      "    else:\n"
      "        full = np.convolve(x[:, 0], h)\n"
      "        refs = [full[p::6] for p in range(6)]\n"
      "    best = None\n"
      "    for ref in refs:\n"
      "        lag = int(np.argmax(signal.correlate(y[:, 0], ref, mode='full'))) - (len(ref) - 1)\n"
      "        lo, hi = fs // 10, 9 * fs // 10\n"
      "        if lag < 0 or lag + hi > len(y): continue\n"
      "        d = y[lag + lo:lag + hi, 0] - ref[lo:hi]\n"
      "        if best is None or np.mean(d * d) < best[0]: best = (np.mean(d * d), lag, ref)\n"
      "    _, lag, ref = best\n"
      "    figures(name + '.tone', y[lag + lo:lag + hi, 0] - ref[lo:hi], fs)\n"
      "    figures(name + '.silence', y[lag + lo:lag + hi, 1], fs)\n"
      "    if fs not in models:\n"
      "        models[fs] = (dither(ref[lo:hi], fs) - ref[lo:hi], dither(np.zeros(hi - lo), fs))\n"
      "    figures(name + '.tone.model', models[fs][0], fs)\n"
      "    figures(name + '.silence.model', models[fs][1], fs)\n",
      {});
  std::printf("case            channel   error rms (LSB)   floor (dBFS)      -1 / 0 / +1 (share)              "
              "top/bottom quarter (dB)\n"
              "                          device  model     device  model     device             model\n");
  for (const auto& c : cases) {
    for (const char* channel : {"tone", "silence"}) {
      SCOPED_TRACE(std::string(c.name) + " " + channel);
      const std::string k = std::string(c.name) + "." + channel, m = k + ".model";
      ASSERT_TRUE(a.count(k + ".rms")) << k;
      const auto floor = [](double rms) { return rms > 0 ? 20 * std::log10(rms / 32768) : -999.0; };
      std::printf("%-15s %-9s %6.3f  %6.3f    %6.1f  %6.1f    %.3f/%.3f/%.3f  %.3f/%.3f/%.3f  %6.1f  %6.1f\n",
                  c.name, channel, a.at(k + ".rms"), a.at(m + ".rms"), floor(a.at(k + ".rms")),
                  floor(a.at(m + ".rms")), a.at(k + ".down"), a.at(k + ".zero"), a.at(k + ".up"),
                  a.at(m + ".down"), a.at(m + ".zero"), a.at(m + ".up"),
                  a.count(k + ".tilt") ? a.at(k + ".tilt") : 0.0, a.at(m + ".tilt"));
      const bool whole = c.rate == 48000 || std::string(channel) == "silence";
      if (!c.dither) {
        // Undithered: what is whole stays as it is.
        if (whole) EXPECT_EQ(a.at(k + ".zero"), 1.0) << "the mix reaches the device unchanged";
        continue;
      }
      EXPECT_NEAR(a.at(k + ".rms") / a.at(m + ".rms"), 1.0, 0.05);
      EXPECT_NEAR(a.at(k + ".tilt"), a.at(m + ".tilt"), 1.5) << "the (1 - z^-1) shaping";
      if (whole) {
        for (const char* share : {".down", ".zero", ".up"})
          EXPECT_NEAR(a.at(k + share), a.at(m + share), 0.02) << share;
      }
    }
  }
}

}  // namespace

#endif
