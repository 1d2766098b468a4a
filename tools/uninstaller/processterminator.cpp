#include "processterminator.h"

#include <tlhelp32.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>

#include <string>
#include <utility>
#include <vector>

#include "matching.h"
#include "text.h"

namespace {

using CreateSnapshotFn = HANDLE(WINAPI*)(DWORD, DWORD);
using ProcessWalkFn = BOOL(WINAPI*)(HANDLE, LPPROCESSENTRY32);
using QuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
using GetProcessHeapFn = HANDLE(WINAPI*)();
using HeapAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapFreeFn = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);

constexpr ULONG kSystemProcessInformation = 5;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

#if defined(__i386__) || defined(_M_IX86)
// The 32-bit records the walks read, at the sizes and offsets the platform
// gives them.
static_assert(sizeof(PROCESSENTRY32) == 296, "tool-help entry");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, NextEntryOffset) == 0, "native record: next offset");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, ImageName) == 56, "native record: image name");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, ImageName.Buffer) == 60, "native record: name buffer");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == 68, "native record: process id");
#endif

template <typename T>
T As(FARPROC p) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(p));
}

// The full path of a process's image: the walk's own text where it is one
// (Windows 9x), else what the platform tells (Windows Vista and later and
// wine directly, Windows NT through the process-status library). Empty when
// nothing tells it.
std::string ImagePathOf(DWORD pid, const char* exeFile) {
  if (std::strchr(exeFile, '\\')) return exeFile;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!h) h = ::OpenProcess(0x1000 /* PROCESS_QUERY_LIMITED_INFORMATION */, FALSE, pid);
  if (!h) return {};
  char buf[kt::uninst::kMaxPath] = {};
  DWORD n = sizeof buf;
  using FullNameFn = BOOL(WINAPI*)(HANDLE, DWORD, LPSTR, PDWORD);
  using ModuleNameFn = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);
  std::string out;
  if (auto full = As<FullNameFn>(::GetProcAddress(::GetModuleHandleA("kernel32"), "QueryFullProcessImageNameA"))) {
    if (full(h, 0, buf, &n) && n < sizeof buf) out.assign(buf, n);
  } else if (HMODULE psapi = ::LoadLibraryA("psapi.dll")) {
    if (auto module = As<ModuleNameFn>(::GetProcAddress(psapi, "GetModuleFileNameExA"))) {
      n = module(h, nullptr, buf, sizeof buf);
      if (n > 0 && n < sizeof buf) out.assign(buf, n);
    }
    ::FreeLibrary(psapi);
  }
  ::CloseHandle(h);
  return out;
}

}  // namespace

CProcessTerminator::CProcessTerminator(const char* kernel32, const char* ntdll) : m_pszNtdll(ntdll) {
  m_hKernel32 = ::LoadLibraryA(kernel32);
  if (!m_hKernel32) return;
  m_pfnCreateSnapshot = ::GetProcAddress(m_hKernel32, "CreateToolhelp32Snapshot");
  m_pfnProcessFirst = ::GetProcAddress(m_hKernel32, "Process32First");
  m_pfnProcessNext = ::GetProcAddress(m_hKernel32, "Process32Next");
  if (m_pfnCreateSnapshot && m_pfnProcessFirst && m_pfnProcessNext) return;
  ResolveNativeWalk();
}

void CProcessTerminator::ResolveNativeWalk() {
  if (!m_hKernel32 || m_hNtdll) return;
  m_hNtdll = ::LoadLibraryA(m_pszNtdll);
  if (!m_hNtdll) return;
  m_pfnQuerySystemInformation = ::GetProcAddress(m_hNtdll, "ZwQuerySystemInformation");
  m_pfnGetProcessHeap = ::GetProcAddress(m_hKernel32, "GetProcessHeap");
  m_pfnHeapAlloc = ::GetProcAddress(m_hKernel32, "HeapAlloc");
  m_pfnHeapFree = ::GetProcAddress(m_hKernel32, "HeapFree");
}

CProcessTerminator::~CProcessTerminator() {
  if (m_hKernel32) ::FreeLibrary(m_hKernel32);
  if (m_hNtdll) ::FreeLibrary(m_hNtdll);
}

HANDLE CProcessTerminator::OpenProcessByName(const char* imageName, DWORD* processId, ProcessFilter filter,
                                             void* context) {
  if (!m_hKernel32 || !imageName) return nullptr;
  if (HasToolhelpWalk()) return WalkToolhelp(imageName, processId, filter, context);
  if (HasNativeWalk()) return WalkNative(imageName, processId, filter, context);
  return nullptr;
}

