#include "control.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "ksclient.h"
#include "mixer.h"
#include "session.h"
#include "statustext.h"

namespace host {

namespace {

// The device's control-panel property set.
constexpr GUID kControlPanelSet = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};
constexpr uint32_t kSelect = 0x80000000u;

enum class Kind { Bool, Int, Enum, Db, Float, Text };
// How a value sits in the record: a byte, a 32-bit integer, 16.16 decibels,
// a float, a 16-bit integer, a field of bits of a 32-bit word, or a text.
enum class Enc { Byte, Int32, Q16, Float, Int16, Bits, Text };

struct Choice {
  const char* name;
  int64_t code;
  bool alias = false;  // an older name, still taken, never shown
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
};

constexpr double kInt32Min = -2147483648.0, kInt32Max = 2147483647.0;

const char* const kChannels[8] = {"fl", "fr", "c", "lfe", "rl", "rr", "sl", "sr"};

Item Make(std::string name, uint32_t id, Kind kind, Enc enc, uint32_t offset, uint32_t size) {
  Item i;
  i.name = std::move(name);
  i.id = id;
  i.kind = kind;
  i.enc = enc;
  i.offset = offset;
  i.size = size;
  if (kind == Kind::Int) i.min = kInt32Min, i.max = kInt32Max;
  return i;
}

Item Ranged(Item i, double min, double max, const char* unit = "") {
  i.min = min, i.max = max, i.unit = unit;
  return i;
}

// The reverb presets: row 0 turns the reverb off, rows 1 to 27 are the
// environments of the driver's table in its order, 28 the engine's own.
std::vector<Choice> ReverbPresets() {
  static const char* const names[29] = {
      "off",          "generic",     "padded-cell",   "room",        "bathroom",    "living-room",
      "stone-room",   "auditorium",  "concert-hall",  "cave",        "arena",       "hangar",
      "carpeted-hallway", "hallway", "stone-corridor", "alley",      "forest",      "city",
      "mountains",    "quarry",      "plain",         "parking-lot", "sewer-pipe",  "underwater",
      "small-room",   "medium-room", "large-room",    "medium-hall", "custom"};
  std::vector<Choice> out;
  for (int k = 0; k < 29; ++k) out.push_back({names[k], k});
  return out;
}

std::vector<Choice> SpeakerConfigs() {
  return {{"headphones", 1}, {"mono", 2}, {"quad", 3}, {"stereo", 4}, {"surround", 5}, {"5.1", 6}, {"7.1", 7},
          // The device's own six-channel layouts: 19 keeps six speakers,
          // 20 folds the centre and the rear pair into the front pair.
          {"six-channel", 19}, {"six-channel-front-fold", 20}, {"layout-19", 19, true}, {"layout-20", 20, true}};
}

void AddOutputItems(std::vector<Item>& items) {
  auto add = [&](Item i) { items.push_back(std::move(i)); };
  {
    Item i = Make("spdif-output", 2, Kind::Enum, Enc::Byte, 0, 12);
    i.readModifyWrite = true;
    i.choices = {{"off", 0},   {"pcm-48k", 1}, {"pcm-44k", 2},  {"pcm-output-rate", 4},
                 {"ac3", 16},  {"dts", 32},    {"pcm-96k", 64}, {"pcm-192k", 128}};
    add(i);
  }
  {
    Item i = Make("listener-mode", 4, Kind::Enum, Enc::Int32, 0, 12);
    i.readModifyWrite = true;
    i.choices = {{"common", 0}, {"3d", 1}};
    add(i);
    i = Make("speaker-config", 4, Kind::Enum, Enc::Int32, 4, 12);
    i.readModifyWrite = true;
    i.choices = SpeakerConfigs();
    add(i);
  }
  {
    Item i = Make("reverb-preset", 5, Kind::Enum, Enc::Int32, 0, 8);
    i.readModifyWrite = true;
    i.choices = ReverbPresets();
    add(i);
    i = Make("reverb-room", 5, Kind::Enum, Enc::Int32, 4, 8);
    i.readModifyWrite = true;
    i.choices = {{"small", 0}, {"medium", 1}, {"large", 2}};
    add(i);
    // The front and the rear reverb level.
    i = Ranged(Make("reverb-level", 101, Kind::Db, Enc::Q16, 0, 8), -100, 0, "dB");
    i.count = 2;
    add(i);
  }
}

void AddEqualiserItems(std::vector<Item>& items) {
  auto add = [&](Item i) { items.push_back(std::move(i)); };
  // The equaliser applies whatever it is given: beyond 12 dB a band only clips.
  constexpr double kBandDb = 12;
  Item i = Make("eq", 9, Kind::Bool, Enc::Byte, 4, 8);
  i.prefix = {10};
  i.selectWord = 0;
  add(i);
  for (uint32_t band = 0; band < 10; ++band) {
    i = Ranged(Make("eq-band-" + std::to_string(band), 9, Kind::Db, Enc::Q16, 4, 8), -kBandDb, kBandDb, "dB");
    i.prefix = {band};
    i.selectWord = 0;
    add(i);
  }
  for (uint32_t ch = 0; ch < 8; ++ch) {
    for (uint32_t band = 0; band < 10; ++band) {
      i = Ranged(Make(std::string("eq-") + kChannels[ch] + "-band-" + std::to_string(band), 102, Kind::Db, Enc::Q16, 8,
                      12),
                 -kBandDb, kBandDb, "dB");
      i.prefix = {ch, band};
      i.selectWord = 1;
      add(i);
    }
  }
}

void AddSpeakerPlacementItems(std::vector<Item>& items) {
  auto add = [&](Item i) { items.push_back(std::move(i)); };
  // Positions in metres from the listener: x to the right, y up, z to the front.
  constexpr double kRoom = 100;
  Item i = Make("3d-speakers", 10, Kind::Bool, Enc::Byte, 8, 20);
  i.prefix = {8, 3};
  i.selectWord = 0;
  add(i);
  i = Ranged(Make("3d-distance", 10, Kind::Float, Enc::Float, 8, 20), 0.001, kRoom, "m");
  i.prefix = {8, 4};
  i.selectWord = 0;
  add(i);
  i = Ranged(Make("3d-max-channels", 10, Kind::Int, Enc::Int32, 8, 20), 0, 8);
  i.prefix = {8, 5};
  i.selectWord = 0;
  i.writable = false;
  add(i);
  for (uint32_t s = 0; s < 8; ++s) {
    const std::string base = std::string("speaker-") + kChannels[s];
    i = Ranged(Make(base + "-position", 10, Kind::Float, Enc::Float, 8, 20), -kRoom, kRoom, "m");
    i.prefix = {s, 0};
    i.selectWord = 0;
    i.count = 3;
    add(i);
    i = Make(base + "-enabled", 10, Kind::Bool, Enc::Byte, 8, 20);
    i.prefix = {s, 1};
    i.selectWord = 0;
    add(i);
    i = Ranged(Make(base + "-level", 10, Kind::Db, Enc::Q16, 8, 20), -100, 12, "dB");
    i.prefix = {s, 2};
    i.selectWord = 0;
    i.writable = false;
    add(i);
  }
  i = Ranged(Make("head-position", 10, Kind::Float, Enc::Float, 8, 20), -kRoom, kRoom, "m");
  i.prefix = {9, 0};
  i.selectWord = 0;
  i.count = 3;
  add(i);
}

void AddVoiceItems(std::vector<Item>& items) {
  auto add = [&](Item i) { items.push_back(std::move(i)); };
  {
    // A get answers the item a select-set named; without one, item 0's.
    const char* names[5] = {"karaoke", "key-shift", "key-shift-level", "vocal-cancel", "vocal-cancel-level"};
    for (uint32_t item = 0; item < 5; ++item) {
      const bool level = item == 2 || item == 4;
      Item i = Make(names[item], 16, level ? Kind::Int : Kind::Bool, level ? Enc::Int32 : Enc::Byte, 4, 8);
      i.prefix = {item};
      i.selectWord = 0;
      // The pitch shifter takes at most an octave either way; the vocal
      // cancel mixes the pair's other channel in by hundredths.
      if (item == 2) i = Ranged(i, -12, 12, "semitones");
      if (item == 4) i = Ranged(i, 0, 100, "%");
      add(i);
    }
  }
  {
    // The microphone effect (id 24): a get answers the item a select-set named.
    const std::pair<const char*, Kind> mic[6] = {{"mic-effect", Kind::Bool},  {"mic-effect-mode", Kind::Enum},
                                                 {"mic-echo", Kind::Bool},    {"mic-echo-gain", Kind::Db},
                                                 {"voice-change-preset", Kind::Int}, {"voice-change", Kind::Bool}};
    for (uint32_t item = 0; item < 6; ++item) {
      const Kind kind = mic[item].second;
      Item i = Make(mic[item].first, 24, kind, kind == Kind::Bool ? Enc::Byte : (kind == Kind::Db ? Enc::Q16 : Enc::Int32), 4, 8);
      i.prefix = {item};
      i.selectWord = 0;
      if (kind == Kind::Enum) i.choices = {{"echo", 0}, {"voice-change", 1}};
      if (kind == Kind::Int) i.min = 0, i.max = 4;
      // The echo's gain: its presets span -96 to +5 dB, and the echo level
      // saturates at its 16-bit top a little above +12 dB.
      if (kind == Kind::Db) i = Ranged(i, -96, 12, "dB");
      add(i);
    }
  }
}

void AddMeterAndVirtualiserItems(std::vector<Item>& items) {
  auto add = [&](Item i) { items.push_back(std::move(i)); };
  Item i = Ranged(Make("level-meter-channels", 17, Kind::Int, Enc::Int32, 0, 24), 0, 8);
  i.writable = false;
  add(i);
  i = Ranged(Make("level-meters-out", 17, Kind::Int, Enc::Int16, 4, 24), -32768, 32767);
  i.count = 8;
  i.writable = false;
  add(i);
  i = Ranged(Make("level-meters-in", 17, Kind::Int, Enc::Int16, 20, 24), -32768, 32767);
  i.count = 2;
  i.writable = false;
  add(i);
  i = Make("matrix-decoder", 29, Kind::Int, Enc::Int32, 0, 20);
  i.count = 5;
  add(i);
  for (uint32_t id : {30u, 31u}) {
    const std::string base = id == 30 ? "headphone-virtualizer" : "stereo-virtualizer";
    i = Make(base, id, Kind::Bool, Enc::Byte, 0, 8);
    i.readModifyWrite = true;
    add(i);
    i = Make(base + (id == 30 ? "-room" : "-mode"), id, Kind::Int, Enc::Int32, 4, 8);
    i.readModifyWrite = true;
    add(i);
  }
  i = Make("bass-management", 32, Kind::Int, Enc::Int32, 0, 20);
  i.readModifyWrite = true;
  add(i);
  // The bass manager's crossover takes 40 to 1000 Hz.
  i = Ranged(Make("bass-corner", 32, Kind::Int, Enc::Int32, 8, 20), 40, 1000, "Hz");
  i.readModifyWrite = true;
  add(i);
  // The low-frequency trim; the speaker's level is capped at +12 dB after it.
  i = Ranged(Make("bass-level", 32, Kind::Db, Enc::Q16, 16, 20), -100, 12, "dB");
  i.readModifyWrite = true;
  add(i);
  i = Ranged(Make("eq-meters", 33, Kind::Db, Enc::Q16, 0, 40), -100, 12, "dB");
  i.count = 10;
  i.writable = false;
  add(i);
  i = Make("eq-meters-switch", 33, Kind::Bool, Enc::Int32, 0, 40);
  i.readable = false;
  add(i);
}

void AddSpeakerItems(std::vector<Item>& items) {
  auto add = [&](Item i) { items.push_back(std::move(i)); };
  // The speaker gains (id 3) in their record's order, and the speaker
  // manager (id 36), whose gets answer the item a select-set named. A gain
  // above +12 dB would be stored and played as +12 dB.
  for (uint32_t ch = 0; ch < 8; ++ch) {
    Item i = Ranged(Make(std::string("gain-") + kChannels[ch], 3, Kind::Db, Enc::Q16, 4 * ch, 40), -100, 12, "dB");
    i.readModifyWrite = true;
    add(i);
    if (ch == 3) continue;  // the low-frequency channel has no size
    i = Make(std::string("speaker-size-") + kChannels[ch], 36, Kind::Bool, Enc::Int32, 8, 16);
    i.prefix = {ch, 0};
    i.selectWord = 0;
    add(i);
  }
  Item i = Ranged(Make("speaker-manager", 36, Kind::Int, Enc::Int32, 8, 16), 0, 1000);  // switch, corner frequency
  i.prefix = {8, 0};
  i.selectWord = 0;
  i.count = 2;
  add(i);
  i = Make("speaker-compensation", 36, Kind::Bool, Enc::Int32, 8, 16);
  i.prefix = {8, 1};
  i.selectWord = 0;
  add(i);
  const std::pair<const char*, uint32_t> delays[] = {{"delay-c", 2}, {"delay-rear", 4}, {"delay-side", 6}};
  for (const auto& [name, item] : delays) {
    i = Ranged(Make(name, 36, Kind::Int, Enc::Int32, 8, 16), 0, 19, "ms");  // the delay line holds 20
    i.prefix = {item, 1};
    i.selectWord = 0;
    add(i);
  }
  i = Make("output-rate", 105, Kind::Enum, Enc::Int32, 0, 8);
  i.readModifyWrite = true;
  i.choices = {{"44100", 44100}, {"48000", 48000}, {"96000", 96000}, {"192000", 192000}};
  add(i);
}

// What the panel reads of the device and of the driver, the speaker
// record's switches, the output options and the multi-streaming switch.
void AddDeviceItems(std::vector<Item>& items) {
  auto add = [&](Item i) { items.push_back(std::move(i)); };
  // Bytes of the speaker record; 255 in a get means the device hides the switch.
  const std::pair<const char*, uint32_t> speakerBytes[] = {{"center-bass-exchange", 8}, {"headphones-as-rear", 11}};
  for (const auto& [name, offset] : speakerBytes) {
    Item i = Make(name, 4, Kind::Bool, Enc::Byte, offset, 12);
    i.readModifyWrite = true;
    add(i);
  }
  Item i = Make("speaker-config-supported", 6, Kind::Enum, Enc::Int32, 4, 12);
  i.readModifyWrite = true;
  i.readId = 4;
  i.readable = false;
  i.choices = SpeakerConfigs();
  add(i);
  i = Make("device-info", 1, Kind::Int, Enc::Int32, 0, 12);
  i.count = 3;
  i.writable = false;
  i.hex = true;
  add(i);
  i = Make("interface-version", 11, Kind::Int, Enc::Int32, 0, 8);
  i.count = 2;
  i.writable = false;
  add(i);
  i = Make("oem-logo", 12, Kind::Int, Enc::Int32, 0, 12);
  i.writable = false;
  add(i);
  for (const auto& [name, bit] : {std::pair{"panel-disabled", 0}, std::pair{"advanced-disabled", 1}}) {
    i = Make(name, 12, Kind::Bool, Enc::Bits, 4, 12);
    i.bitShift = bit;
    i.writable = false;
    add(i);
  }
  i = Make("multi-streaming", 34, Kind::Bool, Enc::Int32, 0, 4);
  add(i);
  const char* const options[5] = {"headphone-lr-exchange", "dual-2d", "mute-subwoofer", "headphone-mute-rear",
                                  "side-rear-exchange"};
  for (uint32_t k = 0; k < 5; ++k) {
    i = Make(options[k], 35, Kind::Bool, Enc::Byte, k, 6);
    i.readModifyWrite = true;
    add(i);
  }
  // The version texts, each by its selector, which any set stores.
  const std::pair<const char*, uint32_t> versions[] = {
      {"driver-version", 1}, {"version-2", 2}, {"version-3", 3}, {"version-4", 4},
      {"version-5", 5},      {"version-7", 7}, {"version-8", 8}, {"driver-file", 9}};
  for (const auto& [name, selector] : versions) {
    i = Make(name, 48, Kind::Text, Enc::Text, 4, 68);
    i.prefix = {selector};
    i.selectWord = 0;
    i.selectPlain = true;
    i.writable = false;
    add(i);
  }
  i = Make("channel-mask", 104, Kind::Int, Enc::Int32, 0, 4);
  i.writable = false;
  i.hex = true;
  add(i);
}

// The subband upmixer ("NeoParam") and the echo canceller ("AEC"), both
// effects that keep their own records.
void AddEffectItems(std::vector<Item>& items) {
  auto add = [&](Item i) { items.push_back(std::move(i)); };
  Item i = Make("upmix", 38, Kind::Bool, Enc::Int32, 0, 16);
  i.readModifyWrite = true;
  add(i);
  i = Make("upmix-type", 38, Kind::Enum, Enc::Int32, 4, 16);
  i.readModifyWrite = true;
  i.choices = {{"steered", 1}, {"centre-extraction", 2}, {"steered-soft-front", 3}};
  add(i);
  i = Ranged(Make("upmix-level", 38, Kind::Float, Enc::Float, 8, 16), 0, 1);
  i.readModifyWrite = true;
  add(i);
  i = Ranged(Make("upmix-preset", 38, Kind::Int, Enc::Int32, 12, 16), 0, 14);
  i.readModifyWrite = true;
  add(i);

  const std::pair<const char*, uint32_t> switches[] = {{"echo-cancel", 8}, {"echo-cancel-bypass", 0},
                                                       {"echo-cancel-keep-stereo", 4}};
  for (const auto& [name, offset] : switches) {
    i = Make(name, 100, Kind::Bool, Enc::Int32, offset, 40);
    i.readModifyWrite = true;
    add(i);
  }
  struct Parameter {
    const char* name;
    uint32_t offset;
    double min, max;
  };
  // The canceller's ranges, in milliseconds; a span of 0 is refused.
  const Parameter parameters[] = {{"echo-cancel-reserved", 12, 0, 50},
                                  {"echo-cancel-delay", 16, 0, 50},
                                  {"echo-cancel-tail", 20, 0.001, 256},
                                  {"echo-cancel-search", 24, 0, 100},
                                  {"echo-cancel-window", 28, 0.001, 256}};
  for (const Parameter& p : parameters) {
    i = Ranged(Make(p.name, 100, Kind::Float, Enc::Float, p.offset, 40), p.min, p.max, "ms");
    i.readModifyWrite = true;
    add(i);
  }
  struct Flag {
    const char* name;
    Kind kind;
    int shift, width;
  };
  const Flag flags[] = {{"echo-cancel-a-posteriori", Kind::Bool, 0, 1},  {"echo-cancel-coherence-scaling", Kind::Bool, 1, 1},
                        {"echo-cancel-gamma-scaling", Kind::Bool, 2, 1}, {"echo-cancel-limiter", Kind::Bool, 3, 1},
                        {"echo-cancel-pe-pf-gate", Kind::Enum, 4, 2},    {"echo-cancel-pe-pm-gate", Kind::Enum, 6, 2},
                        {"echo-cancel-output-gain", Kind::Float, 8, 6},  {"echo-cancel-limiter-threshold", Kind::Float, 16, 16}};
  for (const Flag& f : flags) {
    i = Make(f.name, 100, f.kind, Enc::Bits, 32, 40);
    i.readModifyWrite = true;
    i.bitShift = f.shift, i.bitWidth = f.width;
    if (f.kind == Kind::Enum) i.choices = {{"off", 0}, {"converging", 1}, {"always", 2}, {"converging-alt", 3}};
    if (f.shift == 8) i.bitScale = 0.125, i.bitBase = 1, i.min = 1, i.max = 1 + 63 * 0.125, i.unit = "x";
    if (f.shift == 16) i.bitSigned = true, i.bitScale = 1 / 32768.0, i.min = -1, i.max = 32767 / 32768.0;
    add(i);
  }
  i = Make("echo-cancel-process-word", 100, Kind::Int, Enc::Int32, 36, 40);
  i.readModifyWrite = true;
  add(i);
}

std::vector<Item> BuildItems() {
  std::vector<Item> items;
  AddOutputItems(items);
  AddEqualiserItems(items);
  AddSpeakerPlacementItems(items);
  AddVoiceItems(items);
  AddMeterAndVirtualiserItems(items);
  AddSpeakerItems(items);
  AddDeviceItems(items);
  AddEffectItems(items);
  for (size_t k = 0; k < items.size(); ++k) items[k].numid = uint32_t(k + 1);
  return items;
}

const std::vector<Item>& ControlItems() {
  static const std::vector<Item> items = BuildItems();
  return items;
}

std::string Format(const char* fmt, double v) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, v);
  return text;
}

