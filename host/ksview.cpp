#include "ksview.h"
#include "mixer.h"
#include "statustext.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace host {
namespace {

struct NamedGuid {
  const GUID* guid;
  const char* name;
};

// Names the driver gives two of its topology pins.
constexpr GUID kNameStereoMix = {0x3EC8502B, 0x5D89, 0x4D2D, {0xA7, 0x8A, 0xFF, 0x45, 0xCA, 0x18, 0xA3, 0xB7}};
constexpr GUID kNameSpdifIn = {0x5AEA5794, 0xAA8A, 0x4AAF, {0xAB, 0x8B, 0x48, 0x54, 0xC9, 0x7B, 0x5D, 0x90}};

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

void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

// The items of a KSMULTIPLE_ITEM answer, checked against the bytes returned.
bool Items(const std::vector<uint8_t>& answer, ULONG* count, const uint8_t** first) {
  if (answer.size() < sizeof(KSMULTIPLE_ITEM)) return false;
  KSMULTIPLE_ITEM header;
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.Size > answer.size() || header.Size < sizeof header) return false;
  *count = header.Count;
  *first = answer.data() + sizeof header;
  return true;
}

void DescribeRanges(HANDLE filter, ULONG pin, std::string& out) {
  std::vector<uint8_t> answer;
  ULONG count = 0;
  const uint8_t* at = nullptr;
  if (!NT_SUCCESS(plat::ks::GetMultipleItem(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, &pin, &answer)) ||
      !Items(answer, &count, &at)) {
    out += "      data ranges  (not readable)\n";
    return;
  }
  const uint8_t* end = answer.data() + answer.size();
  for (ULONG i = 0; i < count; ++i) {
    KSDATARANGE range;
    if (at + sizeof range > end) break;
    std::memcpy(&range, at, sizeof range);
    if (range.FormatSize < sizeof range || at + range.FormatSize > end) break;
    Appendf(out, "      range %u     %s %s %s", i, GuidName(range.MajorFormat).c_str(),
            GuidName(range.SubFormat).c_str(), GuidName(range.Specifier).c_str());
    if (range.FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUIDAligned(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
        !IsEqualGUIDAligned(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE)) {
      KSDATARANGE_AUDIO audio;
      std::memcpy(&audio, at, sizeof audio);
      Appendf(out, ": up to %u channels, %u-%u bits, %u-%u Hz", audio.MaximumChannels, audio.MinimumBitsPerSample,
              audio.MaximumBitsPerSample, audio.MinimumSampleFrequency, audio.MaximumSampleFrequency);
    }
    out += "\n";
    at += (range.FormatSize + 7) & ~7u;
  }
}

}  // namespace

std::string GuidName(const GUID& guid) {
  for (const NamedGuid& n : kNames)
    if (IsEqualGUIDAligned(guid, *n.guid)) return n.name;
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

std::string DescribeFilter(PDEVICE_OBJECT fdo, const std::u16string& name, std::string& error) {
  HANDLE filter = nullptr;
  NTSTATUS status = plat::ks::OpenFilter(fdo, name, &filter);
  if (!NT_SUCCESS(status)) {
    char text[64];
    std::snprintf(text, sizeof text, "cannot be opened (status 0x%08X)", static_cast<unsigned>(status));
    error = text;
    return "";
  }
  std::string out;
  KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  ULONG pins = 0, returned = 0;
  plat::ks::Property(filter, &ctypes, sizeof ctypes, &pins, sizeof pins, &returned);
  Appendf(out, "    pins %u\n", pins);
  for (ULONG pin = 0; pin < pins; ++pin) {
    ULONG flow = 0, communication = 0;
    KSPIN_CINSTANCES instances{};
    GUID category = GUID_NULL, pinName = GUID_NULL;
    plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_DATAFLOW, pin, &flow, sizeof flow, &returned);
    plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_COMMUNICATION, pin, &communication, sizeof communication,
                             &returned);
    plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_CINSTANCES, pin, &instances, sizeof instances, &returned);
    const bool hasCategory =
        NT_SUCCESS(plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_CATEGORY, pin, &category, sizeof category, &returned));
    const bool hasName =
        NT_SUCCESS(plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_NAME, pin, &pinName, sizeof pinName, &returned));
    Appendf(out, "    pin %-3u %-3s %-6s instances %u", pin, FlowName(flow), CommunicationName(communication),
            instances.PossibleCount);
    if (hasCategory) Appendf(out, ", category %s", GuidName(category).c_str());
    if (hasName) Appendf(out, ", name %s", GuidName(pinName).c_str());
    out += "\n";
    DescribeRanges(filter, pin, out);
  }
  std::vector<uint8_t> answer;
  ULONG count = 0;
  const uint8_t* at = nullptr;
  if (NT_SUCCESS(plat::ks::GetMultipleItem(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, nullptr, &answer)) &&
      Items(answer, &count, &at) && at + size_t(count) * sizeof(GUID) <= answer.data() + answer.size()) {
    Appendf(out, "    nodes %u\n", count);
    for (ULONG i = 0; i < count; ++i) {
      GUID type;
      std::memcpy(&type, at + size_t(i) * sizeof type, sizeof type);
      Appendf(out, "    node %-3u %s\n", i, GuidName(type).c_str());
    }
  }
  if (NT_SUCCESS(plat::ks::GetMultipleItem(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, nullptr,
                                           &answer)) &&
      Items(answer, &count, &at) && at + size_t(count) * sizeof(KSTOPOLOGY_CONNECTION) <= answer.data() + answer.size()) {
    Appendf(out, "    connections %u\n", count);
    for (ULONG i = 0; i < count; ++i) {
      KSTOPOLOGY_CONNECTION c;
      std::memcpy(&c, at + size_t(i) * sizeof c, sizeof c);
      auto end = [](ULONG node, ULONG pin) {
        char text[48];
        if (node == KSFILTER_NODE)
          std::snprintf(text, sizeof text, "pin %u", pin);
        else
          std::snprintf(text, sizeof text, "node %u.%u", node, pin);
        return std::string(text);
      };
      Appendf(out, "    %s -> %s\n", end(c.FromNode, c.FromNodePin).c_str(), end(c.ToNode, c.ToNodePin).c_str());
    }
  }
  plat::ks::CloseHandle(filter);
  return out;
}

