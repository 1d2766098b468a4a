// The capture engine on the main miniport with a stand-in adapter whose
// capture channel is a plain buffer with a position the test sets, stand-in
// effects that log what they are asked, and clients that keep what they
// receive: Init's steps and its unwinding, the client slots, the order of
// the effects on a span, the work ring's wrap, the loopback sources through
// the format broker, copy protection, the skipped tick, format and power
// changes, and the three hooks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "captureengine.h"
#include "capturehooks.h"
#include "echocanceleffect.h"
#include "effectfactories.h"
#include "faults.h"
#include "miniport_rig.h"
#include "mixerline.h"
#include "mixerlines.h"
#include "pool.h"
#include "queryinterface.h"
#include "ticktimer.h"

namespace {

using minitest::MiniportRig;
using minitest::Plan;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr ULONG kFake = minitest::kFakeTag;

std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

std::string Format(const char* pattern, long a) { return pattern + std::to_string(a) + ")"; }

// --- Stand-ins ------------------------------------------------------------------------------

class FakeEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = kFake;
  FakeEffect(PUNKNOWN outer, const char* name) : CEffectBase(outer), m_Name(name) {}
  STDMETHODIMP SetParameters(PVOID data, ULONG size) override {
    if (size >= 8) std::memcpy(&lastRate, static_cast<PUCHAR>(data) + 4, 4);
    Log().push_back(m_Name + " SetParameters(" + std::to_string(size) + ")");
    return STATUS_SUCCESS;
  }
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG) override {
    values.push_back({left ? *left : 0x7777, right ? *right : 0x7777});
    return STATUS_SUCCESS;
  }
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override {
    if (size != 4) return STATUS_INVALID_PARAMETER;
    const SHORT peaks[2] = {1234, -321};
    std::memcpy(data, peaks, 4);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Process(PVOID, ULONG count) override {
    Log().push_back(m_Name + " Process(" + std::to_string(count) + ")");
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Reset() override {
    Log().push_back(m_Name + " Reset");
    return STATUS_SUCCESS;
  }
  std::vector<std::pair<LONG, LONG>> values;
  ULONG lastRate = 0;

 private:
  std::string m_Name;
};

IAudioEffect* NewFake(const char* name) {
  IAudioEffect* effect = nullptr;
  FakeEffect* object = NewEffectObject<FakeEffect>(nullptr, name);
  if (!object || !NT_SUCCESS(HandOutEffect(object, &effect))) return nullptr;
  return effect;
}
FakeEffect* AsFake(IAudioEffect* effect) { return static_cast<FakeEffect*>(effect); }

// What the effect factories and the line store answer.
struct ServicePlan {
  NTSTATUS volume = STATUS_SUCCESS;
  NTSTATUS dcCut = STATUS_SUCCESS;
  NTSTATUS echo = STATUS_SUCCESS;
  NTSTATUS array = STATUS_SUCCESS;
  std::map<ULONG, LONG> lines;  // mixer line -> word 2 of its record (0: mono)
  std::vector<std::string> made;
  int volumes = 0;
};
ServicePlan& Services() {
  static ServicePlan plan;
  return plan;
}

NTSTATUS Made(NTSTATUS status, const char* name, IAudioEffect** out) {
  Services().made.push_back(name);
  if (!NT_SUCCESS(status)) return status;
  *out = NewFake(name);
  return *out ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
NTSTATUS FakeVolume(IAudioEffect** out, ULONG width, PUNKNOWN) {
  EXPECT_EQ(width, 16u);
  return Made(Services().volume, Services().volumes++ == 0 ? "recvol" : "micvol", out);
}
NTSTATUS FakeDcCut(IAudioEffect** out, PUNKNOWN) { return Made(Services().dcCut, "dccut", out); }
NTSTATUS FakeEcho(IAudioEffect** out, IMiniportPrivate*, PDEVICE_OBJECT, ULONG rate, PUNKNOWN) {
  EXPECT_EQ(rate, 48000u);
  return Made(Services().echo, "ec", out);
}
NTSTATUS FakeArray(IAudioEffect** out, IMiniportPrivate*, PDEVICE_OBJECT, PUNKNOWN) {
  return Made(Services().array, "array", out);
}
BOOLEAN FakeHasLine(CMiniportAA*, ULONG line) { return Services().lines.count(line) != 0; }
NTSTATUS FakeLineInfo(CMiniportAA*, ULONG line, ControlRange* record) {
  *record = ControlRange{};
  record->Exposed = Services().lines.at(line);
  return STATUS_SUCCESS;
}

// The capture channel: a buffer whose write position the test sets.
class FakeChannel : public CUnknown, public IVirtualDmaStream, public IDmaChannel {
 public:
  FakeChannel() : CUnknown(nullptr) {}
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP Open() override { return STATUS_SUCCESS; }
  STDMETHODIMP SetFormatAndStart(PWAVEFORMATEX, UCHAR, UCHAR, RateChangeCallback*) override { return STATUS_SUCCESS; }
  STDMETHODIMP Close() override {
    Log().push_back("channel Close");
    closed = true;
    static_cast<IVirtualDmaStream*>(this)->Release();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Start() override {
    Log().push_back("channel Start");
    started = true;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Stop() override {
    Log().push_back("channel Stop");
    started = false;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Reserved6() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Reserved7() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Reserved8() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP StoreFormat(PWAVEFORMATEX format) override {
    Log().push_back(Format("channel StoreFormat(", static_cast<long>(format->nSamplesPerSec)));
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(ULONG) GetPosition() override { return started ? position : 0; }
  STDMETHODIMP SetWritePosition(ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP SetState(ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS) override {
    buffer.assign(size, 0);
    for (ULONG i = 0; i + 1 < size; i += 2) {
      const SHORT sample = static_cast<SHORT>(i / 2 + 1);
      std::memcpy(&buffer[i], &sample, 2);
    }
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(void) FreeBuffer() override {}
  STDMETHODIMP_(ULONG) TransferCount() override { return 0; }
  STDMETHODIMP_(ULONG) MaximumBufferSize() override { return 0x10000; }
  STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return static_cast<ULONG>(buffer.size()); }
  STDMETHODIMP_(ULONG) BufferSize() override { return static_cast<ULONG>(buffer.size()); }
  STDMETHODIMP_(void) SetBufferSize(ULONG) override {}
  STDMETHODIMP_(PVOID) SystemAddress() override { return buffer.data(); }
  STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override { return PHYSICAL_ADDRESS{}; }
  STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
  STDMETHODIMP_(void) CopyTo(PVOID, PVOID, ULONG) override {}
  STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG bytes) override {
    const PUCHAR from = static_cast<PUCHAR>(source);
    EXPECT_TRUE(from >= buffer.data() && from + bytes <= buffer.data() + buffer.size()) << "a copy outside the ring";
    std::memcpy(destination, source, bytes);
  }

  std::vector<UCHAR> buffer;
  ULONG position = 0;
  bool started = false;
  bool closed = false;
};
NTSTATUS FakeChannel::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, static_cast<IVirtualDmaStream*>(this)},
                              {IID_IVirtualDmaStream, static_cast<IVirtualDmaStream*>(this)},
                              {IID_IDmaChannel, static_cast<IDmaChannel*>(this)}});
}

class ChannelAdapter : public CUnknown, public IAdapterCommon {
 public:
  explicit ChannelAdapter(PDEVICE_OBJECT device) : CUnknown(nullptr), m_pDevice(device) {}
  ~ChannelAdapter() override {
    if (channel) static_cast<IVirtualDmaStream*>(channel)->Release();
  }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP Init(PRESOURCELIST, PDEVICE_OBJECT, PDeviceIds) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return m_pDevice; }
  STDMETHODIMP OpenDmaChannel(DmaChannelRequest* request, IVirtualDmaStream** out) override {
    ++opens;
    lastRequest = *request;
    Log().push_back(Format("open(", static_cast<long>(request->Format.nSamplesPerSec)));
    if (!NT_SUCCESS(openStatus)) return openStatus;
    if (channel) static_cast<IVirtualDmaStream*>(channel)->Release();
    channel = new (NonPagedPool, kFake) FakeChannel();
    if (!channel) return STATUS_INSUFFICIENT_RESOURCES;
    static_cast<IVirtualDmaStream*>(channel)->AddRef();  // ours
    static_cast<IVirtualDmaStream*>(channel)->AddRef();  // the opener's, which Close gives back
    *out = channel;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP GetDeviceInfo(ULONG info[3]) override {
    info[0] = info[1] = info[2] = 0;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP DispatchIrp(PDEVICE_OBJECT, PIRP) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(BOOLEAN) IsConnected() override { return TRUE; }

  FakeChannel* channel = nullptr;
  int opens = 0;
  NTSTATUS openStatus = STATUS_SUCCESS;
  DmaChannelRequest lastRequest = {};

 private:
  PDEVICE_OBJECT m_pDevice;
};
NTSTATUS ChannelAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(
      iid, object,
      {{IID_IUnknown, static_cast<IAdapterCommon*>(this)}, {IID_IAdapterCommon, static_cast<IAdapterCommon*>(this)}});
}

// The render side's ring as the hardware render stream shows it.
class FakeRenderInfo : public CUnknown, public IRenderBufferInfo {
 public:
  FakeRenderInfo(USHORT tag, USHORT channels, USHORT bits, ULONG frames) : CUnknown(nullptr) {
    format.wFormatTag = tag;
    format.nChannels = channels;
    format.nSamplesPerSec = 48000;
    format.wBitsPerSample = bits;
    format.cbSize = 22;  // not taken
    ring.assign(frames * channels * bits / 8, 0);
  }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP GetBufferInfo(BYTE** address, ULONG* bytes, WAVEFORMATEX* out) override {
    *address = ring.data();
    *bytes = static_cast<ULONG>(ring.size());
    std::memcpy(out, &format, sizeof(WAVEFORMATEX));
    return STATUS_SUCCESS;
  }
  STDMETHODIMP GetWritePosition(ULONG* offset) override {
    *offset = write;
    return writeStatus;
  }
  template <class T>
  void Put(ULONG index, T value) {
    std::memcpy(&ring[index * sizeof(T)], &value, sizeof(T));
  }
  WAVEFORMATEX format = {};
  std::vector<UCHAR> ring;
  ULONG write = 0;
  NTSTATUS writeStatus = STATUS_SUCCESS;
};
NTSTATUS FakeRenderInfo::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, static_cast<IRenderBufferInfo*>(this)},
                              {IID_IRenderBufferInfo, static_cast<IRenderBufferInfo*>(this)}});
}

