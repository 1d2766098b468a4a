/*
 * Implements the lean filter pair: builds the wave filter's descriptor, answers format questions,
 * opens the gain wave streams and stores the DAC node's two speaker properties. The topology Init
 * has to succeed first, since the wave Init uses the adapter and family interface it brings. The
 * wave Init then makes the service groups and the descriptor, whose pin map turns PortCls pin
 * numbers into pin kinds for DataRangeIntersection and NewStream. NewStream allows one stream per
 * direction, tracked by two open flags that StreamClosed clears. Power changes and speaker
 * settings are just recorded here.
 */
#include "miniportab.h"

#include <cstring>

#include "channelmask.h"
#include "descriptorbuilder.h"
#include "gainwavestream.h"
#include "mixerline.h"

namespace miniportab {

constexpr ULONG kWaveBlockTag = MakeTag("WAVE");
// Capacities passed to the builder together with the blocks they size. The tables below fill 4 of
// 6 pins and 2 of 9 nodes; a table that outgrows its limit needs the limit raised too.
constexpr ULONG kWaveMaxPinsAB = 6;
constexpr ULONG kWaveMaxNodesAB = 9;
constexpr ULONG kWaveMaxConnectionsAB = 16;

// Wave pin kinds (the main pair's numbering; this pair has no non-PCM pins).
constexpr LONG kPinCapture = 0, kPinCaptureBridge = 1, kPinRender = 2, kPinRenderBridge = 3;

// Stereo, 16 bits, 44100 to 48000 Hz. A range can express limits only, so a rate such as 46000
// lies inside it and is still refused by CheckFormat, which takes just the two end values.
constexpr KSDATARANGE_AUDIO kPcmRange = {
    {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    2, 16, 16, 44100, 48000};
// Carries no channel, bit or rate limits, which is why DataRangeIntersection compares FormatSize
// before it reads a range as KSDATARANGE_AUDIO.
constexpr KSDATARANGE kBridgeRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                      KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};

// The pin block: the pin descriptors, then this descriptor's own ranges and
// the lists the pins point at.
struct PinBlock {
  PCPIN_DESCRIPTOR Pins[kWaveMaxPinsAB];
  KSDATARANGE_AUDIO Pcm;
  KSDATARANGE Bridge;
  // A pin descriptor refers to its ranges through an array of pointers, hence these one-entry
  // lists. They point back into the same block, so the block must not be moved or copied once
  // filled.
  PKSDATARANGE PcmList[1];
  PKSDATARANGE BridgeList[1];
};

// Directions are seen from the filter: captured data leaves it, so the capture pin is "out" and
// the render pin "in". Both streaming pins are still sinks, because the client opens them and
// sends the requests.
constexpr KSPIN_DATAFLOW kIn = KSPIN_DATAFLOW_IN;
constexpr KSPIN_DATAFLOW kOut = KSPIN_DATAFLOW_OUT;
constexpr KSPIN_COMMUNICATION kSink = KSPIN_COMMUNICATION_SINK;
constexpr KSPIN_COMMUNICATION kBridge = KSPIN_COMMUNICATION_NONE;

struct WavePinRowAB {
  PinRow Pin;
  BOOLEAN Pcm;  // the PCM range, else the analog bridge range
};
const WavePinRowAB kWavePins[] = {
    {{kPinCapture, &PINNAME_CAPTURE, &KSAUDFNAME_RECORDING_CONTROL, 1, kOut, kSink}, TRUE},
    {{kPinCaptureBridge, &KSCATEGORY_AUDIO, nullptr, 0, kIn, kBridge}, FALSE},
    {{kPinRender, &KSCATEGORY_AUDIO, nullptr, 1, kIn, kSink}, TRUE},
    {{kPinRenderBridge, &KSCATEGORY_AUDIO, nullptr, 0, kOut, kBridge}, FALSE},
};

// The DAC node answers the system's channel configuration and speaker
// geometry; both are read back as well as set.
constexpr ULONG kGetSet = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET;
// One handler serves both items and tells them apart by the property id.
const PCPROPERTY_ITEM kDacItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kGetSet, CMiniportAB::HandleChannelConfigProperty},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kGetSet, CMiniportAB::HandleChannelConfigProperty},
};
// The 2 is the number of entries in kDacItems and has to grow with that table, or PortCls will not
// see the added item.
const PCAUTOMATION_TABLE kDacTable = {sizeof(PCPROPERTY_ITEM), 2, kDacItems, 0, 0, nullptr, 0, 0, nullptr, 0};

