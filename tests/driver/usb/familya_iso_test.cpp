// Family A's streams end to end: the real family object on the family A
// chip model, its virtual DMA channels driven as the wave streams drive
// them (a cyclic buffer, positions read on a 2 ms timer), and what the chip
// hears and records.
#include <algorithm>

#include "familya.h"
#include "familycapturestream.h"
#include "iso_rig.h"
#include "sim/families/chip_device.h"

namespace usbtest {
namespace {

using plat::kTicksPerMs;
using sim::families::ChipDevice;

// The family A chip, taking the record select's selector input 0 (sent by
// the start's first reset, before any source was chosen) as "no input", and
// counting the OUT packet lengths.
class ChipA : public ChipDevice {
 public:
  ChipA() : ChipDevice(*sim::families::FindProfile('A', "")) {}
  void IsoOut(uint8_t endpoint, uint64_t frame, std::span<const uint8_t> packet) override {
    ++outSizes[packet.size()];
    ChipDevice::IsoOut(endpoint, frame, packet);
  }
  std::map<size_t, uint64_t> outSizes;

 protected:
  sim::ControlResult ClassRequest(const sim::SetupPacket& s, std::span<uint8_t> data) override {
    if (!s.In() && s.bRequest == 0x01 && s.wIndex == 0x0700 && s.wValue == 0 && data.size() == 1 && data[0] == 0)
      return sim::ControlResult::Ack(1);
    return ChipDevice::ClassRequest(s, data);
  }
};

// A USB stack below the adapter that refuses the next `failAfter`+1-th
// isochronous submission (synchronously, as a host controller out of
// schedule room does) and passes everything else down.
struct SubmitFilter {
  PDEVICE_OBJECT lower = nullptr;
  int64_t failIn = -1;  // isochronous submissions to pass before one fails; -1: none
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* f = *static_cast<SubmitFilter**>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
      auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
      if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER && f->failIn >= 0 && f->failIn-- == 0) {
        urb->UrbHeader.Status = USBD_STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(f->lower, irp);
  }
};

struct FamilyAStreams {
  explicit FamilyAStreams(plat::usb::BusConfig bus = {}, bool filtered = false)
      : rig(std::make_unique<ChipA>(), bus, Realistic()) {
    chip = static_cast<ChipA*>(rig.device);
    if (filtered) {
      driver = plat::Io().CreateDriverObject(u"\\Driver\\isofilter");
      for (auto& d : driver->MajorFunction) d = SubmitFilter::Dispatch;
      EXPECT_EQ(IoCreateDevice(driver, sizeof(SubmitFilter*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filterDevice),
                STATUS_SUCCESS);
      *static_cast<SubmitFilter**>(filterDevice->DeviceExtension) = &filter;
      filter.lower = IoAttachDeviceToDeviceStack(filterDevice, rig.pdo);
      filterDevice->Flags &= ~DO_DEVICE_INITIALIZING;
      GetDeviceContext(&rig.fdo)->LowerDevice = filterDevice;
    }
    EXPECT_EQ(rig.Start(), STATUS_SUCCESS);
    family = static_cast<CDeviceFamilyA*>(
        static_cast<CDeviceFamily*>(static_cast<IDeviceFamilyBase*>(rig.adapter->GetDeviceFamily())));
  }
  static plat::MachineConfig Realistic() {
    plat::MachineConfig m;
    m.timing = plat::TimingConfig::Realistic();  // a long run sees latency and tick rounding
    return m;
  }
  std::string Finish() {
    rig.Release();
    if (filterDevice) {
      IoDetachDevice(rig.pdo);
      IoDeleteDevice(filterDevice);
      plat::Io().DeleteDriverObject(driver);
    }
    return rig.Problems();
  }
  // A wave stream's request for a channel; the channel holds the format.
  IVirtualDmaStream* Open(bool capture, const WAVEFORMATEX& format, RateChangeCallback* callback = nullptr) {
    DmaChannelRequest request{};
    request.Capture = capture;
    request.Callback = callback;
    request.Format = format;
    IVirtualDmaStream* channel = nullptr;
    EXPECT_EQ(rig.adapter->OpenDmaChannel(&request, &channel), STATUS_SUCCESS);
    return channel;
  }
  CPhyDma* Render() { return static_cast<CPhyDma*>(family->Streams().m_pRenderStream); }
  CPhyDma* Capture() { return static_cast<CPhyDma*>(family->Streams().m_pCaptureStream); }
  void Run(int64_t ms) { rig.machine.RunFor(ms * kTicksPerMs); }

  AdapterRig rig;
  ChipA* chip = nullptr;
  CDeviceFamilyA* family = nullptr;
  SubmitFilter filter;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT filterDevice = nullptr;
};

IDmaChannel* DmaOf(IVirtualDmaStream* channel) {
  PVOID dma = nullptr;
  EXPECT_EQ(channel->QueryInterface(IID_IDmaChannel, &dma), STATUS_SUCCESS);
  static_cast<IDmaChannel*>(dma)->Release();  // the channel's own reference is enough here
  return static_cast<IDmaChannel*>(dma);
}

// The cyclic buffer of a channel as the port driver keeps it: a whole
// number of the stream's frames, walked by the channel's position.
struct CyclicBuffer {
  CyclicBuffer(IVirtualDmaStream* c, size_t frameBytes) : channel(c), dma(DmaOf(c)), fb(frameBytes) {
    dma->SetBufferSize(ULONG(dma->AllocatedBufferSize() / fb * fb));
    size = dma->BufferSize();
    base = static_cast<PUCHAR>(dma->SystemAddress());
  }
  // Bytes the position moved since the last call.
  uint64_t Moved() {
    const ULONG p = channel->GetPosition();
    const ULONG d = (p + size - last) % size;
    last = p;
    return d;
  }
  IVirtualDmaStream* channel;
  IDmaChannel* dma;
  size_t fb;
  ULONG size = 0;
  PUCHAR base = nullptr;
  ULONG last = 0;
};

// Writes the counter pattern as far ahead of the position as a wave stream
// keeps its buffer filled.
struct ChannelRenderPump {
  ChannelRenderPump(IVirtualDmaStream* channel, sim::PcmFormat format, uint64_t leadMs)
      : buffer(channel, format.FrameBytes()), f(format), lead(leadMs * format.rate / 1000 * format.FrameBytes()) {}
  void Tick() {
    played += buffer.Moved();
    if (played + lead <= written) return;
    size_t n = size_t(played + lead - written) / buffer.fb * buffer.fb;
    while (n) {
      const ULONG at = ULONG(written % buffer.size);
      const size_t piece = std::min<size_t>(n, buffer.size - at);
      data.resize(piece);
      source.Read(f, data);
      buffer.dma->CopyTo(buffer.base + at, data.data(), ULONG(piece));
      written += piece;
      n -= piece;
    }
  }
  CyclicBuffer buffer;
  sim::PcmFormat f;
  uint64_t lead;
  sim::CounterSource source{1};
  std::vector<uint8_t> data;
  uint64_t played = 0, written = 0;
};

// The chip's eight channels after the silence it starts with: device frame
// k must hold stream frame k of the counter pattern in the device's order
// (front pair, centre, LFE, surround pair, back pair); what a stream does not
// carry is silence.
class PlacedCounterSink : public sim::AudioSink {
 public:
  explicit PlacedCounterSink(unsigned streamChannels) : c_(streamChannels) {}
  void Write(const sim::PcmFormat& f, std::span<const uint8_t> frames) override {
    EXPECT_EQ(unsigned(f.channels), 8u);
    EXPECT_EQ(unsigned(f.bits), 16u);
    for (size_t at = 0; at + 16 <= frames.size(); at += 16) {
      uint16_t dev[8];
      std::memcpy(dev, frames.data() + at, 16);
      if (!started_ && std::all_of(dev, dev + 8, [](uint16_t s) { return s == 0; })) {
        ++leading_;
        continue;
      }
      started_ = true;
      uint16_t want[8] = {};
      for (unsigned j = 0; j < c_; ++j) want[j] = uint16_t(1 + frame_ * c_ + j);  // 2, 6 and 8 channels map 1:1
      if (std::memcmp(dev, want, 16) != 0) {
        if (!mismatches_++) first_ = frame_;
      }
      ++frame_;
    }
  }
  void Gap(const sim::PcmFormat&, size_t frames) override { gaps_ += frames; }
  uint64_t frames() const { return frame_; }
  uint64_t leading() const { return leading_; }
  uint64_t mismatches() const { return mismatches_; }
  uint64_t first() const { return first_; }
  uint64_t gaps() const { return gaps_; }

