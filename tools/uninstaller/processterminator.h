// Finds a running process by its image name and ends it, first by closing its
// windows and then by force. The process walks are resolved at run time so the
// program starts on systems with either of them.
#pragma once

#include <windows.h>

class CProcessTerminator {
 public:
  CProcessTerminator();
  ~CProcessTerminator();
  CProcessTerminator(const CProcessTerminator&) = delete;
  CProcessTerminator& operator=(const CProcessTerminator&) = delete;

  // SYNCHRONIZE | PROCESS_TERMINATE, inheritable; null when none runs. The caller closes it.
  HANDLE OpenProcessByName(const char* imageName, DWORD* processId);
  bool TerminateProcessByName(const char* imageName);
  static BOOL CALLBACK CloseProcessWindowsProc(HWND hwnd, LPARAM processId);

  // How long a process may take to close its windows before it is terminated.
  static constexpr DWORD kGraceMs = 5000;

  // The two process walks that OpenProcessByName chooses between; both need
  // their entry points resolved.
  HANDLE WalkToolhelp(const char* imageName, DWORD* processId);
  HANDLE WalkNative(const char* imageName, DWORD* processId);
  bool HasNativeWalk() const { return m_pfnQuerySystemInformation && m_pfnGetProcessHeap && m_pfnHeapAlloc && m_pfnHeapFree; }
  // Resolves the native walk's entry points too, where the tool-help walk
  // made that unnecessary.
  void ResolveNativeWalk();

 private:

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
