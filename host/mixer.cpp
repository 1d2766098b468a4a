/*
 * Turns the nodes of a KS topology filter into named mixer controls, and reads, checks and sets
 * their values for get and set commands. MixerControls builds the list, following the filter's
 * connections from volume, mute, AGC and mux nodes to name them by their source. MixerCommand
 * picks one control from it; for a set, MixerSpread, MixerParse and MixerSet take the given words
 * to per-channel LONG values and on to the driver through NodeCall. Nothing is cached: the list is
 * rebuilt for each command, and MixerShow reads the values from the driver when it prints them.
 */
#include "mixer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "ksclient.h"
#include "statustext.h"

namespace host {

namespace {

constexpr GUID kNameStereoMix = {0x3EC8502B, 0x5D89, 0x4D2D, {0xA7, 0x8A, 0xFF, 0x45, 0xCA, 0x18, 0xA3, 0xB7}};
constexpr GUID kNameSpdifIn = {0x5AEA5794, 0xAA8A, 0x4AAF, {0xAB, 0x8B, 0x48, 0x54, 0xC9, 0x7B, 0x5D, 0x90}};

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Reads a topology list, whose answer is a KSMULTIPLE_ITEM header followed by the items. A failed
// call gives an empty list, so MixerControls then finds no controls.
template <typename T>
std::vector<T> List(HANDLE filter, ULONG id) {
  std::vector<uint8_t> answer;
  std::vector<T> out;
  if (!NT_SUCCESS(plat::ks::GetMultipleItem(filter, KSPROPSETID_Topology, id, nullptr, &answer)) ||
      answer.size() < sizeof(KSMULTIPLE_ITEM))
    return out;
  KSMULTIPLE_ITEM head;
  std::memcpy(&head, answer.data(), sizeof head);
  if (head.Size > answer.size() || (head.Size - sizeof head) / sizeof(T) < head.Count) return out;
  out.resize(head.Count);
  if (head.Count) std::memcpy(out.data(), answer.data() + sizeof head, head.Count * sizeof(T));
  return out;
}

// A short name of a filter pin, by its name or its category.
std::string PinLabel(HANDLE filter, ULONG pin) {
  GUID name{}, category{};
  ULONG got = 0;
  const bool hasName = NT_SUCCESS(plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_NAME, pin, &name, sizeof name, &got));
  if (hasName && Same(name, kNameStereoMix)) return "stereo-mix";
  if (hasName && Same(name, kNameSpdifIn)) return "spdif-in";
  if (hasName && Same(name, KSAUDFNAME_LINE_IN)) return "line";
  if (NT_SUCCESS(plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_CATEGORY, pin, &category, sizeof category, &got))) {
    if (Same(category, KSNODETYPE_MICROPHONE)) return "mic";
    if (Same(category, KSNODETYPE_LINE_CONNECTOR)) return "line";
    if (Same(category, KSNODETYPE_CD_PLAYER)) return "cd";
    if (Same(category, KSNODETYPE_SPDIF_INTERFACE)) return "spdif";
    if (Same(category, KSCATEGORY_AUDIO)) return "wave";
  }
  return "pin" + std::to_string(pin);
}

// A node's id is its index in nodes. The connections use the same ids, with KSFILTER_NODE standing
// for the filter's own pins.
struct Topology {
  std::vector<GUID> nodes;
  std::vector<KSTOPOLOGY_CONNECTION> connections;
};

// The source of `node`'s chain: the filter pin reached going upstream one
// input at a time; "master" past a sum (every source has been mixed).
std::string SourceOf(HANDLE filter, const Topology& t, ULONG node) {
  // The hop limit ends the walk if the connections form a loop. The starting node is tested too,
  // so a sum or mux asked about directly is already "master".
  for (int hops = 0; hops < 64; ++hops) {
    if (node < t.nodes.size() && (Same(t.nodes[node], KSNODETYPE_SUM) || Same(t.nodes[node], KSNODETYPE_MUX)))
      return "master";
    const KSTOPOLOGY_CONNECTION* in = nullptr;
    for (const auto& c : t.connections)
      if (c.ToNode == node) in = in ? in : &c;
    if (!in) return "node" + std::to_string(node);
    if (in->FromNode == KSFILTER_NODE) return PinLabel(filter, in->FromNodePin);
    node = in->FromNode;
  }
  return "node" + std::to_string(node);
}

