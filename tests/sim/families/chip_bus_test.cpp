// The chip-family models on the simulated bus, driven by the bus tests'
// small client driver: render bit-exact for a minute at both rates, the
// frame clock's skew in the frames played and recorded, capture counters
// without loss or repetition, and family A's rate switch in its IN packets.
#include <gtest/gtest.h>

#include <numeric>

#include "sim/families/chip_device.h"
#include "usb_client.h"
#if KT_SIM_HAVE_SNDFILE
#include <sndfile.h>
#include <unistd.h>

#include "sim/wav_file.h"
#endif

namespace usbtest {
namespace {

using plat::usb::Bus;
using plat::usb::BusConfig;
using sim::families::ChipDevice;

// One simulated machine with a bus and a single chip-family device, plugged in and configured by
// the constructor. The bus owns the model, and device only borrows it, so the pointer must not be
// used after the rig is gone.
struct ChipRig {
  ChipRig(char family, const char* variant, BusConfig config = {}) : bus(machine, config) {
    auto model = sim::families::CreateChipDevice(family, variant);
    // Taken before the move below, which leaves model empty.
    device = model.get();
    port = bus.Plug(std::move(model));
    pdo = bus.Pdo(port);
    configured = Configure(pdo);
  }
  // Selects the alternate and programs the endpoint's rate, as the driver does.
  USBD_PIPE_HANDLE Open(UCHAR iface, UCHAR alt, uint8_t endpoint, uint32_t rate) {
    // The interface comes first because its selection yields the pipe handles searched below.
    Selected s = SelectInterface(pdo, configured.handle, iface, alt);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    // The sampling rate travels as three bytes, lowest first: 44100 is 0xAC44, so 0x44, 0xAC,
    // 0x00.
    uint8_t bytes[3] = {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)};
    URB urb{};
    // A class request to the endpoint: SET_CUR (0x01) on the sampling frequency control (0x0100).
    // The endpoint address goes in the index, so render and capture are set separately.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          0x01, 0x0100, endpoint, bytes, nullptr, 3, nullptr);
    EXPECT_EQ(Submit(pdo, &urb).status, STATUS_SUCCESS);
    for (const auto& p : s.pipes)
      if (p.EndpointAddress == endpoint) return p.PipeHandle;
    // A non-fatal failure: the test runs on with a null handle.
    ADD_FAILURE() << "no pipe for endpoint " << int(endpoint);
    return nullptr;
  }
  // Stops the stream, then lets simulated time pass until its pending URBs have come back, for at
  // most 100 ms. A failed ASSERT leaves only this function, not the calling test.
  void Drain(IsoStream& s) {
    s.Stop();
    ASSERT_TRUE(machine.RunUntil([&] { return s.pending() == 0; }, 100 * kTicksPerMs));
  }
  // The device's counters as of now (the bus hands packets over lazily).
  sim::IsoCounters Counters(bool render) {
    bus.SyncDevices();
    return render ? device->renderEndpoint().counters() : device->captureEndpoint().counters();
  }

