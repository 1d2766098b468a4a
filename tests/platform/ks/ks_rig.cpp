/*
 * Builds a small fake audio adapter, a wave cyclic filter and a topology filter, and loads it into
 * an emulated kernel so that tests can drive it through the KS interfaces. Rig brings up a bus
 * driver and starts one device; Start then installs both miniports, and streams come from
 * WaveMiniport::NewStream. Property handlers and streams write what they were asked into Seen(),
 * while the simulated hardware keeps its audio in Device(). Both logs are process-wide, so Rig
 * clears them before loading the driver. Finish tears everything down in reverse and returns the
 * leftovers as problems.
 */
#include "ks_rig.h"

#include <cstring>

#include "io.h"
#include "objects.h"
#include "queryinterface.h"

namespace kstest {

// One object shared by the driver code and the tests. Rig assigns a fresh value into it instead of
// replacing it, so a reference taken earlier stays valid but sees the reset contents.
Observed& Seen() {
  static Observed observed;
  return observed;
}

DeviceLog& Device() {
  static DeviceLog log;
  return log;
}

// Derives block align and byte rate from the three inputs so the fields cannot disagree. For 48000
// Hz, 2 channels and 16 bits, nBlockAlign is 2 * 16 / 8 = 4 and nAvgBytesPerSec is 48000 * 4 =
// 192000. SampleSize holds the same 4.
KSDATAFORMAT_WAVEFORMATEX PcmFormat(ULONG rate, WORD channels, WORD bits) {
  KSDATAFORMAT_WAVEFORMATEX f{};
  f.DataFormat.FormatSize = kKsDataFormatWaveFormatExSize;
  f.DataFormat.SampleSize = static_cast<ULONG>(channels * bits / 8);
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
  f.WaveFormatEx.nChannels = channels;
  f.WaveFormatEx.nSamplesPerSec = rate;
  f.WaveFormatEx.wBitsPerSample = bits;
  f.WaveFormatEx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.WaveFormatEx.nAvgBytesPerSec = rate * f.WaveFormatEx.nBlockAlign;
  return f;
}

KSDATARANGE_AUDIO PcmRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate,
                           const GUID& subFormat) {
  KSDATARANGE_AUDIO r{};
  r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.DataRange.SubFormat = subFormat;
  r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  r.MaximumChannels = maxChannels;
  r.MinimumBitsPerSample = minBits;
  r.MaximumBitsPerSample = maxBits;
  r.MinimumSampleFrequency = minRate;
  r.MaximumSampleFrequency = maxRate;
  return r;
}

