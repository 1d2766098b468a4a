/*
 * Finds the pin of a wave filter that can play a given format, and builds the format bytes that
 * pin is created with. Both searches count the pin factories, fetch the data ranges of those an
 * application can write into, and walk the ranges. Nothing is kept between calls: each search asks
 * the filter again. A caller finds the pin first, then passes its id and the bytes from
 * PinDataFormat to CreatePin, as the scene player does.
 */
#include "renderpin.h"

#include <cstring>

namespace host {
namespace {

// How many pin factories the filter has (none where it does not answer).
ULONG PinCount(HANDLE filter) {
  KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  ULONG pins = 0, returned = 0;
  // A failed query counts as no pins, so the callers' loops don't run.
  return NT_SUCCESS(plat::ks::Property(filter, &ctypes, sizeof ctypes, &pins, sizeof pins, &returned)) ? pins : 0;
}

// The data ranges (a KSMULTIPLE_ITEM list) of a pin an application writes
// into, a sink for data flowing in; empty for any other pin.
std::vector<uint8_t> RenderPinRanges(HANDLE filter, ULONG pin) {
  // The statuses of the next two queries go unchecked: values left at 0 match neither test below,
  // and the pin is passed over.
  ULONG flow = 0, communication = 0, returned = 0;
  plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_DATAFLOW, pin, &flow, sizeof flow, &returned);
  plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_COMMUNICATION, pin, &communication, sizeof communication, &returned);
  std::vector<uint8_t> answer;
  // A list too short for its header is emptied too, so callers that find it non-empty can copy a
  // KSMULTIPLE_ITEM without another check.
  if (flow != KSPIN_DATAFLOW_IN || !(communication & KSPIN_COMMUNICATION_SINK) ||
      !NT_SUCCESS(plat::ks::GetMultipleItem(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, &pin, &answer)) ||
      answer.size() < sizeof(KSMULTIPLE_ITEM))
    answer.clear();
  return answer;
}

// The speakers an extensible format names for a channel count.
ULONG ChannelMask(USHORT channels) {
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

std::vector<uint8_t> PinDataFormat(const WAVEFORMATEX& wave) {
  // Stereo at 16 bits stays a plain WAVEFORMATEX; 6 channels at 16 bits, or stereo at 24, take the
  // extensible form.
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
  ext.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  // Every bit of the container counts as valid.
  ext.Samples.wValidBitsPerSample = wave.wBitsPerSample;
  ext.dwChannelMask = ChannelMask(wave.nChannels);
  ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  std::memcpy(bytes.data() + sizeof header, &ext, sizeof ext);
  return bytes;
}

// When several pins cover the format, the one with the most possible instances wins.
bool FindRenderPin(HANDLE filter, const WAVEFORMATEX& wave, ULONG* found, const GUID& subFormat) {
  const ULONG pins = PinCount(filter);
  ULONG returned = 0;
  bool any = false;
  ULONG best = 0;
  for (ULONG pin = 0; pin < pins; ++pin) {
    const std::vector<uint8_t> answer = RenderPinRanges(filter, pin);
    if (answer.empty()) continue;
    KSPIN_CINSTANCES instances{};
    plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_CINSTANCES, pin, &instances, sizeof instances, &returned);
    KSMULTIPLE_ITEM list;
    std::memcpy(&list, answer.data(), sizeof list);
    size_t at = sizeof list;
    bool covers = false;
    for (ULONG r = 0; r < list.Count && at + sizeof(KSDATARANGE_AUDIO) <= answer.size(); ++r) {
      KSDATARANGE_AUDIO range;
      std::memcpy(&range, answer.data() + at, sizeof range);
      // A size of 0 would leave `at` in place, so a malformed entry ends the walk.
      if (range.DataRange.FormatSize < sizeof(KSDATARANGE)) break;
      // The copy above may have run into the next entry; the limits are read only if this one is
      // long enough to hold them.
      if (range.DataRange.FormatSize >= sizeof range &&
          IsEqualGUIDAligned(range.DataRange.SubFormat, subFormat) &&
          wave.nChannels <= range.MaximumChannels && wave.wBitsPerSample >= range.MinimumBitsPerSample &&
          wave.wBitsPerSample <= range.MaximumBitsPerSample && wave.nSamplesPerSec >= range.MinimumSampleFrequency &&
          wave.nSamplesPerSec <= range.MaximumSampleFrequency)
        covers = true;
      // Entries start on 8-byte boundaries: a size of 84 advances 88.
      at += (range.DataRange.FormatSize + 7) & ~size_t(7);
    }
    if (!covers) continue;
    KSPIN_CINSTANCES bestInstances{};
    if (any) plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_CINSTANCES, best, &bestInstances, sizeof bestInstances, &returned);
    // A tie keeps the lower id: possible counts of 1, 32 and 32 choose pin 1.
    if (!any || instances.PossibleCount > bestInstances.PossibleCount) best = pin;
    any = true;
  }
  *found = best;
  // On false, `found` holds 0, which is also a valid pin id, so only the result tells.
  return any;
}

// Looks at the subformat alone, so a true answer doesn't promise that FindRenderPin accepts a
// particular rate or width.
bool HasPcmRenderPin(HANDLE filter) {
  for (ULONG pin = 0, pins = PinCount(filter); pin < pins; ++pin) {
    const std::vector<uint8_t> answer = RenderPinRanges(filter, pin);
    if (answer.empty()) continue;
    KSMULTIPLE_ITEM list;
    std::memcpy(&list, answer.data(), sizeof list);
    for (size_t r = 0, at = sizeof list; r < list.Count && at + sizeof(KSDATARANGE) <= answer.size(); ++r) {
      KSDATARANGE range;
      std::memcpy(&range, answer.data() + at, sizeof range);
      if (range.FormatSize < sizeof range) break;
      if (IsEqualGUIDAligned(range.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) return true;
      at += (range.FormatSize + 7) & ~size_t(7);
    }
  }
  return false;
}

}  // namespace host
