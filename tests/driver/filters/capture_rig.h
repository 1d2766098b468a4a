// What the capture engine's tests share: the engine on the main miniport
// with a stand-in adapter whose capture channel is a plain buffer with a
// position the test sets, stand-in effects that log what they are asked, a
// render ring as the hardware render stream shows it, and clients that keep
// what they receive.
#pragma once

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
#include "pool.h"
#include "queryinterface.h"
#include "ticktimer.h"

namespace capturerig {

using minitest::MiniportRig;
using minitest::Plan;

inline constexpr ULONG kFake = minitest::kFakeTag;

// A function-local static in an inline function is one object for the whole program, so effects,
// channel, adapter and sinks append to the same list and a test can check the order of calls
// between them. It outlives a rig; the CaptureRig constructor empties it.
inline std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

// The pattern brings its own opening bracket and only the closing one is added: Format("open(",
// 48000) gives "open(48000)".
inline std::string Format(const char* pattern, long a) { return pattern + std::to_string(a) + ")"; }

// --- Stand-ins ------------------------------------------------------------------------------

class FakeEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = kFake;
  FakeEffect(PUNKNOWN outer, const char* name) : CEffectBase(outer), m_Name(name) {}
  // The four bytes at offset 4 are kept as the rate. A block shorter than 8 bytes leaves lastRate
  // as it was, but is still logged and accepted.
  STDMETHODIMP SetParameters(PVOID data, ULONG size) override {
    if (size >= 8) std::memcpy(&lastRate, static_cast<PUCHAR>(data) + 4, 4);
    Log().push_back(m_Name + " SetParameters(" + std::to_string(size) + ")");
    return STATUS_SUCCESS;
  }
  // A null pointer is recorded as 0x7777, so a test can tell a channel that was left out from one
  // set to 0. These calls go to `values` and not to the log.
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG) override {
    values.push_back({left ? *left : 0x7777, right ? *right : 0x7777});
    return STATUS_SUCCESS;
  }
  // Only a size of exactly 4 is answered, with two fixed 16-bit values of opposite sign, so
  // swapped halves or a lost sign show up in a test.
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override {
    if (size != 4) return STATUS_INVALID_PARAMETER;
    const SHORT peaks[2] = {1234, -321};
    std::memcpy(data, peaks, 4);
    return STATUS_SUCCESS;
  }
  // The samples are left untouched, so whatever reaches a sink is not altered by this effect; only
  // the count is logged.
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

// Returns null both when the object cannot be made and when HandOutEffect fails. The caller owns
// the reference it gets.
inline IAudioEffect* NewFake(const char* name) {
  IAudioEffect* effect = nullptr;
  FakeEffect* object = NewEffectObject<FakeEffect>(nullptr, name);
  if (!object || !NT_SUCCESS(HandOutEffect(object, &effect))) return nullptr;
  return effect;
}
// An unchecked downcast: valid only for effects that came from NewFake.
inline FakeEffect* AsFake(IAudioEffect* effect) { return static_cast<FakeEffect*>(effect); }

// What the effect factories and the line store answer.
struct ServicePlan {
  NTSTATUS volume = STATUS_SUCCESS;
  NTSTATUS dcCut = STATUS_SUCCESS;
  NTSTATUS echo = STATUS_SUCCESS;
  NTSTATUS array = STATUS_SUCCESS;
  std::map<ULONG, LONG> lines;  // mixer line -> word 2 of its record (0: mono)
  // Names in the order they were asked for, including requests that were planned to fail.
  std::vector<std::string> made;
  // Counts requests for volume effects, failed ones too; FakeVolume picks its name by it.
  int volumes = 0;
};
// The fake services are plain functions with no context argument, so their plan has to be global.
// The CaptureRig constructor replaces it with the defaults, so a test sets its plan after the rig
// exists and before the engine asks for the services.
inline ServicePlan& Services() {
  static ServicePlan plan;
  return plan;
}

