/*
 * Asks a kernel streaming filter what it is made of and gives the answer as text or as JSON.
 * ReadFilter opens the filter, collects pins, data ranges, nodes and connections in a FilterView
 * and closes it again; FilterText and FilterJson then work from that view alone. The control
 * panel's answers go the same way through PanelView, except that its mixer entries are put into
 * their final form while the filter is still open, as they read live values. Lists of variable
 * length are checked against the bytes returned before they are taken apart. Ranges, nodes or
 * connections that cannot be read are marked so, and the rest is still shown.
 */
#include "ksview.h"
#include "mixer.h"
#include "statustext.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {
namespace {

// The GUID is held by pointer, so an entry has to refer to a constant that lives as long as the
// table.
struct NamedGuid {
  const GUID* guid;
  const char* name;
};

// Names the driver gives two of its topology pins.
constexpr GUID kNameStereoMix = {0x3EC8502B, 0x5D89, 0x4D2D, {0xA7, 0x8A, 0xFF, 0x45, 0xCA, 0x18, 0xA3, 0xB7}};
constexpr GUID kNameSpdifIn = {0x5AEA5794, 0xAA8A, 0x4AAF, {0xAB, 0x8B, 0x48, 0x54, 0xC9, 0x7B, 0x5D, 0x90}};

// GuidName searches this from the front and takes the first match. Categories, node types, pin
// names and formats share the table, and some share a word ("capture", "audio", "any"), so a name
// cannot be turned back into one GUID.
const NamedGuid kNames[] = {
    {&KSCATEGORY_AUDIO, "audio"},
    {&KSCATEGORY_RENDER, "render"},
    {&KSCATEGORY_CAPTURE, "capture"},
    {&KSCATEGORY_TOPOLOGY, "topology"},
    {&PINNAME_CAPTURE, "capture"},
    {&KSNODETYPE_DAC, "DAC"},
    {&KSNODETYPE_ADC, "ADC"},
    {&KSNODETYPE_SRC, "SRC"},
    {&KSNODETYPE_SUPERMIX, "supermix"},
    {&KSNODETYPE_MUX, "mux"},
    {&KSNODETYPE_SUM, "sum"},
    {&KSNODETYPE_MUTE, "mute"},
    {&KSNODETYPE_VOLUME, "volume"},
    {&KSNODETYPE_AGC, "AGC"},
    {&KSNODETYPE_LOUDNESS, "loudness"},
    {&KSNODETYPE_3D_EFFECTS, "3D effects"},
    {&KSNODETYPE_MICROPHONE, "microphone"},
    {&KSNODETYPE_SPEAKER, "speaker"},
    {&KSNODETYPE_PHONE_LINE, "phone line"},
    {&KSNODETYPE_ANALOG_CONNECTOR, "analog connector"},
    {&KSNODETYPE_LINE_CONNECTOR, "line connector"},
    {&KSNODETYPE_SPDIF_INTERFACE, "S/PDIF interface"},
    {&KSNODETYPE_CD_PLAYER, "CD player"},
    {&KSNODETYPE_TV_TUNER_AUDIO, "TV tuner audio"},
    {&KSAUDFNAME_MASTER_VOLUME, "master volume"},
    {&KSAUDFNAME_MASTER_MUTE, "master mute"},
    {&KSAUDFNAME_WAVE_VOLUME, "wave volume"},
    {&KSAUDFNAME_WAVE_MUTE, "wave mute"},
    {&KSAUDFNAME_CD_VOLUME, "CD volume"},
    {&KSAUDFNAME_CD_MUTE, "CD mute"},
    {&KSAUDFNAME_LINE_MUTE, "line mute"},
    {&KSAUDFNAME_MIC_VOLUME, "microphone volume"},
    {&KSAUDFNAME_MIC_MUTE, "microphone mute"},
    {&KSAUDFNAME_RECORDING_SOURCE, "recording source"},
    {&KSAUDFNAME_PC_SPEAKER_VOLUME, "PC speaker volume"},
    {&KSAUDFNAME_PC_SPEAKER_MUTE, "PC speaker mute"},
    {&KSAUDFNAME_LINE_IN_VOLUME, "line in volume"},
    {&KSAUDFNAME_VOLUME_CONTROL, "volume control"},
    {&KSAUDFNAME_LINE_IN, "line in"},
    {&KSAUDFNAME_RECORDING_CONTROL, "recording control"},
    {&KSAUDFNAME_AUX_VOLUME, "aux volume"},
    {&KSAUDFNAME_AUX_MUTE, "aux mute"},
    // The driver's own pin names.
    {&kNameStereoMix, "stereo mix"},
    {&kNameSpdifIn, "S/PDIF in"},
    {&KSDATAFORMAT_TYPE_AUDIO, "audio"},
    {&KSDATAFORMAT_SUBTYPE_PCM, "PCM"},
    {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, "float"},
    {&KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, "IEC 61937 AC-3"},
    {&KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO, "IEC 61937 WMA Pro"},
    {&KSDATAFORMAT_SUBTYPE_ANALOG, "analog"},
    {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, "WAVEFORMATEX"},
    {&KSDATAFORMAT_SPECIFIER_DSOUND, "DSOUND"},
    {&KSDATAFORMAT_SPECIFIER_NONE, "none"},
    {&KSDATAFORMAT_TYPE_WILDCARD, "any"},
    {&KSDATAFORMAT_SUBTYPE_WILDCARD, "any"},
    {&KSDATAFORMAT_SPECIFIER_WILDCARD, "any"},
};

const char* FlowName(ULONG flow) {
  switch (flow) {
    case KSPIN_DATAFLOW_IN:
      return "in";
    case KSPIN_DATAFLOW_OUT:
      return "out";
    // Also what a pin shows that did not answer: ReadFilter leaves its flow at 0, which is neither
    // direction.
    default:
      return "?";
  }
}

const char* CommunicationName(ULONG communication) {
  switch (communication) {
    case KSPIN_COMMUNICATION_NONE:
      return "none";
    case KSPIN_COMMUNICATION_SINK:
      return "sink";
    case KSPIN_COMMUNICATION_SOURCE:
      return "source";
    case KSPIN_COMMUNICATION_BOTH:
      return "both";
    case KSPIN_COMMUNICATION_BRIDGE:
      return "bridge";
    default:
      return "?";
  }
}

// Lets the compiler check the arguments against the format string, which is parameter 2 with its
// values from parameter 3 on.
void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string& out, const char* format, ...) {
  // One call adds at most 511 characters, and vsnprintf cuts the rest off. Text that may be longer
  // has to be added in several calls or with +=.
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

// The items of a KSMULTIPLE_ITEM answer, checked against the bytes returned.
bool Items(const std::vector<uint8_t>& answer, ULONG* count, const uint8_t** first) {
  // A header must be there before its fields can be read. On each failure the outputs keep the
  // caller's values.
  if (answer.size() < sizeof(KSMULTIPLE_ITEM)) return false;
  KSMULTIPLE_ITEM header;
  std::memcpy(&header, answer.data(), sizeof header);
  // Size counts the header and the items together. It may be less than the bytes returned but not
  // more. Count is not compared with it here, so each caller has to keep its items within the
  // answer itself.
  if (header.Size > answer.size() || header.Size < sizeof header) return false;
  *count = header.Count;
  *first = answer.data() + sizeof header;
  return true;
}

// The data ranges of `pin`; false when they cannot be read.
bool ReadRanges(HANDLE filter, ULONG pin, std::vector<RangeView>& ranges) {
  std::vector<uint8_t> answer;
  ULONG count = 0;
  const uint8_t* at = nullptr;
  if (!NT_SUCCESS(plat::ks::GetMultipleItem(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, &pin, &answer)) ||
      !Items(answer, &count, &at))
    return false;
  const uint8_t* end = answer.data() + answer.size();
  for (ULONG i = 0; i < count; ++i) {
    KSDATARANGE range;
    // The count comes from the driver, so each range must also fit the bytes that are left. One
    // that does not fit ends the list; the ranges before it are kept and the answer still counts
    // as readable.
    if (at + sizeof range > end) break;
    // Copied out instead of cast, because a position in a byte vector need not be aligned for the
    // struct.
    std::memcpy(&range, at, sizeof range);
    // The lower bound also keeps the loop moving: a FormatSize of 0 would read the same range
    // again until the count ran out.
    if (range.FormatSize < sizeof range || at + range.FormatSize > end) break;
    RangeView r;
    r.major = GuidName(range.MajorFormat);
    r.sub = GuidName(range.SubFormat);
    r.specifier = GuidName(range.Specifier);
    // The channel, width and rate limits lie behind the common header, so FormatSize has to cover
    // them before they are copied. A range without a specifier is listed without limits, whatever
    // its size.
    if (range.FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUIDAligned(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
        !IsEqualGUIDAligned(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE)) {
      KSDATARANGE_AUDIO audio;
      std::memcpy(&audio, at, sizeof audio);
      r.audio = true;
      r.maxChannels = audio.MaximumChannels;
      r.minBits = audio.MinimumBitsPerSample, r.maxBits = audio.MaximumBitsPerSample;
      r.minRate = audio.MinimumSampleFrequency, r.maxRate = audio.MaximumSampleFrequency;
    }
    ranges.push_back(r);
    // The next range starts on a multiple of 8 bytes: a FormatSize of 84 moves on by 88, one of 64
    // by 64.
    at += (range.FormatSize + 7) & ~7u;
  }
  return true;
}

// KSFILTER_NODE in place of a node number means the filter itself, and the other number is then
// one of the filter's own pins. Otherwise it is a pin of that node: "node 3.1" is pin 1 of node 3.
std::string ConnectionEnd(ULONG node, ULONG pin) {
  char text[48];
  if (node == KSFILTER_NODE)
    std::snprintf(text, sizeof text, "pin %u", pin);
  else
    std::snprintf(text, sizeof text, "node %u.%u", node, pin);
  return text;
}

nlohmann::json ConnectionEndJson(ULONG node, ULONG pin) {
  // The two kinds of end have different keys, so a reader tells them apart by whether "node" is
  // there.
  if (node == KSFILTER_NODE) return {{"pin", pin}};
  return {{"node", node}, {"node_pin", pin}};
}

}  // namespace

std::string GuidName(const GUID& guid) {
  for (const NamedGuid& n : kNames)
    if (IsEqualGUIDAligned(guid, *n.guid)) return n.name;
  // A GUID that is not in the table is written out in braces. That takes 38 characters and the
  // closing zero, which fit the 40 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// False only when the filter cannot be opened. A query that fails after that leaves its part of
// the view empty or at its starting value, and the reading goes on.
bool ReadFilter(PDEVICE_OBJECT fdo, const std::u16string& name, FilterView& view, std::string& error) {
  HANDLE filter = nullptr;
  NTSTATUS status = plat::ks::OpenFilter(fdo, name, &filter);
  if (!NT_SUCCESS(status)) {
    char text[64];
    std::snprintf(text, sizeof text, "cannot be opened (status 0x%08X)", static_cast<unsigned>(status));
    error = text;
    return false;
  }
  // Cleared only once the filter is open, so a failed open leaves the caller's view as it was.
  view = FilterView{};
  KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  // Starts at 0, so that an unanswered pin count gives a view without pins; nodes and connections
  // are asked for all the same.
  ULONG pins = 0, returned = 0;
  plat::ks::Property(filter, &ctypes, sizeof ctypes, &pins, sizeof pins, &returned);
  for (ULONG pin = 0; pin < pins; ++pin) {
    PinView p;
    p.id = pin;
    // Declared inside the loop, so that a pin that does not answer cannot take over the values of
    // the pin before it.
    ULONG flow = 0, communication = 0;
    KSPIN_CINSTANCES instances{};
    GUID category = GUID_NULL, pinName = GUID_NULL;
    plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_DATAFLOW, pin, &flow, sizeof flow, &returned);
    plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_COMMUNICATION, pin, &communication, sizeof communication,
                             &returned);
    plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_CINSTANCES, pin, &instances, sizeof instances, &returned);
    // Set only on an answer, here and for the name below. A missing one is left out of the text
    // and is null in the JSON.
    if (NT_SUCCESS(plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_CATEGORY, pin, &category, sizeof category, &returned)))
      p.category = GuidName(category);
    if (NT_SUCCESS(plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_NAME, pin, &pinName, sizeof pinName, &returned)))
      p.name = GuidName(pinName);
    p.flow = FlowName(flow);
    p.communication = CommunicationName(communication);
    // The number of instances the pin can have, not the number open now.
    p.instances = instances.PossibleCount;
    p.rangesReadable = ReadRanges(filter, pin, p.ranges);
    view.pins.push_back(std::move(p));
  }
  std::vector<uint8_t> answer;
  ULONG count = 0;
  const uint8_t* at = nullptr;
  // The whole array has to fit the bytes returned before the first node is read. Unlike the data
  // ranges, which keep what came before a bad entry, the nodes are taken all or not at all.
  if (NT_SUCCESS(plat::ks::GetMultipleItem(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, nullptr, &answer)) &&
      Items(answer, &count, &at) && at + size_t(count) * sizeof(GUID) <= answer.data() + answer.size()) {
    // Tells a filter that answered with no nodes from one that did not answer.
    view.nodesRead = true;
    for (ULONG i = 0; i < count; ++i) {
      GUID type;
      std::memcpy(&type, at + size_t(i) * sizeof type, sizeof type);
      view.nodes.push_back(GuidName(type));
    }
  }
  // Uses `answer`, `count` and `at` again. The nodes were stored as strings of their own, so
  // nothing in the view points into the old bytes. The same rule of all or none holds: three
  // connections need 48 bytes behind the header.
  if (NT_SUCCESS(plat::ks::GetMultipleItem(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, nullptr,
                                           &answer)) &&
      Items(answer, &count, &at) && at + size_t(count) * sizeof(KSTOPOLOGY_CONNECTION) <= answer.data() + answer.size()) {
    view.connectionsRead = true;
    for (ULONG i = 0; i < count; ++i) {
      KSTOPOLOGY_CONNECTION c;
      std::memcpy(&c, at + size_t(i) * sizeof c, sizeof c);
      view.connections.push_back(c);
    }
  }
  plat::ks::CloseHandle(filter);
  return true;
}

