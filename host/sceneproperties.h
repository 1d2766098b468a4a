// The environment values of a scene file, as a game sets them on its 3D
// buffers and its listener: a source's EAX 2.0 ("eax"), EAX 1.0 ("eax1") and
// I3DL2 ("i3dl2") values, the listener's EAX 2.0 ("eax") and EAX 1.0
// ("eax1") values. Each key is one property id of its set; a value is
// checked against the published range of its field when the scene is read.
// An object with "whole_record": true goes as one request of its set's
// whole record instead, its values' ranges left to the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ntdef.h"

namespace host {

enum class SceneFamily : uint8_t { kEax2Buffer, kEax2Listener, kEax1Buffer, kEax1Listener, kI3dl2Buffer };

// The environment model a family's requests bring the driver's listener to:
// it follows the most recent kind of request, so a scene keeps to one.
enum class SceneModel : uint8_t { kNone, kEax1, kEax2, kI3dl2 };

struct ScenePropertyRow {
  const char* name;
  ULONG id;
  enum Kind : uint8_t { kLevel, kFloat, kFlags, kEnvironment } kind;
  double min, max;
};

// One value to send: the row of its family and its four bytes.
struct SceneValue {
  SceneFamily family;
  const ScenePropertyRow* row;
  uint32_t bits;
  bool whole = false;  // sent with the other values of its object as one record
};

// A record of a set: its property id, its size, and the id of the field
// in its first word (the fields follow in id order, a word each).
struct SceneRecord {
  ULONG id;
  ULONG bytes;
  ULONG firstField;
};

SceneModel ModelOf(SceneFamily family);
const char* ModelName(SceneModel model);
const GUID& SetOf(SceneFamily family);
// The scene's key of the family's values ("eax", "eax1", "i3dl2").
const char* FamilyKey(SceneFamily family);
// EAX 2.0 stores a value with bit 31 of its id and commits with id 0.
bool Deferrable(SceneFamily family);

// Reads the object `j` of `family`'s values; on a fault returns false with
// `key` the name at fault (empty for the object itself) and `error` what is
// wrong. The values come out in the order they are sent, whatever the
// scene's order (an environment first: it loads the fields that follow).
bool ReadSceneValues(SceneFamily family, const nlohmann::json& j, std::vector<SceneValue>& out, std::string& key,
                     std::string& error);

// The value as the scene would write it, for messages.
std::string ValueText(const SceneValue& v);
// A word of `row`'s field the same way.
std::string WordText(const ScenePropertyRow& row, uint32_t bits);

// The record that carries `values` (of one family, at least one): the
// set's whole record, or for an I3DL2 source whose values are all of its
// obstruction (or all of its occlusion) that pair's own.
SceneRecord RecordOf(const std::vector<SceneValue>& values);
// Where `row`'s field sits in `record`, in bytes; -1 when it is not in it.
int OffsetIn(const SceneRecord& record, const ScenePropertyRow& row);
// The family's rows of the fields in `record`, in record order.
std::vector<const ScenePropertyRow*> RecordRows(SceneFamily family, const SceneRecord& record);

}  // namespace host
