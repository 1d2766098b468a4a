// `kt540 record FILE.wav --seconds S`: a recording made as an application
// makes one. The program opens the wave filter "AA_Wave" through the driver
// module loaded for its machine, creates the capture pin with the asked
// format, keeps IOCTL_KS_READ_STREAM requests in flight until it has the
// length asked for, and writes the file whole or not at all. With --input
// the device's analog input hears a file instead of its own pattern.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "audiofiles.h"
#include "ksclient.h"
#include "options.h"

namespace host {

struct RecordResult : RunOutcome {
  uint64_t framesRecorded = 0;  // frames written to the file
  double virtualSeconds = 0;
  double wallSeconds = 0;
};

RecordResult RunDriverRecord(const Options& o, FILE* progress);

// The filter's pin that hands an application PCM in this format: a sink pin
// for data flowing out, with a PCM range that covers the format.
// `anyCapture` tells whether the filter has a PCM capture pin at all.
bool FindCapturePin(HANDLE filter, const WAVEFORMATEX& wave, ULONG* found, bool* anyCapture);

// What the filter's capture pins record, for a refused format: "the capture
// pin records 44100 to 48000 Hz, 2 ch, 16 bit" (the channel counts and
// widths the driver opens a pin in, each tried).
std::string CaptureFormatsText(HANDLE filter);

}  // namespace host
