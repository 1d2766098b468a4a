// The machine's disk carries the virtualiser's coefficient data file where
// the driver looks for it, as the device software installs it.
#pragma once

#include <string>

namespace plat {
class Machine;
}

// Writes the project's own file as System32\ZynFltr.dll and
// System32\Fltr540.dll under the machine's SystemRoot, unless a file is
// already there. False with `error` set when the disk refuses it.
bool SeedCoefficientFile(plat::Machine& machine, std::string& error);