struct Sink final : ICaptureSink {
  explicit Sink(std::string n) : name(std::move(n)) {}
  NTSTATUS OnData(BYTE* data, ULONG bytes) override {
    Log().push_back(name + " OnData(" + std::to_string(bytes) + ")");
    spans.push_back(bytes);
    received.insert(received.end(), data, data + bytes);
    return STATUS_SUCCESS;
  }
  NTSTATUS OnFormatChange(const WAVEFORMATEX* format) override {
    Log().push_back(Format((name + " OnFormatChange(").c_str(), static_cast<long>(format->nSamplesPerSec)));
    return STATUS_SUCCESS;
  }
  bool AllZero() const {
    for (UCHAR b : received) {
      if (b) return false;
    }
    return true;
  }
  std::string name;
  std::vector<ULONG> spans;
  std::vector<UCHAR> received;
};

WAVEFORMATEX Wants() {
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 48000;
  format.wBitsPerSample = 16;
  return format;
}

// --- The rig ----------------------------------------------------------------------------------

struct EngineOptions {
  bool playbackTap = false;
  bool mixtureTap = false;
};

class CaptureRig {
 public:
  CaptureRig() {
    Log().clear();
    Services() = ServicePlan{};
    g_CaptureEngineServices = {FakeVolume, FakeDcCut, FakeEcho, FakeArray, FakeHasLine, FakeLineInfo};
  }
  ~CaptureRig() {
    if (!finished_) Finish();
  }

  // The miniport's Init and the adapter; then the engine and its Init.
  void Prepare() {
    ASSERT_EQ(mp.InitBoth(), STATUS_SUCCESS);
    adapter = new (NonPagedPool, kFake) ChannelAdapter(mp.dm().Fdo());
    ASSERT_NE(adapter, nullptr);
    static_cast<IAdapterCommon*>(adapter)->AddRef();
    timer = CTickTimer::Create();
    ASSERT_NE(timer, nullptr);
    mp.dm().Context()->TickTimer = timer;
  }
  NTSTATUS Create(const EngineOptions& options = {}) {
    if (options.playbackTap) playTap = NewFake("playtap");
    if (options.mixtureTap) mixTap = NewFake("mixtap");
    NTSTATUS status = CreateCaptureEngine(mp.miniport, adapter, playTap, mixTap, &engine);
    if (!NT_SUCCESS(status)) return status;
    status = engine->Init();
    engine->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&control));
    return status;
  }
  NTSTATUS Build(const EngineOptions& options = {}) {
    Prepare();
    return Create(options);
  }
  CCaptureEngine* ce() { return static_cast<CCaptureEngine*>(engine); }
  FakeChannel* channel() { return adapter->channel; }
  CFormatBroker* broker() { return mp.miniport->m_pFormatBroker; }

  NTSTATUS AddAndStart(Sink& sink, bool slotZero = false) {
    WAVEFORMATEX format = slotZero ? WAVEFORMATEX{} : Wants();
    NTSTATUS status = engine->AddClient(&sink, &format);
    return NT_SUCCESS(status) ? control->StartClient(&sink) : status;
  }
  // Moves the device's write position on by `bytes` (mod the ring) and ticks.
  void Capture(ULONG bytes) {
    channel()->position = (channel()->position + bytes) % static_cast<ULONG>(channel()->buffer.size());
    EXPECT_EQ(control->ProcessTick(), STATUS_SUCCESS);
  }
  void ReleaseEngine() {
    if (control) control->Release();
    if (engine) engine->Release();
    control = nullptr;
    engine = nullptr;
    if (playTap) playTap->Release();
    if (mixTap) mixTap->Release();
    playTap = mixTap = nullptr;
  }
  std::vector<std::string> Finish() {
    finished_ = true;
    ReleaseEngine();
    if (adapter) static_cast<IAdapterCommon*>(adapter)->Release();
    adapter = nullptr;
    if (timer) {
      mp.dm().Context()->TickTimer = nullptr;
      delete timer;
      timer = nullptr;
    }
    g_CaptureEngineServices = g_BuiltInCaptureEngineServices;
    return mp.Finish();
  }

  MiniportRig mp;
  ChannelAdapter* adapter = nullptr;
  CTickTimer* timer = nullptr;
  IAudioEffect* playTap = nullptr;
  IAudioEffect* mixTap = nullptr;
  ICaptureEngine* engine = nullptr;
  ICaptureControl* control = nullptr;

 private:
  bool finished_ = false;
};

