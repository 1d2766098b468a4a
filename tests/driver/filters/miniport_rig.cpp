#include "miniport_rig.h"

#include <cstring>

#include "pool.h"
#include "queryinterface.h"
#include "renderchain.h"

namespace minitest {

// The plan is built on the first call and lives as long as the process, so references to it stay
// valid while StandInFactories resets its contents. Building a second rig resets the plan under
// the first one too.
RigPlan& Plan() {
  static RigPlan plan;
  return plan;
}

namespace {

// DEVICE_POWER_STATE counts D0 as 1, so 4 becomes "D3". A state of 0 would wrap around, because
// the subtraction is unsigned.
std::string PowerName(ULONG state) { return "D" + std::to_string(state - 1); }

// Adapter and device family in one object. It reads the plan at call time, so a test can change
// its answers after the rig is built. The pair argument is ignored, because the rig has a single
// filter pair.
class FakeAdapter : public CUnknown, public IAdapterCommon, public IDeviceFamilyInfo {
 public:
  FakeAdapter(PDEVICE_OBJECT device) : CUnknown(nullptr), m_pDevice(device) {}
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP Init(PRESOURCELIST, PDEVICE_OBJECT, PDeviceIds) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return m_pDevice; }
  // The request is recorded before the decision, so refused ones also appear in dmaRequests.
  // *channel is written only after SetFormatAndStart succeeded; on either failure it keeps the
  // caller's value.
  STDMETHODIMP OpenDmaChannel(DmaChannelRequest* request, IVirtualDmaStream** channel) override {
    Plan().dmaRequests.push_back(*request);
    IVirtualDmaStream* held = Plan().dmaChannel;
    if (!held) return STATUS_NOT_IMPLEMENTED;
    // Comparing with 0 first folds every nonzero flag to 1; narrowing alone would turn a value
    // such as 0x100 into 0.
    NTSTATUS status = held->SetFormatAndStart(&request->Format, static_cast<UCHAR>(request->Capture != 0),
                                              static_cast<UCHAR>(request->SecondStream != 0), request->Callback);
    if (NT_SUCCESS(status)) *channel = held;
    return status;
  }
  STDMETHODIMP GetDeviceInfo(ULONG info[3]) override {
    info[0] = info[1] = info[2] = 0;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP DispatchIrp(PDEVICE_OBJECT, PIRP) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(BOOLEAN) IsConnected() override { return TRUE; }

  STDMETHODIMP ReservedQuery(ULONG, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP GetFilterPairCount(PULONG count) override {
    *count = 1;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP RegisterJackProperties(ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP GetFilterPairInfo(ULONG, FilterPairInfo* info) override {
    *info = Plan().pair;
    return STATUS_SUCCESS;
  }
  // An id past the 32 entries reads as a feature that is off and never indexes outside the table.
  STDMETHODIMP_(UCHAR) IsFeatureEnabled(ULONG, ULONG id) override { return id < 32 ? Plan().features[id] : 0; }
  STDMETHODIMP_(UCHAR) IsTopologyFeatureEnabled(ULONG, ULONG id) override {
    return id < 32 ? Plan().topologyFeatures[id] : 0;
  }
  // A null entry and an id of 70 or more both mean that the family has no such control, and
  // *control is then left unwritten.
  STDMETHODIMP GetControl(ULONG, ULONG id, FamilyControl* control) override {
    if (id >= 70 || !Plan().controls[id]) return STATUS_UNSUCCESSFUL;
    control->Effect = Plan().controls[id];
    control->Exposed = 1;
    return STATUS_SUCCESS;
  }
  // Logged in the same list as the render and capture power calls, so that one comparison checks
  // their order across all three objects.
  STDMETHODIMP NotifyStreams(DEVICE_POWER_STATE state) override {
    Plan().log.push_back("family " + PowerName(state));
    return STATUS_SUCCESS;
  }
  // The type decides which way the data goes. Type 14 fills the caller's buffer with eight LONGs,
  // and type 9 reads two bytes from it. Type 14 without familyChannelOrder falls through to
  // STATUS_NOT_IMPLEMENTED, which leaves the miniport with its default channel order.
  STDMETHODIMP QueryDeviceValue(ULONG type, PVOID value) override {
    if (type == 14 && Plan().familyChannelOrder) {
      std::memcpy(value, Plan().channelOrder, sizeof(Plan().channelOrder));
      return STATUS_SUCCESS;
    }
    if (type == 9) {
      const UCHAR* bytes = static_cast<const UCHAR*>(value);
      Plan().headphoneRear.push_back({bytes[0], bytes[1]});
      return STATUS_SUCCESS;
    }
    return STATUS_NOT_IMPLEMENTED;
  }

 private:
  PDEVICE_OBJECT m_pDevice;
};

// Each pointer is cast to its interface before it enters the table: with several bases, the
// address of the object is not the address of every interface in it.
NTSTATUS FakeAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, NonDelegatingUnknown()},
                              {IID_IAdapterCommon, static_cast<IAdapterCommon*>(this)},
                              {IID_IDeviceFamilyInfo, static_cast<IDeviceFamilyInfo*>(this)}});
}

// Used unless the rig is built with renderChain. Its calls succeed without doing anything, so an
// engine can start with no render chain behind it.
class FakeEngineHost : public CUnknown, public IEngineHost {
 public:
  FakeEngineHost() : CUnknown(nullptr) {}
  DECLARE_STD_UNKNOWN()
  // The engine's graph build opens its output here; this host takes it and
  // never pulls (the render chain is not part of these tests).
  NTSTATUS OpenOutputStream(ULONG, INodeControl**, PUNKNOWN, const WAVEFORMATEX*, ULONG) override {
    return STATUS_SUCCESS;
  }
  NTSTATUS SpeakerTypeChanged(ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS RunEngineService() override { return STATUS_SUCCESS; }
};
NTSTATUS FakeEngineHost::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(
      iid, object, {{IID_IUnknown, NonDelegatingUnknown()}, {IID_IEngineHost, static_cast<IEngineHost*>(this)}});
}

// Only SetState does anything here, because the endpoint matters to these tests for its place in
// the power order.
class FakeRenderEndpoint : public CUnknown, public IRenderEndpoint {
 public:
  FakeRenderEndpoint() : CUnknown(nullptr) {}
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP Open(const WAVEFORMATEX*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Close() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Attach(REFIID, IAudioNode*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP SetState(ULONG kind, ULONG* value) override {
    // A kind other than 1 marks the entry, so a test that compares the whole log fails on it.
    Plan().log.push_back("render " + PowerName(*value) + (kind == 1 ? "" : " (kind?)"));
    return STATUS_SUCCESS;
  }
};
NTSTATUS FakeRenderEndpoint::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(
      iid, object,
      {{IID_IUnknown, NonDelegatingUnknown()}, {IID_IRenderEndpoint, static_cast<IRenderEndpoint*>(this)}});
}

// Produces no data by itself: a test feeds the sinks listed in Plan().captureClients directly.
class FakeCaptureEngine : public CUnknown, public ICaptureEngine, public ICaptureControl {
 public:
  FakeCaptureEngine() : CUnknown(nullptr) {}
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP Init() override { return Plan().captureInit; }
  // Clients are kept in the plan, which hands them their data; the engine
  // runs 48 kHz 16-bit stereo.
  STDMETHODIMP AddClient(ICaptureSink* sink, WAVEFORMATEX* format) override {
    // The sink is stored as a bare pointer with no reference taken, so a client has to be removed
    // before it is destroyed. The format is purely an output.
    Plan().captureClients.push_back(sink);
    *format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    return STATUS_SUCCESS;
  }
  STDMETHODIMP RemoveClient(ICaptureSink* sink) override {
    // Removes every entry equal to the sink; a sink that was never added still gets success.
    std::erase(Plan().captureClients, sink);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP ReservedCaptureEngine6() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP StartClient(ICaptureSink*) override { return STATUS_SUCCESS; }
  STDMETHODIMP StopClient(ICaptureSink*) override { return STATUS_SUCCESS; }
  STDMETHODIMP ProcessTick() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP SetPowerState(ULONG state) override {
    Plan().log.push_back("capture " + PowerName(state));
    return STATUS_SUCCESS;
  }
};
// IUnknown is reached through ICaptureEngine, since a direct conversion from a class with several
// IUnknown bases would be ambiguous.
NTSTATUS FakeCaptureEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, static_cast<ICaptureEngine*>(this)},
                              {IID_ICaptureEngine, static_cast<ICaptureEngine*>(this)},
                              {IID_ICaptureControl, static_cast<ICaptureControl*>(this)}});
}

