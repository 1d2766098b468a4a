// The signals a user's shell sends the program. SIGPIPE is ignored, so that a
// write to a pipe whose reader has gone fails as an error the program
// reports, after saving its state, instead of ending it on the spot. SIGINT,
// SIGTERM and SIGHUP (the terminal closed) ask the running command to stop at
// its next step: it stops the machine, keeps what its outputs hold so far,
// saves the state and removes its temporary files; the program then exits
// 128 + the signal's number, as a shell reports a program it ended. A second
// one ends the program at once.
//
// The handler does not restart the call it interrupts: a read or write that
// waits on a pipe returns, and the command sees the stop.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <sys/types.h>

namespace host {

void InstallSignalHandling();
// SIGINT, SIGTERM or SIGHUP once one has come, else 0.
int StopSignal();
// "SIGINT", "SIGTERM" or "SIGHUP".
std::string StopSignalName();
// 128 + StopSignal().
int StopExitCode();

// open(2) of `path` with `flags` that never waits where a stop cannot reach
// it: a FIFO without a partner is waited for in steps that look at the stop
// signal (a reader for a writer's open; for a reader, a writer that sends
// data or closes), then given back in blocking mode. Returns the descriptor
// (close-on-exec), or -1 with errno set (EINTR: a stop signal came).
int OpenSeeingStop(const std::string& path, int flags, mode_t mode = 0644);

// The whole of `path` into `text`, opened as OpenSeeingStop opens it and read
// in steps that look at the stop signal; false with `error` ("cannot be
// read: ...", "stopped by ...") when it could not be.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& error);

// A reader that waits in its reads and takes no stop (libsndfile goes on
// reading after the interrupted call) is given what a pipe or a FIFO sends
// through a pipe of its own, which a thread fills: the thread waits for the
// stream in steps that look at the stop signal, and at one ends the pipe, so
// that the reader sees an end of file and the command its stop at once. A
// regular file is read as it is.
class StopAwareStream {
 public:
  StopAwareStream() = default;
  StopAwareStream(const StopAwareStream&) = delete;
  StopAwareStream& operator=(const StopAwareStream&) = delete;
  // Ends the thread (within a step) and closes what it holds.
  ~StopAwareStream();

  // Takes `fd` (open for reading); returns the descriptor to read instead,
  // which the reader owns: `fd` itself for a regular file, else the pipe's
  // read end. -1 with errno set, and `fd` closed, when no pipe can be made.
  int Take(int fd);

 private:
  void Pass();

  int source_ = -1, sink_ = -1;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// Removes what runs that died (SIGKILL, a crash) left in the state folder
// `dir`, which the caller holds locked: the temporaries outputs are written
// under (".NAME.PID.tmp") whose process is gone, and the half-written
// copies of the registry file and of the remembered device. Returns how many went.
int RemoveDeadRunsTemporaries(const std::string& dir);

// The descriptor's file is a regular file (a pipe, a FIFO, a terminal, a
// device is not).
bool IsRegularFile(int fd);

}  // namespace host
