#include "sceneenvironment.h"

#include <cstring>

#include "environmentsets.h"

namespace {

// The I3DL2 listener record's fields by their usual names, in record order.
struct I3dl2Field {
  const char* name;
  bool level;  // whole millibels; otherwise a float
};
constexpr I3dl2Field kI3dl2Fields[] = {
    {"room", true},          {"roomHF", true},          {"roomRolloffFactor", false}, {"decayTime", false},
    {"decayHFRatio", false}, {"reflections", true},     {"reflectionsDelay", false},  {"reverb", true},
    {"reverbDelay", false},  {"diffusion", false},      {"density", false},           {"HFReference", false},
};

std::string PresetNames() {
  std::string names;
  for (PCSTR name : g_EnvironmentNames) names += (names.empty() ? "" : ", ") + std::string(name);
  return names;
}

std::string ApplyPreset(const std::string& name, const EnvironmentPropertySetter& set) {
  for (ULONG i = 0; i < kEnvironmentCount; ++i) {
    if (name == g_EnvironmentNames[i]) {
      // Without the deferred bit: the listener commits at once.
      return set(DSPROPSETID_EAX20_ListenerProperties, DSPROPERTY_EAXLISTENER_ENVIRONMENT, &i, sizeof(i));
    }
  }
  return "environment: unknown preset \"" + name + "\" (one of " + PresetNames() + ")";
}

std::string ApplyI3dl2(const nlohmann::json& object, const EnvironmentPropertySetter& set) {
  I3DL2_LISTENERPROPERTIES record = kI3dl2ListenerDefaults;
  UCHAR* words = reinterpret_cast<UCHAR*>(&record);
  for (const auto& [key, value] : object.items()) {
    const I3dl2Field* field = nullptr;
    for (const I3dl2Field& f : kI3dl2Fields) {
      if (key == f.name) field = &f;
    }
    const std::string where = "environment." + key;
    if (field == nullptr) return where + ": not an I3DL2 listener value";
    UCHAR* word = words + 4 * static_cast<size_t>(field - kI3dl2Fields);
    if (field->level) {
      if (!value.is_number_integer()) return where + ": a whole number of millibels is needed";
      // A number beyond long long's range is read as unsigned: as a long long it would wrap.
      if (value.is_number_unsigned() && value.get<unsigned long long>() > 2147483647ULL) return where + ": out of range";
      const long long level = value.get<long long>();
      if (level < -2147483647LL - 1 || level > 2147483647LL) return where + ": out of range";
      const LONG v = static_cast<LONG>(level);
      std::memcpy(word, &v, 4);
    } else {
      if (!value.is_number()) return where + ": a number is needed";
      const float v = value.get<float>();
      std::memcpy(word, &v, 4);
    }
  }
  return set(DSPROPSETID_I3DL2_ListenerProperties, I3DL2_LISTENER_ALL, &record, sizeof(record));
}

}  // namespace

std::string ApplySceneEnvironment(const nlohmann::json& environment, const EnvironmentPropertySetter& set) {
  if (environment.is_string()) return ApplyPreset(environment.get<std::string>(), set);
  if (environment.is_object()) return ApplyI3dl2(environment, set);
  return "environment: a preset name or an object of I3DL2 listener values is needed";
}