std::string FilterText(const FilterView& view) {
  std::string out;
  Appendf(out, "    pins %zu\n", view.pins.size());
  for (const PinView& p : view.pins) {
    Appendf(out, "    pin %-3u %-3s %-6s instances %u", p.id, p.flow.c_str(), p.communication.c_str(), p.instances);
    if (p.category) Appendf(out, ", category %s", p.category->c_str());
    if (p.name) Appendf(out, ", name %s", p.name->c_str());
    out += "\n";
    if (!p.rangesReadable) out += "      data ranges  (not readable)\n";
    for (size_t i = 0; i < p.ranges.size(); ++i) {
      const RangeView& r = p.ranges[i];
      Appendf(out, "      range %zu     %s %s %s", i, r.major.c_str(), r.sub.c_str(), r.specifier.c_str());
      if (r.audio)
        Appendf(out, ": up to %u channels, %u-%u bits, %u-%u Hz", r.maxChannels, r.minBits, r.maxBits, r.minRate, r.maxRate);
      out += "\n";
    }
  }
  // A part that was not read is left out here, where FilterJson gives null. One that was read and
  // is empty still prints its count of 0.
  if (view.nodesRead) {
    Appendf(out, "    nodes %zu\n", view.nodes.size());
    for (size_t i = 0; i < view.nodes.size(); ++i) Appendf(out, "    node %-3zu %s\n", i, view.nodes[i].c_str());
  }
  if (view.connectionsRead) {
    Appendf(out, "    connections %zu\n", view.connections.size());
    for (const KSTOPOLOGY_CONNECTION& c : view.connections)
      Appendf(out, "    %s -> %s\n", ConnectionEnd(c.FromNode, c.FromNodePin).c_str(),
              ConnectionEnd(c.ToNode, c.ToNodePin).c_str());
  }
  return out;
}