// The node's chain leads into the record selector.
bool FeedsCapture(const Topology& t, ULONG node) {
  // Walks downstream until a mux (true) or a sum (false). Past a sum the signal is a mix and no
  // longer one source's, so a mux further on does not count. Connections to filter pins are passed
  // over, so a chain that ends at a pin gives false.
  for (int hops = 0; hops < 64; ++hops) {
    const KSTOPOLOGY_CONNECTION* out = nullptr;
    for (const auto& c : t.connections)
      if (c.FromNode == node && c.ToNode != KSFILTER_NODE) out = out ? out : &c;
    if (!out) return false;
    if (out->ToNode < t.nodes.size() && Same(t.nodes[out->ToNode], KSNODETYPE_MUX)) return true;
    if (out->ToNode < t.nodes.size() && Same(t.nodes[out->ToNode], KSNODETYPE_SUM)) return false;
    node = out->ToNode;
  }
  return false;
}

NTSTATUS NodeCall(HANDLE filter, ULONG node, ULONG id, ULONG verb, LONG channel, bool byChannel, void* value,
                  ULONG size, ULONG* got) {
  KSNODEPROPERTY_AUDIO_CHANNEL request{};
  request.NodeProperty.Property = {KSPROPSETID_Audio, id, verb | KSPROPERTY_TYPE_TOPOLOGY};
  request.NodeProperty.NodeId = node;
  request.Channel = channel;
  // Without a channel only the leading KSNODEPROPERTY part is sent. The mux calls use this form,
  // as a mux has one selection rather than a value per channel.
  const ULONG length = byChannel ? sizeof request : sizeof(KSNODEPROPERTY);
  return plat::ks::Property(filter, &request, length, value, size, got);
}

ULONG PropertyOf(const MixerControl& c) {
  switch (c.type) {
    case MixerControl::Type::Volume: return KSPROPERTY_AUDIO_VOLUMELEVEL;
    case MixerControl::Type::Mute: return KSPROPERTY_AUDIO_MUTE;
    case MixerControl::Type::Agc: return KSPROPERTY_AUDIO_AGC;
    case MixerControl::Type::Mux: return KSPROPERTY_AUDIO_MUX_SOURCE;
  }
  return 0;
}

std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

// Lists the controls in node order. MixerCommand derives numids from positions in this list and
// the "-2" suffixes depend on it too, so skipping or reordering nodes would change how users
// address controls.
std::vector<MixerControl> MixerControls(HANDLE filter) {
  Topology t{List<GUID>(filter, KSPROPERTY_TOPOLOGY_NODES), List<KSTOPOLOGY_CONNECTION>(filter, KSPROPERTY_TOPOLOGY_CONNECTIONS)};
  std::vector<MixerControl> out;
  std::map<std::string, int> used;
  for (ULONG n = 0; n < t.nodes.size(); ++n) {
    MixerControl c;
    c.node = n;
    const char* kind = nullptr;
    if (Same(t.nodes[n], KSNODETYPE_VOLUME)) c.type = MixerControl::Type::Volume, kind = "volume";
    if (Same(t.nodes[n], KSNODETYPE_MUTE)) c.type = MixerControl::Type::Mute, kind = "mute";
    if (Same(t.nodes[n], KSNODETYPE_AGC)) c.type = MixerControl::Type::Agc, kind = "agc";
    if (Same(t.nodes[n], KSNODETYPE_MUX)) c.type = MixerControl::Type::Mux, kind = "source";
    if (!kind) continue;
    if (c.type == MixerControl::Type::Mux) {
      c.name = "capture-source";
      for (const auto& conn : t.connections) {
        if (conn.ToNode != n) continue;
        const std::string from =
            conn.FromNode == KSFILTER_NODE ? PinLabel(filter, conn.FromNodePin) : SourceOf(filter, t, conn.FromNode);
        // The mux's input pin is stored because that number is what the mux property gets and
        // sets.
        c.sources.emplace_back(from, conn.ToNodePin);
      }
    } else {
      // The infix keeps a pin's recording controls apart from its playback ones: a volume on the
      // line pin is "line-capture-volume" if it leads to the mux, otherwise "line-volume".
      c.name = SourceOf(filter, t, n) + (FeedsCapture(t, n) ? "-capture-" : "-") + kind;
    }
    // The count is looked up before the suffix is added, so repeats share one counter: the first
    // "line-volume" keeps its name, the second sees 1 and becomes "line-volume-2".
    if (int k = used[c.name]++) c.name += "-" + std::to_string(k + 1);
    if (c.type == MixerControl::Type::Volume) {
      // The range from the node's basic support: members header, then the stepped range.
      // Room for a range per channel; the first is the node's.
      constexpr size_t kOne = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG);
      uint8_t support[kOne + 7 * sizeof(KSPROPERTY_STEPPING_LONG)] = {};
      ULONG got = 0;
      if (NT_SUCCESS(NodeCall(filter, n, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, 0, true, support,
                              sizeof support, &got)) &&
          got >= kOne) {
        KSPROPERTY_MEMBERSHEADER members;
        KSPROPERTY_STEPPING_LONG range;
        std::memcpy(&members, support + sizeof(KSPROPERTY_DESCRIPTION), sizeof members);
        std::memcpy(&range, support + sizeof(KSPROPERTY_DESCRIPTION) + sizeof members, sizeof range);
        // The bounds are 16.16 fixed point: -2260992 / 65536.0 is -34.5 dB.
        c.minDb = range.Bounds.SignedMinimum / 65536.0;
        c.maxDb = range.Bounds.SignedMaximum / 65536.0;
        c.stepDb = range.SteppingDelta / 65536.0;
      }
    }
    // Stereo when the right channel answers.
    LONG value = 0;
    ULONG got = 0;
    // The mux is left out because its request carries no channel, so an answer would say nothing
    // about a right channel.
    if (c.type != MixerControl::Type::Mux &&
        NT_SUCCESS(NodeCall(filter, n, PropertyOf(c), KSPROPERTY_TYPE_GET, 1, true, &value, sizeof value, &got)))
      c.channels = 2;
    out.push_back(std::move(c));
  }
  return out;
}

