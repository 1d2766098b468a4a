#include "control.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "ksclient.h"
#include "session.h"

namespace host {

namespace {

// The device's control-panel property set.
constexpr GUID kControlPanelSet = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};
constexpr uint32_t kSelect = 0x80000000u;

enum class Kind { Bool, Int, Enum, Db, Float };
// How a value sits in the record: a byte, a 32-bit integer, 16.16 decibels,
// a float, or a 16-bit integer.
enum class Enc { Byte, Int32, Q16, Float, Int16 };

struct Choice {
  const char* name;
  int64_t code;
};

struct Item {
  std::string name;
  uint32_t id = 0;
  Kind kind = Kind::Int;
  Enc enc = Enc::Int32;
  uint32_t offset = 0;  // of the first value in the record
  int count = 1;        // values, one after the other
  uint32_t size = 0;    // bytes of the record
  std::vector<uint32_t> prefix;  // leading words of every request (band, channel, item)
  int selectWord = -1;           // a get is selected first with bit 31 of this word
  bool readModifyWrite = false;  // a set sends the whole record as a get answered it
  bool readable = true, writable = true;
  double min = 0, max = 0;
  std::vector<Choice> choices;
};

constexpr double kInt32Min = -2147483648.0, kInt32Max = 2147483647.0;
constexpr double kQ16Min = -32768.0, kQ16Max = 32767.0;
constexpr double kFloatMax = 1.0e6;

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
  if (kind == Kind::Db) i.min = kQ16Min, i.max = kQ16Max;
  if (kind == Kind::Float) i.min = -kFloatMax, i.max = kFloatMax;
  return i;
}