// The name is recorded before the status is looked at, so a refused request still shows in `made`.
// With a failing status *out is not written.
inline NTSTATUS Made(NTSTATUS status, const char* name, IAudioEffect** out) {
  Services().made.push_back(name);
  if (!NT_SUCCESS(status)) return status;
  *out = NewFake(name);
  return *out ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
// The two volume effects differ only by order: the first request is named "recvol", any later one
// "micvol". The counter moves even if the plan makes the request fail, so a second request after a
// failed first is "micvol".
inline NTSTATUS FakeVolume(IAudioEffect** out, ULONG width, PUNKNOWN) {
  EXPECT_EQ(width, 16u);
  return Made(Services().volume, Services().volumes++ == 0 ? "recvol" : "micvol", out);
}
inline NTSTATUS FakeDcCut(IAudioEffect** out, PUNKNOWN) { return Made(Services().dcCut, "dccut", out); }
inline NTSTATUS FakeEcho(IAudioEffect** out, IMiniportPrivate*, PDEVICE_OBJECT, ULONG rate, PUNKNOWN) {
  EXPECT_EQ(rate, 48000u);
  return Made(Services().echo, "ec", out);
}
inline NTSTATUS FakeArray(IAudioEffect** out, IMiniportPrivate*, PDEVICE_OBJECT, PUNKNOWN) {
  return Made(Services().array, "array", out);
}
// The presence of the key decides, not its value: a line stored with 0 exists and is mono.
inline BOOLEAN FakeHasLine(CPairMiniport*, ULONG line) { return Services().lines.count(line) != 0; }
inline NTSTATUS FakeLineInfo(CPairMiniport*, ULONG line, ControlRange* record) {
  *record = ControlRange{};
  // at() throws for a line that is not in the plan, so this may be asked only about lines for
  // which FakeHasLine says yes.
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
  // Gives back the opener's reference. The adapter holds another, so a test can still read
  // `closed` and the buffer afterwards. The flag is set before the release because the object may
  // be gone after it.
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
  // A stopped channel reports 0, while `position` keeps its value and shows again after the next
  // Start.
  STDMETHODIMP_(ULONG) GetPosition() override { return started ? position : 0; }
  STDMETHODIMP SetWritePosition(ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP SetState(ULONG) override { return STATUS_SUCCESS; }
  // Fills the ring with a 16-bit ramp from 1, so a received sample tells where it was read: bytes
  // 0-1 hold 1, bytes 4-5 hold 3. No sample is 0 in a ring of up to 0x10000 bytes (the last one
  // there wraps to -32768), which keeps captured data distinct from silence.
  STDMETHODIMP AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS) override {
    buffer.assign(size, 0);
    // Writing the bound as i + 1 < size keeps the two-byte copy inside the buffer for an odd size
    // and does nothing for 0; size - 1 would wrap there.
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
  // The source must lie wholly within the ring, so a span across its end has to come as two
  // copies. In a ring of 1000 bytes, 200 bytes from offset 900 must be 100 from 900 and 100 from
  // 0.
  STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG bytes) override {
    const PUCHAR from = static_cast<PUCHAR>(source);
    EXPECT_TRUE(from >= buffer.data() && from + bytes <= buffer.data() + buffer.size()) << "a copy outside the ring";
    std::memcpy(destination, source, bytes);
  }

  std::vector<UCHAR> buffer;
  // A byte offset into `buffer`; CaptureRig::Capture keeps it below the buffer's size.
  ULONG position = 0;
  bool started = false;
  bool closed = false;
};
// IUnknown is answered through the same base each time, as COM identity requires, since the object
// has two interface bases with different addresses.
inline NTSTATUS FakeChannel::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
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
  // The count, the request and the log entry are taken before openStatus is checked, so refused
  // opens are visible too. A refused open keeps the earlier channel; a successful one drops the
  // adapter's reference to it, and from then on `channel` is the new one.
  STDMETHODIMP OpenDmaChannel(DmaChannelRequest* request, IVirtualDmaStream** out) override {
    ++opens;
    lastRequest = *request;
    Log().push_back(Format("open(", static_cast<long>(request->Format.nSamplesPerSec)));
    if (!NT_SUCCESS(openStatus)) return openStatus;
    if (channel) static_cast<IVirtualDmaStream*>(channel)->Release();
    // Assigned straight to the member, so a failed allocation leaves null there and not the
    // pointer just released, which the destructor would release again.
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
inline NTSTATUS ChannelAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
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
    // The size is in bytes: 480 frames of 2 channels at 16 bits make 1920.
    ring.assign(frames * channels * bits / 8, 0);
  }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP GetBufferInfo(BYTE** address, ULONG* bytes, WAVEFORMATEX* out) override {
    *address = ring.data();
    *bytes = static_cast<ULONG>(ring.size());
    std::memcpy(out, &format, sizeof(WAVEFORMATEX));
    return STATUS_SUCCESS;
  }
  // The offset is written even when writeStatus is a failure, so a caller has to go by the status.
  STDMETHODIMP GetWritePosition(ULONG* offset) override {
    *offset = write;
    return writeStatus;
  }
  // The index counts values of T, not bytes or frames: in a 16-bit stereo ring the right sample of
  // frame 5 is index 11, at byte 22. The value must fit inside the ring.
  template <class T>
  void Put(ULONG index, T value) {
    std::memcpy(&ring[index * sizeof(T)], &value, sizeof(T));
  }
  WAVEFORMATEX format = {};
  std::vector<UCHAR> ring;
  ULONG write = 0;
  NTSTATUS writeStatus = STATUS_SUCCESS;
};
inline NTSTATUS FakeRenderInfo::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, static_cast<IRenderBufferInfo*>(this)},
                              {IID_IRenderBufferInfo, static_cast<IRenderBufferInfo*>(this)}});
}