 private:
  unsigned c_;
  bool started_ = false;
  uint64_t frame_ = 0, leading_ = 0, mismatches_ = 0, first_ = 0, gaps_ = 0;
};

TEST(FamilyAIso, ChannelZeroArrivesBitExactInTheDeviceOrderForAMinute) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    int32_t ppm;
    size_t packet, lastPacket;  // bytes of packets 0..8 and of packet 9
  } cases[] = {
      {44100, 8, +100, 704, 720}, {48000, 8, -100, 768, 768}, {44100, 6, -100, 704, 720},
      {48000, 6, +100, 768, 768}, {44100, 2, +100, 704, 720}, {48000, 2, -100, 768, 768},
      // Ten times the skew: only the drift steps keep the writer off the
      // URBs still in flight (with a slow device clock they did not, in a
      // ring of six URBs).
      {48000, 8, +1000, 768, 768}, {44100, 8, -1000, 704, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.ppm << " ppm");
    plat::usb::BusConfig bus;
    bus.skewPpm = c.ppm;
    FamilyAStreams s(bus);
    auto sink = std::make_shared<PlacedCounterSink>(c.channels);
    s.chip->SetRenderSink(sink);
    const sim::PcmFormat f{c.rate, c.channels, 16};
    IVirtualDmaStream* channel = s.Open(false, Pcm(c.rate, c.channels));
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
    ASSERT_EQ(s.Render()->DmaState(), DmaRunning);
    ChannelRenderPump pump(channel, f, 12);
    auto tick = std::make_unique<TickPump>([&] { pump.Tick(); });
    for (int second = 0; second < 60; ++second) s.Run(1000);
    tick->Cancel();
    s.rig.bus.SyncDevices();
    EXPECT_GT(sink->frames(), 59u * c.rate);
    EXPECT_EQ(sink->mismatches(), 0u) << "first at device frame " << sink->first();
    EXPECT_EQ(sink->gaps(), 0u);
    // Every frame written but the last 60 ms or so was heard, after less
    // than 60 ms of silence.
    EXPECT_GE((sink->frames() + 60 * c.rate / 1000) * f.FrameBytes(), pump.written);
    EXPECT_LT(sink->leading(), 60u * c.rate / 1000);
    for (const auto& [size, count] : s.chip->outSizes)
      EXPECT_TRUE(size == c.packet || size == c.lastPacket) << size << " x" << count;
    if (c.packet != c.lastPacket)
      EXPECT_NEAR(double(s.chip->outSizes[c.packet]), 9.0 * double(s.chip->outSizes[c.lastPacket]), 9.0);
    EXPECT_EQ(channel->Close(), STATUS_SUCCESS);
    EXPECT_EQ(s.Render()->DmaState(), DmaIdle);
    EXPECT_EQ(s.Render()->PendingIrps(), 0);
    EXPECT_EQ(s.Finish(), "");
  }
}