std::string KindName(const Item& i) {
  switch (i.kind) {
    case Kind::Bool: return "BOOLEAN";
    case Kind::Int: return "INTEGER";
    case Kind::Enum: return "ENUMERATED";
    case Kind::Db: return "DB";
    case Kind::Float: return "FLOAT";
    case Kind::Text: return "TEXT";
  }
  return "";
}

std::string WithUnit(const Item& i, std::string text) { return i.unit[0] ? text + " " + i.unit : text; }

std::string RangeText(const Item& i) {
  switch (i.kind) {
    case Kind::Bool: return "on|off";
    case Kind::Enum: {
      std::string out;
      for (const Choice& c : i.choices)
        if (!c.alias) out += (out.empty() ? "" : "|") + std::string(c.name);
      return out;
    }
    case Kind::Int: return WithUnit(i, Format("%.0f", i.min) + ".." + Format("%.0f", i.max));
    case Kind::Db:
    case Kind::Float: return WithUnit(i, Format("%g", i.min) + ".." + Format("%g", i.max));
    case Kind::Text: return "text";
  }
  return "";
}

// What a value of the item must be, for messages.
std::string Accepted(const Item& i) {
  const std::string n = i.count == 1 ? "1 value" : std::to_string(i.count) + " values";
  const std::string unit = i.unit[0] ? std::string(" ") + i.unit : "";
  switch (i.kind) {
    case Kind::Bool: return n + ": on or off";
    case Kind::Enum: return n + ": one of " + RangeText(i);
    case Kind::Int: return n + ": integers from " + Format("%.0f", i.min) + " to " + Format("%.0f", i.max) + unit;
    case Kind::Db: return n + ": decibels from " + Format("%g", i.min) + " to " + Format("%g", i.max);
    case Kind::Float: return n + ": numbers from " + Format("%g", i.min) + " to " + Format("%g", i.max) + unit;
    case Kind::Text: return n + ": a text";
  }
  return n;
}

