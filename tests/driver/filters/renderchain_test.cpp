// The render chain on the main miniport: the engine host's output stream and
// its refusals (each leaves nothing behind), the engine's blocks reaching
// virtual DMA channel 0 in order across the ring's end, one provider at a
// time, the tick pump under a running configuration, and power down and up.
// The device end is a real virtual DMA channel over a recording isochronous
// stream; the engine's final node is a stand-in that renders numbered bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "miniport_rig.h"  // first: the driver's view of the engine's headers
#include "engine_fakes.h"
#include "enginehost.h"
#include "fake_isostream.h"
#include "formatbroker.h"
#include "hardwarerenderstream.h"
#include "pool.h"
#include "scheduler.h"
#include "virtualdmachannel.h"
#include "virtualrenderstream.h"
#include "dtsencoderstream.h"

namespace {

using minitest::MiniportRig;
using minitest::Plan;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using plat::kTicksPerMs;
using usbtest::FakeIsoStream;

WAVEFORMATEX Format(USHORT channels, ULONG rate, USHORT bits = 16) {
  WAVEFORMATEX f = {};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  return f;
}

// The engine's final node: it holds its sink with a reference, as the
// engine's node does, and renders `blockBytes` numbered bytes per read.
class FinalNode : public engine_fakes::NodeBase {
 public:
  NTSTATUS Connect(INodeControl* sink) override {
    ++connects;
    if (sink) {
      if (!NT_SUCCESS(connectStatus)) return connectStatus;
      sink->AddRef();
      partner = sink;
    } else if (partner) {
      INodeControl* held = partner;
      partner = nullptr;
      held->Release();
    }
    return STATUS_SUCCESS;
  }
  NTSTATUS ReadInt2(PVOID ring, ULONG bytes, ULONG* position) override { return Render(ring, bytes, position); }
  NTSTATUS ReadInt4(PVOID ring, ULONG bytes, ULONG* position) override { return Render(ring, bytes, position); }
  NTSTATUS ReadInt6(PVOID ring, ULONG bytes, ULONG* position) override { return Render(ring, bytes, position); }
  NTSTATUS ReadInt8(PVOID ring, ULONG bytes, ULONG* position) override { return Render(ring, bytes, position); }

  NTSTATUS Render(PVOID ring, ULONG ringBytes, ULONG* position) {
    auto* bytes = static_cast<UCHAR*>(ring);
    for (ULONG i = 0; i < blockBytes; ++i) {
      bytes[*position] = next++;
      *position = (*position + 1) % ringBytes;
    }
    return STATUS_SUCCESS;
  }

