// Property requests with the caller's real buffers: what reaches the
// handler, which refusals the port answers itself, and that no byte beyond
// the answer goes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ks_rig.h"

namespace kstest {
namespace {

// Builds a request addressed to a node. The topology flag is added here, so callers pass the bare
// verb, and the zeroed structure keeps the reserved fields at 0.
KSNODEPROPERTY_AUDIO_CHANNEL NodeRequest(const GUID& set, ULONG id, ULONG verb, ULONG node, LONG channel) {
  KSNODEPROPERTY_AUDIO_CHANNEL r{};
  r.NodeProperty.Property = {set, id, verb | KSPROPERTY_TYPE_TOPOLOGY};
  r.NodeProperty.NodeId = node;
  r.Channel = channel;
  return r;
}

// The outcome of one request. The value always has the length the caller offered, whatever the
// returned count says, so a test can also look at bytes that should not have been written.
struct Sent {
  NTSTATUS status;
  ULONG returned;
  std::vector<uint8_t> value;
};

// Sends `request` with a value buffer of `length` bytes (filled with 0xCC,
// or with `set` bytes first) plus a guard area the port must not touch.
Sent Send(HANDLE handle, const void* request, ULONG requestLength, ULONG length, const void* set = nullptr) {
  std::vector<uint8_t> buffer(length + 16, 0xCC);
  // Copies length bytes, so set must point to at least that many.
  if (set) std::memcpy(buffer.data(), set, length);
  Sent sent{};
  // Length 0 passes a null pointer, the form of a size query.
  sent.status = plat::ks::Property(handle, request, requestLength, length ? buffer.data() : nullptr, length,
                                   &sent.returned);
  for (size_t i = length; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xCC) << "guard byte " << i;
  // Drops the guard area once it has been checked, leaving just the caller's part.
  buffer.resize(length);
  sent.value = buffer;
  return sent;
}

// Gives every test a fresh rig with both filters open. The rig is declared first because the
// handles' initializers use it.
struct Fixture : ::testing::Test {
  Rig rig;
  HANDLE wave = rig.Open(u"Test_Wave");
  HANDLE topology = rig.Open(u"Test_Topology");
  void TearDown() override {
    // Both filters close before Finish, whose leak check would otherwise report them. Tests that
    // create pins close those themselves before they end.
    plat::ks::CloseHandle(wave);
    plat::ks::CloseHandle(topology);
    EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
  }
};

using KsPropertyTest = Fixture;

// A buffer length and the expected answer. Here returned is the count of bytes given back or, for
// STATUS_BUFFER_OVERFLOW, the size asked for. Only the node test below compares handlerRuns.
struct SizeCase {
  ULONG length;
  NTSTATUS status;
  ULONG returned;
  bool handlerRuns;
};

TEST_F(KsPropertyTest, NodeGetWithShortExactAndLongBuffers) {
  // Levels count in 1/65536 dB, so this is -6 dB.
  Seen().volume = -0x60000;
  const SizeCase cases[] = {
      {0, STATUS_BUFFER_OVERFLOW, 4, true},  // the size asked for
      {2, STATUS_BUFFER_TOO_SMALL, 0, true},
      {4, STATUS_SUCCESS, 4, true},
      {64, STATUS_SUCCESS, 4, true},  // the handler scribbled all 64 bytes; only 4 go back
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.length);
    // The counter keeps running across the cases, so each one compares against its own starting
    // value.
    const int calls = Seen().handlerCalls;
    auto request = NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, kVolumeNode, 1);
    Sent sent = Send(wave, &request, sizeof request, c.length);
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(sent.returned, c.returned);
    EXPECT_EQ(Seen().handlerCalls - calls, c.handlerRuns ? 1 : 0);
    EXPECT_EQ(Seen().valueSize, c.length);  // the handler saw the caller's true size
    // On success the first four bytes are the level and the rest must still be 0xCC; in every
    // other case the whole buffer must be.
    if (c.status == STATUS_SUCCESS) {
      LONG level;
      std::memcpy(&level, sent.value.data(), sizeof level);
      EXPECT_EQ(level, -0x60000);
      for (size_t i = sizeof level; i < sent.value.size(); ++i) ASSERT_EQ(sent.value[i], 0xCC) << i;
    } else {
      for (uint8_t b : sent.value) ASSERT_EQ(b, 0xCC);
    }
  }
  // What the handler was given: the wave miniport's own interface, no
  // stream, the node, and the channel from the instance.
  EXPECT_EQ(Seen().majorTarget, Seen().waveInterface);
  // The request went to a filter handle; PinRequestsCarryTheStream covers the pin handle, where
  // this is the stream.
  EXPECT_EQ(Seen().minorTarget, nullptr);
  EXPECT_EQ(Seen().node, kVolumeNode);
  // The instance is what follows the KSNODEPROPERTY in the request: the LONG channel and a
  // reserved ULONG, 8 bytes together.
  EXPECT_EQ(Seen().instanceSize, sizeof(LONG) + sizeof(ULONG));
  EXPECT_EQ(Seen().channel, 1);
}