const NodeRow kWaveNodes[] = {
    {kWaveNodeAdcAB, &KSNODETYPE_ADC, nullptr, nullptr},
    {kWaveNodeDacAB, &KSNODETYPE_DAC, nullptr, &kDacTable},
};
// The ends are listed in the direction the signal flows and name kinds, not numbers; the builder
// resolves them through the pin and node maps.
constexpr ChainEnd kCaptureChain[] = {PinEnd(kPinCaptureBridge), NodeEnd(kWaveNodeAdcAB), PinEnd(kPinCapture)};
constexpr ChainEnd kRenderChain[] = {PinEnd(kPinRender), NodeEnd(kWaveNodeDacAB), PinEnd(kPinRenderBridge)};

// Zero-filled, so entries that a build has not reached read as null. Paged memory must not be
// touched at DISPATCH_LEVEL or above.
PVOID PagedBlock(ULONG bytes) {
  PVOID block = ExAllocatePoolWithTag(PagedPool, bytes, kWaveBlockTag);
  if (block) RtlZeroMemory(block, bytes);
  return block;
}

// The request carries the wave-cyclic interface as a plain IUnknown. The object has several
// interface bases at different offsets, so the cast must pass through IMiniportWaveCyclic to land
// on the right address; a topology request would not fit here.
CMiniportAB* MiniportOfWave(PPCPROPERTY_REQUEST request) {
  return static_cast<CMiniportAB*>(static_cast<IMiniportWaveCyclic*>(request->MajorTarget));
}

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

// The DirectSound form's buffer description words between the header and the format.
constexpr ULONG kDsoundWords = 2 * sizeof(ULONG);

}  // namespace miniportab

// --- Creation and destruction ---------------------------------------------------------------

NTSTATUS CreateMiniportAB(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  if (!unknown) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  // The caller receives the non-delegating unknown with one reference of its own. If the
  // allocation fails, *unknown has already been set to null.
  CMiniportAB* miniport = new (poolType, kMiniportABTag) CMiniportAB(outerUnknown);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = miniport->NonDelegatingUnknown();
  (*unknown)->AddRef();
  return STATUS_SUCCESS;
}

CMiniportAB::CMiniportAB(PUNKNOWN outer) : CPairMiniport(outer, 1) {}

// Also runs after an Init that failed or never came, so the helpers meet members that are null or
// were already given up by the wave Init's rollback.
CMiniportAB::~CMiniportAB() {
  ReleaseInterface(m_pWavePort);
  ReleaseInterface(m_pFamilyInfo);
  ReleaseInterface(m_pAdapter);
  ReleaseInterface(m_pServiceGroupRender);
  ReleaseInterface(m_pServiceGroupCapture);
  FreeFilterDescription(&m_Wave);
  FreeFilterDescription(&m_Topology);
  ReleaseInterface(m_pTopologyPort);
}

NTSTATUS CMiniportAB::RegisterControl(LONG, IAudioEffect*, BOOL) { return STATUS_NOT_IMPLEMENTED; }

// This pair has no engine to hand out; the caller's pointer is left unwritten, so the status has
// to be checked.
NTSTATUS CMiniportAB::GetSoundEngine(ISoundEngine**) { return STATUS_NOT_IMPLEMENTED; }

// --- Descriptors ------------------------------------------------------------------------------