// A stream as the miniport's streams behave toward it: counted until its
// destruction, which returns its engine use and its open flag.
class FakeStream : public CUnknown, public IMiniportWaveCyclicStream, public IDmaChannel {
 public:
  // Takes no open flag, engine use or busy count from the owner. Those that the destructor gives
  // back are the ones the miniport took for this stream, so it must not give them back a second
  // time once a stream exists.
  FakeStream(CMiniportAA* owner, const StreamRequest& request, bool capture)
      : CUnknown(nullptr), m_pOwner(owner), m_Kind(request.PinKind), m_bCapture(capture),
        m_bInternal(request.Internal) {
    ++Plan().streamsAlive;
  }
  // Gives back what the kind of stream held: capture and non-PCM streams their open flag, a PCM
  // stream one engine use and the single-render flag. It calls into the owner, so the miniport has
  // to outlive its streams.
  ~FakeStream() override {
    --Plan().streamsAlive;
    if (m_bCapture) {
      m_pOwner->StreamClosed(WavePinCapture);
    } else if (m_Kind == WavePinNonPcmRender) {
      m_pOwner->StreamClosed(WavePinNonPcmRender);
    } else {
      // The lock spans both checks and the deactivation, so no other stream can start or stop the
      // engine in between. This stream still holds a use, so the engine must be running before
      // DeactivateEngine.
      m_pOwner->LockConfiguration();
      if (!m_pOwner->EngineActive()) ++Plan().invariantBreaks;
      m_pOwner->DeactivateEngine();
      // Once the last use is gone the engine has to be stopped; with other users left, a running
      // engine is correct and is not counted.
      if (m_pOwner->EngineUsers() == 0 && m_pOwner->EngineActive()) ++Plan().invariantBreaks;
      m_pOwner->UnlockConfiguration();
      m_pOwner->OnePcmRenderClosed();
    }
    // Internal streams never entered the busy count, so leaving it for them would make the count
    // too low.
    if (!m_bInternal) m_pOwner->LeaveBusy();
  }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG, PULONG) override { return 2; }
  STDMETHODIMP SetState(KSSTATE) override { return STATUS_SUCCESS; }
  STDMETHODIMP GetPosition(PULONG position) override {
    *position = 0;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(void) Silence(PVOID, ULONG) override {}
  STDMETHODIMP AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(void) FreeBuffer() override {}
  STDMETHODIMP_(ULONG) TransferCount() override { return 0; }
  STDMETHODIMP_(ULONG) MaximumBufferSize() override { return 0; }
  STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return 0; }
  STDMETHODIMP_(ULONG) BufferSize() override { return 0; }
  STDMETHODIMP_(void) SetBufferSize(ULONG) override {}
  STDMETHODIMP_(PVOID) SystemAddress() override { return nullptr; }
  STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override { return PHYSICAL_ADDRESS{}; }
  STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
  STDMETHODIMP_(void) CopyTo(PVOID, PVOID, ULONG) override {}
  STDMETHODIMP_(void) CopyFrom(PVOID, PVOID, ULONG) override {}

 private:
  CMiniportAA* m_pOwner;
  LONG m_Kind;
  bool m_bCapture;
  bool m_bInternal;
};
// The null entry makes the stream lack IDmaChannel, which lets a test fail NewStream after the
// stream has already been built.
NTSTATUS FakeStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, static_cast<IMiniportWaveCyclicStream*>(this)},
                              {IID_IMiniportWaveCyclicStream, static_cast<IMiniportWaveCyclicStream*>(this)},
                              {IID_IDmaChannel, Plan().streamWithoutDma ? nullptr : static_cast<IDmaChannel*>(this)}});
}