std::vector<DWORD> CProcessTerminator::SelfAndAncestors() { return ProcessAndAncestors(::GetCurrentProcessId()); }

std::vector<DWORD> CProcessTerminator::SelfAndAncestors(Walk walk) {
  return ProcessAndAncestors(::GetCurrentProcessId(), walk);
}

std::vector<DWORD> CProcessTerminator::ProcessAndAncestors(DWORD processId) {
  return ProcessAndAncestors(processId, HasToolhelpWalk() ? Walk::kToolhelp : Walk::kNative);
}

std::vector<DWORD> CProcessTerminator::ProcessAndAncestors(DWORD processId, Walk walk) {
  std::vector<DWORD> chain{processId};
  std::vector<std::pair<DWORD, DWORD>> parents;
  if (walk == Walk::kToolhelp && HasToolhelpWalk()) {
    HANDLE snap = As<CreateSnapshotFn>(m_pfnCreateSnapshot)(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE || !snap) return chain;
    PROCESSENTRY32 pe;
    std::memset(&pe, 0, sizeof pe);
    pe.dwSize = sizeof pe;
    for (BOOL more = As<ProcessWalkFn>(m_pfnProcessFirst)(snap, &pe); more;
         more = As<ProcessWalkFn>(m_pfnProcessNext)(snap, &pe))
      parents.emplace_back(pe.th32ProcessID, pe.th32ParentProcessID);
    ::CloseHandle(snap);
  } else if (walk == Walk::kNative && HasNativeWalk()) {
    VisitNative(
        [](DWORD pid, DWORD parent, const char*, void* ctx) {
          static_cast<std::vector<std::pair<DWORD, DWORD>>*>(ctx)->emplace_back(pid, parent);
          return false;
        },
        &parents);
  }
  // Up the chain until a process has no known parent; a cycle (identifiers
  // used again) ends it too.
  for (std::size_t step = 0; step < parents.size(); ++step) {
    DWORD parent = 0;
    for (auto& [pid, ppid] : parents)
      if (pid == chain.back()) parent = ppid;
    bool seen = parent == 0;
    for (DWORD c : chain) seen |= c == parent;
    if (seen) break;
    chain.push_back(parent);
  }
  return chain;
}

HANDLE CProcessTerminator::WalkToolhelp(const char* imageName, DWORD* processId, ProcessFilter filter,
                                        void* context) {
  HANDLE snap = As<CreateSnapshotFn>(m_pfnCreateSnapshot)(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE || !snap) return nullptr;
  PROCESSENTRY32 pe;
  std::memset(&pe, 0, sizeof pe);
  pe.dwSize = sizeof pe;
  HANDLE found = nullptr;
  for (BOOL more = As<ProcessWalkFn>(m_pfnProcessFirst)(snap, &pe); more;
       more = As<ProcessWalkFn>(m_pfnProcessNext)(snap, &pe)) {
    pe.szExeFile[sizeof pe.szExeFile - 1] = '\0';
    if (!kt::uninst::ProcessNameMatches(pe.szExeFile, imageName)) continue;
    if (filter && !filter(pe.th32ProcessID, ImagePathOf(pe.th32ProcessID, pe.szExeFile).c_str(), context)) continue;
    found = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, TRUE, pe.th32ProcessID);
    if (processId) *processId = pe.th32ProcessID;
    break;
  }
  ::CloseHandle(snap);
  return found;
}

