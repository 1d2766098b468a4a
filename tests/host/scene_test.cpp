// kt540 scene end to end: the DirectSound 3D results measured on what the
// device played (distance attenuation for several rolloffs and the
// min/max clamp, cone gain, azimuth to the speakers of each layout, the
// interaural delay, Doppler pitch), the room's reverb, and the scene files
// it refuses.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_rig.h"
#include "scipy_oracle.h"
#ifdef KT540_HAVE_RAW_CHANNEL
#include "scene.h"
#include "sceneparser.h"
#endif

namespace {

using namespace hostrig;

constexpr double kPi = 3.14159265358979323846;

// A mono 16-bit file: a sine of `hz` (0: white noise of a fixed seed) at
// `amplitude` of full scale.
void WriteSignal(const std::string& path, int rate, double hz, double seconds, double amplitude = 0.25) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<double> data(size_t(rate * seconds));
  uint32_t seed = 12345;
  for (size_t n = 0; n < data.size(); ++n) {
    if (hz > 0) {
      data[n] = amplitude * std::sin(2 * kPi * hz * double(n) / rate);
    } else {
      seed = seed * 1664525u + 1013904223u;
      data[n] = amplitude * (double(seed >> 8) / double(1u << 24) * 2 - 1);
    }
  }
  sf_writef_double(f, data.data(), sf_count_t(data.size()));
  sf_close(f);
}

// A source stepping through `positions`, `hold` seconds at each.
std::string Steps(const std::vector<std::array<double, 3>>& positions, double hold) {
  std::ostringstream k;
  k << "[";
  for (size_t i = 0; i < positions.size(); ++i) {
    const auto& p = positions[i];
    for (double t : {i * hold, (i + 1) * hold - 0.001}) {
      k << (k.tellp() > 1 ? ", " : "") << "{\"t\": " << t << ", \"position\": [" << p[0] << ", " << p[1] << ", "
        << p[2] << "]}";
    }
  }
  return k.str() + "]";
}

struct Scene {
  Folder& dir;
  std::string Play(const std::string& sources, double seconds, const std::string& state = "",
                   const std::string& environment = "") {
    const std::string scene = dir / "scene.json", out = dir / "out.wav";
    std::ofstream(scene) << "{\"seconds\": " << seconds << ", \"sources\": [" << sources << "]"
                         << (environment.empty() ? "" : ", \"environment\": " + environment) << "}";
    RunResult r = Kt540((state.empty() ? "" : "--state " + state + " ") + "scene " + scene + " --out " + out);
    EXPECT_EQ(r.code, 0) << r.out;
    return out;
  }
};

// RMS in dB of device channel `c` over [from, to) seconds.
double Level(const Wav& w, int c, double from, double to) {
  const size_t a = size_t(from * w.rate), b = std::min(w.Frames(), size_t(to * w.rate));
  double sum = 0;
  for (size_t n = a; n < b; ++n) sum += double(w.At(n, c)) * w.At(n, c);
  return 10 * std::log10(sum / double(std::max<size_t>(1, b - a)) + 1e-12);
}

// The summed power of every device channel, in dB.
double TotalLevel(const Wav& w, double from, double to) {
  double sum = 0;
  for (int c = 0; c < w.channels; ++c) sum += std::pow(10.0, Level(w, c, from, to) / 10);
  return 10 * std::log10(sum + 1e-12);
}

// Window i of `hold` seconds, leaving out the crossfade and the engine's
// latency at its start.
std::pair<double, double> Window(size_t i, double hold) { return {i * hold + 0.1, (i + 1) * hold - 0.02}; }

TEST(SceneOutput, DistanceAttenuationForEachRolloffAndTheClamp) {
  Folder dir;
  WriteSignal(dir / "noise.wav", 44100, 0, 3);
  const std::vector<double> distances = {1, 2, 4, 8, 16, 32};  // max distance 16: 32 is held there
  const double hold = 0.2;
  std::vector<std::array<double, 3>> positions;
  for (double d : distances) positions.push_back({0, 0, d});
  std::printf("rolloff | distance: measured dB (published model)\n");
  for (double rolloff : {0.5, 1.0, 2.0}) {
    std::ostringstream source;
    source << "{\"file\": \"noise.wav\", \"min_distance\": 1, \"max_distance\": 16, \"rolloff\": " << rolloff
           << ", \"keyframes\": " << Steps(positions, hold) << "}";
    const Wav w = ReadWav(Scene{dir}.Play(source.str(), hold * double(distances.size())));
    const auto [a0, b0] = Window(0, hold);
    const double reference = TotalLevel(w, a0, b0);
    std::printf("%7.1f |", rolloff);
    for (size_t i = 0; i < distances.size(); ++i) {
      const auto [a, b] = Window(i, hold);
      const double d = std::min(distances[i], 16.0);
      const double model = -20 * std::log10(1 + rolloff * (d - 1));
      const double measured = TotalLevel(w, a, b) - reference;
      std::printf(" %g m: %.2f (%.2f)", distances[i], measured, model);
      EXPECT_NEAR(measured, model, 0.15) << "rolloff " << rolloff << " at " << distances[i] << " m";
    }
    std::printf("\n");
  }
}

TEST(SceneOutput, ConeGainInsideBetweenAndOutside) {
  // The cone points at the listener from the first position (straight
  // ahead at 2 m); the source then circles the listener, so the listener
  // is seen `off` degrees off the cone's axis.
  Folder dir;
  WriteSignal(dir / "noise.wav", 44100, 0, 3);
  const std::vector<double> offAxis = {0, 10, 30, 45, 90, 180};
  const double hold = 0.2;
  std::vector<std::array<double, 3>> positions;
  for (double off : offAxis)
    positions.push_back({2 * std::sin(off * kPi / 180), 0, 2 * std::cos(off * kPi / 180)});
  auto run = [&](const std::string& cone) {
    return ReadWav(Scene{dir}.Play("{\"file\": \"noise.wav\", \"cone\": " + cone + ", \"keyframes\": " +
                                       Steps(positions, hold) + "}",
                                   hold * double(offAxis.size())));
  };
  const Wav open = run("{\"inside\": 360, \"outside\": 360, \"outside_volume\": 0}");
  const Wav cone = run("{\"inside\": 30, \"outside\": 90, \"outside_volume\": -1200}");
  // The engine's cone angle: the full angle, approximated piecewise linearly
  // (a true 45 degrees off the axis reads as 74.6, not 90).
  auto engineAngle = [](double off) {
    const double r = off * kPi / 180;
    const double e = 2 * std::sin(r / 2), h = 2 * std::cos(r / 2);
    return e < h ? 180 * e / h : 4 * (90 - 45 * h / e);
  };
  std::printf("off axis: measured dB (engine's formula, published exact angle)\n");
  for (size_t i = 0; i < offAxis.size(); ++i) {
    const auto [a, b] = Window(i, hold);
    const double measured = TotalLevel(cone, a, b) - TotalLevel(open, a, b);
    auto gain = [](double angle) {
      return angle <= 30 ? 0.0 : angle >= 90 ? -12.0 : (angle - 30) / 60 * -12.0;
    };
    const double model = gain(engineAngle(offAxis[i])), exact = gain(2 * offAxis[i]);
    std::printf("%5g: %.2f (%.2f, %.2f)\n", offAxis[i], measured, model, exact);
    EXPECT_NEAR(measured, model, 0.15) << offAxis[i] << " degrees off the axis";
  }
}

// Device channels FL FR C LFE BL BR SL SR.
TEST(SceneOutput, TheConePointsWhereItsOrientationSays) {
  // A source 2 m ahead of the listener, still: the cone's orientation alone
  // puts the listener on its axis, beside it or behind it.
  Folder dir;
  WriteSignal(dir / "noise.wav", 44100, 0, 1);
  auto level = [&](const std::string& cone) {
    const Wav w = ReadWav(Scene{dir}.Play("{\"file\": \"noise.wav\", \"position\": [0, 0, 2], \"cone\": " + cone + "}", 0.6));
    return TotalLevel(w, 0.1, 0.5);
  };
  const double open = level("{\"inside\": 360, \"outside\": 360}");
  const struct {
    const char* orientation;  // "" leaves it out: the cone faces the listener
    double db;                // against the open cone
  } cases[] = {{"", 0}, {"[0, 0, -1]", 0}, {"[0, 0, -5]", 0}, {"[1, 0, 0]", -12}, {"[0, 0, 1]", -12}, {"[0.2, 0, -1]", 0}};
  for (const auto& c : cases) {
    const std::string orientation = c.orientation[0] ? std::string(", \"orientation\": ") + c.orientation : "";
    const double measured = level("{\"inside\": 30, \"outside\": 90, \"outside_volume\": -1200" + orientation + "}") - open;
    EXPECT_NEAR(measured, c.db, 0.15) << "orientation " << (c.orientation[0] ? c.orientation : "(none)");
  }
}

TEST(SceneOutput, AzimuthReachesTheSpeakersOfEachLayout) {
  Folder dir;
  WriteSignal(dir / "noise.wav", 44100, 0, 3);
  const std::vector<double> azimuths = {0, 45, 90, 135, 180, -90};
  const double hold = 0.2;
  std::vector<std::array<double, 3>> positions;
  for (double a : azimuths) positions.push_back({2 * std::sin(a * kPi / 180), 0, 2 * std::cos(a * kPi / 180)});
  const std::string source = "{\"file\": \"noise.wav\", \"keyframes\": " + Steps(positions, hold) + "}";
  struct Layout {
    const char* config;
    std::vector<int> channels;  // the device channels the layout feeds
  };
  const Layout layouts[] = {{"stereo", {0, 1}}, {"quad", {0, 1, 4, 5}}, {"5.1", {0, 1, 2, 4, 5}},
                            {"7.1", {0, 1, 2, 4, 5, 6, 7}}};
  for (const Layout& l : layouts) {
    const std::string state = dir / (std::string("state-") + l.config);
    ASSERT_EQ(Kt540("--state " + state + " control set speaker-config " + l.config).code, 0);
    const Wav w = ReadWav(Scene{dir}.Play(source, hold * double(azimuths.size()), state));
    std::printf("%-6s", l.config);
    std::vector<std::vector<double>> share(azimuths.size());
    for (size_t i = 0; i < azimuths.size(); ++i) {
      const auto [a, b] = Window(i, hold);
      const double total = TotalLevel(w, a, b);
      std::printf(" | %4g:", azimuths[i]);
      for (int c = 0; c < 8; ++c) {
        share[i].push_back(Level(w, c, a, b) - total);
        if (std::find(l.channels.begin(), l.channels.end(), c) != l.channels.end())
          std::printf(" %.1f", share[i].back());
      }
    }
    std::printf("\n");
    SCOPED_TRACE(l.config);
    const size_t ahead = 0, right = 2, behind = 4, left = 5;
    // Ahead: left and right alike; at the right the right side carries it.
    EXPECT_NEAR(share[ahead][0], share[ahead][1], 0.3);
    EXPECT_GT(share[right][1], share[right][0] + 6);
    EXPECT_GT(share[left][0], share[left][1] + 6);
    if (std::string(l.config) != "stereo") {
      // Behind: the back pair; ahead: the front. At the side the front and
      // rear gains are 0x8000 each.
      EXPECT_GT(share[behind][4], share[behind][0] + 6);
      EXPECT_GT(share[ahead][0], share[ahead][4] + 6);
      EXPECT_NEAR(share[right][1], share[right][5], 0.3);
    }
    const bool centre = std::string(l.config) == "5.1" || std::string(l.config) == "7.1";
    if (centre) {
      // The centre takes the front pair's sound within 44 degrees of ahead
      // (the pair then keeps half its gain), none of it from 45 degrees on.
      EXPECT_GT(share[ahead][2], share[ahead][0] + 6);
      for (size_t i : {size_t(1), right, size_t(3), behind, left}) EXPECT_LT(share[i][2], -100) << azimuths[i];
    }
    if (std::string(l.config) == "7.1") {
      // Behind (from 136 degrees on) the side pair takes the back centre's
      // feed, alike on both sides; at 135 degrees and less, nothing.
      EXPECT_NEAR(share[behind][6], share[behind][7], 0.3);
      EXPECT_GT(share[behind][6], -10.0);
      for (size_t i : {ahead, size_t(1), right, size_t(3), left}) EXPECT_LT(share[i][6], -100) << azimuths[i];
    }
  }
}