  ULONG blockBytes = 512;  // 128 frames of 16-bit stereo
  UCHAR next = 1;
  NTSTATUS connectStatus = STATUS_SUCCESS;
};

// A member of the render service group: counts the services the pump asks for.
struct CountingSink : IServiceSink {
  STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP_(void) RequestService() override { ++services; }
  int services = 0;
};

struct FakeProvider : IRenderProvider {
  STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetData(BYTE** first, ULONG* firstBytes, BYTE** second, ULONG* secondBytes) override {
    *first = data.data();
    *firstBytes = static_cast<ULONG>(data.size());
    *second = nullptr;
    *secondBytes = 0;
    return STATUS_SUCCESS;
  }
  std::vector<UCHAR> data = std::vector<UCHAR>(512, 0x11);
};

// The render-output recorder: the bytes of every piece it is given.
struct FakeTap : IAudioEffect {
  STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP SetParameters(PVOID, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP SetChannelValues(PLONG, PLONG, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP GetParameters(PVOID, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP Process(PVOID, ULONG count) override {
    pieces.push_back(count);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Reset() override { return STATUS_SUCCESS; }
  ULONG refs = 0;
  std::vector<ULONG> pieces;
};

// The main miniport with the driver's render chain, started (both Inits),
// over virtual DMA channel 0 and a tick timer of the device's own.
class ChainRig {
 public:
  // `captureRates`: the family's capture rate bits, which set the render
  // recorder's mix rate.
  explicit ChainRig(uint64_t seed = 1, ULONG captureRates = 0x30) : rig(seed, "xp", true) {
    Plan().pair.CaptureRateBits = captureRates;
    rig.dm().Context()->TickTimer = CTickTimer::Create();
    channel = new (NonPagedPool, minitest::kFakeTag) CVirtualDmaChannel(nullptr, nullptr, &iso, DmaChannelPcm);
    channel->AddRef();  // the family's
    EXPECT_EQ(channel->Open(), STATUS_SUCCESS);
    Plan().dmaChannel = channel;
    EXPECT_EQ(rig.InitBoth(), STATUS_SUCCESS);
  }

  CEngineHost* Host() { return static_cast<CEngineHost*>(rig.miniport->EngineHost()); }
  CHardwareRenderStream* Hardware() { return static_cast<CHardwareRenderStream*>(rig.miniport->RenderEndpoint()); }
  CTickTimer* Ticks() { return rig.dm().Context()->TickTimer; }
  NTSTATUS OpenOutput(WAVEFORMATEX format, ULONG kind = 1) {
    return Host()->OpenOutputStream(kind, &out, static_cast<IAudioNode*>(&node), &format, 0);
  }
  ULONG HardwareWriteOffset() {
    ULONG offset = 0xFFFFFFFF;
    EXPECT_EQ(Hardware()->GetWritePosition(&offset), STATUS_SUCCESS);
    return offset;
  }
  // Every byte handed to the isochronous stream, in order.
  std::vector<UCHAR> Sent() {
    std::vector<UCHAR> all;
    for (const usbtest::IsoCall& call : iso.Calls("WriteData")) {
      all.insert(all.end(), call.bytes.begin(), call.bytes.end());
    }
    return all;
  }
  // The S/PDIF output mode, on a device that has both encoders' outputs.
  void SetSpdifMode(UCHAR mode) {
    rig.miniport->m_Spdif[0] = mode;
    rig.miniport->m_Spdif[1] = 0;
  }
  void ActivateEngine() {
    BOOLEAN first = FALSE;
    ASSERT_EQ(rig.miniport->ActivateEngine(&first), STATUS_SUCCESS);
  }
  // The engine's start builds its graph, whose final node opens the chain.
  void StartEngineOutput() {
    ActivateEngine();
    ASSERT_NE(Host()->Stream(), nullptr);
    out = static_cast<INodeControl*>(Host()->Stream());
    ASSERT_EQ(out->Run(), STATUS_SUCCESS);
  }
  std::vector<std::string> Finish() {
    node.Connect(nullptr);  // the graph's teardown lets the output stream go
    if (rig.miniport->EngineUsers()) {
      rig.miniport->LockConfiguration();
      rig.miniport->DeactivateEngine();
      rig.miniport->UnlockConfiguration();
    }
    rig.unknown->Release();
    rig.unknown = nullptr;
    rig.miniport = nullptr;
    delete rig.dm().Context()->TickTimer;
    rig.dm().Context()->TickTimer = nullptr;
    Plan().dmaChannel = nullptr;
    channel->Release();
    return rig.Finish();
  }

  FakeIsoStream iso;
  FinalNode node;
  MiniportRig rig;
  CVirtualDmaChannel* channel = nullptr;
  INodeControl* out = nullptr;
};

// --- Opening the engine's output ------------------------------------------------------------

TEST(RenderChainTest, TheOutputStreamOpensChannelZeroAndLivesOnTheNodesReference) {
  ChainRig c;
  // The capture engine's broker, which the stand-in capture engine does not make.
  c.rig.miniport->m_pFormatBroker = new (NonPagedPool, kFormatBrokerTag) CFormatBroker();
  ASSERT_EQ(c.OpenOutput(Format(2, 48000)), STATUS_SUCCESS);
  ASSERT_NE(c.out, nullptr);
  EXPECT_EQ(c.node.partner, c.out) << "the node is given the stream's control";
  EXPECT_TRUE(c.rig.miniport->OutputOpen());
  ASSERT_EQ(Plan().dmaRequests.size(), 1u);
  const DmaChannelRequest& request = Plan().dmaRequests[0];
  EXPECT_EQ(request.FilterPair | request.Capture | request.SecondStream, 0u);
  EXPECT_EQ(static_cast<unsigned>(request.Format.nSamplesPerSec), 48000u);
  EXPECT_EQ(static_cast<unsigned>(request.Format.nChannels), 2u);
  EXPECT_EQ(c.Hardware()->RingBytes(), 2048u * 4);
  EXPECT_EQ(static_cast<CVirtualRenderStream*>(c.Host()->Stream())->MixBufferBytes(), 2048u * 4);
  EXPECT_EQ(c.OpenOutput(Format(2, 48000)), STATUS_UNSUCCESSFUL) << "the graph is built once";

  // The graph's teardown: the stream goes with the node's reference, and
  // with it the channel and the open flag.
  EXPECT_TRUE(c.rig.miniport->m_pFormatBroker->Registered()) << "the capture side can read the ring";
  c.node.Connect(nullptr);
  EXPECT_FALSE(c.rig.miniport->m_pFormatBroker->Registered());
  delete c.rig.miniport->m_pFormatBroker;
  c.rig.miniport->m_pFormatBroker = nullptr;
  EXPECT_EQ(c.Host()->Stream(), nullptr);
  EXPECT_FALSE(c.rig.miniport->OutputOpen());
  EXPECT_EQ(c.iso.Calls("Close").size(), 1u);
  EXPECT_EQ(c.rig.dm().machine().pool().Stats(kRenderStreamTag).liveBlocks, 0u);
  EXPECT_THAT(c.Finish(), IsEmpty());
}

struct RefusalCase {
  const char* name;
  ULONG kind;
  WAVEFORMATEX format;
  NTSTATUS expected;
  void (*setUp)(ChainRig&);
  void (*tearDown)(ChainRig&);
};

FinalNode g_OtherNode;

const RefusalCase kRefusals[] = {
    {"kind 129", 129, Format(6, 48000), STATUS_NOT_IMPLEMENTED, nullptr, nullptr},
    {"6 channels at 22050 Hz", 1, Format(6, 22050), STATUS_UNSUCCESSFUL, nullptr, nullptr},
    {"3 channels", 1, Format(3, 48000), STATUS_UNSUCCESSFUL, nullptr, nullptr},
    {"output already open", 1, Format(2, 48000), STATUS_UNSUCCESSFUL,
     [](ChainRig& c) { c.rig.miniport->SetOutputOpen(TRUE); },
     [](ChainRig& c) { c.rig.miniport->SetOutputOpen(FALSE); }},
    {"an AC-3 output of eight channels", 1, Format(8, 48000), STATUS_INVALID_PARAMETER,
     [](ChainRig& c) { c.SetSpdifMode(kSpdifAc3); }, [](ChainRig& c) { c.SetSpdifMode(0); }},
    {"a DTS output of two channels", 1, Format(2, 48000), STATUS_INVALID_PARAMETER,
     [](ChainRig& c) { c.SetSpdifMode(kSpdifDts); }, [](ChainRig& c) { c.SetSpdifMode(0); }},
    {"the encoder stream cannot be made", 1, Format(6, 48000), STATUS_INVALID_PARAMETER,
     [](ChainRig& c) {
       c.SetSpdifMode(kSpdifAc3);
       // The mix buffer comes first under the same tag.
       c.rig.dm().machine().faults().Add({plat::FaultKind::Pool, kSpdifStreamTag, nullptr, 0, 1, 1});
     }, [](ChainRig& c) { c.SetSpdifMode(0); }},
    {"the AC-3 encoder cannot be made", 1, Format(6, 48000), STATUS_INSUFFICIENT_RESOURCES,
     [](ChainRig& c) {
       c.SetSpdifMode(kSpdifAc3);
       c.rig.dm().machine().faults().FailTag(kAc3EncoderTag, 1);
     }, [](ChainRig& c) { c.SetSpdifMode(0); }},
    {"the DTS encoder cannot be made", 1, Format(6, 48000), STATUS_INSUFFICIENT_RESOURCES,
     [](ChainRig& c) {
       c.SetSpdifMode(kSpdifDts);
       c.rig.dm().machine().faults().FailTag(kDtsEncoderTag, 1);
     }, [](ChainRig& c) { c.SetSpdifMode(0); }},
    {"channel 0 refuses the encoded format", 1, Format(6, 48000), STATUS_DEVICE_REMOVED,
     [](ChainRig& c) {
       c.SetSpdifMode(kSpdifDts);
       c.iso.failures["SetFormat"] = STATUS_DEVICE_REMOVED;
     }, [](ChainRig& c) {
       c.SetSpdifMode(0);
       c.iso.failures.clear();
     }},
    {"engine rate differs from the device's", 1, Format(2, 44100), STATUS_INVALID_PARAMETER, nullptr, nullptr},
    {"channel 0 refuses the format", 1, Format(2, 48000), STATUS_DEVICE_REMOVED,
     [](ChainRig& c) { c.iso.failures["SetFormat"] = STATUS_DEVICE_REMOVED; },
     [](ChainRig& c) { c.iso.failures.clear(); }},
    {"the node refuses the stream", 1, Format(2, 48000), STATUS_UNSUCCESSFUL,
     [](ChainRig& c) { c.node.connectStatus = STATUS_UNSUCCESSFUL; },
     [](ChainRig& c) { c.node.connectStatus = STATUS_SUCCESS; }},
    {"the device end already has a source", 1, Format(2, 48000), STATUS_UNSUCCESSFUL,
     [](ChainRig& c) { ASSERT_EQ(c.Hardware()->Attach(IID_IAudioNode, &g_OtherNode), STATUS_SUCCESS); },
     [](ChainRig& c) { ASSERT_EQ(c.Hardware()->Attach(IID_IAudioNode, nullptr), STATUS_SUCCESS); }},
};

// Each refusal leaves nothing behind: no stream, no open flag, no provider
// on the device end, the channel free; the next open succeeds.
TEST(RenderChainTest, RefusedOpensLeaveNothingBehind) {
  for (const RefusalCase& row : kRefusals) {
    SCOPED_TRACE(row.name);
    ChainRig c;
    if (row.setUp) row.setUp(c);
    c.out = reinterpret_cast<INodeControl*>(0x10);
    EXPECT_EQ(c.OpenOutput(row.format, row.kind), row.expected);
    if (row.kind == 1) EXPECT_EQ(c.out, nullptr);
    EXPECT_EQ(c.Host()->Stream(), nullptr);
    EXPECT_EQ(c.node.partner, nullptr);
    EXPECT_EQ(c.rig.dm().machine().pool().Stats(kRenderStreamTag).liveBlocks, 0u);
    EXPECT_EQ(c.rig.dm().machine().pool().Stats(kMixBufferTag).liveBlocks, 0u);
    EXPECT_EQ(c.rig.dm().machine().pool().Stats(kAc3EncoderTag).liveBlocks, 0u);
    EXPECT_EQ(c.rig.dm().machine().pool().Stats(kDtsEncoderTag).liveBlocks, 0u);
    if (row.tearDown) row.tearDown(c);
    EXPECT_FALSE(c.rig.miniport->OutputOpen());
    EXPECT_EQ(c.OpenOutput(Format(2, 48000)), STATUS_SUCCESS);
    EXPECT_THAT(c.Finish(), IsEmpty());
  }
}

// An encoded output mode puts its encoder stream between the engine's output
// and the device: the engine's PCM goes in, channel 0 is opened for 16-bit
// stereo IEC 61937 frames, and the device gets one 4-byte frame per engine
// frame: a first burst period of zeros, then a burst per encoder frame.
TEST(RenderChainTest, AnEncodedOutputModePutsItsEncoderBeforeTheDevice) {
  struct Case {
    const char* name;
    UCHAR mode;
    WAVEFORMATEX format;
    ULONG burstBytes;
    USHORT pc, pd, firstWord;
  };
  const Case kCases[] = {
      {"AC-3 of 5.1 in 16 bits", kSpdifAc3, Format(6, 48000), 6144, 0x0001, 20480, 0x0B77},
      {"AC-3 of stereo in 32 bits", kSpdifAc3, Format(2, 48000, 32), 6144, 0x0001, 20480, 0x0B77},
      {"DTS of 5.1 in 32 bits", kSpdifDts, Format(6, 48000, 32), 2048, 0x000B, 16248, 0x7FFE},
  };
  constexpr ULONG kFramesPerService = 96;  // a 2 ms tick at 48 kHz
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    ChainRig c;
    c.SetSpdifMode(row.mode);
    c.node.blockBytes = kFramesPerService * row.format.nBlockAlign;
    ASSERT_EQ(c.OpenOutput(row.format), STATUS_SUCCESS);
    ASSERT_EQ(Plan().dmaRequests.size(), 1u);
    // The format records are packed: their fields are read by value.
    const WAVEFORMATEX device = Plan().dmaRequests[0].Format;
    EXPECT_EQ(static_cast<unsigned>(device.wFormatTag), unsigned{WAVE_FORMAT_DOLBY_AC3_SPDIF});
    EXPECT_EQ(static_cast<unsigned>(device.nChannels), 2u);
    EXPECT_EQ(static_cast<unsigned>(device.wBitsPerSample), 16u);
    EXPECT_EQ(static_cast<unsigned>(device.nSamplesPerSec), 48000u);
    auto* output = static_cast<CVirtualRenderStream*>(c.Host()->Stream());
    EXPECT_EQ(static_cast<unsigned>(output->DeviceFormat().nChannels), static_cast<unsigned>(row.format.nChannels))
        << "the encoder takes the engine's PCM";
    EXPECT_EQ(output->MixBufferBytes(), 2048u * row.format.nBlockAlign);
    EXPECT_EQ(c.Hardware()->RingBytes(), 2048u * 4);
    EXPECT_EQ(c.rig.dm().machine().pool().Stats(kSpdifStreamTag).liveBlocks, 2u) << "mix buffer and encoder stream";

    ASSERT_EQ(c.out->Run(), STATUS_SUCCESS);
    const ULONG services = 2 * row.burstBytes / 4 / kFramesPerService + 1;
    for (ULONG i = 0; i < services; ++i) ASSERT_EQ(c.out->Service(), STATUS_SUCCESS);
    const std::vector<UCHAR> sent = c.Sent();
    ASSERT_EQ(sent.size(), services * kFramesPerService * 4);
    EXPECT_EQ(std::count(sent.begin(), sent.begin() + row.burstBytes, 0), static_cast<long>(row.burstBytes));
    auto word = [&](size_t at) { return static_cast<USHORT>(sent[at] | sent[at + 1] << 8); };
    for (ULONG burst = row.burstBytes; burst + 10 <= sent.size(); burst += row.burstBytes) {
      SCOPED_TRACE(burst);
      EXPECT_EQ(word(burst), 0xF872);
      EXPECT_EQ(word(burst + 2), 0x4E1F);
      EXPECT_EQ(word(burst + 4), row.pc);
      EXPECT_EQ(word(burst + 6), row.pd);
      EXPECT_EQ(word(burst + 8), row.firstWord);
    }
    // The graph's teardown takes the encoder with the output stream.
    c.node.Connect(nullptr);
    EXPECT_EQ(c.Host()->Stream(), nullptr);
    EXPECT_FALSE(c.rig.miniport->OutputOpen());
    EXPECT_EQ(c.iso.Calls("Close").size(), 1u);
    for (ULONG tag : {kSpdifStreamTag, kAc3EncoderTag, kDtsEncoderTag})
      EXPECT_EQ(c.rig.dm().machine().pool().Stats(tag).liveBlocks, 0u);
    EXPECT_THAT(c.Finish(), IsEmpty());
  }
}

// --- Data through the chain ---------------------------------------------------------------

struct SpanCase {
  const char* name;
  ULONG blockBytes;
  ULONG blocks;
  // The last GetData's spans, as offsets into the mix buffer.
  ULONG firstOffset, firstBytes, secondBytes;
};

// The mix buffer of 16-bit stereo at 48 kHz is 8192 bytes.
const SpanCase kSpans[] = {
    {"a block that ends exactly at the end", 512, 16, 7680, 512, 0},
    {"a block that crosses the end", 384, 22, 8064, 128, 256},
    {"the block after the crossing", 384, 23, 256, 384, 0},
};

TEST(RenderChainTest, GetDataGivesWhatTheNodeRenderedAsOneOrTwoSpans) {
  for (const SpanCase& row : kSpans) {
    SCOPED_TRACE(row.name);
    ChainRig c;
    c.node.blockBytes = row.blockBytes;
    ASSERT_EQ(c.OpenOutput(Format(2, 48000)), STATUS_SUCCESS);
    IRenderProvider* provider = nullptr;
    ASSERT_EQ(c.out->QueryInterface(IID_IRenderProvider, reinterpret_cast<PVOID*>(&provider)), STATUS_SUCCESS);
    BYTE* mix = nullptr;
    ULONG mixBytes = 0;
    WAVEFORMATEX format;
    ASSERT_EQ(static_cast<CVirtualRenderStream*>(c.Host()->Stream())->GetBufferInfo(&mix, &mixBytes, &format),
              STATUS_SUCCESS);
    BYTE *first = nullptr, *second = nullptr;
    ULONG firstBytes = 0, secondBytes = 0;
    for (ULONG i = 0; i < row.blocks; ++i) {
      ASSERT_EQ(provider->GetData(&first, &firstBytes, &second, &secondBytes), STATUS_SUCCESS);
    }
    EXPECT_EQ(first, mix + row.firstOffset);
    EXPECT_EQ(firstBytes, row.firstBytes);
    EXPECT_EQ(secondBytes, row.secondBytes);
    if (row.secondBytes) EXPECT_EQ(second, mix);
    provider->Release();
    EXPECT_THAT(c.Finish(), IsEmpty());
  }
}

// Every byte the engine renders reaches channel 0 in order, across the
// ring's end; a block that ends exactly there is one copy and leaves the
// write offset at 0.
TEST(RenderChainTest, TheEnginesOutputReachesChannelZeroInOrder) {
  for (ULONG blockBytes : {512u, 384u}) {
    SCOPED_TRACE(blockBytes);
    ChainRig c;
    c.node.blockBytes = blockBytes;
    ASSERT_EQ(c.OpenOutput(Format(2, 48000)), STATUS_SUCCESS);
    ASSERT_EQ(c.out->Run(), STATUS_SUCCESS);
    const ULONG ring = c.Hardware()->RingBytes();
    const ULONG blocks = ring / blockBytes * 2 + 1;  // twice round the ring
    for (ULONG i = 0; i < blocks; ++i) {
      ASSERT_EQ(c.out->Service(), STATUS_SUCCESS);
      if (blockBytes == 512 && i == ring / blockBytes - 1) {
        EXPECT_EQ(c.HardwareWriteOffset(), 0u);
        EXPECT_EQ(c.iso.Calls("WriteData").back().frames, 128u) << "one copy up to the end";
      }
    }
    const std::vector<UCHAR> sent = c.Sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(blocks) * blockBytes);
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], static_cast<UCHAR>(i + 1)) << "byte " << i;
    EXPECT_EQ(c.HardwareWriteOffset(), blocks * blockBytes % ring);
    EXPECT_THAT(c.Finish(), IsEmpty());
  }
}

// The device end's own copy splits at its ring's end when its write offset
// differs from the provider's (a provider of a different buffer size).
TEST(RenderChainTest, TheDeviceEndSplitsASpanAtItsRingsEnd) {
  ChainRig c;
  CHardwareRenderStream* hardware = c.Hardware();
  FakeProvider provider;
  provider.data.resize(3000);
  const WAVEFORMATEX format = Format(2, 48000);
  ASSERT_EQ(hardware->Open(&format), STATUS_SUCCESS);
  ASSERT_EQ(hardware->SetProvider(&provider), STATUS_SUCCESS);
  ASSERT_EQ(hardware->Run(), STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(hardware->Service(), STATUS_SUCCESS);
  std::vector<ULONG> frames;
  for (const usbtest::IsoCall& call : c.iso.Calls("WriteData")) frames.push_back(call.frames);
  // 3 × 3000 bytes into 8192: the third span is 2192 bytes to the end, then 808 from the start.
  EXPECT_THAT(frames, ElementsAre(750u, 750u, 548u, 202u));
  EXPECT_EQ(c.HardwareWriteOffset(), 808u);
  ASSERT_EQ(hardware->SetProvider(nullptr), STATUS_SUCCESS);
  hardware->Close();
  EXPECT_THAT(c.Finish(), IsEmpty());
}

TEST(RenderChainTest, OneProviderAtATime) {
  ChainRig c;
  FakeProvider a, b;
  struct Step {
    IRenderProvider* provider;
    NTSTATUS expected;
  };
  const Step steps[] = {{nullptr, STATUS_UNSUCCESSFUL}, {&a, STATUS_SUCCESS},    {&b, STATUS_UNSUCCESSFUL},
                        {&a, STATUS_UNSUCCESSFUL},      {nullptr, STATUS_SUCCESS}, {&b, STATUS_SUCCESS}};
  for (const Step& step : steps) EXPECT_EQ(c.Hardware()->SetProvider(step.provider), step.expected);
  ASSERT_EQ(c.Hardware()->SetProvider(nullptr), STATUS_SUCCESS);
  EXPECT_THAT(c.Finish(), IsEmpty());
}

// The render-output recorder hears stereo at its own mix rate only, piece
// by piece: 48000 Hz, or 8000 Hz on a device that records at 8000 Hz alone.
TEST(RenderChainTest, TheRecordTapTakesStereoAtItsOwnRates) {
  struct TapCase {
    WAVEFORMATEX format;
    bool heard;
    ULONG captureRates = 0x30;  // the device's, which set the recorder's mix rate
  };
  WAVEFORMATEX bursts = Format(2, 48000);
  bursts.wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;  // an encoder stream's output
  const TapCase cases[] = {{Format(2, 48000), true},        {Format(2, 8000), true, 0x01},
                           {Format(2, 8000), false},        {Format(2, 48000), false, 0x01},
                           {Format(2, 44100), false},       {Format(6, 48000), false},
                           {bursts, false}};
  for (const TapCase& row : cases) {
    SCOPED_TRACE(std::to_string(row.format.nSamplesPerSec) + " Hz, tag " + std::to_string(row.format.wFormatTag) +
                 ", recording at " + (row.captureRates & 0x20 ? "48" : "8") + " kHz");
    ChainRig c(1, row.captureRates);
    FakeTap tap;
    FakeProvider provider;
    provider.data.resize(1200);  // a whole number of frames of each format
    IRenderEndpoint* endpoint = nullptr;
    ASSERT_EQ(CreateHardwareRenderStream(c.rig.miniport, c.rig.miniport->Adapter(), &tap, &endpoint), STATUS_SUCCESS);
    EXPECT_EQ(tap.refs, 1u);
    auto* hardware = static_cast<CHardwareRenderStream*>(endpoint);
    ASSERT_EQ(hardware->Open(&row.format), STATUS_SUCCESS);
    ASSERT_EQ(hardware->SetProvider(&provider), STATUS_SUCCESS);
    ASSERT_EQ(hardware->Run(), STATUS_SUCCESS);
    // The write offset 192 bytes before the ring's end: the span goes in two pieces.
    const ULONG ring = hardware->RingBytes();
    ASSERT_EQ(hardware->Advance((ring - 192) / row.format.nBlockAlign), STATUS_SUCCESS);
    ASSERT_EQ(hardware->Service(), STATUS_SUCCESS);
    if (row.heard) {
      EXPECT_THAT(tap.pieces, ElementsAre(192u, 1008u));
    } else {
      EXPECT_THAT(tap.pieces, IsEmpty());
    }
    endpoint->Release();
    EXPECT_EQ(tap.refs, 0u);
    EXPECT_THAT(c.Finish(), IsEmpty());
  }
}

// 512 frames for every whole 11025 Hz; 24-bit frames take 4 bytes a sample.
TEST(RenderChainTest, RingSizesFollowTheRate) {
  struct SizeCase {
    WAVEFORMATEX format;
    ULONG ringBytes;
  };
  const SizeCase cases[] = {
      {Format(2, 48000), 2048 * 4},  {Format(2, 44100), 2048 * 4},   {Format(2, 96000), 4096 * 4},
      {Format(2, 192000), 8704 * 4}, {Format(2, 8000), 512 * 4},     {Format(6, 48000), 2048 * 12},
      {Format(2, 48000, 24), 2048 * 8}, {Format(8, 48000, 32), 2048 * 32},
  };
  ChainRig c;
  for (const SizeCase& row : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<unsigned>(row.format.nChannels) << "x"
                                    << static_cast<unsigned>(row.format.wBitsPerSample) << " at "
                                    << static_cast<unsigned>(row.format.nSamplesPerSec));
    ASSERT_EQ(c.Hardware()->Open(&row.format), STATUS_SUCCESS);
    EXPECT_EQ(c.Hardware()->RingBytes(), row.ringBytes);
    EXPECT_EQ(c.channel->AllocatedBufferSize(), row.ringBytes);
    EXPECT_EQ(c.Hardware()->Open(&row.format), STATUS_UNSUCCESSFUL) << "already open";
    ASSERT_EQ(c.Hardware()->Close(), STATUS_SUCCESS);
  }
  EXPECT_THAT(c.Finish(), IsEmpty());
}

// Queued frames and room follow the channel's read position as it stands
// at each instant (the channel is asked once per instant); Advance puts the
// write offset ahead of it, and the engine's side follows.
TEST(RenderChainTest, QueueAndRoomFollowTheReadPosition) {
  struct QueueStep {
    ULONG afterMs;    // the time passed since the step before
    ULONG readBytes;  // the channel's position in stream bytes
    LONG advance;     // frames, or -1
    ULONG queued;
    ULONG room;       // frames that still fit
  };
  const QueueStep steps[] = {
      {0, 0, 1440, 1440, 608},
      {1, 4096, -1, 416, 1632},
      {0, 6000, -1, 416, 1632},  // at the same instant the position read at it stands
      {1, 8000, -1, 1488, 560},
      {0, 8000, 100, 100, 1948},  // the write offset wraps to 208
  };
  ChainRig c;
  ASSERT_EQ(c.OpenOutput(Format(2, 48000)), STATUS_SUCCESS);
  ASSERT_EQ(c.out->Run(), STATUS_SUCCESS);
  for (const QueueStep& step : steps) {
    SCOPED_TRACE(step.readBytes);
    c.rig.dm().machine().RunFor(step.afterMs * kTicksPerMs);
    c.iso.position = step.readBytes * 4;  // 16-byte device frames for 4-byte stream frames
    if (step.advance >= 0) ASSERT_EQ(c.out->Advance(static_cast<ULONG>(step.advance)), STATUS_SUCCESS);
    ULONG queued = 0;
    ASSERT_EQ(c.out->GetQueuedFrames(&queued), STATUS_SUCCESS);
    EXPECT_EQ(queued, step.queued);
    EXPECT_NE(c.out->HasSpace(step.room), 0);
    EXPECT_EQ(c.out->HasSpace(step.room + 1), 0);
    ULONG engineOffset = 0;
    ASSERT_EQ(c.Host()->Stream()->GetWritePosition(&engineOffset), STATUS_SUCCESS);
    EXPECT_EQ(engineOffset, c.HardwareWriteOffset());
  }
  EXPECT_EQ(c.HardwareWriteOffset(), 208u);
  ASSERT_EQ(c.out->Stop(), STATUS_SUCCESS);
  EXPECT_THAT(c.Finish(), IsEmpty());
}

// --- The tick ------------------------------------------------------------------------------

TEST(RenderChainTest, RunRegistersTheRenderPumpAndStopTakesItAway) {
  ChainRig c;
  ASSERT_EQ(c.OpenOutput(Format(2, 48000)), STATUS_SUCCESS);
  CountingSink sink;
  ASSERT_EQ(c.rig.miniport->RenderServiceGroup()->AddMember(&sink), STATUS_SUCCESS);
  EXPECT_EQ(c.Ticks()->ClientCount(), 0u);
  ASSERT_EQ(c.out->Run(), STATUS_SUCCESS);
  EXPECT_EQ(c.Ticks()->ClientCount(), 1u);
  EXPECT_EQ(c.Hardware()->RunStart(), static_cast<ULONGLONG>(c.rig.dm().machine().Now()));
  c.rig.dm().machine().RunFor(10 * kTicksPerMs);
  EXPECT_EQ(sink.services, 0) << "the pump rests while the engine does";
  c.node.Connect(nullptr);
  EXPECT_EQ(c.Ticks()->ClientCount(), 0u);
  c.StartEngineOutput();
  EXPECT_EQ(c.Ticks()->ClientCount(), 1u);
  c.rig.dm().machine().RunFor(20 * kTicksPerMs + kTicksPerMs / 2);
  EXPECT_NEAR(sink.services, 10, 1) << "service group 1 every 2 ms";
  ASSERT_EQ(c.out->Stop(), STATUS_SUCCESS);
  EXPECT_EQ(c.Ticks()->ClientCount(), 0u);
  const int stopped = sink.services;
  c.rig.dm().machine().RunFor(10 * kTicksPerMs);
  EXPECT_EQ(sink.services, stopped) << "no pump once stopped";
  c.rig.miniport->RenderServiceGroup()->RemoveMember(&sink);
  EXPECT_THAT(c.Finish(), IsEmpty());
}

// A configuration that runs when the tick comes costs the tick its engine
// pass, whichever thread holds it: the pass neither waits nor takes the
// exclusion from the configuration, and the next configuration after it
// finds the exclusion free.
TEST(RenderChainTest, ABusyTickSkipsItsPassWithoutBlocking) {
  ChainRig c;
  c.StartEngineOutput();
  CountingSink sink;
  ASSERT_EQ(c.rig.miniport->RenderServiceGroup()->AddMember(&sink), STATUS_SUCCESS);
  c.rig.dm().machine().RunFor(10 * kTicksPerMs);

  c.rig.miniport->LockConfiguration();
  c.rig.dm().machine().RunFor(10 * kTicksPerMs + kTicksPerMs / 2);
  EXPECT_NEAR(sink.services, 10, 2) << "the pump itself goes on";
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);  // a DPC that interrupted the configuration's thread
  EXPECT_EQ(c.Host()->RunEngineService(), STATUS_SUCCESS);
  EXPECT_FALSE(c.rig.miniport->TryEnterTick()) << "the configuration still owns the exclusion";
  KeLowerIrql(irql);
  c.rig.miniport->UnlockConfiguration();