std::optional<double> ParseValue(const Item& i, const std::string& text) {
  if (i.kind == Kind::Bool) {
    if (text == "on" || text == "1") return 1.0;
    if (text == "off" || text == "0") return 0.0;
    return std::nullopt;
  }
  if (i.kind == Kind::Enum) {
    for (const Choice& c : i.choices) {
      if (text == c.name || text == std::to_string(c.code)) return double(c.code);
    }
    return std::nullopt;
  }
  if (i.kind == Kind::Text) return std::nullopt;
  const char* b = text.data();
  const char* e = b + text.size();
  double v = 0;
  if (i.kind == Kind::Int) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(b, e, n, 10);
    if (ec != std::errc() || p != e || text.empty()) return std::nullopt;
    v = double(n);
  } else {
    // "-6dB" and "-6 dB" read as -6 for a decibel item.
    std::string number = text;
    if (i.kind == Kind::Db && number.size() > 2 && number.compare(number.size() - 2, 2, "dB") == 0)
      number.resize(number.size() - 2);
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || p != number.data() + number.size() || number.empty() || !std::isfinite(v))
      return std::nullopt;
  }
  if (v < i.min || v > i.max) return std::nullopt;
  return v;
}

std::string ValueText(const Item& i, double v) {
  switch (i.kind) {
    case Kind::Bool: return v == 255 && i.enc == Enc::Byte ? "hidden" : v != 0 ? "on" : "off";
    case Kind::Enum:
      for (const Choice& c : i.choices)
        if (double(c.code) == v && !c.alias) return c.name;
      return Format("%.0f", v);
    case Kind::Int: return i.hex ? "0x" + [&] {
      char text[16];
      std::snprintf(text, sizeof text, "%08X", unsigned(int64_t(v)));
      return std::string(text);
    }() : Format("%.0f", v);
    case Kind::Db: return Format("%.4g", v);
    case Kind::Float: return Format("%.6g", v);
    case Kind::Text: return "";
  }
  return "";
}

