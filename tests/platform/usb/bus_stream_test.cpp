// Isochronous streaming against the generic UAC 1.0 model: bit-exact
// delivery, the frame clock and its skew, gaps, and unplug mid-stream.
#include <gtest/gtest.h>

#include "sim/uac1_device.h"
#include "usb_client.h"

namespace usbtest {
namespace {

using plat::Machine;
using plat::usb::Bus;
using plat::usb::BusConfig;

struct StreamRig {
  explicit StreamRig(BusConfig config = {}, plat::MachineConfig mc = {}) : machine(mc), bus(machine, config) {
    auto model = std::make_unique<sim::GenericUac1Device>();
    device = model.get();
    port = bus.Plug(std::move(model));
    pdo = bus.Pdo(port);
    configured = Configure(pdo);
  }
  USBD_PIPE_HANDLE Select(UCHAR iface) {
    Selected s = SelectInterface(pdo, configured.handle, iface, 1);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(s.pipes.size(), 1u);
    return s.pipes.empty() ? nullptr : s.pipes[0].PipeHandle;
  }
  Machine machine;
  Bus bus;
  sim::GenericUac1Device* device;
  int port;
  PDEVICE_OBJECT pdo;
  Configured configured;
};

const std::vector<ULONG> kTenPackets48k(10, 192);  // 48 kHz, 16-bit stereo

TEST(BusStream, SixtySecondsOfOutArriveBitExact) {
  StreamRig rig;
  auto sink = std::make_shared<sim::CounterCheckSink>();
  rig.device->SetRenderSink(sink);
  IsoStream stream(rig.pdo, rig.Select(1), false, kTenPackets48k, 3);
  sim::CounterSource source;
  const sim::PcmFormat f{48000, 2, 16};
  stream.SetFill([&](uint8_t* p, size_t n) { source.Read(f, std::span<uint8_t>(p, n)); });
  stream.Start();
  rig.machine.RunFor(60 * kTicksPerSecond);
  stream.Stop();
  ASSERT_TRUE(rig.machine.RunUntil([&] { return stream.pending() == 0; }, 100 * kTicksPerMs));

  const auto& done = stream.completions();
  ASSERT_GT(done.size(), 5990u);
  for (size_t i = 0; i < done.size(); ++i) {
    ASSERT_EQ(done[i].status, STATUS_SUCCESS) << i;
    ASSERT_EQ(done[i].irql, DISPATCH_LEVEL);
    ASSERT_EQ(done[i].errorCount, 0u);
    if (i > 0) {
      ASSERT_EQ(done[i].startFrame, done[i - 1].startFrame + 10) << "frames are consecutive, in order";
    }
    // Completion at the end of the URB's last frame.
    ASSERT_EQ(done[i].time, rig.bus.FrameStartTime(done[i].startFrame + 10));
  }
  EXPECT_EQ(sink->frames(), done.size() * 480);
  EXPECT_EQ(sink->check().breaks(), 0u) << sink->check().Describe();
  EXPECT_EQ(sink->gapFrames(), 0u);
  EXPECT_EQ(rig.bus.Counters(rig.port, 0x01).gapFrames, 0u);
  stream.Release();
  EXPECT_EQ(Problems(rig.machine), "");
}

// Samples the device has played after `duration` of host time.
TEST(BusStream, RenderAndCaptureStayExactOverSeeds) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    plat::MachineConfig mc;
    mc.seed = seed;
    mc.cpus = 3;
    StreamRig rig({}, mc);
    auto sink = std::make_shared<sim::CounterCheckSink>();
    rig.device->SetRenderSink(sink);
    rig.device->SetCaptureSource(std::make_shared<sim::CounterSource>());
    IsoStream out(rig.pdo, rig.Select(1), false, kTenPackets48k, 3);
    IsoStream in(rig.pdo, rig.Select(2), true, std::vector<ULONG>(10, 200), 3);
    sim::CounterSource source;
    out.SetFill([&](uint8_t* p, size_t n) { source.Read(sim::PcmFormat{}, std::span<uint8_t>(p, n)); });
    sim::CounterCheck captured;
    in.SetRead([&](const IsoStream::Completion& c, const uint8_t* data) {
      for (const auto& p : c.packets) captured.Feed(sim::PcmFormat{}, std::span<const uint8_t>(data + p.Offset, p.Length));
    });
    out.Start();
    in.Start();
    rig.machine.RunFor(2 * kTicksPerSecond);
    out.Stop();
    in.Stop();
    ASSERT_TRUE(rig.machine.RunUntil([&] { return out.pending() == 0 && in.pending() == 0; }, 100 * kTicksPerMs));
    EXPECT_EQ(sink->check().breaks(), 0u) << sink->check().Describe();
    EXPECT_EQ(sink->frames(), out.completions().size() * 480);
    EXPECT_EQ(captured.breaks(), 0u) << captured.Describe();
    EXPECT_EQ(captured.samples(), in.completions().size() * 480 * 2);
    out.Release();
    in.Release();
    EXPECT_EQ(Problems(rig.machine), "");
  }
}

int64_t SamplesAfter(int32_t ppm, int64_t duration) {
  BusConfig config;
  config.skewPpm = ppm;
  StreamRig rig(config);
  auto sink = std::make_shared<sim::CountingSink>();
  rig.device->SetRenderSink(sink);
  IsoStream stream(rig.pdo, rig.Select(1), false, kTenPackets48k, 3);
  stream.Start();
  const uint64_t first = rig.bus.Counters(rig.port, 0x01).lastStartFrame - 20;  // the first of three URBs
  rig.machine.RunFor(duration);
  rig.bus.SyncDevices();
  const int64_t played = int64_t(sink->frames());
  EXPECT_EQ(played, int64_t(rig.bus.CurrentFrame() - first) * 48);  // every frame, none twice
  EXPECT_EQ(sink->gapFrames(), 0u);
  stream.Stop();
  rig.machine.RunUntil([&] { return stream.pending() == 0; }, 100 * kTicksPerMs);
  return played;
}