// --- Init -----------------------------------------------------------------------------------

struct InitCase {
  const char* name;
  ULONG capabilities;
  LONG keepDc;  // "DisabeRemoveDc"; -1: not stored
  bool monitorFeatures;
  std::vector<std::string> made;
  bool broker;
  bool noMicVolume;
};

TEST(CaptureEngineTest, InitBuildsWhatThePairOffers) {
  const InitCase cases[] = {
      {"capture only", kPairCaptures, -1, false, {"recvol", "micvol"}, false, true},
      {"render and capture", kPairRenders | kPairCaptures, -1, false, {"recvol", "micvol"}, true, true},
      {"echo canceller (0x04)", kPairCaptures | 0x04, -1, false, {"ec", "recvol", "micvol"}, false, true},
      {"echo canceller (0x08)", kPairCaptures | 0x08, -1, false, {"ec", "recvol", "micvol"}, false, true},
      {"microphone array first", kPairCaptures | 0x14, -1, false, {"array", "ec", "recvol", "micvol"}, false, true},
      {"DC removal kept", kPairCaptures, 1, false, {"recvol", "micvol"}, false, true},
      {"DC removal on", kPairCaptures, 0, false, {"recvol", "micvol", "dccut"}, false, true},
      {"monitor features", kPairCaptures, -1, true, {"recvol", "micvol"}, false, false},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    Plan().pair.CapabilityBits = c.capabilities;
    Plan().features[3] = Plan().topologyFeatures[2] = c.monitorFeatures;
    if (c.keepDc >= 0) rig.mp.StoreDword(u"DisabeRemoveDc", static_cast<ULONG>(c.keepDc));
    ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
    EXPECT_EQ(Services().made, c.made);
    EXPECT_EQ(rig.broker() != nullptr, c.broker);
    EXPECT_EQ(rig.ce()->NoMicVolume() != 0, c.noMicVolume);
    EXPECT_EQ(rig.ce()->WorkRingBytes(), 4096u);
    EXPECT_FALSE(rig.ce()->ChannelOpen());
    rig.ReleaseEngine();
    EXPECT_EQ(rig.mp.miniport->m_pFormatBroker, nullptr) << "the engine deletes the broker it made";
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
}

TEST(CaptureEngineTest, AbsentEffectsAreSkippedAndOtherEffectFailuresEndInit) {
  {
    CaptureRig rig;
    Plan().pair.CapabilityBits = kPairCaptures | 0x14;
    Services().echo = Services().array = Services().volume = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(rig.Build(), STATUS_SUCCESS);
    SHORT levels[2] = {7, 7};
    EXPECT_EQ(rig.ce()->GetInputLevels(levels), STATUS_SUCCESS);
    EXPECT_THAT(levels, ElementsAre(0, 0));
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
  {
    CaptureRig rig;
    Plan().pair.CapabilityBits = kPairCaptures | 0x04;
    Services().echo = STATUS_DEVICE_CONFIGURATION_ERROR;
    EXPECT_EQ(rig.Build(), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
}

// Fails the n-th pool allocation from the engine's creation on, for every
// n until creation and Init make fewer: each failure is returned and the
// engine's release leaves nothing of it.
TEST(CaptureEngineTest, EveryAllocationFailureOfInitUnwinds) {
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n);
    CaptureRig rig;
    Plan().pair.CapabilityBits = kPairRenders | kPairCaptures | 0x14;
    rig.mp.StoreDword(u"DisabeRemoveDc", 0);
    rig.Prepare();
    const size_t fakes = rig.mp.dm().machine().pool().Stats(kFake).liveBlocks;
    rig.mp.dm().machine().faults().FailNth(plat::FaultKind::Pool, n);
    const NTSTATUS status = rig.Create({true, true});
    const bool injected = rig.mp.dm().machine().faults().Injected(plat::FaultKind::Pool) != 0;
    rig.mp.dm().machine().faults().Clear();
    rig.ReleaseEngine();
    EXPECT_EQ(rig.mp.dm().machine().pool().Stats(kCaptureRingTag).liveBlocks, 0u);
    EXPECT_EQ(rig.mp.dm().machine().pool().Stats(kFake).liveBlocks, fakes);
    EXPECT_EQ(rig.mp.miniport->m_pFormatBroker, nullptr);
    ASSERT_THAT(rig.Finish(), IsEmpty());
    if (!injected) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      break;
    }
    ASSERT_LT(n, 200u) << "the sweep does not end";
  }
}

// The miniport's own wave Init with the built-in factory: the engine and
// the broker are built, and a failure of any allocation on the way unwinds
// the whole Init.
TEST(CaptureEngineTest, TheWaveInitBuildsTheEngineAndUnwindsEveryAllocationFailure) {
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n);
    CaptureRig rig;
    g_MiniportFactories.CreateCaptureEngine = g_BuiltInMiniportFactories.CreateCaptureEngine;
    rig.mp.StoreDword(u"DisabeRemoveDc", 0);
    ASSERT_EQ(rig.mp.InitTopology(), STATUS_SUCCESS);
    rig.mp.dm().machine().faults().FailNth(plat::FaultKind::Pool, n);
    const NTSTATUS status = rig.mp.InitWave();
    const bool injected = rig.mp.dm().machine().faults().Injected(plat::FaultKind::Pool) != 0;
    rig.mp.dm().machine().faults().Clear();
    if (NT_SUCCESS(status)) {
      EXPECT_NE(rig.broker(), nullptr);
      // The capture engine, and the control-list entry of the speaker gain
      // effect (the same tag) unless its registration, which nobody checks,
      // was the allocation that failed.
      const size_t live = rig.mp.dm().machine().pool().Stats(kCaptureEngineTag).liveBlocks;
      EXPECT_GE(live, 1u);
      EXPECT_LE(live, rig.mp.miniport->SpeakerGain() ? 2u : 1u);
    } else {
      EXPECT_EQ(rig.broker(), nullptr);
      EXPECT_EQ(rig.mp.dm().machine().pool().Stats(kCaptureRingTag).liveBlocks, 0u);
    }
    ASSERT_THAT(rig.Finish(), IsEmpty());
    if (!injected) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      break;
    }
    ASSERT_LT(n, 200u) << "the sweep does not end";
  }
}

// --- The channel and the clients ------------------------------------------------------------

struct RateCase {
  ULONG rateBits;
  ULONG rate;
  ULONG ringBytes;
};

