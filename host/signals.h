// The signals a user's shell sends the program. SIGPIPE is ignored, so that a
// write to a pipe whose reader has gone fails as an error the program
// reports, after saving its state, instead of ending it on the spot; so is
// SIGXFSZ, so that a write past the file-size limit fails as a full disk
// does. SIGINT, SIGTERM, SIGHUP (the terminal closed), SIGUSR1, SIGUSR2 and
// SIGALRM ask the running command to stop at its next step: it stops the
// machine, keeps what its outputs hold so far, saves the state and removes
// its temporary files; the program then exits 128 + the signal's number, as
// a shell reports a program it ended. A second one ends the program at once,
// keeping what its outputs got so far (their headers made true) and removing
// the other temporaries it registered; the same signal again within
// a few milliseconds is the same request (GNU timeout sends its signal to
// the program and then to the program's group) and changes nothing.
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
// The stop signal once one has come, else 0.
int StopSignal();
// "SIGINT", "SIGTERM", ...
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

// A temporary the run made (a file, or a folder with all it holds) that a
// second stop signal removes before it ends the program; `path` absolute.
// Returns its slot (-1: no slot free, the temporary is left to the next
// run), to be forgotten once the temporary has gone or become the output.
int RegisterTemporary(const std::string& path);
// An output's temporary `name` in the folder open at `dir` (wherever it is
// moved), open at `file` for reading and writing: a second stop signal
// keeps what it holds under `place` in that folder, its header made true.
int RegisterOutputTemporary(int dir, int file, const std::string& name, const std::string& place);
void ForgetTemporary(int slot);

// Whether the process `pid` is gone (not merely another user's).
bool ProcessGone(long pid);

// What runs that died (SIGKILL, a crash) left in the state folder `dir`,
// which the caller holds locked: the half-written copies of the registry
// file and of the remembered device and a play's device output go; a take
// left beside an output there is kept (KeepLeftTake). Returns how many.
int KeepDeadRunsLeftovers(const std::string& dir);

// The takes runs that died left of the output `name` in `dir`
// (".NAME.PID.tmp", no live run holding them), kept beside it, as the
// output itself is about to be written. Returns how many.
int KeepDeadRunsTakesOf(const std::string& dir, const std::string& name);

// The descriptor's file is a regular file (a pipe, a FIFO, a terminal, a
// device is not).
bool IsRegularFile(int fd);

}  // namespace host