// The lag (in device frames) at which channel b best matches channel a.
int Lag(const Wav& w, int a, int b, double from, double to, int most) {
  const size_t s = size_t(from * w.rate), e = size_t(to * w.rate);
  int best = 0;
  double bestSum = -1e300;
  for (int lag = -most; lag <= most; ++lag) {
    double sum = 0;
    for (size_t n = s; n < e; ++n) sum += double(w.At(n, a)) * w.At(size_t(int64_t(n) + lag), b);
    if (sum > bestSum) bestSum = sum, best = lag;
  }
  return best;
}

TEST(SceneOutput, TheFarEarHearsTheInterauralDelay) {
  // 30 degrees (from 45 on, stereo puts everything on the near side): table
  // index 10, 10 samples at 44.1 kHz and 6 at 22.05 kHz, on the 48 kHz
  // device 10.9 and 13.1 frames.
  Folder dir;
  const double hold = 0.25;
  const std::vector<std::array<double, 3>> positions = {{2, 0, 3}, {-2, 0, 3}};
  std::printf("rate: lag of the far ear at +30 and -30 degrees, device frames (table)\n");
  for (int rate : {44100, 22050}) {
    WriteSignal(dir / "noise.wav", rate, 0, 1);
    const Wav w = ReadWav(Scene{dir}.Play("{\"file\": \"noise.wav\", \"keyframes\": " + Steps(positions, hold) + "}",
                                          hold * 2));
    const double table = (rate == 44100 ? 10 : 6) * 48000.0 / rate;
    const auto [a0, b0] = Window(0, hold);
    const auto [a1, b1] = Window(1, hold);
    const int right = Lag(w, 1, 0, a0, b0, 40), left = Lag(w, 0, 1, a1, b1, 40);
    std::printf("%d: %d, %d (%.1f)\n", rate, right, left, table);
    EXPECT_NEAR(right, table, 1.0) << rate;
    EXPECT_NEAR(left, table, 1.0) << rate;
  }
}

// Frequency of device channel c by counting rising zero crossings.
double Frequency(const Wav& w, int c, double from, double to) {
  const size_t a = size_t(from * w.rate), b = size_t(to * w.rate);
  size_t first = 0, last = 0, count = 0;
  for (size_t n = a + 1; n < b; ++n) {
    if (w.At(n - 1, c) < 0 && w.At(n, c) >= 0) {
      if (count == 0) first = n;
      last = n;
      ++count;
    }
  }
  return count > 1 ? double(count - 1) * w.rate / double(last - first) : 0;
}

TEST(SceneOutput, DopplerPitchOfApproachingAndRecedingSources) {
  Folder dir;
  WriteSignal(dir / "tone.wav", 44100, 1000, 1);
  struct Case {
    double velocity;  // along the line from the listener to the source
    double pitch;     // 1 - v / 342
  };
  // Approaching fast, the voice reads its pin faster than the pin's rate for
  // the whole scene; at 1000 m/s the step is held where the source is read
  // at the engine's highest voice rate (96 kHz for this 44.1 kHz file).
  const Case cases[] = {{34.2, 900},   {-34.2, 1100},  {171, 500},
                        {-171, 1500},  {-400, 1000 * (1 + 400 / 342.0)},
                        {-1000, 1000 * 96000 / 44100.0}};
  std::printf("velocity m/s: measured Hz (model)\n");
  for (const Case& c : cases) {
    std::ostringstream source;
    source << "{\"file\": \"tone.wav\", \"position\": [0, 0, 10], \"min_distance\": 10, \"velocity\": [0, 0, "
           << c.velocity << "]}";
    const Wav w = ReadWav(Scene{dir}.Play(source.str(), 0.35));
    const double hz = Frequency(w, 0, 0.1, 0.3);
    std::printf("%6g: %.1f (%.1f)\n", c.velocity, hz, c.pitch);
    EXPECT_NEAR(hz, c.pitch, c.pitch * 0.002) << c.velocity;
  }
}

// Seconds to the last frame the device played that is not silence.
double LastSound(const Wav& w) {
  for (size_t n = w.Frames(); n-- > 0;) {
    for (int c = 0; c < w.channels; ++c)
      if (w.At(n, c) != 0) return double(n + 1) / w.rate;
  }
  return 0;
}

TEST(SceneOutput, TheRoomRingsOutAfterThePinsStop) {
  // A burst of noise that ends at 0.3 s, when the scene ends; the pin stops
  // 0.3 s after its last data. Dry, the device goes quiet with the burst; in
  // the stone room its reverb rings on past the pin's stop, falling 60 dB
  // in 2.31 s down to exact silence, and at the latest when the tail's
  // length (2.31 s x 1.25) has passed the device plays silence.
  Folder dir;
  WriteSignal(dir / "burst.wav", 44100, 0, 0.3);
  const std::string source = "{\"file\": \"burst.wav\", \"keyframes\": [{\"t\": 0, \"position\": [1, 0, 2]}]}";
  const Wav dry = ReadWav(Scene{dir}.Play(source, 0.3));
  const Wav wet = ReadWav(Scene{dir}.Play(source, 0.3, "", "\"stoneroom\""));
  const double during = TotalLevel(wet, 0.1, 0.3), dryDuring = TotalLevel(dry, 0.1, 0.3);
  const double dryTail = TotalLevel(dry, 0.35, 0.55), wetTail = TotalLevel(wet, 0.35, 0.55);
  const double stopped = TotalLevel(wet, 1.0, 1.5);
  const double dryEnd = LastSound(dry), wetEnd = LastSound(wet), tail = 2.31 * 1.25;
  std::printf("burst %.1f dB dry, %.1f dB wet; 0.35-0.55 s: dry %.1f dB, wet %.1f dB; 1.0-1.5 s wet %.1f dB; "
              "the last sound at %.3f s dry, %.3f s wet (the dry end, 0.3 s, the tail: %.3f s)\n",
              dryDuring, during, dryTail, wetTail, stopped, dryEnd, wetEnd, dryEnd + 0.3 + tail);
  EXPECT_GT(wetTail - dryTail, 60.0);
  EXPECT_GT(during - wetTail, 3.0);
  EXPECT_GT(stopped, 25.0) << "the room still rings once the pin has stopped";
  EXPECT_LE(wetEnd, dryEnd + 0.3 + tail + 0.05);
  EXPECT_GE(wetEnd, dryEnd + 0.3 + 0.6 * 2.31) << "about 55 dB down to the last unit";
  EXPECT_GE(double(wet.Frames()) / wet.rate - wetEnd, 0.1) << "the output ends in silence";
}

TEST(SceneOutput, TheRingOutLastsTheRoomsDecayTimeThroughItsSilentGaps) {
  // Rooms whose response falls silent between late echoes for longer than
  // the quiet that ends a ring-out: the scene still plays on after the pin
  // stops (0.3 s after the burst's end) for the decay time of the room's
  // slowest band, and then ends in silence.
  Folder dir;
  WriteSignal(dir / "burst.wav", 44100, 0, 0.3);
  const std::string source = "{\"file\": \"burst.wav\", \"keyframes\": [{\"t\": 0, \"position\": [1, 0, 2]}]}";
  const struct {
    const char* environment;
    double decay;  // seconds: the decay time, times the HF ratio where that is above 1
  } cases[] = {{"\"mountains\"", 1.49}, {"\"plain\"", 1.49}, {"{\"decayTime\": 2.0, \"decayHFRatio\": 1.5}", 3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    const Wav w = ReadWav(Scene{dir}.Play(source, 0.3, "", c.environment));
    const double length = double(w.Frames()) / w.rate;
    std::printf("%s: %.3f s of output, the pin stops at 0.6 s, the decay time %.2f s\n", c.environment, length,
                c.decay);
    EXPECT_GE(length, 0.6 + c.decay - 0.05);
    EXPECT_GE(length - LastSound(w), 0.1) << "the output ends in silence";
  }
}

TEST(SceneOutput, DecayTimesOfTheRoomsMeasuredOnTheDeviceOutput) {
  SKIP_WITHOUT_SCIPY();
  // Interrupted noise: a burst, then what the room makes of it once the
  // burst has ended (the direct sound ends with it). The decay time is the
  // slope of the band's Schroeder curve from -5 to -25 dB. The engine's
  // reverb keeps the decay time in the low band and, at the 5 kHz
  // reference, the HF ratio (0.1 ... 0.99) times it, at most the HF limit;
  // the EAX rooms' air absorption (-5 mB times the size per pass) shortens
  // their HF decay further, so only the I3DL2 rooms' HF band is judged.
  Folder dir;
  WriteSignal(dir / "burst.wav", 44100, 0, 0.25, 0.5);
  const std::string source =
      "{\"file\": \"burst.wav\", \"keyframes\": [{\"t\": 0, \"position\": [0, 0, 1]}]}";
  struct Case {
    const char* name;
    std::string environment;
    double low, high;  // expected decay times in 300-1200 Hz and 4.5-5.5 kHz; 0: not judged
  };
  auto i3dl2 = [](double decay, double ratio) {
    std::ostringstream o;
    o << "{\"room\": 0, \"roomHF\": 0, \"reflections\": -10000, \"reverb\": 0, \"decayTime\": " << decay
      << ", \"decayHFRatio\": " << ratio << "}";
    return o.str();
  };
  const Case cases[] = {
      {"room", "\"room\"", 0.40, 0},         {"bathroom", "\"bathroom\"", 1.49, 0},
      {"stoneroom", "\"stoneroom\"", 2.31, 0}, {"i1_0_5", i3dl2(1.0, 0.5), 1.0, 0.5},
      {"i2_0_3", i3dl2(2.0, 0.3), 2.0, 0.6},
      // Only a decay time, in the scene's own key style: the generic environment's reverb with it.
      {"partial", "{\"decay_time\": 1.2}", 1.2, 0},
  };
  std::map<std::string, std::vector<double>> arrays;
  std::string files = "files = {";
  for (const Case& c : cases) {
    const std::string out = Scene{dir}.Play(source, 0.25, "", c.environment);
    const std::string kept = dir / (std::string(c.name) + ".wav");
    std::filesystem::rename(out, kept);
    files += std::string("'") + c.name + "': r'" + kept + "', ";
    arrays[c.name] = {0.27};  // the burst's end on the device, and a little
  }
  files += "}\n";
  const std::string script = files + R"(
from scipy.io import wavfile
for name, start in data.items():
    rate, x = wavfile.read(files[name])
    a = int(start[0] * rate)
    # The channels that carry sound, the 2 s after the burst (-25 dB of the
    # longest room comes after 1.6 s).
    x = x[a - rate // 10:a + 2 * rate].astype(np.float64)
    x = x[:, np.any(x != 0, axis=0)]
    a = rate // 10
    for band, (lo, hi) in (('low', (300, 1200)), ('high', (4500, 5500))):
        sos = signal.butter(4, [lo, hi], btype='bandpass', fs=rate, output='sos')
        y = signal.sosfiltfilt(sos, x, axis=0)[a:]
        e = np.sum(y * y, axis=1)
        edc = np.cumsum(e[::-1])[::-1]
        db = 10 * np.log10(edc / edc[0] + 1e-30)
        i5, i25 = np.argmax(db <= -5), np.argmax(db <= -25)
        t = np.arange(i5, i25) / rate
        put(name + '_' + band, -60.0 / np.polyfit(t, db[i5:i25], 1)[0])
)";
  const auto measured = scipy_oracle::Run(script, arrays);
  std::printf("room: decay time measured in 300-1200 Hz (asked), in 4.5-5.5 kHz (expected)\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double low = measured.count(std::string(c.name) + "_low") ? measured.at(std::string(c.name) + "_low") : 0;
    const double high = measured.count(std::string(c.name) + "_high") ? measured.at(std::string(c.name) + "_high") : 0;
    std::printf("%-12s %.3f s (%.3f s), %.3f s (%.3f s)\n", c.name, low, c.low, high, c.high);
    EXPECT_NEAR(low, c.low, c.low * 0.15);
    if (c.high > 0) EXPECT_NEAR(high, c.high, c.high * 0.2);
  }
}

// A scene of one source played with `--cpu cpu`, its output kept as NAME.wav
// in `dir`; the file's name.
std::string PlayOn(Folder& dir, const std::string& cpu, const std::string& name, const std::string& scene) {
  const std::string path = dir / (name + ".json"), out = dir / (name + ".wav");
  std::ofstream(path) << scene;
  const RunResult r = Kt540((cpu.empty() ? "" : "--cpu " + cpu + " ") + "scene " + path + " --out " + out);
  EXPECT_EQ(r.code, 0) << name << ": " << r.out;
  return out;
}

// What numpy measures of a tone on the device: the amplitude of the fit of
// a sine of `hz` to channel 0 over [a, b) seconds (quantisation and dither
// do not bias it), and the largest sample of the last `tail` seconds.
constexpr const char* kToneScript = R"(
from scipy.io import wavfile
def tone(path, hz, a, b, tail):
    rate, x = wavfile.read(path)
    y = x[int(a * rate):int(b * rate), 0].astype(np.float64)
    n = np.arange(len(y)) / rate + a
    m = np.column_stack([np.sin(2 * np.pi * hz * n), np.cos(2 * np.pi * hz * n)])
    c = np.linalg.lstsq(m, y, rcond=None)[0]
    return np.hypot(c[0], c[1]), np.abs(x[-int(tail * rate):]).max()
def one_pole_db(hf, hz, rate=44100):
    # The one-pole low-pass y = (1 - a) x + a y[-1] of an HF level: unity at
    # DC and the level's amplitude g at the 5 kHz reference (an HF level of
    # -10000 designed as -9990; 0 passes).
    if hf == 0:
        return 0.0
    hf = hf + 10 if hf <= -10000 else hf
    power, c = (10 ** (hf / 2000)) ** 2, np.cos(2 * np.pi * 5000 / rate)
    a = (1 - power * c - np.sqrt(2 * power * (1 - c) - power ** 2 * (1 - c * c))) / (1 - power)
    return 20 * np.log10(abs((1 - a) / (1 - a * np.exp(-2j * np.pi * hz / rate))))
)";

