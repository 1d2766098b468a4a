// The scene file's reader: the JSON text parsed as it is read (from memory
// or a block at a time from a file), checked key by key, each fault one line
// naming the file, the line and the key. A source's keyframes are kept as
// each one ends, so a long scene costs about its keyframes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sceneproperties.h"

namespace host {

struct SceneKeyframe {
  double t = 0;
  std::array<float, 3> position{};
};

// What a keyframe sets besides a position, sent when the scene reaches its
// time (a step, not a slide): the DirectSound 3D mode and environment values.
struct SceneChange {
  double t = 0;
  std::optional<uint32_t> mode;  // 0 normal, 1 head-relative, 2 disabled
  std::vector<SceneValue> values;
};

// The listener's changes: its factors and environment values.
struct SceneListenerChange {
  double t = 0;
  std::optional<float> distanceFactor, rolloffFactor, dopplerFactor;
  std::vector<SceneValue> values;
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
  // Where the cone points; without one it faces the listener's position
  // from the source's first place.
  std::optional<std::array<float, 3>> coneOrientation;
  uint32_t mode = 0;                // DS3DBUFFER dwMode: 0 normal, 1 head-relative, 2 disabled
  bool rolloffGiven = false;        // else the listener's rolloff_factor
  std::vector<SceneValue> values;   // its environment values at the start
  std::vector<SceneKeyframe> keyframes;  // those with a position
  std::vector<SceneChange> changes;      // those with anything else, in time order
};

struct Scene {
  double seconds = 0;
  std::array<float, 3> listenerPosition{};
  std::array<float, 6> listenerOrientation{0, 0, 1, 0, 1, 0};
  std::array<float, 3> listenerVelocity{};
  float distanceFactor = 1.0f, rolloffFactor = 1.0f, dopplerFactor = 1.0f;
  // The listener's values go as a batch, committed at its end.
  bool listenerDeferred = false;
  std::vector<SceneValue> listenerValues;  // its environment values at the start
  std::vector<SceneListenerChange> listenerChanges;
  // The environment model the scene's requests bring the driver to.
  SceneModel model = SceneModel::kNone;
  std::vector<SceneSource> sources;
  std::shared_ptr<const nlohmann::json> environment;  // the key's value, null when absent
  // What the scene holds that it never plays (keyframes past its end), one
  // line each, for the run to say.
  std::vector<std::string> notes;
};

// Parses and checks the scene text; on a fault returns nullopt with one line
// naming `name`, the line and the key.
std::optional<Scene> ParseScene(const std::string& text, const std::string& name, std::string& error);
// The same for a scene file, read as the parser needs it and at most 1 GiB.
std::optional<Scene> ReadSceneFile(const std::string& path, std::string& error);

}  // namespace host
