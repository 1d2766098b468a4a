#include "control.h"

#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "controlitems.h"
#include "ksclient.h"
#include "machine.h"
#include "mixer.h"
#include "pinsearch.h"
#include "scheduler.h"
#include "session.h"
#include "statustext.h"
#include "sim/families/chip_device.h"

namespace host {

namespace {

using namespace panel;

// The device's control-panel property set.
constexpr GUID kControlPanelSet = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};
constexpr uint32_t kSelect = 0x80000000u;
constexpr uint32_t kOutputRateId = 105;
constexpr uint32_t kSpdifOutputId = 2;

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

  // `refusal` says why a record that cannot work was not sent.
  NTSTATUS Write(const Item& i, const std::vector<double>& values, std::string& refusal) {
    std::vector<uint8_t> rec(i.size, 0);
    if (i.readModifyWrite) {
      if (NTSTATUS s = Read(i, rec); !NT_SUCCESS(s)) return s;
    }
    WritePrefix(i, rec);
    for (int k = 0; k < i.count; ++k) Encode(i, rec, k, values[size_t(k)]);
    refusal = RecordRefusal(i, rec);
    if (!refusal.empty()) return STATUS_INVALID_PARAMETER;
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

// The S/PDIF record's modes by their bits, as `control` names them.
constexpr uint8_t kSpdifAc3 = 16, kSpdifDts = 32;
const struct {
  uint8_t mode;
  uint32_t rate;  // what a PCM mode fixes (0: none)
} kSpdifModeRates[] = {{1, 48000}, {2, 44100}, {64, 96000}, {128, 192000}};

// The rate the device's render endpoint runs at while a stream plays, as
// the driver sets it (output rate, S/PDIF mode, what the chip renders): the
// engine is started for a moment by a stream on "AA_Wave"'s PCM render pin,
// which carries nothing. 0 where nothing renders.
uint32_t RenderedRate(Session& session) {
  sim::families::ChipDevice* chip = session.chip();
  HANDLE filter = nullptr, pin = nullptr;
  if (!chip || !NT_SUCCESS(plat::ks::OpenFilter(session.fdo(), u"AA_Wave", &filter))) return 0;
  const WAVEFORMATEX wave = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
  const std::vector<uint8_t> format = PinDataFormat(wave);
  ULONG id = 0;
  uint32_t rate = 0;
  if (FindRenderPin(filter, wave, &id) &&
      NT_SUCCESS(plat::ks::CreatePin(filter, id, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin))) {
    // The endpoint's rate request is on the bus once the stream exists.
    session.machine().RunFor(10 * plat::kTicksPerMs);
    rate = chip->renderEndpoint().format().rate;
    plat::ks::CloseHandle(pin);
    session.machine().RunFor(10 * plat::kTicksPerMs);
  }
  plat::ks::CloseHandle(filter);
  return rate;
}

// The rate the device plays and why, after the output rate's line: an
// encoder or an S/PDIF PCM mode may fix it, and a rate the chip does not
// render plays at one it does. The rate is the driver's own, read from the
// device while a stream starts; the S/PDIF record (where the chip has one)
// says which mode set it. Empty when there is nothing to add.
std::string PlayedRateNote(Panel& panel, uint32_t outputRate, uint32_t plays) {
  if (plays == 0) return std::string();
  const std::string line = "  ; the device plays " + std::to_string(plays) + " Hz";
  std::vector<uint8_t> spdif(12, 0);
  ULONG got = 0;
  if (NT_SUCCESS(panel.Call(kSpdifOutputId, KSPROPERTY_TYPE_GET, spdif, &got)) && got >= 2) {
    const uint8_t mode = spdif[0], lacking = spdif[1];
    if ((mode == kSpdifAc3 || mode == kSpdifDts) && !(mode & lacking))
      return line + ": spdif-output " + SpdifModeName(mode) + " sets the rate\n";
    for (const auto& m : kSpdifModeRates)
      if (mode == m.mode && !(lacking & m.mode) && plays == m.rate && plays != outputRate)
        return line + ": spdif-output " + SpdifModeName(mode) + " sets the rate\n";
  }
  if (plays == outputRate) return line + "\n";
  return line + ": it does not render " + std::to_string(outputRate) + " Hz\n";
}

// The values the driver marked as unused by the others ("dimension,
// panorama unused in mode 3"); empty when none is.
std::string UnusedValues(const Item& i, const std::vector<uint8_t>& rec) {
  std::string names;
  for (int k = 0; k < i.count && size_t(k) < i.fields.size(); ++k)
    if (Marked(i, rec, k)) names += std::string(names.empty() ? "" : ", ") + i.fields[size_t(k)].name;
  if (names.empty()) return names;
  // The value that decides which of the others count.
  for (int k = 0; k < i.count && size_t(k) < i.fields.size(); ++k)
    if (std::strcmp(i.fields[size_t(k)].name, "mode") == 0)
      return names + " unused in mode " + ValueText(i, Decode(i, rec, k), k);
  return names + " unused";
}

// One line per item, as mixer tools print their controls. `device` names
// the plugged device for an item it does not answer.
std::string Line(Panel& panel, const Item& i, const std::string& device, const std::function<uint32_t()>& plays) {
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
  for (int k = 0; k < i.count; ++k) out += (k ? "," : "") + ValueText(i, Decode(i, rec, k), k);
  if (i.fullScale) {
    out += " (dBFS: ";
    for (int k = 0; k < i.count; ++k) out += (k ? "," : "") + DbfsText(Decode(i, rec, k));
    out += ")";
  }
  out += "\n";
  if (const std::string unused = UnusedValues(i, rec); !unused.empty()) out += "  ; " + unused + "\n";
  if (i.id == kOutputRateId) out += PlayedRateNote(panel, uint32_t(Decode(i, rec, 0)), plays());
  return out;
}

// The same as one JSON object on one line, for scripts: the values as
// numbers, switches as true or false, enumerations and texts as strings.
std::string JsonLine(Panel& panel, const Item& i, const std::string& device, const std::function<uint32_t()>& plays) {
  nlohmann::json j = {{"numid", i.numid}, {"id", i.id},           {"name", i.name},
                      {"type", KindName(i)}, {"readable", i.readable}, {"writable", i.writable},
                      {"count", i.count}};
  if (i.fields.empty() && (i.kind == Kind::Int || i.kind == Kind::Db || i.kind == Kind::Float))
    j["min"] = i.min, j["max"] = i.max;
  if (!i.fields.empty()) {
    j["fields"] = nlohmann::json::array();
    for (const Field& f : i.fields) {
      nlohmann::json field = {{"name", f.name}, {"type", f.kind == Kind::Bool ? "BOOLEAN" : "INTEGER"}};
      if (f.kind != Kind::Bool) field["min"] = f.min, field["max"] = f.max;
      j["fields"].push_back(field);
    }
  }
  if (i.spread) j["one_value_sets_all"] = true;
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
        const Kind kind = size_t(k) < i.fields.size() ? i.fields[size_t(k)].kind : i.kind;
        if (kind == Kind::Bool) values.push_back(v != 0);
        else if (kind == Kind::Enum) values.push_back(ValueText(i, v, k));
        else values.push_back(v);
      }
      j["values"] = values;
      if (i.fullScale) {
        nlohmann::json dbfs = nlohmann::json::array();
        for (int k = 0; k < i.count; ++k) {
          const std::optional<double> db = Dbfs(Decode(i, rec, k));
          dbfs.push_back(db ? nlohmann::json(*db) : nlohmann::json(nullptr));
        }
        j["dbfs"] = dbfs;
      }
      if (const std::string unused = UnusedValues(i, rec); !unused.empty()) j["note"] = unused;
      if (i.id == kOutputRateId)
        if (const uint32_t hz = plays()) j["device_plays_hz"] = hz;
    }
  }
  return j.dump() + "\n";
}

}  // namespace