namespace {

// --- Handlers ---------------------------------------------------------------------------------------

void Note(PPCPROPERTY_REQUEST r) {
  Observed& seen = Seen();
  ++seen.handlerCalls;
  seen.majorTarget = r->MajorTarget;
  seen.minorTarget = r->MinorTarget;
  seen.node = r->Node;
  seen.verb = r->Verb;
  seen.instanceSize = r->InstanceSize;
  seen.valueSize = r->ValueSize;
  // The instance data is read only when it is long enough for a LONG; -99 marks a request that
  // carried no channel, so a test can tell that from channel 0.
  seen.channel = r->InstanceSize >= sizeof(LONG) ? *static_cast<LONG*>(r->Instance) : -99;
}

// Answers a 4-byte level; a get scribbles over the whole value first, so a
// port that returned more than ValueSize bytes would show it.
NTSTATUS HandleVolume(PPCPROPERTY_REQUEST r) {
  Note(r);
  // Basic support is settled before the zero-length case below, so an empty basic-support request
  // gets STATUS_BUFFER_TOO_SMALL and not a size answer. A value of at least 4 bytes but shorter
  // than KSPROPERTY_DESCRIPTION gets just the access flags.
  if (r->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
    if (r->ValueSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG access = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
    if (r->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
      auto* d = static_cast<PKSPROPERTY_DESCRIPTION>(r->Value);
      *d = {access, sizeof(KSPROPERTY_DESCRIPTION), {KSPROPTYPESETID_General, VT_I4, 0}, 0, 0};
      r->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    } else {
      *static_cast<PULONG>(r->Value) = access;
      r->ValueSize = sizeof(ULONG);
    }
    return STATUS_SUCCESS;
  }
  // A zero-length get or set is a size query: it returns 4 in ValueSize with
  // STATUS_BUFFER_OVERFLOW. Lengths of 1 to 3 bytes fail instead.
  if (r->ValueSize == 0) {
    r->ValueSize = sizeof(LONG);
    return STATUS_BUFFER_OVERFLOW;
  }
  if (r->ValueSize < sizeof(LONG)) return STATUS_BUFFER_TOO_SMALL;
  if (r->Verb == KSPROPERTY_TYPE_GET) {
    std::memset(r->Value, 0xEE, r->ValueSize);
    *static_cast<LONG*>(r->Value) = Seen().volume;
    r->ValueSize = sizeof(LONG);
    return STATUS_SUCCESS;
  }
  // A set keeps levels at or below 0 dB and hands back what it kept.
  LONG level = *static_cast<LONG*>(r->Value);
  // A set of 5 is stored as 0 and 0 is written back into the caller's value; a set of -10 passes
  // through unchanged.
  if (level > 0) level = 0;
  Seen().volume = level;
  *static_cast<LONG*>(r->Value) = level;
  r->ValueSize = sizeof(LONG);
  return STATUS_SUCCESS;
}

// Serves both the DAC node and the topology filter's private property. A get returns a fixed
// pattern; a set succeeds without storing the value, so the proof that it arrived is what Note
// recorded. Unlike HandleVolume, a zero length is an error here and not a size query.
NTSTATUS HandleFourBytes(PPCPROPERTY_REQUEST r) {
  Note(r);
  if (r->ValueSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  if (r->Verb == KSPROPERTY_TYPE_GET) *static_cast<PULONG>(r->Value) = 0x12345678;
  r->ValueSize = sizeof(ULONG);
  return STATUS_SUCCESS;
}

const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, HandleVolume},
};
// Only get is flagged, so this item offers neither set nor basic support, in contrast to the
// volume item.
const PCPROPERTY_ITEM kDacItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, PCPROPERTY_ITEM_FLAG_GET, HandleFourBytes},
};
const PCPROPERTY_ITEM kFilterItems[] = {
    {&kPrivateSet, 1, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET, HandleFourBytes},
};
// The 1 is the hand-written number of entries in the item array; it must be raised together with
// the array.
const PCAUTOMATION_TABLE kVolumeTable = {sizeof(PCPROPERTY_ITEM), 1, kVolumeItems, 0, 0, nullptr, 0, 0, nullptr, 0};
const PCAUTOMATION_TABLE kDacTable = {sizeof(PCPROPERTY_ITEM), 1, kDacItems, 0, 0, nullptr, 0, 0, nullptr, 0};
const PCAUTOMATION_TABLE kFilterTable = {sizeof(PCPROPERTY_ITEM), 1, kFilterItems, 0, 0, nullptr, 0, 0, nullptr, 0};

// --- Descriptors ------------------------------------------------------------------------------------

KSDATARANGE_AUDIO g_pcmRange = PcmRange(2, 16, 16, 8000, 48000, KSDATAFORMAT_SUBTYPE_PCM);
KSDATARANGE g_analogRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                             KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kPcmRanges[] = {&g_pcmRange.DataRange};
const PKSDATARANGE kAnalogRanges[] = {&g_analogRange};

