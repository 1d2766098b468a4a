// Where a run keeps the machine between runs: the state folder of --state, or
// by default the user's own (the XDG state folder), or nothing with --fresh.
// The folder remembers the device that was plugged in last, so that a later
// run without --family or --device plays on the machine whose settings it
// finds there.
#pragma once

#include <string>

namespace host {

// $XDG_STATE_HOME/kt540, else $HOME/.local/state/kt540; "" when neither
// names an absolute folder (the run is then in memory).
std::string DefaultStateDir();

// The device a state folder remembers: "--device NAME" or a family and its
// variant ("" for the family's default).
struct RememberedDevice {
  std::string device, family, variant;
  bool empty() const { return device.empty() && family.empty(); }
};
// How the device is named to a person: "family E variant 7312", "device generic-uac1".
std::string DescribeDevice(const RememberedDevice& d);

// What `dir`'s "device" file says; empty when there is none or it cannot be read.
RememberedDevice ReadRememberedDevice(const std::string& dir);
// Writes it (through a temporary file, so a stopped run leaves the old one).
bool WriteRememberedDevice(const std::string& dir, const RememberedDevice& d);

// Whether `file` (as a writer would reach it: links and ".." in its folder
// resolved) lies in a state folder's machine system folder, root/WINDOWS,
// which holds the machine's own files (its INI file, its coefficient file).
bool InMachineSystemFolder(const std::string& file);

}  // namespace host
