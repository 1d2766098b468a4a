// Render streams against the device: every frame the writer gives arrives
// in order for a minute of virtual time with the device's clock skewed, the
// packets follow the 10 ms layout, and positions follow the device.
#include "iso_rig.h"

namespace usbtest {
namespace {

using plat::kTicksPerMs;

// Writes the counter pattern as far ahead of the stream's position as a
// wave stream keeps its buffer filled.
struct RenderPump {
  RenderPump(TestRender* stream, sim::PcmFormat format, uint64_t leadMs)
      : s(stream), f(format), lead(leadMs * format.rate / 1000 * format.FrameBytes()) {}
  void Tick() {
    const ULONG ring = s->GetRingSize(0, 0);
    const ULONG p = s->GetStreamPosition(IsoLogicalPcm);
    consumed += (p + ring - last) % ring;
    last = p;
    const size_t fb = f.FrameBytes();
    if (consumed + lead <= written) return;
    const size_t n = size_t(consumed + lead - written) / fb * fb;
    buffer.resize(n);
    source.Read(f, buffer);
    s->WriteData(IsoLogicalPcm, nullptr, buffer.data(), ULONG(n / fb));
    written += n;
  }
  TestRender* s;
  sim::PcmFormat f;
  uint64_t lead;
  sim::CounterSource source{1};
  std::vector<uint8_t> buffer;
  ULONG last = 0;
  uint64_t consumed = 0, written = 0;
};

struct RenderCase {
  uint32_t rate;
  uint16_t channels;
  int32_t ppm;
  size_t packet, lastPacket;  // bytes of packets 0..8 and of packet 9
};

TEST(IsoRender, AMinuteOfCounterArrivesInOrderWithSkewedClocks) {
  const RenderCase cases[] = {
      {44100, 8, +100, 704, 720},
      {44100, 8, -100, 704, 720},
      {48000, 2, +100, 192, 192},
      {48000, 2, -100, 192, 192},
      // Ten times the skew: the fill leaves the drift band within seconds,
      // so only the drift steps keep the writer clear of the sender.
      {48000, 2, +1000, 192, 192},
      {44100, 8, -1000, 704, 720},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.ppm << " ppm");
    const sim::PcmFormat f{c.rate, c.channels, 16};
    plat::usb::BusConfig bus;
    bus.skewPpm = c.ppm;
    plat::MachineConfig machine;
    machine.timing = plat::TimingConfig::Realistic();  // a long run sees latency and tick rounding
    IsoRig rig(IsoRig::DeviceConfig(f, {48000, 2, 16}), bus, machine);
    auto sink = std::make_shared<SilenceThenCounterSink>(1);
    rig.model->SetRenderSink(sink);
    TestRender* render = rig.NewRender();
    WAVEFORMATEX wf = Pcm(c.rate, c.channels);
    ASSERT_EQ(render->SetFormat(&wf, IsoLogicalPcm, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(render->Start(IsoLogicalPcm), STATUS_SUCCESS);
    ASSERT_EQ(render->DmaState(), DmaRunning);
    EXPECT_EQ(rig.Alternate(1), 1);
    RenderPump pump(render, f, 12);
    auto tick = std::make_unique<TickPump>([&] { pump.Tick(); });
    LONG minOffset = 0, maxOffset = 0;
    for (int s = 0; s < 60; ++s) {
      rig.Run(1000);
      minOffset = std::min(minOffset, render->msOffset());
      maxOffset = std::max(maxOffset, render->msOffset());
    }
    tick->Cancel();
    rig.bus().SyncDevices();
    const size_t fb = f.FrameBytes();
    // The device heard every frame written so far but the last 30 ms or so.
    EXPECT_EQ(sink->check().breaks(), 0u) << sink->check().Describe();
    EXPECT_EQ(sink->gaps(), 0u);
    EXPECT_GE(sink->counted() * fb + 60 * f.rate / 1000 * fb, pump.written);
    EXPECT_LT(sink->leading(), 60u * f.rate / 1000) << "silence only before the first data";
    // Positions follow the device: what the position says was played is
    // what the device has taken, within the 5..20 ms band the drift keeps.
    const double heardMs = double(sink->total()) * 1000 / f.rate;
    const double positionMs = double(pump.consumed) / fb * 1000 / f.rate;
    EXPECT_NEAR(positionMs - heardMs, 0.0, 25.0);
    // A clock that runs off far enough moves the position's offset after it.
    if (c.ppm >= 1000) EXPECT_GT(maxOffset, 30) << "min " << minOffset;
    if (c.ppm <= -1000) EXPECT_LT(minOffset, -30) << "max " << maxOffset;
    // Packet layout: nine of the whole-frame size and the remainder last.
    for (const auto& [size, count] : rig.model->outSizes) {
      EXPECT_TRUE(size == c.packet || size == c.lastPacket) << size << " x" << count;
    }
    const uint64_t urbs = rig.model->outSizes[c.lastPacket];
    if (c.packet != c.lastPacket) EXPECT_NEAR(double(rig.model->outSizes[c.packet]), 9.0 * urbs, 9.0);

    EXPECT_EQ(render->Stop(IsoLogicalPcm), STATUS_SUCCESS);
    EXPECT_EQ(render->DmaState(), DmaIdle);
    EXPECT_EQ(render->PendingIrps(), 0);
    EXPECT_EQ(rig.Alternate(1), 0);
    render->Release();
    EXPECT_EQ(rig.rig.Problems(), "");
  }
}

TEST(IsoRender, PacketLayoutPutsTheLeftoverFramesLast) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    size_t packet, last;
  };
  for (const Case& c : {Case{44100, 2, 176, 180}, Case{48000, 2, 192, 192}, Case{44100, 8, 704, 720},
                        Case{48000, 8, 768, 768}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch");
    IsoRig rig(IsoRig::DeviceConfig({c.rate, c.channels, 16}, {48000, 2, 16}));
    TestRender* render = rig.NewRender();
    WAVEFORMATEX wf = Pcm(c.rate, c.channels);
    ASSERT_EQ(render->SetFormat(&wf, IsoLogicalPcm, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(render->Start(IsoLogicalPcm), STATUS_SUCCESS);
    rig.Run(100);
    rig.bus().SyncDevices();
    std::map<size_t, uint64_t> sizes = rig.model->outSizes;
    ASSERT_EQ(sizes.size(), c.packet == c.last ? 1u : 2u);
    // Nine short packets for each long one (the URB in progress may have
    // sent only some of its short ones yet).
    if (c.packet != c.last) {
      EXPECT_GE(sizes[c.packet], 9 * sizes[c.last]);
      EXPECT_LT(sizes[c.packet], 9 * sizes[c.last] + 9);
    }
    EXPECT_EQ(render->Stop(IsoLogicalPcm), STATUS_SUCCESS);
    render->Release();
    EXPECT_EQ(rig.rig.Problems(), "");
  }
}

// A writer that stops: the device hears its data once, in order, and then
// silence, never the ring's older contents again.
TEST(IsoRender, ADryRingSendsSilence) {
  IsoRig rig;
  auto sink = std::make_shared<sim::MemorySink>();
  rig.model->SetRenderSink(sink);
  TestRender* render = rig.NewRender();
  WAVEFORMATEX wf = Pcm(48000, 2);
  ASSERT_EQ(render->SetFormat(&wf, IsoLogicalPcm, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(render->Start(IsoLogicalPcm), STATUS_SUCCESS);
  rig.Run(3);
  std::vector<uint8_t> data(25 * 48 * 4);
  sim::CounterSource(1).Read({48000, 2, 16}, data);
  render->WriteData(IsoLogicalPcm, nullptr, data.data(), ULONG(data.size() / 4));
  rig.Run(300);
  EXPECT_TRUE(render->underrun());
  rig.bus().SyncDevices();
  const std::vector<int32_t> left = sink->Channel(0);
  size_t first = 0;
  while (first < left.size() && left[first] == 0) ++first;
  ASSERT_LT(first, left.size());
  size_t n = 0;
  for (size_t i = first; i < left.size(); ++i) {
    if (n < 1200) {
      ASSERT_EQ(left[i], int32_t(1 + 2 * n)) << "frame " << n;
      ++n;
    } else {
      ASSERT_EQ(left[i], 0) << "frame " << i << " after the data";
    }
  }
  EXPECT_EQ(n, 1200u);
  EXPECT_GT(left.size(), first + 1200 + 48 * 200);
  EXPECT_EQ(render->Stop(IsoLogicalPcm), STATUS_SUCCESS);
  render->Release();
  EXPECT_EQ(rig.rig.Problems(), "");
}

// The S/PDIF stream takes the endpoint from PCM: PCM writes then only move
// PCM's shadow position, PCM started meanwhile only runs its clock, and
// closing S/PDIF gives the endpoint back to the started PCM stream.
TEST(IsoRender, SpdifStreamOwnsTheEndpointWhileOpen) {
  IsoRig rig;
  TestRender* render = rig.NewRender();
  WAVEFORMATEX pcm = Pcm(48000, 2);
  WAVEFORMATEX spdif = Pcm(48000, 2, 16, 0x0092);  // IEC 61937 AC-3 on the wire
  ASSERT_EQ(render->SetFormat(&spdif, IsoLogicalSpdif, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(render->Start(IsoLogicalSpdif), STATUS_SUCCESS);
  EXPECT_EQ(rig.family->nonAudioCalls.back(), 12) << "non-audio, interface selection";
  ASSERT_EQ(render->SetFormat(&pcm, IsoLogicalPcm, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(render->SetFormat(&pcm, IsoLogicalPcm, nullptr), STATUS_UNSUCCESSFUL) << "PCM is open already";
  const ULONGLONG started = KeQueryInterruptTime();
  ASSERT_EQ(render->Start(IsoLogicalPcm), STATUS_SUCCESS);
  EXPECT_TRUE(render->pcmStarted());
  EXPECT_EQ(render->DmaState(), DmaRunning);

  // A PCM write copies nothing into the S/PDIF ring.
  rig.Run(20);
  std::vector<uint8_t> before(render->ring(), render->ring() + render->live().RingBytes);
  const ULONG write = render->writePosition();
  std::vector<uint8_t> tone(480 * 4, 0x5A);
  EXPECT_EQ(render->WriteData(IsoLogicalPcm, nullptr, tone.data(), 480), STATUS_SUCCESS);
  EXPECT_EQ(render->writePosition(), write);
  EXPECT_EQ(std::vector<uint8_t>(render->ring(), render->ring() + render->live().RingBytes), before);

  // The PCM clock runs by elapsed time.
  rig.Run(100);
  const ULONGLONG ms = (KeQueryInterruptTime() - started + 5000) / 10000;
  const IsoSizeSet sizes = PlainSizes(pcm);
  EXPECT_EQ(render->GetStreamPosition(IsoLogicalPcm),
            ULONG(((ms / 10) * sizes.UrbBytes + (ms % 10) * sizes.PacketBytes) % sizes.RingBytes));
  EXPECT_EQ(render->pcmTotalMs(), ms);

  EXPECT_EQ(render->Stop(IsoLogicalSpdif), STATUS_SUCCESS);
  EXPECT_EQ(render->DmaState(), DmaIdle);
  EXPECT_EQ(render->Close(IsoLogicalSpdif), STATUS_SUCCESS);
  EXPECT_FALSE(render->spdifOpen());
  EXPECT_EQ(render->DmaState(), DmaRunning) << "PCM took the endpoint back";
  EXPECT_EQ(rig.family->nonAudioCalls.back(), 2) << "PCM is audio";
  const ULONGLONG total = render->pcmTotalMs();
  rig.Run(30);
  render->GetStreamPosition(IsoLogicalPcm);
  EXPECT_GE(render->pcmTotalMs(), total + 25) << "the PCM clock went on";
  EXPECT_EQ(render->Stop(IsoLogicalPcm), STATUS_SUCCESS);
  EXPECT_EQ(render->Close(IsoLogicalPcm), STATUS_SUCCESS);
  render->Release();
  EXPECT_EQ(rig.rig.Problems(), "");
}

}  // namespace
}  // namespace usbtest
