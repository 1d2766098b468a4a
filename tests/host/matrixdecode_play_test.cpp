// The matrix decoder through the whole device, reached through the
// "TestCapabilityBits" seam: `kt540 control set matrix-decoder` picks its
// mode, dimension and centre width, and `kt540 play` sends a tone from one
// direction (left, the middle, anti-phase) to a family E 7310 with 7.1
// speakers. numpy runs the decoder as its design has it, 8 frames a step:
// the detector's filters and residual envelopes, the log-ratio steering and
// its smoothing, the cancellation and centre gains, the dimension and
// centre-width adjustments of the target matrix, the coefficient ramps, the
// synthesis of seven outputs with its back boost and the surround shelf;
// each speaker's tone level must match the model's.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "host_rig.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

constexpr size_t kDecodeSegment = 28800;  // 0.6 s a direction
constexpr double kDecodeAmplitude = 8000;

struct DecodeDirection {
  const char* name;
  int left, right;
};

// The tone from each direction in turn.
void WriteDecodeTone(const std::string& path, const std::vector<DecodeDirection>& directions) {
  std::vector<short> data;
  for (size_t i = 0; i < kDecodeSegment * directions.size(); ++i) {
    const DecodeDirection& d = directions[i / kDecodeSegment];
    const double v = kDecodeAmplitude * std::sin(kTwoPi * 1000.0 * double(i) / 48000);
    data.push_back(short(std::lround(d.left * v)));
    data.push_back(short(std::lround(d.right * v)));
  }
  WriteShorts(path, 2, data);
}

const char* const kDecoder = R"(
import math

# The active matrix decoder at 48000 Hz, step by step of 8 frames, from its
# design: detector, steering, target matrix, coefficient ramps, synthesis of
# seven outputs (layout 9) and the surround shelf.
LP = (0.226534312, 0.187758256, 0.176786571, 0.353573142, 0.176786571)
EMPH = (-1.770839276, 0.773085703, 0.923165903, -1.771962489, 0.848796586)
SHELF = (-0.622688391, 0.656897666, -0.279586058)
ENV_NEW, ENV_OLD = 2.6041e-05, 0.999973959
ST_NEW, ST_OLD = 0.064493015, 0.935506985
DELAY = 240  # frames
REST = 0.06961370028
T = [0, 0.35511, 0.46947, 0.58779, 0.80902, 0.88295, 0.93483, 0.999969]
SET1 = np.array([
    [0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38],
    [0.16, 0, -0.27, 0, 0, 0, -0.386, 0, 0.096, 0],
    [0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, -0.386],
    [-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465],
    [-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485],
    [-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185],
    [0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755],
])


def log_level(x):
    if x >= 0.999969:
        return 0.0
    if x <= 2.0 ** -16:
        return -1.0
    m, e = math.frexp(x)
    return (-0.6654749 + m * (0.99642469 - 0.3309498 * m)) * 0.25 + e * 0.0625


def exp_level(a):
    if a <= -1:
        return 2.0 ** -16
    if a >= 0:
        return 0.999969
    n = int(-16 * a)
    f = 16 * a + n
    if f >= 0:
        n -= 1
        f = 16 * a + n
    return (0.999969 + f * (0.6715729 + 0.1715729 * f)) / 2.0 ** n


def shape(x):
    if abs(x) < 0.240714:
        return x * 2.871432
    return x * 0.406707 + (0.593293 if x > 0 else -0.593293)