std::string SpdifModeName(uint8_t mode) {
  const Item& item = *FindItems("spdif-output").front();
  return ValueText(item, mode);
}

bool SpdifEncodes(const SpdifState& s) { return (s.mode == kSpdifAc3 || s.mode == kSpdifDts) && !(s.mode & s.lacking); }

std::optional<SpdifState> ReadSpdifState(PDEVICE_OBJECT fdo) {
  HANDLE filter = nullptr;
  if (!fdo || !NT_SUCCESS(plat::ks::OpenFilter(fdo, u"AA_Topology", &filter))) return std::nullopt;
  Panel panel(filter);
  std::vector<uint8_t> spdif(12, 0);
  ULONG got = 0;
  std::optional<SpdifState> state;
  if (NT_SUCCESS(panel.Call(kSpdifOutputId, KSPROPERTY_TYPE_GET, spdif, &got)) && got >= 2)
    state = SpdifState{spdif[0], spdif[1]};
  plat::ks::CloseHandle(filter);
  return state;
}

namespace {

const char kHowToName[] = "a name, numid=N (or N) or id=N as 'kt540 control' lists them";

ControlResult Bad(std::string error) {
  ControlResult r;
  r.exitCode = 2;
  r.error = std::move(error);
  return r;
}

}  // namespace