template <class T>
NTSTATUS HandOut(T* object, REFIID iid, PVOID* out) {
  // A null object is a failed pool allocation. Otherwise the count goes from 0 to 1 here, to 2
  // through a successful query and back to 1, which is the caller's reference. If the query fails,
  // the Release reaches 0 and destroys the object.
  if (!object) return STATUS_INSUFFICIENT_RESOURCES;
  object->AddRef();  // the factory's own reference, dropped below
  NTSTATUS status = object->QueryInterface(iid, out);
  object->Release();
  return status;
}

NTSTATUS MakeEngineHost(IEngineOwner*, IEngineHost** host) {
  return HandOut(new (NonPagedPool, kFakeTag) FakeEngineHost(), IID_IEngineHost, reinterpret_cast<PVOID*>(host));
}

// Pins numbered by kind; the descriptor and its arrays from the pool.
NTSTATUS BuildFilter(FilterDescription* d, const std::vector<LONG>& pinKinds) {
  // A failure part-way frees nothing here. What was allocated so far stays in the
  // FilterDescription, whose owner releases it.
  d->Descriptor = static_cast<PPCFILTER_DESCRIPTOR>(ExAllocatePoolWithTag(PagedPool, sizeof(PCFILTER_DESCRIPTOR), kFakeTag));
  if (!d->Descriptor) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(d->Descriptor, 0, sizeof(PCFILTER_DESCRIPTOR));
  const ULONG bytes = static_cast<ULONG>(pinKinds.size() * sizeof(PCPIN_DESCRIPTOR));
  d->Blocks[0] = ExAllocatePoolWithTag(PagedPool, bytes, kFakeTag);
  if (!d->Blocks[0]) return STATUS_INSUFFICIENT_RESOURCES;
  // Pool memory is not cleared on allocation, and the fields not set below have to read as zero or
  // null.
  std::memset(d->Blocks[0], 0, bytes);
  // Port class code steps through the pin array by PinSize, so it has to match the element type of
  // the block.
  d->Descriptor->PinSize = sizeof(PCPIN_DESCRIPTOR);
  d->Descriptor->PinCount = static_cast<ULONG>(pinKinds.size());
  d->Descriptor->Pins = static_cast<PCPIN_DESCRIPTOR*>(d->Blocks[0]);
  d->Pins = new (NonPagedPool, kPinMapTag) CPinMap();
  if (!d->Pins) return STATUS_INSUFFICIENT_RESOURCES;
  for (size_t i = 0; i < pinKinds.size(); ++i) {
    // The index becomes the pin number and the value its kind; the map is how the miniport gets
    // from one to the other.
    NTSTATUS status = d->Pins->Append(static_cast<LONG>(i), pinKinds[i]);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}
NTSTATUS BuildTopology(CMiniportAA*, FilterDescription* d) {
  return BuildFilter(d, {kTopologyPinWaveIn, kTopologyPinWaveOut, kTopologyPinNonPcmIn});
}
// Each pin number equals its kind, so the tests can use a kind wherever a pin number is asked for.
NTSTATUS BuildWave(CMiniportAA*, FilterDescription* d) { return BuildFilter(d, {0, 1, 2, 3, 4, 5}); }

NTSTATUS MakeRenderEndpoint(IEngineOwner*, IAdapterCommon*, IAudioEffect*, IRenderEndpoint** endpoint) {
  return HandOut(new (NonPagedPool, kFakeTag) FakeRenderEndpoint(), IID_IRenderEndpoint,
                 reinterpret_cast<PVOID*>(endpoint));
}
NTSTATUS MakeCaptureEngine(ICaptureOwner*, IAdapterCommon*, IAudioEffect*, IAudioEffect*, ICaptureEngine** engine) {
  return HandOut(new (NonPagedPool, kFakeTag) FakeCaptureEngine(), IID_ICaptureEngine,
                 reinterpret_cast<PVOID*>(engine));
}
NTSTATUS MakeStream(CMiniportAA* owner, const StreamRequest& request, PMINIPORTWAVECYCLICSTREAM* stream,
                    bool capture) {
  // Returned before any stream exists, so no destructor runs and the miniport has to undo its own
  // flags and counts.
  if (!NT_SUCCESS(Plan().streamStatus)) return Plan().streamStatus;
  return HandOut(new (NonPagedPool, kFakeTag) FakeStream(owner, request, capture), IID_IMiniportWaveCyclicStream,
                 reinterpret_cast<PVOID*>(stream));
}
// The downcast holds only because the miniport passes itself as the owner.
NTSTATUS MakeCaptureStream(ICaptureOwner* owner, const StreamRequest& r, PMINIPORTWAVECYCLICSTREAM* s) {
  return MakeStream(static_cast<CMiniportAA*>(owner), r, s, true);
}
// Shared by the PCM and AC-3 factories. AC-3 streams skip the check because they hold no engine
// use. A break is counted and the stream is still built, so the test sees it afterwards.
NTSTATUS MakeRenderStream(CMiniportAA* owner, const StreamRequest& r, PMINIPORTWAVECYCLICSTREAM* s) {
  // A PCM stream is built only with its engine use taken.
  if (r.PinKind != WavePinNonPcmRender && !owner->EngineActive()) ++Plan().invariantBreaks;
  return MakeStream(owner, r, s, false);
}
NTSTATUS MakePcmStream(IPcmStreamOwner* owner, const StreamRequest& r, PMINIPORTWAVECYCLICSTREAM* s) {
  return MakeRenderStream(static_cast<CMiniportAA*>(owner), r, s);
}
NTSTATUS MakeAc3Stream(ICaptureOwner* owner, const StreamRequest& r, PMINIPORTWAVECYCLICSTREAM* s) {
  return MakeRenderStream(static_cast<CMiniportAA*>(owner), r, s);
}

NTSTATUS FakeInputLevels(ICaptureEngine*, SHORT levels[2]) {
  levels[0] = Plan().inputLevels[0];
  levels[1] = Plan().inputLevels[1];
  return STATUS_SUCCESS;
}

}  // namespace

