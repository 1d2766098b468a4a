// The "AA_Wave" filter: its descriptor per OS code, pair and "ControlFlags";
// and the data-range intersection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wave_rig.h"

namespace {

using namespace wavetest;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// --- The descriptor -----------------------------------------------------------------------------

struct DescriptorCase {
  const char* os;
  // Mask of kPairRenders and kPairCaptures. A missing bit removes that direction's pins and nodes,
  // which moves the numbers of the pins behind them.
  ULONG caps;
  bool nonPcm;  // the family offers the non-PCM pin
  ULONG controlFlags;
  // Expected pins: the index is the pin number and the value is its WavePin kind. The two differ
  // once a pair lacks a direction, so the checks below go through the kind.
  std::vector<LONG> pinKinds;
  // Expected node types in node-number order. The comparison is between GUID addresses, not GUID
  // contents.
  std::vector<const GUID*> nodeTypes;
  // A chain of n nodes between two filter pins takes n + 1 connections. With seven render nodes
  // that is 8, plus 2 around the ADC and 2 around the S/PDIF node, which gives 12.
  ULONG connections;
  ULONG pcmInstances;  // of the PCM render pin, when there is one
  // Also selects the expected top sample rate of those ranges: 48000 for 2 channels, 96000
  // otherwise. It stays 0 when the pair has no PCM render pin.
  ULONG pcmChannels;   // MaximumChannels of its ranges
};

// Short names that keep the node lists in the case table on one line. They hold addresses because
// a node descriptor's Type is itself a pointer to a GUID.
const GUID* const kVol = &KSNODETYPE_VOLUME;
const GUID* const kAdc = &KSNODETYPE_ADC;
const GUID* const k3d = &KSNODETYPE_3D_EFFECTS;
const GUID* const kMix = &KSNODETYPE_SUPERMIX;
const GUID* const kSrc = &KSNODETYPE_SRC;
const GUID* const kSum = &KSNODETYPE_SUM;
const GUID* const kDac = &KSNODETYPE_DAC;
const GUID* const kSpdif = &KSNODETYPE_SPDIF_INTERFACE;

// The plain TEST cases further down share this suite name but do not use the fixture. The
// parameterised ones register with the "Systems/" prefix, so the two groups stay separate suites.
class WaveDescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(WaveDescriptorTest, PinsNodesAndConnectionsFollowTheSystemAndTheFlags) {
  const DescriptorCase& c = GetParam();
  WaveRig w(c.os, c.caps, c.nonPcm);
  // Has to be stored before Start(), because the filter Inits run there and the descriptor is
  // built from the settings found at that time.
  w.rig.StoreDword(u"ControlFlags", c.controlFlags);
  PPCFILTER_DESCRIPTOR d = w.Start();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Version, 0u);
  EXPECT_EQ(d->AutomationTable, nullptr);
  EXPECT_EQ(d->CategoryCount, 0u);
  EXPECT_EQ(d->PinSize, sizeof(PCPIN_DESCRIPTOR));
  EXPECT_EQ(d->NodeSize, sizeof(PCNODE_DESCRIPTOR));