TEST(SceneOutput, EaxSourceLevelsOnTheDryPathForEachProcessorKind) {
  SKIP_WITHOUT_SCIPY();
  // A 250 Hz tone 1 m ahead (no distance attenuation), the room muted by the
  // listener's room level, so that the device plays the dry path alone: the
  // source's direct level scales it, its direct HF level sets the one-pole
  // low-pass of its direct path (HF reference 5 kHz at the 44.1 kHz 3D voice
  // rate), obstruction and occlusion feed both by their LF ratios, and the
  // room level leaves it alone. After the tone the device plays exact zeros.
  Folder dir;
  WriteSignal(dir / "tone.wav", 44100, 250, 0.45, 0.9);
  struct Case {
    const char* name;
    const char* eax;  // EAX 2.0 values, or I3DL2 ones where the name begins "i3dl2"
    double direct, directHf, obstruction, obstructionLf, occlusion, occlusionLf;  // the source's record
  };
  const Case cases[] = {
      {"reference", "{\"direct\": 0}", 0, 0, 0, 0, 0, 0.25},
      {"occlusion", "{\"occlusion\": -10000}", 0, 0, 0, 0, -10000, 0.25},
      {"obstruction", "{\"obstruction\": -6000}", 0, 0, -6000, 0, 0, 0.25},
      {"direct_hf", "{\"direct_hf\": -4000}", 0, -4000, 0, 0, 0, 0.25},
      {"room", "{\"room\": -2000}", 0, 0, 0, 0, 0, 0.25},
      {"direct", "{\"direct\": -1200}", -1200, 0, 0, 0, 0, 0.25},
      {"lf_ratios", "{\"obstruction\": -2000, \"obstruction_lf_ratio\": 0.5, \"occlusion\": -1600, "
                    "\"occlusion_lf_ratio\": 1.0}",
       0, 0, -2000, 0.5, -1600, 1.0},
      // The I3DL2 source computes the same levels (no cone or air terms).
      {"i3dl2_occlusion", "{\"occlusion\": -3000, \"direct\": -500}", -500, 0, 0, 0, -3000, 0.25},
      {"i3dl2_obstruction", "{\"obstruction\": -3000, \"obstruction_lf_ratio\": 0.25}", 0, 0, -3000, 0.25, 0, 0.25},
  };
  const char* const cpus[] = {"x87", "mmx", "sse2"};
  std::map<std::string, std::vector<double>> arrays;
  std::string files = "files = {";
  for (const char* cpu : cpus) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + "_" + cpu;
      const bool i3dl2 = std::string(c.name).rfind("i3dl2", 0) == 0;
      // The muted room's decay time short too: the run rings out about as long as it.
      const std::string muted = i3dl2 ? "\"environment\": {\"room\": -10000, \"decay_time\": 0.3}"
                                      : "\"listener\": {\"eax\": {\"room\": -10000, \"decay_time\": 0.3}}";
      const std::string out = PlayOn(dir, cpu, name,
                                     "{\"seconds\": 0.45, " + muted + ", \"sources\": [{\"file\": \"tone.wav\", "
                                     "\"position\": [0, 0, 1], \"" + (i3dl2 ? "i3dl2" : "eax") + "\": " +
                                         std::string(c.eax) + "}]}");
      files += "'" + name + "': r'" + out + "', ";
      arrays[name] = {c.direct, c.directHf, c.obstruction, c.obstructionLf, c.occlusion, c.occlusionLf};
    }
  }
  const std::string script = files + "}\n" + kToneScript + R"(
def level(direct, direct_hf, obstruction, obstruction_lf, occlusion, occlusion_lf):
    # The source's direct and direct HF levels, each term toward zero.
    d = direct + np.trunc(occlusion * occlusion_lf + obstruction * obstruction_lf)
    hf = direct_hf + np.trunc((1 - obstruction_lf) * obstruction + (1 - occlusion_lf) * occlusion)
    return d / 100 + one_pole_db(hf, 250)
for name in files:
    amplitude, tail = tone(files[name], 250, 0.12, 0.42, 0.2)
    reference, _ = tone(files['reference_' + name.rsplit('_', 1)[1]], 250, 0.12, 0.42, 0.2)
    put(name + '_db', 20 * np.log10(amplitude / reference))
    put(name + '_model', level(*data[name]))
    put(name + '_tail', tail)
)";
  const auto measured = scipy_oracle::Run(script, arrays);
  std::printf("source values: dry level dB on the device against the model, x87 | mmx | sse2\n");
  for (const Case& c : cases) {
    std::printf("%-17s", c.name);
    for (const char* cpu : cpus) {
      const std::string name = std::string(c.name) + "_" + cpu;
      SCOPED_TRACE(name);
      const double db = measured.at(name + "_db"), model = measured.at(name + "_model");
      std::printf(" | %8.2f (%8.2f)", db, model);
      EXPECT_NEAR(db, model, 0.5);
      EXPECT_EQ(measured.at(name + "_tail"), 0) << "the device plays zeros after the tone";
    }
    std::printf("\n");
  }
}

TEST(SceneOutput, Eax2RoomSendsAndAnOcclusionThatComesAndGoes) {
  SKIP_WITHOUT_SCIPY();
  // The room send of an EAX 2.0 source: room + (occlusion room ratio + 1) x
  // occlusion x occlusion LF ratio mB, through the one-pole of its room HF
  // level, room HF + (1 - occlusion LF ratio) x (occlusion room ratio + 1) x
  // occlusion; heard in the tail a 200 Hz burst leaves once its dry sound
  // has ended (the float reverb, linear in its send). Then a
  // wall passes: keyframes set an occlusion at 0.3 s and take it away at
  // 0.6 s, and the dry tone follows (direct -2500 mB and the HF level
  // -7500 mB's one-pole at 250 Hz: -74.2 dB).
  Folder dir;
  WriteSignal(dir / "burst.wav", 44100, 200, 0.25, 0.5);
  WriteSignal(dir / "tone.wav", 44100, 250, 0.9, 0.9);
  const struct {
    const char* name;
    const char* eax;
    double room, roomHf;  // mB
  } cases[] = {
      {"reference", "{\"room\": 0}", 0, 0},
      {"room", "{\"room\": -2000}", -2000, 0},
      {"room_hf", "{\"room_hf\": -3000}", 0, -3000},
      {"occlusion", "{\"occlusion\": -2000}", 1.5 * -2000 * 0.25, 0.75 * 1.5 * -2000},
      {"occlusion_room_ratio", "{\"occlusion\": -2000, \"occlusion_room_ratio\": 2}", 3 * -2000 * 0.25,
       0.75 * 3 * -2000},
      {"occlusion_lf_ratio", "{\"occlusion\": -2000, \"occlusion_lf_ratio\": 1}", 1.5 * -2000, 0},
  };
  std::map<std::string, std::vector<double>> arrays;
  std::string files = "files = {";
  for (const auto& c : cases) {
    const std::string out =
        PlayOn(dir, "x87", c.name,
               "{\"seconds\": 0.25, \"listener\": {\"eax\": {\"environment\": \"hallway\"}}, \"sources\": [{\"file\": "
               "\"burst.wav\", \"position\": [0, 0, 1], \"eax\": " + std::string(c.eax) + "}]}");
    files += std::string("'") + c.name + "': r'" + out + "', ";
    arrays[c.name] = {c.room, c.roomHf};
  }
  const std::string wall = PlayOn(dir, "", "wall",
                                  "{\"seconds\": 0.9, \"listener\": {\"eax\": {\"room\": -10000, \"decay_time\": 0.1}}, "
                                  "\"sources\": [{\"file\": "
                                  "\"tone.wav\", \"position\": [0, 0, 1], \"keyframes\": [{\"t\": 0.3, \"eax\": "
                                  "{\"occlusion\": -10000}}, {\"t\": 0.6, \"eax\": {\"occlusion\": 0}}]}]}");
  const std::string script = files + "}\n" + kToneScript + R"(
def tail(path):
    rate, x = wavfile.read(path)
    y = x[int(0.32 * rate):int(0.8 * rate)].astype(np.float64)
    return 10 * np.log10(np.sum(y * y) + 1e-30)
for name in files:
    room, room_hf = data[name]
    put(name, tail(files[name]) - tail(files['reference']))
    put(name + '_model', room / 100 + one_pole_db(room_hf, 200))
before, _ = tone(r')" + wall + R"(', 250, 0.1, 0.28, 0.1)
during, _ = tone(r')" + wall + R"(', 250, 0.36, 0.58, 0.1)
after, quiet = tone(r')" + wall + R"(', 250, 0.66, 0.88, 0.2)
put('during', 20 * np.log10(during / before))
put('after', 20 * np.log10(after / before))
put('quiet', quiet)
)";
  const auto measured = scipy_oracle::Run(script, arrays);
  std::printf("source values: room level dB in the tail (model)\n");
  for (const auto& c : cases) {
    const double model = measured.at(std::string(c.name) + "_model");
    std::printf("%-21s %7.2f (%7.2f)\n", c.name, measured.at(c.name), model);
    EXPECT_NEAR(measured.at(c.name), model, 0.2) << c.name;
  }
  std::printf("the wall: %.2f dB while it stands (-74.16), %.2f dB once it has gone (0)\n", measured.at("during"),
              measured.at("after"));
  EXPECT_NEAR(measured.at("during"), -74.16, 0.5);
  EXPECT_NEAR(measured.at("after"), 0.0, 0.1);
  EXPECT_EQ(measured.at("quiet"), 0) << "the device plays zeros after the tone";
}