StandInFactories::StandInFactories() {
  // Clears whatever an earlier test arranged or recorded. A test therefore sets its plan after
  // building the rig and before the Init that reads it.
  Plan() = RigPlan{};
  // Starting from a copy keeps the driver's own factory for every entry that is not replaced
  // below.
  MiniportFactories factories = g_BuiltInMiniportFactories;
  factories.CreateEngineHost = MakeEngineHost;
  factories.BuildTopologyFilter = BuildTopology;
  factories.BuildWaveFilter = BuildWave;
  factories.CreateHardwareRenderStream = MakeRenderEndpoint;
  factories.CreateCaptureEngine = MakeCaptureEngine;
  factories.CreateCaptureStream = MakeCaptureStream;
  factories.CreateAc3RenderStream = MakeAc3Stream;
  factories.CreatePcmRenderStream = MakePcmStream;
  factories.GetCaptureInputLevels = FakeInputLevels;
  restore = g_MiniportFactorySeam.Install(&factories);
}

MiniportRig::MiniportRig(uint64_t seed, std::string os, bool renderChain) {
  if (renderChain) {
    ChangeFactories([](MiniportFactories& f) {
      f.CreateEngineHost = g_BuiltInMiniportFactories.CreateEngineHost;
      f.CreateHardwareRenderStream = g_BuiltInMiniportFactories.CreateHardwareRenderStream;
    });
  }
  kttest::MachineOptions options;
  options.seed = seed;
  options.os = os;
  dm_ = std::make_unique<kttest::DriverMachine>(options);
  EXPECT_EQ(dm_->AddDeviceOnly(), STATUS_SUCCESS);
  FakeAdapter* fake = new (NonPagedPool, kFakeTag) FakeAdapter(dm_->Fdo());
  // A new CUnknown has no references, so the AddRef gives the rig the one that Finish releases.
  adapter = fake->NonDelegatingUnknown();
  adapter->AddRef();
  EXPECT_EQ(CreateMiniportAA(&unknown, IID_IUnknown, nullptr, NonPagedPool), STATUS_SUCCESS);
  PVOID wave = nullptr;
  EXPECT_EQ(unknown->QueryInterface(IID_IMiniportWaveCyclic, &wave), STATUS_SUCCESS);
  // The void pointer holds the address of the IMiniportWaveCyclic base, so it goes back to that
  // type first; a direct cast to CMiniportAA would skip the pointer adjustment.
  miniport = static_cast<CMiniportAA*>(static_cast<IMiniportWaveCyclic*>(wave));
  // `unknown` keeps the object alive, so `miniport` is a plain pointer, valid until Finish.
  miniport->Release();
  PPORT port = nullptr;
  EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
  topologyPort = static_cast<PPORTTOPOLOGY>(port);
  EXPECT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
  wavePort = static_cast<PPORTWAVECYCLIC>(port);
}

