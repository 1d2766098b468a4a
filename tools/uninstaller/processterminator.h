// Finds a running process by its image name and ends it, first by closing its
// windows and then by force. The process walks are resolved at run time so the
// program starts on systems with either of them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class CProcessTerminator {
 public:
  // The walks' entry points come from the platform's "Kernel32" and
  // "ntdll.dll"; other modules stand for a system that lacks them.
  explicit CProcessTerminator(const char* kernel32 = "Kernel32", const char* ntdll = "ntdll.dll");
  ~CProcessTerminator();
  CProcessTerminator(const CProcessTerminator&) = delete;
  CProcessTerminator& operator=(const CProcessTerminator&) = delete;

  // Decides whether a process of the wanted name is the one to take: its
  // identifier and its image as a full path (empty when the platform does not
  // tell it). A process it refuses is passed over and the walk goes on.
  using ProcessFilter = bool (*)(DWORD processId, const char* imagePath, void* context);

  // SYNCHRONIZE | PROCESS_TERMINATE, inheritable; null when none runs. The caller closes it.
  HANDLE OpenProcessByName(const char* imageName, DWORD* processId, ProcessFilter filter = nullptr,
                           void* context = nullptr);
  bool TerminateProcessByName(const char* imageName, ProcessFilter filter = nullptr, void* context = nullptr);
  // This process, the one that started it, and so on up, by the walk that
  // OpenProcessByName uses (this process alone where there is none). A
  // system without tool-help (Windows NT 4.0) names the parents in its
  // native process records.
  enum class Walk { kToolhelp, kNative };
  std::vector<DWORD> SelfAndAncestors();
  std::vector<DWORD> SelfAndAncestors(Walk walk);
  // The same chain from another process: it, the one that started it, and so on up.
  std::vector<DWORD> ProcessAndAncestors(DWORD processId);
  std::vector<DWORD> ProcessAndAncestors(DWORD processId, Walk walk);
  // The full path of a running process's image, by the walk's record of it
  // (Windows 9x names the path there) or by what the platform tells; empty
  // when nothing tells it.
  std::string ImagePathOfProcess(DWORD processId);
  static BOOL CALLBACK CloseProcessWindowsProc(HWND hwnd, LPARAM processId);

  // How long a process may take to close its windows before it is terminated.
  static constexpr DWORD kGraceMs = 5000;

  // The two process walks that OpenProcessByName chooses between; both need
  // their entry points resolved.
  HANDLE WalkToolhelp(const char* imageName, DWORD* processId, ProcessFilter filter = nullptr,
                      void* context = nullptr);
  HANDLE WalkNative(const char* imageName, DWORD* processId, ProcessFilter filter = nullptr, void* context = nullptr);
  bool HasToolhelpWalk() const { return m_pfnCreateSnapshot && m_pfnProcessFirst && m_pfnProcessNext; }
  bool HasNativeWalk() const { return m_pfnQuerySystemInformation && m_pfnGetProcessHeap && m_pfnHeapAlloc && m_pfnHeapFree; }
  // Resolves the native walk's entry points too, where the tool-help walk
  // made that unnecessary.
  void ResolveNativeWalk();

 private:
  // Reads the native process list and hands each record's identifier, parent
  // and ANSI name to `visit` until it returns true; false when the list could
  // not be read (the thread's last error then says why).
  using NativeVisitor = bool (*)(DWORD pid, DWORD parent, const char* name, void* context);
  bool VisitNative(NativeVisitor visit, void* context);

  const char* m_pszNtdll;
  HMODULE m_hKernel32 = nullptr;
  FARPROC m_pfnCreateSnapshot = nullptr;
  FARPROC m_pfnProcessFirst = nullptr;
  FARPROC m_pfnProcessNext = nullptr;
  HMODULE m_hNtdll = nullptr;
  FARPROC m_pfnQuerySystemInformation = nullptr;
  FARPROC m_pfnGetProcessHeap = nullptr;
  FARPROC m_pfnHeapAlloc = nullptr;
  FARPROC m_pfnHeapFree = nullptr;
};
