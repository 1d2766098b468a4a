#include "sceneenvironment.h"

#include <cstdio>
#include <iterator>
#include <cmath>
#include <cstring>
#include <limits>

#include "environmentnames.h"
#include "environmentsets.h"

namespace {

// The I3DL2 listener record's fields by the scene's names (snake_case, as
// every other key of a scene; the record's own camelCase names are taken
// too), in record order, with the ranges of the published I3DL2 listener.
struct I3dl2Field {
  const char* name;
  const char* alias;
  bool level;  // whole millibels; otherwise a float
  double min, max;
};
constexpr I3dl2Field kI3dl2Fields[] = {
    {"room", "room", true, -10000, 0},
    {"room_hf", "roomHF", true, -10000, 0},
    {"room_rolloff_factor", "roomRolloffFactor", false, 0, 10},
    {"decay_time", "decayTime", false, 0.1, 20},
    {"decay_hf_ratio", "decayHFRatio", false, 0.1, 2},
    {"reflections", "reflections", true, -10000, 1000},
    {"reflections_delay", "reflectionsDelay", false, 0, 0.3},
    {"reverb", "reverb", true, -10000, 2000},
    {"reverb_delay", "reverbDelay", false, 0, 0.1},
    {"diffusion", "diffusion", false, 0, 100},
    {"density", "density", false, 0, 100},
    {"hf_reference", "HFReference", false, 20, 20000},
};

// What an object leaves out is the generic environment's: a scene that
// gives only a decay time hears a reverb with that decay, not the
// listener's default of no reverb at all.
constexpr I3DL2_LISTENERPROPERTIES kGenericEnvironment = {
    {-1000, -100, 0.0f, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f}, 100.0f, 100.0f, 5000.0f};

std::string FieldNames() {
  std::string names;
  for (const I3dl2Field& f : kI3dl2Fields) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string ApplyPreset(const std::string& name, const EnvironmentPropertySetter& set) {
  if (const auto found = host::FindEnvironment(name)) {
    const ULONG environment = *found;
    // Without the deferred bit: the listener commits at once.
    return set(DSPROPSETID_EAX20_ListenerProperties, DSPROPERTY_EAXLISTENER_ENVIRONMENT, &environment,
               sizeof(environment));
  }
  return "environment: unknown preset \"" + name + "\" (one of " + host::EnvironmentNameList() + ")";
}

constexpr const char* kWholeRecordKey = "whole_record";

std::string ApplyI3dl2(const nlohmann::json& object, const EnvironmentPropertySetter& set) {
  I3DL2_LISTENERPROPERTIES record = kGenericEnvironment;
  UCHAR* words = reinterpret_cast<UCHAR*>(&record);
  const bool whole = WholeEnvironmentRecord(object);
  for (const auto& [key, value] : object.items()) {
    const std::string where = "environment." + key;
    if (key == kWholeRecordKey) {
      if (!value.is_boolean()) return where + ": needs true or false";
      continue;
    }
    const I3dl2Field* field = nullptr;
    for (const I3dl2Field& f : kI3dl2Fields) {
      if (key == f.name || key == f.alias) field = &f;
    }
    if (field == nullptr)
      return where + ": not an I3DL2 listener value (one of " + FieldNames() + "; or " + kWholeRecordKey + ")";
    UCHAR* word = words + 4 * static_cast<size_t>(field - kI3dl2Fields);
    // The whole record's values go as they are: the driver limits them.
    const double low = whole ? (field->level ? -2147483648.0 : -double(std::numeric_limits<float>::max())) : field->min;
    const double high = whole ? (field->level ? 2147483647.0 : double(std::numeric_limits<float>::max())) : field->max;
    const std::string range = whole ? (field->level ? "of 32 bits (a signed word)" : "that a 32-bit float holds")
                                    : "from " + Number(field->min) + " to " + Number(field->max);
    if (field->level) {
      // One written with a fraction of zeros ("-10000.0") is whole too.
      const bool integral = value.is_number_integer() ||
                                (value.is_number_float() && value.get<double>() == std::trunc(value.get<double>()));
      if (!integral) return where + ": needs a whole number of millibels " + range + ", not " + value.dump();
      // A number beyond long long's range is read as unsigned: as a long long it would wrap.
      const double level = value.is_number_unsigned() ? double(value.get<unsigned long long>()) : value.get<double>();
      if (level < low || level > high) return where + ": needs a whole number of millibels " + range + ", not " + value.dump();
      const LONG v = static_cast<LONG>(level);
      std::memcpy(word, &v, 4);
    } else {
      if (!value.is_number()) return where + ": needs a number " + range + ", not " + value.dump();
      const double number = value.get<double>();
      if (!(number >= low && number <= high)) return where + ": needs a number " + range + ", not " + value.dump();
      const float v = static_cast<float>(number);
      std::memcpy(word, &v, 4);
    }
  }
  return set(DSPROPSETID_I3DL2_ListenerProperties, I3DL2_LISTENER_ALL, &record, sizeof(record));
}

}  // namespace

bool WholeEnvironmentRecord(const nlohmann::json& environment) {
  if (!environment.is_object()) return false;
  const auto it = environment.find(kWholeRecordKey);
  return it != environment.end() && it->is_boolean() && it->get<bool>();
}

const char* I3dl2ListenerFieldName(size_t i) { return i < std::size(kI3dl2Fields) ? kI3dl2Fields[i].name : nullptr; }
bool I3dl2ListenerFieldIsLevel(size_t i) { return i < std::size(kI3dl2Fields) && kI3dl2Fields[i].level; }

std::string ApplySceneEnvironment(const nlohmann::json& environment, const EnvironmentPropertySetter& set) {
  if (environment.is_string()) return ApplyPreset(environment.get<std::string>(), set);
  if (environment.is_object()) return ApplyI3dl2(environment, set);
  return "environment: a preset name or an object of I3DL2 listener values is needed";
}
