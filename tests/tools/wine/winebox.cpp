#include "winebox.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace kt::winetest {

namespace {

std::string WorkDir() { return KT_WINE_WORK; }

bool Have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const char* kDllOverrides = "mscoree,mshtml=;winemenubuilder.exe=d";

// How the template is made; a template made by another recipe is made again.
const char* kTemplateRecipe = "no drive links; undecorated windows; settled\n";

// Registry keys that wine itself writes when a process starts in a prefix,
// whatever the programs under test do: the fonts it finds on the host (and
// drops again when their folder is out of reach), and the display and monitor
// classes its display driver registers whenever a desktop starts.
bool IsWineOwnKey(const std::string& key) {
  static const std::regex own(
      R"(^Software\\\\Microsoft\\\\Windows( NT)?\\\\CurrentVersion\\\\Fonts(\\\\|$)|)"
      R"(^Software\\\\Wine\\\\Fonts(\\\\|$)|)"
      R"(^System\\\\CurrentControlSet\\\\Control\\\\Class\\\\\{4D36E96[8E]-E325-11CE-BFC1-08002BE10318\}(\\\\|$))",
      std::regex::icase);
  return std::regex_search(key, own);
}

// Builds the template prefix once for the build tree; suites running in
// parallel wait for the first one under a file lock.
bool EnsureTemplate(std::string* tpl) {
  *tpl = WorkDir() + "/template";
  fs::create_directories(WorkDir());
  int fd = ::open((WorkDir() + "/template.lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);
  bool ok = Slurp(*tpl + "/.ready") == kTemplateRecipe;
  if (!ok) {
    fs::remove_all(*tpl);
    std::string env = "WINEPREFIX=" + Quote(*tpl) + " WINEDEBUG=-all WINEDLLOVERRIDES='" + kDllOverrides + "' ";
    Shell(env + "timeout 300 wine wineboot -i >/dev/null 2>&1");
    Shell(env + "timeout 120 wineserver -w");
    // Nothing of the prefix may lead outside it: drop every drive link but C:
    // and the user folders' links into the host's home.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(*tpl + "/dosdevices", ec))
      if (e.path().filename() != "c:") fs::remove(e.path(), ec);
    for (auto it = fs::recursive_directory_iterator(*tpl + "/drive_c/users", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec)) {
        fs::path p = it->path();
        fs::remove(p, ec);
        fs::create_directory(p, ec);
      }
    }
    // Screenshots show the captions that wine draws itself; the first start
    // without the drive links lets wine drop the host's fonts it can no
    // longer reach, before any scenario takes its first snapshot.
    Shell(env + "timeout 120 wine reg add 'HKCU\\Software\\Wine\\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1");
    Shell(env + "timeout 120 wineserver -w");
    ok = fs::exists(*tpl + "/system.reg");
    if (ok) std::ofstream(*tpl + "/.ready") << kTemplateRecipe;
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

}  // namespace

std::string ArtefactDir() { return WorkDir() + "/artefacts"; }

std::string MissingTools() {
  if (std::string(KT_WIN64_DIR).empty()) return "mingw-w64 is not installed: the Win32 programs were not built";
  if (!Have("wine")) return "wine is not installed";
  if (!Have("Xvfb")) return "Xvfb is not installed";
  if (!std::getenv("KT_WINE_SANDBOX")) return "bubblewrap (bwrap) is not installed: wine scenarios run only sandboxed";
  return {};
}

bool Prefix::Create(const std::string& name, const std::string& version) {
  std::string tpl;
  if (!EnsureTemplate(&tpl)) return false;
  m_root = WorkDir() + "/" + name;
  fs::remove_all(m_root);
  if (Shell("cp -a --reflink=auto " + Quote(tpl) + " " + Quote(m_root)) != 0) return false;
  fs::remove(m_root + "/.ready");
  fs::create_directories(Drive() + "/Setup");
  for (auto& e : fs::directory_iterator(KT_WIN64_DIR))
    if (e.path().extension() == ".exe" || e.path().extension() == ".dll")
      fs::copy_file(e.path(), Drive() + "/Setup/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
  if (!version.empty()) {
    Wine("reg add \"HKCU\\Software\\Wine\" /v Version /d " + version + " /f");
    // The next start must find a server that is up, not one still writing
    // the registry on its way out.
    Settle();
  }
  return true;
}

std::string Prefix::Env() const {
  return "WINEPREFIX=" + Quote(m_root) + " WINEDEBUG=-all WINEDLLOVERRIDES='" + kDllOverrides + "' " + m_env;
}

int Prefix::Wine(const std::string& commandLine, std::string* out, int timeoutSeconds) {
  std::string log = m_root + "/.wine-out.txt";
  std::string cmd = "cd " + Quote(Drive() + "/Setup") + " && " + Env() + "timeout " + std::to_string(timeoutSeconds) +
                    " wine " + commandLine + " >" + Quote(log) + " 2>&1 </dev/null";
  int rc = Shell(cmd);
  std::string text = Slurp(log);
  // On a loaded machine wine's own launcher now and then fails before the
  // program starts (the server of the last start was still shutting down):
  // the launcher says so, or the first client finds its connection to the
  // server reset before anything else is printed. Nothing of the command
  // line ran then, so one more start after the server has gone is safe; a
  // failure of the program itself is never retried.
  const bool noServer = text.rfind("wine client error:", 0) == 0;
  if (rc != 0 && rc != 124 && (noServer || text.find("ShellExecuteEx failed") != std::string::npos)) {
    std::fprintf(stderr, "wine's launcher failed before the program started; starting it once more: %s\n",
                 commandLine.c_str());
    Settle();
    rc = Shell(cmd);
    text = Slurp(log);
  }
  if (out) *out = std::move(text);
  if (rc == 124) std::fprintf(stderr, "wine did not finish within %d s: %s\n", timeoutSeconds, commandLine.c_str());
  return rc;
}

int Prefix::Batch(const std::vector<std::string>& lines, std::string* out) {
  // On a loaded machine wine's process creation now and then fails, and cmd
  // then says it "can't recognize" a program that is there, with error level
  // 9009. The program did not start, so starting it once more is safe; no
  // program a scenario runs returns 9009 itself.
  std::string bat = "@echo off\r\n";
  for (const std::string& l : lines) {
    const bool quiet = !l.empty() && l[0] == '-';
    const std::string line = quiet ? l.substr(1) + " >nul 2>&1" : l;
    bat += line + "\r\nif %errorlevel% equ 9009 " + line + "\r\n";
    if (!quiet) bat += "if errorlevel 1 exit /b 1\r\n";
  }
  bat += "exit /b 0\r\n";
  WriteFile("C:\\Setup\\batch.bat", bat);
  int rc = Wine("cmd /c batch.bat", out);
  fs::remove(UnixPath("C:\\Setup\\batch.bat"));
  return rc;
}

void Prefix::WineDetached(const std::string& commandLine) {
  Shell("cd " + Quote(Drive() + "/Setup") + " && " + Env() + "setsid wine " + commandLine + " >/dev/null 2>&1 </dev/null &");
}

void Prefix::Settle() { Shell(Env() + "timeout 120 wineserver -w"); }

std::string Prefix::UnixPath(const std::string& win) const {
  std::string p = win;
  if (p.size() >= 2 && (p[0] == 'C' || p[0] == 'c') && p[1] == ':') p = p.substr(2);
  for (char& c : p)
    if (c == '\\') c = '/';
  // The prefix's folders have the case wine gave them; look names up without case.
  fs::path cur = Drive();
  std::stringstream ss(p);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    fs::path next = cur / part;
    std::error_code ec;
    if (!fs::exists(next, ec) && fs::is_directory(cur, ec)) {
      for (auto& e : fs::directory_iterator(cur, ec)) {
        std::string n = e.path().filename().string();
        if (n.size() == part.size() &&
            std::equal(n.begin(), n.end(), part.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
          next = e.path();
          break;
        }
      }
    }
    cur = next;
  }
  return cur.string();
}

void Prefix::WriteFile(const std::string& win, const std::string& text) {
  std::string path = UnixPath(win);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool Prefix::Exists(const std::string& win) const { return fs::exists(UnixPath(win)); }
std::string Prefix::ReadFile(const std::string& win) const { return Slurp(UnixPath(win)); }

namespace {

// A hash of a file's content and length (64-bit words mixed, FNV-style):
// enough to tell a changed file from the same one.
std::uint64_t HashFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::uint64_t h = 0xcbf29ce484222325ull, length = 0;
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::size_t n = static_cast<std::size_t>(f.gcount());
    length += n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, buf.data() + i, 8);
      h = (h ^ w) * 0x100000001b3ull;
      h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 0x100000001b3ull;
  }
  return h ^ (length * 0x9e3779b97f4a7c15ull);
}

// The hash of a file as last read, kept while the file's inode says it was
// not written since: the same size, modification time and change time. A
// prefix holds hundreds of megabytes that no scenario touches, and reading
// them for every snapshot would cost more than the scenarios themselves.
// The change time moves on every write and no program can set it back (a
// program can set the modification time), so a file rewritten to the same
// size is read again.
std::uint64_t CachedHash(const fs::path& path) {
  struct Entry {
    struct ::stat st;
    std::uint64_t hash;
  };
  static std::map<std::string, Entry> cache;
  struct ::stat st {};
  const bool known = ::stat(path.c_str(), &st) == 0;
  auto same = [&](const struct ::stat& a) {
    return a.st_ino == st.st_ino && a.st_size == st.st_size && a.st_mtim.tv_sec == st.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == st.st_mtim.tv_nsec && a.st_ctim.tv_sec == st.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  };
  auto it = cache.find(path.string());
  if (known && it != cache.end() && same(it->second.st)) return it->second.hash;
  const std::uint64_t hash = HashFile(path.string());
  if (known) cache[path.string()] = {st, hash};
  return hash;
}

}  // namespace

Snapshot Take(Prefix& p) {
  p.Settle();
  Snapshot s;
  std::error_code ec;
  const std::string drive = p.Drive();
  for (auto it = fs::recursive_directory_iterator(drive, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    std::string rel = it->path().string().substr(drive.size());
    s.files[rel] = it->is_regular_file(ec) ? CachedHash(it->path()) : ~std::uint64_t{0};
  }
  for (const char* hive : {"system.reg", "user.reg"}) {
    std::ifstream f(p.Root() + "/" + hive);
    std::string line, key, pending;
    bool own = false;
    auto add = [&](const std::string& entry) {
      if (!own) s.registry.insert(std::string(hive) + " [" + key + "]" + entry);
    };
    while (std::getline(f, line)) {
      if (!pending.empty()) {
        pending += line;
        if (!line.empty() && line.back() == '\\') continue;
        add(" " + pending);
        pending.clear();
        continue;
      }
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        key = line.substr(1, line.rfind(']') - 1);
        own = IsWineOwnKey(key);
        add("");
        continue;
      }
      if (line.back() == '\\') {
        pending = line;
        continue;
      }
      add(" " + line);
    }
  }
  return s;
}

Diff Compare(const Snapshot& a, const Snapshot& b) {
  Diff d;
  for (auto& [k, v] : a.files) {
    auto it = b.files.find(k);
    if (it == b.files.end())
      d.filesGone.insert(k);
    else if (it->second != v)
      d.filesChanged.insert(k);
  }
  for (auto& [k, v] : b.files)
    if (!a.files.count(k)) d.filesNew.insert(k);
  for (auto& r : a.registry)
    if (!b.registry.count(r)) d.regGone.insert(r);
  for (auto& r : b.registry)
    if (!a.registry.count(r)) d.regNew.insert(r);
  return d;
}

}  // namespace kt::winetest
