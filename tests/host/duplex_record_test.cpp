// Playing and recording at once: `kt540 record FILE --play FAR` streams a far
// end through the render pin while the capture pin records, and --echo-path
// lets the device's microphone hear its own loudspeakers through a room.
// numpy models each recording from the Parts' rules alone: what the device
// received (--out), the near end given to the input and the room's impulse
// response make it, sample for sample, or the echo canceller takes the
// echo out of it.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aec_signals.h"
#include "host_rig.h"
#include "scipy_oracle.h"

namespace {

using namespace hostrig;

// The control panel's 40-byte echo-canceller record as the "AEC" value:
// bypass, keep stereo, enable, the five parameters at their defaults, the
// option flags and the reference delay, as --setting's hex: form.
std::string EchoCancelSetting(int32_t enable, uint32_t options) {
  struct {
    int32_t bypass, keepStereo, enable;
    float parameters[5];
    uint32_t options;
    int32_t referenceDelay;
  } record{0, 1, enable, {0.0f, 5.0f, 32.0f, 2.5f, 64.0f}, options, 0};
  static_assert(sizeof record == 40);
  unsigned char bytes[40];
  std::memcpy(bytes, &record, sizeof bytes);
  std::string text = " --setting AEC=hex:";
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

std::vector<short> ToShorts(const std::vector<double>& x, int channels) {
  std::vector<short> out;
  for (double v : x)
    for (int c = 0; c < channels; ++c) out.push_back(short(std::lround(std::clamp(v, -1.0, 1.0) * 32767)));
  return out;
}

void WriteImpulse(const std::string& path, const std::vector<double>& taps, int rate = 48000) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<float> data(taps.begin(), taps.end());
  sf_writef_float(f, data.data(), sf_count_t(data.size()));
  sf_close(f);
}

// The room: 2 ms to the first tap, then 6 ms of decaying reflections.
std::vector<double> Room() {
  std::vector<double> taps(96, 0.0);
  const std::vector<double> tail = aec_signals::RoomResponse(6, 0.5, 5);
  taps.insert(taps.end(), tail.begin(), tail.end());
  return taps;
}

// White noise at `rms` of full scale, independent in each channel.
std::vector<short> Noise(double seconds, double rms, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0.0, rms);
  std::vector<short> out(size_t(seconds * 48000) * 2);
  for (short& v : out) v = short(std::lround(std::clamp(white(random), -1.0, 1.0) * 32767));
  return out;
}

// What the recording holds, modelled from the device's output (dev), the
// near end (near) and the room (ir): each term's delay is found by
// cross-correlation, then the model must match to the sample. "mix": both
// channels are the near end plus the render output (stereo mix, the
// loopback added at unity). "reference": the left channel is the render
// output's second channel (the echo canceller's reference, which replaces
// what the device recorded there), the right the near end plus the front
// pair's mean through the room.
constexpr const char* kModel = R"(
import warnings
from scipy.io import wavfile
warnings.simplefilter('ignore', wavfile.WavFileWarning)
def read(p):
    rate, x = wavfile.read(p)
    return x.astype(float).reshape(len(x), -1)
rec, dev, near = read(REC), read(DEV), read(NEAR)
seg = slice(14400, 62400)
def lag_of(x, m):
    c = signal.correlate(m[:seg.stop], x[seg], mode='valid')
    return seg.start - int(np.argmax(np.abs(c)))
def shifted(m, lag):
    return m[seg.start - lag:seg.stop - lag]
def fit(x, terms):
    model = np.zeros(seg.stop - seg.start)
    for m in terms:
        lag = lag_of(x - np.pad(model, (seg.start, len(x) - seg.stop)), m)
        model = model + shifted(m, lag)
    return np.clip(np.round(model), -32768, 32767)
if MODE == 'mix':
    err = max(np.max(np.abs(rec[seg, c] - fit(rec[:, c], [dev[:, c], near[:, c]]))) for c in (0, 1))
