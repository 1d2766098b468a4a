// The voice effect on the engine's own environment classes: the echo's
// impulse response (delay, decay, level) against the presets and the manual
// echo gains, and a tone through every preset and the manual mode (pitch and
// level), on both processor variants, measured by numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "conversions.h"
#include "engine_fakes.h"
#include "machine.h"
#include "pitchshifter.h"
#include "scipy_oracle.h"
#include "voiceecho.h"
#include "voiceeffect.h"

namespace {

constexpr double kStreamRate = 48000.0;  // the microphone stream the effect runs on
constexpr double kGraphRate = 44100.0;   // what the echo's graph takes it for
constexpr SHORT kEchoImpulse = 16000;
// The send fades its gains in over the first block it carries: the impulse
// comes after it.
constexpr ULONG kLeadBlocks = 2;

struct Variant {
  const char* name;
  ULONG mmx;
};
constexpr Variant kVariants[] = {{"x87", 0}, {"mmx", 1}};

// One engine per processor variant; each case takes a fresh voice effect
// from it, enabled.
class RealEngine {
 public:
  explicit RealEngine(ULONG mmx) {
    CpuInfo cpu = engine_fakes::ModelCpu(mmx, mmx, mmx);
    EXPECT_EQ(CreateSoundEngine(&engine_, &host_, nullptr, &cpu), S_OK);
  }
  ~RealEngine() {
    EXPECT_EQ(engine_->Release(), 0u);
    // Every graph left nothing behind.
    EXPECT_TRUE(machine_.Shutdown().empty());
  }
  ISoundEngine* operator->() { return engine_; }

 private:
  plat::Machine machine_;
  engine_fakes::NullHost host_;
  ISoundEngine* engine_ = nullptr;
};

class RealEcho {
 public:
  explicit RealEcho(RealEngine& engine) {
    EXPECT_EQ(engine->CreateVoiceEffect(&effect_), S_OK);
    EXPECT_EQ(effect_->Enable(TRUE), S_OK);
  }
  ~RealEcho() {
    EXPECT_EQ(effect_->Enable(FALSE), S_OK);
    EXPECT_EQ(effect_->Release(), 0u);
  }
  IVoiceEffect* operator->() { return effect_; }

  // An impulse on both channels, then silence, through ProcessPlanar16 with
  // the echo alone (no dry mix): the left output of `blocks` blocks.
  std::vector<double> ImpulseResponse(ULONG blocks) {
    std::vector<double> out;
    std::vector<SHORT> left(128), right(128);
    for (ULONG b = 0; b < blocks; ++b) {
      left.assign(128, 0);
      right.assign(128, 0);
      if (b == kLeadBlocks) left[0] = right[0] = kEchoImpulse;
      EXPECT_EQ(effect_->ProcessPlanar16(left.data(), right.data(), 0), S_OK);
      if (b >= kLeadBlocks) out.insert(out.end(), left.begin(), left.end());
    }
    return out;
  }

  // A tone through ProcessInterleaved16 with the dry mix, as the microphone
  // effect runs it, in calls of 480 frames; the left output.
  std::vector<double> Tone(double hz, size_t frames) {
    std::vector<SHORT> data(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
      data[2 * i] = data[2 * i + 1] = static_cast<SHORT>(std::lround(6000 * std::sin(2 * M_PI * hz * i / kStreamRate)));
    }
    for (size_t at = 0; at + 480 <= frames; at += 480) {
      EXPECT_EQ(effect_->ProcessInterleaved16(data.data() + 2 * at, 480, 1), S_OK);
    }
    std::vector<double> left(frames);
    for (size_t i = 0; i < frames; ++i) left[i] = data[2 * i];
    return left;
  }

