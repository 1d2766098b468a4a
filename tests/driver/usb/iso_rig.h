// Isochronous streams over the real adapter: a generic UAC 1.0 device that
// the adapter takes for a family G chip, a small family with no streams of
// its own, and a render and a capture class with the format pieces a family
// supplies (plain UAC 1.0 packet sizes). A pump on a 2 ms kernel timer plays
// the part of the wave streams: it writes or reads as far as the stream's
// position says.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter_rig.h"
#include "devicefamily.h"
#include "phydma10capture.h"
#include "phydma10render.h"
#include "scheduler.h"
#include "sim/descriptors.h"
#include "sim/uac1_device.h"

namespace usbtest {

class IsoTestDevice : public sim::GenericUac1Device {
 public:
  explicit IsoTestDevice(sim::Uac1Config config) : GenericUac1Device(std::move(config)) {}
  std::optional<plat::usb::Bytes> StringDescriptor(uint8_t index, uint16_t langId) const override {
    if (index == 0x50) return sim::desc::String(u"8581A");
    return GenericUac1Device::StringDescriptor(index, langId);
  }
  void IsoOut(uint8_t endpoint, uint64_t frame, std::span<const uint8_t> packet) override {
    ++outSizes[packet.size()];
    if (keepPackets) packets[frame].assign(packet.begin(), packet.end());
    GenericUac1Device::IsoOut(endpoint, frame, packet);
  }
  std::map<size_t, uint64_t> outSizes;  // OUT packet length -> count
  bool keepPackets = false;
  std::map<uint64_t, std::vector<uint8_t>> packets;  // bus frame -> the OUT packet heard in it
};

// What the test family's pair 0 reports; a test that wants the render
// loopback adds kPairLoopback before it builds its rig.
inline ULONG g_IsoTestCapabilities = kPairRenders | kPairCaptures;

class IsoTestFamily : public CDeviceFamily {
 public:
  static constexpr ULONG kPoolTag = MakeTag("FamI");
  explicit IsoTestFamily(PUNKNOWN outer) : CDeviceFamily(outer, kPoolTag) {}
  STDMETHODIMP BuildControls() override {
    m_PairInfo[0].CapabilityBits = g_IsoTestCapabilities;
    m_PairInfo[0].RenderRateBits = kRate44100 | kRate48000;
    m_PairInfo[0].CaptureRateBits = kRate44100 | kRate48000;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP CreateStreams() override { return STATUS_SUCCESS; }
  STDMETHODIMP RestoreRegisters() override { return STATUS_SUCCESS; }
  STDMETHODIMP SetNonAudioMode(BOOLEAN nonAudio, ULONG reason) override {
    nonAudioCalls.push_back(int(nonAudio) * 10 + int(reason));
    return STATUS_SUCCESS;
  }
  std::vector<int> nonAudioCalls;
};

inline WAVEFORMATEX Pcm(ULONG rate, USHORT channels, USHORT bits = 16, WORD tag = WAVE_FORMAT_PCM) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = USHORT(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// UAC 1.0 sizes: whole frames per 1 ms packet, the remainder of 10 ms in the
// last one; a ring of seven URBs, as much as the allocation holds.
inline IsoSizeSet PlainSizes(const WAVEFORMATEX& f) {
  IsoSizeSet s{};
  s.FrameBytes = f.nChannels * f.wBitsPerSample / 8u;
  s.BytesPerMs = f.nSamplesPerSec * s.FrameBytes / 1000;
  s.BytesPer10Ms = f.nSamplesPerSec * s.FrameBytes / 100;
  s.PacketBytes = USHORT(f.nSamplesPerSec / 1000 * s.FrameBytes);
  s.UrbBytes = USHORT(s.BytesPer10Ms);
  s.RingBytes = 7u * s.UrbBytes;
  return s;
}

class TestRender : public CPhyDma10Render {
 public:
  TestRender(PUNKNOWN usb, ULONG interfaceNumber, USHORT maxPacket, USHORT maxUrb)
      : CPhyDma10Render(nullptr, usb, interfaceNumber) {
    m_Configured.PacketBytes = maxPacket;
    m_Configured.UrbBytes = maxUrb;
  }
  STDMETHODIMP ComputePacketSizes(PWAVEFORMATEX f) override {
    m_CurrentFormat = *f;
    m_Configured = PlainSizes(*f);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP ComputeLogicalStreamSizes(ULONG stream, PWAVEFORMATEX f) override {
    (stream == IsoLogicalSpdif ? m_SpdifSizes : m_PcmSizes) = PlainSizes(*f);
    return STATUS_SUCCESS;
  }
  LONG drift() const { return m_DriftCounter; }
  LONG msOffset() const { return m_MsOffset; }
  ULONGLONG pcmTotalMs() const { return m_PcmTotalMs; }
  bool underrun() const { return m_bUnderrun; }
  bool zeroFillPending() const { return m_bZeroFillPending; }
  ULONG writePosition() const { return m_WritePosition; }
  ULONG sendPosition() const { return m_ReadPosition; }
  const IsoSizeSet& live() const { return m_Live; }
  PUCHAR ring() const { return m_pRing; }
  bool spdifOpen() const { return m_bSpdifOpen; }
  bool pcmStarted() const { return m_bPcmStarted; }
};

class TestCapture : public CPhyDma10Capture {
 public:
  TestCapture(PUNKNOWN usb, ULONG interfaceNumber) : CPhyDma10Capture(nullptr, usb, interfaceNumber) {
    m_Configured.PacketBytes = 200;
    m_Configured.UrbBytes = 2000;
  }
  STDMETHODIMP ComputePacketSizes(PWAVEFORMATEX f) override {
    m_CurrentFormat = *f;
    m_Configured = PlainSizes(*f);
    m_Configured.PacketBytes = 200;  // room for one frame more than 48 kHz stereo needs
    m_Configured.UrbBytes = 2000;
    m_Configured.RingBytes = 12000;
    return STATUS_SUCCESS;
  }
  // The family step: packets into the ring; two URBs in a row at another
  // rate than the format's ask for a rate change.
  STDMETHODIMP ProcessCapturedData(IsoIrpRecord* record) override {
    ULONG packets = 0;
    ULONG bytes = AppendCapturedPackets(record, &packets);
    if (packets == 0 || !detectRate) return STATUS_SUCCESS;
    ULONG rate = bytes / packets >= 184 ? 48000 : 44100;
    if (rate == m_RateFormat.nSamplesPerSec) {
      InterlockedExchange(&m_RateConfirmations, 2);
    } else if (InterlockedDecrement(&m_RateConfirmations) == 0) {
      m_RateFormat.nSamplesPerSec = rate;
      m_RateFormat.nAvgBytesPerSec = rate * 4;
      InterlockedExchange(&m_RateConfirmations, 2);
      if (RequestRateChange()) ++rateRequests;
    }
    return STATUS_SUCCESS;
  }
  bool detectRate = false;
  int rateRequests = 0;
  bool underrun() const { return m_bUnderrun; }
  ULONGLONG byteLimit() const { return m_ByteLimit; }
  const IsoSizeSet& live() const { return m_Live; }
};

template <class T, class... Args>
T* NewStream(Args&&... args) {
  T* s = new (NonPagedPool, kIsoStreamTag) T(std::forward<Args>(args)...);
  if (s) s->NonDelegatingAddRef();
  return s;
}

inline NTSTATUS CreateIsoTestFamily(PUNKNOWN* inner, PUNKNOWN outer) {
  return CreateDeviceFamilyObject<IsoTestFamily>(inner, outer);
}

struct IsoRig {
  struct FactoryInPlace {
    plat::SeamRestorer<FamilyFactoryTable> restore =
        g_FamilyFactorySeam.Change([](FamilyFactoryTable& f) { f[ChipFamilyG] = CreateIsoTestFamily; });
  };
  static sim::Uac1Config DeviceConfig(sim::PcmFormat render, sim::PcmFormat capture) {
    sim::Uac1Config c;
    c.render = render;
    c.capture = capture;
    return c;
  }
  static std::unique_ptr<sim::DeviceModel> Device(const sim::Uac1Config& c) {
    return std::make_unique<IsoTestDevice>(c);
  }

  explicit IsoRig(sim::Uac1Config config = {}, plat::usb::BusConfig bus = {}, plat::MachineConfig machine = {})
      : rig(Device(config), bus, machine) {
    model = static_cast<IsoTestDevice*>(rig.device);
    EXPECT_EQ(rig.Start(), STATUS_SUCCESS);
    family = static_cast<IsoTestFamily*>(rig.adapter->GetDeviceFamily());
  }
  // Render interface 1 sized for the device's format at 48 kHz.
  TestRender* NewRender(USHORT maxPacket = 768, USHORT maxUrb = 7680) {
    TestRender* r = NewStream<TestRender>(rig.unknown, 1u, maxPacket, maxUrb);
    EXPECT_EQ(r->InitIsoStream(nullptr), STATUS_SUCCESS);
    return r;
  }
  TestCapture* NewCapture() {
    TestCapture* c = NewStream<TestCapture>(rig.unknown, 2u);
    EXPECT_EQ(c->InitIsoStream(nullptr), STATUS_SUCCESS);
    return c;
  }
  plat::Machine& machine() { return rig.machine; }
  plat::usb::Bus& bus() { return rig.bus; }
  void Run(int64_t ms) { rig.machine.RunFor(ms * plat::kTicksPerMs); }
  uint8_t Alternate(uint8_t iface) {
    uint8_t alt = 0;
    rig.bus.WithDevice(rig.port, [&](plat::usb::Device& d) { alt = static_cast<sim::DeviceModel&>(d).AlternateSetting(iface); });
    return alt;
  }

  FactoryInPlace factory;
  AdapterRig rig;
  IsoTestDevice* model = nullptr;
  IsoTestFamily* family = nullptr;
};

// A 2 ms periodic kernel timer whose DPC runs `tick`.
class TickPump {
 public:
  explicit TickPump(std::function<void()> tick) : tick_(std::move(tick)) {
    KeInitializeTimerEx(&timer_, NotificationTimer);
    KeInitializeDpc(&dpc_, &TickPump::Run, this);
    LARGE_INTEGER due;
    due.QuadPart = -2 * plat::kTicksPerMs;
    KeSetTimerEx(&timer_, due, 2, &dpc_);
  }
  ~TickPump() { Cancel(); }
  void Cancel() {
    if (!armed_) return;
    armed_ = false;
    KeCancelTimer(&timer_);
    KeRemoveQueueDpc(&dpc_);
    KeFlushQueuedDpcs();
  }

 private:
  static VOID Run(PKDPC, PVOID self, PVOID, PVOID) {
    auto* p = static_cast<TickPump*>(self);
    if (p->armed_) p->tick_();
  }
  std::function<void()> tick_;
  KTIMER timer_;
  KDPC dpc_;
  bool armed_ = true;
};

// Frames of the counter pattern after the silence a stream starts with: a
// lost, repeated or stale frame, or silence in the middle, is a break.
class SilenceThenCounterSink : public sim::AudioSink {
 public:
  explicit SilenceThenCounterSink(uint32_t start) : check_(start) {}
  void Write(const sim::PcmFormat& f, std::span<const uint8_t> frames) override {
    size_t fb = f.FrameBytes();
    size_t i = 0;
    while (!started_ && i < frames.size()) {
      bool silent = true;
      for (size_t b = 0; b < fb; ++b) silent = silent && frames[i + b] == 0;
      if (!silent) {
        started_ = true;
        break;
      }
      ++leading_;
      i += fb;
    }
    total_ += frames.size() / fb;
    if (started_ && i < frames.size()) {
      check_.Feed(f, frames.subspan(i));
      counted_ += (frames.size() - i) / fb;
    }
  }
  void Gap(const sim::PcmFormat&, size_t frames) override { gaps_ += frames; }
  const sim::CounterCheck& check() const { return check_; }
  uint64_t leading() const { return leading_; }
  uint64_t counted() const { return counted_; }
  uint64_t total() const { return total_; }
  uint64_t gaps() const { return gaps_; }

 private:
  sim::CounterCheck check_;
  bool started_ = false;
  uint64_t leading_ = 0, counted_ = 0, total_ = 0, gaps_ = 0;
};

}  // namespace usbtest