// Reads as far as the capture channel's position says. The check locks on
// to the first sample that is not silence and follows the counter from there.
struct ChannelCapturePump {
  ChannelCapturePump(IVirtualDmaStream* channel) : buffer(channel, 4) {}
  void Tick() {
    size_t n = size_t(buffer.Moved());
    while (n) {
      const ULONG at = ULONG(read % buffer.size);
      const size_t piece = std::min<size_t>(n, buffer.size - at);
      data.assign(piece, 0xEE);
      buffer.dma->CopyFrom(data.data(), buffer.base + at, ULONG(piece));
      Feed();
      read += piece;
      n -= piece;
    }
  }
  void Feed() {
    size_t i = 0;
    while (!check && i + 4 <= data.size()) {
      int16_t s[2];
      std::memcpy(s, &data[i], 4);
      if (s[0] || s[1]) check.emplace(uint16_t(s[0]));
      else i += 4;
    }
    if (check) check->Feed({rate, 2, 16}, std::span<const uint8_t>(data).subspan(i));
  }
  void Restart(uint32_t newRate) {
    check.reset();
    rate = newRate;
  }
  CyclicBuffer buffer;
  uint32_t rate = 48000;
  std::optional<sim::CounterCheck> check;
  std::vector<uint8_t> data;
  uint64_t read = 0;
};