std::vector<Item> BuildItems() {
  std::vector<Item> items;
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
    i.choices = {{"headphones", 1}, {"mono", 2}, {"quad", 3},       {"stereo", 4},      {"surround", 5},
                 {"5.1", 6},        {"7.1", 7},  {"layout-19", 19}, {"layout-20", 20}};
    add(i);
  }
  {
    Item i = Make("reverb-preset", 5, Kind::Int, Enc::Int32, 0, 8);
    i.readModifyWrite = true;
    i.min = 0, i.max = 28;  // 28: the engine's own environment
    add(i);
    i = Make("reverb-room", 5, Kind::Enum, Enc::Int32, 4, 8);
    i.readModifyWrite = true;
    i.choices = {{"small", 0}, {"medium", 1}, {"large", 2}};
    add(i);
    i = Make("reverb-level", 101, Kind::Int, Enc::Int32, 0, 8);
    i.count = 2;
    add(i);
  }
  {
    Item i = Make("eq", 9, Kind::Bool, Enc::Byte, 4, 8);
    i.prefix = {10};
    i.selectWord = 0;
    add(i);
    for (uint32_t band = 0; band < 10; ++band) {
      i = Make("eq-band-" + std::to_string(band), 9, Kind::Db, Enc::Q16, 4, 8);
      i.prefix = {band};
      i.selectWord = 0;
      add(i);
    }
    for (uint32_t ch = 0; ch < 8; ++ch) {
      for (uint32_t band = 0; band < 10; ++band) {
        i = Make(std::string("eq-") + kChannels[ch] + "-band-" + std::to_string(band), 102, Kind::Db, Enc::Q16, 8, 12);
        i.prefix = {ch, band};
        i.selectWord = 1;
        add(i);
      }
    }
  }
  {
    Item i = Make("3d-speakers", 10, Kind::Bool, Enc::Byte, 8, 20);
    i.prefix = {8, 3};
    i.selectWord = 0;
    add(i);
    i = Make("3d-distance", 10, Kind::Float, Enc::Float, 8, 20);
    i.prefix = {8, 4};
    i.selectWord = 0;
    i.min = 0.001;
    add(i);
    i = Make("3d-max-channels", 10, Kind::Int, Enc::Int32, 8, 20);
    i.prefix = {8, 5};
    i.selectWord = 0;
    i.writable = false;
    add(i);
    for (uint32_t s = 0; s < 8; ++s) {
      const std::string base = std::string("speaker-") + kChannels[s];
      i = Make(base + "-position", 10, Kind::Float, Enc::Float, 8, 20);
      i.prefix = {s, 0};
      i.selectWord = 0;
      i.count = 3;
      add(i);
      i = Make(base + "-enabled", 10, Kind::Bool, Enc::Byte, 8, 20);
      i.prefix = {s, 1};
      i.selectWord = 0;
      add(i);
      i = Make(base + "-level", 10, Kind::Db, Enc::Q16, 8, 20);
      i.prefix = {s, 2};
      i.selectWord = 0;
      i.writable = false;
      add(i);
    }
    i = Make("head-position", 10, Kind::Float, Enc::Float, 8, 20);
    i.prefix = {9, 0};
    i.selectWord = 0;
    i.count = 3;
    add(i);
  }
  {
    const char* names[5] = {"karaoke", "key-shift", "key-shift-level", "vocal-cancel", "vocal-cancel-level"};
    for (uint32_t item = 0; item < 5; ++item) {
      const bool level = item == 2 || item == 4;
      Item i = Make(names[item], 16, level ? Kind::Int : Kind::Bool, level ? Enc::Int32 : Enc::Byte, 4, 8);
      i.prefix = {item};
      add(i);
    }
  }
  {
    // The microphone effect (id 24): a get answers the item a select-set named.
    const std::pair<const char*, Kind> items[6] = {{"mic-effect", Kind::Bool},  {"mic-effect-mode", Kind::Enum},
                                                   {"mic-echo", Kind::Bool},    {"mic-echo-gain", Kind::Db},
                                                   {"voice-change-preset", Kind::Int}, {"voice-change", Kind::Bool}};
    for (uint32_t item = 0; item < 6; ++item) {
      const Kind kind = items[item].second;
      Item i = Make(items[item].first, 24, kind, kind == Kind::Bool ? Enc::Byte : (kind == Kind::Db ? Enc::Q16 : Enc::Int32), 4, 8);
      i.prefix = {item};
      i.selectWord = 0;
      if (kind == Kind::Enum) i.choices = {{"echo", 0}, {"voice-change", 1}};
      if (kind == Kind::Int) i.min = 0, i.max = 4;
      add(i);
    }
  }
  {
    Item i = Make("level-meter-channels", 17, Kind::Int, Enc::Int32, 0, 24);
    i.writable = false;
    add(i);
    i = Make("level-meters-out", 17, Kind::Int, Enc::Int16, 4, 24);
    i.count = 8;
    i.writable = false;
    add(i);
    i = Make("level-meters-in", 17, Kind::Int, Enc::Int16, 20, 24);
    i.count = 2;
    i.writable = false;
    add(i);
  }
  {
    Item i = Make("matrix-decoder", 29, Kind::Int, Enc::Int32, 0, 20);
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
  }
  {
    Item i = Make("bass-management", 32, Kind::Int, Enc::Int32, 0, 20);
    i.readModifyWrite = true;
    add(i);
    i = Make("bass-corner", 32, Kind::Int, Enc::Int32, 8, 20);
    i.readModifyWrite = true;
    i.min = 0, i.max = 1000000;
    add(i);
    i = Make("bass-level", 32, Kind::Int, Enc::Int32, 16, 20);
    i.readModifyWrite = true;
    add(i);
  }
  {
    Item i = Make("eq-meters", 33, Kind::Db, Enc::Q16, 0, 40);
    i.count = 10;
    i.writable = false;
    add(i);
    i = Make("eq-meters-switch", 33, Kind::Bool, Enc::Int32, 0, 40);
    i.readable = false;
    add(i);
  }
  {
    // The speaker gains (id 3) in their record's order, and the speaker
    // manager (id 36), whose gets answer the item a select-set named.
    for (uint32_t ch = 0; ch < 8; ++ch) {
      Item i = Make(std::string("gain-") + kChannels[ch], 3, Kind::Db, Enc::Q16, 4 * ch, 40);
      i.readModifyWrite = true;
      add(i);
      if (ch == 3) continue;  // the low-frequency channel has no size
      i = Make(std::string("speaker-size-") + kChannels[ch], 36, Kind::Bool, Enc::Int32, 8, 16);
      i.prefix = {ch, 0};
      i.selectWord = 0;
      add(i);
    }
    Item i = Make("speaker-manager", 36, Kind::Int, Enc::Int32, 8, 16);  // switch, corner frequency
    i.prefix = {8, 0};
    i.selectWord = 0;
    i.count = 2;
    i.min = 0, i.max = 1000000;
    add(i);
    i = Make("speaker-compensation", 36, Kind::Bool, Enc::Int32, 8, 16);
    i.prefix = {8, 1};
    i.selectWord = 0;
    add(i);
    const std::pair<const char*, uint32_t> delays[] = {{"delay-c", 2}, {"delay-rear", 4}, {"delay-side", 6}};
    for (const auto& [name, item] : delays) {
      i = Make(name, 36, Kind::Int, Enc::Int32, 8, 16);
      i.prefix = {item, 1};
      i.selectWord = 0;
      i.min = 0, i.max = 19;  // milliseconds; the delay line holds 20
      add(i);
    }
  }
  {
    Item i = Make("output-rate", 105, Kind::Enum, Enc::Int32, 0, 8);
    i.readModifyWrite = true;
    i.choices = {{"44100", 44100}, {"48000", 48000}, {"96000", 96000}, {"192000", 192000}};
    add(i);
  }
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
  }
  return "";
}

