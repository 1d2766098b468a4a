#include "runfolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "leftovertake.h"
#include "signals.h"

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = "kt540-run-";
// The list of output temporaries in a run folder, one absolute path a line.
constexpr char kList[] = "outputs";
// The file in a run folder that its run holds locked for as long as it lives.
constexpr char kLock[] = "lock";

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

// Keeps the takes the folder of the dead run `pid` lists (a run killed
// while it wrote them): only files named as that run names its temporaries.
void KeepListedTakes(const fs::path& folder, long pid) {
  std::ifstream list(folder / kList);
  for (std::string line; std::getline(list, line);) {
    const fs::path path(line);
    const std::string name = path.filename().string();
    std::string output;
    long of = 0;
    if (!path.is_absolute() || !ParseOutputTemporary(name, &output, &of) || of != pid) continue;
    KeepLeftTake(path.parent_path().string(), name);
  }
}

// Whether the run folder `path` belongs to a run that has ended: its lock
// can be taken (then `lock` holds it until the folder has gone). A run's
// process id alone would take a live run in another PID namespace that
// shares the temporary folder for dead; only a folder without a lock file
// is judged by it.
bool RunEnded(const std::string& path, long pid, int* lock) {
  *lock = ::open((path + "/" + kLock).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (*lock < 0) return errno == ENOENT && ProcessGone(pid);
  if (::flock(*lock, LOCK_EX | LOCK_NB) == 0) return true;
  ::close(*lock);
  *lock = -1;
  return false;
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
  std::vector<std::string> ours;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, kPrefix, sizeof kPrefix - 1) != 0) continue;
    const std::string name = entry->d_name;
    struct stat st {};
    const std::string path = base + "/" + name;
    if (RunFoldersPid(name) && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
      ours.push_back(name);
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : ours) {
    const fs::path folder = fs::path(base) / name;
    int lock = -1;
    if (!RunEnded(folder.string(), RunFoldersPid(name), &lock)) continue;
    KeepListedTakes(folder, RunFoldersPid(name));
    std::error_code gone;
    if (fs::remove_all(folder, gone) > 0) ++removed;
    if (lock >= 0) ::close(lock);
  }
  return removed;
}

namespace {

// Makes a run folder in `base`; "" with `error` set when none can be made.
std::string MakeRunFolder(const std::string& base, std::string& error) {
  std::string pattern = base + "/" + kPrefix + std::to_string(::getpid()) + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    error = std::strerror(errno);
    return "";
  }
  return pattern;
}

}  // namespace

RunFolder::RunFolder() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string asked = tmp && tmp[0] == '/' ? tmp : "/tmp";
  std::string base = asked, why;
  path_ = MakeRunFolder(base, why);
  if (path_.empty() && base != "/tmp") {
    // A TMPDIR that cannot be written (missing, read-only, /proc): the
    // system's own temporary folder serves, and the run says so.
    std::string also;
    base = "/tmp";
    path_ = MakeRunFolder(base, also);
    if (!path_.empty())
      std::fprintf(stderr, "kt540: note: TMPDIR '%s' cannot hold temporary files (%s); they go to /tmp\n", asked.c_str(),
                   why.c_str());
    else
      why += "; nor can /tmp: " + also;
  }
  if (path_.empty()) {
    error_ = "no folder for temporary files: '" + asked + "' cannot hold one (" + why + "); set TMPDIR to a folder that can be written";
    return;
  }
  // The lock says the folder's run lives, wherever its process id is seen from.
  lock_ = ::open((path_ + "/" + kLock).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_ >= 0) ::flock(lock_, LOCK_EX);
  RemoveDeadRunFolders(base);
  g_folder = path_;
  slot_ = RegisterTemporary(path_);
  ::setenv("TMPDIR", path_.c_str(), 1);
}

RunFolder::~RunFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  ForgetTemporary(slot_);
  if (lock_ >= 0) ::close(lock_);
  g_folder.clear();
}

}  // namespace host