nlohmann::json FilterJson(const FilterView& view) {
  using nlohmann::json;
  json pins = json::array();
  for (const PinView& p : view.pins) {
    json pin = {{"id", p.id},
                {"flow", p.flow},
                {"communication", p.communication},
                {"instances", p.instances},
                {"category", p.category ? json(*p.category) : json(nullptr)},
                {"name", p.name ? json(*p.name) : json(nullptr)}};
    json ranges = json::array();
    for (const RangeView& r : p.ranges) {
      json range = {{"major", r.major}, {"subformat", r.sub}, {"specifier", r.specifier}};
      if (r.audio)
        range.update({{"max_channels", r.maxChannels},
                      {"min_bits", r.minBits},
                      {"max_bits", r.maxBits},
                      {"min_rate", r.minRate},
                      {"max_rate", r.maxRate}});
      ranges.push_back(range);
    }
    // Null when the ranges could not be read, an empty array when the pin answered with none.
    pin["data_ranges"] = p.rangesReadable ? ranges : json(nullptr);
    pins.push_back(pin);
  }
  json nodes = json::array();
  // The position in the driver's list is the node's number, the same one the connections refer to,
  // so the order must stay as read.
  for (size_t i = 0; i < view.nodes.size(); ++i) nodes.push_back({{"id", i}, {"type", view.nodes[i]}});
  json connections = json::array();
  for (const KSTOPOLOGY_CONNECTION& c : view.connections)
    connections.push_back({{"from", ConnectionEndJson(c.FromNode, c.FromNodePin)}, {"to", ConnectionEndJson(c.ToNode, c.ToNodePin)}});
  return {{"pins", pins},
          {"nodes", view.nodesRead ? nodes : json(nullptr)},
          {"connections", view.connectionsRead ? connections : json(nullptr)}};
}

