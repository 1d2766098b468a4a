// `kt540 play FILE --asio` and `kt540 record FILE.wav --asio`: the host as an
// ASIO application (its user-mode ASIO driver) rather than a wave client.
// The installation of the ASIO driver switches the driver's buffer service
// on ("AsioSupport" = 1); the program then opens "AA_Wave", sends
// IOCTL_ASIO_COMMAND records through it (open, format, map, run), and
// exchanges audio with the driver through the ring mapped into its process:
// a render buffer is refilled behind the position the engine reads from, a
// capture buffer is read up to the position the driver writes to.
#pragma once

#include <cstdio>

#include "audiofiles.h"
#include "options.h"

namespace host {

RunOutcome RunAsioPlay(const Options& o, FILE* progress);
RunOutcome RunAsioRecord(const Options& o, FILE* progress);

}  // namespace host
