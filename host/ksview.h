// What an application sees of a started filter: its pins (flow,
// communication, instances, category, name, data ranges), nodes and
// connections, read through kernel-streaming requests on a filter handle.
#pragma once

#include <string>

#include "ksclient.h"

namespace host {

// A readable name for the GUIDs this device's filters use, or the GUID's text.
std::string GuidName(const GUID& guid);

// The filter `name` of the adapter `fdo` as indented text; `error` says why
// it could not be opened (the text is then empty).
std::string DescribeFilter(PDEVICE_OBJECT fdo, const std::u16string& name, std::string& error);

// What the control-panel set of "AA_Topology" answers about the device and
// the engine's output: device information, interface version, speaker
// configuration, channel mask and output rate.
std::string DescribeControlPanel(PDEVICE_OBJECT fdo);

}  // namespace host
