// Capture streams against the device: the device's counter pattern reaches
// the reader with nothing lost, repeated or stale, positions never run
// ahead of what arrived, and a device that changes its rate is followed.
#include "iso_rig.h"

namespace usbtest {
namespace {

// Reads as far as the stream's position says, as a wave stream does.
struct CapturePump {
  CapturePump(TestCapture* stream, sim::PcmFormat format) : s(stream), f(format) {}
  void Tick() {
    const ULONG ring = s->GetRingSize(0, 0);
    const ULONG p = s->GetStreamPosition(IsoLogicalCapture);
    const ULONG d = (p + ring - last) % ring;
    last = p;
    const size_t fb = f.FrameBytes();
    if (d < fb) return;
    buffer.assign(d / fb * fb, 0xEE);
    s->ReadData(IsoLogicalCapture, buffer.data(), nullptr, ULONG(d / fb));
    read += buffer.size();
    size_t i = 0;
    while (!started && i < buffer.size()) {
      bool silent = true;
      for (size_t b = 0; b < fb; ++b) silent = silent && buffer[i + b] == 0;
      if (!silent) started = true;
      else i += fb;
    }
    if (started) check.Feed(f, std::span<const uint8_t>(buffer).subspan(i));
    maxPositionOverLimit = std::max<int64_t>(maxPositionOverLimit, int64_t(read) - int64_t(s->byteLimit()));
  }
  TestCapture* s;
  sim::PcmFormat f;
  sim::CounterCheck check{0};
  std::vector<uint8_t> buffer;
  ULONG last = 0;
  uint64_t read = 0;
  bool started = false;
  int64_t maxPositionOverLimit = INT64_MIN;
};

TEST(IsoCapture, CounterPatternArrivesWithoutLossOrRepetition) {
  struct Case {
    uint32_t rate;
    int32_t busPpm, micPpm;
  };
  for (const Case& c : {Case{48000, 0, 0}, Case{48000, 100, -100}, Case{44100, -100, 100}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, bus " << c.busPpm << ", mic " << c.micPpm);
    const sim::PcmFormat f{c.rate, 2, 16};
    plat::usb::BusConfig bus;
    bus.skewPpm = c.busPpm;
    sim::Uac1Config config = IsoRig::DeviceConfig({48000, 2, 16}, f);
    config.captureClockPpm = c.micPpm;
    plat::MachineConfig machine;
    machine.timing = plat::TimingConfig::Realistic();  // a long run sees latency and tick rounding
    IsoRig rig(config, bus, machine);
    // The counter starts at 1 so the ring's initial silence tells itself apart.
    rig.model->SetCaptureSource(std::make_shared<sim::CounterSource>(1));
    TestCapture* capture = rig.NewCapture();
    WAVEFORMATEX wf = Pcm(c.rate, 2);
    ASSERT_EQ(capture->SetFormat(&wf, IsoLogicalCapture, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
    EXPECT_EQ(rig.Alternate(2), 1);
    CapturePump pump(capture, f);
    pump.check = sim::CounterCheck(1);
    auto tick = std::make_unique<TickPump>([&] { pump.Tick(); });
    rig.Run(60000);
    tick->Cancel();
    EXPECT_TRUE(pump.started);
    EXPECT_EQ(pump.check.breaks(), 0u) << pump.check.Describe();
    // A minute of samples, less the 20 ms the reader starts behind and what
    // is still in flight.
    EXPECT_NEAR(double(pump.check.samples()) / 2 / c.rate, 60.0, 0.1);
    // The position never passes the bytes that arrived (the silent lead counts).
    EXPECT_LE(pump.maxPositionOverLimit, 0);
    EXPECT_EQ(capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);
    EXPECT_EQ(capture->DmaState(), DmaIdle);
    EXPECT_EQ(rig.Alternate(2), 0);
    capture->Release();
    EXPECT_EQ(rig.rig.Problems(), "");
  }
}

// A read the ring cannot serve gives what arrived and silence for the rest,
// never the ring's older contents; the reader stays behind the writer.
TEST(IsoCapture, ShortReadGivesSilenceNotStaleData) {
  IsoRig rig(IsoRig::DeviceConfig({48000, 2, 16}, {48000, 2, 16}));
  rig.model->SetCaptureSource(std::make_shared<sim::CounterSource>(1));
  TestCapture* capture = rig.NewCapture();
  WAVEFORMATEX wf = Pcm(48000, 2);
  ASSERT_EQ(capture->SetFormat(&wf, IsoLogicalCapture, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
  rig.Run(25);  // the 20 ms lead and two URBs (done at 12 and 22 ms)
  std::vector<uint8_t> all(12000 * 2, 0xEE);
  // Far more than the ring holds: bounded by the ring, the rest silence.
  ASSERT_EQ(capture->ReadData(IsoLogicalCapture, all.data(), nullptr, ULONG(all.size() / 4)), STATUS_SUCCESS);
  sim::CounterCheck check(0);
  size_t data = 0;
  for (size_t i = 0; i + 4 <= all.size(); i += 4) {
    if (all[i] || all[i + 1] || all[i + 2] || all[i + 3]) data = i + 4;
  }
  EXPECT_EQ(data, 3840u + 2 * 1920u);
  for (size_t i = data; i < all.size(); ++i) ASSERT_EQ(all[i], 0) << i;
  EXPECT_TRUE(capture->underrun());
  // The next read takes only what came in since, continuing the pattern.
  std::vector<uint8_t> more(1920, 0xEE);
  rig.Run(10);
  capture->ReadData(IsoLogicalCapture, more.data(), nullptr, 480);
  const int16_t* last = reinterpret_cast<const int16_t*>(all.data() + data) - 1;
  const int16_t* next = reinterpret_cast<const int16_t*>(more.data());
  EXPECT_EQ(int16_t(*last + 1), *next);
  EXPECT_EQ(capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);
  capture->Release();
  EXPECT_EQ(rig.rig.Problems(), "");
}

// Two URBs in a row at another rate: the worker drains the stream, selects
// zero bandwidth, recomputes the sizes and tells the owner; a stop and a
// start at the new rate then run again.
void OnCaptureRateChange(PVOID context, PWAVEFORMATEX format) { *static_cast<ULONG*>(context) = format->nSamplesPerSec; }

// The owner's rate callback takes the owner's lock, whose holders stop the
// stream; a stop needs the format mutex, so the callback runs without it.
struct LockedOwner {
  KMUTEX config;
  TestCapture* capture = nullptr;
  ULONG told = 0;
  bool stopped = false;
};

void OnRateChangeLocked(PVOID context, PWAVEFORMATEX format) {
  auto* o = static_cast<LockedOwner*>(context);
  KeWaitForSingleObject(&o->config, Executive, KernelMode, FALSE, nullptr);
  o->told = format->nSamplesPerSec;
  KeReleaseMutex(&o->config, FALSE);
}

VOID StopUnderTheOwnersLock(PVOID context) {
  auto* o = static_cast<LockedOwner*>(context);
  KeWaitForSingleObject(&o->config, Executive, KernelMode, FALSE, nullptr);
  LARGE_INTEGER ms;
  ms.QuadPart = -plat::kTicksPerMs;
  while (o->capture->DmaState() != DmaRateChanging) KeDelayExecutionThread(KernelMode, FALSE, &ms);
  EXPECT_EQ(o->capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);
  KeReleaseMutex(&o->config, FALSE);
  o->stopped = true;
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(IsoCapture, RateCallbackAndAStopUnderTheOwnersLockDoNotDeadlock) {
  IsoRig rig(IsoRig::DeviceConfig({48000, 2, 16}, {48000, 2, 16}));
  LockedOwner owner;
  KeInitializeMutex(&owner.config, 0);
  owner.capture = rig.NewCapture();
  owner.capture->detectRate = true;
  RateChangeCallback callback{OnRateChangeLocked, &owner};
  WAVEFORMATEX wf = Pcm(48000, 2);
  ASSERT_EQ(owner.capture->SetFormat(&wf, IsoLogicalCapture, &callback), STATUS_SUCCESS);
  ASSERT_EQ(owner.capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
  rig.Run(50);
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StopUnderTheOwnersLock, &owner),
            STATUS_SUCCESS);
  ZwClose(thread);
  rig.bus().WithDevice(rig.rig.port, [](plat::usb::Device& d) {
    std::array<uint8_t, 3> rate = {0x44, 0xAC, 0x00};
    plat::usb::SetupPacket s{0x22, 0x01, 0x0100, 0x82, 3};
    d.Control(s, rate);
  });
  ASSERT_TRUE(rig.machine().RunUntil([&] { return owner.stopped && owner.told != 0; }, 500 * plat::kTicksPerMs));
  EXPECT_EQ(owner.told, 44100u);
  EXPECT_EQ(owner.capture->DmaState(), DmaIdle);
  EXPECT_EQ(owner.capture->PendingIrps(), 0);
  owner.capture->Release();
  EXPECT_EQ(rig.rig.Problems(), "");
}

TEST(IsoCapture, DeviceRateChangeDrainsAndTellsTheOwner) {
  IsoRig rig(IsoRig::DeviceConfig({48000, 2, 16}, {48000, 2, 16}));
  TestCapture* capture = rig.NewCapture();
  capture->detectRate = true;
  ULONG told = 0;
  RateChangeCallback callback{OnCaptureRateChange, &told};
  WAVEFORMATEX wf = Pcm(48000, 2);
  ASSERT_EQ(capture->SetFormat(&wf, IsoLogicalCapture, &callback), STATUS_SUCCESS);
  ASSERT_EQ(capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
  rig.Run(100);
  EXPECT_EQ(capture->rateRequests, 0);
  // The device switches to 44.1 kHz on its own (as after a front-panel change).
  rig.bus().WithDevice(rig.rig.port, [](plat::usb::Device& d) {
    std::array<uint8_t, 3> rate = {0x44, 0xAC, 0x00};
    plat::usb::SetupPacket s{0x22, 0x01, 0x0100, 0x82, 3};
    d.Control(s, rate);
  });
  rig.Run(100);
  EXPECT_EQ(capture->rateRequests, 1);
  EXPECT_EQ(told, 44100u);
  EXPECT_EQ(capture->DmaState(), DmaRateChanging);
  EXPECT_EQ(capture->PendingIrps(), 0);
  EXPECT_EQ(rig.Alternate(2), 0);
  EXPECT_EQ(capture->Start(IsoLogicalCapture), STATUS_UNSUCCESSFUL);  // the owner stops first
  EXPECT_EQ(capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);
  EXPECT_EQ(capture->DmaState(), DmaIdle);
  ASSERT_EQ(capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
  EXPECT_EQ(capture->live().BytesPer10Ms, 1764u);
  rig.Run(100);
  EXPECT_EQ(capture->rateRequests, 1);
  EXPECT_EQ(capture->DmaState(), DmaRunning);
  capture->Stop(IsoLogicalCapture);
  capture->Release();
  EXPECT_EQ(rig.rig.Problems(), "");
}

}  // namespace
}  // namespace usbtest