void OnRateChange(PVOID context, PWAVEFORMATEX format) { *static_cast<ULONG*>(context) = format->nSamplesPerSec; }

// Channel 1 delivers the chip's counter pattern with nothing lost or
// repeated; when the chip switches its recording rate the stream drains and
// tells the owner, whose restart then records at the new rate.
TEST(FamilyAIso, ChannelOneDeliversTheCounterAndFollowsTheChipsRate) {
  plat::usb::BusConfig bus;
  bus.skewPpm = 100;
  FamilyAStreams s(bus);
  s.chip->SetCaptureSource(std::make_shared<sim::CounterSource>(1));
  ULONG told = 0;
  RateChangeCallback callback{OnRateChange, &told};
  IVirtualDmaStream* channel = s.Open(true, Pcm(48000, 2), &callback);
  ASSERT_NE(channel, nullptr);
  ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
  ChannelCapturePump pump(channel);
  auto tick = std::make_unique<TickPump>([&] { pump.Tick(); });
  s.Run(10000);
  ASSERT_TRUE(pump.check.has_value());
  EXPECT_EQ(pump.check->breaks(), 0u) << pump.check->Describe();
  EXPECT_NEAR(double(pump.check->samples()) / 2 / 48000, 10.0, 0.1);
  EXPECT_EQ(told, 0u);

  // The chip records at 44.1 kHz from now on, whatever the host set.
  ASSERT_TRUE(s.chip->SetCaptureRateSwitch(44100));
  s.Run(100);
  EXPECT_EQ(told, 44100u);
  EXPECT_EQ(s.Capture()->DmaState(), DmaRateChanging);
  EXPECT_EQ(s.Capture()->PendingIrps(), 0);
  // The owner restarts the channel; the stream runs at the chip's rate.
  tick->Cancel();
  EXPECT_EQ(channel->Stop(), STATUS_SUCCESS);
  ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
  EXPECT_EQ(s.Capture()->DmaState(), DmaRunning);
  pump.Restart(44100);
  pump.buffer.last = 0;
  tick = std::make_unique<TickPump>([&] { pump.Tick(); });
  s.Run(5000);
  tick->Cancel();
  ASSERT_TRUE(pump.check.has_value());
  EXPECT_EQ(pump.check->breaks(), 0u) << pump.check->Describe();
  EXPECT_NEAR(double(pump.check->samples()) / 2 / 44100, 5.0, 0.1);
  EXPECT_EQ(told, 44100u) << "no further change";
  EXPECT_EQ(channel->Close(), STATUS_SUCCESS);
  EXPECT_EQ(s.Capture()->DmaState(), DmaIdle);
  EXPECT_EQ(s.Finish(), "");
}

// Family A's capture step on URBs of chosen packet lengths, as the DPC
// hands them on under the ring lock.
class ProbedCapture : public CFamilyCaptureStream {
 public:
  explicit ProbedCapture(PUNKNOWN adapter)
      : CFamilyCaptureStream(nullptr, adapter, kFamilyAStreamLayout.Capture, FilterPairInfo{}) {}
  void Completed(USHORT packetBytes) {
    std::vector<ULONGLONG> block(kIsoUrbBlockBytes / sizeof(ULONGLONG) + 1);
    std::vector<UCHAR> data(2000, 0x11);
    auto* urb = reinterpret_cast<PURB>(block.data());
    auto& t = urb->UrbIsochronousTransfer;
    t.NumberOfPackets = kIsoPacketsPerUrb;
    for (ULONG i = 0; i < ULONG(kIsoPacketsPerUrb); ++i) t.IsoPacket[i] = {i * 200, packetBytes, USBD_STATUS_SUCCESS};
    IsoIrpRecord record{};
    record.Urb = urb;
    record.Buffer = data.data();
    KIRQL irql = AcquireRingLock();
    ProcessCapturedData(&record);
    ReleaseRingLock(irql);
  }
  ULONG RateFormatRate() const { return m_RateFormat.nSamplesPerSec; }
};