// Uses one instance limit for both the global and the per-filter count, and fixes the range count
// at 1, so the array passed as ranges needs at least one entry. Only its address is kept, so it
// must outlive the descriptor.
PCPIN_DESCRIPTOR Pin(ULONG instances, const PKSDATARANGE* ranges, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION comm,
                     const GUID* category) {
  PCPIN_DESCRIPTOR pin{};
  pin.MaxGlobalInstanceCount = instances;
  pin.MaxFilterInstanceCount = instances;
  pin.KsPinDescriptor.DataRangesCount = 1;
  pin.KsPinDescriptor.DataRanges = ranges;
  pin.KsPinDescriptor.DataFlow = flow;
  pin.KsPinDescriptor.Communication = comm;
  pin.KsPinDescriptor.Category = category;
  return pin;
}

// A pin's index here is its pin ID, so the order has to agree with kRenderPin and kBridgePin. The
// limits allow two render streams and one capture stream; the analog pin has a limit of 0 because
// it is a bridge that nobody opens.
const PCPIN_DESCRIPTOR kWavePins[] = {
    Pin(2, kPcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    Pin(1, kPcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &PINNAME_CAPTURE),
    Pin(0, kAnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO),
};
// Node IDs are also array positions, and kVolumeNode and kDacNode in the connections below must
// match them.
const PCNODE_DESCRIPTOR kWaveNodes[] = {
    {0, &kVolumeTable, &KSNODETYPE_VOLUME, nullptr},
    {0, &kDacTable, &KSNODETYPE_DAC, nullptr},
};
// Each row reads from node, from pin, to node, to pin, with PCFILTER_NODE standing for the filter
// itself. Rendered sound goes from the render pin through volume and DAC to the bridge pin; on a
// node, pin 1 is the input and pin 0 the output.
const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {
    {PCFILTER_NODE, kRenderPin, kVolumeNode, 1},
    {kVolumeNode, 0, kDacNode, 1},
    {kDacNode, 0, PCFILTER_NODE, kBridgePin},
};
// The counts 3, 2 and 3 are the lengths of the pin, node and connection arrays and must change
// with them. This filter has no automation table of its own; its properties hang on the nodes,
// while the topology filter does the opposite.
const PCFILTER_DESCRIPTOR kWaveDescriptor = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, kWavePins, sizeof(PCNODE_DESCRIPTOR), 2, kWaveNodes, 3,
    kWaveConnections, 0, nullptr};

const PCPIN_DESCRIPTOR kTopologyPins[] = {
    Pin(0, kAnalogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO),
    Pin(0, kAnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER),
};
const PCNODE_DESCRIPTOR kTopologyNodes[] = {{0, nullptr, &KSNODETYPE_MUTE, nullptr}};
const PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
const PCFILTER_DESCRIPTOR kTopologyDescriptor = {
    0, &kFilterTable, sizeof(PCPIN_DESCRIPTOR), 2, kTopologyPins, sizeof(PCNODE_DESCRIPTOR), 1, kTopologyNodes, 2,
    kTopologyConnections, 0, nullptr};

// --- Stream -----------------------------------------------------------------------------------------

class WaveMiniport;

