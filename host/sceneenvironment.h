// The `environment` of a scene file: one of the EAX environments by its name
// in lower case without spaces ("generic", "paddedcell", ..., "concerthall"),
// or an object of I3DL2 listener values ("room", "decay_time", ...; the
// record's camelCase names too), each within its published range, over the
// generic environment. It is set through the listener property sets, as a
// game sets it.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "ntdef.h"

// One property request on the environment listener: set, id, value bytes.
// Returns an empty string, or what went wrong.
using EnvironmentPropertySetter = std::function<std::string(const GUID& set, ULONG id, const void* value, ULONG bytes)>;

// Empty on success, else one line that names the key at fault; nothing is
// set when the value is refused.
std::string ApplySceneEnvironment(const nlohmann::json& environment, const EnvironmentPropertySetter& set);