// Two URBs in a row at 44.1 kHz (176-byte packets) ask a running stream to
// change its rate; one between 48 kHz URBs does not. A stream that cannot
// take the request keeps its rate-change format, so a later pair asks again.
TEST(FamilyAIso, CaptureRateChangeNeedsTwoURBsAndARunningStream) {
  struct Case {
    const char* name;
    bool running;
    std::vector<USHORT> urbs;
    bool asked;
  } cases[] = {
      {"two at 44.1 kHz", true, {176, 176}, true},
      {"one between 48 kHz URBs", true, {192, 176, 192, 176, 192}, false},
      {"two at 44.1 kHz, stream stopped", false, {176, 176}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsoRig rig(IsoRig::DeviceConfig({48000, 8, 16}, {48000, 2, 16}));
    auto* capture = NewStream<ProbedCapture>(rig.rig.unknown);
    ASSERT_EQ(capture->InitIsoStream(nullptr), STATUS_SUCCESS);
    ULONG told = 0;
    RateChangeCallback callback{OnRateChange, &told};
    WAVEFORMATEX wf = Pcm(48000, 2);
    ASSERT_EQ(capture->SetFormat(&wf, IsoLogicalCapture, &callback), STATUS_SUCCESS);
    ASSERT_EQ(capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
    if (!c.running) ASSERT_EQ(capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);
    for (USHORT bytes : c.urbs) capture->Completed(bytes);
    EXPECT_EQ(capture->DmaState(), c.asked ? DmaRateRequested : (c.running ? DmaRunning : DmaIdle));
    EXPECT_EQ(capture->RateFormatRate(), c.asked ? 44100u : 48000u);
    rig.Run(100);
    EXPECT_EQ(told, c.asked ? 44100u : 0u);
    if (!c.running) {
      // Running again, the next pair asks.
      ASSERT_EQ(capture->Start(IsoLogicalCapture), STATUS_SUCCESS);
      capture->Completed(176);
      capture->Completed(176);
      EXPECT_EQ(capture->DmaState(), DmaRateRequested);
      rig.Run(100);
      EXPECT_EQ(told, 44100u);
    }
    EXPECT_EQ(capture->Stop(IsoLogicalCapture), STATUS_SUCCESS);
    EXPECT_EQ(capture->DmaState(), DmaIdle);
    capture->Release();
    EXPECT_EQ(rig.rig.Problems(), "");
  }
}

// The USB stack refuses one of the three submissions of a start: the start
// reports it, nothing stays in flight, and stop, start and close complete.
TEST(FamilyAIso, ARefusedSubmissionAtTheStartLeavesAStreamThatStopsStartsAndCloses) {
  for (int64_t passed : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << passed << " submissions pass first");
    FamilyAStreams s({}, true);
    IVirtualDmaStream* channel = s.Open(false, Pcm(48000, 2));
    ASSERT_NE(channel, nullptr);
    s.filter.failIn = passed;
    EXPECT_EQ(channel->Start(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(s.Render()->PendingIrps(), 0);
    EXPECT_EQ(s.rig.bus.PendingUrbs(s.rig.port), 0u);
    EXPECT_EQ(s.Render()->DmaState(), DmaIdle);
    s.Run(30);
    EXPECT_EQ(channel->Stop(), STATUS_SUCCESS);
    ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
    EXPECT_EQ(s.Render()->DmaState(), DmaRunning);
    s.Run(30);
    EXPECT_EQ(s.Render()->PendingIrps(), 3);
    EXPECT_EQ(channel->Close(), STATUS_SUCCESS);
    EXPECT_EQ(s.Render()->DmaState(), DmaIdle);
    EXPECT_EQ(s.Render()->PendingIrps(), 0);
    EXPECT_EQ(s.Finish(), "");
  }
}

}  // namespace
}  // namespace usbtest