// A request that keeps its IRP answers every request as a fresh one does,
// across handles and after a refusal, and gives its IRP back on Release
// (the rig's leak check in TearDown would see one kept).
TEST_F(KsPropertyTest, KeptRequestAnswersAsAFreshOne) {
  Seen().volume = -0x60000;
  // One object serves all handles and lengths below, so anything left over from an earlier request
  // would show as a difference from the fresh one.
  plat::ks::PropertyRequest kept;
  // Runs through size query, short, exact and long buffers, then the exact size again right after
  // the long one.
  const ULONG lengths[] = {0, 2, 4, 64, 4};
  // Goes back to the wave filter after the topology filter, so a kept request also has to return
  // to a handle it used before.
  for (HANDLE handle : {wave, topology, wave}) {
    for (ULONG length : lengths) {
      SCOPED_TRACE(::testing::Message() << (handle == wave ? "wave " : "topology ") << length);
      auto request = NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, kVolumeNode, 1);
      Sent fresh = Send(handle, &request, sizeof request, length);
      std::vector<uint8_t> value(length, 0xCC);
      // Starts at a value no answer here has, so a count that Send failed to write would be
      // noticed.
      ULONG returned = 99;
      const NTSTATUS status =
          kept.Send(handle, &request, sizeof request, length ? value.data() : nullptr, length, &returned);
      EXPECT_EQ(status, fresh.status);
      EXPECT_EQ(returned, fresh.returned);
      // Compares the whole buffer, including the bytes that should have stayed 0xCC.
      EXPECT_EQ(value, fresh.value);
    }
  }
  ULONG returned = 99;
  LONG level = 0;
  // The handle names nothing, so the request is refused whatever its bytes are; level only serves
  // as filler for both buffers.
  EXPECT_EQ(kept.Send(reinterpret_cast<HANDLE>(0x7777), &level, sizeof level, &level, sizeof level, &returned),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(returned, 0u);
  kept.Release();
  kept.Release();  // twice is harmless
}

// The value buffer of a set works both ways: the handler may change the value, and the caller's
// buffer then shows what was kept.
TEST_F(KsPropertyTest, SetHandsBackWhatTheHandlerKept) {
  auto request = NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, kVolumeNode, -1);
  LONG level = 0x30000;  // +3 dB: kept at 0 dB
  Sent sent = Send(wave, &request, sizeof request, sizeof level, &level);
  EXPECT_EQ(sent.status, STATUS_SUCCESS);
  // Overwrites the level that was sent with what came back, so the next check is about the answer.
  std::memcpy(&level, sent.value.data(), sizeof level);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(Seen().volume, 0);
  EXPECT_EQ(Seen().channel, -1);
  // NodeRequest also set the topology flag, but the handler sees the bare verb.
  EXPECT_EQ(Seen().verb, static_cast<ULONG>(KSPROPERTY_TYPE_SET));
}

