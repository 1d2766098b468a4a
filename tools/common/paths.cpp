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

// The parts of `rest` (a path below a drive's root) applied one after the
// other: nothing for an empty result, a ".." above the root, a device, a
// stream or a name the platform would change (trailing dot or blank).
std::optional<std::string> NormalisedParts(std::string_view rest) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    if (part.find_first_of(":*?\"<>|") != std::string_view::npos || part.back() == '.' || part.back() == ' ' ||
        IsDeviceName(part))
      return std::nullopt;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '\\';
    out += part;
  }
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

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsProductFileName(std::string_view name) {
  for (const char* f : kProductFiles)
    if (EqualsNoCase(name, f)) return true;
  return false;
}

}  // namespace

std::optional<std::string> NormaliseFullPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathChars) return std::nullopt;
  // "\\?\C:\..." and "\\.\C:\..." name the same file as "C:\..."; every
  // other form of them names a volume, a device, a share or a host folder.
  if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && (path[2] == '?' || path[2] == '.') && IsSep(path[3]))
    path.remove_prefix(4);
  if (path.size() < 3 || !IsLetter(path[0]) || path[1] != ':' || !IsSep(path[2])) return std::nullopt;
  auto parts = NormalisedParts(path.substr(3));
  if (!parts) return std::nullopt;
  return Fit(std::string(path.substr(0, 2)) + "\\" + *parts);
}

std::optional<std::string> ProductIniPath(std::string_view value, bool relative, std::string_view windowsDir) {
  if (value.empty() || value.size() > kMaxPathChars) return std::nullopt;
  if (!relative) return NormaliseFullPath(value);
  // Joined to the Windows directory with one "\": a value that is itself a
  // full or rooted path names no file below it.
  if (IsSep(value[0]) || value.find(':') != std::string_view::npos) return std::nullopt;
  auto joined = JoinPath(windowsDir, value);
  if (!joined) return std::nullopt;
  return NormaliseFullPath(*joined);
}

bool IsInsideFolder(std::string_view path, std::string_view folder) {
  while (!folder.empty() && IsSep(folder.back())) folder.remove_suffix(1);
  if (folder.empty() || path.size() <= folder.size() + 1) return false;
  return EqualsNoCase(path.substr(0, folder.size()), folder) && path[folder.size()] == '\\';
}

namespace {

// Is `path` the folder `folder`, or below it?
bool AtOrInside(std::string_view path, std::string_view folder) {
  return EqualsNoCase(path, folder) || IsInsideFolder(path, folder);
}

}  // namespace

bool InUserProfile(std::string_view path, const ProductPlaces& places) {
  for (const std::string& root : places.profileRoots)
    if (IsInsideFolder(path, root)) return true;
  for (const char* sub : {"Profiles", "Desktop", "Start Menu"})
    if (auto root = JoinPath(places.windowsDir, sub); root && !places.windowsDir.empty() && IsInsideFolder(path, *root))
      return true;
  return false;
}

namespace {

// The program of an "UninstallString": quoted, or up to its ".exe" (what
// follows are arguments); normalised, nothing when it is no full path.
std::optional<std::string> UninstallProgram(std::string_view uninstallString) {
  if (uninstallString.empty()) return std::nullopt;
  std::string_view program = uninstallString;
  if (program[0] == '"') {
    program.remove_prefix(1);
    program = program.substr(0, program.find('"'));
  } else {
    std::size_t exe = ToUpper(program).find(".EXE");
    if (exe != std::string::npos) program = program.substr(0, exe + 4);
  }
  return NormaliseFullPath(program);
}

std::string_view FolderOf(std::string_view path) {
  std::size_t sep = path.rfind('\\');
  return sep == std::string_view::npos ? std::string_view() : path.substr(0, sep);
}

}  // namespace

std::string ProductFolderFrom(std::string_view installLocation, std::string_view uninstallString,
                              const SharedFolders& shared, const LongName& longName, const FileExists& exists) {
  auto longFolder = [&](std::optional<std::string> f) {
    return f && longName ? NormaliseFullPath(longName(*f)) : f;
  };
  const std::optional<std::string> program = UninstallProgram(uninstallString);
  const std::optional<std::string> programFolder =
      program ? longFolder(NormaliseFullPath(FolderOf(*program))) : std::nullopt;
  const std::optional<std::string> folder =
      !installLocation.empty() ? longFolder(NormaliseFullPath(installLocation)) : programFolder;
  if (!folder) return {};
  if (AtOrInside(*folder, shared.windowsDir) || IsInsideFolder(shared.windowsDir, *folder)) return {};
  for (const std::string& programs : shared.programsDirs)
    if (AtOrInside(programs, *folder)) return {};
  // The folders all programs share, by the system's values and by the name
  // setups give them below a programs folder.
  std::vector<std::string> common = shared.commonDirs;
  for (const std::string& programs : shared.programsDirs)
    if (auto dir = JoinPath(programs, "Common Files")) common.push_back(*dir);
  for (const std::string& dir : common)
    if (!dir.empty() && (AtOrInside(*folder, dir) || IsInsideFolder(dir, *folder))) return {};
  for (const std::string& profile : shared.profileRoots)
    if (AtOrInside(*folder, profile) || IsInsideFolder(profile, *folder)) return {};
  // A folder of its own below a programs folder, or the one this program runs
  // from: any other folder (a user's, a shared one) holds more than the
  // product, unless the user chose it for the product and its setup put the
  // uninstaller there, which the uninstall entry then names.
  bool owned = EqualsNoCase(*folder, shared.ownDir);
  for (const std::string& programs : shared.programsDirs) owned |= IsInsideFolder(*folder, programs);
  if (!owned && programFolder && exists && EqualsNoCase(*programFolder, *folder)) {
    const std::string_view name = FilePart(*program);
    const bool uninstaller =
        EqualsNoCase(name, kUninstallerName) || (!shared.ownName.empty() && EqualsNoCase(name, shared.ownName));
    const auto there = JoinPath(*programFolder, name);
    owned = uninstaller && there && exists(*there);
  }
  return owned ? *folder : std::string();
}