TEST(SceneOutput, Eax1ReverbMixSetsTheDirectAndRoomLevels) {
  SKIP_WITHOUT_SCIPY();
  // An EAX 1.0 source's mix m: direct 2000 log10(2 (1 - m)) mB above 0.5,
  // else 0; room 2000 log10(m), or with m = -1 by the distance: 0 mB within
  // 1 m, else 2000 log10(1 / (1 + d / 4)). The dry level of a tone with the
  // room muted (listener volume 0), and the room's level: the tail a burst
  // leaves once the dry sound has ended, on the float reverb, which is
  // linear in its send.
  Folder dir;
  WriteSignal(dir / "tone.wav", 44100, 250, 0.6, 0.9);
  WriteSignal(dir / "burst.wav", 44100, 0, 0.25, 0.5);
  const struct {
    const char* name;
    double mix, distance;
  } cases[] = {{"half", 0.5, 1}, {"quarter", 0.25, 1}, {"three_quarters", 0.75, 1}, {"most", 0.9, 1},
               {"all", 1.0, 1}, {"by_distance_4", -1, 4}, {"by_distance_0_5", -1, 0.5}};
  std::map<std::string, std::vector<double>> arrays;
  std::string files = "files = {";
  for (const auto& c : cases) {
    std::ostringstream source;
    source << "\"file\": \"FILE\", \"position\": [0, 0, " << c.distance << "], \"min_distance\": 10, \"eax1\": "
           << "{\"reverb_mix\": " << c.mix << "}";
    auto scene = [&](const char* file, const char* listener, double seconds) {
      std::string text = source.str();
      text.replace(text.find("FILE"), 4, file);
      std::ostringstream o;
      o << "{\"seconds\": " << seconds << ", \"listener\": {\"eax1\": " << listener << "}, \"sources\": [{" << text
        << "}]}";
      return o.str();
    };
    const std::string dry =
        PlayOn(dir, "x87", std::string(c.name) + "_dry", scene("tone.wav", "{\"volume\": 0, \"decay_time\": 0.1}", 0.6));
    const std::string wet = PlayOn(dir, "x87", std::string(c.name) + "_wet",
                                   scene("burst.wav", "{\"environment\": \"room\", \"volume\": 1}", 0.25));
    files += "'" + std::string(c.name) + "': (r'" + dry + "', r'" + wet + "'), ";
    arrays[c.name] = {c.mix, c.distance};
  }
  const std::string script = files + "}\n" + kToneScript + R"(
def mb(gain):
    return -10000 if gain <= 0 else np.trunc(2000 * np.log10(gain))
def tail(path):
    rate, x = wavfile.read(path)
    y = x[int(0.32 * rate):int(0.8 * rate)].astype(np.float64)
    return 10 * np.log10(np.sum(y * y) + 1e-30)
ref_dry, _ = tone(files['half'][0], 250, 0.15, 0.55, 0.2)
ref_wet = tail(files['half'][1])
for name, (dry, wet) in files.items():
    mix, distance = data[name]
    direct = mb(2 * (1 - mix)) if mix > 0.5 else 0
    room = (0 if distance < 1 else mb(1 / (1 + distance / 4))) if mix < 0 else mb(mix)
    amplitude, quiet = tone(dry, 250, 0.15, 0.55, 0.2)
    put(name + '_dry', 20 * np.log10(amplitude / ref_dry + 1e-30))
    put(name + '_dry_model', max(direct / 100, -200))
    put(name + '_quiet', quiet)
    put(name + '_wet', tail(wet) - ref_wet)
    put(name + '_wet_model', (room - mb(0.5)) / 100)
)";
  const auto measured = scipy_oracle::Run(script, arrays);
  std::printf("mix, distance: dry dB (model), room dB (model), against mix 0.5\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = c.name;
    const double dry = measured.at(n + "_dry"), dryModel = measured.at(n + "_dry_model");
    const double wet = measured.at(n + "_wet"), wetModel = measured.at(n + "_wet_model");
    if (dryModel > -100) std::printf("%5g, %4g m: %8.2f (%8.2f), %6.2f (%6.2f)\n", c.mix, c.distance, dry, dryModel, wet, wetModel);
    else std::printf("%5g, %4g m: %8.2f (silent), %6.2f (%6.2f)\n", c.mix, c.distance, dry, wet, wetModel);
    if (dryModel > -100) EXPECT_NEAR(dry, dryModel, 0.1);
    else EXPECT_LT(dry, -150) << "no direct sound";
    EXPECT_NEAR(wet, wetModel, 0.2);
    EXPECT_EQ(measured.at(n + "_quiet"), 0) << "the device plays zeros after the tone";
  }
}