else:
    _, ir = wavfile.read(IR)
    echo = np.convolve((dev[:, 0] + dev[:, 1]) / 2, ir.astype(float))[:len(dev)]
    err = max(np.max(np.abs(rec[seg, 0] - fit(rec[:, 0], [dev[:, 1]]))),
              np.max(np.abs(rec[seg, 1] - fit(rec[:, 1], [echo, near[:, 1]]))))
put('err', err)
put('far', np.sqrt(np.mean(dev[seg, 0] ** 2)))
)";

TEST(HostDuplexRecord, WhatTheDevicePlaysReachesTheRecordingAsTheChipMixesIt) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string far = dir / "far.wav", near = dir / "near.wav", ir = dir / "ir.wav";
  WriteShorts(far, 2, ToShorts(aec_signals::SpeechLike(2.0, 0.1, 17), 2));
  WriteShorts(near, 2, Noise(2.0, 0.02, 3));
  WriteImpulse(ir, Room());
  const struct {
    const char* name;
    const char* machine;
    const char* mode;
  } cases[] = {
      // Record source 9 on the chips that mix the render loopback into
      // their capture packets themselves (read mode 2, unity gains).
      {"E 7310 stereo mix", "--family E --variant 7310 --setting RecordSel=9", "mix"},
      {"F stereo mix", "--family F --setting RecordSel=9", "mix"},
      // The microphone on 7305 with the echo canceller present (but off):
      // the loopback's reference replaces the left channel (read mode 1).
      {"E 7305 echo reference", "--family E --variant 7305 --setting RecordSel=4", "reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool reference = std::string(c.mode) == "reference";
    const std::string rec = dir / "rec.wav", dev = dir / "dev.wav";
    const RunResult r = Kt540(std::string(c.machine) + (reference ? EchoCancelSetting(0, 0x0400000F) : "") +
                              " record " + rec + " --seconds 1.5 --play " + far + " --input " + near + " --out " +
                              dev + (reference ? " --echo-path " + ir : ""));
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("played meanwhile through the PCM render pin"), std::string::npos) << r.out;
    const auto a = scipy_oracle::Run(std::string("REC, DEV, NEAR, IR, MODE = ") + PyPath(rec) + ", " + PyPath(dev) +
                                         ", " + PyPath(near) + ", " + PyPath(ir) + ", '" + c.mode + "'\n" + kModel,
                                     {});
    std::printf("%-24s the far end at %.0f LSB rms; recording against the model: %.1f LSB at most\n", c.name,
                a.at("far"), a.at("err"));
    EXPECT_GT(a.at("far"), 1000.0) << "the far end did not play";
    // The model rounds once where the device model rounds once.
    EXPECT_LE(a.at("err"), 1.0);
  }
}