TEST_F(KsPropertyTest, BasicSupportBySize) {
  auto request =
      NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, kVolumeNode, 0);
  // 100 bytes are more than the full description needs, and only its own size is returned.
  Sent full = Send(wave, &request, sizeof request, 100);
  EXPECT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(full.returned, sizeof(KSPROPERTY_DESCRIPTION));
  KSPROPERTY_DESCRIPTION description;
  std::memcpy(&description, full.value.data(), sizeof description);
  // The sum of the get (0x1), set (0x2) and basic support (0x200) flags.
  EXPECT_EQ(description.AccessFlags, 0x203u);
  EXPECT_TRUE(description.PropTypeSet.Set == KSPROPTYPESETID_General);
  // 8 bytes cannot hold the description, so the answer shrinks to the access flags alone, one
  // ULONG.
  Sent flags = Send(wave, &request, sizeof request, 8);
  EXPECT_EQ(flags.status, STATUS_SUCCESS);
  EXPECT_EQ(flags.returned, 4u);
}

struct RefusalCase {
  const char* name;
  bool topologyHandle;
  GUID set;
  ULONG id;
  // Sent exactly as given, without NodeRequest adding the topology flag, so rows can leave out the
  // verb, combine verbs or address the filter.
  ULONG flags;
  ULONG node;
  ULONG requestLength;  // 0: the whole KSNODEPROPERTY_AUDIO_CHANNEL
  NTSTATUS status;
};

// Fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class KsRefusalTest : public Fixture, public ::testing::WithParamInterface<RefusalCase> {};

// Sends one malformed or unmatched request and checks that the port answered it alone: the handler
// count does not move, no bytes are reported and the value stays 0xCC.
TEST_P(KsRefusalTest, RefusedBeforeAnyHandler) {
  const RefusalCase& c = GetParam();
  KSNODEPROPERTY_AUDIO_CHANNEL request{};
  request.NodeProperty.Property = {c.set, c.id, c.flags};
  request.NodeProperty.NodeId = c.node;
  const int calls = Seen().handlerCalls;
  // All rows offer the same 8-byte value buffer, so the refusals differ only by handle and
  // request.
  Sent sent = Send(c.topologyHandle ? topology : wave, &request, c.requestLength ? c.requestLength : sizeof request,
                   8);
  EXPECT_EQ(sent.status, c.status);
  EXPECT_EQ(sent.returned, 0u);
  EXPECT_EQ(Seen().handlerCalls, calls);
  for (uint8_t b : sent.value) ASSERT_EQ(b, 0xCC);
}

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kNode = KSPROPERTY_TYPE_TOPOLOGY;