std::string MixerDescribe(HANDLE filter, const MixerControl& c) {
  std::string type, range;
  switch (c.type) {
    case MixerControl::Type::Volume:
      type = "DB", range = Num(c.minDb) + ".." + Num(c.maxDb) + " dB step " + Num(c.stepDb);
      break;
    case MixerControl::Type::Mute:
    case MixerControl::Type::Agc: type = "BOOLEAN", range = "on|off"; break;
    case MixerControl::Type::Mux:
      type = "ENUMERATED";
      for (const auto& [name, input] : c.sources) range += (range.empty() ? "" : "|") + name;
      break;
  }
  std::string out = "node=" + std::to_string(c.node) + ",name='" + c.name + "' ; type=" + type +
                    ",access=rw,values=" + std::to_string(c.channels) + ",range=" + range + " : values=";
  for (int ch = 0; ch < c.channels; ++ch) {
    LONG value = 0;
    ULONG got = 0;
    const bool mux = c.type == MixerControl::Type::Mux;
    const NTSTATUS status = NodeCall(filter, c.node, PropertyOf(c), KSPROPERTY_TYPE_GET, ch, !mux, &value, sizeof value, &got);
    // Values already read stay in the line, ahead of the "(not answered)" mark.
    if (!NT_SUCCESS(status)) return out + "(not answered)\n";
    out += ch ? "," : "";
    if (c.type == MixerControl::Type::Volume) out += Num(value / 65536.0);
    else if (mux) {
      std::string name = std::to_string(value);
      for (const auto& [source, input] : c.sources)
        if (LONG(input) == value) name = source;
      out += name;
    } else {
      out += value ? "on" : "off";
    }
  }
  return out + "\n";
}

