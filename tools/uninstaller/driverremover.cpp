#include "driverremover.h"

#include <windows.h>
#include <setupapi.h>
#include <shlwapi.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "audiodriverquery.h"
#include "matching.h"
#include "paths.h"
#include "processterminator.h"
#include "text.h"
#include "windowsfamily.h"
#include "windowsversion.h"
#include "wininit.h"

using namespace kt::uninst;

char g_szDriverFileName[260];

namespace {

const char* const kCompanionTitles[] = {"Hidden USB 540 Main Window", "Hidden USB 540 Main Window Modify",
                                        "USB 3D 540 Sound Configuration", "kt540eye"};
const char* const kServices[] = {"vtrenxu", "vtrenu", "vtrenu32"};

std::string WindowsDir() {
  char buf[kMaxPath] = {};
  UINT n = ::GetWindowsDirectoryA(buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::string SystemDir() {
  char buf[kMaxPath] = {};
  UINT n = ::GetSystemDirectoryA(buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::string ProductIni() {
  auto p = ConcatPath(WindowsDir(), "\\system\\Kt540.ini");
  return p ? *p : std::string();
}

std::string IniValue(const std::string& ini, std::string_view section, std::string_view key) {
  if (ini.empty()) return {};
  char buf[kMaxPath] = {};
  ::GetPrivateProfileStringA(std::string(section).c_str(), std::string(key).c_str(), "", buf, sizeof buf,
                             ini.c_str());
  return buf;
}

std::string OwnImage() {
  char buf[kMaxPath] = {};
  DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::string RegText(HKEY root, const char* key, const char* value) {
  HKEY h;
  if (::RegOpenKeyExA(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return {};
  char buf[kMaxPath] = {};
  DWORD type = 0, size = sizeof buf - 1;
  std::string out;
  if (::RegQueryValueExA(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ))
    out.assign(buf, strnlen(buf, sizeof buf));
  ::RegCloseKey(h);
  return out;
}

// Calls `each` with the path of every subkey of the machine's `key`.
template <typename Each>
void ForEachSubkey(const char* key, Each each) {
  HKEY h;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return;
  char sub[kMaxPath];
  for (DWORD i = 0; i < 1000; ++i) {
    DWORD n = sizeof sub;
    if (::RegEnumKeyExA(h, i, sub, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (auto path = JoinPath(key, sub)) each(*path);
  }
  ::RegCloseKey(h);
}

const char kUninstallKey[] = "Software\\microsoft\\windows\\currentversion\\Uninstall\\Vantoro KT540 Sound Driver";

// The files the product registered as its driver: the ImagePath of each of
// its services, and on Windows 9x, where a WDM driver has no service, the
// device's own driver that the "NTMPDriver" value of the product device's
// driver key in the sound class names first.
std::vector<std::string> DriverImageNames() {
  std::vector<std::string> out;
  for (const char* name : kServices) {
    auto key = JoinPath("System\\CurrentControlSet\\Services", name);
    if (!key) continue;
    std::string image = RegText(HKEY_LOCAL_MACHINE, key->c_str(), "ImagePath");
    if (!image.empty()) out.push_back(image);
  }
  for (const char* cls : {"System\\CurrentControlSet\\Services\\Class\\MEDIA",
                          "System\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}"}) {
    ForEachSubkey(cls, [&](const std::string& key) {
      // Only the product's own device: its hardware ID or its description.
      const bool product =
          ToUpper(RegText(HKEY_LOCAL_MACHINE, key.c_str(), "MatchingDeviceId")).find(kHardwareId) != std::string::npos ||
          RegText(HKEY_LOCAL_MACHINE, key.c_str(), "DriverDesc") == kDeviceDescription;
      if (!product) return;
      std::string driver = NtmpDeviceDriver(RegText(HKEY_LOCAL_MACHINE, key.c_str(), "NTMPDriver"));
      if (!driver.empty()) out.push_back(std::move(driver));
    });
  }
  return out;
}

// An existing path with its short (8.3) names written out long, as setup
// programs of the 9x era often recorded them; the path itself where the
// platform cannot tell (Windows 95) or the path does not exist.
std::string LongPathOf(const std::string& path) {
  using LongPathFn = DWORD(WINAPI*)(LPCSTR, LPSTR, DWORD);
  auto longPath = reinterpret_cast<LongPathFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32"), "GetLongPathNameA")));
  char buf[kMaxPath] = {};
  DWORD n = longPath && !path.empty() ? longPath(path.c_str(), buf, sizeof buf) : 0;
  return n > 0 && n < sizeof buf ? std::string(buf, n) : path;
}

std::string NormalisedLong(const std::string& path) {
  auto n = NormaliseFullPath(LongPathOf(path));
  return n ? *n : std::string();
}

// A registry text with the environment's values put in ("%SystemDrive%\users").
std::string ExpandedRegText(HKEY root, const char* key, const char* value) {
  const std::string raw = RegText(root, key, value);
  if (raw.find('%') == std::string::npos) return raw;
  char buf[kMaxPath] = {};
  DWORD n = ::ExpandEnvironmentStringsA(raw.c_str(), buf, sizeof buf);
  return n > 0 && n <= sizeof buf ? std::string(buf) : std::string();
}

// The folders of users' profiles: the profile list's folder, and the folder
// of every profile it lists (Windows NT names them in its own key, Windows 9x
// with user profiles in the shell's).
std::vector<std::string> ProfileFolders() {
  std::vector<std::string> out;
  auto add = [&](const std::string& dir) {
    const std::string n = NormalisedLong(dir);
    if (!n.empty()) out.push_back(n);
  };
  const char* const lists[] = {"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                               "Software\\Microsoft\\Windows\\CurrentVersion\\ProfileList"};
  add(ExpandedRegText(HKEY_LOCAL_MACHINE, lists[0], "ProfilesDirectory"));
  for (const char* list : lists)
    ForEachSubkey(list, [&](const std::string& key) {
      add(ExpandedRegText(HKEY_LOCAL_MACHINE, key.c_str(), "ProfileImagePath"));
    });
  return out;
}

std::string LongNameOf(std::string_view path) { return LongPathOf(std::string(path)); }

// Where the product's files are, read before the removal takes the uninstall
// entry away.
ProductPlaces ReadProductPlaces() {
  ProductPlaces p;
  p.windowsDir = NormalisedLong(WindowsDir());
  p.profileRoots = ProfileFolders();
  SharedFolders shared{p.windowsDir, {}, p.profileRoots, {}};
  // A 32-bit program reads the first value of each kind as the folder of
  // 32-bit programs on a 64-bit system; the other two name both folders there.
  auto folders = [](std::initializer_list<const char*> values, std::vector<std::string>& into) {
    for (const char* value : values) {
      const std::string dir =
          NormalisedLong(RegText(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", value));
      if (!dir.empty()) into.push_back(dir);
    }
  };
  folders({"ProgramFilesDir", "ProgramW6432Dir", "ProgramFilesDir (x86)"}, shared.programsDirs);
  folders({"CommonFilesDir", "CommonW6432Dir", "CommonFilesDir (x86)"}, shared.commonDirs);
  const std::string self = NormalisedLong(OwnImage());
  if (std::size_t sep = self.rfind('\\'); sep != std::string::npos) {
    shared.ownDir = self.substr(0, sep);
    shared.ownName = self.substr(sep + 1);
  }
  const FileExists isFile = [](std::string_view path) {
    const DWORD a = ::GetFileAttributesA(std::string(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  };
  p.productDir = ProductFolderFrom(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, "InstallLocation"),
                                   RegText(HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString"), shared, LongNameOf,
                                   isFile);
  return p;
}

ProductPlaces g_places;
bool g_placesRead = false;

const ProductPlaces& Places() {
  if (!g_placesRead) {
    g_places = ReadProductPlaces();
    g_placesRead = true;
  }
  return g_places;
}

// A path that the platform resolves to another file than its text names: a
// folder or the file on the way is a link (a junction, a symbolic link, a
// mount point, or a link of the host's file system under wine).
bool ReachesThroughLink(const std::string& path) {
  for (std::size_t at = path.find('\\', 3);; at = path.find('\\', at + 1)) {
    const std::string part = at == std::string::npos ? path : path.substr(0, at);
    DWORD a = ::GetFileAttributesA(part.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    if (at == std::string::npos) break;
  }
  // Where the platform names the file it finally opens (Windows Vista and
  // later, and wine), that must be the file the path names.
  using FinalPathFn = DWORD(WINAPI*)(HANDLE, LPSTR, DWORD, DWORD);
  auto finalPath = reinterpret_cast<FinalPathFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32"), "GetFinalPathNameByHandleA")));
  if (!finalPath) return false;
  HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;  // nothing there to delete
  char buf[2 * kMaxPath] = {};
  DWORD n = finalPath(h, buf, sizeof buf, 0);
  ::CloseHandle(h);
  if (n == 0 || n >= sizeof buf) return true;
  auto resolved = NormaliseFullPath(buf);
  return !resolved || !EqualsNoCase(*resolved, path);
}

// Refusals of what the product INI asks for go to standard output, beside
// the service messages.
void LogRefusal(const std::string& what, const std::string& why) {
  std::printf("Refused %s: %s\n", what.c_str(), why.c_str());
  std::fflush(stdout);
}

// Deletes a key with every subkey below it (bounded depth): the platform's
// key deletion leaves a key with subkeys in place on Windows NT.
void DeleteKeyTree(HKEY root, const std::string& key, int depth = 0) {
  HKEY h;
  if (depth < 32 && ::RegOpenKeyExA(root, key.c_str(), 0, KEY_READ | KEY_WRITE, &h) == ERROR_SUCCESS) {
    char sub[kMaxPath];
    // Always the first subkey: each pass deletes it; one that cannot go ends the loop.
    for (int guard = 0; guard < 10000; ++guard) {
      DWORD n = sizeof sub;
      if (::RegEnumKeyExA(h, 0, sub, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      auto child = JoinPath(key, sub);
      if (!child) break;
      DeleteKeyTree(root, *child, depth + 1);
      DWORD m = sizeof sub;
      char again[kMaxPath];
      if (::RegEnumKeyExA(h, 0, again, &m, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
          std::strcmp(again, sub) == 0)
        break;
    }
    ::RegCloseKey(h);
  }
  ::RegDeleteKeyA(root, key.c_str());
}

// The window of the program that runs the uninstaller silently and waits for
// its done message ("SILENCE"), null when there is none. That program may
// have started the uninstaller through a helper that has ended since (a
// bootstrapper, "cmd /c start"), so it need not be one of its starters.
HWND g_callerWindow = nullptr;

// The processes the INI may never close or end: this program and its
// starters, and the program that owns the caller's window with its
// starters (a setup program that runs the uninstaller for a program that
// started it, through a helper that has ended, links the two only so).
struct Spared {
  std::vector<DWORD> starters;
  std::vector<DWORD> caller;  // the caller, then its starters; empty without one
};

Spared SparedProcesses(CProcessTerminator& pt) {
  Spared s{pt.SelfAndAncestors(), {}};
  DWORD caller = 0;
  if (g_callerWindow && ::IsWindow(g_callerWindow)) ::GetWindowThreadProcessId(g_callerWindow, &caller);
  if (caller) s.caller = pt.ProcessAndAncestors(caller);
  return s;
}

// Why a running program that the INI names is not closed or ended (null when
// it may be): it is this program or one that started it, or the one that
// waits for it or one that started that, or it is not one of the product's
// programs.
const char* WhySpared(DWORD pid, const char* image, const Spared& spared, const ProductPlaces& places) {
  for (DWORD s : spared.starters)
    if (s == pid) return "this uninstaller or one that started it";
  for (std::size_t i = 0; i < spared.caller.size(); ++i)
    if (spared.caller[i] == pid)
      return i == 0 ? "the program that waits for the uninstaller"
                    : "one that started the program that waits for the uninstaller";
  if (!IsProductProgram(NormalisedLong(image), places)) return "not one of the product's";
  return nullptr;
}

struct TitleSearch {
  const std::string& title;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectTitled(HWND h, LPARAM p) {
  auto* s = reinterpret_cast<TitleSearch*>(p);
  char text[kMaxPath] = {};
  if (::GetWindowTextA(h, text, sizeof text) > 0 && EqualsNoCase(text, s->title)) s->found.push_back(h);
  return s->found.size() < 1000;
}

// Every top-level window with the title (letter case ignored), in the
// platform's order; bounded.
std::vector<HWND> WindowsTitled(const std::string& title) {
  TitleSearch search{title, {}};
  ::EnumWindows(CollectTitled, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void ScheduleOrDelete(const std::string& path) {
  if (!ScheduleDeleteOnReboot(path.c_str())) DeleteFileForced(path.c_str());
}

void TerminateUntilGone(CProcessTerminator& pt, const char* name) {
  pt.TerminateProcessByName(name);
  for (int i = 0; i < 20; ++i) {
    ::Sleep(1000);
    DWORD pid = 0;
    HANDLE h = pt.OpenProcessByName(name, &pid);
    if (!h) break;
    ::CloseHandle(h);
    pt.TerminateProcessByName(name);
  }
}

}  // namespace

int DeleteFileForced(const char* path) {
  if (!path || !path[0]) return 0;
  ::SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
  return ::DeleteFileA(path);
}

int ScheduleDeleteOnReboot(const char* path) {
  if (!RemovalPlanFor(GetWindowsFamily()).deleteAtRestart) return 0;
  auto ini = ConcatPath(WindowsDir(), "\\wininit.ini");
  // A wininit.ini that cannot be written schedules nothing: report that, so
  // the caller deletes the file at once instead of leaving it for good.
  if (!ini || !path) return 0;
  FILE* f = std::fopen(ini->c_str(), "a+t");
  if (!f) return 0;
  char head[kWininitHeadBytes];
  std::fseek(f, 0, SEEK_SET);
  size_t n = std::fread(head, 1, sizeof head, f);
  std::string text = WininitAppendText(std::string_view(head, n), path);
  std::fseek(f, 0, SEEK_END);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return 1;
}

int FindFiles(std::vector<std::string>& list, const char* dir, int recurse, const char* pattern) {
  if (!dir || !dir[0] || !::PathIsDirectoryA(dir)) return 0;
  auto spec = pattern ? JoinPath(dir, pattern) : ConcatPath(dir, "\\*.*");
  if (!spec) return 0;
  WIN32_FIND_DATAA fd;
  HANDLE h = ::FindFirstFileA(spec->c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return 1;
  do {
    if (!std::strcmp(fd.cFileName, ".") || !std::strcmp(fd.cFileName, "..")) continue;
    auto full = JoinPath(dir, fd.cFileName);
    if (!full) continue;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (recurse) FindFiles(list, full->c_str(), 1, nullptr);
    } else {
      list.push_back(*full);
    }
  } while (::FindNextFileA(h, &fd));
  ::FindClose(h);
  return 1;
}

int DeleteDriverServices() {
  SC_HANDLE scm = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    std::printf("OpenSCManager failed (%lu)\n", ::GetLastError());
    std::fflush(stdout);
    return 1;
  }
  for (const char* name : kServices) {
    SC_HANDLE svc = ::OpenServiceA(scm, name, SERVICE_STOP | DELETE);
    if (!svc) {
      std::printf("OpenService failed (%lu)\n", ::GetLastError());
      continue;
    }
    SERVICE_STATUS st;
    ::ControlService(svc, SERVICE_CONTROL_STOP, &st);
    if (::DeleteService(svc))
      std::printf("DeleteService succeeded\n");
    else
      std::printf("DeleteService failed (%lu)\n", ::GetLastError());
    ::CloseServiceHandle(svc);
  }
  std::fflush(stdout);
  ::CloseServiceHandle(scm);
  return 1;
}

int CDriverRemover::CallDeviceFinder(const char* pattern, const char* description, int remove) {
  char copy[kMaxPath];
  if (!CopyBounded(copy, sizeof copy, pattern ? pattern : "")) return 0;
  HMODULE lib = ::LoadLibraryA("kt540rm.dll");
  if (!lib) return 0;
  using FindFn = int(__cdecl*)(const char*, const char*, int);
  auto fn = reinterpret_cast<FindFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "ZynFindInstalledDevice")));
  int count = fn ? fn(copy, description, remove) : 0;
  ::FreeLibrary(lib);
  return count;
}

int CDriverRemover::CloseRunningApps() {
  CProcessTerminator pt;
  if (!pt.TerminateProcessByName("kt540eye.exe")) ::Sleep(100);
  for (int round = 0; round < 5; ++round) {
    bool any = false;
    for (const char* title : kCompanionTitles) {
      HWND w = ::FindWindowA(nullptr, title);
      if (w && w != g_callerWindow) {
        ::PostMessageA(w, WM_CLOSE, 0, 0);
        any = true;
      }
    }
    if (!any) break;
    ::Sleep(1000);
  }
  const std::string ini = ProductIni();
  // The INI names programs to close and to end: only the product's own, and
  // never this program, its starters, or the program that waits for it.
  const Spared spared = SparedProcesses(pt);
  std::string title = IniValue(ini, "MAIN", "TITLENAME");
  // Every window of that title, for a foreign one may lie above the product's.
  if (!title.empty())
    for (HWND w : WindowsTitled(title)) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(w, &pid);
      const char* why = w == g_callerWindow ? "the window the uninstaller reports to"
                                            : WhySpared(pid, pt.ImagePathOfProcess(pid).c_str(), spared, Places());
      if (why)
        LogRefusal("[MAIN] TITLENAME=" + title, std::string("the window's program: ") + why);
      else
        ::PostMessageA(w, WM_CLOSE, 0, 0);
    }
  const std::string self = OwnImage();
  for (const std::string& section : CustomAppSections()) {
    std::string file = IniValue(ini, section, "CUSTOMFILE");
    if (file.empty()) continue;
    if (!MayEndProcess(file, self)) {
      LogRefusal("[" + section + "] CUSTOMFILE=" + file, "not a program the product may end");
      continue;
    }
    struct Filter {
      const Spared& spared;
      const char* refusal = nullptr;
      static bool Accept(DWORD pid, const char* image, void* ctx) {
        auto* f = static_cast<Filter*>(ctx);
        f->refusal = WhySpared(pid, image, f->spared, Places());
        return !f->refusal;
      }
    } filter{spared};
    if (!pt.TerminateProcessByName(file.c_str(), &Filter::Accept, &filter) && filter.refusal)
      LogRefusal("[" + section + "] CUSTOMFILE=" + file, std::string("the running program: ") + filter.refusal);
  }
  ::Sleep(2000);
  return 1;
}

int CDriverRemover::GetInfStringField(void* context, unsigned field, std::string& out) {
  out.clear();
  auto* ctx = static_cast<INFCONTEXT*>(context);
  DWORD need = 0;
  if (!::SetupGetStringFieldA(ctx, field, nullptr, 0, &need) || need == 0) return 1;
  std::string buf(need, '\0');
  if (!::SetupGetStringFieldA(ctx, field, buf.data(), need, nullptr)) return 1;
  out.assign(buf.c_str());
  return 0;
}

int CDriverRemover::InfListsHardwareId(const char* infPath, const char* pattern) {
  if (!infPath || !pattern || !pattern[0]) return 0;
  char upper[kMaxPath];
  if (!CopyBounded(upper, sizeof upper, pattern)) return 0;
  UpperInPlace(upper, sizeof upper);
  HINF inf = ::SetupOpenInfFileA(infPath, nullptr, INF_STYLE_WIN4, nullptr);
  if (inf == INVALID_HANDLE_VALUE) return 0;
  int found = 0;
  INFCONTEXT mfr;
  if (::SetupFindFirstLineA(inf, "Manufacturer", nullptr, &mfr)) {
    do {
      std::string f0, f1;
      if (GetInfStringField(&mfr, 0, f0) || GetInfStringField(&mfr, 1, f1)) break;
      std::vector<std::string> decorations;
      for (unsigned i = 2; i <= 6; ++i) {
        std::string d;
        if (GetInfStringField(&mfr, i, d)) break;
        decorations.push_back(d);
      }
      for (const std::string& section : ModelsSections(f1, decorations)) {
        INFCONTEXT line;
        if (!::SetupFindFirstLineA(inf, section.c_str(), nullptr, &line)) continue;
        do {
          std::string m0, m1;
          if (GetInfStringField(&line, 0, m0) || GetInfStringField(&line, 1, m1)) break;
          DWORD fields = ::SetupGetFieldCount(&line);
          for (DWORD i = 2; i <= fields && !found; ++i) {
            std::string id;
            if (GetInfStringField(&line, i, id) == 0 && InfFieldMatches(id, upper)) found = 1;
          }
        } while (!found && ::SetupFindNextLine(&line, &line));
        if (found) break;
      }
    } while (!found && ::SetupFindNextLine(&mfr, &mfr));
  }
  ::SetupCloseInfFile(inf);
  return found;
}

int CDriverRemover::CleanInfFiles(const char* pattern) {
  if (!pattern || !pattern[0]) return 0;
  const std::string win = WindowsDir();
  std::vector<std::string> infs;
  struct Place {
    const char* dir;
    const char* pattern;
  };
  const Place places[] = {{"\\INF\\OTHER", "*.inf"}, {"\\OPTIONS\\INSTALL", "*.inf"}, {"\\INF", "oem*.inf"},
                          {"\\INF", "Kt*.inf"}};
  for (const Place& p : places)
    if (auto dir = ConcatPath(win, p.dir)) FindFiles(infs, dir->c_str(), 0, p.pattern);
  for (const std::string& inf : infs) {
    if (!InfListsHardwareId(inf.c_str(), pattern)) continue;
    DeleteFileForced(inf.c_str());
    if (auto pnf = PrecompiledInfPath(inf)) DeleteFileForced(pnf->c_str());
  }
  return 1;
}

int CDriverRemover::DeleteIniListedFiles() {
  const std::string ini = ProductIni();
  IniReader read = [&](std::string_view s, std::string_view k) { return IniValue(ini, s, k); };
  for (const IniListedFile& f : IniListedFiles(Places(), read, LongNameOf)) {
    const std::string what = "[" + f.section + "] " + f.key + "=" + f.value;
    if (!f.refusal.empty())
      LogRefusal(what, f.refusal);
    else if (ReachesThroughLink(f.path))
      LogRefusal(what, "the path leads through a link");
    else
      DeleteFileForced(f.path.c_str());
  }
  return 1;
}

int CDriverRemover::DeleteProductFiles() {
  CloseRunningApps();
  DeleteIniListedFiles();
  for (const std::string& path : ProductFilePaths(WindowsDir(), SystemDir())) DeleteFileForced(path.c_str());
  if (auto cpl = ConcatPath(WindowsDir(), "\\System\\Kt540.cpl")) ScheduleOrDelete(*cpl);
  return 1;
}

int CDriverRemover::RemoveDevicesAndFiles() {
  if (!RemovalPlanFor(GetWindowsFamily()).devicesInfsProducts) return 0;
  CloseRunningApps();
  char pattern[kMaxPath];
  std::snprintf(pattern, sizeof pattern, "USB\\%s", kHardwareId);
  CallDeviceFinder(pattern, kDeviceDescription, 1);
  CleanInfFiles(kHardwareId);
  const std::string ini = ProductIni();
  IniReader read = [&](std::string_view s, std::string_view k) { return IniValue(ini, s, k); };
  const int count = ini.empty() ? 0 : static_cast<int>(::GetPrivateProfileIntA("NOTE", "COUNT", 0, ini.c_str()));
  for (const IniListedDevice& dev : IniListedDevices(read, count)) {
    if (!dev.refusal.empty()) {
      LogRefusal("[NOTE] " + dev.key + "=" + dev.value, dev.refusal);
      continue;
    }
    CallDeviceFinder(dev.value.c_str(), "", 1);
    CleanInfFiles(dev.value.c_str());
  }
  DeleteProductFiles();
  return 0;
}

void QueryDriverFileName(char* out, std::size_t size) {
  CAudioDriverQuery query;
  query.GetDriverFileName(out, size);
}

int RemoveDriver(DriverNameQuery queryName, std::uint32_t callerWindow) {
  const RemovalPlan plan = RemovalPlanFor(GetWindowsFamily());
  g_callerWindow = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(callerWindow));
  // Read before the steps below take the uninstall entry and the device's
  // driver key away.
  g_places = ReadProductPlaces();
  g_placesRead = true;
  const std::vector<std::string> driverImages = DriverImageNames();
  if (plan.endHidServ) {
    CProcessTerminator pt;
    TerminateUntilGone(pt, "hidserv.exe");
  }
  (queryName ? queryName : QueryDriverFileName)(g_szDriverFileName, sizeof g_szDriverFileName);
  HKEY key;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_WRITE, &key) ==
      ERROR_SUCCESS) {
    ::RegDeleteValueA(key, "Kt540Sound");
    ::RegCloseKey(key);
  }
  DeleteKeyTree(HKEY_LOCAL_MACHINE, kUninstallKey);
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cpls", 0,
                      KEY_WRITE, &key) == ERROR_SUCCESS) {
    ::RegDeleteValueA(key, "Kt540cpl");
    ::RegCloseKey(key);
  }
  CDriverRemover remover;
  remover.RemoveDevicesAndFiles();
  // The name comes from another program: it is deleted from the drivers
  // directory only when the product registered that file as its driver.
  if (g_szDriverFileName[0] && NamesServiceImage(g_szDriverFileName, driverImages)) {
    if (auto p = JoinPath(WindowsDir(), "System32\\drivers", g_szDriverFileName)) ScheduleOrDelete(*p);
  } else if (g_szDriverFileName[0]) {
    LogRefusal(std::string("driver file ") + g_szDriverFileName, "not a file the product registered as its driver");
  }
  if (auto p = ConcatPath(WindowsDir(), "\\Vtrenu.ini")) ScheduleOrDelete(*p);
  if (plan.deleteServices) DeleteDriverServices();
  return 0;
}
