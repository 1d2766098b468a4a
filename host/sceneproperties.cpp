#include "sceneproperties.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "environmentnames.h"
#include "environmentsets.h"

namespace host {
namespace {

using Row = ScenePropertyRow;

constexpr const char* kWholeRecordKey = "whole_record";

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
  // The set's whole record: its id, its size, and the id of its first
  // field (the fields follow in id order, a word each).
  SceneRecord record;
};

template <size_t N>
constexpr Family Of(const Row (&rows)[N], SceneModel model, const GUID& set, ULONG recordId, ULONG firstField) {
  return {rows, N, model, &set, {recordId, ULONG(4 * N), firstField}};
}

const Family& FamilyOf(SceneFamily f) {
  static const Family kFamilies[] = {
      Of(kEax2Buffer, SceneModel::kEax2, DSPROPSETID_EAX20_BufferProperties, DSPROPERTY_EAXBUFFER_ALLPARAMETERS,
         DSPROPERTY_EAXBUFFER_DIRECT),
      Of(kEax2Listener, SceneModel::kEax2, DSPROPSETID_EAX20_ListenerProperties, DSPROPERTY_EAXLISTENER_ALLPARAMETERS,
         DSPROPERTY_EAXLISTENER_ROOM),
      // The reverb mix's record is the one value (id 0 passes the record, id 1 the value).
      Of(kEax1Buffer, SceneModel::kEax1, DSPROPSETID_EAXBUFFER_ReverbProperties, 0, 1),
      Of(kEax1Listener, SceneModel::kEax1, DSPROPSETID_EAX_ReverbProperties, DSPROPERTY_EAX_ALL,
         DSPROPERTY_EAX_ENVIRONMENT),
      Of(kI3dl2Buffer, SceneModel::kI3dl2, DSPROPSETID_I3DL2_BufferProperties, I3DL2_BUFFER_ALL, I3DL2_BUFFER_DIRECT),
  };
  return kFamilies[static_cast<size_t>(f)];
}

// An I3DL2 source's obstruction and occlusion are records of their own too:
// a level and its LF ratio.
constexpr SceneRecord kObstructionRecord = {I3DL2_BUFFER_OBSTRUCTIONALL, 8, I3DL2_BUFFER_OBSTRUCTION};
constexpr SceneRecord kOcclusionRecord = {I3DL2_BUFFER_OCCLUSIONALL, 8, I3DL2_BUFFER_OCCLUSION};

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

// A whole number's value: one written with a fraction of zeros or an
// exponent ("-10000.0", "1e3") is one too.
std::optional<long long> WholeValue(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    // Past long long's range it would wrap: such a number is past every field's too.
    const unsigned long long u = v.get<unsigned long long>();
    return u > 0xFFFFFFFFull ? std::optional<long long>(0x100000000ll) : std::optional<long long>((long long)u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  if (d != std::trunc(d)) return std::nullopt;
  // Past a 32-bit word either way: the value stands for every such number.
  if (d > 4294967295.0) return 0x100000000ll;
  if (d < -2147483648.0) return -0x80000001ll;
  return (long long)d;
}

// The value's four bytes, or what is wrong with it, as the end of "needs
// ...". A whole record's value is checked for its kind and its word only:
// its range is the driver's to judge.
std::string Read(const Row& row, const nlohmann::json& v, bool whole, uint32_t& bits) {
  const std::string range = "from " + Number(row.min) + " to " + Number(row.max);
  switch (row.kind) {
    case Row::kEnvironment:
      if (v.is_string()) {
        if (const auto found = FindEnvironment(v.get<std::string>())) return bits = *found, "";
        return "an environment's name (one of " + EnvironmentNameList() + ") or its number from 0 to 25, not " + v.dump();
      }
      [[fallthrough]];
    case Row::kLevel:
    case Row::kFlags: {
      const bool level = row.kind == Row::kLevel;
      const std::string what = std::string(level ? "a whole number of millibels " : "a whole number ");
      // A record's word: a signed one for a level, an unsigned one otherwise.
      const double low = whole ? (level ? -2147483648.0 : 0.0) : row.min;
      const double high = whole ? (level ? 2147483647.0 : 4294967295.0) : row.max;
      const std::string span = whole ? (level ? "of 32 bits (a signed word)" : "of 32 bits (an unsigned word)") : range;
      const std::optional<long long> n = WholeValue(v);
      if (!n) return what + span + ", not " + v.dump();
      if (double(*n) < low || double(*n) > high) return what + span + ", not " + v.dump();
      if (level) {
        const int32_t w = static_cast<int32_t>(*n);
        std::memcpy(&bits, &w, 4);
      } else {
        bits = static_cast<uint32_t>(*n);
      }
      return "";
    }
    case Row::kFloat: {
      const double most = std::numeric_limits<float>::max();
      const std::string span = whole ? "that a 32-bit float holds" : range;
      if (!v.is_number()) return "a number " + span + ", not " + v.dump();
      const double n = v.get<double>();
      if (whole ? !(n >= -most && n <= most) : !(n >= row.min && n <= row.max)) return "a number " + span + ", not " + v.dump();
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
  bool whole = false;
  if (const auto it = j.find(kWholeRecordKey); it != j.end()) {
    if (!it->is_boolean()) {
      key = kWholeRecordKey;
      error = "needs true or false";
      return false;
    }
    whole = it->get<bool>();
    if (j.size() == 1) {
      error = "needs " + std::string(ModelName(f.model)) + " values besides whole_record (" + Names(f) + ")";
      return false;
    }
  }
  std::vector<SceneValue> values;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& name = it.key();
    const nlohmann::json& value = it.value();
    if (name == kWholeRecordKey) continue;
    const Row* row = std::find_if(f.rows, f.rows + f.count, [&](const Row& r) { return name == r.name; });
    if (row == f.rows + f.count) {
      key = name;
      error = "is not a key here (known: " + Names(f) + ", " + kWholeRecordKey + ")";
      return false;
    }
    uint32_t bits = 0;
    if (std::string e = Read(*row, value, whole, bits); !e.empty()) {
      key = name;
      error = "needs " + e;
      return false;
    }
    values.push_back({family, row, bits, whole});
  }
  std::sort(values.begin(), values.end(), [](const SceneValue& a, const SceneValue& b) { return a.row < b.row; });
  out.insert(out.end(), values.begin(), values.end());
  return true;
}

std::string ValueText(const SceneValue& v) { return WordText(*v.row, v.bits); }

std::string WordText(const ScenePropertyRow& row, uint32_t bits) {
  if (row.kind == ScenePropertyRow::kFloat) {
    float f;
    std::memcpy(&f, &bits, 4);
    return Number(f);
  }
  if (row.kind != ScenePropertyRow::kLevel) return std::to_string(bits);
  int32_t n;
  std::memcpy(&n, &bits, 4);
  return std::to_string(n);
}

SceneRecord RecordOf(const std::vector<SceneValue>& values) {
  const SceneFamily family = values.front().family;
  if (family == SceneFamily::kI3dl2Buffer) {
    // The smallest record that holds them.
    for (const SceneRecord& pair : {kObstructionRecord, kOcclusionRecord}) {
      if (std::all_of(values.begin(), values.end(), [&](const SceneValue& v) {
            return v.row->id == pair.firstField || v.row->id == pair.firstField + 1;
          }))
        return pair;
    }
  }
  return FamilyOf(family).record;
}

int OffsetIn(const SceneRecord& record, const ScenePropertyRow& row) {
  if (row.id < record.firstField || row.id >= record.firstField + record.bytes / 4) return -1;
  return int(4 * (row.id - record.firstField));
}

std::vector<const ScenePropertyRow*> RecordRows(SceneFamily family, const SceneRecord& record) {
  const Family& f = FamilyOf(family);
  std::vector<const ScenePropertyRow*> rows;
  for (size_t i = 0; i < f.count; ++i)
    if (OffsetIn(record, f.rows[i]) >= 0) rows.push_back(&f.rows[i]);
  std::sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->id < b->id; });
  return rows;
}

}  // namespace host
