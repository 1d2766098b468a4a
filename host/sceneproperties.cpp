#include "sceneproperties.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "environmentsets.h"

namespace host {
namespace {

using Row = ScenePropertyRow;

// Each family's keys in the order they are sent. A source's ranges are the
// ones its setters hold to (outside them a value is refused and nothing is
// stored); the listener's are the published ones, which its apply clamps to.
constexpr Row kEax2Buffer[] = {
    {"direct", DSPROPERTY_EAXBUFFER_DIRECT, Row::kLevel, -10000, 1000},
    {"direct_hf", DSPROPERTY_EAXBUFFER_DIRECTHF, Row::kLevel, -10000, 0},
    {"room", DSPROPERTY_EAXBUFFER_ROOM, Row::kLevel, -10000, 1000},
    {"room_hf", DSPROPERTY_EAXBUFFER_ROOMHF, Row::kLevel, -10000, 0},
    {"room_rolloff_factor", DSPROPERTY_EAXBUFFER_ROOMROLLOFFFACTOR, Row::kFloat, 0, 10},
    {"obstruction", DSPROPERTY_EAXBUFFER_OBSTRUCTION, Row::kLevel, -10000, 0},
    {"obstruction_lf_ratio", DSPROPERTY_EAXBUFFER_OBSTRUCTIONLFRATIO, Row::kFloat, 0, 1},
    {"occlusion", DSPROPERTY_EAXBUFFER_OCCLUSION, Row::kLevel, -10000, 0},
    {"occlusion_lf_ratio", DSPROPERTY_EAXBUFFER_OCCLUSIONLFRATIO, Row::kFloat, 0, 1},
    {"occlusion_room_ratio", DSPROPERTY_EAXBUFFER_OCCLUSIONROOMRATIO, Row::kFloat, 0, 10},
    {"outside_volume_hf", DSPROPERTY_EAXBUFFER_OUTSIDEVOLUMEHF, Row::kLevel, -10000, 0},
    {"air_absorption_factor", DSPROPERTY_EAXBUFFER_AIRABSORPTIONFACTOR, Row::kFloat, 0, 10},
    {"flags", DSPROPERTY_EAXBUFFER_FLAGS, Row::kFlags, 0, 7},
};

// The environment loads every field of its row, and the flags say which
// fields the size scales: both go before the fields they concern.
constexpr Row kEax2Listener[] = {
    {"environment", DSPROPERTY_EAXLISTENER_ENVIRONMENT, Row::kEnvironment, 0, kEnvironmentCount - 1},
    {"flags", DSPROPERTY_EAXLISTENER_FLAGS, Row::kFlags, 0, 63},
    {"room", DSPROPERTY_EAXLISTENER_ROOM, Row::kLevel, -10000, 0},
    {"room_hf", DSPROPERTY_EAXLISTENER_ROOMHF, Row::kLevel, -10000, 0},
    {"room_rolloff_factor", DSPROPERTY_EAXLISTENER_ROOMROLLOFFFACTOR, Row::kFloat, 0, 10},
    {"decay_time", DSPROPERTY_EAXLISTENER_DECAYTIME, Row::kFloat, 0.1, 20},
    {"decay_hf_ratio", DSPROPERTY_EAXLISTENER_DECAYHFRATIO, Row::kFloat, 0.1, 2},
    {"reflections", DSPROPERTY_EAXLISTENER_REFLECTIONS, Row::kLevel, -10000, 1000},
    {"reflections_delay", DSPROPERTY_EAXLISTENER_REFLECTIONSDELAY, Row::kFloat, 0, 0.3},
    {"reverb", DSPROPERTY_EAXLISTENER_REVERB, Row::kLevel, -10000, 2000},
    {"reverb_delay", DSPROPERTY_EAXLISTENER_REVERBDELAY, Row::kFloat, 0, 0.1},
    {"environment_size", DSPROPERTY_EAXLISTENER_ENVIRONMENTSIZE, Row::kFloat, 1, 100},
    {"environment_diffusion", DSPROPERTY_EAXLISTENER_ENVIRONMENTDIFFUSION, Row::kFloat, 0, 1},
    {"air_absorption_hf", DSPROPERTY_EAXLISTENER_AIRABSORPTIONHF, Row::kFloat, -100, 0},
};

constexpr Row kEax1Buffer[] = {
    // -1 follows the distance; 0 to 1 is the share of the room.
    {"reverb_mix", 1, Row::kFloat, -1, 1},
};

constexpr Row kEax1Listener[] = {
    {"environment", DSPROPERTY_EAX_ENVIRONMENT, Row::kEnvironment, 0, kEnvironmentCount - 1},
    {"volume", DSPROPERTY_EAX_VOLUME, Row::kFloat, 0, 1},
    {"decay_time", DSPROPERTY_EAX_DECAYTIME, Row::kFloat, 0.1, 20},
    {"damping", DSPROPERTY_EAX_DAMPING, Row::kFloat, 0, 2},
};

constexpr Row kI3dl2Buffer[] = {
    {"direct", I3DL2_BUFFER_DIRECT, Row::kLevel, -10000, 1000},
    {"direct_hf", I3DL2_BUFFER_DIRECTHF, Row::kLevel, -10000, 0},
    {"room", I3DL2_BUFFER_ROOM, Row::kLevel, -10000, 1000},
    {"room_hf", I3DL2_BUFFER_ROOMHF, Row::kLevel, -10000, 0},
    {"room_rolloff_factor", I3DL2_BUFFER_ROOMROLLOFFFACTOR, Row::kFloat, 0, 10},
    {"obstruction", I3DL2_BUFFER_OBSTRUCTION, Row::kLevel, -10000, 0},
    {"obstruction_lf_ratio", I3DL2_BUFFER_OBSTRUCTIONLFRATIO, Row::kFloat, 0, 1},
    {"occlusion", I3DL2_BUFFER_OCCLUSION, Row::kLevel, -10000, 0},
    {"occlusion_lf_ratio", I3DL2_BUFFER_OCCLUSIONLFRATIO, Row::kFloat, 0, 1},
};

struct Family {
  const Row* rows;
  size_t count;
  SceneModel model;
  const GUID* set;
};

template <size_t N>
constexpr Family Of(const Row (&rows)[N], SceneModel model, const GUID& set) {
  return {rows, N, model, &set};
}

const Family& FamilyOf(SceneFamily f) {
  static const Family kFamilies[] = {
      Of(kEax2Buffer, SceneModel::kEax2, DSPROPSETID_EAX20_BufferProperties),
      Of(kEax2Listener, SceneModel::kEax2, DSPROPSETID_EAX20_ListenerProperties),
      Of(kEax1Buffer, SceneModel::kEax1, DSPROPSETID_EAXBUFFER_ReverbProperties),
      Of(kEax1Listener, SceneModel::kEax1, DSPROPSETID_EAX_ReverbProperties),
      Of(kI3dl2Buffer, SceneModel::kI3dl2, DSPROPSETID_I3DL2_BufferProperties),
  };
  return kFamilies[static_cast<size_t>(f)];
}

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string Names(const Family& f) {
  std::string names;
  for (size_t i = 0; i < f.count; ++i) names += (i ? ", " : "") + std::string(f.rows[i].name);
  return names;
}

std::string EnvironmentNames() {
  std::string names;
  for (PCSTR name : g_EnvironmentNames) names += (names.empty() ? "" : ", ") + std::string(name);
  return names;
}

// The value's four bytes, or an error.
std::string Read(const Row& row, const nlohmann::json& v, uint32_t& bits) {
  const std::string range = "from " + Number(row.min) + " to " + Number(row.max);
  switch (row.kind) {
    case Row::kEnvironment:
      if (v.is_string()) {
        for (ULONG i = 0; i < kEnvironmentCount; ++i)
          if (v.get<std::string>() == g_EnvironmentNames[i]) return bits = i, "";
        return "an environment's name (one of " + EnvironmentNames() + ") or its number from 0 to 25, not " + v.dump();
      }
      [[fallthrough]];
    case Row::kLevel:
    case Row::kFlags: {
      const char* what = row.kind == Row::kLevel ? "a whole number of millibels " : "a whole number ";
      if (!v.is_number_integer()) return what + range + " is needed, not " + v.dump();
      // A number past long long's range is read as unsigned: as a long long it would wrap.
      if (v.is_number_unsigned() && v.get<unsigned long long>() > 2147483647ULL) return what + range + ", not " + v.dump();
      const long long n = v.get<long long>();
      if (n < row.min || n > row.max) return what + range + ", not " + v.dump();
      const int32_t w = static_cast<int32_t>(n);
      std::memcpy(&bits, &w, 4);
      return "";
    }
    case Row::kFloat: {
      if (!v.is_number()) return "a number " + range + " is needed, not " + v.dump();
      const double n = v.get<double>();
      if (!(n >= row.min && n <= row.max)) return "a number " + range + ", not " + v.dump();
      const float f = static_cast<float>(n);
      std::memcpy(&bits, &f, 4);
      return "";
    }
  }
  return "not a value of this key";
}

}  // namespace

SceneModel ModelOf(SceneFamily family) { return FamilyOf(family).model; }

const char* ModelName(SceneModel model) {
  switch (model) {
    case SceneModel::kEax1: return "EAX 1.0";
    case SceneModel::kEax2: return "EAX 2.0";
    case SceneModel::kI3dl2: return "I3DL2";
    default: return "none";
  }
}

const GUID& SetOf(SceneFamily family) { return *FamilyOf(family).set; }

const char* FamilyKey(SceneFamily family) {
  switch (ModelOf(family)) {
    case SceneModel::kEax1: return "eax1";
    case SceneModel::kI3dl2: return "i3dl2";
    default: return "eax";
  }
}

bool Deferrable(SceneFamily family) {
  return family == SceneFamily::kEax2Buffer || family == SceneFamily::kEax2Listener;
}

bool ReadSceneValues(SceneFamily family, const nlohmann::json& j, std::vector<SceneValue>& out, std::string& key,
                     std::string& error) {
  const Family& f = FamilyOf(family);
  key.clear();
  if (!j.is_object() || j.empty()) {
    error = "needs an object of " + std::string(ModelName(f.model)) + " values {...} (" + Names(f) + ")";
    return false;
  }
  std::vector<SceneValue> values;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& name = it.key();
    const nlohmann::json& value = it.value();
    const Row* row = std::find_if(f.rows, f.rows + f.count, [&](const Row& r) { return name == r.name; });
    if (row == f.rows + f.count) {
      key = name;
      error = "is not a key here (known: " + Names(f) + ")";
      return false;
    }
    uint32_t bits = 0;
    if (std::string e = Read(*row, value, bits); !e.empty()) {
      key = name;
      error = "needs " + e;
      return false;
    }
    values.push_back({family, row, bits});
  }
  std::sort(values.begin(), values.end(), [](const SceneValue& a, const SceneValue& b) { return a.row < b.row; });
  out.insert(out.end(), values.begin(), values.end());
  return true;
}

std::string ValueText(const SceneValue& v) {
  if (v.row->kind == ScenePropertyRow::kFloat) {
    float f;
    std::memcpy(&f, &v.bits, 4);
    return Number(f);
  }
  int32_t n;
  std::memcpy(&n, &v.bits, 4);
  return std::to_string(n);
}

}  // namespace host