// The status tells how far the lookup got. A set missing for the target gives
// STATUS_PROPSET_NOT_FOUND, and a known set without the id gives STATUS_NOT_FOUND. A known
// property without that verb gives STATUS_INVALID_DEVICE_REQUEST, while no verb or two at once is
// STATUS_INVALID_PARAMETER. In short_node_request the 26 bytes cover the 24-byte KSPROPERTY but
// break off inside the node id.
INSTANTIATE_TEST_SUITE_P(
    Table, KsRefusalTest,
    ::testing::Values(
        RefusalCase{"wrong_verb", false, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kSet | kNode, kDacNode, 0,
                    STATUS_INVALID_DEVICE_REQUEST},
        RefusalCase{"no_verb", false, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kNode, kVolumeNode, 0,
                    STATUS_INVALID_PARAMETER},
        RefusalCase{"two_verbs", false, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | kSet | kNode,
                    kVolumeNode, 0, STATUS_INVALID_PARAMETER},
        RefusalCase{"unknown_node", false, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | kNode, 9, 0,
                    STATUS_INVALID_DEVICE_REQUEST},
        RefusalCase{"node_without_table", true, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGet | kNode, 0, 0,
                    STATUS_PROPSET_NOT_FOUND},
        RefusalCase{"unknown_id", false, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGet | kNode, kVolumeNode, 0,
                    STATUS_NOT_FOUND},
        RefusalCase{"unknown_set", false, kPrivateSet, 7, kGet | kNode, kVolumeNode, 0, STATUS_PROPSET_NOT_FOUND},
        // The topology filter's own property sent to the wave filter's handle.
        RefusalCase{"other_filters_set", false, kPrivateSet, 1, kGet, 0, sizeof(KSPROPERTY),
                    STATUS_PROPSET_NOT_FOUND},
        RefusalCase{"short_request", true, kPrivateSet, 1, kGet, 0, sizeof(KSPROPERTY) - 1,
                    STATUS_INVALID_BUFFER_SIZE},
        RefusalCase{"short_node_request", false, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | kNode,
                    kVolumeNode, sizeof(KSPROPERTY) + 2, STATUS_INVALID_BUFFER_SIZE},
        RefusalCase{"pin_set_set", false, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, kSet, 0, sizeof(KSPROPERTY),
                    STATUS_INVALID_DEVICE_REQUEST}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the topology flag the request addresses the filter itself, so the handler gets
// PCFILTER_NODE. Nothing follows the KSPROPERTY, which leaves the instance empty.
TEST_F(KsPropertyTest, FilterPropertyReachesTheTopologyInterface) {
  KSPROPERTY request{kPrivateSet, 1, KSPROPERTY_TYPE_GET};
  Sent sent = Send(topology, &request, sizeof request, 4);
  EXPECT_EQ(sent.status, STATUS_SUCCESS);
  EXPECT_EQ(Seen().majorTarget, Seen().topologyInterface);
  EXPECT_EQ(Seen().node, PCFILTER_NODE);
  EXPECT_EQ(Seen().instanceSize, 0u);
}

// These properties are answered by the port, and the two kinds treat short buffers differently: a
// fixed value comes whole or not at all, while a list can also be asked for its size or header
// alone.
TEST_F(KsPropertyTest, PortAnswersFixedAndListSizesAsKs) {
  KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  const SizeCase fixed[] = {
      {0, STATUS_BUFFER_OVERFLOW, 4, false},
      {3, STATUS_BUFFER_TOO_SMALL, 0, false},
      {4, STATUS_SUCCESS, 4, false},
      {12, STATUS_SUCCESS, 4, false},
  };
  for (const SizeCase& c : fixed) {
    Sent sent = Send(wave, &ctypes, sizeof ctypes, c.length);
    EXPECT_EQ(sent.status, c.status) << c.length;
    EXPECT_EQ(sent.returned, c.returned) << c.length;
  }
  KSP_PIN ranges{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET}, kRenderPin, 0};
  // The render pin has a single range, so the full answer is one list header and one audio range.
  const ULONG total = sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO);
  // 20 bytes lie between the 8-byte header and the full list, and they are refused, not filled
  // with part of a range. Spare room does not raise the count: total + 8 still returns total.
  const SizeCase list[] = {
      {0, STATUS_BUFFER_OVERFLOW, total, false},
      {4, STATUS_SUCCESS, 4, false},  // the size alone
      {8, STATUS_SUCCESS, 8, false},  // the header alone
      {20, STATUS_BUFFER_TOO_SMALL, 0, false},
      {total + 8, STATUS_SUCCESS, total, false},
  };
  for (const SizeCase& c : list) {
    Sent sent = Send(wave, &ranges, sizeof ranges, c.length);
    EXPECT_EQ(sent.status, c.status) << c.length;
    EXPECT_EQ(sent.returned, c.returned) << c.length;
    // The four bytes must be the list's full size, so a caller can allocate from this answer just
    // as from a size query.
    if (c.length == 4) {
      ULONG size;
      std::memcpy(&size, sent.value.data(), sizeof size);
      EXPECT_EQ(size, total);
    }
  }
}