// Simulates a cyclic DMA device. No thread moves the data: Advance works out from the interrupt
// clock how far the device must have got and catches up whenever the timer, a position query or a
// state change asks. m_lock guards the running state and the byte counters.
class TestStream : public CUnknown, public IMiniportWaveCyclicStream, public IDmaChannel, public IDrmAudioStream {
 public:
  TestStream(PUNKNOWN outer, PPORTWAVECYCLIC port, PSERVICEGROUP group, PUNKNOWN miniport, bool capture)
      : CUnknown(outer), m_port(port), m_group(group), m_miniport(miniport), m_capture(capture) {
    m_miniport->AddRef();
    m_group->AddRef();
    m_buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kBufferBytes, MakeTag("TsBf")));
    std::memset(m_buffer, 0, kBufferBytes);
    KeInitializeSpinLock(&m_lock);
    KeInitializeTimer(&m_timer);
    KeInitializeDpc(&m_dpc, TimerDpc, this);
    ++Seen().streamsAlive;
  }
  ~TestStream() override {
    // The order matters: cancelling stops new expiries, but a DPC that is already queued may still
    // use this object, so the flush has to finish before the buffer and the group go away.
    KeCancelTimer(&m_timer);
    KeFlushQueuedDpcs();
    ExFreePoolWithTag(m_buffer, MakeTag("TsBf"));
    m_group->Release();
    m_miniport->Release();
    --Seen().streamsAlive;
  }
  DECLARE_STD_UNKNOWN()

  // IMiniportWaveCyclicStream
  STDMETHODIMP SetFormat(PKSDATAFORMAT format) override {
    // The wave fields are read only if FormatSize covers them; a shorter format is logged as rate
    // 0. The reply comes from formatAnswer, which lets a test make the stream refuse a format.
    const auto* wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format);
    Seen().formatRates.push_back(format->FormatSize >= kKsDataFormatWaveFormatExSize ? wave->WaveFormatEx.nSamplesPerSec : 0);
    return Seen().formatAnswer;
  }
  // Accepts the requested interval in milliseconds as it stands and converts it to bytes.
  // Multiplying before dividing by 1000 keeps intervals shorter than a second from rounding to
  // nothing.
  STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG interval, PULONG framing) override {
    *framing = kRate * kFrameBytes * interval / 1000;
    return interval;
  }
  STDMETHODIMP SetState(KSSTATE state) override {
    Seen().streamStates.push_back(state);
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // Catch up under the old state first, or the frames since the last call would be lost when the
    // stream leaves RUN.
    if (m_running) Advance();
    m_running = state == KSSTATE_RUN;
    // Only STOP rewinds the device to the start of the buffer; PAUSE and ACQUIRE keep the
    // position.
    if (state == KSSTATE_STOP) m_deviceBytes = 0;
    // Restarts the clock from the current byte count. Advance computes from this pair, so time
    // spent paused is not counted when the stream runs again.
    m_runStart = KeQueryInterruptTime();
    m_runBase = m_deviceBytes;
    KeReleaseSpinLock(&m_lock, irql);
    if (state == KSSTATE_RUN) {
      LARGE_INTEGER due;
      // A negative due time is relative, in 100 ns units: 100000 of them make 10 ms, the same as
      // the period in the next call.
      due.QuadPart = -100000;
      KeSetTimerEx(&m_timer, due, 10, &m_dpc);
    } else {
      KeCancelTimer(&m_timer);
    }
    return STATUS_SUCCESS;
  }
  STDMETHODIMP GetPosition(PULONG position) override {
    // Counted before taking the lock, because TimerDpc holds m_lock while m_inNotify is set; a
    // call made from inside Notify would be waiting for its own caller's lock and could not be
    // recorded later.
    if (m_inNotify) ++Seen().positionsInsideNotify;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    Advance();
    *position = static_cast<ULONG>(m_deviceBytes % kBufferBytes);
    KeReleaseSpinLock(&m_lock, irql);
    return STATUS_SUCCESS;
  }
  // Turns a byte position into 100 ns units in place. One second of audio, kRate * kFrameBytes
  // bytes, becomes 10000000.
  STDMETHODIMP NormalizePhysicalPosition(PLONGLONG position) override {
    *position = *position * 10000000 / (kRate * kFrameBytes);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(void) Silence(PVOID buffer, ULONG bytes) override {
    auto* p = static_cast<PUCHAR>(buffer);
    // Clears only a range lying wholly inside the stream's buffer; a range that sticks out at
    // either end is ignored, not trimmed.
    if (p >= m_buffer && p + bytes <= m_buffer + kBufferBytes) std::memset(p, 0, bytes);
  }

  // IDmaChannel
  STDMETHODIMP AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_NOT_IMPLEMENTED; }
  // The buffer belongs to the stream from constructor to destructor, so freeing and resizing do
  // nothing and every size query gives the same kBufferBytes.
  STDMETHODIMP_(void) FreeBuffer() override {}
  STDMETHODIMP_(ULONG) TransferCount() override { return kBufferBytes; }
  STDMETHODIMP_(ULONG) MaximumBufferSize() override { return kBufferBytes; }
  STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return kBufferBytes; }
  STDMETHODIMP_(ULONG) BufferSize() override { return kBufferBytes; }
  STDMETHODIMP_(void) SetBufferSize(ULONG) override {}
  STDMETHODIMP_(PVOID) SystemAddress() override { return m_buffer; }
  STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override { return PHYSICAL_ADDRESS{}; }
  STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
  STDMETHODIMP_(void) CopyTo(PVOID destination, PVOID source, ULONG bytes) override {
    std::memcpy(destination, source, bytes);
  }
  STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG bytes) override {
    std::memcpy(destination, source, bytes);
  }

  // IDrmAudioStream
  STDMETHODIMP SetContentId(ULONG contentId, PCDRMRIGHTS rights) override {
    Seen().drmContent = contentId;
    // Copies the rights, so the log does not depend on the caller's structure afterwards.
    Seen().drmRights = *rights;
    return STATUS_SUCCESS;
  }

 private:
  // The device plays or records every frame from its last position up to now.
  void Advance() {
    // Callers hold m_lock. Outside RUN the position stands still, which is what makes a late timer
    // DPC harmless to the counters.
    if (!m_running) return;
    // Counts whole frames from the start of the run, not from the last call, so rounding does not
    // add up over many calls. Half a second is 5000000 units and gives kRate / 2 frames.
    const uint64_t frames = (KeQueryInterruptTime() - m_runStart) * kRate / 10000000;
    const uint64_t total = m_runBase + frames * kFrameBytes;
    DeviceLog& device = Device();
    for (uint64_t b = m_deviceBytes; b < total; b += kFrameBytes) {
      // The byte count keeps growing and is wrapped only here. Frames are copied whole, so
      // kBufferBytes must be a multiple of kFrameBytes. If more than one buffer's worth of time
      // has passed, the loop goes round again, replaying or overwriting the same bytes.
      PUCHAR frame = m_buffer + b % kBufferBytes;
      if (m_capture) {
        // Each recorded frame carries the next number of a running counter, so a test can spot
        // lost or repeated frames in captured data.
        std::memcpy(frame, &device.nextFrame, kFrameBytes);
        ++device.nextFrame;
      } else {
        device.played.insert(device.played.end(), frame, frame + kFrameBytes);
      }
    }
    m_deviceBytes = total;
  }
  static VOID TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<TestStream*>(context);
    // Notify from inside the stream's own lock, as drivers do.
    KeAcquireSpinLockAtDpcLevel(&self->m_lock);
    // Brings the device up to date first, so the log already holds everything played when the port
    // reacts to the notification.
    self->Advance();
    self->m_inNotify = true;
    self->m_port->Notify(self->m_group);
    self->m_inNotify = false;
    KeReleaseSpinLockFromDpcLevel(&self->m_lock);
  }

  // Held without a reference. The stream keeps the miniport alive, and the miniport holds its own
  // reference on the port until it is destroyed.
  PPORTWAVECYCLIC m_port;
  PSERVICEGROUP m_group;
  PUNKNOWN m_miniport;
  bool m_capture;
  PUCHAR m_buffer = nullptr;
  KSPIN_LOCK m_lock = 0;
  KTIMER m_timer;
  KDPC m_dpc;
  bool m_running = false;
  bool m_inNotify = false;
  ULONGLONG m_runStart = 0;
  // Byte count at the moment m_runStart was taken; the two are always set together in SetState.
  uint64_t m_runBase = 0;
  uint64_t m_deviceBytes = 0;
};

