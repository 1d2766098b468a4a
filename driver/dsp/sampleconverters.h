// Converters between the virtual mixer's mix format (16-bit stereo at 48000
// or 8000 Hz) and the mono or stereo 16-bit PCM of a WAVE file: two channel
// converters and six rate converters by a factor of six. They share one
// signature so that their caller keeps a single function pointer.
//
// Both buffers null: a size query (*sourceBytes gets the source bytes that
// give *destinationBytes). Both present: as many whole input units as the
// source holds are converted; *sourceBytes and *destinationBytes get the
// bytes consumed and produced. The destination may be the source itself
// when the output does not grow.
#pragma once

#include "wdm.h"

// The last 256 input samples of each channel (mono inputs use the left
// ring) and one position shared by both; zeroed when a file opens.
struct ConverterHistory {
  float Left[256];
  float Right[256];
};

typedef NTSTATUS (*SampleConverterFn)(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                                      ConverterHistory* history, LONG* position);

NTSTATUS ConvertStereoToMono(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                             ConverterHistory* history, LONG* position);
NTSTATUS ConvertMonoToStereo(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                             ConverterHistory* history, LONG* position);
NTSTATUS Convert48kTo8kStereo(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                              ConverterHistory* history, LONG* position);
NTSTATUS Convert48kStereoTo8kMono(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                                  ConverterHistory* history, LONG* position);
NTSTATUS Convert48kMonoTo8kStereo(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                                  ConverterHistory* history, LONG* position);
NTSTATUS Convert8kTo48kStereo(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                              ConverterHistory* history, LONG* position);
NTSTATUS Convert8kStereoTo48kMono(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                                  ConverterHistory* history, LONG* position);
NTSTATUS Convert8kMonoTo48kStereo(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                                  ConverterHistory* history, LONG* position);
