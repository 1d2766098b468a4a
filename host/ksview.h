// What an application sees of a started filter: its pins (flow,
// communication, instances, category, name, data ranges), nodes and
// connections, read through kernel-streaming requests on a filter handle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ksclient.h"

namespace host {

// A pin's data range: its format GUIDs by name and, for audio, its limits.
struct RangeView {
  std::string major, sub, specifier;
  bool audio = false;
  ULONG maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
};

struct PinView {
  ULONG id = 0;
  std::string flow, communication;  // "in", "sink", ...
  ULONG instances = 0;
  std::optional<std::string> category, name;
  bool rangesReadable = false;
  std::vector<RangeView> ranges;
};

// A filter as an application reads it: pins, nodes by type, connections.
struct FilterView {
  std::vector<PinView> pins;
  bool nodesRead = false, connectionsRead = false;
  std::vector<std::string> nodes;
  std::vector<KSTOPOLOGY_CONNECTION> connections;
};

// A readable name for the GUIDs this device's filters use, or the GUID's text.
std::string GuidName(const GUID& guid);

// The filter `name` of the adapter `fdo`; false with `error` saying why it
// could not be opened.
bool ReadFilter(PDEVICE_OBJECT fdo, const std::u16string& name, FilterView& view, std::string& error);
// The view as indented text, and as an object of pins (each with its data
// ranges), nodes and connections.
std::string FilterText(const FilterView& view);
nlohmann::json FilterJson(const FilterView& view);

// ReadFilter's view as text; empty with `error` set when it cannot be read.
std::string DescribeFilter(PDEVICE_OBJECT fdo, const std::u16string& name, std::string& error);

// What the control-panel set of "AA_Topology" answers about the device and
// the engine's output: device information, interface version, speaker
// configuration, channel mask and output rate.
std::string DescribeControlPanel(PDEVICE_OBJECT fdo);
// The same as an object, with the topology's node controls as `kt540
// --json control` gives them.
nlohmann::json ControlPanelJson(PDEVICE_OBJECT fdo);

}  // namespace host