TEST_F(KsPropertyTest, PinRequestsCarryTheStream) {
  HANDLE pin = rig.Pin(wave, kRenderPin);
  auto request = NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, kVolumeNode, 0);
  Sent sent = Send(pin, &request, sizeof request, 4);
  EXPECT_EQ(sent.status, STATUS_SUCCESS);
  EXPECT_EQ(Seen().majorTarget, Seen().waveInterface);
  // Must stop the test on null, because the pointer is called through next.
  ASSERT_NE(Seen().minorTarget, nullptr);
  // The minor target is the stream: it answers its DMA channel.
  PVOID dma = nullptr;
  ASSERT_EQ(Seen().minorTarget->QueryInterface(IID_IDmaChannel, &dma), STATUS_SUCCESS);
  // QueryInterface added a reference; keeping it would hold the stream alive after the pin closes.
  static_cast<PDMACHANNEL>(dma)->Release();

  // The content rights reach the stream's IDrmAudioStream.
  struct {
    // Laid out as the property's value: the content id, then the rights. The initializer sets
    // CopyProtect and DigitalOutputDisable and leaves the reserved field between them 0.
    ULONG ContentId;
    DRMRIGHTS Rights;
  } content{42, {TRUE, 0, TRUE}};
  KSPROPERTY drm{KSPROPSETID_DrmAudioStream, KSPROPERTY_DRMAUDIOSTREAM_CONTENTID, KSPROPERTY_TYPE_SET};
  EXPECT_EQ(Send(pin, &drm, sizeof drm, sizeof content, &content).status, STATUS_SUCCESS);
  EXPECT_EQ(Seen().drmContent, 42u);
  EXPECT_TRUE(Seen().drmRights.CopyProtect && Seen().drmRights.DigitalOutputDisable);
  // Four bytes cover the content id but not the rights, so the set is refused.
  EXPECT_EQ(Send(pin, &drm, sizeof drm, 4, &content).status, STATUS_BUFFER_TOO_SMALL);
  plat::ks::CloseHandle(pin);
}

// The connection's data format: a get answers the pin's whole format; a
// set is checked for size and against the pin's ranges before the stream's
// SetFormat sees it, the stream's answer is the answer, and only a format
// the stream took is answered by later gets.
TEST_F(KsPropertyTest, DataFormatReachesTheStream) {
  HANDLE pin = rig.Pin(wave, kCapturePin);
  const KSDATAFORMAT_WAVEFORMATEX created = PcmFormat();
  KSDATAFORMAT_WAVEFORMATEX other = PcmFormat(44100);
  KSDATAFORMAT_WAVEFORMATEX foreign = PcmFormat(44100);
  // Any GUID that no range of the pin names will do as a foreign subformat.
  foreign.DataFormat.SubFormat = kPrivateSet;
  KSDATAFORMAT_WAVEFORMATEX overstated = PcmFormat(44100);
  // States more than even the padded structure, and so more than the kFormatBytes that are sent.
  overstated.DataFormat.FormatSize = sizeof overstated + 1;
  KSDATAFORMAT_WAVEFORMATEX understated = PcmFormat(44100);
  // One byte less than the format header, although the full format is sent; the stated size is
  // checked as well as the sent one.
  understated.DataFormat.FormatSize = sizeof(KSDATAFORMAT) - 1;
  const ULONG kFormatBytes = created.DataFormat.FormatSize;  // the format without its padding
  // The rows build on each other: each starts with the format the previous one left on the pin.
  // After the accepted set to 44100 the last row goes back to kRate, so new rows must fit into
  // that chain.
  struct Case {
    const char* what;
    ULONG verb;
    const KSDATAFORMAT_WAVEFORMATEX* value;  // set: the caller's bytes
    ULONG length;
    // Goes into Seen().formatAnswer before the request. Rows refused earlier hold STATUS_SUCCESS
    // here, so their failure status can only come from the port.
    NTSTATUS answer;  // the stream's, for a set that reaches it
    NTSTATUS status;
    ULONG returned;
    ULONG streamRate;  // the rate SetFormat got, 0: not called
    ULONG pinRate;     // what a get answers afterwards
  } cases[] = {
      {"get asking the size", KSPROPERTY_TYPE_GET, nullptr, 0, STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW, kFormatBytes, 0,
       kRate},
      {"get, short buffer", KSPROPERTY_TYPE_GET, nullptr, kFormatBytes - 1, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, 0,
       0, kRate},
      {"set, shorter than a format header", KSPROPERTY_TYPE_SET, &other, sizeof(KSDATAFORMAT) - 1, STATUS_SUCCESS,
       STATUS_BUFFER_TOO_SMALL, 0, 0, kRate},
      {"set stating more than it sends", KSPROPERTY_TYPE_SET, &overstated, kFormatBytes, STATUS_SUCCESS,
       STATUS_INVALID_BUFFER_SIZE, 0, 0, kRate},
      {"set stating less than a header", KSPROPERTY_TYPE_SET, &understated, kFormatBytes, STATUS_SUCCESS,
       STATUS_INVALID_BUFFER_SIZE, 0, 0, kRate},
      {"set outside the pin's ranges", KSPROPERTY_TYPE_SET, &foreign, kFormatBytes, STATUS_SUCCESS, STATUS_NO_MATCH, 0,
       0, kRate},
      {"set the stream refuses", KSPROPERTY_TYPE_SET, &other, kFormatBytes, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL,
       0, 44100, kRate},
      {"set the stream takes", KSPROPERTY_TYPE_SET, &other, kFormatBytes, STATUS_SUCCESS, STATUS_SUCCESS, 0, 44100,
       44100},
      {"set back, with room to spare", KSPROPERTY_TYPE_SET, &created, kFormatBytes + 8, STATUS_SUCCESS,
       STATUS_SUCCESS, 0, kRate, kRate},
  };
  KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each row so that ElementsAre proves exactly one SetFormat call, not merely that
    // one happened at some point.
    Seen().formatRates.clear();
    Seen().formatAnswer = c.answer;
    KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, c.verb};
    std::vector<uint8_t> value(c.length, 0);
    // The length can exceed the structure, as the spare room in the last row may, so the copy is
    // capped and the remaining bytes stay 0.
    if (c.value) std::memcpy(value.data(), c.value, std::min<size_t>(c.length, sizeof *c.value));
    // A get passes no value, so Send offers a buffer filled with 0xCC.
    Sent sent = Send(pin, &request, sizeof request, c.length, c.value ? value.data() : nullptr);
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(sent.returned, c.returned);
    if (c.streamRate) {
      EXPECT_THAT(Seen().formatRates, ::testing::ElementsAre(c.streamRate));
    } else {
      EXPECT_THAT(Seen().formatRates, ::testing::IsEmpty());
    }
    // Asks the pin again after every row, so a refused set that still changed the stored format
    // would be caught.
    Sent now = Send(pin, &get, sizeof get, kFormatBytes);
    ASSERT_EQ(now.status, STATUS_SUCCESS);
    ASSERT_EQ(now.returned, kFormatBytes);
    KSDATAFORMAT_WAVEFORMATEX answered;
    // The answer has no trailing padding, so only kFormatBytes may be read from it.
    std::memcpy(&answered, now.value.data(), kFormatBytes);
    EXPECT_EQ(answered.WaveFormatEx.nSamplesPerSec, c.pinRate);
    EXPECT_EQ(answered.DataFormat.FormatSize, kFormatBytes);
  }
  plat::ks::CloseHandle(pin);
}