MiniportRig::~MiniportRig() {
  // Covers a test that an ASSERT ended early; the findings are dropped in that case.
  if (!finished_) Finish();
}

void MiniportRig::Store(std::u16string_view name, std::vector<UCHAR> data) {
  ASSERT_TRUE(dm_->machine().registry().SetBinary(dm_->node().driverKey + u"\\Settings", name, data));
}
// Stored as four raw bytes in memory order, so 0x101 becomes 01 01 00 00 on a little-endian
// machine.
void MiniportRig::StoreDword(std::u16string_view name, ULONG value) {
  std::vector<UCHAR> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  Store(name, bytes);
}

NTSTATUS MiniportRig::InitTopology() {
  return static_cast<IMiniportTopology*>(miniport)->Init(adapter, nullptr, topologyPort);
}
NTSTATUS MiniportRig::InitWave() {
  return static_cast<IMiniportWaveCyclic*>(miniport)->Init(adapter, nullptr, wavePort);
}
NTSTATUS MiniportRig::InitBoth() {
  NTSTATUS status = InitTopology();
  // The wave Init is not tried after a failed topology Init, whose status is returned instead.
  return NT_SUCCESS(status) ? InitWave() : status;
}

std::vector<std::string> MiniportRig::Finish() {
  // Set first, so the destructor does not run the shutdown again.
  finished_ = true;
  if (unknown) unknown->Release();
  unknown = nullptr;
  miniport = nullptr;
  if (topologyPort) topologyPort->Release();
  if (wavePort) wavePort->Release();
  if (adapter) adapter->Release();
  topologyPort = nullptr;
  wavePort = nullptr;
  adapter = nullptr;
  return dm_->Finish();
}