  plat::Machine machine;
  // Declared after machine because the bus is built on it; members are initialized in this order
  // and destroyed in reverse.
  Bus bus;
  ChipDevice* device;
  int port;
  PDEVICE_OBJECT pdo;
  Configured configured;
};

// Packet lengths of one 10 ms URB: nine packets of whole frames per millisecond, with the
// remainder in the last. At 44100 Hz and 16 bytes a frame, that is 9 x 704 = 6336, and 7056 - 6336
// = 720. The rate must be a multiple of 100 for the sum to be exact.
std::vector<ULONG> RenderUrb(uint32_t rate, ULONG frameBytes) {
  std::vector<ULONG> p(10, rate / 1000 * frameBytes);
  p[9] = rate / 100 * frameBytes - 9 * p[0];
  return p;
}

TEST(ChipBus, FamilyARendersAMinuteBitExactAtBothRates) {
  for (uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    ChipRig rig('A', "F");
    auto sink = std::make_shared<sim::CounterCheckSink>();
    rig.device->SetRenderSink(sink);
    const std::vector<ULONG> urb = RenderUrb(rate, 16);
    EXPECT_EQ(urb[0], rate == 44100 ? 704u : 768u);
    EXPECT_EQ(urb[9], rate == 44100 ? 720u : 768u);
    IsoStream out(rig.pdo, rig.Open(1, 1, ChipDevice::kRenderEndpoint, rate), false, urb, 3);
    // A new source and a new sink for each rate, so the counter pattern and its check start
    // together.
    sim::CounterSource source;
    const sim::PcmFormat f{rate, 8, 16};
    out.SetFill([&](uint8_t* p, size_t n) { source.Read(f, std::span<uint8_t>(p, n)); });
    out.Start();
    rig.machine.RunFor(60 * kTicksPerSecond);
    rig.Drain(out);
    const size_t urbs = out.completions().size();
    // A minute holds 6000 URBs of 10 ms.
    ASSERT_GE(urbs, 6000u);
    for (const auto& c : out.completions()) ASSERT_EQ(c.status, STATUS_SUCCESS);
    const sim::IsoCounters k = rig.Counters(true);
    // Exact equality is possible because the stream was drained: each completed URB stands for
    // rate / 100 frames, 441 or 480.
    EXPECT_EQ(k.frames, urbs * rate / 100);
    EXPECT_EQ(sink->frames(), urbs * rate / 100);
    EXPECT_EQ(sink->check().breaks(), 0u) << sink->check().Describe();
    EXPECT_EQ(k.offRatePackets + k.oddBytes + k.oversizePackets + k.gapFrames, 0u);
    EXPECT_EQ(rig.device->renderEndpoint().format(), f);
    out.Release();
    EXPECT_EQ(Problems(rig.machine), "");
  }
}

#if KT_SIM_HAVE_SNDFILE
// What the device plays can go to a WAVE file: eight channels, every frame.
TEST(ChipBus, FamilyARenderWrittenToAWaveFile) {
  // The process id keeps test runs at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("kt540-chip-render-" + std::to_string(::getpid()) + ".wav");
  ChipRig rig('A', "F");
  auto sink = std::make_shared<sim::WavSink>(path);
  rig.device->SetRenderSink(sink);
  IsoStream out(rig.pdo, rig.Open(1, 1, ChipDevice::kRenderEndpoint, 44100), false, RenderUrb(44100, 16), 3);
  sim::CounterSource source;
  const sim::PcmFormat f{44100, 8, 16};
  out.SetFill([&](uint8_t* p, size_t n) { source.Read(f, std::span<uint8_t>(p, n)); });
  out.Start();
  rig.machine.RunFor(2 * kTicksPerSecond);
  rig.Drain(out);
  const uint64_t frames = out.completions().size() * 441;
  // The device lets go of the sink before the file is closed; the local pointer keeps the sink
  // alive for Close.
  rig.device->SetRenderSink(nullptr);
  ASSERT_NO_THROW(sink->Close());
  out.Release();
  EXPECT_EQ(Problems(rig.machine), "");

  // libsndfile wants the format field zero when it opens a file for reading, hence the cleared
  // structure.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.string().c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, 8);
  ASSERT_EQ(uint64_t(info.frames), frames);
  std::vector<short> samples(size_t(info.frames) * 8);
  // Counts frames, not single samples, so the buffer holds eight shorts for each one.
  EXPECT_EQ(sf_readf_short(file, samples.data(), info.frames), info.frames);
  sf_close(file);
  std::filesystem::remove(path);
  sim::CounterCheck check;
  check.Feed(f, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2));
  EXPECT_EQ(check.breaks(), 0u) << check.Describe();
}
#endif

TEST(ChipBus, SkewChangesTheFramesPerSecond) {
  struct Case {
    int32_t ppm;
    uint32_t rate;
  };
  const Case cases[] = {{100, 48000}, {-100, 48000}, {100, 44100}, {-100, 44100}, {0, 44100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ppm) + " ppm, " + std::to_string(c.rate) + " Hz");
    BusConfig config;
    config.skewPpm = c.ppm;
    ChipRig rig('A', "F", config);
    IsoStream out(rig.pdo, rig.Open(1, 1, ChipDevice::kRenderEndpoint, c.rate), false, RenderUrb(c.rate, 16), 3);
    IsoStream in(rig.pdo, rig.Open(2, 1, ChipDevice::kCaptureEndpoint, c.rate), true, std::vector<ULONG>(10, 200), 3);
    out.Start();
    in.Start();
    rig.machine.RunFor(1 * kTicksPerSecond);
    // Counts are taken after a second of running and compared with those ten seconds later, which
    // keeps the streams' start out of the measurement.
    const sim::IsoCounters render0 = rig.Counters(true), capture0 = rig.Counters(false);
    rig.machine.RunFor(10 * kTicksPerSecond);
    const sim::IsoCounters render1 = rig.Counters(true), capture1 = rig.Counters(false);
    // Ten seconds of the host's timer are 10 * (1e6 + ppm) / 1e3 frames of the device's clock.
    const double expected = 10.0 * c.rate * (1.0 + c.ppm * 1e-6);
    const double packet = (c.rate + 999) / 1000;  // how far apart the counts may be read
    // At 48000 Hz and +100 ppm, 480048 frames are expected; at 44100 Hz and -100 ppm, 440955.9.
    EXPECT_NEAR(double(render1.frames - render0.frames), expected, packet);
    EXPECT_NEAR(double(capture1.frames - capture0.frames), expected, packet);
    rig.Drain(out);
    rig.Drain(in);
    out.Release();
    in.Release();
    EXPECT_EQ(Problems(rig.machine), "");
  }
}