NTSTATUS CMiniportAB::BuildWaveDescriptor() {
  using namespace miniportab;
  // Each allocation is stored in m_Wave before it is tested. An early return therefore frees
  // nothing itself: the wave Init's rollback finds the partial result there and frees it. m_Wave
  // must be empty on entry, or the earlier blocks would be lost.
  FilterDescription& d = m_Wave;
  d.Descriptor = static_cast<PPCFILTER_DESCRIPTOR>(PagedBlock(sizeof(PCFILTER_DESCRIPTOR)));
  if (!d.Descriptor) return STATUS_INSUFFICIENT_RESOURCES;
  auto* pins = static_cast<PinBlock*>(PagedBlock(sizeof(PinBlock)));
  d.Blocks[0] = pins;
  if (!pins) return STATUS_INSUFFICIENT_RESOURCES;
  // The ranges are copied from the constants because the pin lists need writable pointers and must
  // stay valid as long as the descriptor.
  pins->Pcm = kPcmRange;
  pins->Bridge = kBridgeRange;
  pins->PcmList[0] = &pins->Pcm.DataRange;
  pins->BridgeList[0] = &pins->Bridge;
  // Kept after the build: DataRangeIntersection and NewStream look up pin kinds in this map.
  d.Pins = new (NonPagedPool, kWaveBlockTag) CPinMap();
  if (!d.Pins) return STATUS_INSUFFICIENT_RESOURCES;
  CDescriptorBuilder build;
  build.UsePins(pins->Pins, kWaveMaxPinsAB);
  NTSTATUS status = STATUS_SUCCESS;
  for (const WavePinRowAB& row : kWavePins) {
    // After the first failure the remaining rows are skipped, so the status tested below is that
    // of the row that failed.
    if (NT_SUCCESS(status)) status = build.AddPin(d.Pins, row.Pin, row.Pcm ? pins->PcmList : pins->BridgeList, 1);
  }
  if (!NT_SUCCESS(status)) return status;

  auto* nodes = static_cast<PCNODE_DESCRIPTOR*>(PagedBlock(kWaveMaxNodesAB * sizeof(PCNODE_DESCRIPTOR)));
  d.Blocks[1] = nodes;
  if (!nodes) return STATUS_INSUFFICIENT_RESOURCES;
  d.Nodes = new (NonPagedPool, kWaveBlockTag) CPinMap();
  if (!d.Nodes) return STATUS_INSUFFICIENT_RESOURCES;
  build.UseNodes(nodes, kWaveMaxNodesAB);
  for (const NodeRow& row : kWaveNodes) {
    if (NT_SUCCESS(status)) status = build.AddNode(d.Nodes, row);
  }
  if (!NT_SUCCESS(status)) return status;

  auto* connections =
      static_cast<PCCONNECTION_DESCRIPTOR*>(PagedBlock(kWaveMaxConnectionsAB * sizeof(PCCONNECTION_DESCRIPTOR)));
  d.Blocks[2] = connections;
  if (!connections) return STATUS_INSUFFICIENT_RESOURCES;
  build.UseConnections(connections, kWaveMaxConnectionsAB);
  // Both maps must be complete before the chains are laid, as the chain ends are looked up in
  // them.
  build.FindPinsIn(d.Pins);
  build.FindNodesIn(static_cast<const CPinMap*>(d.Nodes));
  status = build.Chain(kCaptureChain);
  if (NT_SUCCESS(status)) status = build.Chain(kRenderChain);
  if (!NT_SUCCESS(status)) return status;

  // Done last: until here the filter descriptor is still all zeros, so a failed build never leaves
  // one that points at unfinished tables.
  build.Describe(d.Descriptor, nullptr);
  return STATUS_SUCCESS;
}

// --- The two Inits ------------------------------------------------------------------------------