std::vector<uint64_t> BuildFormat(const FormatSpec& spec) {
  // The 64-bit elements give KSDATAFORMAT its alignment. The buffer is always 128 bytes, so a
  // format size that is wrong on purpose changes only the stated size.
  std::vector<uint64_t> storage(16, 0);  // 128 bytes, 8-aligned
  auto* format = reinterpret_cast<KSDATAFORMAT*>(storage.data());
  format->FormatSize = spec.formatSize;
  format->MajorFormat = spec.major;
  format->SubFormat = spec.sub;
  format->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  UCHAR* bytes = reinterpret_cast<UCHAR*>(storage.data());
  WAVEFORMATEX wfx = {};
  wfx.wFormatTag = spec.tag;
  wfx.nChannels = spec.channels;
  wfx.nSamplesPerSec = spec.rate;
  wfx.wBitsPerSample = spec.bits;
  // Stereo at 16 bits gives 2 * 16 / 8 = 4 bytes a frame, and at 48000 Hz 192000 bytes a second.
  wfx.nBlockAlign = static_cast<WORD>(spec.channels * spec.bits / 8);
  wfx.nAvgBytesPerSec = wfx.nBlockAlign * spec.rate;
  // A DirectSound format carries its two words in front of the record.
  const size_t offset = spec.formatSize == 90 ? 72 : 64;
  // The 18-byte record ends at 64 + 18 = 82, or at 72 + 18 = 90 for DirectSound, which are the two
  // plain format sizes.
  std::memcpy(bytes + offset, &wfx, sizeof(wfx));
  return storage;
}

FormatSpec Pcm(USHORT channels, ULONG rate, USHORT bits, ULONG size, USHORT tag) {
  return {size, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, tag, channels, rate, bits};
}

}  // namespace minitest
