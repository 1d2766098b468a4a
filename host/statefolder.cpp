#include "statefolder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace fs = std::filesystem;

std::string DefaultStateDir() {
  // A relative XDG_STATE_HOME is to be ignored, as the base-directory rules say.
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && xdg[0] == '/') return (fs::path(xdg) / "kt540").string();
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return (fs::path(home) / ".local" / "state" / "kt540").string();
  return "";
}

std::string DescribeDevice(const RememberedDevice& d) {
  if (!d.device.empty()) return "device " + d.device;
  return "family " + d.family + (d.variant.empty() ? "" : " variant " + d.variant);
}

namespace {

// A name as the command line takes it: printable, no spaces, short.
bool Plain(const std::string& s) {
  if (s.size() > 64) return false;
  for (char c : s)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

}  // namespace

RememberedDevice ReadRememberedDevice(const std::string& dir) {
  RememberedDevice d;
  // A regular file of a few lines: anything else at the name (a FIFO that
  // would hold the run waiting for a writer, a device) is as good as none,
  // and what lies past the first few kilobytes is no name.
  constexpr size_t kMostBytes = 4096;
  const fs::path file = fs::path(dir) / "device";
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  std::string text(kMostBytes, '\0');
  ssize_t got = -1;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while ((got = ::read(fd, text.data(), text.size())) < 0 && errno == EINTR) {
    }
  }
  if (fd >= 0) ::close(fd);
  text.resize(got > 0 ? size_t(got) : 0);
  std::istringstream in(text);
  std::string line;
  // Lines "family X", "variant V" or "device NAME"; anything else is ignored,
  // and a file that names nothing usable is as good as none.
  while (in && std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value, rest;
    if (!(words >> key >> value) || (words >> rest) || !Plain(value)) continue;
    if (key == "family") d.family = value;
    if (key == "variant") d.variant = value;
    if (key == "device") d.device = value;
  }
  if (!d.device.empty()) d.family.clear(), d.variant.clear();
  if (d.family.empty()) d.variant.clear();
  return d;
}

bool InMachineSystemFolder(const std::string& file) {
  std::error_code ec;
  const fs::path given(file);
  const fs::path folder = fs::canonical(given.has_parent_path() ? given.parent_path() : fs::path("."), ec);
  if (ec) return false;
  const std::vector<fs::path> parts(folder.begin(), folder.end());
  const auto isWindows = [](const fs::path& part) {
    const std::string name = part.string();
    return name.size() == 7 && std::equal(name.begin(), name.end(), "WINDOWS",
                                          [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  };
  // The name itself may be the system folder's (a file made there would
  // stand in its place).
  std::vector<fs::path> names = parts;
  names.push_back(given.filename());
  fs::path above;
  for (size_t i = 0; i + 1 < names.size(); above /= names[i], ++i) {
    if (names[i] != "root" || !isWindows(names[i + 1])) continue;
    // A state folder: the one its runs lock, or one with a registry file.
    if (fs::is_regular_file(above / "lock", ec) || fs::is_regular_file(above / "registry.reg", ec)) return true;
  }
  return false;
}

bool WriteRememberedDevice(const std::string& dir, const RememberedDevice& d) {
  const fs::path file = fs::path(dir) / "device", temporary = fs::path(dir) / "device.tmp";
  const std::string text = !d.device.empty() ? "device " + d.device + "\n"
                                             : "family " + d.family + "\n" + (d.variant.empty() ? "" : "variant " + d.variant + "\n");
  // Never written through what stands at the temporary's name: a hard link
  // there would have the write change the file it shares with a place
  // outside the folder. The name is removed and a file made afresh.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return false;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  std::error_code ec;
  if (ok) fs::rename(temporary, file, ec);
  ok = ok && !ec;
  if (!ok) fs::remove(temporary, ec);
  return ok;
}

}  // namespace host
