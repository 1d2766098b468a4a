// A driver status as a person reads it: its name and what it means here.
#pragma once

#include <string>

#include "ntdef.h"

namespace host {

// "STATUS_INVALID_PARAMETER (0xC000000D: the driver does not take this request or value)";
// an unnamed status is its number alone.
std::string StatusName(NTSTATUS status, bool meaning = true);

}  // namespace host
