// The stream engine's state paths against the device: stops and starts in
// every order, errors, stalls, unplugging and power changes, alone and
// interleaved with the worker, the DPC and the completions by the
// deterministic scheduler over many seeds. Every run ends running or at
// rest with nothing in flight, nothing leaked and no hang.
#include <atomic>

#include "faults.h"
#include "familycapturestream.h"
#include "familyrenderstream.h"
#include "iso_rig.h"

namespace usbtest {
namespace {

using plat::kTicksPerMs;

// Runs `body` on a system thread of the machine; `done` turns true at its end.
struct OwnerThread {
  explicit OwnerThread(std::function<void()> body) : body_(std::move(body)) {
    HANDLE h = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &OwnerThread::Run, this),
              STATUS_SUCCESS);
    ZwClose(h);
  }
  static VOID Run(PVOID self) {
    auto* t = static_cast<OwnerThread*>(self);
    t->body_();
    t->done = true;
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
  std::function<void()> body_;
  std::atomic<bool> done{false};
};

void DelayMs(int64_t ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -ms * kTicksPerMs;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The stream classes a scenario runs: the rig's plain UAC 1.0 pair, or
// family A's (its 8-channel render frame on a device that takes eight
// channels, and its capture with rate detection).
enum class Classes { Plain, FamilyA };

sim::Uac1Config DeviceFor(Classes classes) {
  return IsoRig::DeviceConfig({48000, USHORT(classes == Classes::FamilyA ? 8 : 2), 16}, {48000, 2, 16});
}

struct Streams {
  explicit Streams(IsoRig& rig, Classes classes = Classes::Plain) : rig(rig) {
    if (classes == Classes::FamilyA) {
      render = NewStream<CFamilyRenderStream>(nullptr, rig.rig.unknown, kFamilyAStreamLayout.Render, BOOLEAN(FALSE));
      capture = NewStream<CFamilyCaptureStream>(nullptr, rig.rig.unknown, kFamilyAStreamLayout.Capture, FilterPairInfo{});
      EXPECT_EQ(render->InitIsoStream(nullptr), STATUS_SUCCESS);
      EXPECT_EQ(capture->InitIsoStream(nullptr), STATUS_SUCCESS);
    } else {
      render = rig.NewRender();
      capture = rig.NewCapture();
    }
    WAVEFORMATEX f = Pcm(48000, 2);
    EXPECT_EQ(render->SetFormat(&f, IsoLogicalPcm, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(capture->SetFormat(&f, IsoLogicalCapture, nullptr), STATUS_SUCCESS);
  }
  uint64_t RenderPackets() {
    rig.bus().SyncDevices();
    return rig.bus().Counters(rig.rig.port, 0x01).packets;
  }
  IsoRig& rig;
  CPhyDma10Render* render = nullptr;
  CPhyDma10Capture* capture = nullptr;
};

TEST(IsoEngine, StopWhileIdleLeavesItIdleAndTheNextStartSubmits) {
  IsoRig rig;
  Streams s(rig);
  EXPECT_EQ(s.capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);
  EXPECT_EQ(s.capture->DmaState(), DmaIdle);
  ASSERT_EQ(s.capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
  EXPECT_EQ(s.capture->DmaState(), DmaRunning);
  EXPECT_EQ(s.capture->PendingIrps(), 3);
  // A second stop and start (a RUN, PAUSE, STOP pattern) submits again.
  EXPECT_EQ(s.capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);
  EXPECT_EQ(s.capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);
  ASSERT_EQ(s.capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
  rig.Run(50);
  EXPECT_EQ(s.capture->PendingIrps(), 3);
  EXPECT_GT(rig.bus().Counters(rig.rig.port, 0x82).completed, 3u);
  // Start while running is refused and changes nothing.
  EXPECT_EQ(s.capture->Start(IsoLogicalCapture), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s.capture->DmaState(), DmaRunning);
  s.capture->Stop(IsoLogicalCapture);
  s.render->Release();
  s.capture->Release();
  EXPECT_EQ(rig.rig.Problems(), "");
}

TEST(IsoEngine, FamilyACaptureTakesOnlyTheStereoPairItsFrameHolds) {
  IsoRig rig(DeviceFor(Classes::FamilyA));
  Streams s(rig, Classes::FamilyA);
  struct Case {
    USHORT channels;
    ULONG rate;
    NTSTATUS status;
  } cases[] = {{2, 48000, STATUS_SUCCESS}, {2, 44100, STATUS_SUCCESS}, {4, 48000, STATUS_UNSUCCESSFUL},
               {6, 44100, STATUS_UNSUCCESSFUL}, {8, 48000, STATUS_UNSUCCESSFUL}, {1, 48000, STATUS_UNSUCCESSFUL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    WAVEFORMATEX f = Pcm(c.rate, c.channels);
    EXPECT_EQ(s.capture->CheckFormat(&f, IsoLogicalCapture, FALSE), c.status);
    // Asked to propose, it offers its own stereo format instead.
    EXPECT_EQ(s.capture->CheckFormat(&f, IsoLogicalCapture, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(f.nChannels, 2);
  }
  s.render->Release();
  s.capture->Release();
  EXPECT_EQ(rig.rig.Problems(), "");
}

TEST(IsoEngine, PowerDownCancelsAndSelectsZeroBandwidthAndD0KeepsARunningStream) {
  IsoRig rig;
  Streams s(rig);
  ASSERT_EQ(s.render->Start(IsoLogicalPcm), STATUS_SUCCESS);
  rig.Run(30);
  // D0 on a running stream (a repeated power notification) leaves it running.
  EXPECT_EQ(s.render->SetDeviceState(PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(s.render->DmaState(), DmaRunning);
  uint64_t before = s.RenderPackets();
  rig.Run(30);
  EXPECT_GT(s.RenderPackets(), before);

  EXPECT_EQ(s.render->SetDeviceState(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(s.render->DmaState(), DmaSuspended);
  EXPECT_EQ(s.render->PendingIrps(), 0);
  EXPECT_EQ(rig.Alternate(1), 0);
  EXPECT_EQ(s.render->GetStreamPosition(IsoLogicalPcm), 0u);
  EXPECT_EQ(s.render->Start(IsoLogicalPcm), STATUS_SUCCESS);  // already started as a logical stream
  size_t controls = rig.bus().ControlLog(rig.rig.port).size();
  EXPECT_EQ(s.render->SetDeviceState(PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(s.render->DmaState(), DmaIdle);
  EXPECT_EQ(rig.bus().ControlLog(rig.rig.port).size(), controls) << "D0 sends nothing";
  // The owner brings it back.
  EXPECT_EQ(s.render->Stop(IsoLogicalPcm), STATUS_SUCCESS);
  ASSERT_EQ(s.render->Start(IsoLogicalPcm), STATUS_SUCCESS);
  EXPECT_EQ(s.render->DmaState(), DmaRunning);
  s.render->Stop(IsoLogicalPcm);
  s.render->Release();
  s.capture->Release();
  EXPECT_EQ(rig.rig.Problems(), "");
}

// A stalled pipe fails its URBs: the worker recovers (port connected and
// enabled, pipe reset) and the transfers go on; an unplug ends at rest with
// the adapter disconnected, and later starts fail without hanging.
TEST(IsoEngine, StallRecoversAndUnplugComesToRest) {
  IsoRig rig;
  Streams s(rig);
  ASSERT_EQ(s.render->Start(IsoLogicalPcm), STATUS_SUCCESS);
  ASSERT_EQ(s.capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
  rig.Run(40);
  rig.bus().StallPipe(rig.rig.port, 0x01);
  rig.bus().StallPipe(rig.rig.port, 0x82);
  rig.Run(60);
  for (CPhyDma* stream : {static_cast<CPhyDma*>(s.render), static_cast<CPhyDma*>(s.capture)}) {
    EXPECT_EQ(stream->DmaState(), DmaRunning);
    EXPECT_EQ(stream->PendingIrps(), 3);
  }
  EXPECT_GT(rig.bus().Counters(rig.rig.port, 0x01).failed, 0u);
  uint64_t before = s.RenderPackets();
  rig.Run(50);
  EXPECT_GT(s.RenderPackets(), before + 40);

  rig.bus().Unplug(rig.rig.port);
  rig.Run(50);
  for (CPhyDma* stream : {static_cast<CPhyDma*>(s.render), static_cast<CPhyDma*>(s.capture)}) {
    EXPECT_EQ(stream->DmaState(), DmaIdle);
    EXPECT_EQ(stream->PendingIrps(), 0);
  }
  EXPECT_FALSE(rig.rig.adapter->IsConnected());
  EXPECT_EQ(s.capture->GetStreamPosition(IsoLogicalCapture) < 12000u, true);
  EXPECT_EQ(s.render->Stop(IsoLogicalPcm), STATUS_SUCCESS);
  EXPECT_EQ(s.render->Start(IsoLogicalPcm), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(s.render->DmaState(), DmaIdle);
  s.render->Release();
  s.capture->Release();
  EXPECT_EQ(rig.rig.Problems(), "");
}

// The last release of a running stream cancels its IRPs and waits for them
// before anything is freed (the lifetime checks would report otherwise).
TEST(IsoEngine, ReleaseWhileRunningCancelsAndWaits) {
  IsoRig rig;
  Streams s(rig);
  ASSERT_EQ(s.render->Start(IsoLogicalPcm), STATUS_SUCCESS);
  ASSERT_EQ(s.capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
  rig.Run(25);
  s.render->Release();
  s.capture->Release();
  EXPECT_EQ(rig.bus().PendingUrbs(rig.rig.port), 0u);
  EXPECT_EQ(rig.rig.Problems(), "");
}

TEST(IsoEngine, RenderWithoutLoopbackBitsHasNoLoopbackReader) {
  IsoRig rig;
  Streams s(rig);
  PVOID reader = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(s.render->NonDelegatingQueryInterface(IID_ILoopbackReader, &reader), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(reader, nullptr);
  PVOID iso = nullptr;
  ASSERT_EQ(s.render->NonDelegatingQueryInterface(IID_IIsoStream, &iso), STATUS_SUCCESS);
  EXPECT_EQ(iso, static_cast<IIsoStream*>(s.render));
  s.render->Release();
  PVOID effect = nullptr;
  EXPECT_EQ(s.capture->NonDelegatingQueryInterface(IID_IAudioEffect, &effect), STATUS_INVALID_PARAMETER);
  s.render->Release();
  s.capture->Release();
  EXPECT_EQ(rig.rig.Problems(), "");
}

// Every allocation of Init may fail, and the thread's creation too: Init
// reports STATUS_INSUFFICIENT_RESOURCES and leaves nothing behind.
TEST(IsoEngine, InitFailuresFreeWhatWasMade) {
  // Three records (URB block, and a buffer for capture), three pipe URBs, the ring.
  for (bool capture : {false, true}) {
    const uint64_t allocations = capture ? 10 : 7;
    for (uint64_t skip = 0; skip <= allocations; ++skip) {
      SCOPED_TRACE(testing::Message() << (capture ? "capture" : "render") << ", allocation " << skip);
      IsoRig rig;
      plat::FaultRule rule;
      if (skip == allocations) {
        rule.kind = plat::FaultKind::Thread;
      } else {
        rule.tag = kIsoStreamTag;
        rule.skip = skip;
      }
      CPhyDma* stream = capture ? static_cast<CPhyDma*>(NewStream<TestCapture>(rig.rig.unknown, 2u))
                                : static_cast<CPhyDma*>(NewStream<TestRender>(rig.rig.unknown, 1u, 768, 7680));
      rig.machine().faults().Add(rule);
      EXPECT_EQ(stream->InitIsoStream(nullptr), STATUS_INSUFFICIENT_RESOURCES);
      rig.machine().faults().Clear();
      EXPECT_EQ(stream->DmaState(), DmaExit);
      stream->Release();
      EXPECT_EQ(rig.rig.Problems(), "");
    }
  }
}

// --- Interleavings over seeds ----------------------------------------------------------

enum class Fault { StallRender, StallCapture, PacketErrors, FailedUrbs, Unplug, PowerCycle };

struct Outcome {
  bool unplugged = false;
};

// One seed: both streams run while a fault arrives at a seed-chosen moment
// and an owner thread stops and starts them; at the end both stop, and
// restart when the device is still there.
void RunScenario(Classes classes, Fault fault, uint64_t seed) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  plat::MachineConfig mc;
  mc.seed = seed;
  mc.cpus = 2 + int(seed % 2);
  mc.timing = plat::TimingConfig::Realistic();  // latency, jitter and tick rounding as a real machine has them
  IsoRig rig(DeviceFor(classes), {}, mc);
  Streams s(rig, classes);
  ASSERT_EQ(s.render->Start(IsoLogicalPcm), STATUS_SUCCESS);
  ASSERT_EQ(s.capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
  const int64_t at = 5 + int64_t(seed * 7 % 31);
  const int port = rig.rig.port;
  OwnerThread owner([&] {
    DelayMs(int64_t(seed * 13 % 29) + 3);
    s.render->Stop(IsoLogicalPcm);
    s.render->Start(IsoLogicalPcm);
    if (fault == Fault::PowerCycle) {
      s.capture->SetDeviceState(PowerDeviceD3);
      s.render->SetDeviceState(PowerDeviceD3);
      DelayMs(int64_t(seed % 5));
      s.render->SetDeviceState(PowerDeviceD0);
      s.capture->SetDeviceState(PowerDeviceD0);
      s.capture->Stop(IsoLogicalCapture);
    }
    DelayMs(int64_t(seed % 11));
    s.capture->Stop(IsoLogicalCapture);
    s.capture->Start(IsoLogicalCapture);
  });
  rig.Run(at);
  switch (fault) {
    case Fault::StallRender: rig.bus().StallPipe(port, 0x01); break;
    case Fault::StallCapture: rig.bus().StallPipe(port, 0x82); break;
    case Fault::PacketErrors: rig.bus().FailPackets(port, 0x82, USBD_STATUS_DEV_NOT_RESPONDING, 3, 40); break;
    case Fault::FailedUrbs: rig.bus().FailPackets(port, 0x01, USBD_STATUS_DEV_NOT_RESPONDING, 1, 25); break;
    case Fault::Unplug:
      rig.bus().UnplugAt(port, rig.machine().Now() + int64_t(seed % 10) * kTicksPerMs + int64_t(seed % 7) * 1000);
      break;
    case Fault::PowerCycle: break;
  }
  ASSERT_TRUE(rig.machine().RunUntil([&] { return owner.done.load(); }, 2000 * kTicksPerMs));
  rig.Run(60);
  const bool gone = !rig.rig.adapter->IsConnected();
  EXPECT_EQ(gone, fault == Fault::Unplug);
  for (int round = 0; round < (gone ? 1 : 2); ++round) {
    EXPECT_EQ(s.render->Stop(IsoLogicalPcm), STATUS_SUCCESS);
    EXPECT_EQ(s.capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);
    ASSERT_TRUE(rig.machine().RunUntil([&] { return s.render->DmaState() == DmaIdle && s.capture->DmaState() == DmaIdle; },
                                       200 * kTicksPerMs))
        << s.render->DmaState() << " " << s.capture->DmaState();
    EXPECT_EQ(s.render->PendingIrps(), 0);
    EXPECT_EQ(s.capture->PendingIrps(), 0);
    EXPECT_EQ(s.render->QueuedCompletions(), 0);
    EXPECT_EQ(s.capture->QueuedCompletions(), 0);
    if (gone) break;
    rig.bus().ClearFaults(port);
    // Still there: both start again and move data.
    ASSERT_EQ(s.render->Start(IsoLogicalPcm), STATUS_SUCCESS);
    ASSERT_EQ(s.capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
    rig.Run(30);
    EXPECT_EQ(s.render->DmaState(), DmaRunning);
    EXPECT_EQ(s.capture->DmaState(), DmaRunning);
  }
  s.render->Release();
  s.capture->Release();
  EXPECT_EQ(rig.rig.Problems(), "");
}

// The worker's recovery from a failed transfer, branch by branch, on either
// endpoint: what the port answers decides whether the stream resumes, comes
// to rest, takes the device for gone, or (a port that does not answer) stays
// recovering with nothing in flight; the next start shows what the owner is
// left with.
enum class Recovery { PortDisabled, ResetPipeFailsOnce, ResetPipeFailsAlways, PortStatusFails, IrpPoolEmpty,
                      PortResetFails };
enum class Side { Render, Capture };

struct RecoveryCase {
  const char* name;
  Side side;
  Recovery fault;
  LONG state;        // after the recovery
  LONG pending;      // IRPs in flight then
  uint8_t alternate;  // of the stream's interface then
  bool connected;    // the adapter's view of the device
  bool stopFirst;    // the owner stops before it starts again
  NTSTATUS nextStart;  // that start, faults cleared
};

const RecoveryCase kRecoveries[] = {
    {"render: port disabled: abort, port reset, pipe reset", Side::Render, Recovery::PortDisabled, DmaRunning, 3, 1,
     true, true, STATUS_SUCCESS},
    {"render: pipe reset fails once: port reset, reselect", Side::Render, Recovery::ResetPipeFailsOnce, DmaRunning, 3,
     1, true, true, STATUS_SUCCESS},
    {"render: pipe reset always fails: at rest on zero bandwidth", Side::Render, Recovery::ResetPipeFailsAlways,
     DmaIdle, 0, 0, true, true, STATUS_SUCCESS},
    {"render: port status request fails: stays recovering", Side::Render, Recovery::PortStatusFails, DmaRecovering, 0,
     1, true, true, STATUS_SUCCESS},
    // The device counts as gone: even the zero-bandwidth selection is not sent.
    {"render: no IRP for the port request: the device is gone", Side::Render, Recovery::IrpPoolEmpty, DmaIdle, 0, 1,
     false, true, STATUS_DEVICE_NOT_CONNECTED},
    {"render: port reset fails: the device is gone", Side::Render, Recovery::PortResetFails, DmaIdle, 0, 1, false,
     true, STATUS_DEVICE_NOT_CONNECTED},
    {"capture: port disabled: abort, port reset, pipe reset", Side::Capture, Recovery::PortDisabled, DmaRunning, 3, 1,
     true, true, STATUS_SUCCESS},
    {"capture: pipe reset fails once: port reset, reselect", Side::Capture, Recovery::ResetPipeFailsOnce, DmaRunning,
     3, 1, true, true, STATUS_SUCCESS},
    {"capture: pipe reset always fails: at rest on zero bandwidth", Side::Capture, Recovery::ResetPipeFailsAlways,
     DmaIdle, 0, 0, true, true, STATUS_SUCCESS},
    // Started again straight from recovering, without a stop.
    {"capture: port status request fails: stays recovering", Side::Capture, Recovery::PortStatusFails, DmaRecovering,
     0, 1, true, false, STATUS_SUCCESS},
    {"capture: no IRP for the port request: the device is gone", Side::Capture, Recovery::IrpPoolEmpty, DmaIdle, 0, 1,
     false, true, STATUS_DEVICE_NOT_CONNECTED},
    {"capture: port reset fails: the device is gone", Side::Capture, Recovery::PortResetFails, DmaIdle, 0, 1, false,
     true, STATUS_DEVICE_NOT_CONNECTED},
};

TEST(IsoEngine, RecoveryBranches) {
  for (const RecoveryCase& c : kRecoveries) {
    SCOPED_TRACE(c.name);
    IsoRig rig;
    Streams s(rig);
    const int port = rig.rig.port;
    const bool render = c.side == Side::Render;
    CPhyDma* stream = render ? static_cast<CPhyDma*>(s.render) : static_cast<CPhyDma*>(s.capture);
    const ULONG logical = render ? IsoLogicalPcm : IsoLogicalCapture;
    const uint8_t endpoint = render ? 0x01 : 0x82;
    const uint8_t streamingInterface = render ? 1 : 2;
    ASSERT_EQ(stream->Start(logical), STATUS_SUCCESS);
    rig.Run(30);
    std::vector<IrpEntry*> taken;
    const plat::usb::ControlMatch clearStall{0x02, USB_REQUEST_CLEAR_FEATURE, std::nullopt, std::nullopt};
    switch (c.fault) {
      case Recovery::PortDisabled: rig.bus().SetPortEnabled(port, false); break;
      case Recovery::ResetPipeFailsOnce: rig.bus().StallControl(port, clearStall, 1); break;
      case Recovery::ResetPipeFailsAlways: rig.bus().StallControl(port, clearStall); break;
      case Recovery::PortStatusFails:
        rig.bus().FailPortIoctl(port, IOCTL_INTERNAL_USB_GET_PORT_STATUS, STATUS_UNSUCCESSFUL);
        break;
      case Recovery::IrpPoolEmpty:
        while (IrpEntry* e = rig.rig.usb()->TakeIrp()) taken.push_back(e);
        break;
      case Recovery::PortResetFails:
        rig.bus().SetPortEnabled(port, false);
        rig.bus().FailPortIoctl(port, IOCTL_INTERNAL_USB_RESET_PORT, STATUS_UNSUCCESSFUL);
        break;
    }
    if (c.fault != Recovery::PortDisabled && c.fault != Recovery::PortResetFails) rig.bus().StallPipe(port, endpoint);
    rig.Run(60);
    EXPECT_EQ(stream->DmaState(), c.state);
    EXPECT_EQ(stream->PendingIrps(), c.pending);
    EXPECT_EQ(rig.Alternate(streamingInterface), c.alternate);
    EXPECT_EQ(rig.rig.adapter->IsConnected() != 0, c.connected);
    for (IrpEntry* e : taken) rig.rig.usb()->ReturnIrp(e);
    rig.bus().ClearFaults(port);
    if (c.stopFirst) EXPECT_EQ(stream->Stop(logical), STATUS_SUCCESS);
    EXPECT_EQ(stream->Start(logical), c.nextStart);
    if (NT_SUCCESS(c.nextStart)) {
      // Started again, the transfers go on.
      rig.Run(30);
      EXPECT_EQ(stream->DmaState(), DmaRunning);
      EXPECT_EQ(stream->PendingIrps(), 3);
    }
    stream->Stop(logical);
    s.render->Release();
    s.capture->Release();
    EXPECT_EQ(rig.rig.Problems(), "");
  }
}

uint64_t SeedCount() {
  // The soak run (bench/) asks for many more through the environment.
  if (const char* n = std::getenv("KT540_ISO_SEEDS")) return std::strtoull(n, nullptr, 10);
  return 200;
}

class IsoInterleavings : public testing::TestWithParam<std::tuple<Classes, Fault>> {};

TEST_P(IsoInterleavings, EveryRunEndsRunningOrAtRest) {
  const uint64_t seeds = SeedCount();
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    RunScenario(std::get<0>(GetParam()), std::get<1>(GetParam()), seed);
    if (HasFailure()) break;  // one seed's report is enough to replay it
  }
}

const char* const kFaultNames[] = {"StallRender", "StallCapture", "PacketErrors", "FailedUrbs", "Unplug", "PowerCycle"};
void PrintTo(Fault fault, std::ostream* os) { *os << kFaultNames[int(fault)]; }
void PrintTo(Classes classes, std::ostream* os) { *os << (classes == Classes::FamilyA ? "family A" : "plain"); }

std::string ScenarioName(const testing::TestParamInfo<std::tuple<Classes, Fault>>& info) {
  return std::string(std::get<0>(info.param) == Classes::FamilyA ? "FamilyA" : "") + kFaultNames[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Faults, IsoInterleavings,
                         testing::Combine(testing::Values(Classes::Plain, Classes::FamilyA),
                                          testing::Values(Fault::StallRender, Fault::StallCapture, Fault::PacketErrors,
                                                          Fault::FailedUrbs, Fault::Unplug, Fault::PowerCycle)),
                         ScenarioName);

}  // namespace
}  // namespace usbtest