std::string IniFileRefusal(std::string_view value, bool relative, IniFileKind kind, const ProductPlaces& places,
                           std::string* path, const LongName& longName) {
  auto p = ProductIniPath(value, relative, places.windowsDir);
  if (!p) return relative ? "not a file below the Windows directory" : "not a full path of a file on a drive";
  if (longName)
    if (auto l = NormaliseFullPath(longName(*p))) p = l;
  if (path) *path = *p;
  if (InUserProfile(*p, places)) return "in a user's profile";
  const std::string_view name = FilePart(*p);
  const std::string_view folder = std::string_view(*p).substr(0, p->size() - name.size() - 1);
  bool inWindows = !places.windowsDir.empty() && EqualsNoCase(folder, places.windowsDir);
  for (const char* sub : kProductSubdirs)
    if (auto dir = JoinPath(places.windowsDir, sub); dir && !places.windowsDir.empty())
      inWindows |= EqualsNoCase(folder, *dir);
  const bool inProduct = IsInsideFolder(*p, places.productDir);
  if (!inWindows && !inProduct)
    return "not directly in the Windows directory or its system folders, nor in the product's folder";
  if (IsProductFileName(name)) return {};
  const bool picture = kind == IniFileKind::kIcon
                           ? HasExtension(name, {".ico"})
                           : HasExtension(name, {".ico", ".bmp", ".gif", ".jpg", ".jpeg", ".png"});
  if (!picture) return kind == IniFileKind::kIcon ? "not an icon" : "not a picture";
  if (!inProduct && !IsNamedAfterProduct(name))
    return "a picture in the Windows directory's folders that is not named after the product";
  return {};
}

const char* const kProductNameStems[7] = {"kt540", "a3d540", "v540", "fltr540", "zyn", "vtren", "vantoro"};

bool IsNamedAfterProduct(std::string_view fileName) {
  for (const char* stem : kProductNameStems) {
    const std::string_view s = stem;
    if (fileName.size() > s.size() && EqualsNoCase(fileName.substr(0, s.size()), s)) return true;
  }
  return false;
}

bool IsProductProgram(std::string_view imagePath, const ProductPlaces& places) {
  auto p = NormaliseFullPath(imagePath);
  if (!p || !HasExtension(*p, {".exe"})) return false;
  if (IsInsideFolder(*p, places.productDir)) return true;
  return IsInsideFolder(*p, places.windowsDir) && IsProductFileName(FilePart(*p));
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

std::vector<IniListedFile> IniListedFiles(const ProductPlaces& places, const IniReader& ini,
                                          const LongName& longName) {
  struct Entry {
    const char* section;
    const char* key;
    bool relative;
    IniFileKind kind;
  };
  static const Entry kEntries[] = {
      {"PRODUCT", "PRODUCTICON", true, IniFileKind::kIcon},  {"PRODUCT", "CPLSHORTCUTICON", true, IniFileKind::kIcon},
      {"LOGO", "FILE1", false, IniFileKind::kLogo},          {"UNINSTALL", "DisplayIcon", true, IniFileKind::kIcon},
      {"ICON", "TRAY", true, IniFileKind::kIcon},            {"ICON", "PANEL", true, IniFileKind::kIcon},
      {"ICON", "SHEET", true, IniFileKind::kIcon},
  };
  std::vector<IniListedFile> out;
  for (const Entry& e : kEntries) {
    IniListedFile f{e.section, e.key, ini(e.section, e.key), {}, {}};
    if (f.value.empty()) continue;
    std::string path;
    f.refusal = IniFileRefusal(f.value, e.relative, e.kind, places, &path, longName);
    if (f.refusal.empty()) f.path = std::move(path);
    out.push_back(std::move(f));
  }
  return out;
}

std::string NtmpDeviceDriver(std::string_view value) {
  std::string_view name = value.substr(0, value.find(','));
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return std::string(name);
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

std::vector<IniListedDevice> IniListedDevices(const IniReader& ini, int count) {
  std::vector<IniListedDevice> out;
  const int n = BoundedDeviceCount(count);
  for (int i = 0; i < n; ++i) {
    IniListedDevice d{"DEV" + std::to_string(i), {}, {}};
    d.value = ini("NOTE", d.key);
    if (d.value.empty()) continue;
    if (d.value.size() > kMaxPathChars)
      d.refusal = "longer than 259 characters";
    else if (!IsProductDevicePattern(d.value))
      d.refusal = "names no device by vendor and product (VID_xxxx&PID_xxxx)";
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> ExtraDevicePatterns(const IniReader& ini, int count) {
  std::vector<std::string> out;
  for (IniListedDevice& d : IniListedDevices(ini, count))
    if (d.refusal.empty()) out.push_back(std::move(d.value));
  return out;
}

}  // namespace kt::uninst
