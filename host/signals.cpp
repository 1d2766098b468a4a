#include "signals.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "leftovertake.h"

namespace host {
namespace {

// Read by the threads that pass streams on as well as by the main one.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop handler stores without a lock");
// When the first stop signal came, on the monotonic clock (nanoseconds).
std::atomic<int64_t> g_stopAt{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the stop handler stores without a lock");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};
// The same signal again this soon is the one request sent twice (GNU
// timeout sends to the program, then to its group): well below a person's
// second Ctrl-C.
constexpr int64_t kSameRequestNs = 50 * 1000000LL;

int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The temporaries a second stop signal removes, and the outputs' that it
// keeps. A slot is free (0), being filled (1) or holds a temporary (2); the
// handler reads only the last.
struct TemporarySlot {
  std::atomic<int> state{0};
  char path[PATH_MAX];  // a file or folder removed whole
  // An output's temporary: `name` in the folder `dir`, open at `file`, kept
  // under `place` beside it.
  int dir = -1, file = -1;
  char name[NAME_MAX + 1], place[NAME_MAX + 1];
};
TemporarySlot g_temporaries[16];

struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// Removes `name` under `dir` and, when it is a folder, all it holds, with
// the calls a signal handler may make; links are removed, never followed.
void RemoveTreeAt(int dir, const char* name, int depth) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT || depth > 16) return;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char block[2048];
  // Entries removed while the folder is read may move the rest: it is read
  // again from its start until a pass finds nothing.
  for (int pass = 0; pass < 64; ++pass) {
    ::lseek(fd, 0, SEEK_SET);
    bool any = false;
    long n = 0;
    while ((n = ::syscall(SYS_getdents64, fd, block, sizeof block)) > 0) {
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(block + at);
        at += entry->reclen;
        if (std::strcmp(entry->name, ".") == 0 || std::strcmp(entry->name, "..") == 0) continue;
        RemoveTreeAt(fd, entry->name, depth + 1);
        any = true;
      }
    }
    if (!any) break;
  }
  ::close(fd);
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

void OnStop(int signal) {
  const int saved = errno;
  int none = 0;
  if (g_stopSignal.compare_exchange_strong(none, signal)) {
    g_stopAt = MonotonicNs();
  } else if (signal != none || MonotonicNs() - g_stopAt.load() >= kSameRequestNs) {
    // The second request: the program ends now. What an output got so far
    // is kept, its header made true to it (an output that got no frame is
    // left as it was); the run's own temporaries go.
    for (TemporarySlot& slot : g_temporaries) {
      if (slot.state.load() != 2 || slot.file < 0) continue;
      WaveLength length;
      if (TakeHoldsSound(slot.file, &length)) ::renameat(slot.dir, slot.name, slot.dir, slot.place);
      else ::unlinkat(slot.dir, slot.name, 0);
    }
    for (TemporarySlot& slot : g_temporaries)
      if (slot.state.load() == 2 && slot.file < 0) RemoveTreeAt(AT_FDCWD, slot.path, 0);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Blocked while the handler runs: delivered, at its default, on return.
    ::raise(signal);
  }
  errno = saved;
}

// How long one step of a wait for a FIFO's partner is.
constexpr int kWaitStepMs = 20;

void SleepStep() {
  // A stop signal ends the sleep early (nanosleep is never restarted).
  const timespec step{0, kWaitStepMs * 1000000L};
  ::nanosleep(&step, nullptr);
}

bool ClearNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

void InstallSignalHandling() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
  struct sigaction stop{};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  for (int signal : kStopSignals) sigaddset(&stop.sa_mask, signal);
  // No SA_RESTART: a read or write that waits on a pipe or FIFO returns
  // EINTR, so that the one signal is seen instead of the call going on
  // waiting.
  stop.sa_flags = 0;
  for (int signal : kStopSignals) sigaction(signal, &stop, nullptr);
}

int StopSignal() { return g_stopSignal.load(); }

std::string StopSignalName() {
  const int signal = g_stopSignal.load();
  const char* name = signal ? ::sigabbrev_np(signal) : nullptr;
  return name ? std::string("SIG") + name : "";
}

int StopExitCode() { return 128 + g_stopSignal.load(); }

int RegisterOutputTemporary(int dir, int file, const std::string& name, const std::string& place) {
  if (dir < 0 || file < 0 || name.empty() || name.size() > NAME_MAX || place.empty() || place.size() > NAME_MAX) return -1;
  for (int i = 0; i < int(std::size(g_temporaries)); ++i) {
    TemporarySlot& slot = g_temporaries[i];
    int free = 0;
    if (!slot.state.compare_exchange_strong(free, 1)) continue;
    slot.dir = dir, slot.file = file;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    std::memcpy(slot.place, place.c_str(), place.size() + 1);
    slot.state = 2;
    return i;
  }
  return -1;
}

int RegisterTemporary(const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < int(std::size(g_temporaries)); ++i) {
    int free = 0;
    if (!g_temporaries[i].state.compare_exchange_strong(free, 1)) continue;
    std::memcpy(g_temporaries[i].path, path.c_str(), path.size() + 1);
    g_temporaries[i].file = g_temporaries[i].dir = -1;
    g_temporaries[i].state = 2;
    return i;
  }
  return -1;
}