// The stereo-mix record level (mixer line 31) reaches the played signal
// twice: the chip's capture stream mixes the render loopback in at the
// level's gains, and the capture engine's record volume, which only
// attenuates, then applies the level of the selected source to the whole
// capture. A negative level is so heard doubled, a positive one once.
TEST(HostDuplexRecord, TheStereoMixLevelReachesThePlayedSignalTwiceWhenNegative) {
  Folder dir;
  const std::string far = dir / "far.wav";
  WriteTonePair(far, 48000, 2.0, 9000);
  const struct {
    const char* level;
    double db;  // the recording of the played signal against the device's output
  } cases[] = {{"0", 0.0}, {"-6", -12.0}, {"-3", -6.0}, {"6", 6.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string state = "--state " + dir / (std::string("s") + c.level) + " --family E --variant 7310 ";
    ASSERT_EQ(Kt540(state + "control set stereo-mix-capture-volume " + c.level + " " + c.level).code, 0);
    const std::string rec = dir / "rec.wav", dev = dir / "dev.wav";
    const RunResult r = Kt540(state + "--setting RecordSel=9 record " + rec + " --seconds 1.5 --play " + far + " --out " + dev);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav got = ReadWav(rec), out = ReadWav(dev);
    const size_t from = FirstSound(got) + 4800;
    ASSERT_LT(from + 24000, got.Frames()) << "nothing recorded";
    for (int ch = 0; ch < 2; ++ch) {
      const double db = 20 * std::log10(Rms(got, ch, from) / Rms(out, ch, FirstSound(out) + 4800));
      std::printf("stereo-mix level %3s dB, channel %d: the played signal recorded at %+.2f dB\n", c.level, ch, db);
      EXPECT_NEAR(db, c.db, 0.1);
    }
  }
}

// The start of the numpy script that measures a canceller's recording
// (kept stereo: the residual left, the high-passed microphone right): the
// echo return loss enhancement of each half second as erle0, erle1, ...,
// and the worst of those after the first second, while the canceller
// converges, as `worst`.
std::string ErleScript(const std::string& rec) {
  return "import warnings\n"
         "from scipy.io import wavfile\n"
         "warnings.simplefilter('ignore', wavfile.WavFileWarning)\n"
         "rate, x = wavfile.read(" + PyPath(rec) + ")\n"
         "x = x.astype(float)\n"
         "put('frames', len(x))\n"
         "w = rate // 2\n"
         "erle = [10 * np.log10(np.sum(x[s:s + w, 1] ** 2) / (np.sum(x[s:s + w, 0] ** 2) + 1))"
         " for s in range(0, len(x) - w + 1, w)]\n"
         "for i, e in enumerate(erle): put('erle%d' % i, e)\n"
         "put('worst', min(erle[2:]))\n";
}

void PrintErle(const std::map<std::string, double>& a) {
  std::printf("ERLE per 0.5 s:");
  for (int i = 0; a.count("erle" + std::to_string(i)); ++i) std::printf(" %.1f", a.at("erle" + std::to_string(i)));
  std::printf(" dB");
}

TEST(HostDuplexRecord, TheEchoCancellerTakesThePlaybackOutOfTheMicrophone) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string far = dir / "far.wav", floor = dir / "floor.wav", ir = dir / "ir.wav";
  WriteShorts(far, 2, ToShorts(aec_signals::SpeechLike(3.5, 0.1, 17), 2));
  // The microphone's own noise, 70 dB below full scale.
  WriteShorts(floor, 2, Noise(3.5, 0.0003, 5));
  WriteImpulse(ir, Room());
  const struct {
    const char* name;
    uint32_t options;
    double erle;  // dB, in every half second after the first second
  } cases[] = {
      // The adaptive filter alone: what the loopback's reference explains
      // of the echo, so the reference arrives in step with it.
      {"linear filter only", 0, 18.0},
      // The default options shape the residual further.
      {"default residual shaping", 0x0400000F, 30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rec = dir / "rec.wav";
    const RunResult r = Kt540("--family E --variant 7305 --setting RecordSel=4" + EchoCancelSetting(1, c.options) +
                              " record " + rec + " --seconds 3 --play " + far + " --input " + floor +
                              " --echo-path " + ir);
    ASSERT_EQ(r.code, 0) << r.out;
    const auto a = scipy_oracle::Run(ErleScript(rec) +
                                         "put('echo', 10 * np.log10(np.mean(x[:, 1] ** 2) / 32768 ** 2))\n",
                                     {});
    std::printf("%-26s echo at the microphone %.1f dBFS; ", c.name, a.at("echo"));
    PrintErle(a);
    std::printf("\n");
    EXPECT_EQ(a.at("frames"), 3 * 48000);
    EXPECT_GT(a.at("echo"), -40.0) << "no echo reached the microphone";
    EXPECT_GT(a.at("worst"), c.erle);
  }
}

// The same canceller switched on and set up as a user does, item by item
// through `kt540 control set`: on, keeping both channels, the adaptive
// filter alone (every residual-shaping option off). numpy measures the echo
// return loss enhancement of a two-second recording in each half second
// after the first, and gives what a linear canceller can reach at all: the
// echo's power over the near end's in the canceller's band (0.1 to 8 kHz,
// the 16 kHz rate it works at), since no filter of the reference takes out
// the microphone's own noise.
TEST(HostDuplexRecord, TheEchoCancellerSetUpByItsControlItemsCancelsTheEcho) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  const std::string far = dir / "far.wav", floor = dir / "floor.wav", ir = dir / "ir.wav";
  WriteShorts(far, 2, ToShorts(aec_signals::SpeechLike(2.5, 0.1, 23), 2));
  WriteShorts(floor, 2, Noise(2.5, 0.0003, 9));
  WriteImpulse(ir, Room());
  const std::string state = " --state " + dir / "state" + " --family E --variant 7305 --setting RecordSel=4";
  for (const char* set : {"echo-cancel on", "echo-cancel-keep-stereo on", "echo-cancel-a-posteriori off",
                          "echo-cancel-coherence-scaling off", "echo-cancel-gamma-scaling off",
                          "echo-cancel-limiter off"}) {
    const RunResult r = Kt540(state + " control set " + set);
    ASSERT_EQ(r.code, 0) << set << "\n" << r.out;
  }
  const std::string rec = dir / "rec.wav";
  const RunResult r =
      Kt540(state + " record " + rec + " --seconds 2 --play " + far + " --input " + floor + " --echo-path " + ir);
  ASSERT_EQ(r.code, 0) << r.out;
  const auto a = scipy_oracle::Run(
      ErleScript(rec) +
      "far = wavfile.read(" + PyPath(far) + ")[1].astype(float).mean(axis=1)\n"
      "near = wavfile.read(" + PyPath(floor) + ")[1].astype(float)[:, 1]\n"
      "ir = wavfile.read(" + PyPath(ir) + ")[1].astype(float)\n"
      "band = signal.butter(4, [100, 8000], 'bandpass', fs=rate, output='sos')\n"
      "echo = signal.sosfilt(band, np.convolve(far, ir)[:len(far)])[rate:2 * rate]\n"
      "put('bound', 10 * np.log10(np.mean(echo ** 2) / np.mean(signal.sosfilt(band, near)[rate:2 * rate] ** 2)))\n",
      {});
  std::printf("linear filter only, set by its items: ");
  PrintErle(a);
  std::printf("; a linear canceller's bound %.1f dB\n", a.at("bound"));
  EXPECT_EQ(a.at("frames"), 2 * 48000);
  EXPECT_GT(a.at("worst"), 18.0);
  // A linear filter can take out the echo but not the microphone's noise.
  EXPECT_LT(a.at("worst"), a.at("bound") + 1.0);
}

