#include "statefolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
  std::ifstream in(fs::path(dir) / "device");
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

bool WriteRememberedDevice(const std::string& dir, const RememberedDevice& d) {
  const fs::path file = fs::path(dir) / "device", temporary = fs::path(dir) / "device.tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!d.device.empty()) out << "device " << d.device << "\n";
    else out << "family " << d.family << "\n" << (d.variant.empty() ? "" : "variant " + d.variant + "\n");
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temporary, file, ec);
  return !ec;
}

}  // namespace host