def decode(xl, xr, dimension, width, surround_shelf, inversion):
    """xl, xr: the input on the +-1 scale; returns the seven outputs (left,
    centre, right, left surround, right surround, back left, back right)."""
    n = len(xl) // 8 * 8
    L, R = 0.707106781 * xl[:n], 0.707106781 * xr[:n]  # fixed input gains
    D = dimension
    if D < 4:
        index, factor = 3 - D, D * 0.25
    elif D <= 10:
        index, factor = D - 4, 0.0
    else:
        index, factor = 17 - D, (D - 10) * 0.25
    if index != 3:
        dk, ek = (index - 3) / 16, 1 - abs(index - 3) / 16
        L, R = ek * L + dk * R, dk * L + ek * R
    sinw, cosw = T[width], T[7 - width]

    def det(x):
        y = signal.lfilter([LP[2], LP[3], LP[4]], [1, LP[0], LP[1]], x)
        return signal.lfilter([EMPH[2], EMPH[3], EMPH[4]], [1, EMPH[0], EMPH[1]], y)

    l, r = det(L), det(R)
    m, s = (l + r) / 2, (r - l) / 2
    w = ENV_NEW * ENV_OLD ** np.arange(7, -1, -1)
    steps = n // 8
    acc = {k: np.abs(v).reshape(steps, 8) @ w for k, v in (('l', l), ('r', r), ('m', m), ('s', s))}
    decay = ENV_OLD ** 8
    env = dict(l=0.0, r=0.0, m=0.0, s=0.0)
    cancel = dict(l=0.0707106781, r=0.0707106781, m=0.0707106781, s=0.0707106781)
    g = h = 0.0
    targets = np.zeros((steps, 10))
    boosts = np.zeros((steps, 3))  # back boost, surround boost, back boost gain
    for i in range(steps):
        for k in 'lrms':
            env[k] = decay * env[k] + (1 - cancel[k]) * acc[k][i]
        c = 128 * 0.795683 * (log_level(env['l'] + 1.555634918e-05) - log_level(env['r'] + 1.555634918e-05))
        d = 128 * 0.795683 * (log_level(env['m'] + 1.555634918e-05) - log_level(env['s'] + 1.555634918e-05))
        c, d = min(max(c, -1), 0.999969), min(max(d, -1), 0.999969)
        g = ST_OLD * g + ST_NEW * shape(c)
        h = ST_OLD * h + ST_NEW * shape(d)
        cancel = dict(l=exp_level(0.2375 * g - 0.24), r=exp_level(-0.2375 * g - 0.24),
                      m=exp_level(0.2375 * h - 0.24), s=exp_level(-0.2375 * h - 0.24))
        b = max(0.0, -h - abs(0.75 * g)) if h < 0 else 0.0
        boosts[i] = (b, 1 + b * (0.27321725755621 * b - 0.87511008700272),
                     1 + b * (0.02977700638048 * b + 0.22914840541369))
        mm = 0.79 * h
        p = 0.7255 * max(mm, -g)
        q = 0.7255 * max(mm, g)
        p, q = min(p, 0.0), min(q, 0.0)
        ca = (exp_level(-0.3083 * p - 0.15415) - 0.1798371156511683) * 1.21927
        cb = (exp_level(-0.3083 * q - 0.15415) - 0.1798371156511683) * 1.21927
        cm, cs = cancel['m'], cancel['s']
        if D < 4:
            cm, cs, ca, cb = cm * factor ** 2, cs * factor ** 2, ca * factor, cb * factor
        elif D > 10:
            cs, ca, cb = cs * (1 - factor), ca * (1 - factor), cb * (1 - factor)
        t = SET1.T @ np.array([1, cancel['l'], cancel['r'], cm, cs, ca, cb])
        if not (width == 0 and 4 <= D <= 10):
            if D < 4:
                t[6] += 0.941559724 * t[0] - 0.871668312 * t[2]
                t[9] += 0.941559724 * t[5] - 0.871668312 * t[3]
                t[7] *= factor
                t[8] *= factor
            v = (cm - REST) * sinw * 0.271240572
            t[[0, 1, 4, 5]] += v
            t[2] *= cosw
            t[3] *= cosw
            if D < 4:
                t[0] *= factor ** 2
                t[5] *= factor ** 2
                t[1] *= factor
                t[4] *= factor
                t[2] *= factor * (2 - factor)
                t[3] *= factor * (2 - factor)
            elif D > 10:
                t[[0, 1, 4, 5]] += factor / 3 * t[[6, 7, 8, 9]]
                t[6:10] *= 1 - factor ** 2
        targets[i] = t
    # Step i's frames ramp from the target of step i - 2 to that of i - 1.
    start = np.vstack([np.zeros((2, 10)), targets[:-2]])
    end = np.vstack([np.zeros((1, 10)), targets[:-1]])
    ramp = np.arange(8)[None, :, None] / 8.0
    coef = (start[:, None, :] + ramp * (end - start)[:, None, :]).reshape(n, 10)
    DL, DR = np.zeros(n), np.zeros(n)
    DL[DELAY:], DR[DELAY:] = L[:n - DELAY], R[:n - DELAY]
    left = 2 * (coef[:, 0] * DL + coef[:, 1] * DR)
    centre = 2 * (coef[:, 2] * DL + coef[:, 3] * DR)
    right = 2 * (coef[:, 4] * DL + coef[:, 5] * DR)
    ls = coef[:, 6] * DL + coef[:, 7] * DR
    rs = coef[:, 8] * DL + coef[:, 9] * DR
    if inversion:
        rs = -rs
    bl, br = 0.74989420933246 * ls, 0.74989420933246 * rs
    ls, rs = 0.81752303794365 * ls, 0.81752303794365 * rs
    prev = np.vstack([np.zeros((1, 3)), boosts[:-1]])
    frame_boost = np.repeat(prev, 8, axis=0)
    on = frame_boost[:, 0] > 0
    ls = np.where(on, ls * frame_boost[:, 1], ls)
    rs = np.where(on, rs * frame_boost[:, 1], rs)
    bl = np.where(on, bl * frame_boost[:, 2], bl)
    br = np.where(on, br * frame_boost[:, 2], br)
    outs = [left, centre, right, 2 * ls, 2 * rs, 2 * bl, 2 * br]
    if surround_shelf and D != 14:
        outs[3:] = [signal.lfilter([SHELF[1], SHELF[2]], [1, SHELF[0]], o) for o in outs[3:]]
    return outs
)";