struct Sink final : ICaptureSink {
  explicit Sink(std::string n) : name(std::move(n)) {}
  // Keeps the size of each delivery in `spans` and the joined bytes in `received`, so a test can
  // check both how the data was split and what it holds.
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
  // Also true when nothing was received; a test for silence has to check the amount as well.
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

inline WAVEFORMATEX Wants() {
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 48000;
  format.wBitsPerSample = 16;
  return format;
}

// --- The rig ----------------------------------------------------------------------------------

struct EngineOptions {
  // Each flag makes Create pass a fake effect for that tap; without it the engine is given null.
  bool playbackTap = false;
  bool mixtureTap = false;
};

class CaptureRig {
 public:
  CaptureRig() {
    Log().clear();
    Services() = ServicePlan{};
    const CaptureEngineServices fakes = {FakeVolume, FakeDcCut, FakeEcho, FakeArray, FakeHasLine, FakeLineInfo};
    services = g_CaptureEngineServiceSeam.Install(&fakes);
  }
  // A test that wants the list from Finish calls it itself; otherwise the teardown runs here and
  // the list is dropped.
  ~CaptureRig() {
    if (!finished_) Finish();
  }

  // The miniport's Init and the adapter; then the engine and its Init.
  void Prepare() {
    ASSERT_EQ(mp.InitBoth(), STATUS_SUCCESS);
    adapter = new (NonPagedPool, kFake) ChannelAdapter(mp.dm().Fdo());
    ASSERT_NE(adapter, nullptr);
    // The rig's own reference, given back in Finish.
    static_cast<IAdapterCommon*>(adapter)->AddRef();
    timer = CTickTimer::Create();
    ASSERT_NE(timer, nullptr);
    // The context only borrows the timer. The rig owns it, and Finish clears this pointer before
    // deleting it.
    mp.dm().Context()->TickTimer = timer;
  }
  NTSTATUS Create(const EngineOptions& options = {}) {
    if (options.playbackTap) playTap = NewFake("playtap");
    if (options.mixtureTap) mixTap = NewFake("mixtap");
    NTSTATUS status = CreateCaptureEngine(mp.miniport, adapter, playTap, mixTap, &engine);
    if (!NT_SUCCESS(status)) return status;
    status = engine->Init();
    // Asked for even when Init failed; the status returned is still that of Init.
    engine->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&control));
    return status;
  }
  NTSTATUS Build(const EngineOptions& options = {}) {
    Prepare();
    return Create(options);
  }
  CCaptureEngine* ce() { return static_cast<CCaptureEngine*>(engine); }
  // Read from the adapter on each call, since a reopen replaces the channel. Needs Prepare first,
  // and is null until a channel has been opened.
  FakeChannel* channel() { return adapter->channel; }
  CFormatBroker* broker() { return mp.miniport->m_pFormatBroker; }

  // With slotZero the client asks with an all-zero format in place of Wants(). A client that
  // AddClient refuses is not started, and its status is returned. The sink must outlive its use by
  // the engine.
  NTSTATUS AddAndStart(Sink& sink, bool slotZero = false) {
    WAVEFORMATEX format = slotZero ? WAVEFORMATEX{} : Wants();
    NTSTATUS status = engine->AddClient(&sink, &format);
    return NT_SUCCESS(status) ? control->StartClient(&sink) : status;
  }
  // Moves the device's write position on by `bytes` (mod the ring) and ticks.
  void Capture(ULONG bytes) {
    // With a ring of 1000 bytes and the position at 900, 200 more bytes give 100. Advancing by the
    // whole ring leaves the position unchanged. The channel must be open and its buffer allocated,
    // or the modulus is zero.
    channel()->position = (channel()->position + bytes) % static_cast<ULONG>(channel()->buffer.size());
    EXPECT_EQ(control->ProcessTick(), STATUS_SUCCESS);
  }
  // A test may call this early to watch the engine go; the pointers are cleared, so the call from
  // Finish then does nothing. The taps are the rig's own references and are released after the
  // engine that was given them.
  void ReleaseEngine() {
    if (control) control->Release();
    if (engine) engine->Release();
    control = nullptr;
    engine = nullptr;
    if (playTap) playTap->Release();
    if (mixTap) mixTap->Release();
    playTap = mixTap = nullptr;
  }
  // The engine goes first, while the adapter, the timer and the fake services it was given still
  // exist. The machine is finished last, after the rig has let go of its own objects.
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
    services.Restore();
    return mp.Finish();
  }

  // Declared first, so it is destroyed after the other members.
  MiniportRig mp;
  plat::SeamRestorer<CaptureEngineServices> services;  // the fakes above, or a test's change
  ChannelAdapter* adapter = nullptr;
  CTickTimer* timer = nullptr;
  IAudioEffect* playTap = nullptr;
  IAudioEffect* mixTap = nullptr;
  ICaptureEngine* engine = nullptr;
  ICaptureControl* control = nullptr;

 private:
  bool finished_ = false;
};

}  // namespace capturerig