TEST_F(KsPropertyTest, BufferedDeviceControlSignalsAUserEvent) {
  HANDLE event = plat::ks::CreateUserEvent();
  // The event handle itself is the input, passed as a 32-bit value in the request's buffer.
  ULONG value = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(event));
  ULONG returned = 99;
  EXPECT_EQ(plat::ks::DeviceIoControl(topology, kPrivateDeviceControl, &value, sizeof value, nullptr, 0, &returned),
            STATUS_SUCCESS);
  // There is no output buffer, so the count must drop from the preset 99 to 0.
  EXPECT_EQ(returned, 0u);
  EXPECT_TRUE(plat::ks::EventSignalled(event));
  // The first query used up the signal; a second true would mean that the event had been set again
  // or stays set.
  EXPECT_FALSE(plat::ks::EventSignalled(event));
  // A handle that names no event is refused by the object manager.
  value = 0x7777;
  // Checks only for failure and leaves open which error status comes back.
  EXPECT_FALSE(NT_SUCCESS(
      plat::ks::DeviceIoControl(topology, kPrivateDeviceControl, &value, sizeof value, nullptr, 0, &returned)));
  plat::ks::CloseUserEvent(event);
}

// Needs just a machine, with no driver or filter. The interval is measured in 100 ns units, so
// running 250000 of them moves the clock by 25 ms, and the result must match exactly because only
// RunFor advances the time.
TEST(KsTimeTest, TimeIntervalFollowsTheVirtualClock) {
  plat::Machine machine;
  const ULONGLONG start = PcGetTimeInterval(0);
  machine.RunFor(250000);
  EXPECT_EQ(PcGetTimeInterval(start), 250000u);
  EXPECT_TRUE(machine.Shutdown().empty());
}

}  // namespace
}  // namespace kstest
