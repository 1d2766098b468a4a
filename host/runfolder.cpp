#include "runfolder.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.h"

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = "kt540-run-";
// The list of output temporaries in a run folder, one absolute path a line.
constexpr char kList[] = "outputs";

// The run folder of this process, once made.
std::string g_folder;

// The process id in a run folder's name "kt540-run-PID-XXXXXX", else 0.
long RunFoldersPid(const std::string& name) {
  const size_t prefix = sizeof kPrefix - 1;
  if (name.compare(0, prefix, kPrefix) != 0) return 0;
  const size_t dash = name.find('-', prefix);
  if (dash == std::string::npos || dash == prefix || dash - prefix >= 10) return 0;
  const std::string digits = name.substr(prefix, dash - prefix);
  return digits.find_first_not_of("0123456789") == std::string::npos ? std::stol(digits) : 0;
}

// Removes the output temporaries the folder of the dead run `pid` lists:
// only regular files named as that run names its temporaries.
void RemoveListedTemporaries(const fs::path& folder, long pid) {
  std::ifstream list(folder / kList);
  const std::string suffix = "." + std::to_string(pid) + ".tmp";
  for (std::string line; std::getline(list, line);) {
    const fs::path path(line);
    const std::string name = path.filename().string();
    if (!path.is_absolute() || name.size() <= suffix.size() + 1 || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
  }
}

}  // namespace

void NoteOutputTemporary(const std::string& path) {
  if (g_folder.empty()) return;
  std::ofstream(fs::path(g_folder) / kList, std::ios::app) << path << '\n';
}

int RemoveDeadRunFolders(const std::string& base) {
  // The system's temporary folder may hold thousands of entries: read with
  // the system's calls, each name looked at for the prefix alone first.
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return 0;
  std::vector<std::string> dead;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, kPrefix, sizeof kPrefix - 1) != 0) continue;
    const std::string name = entry->d_name;
    struct stat st {};
    const std::string path = base + "/" + name;
    if (ProcessGone(RunFoldersPid(name)) && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::getuid())
      dead.push_back(name);
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : dead) {
    const fs::path folder = fs::path(base) / name;
    RemoveListedTemporaries(folder, RunFoldersPid(name));
    std::error_code gone;
    if (fs::remove_all(folder, gone) > 0) ++removed;
  }
  return removed;
}

RunFolder::RunFolder() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
  RemoveDeadRunFolders(base);
  std::string pattern = base + "/" + kPrefix + std::to_string(::getpid()) + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return;
  path_ = g_folder = pattern;
  slot_ = RegisterTemporary(path_);
  ::setenv("TMPDIR", path_.c_str(), 1);
}

RunFolder::~RunFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  ForgetTemporary(slot_);
  g_folder.clear();
}

}  // namespace host