 private:
  IVoiceEffect* effect_ = nullptr;
};

// numpy on impulse responses: the first sample at -60 dB of the peak; the
// echo's level, its energy over the 100 ms from there against the impulse's;
// and the decay time from the slope of the backward-integrated energy
// between -5 and -25 dB. The 16-bit network drifts onto a small constant as
// its tail goes, which is no echo of the impulse: it is taken off first.
const char* const kImpulseScript =
    "for name, x in data.items():\n"
    "    if not x.any():\n"
    "        put(name + '.onset', -1); put(name + '.db', -999); put(name + '.t60', 0); continue\n"
    "    onset = int(np.argmax(np.abs(x) >= np.abs(x).max() * 1e-3))\n"
    "    put(name + '.onset', onset)\n"
    "    put(name + '.db', 10 * np.log10((x[onset:onset + 4800] ** 2).sum() / %d.0 ** 2))\n"
    "    e = (x - x[3 * len(x) // 4:].mean()) ** 2\n"
    "    edc = 10 * np.log10(np.maximum(np.cumsum(e[::-1])[::-1] / e.sum(), 1e-30))\n"
    "    a = int(np.argmax(edc <= -5)); b = int(np.argmax(edc <= -25))\n"
    "    put(name + '.t60', 60.0 * (b - a) / 20.0)\n";

std::string ImpulseScript() {
  char text[1024];
  std::snprintf(text, sizeof(text), kImpulseScript, static_cast<int>(kEchoImpulse));
  return text;
}

// A case's name for the oracle: no blanks.
std::string Key(const Variant& v, const char* what) {
  std::string key = std::string(v.name) + "/" + what;
  for (char& c : key)
    if (c == ' ') c = '_';
  return key;
}

// The echo's first sound is the room's first reflection: early tap 0 at
// 4 x 40 samples plus the reflections delay (0.007 s of the graph's clock,
// 308 samples), its position rounded down to 16 samples, behind the
// stand-alone node's half block. A room given with a reflections delay of
// 0.02 s (881 samples) moves it to 1056 + 64.
constexpr double kFirstReflection = 480 + 64;
constexpr double kFirstReflectionFarRoom = 1056 + 64;
constexpr double kRoomDecaySeconds = 2.0;

// The rows whose whole decay is run: the presets at 0 dB and +5 dB.
bool Decays(const std::string& what) { return what == "preset 1" || what == "preset 2"; }

TEST(VoiceEchoGraph, AnImpulseEchoesWithTheRoomsDelayAndDecayAtThePresetsLevels) {
  SKIP_WITHOUT_SCIPY();
  // Rows: a preset (mode 1, its echo gain; the pitch stage switched off so
  // that the impulse stays one) or a manual echo gain (mode 0).
  struct Row {
    const char* what;
    LONG preset;
    LONG manualDb;
    bool farRoom = false;  // the default room with its reflections 0.02 s late
  };
  const Row rows[] = {{"preset 0", 0, 0},         {"preset 1", 1, 0},        {"preset 2", 2, 0},
                      {"preset 3", 3, 0},         {"preset 4", 4, 0},        {"manual -12 dB", -1, -12},
                      {"manual -6 dB", -1, -6},   {"manual 0 dB", -1, 0},    {"manual +6 dB", -1, 6},
                      {"manual +12 dB", -1, 12},  {"manual +13 dB", -1, 13}, {"far room", -1, 0, true}};
  // 1 s of the graph's clock where the decay is measured, else the first
  // reflection and the 100 ms the level is taken over.
  constexpr ULONG kDecayBlocks = 345, kLevelBlocks = 48;
  std::map<std::string, std::vector<double>> arrays;
  std::map<std::string, LONG> words;
  for (const Variant& v : kVariants) {
    RealEngine engine(v.mmx);
    for (const Row& r : rows) {
      RealEcho echo(engine);
      const LONG db = r.preset >= 0 ? voice_effect::kPresets[r.preset].echoGainDb : r.manualDb << 16;
      if (r.preset >= 0) {
        ASSERT_EQ(echo->SetMode(1), S_OK);
        ASSERT_EQ(echo->SetPreset(r.preset), S_OK);
        ASSERT_EQ(echo->SetPitchEnable(FALSE), S_OK);
      } else {
        ASSERT_EQ(echo->SetMode(0), S_OK);
        ASSERT_EQ(echo->SetEchoLevel(db), S_OK);
      }
      if (r.farRoom) {
        I3DL2_LISTENERPROPERTIES room = voice_echo::kDefaultEnvironment;
        room.flReflectionsDelay = 0.02f;
        ASSERT_EQ(echo->SetEchoEnvironment(&room), S_OK);
      }
      arrays[Key(v, r.what)] = echo.ImpulseResponse(Decays(r.what) ? kDecayBlocks : kLevelBlocks);
      words[Key(v, r.what)] = voice_effect::EchoLevelFromDb(db);
    }
  }
  const auto a = scipy_oracle::Run(ImpulseScript(), arrays);
  std::printf("variant  row            level word  delay smp  delay ms  T60 s (graph)  echo dB  vs 0 dB  expected\n");
  for (const Variant& v : kVariants) {
    const double unity = a.at(Key(v, "manual 0 dB") + ".db");
    for (const Row& r : rows) {
      SCOPED_TRACE(Key(v, r.what));
      const std::string n = Key(v, r.what);
      const LONG word = words[n];
      const double onset = a.at(n + ".onset"), db = a.at(n + ".db");
      // The decay time only of the rows run to their decay.
      const double t60 = Decays(r.what) ? a.at(n + ".t60") / kGraphRate : 0;
      const double expected = word > 0 ? 20 * std::log10(word / 16384.0) : -999;
      std::printf("%-7s  %-13s  %10ld  %9.0f  %8.2f  %13.2f  %7.2f  %7.2f  %8.2f\n", v.name, r.what,
                  static_cast<long>(word), onset, onset * 1000 / kStreamRate, t60, db, db - unity, expected);
      if (word == 0) {
        // -96 dB is a level word of 0: no echo at all.
        EXPECT_EQ(onset, -1);
        continue;
      }
      EXPECT_EQ(onset, r.farRoom ? kFirstReflectionFarRoom : kFirstReflection);
      if (!r.farRoom) EXPECT_NEAR(db - unity, expected, 0.15);
      if (Decays(r.what)) EXPECT_NEAR(t60, kRoomDecaySeconds, 0.2 * kRoomDecaySeconds);
    }
  }
  // Both processor variants give the same room at the same level.
  EXPECT_NEAR(a.at(Key(kVariants[0], "manual 0 dB") + ".db"), a.at(Key(kVariants[1], "manual 0 dB") + ".db"), 1.0);
}

// A tone of a voice's range through each preset (pitch and echo) and the
// manual mode (echo at 0 dB, no pitch stage), with the dry mix as the
// microphone effect runs it, and again with the echo switched off: numpy
// finds the fundamental and the level against the input's. The pitch stage
// keeps the level; the echo of a steady tone, mixed back at 7/8, moves it by
// where its reflections fall in phase.
TEST(VoiceEchoGraph, EachPresetTransposesAToneAndTheManualModeKeepsItsPitch) {
  SKIP_WITHOUT_SCIPY();
  constexpr double kTone = 480.0;
  constexpr size_t kFrames = 36000;
  constexpr size_t kSettle = 9600;  // past the block, the shifter's delay and the echo's onset
  struct Row {
    const char* what;
    LONG mode, preset;
  };
  const Row rows[] = {{"preset 0", 1, 0}, {"preset 1", 1, 1}, {"preset 2", 1, 2},
                      {"preset 3", 1, 3}, {"preset 4", 1, 4}, {"manual", 0, 2}};
  std::map<std::string, std::vector<double>> arrays;
  for (const Variant& v : kVariants) {
    RealEngine engine(v.mmx);
    for (const Row& r : rows) {
      for (ULONG echoOn : {1u, 0u}) {
        // The pitch stage is the same on both variants: once without the echo.
        if (!echoOn && v.mmx) continue;
        RealEcho echo(engine);
        ASSERT_EQ(echo->SetEchoLevel(0), S_OK);
        ASSERT_EQ(echo->SetPreset(r.preset), S_OK);
        ASSERT_EQ(echo->SetMode(r.mode), S_OK);
        ASSERT_EQ(echo->SetEchoEnable(echoOn), S_OK);
        const std::vector<double> out = echo.Tone(kTone, kFrames);
        arrays[Key(v, r.what) + (echoOn ? "" : "/dry")] = std::vector<double>(out.begin() + kSettle, out.end());
      }
    }
  }
  const auto a = scipy_oracle::Run(
      "rate = 48000.0\n"
      "rms_in = 6000 / np.sqrt(2)\n"
      "for name, x in data.items():\n"
      "    w = np.hanning(len(x))\n"
      "    spec = np.abs(np.fft.rfft(x * w, 4 * len(x)))\n"
      "    k = int(np.argmax(spec[1:])) + 1\n"
      "    p, q, r = np.log(spec[k - 1:k + 2])\n"
      "    put(name + '.hz', (k + 0.5 * (p - r) / (p - 2 * q + r)) * rate / (4 * len(x)))\n"
      "    put(name + '.db', 20 * np.log10(np.sqrt(np.mean(x ** 2)) / rms_in))\n",
      arrays);
  std::printf("variant  row       semitones  expected Hz  measured Hz  cents  level dB  echo off: Hz  level dB\n");
  for (const Variant& v : kVariants) {
    for (const Row& r : rows) {
      SCOPED_TRACE(Key(v, r.what));
      const LONG n = r.mode == 1 ? voice_effect::kPresets[r.preset].semitones : 0;
      const double expected = kTone * pitch_shifter::StepForSemitones(n) / 65536.0;
      const std::string key = Key(v, r.what);
      const double hz = a.at(key + ".hz"), db = a.at(key + ".db");
      const std::string dry = Key(kVariants[0], r.what) + "/dry";
      const double dryHz = a.at(dry + ".hz"), dryDb = a.at(dry + ".db");
      const double cents = 1200 * std::log2(hz / expected);
      std::printf("%-7s  %-8s  %+9ld  %11.2f  %11.2f  %5.1f  %8.2f  %12.2f  %8.2f\n", v.name, r.what,
                  static_cast<long>(n), expected, hz, cents, db, dryHz, dryDb);
      EXPECT_LT(std::fabs(cents), 8.0);
      EXPECT_LT(std::fabs(1200 * std::log2(dryHz / expected)), 8.0);
      EXPECT_NEAR(dryDb, 0.0, 0.5);
      if (voice_effect::kPresets[r.preset].echoGainDb < 0 && r.mode == 1) {
        // No echo: the dry tone at 7/8.
        EXPECT_NEAR(db, 20 * std::log10(7.0 / 8.0), 0.05);
      } else {
        EXPECT_GT(db, -12.0);
        EXPECT_LT(db, 3.0);
      }
    }
  }
}

}  // namespace
