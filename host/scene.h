// `kt540 scene SCENE.json [--out DEV.wav]`: a 3D scene played as a game
// plays it. Each source gets a PCM pin of "AA_Wave" and its own listener
// instance (DirectSound keeps the rolloff factor on the listener); the
// listener and source values go through the 3D node's DirectSound 3D
// property sets before the pins run, and each keyframe's position when the
// scene reaches its time. `kt540 scene --example` prints a small scene.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audiofiles.h"
#include "options.h"
#include "sceneparser.h"

namespace host {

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