TEST(BusStream, ClockSkewChangesTheSampleCount) {
  const int64_t sixty = 60 * kTicksPerSecond;
  const int64_t nominal = SamplesAfter(0, sixty);
  const int64_t fast = SamplesAfter(100, sixty);
  const int64_t slow = SamplesAfter(-100, sixty);
  // 60 s at 48 kHz less the ASAP start-up latency; 100 ppm of it is 288
  // samples, seen to within one frame (48 samples).
  EXPECT_NEAR(double(nominal), 60.0 * 48000, 3 * 48);
  EXPECT_NEAR(double(fast - nominal), 288, 48);
  EXPECT_NEAR(double(nominal - slow), 288, 48);
}

TEST(BusStream, LateResubmissionLeavesAGap) {
  StreamRig rig;
  auto sink = std::make_shared<sim::MemorySink>();
  rig.device->SetRenderSink(sink);
  IsoStream stream(rig.pdo, rig.Select(1), false, kTenPackets48k, 1);  // one URB: no slack
  stream.Start();
  rig.machine.RunFor(25 * kTicksPerMs);
  stream.DelayNextResubmit(5 * kTicksPerMs);
  rig.machine.RunFor(30 * kTicksPerMs);
  stream.Stop();
  rig.machine.RunUntil([&] { return stream.pending() == 0; }, 100 * kTicksPerMs);
  const auto& done = stream.completions();
  ASSERT_GE(done.size(), 4u);
  bool gap = false;
  for (size_t i = 1; i < done.size(); ++i) {
    const ULONG step = done[i].startFrame - done[i - 1].startFrame;
    EXPECT_GE(step, 10u);
    gap = gap || step > 10;
  }
  EXPECT_TRUE(gap);
  EXPECT_GT(rig.bus.Counters(rig.port, 0x01).gapFrames, 0u);
  EXPECT_GT(sink->gapFrames(), 0u);  // played as silence
}

TEST(BusStream, UnplugFailsPendingAndNewUrbsAndNothingHangs) {
  StreamRig rig;
  IsoStream out(rig.pdo, rig.Select(1), false, kTenPackets48k, 3);
  IsoStream in(rig.pdo, rig.Select(2), true, std::vector<ULONG>(10, 200), 3);
  out.Start();
  in.Start();
  rig.machine.RunFor(500 * kTicksPerMs);
  rig.bus.UnplugAt(rig.port, rig.machine.Now() + 3 * kTicksPerMs + 3000);  // mid-frame
  ASSERT_TRUE(rig.machine.RunUntil([&] { return out.pending() == 0 && in.pending() == 0; }, 50 * kTicksPerMs));
  for (IsoStream* s : {&out, &in}) {
    size_t failed = 0;
    for (const auto& c : s->completions())
      if (!NT_SUCCESS(c.status)) {
        EXPECT_EQ(c.status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(c.urbStatus, USBD_STATUS_DEVICE_GONE);
        ++failed;
      }
    EXPECT_EQ(failed, 3u);  // the three that were in flight
  }
  EXPECT_EQ(rig.bus.PendingUrbs(rig.port), 0u);
  EXPECT_EQ(PortStatus(rig.pdo), 0u);
  std::vector<uint8_t> buf(18);
  EXPECT_EQ(GetDescriptor(rig.pdo, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf).status, STATUS_DEVICE_NOT_CONNECTED);
  out.Release();
  in.Release();
  EXPECT_EQ(Problems(rig.machine), "");
}

TEST(BusStream, CaptureProducesTheDevicesRate) {
  struct Case {
    uint32_t rate;
    size_t lo, hi;
  };
  for (const Case& c : {Case{48000, 192, 192}, Case{44100, 176, 180}}) {
    SCOPED_TRACE(c.rate);
    StreamRig rig;
    auto src = std::make_shared<sim::CounterSource>();
    rig.device->SetCaptureSource(src);
    USBD_PIPE_HANDLE pipe = rig.Select(2);
    // SET_CUR sampling frequency on the capture endpoint.
    uint8_t rate[3] = {uint8_t(c.rate), uint8_t(c.rate >> 8), uint8_t(c.rate >> 16)};
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          0x01, 0x0100, 0x82, rate, nullptr, 3, nullptr);
    ASSERT_EQ(Submit(rig.pdo, &urb).status, STATUS_SUCCESS);
    IsoStream in(rig.pdo, pipe, true, std::vector<ULONG>(10, 200), 3);
    sim::CounterCheck check;
    const sim::PcmFormat f{c.rate, 2, 16};
    uint64_t bytes = 0;
    in.SetRead([&](const IsoStream::Completion& done, const uint8_t* data) {
      for (const auto& p : done.packets) {
        EXPECT_EQ(p.Status, USBD_STATUS_SUCCESS);
        EXPECT_GE(p.Length, c.lo);
        EXPECT_LE(p.Length, c.hi);
        check.Feed(f, std::span<const uint8_t>(data + p.Offset, p.Length));
        bytes += p.Length;
      }
    });
    in.Start();
    rig.machine.RunFor(1 * kTicksPerSecond);
    in.Stop();
    rig.machine.RunUntil([&] { return in.pending() == 0; }, 100 * kTicksPerMs);
    EXPECT_EQ(check.breaks(), 0u) << check.Describe();
    EXPECT_NEAR(double(bytes) / 4, double(in.completions().size()) * 10 * c.rate / 1000, 1.0);
  }
}

}  // namespace
}  // namespace usbtest