// Gives the same facts as MixerDescribe as an object. If a channel fails to answer, "error" takes
// the place of "values" and the values read so far are dropped.
nlohmann::json MixerJson(HANDLE filter, const MixerControl& c) {
  const bool mux = c.type == MixerControl::Type::Mux;
  const char* type = c.type == MixerControl::Type::Volume ? "DB" : mux ? "ENUMERATED" : "BOOLEAN";
  nlohmann::json j = {{"node", c.node}, {"name", c.name}, {"type", type}, {"count", c.channels}};
  if (c.type == MixerControl::Type::Volume) j["min"] = c.minDb, j["max"] = c.maxDb, j["step"] = c.stepDb, j["unit"] = "dB";
  if (mux) {
    j["choices"] = nlohmann::json::array();
    for (const auto& [name, input] : c.sources) j["choices"].push_back(name);
  }
  nlohmann::json values = nlohmann::json::array();
  for (int ch = 0; ch < c.channels; ++ch) {
    LONG value = 0;
    ULONG got = 0;
    if (!NT_SUCCESS(NodeCall(filter, c.node, PropertyOf(c), KSPROPERTY_TYPE_GET, ch, !mux, &value, sizeof value, &got))) {
      j["error"] = "not answered";
      return j;
    }
    if (c.type == MixerControl::Type::Volume) values.push_back(value / 65536.0);
    else if (mux) {
      std::string name = std::to_string(value);
      for (const auto& [source, input] : c.sources)
        if (LONG(input) == value) name = source;
      values.push_back(name);
    } else {
      values.push_back(value != 0);
    }
  }
  j["values"] = values;
  return j;
}

// How many values a set of `c` takes: one sets every channel, as amixer's
// does, or one a channel.
static std::string MixerCount(const MixerControl& c) {
  if (c.channels == 1) return "1 value";
  return "1 value (every channel) or " + std::to_string(c.channels) +
         (c.channels == 2 ? " (left, right)" : " (one a channel)");
}

// One word is copied to every channel, so "-6" on a stereo volume becomes {"-6", "-6"}. Other
// counts come back unchanged, and the callers compare them with c.channels.
std::vector<std::string> MixerSpread(const MixerControl& c, const std::vector<std::string>& given) {
  if (given.size() == 1 && c.channels > 1) return std::vector<std::string>(size_t(c.channels), given.front());
  return given;
}

std::string MixerAccepted(const MixerControl& c) {
  const std::string n = MixerCount(c);
  switch (c.type) {
    case MixerControl::Type::Volume:
      return n + ": decibels from " + Num(c.minDb) + " to " + Num(c.maxDb) + " in steps of " + Num(c.stepDb);
    case MixerControl::Type::Mute:
    case MixerControl::Type::Agc: return n + ": on or off";
    case MixerControl::Type::Mux: {
      std::string names;
      for (const auto& [source, input] : c.sources) names += (names.empty() ? "" : "|") + source;
      return n + ": one of " + names;
    }
  }
  return n;
}

// Appends one driver value per channel to `values`, which should start empty. On false it may
// already hold earlier channels' values and must not be used.
bool MixerParse(const MixerControl& c, const std::vector<std::string>& given, std::vector<LONG>& values) {
  const std::vector<std::string> text = MixerSpread(c, given);
  if (text.size() != size_t(c.channels)) return false;
  for (std::string t : text) {
    if (c.type == MixerControl::Type::Mux) {
      bool found = false;
      for (const auto& [source, input] : c.sources)
        if (t == source) values.push_back(LONG(input)), found = true;
      if (!found) return false;
    } else if (c.type != MixerControl::Type::Volume) {
      if (t != "on" && t != "off" && t != "1" && t != "0") return false;
      values.push_back(t == "on" || t == "1");
    } else {
      // The unit must follow the number directly: "-6dB" becomes "-6", while "-6 dB" keeps its
      // space and is refused below. The size test leaves a bare "dB" whole, which is no number.
      if (t.size() > 2 && t.compare(t.size() - 2, 2, "dB") == 0) t.resize(t.size() - 2);
      double db = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), db, std::chars_format::fixed);
      // The whole text must be consumed, so "3x" and "1e1" are refused. from_chars also accepts
      // "nan", which would slip past both range comparisons, hence the isfinite test. The bounds
      // themselves are accepted.
      if (ec != std::errc() || p != t.data() + t.size() || t.empty() || !std::isfinite(db) || db < c.minDb ||
          db > c.maxDb)
        return false;
      // Back to 16.16: -6 dB gives -393216.
      values.push_back(LONG(std::lround(db * 65536.0)));
    }
  }
  return true;
}