std::string RangeText(const Item& i) {
  switch (i.kind) {
    case Kind::Bool: return "on|off";
    case Kind::Enum: {
      std::string out;
      for (const Choice& c : i.choices) out += (out.empty() ? "" : "|") + std::string(c.name);
      return out;
    }
    case Kind::Int: return Format("%.0f", i.min) + ".." + Format("%.0f", i.max);
    case Kind::Db: return Format("%g", i.min) + ".." + Format("%g", i.max) + " dB";
    case Kind::Float: return Format("%g", i.min) + ".." + Format("%g", i.max);
  }
  return "";
}

// What a value of the item must be, for messages.
std::string Accepted(const Item& i) {
  const std::string n = i.count == 1 ? "1 value" : std::to_string(i.count) + " values";
  switch (i.kind) {
    case Kind::Bool: return n + ": on or off";
    case Kind::Enum: return n + ": one of " + RangeText(i);
    case Kind::Int: return n + ": integers from " + Format("%.0f", i.min) + " to " + Format("%.0f", i.max);
    case Kind::Db: return n + ": decibels from " + Format("%g", i.min) + " to " + Format("%g", i.max);
    case Kind::Float: return n + ": numbers from " + Format("%g", i.min) + " to " + Format("%g", i.max);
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
  const char* b = text.data();
  const char* e = b + text.size();
  double v = 0;
  if (i.kind == Kind::Int) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(b, e, n, 10);
    if (ec != std::errc() || p != e || text.empty()) return std::nullopt;
    v = double(n);
  } else {
    auto [p, ec] = std::from_chars(b, e, v, std::chars_format::fixed);
    if (ec != std::errc() || p != e || text.empty() || !std::isfinite(v)) return std::nullopt;
  }
  if (v < i.min || v > i.max) return std::nullopt;
  return v;
}

std::string ValueText(const Item& i, double v) {
  switch (i.kind) {
    case Kind::Bool: return v != 0 ? "on" : "off";
    case Kind::Enum:
      for (const Choice& c : i.choices)
        if (double(c.code) == v) return c.name;
      return Format("%.0f", v);
    case Kind::Int: return Format("%.0f", v);
    case Kind::Db: return Format("%.4g", v);
    case Kind::Float: return Format("%.6g", v);
  }
  return "";
}

