// How the test helpers start programs. On a loaded machine wine's process
// creation now and then fails before the program runs (ERROR_INTERNAL_ERROR,
// 1359): nothing of the program ran then, so starting it once more is safe.
// A second failure is the helper's own and is reported by its caller.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

inline BOOL StartProcess(const std::string& commandLine, BOOL inheritHandles, PROCESS_INFORMATION* pi) {
  for (int attempt = 0;; ++attempt) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    std::string line = commandLine;  // CreateProcessA may write into it
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, inheritHandles, 0, nullptr, nullptr, &si, pi))
      return TRUE;
    const DWORD error = GetLastError();
    if (attempt == 1) {
      SetLastError(error);
      return FALSE;
    }
    std::fprintf(stderr, "starting %s failed (error %lu); starting it once more\n", commandLine.c_str(), error);
    std::fflush(stderr);
  }
}
