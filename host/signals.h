// The signals a user's shell sends the program. SIGPIPE is ignored, so that a
// write to a pipe whose reader has gone fails as an error the program
// reports, after saving its state, instead of ending it on the spot. SIGINT
// and SIGTERM ask the running command to stop at its next step: it stops the
// machine, saves the state and removes its temporary files; the program then
// exits 128 + the signal's number, as a shell reports a program it ended. A
// second one ends the program at once.
#pragma once

#include <string>

namespace host {

void InstallSignalHandling();
// SIGINT or SIGTERM once one has come, else 0.
int StopSignal();
// "SIGINT" or "SIGTERM".
std::string StopSignalName();
// 128 + StopSignal().
int StopExitCode();

}  // namespace host
