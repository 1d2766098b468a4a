#include "leftovertake.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.h"

namespace host {
namespace {

namespace fs = std::filesystem;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool ReadAt(int fd, void* to, size_t n, uint64_t at) {
  auto* p = static_cast<uint8_t*>(to);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, off_t(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got, n -= size_t(got), at += uint64_t(got);
  }
  return true;
}

bool WriteLe32At(int fd, uint32_t value, uint64_t at) {
  const uint8_t word[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  for (;;) {
    const ssize_t put = ::pwrite(fd, word, 4, off_t(at));
    if (put < 0 && errno == EINTR) continue;
    return put == 4;
  }
}

// The header of a WAVE file this program writes lies in its first few
// kilobytes; a chunk walk goes no further.
constexpr uint64_t kHeaderMostBytes = 64 * 1024;

// "take.wav" -> "take.recovered.wav", "take.recovered-2.wav", ...
std::string RecoveredName(const std::string& output, int n) {
  const size_t dot = output.rfind('.');
  const bool ext = dot != std::string::npos && dot > 0;
  const std::string stem = ext ? output.substr(0, dot) : output, tail = ext ? output.substr(dot) : "";
  return stem + ".recovered" + (n > 1 ? "-" + std::to_string(n) : "") + tail;
}

// Renames `from` onto `to` in `dir` unless something is there: false with
// errno EEXIST when it is.
bool RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the exclusive rename: a link never replaces.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return false;
  ::unlinkat(dir, from.c_str(), 0);
  return true;
}

std::string Shown(const std::string& dir, const std::string& name) {
  return dir.empty() || dir == "." ? name : (fs::path(dir) / name).string();
}

}  // namespace

bool MakeWaveHeaderTrue(int fd, WaveLength* length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = uint64_t(st.st_size);
  uint8_t riff[12];
  if (size < 12 || !ReadAt(fd, riff, sizeof riff, 0)) return false;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return false;
  uint64_t at = 12, dataAt = 0;
  int64_t factAt = -1;
  uint32_t rate = 0, align = 0;
  while (at + 8 <= size && at < kHeaderMostBytes) {
    uint8_t chunk[8];
    if (!ReadAt(fd, chunk, sizeof chunk, at)) return false;
    const uint32_t n = Le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      dataAt = at + 8;
      break;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0 && n >= 16) {
      uint8_t fmt[16];
      if (!ReadAt(fd, fmt, sizeof fmt, at + 8)) return false;
      rate = Le32(fmt + 4);
      align = uint32_t(fmt[12]) | uint32_t(fmt[13]) << 8;
    }
    if (std::memcmp(chunk, "fact", 4) == 0 && n >= 4) factAt = int64_t(at + 8);
    at += 8 + uint64_t(n) + (n & 1);
  }
  if (dataAt == 0 || dataAt > size || rate == 0 || align == 0) return false;
  const uint64_t bytes = (size - dataAt) / align * align;
  // Also gives back blocks a writer reserved past the end.
  if (::ftruncate(fd, off_t(dataAt + bytes)) != 0) return false;
  // Past 4 GiB the sizes say "to the end of the file", as a stream's do.
  const bool fits = dataAt + bytes - 8 <= UINT32_MAX;
  if (!WriteLe32At(fd, fits ? uint32_t(dataAt + bytes - 8) : UINT32_MAX, 4) ||
      !WriteLe32At(fd, fits ? uint32_t(bytes) : UINT32_MAX, dataAt - 4))
    return false;
  if (factAt >= 0) WriteLe32At(fd, bytes / align <= UINT32_MAX ? uint32_t(bytes / align) : UINT32_MAX, uint64_t(factAt));
  if (length) *length = WaveLength{rate, align, bytes / align};
  return true;
}

bool LockOutputTemporary(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool ParseOutputTemporary(const std::string& entry, std::string* output, long* pid) {
  if (entry.size() < 7 || entry[0] != '.' || entry.compare(entry.size() - 4, 4, ".tmp") != 0) return false;
  const size_t tmp = entry.size() - 4;
  const size_t dot = entry.rfind('.', tmp - 1);
  if (dot == std::string::npos || dot <= 1) return false;
  const std::string digits = entry.substr(dot + 1, tmp - dot - 1);
  if (digits.empty() || digits.size() >= 10 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *output = entry.substr(1, dot - 1);
  *pid = std::stol(digits);
  return true;
}

bool TakeHoldsSound(int fd, WaveLength* length) {
  *length = WaveLength{};
  if (MakeWaveHeaderTrue(fd, length)) return length->frames > 0;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_size > 0;
}

bool KeepLeftTake(const std::string& dir, const std::string& name, bool nameFree) {
  std::string output;
  long pid = 0;
  if (!ParseOutputTemporary(name, &output, &pid)) return false;
  const std::string where = dir.empty() ? "." : dir;
  const int folder = ::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  // Only a regular file of this user's that no live run holds (the lock,
  // not the process id, tells: a run in another PID namespace has ids this
  // one does not see).
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || !LockOutputTemporary(fd)) {
    if (fd >= 0) ::close(fd);
    ::close(folder);
    return false;
  }
  // The device output a play keeps in a state folder is the program's own
  // (the next play's replaces it), not a take.
  struct stat lock {}, root {};
  const bool stateFolders = output == "device-out.wav" && ::fstatat(folder, "lock", &lock, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(lock.st_mode) && ::fstatat(folder, "root", &root, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISDIR(root.st_mode);
  if (stateFolders) {
    const bool gone = ::unlinkat(folder, name.c_str(), 0) == 0;
    ::close(fd);
    ::close(folder);
    return gone;
  }
  WaveLength length;
  const bool sound = TakeHoldsSound(fd, &length), wave = length.rate != 0;
  bool gone = false;
  if (!sound) {
    // No frame reached it. An empty file may be one a run has only just
    // made (and not yet locked): it goes once that run is gone.
    if (wave || ProcessGone(pid)) gone = ::unlinkat(folder, name.c_str(), 0) == 0;
  } else {
    std::string to;
    if (nameFree && RenameNoReplace(folder, name, output)) to = output;
    for (int n = 1; to.empty() && n <= 100; ++n) {
      const std::string side = RecoveredName(output, n);
      if (RenameNoReplace(folder, name, side)) to = side;
      else if (errno != EEXIST) break;
    }
    char holds[96] = "as it was left";
    if (wave)
      std::snprintf(holds, sizeof holds, "%.3f s (%llu frames)", double(length.frames) / length.rate,
                    static_cast<unsigned long long>(length.frames));
    if (to.empty()) {
      std::fprintf(stderr, "kt540: a killed run's take is left in '%s': it cannot be renamed: %s\n",
                   Shown(dir, name).c_str(), std::strerror(errno));
    } else if (to == output) {
      std::fprintf(stderr, "kt540: recovered the take a killed run left: '%s', %s\n", Shown(dir, to).c_str(), holds);
    } else {
      std::fprintf(stderr, "kt540: recovered the take a killed run left of '%s' as '%s', %s\n",
                   Shown(dir, output).c_str(), Shown(dir, to).c_str(), holds);
    }
    gone = !to.empty();
  }
  ::close(fd);
  ::close(folder);
  return gone;
}

}  // namespace host