std::string DescribeControlPanel(PDEVICE_OBJECT fdo) {
  // The device's private set {D0A84405-C689-44A0-8717-32C94DB9787F}.
  static constexpr GUID kControlPanel = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};
  HANDLE filter = nullptr;
  std::string out;
  if (!NT_SUCCESS(plat::ks::OpenFilter(fdo, u"AA_Topology", &filter))) return "    (\"AA_Topology\" cannot be opened)\n";
  auto get = [&](ULONG id, void* value, ULONG size) {
    KSPROPERTY request{kControlPanel, id, KSPROPERTY_TYPE_GET};
    ULONG returned = 0;
    NTSTATUS status = plat::ks::Property(filter, &request, sizeof request, value, size, &returned);
    if (NT_SUCCESS(status) && returned < size) status = STATUS_UNSUCCESSFUL;
    return status;
  };
  auto refused = [&](const char* what, NTSTATUS status) {
    Appendf(out, "    %-20s (not answered: %s)\n", what, StatusName(status).c_str());
  };
  ULONG info[3] = {};
  if (NTSTATUS status = get(1, info, sizeof info); NT_SUCCESS(status))
    Appendf(out, "    %-20s %04X:%04X, capability 0x%08X\n", "device", info[0] & 0xFFFF, info[0] >> 16, info[2]);
  else
    refused("device", status);
  ULONG version[2] = {};
  if (NTSTATUS status = get(11, version, sizeof version); NT_SUCCESS(status))
    Appendf(out, "    %-20s %u.%u\n", "interface version", version[0], version[1]);
  else
    refused("interface version", status);
  LONG speakers[3] = {};
  if (NTSTATUS status = get(4, speakers, sizeof speakers); NT_SUCCESS(status))
  {
    // In the words `kt540 control` takes.
    const char* mode = speakers[0] == 1 ? "3d" : speakers[0] == 0 ? "common" : "?";
    const std::pair<LONG, const char*> configs[] = {{1, "headphones"}, {2, "mono"}, {3, "quad"},       {4, "stereo"},
                                                    {5, "surround"},   {6, "5.1"},  {7, "7.1"},        {19, "six-channel"},
                                                    {20, "six-channel-front-fold"}};
    std::string config = std::to_string(speakers[1]);
    for (const auto& [code, name] : configs)
      if ((speakers[1] & 0xFFFF) == code) config = name;
    Appendf(out, "    %-20s listener mode %s, speaker configuration %s\n", "speakers", mode, config.c_str());
  }
  else
    refused("speakers", status);
  ULONG mask = 0;
  if (NTSTATUS status = get(104, &mask, sizeof mask); NT_SUCCESS(status))
    Appendf(out, "    %-20s 0x%X\n", "channel mask", mask);
  else
    refused("channel mask", status);
  ULONG rate[2] = {};
  if (NTSTATUS status = get(105, rate, sizeof rate); NT_SUCCESS(status))
    Appendf(out, "    %-20s %u Hz\n", "output rate", rate[0]);
  else
    refused("output rate", status);
  // The topology's node controls, as `kt540 control` lists them.
  Appendf(out, "  mixer\n");
  for (const MixerControl& c : MixerControls(filter)) out += "    " + MixerDescribe(filter, c);
  plat::ks::CloseHandle(filter);
  return out;
}

}  // namespace host