TEST(CaptureEngineTest, TheChannelOpensAtTheHighestRateWithRingsOf256FramesPerStep) {
  const RateCase cases[] = {
      {0x30, 48000, 4096}, {0x04, 16000, 1024}, {0x01, 8000, 1024},   {0x11, 44100, 4096},
      {0x80, 192000, 17408}, {0x40, 96000, 8192}, {0x00, 48000, 4096},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.rateBits);
    CaptureRig rig;
    Plan().pair.CaptureRateBits = c.rateBits;
    ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
    Sink sink("a");
    WAVEFORMATEX format = Wants();
    ASSERT_EQ(rig.engine->AddClient(&sink, &format), STATUS_SUCCESS);
    const DmaChannelRequest& request = rig.adapter->lastRequest;
    EXPECT_EQ(request.FilterPair, 0u);
    EXPECT_EQ(request.Capture, 1u);
    EXPECT_EQ(request.SecondStream, 0u);
    EXPECT_EQ(request.Format.nSamplesPerSec, c.rate);
    EXPECT_EQ(request.Format.nBlockAlign, 0u);
    EXPECT_EQ(format.nSamplesPerSec, c.rate);
    EXPECT_EQ(format.nChannels, 2u);
    EXPECT_EQ(format.wBitsPerSample, 16u);
    EXPECT_EQ(format.nBlockAlign, 4u);
    EXPECT_EQ(rig.ce()->DeviceRingBytes(), c.ringBytes);
    EXPECT_EQ(rig.channel()->buffer.size(), c.ringBytes);
    EXPECT_EQ(rig.ce()->WorkRingBytes(), c.ringBytes);
    EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
    EXPECT_THAT(rig.Finish(), IsEmpty());
  }
}

TEST(CaptureEngineTest, SevenOrdinaryClientsAndTheSlotZeroClientAreServedAndMoreAreRefused) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  std::vector<Sink> sinks;
  for (int i = 0; i < 9; ++i) sinks.emplace_back("s" + std::to_string(i));
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(rig.AddAndStart(sinks[i]), STATUS_SUCCESS) << i;
  EXPECT_EQ(rig.AddAndStart(sinks[8]), STATUS_INSUFFICIENT_RESOURCES) << "an eighth ordinary client";
  EXPECT_EQ(rig.AddAndStart(sinks[0], true), STATUS_SUCCESS);
  EXPECT_EQ(rig.adapter->opens, 1) << "one channel for all";
  EXPECT_EQ(rig.ce()->ActiveMask(), 0xFFu);
  // Another all-zero client replaces the slot-0 one.
  Sink monitor("m");
  EXPECT_EQ(rig.AddAndStart(monitor, true), STATUS_SUCCESS);
  Log().clear();
  rig.Capture(64);
  EXPECT_THAT(Log(), ElementsAre("recvol Process(16)", "s1 OnData(64)", "s2 OnData(64)", "s3 OnData(64)", "s4 OnData(64)", "s5 OnData(64)",
                                 "s6 OnData(64)", "s7 OnData(64)", "m OnData(64)"));
  EXPECT_EQ(rig.engine->RemoveClient(&sinks[0]), STATUS_UNSUCCESSFUL) << "replaced: no longer registered";
  EXPECT_EQ(rig.engine->RemoveClient(&sinks[8]), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.control->StartClient(&sinks[8]), STATUS_UNSUCCESSFUL);
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(rig.engine->RemoveClient(&sinks[i]), STATUS_SUCCESS);
  EXPECT_FALSE(rig.channel()->closed);
  EXPECT_EQ(rig.engine->RemoveClient(&monitor), STATUS_SUCCESS);
  EXPECT_TRUE(rig.channel()->closed) << "the last client closes the channel";
  EXPECT_FALSE(rig.ce()->Started());
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, TheTickRunsWhileAClientIsStartedAndAddingAgainReopensTheChannel) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  WAVEFORMATEX format = Wants();
  ASSERT_EQ(rig.engine->AddClient(&sink, &format), STATUS_SUCCESS);
  EXPECT_EQ(rig.ce()->TickSlot(), -1);
  ASSERT_EQ(rig.control->StartClient(&sink), STATUS_SUCCESS);
  EXPECT_TRUE(rig.channel()->started);
  EXPECT_EQ(rig.timer->ClientCount(), 1u);
  // The device moves on by 96 frames a tick; the timer's ticks take it all.
  for (int tick = 0; tick < 5; ++tick) {
    rig.channel()->position += 384;
    rig.mp.dm().machine().RunFor(2 * plat::kTicksPerMs);
  }
  rig.mp.dm().machine().RunFor(2 * plat::kTicksPerMs);
  EXPECT_EQ(sink.received.size(), 1920u);
  EXPECT_EQ(std::memcmp(sink.received.data(), rig.channel()->buffer.data(), 1920), 0);
  Log().clear();
  ASSERT_EQ(rig.control->StopClient(&sink), STATUS_SUCCESS);
  EXPECT_EQ(rig.timer->ClientCount(), 0u);
  EXPECT_EQ(rig.ce()->TickSlot(), -1);
  EXPECT_THAT(Log(), ElementsAre("channel Stop", "recvol Reset"));
  ASSERT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_TRUE(rig.channel()->closed);
  format = Wants();
  ASSERT_EQ(rig.engine->AddClient(&sink, &format), STATUS_SUCCESS);
  EXPECT_EQ(rig.adapter->opens, 2);
  EXPECT_FALSE(rig.channel()->closed) << "a new channel";
  EXPECT_EQ(rig.ce()->WorkRingBytes(), 4096u);
  ASSERT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, AChannelThatCannotOpenFailsTheFirstClient) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  rig.adapter->openStatus = STATUS_DEVICE_BUSY;
  Sink sink("a");
  WAVEFORMATEX format = Wants();
  EXPECT_EQ(rig.engine->AddClient(&sink, &format), STATUS_DEVICE_BUSY);
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_UNSUCCESSFUL) << "not registered";
  rig.adapter->openStatus = STATUS_SUCCESS;
  EXPECT_EQ(rig.engine->AddClient(&sink, &format), STATUS_SUCCESS);
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// --- The tick -------------------------------------------------------------------------------