TEST(ChipBus, CaptureCounterArrivesWithoutLossOrRepetition) {
  struct Case {
    char family;
    const char* variant;
    uint32_t rate;
    uint16_t channels;
    ULONG slot;
  };
  const Case cases[] = {{'A', "F", 48000, 2, 200},
                        {'A', "F", 44100, 2, 200},
                        {'C', "223", 44100, 1, 100},
                        {'G', "7413", 8000, 2, 200},
                        {'G', "capture-only", 48000, 2, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.family) + "/" + c.variant + " " + std::to_string(c.rate));
    ChipRig rig(c.family, c.variant);
    // The capture interface's number is asked of the device, since the cases span several
    // families.
    IsoStream in(rig.pdo, rig.Open(rig.device->CaptureInterface(), 1, ChipDevice::kCaptureEndpoint, c.rate), true,
                 std::vector<ULONG>(10, c.slot), 3);
    sim::CounterCheck check;
    const sim::PcmFormat f{c.rate, c.channels, 16};
    // The shortest and longest packet allowed, in bytes. At 44100 Hz stereo these are 44 and 45
    // frames, 176 and 180 bytes; at a whole number of frames per millisecond both are the same.
    const size_t fb = f.FrameBytes(), lo = c.rate / 1000 * fb, hi = (c.rate + 999) / 1000 * fb;
    uint64_t bytes = 0, bad = 0;
    in.SetRead([&](const IsoStream::Completion& done, const uint8_t* data) {
      for (const auto& p : done.packets) {
        if (p.Status != USBD_STATUS_SUCCESS || p.Length < lo || p.Length > hi) ++bad;
        // Each packet is read at its own offset: packets shorter than their slot leave gaps that
        // must not reach the counter check.
        check.Feed(f, std::span<const uint8_t>(data + p.Offset, p.Length));
        bytes += p.Length;
      }
    });
    in.Start();
    rig.machine.RunFor(10 * kTicksPerSecond);
    rig.Drain(in);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(check.breaks(), 0u) << check.Describe();
    // Ties the bytes seen by the read callback to the completed URBs: at 44100 Hz stereo, each
    // must bring 441 x 4 = 1764 bytes.
    EXPECT_EQ(bytes, in.completions().size() * c.rate / 100 * fb);
    in.Release();
    EXPECT_EQ(Problems(rig.machine), "");
  }
}

TEST(ChipBus, FamilyARateSwitchShowsInTheInPackets) {
  ChipRig rig('A', "F");
  IsoStream in(rig.pdo, rig.Open(2, 1, ChipDevice::kCaptureEndpoint, 48000), true, std::vector<ULONG>(10, 200), 3);
  std::vector<std::pair<ULONG, double>> averages;  // start frame, bytes per packet
  std::vector<uint8_t> recorded;
  in.SetRead([&](const IsoStream::Completion& done, const uint8_t* data) {
    ULONG total = 0;
    for (const auto& p : done.packets) {
      total += p.Length;
      recorded.insert(recorded.end(), data + p.Offset, data + p.Offset + p.Length);
    }
    // Dividing by 10.0 keeps the fraction: 9 x 176 + 180 = 1764 gives 176.4, which integer
    // division would cut to 176.
    averages.emplace_back(done.startFrame, total / 10.0);
  });
  in.Start();
  rig.machine.RunFor(1 * kTicksPerSecond);
  // Brings the device up to date before the switch, so that packets already due are still made at
  // the old rate.
  rig.bus.SyncDevices();
  const uint64_t thrown = rig.bus.CurrentFrame();
  // The cast holds because the rig plugged a ChipDevice into this port.
  rig.bus.WithDevice(rig.port, [](plat::usb::Device& d) {
    ASSERT_TRUE(static_cast<ChipDevice&>(d).SetCaptureRateSwitch(44100u));
  });
  rig.machine.RunFor(1 * kTicksPerSecond);
  rig.Drain(in);
  size_t before = 0, after = 0;
  for (const auto& [start, average] : averages) {
    // Only URBs wholly on one side of the switch are judged. With the switch at frame 1005, a URB
    // starting at 1000 mixes both rates and meets neither condition.
    if (start + 10 <= thrown) {
      EXPECT_EQ(average, 192.0) << "URB at " << start;
      ++before;
    } else if (start >= thrown) {
      EXPECT_EQ(average, 176.4) << "URB at " << start;  // below 184: the driver's sign of 44.1 kHz
      ++after;
    }
  }
  // Each second holds about 100 URBs. The lower bounds leave room for the start and the mixed URB,
  // and keep the loop from passing with nothing compared.
  EXPECT_GE(before, 95u);
  EXPECT_GE(after, 95u);
  // The switch loses no sample: the counter runs on across it.
  sim::CounterCheck check;
  // The switch changes only the rate, not the channels or sample width, so the whole recording can
  // be checked as one stream.
  check.Feed(sim::PcmFormat{48000, 2, 16}, recorded);
  EXPECT_EQ(check.breaks(), 0u) << check.Describe();
  in.Release();
  EXPECT_EQ(Problems(rig.machine), "");
}

}  // namespace
}  // namespace usbtest