// An empty string means failure, with the reason in `error`. A filter that opens gives at least
// the line with its pin count.
std::string DescribeFilter(PDEVICE_OBJECT fdo, const std::u16string& name, std::string& error) {
  FilterView view;
  return ReadFilter(fdo, name, view, error) ? FilterText(view) : std::string();
}

namespace {

// The device's private set {D0A84405-C689-44A0-8717-32C94DB9787F}.
constexpr GUID kControlPanel = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};

// What the control-panel set answers about the device and the output; a
// status for each answer that did not come.
struct PanelView {
  // Has to be asked before the statuses: when the filter did not open they are still 0, which
  // NT_SUCCESS takes for success.
  bool opened = false;
  NTSTATUS deviceStatus = 0, versionStatus = 0, speakersStatus = 0, maskStatus = 0, rateStatus = 0;
  // The first value packs two ids, the vendor in the low 16 bits and the product in the high 16:
  // 0x12345678 is shown as 5678:1234.
  ULONG info[3] = {};
  ULONG version[2] = {};
  LONG speakers[3] = {};
  ULONG mask = 0;
  ULONG rate[2] = {};
  // The node controls, in the form that was asked for.
  std::vector<std::string> mixerLines;
  nlohmann::json mixer = nlohmann::json::array();
};

