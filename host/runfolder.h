// The run's own folder in the system's temporary folder. Every temporary the
// run and its machine make goes there (the driver image's copies, a
// machine's disk kept in memory, the probe of the settings' names, standard
// input kept for playing): made at the start, named by TMPDIR for the rest
// of the run, removed at every end the process sees (a second stop signal
// included). What a run that died (SIGKILL, a crash) left goes at the next
// start: a run holds a lock on its folder for as long as it lives, and the
// folder lists the temporaries the run made elsewhere (beside its outputs),
// whose takes are kept (KeepLeftTake) as the folder goes.
#pragma once

#include <string>

namespace host {

class RunFolder {
 public:
  // Makes the folder and points TMPDIR at it: in TMPDIR, else (with a
  // note) in /tmp; where neither can hold one, error() says why.
  RunFolder();
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const std::string& path() const { return path_; }
  // Why no folder could be made ("" when one was).
  const std::string& error() const { return error_; }

 private:
  std::string path_, error_;
  int slot_ = -1;
  int lock_ = -1;
};

// Notes in the run's folder a temporary this run made beside an output
// (".NAME.PID.tmp", PID this run's), for the next run to remove should this
// one die before it does.
void NoteOutputTemporary(const std::string& path);

// Removes the run folders in `base` of this user's runs that have ended
// (their lock can be taken), keeping the takes they list; returns how many
// went.
int RemoveDeadRunFolders(const std::string& base);

}  // namespace host
