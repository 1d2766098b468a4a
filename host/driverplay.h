// `kt540 play FILE`: the file played as an application plays it. The
// program opens the wave filter "AA_Wave" through the driver module loaded
// for its machine, creates a PCM render pin with the file's format, streams
// the file into it with IOCTL_KS_WRITE_STREAM and runs the machine until
// the device has played it all. What the device received is written to a
// WAV file, as the raw channel path does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "audiofiles.h"
#include "ksclient.h"
#include "machine.h"
#include "options.h"
#include "pinsearch.h"

namespace host {

struct PlayResult : RunOutcome {
  uint64_t framesWritten = 0;  // file frames given to the pin
  double virtualSeconds = 0;   // machine time of the stream
  double wallSeconds = 0;
};

// `progress`, when not null, gets a progress line now and then.
PlayResult RunDriverPlay(const Options& o, FILE* progress);

// What a request answers once the device has been unplugged.
bool DeviceGone(NTSTATUS status);

// Stops and closes a streaming pin, then runs the machine until the
// requests it held have completed (the stop completes what is pending), so
// that none of them goes while the driver holds it.
void CloseStreamingPin(plat::Machine& machine, HANDLE* pin, std::span<plat::ks::StreamRequest> requests);

}  // namespace host
