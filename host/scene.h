// `kt540 scene SCENE.json [--out DEV.wav]`: a 3D scene played as a game
// plays it. Each source gets a PCM pin of "AA_Wave" and its own listener
// instance (DirectSound keeps the rolloff factor on the listener); the
// listener and source values go through the 3D node's DirectSound 3D
// property sets before the pins run, and each keyframe's position when the
// scene reaches its time. `kt540 scene --example` prints a small scene.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audiofiles.h"
#include "options.h"

namespace host {

struct SceneKeyframe {
  double t = 0;
  std::array<float, 3> position{};
};

struct SceneSource {
  std::string file;  // as the scene names it, resolved against the scene's folder
  std::array<float, 3> position{};
  std::array<float, 3> velocity{};
  float minDistance = 1.0f;
  float maxDistance = 1e9f;
  float rolloff = 1.0f;
  uint32_t coneInside = 360, coneOutside = 360;
  int32_t coneOutsideVolume = 0;  // hundredths of a decibel
  std::vector<SceneKeyframe> keyframes;
};

struct Scene {
  double seconds = 0;
  std::array<float, 3> listenerPosition{};
  std::array<float, 6> listenerOrientation{0, 0, 1, 0, 1, 0};
  std::array<float, 3> listenerVelocity{};
  std::vector<SceneSource> sources;
  std::shared_ptr<const nlohmann::json> environment;  // the key's value, null when absent
};

// Parses and checks the scene text; on a fault returns nullopt with one line
// naming `name`, the line and the key.
std::optional<Scene> ParseScene(const std::string& text, const std::string& name, std::string& error);
// The same for a scene file, read as the parser needs it and at most 1 GiB.
std::optional<Scene> ReadSceneFile(const std::string& path, std::string& error);

// The position of a source at `t` seconds: its keyframes, linear between
// them, held before the first and after the last.
std::array<float, 3> ScenePositionAt(const SceneSource& source, double t);
// The same, going on from `cursor` (0 at first), the cost of a scene being
// linear in its length as its time rises.
std::array<float, 3> ScenePositionAt(const SceneSource& source, double t, size_t& cursor);

// What `--example` prints.
std::string SceneExampleText();

struct SceneResult : RunOutcome {
  double virtualSeconds = 0;
  double wallSeconds = 0;
  uint64_t updates = 0;  // keyframe positions sent
};

SceneResult RunScene(const Options& o, FILE* progress);

}  // namespace host