TEST(HostDuplexRecord, WhatCannotBePlayedOrHeardIsRefusedInOneLine) {
  Folder dir;
  const std::string far = dir / "far.wav", stereoIr = dir / "ir2.wav", slowIr = dir / "ir44.wav";
  WriteTonePair(far, 48000, 0.2);
  WriteTonePair(stereoIr, 48000, 0.01);
  WriteImpulse(slowIr, Room(), 44100);
  const std::string nanIr = dir / "irnan.wav";
  std::vector<double> nanTaps = Room();
  nanTaps[100] = std::nan("");
  WriteImpulse(nanIr, nanTaps);
  const std::string rec = " record " + dir / "rec.wav" + " --seconds 0.2";
  ExpectEachRefused({
      {"--family E" + rec + " --echo-path " + nanIr, 2, "a tap that is not a number (NaN or infinite)"},
      {"--family E" + rec + " --echo-path " + stereoIr, 2, "the room's impulse response is one channel"},
      {"--family E" + rec + " --echo-path " + slowIr, 2, "the recording is at 48000 Hz"},
      {"--family E" + rec + " --echo-path " + dir / "none.wav", 2, "--echo-path"},
      {"--family E" + rec + " --play " + dir / "none.wav", 2, "--play"},
      {"--device generic-uac1" + rec + " --echo-path " + far, 2, "needs a chip model"},
      {"record --raw-channel 1 --seconds 0.2 --out " + dir / "r.wav" + " --play " + far, 2, "--raw-channel has none"},
      {"play " + far + " --play " + far, 2, "--play"},
      {"--setting AEC=hex:0 info", 2, "pairs of hexadecimal digits"},
      {"--setting AEC=hex:zz info", 2, "pairs of hexadecimal digits"},
      {"--setting AEC=hex: info", 2, "pairs of hexadecimal digits"},
  });
  // Nothing was left behind by the refused recordings.
  for (const std::string& name : dir.Names()) EXPECT_NE(name, "rec.wav");
}

}  // namespace

#endif
