// The topology filter's node controls as a mixer shows them: volumes in dB
// with the node's range and step, mutes and AGC switches, the record
// selector's sources by name, read and set through the nodes' properties,
// as amixer does for a sound card's simple controls. Names come from the
// topology: the source a node's chain starts at ("line", "mic", ...), the
// path it is on ("capture" when it feeds the record selector) and its kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.h"
#include "ksmedia.h"

namespace host {

struct MixerControl {
  enum class Type { Volume, Mute, Agc, Mux };
  std::string name;
  ULONG node = 0;
  Type type = Type::Volume;
  int channels = 1;
  double minDb = 0, maxDb = 0, stepDb = 0;  // volume
  std::vector<std::pair<std::string, ULONG>> sources;  // mux: name, input
};

// The controls of an open topology filter, in node order.
std::vector<MixerControl> MixerControls(HANDLE topology);

// "type=DB,access=rw,values=2,range=-34.5..12 dB step 1.5 : values=0,0"
// (after the caller's numid and name); `device` names the device when a
// node does not answer.
std::string MixerDescribe(HANDLE topology, const MixerControl& c);

// The same as a JSON object: node, name, type, count, min/max/step (dB), choices, values.
nlohmann::json MixerJson(HANDLE topology, const MixerControl& c);

// What a set of `c` must be, for messages; the values of a set parsed
// (nullopt: refused).
std::string MixerAccepted(const MixerControl& c);
// One value given for a control of several channels stands for each of
// them; any other count is left as it was given.
std::vector<std::string> MixerSpread(const MixerControl& c, const std::vector<std::string>& given);
bool MixerParse(const MixerControl& c, const std::vector<std::string>& given, std::vector<LONG>& values);
// Sets each channel that does not hold its value yet; `changed` gets a bit
// per channel that was set (those before a refusal stay set).
NTSTATUS MixerSet(HANDLE topology, const MixerControl& c, const std::vector<LONG>& values, int* changed = nullptr);

// The control as `kt540 control` lists it with its `numid`: a line, or
// with `json` one JSON object on one line.
std::string MixerShow(HANDLE topology, const MixerControl& c, uint32_t numid, bool json);

// `kt540 control get|set KEY ...` (args) of the node control KEY names
// (NAME, name=NAME or numid=N, the controls numbered after `numidBase`):
// its line, or the refusal, in `r`. False when no control has that name.
bool MixerCommand(HANDLE topology, const std::vector<std::string>& args, uint32_t numidBase, bool json, ControlResult& r);

}  // namespace host
