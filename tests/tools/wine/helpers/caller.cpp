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
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
bool g_posted = false;
LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER + 0x100 && w == 0 && l == 0) g_posted = true;
  return DefWindowProcA(h, m, w, l);
}
}  // namespace

int Through(int argc, char** argv) {
  std::string cmd = argv[2];
  for (int i = 3; i < argc; ++i) cmd += std::string(" \"") + argv[i] + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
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
    STARTUPINFOA csi{};
    csi.cb = sizeof csi;
    PROCESS_INFORMATION cpi{};
    std::string c = argv[i];
    if (!CreateProcessA(nullptr, c.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &csi, &cpi)) {
      std::printf("start of %s failed %lu\n", argv[i], GetLastError());
      return 2;
    }
    WaitForInputIdle(cpi.hProcess, 10000);
    companions.push_back(cpi.hProcess);
  }
  std::string cmd = "ZynRemoveDriver.exe " + args;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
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
