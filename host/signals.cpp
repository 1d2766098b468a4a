#include "signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

// Read by the threads that pass streams on as well as by the main one.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop handler stores without a lock");

void OnStop(int signal) {
  int none = 0;
  g_stopSignal.compare_exchange_strong(none, signal);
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
  struct sigaction stop{};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  // No SA_RESTART: a read or write that waits on a pipe or FIFO returns
  // EINTR, so that the one signal is seen instead of the call going on
  // waiting. The second signal ends the program.
  stop.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGHUP, &stop, nullptr);
}

int StopSignal() { return g_stopSignal.load(); }

std::string StopSignalName() {
  switch (g_stopSignal.load()) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "";
  }
}

int StopExitCode() { return 128 + g_stopSignal.load(); }

int RemoveDeadRunsTemporaries(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int removed = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool dead = name == "registry.reg.tmp" || name == "device.tmp";
    // ".NAME.PID.tmp": the run's process id before the suffix.
    const size_t tmp = name.size() >= 6 ? name.size() - 4 : std::string::npos;
    if (!dead && name[0] == '.' && tmp != std::string::npos && name.compare(tmp, 4, ".tmp") == 0) {
      const size_t dot = name.rfind('.', tmp - 1);
      const std::string digits = dot == std::string::npos ? "" : name.substr(dot + 1, tmp - dot - 1);
      if (dot > 0 && !digits.empty() && digits.size() < 10 &&
          digits.find_first_not_of("0123456789") == std::string::npos) {
        const pid_t pid = pid_t(std::stol(digits));
        dead = pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
      }
    }
    if (!dead || !fs::is_regular_file(fs::symlink_status(it->path(), ec))) continue;
    if (fs::remove(it->path(), ec)) ++removed;
  }
  return removed;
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
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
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