// Writes channel by channel and stops at the first refusal; earlier channels keep their new
// values. `changed` marks only the channels written, bit 0 for channel 0, so a stereo set where
// only the right one differed leaves 2.
NTSTATUS MixerSet(HANDLE filter, const MixerControl& c, const std::vector<LONG>& values, int* changed) {
  const bool mux = c.type == MixerControl::Type::Mux;
  if (changed) *changed = 0;
  for (size_t ch = 0; ch < values.size(); ++ch) {
    LONG value = values[ch];
    ULONG got = 0;
    // A channel that already holds the value is left alone: some devices'
    // controls refuse a set that changes nothing, and it would fail the
    // whole set though the control ends as asked.
    LONG now = 0;
    if (NT_SUCCESS(NodeCall(filter, c.node, PropertyOf(c), KSPROPERTY_TYPE_GET, LONG(ch), !mux, &now, sizeof now, &got)) &&
        got >= sizeof now && now == value)
      continue;
    const NTSTATUS status =
        NodeCall(filter, c.node, PropertyOf(c), KSPROPERTY_TYPE_SET, LONG(ch), !mux, &value, sizeof value, &got);
    if (!NT_SUCCESS(status)) return status;
    if (changed) *changed |= 1 << ch;
  }
  return STATUS_SUCCESS;
}

// The values are read from the driver again, so after a set the output shows what the driver
// reports, not what was asked for.
std::string MixerShow(HANDLE filter, const MixerControl& c, uint32_t numid, bool json) {
  if (!json) return "numid=" + std::to_string(numid) + "," + MixerDescribe(filter, c);
  nlohmann::json j = MixerJson(filter, c);
  j["numid"] = numid;
  return j.dump() + "\n";
}

// args needs at least two words, the verb and the control; a verb other than "get" is treated as a
// set. Returns true once a control matched, even if the set failed: r.exitCode is then 2 for
// unusable words or 1 for a driver refusal. False means nothing matched and r is untouched.
bool MixerCommand(HANDLE filter, const std::vector<std::string>& args, uint32_t numidBase, bool json, ControlResult& r) {
  const std::vector<MixerControl> controls = MixerControls(filter);
  std::string key = args[1].rfind("name=", 0) == 0 ? args[1].substr(5) : args[1];
  const std::string numidText = key.rfind("numid=", 0) == 0 ? key.substr(6) : key;
  uint32_t numid = 0;
  auto [p, ec] = std::from_chars(numidText.data(), numidText.data() + numidText.size(), numid, 10);
  // A numid counts only when the whole text is a number, with or without "numid="; "3x" is looked
  // up as a name.
  const bool byNumid = ec == std::errc() && p == numidText.data() + numidText.size() && !numidText.empty();
  for (size_t k = 0; k < controls.size(); ++k) {
    const MixerControl& c = controls[k];
    const uint32_t id = uint32_t(numidBase + k + 1);
    if (byNumid ? id != numid : c.name != key) continue;
    if (args[0] == "get") return r.out += MixerShow(filter, c, id, json), true;
    const std::vector<std::string> asGiven(args.begin() + 2, args.end());
    const std::vector<std::string> given = MixerSpread(c, asGiven);
    // A wrong count gets its own message. With no words this test is skipped and MixerParse fails
    // instead, which leads to the "needs" message.
    if (!given.empty() && given.size() != size_t(c.channels)) {
      r.exitCode = 2;
      r.error = "set " + c.name + ": give " + MixerCount(c) + ", not " + std::to_string(given.size()) + " ('" +
                Join(given) + "')";
      return true;
    }
    std::vector<LONG> values;
    if (!MixerParse(c, given, values)) {
      r.exitCode = 2;
      r.error = (given.empty() ? "set " + c.name + " needs " : c.name + " takes ") + MixerAccepted(c) +
                (given.empty() ? "" : ", not '" + Join(asGiven) + "'");
      return true;
    }
    int changed = 0;
    if (NTSTATUS status = MixerSet(filter, c, values, &changed); !NT_SUCCESS(status)) {
      // The channels before the refused one may have taken their values.
      std::string kept;
      // If a stereo set of -6 is refused on the right channel after the left was written, changed
      // is 1 and the text reads "channel 0 set to -6; the rest as it was".
      for (size_t ch = 0; ch < values.size(); ++ch)
        if (changed & (1 << ch)) kept += (kept.empty() ? "" : ", ") + ("channel " + std::to_string(ch) + " set to " + given[ch]);
      r.exitCode = 1;
      r.error = "the driver refused " + c.name + ": " + StatusName(status) + " (" +
                (kept.empty() ? "nothing changed" : kept + "; the rest as it was") + ")";
      return true;
    }
    r.out += MixerShow(filter, c, id, json);
    return true;
  }
  return false;
}

}  // namespace host
