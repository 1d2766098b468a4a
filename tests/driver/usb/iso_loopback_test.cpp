// The render loopback on the bus: what the render stream sent in a USB
// frame is what the loopback reader returns for that frame, at both rates
// and after the stream's resubmission came late and left frames empty.
#include "iso_rig.h"

namespace usbtest {
namespace {

using plat::kTicksPerMs;

struct LoopbackOn {
  LoopbackOn() { g_IsoTestCapabilities = kPairRenders | kPairCaptures | kPairLoopback; }
  ~LoopbackOn() { g_IsoTestCapabilities = kPairRenders | kPairCaptures; }
};

// Keeps the ring 12 ms ahead of the position with the counter pattern.
struct CounterWriter {
  CounterWriter(TestRender* stream, sim::PcmFormat format) : s(stream), f(format) {}
  void Tick() {
    const ULONG ring = s->GetRingSize(0, 0);
    const ULONG p = s->GetStreamPosition(IsoLogicalPcm);
    consumed += (p + ring - last) % ring;
    last = p;
    const uint64_t lead = 12 * f.rate / 1000 * f.FrameBytes();
    if (consumed + lead <= written) return;
    data.resize(size_t(consumed + lead - written) / f.FrameBytes() * f.FrameBytes());
    source.Read(f, data);
    s->WriteData(IsoLogicalPcm, nullptr, data.data(), ULONG(data.size() / f.FrameBytes()));
    written += data.size();
  }
  TestRender* s;
  sim::PcmFormat f;
  sim::CounterSource source{1};
  std::vector<uint8_t> data;
  ULONG last = 0;
  uint64_t consumed = 0, written = 0;
};

// One DPC, 1 ms from now, that keeps its processor busy for 45 ms: the
// stream's completions wait behind it.
struct HoldOffDpcs {
  HoldOffDpcs() {
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeStallExecutionProcessor(45000); }, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -1 * kTicksPerMs;
    KeSetTimer(&timer, due, &dpc);
  }
  ~HoldOffDpcs() {
    KeCancelTimer(&timer);
    KeFlushQueuedDpcs();
  }
  KTIMER timer;
  KDPC dpc;
};

struct AtDispatch {
  AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old); }
  ~AtDispatch() { KeLowerIrql(old); }
  KIRQL old;
};

TEST(IsoLoopback, ReaderReturnsWhatTheDeviceHeardInEachFrame) {
  struct Case {
    uint32_t rate;
    bool late;  // the DPCs are held off for 45 ms: the next URBs start after empty frames
  } cases[] = {{48000, false}, {44100, false}, {48000, true}, {44100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz" << (c.late ? ", late resubmission" : ""));
    LoopbackOn loopback;
    const sim::PcmFormat f{c.rate, 2, 16};
    IsoRig rig(IsoRig::DeviceConfig(f, {48000, 2, 16}));
    rig.model->keepPackets = true;
    TestRender* render = rig.NewRender();
    PVOID r = nullptr;
    ASSERT_EQ(render->NonDelegatingQueryInterface(IID_ILoopbackReader, &r), STATUS_SUCCESS);
    auto* reader = static_cast<ILoopbackReader*>(r);
    WAVEFORMATEX wf = Pcm(c.rate, 2);
    ASSERT_EQ(reader->SetFormat(wf), STATUS_SUCCESS);
    ASSERT_EQ(render->SetFormat(&wf, IsoLogicalPcm, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(render->Start(IsoLogicalPcm), STATUS_SUCCESS);
    CounterWriter writer(render, f);
    auto tick = std::make_unique<TickPump>([&] { writer.Tick(); });
    rig.Run(200);
    if (c.late) {
      HoldOffDpcs stall;
      rig.Run(2);
    }
    rig.Run(c.late ? 20 : 60);
    tick->Cancel();
    rig.bus().SyncDevices();

    // The frames the device has heard of the window (the newest 60 ms the
    // stream built, in flight included), read one after the other as a
    // capture stream reads them.
    const uint64_t now = rig.bus().CurrentFrame();
    uint64_t empty = 0, checked = 0;
    {
      AtDispatch dpc;
      reader->Reset();
      for (uint64_t frame = now - 30; frame < now - 2; ++frame) {
        auto heard = rig.model->packets.find(frame);
        const bool sent = heard != rig.model->packets.end();
        std::vector<uint8_t> out(sent ? heard->second.size() : c.rate / 1000 * 4, 0xEE);
        SHORT left = 4096, right = 4096;
        ASSERT_EQ(reader->Read(frame, LoopbackReadCopy, ULONG(out.size()), out.data(), &left, &right), STATUS_SUCCESS);
        if (sent) {
          ASSERT_EQ(out, heard->second) << "frame " << frame;
          ++checked;
        } else {
          ASSERT_EQ(out, std::vector<uint8_t>(out.size(), 0)) << "frame " << frame << " (nothing sent)";
          ++empty;
        }
      }
    }
    EXPECT_GT(checked, c.late ? 10u : 25u);
    if (c.late) EXPECT_GT(empty, 0u) << "the range crosses the empty frames";
    else EXPECT_EQ(empty, 0u);
    const auto& counters = rig.bus().Counters(rig.rig.port, 0x01);
    if (c.late) EXPECT_GT(counters.gapFrames, 0u) << "the resubmission left frames empty";
    reader->Release();
    EXPECT_EQ(render->Stop(IsoLogicalPcm), STATUS_SUCCESS);
    render->Release();
    EXPECT_EQ(rig.rig.Problems(), "");
  }
}

}  // namespace
}  // namespace usbtest