// A scene's values as one request of their set's whole record, with the
// record's second field out of its range: what the driver answers (the
// run's note), what it holds afterwards, and what the device plays. A
// source's setters take the fields in record order and the first refusal
// ends the call, the fields before it kept; the obstruction and occlusion
// pairs are judged whole; a listener takes any value and limits it as it
// applies it.
TEST(SceneOutput, WholeRecordsWithTheirSecondFieldOutOfRange) {
  SKIP_WITHOUT_SCIPY();
  Folder dir;
  WriteSignal(dir / "tone.wav", 44100, 250, 0.6, 0.9);
  WriteSignal(dir / "burst.wav", 44100, 0, 0.25, 0.5);
  // The dry path alone (the room muted), as the dry-level test has it.
  const std::string eaxMuted = "\"listener\": {\"eax\": {\"room\": -10000, \"decay_time\": 0.3}}";
  const std::string i3dl2Muted = "\"environment\": {\"room\": -10000, \"decay_time\": 0.3}";
  auto tone = [&](const std::string& room, const std::string& source) {
    return "{\"seconds\": 0.6, " + room + ", \"sources\": [{\"file\": \"tone.wav\", \"position\": [0, 0, 1], " + source +
           "}]}";
  };
  const struct {
    const char* name;
    std::string scene;
    const char* note;  // what the run says the driver answered and holds ("" nothing)
    double before, after;  // the direct level the model hears before and after 0.3 s, mB
    const char* reference;  // the run it is measured against
  } sources[] = {
      {"eax2_reference", tone(eaxMuted, "\"eax\": {\"direct\": 0}"), "", 0, 0, "eax2_reference"},
      // The EAX 2.0 source keeps the direct level it took, uncommitted: it is
      // heard from the source's next commit (a record at 0.3 s).
      {"eax2_record", tone(eaxMuted, "\"eax\": {\"whole_record\": true, \"direct\": -1200, \"direct_hf\": 500}, "
                                     "\"keyframes\": [{\"t\": 0.3, \"eax\": {\"whole_record\": true, \"room\": 0}}]"),
       "sources[0].eax: the driver refused the record (E_INVALIDARG) and holds direct -1200 (as sent), direct_hf 0 "
       "(not 500)\n",
       0, -1200, "eax2_reference"},
      {"i3dl2_reference", tone(i3dl2Muted, "\"i3dl2\": {\"direct\": 0}"), "", 0, 0, "i3dl2_reference"},
      // The I3DL2 source's direct level is heard at once.
      {"i3dl2_record", tone(i3dl2Muted, "\"i3dl2\": {\"whole_record\": true, \"direct\": -1200, \"direct_hf\": 500}"),
       "sources[0].i3dl2: the driver refused the record (E_INVALIDARG) and holds direct -1200 (as sent), direct_hf 0 "
       "(not 500)\n",
       -1200, -1200, "i3dl2_reference"},
      {"i3dl2_obstruction",
       tone(i3dl2Muted, "\"i3dl2\": {\"whole_record\": true, \"obstruction\": -1200, \"obstruction_lf_ratio\": 1.5}"),
       "sources[0].i3dl2: the driver refused the record (E_INVALIDARG) and holds obstruction 0 (not -1200), "
       "obstruction_lf_ratio 0 (not 1.5)\n",
       0, 0, "i3dl2_reference"},
      {"i3dl2_occlusion",
       tone(i3dl2Muted, "\"i3dl2\": {\"whole_record\": true, \"occlusion\": -1200, \"occlusion_lf_ratio\": 1.5}"),
       "sources[0].i3dl2: the driver refused the record (E_INVALIDARG) and holds occlusion 0 (not -1200), "
       "occlusion_lf_ratio 0.25 (not 1.5)\n",
       0, 0, "i3dl2_reference"},
      // The same pair in range is taken whole: direct occlusion x LF ratio.
      {"i3dl2_occlusion_taken",
       tone(i3dl2Muted, "\"i3dl2\": {\"whole_record\": true, \"occlusion\": -1200, \"occlusion_lf_ratio\": 1}"), "",
       -1200, -1200, "i3dl2_reference"},
  };
  // The float reverb (x87) is linear in its send; the MMX one (the
  // default) is the one that filters by the room HF level.
  auto play = [&](const std::string& name, const std::string& scene, const char* note, const char* cpu = "x87") {
    const std::string path = dir / (name + ".json"), out = dir / (name + ".wav");
    std::ofstream(path) << scene;
    const RunResult r = Kt540((cpu[0] != '\0' ? "--cpu " + std::string(cpu) + " " : "") + "scene " + path + " --out " + out);
    EXPECT_EQ(r.code, 0) << name << ": " << r.out;
    const std::string said = "kt540: note: '" + path + "': ";
    if (note[0] != '\0') EXPECT_NE(r.out.find(said + note), std::string::npos) << name << ": " << r.out;
    else EXPECT_EQ(r.out.find("note:"), std::string::npos) << name << ": " << r.out;
    return out;
  };
  std::map<std::string, std::vector<double>> arrays;
  std::string files = "files = {";
  for (const auto& c : sources) {
    files += "'" + std::string(c.name) + "': (r'" + play(c.name, c.scene, c.note) + "', '" + c.reference + "'), ";
    arrays[c.name] = {c.before, c.after};
  }
  files += "}\n";
  // The listeners: the EAX 1.0 volume of 1.5 is applied as 1.0, the room
  // level 0 mB where the volume 0.5 gives -602 mB; its tail is measured. The
  // EAX 2.0 and I3DL2 room HF levels of +500 are applied as 0: the device
  // plays what the limit plays, sample for sample.
  auto burst = [&](const std::string& listener, const std::string& environment) {
    return "{\"seconds\": 0.25" + (listener.empty() ? "" : ", \"listener\": " + listener) +
           (environment.empty() ? "" : ", \"environment\": " + environment) +
           ", \"sources\": [{\"file\": \"burst.wav\", \"position\": [0, 0, 1]}]}";
  };
  // The record's other fields are as the listener held them (in a record
  // the environment sets its number, not the fields its row has): the
  // references are records too.
  const std::string eax1Half =
      play("eax1_half", burst("{\"eax1\": {\"whole_record\": true, \"environment\": \"room\", \"volume\": 0.5}}", ""), "");
  const std::string eax1Record =
      play("eax1_record", burst("{\"eax1\": {\"whole_record\": true, \"environment\": \"room\", \"volume\": 1.5}}", ""),
           "listener.eax1: the driver took the record and holds volume 1 (not 1.5)\n");
  const std::string eax1Full =
      play("eax1_full", burst("{\"eax1\": {\"whole_record\": true, \"environment\": \"room\", \"volume\": 1}}", ""), "");
  const std::string eax2Record =
      play("eax2_listener", burst("{\"eax\": {\"whole_record\": true, \"room\": -1000, \"room_hf\": 500}}", ""),
           "listener.eax: the driver took the record and holds room_hf 0 (not 500)\n", "");
  const std::string eax2Limit = play("eax2_limit", burst("{\"eax\": {\"room\": -1000, \"room_hf\": 0}}", ""), "", "");
  const std::string eax2Lower = play("eax2_lower", burst("{\"eax\": {\"room\": -1000, \"room_hf\": -3000}}", ""), "", "");
  const std::string i3dl2Record =
      play("i3dl2_listener", burst("", "{\"whole_record\": true, \"room\": -1000, \"room_hf\": 500}"),
           "environment: the driver took the record and holds room_hf 0 (not 500)\n", "");
  const std::string i3dl2Limit = play("i3dl2_limit", burst("", "{\"room\": -1000, \"room_hf\": 0}"), "", "");
  const std::string i3dl2Lower = play("i3dl2_lower", burst("", "{\"room\": -1000, \"room_hf\": -3000}"), "", "");
  const std::string script = files + kToneScript + R"(
def tail(path):
    rate, x = wavfile.read(path)
    y = x[int(0.32 * rate):int(0.8 * rate)].astype(np.float64)
    return 10 * np.log10(np.sum(y * y) + 1e-30)
def mb(gain):
    return np.trunc(2000 * np.log10(gain))
for name, (path, reference) in files.items():
    before, after = data[name]
    for part, (a, b), level in (('before', (0.05, 0.28), before), ('after', (0.36, 0.58), after)):
        amplitude, quiet = tone(path, 250, a, b, 0.2)
        ref, _ = tone(files[reference][0], 250, a, b, 0.2)
        put(name + '_' + part, 20 * np.log10(amplitude / ref))
        put(name + '_' + part + '_model', level / 100)
    put(name + '_quiet', quiet)
put('eax1_record', tail(r')" + eax1Record + R"(') - tail(r')" + eax1Half + R"('))
put('eax1_record_model', (mb(min(1.5, 1.0)) - mb(0.5)) / 100)
put('eax1_unlimited', (mb(1.5) - mb(0.5)) / 100)
put('eax1_full', tail(r')" + eax1Full + R"(') - tail(r')" + eax1Half + R"('))
)";
  const auto measured = scipy_oracle::Run(script, arrays);
  std::printf("a source's record, second field out of range: dry dB before | after 0.3 s (model)\n");
  for (const auto& c : sources) {
    SCOPED_TRACE(c.name);
    const std::string n = c.name;
    std::printf("%-22s %7.2f (%7.2f) | %7.2f (%7.2f)\n", c.name, measured.at(n + "_before"), measured.at(n + "_before_model"),
                measured.at(n + "_after"), measured.at(n + "_after_model"));
    EXPECT_NEAR(measured.at(n + "_before"), measured.at(n + "_before_model"), 0.1);
    EXPECT_NEAR(measured.at(n + "_after"), measured.at(n + "_after_model"), 0.1);
    EXPECT_EQ(measured.at(n + "_quiet"), 0) << "the device plays zeros after the tone";
  }
  std::printf("EAX 1.0 listener record, volume 1.5: tail %.2f dB over volume 0.5 (model, limited to 1.0: %.2f; "
              "unlimited: %.2f; volume 1.0 itself: %.2f)\n",
              measured.at("eax1_record"), measured.at("eax1_record_model"), measured.at("eax1_unlimited"),
              measured.at("eax1_full"));
  EXPECT_NEAR(measured.at("eax1_record"), measured.at("eax1_record_model"), 0.2);
  EXPECT_EQ(ReadWav(eax1Record).samples, ReadWav(eax1Full).samples);
  EXPECT_EQ(ReadWav(eax2Record).samples, ReadWav(eax2Limit).samples) << "EAX 2.0 room_hf +500 plays as 0";
  EXPECT_EQ(ReadWav(i3dl2Record).samples, ReadWav(i3dl2Limit).samples) << "I3DL2 room_hf +500 plays as 0";
  // The room HF level is heard: a lower one plays otherwise.
  EXPECT_NE(ReadWav(eax2Lower).samples, ReadWav(eax2Limit).samples);
  EXPECT_NE(ReadWav(i3dl2Lower).samples, ReadWav(i3dl2Limit).samples);
}