NTSTATUS CMiniportAB::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTTOPOLOGY port) {
  const NTSTATUS status = InitTopology(unknownAdapter, port, [this] {
    // The gains start at 0, which would scale captured samples to silence; unity stands until
    // UpdateCaptureGains computes a value. It is set before the descriptor build so that it cannot
    // overwrite anything the build sets.
    m_CaptureGain[0] = 1.0f;
    m_CaptureGain[1] = 1.0f;
    return BuildTopologyDescriptorAB(this, &m_Topology);
  });
  if (!NT_SUCCESS(status)) return status;
  // Needs the mixer lines from the topology build, so it follows a successful InitTopology. Until
  // then the render gains are 0.
  UpdateRenderGains();
  m_bTopologyInitDone = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportAB::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) {
  if (!port) return STATUS_INVALID_PARAMETER;
  // The topology Init comes first and brings the adapter.
  if (!m_pAdapter || !m_pFamilyInfo) return STATUS_INVALID_DEVICE_REQUEST;
  // This reference is held until the destructor, or until the rollback below.
  port->AddRef();
  m_pWavePort = port;
  // Starts at D0, the working state, so the first D0 notification changes nothing.
  m_PowerState = PowerDeviceD0;
  NTSTATUS status = PcNewServiceGroup(&m_pServiceGroupRender, nullptr);
  // Nulled so that the rollback releases only a group that was really made.
  if (!NT_SUCCESS(status)) m_pServiceGroupRender = nullptr;
  if (NT_SUCCESS(status)) {
    status = PcNewServiceGroup(&m_pServiceGroupCapture, nullptr);
    if (!NT_SUCCESS(status)) m_pServiceGroupCapture = nullptr;
  }
  if (NT_SUCCESS(status)) status = BuildWaveDescriptor();
  if (!NT_SUCCESS(status)) {
    DbgPrint("AB_Wave: the wave Init failed with status 0x%08X\n", static_cast<ULONG>(status));
    // The rollback also gives up the adapter and family interface that the topology Init brought.
    // The topology's own port and descriptor stay until the destructor.
    ReleaseInterface(m_pAdapter);
    ReleaseInterface(m_pFamilyInfo);
    FreeFilterDescription(&m_Wave);
    ReleaseInterface(m_pServiceGroupRender);
    ReleaseInterface(m_pServiceGroupCapture);
    ReleaseInterface(m_pWavePort);
    return status;
  }
  m_bWaveInitDone = TRUE;
  return STATUS_SUCCESS;
}

// --- The DAC node ---------------------------------------------------------------------------------