NTSTATUS TestStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // Several bases derive from IUnknown, so one is picked by name. IID_IUnknown must give the same
  // pointer every time, since COM compares it for identity.
  IMiniportWaveCyclicStream* stream = this;
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, stream},
                              {IID_IMiniportWaveCyclicStream, stream},
                              {IID_IDmaChannel, static_cast<IDmaChannel*>(this)},
                              {IID_IDrmAudioStream, static_cast<IDrmAudioStream*>(this)}});
}

// --- Miniports --------------------------------------------------------------------------------------

class WaveMiniport : public CUnknown, public IMiniportWaveCyclic, public IPowerNotify {
 public:
  WaveMiniport() : CUnknown(nullptr) {}
  ~WaveMiniport() override {
    // Either pointer can still be null if Init did not run or could not create the service group.
    if (m_group) m_group->Release();
    if (m_port) m_port->Release();
  }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* descriptor) override {
    *descriptor = const_cast<PPCFILTER_DESCRIPTOR>(&kWaveDescriptor);
    return STATUS_SUCCESS;
  }
  // The render pin builds its format itself; the capture pin leaves it to the port.
  STDMETHODIMP DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE mine, ULONG outputLength,
                                     PVOID result, PULONG resultLength) override {
    // STATUS_NOT_IMPLEMENTED hands the choice of format back to the port, so the tests cover both
    // ways.
    if (pin != kRenderPin) return STATUS_NOT_IMPLEMENTED;
    if (client->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    const auto* a = reinterpret_cast<PKSDATARANGE_AUDIO>(client);
    const auto* b = reinterpret_cast<PKSDATARANGE_AUDIO>(mine);
    const ULONG channels = std::min(a->MaximumChannels, b->MaximumChannels);
    if (channels == 0) return STATUS_NO_MATCH;
    *resultLength = kKsDataFormatWaveFormatExSize;
    // The needed size is already stored at this point, so a zero-length call learns it from
    // STATUS_BUFFER_OVERFLOW.
    if (outputLength == 0) return STATUS_BUFFER_OVERFLOW;
    if (outputLength < kKsDataFormatWaveFormatExSize) return STATUS_BUFFER_TOO_SMALL;
    // Takes the smaller maximum of each property. A client offering up to 6 channels, 96000 Hz and
    // 24 bits against the render range gets 2 channels, 48000 Hz and 16 bits.
    KSDATAFORMAT_WAVEFORMATEX f = PcmFormat(std::min(a->MaximumSampleFrequency, b->MaximumSampleFrequency),
                                            static_cast<WORD>(channels),
                                            static_cast<WORD>(std::min(a->MaximumBitsPerSample,
                                                                       b->MaximumBitsPerSample)));
    std::memcpy(result, &f, kKsDataFormatWaveFormatExSize);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) override {
    m_port = port;
    m_port->AddRef();
    return PcNewServiceGroup(&m_group, nullptr);
  }
  STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outer, POOL_TYPE pool, ULONG pin,
                         BOOLEAN capture, PKSDATAFORMAT, PDMACHANNEL* dma, PSERVICEGROUP* group) override {
    // The stream gets this object's non-delegating unknown as its miniport and keeps a reference
    // on it, so the miniport outlives its streams.
    auto* s = new (pool, MakeTag("TsSt")) TestStream(outer, m_port, m_group, NonDelegatingUnknown(), capture);
    if (!s) return STATUS_INSUFFICIENT_RESOURCES;
    (void)pin;
    *stream = static_cast<IMiniportWaveCyclicStream*>(s);
    (*stream)->AddRef();
    *dma = static_cast<IDmaChannel*>(s);
    (*dma)->AddRef();
    *group = m_group;
    // This reference is the caller's; the stream took a separate one in its constructor.
    m_group->AddRef();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE) override {}

 private:
  PPORTWAVECYCLIC m_port = nullptr;
  PSERVICEGROUP m_group = nullptr;
};

