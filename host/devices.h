// `kt540 devices`: the device catalogue, one line a chip variant, as the
// driver sees each one when it is plugged into a machine of its own.
#pragma once

#include <string>

#include "options.h"

namespace host {

struct DevicesResult {
  int exitCode = 0;   // 0; 1 a variant's machine could not be built
  std::string out;    // the table
  std::string error;  // one line when exitCode is not 0
};

DevicesResult RunDevices(const Options& o);

}  // namespace host
