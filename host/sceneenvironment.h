// The scene file's `environment` key: the room the scene plays in, set
// through the 3D node's environment property sets once the sources' pins
// exist. Not built yet: a scene with an environment is refused.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ksclient.h"

namespace host {

// `environment` is the scene's key (null when the scene has none); `pins`
// the sources' pins and `node` their 3D node. "" when applied, else one line.
std::string ApplySceneEnvironment(const nlohmann::json& environment, const std::vector<HANDLE>& pins, ULONG node);

}  // namespace host