  // Pins in creation order; the connection pins the pair registers come from the same map.
  ASSERT_EQ(d->PinCount, c.pinKinds.size());
  // GetConnectionPins fills six numbers. The first three are the wave filter's bridge pins, in the
  // order PCM render, capture, non-PCM; the last three are fetched but not compared here.
  LONG pins[6];
  ASSERT_EQ(w.rig.miniport->GetConnectionPins(&pins[0], &pins[1], &pins[2], &pins[3], &pins[4], &pins[5]),
            STATUS_SUCCESS);
  // Turns a pin kind into the pin number this case expects, or -1 when the pin is absent. For the
  // render-only list {2, 3, 4, 5}, kind 3 gives pin 1 and kind 1 gives -1, so a missing bridge
  // must be reported as -1.
  auto numberOf = [&](LONG kind) -> LONG {
    for (size_t i = 0; i < c.pinKinds.size(); ++i) {
      if (c.pinKinds[i] == kind) return static_cast<LONG>(i);
    }
    return -1;
  };
  EXPECT_EQ(pins[0], numberOf(WavePinPcmRenderBridge));
  EXPECT_EQ(pins[1], numberOf(WavePinCaptureBridge));
  EXPECT_EQ(pins[2], numberOf(WavePinNonPcmBridge));
  // The ASSERT on PinCount above ends the test on a mismatch, so indexing c.pinKinds with a
  // descriptor pin number stays in range.
  for (ULONG i = 0; i < d->PinCount; ++i) {
    const PCPIN_DESCRIPTOR& pin = d->Pins[i];
    const LONG kind = c.pinKinds[i];
    // Bridge pins are the wired ends towards the topology filter. No client can open them, hence
    // no communication and, below, an instance limit of 0.
    const bool bridge = kind == WavePinCaptureBridge || kind == WavePinPcmRenderBridge || kind == WavePinNonPcmBridge;
    SCOPED_TRACE("pin " + std::to_string(i));
    EXPECT_EQ(pin.MaxGlobalInstanceCount, pin.MaxFilterInstanceCount);
    EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
    EXPECT_EQ(pin.KsPinDescriptor.Communication, bridge ? KSPIN_COMMUNICATION_NONE : KSPIN_COMMUNICATION_SINK);
    // Direction is seen from the filter: captured data leaves through the capture pin, and
    // rendered data leaves through the two render bridges. The remaining kinds take data in.
    const bool out = kind == WavePinCapture || kind == WavePinPcmRenderBridge || kind == WavePinNonPcmBridge;
    EXPECT_EQ(pin.KsPinDescriptor.DataFlow, out ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN);
    EXPECT_EQ(*pin.KsPinDescriptor.Category, kind == WavePinCapture ? PINNAME_CAPTURE : KSCATEGORY_AUDIO);
    if (bridge) {
      EXPECT_EQ(pin.MaxFilterInstanceCount, 0u);
      // An ASSERT rather than an EXPECT, since the next lines read DataRanges[0]. A bridge carries
      // a plain KSDATARANGE, without the audio limits that Range() would read.
      ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 1u);
      EXPECT_EQ(pin.KsPinDescriptor.DataRanges[0]->FormatSize, sizeof(KSDATARANGE));
      EXPECT_EQ(pin.KsPinDescriptor.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
    }
    if (kind == WavePinCapture) {
      EXPECT_EQ(pin.MaxFilterInstanceCount, 1u);
      EXPECT_EQ(*pin.KsPinDescriptor.Name, KSNAME_WaveCapturePin);
      EXPECT_EQ(Range(d, i, 0)->MaximumChannels, 2u);
    }
    if (kind == WavePinPcmRender) {
      EXPECT_EQ(pin.MaxFilterInstanceCount, c.pcmInstances);
      // Range order matters: DirectSound comes first, then WAVEFORMATEX, and both must advertise
      // the same limits.
      ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 2u);
      EXPECT_EQ(pin.KsPinDescriptor.DataRanges[0]->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
      EXPECT_EQ(pin.KsPinDescriptor.DataRanges[1]->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
      for (ULONG r = 0; r < 2; ++r) {
        // 88 is the size of KSDATARANGE_AUDIO: 64 bytes of KSDATARANGE plus five ULONGs make 84,
        // rounded up to the 8-byte alignment.
        EXPECT_EQ(Range(d, i, r)->DataRange.FormatSize, 88u);
        EXPECT_EQ(Range(d, i, r)->MaximumChannels, c.pcmChannels);
        // The expected rate follows from the channel count: stereo ranges stop at 48000,
        // multichannel ranges reach 96000.
        EXPECT_EQ(Range(d, i, r)->MaximumSampleFrequency, c.pcmChannels == 2 ? 48000u : 96000u);
      }
    }
    if (kind == WavePinNonPcmRender) {
      EXPECT_EQ(pin.MaxFilterInstanceCount, 1u);
      ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 3u);
      EXPECT_EQ(pin.KsPinDescriptor.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
      EXPECT_EQ(pin.KsPinDescriptor.DataRanges[1]->SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO);
      EXPECT_EQ(pin.KsPinDescriptor.DataRanges[2]->SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL);
    }
  }
  // Collected into a vector so that a mismatch prints the whole node order, and a wrong node count
  // fails in the same comparison.
  std::vector<const GUID*> types;
  for (ULONG i = 0; i < d->NodeCount; ++i) types.push_back(d->Nodes[i].Type);
  EXPECT_THAT(types, ElementsAreArray(c.nodeTypes));
  EXPECT_EQ(d->ConnectionCount, c.connections);
  EXPECT_THAT(w.rig.Finish(), IsEmpty());
}

// The values are positional: OS name, pair capabilities, non-PCM support, "ControlFlags", pin
// kinds, node types, connection count, PCM instances, PCM channels. A new case has to keep its
// connection count in step with its node list.
INSTANTIATE_TEST_SUITE_P(
    Systems, WaveDescriptorTest,
    ::testing::Values(
        // OS code 2, everything: pins 0-5, nine nodes, 12 connections.
        DescriptorCase{"xp", kBoth, true, 0, {0, 1, 2, 3, 4, 5}, {kAdc, kVol, k3d, kMix, kVol, kSrc, kSum, kDac, kSpdif}, 12, 65, 8},
        // No 3D node: the volume node feeds the supermix node directly.
        DescriptorCase{"xp", kBoth, true, 1, {0, 1, 2, 3, 4, 5}, {kAdc, kVol, kMix, kVol, kSrc, kSum, kDac, kSpdif}, 11, 65, 8},
        // The simple render path by flag: stereo ranges, only the DAC node.
        DescriptorCase{"xp", kBoth, true, 2, {0, 1, 2, 3, 4, 5}, {kAdc, kDac, kSpdif}, 6, 65, 2},
        // "ControlFlags" 4 only concerns the speaker placement query.
        DescriptorCase{"xp", kBoth, true, 4, {0, 1, 2, 3, 4, 5}, {kAdc, kVol, k3d, kMix, kVol, kSrc, kSum, kDac, kSpdif}, 12, 65, 8},
        // OS code 1: one PCM instance with the multichannel ranges, the short path.
        DescriptorCase{"vista", kBoth, true, 0, {0, 1, 2, 3, 4, 5}, {kAdc, kDac, kSpdif}, 6, 1, 8},
        // OS code 6: 65 instances with stereo ranges, no non-PCM output.
        DescriptorCase{"98", kBoth, true, 0, {0, 1, 2, 3}, {kAdc, kDac}, 4, 65, 2},
        // A render-only pair renumbers its pins and has no ADC.
        DescriptorCase{"xp", kPairRenders, true, 0, {2, 3, 4, 5}, {kVol, k3d, kMix, kVol, kSrc, kSum, kDac, kSpdif}, 10, 65, 8},
        // A capture-only pair: two pins, one node, two connections.
        DescriptorCase{"xp", kPairCaptures, true, 0, {0, 1}, {kAdc}, 2, 0, 0},
        // A family without the non-PCM output.
        DescriptorCase{"xp", kBoth, false, 0, {0, 1, 2, 3}, {kAdc, kVol, k3d, kMix, kVol, kSrc, kSum, kDac}, 10, 65, 8}));

// Checks the wiring itself, where the parameterised test only counts it. Connections are compared
// by index, so a correct set in another order fails too.
TEST(WaveDescriptorTest, ConnectionsRunInTheirOrder) {
  struct Case {
    ULONG controlFlags;
    // Each entry reads from node, from pin, to node, to pin. F in a node position means the filter
    // itself, and the number beside it is then a filter pin. On a node, pin 1 is the input and pin
    // 0 the output.
    std::vector<PCCONNECTION_DESCRIPTOR> connections;
  };
  // Dropping a node renumbers those behind it. With flag 1 the 3D node is gone, so the S/PDIF node
  // moves from 8 to 7; with flag 2 only the DAC is left on the render path and the S/PDIF node
  // becomes 2.
  const Case cases[] = {
      {0,
       {{F, 1, 0, 1}, {0, 0, F, 0},                                                   // capture
        {F, 2, 1, 1}, {1, 0, 2, 1}, {2, 0, 3, 1}, {3, 0, 4, 1}, {4, 0, 5, 1}, {5, 0, 6, 1}, {6, 0, 7, 1}, {7, 0, F, 3},
        {F, 4, 8, 1}, {8, 0, F, 5}}},
      {1,
       {{F, 1, 0, 1}, {0, 0, F, 0},
        {F, 2, 1, 1}, {1, 0, 2, 1}, {2, 0, 3, 1}, {3, 0, 4, 1}, {4, 0, 5, 1}, {5, 0, 6, 1}, {6, 0, F, 3},
        {F, 4, 7, 1}, {7, 0, F, 5}}},
      {2, {{F, 1, 0, 1}, {0, 0, F, 0}, {F, 2, 1, 1}, {1, 0, F, 3}, {F, 4, 2, 1}, {2, 0, F, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ControlFlags " + std::to_string(c.controlFlags));
    WaveRig w;
    w.rig.StoreDword(u"ControlFlags", c.controlFlags);
    PPCFILTER_DESCRIPTOR d = w.Start();
    ASSERT_NE(d, nullptr);
    // Stops before the loop when the counts differ, because the loop indexes c.connections up to
    // the descriptor's count.
    ASSERT_EQ(d->ConnectionCount, c.connections.size());
    for (ULONG i = 0; i < d->ConnectionCount; ++i) {
      const PCCONNECTION_DESCRIPTOR& got = d->Connections[i];
      const PCCONNECTION_DESCRIPTOR& want = c.connections[i];
      // The fields are compared one at a time, and the message prints the actual connection
      // because EXPECT_TRUE alone would show only false.
      EXPECT_TRUE(got.FromNode == want.FromNode && got.FromNodePin == want.FromNodePin && got.ToNode == want.ToNode &&
                  got.ToNodePin == want.ToNodePin)
          << "connection " << i << ": " << got.FromNode << "/" << got.FromNodePin << " -> " << got.ToNode << "/"
          << got.ToNodePin;
    }
    EXPECT_THAT(w.rig.Finish(), IsEmpty());
  }
}

// Bits 4 to 7 stand for 44100, 48000, 96000 and 192000. The lowest set bit gives the minimum and
// the highest the maximum: 0x50 has bits 4 and 6, so 44100 to 96000, although 48000 between them
// is not set.
TEST(WaveDescriptorTest, NonPcmRatesComeFromTheLowestAndHighestRenderRateBits) {
  struct Case {
    ULONG bits;
    ULONG minimum, maximum;
  };
  // 0x0F and 0x00 have none of bits 4 to 7 and both fall back to 48000 for minimum and maximum.
  for (const Case& c : {Case{0x30, 44100, 48000}, Case{0x20, 48000, 48000}, Case{0x0F, 48000, 48000},
                        Case{0xF0, 44100, 192000}, Case{0x00, 48000, 48000}, Case{0x50, 44100, 96000}}) {
    SCOPED_TRACE("RenderRateBits " + std::to_string(c.bits));
    WaveRig w("xp", kBoth, true, c.bits);
    PPCFILTER_DESCRIPTOR d = w.Start();
    ASSERT_NE(d, nullptr);
    // Pin 4 is the non-PCM render pin here because a pair with both directions numbers its pins by
    // kind. Its three ranges share the same rates.
    for (ULONG r = 0; r < 3; ++r) {
      EXPECT_EQ(Range(d, 4, r)->MinimumSampleFrequency, c.minimum);
      EXPECT_EQ(Range(d, 4, r)->MaximumSampleFrequency, c.maximum);
      EXPECT_EQ(Range(d, 4, r)->MaximumChannels, 2u);
    }
    EXPECT_THAT(w.rig.Finish(), IsEmpty());
  }
}

// Without the setting these ranges offer 8 channels, as the "xp" cases above expect. Pin 2 is the
// PCM render pin, and its DirectSound and WAVEFORMATEX ranges have to be lowered together.
TEST(WaveDescriptorTest, MaxPexaChannelsSixLimitsBothMultichannelRanges) {
  WaveRig w;
  w.rig.StoreDword(u"MaxPexaChannels", 6);
  PPCFILTER_DESCRIPTOR d = w.Start();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Range(d, 2, 0)->MaximumChannels, 6u);
  EXPECT_EQ(Range(d, 2, 1)->MaximumChannels, 6u);
  EXPECT_THAT(w.rig.Finish(), IsEmpty());
}

TEST(WaveDescriptorTest, StereoReplacementLayoutIsTakenAtTheBuild) {
  // "DisablePexaSpk" bit 0x02 without 0x10 makes the stereo replacement
  // layout the speaker configuration. A render pair loads the saved one
  // over it afterwards, so a capture-only pair shows it.
  struct Case {
    UCHAR disablePexaSpk;
    LONG speakerConfig;
  };
  // Only 0x02 meets the condition and gives 20. 0x12 also has bit 0x10, and 0x30 lacks bit 0x02,
  // so both leave the configuration at 4.
  for (const Case& c : {Case{0x02, 20}, Case{0x12, 4}, Case{0x30, 4}}) {
    WaveRig w("xp", kPairCaptures);
    w.rig.Store(u"DisablePexaSpk", {c.disablePexaSpk});
    ASSERT_NE(w.Start(), nullptr);
    // The cast to int makes the message print a number; a UCHAR would be streamed as a character.
    EXPECT_EQ(w.rig.miniport->m_SpeakerCfg.SpeakerConfig, c.speakerConfig) << int(c.disablePexaSpk);
    EXPECT_THAT(w.rig.Finish(), IsEmpty());
  }
}

// Counts the pool allocations of one successful build, then repeats the build once per allocation
// with that one failing. A failed build must return its blocks and the descriptor itself and leave
// those pointers null.
TEST(WaveDescriptorTest, EveryFailedAllocationOfTheBuildFreesItsBlocks) {
  WaveRig w;
  // Only the topology filter is initialised, so the test can call the wave build directly and own
  // each FilterDescription it fills.
  ASSERT_EQ(w.rig.InitTopology(), STATUS_SUCCESS);
  auto& faults = w.rig.dm().machine().faults();
  // Works on complete and on partly built descriptions. Deleting a null map is harmless, while the
  // pool blocks are tested for null before ExFreePool.
  auto release = [](FilterDescription& d) {
    delete d.Pins;
    delete d.Nodes;
    for (PVOID block : d.Blocks) {
      if (block) ExFreePool(block);
    }
    if (d.Descriptor) ExFreePool(d.Descriptor);
  };
  // A whole build, to count its allocations (the settings read makes some of its own).
  FilterDescription whole = {};
  const uint64_t before = faults.Calls(plat::FaultKind::Pool);
  ASSERT_EQ(BuildWaveFilterAA(w.rig.miniport, &whole), STATUS_SUCCESS);
  // The counter runs on from the rig's setup, so the difference between the two readings is what
  // this one build allocated.
  const uint64_t allocations = faults.Calls(plat::FaultKind::Pool) - before;
  release(whole);
  // Fewer than the number of passes, since a failed allocation in the settings read does not fail
  // the build. The expected 21 is 1 descriptor + 3 blocks + 2 maps + 15 map entries, the entries
  // being 6 pins and 9 nodes.
  int failures = 0;
  for (uint64_t n = 1; n <= allocations; ++n) {
    FilterDescription d = {};
    faults.FailNth(plat::FaultKind::Pool, n);
    const NTSTATUS status = BuildWaveFilterAA(w.rig.miniport, &d);
    // Cleared straight after the build, so that an injection which did not fire cannot hit a later
    // call.
    faults.Clear();
    if (!NT_SUCCESS(status)) {
      ++failures;
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
      EXPECT_EQ(d.Descriptor, nullptr) << "allocation " << n;
      // A stale pointer here would also make release() below free the same block a second time.
      for (PVOID block : d.Blocks) EXPECT_EQ(block, nullptr) << "allocation " << n;
    }
    // The maps of completed steps are left for the miniport's destructor.
    release(d);
  }
  // The descriptor, the three blocks, the two maps and 15 map entries.
  EXPECT_EQ(failures, 21);
  EXPECT_THAT(w.rig.Finish(), IsEmpty());
}

// --- Data-range intersection ---------------------------------------------------------------------

struct IntersectionCase {
  // Also becomes the test's name, with other characters than letters and digits turned into
  // underscores, so it must stay unique after that change.
  const char* what;
  const char* os;
  LONG pinKind;
  GUID major, sub, specifier;
  // The proposal takes the lower of these and the pin's own limits: 192000 against a 96000 range
  // gives 96000, and 4 channels on the stereo capture pin give 2.
  ULONG channels, bits, rate;  // the client's maxima
  // 88 for a full KSDATARANGE_AUDIO, 64 for a plain KSDATARANGE that ends before the maxima.
  ULONG clientSize;            // FormatSize of the client's range
  // 0 makes the call a size query with a null buffer, answered by STATUS_BUFFER_OVERFLOW and the
  // needed length.
  ULONG outputLength;
  NTSTATUS status;
  // Must be set for a successful case, because it is also compared with FormatSize and used to
  // locate the wave format in the result.
  ULONG resultLength;  // 0: not looked at
  // The result on success.
  ULONG wantChannels, wantMask, wantBits, wantValidBits, wantRate, wantBlock;
  USHORT wantTag;
  // The subformat expected in the result's header. For the wildcard case this is still GUID_NULL:
  // the client's value is passed through, not replaced by one of the pin's.
  GUID wantSub;
};

const GUID kAudioType = KSDATAFORMAT_TYPE_AUDIO, kPcm = KSDATAFORMAT_SUBTYPE_PCM,
           kWma = KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO, kAc3Sub = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL,
           kWfx = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, kDs = KSDATAFORMAT_SPECIFIER_DSOUND, kAny = GUID_NULL,
           kNone = KSDATAFORMAT_SPECIFIER_NONE;

class IntersectionTest : public ::testing::TestWithParam<IntersectionCase> {};

TEST_P(IntersectionTest, ProposesTheFormatFromTheMaxima) {
  const IntersectionCase& c = GetParam();
  WaveRig w(c.os, kBoth, true, 0x30);
  PPCFILTER_DESCRIPTOR d = w.Start();
  ASSERT_NE(d, nullptr);
  const ULONG pin = static_cast<ULONG>(c.pinKind);  // every pin exists on these systems, numbered by kind
  // The pin's own range of the client's specifier and subformat (or its first).
  PKSDATARANGE mine = d->Pins[pin].KsPinDescriptor.DataRanges[0];
  // A later match replaces an earlier one. On the PCM pin a WAVEFORMATEX client gets range 1 and a
  // DirectSound client range 0; a subformat or specifier the pin lacks leaves range 0.
  for (ULONG r = 0; r < d->Pins[pin].KsPinDescriptor.DataRangesCount; ++r) {
    PKSDATARANGE candidate = d->Pins[pin].KsPinDescriptor.DataRanges[r];
    if (candidate->SubFormat == c.sub && candidate->Specifier == c.specifier) mine = candidate;
  }
  // Built from 64-bit words to give the range its 8-byte alignment; 88 bytes are 11 words.
  std::vector<uint64_t> client(sizeof(KSDATARANGE_AUDIO) / 8, 0);
  auto* range = reinterpret_cast<KSDATARANGE_AUDIO*>(client.data());
  // The 0x5 in Flags is a marker: the PCM and capture results must carry it on, while the non-PCM
  // result must have 0 there.
  range->DataRange = {c.clientSize, 0x5, 0, 0x7, c.major, c.sub, c.specifier};
  range->MaximumChannels = c.channels;
  range->MinimumBitsPerSample = 8;
  range->MaximumBitsPerSample = c.bits;
  range->MinimumSampleFrequency = 1;
  range->MaximumSampleFrequency = c.rate;
  // The shrink comes after the fields are written, since those writes need the full structure. A
  // 64-byte client keeps 8 words and loses its maxima.
  client.resize((c.clientSize + 7) / 8);  // exactly the client's bytes, as the port copies them
  // One byte more than the callee is told about, holding a known value to reveal a write past the
  // end. It also keeps the vector non-empty for a size query.
  std::vector<uint8_t> result(c.outputLength + 1, 0xEE);
  ULONG length = 0xDEAD;
  const NTSTATUS status = w.rig.miniport->DataRangeIntersection(
      pin, reinterpret_cast<PKSDATARANGE>(client.data()), mine, c.outputLength,
      c.outputLength ? result.data() : nullptr, &length);
  EXPECT_EQ(status, c.status);
  // A few refusals report a length as well: the non-PCM pin returns 82 both for a buffer of 81
  // bytes and for a mono client.
  if (c.resultLength) EXPECT_EQ(length, c.resultLength);
  EXPECT_EQ(result[c.outputLength], 0xEE) << "written past the buffer";
  if (status == STATUS_SUCCESS) {
    KSDATAFORMAT header;
    std::memcpy(&header, result.data(), sizeof header);
    EXPECT_EQ(header.FormatSize, c.resultLength);
    EXPECT_EQ(header.MajorFormat, kAudioType);
    EXPECT_EQ(header.SubFormat, c.wantSub);
    // A wildcard specifier is resolved to WAVEFORMATEX; DirectSound appears only when the client
    // asked for it.
    EXPECT_EQ(header.Specifier, c.specifier == kDs ? kDs : kWfx);
    const bool extensible = c.pinKind != WavePinNonPcmRender;
    // The wave format sits at the end of the result. PCM and capture use 64 + 40 = 104 bytes,
    // non-PCM 64 + 18 = 82. DirectSound puts 8 more bytes in between, giving 112 and 90 and moving
    // the offset from 64 to 72.
    const size_t at = c.resultLength - (extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    // These are the two ULONGs between the header and the wave format, and both must be written as
    // zero over the 0xEE fill.
    if (c.specifier == kDs) {
      ULONG words[2];
      std::memcpy(words, result.data() + sizeof(KSDATAFORMAT), sizeof words);
      EXPECT_EQ(words[0], 0u);
      EXPECT_EQ(words[1], 0u);
    }
    WAVEFORMATEXTENSIBLE wfx = {};
    std::memcpy(&wfx, result.data() + at, extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    EXPECT_EQ(wfx.Format.wFormatTag, c.wantTag);
    EXPECT_EQ(wfx.Format.nChannels, c.wantChannels);
    EXPECT_EQ(wfx.Format.wBitsPerSample, c.wantBits);
    EXPECT_EQ(wfx.Format.nSamplesPerSec, c.wantRate);
    EXPECT_EQ(wfx.Format.nBlockAlign, c.wantBlock);
    // For 8 channels of 24 bits the block is 8 * 3 = 24 bytes, so 96000 frames make 2304000 bytes
    // per second.
    EXPECT_EQ(wfx.Format.nAvgBytesPerSec, c.wantRate * c.wantBlock);
    if (extensible) {
      EXPECT_EQ(header.Flags, 0x5u);  // the client's header is kept
      EXPECT_EQ(header.SampleSize, c.wantBlock);
      // The 22 bytes by which WAVEFORMATEXTENSIBLE (40) exceeds WAVEFORMATEX (18).
      EXPECT_EQ(wfx.Format.cbSize, 22);
      EXPECT_EQ(wfx.Samples.wValidBitsPerSample, c.wantValidBits);
      EXPECT_EQ(wfx.dwChannelMask, c.wantMask);
      EXPECT_EQ(wfx.SubFormat, kPcm);
    } else {
      EXPECT_EQ(header.Flags, 0u);
      // Two channels of 16 bits, 4 bytes per frame. The channel mask and valid bits of the case
      // are not compared on this branch, as a plain WAVEFORMATEX has neither.
      EXPECT_EQ(header.SampleSize, 4u);
      EXPECT_EQ(wfx.Format.cbSize, 0);
    }
  }
  EXPECT_THAT(w.rig.Finish(), IsEmpty());
}

constexpr LONG P = WavePinPcmRender, C = WavePinCapture, N = WavePinNonPcmRender;
constexpr NTSTATUS OK = STATUS_SUCCESS;

// Refusals leave out the trailing result fields, which are then zero and never read. The "xp" and
// "vista" pairs differ in two places: 24-bit samples have 16 valid bits on one and 24 on the
// other, and the six-channel mask is 0x3F against 0x60F.
INSTANTIATE_TEST_SUITE_P(
    Ranges, IntersectionTest,
    ::testing::Values(
        IntersectionCase{"pcm 8ch", "xp", P, kAudioType, kPcm, kWfx, 8, 24, 192000, 88, 104, OK, 104, 8, 0x63F, 24, 16, 96000, 24, 0xFFFE, kPcm},
        IntersectionCase{"pcm 8ch vista", "vista", P, kAudioType, kPcm, kWfx, 8, 24, 192000, 88, 104, OK, 104, 8, 0x63F, 24, 24, 96000, 24, 0xFFFE, kPcm},
        IntersectionCase{"pcm dsound", "xp", P, kAudioType, kPcm, kDs, 2, 16, 44100, 88, 112, OK, 112, 2, 0x3, 16, 16, 44100, 4, 0xFFFE, kPcm},
        IntersectionCase{"pcm 4ch", "xp", P, kAudioType, kPcm, kWfx, 4, 32, 48000, 88, 200, OK, 104, 4, 0x33, 32, 16, 48000, 16, 0xFFFE, kPcm},
        IntersectionCase{"pcm 6ch", "xp", P, kAudioType, kPcm, kWfx, 6, 16, 48000, 88, 104, OK, 104, 6, 0x3F, 16, 16, 48000, 12, 0xFFFE, kPcm},
        IntersectionCase{"pcm 6ch vista", "vista", P, kAudioType, kPcm, kWfx, 6, 16, 48000, 88, 104, OK, 104, 6, 0x60F, 16, 16, 48000, 12, 0xFFFE, kPcm},
        IntersectionCase{"pcm 3ch", "xp", P, kAudioType, kPcm, kWfx, 3, 16, 48000, 88, 104, STATUS_NO_MATCH, 0},
        IntersectionCase{"pcm 5ch", "xp", P, kAudioType, kPcm, kWfx, 5, 16, 48000, 88, 104, STATUS_NO_MATCH, 0},
        IntersectionCase{"capture 1ch", "xp", C, kAudioType, kPcm, kWfx, 1, 16, 48000, 88, 104, STATUS_NO_MATCH, 0},
        IntersectionCase{"capture 4ch", "xp", C, kAudioType, kPcm, kWfx, 4, 16, 96000, 88, 104, OK, 104, 2, 0x3, 16, 16, 48000, 4, 0xFFFE, kPcm},
        IntersectionCase{"pcm size query", "xp", P, kAudioType, kPcm, kWfx, 8, 16, 48000, 88, 0, STATUS_BUFFER_OVERFLOW, 104},
        IntersectionCase{"pcm dsound size query", "xp", P, kAudioType, kPcm, kDs, 8, 16, 48000, 88, 0, STATUS_BUFFER_OVERFLOW, 112},
        IntersectionCase{"pcm short buffer", "xp", P, kAudioType, kPcm, kWfx, 8, 16, 48000, 88, 103, STATUS_BUFFER_TOO_SMALL, 0},
        IntersectionCase{"pcm dsound short buffer", "xp", P, kAudioType, kPcm, kDs, 8, 16, 48000, 88, 104, STATUS_BUFFER_TOO_SMALL, 0},
        IntersectionCase{"pcm pin, wma subformat", "xp", P, kAudioType, kWma, kWfx, 2, 16, 48000, 88, 104, STATUS_INVALID_PARAMETER, 0},
        IntersectionCase{"pcm pin, wildcard subformat", "xp", P, kAudioType, kAny, kWfx, 2, 16, 48000, 88, 104, STATUS_INVALID_PARAMETER, 0},
        IntersectionCase{"pcm pin, wildcard major", "xp", P, kAny, kPcm, kWfx, 2, 16, 48000, 88, 104, STATUS_INVALID_PARAMETER, 0},
        // A plain range has no limits to read.
        IntersectionCase{"pcm pin, plain client range", "xp", P, kAudioType, kPcm, kWfx, 0, 0, 0, 64, 104, STATUS_NO_MATCH, 0},
        IntersectionCase{"non-pcm plain client range", "xp", N, kAudioType, kAc3Sub, kWfx, 0, 0, 0, 64, 90, STATUS_NO_MATCH, 0},
        IntersectionCase{"non-pcm size query", "xp", N, kAudioType, kAc3Sub, kWfx, 2, 16, 48000, 88, 0, STATUS_BUFFER_OVERFLOW, 82},
        IntersectionCase{"non-pcm dsound size query", "xp", N, kAudioType, kWma, kDs, 2, 16, 48000, 88, 0, STATUS_BUFFER_OVERFLOW, 90},
        IntersectionCase{"non-pcm short buffer", "xp", N, kAudioType, kAc3Sub, kWfx, 2, 16, 48000, 88, 81, STATUS_BUFFER_TOO_SMALL, 82},
        IntersectionCase{"non-pcm wma dsound", "xp", N, kAudioType, kWma, kDs, 2, 16, 48000, 88, 90, OK, 90, 2, 0, 16, 0, 48000, 4, 0x164, kWma},
        IntersectionCase{"non-pcm ac3", "xp", N, kAudioType, kAc3Sub, kWfx, 6, 16, 44100, 88, 82, OK, 82, 2, 0, 16, 0, 44100, 4, 0x92, kAc3Sub},
        IntersectionCase{"non-pcm wildcard", "xp", N, kAny, kAny, kAny, 2, 16, 48000, 88, 82, OK, 82, 2, 0, 16, 0, 48000, 4, 0x1, kAny},
        IntersectionCase{"non-pcm mono", "xp", N, kAudioType, kPcm, kWfx, 1, 16, 48000, 88, 82, STATUS_NO_MATCH, 82},
        IntersectionCase{"non-pcm other specifier", "xp", N, kAudioType, kPcm, kNone, 2, 16, 48000, 88, 82, STATUS_NO_MATCH, 0},
        IntersectionCase{"non-pcm float", "xp", N, kAudioType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, kWfx, 2, 16, 48000, 88, 82, STATUS_NO_MATCH, 0}),
    [](const ::testing::TestParamInfo<IntersectionCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "pcm pin, wma
      // subformat" becomes "pcm_pin__wma_subformat".
      std::string name = info.param.what;
      for (char& ch : name) {
        // The cast is needed because isalnum has undefined behaviour for a negative char.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
