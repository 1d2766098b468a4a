#include "windowsversion.h"

#include <windows.h>

#include <cstring>

#include "windowsfamily.h"

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(OSVERSIONINFOEXA) == 156 && sizeof(OSVERSIONINFOA) == 148, "32-bit version records");
#endif

int GetWindowsFamily() {
  OSVERSIONINFOEXA vi;
  std::memset(&vi, 0, sizeof vi);
  vi.dwOSVersionInfoSize = sizeof vi;
  if (!::GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&vi))) {
    // Systems before the extended record answer the short one.
    vi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!::GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&vi))) return kt::uninst::kWinOther;
  }
  vi.szCSDVersion[sizeof vi.szCSDVersion - 1] = '\0';
  return kt::uninst::WindowsFamilyFromVersion(vi.dwPlatformId, vi.dwMajorVersion, vi.dwMinorVersion,
                                              vi.szCSDVersion);
}

bool IsNtPlatform() { return (::GetVersion() & 0x80000000u) == 0; }