NTSTATUS WaveMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  IMiniportWaveCyclic* wave = this;
  const NTSTATUS status = kttest::AnswerQuery(iid, object,
                                              {{IID_IUnknown, wave},
                                               {IID_IMiniport, wave},
                                               {IID_IMiniportWaveCyclic, wave},
                                               {IID_IPowerNotify, static_cast<IPowerNotify*>(this)}});
  // Records the bare pointer without taking a reference, so it is good for comparing only while
  // the miniport lives.
  if (iid == IID_IMiniportWaveCyclic) Seen().waveInterface = static_cast<PUNKNOWN>(*object);
  return status;
}

// The least a topology miniport needs: it hands out a static descriptor, leaves format matching to
// the port and holds the port until destroyed.
class TopologyMiniport : public CUnknown, public IMiniportTopology {
 public:
  TopologyMiniport() : CUnknown(nullptr) {}
  ~TopologyMiniport() override {
    if (m_port) m_port->Release();
  }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* descriptor) override {
    *descriptor = const_cast<PPCFILTER_DESCRIPTOR>(&kTopologyDescriptor);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) override {
    m_port = port;
    m_port->AddRef();
    return STATUS_SUCCESS;
  }

 private:
  PPORTTOPOLOGY m_port = nullptr;
};

NTSTATUS TopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  IMiniportTopology* topology = this;
  const NTSTATUS status = kttest::AnswerQuery(
      iid, object, {{IID_IUnknown, topology}, {IID_IMiniport, topology}, {IID_IMiniportTopology, topology}});
  if (iid == IID_IMiniportTopology) Seen().topologyInterface = static_cast<PUNKNOWN>(*object);
  return status;
}

