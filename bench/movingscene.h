// The moving scene of the 3D benches, in one place for `kt540 scene` (its
// scene file) and for the outside mixer that renders the same scene: source
// i of N on a circle of 1 + 9 i/(N-1) m at 0.2 + 0.01 i turns per second,
// at angle 2 pi speed t + i from the front, carrying the velocity
// [2 pi r speed, 0, 0]; its position set every 10 ms of the scene; even
// sources play a 440 Hz tone at 44.1 kHz, odd ones 660 Hz at 48 kHz, mono
// 16-bit at a quarter of full scale. Coordinates are the scene file's:
// +x right, +y up, +z ahead of the default listener.
#pragma once

#include <sndfile.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace movingscene {

namespace fs = std::filesystem;

constexpr int kSources = 64;
constexpr double kKeyframeSeconds = 0.01;

struct Tone {
  const char* file;
  int rate;
  double hz;
};
constexpr Tone kTones[2] = {{"in44.wav", 44100, 440}, {"in48.wav", 48000, 660}};
inline const Tone& ToneOf(int source) { return kTones[source % 2]; }

// One source's circle.
struct Orbit {
  double radius, speed;  // m, turns per second
  int phase;             // radians at t = 0

  Orbit(int source, int sources)
      : radius(1 + 9.0 * source / (sources - 1)), speed(0.2 + 0.01 * source), phase(source) {}
  std::array<double, 3> Position(double t) const {
    const double a = 2 * M_PI * speed * t + phase;
    return {radius * std::sin(a), 0, radius * std::cos(a)};
  }
  std::array<double, 3> Velocity() const { return {2 * M_PI * radius * speed, 0, 0}; }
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
    const Orbit orbit(i, sources);
    const auto v = orbit.Velocity();
    s << (i ? "," : "") << "{\"file\": \"" << ToneOf(i).file << "\", \"velocity\": [" << v[0] << ", " << v[1] << ", "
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

// `tone` as a mono 16-bit WAVE file of `seconds`; "" or what went wrong.
inline std::string WriteTone(const fs::path& path, const Tone& tone, double seconds) {
  SF_INFO info{};
  info.samplerate = tone.rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return std::string("cannot write ") + path.string() + ": " + sf_strerror(nullptr);
  std::vector<short> samples(size_t(tone.rate * seconds));
  for (size_t n = 0; n < samples.size(); ++n)
    samples[n] = short(std::lround(8192 * std::sin(2 * M_PI * tone.hz * double(n) / tone.rate)));
  const bool written = sf_writef_short(f, samples.data(), sf_count_t(samples.size())) == sf_count_t(samples.size());
  sf_close(f);
  return written ? "" : "cannot write " + path.string();
}

// The scene of kSources as `dir`/scene.json beside its two tones; "" or
// what went wrong.
inline std::string WriteScene(const fs::path& dir, double seconds, const char* environment) {
  for (const Tone& tone : kTones) {
    if (std::string error = WriteTone(dir / tone.file, tone, seconds); !error.empty()) return error;
  }
  std::ofstream file(dir / "scene.json");
  file << SceneText(kSources, seconds, environment);
  file.close();
  return file ? "" : "cannot write " + (dir / "scene.json").string();
}

}  // namespace movingscene