TEST(HostMatrixDecode, EachModeSteersEachDirectionAsTheDecoderModelDoes) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string state = " --state " + dir / "state" + " --family E --variant 7310 --setting TestCapabilityBits=2";
  ASSERT_EQ(Kt540(state + " control set speaker-config 7.1").code, 0);
  const struct {
    const char* name;
    const char* values;  // enable, mode, dimension, centre width, panorama
    // What the upmix stage and the frame setup make of them: dimension,
    // centre width, the surround shelf, the right surround's inversion.
    const char* model;
  } modes[] = {
      // Mode 3 takes neither dimension nor centre width from the panel.
      {"mode 3", "1 3 7 3 0", "7, 0, False, False"},
      // Mode 7 on 7.1 speakers: the stage's dimension 3 leans everything
      // to the rear.
      {"mode 7", "1 7 7 3 0", "3, 0, False, False"},
      // Mode 2 takes the panel's centre width and dimension, with the
      // surround shelf and the inverted right surround of its preset.
      {"mode 2", "1 2 7 3 0", "7, 3, True, True"},
      {"mode 2, dimension 12", "1 2 12 3 0", "12, 3, True, True"},
  };
  // One play a mode: the tone from the left, the middle and anti-phase, one
  // after the other, so that the model follows the steering from each
  // direction to the next.
  const std::vector<DecodeDirection> directions = {{"left", 1, 0}, {"centre", 1, 1}, {"surround", 1, -1}};
  const std::string in = dir / "in.wav";
  WriteDecodeTone(in, directions);
  // The decoder's outputs; its surround pair is the engine's back pair and
  // its back pair the engine's side pair, which family E's channel map puts
  // on the device's channels 6 and 7 and 4 and 5.
  const char* const names[7] = {"L", "C", "R", "LS", "RS", "BL", "BR"};
  std::string script = std::string(kDecoder) +
                       "from scipy.io import wavfile\n"
                       "device = [0, 2, 1, 6, 7, 4, 5]\n"
                       "def tone(x):\n"
                       "    e = np.exp(-2j * np.pi * 1000 * np.arange(len(x)) / 48000)\n"
                       "    return 20 * np.log10(2 * np.abs(e @ x) / len(x) + 1e-12)\n"
                       "def compare(key, inp, out, args):\n"
                       "    x = wavfile.read(inp)[1].astype(float) / 32768\n"
                       "    model = decode(x[:, 0], x[:, 1], *args)\n"
                       "    y = wavfile.read(out)[1].astype(float) / 32768\n"
                       "    put(key + '.channels', y.shape[1])\n"
                       // The device's first sound is the model's, 240
                       // frames after the input's (the decoder's delay).
                       "    at = np.nonzero(np.any(y != 0, axis=1))[0][0] - (DELAY + 1)\n"
                       "    ref = 20 * np.log10(" + std::to_string(kDecodeAmplitude / 32768) + ")\n"
                       "    S = " + std::to_string(kDecodeSegment) + "\n"
                       "    for d in range(len(x) // S):\n"
                       "        a, b = d * S + 12000, (d + 1) * S\n"
                       "        for i in range(7):\n"
                       "            put(key + str(d) + '.model%d' % i, tone(model[i][a:b]) - ref)\n"
                       "            put(key + str(d) + '.got%d' % i, tone(y[at + a:at + b, device[i]]) - ref)\n"
                       "    put(key + '.lfe', np.abs(y[:, 3]).max())\n";
  for (size_t m = 0; m < std::size(modes); ++m) {
    SCOPED_TRACE(modes[m].name);
    ASSERT_EQ(Kt540(state + " control set matrix-decoder " + modes[m].values).code, 0);
    const std::string out = dir / ("out" + std::to_string(m) + ".wav");
    const RunResult r = Kt540(state + " play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    script += "compare('m" + std::to_string(m) + "', " + PyPath(in) + ", " + PyPath(out) + ", (" + modes[m].model +
              "))\n";
  }
  const auto a = scipy_oracle::Run(script, {});
  std::printf("%-30s", "mode, direction (device/model dB)");
  for (const char* n : names) std::printf("  %-13s", n);
  std::printf("\n");
  for (size_t m = 0; m < std::size(modes); ++m) {
    ASSERT_EQ(a.at("m" + std::to_string(m) + ".channels"), 8);
    EXPECT_EQ(a.at("m" + std::to_string(m) + ".lfe"), 0) << "the decoder never writes the LFE";
    for (size_t d = 0; d < directions.size(); ++d) {
      const std::string key = "m" + std::to_string(m) + std::to_string(d);
      SCOPED_TRACE(std::string(modes[m].name) + ", " + directions[d].name);
      std::printf("%-30s", (std::string(modes[m].name) + ", " + directions[d].name).c_str());
      double loudest = -300;
      for (int i = 0; i < 7; ++i) loudest = std::max(loudest, a.at(key + ".model" + std::to_string(i)));
      for (int i = 0; i < 7; ++i) {
        const double got = a.at(key + ".got" + std::to_string(i)), model = a.at(key + ".model" + std::to_string(i));
        std::printf("  %6.2f/%6.2f", std::max(got, -99.99), std::max(model, -99.99));
        // Each speaker the direction reaches at all is as loud as the model
        // has it; the faintest only stay as faint.
        if (model > loudest - 30)
          EXPECT_NEAR(got, model, 0.1) << names[i];
        else if (model > loudest - 50)
          EXPECT_NEAR(got, model, 0.5) << names[i];
        else
          EXPECT_LT(got, loudest - 45) << names[i];
      }
      std::printf("\n");
    }
  }
}

}  // namespace

#endif