  c.rig.dm().machine().RunFor(10 * kTicksPerMs);
  EXPECT_EQ(c.Host()->RunEngineService(), STATUS_SUCCESS);
  ASSERT_TRUE(c.rig.miniport->TryEnterTick()) << "every pass gives the exclusion back";
  c.rig.miniport->LeaveTick();
  c.rig.miniport->LockConfiguration();
  c.rig.miniport->UnlockConfiguration();
  ASSERT_EQ(c.out->Stop(), STATUS_SUCCESS);
  c.rig.miniport->RenderServiceGroup()->RemoveMember(&sink);
  EXPECT_THAT(c.Finish(), IsEmpty());
}

struct Teardown {
  ChainRig* chain;
  LONG volatile done;
};

VOID TearDownChain(PVOID context) {
  auto* teardown = static_cast<Teardown*>(context);
  CMiniportAA* miniport = teardown->chain->rig.miniport;
  miniport->LockConfiguration();
  miniport->DeactivateEngine();  // the last user: the graph and its output stream go
  miniport->UnlockConfiguration();
  InterlockedExchange(&teardown->done, 1);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// The chain torn down by a configuration while its pump runs: whichever
// way the two interleave, no tick is left registered, nothing leaks and
// nothing waits for ever.
TEST(RenderChainTest, TeardownRacesThePumpOverSeeds) {
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE(seed);
    ChainRig c(seed);
    c.StartEngineOutput();
    c.rig.dm().machine().RunFor(static_cast<int64_t>(seed % 7) * kTicksPerMs / 3);
    Teardown teardown = {&c, 0};
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, TearDownChain, &teardown),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    c.rig.dm().machine().RunFor(6 * kTicksPerMs);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    EXPECT_EQ(teardown.done, 1);
    EXPECT_EQ(c.Host()->Stream(), nullptr);
    EXPECT_EQ(c.Ticks()->ClientCount(), 0u);
    EXPECT_THAT(c.Finish(), IsEmpty());
  }
}