// --- The adapter driver ------------------------------------------------------------------------------

NTSTATUS InstallFilter(PDEVICE_OBJECT device, PIRP irp, REFCLSID clsid, PUNKNOWN miniport, PCWSTR name) {
  PPORT port = nullptr;
  NTSTATUS status = PcNewPort(&port, clsid);
  // The first failure skips the remaining steps but not the releases below. The caller's reference
  // on miniport is used up whether or not the installation succeeds.
  if (NT_SUCCESS(status)) status = port->Init(device, irp, miniport, nullptr, nullptr);
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, name, port);
  if (port) port->Release();
  miniport->Release();
  return status;
}

NTSTATUS Start(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
  auto* topology = new (NonPagedPool, MakeTag("TsTp")) TopologyMiniport();
  auto* wave = new (NonPagedPool, MakeTag("TsWv")) WaveMiniport();
  PUNKNOWN t = topology->NonDelegatingUnknown();
  PUNKNOWN w = wave->NonDelegatingUnknown();
  // Each miniport gets one reference here, which InstallFilter consumes.
  t->AddRef();
  w->AddRef();
  NTSTATUS status = InstallFilter(device, irp, CLSID_PortTopology, t, u"Test_Topology");
  if (NT_SUCCESS(status)) {
    status = InstallFilter(device, irp, CLSID_PortWaveCyclic, w, u"Test_Wave");
  } else {
    // InstallFilter was not called for the wave miniport on this path, so its reference has to be
    // dropped here; the topology one is already gone.
    w->Release();
  }
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // The 2 is the most subdevices the adapter may register, matching the two filters Start
  // installs.
  return PcAddAdapterDevice(driver, pdo, Start, 2, PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// The adapter's own buffered control, as drivers add them: a 4-byte user
// event handle that it signals at once.
NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Any other code goes to PortCls, which then owns the IRP; nothing here may touch it afterwards.
  if (stack->Parameters.DeviceIoControl.IoControlCode != kPrivateDeviceControl) return PcDispatchIrp(device, irp);
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (stack->Parameters.DeviceIoControl.InputBufferLength >= sizeof(ULONG)) {
    ULONG value;
    std::memcpy(&value, irp->AssociatedIrp.SystemBuffer, sizeof value);
    PVOID event = nullptr;
    // The 4-byte value is zero-extended to a HANDLE, which makes sense only in the calling
    // process's context. Passing RequestorMode has user-mode handles checked for the access asked,
    // and the event type check is what makes the PKEVENT cast below valid.
    status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)), EVENT_MODIFY_STATE,
                                       *ExEventObjectType, irp->RequestorMode, &event, nullptr);
    if (NT_SUCCESS(status)) {
      KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
      ObDereferenceObject(event);
    }
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  NTSTATUS status = PcInitializeAdapterDriver(driver, path, AddDevice);
  // Must follow PcInitializeAdapterDriver, which fills in the dispatch table and would overwrite
  // this entry.
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
  return status;
}

