// The pins an application looks for on a filter, render and capture, and
// the data format it creates one with: shared by play, record, scene, the
// play-along of a take and the control panel's look at the rendered rate.
#pragma once

#include <cstdint>
#include <vector>

#include "ksclient.h"

namespace host {

// How many pin factories the filter has (none where it does not answer).
ULONG PinCount(HANDLE filter);

// The audio data ranges of `subFormat` of the filter's pin `pin` when it is
// a sink pin for data flowing `flow` (in: render, out: capture); none for
// any other pin.
std::vector<KSDATARANGE_AUDIO> SinkPinRanges(HANDLE filter, ULONG pin, KSPIN_DATAFLOW flow,
                                             const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM);

// Whether the range takes the format's rate, channel count and width.
bool RangeCovers(const KSDATARANGE_AUDIO& range, const WAVEFORMATEX& wave);

// The data format a pin is created with: WAVEFORMATEX for mono and stereo
// 8 and 16 bits, WAVEFORMATEXTENSIBLE otherwise, as applications do.
std::vector<uint8_t> PinDataFormat(const WAVEFORMATEX& wave);

// The filter's pin that takes PCM in this format from an application: a
// sink pin for data flowing in, with a PCM range that covers the format.
// Of several, the one with the most instances (the one made for mixing).
// `subFormat` picks a non-PCM pin instead (IEC 61937 pass-through).
bool FindRenderPin(HANDLE filter, const WAVEFORMATEX& wave, ULONG* found,
                   const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM);

// Whether the filter has a pin a PCM stream can be played into at all (a
// device that only records has none, whatever the format).
bool HasPcmRenderPin(HANDLE filter);

}  // namespace host