TEST(SceneOutput, Eax2EnvironmentSizeScalesTheDecay) {
  SKIP_WITHOUT_SCIPY();
  // The generic environment (1.49 s, its flags scale the decay with the
  // size) at its own size 7.5 and at 15 and 3.75: the decay time scales by
  // the size's ratio; a decay time set with the size is the base it scales
  // from. The values go deferred and are committed together. Measured as
  // the other rooms' decay: the slope of the 300-1200 Hz band's Schroeder
  // curve from -5 to -25 dB.
  Folder dir;
  WriteSignal(dir / "burst.wav", 44100, 0, 0.25, 0.5);
  const struct {
    const char* name;
    const char* eax;
    double decay;
  } cases[] = {
      {"size_7_5", "{\"environment\": \"generic\"}", 1.49},
      {"size_15", "{\"environment\": \"generic\", \"environment_size\": 15}", 2.98},
      {"size_3_75", "{\"environment\": \"generic\", \"environment_size\": 3.75}", 0.745},
      {"decay_then_size", "{\"environment\": \"generic\", \"decay_time\": 1.0, \"environment_size\": 15}", 2.0},
  };
  std::map<std::string, std::vector<double>> arrays;
  std::string files = "files = {";
  for (const auto& c : cases) {
    const std::string out = PlayOn(dir, "x87", c.name,
                                   "{\"seconds\": 0.25, \"listener\": {\"eax\": " + std::string(c.eax) +
                                       "}, \"sources\": [{\"file\": \"burst.wav\", \"position\": [0, 0, 1]}]}");
    files += std::string("'") + c.name + "': r'" + out + "', ";
    arrays[c.name] = {0.27};
  }
  const std::string script = files + "}\n" + R"(
from scipy.io import wavfile
for name, start in data.items():
    rate, x = wavfile.read(files[name])
    a = int(start[0] * rate)
    x = x[a - rate // 10:a + 3 * rate].astype(np.float64)
    x = x[:, np.any(x != 0, axis=0)]
    sos = signal.butter(4, [300, 1200], btype='bandpass', fs=rate, output='sos')
    y = signal.sosfiltfilt(sos, x, axis=0)[rate // 10:]
    e = np.sum(y * y, axis=1)
    edc = np.cumsum(e[::-1])[::-1]
    db = 10 * np.log10(edc / edc[0] + 1e-30)
    i5, i25 = np.argmax(db <= -5), np.argmax(db <= -25)
    put(name, -60.0 / np.polyfit(np.arange(i5, i25) / rate, db[i5:i25], 1)[0])
)";
  const auto measured = scipy_oracle::Run(script, arrays);
  std::printf("environment size: decay time measured (model)\n");
  for (const auto& c : cases) {
    std::printf("%-16s %.3f s (%.3f s)\n", c.name, measured.at(c.name), c.decay);
    EXPECT_NEAR(measured.at(c.name), c.decay, c.decay * 0.15) << c.name;
  }
}

TEST(SceneOutput, HeadRelativeAndDisabledModes) {
  // On four speakers. Head-relative: the listener's own place, orientation
  // and factors do not matter, the source sits where its position says from
  // a head at the origin facing ahead. Disabled: the source sits at the
  // listener, unattenuated, its front and rear gains alike and both delays
  // 0, wherever it is, and its Doppler ratio is 1; a keyframe switches a
  // source into it.
  Folder dir;
  WriteSignal(dir / "noise.wav", 44100, 0, 1);
  WriteSignal(dir / "tone.wav", 44100, 1000, 1);
  const std::string state = dir / "state";
  ASSERT_EQ(Kt540("--state " + state + " control set speaker-config quad").code, 0);
  const std::string away = "\"listener\": {\"position\": [6, 0, 0], \"orientation\": [1, 0, 0, 0, 1, 0], "
                           "\"rolloff_factor\": 3, \"doppler_factor\": 4}";
  auto play = [&](const std::string& name, const std::string& listener, const std::string& source) {
    const std::string path = dir / (name + ".json"), out = dir / (name + ".wav");
    std::ofstream(path) << "{\"seconds\": 0.8" << (listener.empty() ? "" : ", " + listener)
                        << ", \"sources\": [" << source << "]}";
    const RunResult r = Kt540("--state " + state + " scene " + path + " --out " + out);
    EXPECT_EQ(r.code, 0) << name << ": " << r.out;
    return ReadWav(out);
  };
  const int quad[] = {0, 1, 4, 5};  // FL FR BL BR
  auto levels = [&](const Wav& w) {
    std::vector<double> l;
    for (int c : quad) l.push_back(Level(w, c, 0.4, 0.75));
    return l;
  };
  const std::vector<double> headAhead =
      levels(play("reference", "", "{\"file\": \"noise.wav\", \"position\": [2, 0, 2]}"));
  const std::vector<double> headRelative = levels(play(
      "head_relative", away, "{\"file\": \"noise.wav\", \"position\": [2, 0, 2], \"mode\": \"head_relative\"}"));
  const struct {
    const char* name;
    const char* source;
  } disabled[] = {
      {"disabled_far", "{\"file\": \"noise.wav\", \"position\": [30, 0, 5], \"mode\": \"disabled\"}"},
      {"disabled_behind", "{\"file\": \"noise.wav\", \"position\": [-2, 0, -1], \"mode\": \"disabled\"}"},
      {"disabled_at_0_3_s", "{\"file\": \"noise.wav\", \"position\": [30, 0, 5], \"keyframes\": [{\"t\": 0.3, "
                            "\"mode\": \"disabled\"}]}"},
  };
  std::vector<std::vector<double>> at;
  for (const auto& d : disabled) at.push_back(levels(play(d.name, away, d.source)));
  std::printf("mode: FL FR BL BR dB\n%-18s", "reference");
  for (double v : headAhead) std::printf(" %.2f", v);
  std::printf("\n%-18s", "head_relative");
  for (double v : headRelative) std::printf(" %.2f", v);
  for (size_t i = 0; i < std::size(disabled); ++i) {
    std::printf("\n%-18s", disabled[i].name);
    for (double v : at[i]) std::printf(" %.2f", v);
  }
  std::printf("\n");
  for (size_t c = 0; c < 4; ++c) {
    EXPECT_NEAR(headRelative[c], headAhead[c], 0.05) << "channel " << quad[c];
    for (size_t i = 0; i < std::size(disabled); ++i) {
      SCOPED_TRACE(disabled[i].name);
      EXPECT_NEAR(at[i][c], at[0][0], 0.05) << "channel " << quad[c] << ": every speaker alike, wherever it is";
    }
  }
  // The reference, 2.83 m away at 45 degrees, reaches the front right
  // alone; a disabled source, unattenuated at azimuth 0, halves both
  // volumes on four speakers and gives the front and back the same gain.
  EXPECT_GT(headAhead[1], headAhead[0] + 60) << "the reference is to the right";
  EXPECT_NEAR(at[0][0], headAhead[1] + 20 * std::log10(std::sqrt(8.0)) + 20 * std::log10(0.5), 0.05);
  // A disabled source rushing at the listener keeps its pitch.
  const Wav moving = play("disabled_moving", away,
                          "{\"file\": \"tone.wav\", \"position\": [0, 0, 10], \"velocity\": [0, 0, -150], "
                          "\"mode\": \"disabled\"}");
  EXPECT_NEAR(Frequency(moving, 0, 0.2, 0.7), 1000.0, 2.0);
}

TEST(SceneOutput, ListenerFactorsAgainstTheDistanceAndDopplerLaws) {
  // Doppler: pitch = 1 - (v . direction) x Doppler factor x distance factor
  // / 342, a source 10 m ahead at its least distance approaching at 34.2
  // m/s. Rolloff: -20 log10(1 + rolloff (d - 1)) dB at 4 m against 1 m, the
  // listener's factor unless the source gives its own. Each as immediate
  // values and as a batch the listener commits at its end; a listener's
  // keyframe changes a factor at its time.
  Folder dir;
  WriteSignal(dir / "tone.wav", 44100, 1000, 1);
  WriteSignal(dir / "noise.wav", 44100, 0, 1);
  const std::string approaching = "{\"file\": \"tone.wav\", \"position\": [0, 0, 10], \"min_distance\": 10, "
                                  "\"velocity\": [0, 0, -34.2]}";
  const struct {
    const char* listener;
    double first, second;  // Hz before and after 0.45 s
  } doppler[] = {
      {"{\"doppler_factor\": 2}", 1200, 1200},
      {"{\"doppler_factor\": 0}", 1000, 1000},
      {"{\"doppler_factor\": 2, \"distance_factor\": 0.5}", 1100, 1100},
      {"{\"doppler_factor\": 2, \"deferred\": true}", 1200, 1200},
      {"{\"keyframes\": [{\"t\": 0.4, \"doppler_factor\": 3}]}", 1100, 1300},
      {"{\"deferred\": true, \"keyframes\": [{\"t\": 0.4, \"doppler_factor\": 3, \"distance_factor\": 0.5}]}", 1100,
       1150},
  };
  std::printf("listener: Hz before and after 0.45 s (model)\n");
  for (const auto& c : doppler) {
    const Wav w = ReadWav(PlayOn(dir, "", "doppler", "{\"seconds\": 0.8, \"listener\": " + std::string(c.listener) +
                                                          ", \"sources\": [" + approaching + "]}"));
    const double first = Frequency(w, 0, 0.1, 0.38), second = Frequency(w, 0, 0.47, 0.75);
    std::printf("%s: %.1f (%g), %.1f (%g)\n", c.listener, first, c.first, second, c.second);
    EXPECT_NEAR(first, c.first, c.first * 0.002) << c.listener;
    EXPECT_NEAR(second, c.second, c.second * 0.002) << c.listener;
  }
  const struct {
    const char* listener;
    const char* source;  // more keys of the source
    double rolloff;
  } rolloff[] = {
      {"{\"rolloff_factor\": 2}", "", 2},
      {"{\"rolloff_factor\": 2, \"deferred\": true}", "", 2},
      {"{\"rolloff_factor\": 2}", ", \"rolloff\": 0.5", 0.5},
      {"{\"rolloff_factor\": 0}", "", 0},
  };
  for (const auto& c : rolloff) {
    auto level = [&](double d) {
      std::ostringstream scene;
      scene << "{\"seconds\": 0.6, \"listener\": " << c.listener << ", \"sources\": [{\"file\": \"noise.wav\", "
            << "\"position\": [0, 0, " << d << "]" << c.source << "}]}";
      return TotalLevel(ReadWav(PlayOn(dir, "", "rolloff", scene.str())), 0.1, 0.5);
    };
    const double measured = level(4) - level(1), model = -20 * std::log10(1 + c.rolloff * 3);
    std::printf("%s%s: 4 m %.2f dB (%.2f)\n", c.listener, c.source, measured, model);
    EXPECT_NEAR(measured, model, 0.15) << c.listener << c.source;
  }
}

TEST(SceneRefusals, BadScenesGiveOneLineNamingTheKeyAndLine) {
  Folder dir;
  WriteSignal(dir / "tone.wav", 44100, 1000, 0.2);
  struct Case {
    std::string text;
    int code;
    std::string says;
  };
  std::string many = "{\"seconds\": 1, \"sources\": [";
  for (int i = 0; i < 1000; ++i) many += std::string(i ? "," : "") + "{\"file\": \"tone.wav\"}";
  many += "]}";
  // Nesting the library would take but the scene's own reading must not
  // recurse into: objects and lists far deeper than any scene.
  std::string deepObject = "{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}],\n\"environment\": ";
  for (int i = 0; i < 5000; ++i) deepObject += "{\"a\": ";
  deepObject += "0" + std::string(5000, '}') + "}";
  std::string deepList = "{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}], \"environment\": " +
                         std::string(100000, '[') + std::string(100000, ']') + "}";
  // One bad keyframe after 5,000 on lines of their own: the line is counted
  // as the file is read.
  std::string longList = "{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": [\n";
  for (int i = 0; i < 5000; ++i) longList += "{\"t\": " + std::to_string(i * 0.01) + ", \"position\": [0, 0, 1]},\n";
  longList += "{\"t\": 700, \"position\": [0, 0]}]}]}";
  // Ten thousand keys below a key of four thousand characters: each line is
  // kept once, not a copy of the long key for every key below it.
  std::string longKey =
      "{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}],\n\"" + std::string(4000, 'k') + "\": {";
  for (int i = 0; i < 10000; ++i) longKey += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\": 0";
  longKey += "}}";
  const Case cases[] = {
      {"{\"seconds\": 1,\n \"sources\": [{\"file\": \"missing.wav\"}]}", 2, "sources[0].file"},
      {"{\"seconds\": 1,\n \"sorces\": []}", 2, ":2: sorces: is not a key here"},
      {"{\"seconds\": 1, \"sources\": [\n{\"file\": \"tone.wav\",\n \"position\": [NaN, 0, 0]}]}", 2, ":3: not JSON"},
      {"{\"seconds\": 1, \"sources\": [\n{\"file\": \"tone.wav\",\n \"position\": [1e999, 0, 0]}]}", 2,
       ":3: a number out of range: 1e999"},
      // Past a double with an exponent the parser still takes, and with one it refuses itself.
      {"{\"seconds\": 1, \"sources\": [\n{\"file\": \"tone.wav\",\n \"position\": [0, 2e308, 0]}]}", 2,
       ":3: a number out of range: 2e308"},
      {"{\"seconds\": 1, \"sources\": [\n{\"file\": \"tone.wav\",\n \"position\": [0, 0, -12.5e3080]}]}", 2,
       ":3: a number out of range: -12.5e3080"},
      // Too small for a double is zero, as JSON's reading has it.
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"position\": [1e-999, 0, 1]}]}", 0, "1 3D sources"},
      {"{\"seconds\": 1,\n \"sources\" [{\"file\": \"tone.wav\"}]}", 2, ":2: not JSON: a ':' is missing after a key"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}]}\n\n{}", 2, ":3: not JSON: more after the scene's value"},
      // The parser's end of text is a NUL: one inside the text or after the scene is no end.
      {std::string("{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}]}\n") + '\0' + "junk", 2,
       ":2: not JSON: a NUL character after the scene"},
      {std::string("{\"seconds\": 1, \"sources\":\n [{\"file\": \"tone") + '\0' + ".wav\"}]}", 2,
       ":2: not JSON: a NUL character"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"t\xff.wav\"}]}", 2, ":1: not JSON: a string that is not UTF-8"},
      {"{\"seconds\": 1, \"sources\": [\n{\"file\": \"tone.wav\",\n \"position\": [1e300, 0, 0]}]}", 2,
       ":3: sources[0].position[0]: needs a number from -1e+06 to 1e+06, not 1e+300"},
      // A double that no float holds is out of range, as any other.
      {"{\"seconds\": 1, \"listener\": {\"distance_factor\": 1e308}, \"sources\": [{\"file\": \"tone.wav\"}]}", 2,
       ":1: listener.distance_factor: needs a number more than 0 and at most 1e+06, not 1e+308"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\",\n\n \"min_distance\": -1}]}", 2,
       ":3: sources[0].min_distance: needs a number more than 0"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"max_distance\": 0}]}", 2, "max_distance"},
      {"{\"seconds\": 0, \"sources\": [{\"file\": \"tone.wav\"}]}", 2, ":1: seconds: needs a number more than 0"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"min_distance\": 5,\n \"max_distance\": 2}]}", 2,
       ":2: sources[0].max_distance: needs a number from min_distance (5) up, not 2"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"max_distance\": 0.5}]}", 2,
       "sources[0].max_distance: needs a number from min_distance (1) up, not 0.5"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"cone\": {\"orientation\": [0, 0, 0]}}]}", 2,
       "sources[0].cone.orientation: the direction is zero"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"cone\": {\"orientation\": [0, 1]}}]}", 2,
       "sources[0].cone.orientation: needs a list of 3 numbers"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": [{\"t\": 1, \"position\": [0,0,1]},"
       " {\"t\": 0.5, \"position\": [0,0,2]}]}]}",
       2, "keyframes[1].t: keyframe times must rise"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}], \"environment\": \"nowhere\"}", 2,
       "environment: unknown preset \"nowhere\""},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}], \"environment\": {\"room\": 0.5}}", 2,
       "environment.room: needs a whole number of millibels from -10000 to 0, not 0.5"},
      {many, 1, "source 65 ('tone.wav'): the driver refused a pin for it, after 65 sources"},
      // The system's names end at a NUL: "tone.wav" would be played.
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\\u0000.txt\"}]}", 2,
       "sources[0].file: a file name holds no NUL character"},
      // Beyond a long long, a JSON number is unsigned: it once wrapped to -1 mB.
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}], \"environment\": {\"reverb\": 18446744073709551615}}",
       2, "environment.reverb: needs a whole number of millibels from -10000 to 2000, not 18446744073709551615"},
      {deepObject, 2, ":2: environment: is nested more than 64 levels deep"},
      {deepList, 2, ":1: environment: is nested more than 64 levels deep"},
      {longList, 2, ":5002: sources[0].keyframes[5000].position: needs a list of 3 numbers"},
      {longKey, 2, ":2: " + std::string(4000, 'k') + ": is not a key here (known: seconds, listener, sources, environment)"},
      // Longer than any path the system takes: refused where it ends, not repeated.
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"" + std::string(5000, 'a') + "\"}]}", 2,
       ":1: sources: a string of 5000 bytes, longer than any name a scene holds (at most 4096)"},
      {"{\"seconds\": 1,\n\"" + std::string(5000, 'k') + "\": 0, \"sources\": [{\"file\": \"tone.wav\"}]}", 2,
       ":2: the scene: a key of 5000 bytes, longer than any name a scene holds (at most 4096)"},
      // Nor is a number longer than that: at 4096 characters it is read, past
      // them refused, within one block of the file or across many (a number
      // crossing a block's end is kept whole), and a string of a number's
      // characters across blocks is a string.
      {"{\"seconds\": 1." + std::string(4094, '0') + ", \"sources\": [{\"file\": \"tone.wav\"}]}", 0,
       "the scene gives 1.000 s"},
      {"{\"seconds\": 1." + std::string(4095, '0') + ", \"sources\": [{\"file\": \"tone.wav\"}]}", 2,
       ":1: seconds: a number of more than 4096 characters, longer than any a scene holds"},
      {"{\"seconds\":\n1." + std::string(300000, '0') + ", \"sources\": [{\"file\": \"tone.wav\"}]}", 2,
       ":2: seconds: a number of more than 4096 characters, longer than any a scene holds"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"" + std::string(300000, 'e') + "\"}]}", 2,
       ":1: sources: a string of 300000 bytes, longer than any name a scene holds (at most 4096)"},
      // The JSON library holds what lies between two values: a megabyte of
      // blanks and brackets ("}]" and the last "}" count) is more than any
      // scene has, and is not held.
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}]" + std::string((1 << 20) + 1, ' ') + "}", 2,
       ":1: more than 1 MiB of blanks and brackets without a value between them"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}]" + std::string((1 << 20) - 3, ' ') + "}", 0,
       "the scene gives 1.000 s"},
      // A key is named as it is written, its '/' and '~' too.
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}],\n \"listener\": {\"position\": [0, 0, 0],\n\"po/s~x\": 1}}", 2,
       ":3: listener.po/s~x: is not a key here"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": [{\"t\": 0, \"position\": [0,0,1]},\n"
       " {\"t\": 1,\n \"place\": [0,0,2]}]}]}",
       2, ":3: sources[0].keyframes[1].place: is not a key here"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": [{\"t\": 0, \"position\": [0,0,1]}]},\n"
       " {\"file\": \"tone.wav\", \"keyframes\": [\n5]}]}",
       2, ":2: sources[1].keyframes[0]: needs an object"},
      // The environment values: each within its field's range (a source's
      // setters refuse what lies outside it and keep nothing), named as written.
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\",\n \"eax\": {\"occlusion\": -20000}}]}", 2,
       ":2: sources[0].eax.occlusion: needs a whole number of millibels from -10000 to 0, not -20000"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"eax\": {\"obstruction_lf_ratio\": 1.5}}]}", 2,
       "sources[0].eax.obstruction_lf_ratio: needs a number from 0 to 1, not 1.5"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"eax\": {\"occluson\": -100}}]}", 2,
       "sources[0].eax.occluson: is not a key here (known: direct, direct_hf, room, room_hf, room_rolloff_factor, "
       "obstruction, obstruction_lf_ratio, occlusion, occlusion_lf_ratio, occlusion_room_ratio, outside_volume_hf, "
       "air_absorption_factor, flags, whole_record)"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"eax\": {}}]}", 2,
       "sources[0].eax: needs an object of EAX 2.0 values"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"eax\": {\"flags\": 8}}]}", 2,
       "sources[0].eax.flags: needs a whole number from 0 to 7, not 8"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"eax1\": {\"reverb_mix\": 2}}]}", 2,
       "sources[0].eax1.reverb_mix: needs a number from -1 to 1, not 2"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"eax\": {\"direct\": 1.5}}]}", 2,
       "sources[0].eax.direct: needs a whole number of millibels from -10000 to 1000, not 1.5\n"},
      // A whole number written with a fraction of zeros or an exponent is one.
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"eax\": {\"occlusion\": -10000.0, \"flags\": 4e0}}]}", 0,
       "1 3D sources"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"eax\": {\"occlusion\": -1e5}}]}", 2,
       "sources[0].eax.occlusion: needs a whole number of millibels from -10000 to 0, not -100000.0"},
      // A whole record: its values checked for their kind and their word,
      // their ranges left to the driver.
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"eax\": {\"whole_record\": \"yes\", \"direct\": 0}}]}", 2,
       "sources[0].eax.whole_record: needs true or false"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"i3dl2\": {\"whole_record\": true}}]}", 2,
       "sources[0].i3dl2: needs I3DL2 values besides whole_record (direct, direct_hf,"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"eax\": {\"whole_record\": true, \"direct\": 0.5}}]}", 2,
       "sources[0].eax.direct: needs a whole number of millibels of 32 bits (a signed word), not 0.5"},
      {"{\"seconds\": 1, \"listener\": {\"eax\": {\"whole_record\": true, \"flags\": -1}}, \"sources\": [{\"file\": \"tone.wav\"}]}",
       2, "listener.eax.flags: needs a whole number of 32 bits (an unsigned word), not -1"},
      {"{\"seconds\": 1, \"listener\": {\"eax1\": {\"whole_record\": true, \"volume\": 1e39}}, \"sources\": [{\"file\": \"tone.wav\"}]}",
       2, "listener.eax1.volume: needs a number that a 32-bit float holds, not 1e+39"},
      // A key given twice, wherever it is, is named where it comes again.
      {"{\"seconds\": 1,\n \"seconds\": 2, \"sources\": [{\"file\": \"tone.wav\"}]}", 2,
       ":2: seconds: is given twice (an object holds each key once)"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}],\n \"sources\": [{\"file\": \"tone.wav\"}]}", 2,
       ":2: sources: is given twice"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}, {\"file\": \"tone.wav\",\n \"file\": \"x.wav\"}]}", 2,
       ":2: sources[1].file: is given twice"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"eax\": {\"direct\": -100,\n \"direct\": -200}}]}", 2,
       ":2: sources[0].eax.direct: is given twice"},
      {"{\"seconds\": 1, \"listener\": {\"eax\": {\"room\": -100}, \"eax\": {\"room\": 0}}, \"sources\": [{\"file\": \"tone.wav\"}]}",
       2, ":1: listener.eax: is given twice"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": [{\"t\": 0, \"position\": [0,0,1]},\n"
       " {\"t\": 0.5, \"position\": [0,0,2],\n \"t\": 0.6}]}]}",
       2, ":3: sources[0].keyframes[1].t: is given twice"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": [{\"position\": [0,0,1], \"position\": [0,0,2], "
       "\"t\": 0}]}]}",
       2, ":1: sources[0].keyframes[0].position: is given twice"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": [{\"t\": 0, \"eax\": {\"room\": 0},\n"
       " \"eax\": {\"room\": -100}}]}]}",
       2, ":2: sources[0].keyframes[0].eax: is given twice"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": [{\"t\": 0, \"position\": [0,0,1]}],\n"
       " \"keyframes\": [{\"t\": 0, \"position\": [0,0,1]}]}]}",
       2, ":2: sources[0].keyframes: is given twice"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": [{\"t\": 0, \"position\": [0,0,1]},\n"
       " {\"t\": 0.5,\n \"eax\": {\"room_hf\": 5}}]}]}",
       2, ":3: sources[0].keyframes[1].eax.room_hf: needs a whole number of millibels from -10000 to 0, not 5"},
      {"{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\", \"mode\": \"sideways\"}]}", 2,
       "sources[0].mode: needs one of \"normal\", \"head_relative\", \"disabled\", not \"sideways\""},
      {"{\"seconds\": 1, \"listener\": {\"distance_factor\": 0}, \"sources\": [{\"file\": \"tone.wav\"}]}", 2,
       "listener.distance_factor: needs a number more than 0 and at most 1e+06, not 0"},
      {"{\"seconds\": 1, \"listener\": {\"eax\": {\"environment\": \"nowhere\"}}, \"sources\": [{\"file\": \"tone.wav\"}]}",
       2, "listener.eax.environment: needs an environment's name (one of generic, padded-cell, room, bathroom, "
          "living-room,"},
      {"{\"seconds\": 1, \"listener\": {\"eax1\": {\"environment\": 26}}, \"sources\": [{\"file\": \"tone.wav\"}]}", 2,
       "listener.eax1.environment: needs a whole number from 0 to 25, not 26"},
      {"{\"seconds\": 1, \"listener\": {\"keyframes\": [{\"t\": 0.5}]}, \"sources\": [{\"file\": \"tone.wav\"}]}", 2,
       "listener.keyframes[0]: needs something to change"},
      // One kind of environment request a scene: the driver's listener follows the latest.
      {"{\"seconds\": 1, \"environment\": \"hangar\",\n \"sources\": [{\"file\": \"tone.wav\",\n \"i3dl2\": {\"room\": -100}}]}", 2,
       ":3: sources[0].i3dl2: an I3DL2 value in a scene that environment made EAX 2.0"},
      {"{\"seconds\": 1, \"listener\": {\"eax1\": {\"volume\": 1}}, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": "
       "[{\"t\": 0.5, \"eax\": {\"room\": -100}}]}]}",
       2, "sources[0].keyframes: an EAX 2.0 value in a scene that listener.eax1 made EAX 1.0"},
  };
  std::vector<Refusal> refusals;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string scene = dir / ("bad" + std::to_string(i) + ".json");
    std::ofstream(scene) << cases[i].text;
    refusals.push_back({"scene " + scene, cases[i].code, cases[i].says});
  }
  // The room is judged before the machine starts: its USB log is never begun.
  std::ofstream(dir / "room.json") << "{\"seconds\": 1, \"sources\": [{\"file\": \"tone.wav\"}], \"environment\": {\"room\": 0.5}}";
  refusals.push_back({"--usb-log " + dir / "usb.pcap" + " scene " + dir / "room.json", 2, "environment.room: needs a whole number"});
  // A device without end is read no further than the parser needs.
  refusals.push_back({"scene /dev/zero", 2, "/dev/zero:1: not JSON"});
  refusals.push_back({"scene " + dir.path.string(), 2, "cannot be read"});
  refusals.push_back({"scene", 2, "scene needs a SCENE.json, or --example alone"});
  refusals.push_back({"scene --example " + (dir / "x.json"), 2, "scene needs a SCENE.json, or --example alone"});
  ExpectEachRefused(refusals);
  EXPECT_FALSE(fs::exists(dir / "usb.pcap"));
}