// Acts as the bottom of the device stack and completes every request at once. PnP and power
// requests succeed; others keep the status they arrived with.
NTSTATUS Bus(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_PNP || stack->MajorFunction == IRP_MJ_POWER) {
    if (stack->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  // Saved first, because the IRP may be freed as soon as it is completed.
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

Rig::Rig() {
  // The logs are static and survive from one test to the next; without this reset a test would see
  // its predecessor's calls and audio.
  Seen() = Observed();
  Device() = DeviceLog();
  pnp = std::make_unique<plat::pnp::PnpManager>(machine);
  busDriver = plat::Io().CreateDriverObject(u"\\Driver\\ksbus");
  for (auto& entry : busDriver->MajorFunction) entry = Bus;
  EXPECT_EQ(IoCreateDevice(busDriver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo), STATUS_SUCCESS);
  // The I/O manager clears this flag only for devices created in DriverEntry, so one created here
  // has to clear it by hand.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  // The driver has to be loaded under this name before the device is enumerated with it as its
  // service.
  EXPECT_EQ(pnp->LoadDriver(u"kstest", DriverEntry), STATUS_SUCCESS);
  plat::pnp::DeviceIdentity id;
  id.deviceId = u"VID_1234&PID_0001";
  id.instanceId = u"1";
  id.hardwareIds = {u"USB\\VID_1234&PID_0001"};
  node = &pnp->Enumerate(pdo, id, u"kstest");
  EXPECT_EQ(pnp->Start(*node), STATUS_SUCCESS);
  EXPECT_EQ(node->state, plat::pnp::DeviceState::Started);
}

Rig::~Rig() {
  // A test that wants to check for leaks calls Finish itself; here the returned problems are
  // dropped.
  if (!finished) Finish();
}

std::vector<std::string> Rig::Finish() {
  // Set first so the destructor does not run the teardown a second time.
  finished = true;
  // A test may already have removed the device. Removal comes before unloading the driver, and the
  // PDO and bus driver go only after the stack above them is gone.
  if (node->state != plat::pnp::DeviceState::Removed) pnp->Remove(*node);
  std::vector<std::string> problems = pnp->UnloadDriver(u"kstest");
  IoDeleteDevice(pdo);
  plat::Io().DeleteDriverObject(busDriver);
  // Runs last, so anything still alive by now is reported as left behind, after the unload
  // problems.
  for (auto& p : machine.Shutdown()) problems.push_back(p);
  return problems;
}

HANDLE Rig::Open(const char16_t* name) {
  // Starts as null and EXPECT_EQ does not stop the test, so after a failed open the caller may go
  // on with a null handle.
  HANDLE handle = nullptr;
  EXPECT_EQ(plat::ks::OpenFilter(Fdo(), name, &handle), STATUS_SUCCESS);
  return handle;
}

HANDLE Rig::Pin(HANDLE filter, ULONG pinId) {
  // Pins open with PcmFormat's default arguments; a test that needs another format has to call
  // CreatePin itself.
  KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
  HANDLE handle = nullptr;
  EXPECT_EQ(plat::ks::CreatePin(filter, pinId, &format.DataFormat, &handle), STATUS_SUCCESS);
  return handle;
}

}  // namespace kstest
