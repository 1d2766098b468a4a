// The moving scene of the 3D benches, in one place for `kt540 scene` (its
// scene file) and for the outside mixer that renders the same scene. Source
// i (from 0) plays a tone of 110 + 31 i Hz at -12 dBFS, mono 16-bit at
// 44.1 kHz: a whole number of cycles a second, so that its first second
// loops without a seam (the outside mixer loops that second; kt540 plays a
// file of the scene's length holding the same second over and over). Each
// source runs on a horizontal circle of its own whose centre is off the
// listener, so that its distance and its radial speed change as it goes;
// radius, angular speed and phase differ from source to source. Its
// position is set every 10 ms of the scene, and it carries one velocity,
// its speed along the circle at t = 0. Distances are the defaults of both
// mixers: inverse distance clamped at reference 1 m with rolloff 1, Doppler
// factor 1. A scene of N sources is the first N of these. Coordinates are
// the scene file's: +x right, +y up, +z ahead of the default listener.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace movingscene {

namespace fs = std::filesystem;

constexpr int kSources = 64;
constexpr int kToneRate = 44100;
constexpr double kKeyframeSeconds = 0.01;
constexpr double kGoldenFraction = 0.6180339887498949;

inline double Fraction(double x) { return x - std::floor(x); }

// Source i's tone, its file's name and its peak: -12 dBFS of full scale.
inline int ToneHz(int source) { return 110 + 31 * source; }
inline std::string ToneFile(int source) {
  char name[32];
  std::snprintf(name, sizeof name, "tone%02d.wav", source);
  return name;
}
inline double TonePeak() { return 32768 * std::pow(10.0, -12.0 / 20); }

// One source's circle.
struct Orbit {
  std::array<double, 3> centre;  // m
  double radius, speed, phase;   // m, turns per second (negative: clockwise seen from above), radians at t = 0

  explicit Orbit(int source) {
    // Centres spread round the listener at 2 to 7.25 m, radii 18 to 60 %
    // of the centre's distance (the nearest pass 0.8 m or more away),
    // speeds 0.1 to 0.3 turns a second either way.
    const double away = 2 + 0.75 * (source % 8);
    const double bearing = 2 * M_PI * Fraction(source * kGoldenFraction + 0.1);
    centre = {away * std::sin(bearing), 0, away * std::cos(bearing)};
    radius = away * (0.18 + 0.42 * Fraction(source * 0.7548776662466927));
    speed = (0.1 + 0.02 * (source % 11)) * (source % 2 ? -1 : 1);
    phase = 2 * M_PI * Fraction(source * 0.5698402909980532);
  }
  std::array<double, 3> Position(double t) const {
    const double a = 2 * M_PI * speed * t + phase;
    return {centre[0] + radius * std::sin(a), 0, centre[2] + radius * std::cos(a)};
  }
  std::array<double, 3> Velocity() const {
    const double w = 2 * M_PI * speed;
    return {w * radius * std::cos(phase), 0, -w * radius * std::sin(phase)};
  }
};

// Keyframes after the one at 0 over `seconds`, and the time of keyframe k.
inline int Keyframes(double seconds) { return int(std::lround(seconds / kKeyframeSeconds)); }
inline double KeyframeTime(int k) { return k * kKeyframeSeconds; }

// The scene file's text; `environment` null for a dry scene.
inline std::string SceneText(int sources, double seconds, const char* environment) {
  std::ostringstream s;
  s << "{\"seconds\": " << seconds;
  if (environment != nullptr) s << ", \"environment\": \"" << environment << "\"";
  s << ", \"sources\": [";
  const int keyframes = Keyframes(seconds);
  for (int i = 0; i < sources; ++i) {
    const Orbit orbit(i);
    const auto v = orbit.Velocity();
    s << (i ? "," : "") << "{\"file\": \"" << ToneFile(i) << "\", \"velocity\": [" << v[0] << ", " << v[1] << ", "
      << v[2] << "], \"keyframes\": [";
    for (int k = 0; k <= keyframes; ++k) {
      const double t = KeyframeTime(k);
      const auto p = orbit.Position(t);
      s << (k ? "," : "") << "{\"t\": " << t << ", \"position\": [" << p[0] << ", " << p[1] << ", " << p[2] << "]}";
    }
    s << "]}";
  }
  s << "]}";
  return s.str();
}

// One second of source i's tone.
inline std::vector<short> ToneSecond(int source) {
  std::vector<short> second(kToneRate);
  const double peak = TonePeak(), hz = ToneHz(source);
  for (int n = 0; n < kToneRate; ++n)
    second[size_t(n)] = short(std::lround(peak * std::sin(2 * M_PI * hz * n / kToneRate)));
  return second;
}

// Source i's tone as a mono 16-bit WAVE file of `seconds` (whole seconds of
// the loop, then what part of it is left); "" or what went wrong.
inline std::string WriteTone(const fs::path& path, int source, double seconds) {
  SF_INFO info{};
  info.samplerate = kToneRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return std::string("cannot write ") + path.string() + ": " + sf_strerror(nullptr);
  const std::vector<short> second = ToneSecond(source);
  bool written = true;
  for (sf_count_t left = sf_count_t(std::lround(seconds * kToneRate)); left > 0 && written;) {
    const sf_count_t n = std::min<sf_count_t>(left, kToneRate);
    written = sf_writef_short(f, second.data(), n) == n;
    left -= n;
  }
  sf_close(f);
  return written ? "" : "cannot write " + path.string();
}

// The scene of `sources` as `dir`/scene.json beside its tones; "" or what
// went wrong.
inline std::string WriteScene(const fs::path& dir, int sources, double seconds, const char* environment) {
  for (int i = 0; i < sources; ++i) {
    if (std::string error = WriteTone(dir / ToneFile(i), i, seconds); !error.empty()) return error;
  }
  std::ofstream file(dir / "scene.json");
  file << SceneText(sources, seconds, environment);
  file.close();
  return file ? "" : "cannot write " + (dir / "scene.json").string();
}

}  // namespace movingscene