NTSTATUS CMiniportAB::HandleChannelConfigProperty(PPCPROPERTY_REQUEST request) {
  if (!request || !request->MajorTarget || !request->PropertyItem) return STATUS_INVALID_PARAMETER;
  const ULONG id = request->PropertyItem->Id;
  if (id != KSPROPERTY_AUDIO_CHANNEL_CONFIG && id != KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY) {
    return STATUS_INVALID_PARAMETER;
  }
  // Applies to reads as well as writes: a request without room for 4 bytes is refused, not
  // answered with the size needed.
  if (!request->Value || request->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  CMiniportAB* m = miniportab::MiniportOfWave(request);
  const BOOLEAN mask = id == KSPROPERTY_AUDIO_CHANNEL_CONFIG;
  if (request->Verb & KSPROPERTY_TYPE_SET) {
    LONG value;
    std::memcpy(&value, request->Value, sizeof(value));
    if (mask) {
      // The value is kept for reading back. It does not alter the formats: after a 5.1 mask is
      // set, DataRangeIntersection still proposes stereo.
      m->m_ChannelMask = static_cast<ULONG>(value);
    } else {
      m->m_SpeakerGeometry = value;
    }
    return STATUS_SUCCESS;
  }
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    const LONG value = mask ? static_cast<LONG>(m->m_ChannelMask) : m->m_SpeakerGeometry;
    std::memcpy(request->Value, &value, sizeof(value));
    // Reports the 4 bytes written, even when the caller's buffer is larger.
    request->ValueSize = sizeof(value);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

// --- Formats ----------------------------------------------------------------------------------------

NTSTATUS CMiniportAB::CheckFormat(BOOLEAN, KSDATAFORMAT* format, WAVEFORMATEX** waveFormat) {
  // The direction is ignored: capture and render follow the same rules.
  WAVEFORMATEX* wfx = WaveFormatOf(format, waveFormat);
  if (!wfx) return STATUS_INVALID_PARAMETER;
  const BOOLEAN audio = IsEqualGUIDAligned(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
  const ULONG rate = wfx->nSamplesPerSec;
  // Dolby Digital over IEC 61937 passes at 48000 Hz only and skips the format tag test, which
  // belongs to the PCM branch.
  if (audio && IsEqualGUIDAligned(format->SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL)) {
    if (rate != 48000) return STATUS_INVALID_PARAMETER;
  } else {
    if (!audio || !IsEqualGUIDAligned(format->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) return STATUS_INVALID_PARAMETER;
    if (wfx->wFormatTag != WAVE_FORMAT_PCM && wfx->wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
      return STATUS_INVALID_PARAMETER;
    }
    if (rate != 44100 && rate != 48000) return STATUS_INVALID_PARAMETER;
  }
  // Holds for both branches: the AC-3 bursts travel in 16-bit stereo frames too, so 48000 Hz is
  // 192000 bytes per second in either case.
  if (wfx->wBitsPerSample != 16 || wfx->nChannels != 2) return STATUS_INVALID_PARAMETER;
  *waveFormat = wfx;
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportAB::DataRangeIntersection(ULONG pinId, PKSDATARANGE client, PKSDATARANGE mine,
                                            ULONG outputBufferLength, PVOID resultantFormat,
                                            PULONG resultantFormatLength) {
  using namespace miniportab;
  // A null output buffer is valid only together with length 0, the size query answered below.
  if (!client || !mine || !resultantFormatLength || (outputBufferLength && !resultantFormat)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Without a built descriptor the kind is -1, which ends as no match, as do the bridge pins.
  const LONG kind = m_Wave.Pins ? m_Wave.Pins->KindByNumber(static_cast<LONG>(pinId)) : -1;
  if (kind != kPinCapture && kind != kPinRender) return STATUS_NO_MATCH;
  if (!IsEqualGUIDAligned(client->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
      !IsEqualGUIDAligned(client->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The limits are read from both ranges: a plain 64-byte range has none.
  if (client->FormatSize < sizeof(KSDATARANGE_AUDIO) || mine->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
    return STATUS_NO_MATCH;
  }
  const BOOLEAN dsound = IsEqualGUIDAligned(client->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
  const ULONG size = dsound ? kKsDataFormatDsoundSize : kKsDataFormatExtensibleSize;
  // The usual two-call pattern: the caller learns the size here, allocates, and asks again.
  if (outputBufferLength == 0) {
    *resultantFormatLength = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (outputBufferLength < size) return STATUS_BUFFER_TOO_SMALL;

  const auto* a = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
  const auto* b = reinterpret_cast<const KSDATARANGE_AUDIO*>(mine);
  WAVEFORMATEXTENSIBLE wfx = {};
  wfx.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wfx.Format.nChannels = 2;
  // The bytes that follow the plain WAVEFORMATEX: 40 - 18 = 22.
  wfx.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  wfx.Samples.wValidBitsPerSample = 16;
  wfx.dwChannelMask = kChannelMaskStereo;
  wfx.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  // Picks the highest values both sides reach. A client range up to 96000 Hz and 24 bits against
  // this pin's 48000 and 16 gives 48000 Hz, 16 bits, 4 bytes per frame and 192000 bytes per
  // second.
  wfx.Format.nSamplesPerSec = Smaller(a->MaximumSampleFrequency, b->MaximumSampleFrequency);
  wfx.Format.wBitsPerSample = static_cast<WORD>(Smaller(a->MaximumBitsPerSample, b->MaximumBitsPerSample));
  wfx.Format.nBlockAlign = static_cast<WORD>(wfx.Format.wBitsPerSample * 2 / 8);
  wfx.Format.nAvgBytesPerSec = wfx.Format.nSamplesPerSec * wfx.Format.nBlockAlign;

  // Starting from the client's header keeps its major type and subformat, already checked above.
  // The specifier is rewritten because anything other than DirectSound, a wildcard included, is
  // answered in the WAVEFORMATEX form.
  KSDATAFORMAT header = *client;
  header.FormatSize = size;
  header.SampleSize = wfx.Format.nBlockAlign;
  header.Specifier = dsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  auto* out = static_cast<PUCHAR>(resultantFormat);
  // Clears the two DirectSound description words as well, which the copies below step over.
  RtlZeroMemory(out, size);
  std::memcpy(out, &header, sizeof(header));
  if (dsound) {
    // The DirectSound form has room for a plain format only: the same
    // format without its extensible part.
    WAVEFORMATEX plain = wfx.Format;
    plain.wFormatTag = WAVE_FORMAT_PCM;
    plain.cbSize = 0;
    // Lands at offset 64 + 8 = 72, behind the header and those two words.
    std::memcpy(out + sizeof(KSDATAFORMAT) + kDsoundWords, &plain, sizeof(plain));
  } else {
    std::memcpy(out + sizeof(KSDATAFORMAT), &wfx, sizeof(wfx));
  }
  *resultantFormatLength = size;
  // One capture stream is allowed, so while it is open a capture request gets no match even though
  // the format has been written out. A second render stream is turned away later, in NewStream.
  return kind == kPinCapture && m_bCaptureOpen ? STATUS_NO_MATCH : STATUS_SUCCESS;
}

// --- Streams ------------------------------------------------------------------------------------------

NTSTATUS CMiniportAB::NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                ULONG pin, BOOLEAN capture, KSDATAFORMAT* dataFormat, IDmaChannel** dmaChannel,
                                IServiceGroup** serviceGroup, PVOID*) {
  using namespace miniportab;
  if (!stream || !dmaChannel || !serviceGroup) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  *dmaChannel = nullptr;
  *serviceGroup = nullptr;
  const LONG kind = m_Wave.Pins ? m_Wave.Pins->KindByNumber(static_cast<LONG>(pin)) : -1;
  // Only the two streaming pins carry streams, each in its own direction: a
  // stream of another pin would never be matched by its open flag.
  if (kind != (capture ? kPinCapture : kPinRender)) return STATUS_INVALID_PARAMETER;
  // The directions are independent: an open capture stream does not block a render stream.
  if (capture ? m_bCaptureOpen : m_bRenderOpen) return STATUS_INVALID_DEVICE_REQUEST;
  WAVEFORMATEX* wfx = nullptr;
  NTSTATUS status = CheckFormat(capture, dataFormat, &wfx);
  if (!NT_SUCCESS(status)) return status;

  auto* created = new (poolType, kGainStreamTag) CGainWaveStream(outerUnknown);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  // A temporary reference that keeps the object alive through Init and the two queries; both exits
  // below drop it.
  created->NonDelegatingAddRef();
  status = created->Init(this, kind, capture, dataFormat, m_pAdapter);
  PDMACHANNEL channel = nullptr;
  PVOID out = nullptr;
  if (NT_SUCCESS(status)) status = created->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&channel));
  if (NT_SUCCESS(status)) status = created->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, &out);
  // The stream query comes last, so if any step failed there is no stream reference to release,
  // only perhaps the channel's. Dropping the temporary reference then destroys the object, before
  // the open flag or busy count has been taken.
  if (!NT_SUCCESS(status)) {
    if (channel) channel->Release();
    created->NonDelegatingRelease();
    return status;
  }
  // Counted from here: the stream's destruction clears the flag and gives the count back.
  created->TakeBusyCount();
  (capture ? m_bCaptureOpen : m_bRenderOpen) = TRUE;
  EnterBusy();
  // From here the two queried interfaces hold the stream, and their references pass to the caller.
  created->NonDelegatingRelease();
  // The caller gets its own reference; the miniport keeps the one it has for later streams.
  IServiceGroup* group = ServiceGroup(capture);
  if (group) group->AddRef();
  *stream = static_cast<IMiniportWaveCyclicStream*>(out);
  *dmaChannel = channel;
  *serviceGroup = group;
  return STATUS_SUCCESS;
}

// Called from the stream's destructor; afterwards NewStream accepts that direction again.
VOID CMiniportAB::StreamClosed(BOOLEAN capture) { (capture ? m_bCaptureOpen : m_bRenderOpen) = FALSE; }

void CMiniportAB::PowerChangeNotify(POWER_STATE powerState) {
  const ULONG state = powerState.DeviceState;
  // Ignores values outside D0 to D3, such as PowerDeviceUnspecified, so the recorded state stays a
  // real device state once the wave Init has set it.
  if (state != m_PowerState && state >= PowerDeviceD0 && state <= PowerDeviceD3) m_PowerState = state;
}
