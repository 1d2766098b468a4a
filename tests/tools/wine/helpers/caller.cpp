// Test helper: plays the setup program that runs the uninstaller silently.
// It owns a window, starts "ZynRemoveDriver.exe SILENCE <its handle>" (or the
// arguments given, with %H replaced by the handle), and reports whether the
// done message (0x500, both parameters 0) arrived before the uninstaller ended.
// Programs named after the arguments are started first, as running companions;
// those still running afterwards are ended once they are counted:
//   posted=<0|1> exit=<uninstaller's exit code> running_after=<companions still running>
//   alive=<one digit per companion, in order: 1 still running, 0 ended>
// "caller --through <program> <arguments...>" plays the program that starts the
// setup program: it runs <program> (a copy of this one) with the arguments,
// waits for it and prints "through exit=<its exit code>" when it has ended; the
// program prints the lines above.
// "caller --via-start <arguments...>" starts the uninstaller through
// "cmd /c start", a helper that ends at once, so that the setup program is not
// among the uninstaller's starters; then it waits for the uninstaller as above.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "startprocess.h"

namespace {
bool g_posted = false;
LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER + 0x100 && w == 0 && l == 0) g_posted = true;
  return DefWindowProcA(h, m, w, l);
}
}  // namespace

// The running uninstaller, found by its image name (bounded: wine starts it
// in well under 30 s); null when it never showed.
HANDLE FindUninstaller() {
  for (int t = 0; t < 600; ++t) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 pe{};
    pe.dwSize = sizeof pe;
    DWORD pid = 0;
    for (BOOL more = Process32First(snap, &pe); more && !pid; more = Process32Next(snap, &pe))
      if (!lstrcmpiA(pe.szExeFile, "ZynRemoveDriver.exe")) pid = pe.th32ProcessID;
    CloseHandle(snap);
    if (pid) return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
    Sleep(50);
  }
  return nullptr;
}

// Starts the uninstaller through "cmd /c start" (in the same console, "/b",
// so that what it prints reaches this program's output) and returns the uninstaller's
// handle. A start that cmd could not make (cmd fails, or wine's process
// creation behind "start" did) ran nothing, so it is made once more.
HANDLE StartViaStart(const std::string& args) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    PROCESS_INFORMATION pi{};
    if (!StartProcess("cmd.exe /c start \"\" /b ZynRemoveDriver.exe " + args, TRUE, &pi)) return nullptr;
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 259;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (code == 0) return FindUninstaller();
    std::fprintf(stderr, "cmd /c start failed (exit code %lu)\n", code);
  }
  return nullptr;
}

int Through(int argc, char** argv) {
  std::string cmd = argv[2];
  for (int i = 3; i < argc; ++i) cmd += std::string(" \"") + argv[i] + "\"";
  PROCESS_INFORMATION pi{};
  if (!StartProcess(cmd, TRUE, &pi)) {
    std::printf("start of %s failed %lu\n", argv[2], GetLastError());
    return 2;
  }
  WaitForSingleObject(pi.hProcess, 180000);
  DWORD code = 259;
  GetExitCodeProcess(pi.hProcess, &code);
  std::printf("through exit=%lu\n", code);
  std::fflush(stdout);
  return static_cast<int>(code);
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--through") return Through(argc, argv);
  const bool viaStart = argc >= 2 && std::string(argv[1]) == "--via-start";
  if (viaStart) {
    --argc;
    ++argv;
  }
  WNDCLASSA wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "KtSetupCaller";
  RegisterClassA(&wc);
  HWND w = CreateWindowA("KtSetupCaller", "setup", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
  char handle[32];
  std::snprintf(handle, sizeof handle, "%lu", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(w)));
  std::string args = argc > 1 ? argv[1] : "SILENCE %H";
  for (size_t at; (at = args.find("%H")) != std::string::npos;) args.replace(at, 2, handle);
  std::vector<HANDLE> companions;
  for (int i = 2; i < argc; ++i) {
    PROCESS_INFORMATION cpi{};
    if (!StartProcess(argv[i], FALSE, &cpi)) {
      std::printf("start of %s failed %lu\n", argv[i], GetLastError());
      return 2;
    }
    WaitForInputIdle(cpi.hProcess, 10000);
    companions.push_back(cpi.hProcess);
  }
  PROCESS_INFORMATION pi{};
  if (viaStart) {
    pi.hProcess = StartViaStart(args);
    if (!pi.hProcess) {
      std::printf("start via cmd failed\n");
      return 2;
    }
  } else if (!StartProcess("ZynRemoveDriver.exe " + args, TRUE, &pi)) {
    std::printf("start failed %lu\n", GetLastError());
    return 2;
  }
  // Service our window until the uninstaller has ended (bounded by wine's own pace).
  for (DWORD t0 = GetTickCount(); GetTickCount() - t0 < 120000;) {
    DWORD r = MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, 1000, QS_ALLINPUT);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    if (r == WAIT_OBJECT_0) break;
  }
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  DWORD code = 259;
  GetExitCodeProcess(pi.hProcess, &code);
  int running = 0;
  std::string alive;
  for (HANDLE h : companions) {
    const bool runs = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    running += runs ? 1 : 0;
    alive += runs ? '1' : '0';
    if (runs) TerminateProcess(h, 0);
  }
  std::printf("posted=%d exit=%lu running_after=%d alive=%s\n", g_posted ? 1 : 0, code, running, alive.c_str());
  std::fflush(stdout);
  return 0;
}