// `json`: the node controls as objects, else as the lines `kt540 control`
// prints (each reads the controls' values).
PanelView ReadControlPanel(PDEVICE_OBJECT fdo, bool json) {
  PanelView v;
  HANDLE filter = nullptr;
  if (!NT_SUCCESS(plat::ks::OpenFilter(fdo, u"AA_Topology", &filter))) return v;
  v.opened = true;
  // Runs one query of the private set and returns its status, so that each answer is judged
  // separately and a refused one does not stop the others.
  auto get = [&](ULONG id, void* value, ULONG size) {
    KSPROPERTY request{kControlPanel, id, KSPROPERTY_TYPE_GET};
    ULONG returned = 0;
    NTSTATUS status = plat::ks::Property(filter, &request, sizeof request, value, size, &returned);
    // A success that returned fewer bytes than asked is turned into a failure, or zeros left from
    // the start would be shown as the device's values.
    if (NT_SUCCESS(status) && returned < size) status = STATUS_UNSUCCESSFUL;
    return status;
  };
  v.deviceStatus = get(1, v.info, sizeof v.info);
  v.versionStatus = get(11, v.version, sizeof v.version);
  v.speakersStatus = get(4, v.speakers, sizeof v.speakers);
  v.maskStatus = get(104, &v.mask, sizeof v.mask);
  v.rateStatus = get(105, v.rate, sizeof v.rate);
  // The topology's node controls, as `kt540 control` lists them.
  for (const MixerControl& c : MixerControls(filter)) {
    // Only one of the two lists is filled, and it has to be done before the handle is closed, as
    // both calls go through the filter.
    if (json) v.mixer.push_back(MixerJson(filter, c));
    else v.mixerLines.push_back(MixerDescribe(filter, c));
  }
  plat::ks::CloseHandle(filter);
  return v;
}

