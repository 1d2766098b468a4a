// What one load of the driver keeps in its globals, reset for tests that
// load the driver again into the same process (the system loads the image
// afresh, so the driver itself never resets them).
#pragma once

#include "oscode.h"

namespace kttest {

inline void ResetOsCodeCache() { g_OsCodeCacheSeam.Reset(); }
// An empty cache for a test that loads the driver, emptied again when the
// answer goes.
[[nodiscard]] inline plat::SeamRestorer<OsCodeCache> FreshOsCodeCache() { return g_OsCodeCacheSeam.Install(nullptr); }

}  // namespace kttest