uint32_t EncSize(Enc e) { return e == Enc::Byte ? 1 : (e == Enc::Int16 ? 2 : 4); }

uint32_t BitMask(const Item& i) { return i.bitWidth >= 32 ? 0xFFFFFFFFu : ((1u << i.bitWidth) - 1) << i.bitShift; }

double Decode(const Item& i, const std::vector<uint8_t>& rec, int k) {
  const uint8_t* at = rec.data() + i.offset + k * (i.enc == Enc::Byte ? 4 : EncSize(i.enc));
  switch (i.enc) {
    case Enc::Byte: return at[0];
    case Enc::Int16: {
      int16_t v;
      std::memcpy(&v, at, 2);
      return v;
    }
    case Enc::Int32: {
      int32_t v;
      std::memcpy(&v, at, 4);
      return v;
    }
    case Enc::Q16: {
      int32_t v;
      std::memcpy(&v, at, 4);
      return v / 65536.0;
    }
    case Enc::Float: {
      float v;
      std::memcpy(&v, at, 4);
      return v;
    }
    case Enc::Bits: {
      uint32_t word;
      std::memcpy(&word, at, 4);
      int64_t field = (word & BitMask(i)) >> i.bitShift;
      if (i.bitSigned && field >= (int64_t(1) << (i.bitWidth - 1))) field -= int64_t(1) << i.bitWidth;
      return i.bitBase + i.bitScale * double(field);
    }
    case Enc::Text: return 0;
  }
  return 0;
}

