// `kt540 play --raw-channel 0` and `kt540 record --raw-channel 1`: audio
// straight into or out of one of the device's virtual DMA channels, with the
// program standing in for the wave-cyclic port.
//
// Every other command reaches the driver as an application does, through the
// driver module the Plug and Play loader maps for its machine. This path
// cannot: a channel is handed out only to a wave stream inside the driver.
// So it links the driver's objects into the program, brings the device up
// only as far as the adapter's Init (which creates the family and its
// channels, as the start does), and opens the channel itself, with no
// miniport or engine behind it. It is a developer's path, and it stays one
// machine per run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "audiofiles.h"
#include "options.h"

namespace host {

struct RawRunResult : RunOutcome {
  // What the run measured, for the benchmark.
  uint64_t framesMoved = 0;     // stream frames through the channel
  double virtualSeconds = 0;    // machine time of the stream
  double wallSeconds = 0;
};

// Runs o.command ("play" or "record") on a machine of its own. `progress`,
// when not null, gets a progress line now and then (a terminal's stderr).
RawRunResult RunRawChannel(const Options& o, FILE* progress);

}  // namespace host