void ForgetTemporary(int slot) {
  if (slot >= 0 && slot < int(std::size(g_temporaries))) g_temporaries[slot].state = 0;
}

bool ProcessGone(long pid) { return pid > 0 && pid != ::getpid() && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

int KeepDeadRunsLeftovers(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  int handled = 0;
  for (const std::string& name : names) {
    const fs::path path = fs::path(dir) / name;
    std::error_code kind;
    if (!fs::is_regular_file(fs::symlink_status(path, kind))) continue;
    // The folder's own half-written files: the program's, not a take.
    if (name == "registry.reg.tmp" || name == "device.tmp") {
      if (fs::remove(path, kind)) ++handled;
    } else if (KeepLeftTake(dir, name)) {
      ++handled;
    }
  }
  return handled;
}

int KeepDeadRunsTakesOf(const std::string& dir, const std::string& name) {
  if (name.empty()) return 0;
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string prefix = "." + name + ".";
  std::vector<std::string> left;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.rfind(prefix, 0) == 0) left.push_back(entry);
  }
  int kept = 0;
  // The output's own name is about to be written: a take left goes beside it.
  for (const std::string& entry : left) {
    std::string of;
    long pid = 0;
    if (ParseOutputTemporary(entry, &of, &pid) && of == name && KeepLeftTake(dir, entry, false)) ++kept;
  }
  return kept;
}

bool IsRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int OpenSeeingStop(const std::string& path, int flags, mode_t mode) {
  const bool writer = (flags & O_ACCMODE) != O_RDONLY;
  for (;;) {
    // O_NONBLOCK: a FIFO's open returns at once, a reader's always, a
    // writer's with ENXIO while no one reads; on anything else it changes
    // nothing that matters at the open and is cleared after it.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
      if (errno != EINTR && !(writer && errno == ENXIO)) return -1;
      // Waiting for a reader: the stop is looked at only here, so that a
      // file that opens at once opens whatever came meanwhile.
      if (StopSignal()) {
        errno = EINTR;
        return -1;
      }
      SleepStep();
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && !writer) {
      // Until a writer sends data or closes: no writer at all yet is no
      // end of file (poll reports POLLHUP only for one that came and went).
      pollfd ready{fd, POLLIN, 0};
      int n = 0;
      while ((n = ::poll(&ready, 1, kWaitStepMs)) <= 0) {
        if (n < 0 && errno != EINTR) break;
        if (StopSignal()) {
          ::close(fd);
          errno = EINTR;
          return -1;
        }
      }
    }
    if (!(flags & O_NONBLOCK) && !ClearNonBlocking(fd)) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    return fd;
  }
}

StopAwareStream::~StopAwareStream() {
  quit_ = true;
  if (thread_.joinable()) thread_.join();
  if (sink_ >= 0) ::close(sink_);
  if (source_ >= 0) ::close(source_);
}

int StopAwareStream::Take(int fd) {
  if (IsRegularFile(fd)) return fd;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  source_ = fd;
  sink_ = ends[1];
  // The write end waits in poll, never in a write that a full pipe holds.
  ::fcntl(sink_, F_SETFL, ::fcntl(sink_, F_GETFL) | O_NONBLOCK);
  // The stop signals stay with the main thread, whose waits they end: the
  // thread starts with them blocked.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int signal : kStopSignals) sigaddset(&stops, signal);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  thread_ = std::thread([this] { Pass(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ends[0];
}

void StopAwareStream::Pass() {
  // Waits until `fd` is ready for `events`; false at a stop, at the end or
  // when the stream failed.
  auto ready = [this](int fd, short events) {
    for (;;) {
      if (quit_ || StopSignal()) return false;
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, kWaitStepMs);
      if (n < 0 && errno != EINTR) return false;
      if (n > 0) return (p.revents & events) != 0 || (p.revents & POLLHUP && events == POLLIN);
    }
  };
  char block[1 << 16];
  while (ready(source_, POLLIN)) {
    const ssize_t got = ::read(source_, block, sizeof block);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      // The reader gone (its end closed) ends the passing too.
      if (!ready(sink_, POLLOUT)) return void(::close(std::exchange(sink_, -1)));
      const ssize_t put = ::write(sink_, block + at, size_t(got - at));
      if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (put < 0) return void(::close(std::exchange(sink_, -1)));
      at += put;
    }
  }
  // The reader sees the end of the stream.
  ::close(std::exchange(sink_, -1));
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
  const int fd = OpenSeeingStop(path, O_RDONLY);
  if (fd < 0) {
    error = errno == EINTR && StopSignal() ? "stopped by " + StopSignalName() + " while waiting for a writer"
                                           : std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  // A regular file ends; a pipe or a device may go on, or wait, for ever.
  const bool endless = !IsRegularFile(fd);
  text.clear();
  char block[1 << 16];
  for (;;) {
    if (endless && StopSignal()) {
      ::close(fd);
      error = "stopped by " + StopSignalName() + " while reading it";
      return false;
    }
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("cannot be read: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(block, size_t(n));
  }
  ::close(fd);
  return true;
}

}  // namespace host