// The text at the item's place, up to its terminator or the record's end.
std::string DecodeText(const Item& i, const std::vector<uint8_t>& rec) {
  std::string out;
  for (size_t k = i.offset; k < rec.size() && rec[k]; ++k) out += rec[k] >= 0x20 && rec[k] < 0x7F ? char(rec[k]) : '?';
  return out;
}

void Encode(const Item& i, std::vector<uint8_t>& rec, int k, double v) {
  uint8_t* at = rec.data() + i.offset + k * (i.enc == Enc::Byte ? 4 : EncSize(i.enc));
  switch (i.enc) {
    case Enc::Byte: at[0] = uint8_t(v); break;
    case Enc::Int16: {
      const int16_t w = int16_t(v);
      std::memcpy(at, &w, 2);
      break;
    }
    case Enc::Int32: {
      const int32_t w = int32_t(int64_t(v));
      std::memcpy(at, &w, 4);
      break;
    }
    case Enc::Q16: {
      const double q = std::round(v * 65536.0);
      const int32_t w = int32_t(std::clamp(q, kInt32Min, kInt32Max));
      std::memcpy(at, &w, 4);
      break;
    }
    case Enc::Float: {
      const float w = float(v);
      std::memcpy(at, &w, 4);
      break;
    }
    case Enc::Bits: {
      uint32_t word;
      std::memcpy(&word, at, 4);
      const int64_t field = std::llround((v - i.bitBase) / i.bitScale);
      word = (word & ~BitMask(i)) | ((uint32_t(field) << i.bitShift) & BitMask(i));
      std::memcpy(at, &word, 4);
      break;
    }
    case Enc::Text: break;
  }
}