TEST(CaptureEngineTest, EachSpanPassesTheEffectsInTheirOrderThenTheClientsWithSlotZeroLast) {
  CaptureRig rig;
  Plan().pair.CapabilityBits = kPairRenders | kPairCaptures | 0x14;
  Plan().features[3] = Plan().topologyFeatures[2] = 1;
  rig.mp.StoreDword(u"DisabeRemoveDc", 0);
  ASSERT_EQ(rig.Build({true, true}), STATUS_SUCCESS);
  Sink a("a"), b("b"), monitor("m");
  ASSERT_EQ(rig.AddAndStart(a), STATUS_SUCCESS);
  ASSERT_EQ(rig.AddAndStart(monitor, true), STATUS_SUCCESS);
  ASSERT_EQ(rig.AddAndStart(b), STATUS_SUCCESS);
  Log().clear();
  rig.Capture(400);  // 100 frames; the first tick only arms the mixture tap
  rig.Capture(400);
  const std::vector<std::string> span = {"ec Process(100)",     "array Process(100)",  "playtap Process(400)",
                                         "dccut Process(100)",  "recvol Process(100)", "a OnData(400)",
                                         "b OnData(400)",       "micvol Process(100)", "m OnData(400)"};
  std::vector<std::string> expected = span;
  expected.insert(expected.end(), span.begin(), span.end());
  expected.push_back("mixtap Process(400)");
  EXPECT_EQ(Log(), expected);
  SHORT levels[2] = {};
  EXPECT_EQ(rig.ce()->GetInputLevels(levels), STATUS_SUCCESS);
  EXPECT_THAT(levels, ElementsAre(1234, -321));
  for (Sink* s : {&a, &b, &monitor}) EXPECT_EQ(rig.engine->RemoveClient(s), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, DataAcrossTheRingsEndsArrivesAsTwoSpansInOrder) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  rig.Capture(3000);
  rig.Capture(2096);  // from 3000 over the end of both 4096-byte rings to 1000
  rig.Capture(3);     // less than a frame: nothing yet
  EXPECT_THAT(sink.spans, ElementsAre(3000u, 1096u, 1000u));
  const std::vector<UCHAR>& device = rig.channel()->buffer;
  std::vector<UCHAR> expected(device.begin(), device.end());
  expected.insert(expected.end(), device.begin(), device.begin() + 1000);
  EXPECT_EQ(sink.received, expected);
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, ATickDuringAConfigurationIsSkippedAndItsDataComesWithTheNext) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  rig.mp.miniport->LockConfiguration();
  rig.Capture(400);
  rig.Capture(400);
  rig.mp.miniport->UnlockConfiguration();
  EXPECT_TRUE(sink.spans.empty());
  EXPECT_EQ(rig.ce()->SkippedTicks(), 2u);
  rig.Capture(0);
  EXPECT_THAT(sink.spans, ElementsAre(800u));
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, AFormatChangeOfTheChannelReachesTheClientsAndRestartsTheChannel) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  rig.Capture(400);
  Log().clear();
  WAVEFORMATEX changed = Wants();
  changed.nSamplesPerSec = 44100;
  RateChangeCallback* callback = rig.adapter->lastRequest.Callback;
  ASSERT_NE(callback, nullptr);
  callback->Function(callback->Context, &changed);
  EXPECT_THAT(Log(), ElementsAre("channel Stop", "channel StoreFormat(44100)", "a OnFormatChange(44100)",
                                 "recvol SetParameters(16)", "channel Start"));
  EXPECT_EQ(rig.ce()->Format().nSamplesPerSec, 44100u);
  EXPECT_EQ(rig.ce()->Format().nAvgBytesPerSec, 176400u);
  // Capture goes on from the ring's start.
  sink.received.clear();
  rig.channel()->position = 0;
  rig.Capture(40);
  EXPECT_EQ(std::memcmp(sink.received.data(), rig.channel()->buffer.data(), 40), 0);
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, PowerDownStopsTheChannelAndD0StartsItAgainWithTheFormat) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  EXPECT_EQ(rig.control->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_FALSE(rig.ce()->Suspended()) << "nothing to stop before a start";
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  rig.Capture(400);
  Log().clear();
  EXPECT_EQ(rig.control->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_TRUE(rig.ce()->Suspended());
  rig.Capture(0);
  EXPECT_EQ(rig.control->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_FALSE(rig.ce()->Suspended());
  EXPECT_THAT(Log(), ElementsAre("channel Stop", "channel StoreFormat(48000)", "channel Start"));
  // The restarted channel counts from its start again: no stale bytes.
  rig.channel()->position = 0;
  sink.received.clear();
  rig.Capture(40);
  EXPECT_THAT(sink.spans, ElementsAre(400u, 40u));
  EXPECT_EQ(std::memcmp(sink.received.data(), rig.channel()->buffer.data(), 40), 0);
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// --- Loopback sources -----------------------------------------------------------------------

TEST(CaptureEngineTest, WaveOutAsSourceNeverOpensTheChannelAndRecordsSilenceOrTheRenderOutput) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  ASSERT_NE(rig.broker(), nullptr);
  rig.broker()->SetMode(1);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  EXPECT_TRUE(rig.ce()->LoopbackMode());
  // Nothing registered: silence paced by the clock, 96 frames each 2 ms.
  rig.mp.dm().machine().RunFor(10 * plat::kTicksPerMs + plat::kTicksPerUs);
  EXPECT_EQ(sink.received.size(), 1920u);
  EXPECT_TRUE(sink.AllZero());
  // A render stream registers: after one tick to synchronise, its output.
  auto* render = new (NonPagedPool, kFake) FakeRenderInfo(WAVE_FORMAT_PCM, 2, 16, 256);
  render->AddRef();
  for (ULONG i = 0; i < 512; ++i) render->Put<SHORT>(i, static_cast<SHORT>(i + 1));
  ASSERT_EQ(rig.broker()->RegisterRenderInfo(render), STATUS_SUCCESS);
  render->write = 40;
  rig.control->ProcessTick();
  sink.received.clear();
  render->write = 240;  // 50 frames
  rig.control->ProcessTick();
  ASSERT_EQ(sink.received.size(), 200u);
  EXPECT_EQ(std::memcmp(sink.received.data(), render->ring.data() + 40, 200), 0);
  // A copy-protected stream plays: silence.
  rig.mp.miniport->m_bSoftwareStereoMix = TRUE;
  rig.mp.miniport->m_nCopyProtected = 1;
  sink.received.clear();
  render->write = 440;
  rig.control->ProcessTick();
  EXPECT_EQ(sink.received.size(), 200u);
  EXPECT_TRUE(sink.AllZero());
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_EQ(rig.adapter->opens, 0);
  EXPECT_EQ(rig.broker()->UnregisterRenderInfo(), STATUS_SUCCESS);
  render->Release();
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, CopyProtectionSilencesTheDeviceWhileStereoMixIsSelected) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  rig.mp.miniport->m_nCopyProtected = 1;
  rig.Capture(400);
  EXPECT_FALSE(sink.AllZero()) << "the device's own signal stays while no loopback source is chosen";
  rig.mp.miniport->m_bSoftwareStereoMix = TRUE;
  sink.received.clear();
  rig.Capture(400);
  EXPECT_EQ(sink.received.size(), 400u);
  EXPECT_TRUE(sink.AllZero());
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, StereoMixAddsTheRenderOutputToTheDeviceSignal) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  rig.mp.miniport->m_bRecSelLoopback = TRUE;
  rig.mp.miniport->m_bSoftwareStereoMix = TRUE;
  rig.broker()->SetMode(1);
  auto* render = new (NonPagedPool, kFake) FakeRenderInfo(WAVE_FORMAT_PCM, 2, 16, 256);
  render->AddRef();
  for (ULONG i = 0; i < 512; ++i) render->Put<SHORT>(i, 1000);
  ASSERT_EQ(rig.broker()->RegisterRenderInfo(render), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  EXPECT_EQ(rig.adapter->opens, 1) << "stereo mix records the device";
  render->write = 0;
  rig.Capture(40);  // synchronises the broker: device data alone
  render->write = 400;
  rig.Capture(40);
  ASSERT_EQ(sink.received.size(), 80u);
  for (ULONG i = 0; i < 20; ++i) {
    SHORT sample;
    std::memcpy(&sample, &sink.received[40 + 2 * i], 2);
    EXPECT_EQ(sample, static_cast<SHORT>(20 + i + 1 + 1000)) << i;
  }
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_EQ(rig.broker()->UnregisterRenderInfo(), STATUS_SUCCESS);
  render->Release();
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, TheBrokersModeSwitchesTheSourceAndTellsTheClients) {
  CaptureRig rig;
  Plan().pair.CaptureRateBits = 0x10;  // the device records at 44100 Hz
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  FakeChannel* device = rig.channel();
  Log().clear();
  rig.broker()->SetMode(1);  // wave out chosen
  EXPECT_THAT(Log(), ElementsAre("channel Stop", "channel Close", "a OnFormatChange(48000)", "recvol SetParameters(16)"));
  EXPECT_TRUE(device->closed);
  EXPECT_EQ(rig.ce()->Format().nSamplesPerSec, 48000u);
  Log().clear();
  rig.broker()->SetMode(0);
  EXPECT_THAT(Log(), ElementsAre("open(44100)", "channel StoreFormat(44100)", "channel Stop", "channel StoreFormat(44100)",
                                 "a OnFormatChange(44100)", "recvol SetParameters(16)", "channel Start",
                                 "recvol SetParameters(16)"));
  EXPECT_FALSE(rig.ce()->LoopbackMode());
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// --- The format broker ----------------------------------------------------------------------

struct ReadCase {
  const char* name;
  USHORT tag, channels, bits;
  std::vector<LONG> samples;  // the render ring's first samples, in its sample width
  bool mix;
  std::vector<SHORT> before;  // the destination before the read
  std::vector<SHORT> after;   // two frames of 16-bit stereo
};

TEST(FormatBrokerTest, RenderOutputIsConvertedTo16BitStereo) {
  const ReadCase cases[] = {
      {"16-bit stereo copied", WAVE_FORMAT_PCM, 2, 16, {100, -100, 200, -200}, false, {9, 9, 9, 9}, {100, -100, 200, -200}},
      {"32-bit: upper halves", WAVE_FORMAT_PCM, 2, 32, {0x12345678, -0x10000, 0x7FFF0000, 0x00010000}, false, {0, 0, 0, 0},
       {0x1234, -1, 0x7FFF, 1}},
      {"6 channels: the first two", WAVE_FORMAT_PCM, 6, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false, {0, 0, 0, 0},
       {1, 2, 7, 8}},
      {"AC-3 copied as silence", 0x92, 2, 16, {100, 200, 300, 400}, false, {9, 9, 9, 9}, {0, 0, 0, 0}},
      {"AC-3 mixes nothing", 0x92, 2, 16, {100, 200, 300, 400}, true, {9, 9, 9, 9}, {9, 9, 9, 9}},
      {"mix clamps", WAVE_FORMAT_PCM, 2, 16, {5000, -5000, 10, -10}, true, {30000, -30000, 5, 5}, {32767, -32767, 15, -5}},
      {"mix of 32-bit", WAVE_FORMAT_PCM, 2, 32, {0x00100000, -0x00100000, 0, 0}, true, {1, 1, 1, 1}, {17, -15, 1, 1}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    plat::Machine machine;
    CFormatBroker* broker = new (NonPagedPool, kFormatBrokerTag) CFormatBroker();
    auto* render = new (NonPagedPool, kFake) FakeRenderInfo(c.tag, c.channels, c.bits, 8);
    render->AddRef();
    for (size_t i = 0; i < c.samples.size(); ++i) {
      if (c.bits == 16) render->Put<SHORT>(static_cast<ULONG>(i), static_cast<SHORT>(c.samples[i]));
      if (c.bits == 32) render->Put<LONG>(static_cast<ULONG>(i), c.samples[i]);
    }
    ASSERT_EQ(broker->RegisterRenderInfo(render), STATUS_SUCCESS);
    SHORT out[4];
    std::memcpy(out, c.before.data(), sizeof(out));
    ULONG bytes = sizeof(out);
    EXPECT_EQ(broker->ReadRenderOutput(out, &bytes, c.mix), STATUS_UNSUCCESSFUL) << "the first read synchronises";
    EXPECT_EQ(bytes, 0u);
    render->write = 3 * render->format.nChannels * c.bits / 8;  // three frames written, two read
    bytes = sizeof(out);
    ASSERT_EQ(broker->ReadRenderOutput(out, &bytes, c.mix), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 8u);
    EXPECT_THAT(out, ElementsAreArray(c.after));
    EXPECT_EQ(broker->UnregisterRenderInfo(), STATUS_SUCCESS);
    render->Release();
    delete broker;
    EXPECT_THAT(machine.Shutdown(), IsEmpty());
  }
}

TEST(FormatBrokerTest, RegistrationReadsAcrossTheRingsEndAndTheCallback) {
  plat::Machine machine;
  CFormatBroker* broker = new (NonPagedPool, kFormatBrokerTag) CFormatBroker();
  SHORT out[16];
  ULONG bytes = sizeof(out);
  EXPECT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_UNSUCCESSFUL) << "nothing registered";
  EXPECT_EQ(broker->UnregisterRenderInfo(), STATUS_UNSUCCESSFUL);
  std::vector<ULONG> rates;
  auto callback = [](PVOID context, const WAVEFORMATEX* format) {
    static_cast<std::vector<ULONG>*>(context)->push_back(format->nSamplesPerSec);
  };
  WAVEFORMATEX initial = {};
  broker->SetCallback(callback, &rates, &initial);
  EXPECT_EQ(initial.nSamplesPerSec, 48000u);
  EXPECT_EQ(initial.nBlockAlign, 4u);
  broker->SetMode(1);
  broker->SetMode(1);  // unchanged: no call
  EXPECT_EQ(broker->GetMode(), 1);
  auto* render = new (NonPagedPool, kFake) FakeRenderInfo(WAVE_FORMAT_PCM, 2, 16, 8);
  render->AddRef();
  render->format.nSamplesPerSec = 44100;
  for (ULONG i = 0; i < 16; ++i) render->Put<SHORT>(i, static_cast<SHORT>(i));
  ASSERT_EQ(broker->RegisterRenderInfo(render), STATUS_SUCCESS);
  EXPECT_THAT(rates, ElementsAre(48000u, 44100u));
  EXPECT_EQ(broker->RenderFormat().nAvgBytesPerSec, 176400u);
  EXPECT_EQ(broker->RenderFormat().cbSize, 0u);
  EXPECT_EQ(broker->RegisterRenderInfo(render), STATUS_UNSUCCESSFUL) << "one render stream at a time";
  render->write = 24;  // frame 6
  bytes = sizeof(out);
  EXPECT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_UNSUCCESSFUL);
  render->write = 8;  // frames 6, 7, then 0 and 1 after the end
  bytes = sizeof(out);
  ASSERT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_SUCCESS);
  ASSERT_EQ(bytes, 16u);
  EXPECT_THAT(std::vector<SHORT>(out, out + 8), ElementsAre(12, 13, 14, 15, 0, 1, 2, 3));
  // A write position outside the ring is refused and the next read synchronises again.
  render->write = 64;
  bytes = sizeof(out);
  EXPECT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_UNSUCCESSFUL);
  render->write = 12;
  bytes = 4;
  EXPECT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_UNSUCCESSFUL);
  render->write = 20;
  bytes = 4;
  ASSERT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 4u) << "no more than the room given";
  broker->SetCallback(nullptr, nullptr, nullptr);
  broker->SetMode(0);
  EXPECT_EQ(rates.size(), 2u);
  EXPECT_EQ(broker->UnregisterRenderInfo(), STATUS_SUCCESS);
  render->Release();
  delete broker;
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

