// The stereo virtualiser through the whole device, reached through the
// "TestCapabilityBits" seam: `kt540 control set` switches it on and picks
// its mode, and `kt540 play` sends an impulse and then noise to a family E
// 7310 on two speakers. numpy builds the convolver as its design has it,
// from the coefficient data file the machine was given: the records
// descrambled with the file's key, the record of the mode at 48000 Hz
// parsed and its block-floating-point values decoded, each 512-value block
// twisted into a 512-point spectrum, the heads of the five channels over two
// partitions, the tail on the channels' weighted mix two blocks late over
// twelve partitions, each only in the bins its width gives it, the ears
// untwisted from the conjugated spectra. The device's ears must be the
// model's to the rounding of the output.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host_rig.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

// The coefficient data file's scrambling key, the project's own (the file
// is the project's, made by gen/).
constexpr const char* kCoefficientKey = "kt540 own coefficient key v1.";

const char* const kConvolver = R"(

# The convolver of the stereo virtualiser, from its design: the coefficient
# data file's records (descrambled, header, block-floating-point values),
# then the partitioned convolution in twisted 512-point spectra.
RATES = {0: 48000, 1: 44100, 2: 32000, 3: 22050, 16: 192000, 17: 96000, 0xFF: -1}


def records(path, key):
    # The key index and the round counter run on across all 13 records, so
    # the whole stream descrambles at once.
    data = np.frombuffer(open(path, 'rb').read(), dtype=np.uint8)[24752:]
    i = np.arange(len(data))
    k = np.frombuffer(key, dtype=np.uint8)
    plain = (data ^ ((i // 29 + k[i % 29].astype(int)) & 0xFF).astype(np.uint8)).tobytes()
    out, at = [], 0
    for _ in range(13):
        length = int.from_bytes(plain[at + 1:at + 5], 'little')
        out.append(plain[at:at + length])
        at += length
    return out


def parse(rec):
    kind, rate, flags, W, B = rec[9], RATES.get(rec[10]), rec[11], rec[12], rec[13]
    q14 = lambda o, n: np.frombuffer(rec[o:o + 2 * n], dtype='<i2') / 16384.0
    gains = q14(14, 5)
    widths = np.frombuffer(rec[24:48], dtype='<i2').astype(int)
    matrix = q14(48, 10).reshape(5, 2)
    N = np.int8(rec[69])
    bits = np.unpackbits(np.frombuffer(rec[70 + N + 1:], dtype=np.uint8), bitorder='little').astype(np.int64)
    pos = 0
    scale = 1.0 / 2.0 ** (B - 1)

    def field(n):
        nonlocal pos
        if n == 0:
            return np.zeros(0, dtype=np.int64)
        v = bits[pos:pos + n]
        pos += n
        return v

    def block():  # 512 values, 32 groups
        vals = []
        for _ in range(32):
            e = int(field(5) @ (1 << np.arange(5)))
            w, shift = (e, 0) if e <= W else (W, e - W)
            if w == 0:
                vals.append(np.zeros(16))
                continue
            f = bits[pos:pos + 16 * w].reshape(16, w) @ (1 << np.arange(w))
            advance(16 * w)
            f = np.where(f >= 1 << (w - 1), f - (1 << w), f)
            vals.append((f << shift) * scale)
        return np.concatenate(vals).astype(np.float32).astype(float)

    def advance(n):
        nonlocal pos
        pos += n

    tail = np.zeros((2, 12, 512))
    heads = np.zeros((5, 2, 2, 512))  # channel, ear, partition
    if flags & 1:
        for ear in range(2):
            for p in range(12):
                tail[ear, p] = block()
    masks = [2, 4, 2, 8, 16]
    for c in range(5):
        if flags & masks[c]:
            for ear in range(2):
                for p in range(2):
                    heads[c, ear, p] = block()
    return dict(kind=kind, rate=rate, flags=flags, gains=gains, widths=widths, matrix=matrix, tail=tail,
                heads=heads)


T = np.round(np.sin(np.pi * np.arange(513) / 1024) / np.sqrt(2), 6)
TW = T[512 - np.arange(512)] + 1j * T[np.arange(512)]


def spectrum(h):
    return np.fft.fft(h * 2.0 ** -7.5 * TW)


def convolve(f, x):
    """x: frames x 5 channels (left, centre, right, back left, back right) on
    the +-1 scale; returns frames x 2 ears, block by block of 512, as the
    ears' blocks leave the convolver."""
    count = np.zeros(512, dtype=int)
    for w in f['widths']:
        for i in range(w):
            count[i] += 1
            count[511 - i] += 1
    H = np.array([[[spectrum(f['heads'][c, e, p]) for p in range(2)] for e in range(2)] for c in range(5)])
    TL = np.array([[spectrum(f['tail'][e, p]) for p in range(12)] for e in range(2)])
    mask = np.arange(12)[:, None] < count[None, :]  # partition j in bin k
    blocks = len(x) // 512
    live = np.any(x != 0, axis=0)
    prev = np.zeros((5, 512))
    hdelay = np.zeros((5, 2, 512), dtype=complex)
    tdelay = np.zeros((12, 512), dtype=complex)
    hslot, tslot = 0, 0
    y = np.zeros((blocks * 512, 2))
    for b in range(blocks):
        cur = x[b * 512:(b + 1) * 512].T
        hslot ^= 1
        other = hslot ^ 1
        ear = np.zeros((2, 512), dtype=complex)
        tin = np.zeros(512, dtype=complex)
        for c in range(5):
            if not live[c]:
                continue  # silent throughout: its spectra and delay line stay zero
            Z = np.fft.fft((prev[c] + 1j * cur[c]) * TW)
            tin += f['gains'][c] * hdelay[c, hslot]
            hdelay[c, hslot] = Z
            for e in range(2):
                ear[e] += np.conj(H[c, e, 0] * Z) + np.conj(H[c, e, 1] * hdelay[c, other])
        prev = cur.copy()
        tslot = 11 if tslot == 0 else tslot - 1
        tdelay[tslot] = tin
        order = (tslot + np.arange(12)) % 12
        for e in range(2):
            ear[e] += np.sum(np.where(mask, np.conj(TL[e] * tdelay[order]), 0), axis=0)
        for e in range(2):
            u = np.fft.fft(ear[e])
            y[b * 512:(b + 1) * 512, e] = -(u.imag * TW.real + u.real * TW.imag)
    return y
)";

TEST(HostStereoVirtualiser, TheEarsAreTheConvolutionItsCoefficientRecordGives) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string state = " --state " + dir / "state" + " --family E --variant 7310 --setting TestCapabilityBits=4";
  for (const char* set : {"stereo-virtualizer on", "stereo-virtualizer-mode 5"})
    ASSERT_EQ(Kt540(state + " control set " + set).code, 0) << set;
  // An impulse of 20000 in the left channel at 0.1 s, then from 0.35 s to
  // 0.85 s noise in both channels, 1000 LSB rms each.
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  {
    std::vector<short> data(2 * 40800, 0);
    data[2 * 4800] = 20000;
    std::mt19937 random(3);
    std::normal_distribution<double> white(0.0, 1000.0);
    for (size_t i = 2 * 16800; i < data.size(); ++i)
      data[i] = short(std::lround(std::clamp(white(random), -32000.0, 32000.0)));
    WriteShorts(in, 2, data);
  }
  const RunResult r = Kt540(state + " play " + in + " --out " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string system32 = dir / "state/root/WINDOWS/system32/";
  const auto a = scipy_oracle::Run(
      std::string("KEY = b'") + kCoefficientKey + "'\n" + kConvolver +
          "from scipy.io import wavfile\n"
          "put('files.same', open(" + PyPath(system32 + "ZynFltr.dll") + ", 'rb').read() == open(" +
          PyPath(system32 + "Fltr540.dll") + ", 'rb').read())\n"
          "recs = [parse(r) for r in records(" + PyPath(system32 + "ZynFltr.dll") + ", KEY)]\n"
          "f = [r for r in recs if r['kind'] == 5 and r['rate'] in (48000, -1)][0]\n"
          "put('record.flags', f['flags'])\n"
          "x = wavfile.read(" + PyPath(in) + ")[1].astype(float) / 32768\n"
          "y = wavfile.read(" + PyPath(out) + ")[1].astype(float)\n"
          "put('channels', y.shape[1])\n"
          // Two speakers: the stereo pair is the convolver's left and right.
          "def model(x, phase):\n"
          "    xi = np.zeros((phase + len(x) + 1024, 5))\n"
          "    xi[phase:phase + len(x), 0], xi[phase:phase + len(x), 2] = x[:, 0], x[:, 1]\n"
          "    return convolve(f, xi)[phase:] * 32768\n"
          "first = np.nonzero(np.any(y != 0, axis=1))[0][0]\n"
          // Where the stream's first frame falls in the convolver's
          // 512-frame block is the machine's timing, not the convolver's:
          // it is taken from the impulse, whose response (its tail cut by
          // the partitions' widths) depends on it, coarse then fine.
          "def impulse_error(phase):\n"
          "    m = model(x[:16000], phase)\n"
          "    at = np.nonzero(np.abs(np.round(m)).max(axis=1) > 0)[0][0]\n"
          "    return np.sqrt(np.mean((y[first:first + 8000] - np.round(m[at:at + 8000])) ** 2))\n"
          "coarse = min(range(0, 512, 16), key=impulse_error)\n"
          "phase = min(((coarse + d) % 512 for d in range(-15, 16)), key=impulse_error)\n"
          "m = model(x, phase)\n"
          "at = np.nonzero(np.abs(np.round(m)).max(axis=1) > 0)[0][0]\n"
          "n = min(len(y) - first, len(m) - at, len(x))\n"
          "d = y[first:first + n] - np.round(m[at:at + n])\n"
          "noise = slice(16800 + 1024, n)\n"
          "put('phase', phase)\n"
          "put('max', np.abs(d).max())\n"
          "put('rms', np.sqrt(np.mean(d ** 2)))\n"
          "put('signal', np.sqrt(np.mean(y[first:first + n][noise] ** 2)))\n"
          "put('snr', 10 * np.log10(np.mean(y[first:first + n][noise] ** 2) / (np.mean(d[noise] ** 2) + 1e-30)))\n"
          "put('crossfeed', 10 * np.log10(np.sum(m[at:at + 8000, 1] ** 2) / np.sum(m[at:at + 8000, 0] ** 2)))\n",
      {});
  ASSERT_EQ(a.at("channels"), 2);
  EXPECT_EQ(a.at("files.same"), 1) << "both names of the data file hold the same records";
  std::printf("stereo virtualiser, mode 5 (record flags %.0f, stream at frame %.0f of the convolver's block): the "
              "device's ears against the model: largest difference %.0f LSB, %.3f LSB rms; the noise's ears at %.0f "
              "LSB rms, %.1f dB over the difference; the impulse's crossfeed %.1f dB\n",
              a.at("record.flags"), a.at("phase"), a.at("max"), a.at("rms"), a.at("signal"), a.at("snr"),
              a.at("crossfeed"));
  EXPECT_GT(a.at("signal"), 100.0) << "the virtualiser's output is silent";
  EXPECT_GT(a.at("crossfeed"), -40.0) << "a left impulse reaches the right ear";
  // Float blocks against the model's doubles: at most a rounding step apart.
  EXPECT_LE(a.at("max"), 1.0);
  EXPECT_LT(a.at("rms"), 0.1);
}

}  // namespace

#endif