// Requests on an open "AA_Topology", with the value buffers of the true sizes.
class Panel {
 public:
  explicit Panel(HANDLE filter) : filter_(filter) {}

  NTSTATUS Call(uint32_t id, uint32_t verb, std::vector<uint8_t>& value, ULONG* returned = nullptr) {
    KSPROPERTY request{kControlPanelSet, id, verb};
    ULONG got = 0;
    const NTSTATUS status = plat::ks::Property(filter_, &request, sizeof request, value.data(),
                                               ULONG(value.size()), &got);
    if (returned) *returned = got;
    return status;
  }

  // The item's record as a get answers it.
  NTSTATUS Read(const Item& i, std::vector<uint8_t>& rec) {
    rec.assign(i.size, 0);
    WritePrefix(i, rec);
    if (i.selectWord >= 0) {
      std::vector<uint8_t> select = rec;
      uint32_t word;
      std::memcpy(&word, select.data() + 4 * i.selectWord, 4);
      if (!i.selectPlain) word |= kSelect;
      std::memcpy(select.data() + 4 * i.selectWord, &word, 4);
      if (NTSTATUS s = Call(i.id, KSPROPERTY_TYPE_SET, select); !NT_SUCCESS(s)) return s;
    }
    ULONG returned = 0;
    NTSTATUS status = Call(i.readId ? i.readId : i.id, KSPROPERTY_TYPE_GET, rec, &returned);
    if (NT_SUCCESS(status) && returned < i.size) status = STATUS_UNSUCCESSFUL;
    return status;
  }

  NTSTATUS Write(const Item& i, const std::vector<double>& values) {
    std::vector<uint8_t> rec(i.size, 0);
    if (i.readModifyWrite) {
      if (NTSTATUS s = Read(i, rec); !NT_SUCCESS(s)) return s;
    }
    WritePrefix(i, rec);
    for (int k = 0; k < i.count; ++k) Encode(i, rec, k, values[size_t(k)]);
    return Call(i.id, KSPROPERTY_TYPE_SET, rec);
  }

 private:
  static void WritePrefix(const Item& i, std::vector<uint8_t>& rec) {
    for (size_t k = 0; k < i.prefix.size(); ++k) std::memcpy(rec.data() + 4 * k, &i.prefix[k], 4);
  }
  HANDLE filter_;
};