// --- The hooks ------------------------------------------------------------------------------

struct HookStep {
  ULONG line;
  std::optional<LONG> left, right;
  NTSTATUS status;
  std::pair<LONG, LONG> applied;  // the wrapped effect's last values ({0x7777, 0x7777}: none)
};

void RunSteps(IAudioEffect* hook, FakeEffect* wrapped, const std::vector<HookStep>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const HookStep& step = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " line " << step.line);
    LONG left = step.left.value_or(0), right = step.right.value_or(0);
    EXPECT_EQ(hook->SetChannelValues(step.left ? &left : nullptr, step.right ? &right : nullptr, step.line),
              step.status);
    const std::pair<LONG, LONG> last = wrapped->values.empty() ? std::pair<LONG, LONG>{0x7777, 0x7777}
                                                               : wrapped->values.back();
    EXPECT_EQ(last, step.applied);
  }
}

constexpr LONG dB(LONG value) { return value * 65536; }

TEST(CaptureHookTest, TheRecordVolumeFollowsTheSelectedSourcesLevels) {
  plat::Machine machine;
  IAudioEffect* volume = NewFake("recvol");
  auto* hook = NewEffectObject<CRecordVolumeHook>(nullptr, volume);
  IAudioEffect* effect = nullptr;
  ASSERT_EQ(HandOutEffect(hook, &effect), STATUS_SUCCESS);
  hook->SetSourceLine(RecordSourceLineIn, FALSE);
  hook->SetSourceLine(RecordSourceCd, TRUE);
  hook->SetSourceLine(RecordSourceMonoMix, FALSE);
  RunSteps(effect, AsFake(volume),
           {
               {22, 1, {}, STATUS_SUCCESS, {0, 0}},
               {23, dB(-5), {}, STATUS_SUCCESS, {dB(-5), dB(-5)}},  // mono: both sides
               {23, {}, dB(-6), STATUS_SUCCESS, {dB(-5), dB(-6)}},
               {24, dB(-3), {}, STATUS_SUCCESS, {dB(-5), dB(-6)}},  // aux has no line
               {22, 2, {}, STATUS_SUCCESS, {0, 0}},
               {25, dB(-1), {}, STATUS_SUCCESS, {0, 0}},  // CD's level stored while aux is selected
               {22, 3, {}, STATUS_SUCCESS, {dB(-1), 0}},  // stereo: the left alone
               {30, dB(-7), {}, STATUS_SUCCESS, {dB(-1), 0}},
               {22, 8, {}, STATUS_SUCCESS, {dB(-7), 0}},  // wave out's level is always taken
               {22, {}, dB(1), STATUS_INVALID_PARAMETER, {dB(-7), 0}},
               {22, 10, {}, STATUS_SUCCESS, {0, 0}},  // mono mix, as the selector has already switched
               {32, dB(-2), {}, STATUS_SUCCESS, {dB(-2), dB(-2)}},
               {22, 11, {}, STATUS_INVALID_PARAMETER, {dB(-2), dB(-2)}},
               {22, 0, {}, STATUS_INVALID_PARAMETER, {dB(-2), dB(-2)}},
               {21, dB(1), {}, STATUS_UNSUCCESSFUL, {dB(-2), dB(-2)}},
               {33, dB(1), {}, STATUS_UNSUCCESSFUL, {dB(-2), dB(-2)}},
           });
  LONG format[4] = {0x00020001, 44100, 176400, 0x00100004};
  EXPECT_EQ(effect->SetParameters(format, 16), STATUS_SUCCESS);
  EXPECT_EQ(AsFake(volume)->lastRate, 44100u);
  EXPECT_EQ(effect->Process(format, 1), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(effect->GetParameters(format, 4), STATUS_NOT_IMPLEMENTED);
  effect->Release();
  volume->Release();
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

TEST(CaptureHookTest, TheMicVolumeTakesTheRecordLevelBackOutOfThePlaybackLevel) {
  plat::Machine machine;
  IAudioEffect* volume = NewFake("micvol");
  IAudioEffect* effect = nullptr;
  ASSERT_EQ(HandOutEffect(NewEffectObject<CMicVolumeHook>(nullptr, volume), &effect), STATUS_SUCCESS);
  RunSteps(effect, AsFake(volume),
           {
               {4, dB(-2), {}, STATUS_SUCCESS, {dB(-2), dB(-2)}},
               {26, dB(-10), {}, STATUS_SUCCESS, {dB(8), dB(8)}},
               {26, {}, dB(-4), STATUS_SUCCESS, {dB(8), dB(2)}},
               {13, 1, {}, STATUS_SUCCESS, {kVolumeMute, kVolumeMute}},
               {13, {}, 0, STATUS_SUCCESS, {kVolumeMute, dB(2)}},
               {5, dB(1), {}, STATUS_UNSUCCESSFUL, {kVolumeMute, dB(2)}},
           });
  effect->Release();
  volume->Release();
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

// On the device "InputMicVol" is stereo while "MicVol" and "MicMute" are
// mono lines: they attach with the mono mark on the right and then change by
// left values alone, each setting both sides.
TEST(CaptureHookTest, TheMicVolumesMonoLinesSetBothSides) {
  plat::Machine machine;
  IAudioEffect* volume = NewFake("micvol");
  auto* hook = NewEffectObject<CMicVolumeHook>(nullptr, volume);
  hook->SetStereo(TRUE);
  IAudioEffect* effect = nullptr;
  ASSERT_EQ(HandOutEffect(hook, &effect), STATUS_SUCCESS);
  RunSteps(effect, AsFake(volume),
           {
               {26, dB(-10), dB(-4), STATUS_SUCCESS, {dB(10), dB(4)}},
               {4, dB(-2), kMonoLine, STATUS_SUCCESS, {dB(8), dB(2)}},
               {13, 1, kMonoLine, STATUS_SUCCESS, {kVolumeMute, kVolumeMute}},
               {13, 0, {}, STATUS_SUCCESS, {dB(8), dB(2)}},
               {4, dB(-6), {}, STATUS_SUCCESS, {dB(4), dB(-2)}},
           });
  effect->Release();
  volume->Release();
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

// The record volume listening to real mixer lines: a mono level line hands
// the hook its value with the mono mark as the right side when the hook
// attaches, and the selected source's one level then reaches both sides,
// also where the line's record could not be read and the source counts as
// stereo.
TEST(CaptureHookTest, TheRecordVolumeTakesAMonoLinesLevelForBothSides) {
  plat::Machine machine;
  const struct {
    RecordSource source;
    BOOLEAN lineStereo, hookStereo;
    LONG initial, later;
    std::pair<LONG, LONG> attached, afterLeft;
  } cases[] = {
      {RecordSourceMic, FALSE, FALSE, dB(-20), dB(-6), {dB(-20), dB(-20)}, {dB(-6), dB(-6)}},
      {RecordSourceCd, FALSE, TRUE, dB(-12), dB(-2), {dB(-12), dB(-12)}, {dB(-2), dB(-2)}},
      {RecordSourceWaveOut, FALSE, TRUE, dB(-8), dB(-1), {dB(-8), dB(-8)}, {dB(-1), dB(-1)}},
      {RecordSourceLineIn, TRUE, TRUE, dB(-3), dB(-9), {dB(-3), dB(-3)}, {dB(-9), dB(-3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "source " << c.source);
    IAudioEffect* volume = NewFake("recvol");
    auto* hook = NewEffectObject<CRecordVolumeHook>(nullptr, volume);
    IAudioEffect* effect = nullptr;
    ASSERT_EQ(HandOutEffect(hook, &effect), STATUS_SUCCESS);
    hook->SetSourceLine(c.source, c.hookStereo);
    LONG source = c.source;
    ASSERT_EQ(effect->SetChannelValues(&source, nullptr, kLineRecordSel), STATUS_SUCCESS);
    auto* store = new (NonPagedPool, kMixerLineTag) CMixerValueStore(nullptr, 0);
    const MixerControlRecord control = {nullptr, c.lineStereo};
    CMixerLine* line = nullptr;
    ASSERT_EQ(store->CreateMixerLine(7, kFirstInputLevelLine + c.source - 1, &control, c.initial, &line),
              STATUS_SUCCESS);
    line->AttachControl(effect);
    EXPECT_EQ(AsFake(volume)->values.back(), c.attached);
    EXPECT_EQ(line->SetValue(c.later, 0), STATUS_SUCCESS);
    EXPECT_EQ(AsFake(volume)->values.back(), c.afterLeft);
    delete store;
    effect->Release();
    volume->Release();
  }
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

TEST(CaptureHookTest, TheDcCutIsBypassedForDigitalSourcesAndResetOnlyOnTheWayOut) {
  plat::Machine machine;
  Log().clear();
  IAudioEffect* filter = NewFake("dccut");
  auto* hook = NewEffectObject<CDcCutHook>(nullptr, filter);
  IAudioEffect* effect = nullptr;
  ASSERT_EQ(HandOutEffect(hook, &effect), STATUS_SUCCESS);
  UCHAR span[8] = {};
  const struct {
    LONG source;
    bool active;
  } steps[] = {{4, true}, {7, false}, {8, false}, {1, true}, {8, false}};
  effect->Process(span, 2);
  for (const auto& step : steps) {
    LONG value = step.source;
    EXPECT_EQ(effect->SetChannelValues(&value, nullptr, 22), STATUS_SUCCESS);
    EXPECT_EQ(hook->Active() != 0, step.active) << step.source;
    effect->Process(span, 2);
  }
  LONG value = 4;
  EXPECT_EQ(effect->SetChannelValues(&value, nullptr, 23), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(effect->SetChannelValues(nullptr, &value, 22), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(effect->Reset(), STATUS_SUCCESS);
  EXPECT_THAT(Log(), ElementsAre("dccut Process(2)", "dccut Process(2)", "dccut Reset", "dccut Process(2)",
                                 "dccut Reset", "dccut Reset"));
  effect->Release();
  filter->Release();
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

// --- The echo canceller in the capture ---------------------------------------------------------

// The canceller's and the array's factories in the engine's Init, every
// allocation failed in turn: the Init fails, or it succeeds with both
// effects the pair announces; it never goes on without one.
TEST(CaptureEngineTest, AnAllocationFailureOfTheCaptureEffectsFailsTheInit) {
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n);
    CaptureRig rig;
    g_CaptureEngineServices.CreateEchoCancelEffect = CreateEchoCancelEffect;
    g_CaptureEngineServices.CreateArrayMicEffect = CreateArrayMicEffect;
    Plan().pair.CapabilityBits = kPairCaptures | 0x14;
    rig.Prepare();
    rig.mp.dm().machine().faults().FailNth(plat::FaultKind::Pool, n);
    const NTSTATUS status = rig.Create();
    const bool injected = rig.mp.dm().machine().faults().Injected(plat::FaultKind::Pool) != 0;
    rig.mp.dm().machine().faults().Clear();
    if (NT_SUCCESS(status)) {
      EXPECT_NE(rig.ce()->EchoCancel(), nullptr);
      EXPECT_NE(rig.ce()->ArrayMic(), nullptr);
    } else {
      EXPECT_NE(status, STATUS_NOT_SUPPORTED);
    }
    rig.ReleaseEngine();
    ASSERT_THAT(rig.Finish(), IsEmpty());
    if (!injected) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      break;
    }
    ASSERT_LT(n, 400u) << "the sweep does not end";
  }
}

// A tone at the microphone while the far end is silent, recorded in 10 ms
// ticks while the control panel switches the canceller on and off: every
// frame arrives, and the largest jump of the recording's second difference
// at a switch stays within a bound of the tone's own.
TEST(CaptureEngineTest, TheEchoCancellerSwitchedWhileRecordingLeavesNoGapOrClick) {
  CaptureRig rig;
  g_CaptureEngineServices.CreateEchoCancelEffect = CreateEchoCancelEffect;
  Plan().pair.CapabilityBits = kPairCaptures | 0x04;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  IAudioEffect* aec = rig.ce()->EchoCancel();
  ASSERT_NE(aec, nullptr);
  LONG microphone = 4;
  ASSERT_EQ(aec->SetChannelValues(&microphone, &microphone, 22), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  constexpr ULONG kTickFrames = 480, kTicks = 100;
  constexpr double kAmplitude = 8000.0, kStep = 2.0 * 3.14159265358979 * 440.0 / 48000.0;
  std::vector<UCHAR>& ring = rig.channel()->buffer;
  const size_t ringFrames = ring.size() / 4;
  ULONG frame = 0;
  std::vector<size_t> switches;
  for (ULONG tick = 0; tick < kTicks; ++tick) {
    if (tick == 30 || tick == 70) {
      AecSettings record = CEchoCancelEffect::kDefaultSettings;
      record.Enable = tick == 30;
      ASSERT_EQ(aec->SetParameters(&record, sizeof(record)), STATUS_SUCCESS);
      switches.push_back(frame);
    }
    for (ULONG i = 0; i < kTickFrames; ++i, ++frame) {
      const SHORT pair[2] = {0, SHORT(std::lround(kAmplitude * std::sin(kStep * frame)))};
      std::memcpy(&ring[4 * ((rig.channel()->position / 4 + i) % ringFrames)], pair, 4);
    }
    rig.Capture(kTickFrames * 4);
  }
  ASSERT_EQ(sink.received.size(), size_t(kTicks) * kTickFrames * 4) << "a gap";
  std::vector<double> left(kTicks * kTickFrames);
  for (size_t i = 0; i < left.size(); ++i) {
    SHORT pair[2];
    std::memcpy(pair, &sink.received[4 * i], 4);
    left[i] = pair[0];
  }
  const double toneJump = kAmplitude * kStep * kStep;
  for (size_t at : switches) {
    double jump = 0;
    for (size_t i = at; i < at + 4 * kTickFrames; ++i) {
      jump = std::max(jump, std::abs(left[i] - 2 * left[i - 1] + left[i - 2]));
    }
    std::printf("switch at frame %zu: second-difference peak %.1f, the tone's %.1f\n", at, jump, toneJump);
    EXPECT_LT(jump, 2.5 * toneJump) << "a click at frame " << at;
  }
  ASSERT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

}  // namespace
