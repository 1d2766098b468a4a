#include "paths.h"

#include <initializer_list>
#include <string>

#include "text.h"

namespace kt::uninst {

const char* const kProductFiles[10] = {"a3d540pu.dll", "Kt540.CPL",  "Kt540.ini",   "v540prop.dll",
                                       "Kt540.CAT",    "Kt540.SYS",  "Kt540.INF",   "Kt540c.inf",
                                       "fltr540.dll",  "Kt540eye.exe"};
const char* const kProductSubdirs[6] = {"System",           "System\\precopy", "System32",
                                        "System32\\drivers", "Inf",            "Inf\\Catalog"};

namespace {
std::optional<std::string> Fit(std::string s) {
  if (s.size() > kMaxPathChars) return std::nullopt;
  return s;
}
bool IsSep(char c) { return c == '\\' || c == '/'; }
}  // namespace

std::optional<std::string> JoinPath(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '\\';
  s += b;
  return Fit(std::move(s));
}

std::optional<std::string> JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  std::string s(a);
  s += '\\';
  s += b;
  s += '\\';
  s += c;
  return Fit(std::move(s));
}

std::optional<std::string> ConcatPath(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return Fit(std::move(s));
}

namespace {

// Names the platform opens as devices whatever folder or extension they carry.
bool IsDeviceName(std::string_view part) {
  std::string base = ToUpper(part.substr(0, part.find('.')));
  for (const char* d : {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"})
    if (base == d) return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '0' && base[3] <= '9';
}

// The parts of `rest` joined with "\": nothing for an empty path, a "..", a
// device, a stream or a name the platform would change (trailing dot or blank).
std::optional<std::string> NormalisedParts(std::string_view rest) {
  std::string out;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find_first_of(":*?\"<>|") != std::string_view::npos || part.back() == '.' ||
        part.back() == ' ' || IsDeviceName(part))
      return std::nullopt;
    if (!out.empty()) out += '\\';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool HasExtension(std::string_view path, std::initializer_list<const char*> exts) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('\\', dot) != std::string_view::npos) return false;
  for (const char* e : exts)
    if (EqualsNoCase(path.substr(dot), e)) return true;
  return false;
}

std::string_view FilePart(std::string_view path) {
  std::size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace

std::optional<std::string> ProductIniPath(std::string_view value, bool relative, std::string_view windowsDir) {
  if (value.empty() || value.size() > kMaxPathChars) return std::nullopt;
  if (relative) {
    if (IsSep(value[0])) return std::nullopt;
    auto parts = NormalisedParts(value);
    if (!parts) return std::nullopt;
    return JoinPath(windowsDir, *parts);
  }
  // A full path: a drive letter, ":\", on the Windows directory's drive.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (value.size() < 4 || !letter(value[0]) || value[1] != ':' || !IsSep(value[2])) return std::nullopt;
  if (windowsDir.size() < 2 || windowsDir[1] != ':' || !EqualsNoCase(value.substr(0, 1), windowsDir.substr(0, 1)))
    return std::nullopt;
  auto parts = NormalisedParts(value.substr(3));
  if (!parts) return std::nullopt;
  return Fit(std::string(value.substr(0, 2)) + "\\" + *parts);
}

bool MayDeleteIniListedFile(std::string_view path) {
  const std::string_view name = FilePart(path);
  for (const char* f : kProductFiles)
    if (EqualsNoCase(name, f)) return true;
  return !HasExtension(name, {".exe", ".dll", ".sys", ".drv", ".com", ".cpl", ".ocx", ".scr", ".vxd", ".386",
                              ".bat", ".cmd", ".pif", ".inf", ".pnf", ".ini", ".cat", ".reg", ".msi"});
}

bool NamesServiceImage(std::string_view fileName, const std::vector<std::string>& imagePaths) {
  if (!IsBareFileName(fileName)) return false;
  for (const std::string& image : imagePaths) {
    std::string_view p = image;
    // An ImagePath may be quoted and carry arguments after the quote.
    if (!p.empty() && p[0] == '"') {
      p.remove_prefix(1);
      p = p.substr(0, p.find('"'));
    }
    if (EqualsNoCase(FilePart(p), fileName)) return true;
  }
  return false;
}

bool MayEndProcess(std::string_view imageName, std::string_view ownImage) {
  if (!IsBareFileName(imageName) || !HasExtension(imageName, {".exe"})) return false;
  if (EqualsNoCase(imageName, FilePart(ownImage))) return false;
  // The processes a system (Windows 9x, NT and wine's own) cannot run without.
  static const char* const kSystem[] = {
      "smss.exe",     "csrss.exe",    "wininit.exe",    "winlogon.exe", "services.exe", "lsass.exe",
      "lsm.exe",      "svchost.exe",  "spoolsv.exe",    "explorer.exe", "dwm.exe",      "userinit.exe",
      "taskmgr.exe",  "taskhost.exe", "conhost.exe",    "rundll32.exe", "rundll.exe",   "msgsrv32.exe",
      "mprexe.exe",   "kernel32.exe", "systray.exe",    "rpcss.exe",    "plugplay.exe", "winedevice.exe",
      "wineboot.exe", "start.exe",    "winemenubuilder.exe", "system",  "idle"};
  for (const char* s : kSystem)
    if (EqualsNoCase(imageName, s)) return false;
  return true;
}

bool IsBareFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:") == std::string_view::npos;
}

std::optional<std::string> SelfDeleteTwin(std::string_view modulePath) {
  std::string up = ToUpper(modulePath);
  if (up.size() < 4 || up.compare(up.size() - 4, 4, ".EXE") != 0) return std::nullopt;
  up.replace(up.size() - 4, 4, ".DLL");
  return up;
}

std::optional<std::string> PrecompiledInfPath(std::string_view infPath) {
  std::string low = ToLower(infPath);
  if (low.size() < 4 || low.compare(low.size() - 4, 4, ".inf") != 0) return std::nullopt;
  low.replace(low.size() - 4, 4, ".pnf");
  return low;
}

std::vector<std::string> ProductFilePaths(std::string_view windowsDir, std::string_view systemDir) {
  std::vector<std::string> out;
  auto add = [&](std::optional<std::string> p) {
    if (p) out.push_back(std::move(*p));
  };
  for (const char* f : kProductFiles) {
    add(JoinPath(windowsDir, f));
    add(JoinPath(systemDir, f));
    for (const char* d : kProductSubdirs) add(JoinPath(windowsDir, d, f));
  }
  return out;
}

std::vector<std::string> IniListedFiles(std::string_view windowsDir, const IniReader& ini) {
  struct Entry {
    const char* section;
    const char* key;
    bool relative;
  };
  static const Entry kEntries[] = {
      {"PRODUCT", "PRODUCTICON", true}, {"PRODUCT", "CPLSHORTCUTICON", true},
      {"LOGO", "FILE1", false},         {"UNINSTALL", "DisplayIcon", true},
      {"ICON", "TRAY", true},           {"ICON", "PANEL", true},
      {"ICON", "SHEET", true},
  };
  std::vector<std::string> out;
  for (const Entry& e : kEntries) {
    auto path = ProductIniPath(ini(e.section, e.key), e.relative, windowsDir);
    if (path && MayDeleteIniListedFile(*path)) out.push_back(std::move(*path));
  }
  return out;
}

std::vector<std::string> CustomAppSections() {
  std::vector<std::string> out{"CUSTOMAPP"};
  for (int i = 2; i <= 10; ++i) out.push_back("CUSTOMAPP" + std::to_string(i));
  return out;
}

int BoundedDeviceCount(int count) {
  if (count < 0) return 0;
  return count > kMaxExtraDevices ? kMaxExtraDevices : count;
}

bool IsProductDevicePattern(std::string_view pattern) {
  const std::string up = ToUpper(pattern);
  auto hex4 = [&](std::size_t at) {
    if (at + 4 > up.size()) return false;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = up[i];
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
  };
  for (std::size_t at = up.find("VID_"); at != std::string::npos; at = up.find("VID_", at + 1)) {
    if (hex4(at + 4) && up.compare(at + 8, 5, "&PID_") == 0 && hex4(at + 13)) return true;
  }
  return false;
}

std::vector<std::string> ExtraDevicePatterns(const IniReader& ini, int count) {
  std::vector<std::string> out;
  const int n = BoundedDeviceCount(count);
  for (int i = 0; i < n; ++i) {
    std::string v = ini("NOTE", "DEV" + std::to_string(i));
    if (v.empty() || v.size() > kMaxPathChars || !IsProductDevicePattern(v)) continue;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kt::uninst
