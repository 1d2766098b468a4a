// The control panel's items, as `kt540 control` lists, reads and sets them:
// one row per item (or per repeated item: a band, a channel) saying which
// property of the control-panel set carries it, where its value sits in the
// property's record and how a request reaches it; and the item's values as
// text, parsed and placed in the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host::panel {

enum class Kind { Bool, Int, Enum, Db, Float, Text };
// How a value sits in the record: a byte, a 32-bit integer, 16.16 decibels,
// a float, a 16-bit integer, a field of bits of a 32-bit word, or a text.
enum class Enc { Byte, Int32, Q16, Float, Int16, Bits, Text };

struct Choice {
  const char* name;
  int64_t code;
  bool alias = false;  // an older name, still taken, never shown
};

// One value of an item whose values are not alike (a switch, then a mode,
// then levels): its own name, kind and range.
struct Field {
  const char* name;
  Kind kind = Kind::Int;
  double min = 0, max = 0;
};

struct Item {
  std::string name;
  uint32_t id = 0;      // of the property
  uint32_t numid = 0;   // of the item: its place in the list, from 1
  Kind kind = Kind::Int;
  Enc enc = Enc::Int32;
  uint32_t offset = 0;  // of the first value in the record
  int count = 1;        // values, one after the other
  uint32_t size = 0;    // bytes of the record
  std::vector<uint32_t> prefix;  // leading words of every request (band, channel, item)
  int selectWord = -1;           // a get is selected first with bit 31 of this word
  bool selectPlain = false;      // ... or by any set of the word (no bit 31)
  bool readModifyWrite = false;  // a set sends the whole record as a get answered it
  uint32_t readId = 0;           // that get is of this property (0: the item's own)
  bool readable = true, writable = true;
  double min = 0, max = 0;
  const char* unit = "";  // of the range: "dB", "Hz", "ms", "semitones", "%"
  std::vector<Choice> choices;
  // Enc::Bits: the field's place in the word and what its steps are worth.
  int bitShift = 0, bitWidth = 1;
  bool bitSigned = false;
  double bitScale = 1, bitBase = 0;
  bool hex = false;  // an integer shown in hexadecimal
  // Set: one value stands for all `count` of them, which these words name
  // ("front, rear"); null: every value is given.
  const char* spread = nullptr;
  // The values one by one, where they differ (empty: all are the item's).
  std::vector<Field> fields;
  // Bits of a 32-bit value that are not the value (marks the driver or its
  // effect leaves in the record), cleared when it is read.
  uint32_t markBits = 0;
  // A level of a 16-bit full scale, also read in dBFS.
  bool fullScale = false;
  // A set is saved under a name the driver does not read at its start,
  // which reads `loadName` instead; `playTop`: the highest level heard.
  std::string loadName;
  double playTop = 0;
};

// What a set of `item` to `v` means beyond its value (empty: nothing more):
// that it lasts only while the driver runs, and how to make it last.
std::string SetNote(const Item& item, double v);

// How many channels the engine's output has under speaker configuration
// `code` before the device's own limit (0 for a code it does not take).
int SpeakerConfigChannels(int64_t code);

// Every item, in the order `kt540 control` lists them (numid 1 first).
const std::vector<Item>& ControlItems();

// The items KEY names: NAME or name=NAME, numid=N or N (one item), id=N
// (every item of the property).
std::vector<const Item*> FindItems(const std::string& key);

std::string KindName(const Item& i);  // "BOOLEAN", "DB", ...
std::string RangeText(const Item& i);  // "on|off", "-12..12 dB"
// What a value of the item must be, for messages.
std::string Accepted(const Item& i);
// How many values a set takes: "1 value", "5 values", "1 value (every
// channel) or 2 (front, rear)".
std::string CountText(const Item& i);
// The values of a set as given, one value of a spread item standing for
// all; false with `error` set when a value is out of its range or the count
// is not one the item takes.
bool ParseValues(const Item& i, const std::vector<std::string>& given, std::vector<double>& values, std::string& error);
// The `k`th value as a set gives it; nullopt outside its range or unreadable.
std::optional<double> ParseValue(const Item& i, const std::string& text, int k = 0);
std::string ValueText(const Item& i, double v, int k = 0);
// A 16-bit full-scale level in dBFS, "-6.0", or "-inf" for 0.
std::string DbfsText(double v);
std::optional<double> Dbfs(double v);

// The `k`th value of the item in its record, and the record's text.
double Decode(const Item& i, const std::vector<uint8_t>& rec, int k);
std::string DecodeText(const Item& i, const std::vector<uint8_t>& rec);
// Whether the `k`th value carries one of the item's `markBits`.
bool Marked(const Item& i, const std::vector<uint8_t>& rec, int k);
void Encode(const Item& i, std::vector<uint8_t>& rec, int k, double v);
// Why a record that a set of item `i` would send cannot work, though each
// of its values is in its own range; empty when it can.
std::string RecordRefusal(const Item& i, const std::vector<uint8_t>& rec);

}  // namespace host::panel
