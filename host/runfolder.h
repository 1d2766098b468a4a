// The run's own folder in the system's temporary folder. Every temporary the
// run and its machine make goes there (the driver image's copies, a
// machine's disk kept in memory, the probe of the settings' names, standard
// input kept for playing): made at the start, named by TMPDIR for the rest
// of the run, removed at every end the process sees (a second stop signal
// included). What a run that died (SIGKILL, a crash) left goes at the next
// start: the folder's name carries the run's process id, and the folder
// lists the temporaries the run made elsewhere (beside its outputs), which go
// with it.
#pragma once

#include <string>

namespace host {

class RunFolder {
 public:
  // Makes the folder and points TMPDIR at it; where none can be made, the
  // run goes on with the temporary folder as it is.
  RunFolder();
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int slot_ = -1;
};

// Notes in the run's folder a temporary this run made beside an output
// (".NAME.PID.tmp", PID this run's), for the next run to remove should this
// one die before it does.
void NoteOutputTemporary(const std::string& path);

// Removes the run folders in `base` whose process is gone and that belong to
// this user, with the output temporaries they list; returns how many went.
int RemoveDeadRunFolders(const std::string& base);

}  // namespace host