// Why the panel refused a set. STATUS_NOT_SUPPORTED is its answer for a
// mode or rate the device has no way to play.
std::string SetRefusalText(NTSTATUS status) {
  if (status == STATUS_NOT_SUPPORTED) return "STATUS_NOT_SUPPORTED (0xC00000BB), the device does not play it";
  return StatusName(status);
}

// One line per item, as mixer tools print their controls. `device` names
// the plugged device for an item it does not answer.
std::string Line(Panel& panel, const Item& i, const std::string& device) {
  std::string access = std::string(i.readable ? "r" : "-") + (i.writable ? "w" : "-");
  std::string out = "numid=" + std::to_string(i.numid) + ",id=" + std::to_string(i.id) + ",name='" + i.name +
                    "' ; type=" + KindName(i) + ",access=" + access + ",values=" + std::to_string(i.count) +
                    ",range=" + RangeText(i) + " : ";
  if (!i.readable) return out + "values=(set only)\n";
  std::vector<uint8_t> rec;
  const NTSTATUS status = panel.Read(i, rec);
  if (!NT_SUCCESS(status)) return out + "values=(not on this device, " + device + ": " + StatusName(status, false) + ")\n";
  out += "values=";
  if (i.kind == Kind::Text) return out + "'" + DecodeText(i, rec) + "'\n";
  for (int k = 0; k < i.count; ++k) out += (k ? "," : "") + ValueText(i, Decode(i, rec, k));
  return out + "\n";
}

// The same as one JSON object on one line, for scripts: the values as
// numbers, switches as true or false, enumerations and texts as strings.
std::string JsonLine(Panel& panel, const Item& i, const std::string& device) {
  nlohmann::json j = {{"numid", i.numid}, {"id", i.id},           {"name", i.name},
                      {"type", KindName(i)}, {"readable", i.readable}, {"writable", i.writable},
                      {"count", i.count}};
  if (i.kind == Kind::Int || i.kind == Kind::Db || i.kind == Kind::Float) j["min"] = i.min, j["max"] = i.max;
  if (i.unit[0]) j["unit"] = i.unit;
  if (i.kind == Kind::Enum) {
    nlohmann::json names = nlohmann::json::array();
    for (const Choice& c : i.choices)
      if (!c.alias) names.push_back(c.name);
    j["choices"] = names;
  }
  if (i.readable) {
    std::vector<uint8_t> rec;
    const NTSTATUS status = panel.Read(i, rec);
    if (!NT_SUCCESS(status)) {
      j["error"] = "not on this device, " + device + ": " + StatusName(status, false);
    } else if (i.kind == Kind::Text) {
      j["values"] = {DecodeText(i, rec)};
    } else {
      nlohmann::json values = nlohmann::json::array();
      for (int k = 0; k < i.count; ++k) {
        const double v = Decode(i, rec, k);
        if (i.kind == Kind::Bool) values.push_back(v != 0);
        else if (i.kind == Kind::Enum) values.push_back(ValueText(i, v));
        else values.push_back(v);
      }
      j["values"] = values;
    }
  }
  return j.dump() + "\n";
}

const char kHowToName[] = "a name, numid=N (or N) or id=N as 'kt540 control' lists them";

// The items KEY names: NAME or name=NAME, numid=N or N (one item), id=N
// (every item of the property).
std::vector<const Item*> Find(const std::string& key) {
  std::vector<const Item*> found;
  auto number = [](const std::string& text, uint32_t& n) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
  };
  auto starts = [&](const char* prefix) { return key.rfind(prefix, 0) == 0; };
  std::string name = starts("name=") ? key.substr(5) : key;
  if (name.size() >= 2 && (name.front() == '\'' || name.front() == '"') && name.back() == name.front())
    name = name.substr(1, name.size() - 2);
  uint32_t n = 0;
  const bool byId = starts("id=") && number(key.substr(3), n);
  const bool byNumid = (starts("numid=") && number(key.substr(6), n)) || (!starts("name=") && number(key, n));
  for (const Item& i : ControlItems()) {
    if (byId ? i.id == n : byNumid ? i.numid == n : i.name == name) found.push_back(&i);
  }
  return found;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

ControlResult Bad(std::string error) {
  ControlResult r;
  r.exitCode = 2;
  r.error = std::move(error);
  return r;
}

// get or set of a topology node's control, by name or numid (after the panel's).
std::string MixerShow(HANDLE filter, const MixerControl& c, uint32_t numid, bool json) {
  if (!json) return "numid=" + std::to_string(numid) + "," + MixerDescribe(filter, c);
  nlohmann::json j = nlohmann::json::parse(MixerJson(filter, c));
  j["numid"] = numid;
  return j.dump() + "\n";
}