// The speaker record in the words `kt540 control` takes.
const char* ListenerModeName(LONG mode) { return mode == 1 ? "3d" : mode == 0 ? "common" : "?"; }
std::string SpeakerConfigName(LONG config) {
  const std::pair<LONG, const char*> configs[] = {{1, "headphones"}, {2, "mono"}, {3, "quad"},       {4, "stereo"},
                                                  {5, "surround"},   {6, "5.1"},  {7, "7.1"},        {19, "six-channel"},
                                                  {20, "six-channel-front-fold"}};
  // Only the low 16 bits choose the name: 0x00050004 is "stereo" as well as 4.
  for (const auto& [code, name] : configs)
    if ((config & 0xFFFF) == code) return name;
  // An unknown code is given whole and in decimal, its upper half included: 0x00010009 becomes
  // "65545".
  return std::to_string(config);
}

}  // namespace

std::string DescribeControlPanel(PDEVICE_OBJECT fdo) {
  const PanelView v = ReadControlPanel(fdo, false);
  if (!v.opened) return "    (\"AA_Topology\" cannot be opened)\n";
  std::string out;
  // Keeps the label column of a refused query as wide as that of an answered one, so the lines
  // stay aligned.
  auto refused = [&](const char* what, NTSTATUS status) {
    Appendf(out, "    %-20s (not answered: %s)\n", what, StatusName(status).c_str());
  };
  if (NT_SUCCESS(v.deviceStatus))
    Appendf(out, "    %-20s %04X:%04X, capability 0x%08X\n", "device", v.info[0] & 0xFFFF, v.info[0] >> 16, v.info[2]);
  else
    refused("device", v.deviceStatus);
  if (NT_SUCCESS(v.versionStatus))
    Appendf(out, "    %-20s %u.%u\n", "interface version", v.version[0], v.version[1]);
  else
    refused("interface version", v.versionStatus);
  if (NT_SUCCESS(v.speakersStatus))
    Appendf(out, "    %-20s listener mode %s, speaker configuration %s\n", "speakers", ListenerModeName(v.speakers[0]),
            SpeakerConfigName(v.speakers[1]).c_str());
  else
    refused("speakers", v.speakersStatus);
  if (NT_SUCCESS(v.maskStatus))
    Appendf(out, "    %-20s 0x%X\n", "channel mask", v.mask);
  else
    refused("channel mask", v.maskStatus);
  if (NT_SUCCESS(v.rateStatus))
    Appendf(out, "    %-20s %u Hz\n", "output rate", v.rate[0]);
  else
    refused("output rate", v.rateStatus);
  Appendf(out, "  mixer\n");
  // Added with += and not through Appendf, whose limit would cut a long line. No line end is added
  // either, so each mixer line has to bring its own.
  for (const std::string& line : v.mixerLines) out += "    " + line;
  return out;
}

nlohmann::json ControlPanelJson(PDEVICE_OBJECT fdo) {
  using nlohmann::json;
  const PanelView v = ReadControlPanel(fdo, true);
  if (!v.opened) return {{"error", "\"AA_Topology\" cannot be opened"}};
  // A refused query becomes an object with an "error" key in the place of its value. A reader has
  // to expect that even for the channel mask and the output rate, which are plain numbers when
  // answered.
  auto refused = [](NTSTATUS status) { return json{{"error", "not answered: " + StatusName(status)}}; };
  json j;
  // The ids and the capability stay plain numbers here, while the text form writes them in
  // hexadecimal.
  j["device"] = NT_SUCCESS(v.deviceStatus)
                    ? json{{"vendor_id", v.info[0] & 0xFFFF}, {"product_id", v.info[0] >> 16}, {"capability", v.info[2]}}
                    : refused(v.deviceStatus);
  j["interface_version"] =
      NT_SUCCESS(v.versionStatus) ? json{{"major", v.version[0]}, {"minor", v.version[1]}} : refused(v.versionStatus);
  j["speakers"] = NT_SUCCESS(v.speakersStatus) ? json{{"listener_mode", ListenerModeName(v.speakers[0])},
                                                      {"speaker_config", SpeakerConfigName(v.speakers[1])}}
                                               : refused(v.speakersStatus);
  j["channel_mask"] = NT_SUCCESS(v.maskStatus) ? json(v.mask) : refused(v.maskStatus);
  j["output_rate"] = NT_SUCCESS(v.rateStatus) ? json(v.rate[0]) : refused(v.rateStatus);
  // Filled because ReadControlPanel was called with true; an empty array means that no control was
  // listed.
  j["mixer"] = v.mixer;
  return j;
}

}  // namespace host