// One vocabulary of environments: a scene's and the control panel's
// reverb preset take each in either spelling, and both list the hyphenated
// one. A scene plays the same room by both of its names.
TEST(SceneEnvironmentNames, TheSceneAndTheControlPanelTakeBothSpellings) {
  Folder dir;
  WriteSignal(dir / "tone.wav", 44100, 0, 0.1);
  const struct {
    const char* given;
    const char* listed;
  } cases[] = {{"living-room", "living-room"}, {"livingroom", "living-room"},   {"concert-hall", "concert-hall"},
               {"concerthall", "concert-hall"}, {"parking-lot", "parking-lot"}, {"carpark", "parking-lot"},
               {"car-park", "parking-lot"},     {"paddedcell", "padded-cell"},  {"smallroom", "small-room"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const RunResult r = Kt540("control set reverb-preset " + std::string(c.given));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(std::string(" : values=") + c.listed + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("livingroom"), std::string::npos) << "one spelling listed: " << r.out;
    if (std::string(c.listed) == "small-room") continue;  // the panel's own room
    std::string out[2];
    for (int i = 0; i < 2; ++i) {
      const std::string name = i == 0 ? c.given : c.listed;
      std::ofstream(dir / "scene.json") << "{\"seconds\": 0.1, \"environment\": \"" << name
                                        << "\", \"sources\": [{\"file\": \"tone.wav\"}]}";
      out[i] = dir / ("room" + std::to_string(i) + ".wav");
      const RunResult played = Kt540("scene " + (dir / "scene.json") + " --out " + out[i]);
      EXPECT_EQ(played.code, 0) << played.out;
    }
    EXPECT_EQ(ReadWav(out[0]).samples, ReadWav(out[1]).samples);
  }
  // A name of neither lists the scene's names once each.
  std::ofstream(dir / "scene.json") << "{\"seconds\": 0.1, \"environment\": \"cathedral\", \"sources\": [{\"file\": \"tone.wav\"}]}";
  const RunResult r = Kt540("scene " + (dir / "scene.json"));
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("unknown preset \"cathedral\" (one of generic, padded-cell, room, bathroom, living-room, "
                       "stone-room, auditorium, concert-hall, cave, arena, hangar, carpeted-hallway, hallway, "
                       "stone-corridor, alley, forest, city, mountains, quarry, plain, parking-lot, sewer-pipe, "
                       "underwater, drugged, dizzy, psychotic)"),
            std::string::npos)
      << r.out;
}