bool CProcessTerminator::VisitNative(NativeVisitor visit, void* context) {
  auto query = As<QuerySystemInformationFn>(m_pfnQuerySystemInformation);
  HANDLE heap = As<GetProcessHeapFn>(m_pfnGetProcessHeap)();
  auto alloc = As<HeapAllocFn>(m_pfnHeapAlloc);
  auto release = As<HeapFreeFn>(m_pfnHeapFree);
  ULONG size = 32768;
  void* buf = nullptr;
  LONG status;
  for (;;) {
    buf = alloc(heap, 0, size);
    if (!buf) {
      ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    status = query(kSystemProcessInformation, buf, size, nullptr);
    if (status != kStatusInfoLengthMismatch) break;
    release(heap, 0, buf);
    if (size > 0x40000000u / 2) {
      ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    size *= 2;
  }
  if (status < 0) {
    release(heap, 0, buf);
    ::SetLastError(static_cast<DWORD>(status));
    return false;
  }
  // Every record, and the offset to the next, must lie within what was read.
  for (ULONG at = 0; at <= size - sizeof(SYSTEM_PROCESS_INFORMATION);) {
    const auto* rec = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(static_cast<const BYTE*>(buf) + at);
    char name[kt::uninst::kMaxPath] = "Idle";
    if (rec->ImageName.Buffer) {
      int n = ::WideCharToMultiByte(CP_ACP, 0, rec->ImageName.Buffer, rec->ImageName.Length / 2, name,
                                    sizeof name - 1, nullptr, nullptr);
      name[n > 0 ? n : 0] = '\0';
    }
    const DWORD pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(rec->UniqueProcessId));
    const DWORD parent = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(rec->InheritedFromUniqueProcessId));
    if (visit(pid, parent, name, context) || rec->NextEntryOffset == 0 || rec->NextEntryOffset > size - at) break;
    at += rec->NextEntryOffset;
  }
  release(heap, 0, buf);
  return true;
}

HANDLE CProcessTerminator::WalkNative(const char* imageName, DWORD* processId, ProcessFilter filter,
                                      void* context) {
  struct Search {
    const char* imageName;
    ProcessFilter filter;
    void* context;
    DWORD pid;
    bool found;
  } search{imageName, filter, context, 0, false};
  VisitNative(
      [](DWORD pid, DWORD, const char* name, void* ctx) {
        auto* s = static_cast<Search*>(ctx);
        if (!kt::uninst::ProcessNameMatches(name, s->imageName)) return false;
        if (s->filter && !s->filter(pid, ImagePathOf(pid, name).c_str(), s->context)) return false;
        s->pid = pid;
        s->found = true;
        return true;
      },
      &search);
  if (!search.found) return nullptr;
  if (processId) *processId = search.pid;
  return ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, TRUE, search.pid);
}

std::string CProcessTerminator::ImagePathOfProcess(DWORD processId) {
  struct Find {
    DWORD pid;
    std::string exe;
  } find{processId, {}};
  if (HasToolhelpWalk()) {
    HANDLE snap = As<CreateSnapshotFn>(m_pfnCreateSnapshot)(TH32CS_SNAPPROCESS, 0);
    if (snap != INVALID_HANDLE_VALUE && snap) {
      PROCESSENTRY32 pe;
      std::memset(&pe, 0, sizeof pe);
      pe.dwSize = sizeof pe;
      for (BOOL more = As<ProcessWalkFn>(m_pfnProcessFirst)(snap, &pe); more;
           more = As<ProcessWalkFn>(m_pfnProcessNext)(snap, &pe))
        if (pe.th32ProcessID == processId) {
          pe.szExeFile[sizeof pe.szExeFile - 1] = '\0';
          find.exe = pe.szExeFile;
          break;
        }
      ::CloseHandle(snap);
    }
  } else if (HasNativeWalk()) {
    VisitNative(
        [](DWORD pid, DWORD, const char* name, void* ctx) {
          auto* f = static_cast<Find*>(ctx);
          if (pid != f->pid) return false;
          f->exe = name;
          return true;
        },
        &find);
  }
  return ImagePathOf(processId, find.exe.c_str());
}

BOOL CALLBACK CProcessTerminator::CloseProcessWindowsProc(HWND hwnd, LPARAM processId) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(hwnd, &owner);
  if (owner == static_cast<DWORD>(processId)) ::PostMessageA(hwnd, WM_CLOSE, 0, 0);
  return TRUE;
}

bool CProcessTerminator::TerminateProcessByName(const char* imageName, ProcessFilter filter, void* context) {
  DWORD pid = 0;
  HANDLE h = OpenProcessByName(imageName, &pid, filter, context);
  if (!h) return false;
  // Never this program itself, whatever name it was started under.
  if (pid == ::GetCurrentProcessId()) {
    ::CloseHandle(h);
    return false;
  }
  ::EnumWindows(CloseProcessWindowsProc, static_cast<LPARAM>(pid));
  if (::WaitForSingleObject(h, kGraceMs) == WAIT_OBJECT_0) {
    ::CloseHandle(h);
    return true;
  }
  BOOL ok = ::TerminateProcess(h, 0);
  ::CloseHandle(h);
  return ok != FALSE;
}