uint32_t EncSize(Enc e) { return e == Enc::Byte ? 1 : (e == Enc::Int16 ? 2 : 4); }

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
  }
  return 0;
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
      word |= kSelect;
      std::memcpy(select.data() + 4 * i.selectWord, &word, 4);
      if (NTSTATUS s = Call(i.id, KSPROPERTY_TYPE_SET, select); !NT_SUCCESS(s)) return s;
    }
    ULONG returned = 0;
    NTSTATUS status = Call(i.id, KSPROPERTY_TYPE_GET, rec, &returned);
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

std::string StatusText(NTSTATUS status) {
  char text[48];
  std::snprintf(text, sizeof text, "status 0x%08X", unsigned(status));
  // The panel's answer for a mode or rate the device has no way to play.
  if (status == STATUS_NOT_SUPPORTED) return std::string(text) + ", the device does not play it";
  return text;
}

// One line per item, as mixer tools print their controls.
std::string Line(Panel& panel, const Item& i) {
  std::string access = std::string(i.readable ? "r" : "-") + (i.writable ? "w" : "-");
  std::string out = "numid=" + std::to_string(i.id) + ",name='" + i.name + "' ; type=" + KindName(i) +
                    ",access=" + access + ",values=" + std::to_string(i.count) + ",range=" + RangeText(i) + " : ";
  if (!i.readable) return out + "values=(set only)\n";
  std::vector<uint8_t> rec;
  const NTSTATUS status = panel.Read(i, rec);
  if (!NT_SUCCESS(status)) return out + "values=(not answered: " + StatusText(status) + ")\n";
  out += "values=";
  for (int k = 0; k < i.count; ++k) out += (k ? "," : "") + ValueText(i, Decode(i, rec, k));
  return out + "\n";
}

std::string IdList() {
  std::string out;
  uint32_t last = 0;
  for (const Item& i : ControlItems()) {
    if (i.id == last) continue;
    bool seen = false;
    for (const Item& j : ControlItems()) {
      if (&j == &i) break;
      seen = seen || j.id == i.id;
    }
    if (!seen) out += (out.empty() ? "" : ", ") + std::to_string(i.id);
    last = i.id;
  }
  return out;
}

// The items NAME|ID names: one by name, every item of an id.
std::vector<const Item*> Find(const std::string& key) {
  std::vector<const Item*> found;
  for (const Item& i : ControlItems())
    if (i.name == key) found.push_back(&i);
  if (!found.empty()) return found;
  uint32_t id = 0;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), id, 10);
  if (ec != std::errc() || p != key.data() + key.size() || key.empty()) return found;
  for (const Item& i : ControlItems())
    if (i.id == id) found.push_back(&i);
  return found;
}

ControlResult Bad(std::string error) {
  ControlResult r;
  r.exitCode = 2;
  r.error = std::move(error);
  return r;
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
    if (args.size() < 2) return Bad(args[0] + " needs an item: a name or an id (" + IdList() + ") as 'kt540 control' lists them");
    chosen = Find(args[1]);
    if (chosen.empty()) {
      return Bad("no control item '" + args[1] + "': give a name or an id (" + IdList() +
                 ") as 'kt540 control' lists them");
    }
    if (action == Action::Get && args.size() > 2) return Bad("get takes one item, not '" + args[2] + "' after it");
    if (action == Action::Set) {
      if (chosen.size() > 1) {
        std::string names;
        for (const Item* i : chosen) names += (names.empty() ? "" : ", ") + i->name;
        return Bad("id " + args[1] + " has several items (" + names + "): set one by name");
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
    r.exitCode = session.busy() ? 3 : 2;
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
              StatusText(status) + ")";
  } else {
    Panel panel(filter);
    if (action == Action::List) {
      for (const Item& i : ControlItems()) r.out += Line(panel, i);
    } else if (action == Action::Get) {
      for (const Item* i : chosen) r.out += Line(panel, *i);
    } else {
      const Item& item = *chosen.front();
      status = panel.Write(item, values);
      if (!NT_SUCCESS(status)) {
        r.exitCode = 1;
        r.error = "the driver refused " + item.name + ": " + StatusText(status) + " (nothing changed)";
      } else {
        r.out += item.readable ? Line(panel, item) : item.name + " set\n";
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