TEST(SceneRefusals, KeyframesPastTheEndAreNamed) {
  Folder dir;
  WriteSignal(dir / "tone.wav", 44100, 1000, 0.5);
  const struct {
    const char* keyframes;
    const char* note;  // "" none
  } cases[] = {
      {"[{\"t\": 0, \"position\": [0,0,1]}, {\"t\": 0.5, \"position\": [0,0,2]}]", ""},
      {"[{\"t\": 0, \"position\": [0,0,1]}, {\"t\": 0.5, \"position\": [0,0,2]}, {\"t\": 0.75, \"position\": [0,0,3]}]", ""},
      {"[{\"t\": 0, \"position\": [0,0,1]}, {\"t\": 0.8, \"position\": [0,0,2]}]",
       "sources[0].keyframes: 1 keyframe from t = 0.8 on comes after the scene's end (seconds: 0.75) and is not played"},
      {"[{\"t\": 1, \"position\": [0,0,1]}, {\"t\": 2, \"position\": [0,0,2]}]",
       "sources[0].keyframes: 2 keyframes from t = 1 on come after the scene's end (seconds: 0.75) and are not played"},
      // What a keyframe changes besides a place counts the same, a keyframe
      // of both once.
      {"[{\"t\": 0.5, \"eax\": {\"room\": -100}}, {\"t\": 0.9, \"eax\": {\"room\": 0}}]",
       "sources[0].keyframes: 1 keyframe from t = 0.9 on comes after the scene's end (seconds: 0.75) and is not played"},
      {"[{\"t\": 0.8, \"position\": [0,0,1], \"eax\": {\"room\": -100}}, {\"t\": 0.9, \"eax\": {\"room\": 0}}]",
       "sources[0].keyframes: 2 keyframes from t = 0.8 on come after the scene's end (seconds: 0.75) and are not played"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "scene.json") << "{\"seconds\": 0.75, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": "
                                      << c.keyframes << "}]}";
    const RunResult r = Kt540("scene " + (dir / "scene.json"));
    EXPECT_EQ(r.code, 0) << r.out;
    if (c.note[0]) EXPECT_NE(r.out.find(std::string("kt540: note: '") + (dir / "scene.json") + "': " + c.note), std::string::npos) << r.out;
    else EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
  }
  // The listener's keyframes the same.
  const struct {
    const char* keyframes;
    const char* note;
  } listener[] = {
      {"[{\"t\": 0.5, \"doppler_factor\": 2}]", ""},
      {"[{\"t\": 0.5, \"doppler_factor\": 2}, {\"t\": 0.8, \"eax\": {\"room\": -100}}]",
       "listener.keyframes: 1 keyframe from t = 0.8 on comes after the scene's end (seconds: 0.75) and is not played"},
      {"[{\"t\": 1, \"rolloff_factor\": 2}, {\"t\": 3, \"distance_factor\": 2}]",
       "listener.keyframes: 2 keyframes from t = 1 on come after the scene's end (seconds: 0.75) and are not played"},
  };
  for (const auto& c : listener) {
    std::ofstream(dir / "scene.json") << "{\"seconds\": 0.75, \"listener\": {\"keyframes\": " << c.keyframes
                                      << "}, \"sources\": [{\"file\": \"tone.wav\"}]}";
    const RunResult r = Kt540("scene " + (dir / "scene.json"));
    EXPECT_EQ(r.code, 0) << r.out;
    if (c.note[0]) EXPECT_NE(r.out.find(std::string("kt540: note: '") + (dir / "scene.json") + "': " + c.note), std::string::npos) << r.out;
    else EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
  }
}

#ifdef KT540_HAVE_RAW_CHANNEL
// Each number of a scene is the double nearest to its text, as the C
// library reads it (a position then the float nearest to that): short
// decimals, ones past 15 digits or with exponents, the smallest and
// largest a double holds, and one whose exponent once led a parser's
// exact reading outside its tables.
TEST(SceneNumbers, EachIsTheDoubleNearestToItsText) {
  // Rising, as keyframe times must.
  const char* const times[] = {"0", "4.9406564584124654e-324", "2.2250738585072011e-308", "1e-9",
                               "9.999999e-8", "1.5e-7", "0.012566", "0.1", "0.30000000000000004",
                               "0.333333333333333333333333333333333333", "1", "1.0000000000000002",
                               "3.14159265358979323846264338327950288", "1E2", "1234.5678901234567",
                               "3599.99999999999954525264911353588104248046875"};
  const char* const places[] = {"-46507751.83470236438e-338", "0.1", "-999999.999999999999", "1e-30",
                                "123456.789012345678", "-0.0", "7.038531e-26", "16777.217"};
  std::string text = "{\"seconds\": 3600, \"sources\": [{\"file\": \"tone.wav\", \"keyframes\": [";
  for (size_t i = 0; i < std::size(times); ++i) {
    text += std::string(i ? ", " : "") + "{\"t\": " + times[i] + ", \"position\": [" +
            places[i % std::size(places)] + ", 0, " + places[(i + 3) % std::size(places)] + "]}";
  }
  text += "]}]}";
  std::string error;
  const auto scene = host::ParseScene(text, "numbers.json", error);
  ASSERT_TRUE(scene) << error;
  const std::vector<host::SceneKeyframe>& frames = scene->sources.at(0).keyframes;
  ASSERT_EQ(frames.size(), std::size(times));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].t, std::strtod(times[i], nullptr)) << times[i];
    EXPECT_EQ(std::signbit(frames[i].t), std::signbit(std::strtod(times[i], nullptr))) << times[i];
    for (const size_t k : {size_t(0), size_t(2)}) {
      const char* place = places[(i + (k ? 3 : 0)) % std::size(places)];
      const float want = static_cast<float>(std::strtod(place, nullptr));
      EXPECT_EQ(frames[i].position[k], want) << place;
      EXPECT_EQ(std::signbit(frames[i].position[k]), std::signbit(want)) << place;
    }
  }
}
#endif

TEST(SceneRefusals, TheExamplePlaysWithTheTestSignal) {
  Folder dir;
  RunResult r = Kt540("scene --example");
  ASSERT_EQ(r.code, 0);
  std::ofstream(dir / "example.json") << r.out;
  WriteSignal(dir / "test-signal.wav", 48000, 440, 2);
  r = Kt540("scene " + (dir / "example.json") + " --out " + (dir / "out.wav"));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("2 3D sources for 2.000 s"), std::string::npos) << r.out;
  const Wav w = ReadWav(dir / "out.wav");
  EXPECT_GT(TotalLevel(w, 0.2, 1.8), 60);
}

// A source's place as the scene's time rises step by step, the search going
// on from the keyframe found last, is the place a search from the first
// keyframe finds, to the bit: on keyframe times, between them, at and past
// both ends, with steps of a keyframe, shorter and longer, and after the
// time went back. And it is the keyframes' line between the two around it.
TEST(SceneKeyframes, APlaceFromTheLastKeyframeFoundIsTheOneFromTheFirst) {
  struct Case {
    const char* what;
    std::vector<double> times;  // of the keyframes
    double step, from, to;      // the scene's times looked at
  } const cases[] = {
      {"a keyframe every step", {0, 0.01, 0.02, 0.03, 0.04, 0.05}, 0.01, -0.02, 0.08},
      {"half steps", {0, 0.01, 0.02, 0.03}, 0.005, 0, 0.04},
      {"steps over keyframes", {0, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06}, 0.025, 0, 0.08},
      {"uneven keyframes", {0.003, 0.01, 0.0105, 0.5, 0.51, 2}, 0.01, 0, 2.05},
      {"two keyframes", {1, 2}, 0.25, 0, 3},
      {"one keyframe", {1}, 0.5, 0, 2},
  };
  for (const Case& c : cases) {
    host::SceneSource s;
    for (size_t i = 0; i < c.times.size(); ++i)
      // Far apart and near by in turn: a line's end then differs from the
      // keyframe's own place by the rounding of its step.
      s.keyframes.push_back({c.times[i], {i % 2 ? 0.1f : 3e7f, float(i * i) * 0.25f, 3 - float(i) * 0.7f}});
    const auto& k = s.keyframes;
    size_t cursor = 0;
    std::vector<double> ts;
    const auto steps = size_t(std::lround((c.to - c.from) / c.step));
    for (size_t n = 0; n <= steps; ++n) ts.push_back(c.from + double(n) * c.step);
    ts.insert(ts.end(), {c.from + c.step, c.to});  // back, then forth again
    for (const double t : ts) {
      const std::array<float, 3> kept = host::ScenePositionAt(s, t, cursor);
      EXPECT_EQ(kept, host::ScenePositionAt(s, t)) << c.what << " at " << t;
      std::array<float, 3> line = t >= k.back().t ? k.back().position : k.front().position;
      for (size_t i = 1; i < k.size() && t < k.back().t; ++i) {
        if (t > k[i - 1].t && t <= k[i].t) {
          for (size_t a = 0; a < 3; ++a)
            line[a] = float(k[i - 1].position[a] +
                            (t - k[i - 1].t) / (k[i].t - k[i - 1].t) * (k[i].position[a] - k[i - 1].position[a]));
        }
      }
      for (size_t a = 0; a < 3; ++a)
        EXPECT_NEAR(kept[a], line[a], 1e-5 + 1e-6 * std::fabs(line[a])) << c.what << " at " << t;
    }
  }
}

}  // namespace
