// `kt540 control`: the device's control-panel settings, read and changed
// as the control panel application does, through property requests on the
// "AA_Topology" filter, in the habits of mixer tools:
//   kt540 control                      every item: id, name, type, range, value
//   kt540 control get ITEM             one item (NAME, numid=N or N; id=N: each item of property N)
//   kt540 control set ITEM VALUE…      change it, then show it
// The values persist in the state folder, and a later run (play) uses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "ksclient.h"

namespace host {

struct ControlResult {
  int exitCode = 0;   // 0; 1 the driver refused, the state folder is busy or the run had problems; 2 bad input
  std::string out;    // what stdout gets
  std::string error;  // one line when exitCode is not 0
};

// Checks the operands (action, item, values) before anything starts: bad
// input leaves the machine and the state folder untouched.
ControlResult RunControl(const Options& o);

// The value of control item `name` (its first), as a get reads it from the
// started device's "AA_Topology"; nothing where it cannot be read.
std::optional<double> ReadControlItem(PDEVICE_OBJECT fdo, const std::string& name);

// What the device's S/PDIF output is set to: the mode saved (the S/PDIF
// record's byte 0) and the modes the device lacks (byte 1). None for a
// device without the output.
struct SpdifState {
  uint8_t mode = 0;
  uint8_t lacking = 0;
};
std::optional<SpdifState> ReadSpdifState(PDEVICE_OBJECT fdo);
// Whether an encoder runs for it (AC-3 or DTS, which the device has), so
// that the line carries its bursts and the engine mixes 5.1 into it.
bool SpdifEncodes(const SpdifState& s);
// The mode as `kt540 control` names it ("ac3", "pcm-48k").
std::string SpdifModeName(uint8_t mode);

}  // namespace host
