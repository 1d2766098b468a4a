// What one load of the driver keeps in its globals, reset for tests that
// load the driver again into the same process (the system loads the image
// afresh, so the driver itself never resets them).
#pragma once

#include "oscode.h"

namespace kttest {

inline void ResetOsCodeCache() { g_OsCodeCache = OsCodeCache{}; }

}  // namespace kttest
