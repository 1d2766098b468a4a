// The `environment` of a scene file: one of the EAX environments by its name
// ("generic", "padded-cell", ..., "concert-hall"; environmentnames.h), or an
// object of I3DL2 listener values ("room", "decay_time", ...; the record's
// camelCase names too), each within its published range, over the generic
// environment ("whole_record": true leaves the ranges to the driver). It is
// set through the listener property sets, as a game sets it: the object as
// one request of the listener's whole record.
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

// The environment is an object that leaves its values' ranges to the driver.
bool WholeEnvironmentRecord(const nlohmann::json& environment);
// The I3DL2 listener record's fields by the scene's names, in record order
// (null past the last), and whether field `i` is a level (a whole number).
const char* I3dl2ListenerFieldName(size_t i);
bool I3dl2ListenerFieldIsLevel(size_t i);
