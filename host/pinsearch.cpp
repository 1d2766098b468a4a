/*
 * Asks a filter's pins, through KS properties, which formats they take, and builds the byte block
 * a pin is created with. The searches walk pin numbers from 0 up to PinCount and pass each one to
 * SinkPinRanges, which yields an empty list for a pin that does not fit. FindRenderPin then tests
 * those ranges with RangeCovers and ranks the pins left. Nothing is kept between calls, so each
 * search queries the filter again.
 */
#include "pinsearch.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

// The speakers an extensible format names for a channel count.
ULONG ChannelMask(USHORT channels) {
  // Each mask has as many bits set as there are channels; any other count gets 0, which assigns no
  // speakers.
  switch (channels) {
    case 1: return SPEAKER_FRONT_CENTER;
    case 2: return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
  }
}

}  // namespace

ULONG PinCount(HANDLE filter) {
  KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  ULONG pins = 0, returned = 0;
  // A failed query counts as no pins, so the loops over pins simply do not run.
  return NT_SUCCESS(plat::ks::Property(filter, &ctypes, sizeof ctypes, &pins, sizeof pins, &returned)) ? pins : 0;
}

std::vector<KSDATARANGE_AUDIO> SinkPinRanges(HANDLE filter, ULONG pin, KSPIN_DATAFLOW flow, const GUID& subFormat) {
  std::vector<KSDATARANGE_AUDIO> ranges;
  ULONG pinFlow = 0, communication = 0, returned = 0;
  plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_DATAFLOW, pin, &pinFlow, sizeof pinFlow, &returned);
  plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_COMMUNICATION, pin, &communication, sizeof communication, &returned);
  // Communication is tested as a bit, so a pin that is both sink and source passes too.
  if (pinFlow != ULONG(flow) || !(communication & KSPIN_COMMUNICATION_SINK)) return ranges;
  std::vector<uint8_t> answer;
  if (!NT_SUCCESS(plat::ks::GetMultipleItem(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, &pin, &answer)) ||
      answer.size() < sizeof(KSMULTIPLE_ITEM))
    return ranges;
  KSMULTIPLE_ITEM list;
  std::memcpy(&list, answer.data(), sizeof list);
  size_t at = sizeof list;
  for (ULONG r = 0; r < list.Count && at + sizeof(KSDATARANGE_AUDIO) <= answer.size(); ++r) {
    KSDATARANGE_AUDIO range;
    std::memcpy(&range, answer.data() + at, sizeof range);
    // A size smaller than the header cannot lead to the next entry; with 0 the loop would read the
    // same one again.
    if (range.DataRange.FormatSize < sizeof(KSDATARANGE)) break;
    if (range.DataRange.FormatSize >= sizeof range && IsEqualGUIDAligned(range.DataRange.SubFormat, subFormat))
      ranges.push_back(range);
    // Entries start on 8-byte boundaries: a FormatSize of 70 advances by 72.
    at += (range.DataRange.FormatSize + 7) & ~size_t(7);
  }
  return ranges;
}

bool RangeCovers(const KSDATARANGE_AUDIO& range, const WAVEFORMATEX& wave) {
  return wave.nChannels <= range.MaximumChannels && wave.wBitsPerSample >= range.MinimumBitsPerSample &&
         wave.wBitsPerSample <= range.MaximumBitsPerSample && wave.nSamplesPerSec >= range.MinimumSampleFrequency &&
         wave.nSamplesPerSec <= range.MaximumSampleFrequency;
}

std::vector<uint8_t> PinDataFormat(const WAVEFORMATEX& wave) {
  const bool extensible = wave.nChannels > 2 || wave.wBitsPerSample > 16;
  std::vector<uint8_t> bytes(extensible ? kKsDataFormatExtensibleSize : kKsDataFormatWaveFormatExSize, 0);
  KSDATAFORMAT header{};
  header.FormatSize = ULONG(bytes.size());
  header.SampleSize = wave.nBlockAlign;
  header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!extensible) {
    std::memcpy(bytes.data() + sizeof header, &wave, sizeof wave);
    return bytes;
  }
  WAVEFORMATEXTENSIBLE ext{};
  ext.Format = wave;
  ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  // Counts only the bytes after the WAVEFORMATEX part: 40 - 18 = 22.
  ext.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  ext.Samples.wValidBitsPerSample = wave.wBitsPerSample;
  ext.dwChannelMask = ChannelMask(wave.nChannels);
  ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  std::memcpy(bytes.data() + sizeof header, &ext, sizeof ext);
  return bytes;
}

bool FindRenderPin(HANDLE filter, const WAVEFORMATEX& wave, ULONG* found, const GUID& subFormat) {
  bool any = false;
  ULONG best = 0, bestInstances = 0;
  for (ULONG pin = 0, pins = PinCount(filter); pin < pins; ++pin) {
    const std::vector<KSDATARANGE_AUDIO> ranges = SinkPinRanges(filter, pin, KSPIN_DATAFLOW_IN, subFormat);
    // An empty list also satisfies none_of, so pins that are not render sinks are skipped here.
    if (std::none_of(ranges.begin(), ranges.end(), [&](const KSDATARANGE_AUDIO& r) { return RangeCovers(r, wave); }))
      continue;
    KSPIN_CINSTANCES instances{};
    ULONG returned = 0;
    plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_CINSTANCES, pin, &instances, sizeof instances, &returned);
    // The first match is taken even with 0 instances; after that only a larger count wins, so
    // counts of 1, 4, 4 pick the second pin.
    if (!any || instances.PossibleCount > bestInstances) best = pin, bestInstances = instances.PossibleCount;
    any = true;
  }
  *found = best;
  // With no match *found is 0, also a valid pin number, so callers must go by the return value.
  return any;
}

bool HasPcmRenderPin(HANDLE filter) {
  for (ULONG pin = 0, pins = PinCount(filter); pin < pins; ++pin)
    if (!SinkPinRanges(filter, pin, KSPIN_DATAFLOW_IN).empty()) return true;
  return false;
}

}  // namespace host
