// The "AA_Wave" filter: its descriptor per OS code, pair and "ControlFlags";
// the data-range intersection; and the node property handlers, with and
// without a PCM stream behind the request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "faults.h"
#include "ksclient.h"
#include "miniport_rig.h"
#include "notifyevent.h"
#include "pcmstreamops.h"
#include "wavefilter.h"

namespace {

using minitest::MiniportRig;
using minitest::Plan;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr ULONG kBoth = kPairRenders | kPairCaptures;
constexpr ULONG F = KSFILTER_NODE;
constexpr LONG kDb = 0x10000;

// A miniport whose wave Init builds the real descriptor (the topology
// filter stays the rig's stand-in).
struct WaveRig {
  explicit WaveRig(std::string os = "xp", ULONG caps = kBoth, bool nonPcm = true, ULONG renderRates = 0x30)
      : rig(1, std::move(os)) {
    g_MiniportFactories.BuildWaveFilter = BuildWaveFilterAA;
    Plan().pair.CapabilityBits = caps;
    Plan().pair.RenderRateBits = renderRates;
    Plan().features[12] = nonPcm ? 1 : 0;
  }
  // Inits both filters and takes the wave descriptor.
  PPCFILTER_DESCRIPTOR Start() {
    EXPECT_EQ(rig.InitBoth(), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR d = nullptr;
    EXPECT_EQ(rig.miniport->GetDescription(&d), STATUS_SUCCESS);
    return d;
  }
  MiniportRig rig;
};

const KSDATARANGE_AUDIO* Range(PPCFILTER_DESCRIPTOR d, ULONG pin, ULONG index) {
  return reinterpret_cast<const KSDATARANGE_AUDIO*>(d->Pins[pin].KsPinDescriptor.DataRanges[index]);
}

// --- The descriptor -----------------------------------------------------------------------------

struct DescriptorCase {
  const char* os;
  ULONG caps;
  bool nonPcm;  // the family offers the non-PCM pin
  ULONG controlFlags;
  std::vector<LONG> pinKinds;
  std::vector<const GUID*> nodeTypes;
  ULONG connections;
  ULONG pcmInstances;  // of the PCM render pin, when there is one
  ULONG pcmChannels;   // MaximumChannels of its ranges
};

const GUID* const kVol = &KSNODETYPE_VOLUME;
const GUID* const kAdc = &KSNODETYPE_ADC;
const GUID* const k3d = &KSNODETYPE_3D_EFFECTS;
const GUID* const kMix = &KSNODETYPE_SUPERMIX;
const GUID* const kSrc = &KSNODETYPE_SRC;
const GUID* const kSum = &KSNODETYPE_SUM;
const GUID* const kDac = &KSNODETYPE_DAC;
const GUID* const kSpdif = &KSNODETYPE_SPDIF_INTERFACE;

class WaveDescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(WaveDescriptorTest, PinsNodesAndConnectionsFollowTheSystemAndTheFlags) {
  const DescriptorCase& c = GetParam();
  WaveRig w(c.os, c.caps, c.nonPcm);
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
  LONG pins[6];
  ASSERT_EQ(w.rig.miniport->GetConnectionPins(&pins[0], &pins[1], &pins[2], &pins[3], &pins[4], &pins[5]),
            STATUS_SUCCESS);
  auto numberOf = [&](LONG kind) -> LONG {
    for (size_t i = 0; i < c.pinKinds.size(); ++i) {
      if (c.pinKinds[i] == kind) return static_cast<LONG>(i);
    }
    return -1;
  };
  EXPECT_EQ(pins[0], numberOf(WavePinPcmRenderBridge));
  EXPECT_EQ(pins[1], numberOf(WavePinCaptureBridge));
  EXPECT_EQ(pins[2], numberOf(WavePinNonPcmBridge));
  for (ULONG i = 0; i < d->PinCount; ++i) {
    const PCPIN_DESCRIPTOR& pin = d->Pins[i];
    const LONG kind = c.pinKinds[i];
    const bool bridge = kind == WavePinCaptureBridge || kind == WavePinPcmRenderBridge || kind == WavePinNonPcmBridge;
    SCOPED_TRACE("pin " + std::to_string(i));
    EXPECT_EQ(pin.MaxGlobalInstanceCount, pin.MaxFilterInstanceCount);
    EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
    EXPECT_EQ(pin.KsPinDescriptor.Communication, bridge ? KSPIN_COMMUNICATION_NONE : KSPIN_COMMUNICATION_SINK);
    const bool out = kind == WavePinCapture || kind == WavePinPcmRenderBridge || kind == WavePinNonPcmBridge;
    EXPECT_EQ(pin.KsPinDescriptor.DataFlow, out ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN);
    EXPECT_EQ(*pin.KsPinDescriptor.Category, kind == WavePinCapture ? PINNAME_CAPTURE : KSCATEGORY_AUDIO);
    if (bridge) {
      EXPECT_EQ(pin.MaxFilterInstanceCount, 0u);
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
      ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 2u);
      EXPECT_EQ(pin.KsPinDescriptor.DataRanges[0]->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
      EXPECT_EQ(pin.KsPinDescriptor.DataRanges[1]->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
      for (ULONG r = 0; r < 2; ++r) {
        EXPECT_EQ(Range(d, i, r)->DataRange.FormatSize, 88u);
        EXPECT_EQ(Range(d, i, r)->MaximumChannels, c.pcmChannels);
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
  std::vector<const GUID*> types;
  for (ULONG i = 0; i < d->NodeCount; ++i) types.push_back(d->Nodes[i].Type);
  EXPECT_THAT(types, ElementsAreArray(c.nodeTypes));
  EXPECT_EQ(d->ConnectionCount, c.connections);
  EXPECT_THAT(w.rig.Finish(), IsEmpty());
}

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

TEST(WaveDescriptorTest, ConnectionsRunInTheirOrder) {
  struct Case {
    ULONG controlFlags;
    std::vector<PCCONNECTION_DESCRIPTOR> connections;
  };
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
    ASSERT_EQ(d->ConnectionCount, c.connections.size());
    for (ULONG i = 0; i < d->ConnectionCount; ++i) {
      const PCCONNECTION_DESCRIPTOR& got = d->Connections[i];
      const PCCONNECTION_DESCRIPTOR& want = c.connections[i];
      EXPECT_TRUE(got.FromNode == want.FromNode && got.FromNodePin == want.FromNodePin && got.ToNode == want.ToNode &&
                  got.ToNodePin == want.ToNodePin)
          << "connection " << i << ": " << got.FromNode << "/" << got.FromNodePin << " -> " << got.ToNode << "/"
          << got.ToNodePin;
    }
    EXPECT_THAT(w.rig.Finish(), IsEmpty());
  }
}

TEST(WaveDescriptorTest, NonPcmRatesComeFromTheLowestAndHighestRenderRateBits) {
  struct Case {
    ULONG bits;
    ULONG minimum, maximum;
  };
  for (const Case& c : {Case{0x30, 44100, 48000}, Case{0x20, 48000, 48000}, Case{0x0F, 48000, 48000},
                        Case{0xF0, 44100, 192000}, Case{0x00, 48000, 48000}, Case{0x50, 44100, 96000}}) {
    SCOPED_TRACE("RenderRateBits " + std::to_string(c.bits));
    WaveRig w("xp", kBoth, true, c.bits);
    PPCFILTER_DESCRIPTOR d = w.Start();
    ASSERT_NE(d, nullptr);
    for (ULONG r = 0; r < 3; ++r) {
      EXPECT_EQ(Range(d, 4, r)->MinimumSampleFrequency, c.minimum);
      EXPECT_EQ(Range(d, 4, r)->MaximumSampleFrequency, c.maximum);
      EXPECT_EQ(Range(d, 4, r)->MaximumChannels, 2u);
    }
    EXPECT_THAT(w.rig.Finish(), IsEmpty());
  }
}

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
  for (const Case& c : {Case{0x02, 20}, Case{0x12, 4}, Case{0x30, 4}}) {
    WaveRig w("xp", kPairCaptures);
    w.rig.Store(u"DisablePexaSpk", {c.disablePexaSpk});
    ASSERT_NE(w.Start(), nullptr);
    EXPECT_EQ(w.rig.miniport->m_SpeakerCfg.SpeakerConfig, c.speakerConfig) << int(c.disablePexaSpk);
    EXPECT_THAT(w.rig.Finish(), IsEmpty());
  }
}

TEST(WaveDescriptorTest, EveryFailedAllocationOfTheBuildFreesItsBlocks) {
  WaveRig w;
  ASSERT_EQ(w.rig.InitTopology(), STATUS_SUCCESS);
  auto& faults = w.rig.dm().machine().faults();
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
  const uint64_t allocations = faults.Calls(plat::FaultKind::Pool) - before;
  release(whole);
  int failures = 0;
  for (uint64_t n = 1; n <= allocations; ++n) {
    FilterDescription d = {};
    faults.FailNth(plat::FaultKind::Pool, n);
    const NTSTATUS status = BuildWaveFilterAA(w.rig.miniport, &d);
    faults.Clear();
    if (!NT_SUCCESS(status)) {
      ++failures;
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
      EXPECT_EQ(d.Descriptor, nullptr) << "allocation " << n;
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
  const char* what;
  const char* os;
  LONG pinKind;
  GUID major, sub, specifier;
  ULONG channels, bits, rate;  // the client's maxima
  ULONG clientSize;            // FormatSize of the client's range
  ULONG outputLength;
  NTSTATUS status;
  ULONG resultLength;  // 0: not looked at
  // The result on success.
  ULONG wantChannels, wantMask, wantBits, wantValidBits, wantRate, wantBlock;
  USHORT wantTag;
  GUID wantSub;
};

const GUID kAudio = KSDATAFORMAT_TYPE_AUDIO, kPcm = KSDATAFORMAT_SUBTYPE_PCM,
           kWma = KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO, kAc3 = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL,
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
  for (ULONG r = 0; r < d->Pins[pin].KsPinDescriptor.DataRangesCount; ++r) {
    PKSDATARANGE candidate = d->Pins[pin].KsPinDescriptor.DataRanges[r];
    if (candidate->SubFormat == c.sub && candidate->Specifier == c.specifier) mine = candidate;
  }
  std::vector<uint64_t> client(sizeof(KSDATARANGE_AUDIO) / 8, 0);
  auto* range = reinterpret_cast<KSDATARANGE_AUDIO*>(client.data());
  range->DataRange = {c.clientSize, 0x5, 0, 0x7, c.major, c.sub, c.specifier};
  range->MaximumChannels = c.channels;
  range->MinimumBitsPerSample = 8;
  range->MaximumBitsPerSample = c.bits;
  range->MinimumSampleFrequency = 1;
  range->MaximumSampleFrequency = c.rate;
  client.resize((c.clientSize + 7) / 8);  // exactly the client's bytes, as the port copies them
  std::vector<uint8_t> result(c.outputLength + 1, 0xEE);
  ULONG length = 0xDEAD;
  const NTSTATUS status = w.rig.miniport->DataRangeIntersection(
      pin, reinterpret_cast<PKSDATARANGE>(client.data()), mine, c.outputLength,
      c.outputLength ? result.data() : nullptr, &length);
  EXPECT_EQ(status, c.status);
  if (c.resultLength) EXPECT_EQ(length, c.resultLength);
  EXPECT_EQ(result[c.outputLength], 0xEE) << "written past the buffer";
  if (status == STATUS_SUCCESS) {
    KSDATAFORMAT header;
    std::memcpy(&header, result.data(), sizeof header);
    EXPECT_EQ(header.FormatSize, c.resultLength);
    EXPECT_EQ(header.MajorFormat, kAudio);
    EXPECT_EQ(header.SubFormat, c.wantSub);
    EXPECT_EQ(header.Specifier, c.specifier == kDs ? kDs : kWfx);
    const bool extensible = c.pinKind != WavePinNonPcmRender;
    const size_t at = c.resultLength - (extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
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
    EXPECT_EQ(wfx.Format.nAvgBytesPerSec, c.wantRate * c.wantBlock);
    if (extensible) {
      EXPECT_EQ(header.Flags, 0x5u);  // the client's header is kept
      EXPECT_EQ(header.SampleSize, c.wantBlock);
      EXPECT_EQ(wfx.Format.cbSize, 22);
      EXPECT_EQ(wfx.Samples.wValidBitsPerSample, c.wantValidBits);
      EXPECT_EQ(wfx.dwChannelMask, c.wantMask);
      EXPECT_EQ(wfx.SubFormat, kPcm);
    } else {
      EXPECT_EQ(header.Flags, 0u);
      EXPECT_EQ(header.SampleSize, 4u);
      EXPECT_EQ(wfx.Format.cbSize, 0);
    }
  }
  EXPECT_THAT(w.rig.Finish(), IsEmpty());
}

constexpr LONG P = WavePinPcmRender, C = WavePinCapture, N = WavePinNonPcmRender;
constexpr NTSTATUS OK = STATUS_SUCCESS;

INSTANTIATE_TEST_SUITE_P(
    Ranges, IntersectionTest,
    ::testing::Values(
        IntersectionCase{"pcm 8ch", "xp", P, kAudio, kPcm, kWfx, 8, 24, 192000, 88, 104, OK, 104, 8, 0x63F, 24, 16, 96000, 24, 0xFFFE, kPcm},
        IntersectionCase{"pcm 8ch vista", "vista", P, kAudio, kPcm, kWfx, 8, 24, 192000, 88, 104, OK, 104, 8, 0x63F, 24, 24, 96000, 24, 0xFFFE, kPcm},
        IntersectionCase{"pcm dsound", "xp", P, kAudio, kPcm, kDs, 2, 16, 44100, 88, 112, OK, 112, 2, 0x3, 16, 16, 44100, 4, 0xFFFE, kPcm},
        IntersectionCase{"pcm 4ch", "xp", P, kAudio, kPcm, kWfx, 4, 32, 48000, 88, 200, OK, 104, 4, 0x33, 32, 16, 48000, 16, 0xFFFE, kPcm},
        IntersectionCase{"pcm 6ch", "xp", P, kAudio, kPcm, kWfx, 6, 16, 48000, 88, 104, OK, 104, 6, 0x3F, 16, 16, 48000, 12, 0xFFFE, kPcm},
        IntersectionCase{"pcm 6ch vista", "vista", P, kAudio, kPcm, kWfx, 6, 16, 48000, 88, 104, OK, 104, 6, 0x60F, 16, 16, 48000, 12, 0xFFFE, kPcm},
        IntersectionCase{"pcm 3ch", "xp", P, kAudio, kPcm, kWfx, 3, 16, 48000, 88, 104, STATUS_NO_MATCH, 0},
        IntersectionCase{"pcm 5ch", "xp", P, kAudio, kPcm, kWfx, 5, 16, 48000, 88, 104, STATUS_NO_MATCH, 0},
        IntersectionCase{"capture 1ch", "xp", C, kAudio, kPcm, kWfx, 1, 16, 48000, 88, 104, STATUS_NO_MATCH, 0},
        IntersectionCase{"capture 4ch", "xp", C, kAudio, kPcm, kWfx, 4, 16, 96000, 88, 104, OK, 104, 2, 0x3, 16, 16, 48000, 4, 0xFFFE, kPcm},
        IntersectionCase{"pcm size query", "xp", P, kAudio, kPcm, kWfx, 8, 16, 48000, 88, 0, STATUS_BUFFER_OVERFLOW, 104},
        IntersectionCase{"pcm dsound size query", "xp", P, kAudio, kPcm, kDs, 8, 16, 48000, 88, 0, STATUS_BUFFER_OVERFLOW, 112},
        IntersectionCase{"pcm short buffer", "xp", P, kAudio, kPcm, kWfx, 8, 16, 48000, 88, 103, STATUS_BUFFER_TOO_SMALL, 0},
        IntersectionCase{"pcm dsound short buffer", "xp", P, kAudio, kPcm, kDs, 8, 16, 48000, 88, 104, STATUS_BUFFER_TOO_SMALL, 0},
        IntersectionCase{"pcm pin, wma subformat", "xp", P, kAudio, kWma, kWfx, 2, 16, 48000, 88, 104, STATUS_INVALID_PARAMETER, 0},
        IntersectionCase{"pcm pin, wildcard subformat", "xp", P, kAudio, kAny, kWfx, 2, 16, 48000, 88, 104, STATUS_INVALID_PARAMETER, 0},
        IntersectionCase{"pcm pin, wildcard major", "xp", P, kAny, kPcm, kWfx, 2, 16, 48000, 88, 104, STATUS_INVALID_PARAMETER, 0},
        // A plain range has no limits to read.
        IntersectionCase{"pcm pin, plain client range", "xp", P, kAudio, kPcm, kWfx, 0, 0, 0, 64, 104, STATUS_NO_MATCH, 0},
        IntersectionCase{"non-pcm plain client range", "xp", N, kAudio, kAc3, kWfx, 0, 0, 0, 64, 90, STATUS_NO_MATCH, 0},
        IntersectionCase{"non-pcm size query", "xp", N, kAudio, kAc3, kWfx, 2, 16, 48000, 88, 0, STATUS_BUFFER_OVERFLOW, 82},
        IntersectionCase{"non-pcm dsound size query", "xp", N, kAudio, kWma, kDs, 2, 16, 48000, 88, 0, STATUS_BUFFER_OVERFLOW, 90},
        IntersectionCase{"non-pcm short buffer", "xp", N, kAudio, kAc3, kWfx, 2, 16, 48000, 88, 81, STATUS_BUFFER_TOO_SMALL, 82},
        IntersectionCase{"non-pcm wma dsound", "xp", N, kAudio, kWma, kDs, 2, 16, 48000, 88, 90, OK, 90, 2, 0, 16, 0, 48000, 4, 0x164, kWma},
        IntersectionCase{"non-pcm ac3", "xp", N, kAudio, kAc3, kWfx, 6, 16, 44100, 88, 82, OK, 82, 2, 0, 16, 0, 44100, 4, 0x92, kAc3},
        IntersectionCase{"non-pcm wildcard", "xp", N, kAny, kAny, kAny, 2, 16, 48000, 88, 82, OK, 82, 2, 0, 16, 0, 48000, 4, 0x1, kAny},
        IntersectionCase{"non-pcm mono", "xp", N, kAudio, kPcm, kWfx, 1, 16, 48000, 88, 82, STATUS_NO_MATCH, 82},
        IntersectionCase{"non-pcm other specifier", "xp", N, kAudio, kPcm, kNone, 2, 16, 48000, 88, 82, STATUS_NO_MATCH, 0},
        IntersectionCase{"non-pcm float", "xp", N, kAudio, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, kWfx, 2, 16, 48000, 88, 82, STATUS_NO_MATCH, 0}),
    [](const ::testing::TestParamInfo<IntersectionCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// --- Node property requests --------------------------------------------------------------------

// A PCM render stream as the node handlers see it: one IUnknown that
// answers IID_IPcmStreamTarget and records what it is asked.
class FakePcmStream : public IPcmStreamTarget {
 public:
  explicit FakePcmStream(ULONG channels) : m_Channels(channels) {}
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    if (IsEqualGUIDAligned(iid, IID_IPcmStreamTarget) || IsEqualGUIDAligned(iid, IID_IUnknown)) {
      AddRef();
      *object = static_cast<IPcmStreamTarget*>(this);
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  NTSTATUS SetVolumeLevel(LONG channel, LONG level) override {
    calls.push_back("volume " + std::to_string(channel) + " " + std::to_string(level));
    volume[channel] = level;
    return STATUS_SUCCESS;
  }
  NTSTATUS SetPanLevel(LONG channel, LONG level) override {
    calls.push_back("pan " + std::to_string(channel) + " " + std::to_string(level));
    pan[channel] = level;
    return STATUS_SUCCESS;
  }
  LONG VolumeLevel(ULONG channel) const override { return volume[channel]; }
  LONG PanLevel(ULONG channel) const override { return pan[channel]; }
  NTSTATUS SetFrequency(ULONG rate) override {
    calls.push_back("frequency " + std::to_string(rate));
    if (rate < 100 || rate > 200000) return STATUS_INVALID_PARAMETER;
    frequency = rate;
    return STATUS_SUCCESS;
  }
  ULONG GetFrequency() override { return frequency; }
  NTSTATUS Ds3dProperty(PPCPROPERTY_REQUEST, BOOLEAN isListener) override {
    calls.push_back(isListener ? "ds3d listener" : "ds3d buffer");
    return STATUS_SUCCESS;
  }
  NTSTATUS ForwardNodeProperty(PPCPROPERTY_REQUEST, BOOLEAN isSet) override {
    calls.push_back(isSet ? "forward set" : "forward get");
    return STATUS_SUCCESS;
  }
  NTSTATUS NodePropertyBasicSupport(PPCPROPERTY_REQUEST) override {
    calls.push_back("basic support");
    return STATUS_SUCCESS;
  }
  ULONG Channels() const override { return m_Channels; }

  ULONG refs = 0;
  std::vector<std::string> calls;
  LONG volume[8] = {};
  LONG pan[8] = {};
  ULONG frequency = 44100;

 private:
  ULONG m_Channels;
};

// A node request as the port hands it to a handler.
struct NodeRequest {
  PCPROPERTY_REQUEST request = {};
  PCPROPERTY_ITEM item = {};
  LONG instance[2] = {};
  std::vector<uint8_t> value;

  NodeRequest(CMiniportAA* miniport, ULONG node, const GUID* set, ULONG id, ULONG verb, ULONG valueSize,
              PUNKNOWN stream = nullptr, LONG channel = 0) : value(valueSize, 0xCC) {
    item = {set, id, verb, nullptr};
    instance[0] = channel;
    request.MajorTarget = static_cast<IMiniportWaveCyclic*>(miniport);
    request.MinorTarget = stream;
    request.Node = node;
    request.PropertyItem = &item;
    request.Verb = verb;
    request.InstanceSize = sizeof instance;
    request.Instance = instance;
    request.ValueSize = valueSize;
    request.Value = valueSize ? value.data() : nullptr;
  }
  LONG Long() const {
    LONG v;
    std::memcpy(&v, value.data(), sizeof v);
    return v;
  }
  void SetLong(LONG v) { std::memcpy(value.data(), &v, sizeof v); }
};

// Node numbers of the full descriptor (OS code 2, ControlFlags 0).
constexpr ULONG kVolumeNode = 1, k3dNode = 2, kPanNode = 4, kSrcNode = 5, kDacNode = 7;
constexpr ULONG GET = KSPROPERTY_TYPE_GET, SET = KSPROPERTY_TYPE_SET, BASIC = KSPROPERTY_TYPE_BASICSUPPORT;

class WaveNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(w.Start(), nullptr); }
  void TearDown() override { EXPECT_THAT(w.rig.Finish(), IsEmpty()); }
  CMiniportAA* m() { return w.rig.miniport; }
  NTSTATUS Volume(ULONG node, ULONG verb, LONG channel, LONG* value, PUNKNOWN stream = nullptr) {
    NodeRequest r(m(), node, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, verb, 4, stream, channel);
    r.SetLong(*value);
    const NTSTATUS status = CMiniportAA::HandleWaveVolume(&r.request);
    *value = r.Long();
    return status;
  }
  WaveRig w;
};

TEST_F(WaveNodeTest, LevelsSetWithoutAStreamAreWholeDecibelsBetweenMinus64AndZero) {
  struct Case {
    ULONG node;
    LONG channel;
    LONG level;
    NTSTATUS status;
    LONG stored;
  };
  const Case cases[] = {
      {kVolumeNode, 0, 3 * kDb, STATUS_SUCCESS, 0},
      {kVolumeNode, 1, -70 * kDb, STATUS_SUCCESS, -64 * kDb},
      {kVolumeNode, 2, -10 * kDb - kDb / 2, STATUS_SUCCESS, -11 * kDb},
      {kVolumeNode, 3, -kDb / 4, STATUS_SUCCESS, -kDb},
      {kVolumeNode, 7, -64 * kDb, STATUS_SUCCESS, -64 * kDb},
      {kPanNode, 0, -6 * kDb + 1, STATUS_SUCCESS, -6 * kDb},
      {kPanNode, 7, 0x7FFFFFFF, STATUS_SUCCESS, 0},
      {kVolumeNode, 8, -kDb, STATUS_INVALID_PARAMETER, 0},
      {kVolumeNode, -1, -kDb, STATUS_INVALID_PARAMETER, 0},
      {kDacNode, 0, -kDb, STATUS_INVALID_PARAMETER, 0},
      {PCFILTER_NODE, 0, -kDb, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("node " + std::to_string(c.node) + " channel " + std::to_string(c.channel));
    LONG value = c.level;
    ASSERT_EQ(Volume(c.node, SET, c.channel, &value), c.status);
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(value, c.stored) << "the request's value holds the stored level";
    LONG got = 12345;
    ASSERT_EQ(Volume(c.node, GET, c.channel, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, c.stored);
  }
  // The two nodes keep their own levels.
  LONG got = 1;
  ASSERT_EQ(Volume(kPanNode, GET, 1, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, 0);
}

TEST_F(WaveNodeTest, ShortInstanceOrValueIsRefused) {
  NodeRequest noChannel(m(), kVolumeNode, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, 4);
  noChannel.request.InstanceSize = 2;
  EXPECT_EQ(CMiniportAA::HandleWaveVolume(&noChannel.request), STATUS_INVALID_PARAMETER);
  struct Case {
    PCPFNPROPERTY_HANDLER handler;
    ULONG node;
    ULONG id;
    ULONG verb;
  };
  FakePcmStream stream(2);
  for (const Case& c : {Case{CMiniportAA::HandleWaveVolume, kVolumeNode, KSPROPERTY_AUDIO_VOLUMELEVEL, GET},
                        Case{CMiniportAA::HandleWaveVolume, kPanNode, KSPROPERTY_AUDIO_VOLUMELEVEL, SET},
                        Case{CMiniportAA::HandleSamplingRate, kSrcNode, KSPROPERTY_AUDIO_SAMPLING_RATE, GET},
                        Case{CMiniportAA::HandleSamplingRate, kSrcNode, KSPROPERTY_AUDIO_SAMPLING_RATE, SET},
                        Case{CMiniportAA::HandleSpeakerProperty, kDacNode, KSPROPERTY_AUDIO_CHANNEL_CONFIG, GET},
                        Case{CMiniportAA::HandleSpeakerProperty, kDacNode, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, SET}}) {
    NodeRequest r(m(), c.node, &KSPROPSETID_Audio, c.id, c.verb, 3, &stream);
    EXPECT_EQ(c.handler(&r.request), STATUS_BUFFER_TOO_SMALL) << "id " << c.id << " verb " << c.verb;
    EXPECT_EQ(r.value, std::vector<uint8_t>(3, 0xCC));
  }
  EXPECT_THAT(stream.calls, IsEmpty());
  EXPECT_EQ(stream.refs, 0u);
}

TEST_F(WaveNodeTest, VolumeBasicSupportAnswersWhatFits) {
  struct Case {
    ULONG valueSize;
    NTSTATUS status;
    ULONG answered;
  };
  for (const Case& c : {Case{2, STATUS_INVALID_DEVICE_REQUEST, 2}, Case{4, STATUS_SUCCESS, 4},
                        Case{39, STATUS_SUCCESS, 4}, Case{40, STATUS_SUCCESS, 40}, Case{100, STATUS_SUCCESS, 40},
                        Case{183, STATUS_SUCCESS, 40}, Case{184, STATUS_SUCCESS, 184}, Case{300, STATUS_SUCCESS, 184}}) {
    SCOPED_TRACE("value of " + std::to_string(c.valueSize));
    NodeRequest r(m(), kPanNode, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, c.valueSize);
    ASSERT_EQ(CMiniportAA::HandleWaveVolume(&r.request), c.status);
    EXPECT_EQ(r.request.ValueSize, c.answered);
    if (c.status != STATUS_SUCCESS) continue;
    for (ULONG i = c.answered; i < c.valueSize; ++i) ASSERT_EQ(r.value[i], 0xCC) << "byte " << i;
    EXPECT_EQ(static_cast<ULONG>(r.Long()), 0x203u);
    if (c.answered < 40) continue;
    KSPROPERTY_DESCRIPTION description;
    std::memcpy(&description, r.value.data(), sizeof description);
    EXPECT_EQ(description.DescriptionSize, 184u);
    EXPECT_EQ(description.PropTypeSet.Set, KSPROPTYPESETID_General);
    EXPECT_EQ(description.PropTypeSet.Id, static_cast<ULONG>(VT_I4));
    EXPECT_EQ(description.MembersListCount, 1u);
    if (c.answered < 184) continue;
    KSPROPERTY_MEMBERSHEADER members;
    std::memcpy(&members, r.value.data() + 40, sizeof members);
    EXPECT_EQ(members.MembersFlags, static_cast<ULONG>(KSPROPERTY_MEMBER_STEPPEDRANGES));
    EXPECT_EQ(members.MembersSize, 16u);
    EXPECT_EQ(members.MembersCount, 8u);
    EXPECT_EQ(members.Flags, static_cast<ULONG>(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL));
    for (ULONG channel = 0; channel < 8; ++channel) {
      KSPROPERTY_STEPPING_LONG step;
      std::memcpy(&step, r.value.data() + 56 + channel * 16, sizeof step);
      EXPECT_EQ(step.SteppingDelta, 0x10000u);
      EXPECT_EQ(step.Bounds.SignedMinimum, -64 * kDb);
      EXPECT_EQ(step.Bounds.SignedMaximum, 0);
    }
  }
  // Only the volume nodes answer.
  NodeRequest dac(m(), kDacNode, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 184);
  EXPECT_EQ(CMiniportAA::HandleWaveVolume(&dac.request), STATUS_INVALID_PARAMETER);
}

TEST_F(WaveNodeTest, StreamRequestsReachTheStream) {
  FakePcmStream stream(2);
  PUNKNOWN target = &stream;
  // Volume and pan by channel; the stored levels stay as they were.
  LONG level = -3 * kDb - 5;
  ASSERT_EQ(Volume(kVolumeNode, SET, 1, &level, target), STATUS_SUCCESS);
  level = -kDb;
  ASSERT_EQ(Volume(kPanNode, SET, 0, &level, target), STATUS_SUCCESS);
  level = -kDb;
  EXPECT_EQ(Volume(kPanNode, SET, 2, &level, target), STATUS_INVALID_PARAMETER);  // a stereo stream
  LONG got = 0;
  ASSERT_EQ(Volume(kVolumeNode, GET, 1, &got, target), STATUS_SUCCESS);
  EXPECT_EQ(got, -3 * kDb - 5);
  ASSERT_EQ(Volume(kPanNode, GET, 0, &got, target), STATUS_SUCCESS);
  EXPECT_EQ(got, -kDb);
  ASSERT_EQ(Volume(kVolumeNode, GET, 1, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, 0);

  // The sample rate.
  NodeRequest rate(m(), kSrcNode, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, GET, 8, target);
  ASSERT_EQ(CMiniportAA::HandleSamplingRate(&rate.request), STATUS_SUCCESS);
  EXPECT_EQ(rate.Long(), 44100);
  EXPECT_EQ(rate.request.ValueSize, 4u);
  NodeRequest setRate(m(), kSrcNode, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, SET, 4, target);
  setRate.SetLong(22050);
  ASSERT_EQ(CMiniportAA::HandleSamplingRate(&setRate.request), STATUS_SUCCESS);
  EXPECT_EQ(stream.frequency, 22050u);
  // A rate the stream refuses is not reported as applied.
  setRate.SetLong(50);
  EXPECT_EQ(CMiniportAA::HandleSamplingRate(&setRate.request), STATUS_INVALID_PARAMETER);

  EXPECT_THAT(stream.calls, ElementsAreArray({"volume 1 " + std::to_string(-3 * kDb - 5),
                                              "pan 0 " + std::to_string(-kDb), std::string("frequency 22050"),
                                              std::string("frequency 50")}));
  EXPECT_EQ(stream.refs, 0u) << "every request gives its stream reference back";
}

TEST_F(WaveNodeTest, EachHandlerRefusesWhatIsNotItsOwn) {
  FakePcmStream stream(6);
  PUNKNOWN target = &stream;
  struct Case {
    const char* what;
    PCPFNPROPERTY_HANDLER handler;
    ULONG node;
    const GUID* set;
    ULONG id;
    ULONG verb;
    bool withStream;
    NTSTATUS status;
    const char* call;  // what reaches the stream, or ""
  };
  const Case cases[] = {
      {"rate without a stream", CMiniportAA::HandleSamplingRate, kSrcNode, &KSPROPSETID_Audio, 8, GET, false, STATUS_UNSUCCESSFUL, ""},
      {"rate on the volume node", CMiniportAA::HandleSamplingRate, kVolumeNode, &KSPROPSETID_Audio, 8, GET, true, STATUS_UNSUCCESSFUL, ""},
      {"rate, other id", CMiniportAA::HandleSamplingRate, kSrcNode, &KSPROPSETID_Audio, 9, GET, true, STATUS_UNSUCCESSFUL, ""},
      {"volume, other id", CMiniportAA::HandleWaveVolume, kVolumeNode, &KSPROPSETID_Audio, 13, GET, true, STATUS_INVALID_PARAMETER, ""},
      {"ds3d buffer to the filter", CMiniportAA::HandleDs3dBuffer, k3dNode, &KSPROPSETID_DirectSound3DBuffer, 1, SET, false, STATUS_SUCCESS, ""},
      {"ds3d buffer to a stream", CMiniportAA::HandleDs3dBuffer, k3dNode, &KSPROPSETID_DirectSound3DBuffer, 1, SET, true, STATUS_SUCCESS, "ds3d buffer"},
      {"ds3d listener to a stream", CMiniportAA::HandleDs3dListener, k3dNode, &KSPROPSETID_DirectSound3DListener, 2, GET, true, STATUS_SUCCESS, "ds3d listener"},
      {"effect to the filter", CMiniportAA::HandleEffectProperty, k3dNode, &DSPROPSETID_EnginePrivate, 0, GET, false, STATUS_UNSUCCESSFUL, ""},
      {"effect on the DAC node", CMiniportAA::HandleEffectProperty, kDacNode, &DSPROPSETID_EnginePrivate, 0, GET, true, STATUS_UNSUCCESSFUL, ""},
      {"effect get", CMiniportAA::HandleEffectProperty, k3dNode, &DSPROPSETID_EnginePrivate, 0, GET, true, STATUS_SUCCESS, "forward get"},
      {"effect set", CMiniportAA::HandleEffectProperty, k3dNode, &DSPROPSETID_VoiceManager, 1, SET, true, STATUS_SUCCESS, "forward set"},
      {"effect basic support", CMiniportAA::HandleEffectProperty, k3dNode, &DSPROPSETID_ExtendedSource, 3, BASIC, true, STATUS_SUCCESS, "basic support"},
      {"enable on the DAC node", CMiniportAA::HandleNodeEnable, kDacNode, &KSPROPSETID_TopologyNode, 1, GET, false, STATUS_NOT_IMPLEMENTED, ""},
      {"enable on the 3D node", CMiniportAA::HandleNodeEnable, k3dNode, &KSPROPSETID_TopologyNode, 1, SET, true, STATUS_SUCCESS, ""},
      {"reset on the 3D node", CMiniportAA::HandleNodeEnable, k3dNode, &KSPROPSETID_TopologyNode, 2, SET, true, STATUS_INVALID_PARAMETER, ""},
      {"speaker, other id", CMiniportAA::HandleSpeakerProperty, kDacNode, &KSPROPSETID_Audio, 4, GET, false, STATUS_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream.calls.clear();
    NodeRequest r(m(), c.node, c.set, c.id, c.verb, 16, c.withStream ? target : nullptr);
    EXPECT_EQ(c.handler(&r.request), c.status);
    if (*c.call) {
      EXPECT_THAT(stream.calls, ElementsAreArray({std::string(c.call)}));
    } else {
      EXPECT_THAT(stream.calls, IsEmpty());
    }
    if (!*c.call && c.status == STATUS_SUCCESS) EXPECT_EQ(r.value, std::vector<uint8_t>(16, 0xCC));
  }
  EXPECT_EQ(stream.refs, 0u);
}

// --- The speaker configuration -------------------------------------------------------------------

TEST(SpeakerTypeTest, ChannelMasksGiveTheirSpeakerTypes) {
  struct Case {
    ULONG mask;
    UCHAR disablePexaSpk;
    LONG type;
  };
  for (const Case& c : {Case{0x3, 0x30, 4}, Case{0x3, 0x02, 20}, Case{0x3, 0x12, 4}, Case{0x4, 0x30, 2},
                        Case{0x33, 0x30, 3}, Case{0x33, 0x04, 19}, Case{0x33, 0x24, 3}, Case{0x33, 0x02, 3},
                        Case{0x3F, 0x30, 6}, Case{0x60F, 0x30, 6}, Case{0xFF, 0x30, 7}, Case{0x63F, 0x30, 7},
                        Case{0x107, 0x30, 5}, Case{0x1, 0x30, 4}, Case{0x0, 0x30, 4}, Case{0xFFFFFFFF, 0x30, 4}}) {
    EXPECT_EQ(SpeakerTypeOfChannelMask(c.mask, c.disablePexaSpk), c.type)
        << "mask 0x" << std::hex << c.mask << " DisablePexaSpk 0x" << int(c.disablePexaSpk);
  }
}

class SpeakerPropertyTest : public WaveNodeTest {
 protected:
  void SetUp() override {
    WaveNodeTest::SetUp();
    // The device's notify event, with an application's event registered.
    w.rig.dm().Context()->NotifyEvent = CNotifyEvent::Create();
    ASSERT_NE(w.rig.dm().Context()->NotifyEvent, nullptr);
    event = w.rig.dm().machine().objects().CreateUserEvent(FALSE, FALSE, EVENT_ALL_ACCESS, &eventObject);
    const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(event));
    std::vector<uint8_t> input(4);
    std::memcpy(input.data(), &handle, 4);
    ASSERT_EQ(w.rig.dm().Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, input, 0).status, STATUS_SUCCESS);
  }
  void TearDown() override {
    delete w.rig.dm().Context()->NotifyEvent;
    w.rig.dm().Context()->NotifyEvent = nullptr;
    w.rig.dm().machine().objects().CloseHandle(event, UserMode);
    WaveNodeTest::TearDown();
  }
  bool Signalled() {
    const bool set = KeReadStateEvent(static_cast<PKEVENT>(eventObject)) != 0;
    KeClearEvent(static_cast<PKEVENT>(eventObject));
    return set;
  }
  NTSTATUS Speaker(ULONG node, ULONG verb, ULONG id, LONG* value) {
    NodeRequest r(m(), node, &KSPROPSETID_Audio, id, verb, 4);
    r.SetLong(*value);
    const NTSTATUS status = CMiniportAA::HandleSpeakerProperty(&r.request);
    *value = r.Long();
    return status;
  }
  HANDLE event = nullptr;
  PVOID eventObject = nullptr;
};

TEST_F(SpeakerPropertyTest, SystemSetsAreStoredAndTheControlPanelIsTold) {
  // "CutMsSpeaker" is 1 by default: the system's values are kept and
  // answered, but the speaker configuration stays the control panel's.
  const LONG configured = m()->m_SpeakerCfg.SpeakerConfig;
  struct Case {
    ULONG node;
    ULONG id;
    LONG value;
    bool signalled;
  };
  for (const Case& c : {Case{kDacNode, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x60F, true},
                        Case{k3dNode, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x33, true},
                        Case{kDacNode, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, KSAUDIO_STEREO_SPEAKER_GEOMETRY_WIDE, false},
                        Case{kDacNode, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, 5, false},
                        Case{k3dNode, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, KSAUDIO_STEREO_SPEAKER_GEOMETRY_HEADPHONE, true}}) {
    SCOPED_TRACE("id " + std::to_string(c.id) + " value " + std::to_string(c.value));
    LONG value = c.value;
    ASSERT_EQ(Speaker(c.node, SET, c.id, &value), STATUS_SUCCESS);
    EXPECT_EQ(Signalled(), c.signalled);
    LONG got = 0;
    ASSERT_EQ(Speaker(kDacNode, GET, c.id, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(m()->m_SpeakerCfg.SpeakerConfig, configured);
  }
}

// With "CutMsSpeaker" 0 the system's settings become the speaker
// configuration, stored and persisted through the control panel's path.
class SystemSpeakerTest : public SpeakerPropertyTest {
 protected:
  SystemSpeakerTest() { w.rig.StoreDword(u"CutMsSpeaker", 0); }
  std::optional<ULONG> Persisted() {
    auto value = w.rig.dm().machine().registry().GetValue(w.rig.dm().node().driverKey + u"\\Settings", u"SpeakerConfig");
    if (!value || value->data.size() != 4) return std::nullopt;
    ULONG config;
    std::memcpy(&config, value->data.data(), 4);
    return config;
  }
};

TEST_F(SystemSpeakerTest, ChannelConfigurationAndHeadphonesApplyTheirSpeakerType) {
  struct Case {
    ULONG id;
    LONG value;
    LONG speakerType;  // after the set
    bool signalled;
  };
  m()->m_SpeakerCfg.ListenerMode = 2;
  for (const Case& c : {Case{KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x60F, 6, true},
                        Case{KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x107, 5, true},
                        Case{KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, KSAUDIO_STEREO_SPEAKER_GEOMETRY_NARROW, 5, false},
                        Case{KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, KSAUDIO_STEREO_SPEAKER_GEOMETRY_HEADPHONE, 1, true},
                        Case{KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x3, 4, true},
                        Case{KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x63F, 7, true}}) {
    SCOPED_TRACE("id " + std::to_string(c.id) + " value " + std::to_string(c.value));
    LONG value = c.value;
    ASSERT_EQ(Speaker(kDacNode, SET, c.id, &value), STATUS_SUCCESS);
    EXPECT_EQ(Signalled(), c.signalled);
    EXPECT_EQ(m()->m_SpeakerCfg.SpeakerConfig, c.speakerType);
    EXPECT_EQ(m()->m_SpeakerCfg.ListenerMode, 2) << "the listener mode stays the control panel's";
    EXPECT_EQ(Persisted(), std::optional<ULONG>(static_cast<ULONG>(c.speakerType)));
  }
}

TEST_F(SpeakerPropertyTest, DefaultsAreStereoAndNoGeometry) {
  LONG mask = 0, geometry = 1;
  ASSERT_EQ(Speaker(kDacNode, GET, KSPROPERTY_AUDIO_CHANNEL_CONFIG, &mask), STATUS_SUCCESS);
  ASSERT_EQ(Speaker(kDacNode, GET, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, &geometry), STATUS_SUCCESS);
  EXPECT_EQ(mask, 3);
  EXPECT_EQ(geometry, 0);
  EXPECT_FALSE(Signalled());
}

}  // namespace

namespace {

// "AA_Wave" registered on its port and opened by an application through
// the kernel-streaming client: the port walks the descriptor and routes
// node requests to the handlers.
class WavePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(w.rig.InitTopology(), STATUS_SUCCESS);
    PDEVICE_OBJECT device = w.rig.dm().Fdo();
    ASSERT_EQ(w.rig.wavePort->Init(device, nullptr, w.rig.unknown, w.rig.adapter, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(PcRegisterSubdevice(device, u"AA_Wave", w.rig.wavePort), STATUS_SUCCESS);
    ASSERT_EQ(plat::ks::OpenFilter(device, u"AA_Wave", &filter), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (filter) EXPECT_EQ(plat::ks::CloseHandle(filter), STATUS_SUCCESS);
    EXPECT_THAT(w.rig.Finish(), IsEmpty());
  }
  NTSTATUS NodeLevel(ULONG node, ULONG verb, LONG channel, LONG* level) {
    KSNODEPROPERTY_AUDIO_CHANNEL request = {};
    request.NodeProperty.Property = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, verb | KSPROPERTY_TYPE_TOPOLOGY};
    request.NodeProperty.NodeId = node;
    request.Channel = channel;
    ULONG returned = 0;
    return plat::ks::Property(filter, &request, sizeof request, level, sizeof *level, &returned);
  }
  WaveRig w;
  HANDLE filter = nullptr;
};

TEST_F(WavePortTest, AnApplicationReadsThePinsAndReachesTheNodes) {
  ULONG pins = 0, returned = 0;
  KSPROPERTY count = {KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  ASSERT_EQ(plat::ks::Property(filter, &count, sizeof count, &pins, sizeof pins, &returned), STATUS_SUCCESS);
  EXPECT_EQ(pins, 6u);
  KSPIN_CINSTANCES instances = {};
  ASSERT_EQ(plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_CINSTANCES, WavePinPcmRender, &instances,
                                     sizeof instances, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(instances.PossibleCount, 65u);
  std::vector<uint8_t> connections;
  ASSERT_EQ(plat::ks::GetMultipleItem(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, nullptr,
                                      &connections),
            STATUS_SUCCESS);
  KSMULTIPLE_ITEM header;
  std::memcpy(&header, connections.data(), sizeof header);
  EXPECT_EQ(header.Count, 12u);

  // The filter's stored level, quantised, and its refusal of a ninth channel.
  LONG level = -10 * kDb - kDb / 2;
  ASSERT_EQ(NodeLevel(kVolumeNode, SET, 0, &level), STATUS_SUCCESS);
  level = 0;
  ASSERT_EQ(NodeLevel(kVolumeNode, GET, 0, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, -11 * kDb);
  EXPECT_EQ(NodeLevel(kVolumeNode, SET, 8, &level), STATUS_INVALID_PARAMETER);

  // The 3D node: DirectSound 3D sent to the filter succeeds without effect,
  // the engine's sets need a stream.
  LONG value = 0;
  KSNODEPROPERTY ds3d = {{KSPROPSETID_DirectSound3DBuffer, 1, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, k3dNode, 0};
  EXPECT_EQ(plat::ks::Property(filter, &ds3d, sizeof ds3d, &value, sizeof value, &returned), STATUS_SUCCESS);
  KSNODEPROPERTY engine = {{DSPROPSETID_EnginePrivate, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, k3dNode, 0};
  EXPECT_EQ(plat::ks::Property(filter, &engine, sizeof engine, &value, sizeof value, &returned), STATUS_UNSUCCESSFUL);
  KSNODEPROPERTY mask = {{KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, k3dNode, 0};
  ASSERT_EQ(plat::ks::Property(filter, &mask, sizeof mask, &value, sizeof value, &returned), STATUS_SUCCESS);
  EXPECT_EQ(value, 3);

  // The PCM pin's intersection, as an application asks for a format.
  struct {
    KSP_PIN pin;
    KSMULTIPLE_ITEM list;
    KSDATARANGE_AUDIO range;
  } ask = {};
  ask.pin.Property = {KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET};
  ask.pin.PinId = WavePinPcmRender;
  ask.list = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
  ask.range.DataRange = {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                         KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  ask.range = {ask.range.DataRange, 8, 16, 24, 8000, 192000};
  std::vector<uint8_t> format(104);
  ASSERT_EQ(plat::ks::Property(filter, &ask, sizeof ask, format.data(), 104, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 104u);
  WAVEFORMATEXTENSIBLE wfx;
  std::memcpy(&wfx, format.data() + sizeof(KSDATAFORMAT), sizeof wfx);
  EXPECT_EQ(wfx.Format.nChannels, 8);
  EXPECT_EQ(wfx.Format.nSamplesPerSec, 96000u);
  EXPECT_EQ(wfx.dwChannelMask, 0x63Fu);
}

}  // namespace
