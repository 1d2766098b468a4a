// Filters as an application sees them: the descriptor walked through the
// pin and topology sets, data-range intersection, and pin creation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "faults.h"
#include "ks_rig.h"

namespace kstest {
namespace {

using plat::ks::GetMultipleItem;
using plat::ks::GetPinProperty;

// Unpacks a KSMULTIPLE_ITEM answer into its entries. The bytes must hold the whole header and
// Count entries of T right behind it, so T has to be the list's real entry type. Copying with
// memcpy avoids relying on the byte vector's alignment, and an empty list skips the second copy
// and gives an empty vector.
template <class T>
std::vector<T> Items(const std::vector<uint8_t>& item) {
  KSMULTIPLE_ITEM header;
  std::memcpy(&header, item.data(), sizeof header);
  std::vector<T> out(header.Count);
  if (header.Count) std::memcpy(out.data(), item.data() + sizeof header, header.Count * sizeof(T));
  return out;
}

// Reads a pin property whose value is one ULONG. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value; after a failed request the caller goes on with whatever
// value holds, which starts at 0.
ULONG PinValue(HANDLE filter, ULONG id, ULONG pin) {
  ULONG value = 0, returned = 0;
  EXPECT_EQ(GetPinProperty(filter, id, pin, &value, sizeof value, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, sizeof value);
  return value;
}

TEST(KsFilterTest, DescriptorWalkedThroughPinAndTopologySets) {
  Rig rig;
  HANDLE wave = rig.Open(u"test_wave");  // names match without regard to case
  ULONG count = 0, returned = 0;
  KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  ASSERT_EQ(plat::ks::Property(wave, &ctypes, sizeof ctypes, &count, sizeof count, &returned), STATUS_SUCCESS);
  EXPECT_EQ(count, 3u);

  // One row per pin, indexed by pin id, so the rows must stay in the filter's pin order. The
  // possible counts 2, 1 and 0 are the instance limits.
  struct Expected {
    ULONG flow, communication, possible;
    GUID category;
    GUID subFormat;
  } expected[] = {
      {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, 2, KSCATEGORY_AUDIO, KSDATAFORMAT_SUBTYPE_PCM},
      {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, 1, PINNAME_CAPTURE, KSDATAFORMAT_SUBTYPE_PCM},
      {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, 0, KSCATEGORY_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG},
  };
  for (ULONG pin = 0; pin < count; ++pin) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(PinValue(wave, KSPROPERTY_PIN_DATAFLOW, pin), expected[pin].flow);
    EXPECT_EQ(PinValue(wave, KSPROPERTY_PIN_COMMUNICATION, pin), expected[pin].communication);
    KSPIN_CINSTANCES instances{};
    // Not a plain ULONG, so PinValue does not fit: the answer holds both the possible and the
    // current count.
    ASSERT_EQ(GetPinProperty(wave, KSPROPERTY_PIN_CINSTANCES, pin, &instances, sizeof instances, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(instances.PossibleCount, expected[pin].possible);
    // No pin has been created on this fresh rig, so the current count is zero for every pin.
    EXPECT_EQ(instances.CurrentCount, 0u);
    GUID category{};
    ASSERT_EQ(GetPinProperty(wave, KSPROPERTY_PIN_CATEGORY, pin, &category, sizeof category, &returned),
              STATUS_SUCCESS);
    EXPECT_TRUE(category == expected[pin].category);
    std::vector<uint8_t> ranges;
    // The pin id goes along by pointer; the topology lists below belong to the whole filter and
    // pass nullptr instead.
    ASSERT_EQ(GetMultipleItem(wave, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, &pin, &ranges), STATUS_SUCCESS);
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, ranges.data(), sizeof header);
    ASSERT_EQ(header.Count, 1u);
    KSDATARANGE range;
    // Copies only the common KSDATARANGE part, which is enough for the subformat; the entry itself
    // may be longer, as its FormatSize tells.
    std::memcpy(&range, ranges.data() + sizeof header, sizeof range);
    EXPECT_TRUE(range.SubFormat == expected[pin].subFormat);
    // The list size counts each range rounded up to 8 bytes: a FormatSize of 60 would count as 64,
    // while 64 stays 64.
    EXPECT_EQ(header.Size, sizeof header + ((range.FormatSize + 7) & ~7u));
  }
  // A pin beyond the filter's.
  ULONG value = 0;
  // The pins are 0 to 2, so 3 is the first id out of range.
  EXPECT_EQ(GetPinProperty(wave, KSPROPERTY_PIN_DATAFLOW, 3, &value, sizeof value, &returned),
            STATUS_INVALID_PARAMETER);

  std::vector<uint8_t> nodes, connections;
  ASSERT_EQ(GetMultipleItem(wave, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, nullptr, &nodes), STATUS_SUCCESS);
  std::vector<GUID> types = Items<GUID>(nodes);
  ASSERT_EQ(types.size(), 2u);
  // A node's id is its position in this list, so the order matters as much as the types.
  EXPECT_TRUE(types[0] == KSNODETYPE_VOLUME && types[1] == KSNODETYPE_DAC);
  ASSERT_EQ(GetMultipleItem(wave, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, nullptr, &connections),
            STATUS_SUCCESS);
  std::vector<KSTOPOLOGY_CONNECTION> links = Items<KSTOPOLOGY_CONNECTION>(connections);
  // Stops here on a wrong count, since the checks below index up to links[2].
  ASSERT_EQ(links.size(), 3u);
  // KSFILTER_NODE stands for the filter itself: the first connection enters from one of its pins,
  // and the last one leaves through the bridge pin.
  EXPECT_EQ(links[0].FromNode, KSFILTER_NODE);
  EXPECT_EQ(links[0].ToNode, kVolumeNode);
  EXPECT_EQ(links[2].ToNode, KSFILTER_NODE);
  EXPECT_EQ(links[2].ToNodePin, kBridgePin);
  EXPECT_EQ(plat::ks::CloseHandle(wave), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
}

// The intersection request: KSP_PIN, then a KSMULTIPLE_ITEM of client ranges.
struct IntersectionRequest {
  KSP_PIN pin;
  KSMULTIPLE_ITEM list;
  // Must directly follow the list header, as the port reads the request as a run of bytes. The
  // range is 8-byte aligned and the two members before it take 32 and 8 bytes, so no padding comes
  // between them.
  KSDATARANGE_AUDIO range;
};

// One request and its expected answer. Channels and rate are compared only when the status is
// STATUS_SUCCESS, so the other rows leave them 0.
struct IntersectionCase {
  const char* name;
  ULONG pin;
  KSDATARANGE_AUDIO client;
  ULONG clientSize;  // FormatSize and list size of the client range
  // Zero also makes the test pass a null output pointer, which turns the request into a size
  // query.
  ULONG outputLength;
  NTSTATUS status;
  ULONG returned;  // bytes back (or the size asked for)
  WORD channels;
  DWORD rate;
};

class KsIntersectionTest : public ::testing::TestWithParam<IntersectionCase> {};

// Builds a request with a single client range, sends it with a guarded output buffer, and checks
// the status, the byte count, the chosen format and every byte that should have stayed untouched.
TEST_P(KsIntersectionTest, MatchesAndRefusals) {
  const IntersectionCase& c = GetParam();
  Rig rig;
  HANDLE wave = rig.Open(u"Test_Wave");
  IntersectionRequest request{};
  request.pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, c.pin, 0};
  request.range = c.client;
  // Replaces the size that came with the range, so a row can understate it: sizeof(KSDATARANGE)
  // leaves out the audio limits, and 10 does not even cover the range header. The full structure
  // is sent either way.
  request.range.DataRange.FormatSize = c.clientSize;
  // The list size follows the same 8-byte rounding as the descriptor's lists. A client size of 10
  // becomes 16, and with the 8-byte header the list states 24.
  request.list = {static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + ((c.clientSize + 7) & ~7u)), 1};
  // The 16 extra bytes lie beyond the length given to the port, so a write past the end shows up
  // as a changed 0xCC.
  std::vector<uint8_t> out(c.outputLength + 16, 0xCC);
  ULONG returned = 0;
  NTSTATUS status = plat::ks::Property(wave, &request, sizeof request, c.outputLength ? out.data() : nullptr,
                                       c.outputLength, &returned);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(returned, c.returned);
  if (status == STATUS_SUCCESS) {
    KSDATAFORMAT_WAVEFORMATEX format;
    // Copies the packed size instead of sizeof format, because the structure may end in padding
    // that the answer does not carry.
    std::memcpy(&format, out.data(), kKsDataFormatWaveFormatExSize);
    EXPECT_EQ(format.DataFormat.FormatSize, kKsDataFormatWaveFormatExSize);
    EXPECT_EQ(format.WaveFormatEx.nChannels, c.channels);
    EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, c.rate);
    // The matched samples are 16 bits wide, two bytes per channel: stereo gives 4, mono 2.
    EXPECT_EQ(format.WaveFormatEx.nBlockAlign, c.channels * 2);
  }
  // A size query reports a byte count without writing anything. Its STATUS_BUFFER_OVERFLOW is a
  // warning that NT_SUCCESS rejects, so the check starts at 0 there, as it does for errors. In
  // render_stereo it runs from kFmt to the end of the 112 bytes.
  for (size_t i = NT_SUCCESS(status) ? returned : 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << i;
  plat::ks::CloseHandle(wave);
  EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
}

// Tops out at 44100, and that is the rate the matching rows expect.
const KSDATARANGE_AUDIO kStereo = PcmRange(2, 16, 16, 8000, 44100, KSDATAFORMAT_SUBTYPE_PCM);
// Reaches up to 96000, yet the row expects 48000: the answer must also stay within the pin's own
// range.
const KSDATARANGE_AUDIO kMono = PcmRange(1, 16, 16, 8000, 96000, KSDATAFORMAT_SUBTYPE_PCM);
const KSDATARANGE_AUDIO kWildSub = PcmRange(2, 16, 16, 8000, 48000, KSDATAFORMAT_SUBTYPE_WILDCARD);
const KSDATARANGE_AUDIO kFloat = PcmRange(2, 32, 32, 8000, 48000, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
const KSDATARANGE_AUDIO kNoChannels = PcmRange(0, 16, 16, 8000, 48000, KSDATAFORMAT_SUBTYPE_PCM);
// Starts at 96000, above what the capture pin offers, so the two rate ranges do not meet.
const KSDATARANGE_AUDIO kHighRate = PcmRange(2, 16, 16, 96000, 192000, KSDATAFORMAT_SUBTYPE_PCM);
constexpr ULONG kAudio = sizeof(KSDATARANGE_AUDIO);
constexpr ULONG kFmt = kKsDataFormatWaveFormatExSize;

// The row names become test name suffixes, so they must be unique and use only letters, digits and
// underscores. Zero output length and a short one are distinct outcomes: the first reports kFmt as
// the size needed, while 40 bytes are refused with a count of 0.
INSTANTIATE_TEST_SUITE_P(
    Table, KsIntersectionTest,
    ::testing::Values(
        // The miniport's own intersection (render pin).
        IntersectionCase{"render_stereo", kRenderPin, kStereo, kAudio, 96, STATUS_SUCCESS, kFmt, 2, 44100},
        IntersectionCase{"render_mono", kRenderPin, kMono, kAudio, kFmt, STATUS_SUCCESS, kFmt, 1, 48000},
        IntersectionCase{"render_wildcard_subformat", kRenderPin, kWildSub, kAudio, kFmt, STATUS_SUCCESS, kFmt, 2,
                         48000},
        IntersectionCase{"render_size_query", kRenderPin, kStereo, kAudio, 0, STATUS_BUFFER_OVERFLOW, kFmt, 0, 0},
        IntersectionCase{"render_short", kRenderPin, kStereo, kAudio, 40, STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
        IntersectionCase{"render_no_channels", kRenderPin, kNoChannels, kAudio, kFmt, STATUS_NO_MATCH, 0, 0, 0},
        IntersectionCase{"render_plain_range", kRenderPin, kStereo, sizeof(KSDATARANGE), kFmt, STATUS_NO_MATCH, 0, 0,
                         0},
        IntersectionCase{"render_other_subformat", kRenderPin, kFloat, kAudio, kFmt, STATUS_NO_MATCH, 0, 0, 0},
        // The port's own intersection (the capture pin's miniport leaves it to the port).
        IntersectionCase{"capture_stereo", kCapturePin, kStereo, kAudio, kFmt, STATUS_SUCCESS, kFmt, 2, 44100},
        IntersectionCase{"capture_rates_apart", kCapturePin, kHighRate, kAudio, kFmt, STATUS_NO_MATCH, 0, 0, 0},
        IntersectionCase{"capture_size_query", kCapturePin, kStereo, kAudio, 0, STATUS_BUFFER_OVERFLOW, kFmt, 0, 0},
        IntersectionCase{"capture_plain_range", kCapturePin, kStereo, sizeof(KSDATARANGE), kFmt, STATUS_NO_MATCH, 0,
                         0, 0},
        // The bridge pin's analog range meets no PCM range; broken lists are refused.
        IntersectionCase{"bridge", kBridgePin, kStereo, kAudio, kFmt, STATUS_NO_MATCH, 0, 0, 0},
        IntersectionCase{"range_too_short", kRenderPin, kStereo, 10, kFmt, STATUS_INVALID_PARAMETER, 0, 0, 0},
        IntersectionCase{"no_such_pin", 7, kStereo, kAudio, kFmt, STATUS_INVALID_PARAMETER, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KsFilterTest, PinCreationRefusals) {
  Rig rig;
  HANDLE wave = rig.Open(u"Test_Wave");
  HANDLE topology = rig.Open(u"Test_Topology");
  HANDLE missing = nullptr;
  EXPECT_EQ(plat::ks::OpenFilter(rig.Fdo(), u"Test_Nothing", &missing), STATUS_OBJECT_NAME_NOT_FOUND);

  KSDATAFORMAT_WAVEFORMATEX pcm = PcmFormat();
  KSDATAFORMAT_WAVEFORMATEX analog = pcm;
  // Only the subformat changes; the rest stays a valid PCM format, so the render pin's
  // STATUS_NO_MATCH comes from the subformat alone.
  analog.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
  // The bridge row sends the analog subformat that pin's own range lists, so its refusal concerns
  // the pin, not the format. The same format on the render pin fails as a mismatch instead.
  struct Case {
    HANDLE filter;
    ULONG pin;
    const KSDATAFORMAT_WAVEFORMATEX* format;
    NTSTATUS status;
  } cases[] = {
      {wave, 3, &pcm, STATUS_INVALID_PARAMETER},
      {wave, kBridgePin, &analog, STATUS_INVALID_DEVICE_REQUEST},
      {wave, kRenderPin, &analog, STATUS_NO_MATCH},
      {topology, 0, &analog, STATUS_INVALID_DEVICE_REQUEST},
  };
  for (const Case& c : cases) {
    HANDLE pin = nullptr;
    // A refused creation must leave the handle null; pin is reset for each row so that one row
    // cannot hide another's result.
    EXPECT_EQ(plat::ks::CreatePin(c.filter, c.pin, &c.format->DataFormat, &pin), c.status) << c.pin;
    EXPECT_EQ(pin, nullptr);
  }
  // Instance limits: two render pins, one capture pin.
  HANDLE r1 = rig.Pin(wave, kRenderPin);
  HANDLE r2 = rig.Pin(wave, kRenderPin);
  HANDLE c1 = rig.Pin(wave, kCapturePin);
  HANDLE extra = nullptr;
  // The format is one this pin has just accepted twice, so only the instance limit can refuse it.
  EXPECT_EQ(plat::ks::CreatePin(wave, kRenderPin, &pcm.DataFormat, &extra), STATUS_DEVICE_BUSY);
  EXPECT_EQ(plat::ks::CreatePin(wave, kCapturePin, &pcm.DataFormat, &extra), STATUS_DEVICE_BUSY);
  KSPIN_CINSTANCES instances{};
  ULONG returned = 0;
  ASSERT_EQ(GetPinProperty(wave, KSPROPERTY_PIN_CINSTANCES, kRenderPin, &instances, sizeof instances, &returned),
            STATUS_SUCCESS);
  // The refused third creation must not have been counted.
  EXPECT_EQ(instances.CurrentCount, 2u);
  // Two render streams and one capture stream; the refused creations left none behind.
  EXPECT_EQ(Seen().streamsAlive, 3);
  plat::ks::CloseHandle(r2);
  // Closing r2 gave its instance back, so the limit counts open pins, not creations.
  HANDLE again = rig.Pin(wave, kRenderPin);
  EXPECT_NE(again, nullptr);
  // Pins close before the filters they were created on.
  for (HANDLE h : {r1, again, c1, wave, topology}) EXPECT_EQ(plat::ks::CloseHandle(h), STATUS_SUCCESS);
  EXPECT_EQ(Seen().streamsAlive, 0);
  EXPECT_EQ(plat::portcls::LiveKsObjects(rig.machine), 0u);
  EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
}

// Cleanup and close are the system's own requests and cannot fail: with
// every IRP allocation failing, the handles still close and the driver
// sees both requests for each.
TEST(KsFilterTest, HandlesCloseWhenNoIrpCanBeAllocated) {
  Rig rig;
  HANDLE wave = rig.Open(u"Test_Wave");
  HANDLE pin = rig.Pin(wave, kRenderPin);
  ASSERT_EQ(Seen().streamsAlive, 1);
  // Armed only after the handles are open, because opening and pin creation are not what is tested
  // here. From the first IRP allocation on, every one fails until Clear.
  rig.machine.faults().FailNth(plat::FaultKind::Irp, 1, plat::kFaultForever);
  EXPECT_EQ(plat::ks::CloseHandle(pin), STATUS_SUCCESS);
  EXPECT_EQ(plat::ks::CloseHandle(wave), STATUS_SUCCESS);
  // Shows that the close reached the driver's stream instead of only dropping the handle.
  EXPECT_EQ(Seen().streamsAlive, 0);
  EXPECT_EQ(plat::portcls::LiveKsObjects(rig.machine), 0u);
  // Lifted before Finish, so the rig winds down without injected failures.
  rig.machine.faults().Clear();
  EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kstest