std::optional<double> ReadControlItem(PDEVICE_OBJECT fdo, const std::string& name) {
  const std::vector<const Item*> items = FindItems(name);
  HANDLE filter = nullptr;
  if (items.empty() || !fdo || !NT_SUCCESS(plat::ks::OpenFilter(fdo, u"AA_Topology", &filter))) return std::nullopt;
  Panel panel(filter);
  std::vector<uint8_t> rec;
  std::optional<double> value;
  if (NT_SUCCESS(panel.Read(*items.front(), rec))) value = Decode(*items.front(), rec, 0);
  plat::ks::CloseHandle(filter);
  return value;
}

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
    chosen = FindItems(args[1]);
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
      std::string refusal;
      if (!ParseValues(item, std::vector<std::string>(args.begin() + 2, args.end()), values, refusal)) return Bad(refusal);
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
    // The device's rate is asked of a stream once, and only for the line that shows it.
    std::optional<uint32_t> rendered;
    const std::function<uint32_t()> plays = [&] {
      if (!rendered) rendered = RenderedRate(session);
      return *rendered;
    };
    auto show = [&](const Item& i) {
      return o.json ? JsonLine(panel, i, session.stateDevice(), plays) : Line(panel, i, session.stateDevice(), plays);
    };
    if (action == Action::List) {
      for (const Item& i : ControlItems()) r.out += show(i);
      uint32_t numid = uint32_t(ControlItems().size());
      for (const MixerControl& c : MixerControls(filter)) r.out += MixerShow(filter, c, ++numid, o.json);
    } else if (chosen.empty()) {
      if (!MixerCommand(filter, args, uint32_t(ControlItems().size()), o.json, r))
        r.exitCode = 2, r.error = "no control item '" + args[1] + "': give " + kHowToName;
    } else if (action == Action::Get) {
      for (const Item* i : chosen) r.out += show(*i);
    } else {
      const Item& item = *chosen.front();
      std::string refusal;
      status = panel.Write(item, values, refusal);
      if (!refusal.empty()) {
        r.exitCode = 2;
        r.error = refusal + " (nothing changed)";
      } else if (!NT_SUCCESS(status)) {
        r.exitCode = 1;
        // An item whose get fails too is one the device lacks, said as a get says it.
        std::vector<uint8_t> rec;
        if (item.readable && !NT_SUCCESS(panel.Read(item, rec))) {
          r.error = item.name + " is not on this device, " + session.stateDevice() + ": " + StatusName(status, false) +
                    " (nothing changed)";
        } else {
          r.error = "the driver refused " + item.name + ": " + SetRefusalText(status) + " (nothing changed)";
        }
      } else {
        std::string line = item.readable ? show(item) : o.json ? nlohmann::json({{"name", item.name}, {"set", true}}).dump() + "\n"
                                                               : item.name + " set\n";
        if (const std::string note = SetNote(item, values.front()); !note.empty()) {
          line.pop_back();
          if (o.json) {
            nlohmann::json j = nlohmann::json::parse(line);
            j["note"] = note;
            line = j.dump();
          } else {
            line += " (" + note + ")";
          }
          line += "\n";
        }
        r.out += line;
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