// --- Device power --------------------------------------------------------------------------

struct PowerCase {
  const char* name;
  bool running;
  std::vector<std::pair<ULONG, ULONG>> calls;  // (kind, state)
  std::vector<NTSTATUS> results;
  std::vector<std::string> channelOps;  // Start and Stop reaching the isochronous stream after Run
  bool registeredAfter;
};

const PowerCase kPower[] = {
    {"down and up while running", true, {{1, 4}, {1, 1}}, {STATUS_SUCCESS, STATUS_SUCCESS}, {"Stop", "Start"}, true},
    {"down twice, then up", true, {{1, 3}, {1, 4}, {1, 1}}, {0, 0, 0}, {"Stop", "Start"}, true},
    {"up without a preceding down", true, {{1, 1}}, {1}, {}, true},
    {"down while stopped", false, {{1, 4}, {1, 1}}, {4, 1}, {}, false},
    {"another kind", true, {{2, 4}, {0, 4}}, {1, -1}, {}, true},
};

TEST(RenderChainTest, PowerStopsARunningStreamAndResumesItFresh) {
  for (const PowerCase& row : kPower) {
    SCOPED_TRACE(row.name);
    ChainRig c;
    ASSERT_EQ(c.OpenOutput(Format(2, 48000)), STATUS_SUCCESS);
    if (row.running) {
      ASSERT_EQ(c.out->Run(), STATUS_SUCCESS);
      ASSERT_EQ(c.out->Service(), STATUS_SUCCESS);
      ASSERT_EQ(c.HardwareWriteOffset(), 512u);
    }
    const size_t before = c.iso.calls.size();
    std::vector<NTSTATUS> results;
    for (auto [kind, state] : row.calls) {
      ULONG value = state;
      results.push_back(c.Hardware()->SetState(kind, &value));
    }
    EXPECT_EQ(results, row.results);
    std::vector<std::string> ops;
    for (size_t i = before; i < c.iso.calls.size(); ++i) {
      if (c.iso.calls[i].op == "Start" || c.iso.calls[i].op == "Stop") ops.push_back(c.iso.calls[i].op);
    }
    EXPECT_EQ(ops, row.channelOps);
    EXPECT_EQ(c.Hardware()->Running() != 0, row.running);
    EXPECT_FALSE(c.Hardware()->ResumeAfterPower());
    EXPECT_EQ(c.Ticks()->ClientCount(), row.registeredAfter ? 1u : 0u);
    if (!row.channelOps.empty()) EXPECT_EQ(c.HardwareWriteOffset(), 0u) << "resumed from the ring's start";
    if (row.running) ASSERT_EQ(c.out->Stop(), STATUS_SUCCESS);
    EXPECT_THAT(c.Finish(), IsEmpty());
  }
}

TEST(RenderChainTest, PowerDownKeepsTheStreamMarkedForResume) {
  ChainRig c;
  ASSERT_EQ(c.OpenOutput(Format(2, 48000)), STATUS_SUCCESS);
  ASSERT_EQ(c.out->Run(), STATUS_SUCCESS);
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  c.rig.miniport->PowerChangeNotify(d3);  // the miniport passes it down the chain
  EXPECT_TRUE(c.Hardware()->Running());
  EXPECT_TRUE(c.Hardware()->ResumeAfterPower());
  EXPECT_EQ(c.Ticks()->ClientCount(), 0u);
  EXPECT_EQ(c.channel->GetPosition(), 0u) << "the channel is stopped";
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  c.rig.miniport->PowerChangeNotify(d0);
  EXPECT_FALSE(c.Hardware()->ResumeAfterPower());
  EXPECT_EQ(c.Ticks()->ClientCount(), 1u);
  ASSERT_EQ(c.out->Stop(), STATUS_SUCCESS);
  EXPECT_THAT(c.Finish(), IsEmpty());
}

}  // namespace
