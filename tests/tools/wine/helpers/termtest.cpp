// Test helper: starts each named helper process, then ends all of them at
// once with CProcessTerminator, one thread each, and prints per process
//   <name> result=<0|1> exit=<code> ms=<time TerminateProcessByName took>
// and finally "absent result=<0|1>" for a name that does not run.
//   termtest second <name>: two instances, one call: "second ended=<n> running=<n>"
//   termtest native <name>: the native process walk finds the started process by
//     its name in capitals, and a child of this program finds this program as
//     its parent by the native walk as by tool-help:
//     "native found=<0|1> pid_match=<0|1> absent=<0|1> ancestors=<0|1>"
//   termtest neither <name>: a terminator on a system with neither walk (its
//     modules lack the entry points) finds nothing and ends nothing, at once:
//     "neither result=<0|1> open=<0|1> ms=<time> running=<0|1> chain=<length>"
//   termtest chain <pid>: exit code 1 when <pid> is this program's parent in
//     the native walk's chain of ancestors and both walks give the same chain
#include <windows.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "processterminator.h"
#include "startprocess.h"

namespace {

struct Job {
  std::string name;
  PROCESS_INFORMATION pi{};
  bool result = false;
  DWORD ms = 0;
};

DWORD WINAPI End(void* p) {
  auto* job = static_cast<Job*>(p);
  CProcessTerminator pt;
  DWORD t0 = GetTickCount();
  job->result = pt.TerminateProcessByName(job->name.c_str());
  job->ms = GetTickCount() - t0;
  return 0;
}

bool Start(const std::string& name, PROCESS_INFORMATION* pi) { return StartProcess(name, FALSE, pi) != FALSE; }

BOOL CALLBACK CountTitled(HWND h, LPARAM p) {
  auto* want = reinterpret_cast<std::pair<const char*, int>*>(p);
  char title[64] = {};
  GetWindowTextA(h, title, sizeof title);
  if (!std::strcmp(title, want->first)) ++want->second;
  return TRUE;
}

// Waits until `n` windows carry the title (bounded: wine starts them in well under 20 s).
bool WaitForWindows(const char* title, int n) {
  for (int t = 0; t < 400; ++t) {
    std::pair<const char*, int> want{title, 0};
    EnumWindows(CountTitled, reinterpret_cast<LPARAM>(&want));
    if (want.second >= n) return true;
    Sleep(50);
  }
  return false;
}

int Second(const char* name) {
  PROCESS_INFORMATION a{}, b{};
  if (!Start(name, &a) || !Start(name, &b) || !WaitForWindows(name, 2)) return 2;
  CProcessTerminator pt;
  pt.TerminateProcessByName(name);
  HANDLE both[] = {a.hProcess, b.hProcess};
  WaitForMultipleObjects(2, both, FALSE, 10000);
  int running = 0;
  for (HANDLE h : both) running += WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? 1 : 0;
  std::printf("second ended=%d running=%d\n", 2 - running, running);
  for (HANDLE h : both) TerminateProcess(h, 0);
  return 0;
}

// The chain of ancestors by the native walk, as a system without tool-help
// (Windows NT 4.0) gives it: it must name the parent, as tool-help does.
int Chain(const char* parent) {
  CProcessTerminator pt;
  pt.ResolveNativeWalk();
  if (!pt.HasNativeWalk()) return 3;
  const std::vector<DWORD> native = pt.SelfAndAncestors(CProcessTerminator::Walk::kNative);
  const std::vector<DWORD> toolhelp = pt.SelfAndAncestors(CProcessTerminator::Walk::kToolhelp);
  const bool ok = native.size() >= 2 && native[0] == GetCurrentProcessId() &&
                  native[1] == std::strtoul(parent, nullptr, 10) && native == toolhelp;
  return ok ? 1 : 0;
}

int Neither(const char* name) {
  PROCESS_INFORMATION pi{};
  if (!Start(name, &pi) || !WaitForWindows(name, 1)) return 2;
  CProcessTerminator pt("user32", "user32.dll");
  if (pt.HasToolhelpWalk() || pt.HasNativeWalk()) return 3;
  DWORD pid = 0;
  HANDLE h = pt.OpenProcessByName(name, &pid);
  const DWORD t0 = GetTickCount();
  const bool result = pt.TerminateProcessByName(name);
  const DWORD ms = GetTickCount() - t0;
  const bool running = WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT;
  std::printf("neither result=%d open=%d ms=%lu running=%d chain=%lu\n", result ? 1 : 0, h ? 1 : 0, ms,
              running ? 1 : 0, static_cast<unsigned long>(pt.SelfAndAncestors().size()));
  if (h) CloseHandle(h);
  TerminateProcess(pi.hProcess, 0);
  return 0;
}

int Native(const char* name) {
  PROCESS_INFORMATION pi{};
  if (!Start(name, &pi) || !WaitForWindows(name, 1)) return 2;
  CProcessTerminator pt;
  pt.ResolveNativeWalk();
  if (!pt.HasNativeWalk()) return 3;
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  DWORD pid = 0, none = 0;
  HANDLE h = pt.WalkNative(upper.c_str(), &pid);
  HANDLE absent = pt.WalkNative("nosuchprocess.exe", &none);
  PROCESS_INFORMATION child{};
  DWORD chain = 0;
  if (Start("termtest.exe chain " + std::to_string(GetCurrentProcessId()), &child) &&
      WaitForSingleObject(child.hProcess, 20000) == WAIT_OBJECT_0)
    GetExitCodeProcess(child.hProcess, &chain);
  std::printf("native found=%d pid_match=%d absent=%d ancestors=%d\n", h ? 1 : 0, pid == pi.dwProcessId ? 1 : 0,
              absent ? 0 : 1, chain == 1 ? 1 : 0);
  if (h) CloseHandle(h);
  TerminateProcess(pi.hProcess, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "second")) return Second(argv[2]);
  if (argc == 3 && !std::strcmp(argv[1], "native")) return Native(argv[2]);
  if (argc == 3 && !std::strcmp(argv[1], "neither")) return Neither(argv[2]);
  if (argc == 3 && !std::strcmp(argv[1], "chain")) return Chain(argv[2]);
  std::vector<Job> jobs(argc - 1);
  for (int i = 1; i < argc; ++i) {
    Job& j = jobs[i - 1];
    j.name = argv[i];
    if (!Start(j.name, &j.pi)) {
      std::printf("%s start failed %lu\n", argv[i], GetLastError());
      return 2;
    }
  }
  // Helpers with a window are ready once it exists (bounded: wine starts them in well under 20 s).
  for (Job& j : jobs) {
    if (j.name == "windowless.exe") continue;
    for (int t = 0; t < 400 && !FindWindowA(nullptr, j.name.c_str()); ++t) Sleep(50);
    if (!FindWindowA(nullptr, j.name.c_str())) {
      std::printf("%s never showed its window\n", j.name.c_str());
      return 3;
    }
  }
  std::vector<HANDLE> threads;
  for (Job& j : jobs) threads.push_back(CreateThread(nullptr, 0, End, &j, 0, nullptr));
  WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 30000);
  for (Job& j : jobs) {
    WaitForSingleObject(j.pi.hProcess, 10000);
    DWORD code = 259;
    GetExitCodeProcess(j.pi.hProcess, &code);
    std::printf("%s result=%d exit=%lu ms=%lu\n", j.name.c_str(), j.result ? 1 : 0, code, j.ms);
  }
  CProcessTerminator pt;
  DWORD pid = 0;
  HANDLE h = pt.OpenProcessByName("nosuchprocess.exe", &pid);
  std::printf("absent result=%d open=%d\n", pt.TerminateProcessByName("nosuchprocess.exe") ? 1 : 0, h ? 1 : 0);
  std::fflush(stdout);
  return 0;
}