void RunMixer(HANDLE filter, const std::vector<std::string>& args, bool json, ControlResult& r) {
  const std::vector<MixerControl> controls = MixerControls(filter);
  std::string key = args[1].rfind("name=", 0) == 0 ? args[1].substr(5) : args[1];
  const std::string numidText = key.rfind("numid=", 0) == 0 ? key.substr(6) : key;
  uint32_t numid = 0;
  auto [p, ec] = std::from_chars(numidText.data(), numidText.data() + numidText.size(), numid, 10);
  const bool byNumid = ec == std::errc() && p == numidText.data() + numidText.size() && !numidText.empty();
  for (size_t k = 0; k < controls.size(); ++k) {
    const MixerControl& c = controls[k];
    const uint32_t id = uint32_t(ControlItems().size() + k + 1);
    if (byNumid ? id != numid : c.name != key) continue;
    if (args[0] == "get") return void(r.out += MixerShow(filter, c, id, json));
    const std::vector<std::string> given(args.begin() + 2, args.end());
    std::vector<LONG> values;
    if (!MixerParse(c, given, values)) {
      r.exitCode = 2;
      r.error = (given.empty() ? "set " + c.name + " needs " : c.name + " takes ") + MixerAccepted(c) +
                (given.empty() ? "" : ", not '" + Join(given) + "'");
      return;
    }
    if (NTSTATUS status = MixerSet(filter, c, values); !NT_SUCCESS(status)) {
      r.exitCode = 1;
      r.error = "the driver refused " + c.name + ": " + StatusName(status) + " (nothing changed)";
      return;
    }
    r.out += MixerShow(filter, c, id, json);
    return;
  }
  r.exitCode = 2;
  r.error = "no control item '" + args[1] + "': give " + kHowToName;
}

}  // namespace

ControlResult RunControl(const Options& o) {
  const std::vector<std::string>& args = o.operands;
  enum class Action { List, Get, Set } action = Action::List;
  std::vector<const Item*> chosen;
  std::vector<double> values;
  if (!args.empty()) {
    if (args[0] == "get") {
      action = Action::Get;
    } else if (args[0] == "set") {
      action = Action::Set;
    } else {
      return Bad("control takes no operand, 'get NAME|ID' or 'set NAME|ID VALUE...', not '" + args[0] + "'");
    }
    if (args.size() < 2) return Bad(args[0] + " needs an item: " + kHowToName);
    chosen = Find(args[1]);
    // Not a panel item: perhaps one of the topology's node controls, which
    // are known once the driver runs.
    if (action == Action::Get && args.size() > 2) return Bad("get takes one item, not '" + args[2] + "' after it");
    if (action == Action::Set && !chosen.empty()) {
      if (chosen.size() > 1) {
        std::string names;
        for (const Item* i : chosen) names += (names.empty() ? "" : ", ") + i->name;
        return Bad(args[1] + " has several items (" + names + "): set one by name or numid");
      }
      const Item& item = *chosen.front();
      if (!item.writable) return Bad(item.name + " is read-only");
      if (args.size() - 2 != size_t(item.count)) {
        return Bad("set " + item.name + " needs " + Accepted(item) + (args.size() == 2 ? "" : ", not " +
                   std::to_string(args.size() - 2)));
      }
      for (size_t k = 2; k < args.size(); ++k) {
        const std::optional<double> v = ParseValue(item, args[k]);
        if (!v) return Bad(item.name + " takes " + Accepted(item) + ", not '" + args[k] + "'");
        values.push_back(*v);
      }
    }
  }

  ControlResult r;
  std::string error;
  Session session(o, error);
  if (!error.empty()) {
    r.exitCode = session.busy() ? 1 : 2;
    r.error = error;
    return r;
  }
  const NTSTATUS started = session.StartDriver();
  HANDLE filter = nullptr;
  NTSTATUS status = started;
  if (NT_SUCCESS(status)) status = plat::ks::OpenFilter(session.fdo(), u"AA_Topology", &filter);
  if (!NT_SUCCESS(status)) {
    r.exitCode = 1;
    r.error = (session.loadError().empty() ? "" : session.loadError() + "; ") + "the control panel cannot be reached (" +
              (NT_SUCCESS(started) ? "\"AA_Topology\" does not open" : "the driver did not start") + ": " +
              StatusName(status) + ")";
  } else {
    Panel panel(filter);
    auto show = [&](const Item& i) { return o.json ? JsonLine(panel, i, session.stateDevice()) : Line(panel, i, session.stateDevice()); };
    if (action == Action::List) {
      for (const Item& i : ControlItems()) r.out += show(i);
      uint32_t numid = uint32_t(ControlItems().size());
      for (const MixerControl& c : MixerControls(filter)) r.out += MixerShow(filter, c, ++numid, o.json);
    } else if (chosen.empty()) {
      RunMixer(filter, args, o.json, r);
    } else if (action == Action::Get) {
      for (const Item* i : chosen) r.out += show(*i);
    } else {
      const Item& item = *chosen.front();
      status = panel.Write(item, values);
      if (!NT_SUCCESS(status)) {
        r.exitCode = 1;
        r.error = "the driver refused " + item.name + ": " + SetRefusalText(status) + " (nothing changed)";
      } else {
        r.out += item.readable ? show(item) : o.json ? nlohmann::json({{"name", item.name}, {"set", true}}).dump() + "\n"
                                                     : item.name + " set\n";
      }
    }
    plat::ks::CloseHandle(filter);
  }
  for (const std::string& p : session.Finish()) {
    if (r.exitCode == 0) r.exitCode = 1, r.error = p;
  }
  return r;
}

}  // namespace host
