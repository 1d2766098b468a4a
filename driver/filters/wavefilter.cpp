/*
 * Builds the wave filter's descriptor and answers its format and property requests.
 * BuildWaveDescriptor turns the pair's capabilities, the system's traits and the control flags
 * into a WavePlan; pin and node rows whose needs are all met are added, and the chains then
 * connect them. Pins and nodes must be built before the connections, which look them up in the two
 * maps. Later requests use the same maps to turn a pin or node number back into its kind, and the
 * handlers named in the automation tables answer from the miniport's state or pass the request to
 * its stream.
 */
#include "wavefilter.h"

#include "channelmask.h"
#include "descriptorbuilder.h"
#include "devicecontext.h"
#include "engineapi.h"  // first: the engine's headers over PortCls's IUnknown
#include "dspropertyset.h"
#include "miniportaa.h"
#include "notifyevent.h"
#include "oscode.h"
#include "pcmstreamops.h"
#include "settings.h"
#include "speakertypes.h"

namespace wavefilter {

// --- Data ranges -----------------------------------------------------------------------------

constexpr KSDATARANGE_AUDIO AudioRange(const GUID& sub, const GUID& specifier, ULONG channels, ULONG minBits,
                                       ULONG maxBits, ULONG minRate, ULONG maxRate) {
  // FormatSize covers the whole audio structure, which is how IsAudioRange later tells a range
  // with limits from a plain one.
  return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, sub, specifier},
          channels, minBits, maxBits, minRate, maxRate};
}

// The templates each build copies into its own descriptor, so that two
// devices of different families keep their own limits.
constexpr KSDATARANGE_AUDIO kStereoPcm[2] = {
    AudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 16, 44100, 48000),
    AudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 44100, 48000)};
// The 8 channels are only a placeholder in the template: BuildWavePins overwrites the maximum with
// the plan's channel count.
constexpr KSDATARANGE_AUDIO kMultichannelPcm[2] = {
    AudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND, 8, 16, 32, 8000, 96000),
    AudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 16, 32, 8000, 96000)};
// The 48000 Hz limits are replaced in each build by the lowest and highest rate the pair's rate
// bits name.
constexpr KSDATARANGE_AUDIO kNonPcm[3] = {
    AudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 48000, 48000),
    AudioRange(KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 48000, 48000),
    AudioRange(KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 48000,
               48000)};
// A plain range without channel, bit or rate limits, so IsAudioRange is false for it.
constexpr KSDATARANGE kAnalogBridge = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                       KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};

// The pin block: the pin descriptors and, behind them, this descriptor's
// own data ranges and the lists the pins point at.
struct PinBlock {
  PCPIN_DESCRIPTOR Pins[kWaveMaxPins];
  KSDATARANGE_AUDIO StereoPcm[2];
  KSDATARANGE_AUDIO MultichannelPcm[2];
  KSDATARANGE_AUDIO NonPcm[3];
  KSDATARANGE AnalogBridge;
  // Pin descriptors take arrays of pointers to ranges, not arrays of ranges, hence a list beside
  // each group.
  PKSDATARANGE StereoPcmList[2];
  PKSDATARANGE MultichannelPcmList[2];
  PKSDATARANGE NonPcmList[3];
  PKSDATARANGE AnalogBridgeList[1];
};

// The lists point into the same block, so a filled block must not be moved or copied: the copy
// would still refer to the old ranges.
VOID FillRanges(PinBlock* block) {
  for (ULONG i = 0; i < 2; ++i) {
    block->StereoPcm[i] = kStereoPcm[i];
    block->MultichannelPcm[i] = kMultichannelPcm[i];
    block->StereoPcmList[i] = &block->StereoPcm[i].DataRange;
    block->MultichannelPcmList[i] = &block->MultichannelPcm[i].DataRange;
  }
  for (ULONG i = 0; i < 3; ++i) {
    block->NonPcm[i] = kNonPcm[i];
    block->NonPcmList[i] = &block->NonPcm[i].DataRange;
  }
  block->AnalogBridge = kAnalogBridge;
  block->AnalogBridgeList[0] = &block->AnalogBridge;
}

// --- Automation tables ------------------------------------------------------------------------

constexpr ULONG kGet = PCPROPERTY_ITEM_FLAG_GET;
constexpr ULONG kSet = PCPROPERTY_ITEM_FLAG_SET;
constexpr ULONG kBasic = PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

constexpr PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | kSet | kBasic, CMiniportAA::HandleWaveVolume}};
constexpr PCPROPERTY_ITEM kSampleRateItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kGet | kSet, CMiniportAA::HandleSamplingRate}};
constexpr PCPROPERTY_ITEM kSpeakerItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kGet | kSet, CMiniportAA::HandleSpeakerProperty},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kGet | kSet, CMiniportAA::HandleSpeakerProperty}};

// The 3D node: the DirectSound 3D buffer and listener sets go to the
// stream's Ds3dProperty, the speaker and enable items are the filter's own,
// and every other set (the engine's private set, the voice manager, EAX 1.0
// and 2.0, I3DL2, the extended source) is forwarded to the stream's voice.
// Runs of ids, in the order the items are listed.
struct Wave3dRun {
  const GUID* Set;
  // Both ends are included, so 0 to 8 stands for nine items. First must not be greater than Last,
  // or the expansion runs past its end.
  ULONG First;
  ULONG Last;
  ULONG Flags;
  PCPFNPROPERTY_HANDLER Handler;
};

constexpr ULONG kGS = kGet | kSet;
constexpr ULONG kGSB = kGet | kSet | kBasic;
// Added to an id it gives the deferred form of the same property: item 15 becomes 0x8000000F.
// Those ids are far from the plain ones and need runs of their own.
constexpr ULONG kEax2Deferred = 0x80000000u;

// A set is split wherever the allowed verbs change. The engine's private set takes five runs,
// because ids 2 and 6 can only be set and ids 3 and 4 only read.
constexpr Wave3dRun k3dRuns[] = {
    {&KSPROPSETID_DirectSound3DBuffer, 0, 8, kGS, CMiniportAA::HandleDs3dBuffer},
    {&KSPROPSETID_DirectSound3DListener, 0, 8, kGS, CMiniportAA::HandleDs3dListener},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kGS,
     CMiniportAA::HandleSpeakerProperty},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kGS,
     CMiniportAA::HandleSpeakerProperty},
    {&KSPROPSETID_TopologyNode, KSPROPERTY_TOPOLOGYNODE_ENABLE, KSPROPERTY_TOPOLOGYNODE_ENABLE, kGS,
     CMiniportAA::HandleNodeEnable},
    {&DSPROPSETID_EnginePrivate, 0, 1, kGSB, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_EnginePrivate, 2, 2, kSet | kBasic, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_EnginePrivate, 3, 4, kGet | kBasic, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_EnginePrivate, 5, 5, kGSB, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_EnginePrivate, 6, 6, kSet | kBasic, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_VoiceManager, 0, 1, kGSB, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_VoiceManager, 2, 2, kGet | kBasic, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_EAX_ReverbProperties, 0, 4, kGSB, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_EAXBUFFER_ReverbProperties, 0, 1, kGSB, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_EAX20_ListenerProperties, 0, 15, kGSB, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_EAX20_ListenerProperties, kEax2Deferred, kEax2Deferred + 15, kGSB,
     CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_EAX20_BufferProperties, 0, 14, kGSB, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_EAX20_BufferProperties, kEax2Deferred, kEax2Deferred + 14, kGSB,
     CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_I3DL2_ListenerProperties, 0, 12, kGSB, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_I3DL2_BufferProperties, 0, 11, kGSB, CMiniportAA::HandleEffectProperty},
    {&DSPROPSETID_ExtendedSource, 0, 3, kGSB, CMiniportAA::HandleEffectProperty},
};

// Evaluated at compile time, as its result is the size of the item array. A run contributes Last -
// First + 1 items, so 0 to 4 adds five.
constexpr ULONG Count3dItems() {
  ULONG n = 0;
  for (const Wave3dRun& r : k3dRuns) n += r.Last - r.First + 1;
  return n;
}

// The wrapper is needed because a function cannot return a bare array.
struct Wave3dItems {
  PCPROPERTY_ITEM Items[Count3dItems()];
};

constexpr Wave3dItems Build3dItems() {
  Wave3dItems t{};
  ULONG n = 0;
  for (const Wave3dRun& r : k3dRuns) {
    // The end test sits inside the loop, after the item is written, so a run whose last id is the
    // largest ULONG would also end instead of wrapping to zero.
    for (ULONG id = r.First;; ++id) {
      t.Items[n++] = {r.Set, id, r.Flags, r.Handler};
      if (id == r.Last) break;
    }
  }
  return t;
}

constexpr Wave3dItems k3dTable = Build3dItems();
// Fails the build when a run is changed without a matching change to this count.
static_assert(Count3dItems() == 129, "the 3D node's item table");

// The table keeps a pointer to the items and takes N from the array's type, so the array must have
// static lifetime.
template <ULONG N>
constexpr PCAUTOMATION_TABLE PropertyTable(const PCPROPERTY_ITEM (&items)[N]) {
  return {sizeof(PCPROPERTY_ITEM), N, items, sizeof(PCMETHOD_ITEM), 0, nullptr, sizeof(PCEVENT_ITEM), 0, nullptr, 0};
}

// --- Descriptor rows --------------------------------------------------------------------------

// What a row needs of the filter: the capture path, the render path, the
// render path through the engine's nodes, the 3D node, the non-PCM path. A
// row is built when the filter has all of it.
enum WaveNeed : ULONG {
  // Bits are combined in a row and tested together: the 3D node needs 0x02, 0x04 and 0x08, so a
  // plan holding only 0x06 leaves it out and keeps the volume node.
  kNeedCapture = 0x01,
  kNeedRender = 0x02,
  kNeedMixPath = 0x04,
  kNeed3d = 0x08,
  kNeedNonPcm = 0x10,
};

enum class WaveRanges { CapturePcm, RenderPcm, NonPcm, Bridge };

// The PCM render pin's instance count depends on the system.
constexpr ULONG kInstancesOfSystem = ~0u;

struct WavePinRow {
  PinRow Pin;
  WaveRanges Ranges;
  ULONG Needs;  // WaveNeed bits
};

constexpr KSPIN_DATAFLOW kIn = KSPIN_DATAFLOW_IN;
constexpr KSPIN_DATAFLOW kOut = KSPIN_DATAFLOW_OUT;
constexpr KSPIN_COMMUNICATION kSink = KSPIN_COMMUNICATION_SINK;
// Bridge pins are fixed connections that no client opens, so their rows below carry an instance
// count of 0.
constexpr KSPIN_COMMUNICATION kBridge = KSPIN_COMMUNICATION_NONE;

// Directions are seen from the filter: recorded data enters at the capture bridge and leaves by
// the capture pin. Rows can be skipped, so code that gets a pin number has to ask the map for its
// kind.
const WavePinRow kWavePins[] = {
    {{WavePinCapture, &PINNAME_CAPTURE, &KSNAME_WaveCapturePin, 1, kOut, kSink}, WaveRanges::CapturePcm, kNeedCapture},
    {{WavePinCaptureBridge, &KSCATEGORY_AUDIO, nullptr, 0, kIn, kBridge}, WaveRanges::Bridge, kNeedCapture},
    {{WavePinPcmRender, &KSCATEGORY_AUDIO, nullptr, kInstancesOfSystem, kIn, kSink}, WaveRanges::RenderPcm, kNeedRender},
    {{WavePinPcmRenderBridge, &KSCATEGORY_AUDIO, nullptr, 0, kOut, kBridge}, WaveRanges::Bridge, kNeedRender},
    {{WavePinNonPcmRender, &KSCATEGORY_AUDIO, nullptr, 1, kIn, kSink}, WaveRanges::NonPcm, kNeedNonPcm},
    {{WavePinNonPcmBridge, &KSCATEGORY_AUDIO, nullptr, 0, kOut, kBridge}, WaveRanges::Bridge, kNeedNonPcm},
};

struct WaveNodeRow {
  NodeRow Node;
  ULONG Needs;  // WaveNeed bits
};

// The volume and pan nodes share one automation table, and the handler tells them apart by kind.
// The DAC asks only for rendering, so it remains when the engine's path is left out.
const WaveNodeRow kWaveNodes[] = {
    {{WaveNodeAdc, &KSNODETYPE_ADC, nullptr, nullptr}, kNeedCapture},
    {{WaveNodeVolume, &KSNODETYPE_VOLUME, nullptr, &g_WaveVolumeAutomationTable}, kNeedRender | kNeedMixPath},
    {{WaveNode3d, &KSNODETYPE_3D_EFFECTS, nullptr, &g_Wave3dAutomationTable}, kNeedRender | kNeedMixPath | kNeed3d},
    {{WaveNodeSupermix, &KSNODETYPE_SUPERMIX, nullptr, nullptr}, kNeedRender | kNeedMixPath},
    {{WaveNodePan, &KSNODETYPE_VOLUME, nullptr, &g_WaveVolumeAutomationTable}, kNeedRender | kNeedMixPath},
    {{WaveNodeSrc, &KSNODETYPE_SRC, nullptr, &g_WaveSampleRateAutomationTable}, kNeedRender | kNeedMixPath},
    {{WaveNodeSum, &KSNODETYPE_SUM, &KSNAME_WaveSumNode, nullptr}, kNeedRender | kNeedMixPath},
    {{WaveNodeDac, &KSNODETYPE_DAC, nullptr, &g_WaveSpeakerAutomationTable}, kNeedRender},
    {{WaveNodeSpdif, &KSNODETYPE_SPDIF_INTERFACE, nullptr, nullptr}, kNeedNonPcm},
};

// The connections, in the order the descriptor lists them. The nodes of the
// engine's path are passed over where the simple path or a missing 3D node
// leaves them out.
constexpr ChainEnd kCaptureChain[] = {PinEnd(WavePinCaptureBridge), NodeEnd(WaveNodeAdc), PinEnd(WavePinCapture)};
// With the whole path missing, the chain shrinks to render pin, DAC and bridge. With only the 3D
// node missing, the volume node connects straight to the supermix node.
constexpr ChainEnd kPcmRenderChain[] = {PinEnd(WavePinPcmRender),       Optional(NodeEnd(WaveNodeVolume)),
                                        Optional(NodeEnd(WaveNode3d)),  Optional(NodeEnd(WaveNodeSupermix)),
                                        Optional(NodeEnd(WaveNodePan)), Optional(NodeEnd(WaveNodeSrc)),
                                        Optional(NodeEnd(WaveNodeSum)), NodeEnd(WaveNodeDac),
                                        PinEnd(WavePinPcmRenderBridge)};
constexpr ChainEnd kNonPcmChain[] = {PinEnd(WavePinNonPcmRender), NodeEnd(WaveNodeSpdif), PinEnd(WavePinNonPcmBridge)};

// The count must match the length of the returned list. Capture and stereo-only rendering share
// one list, so a change to the stereo ranges affects both pins.
PKSDATARANGE* RangesOf(PinBlock* block, WaveRanges ranges, BOOLEAN stereoRender, ULONG* count) {
  switch (ranges) {
    case WaveRanges::CapturePcm: *count = 2; return block->StereoPcmList;
    case WaveRanges::RenderPcm: *count = 2; return stereoRender ? block->StereoPcmList : block->MultichannelPcmList;
    case WaveRanges::NonPcm: *count = 3; return block->NonPcmList;
    case WaveRanges::Bridge: break;
  }
  *count = 1;
  return block->AnalogBridgeList;
}

// Fields that a builder does not set stay null or zero. The memory is pageable, so it may only be
// touched below DISPATCH_LEVEL.
PVOID AllocateZeroed(ULONG bytes) {
  PVOID block = ExAllocatePoolWithTag(PagedPool, bytes, kWaveTag);
  if (block) RtlZeroMemory(block, bytes);
  return block;
}

// --- Property requests -------------------------------------------------------------------------

CMiniportAA* MiniportOf(PPCPROPERTY_REQUEST request) {
  // The target was handed out as the wave cyclic interface, so the cast has to go through that
  // base; a direct cast could miss the pointer adjustment between the bases.
  return static_cast<CMiniportAA*>(static_cast<IMiniportWaveCyclic*>(request->MajorTarget));
}

// The stream a request was sent to, with a reference; released on scope exit.
class StreamOfRequest {
 public:
  // The stream can be missing, and operator-> does not check for it, so test the object before
  // using it.
  explicit StreamOfRequest(PPCPROPERTY_REQUEST request) : m_pStream(PcmStreamFromMinorTarget(request->MinorTarget)) {}
  ~StreamOfRequest() {
    if (m_pStream) m_pStream->Release();
  }
  // A copy would release the same reference twice.
  StreamOfRequest(const StreamOfRequest&) = delete;
  StreamOfRequest& operator=(const StreamOfRequest&) = delete;
  IPcmStreamTarget* operator->() const { return m_pStream; }
  explicit operator bool() const { return m_pStream != nullptr; }

 private:
  IPcmStreamTarget* m_pStream;
};

// The channel of a per-channel request: the first word of the instance data.
BOOLEAN ChannelOf(PPCPROPERTY_REQUEST request, LONG* channel) {
  // Only presence and size are checked. Any channel number passes, -1 included, so the caller must
  // check the range before using it as an index.
  if (request->InstanceSize < sizeof(LONG) || !request->Instance) return FALSE;
  *channel = *static_cast<const LONG*>(request->Instance);
  return TRUE;
}

BOOLEAN HasValue(PPCPROPERTY_REQUEST request) { return request->ValueSize >= sizeof(LONG) && request->Value; }

// Levels count in 1/65536 of a decibel: -64 * 65536 = -4194304, which is 0xFFC00000 as a 32-bit
// value.
constexpr LONG kMinimumNodeLevel = static_cast<LONG>(0xFFC00000);  // -64 dB
constexpr ULONG kOneDecibel = 0x10000;
constexpr ULONG kVolumeAccessFlags = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;

struct VolumeBasicSupport {
  KSPROPERTY_DESCRIPTION Description;
  KSPROPERTY_MEMBERSHEADER Members;
  KSPROPERTY_STEPPING_LONG Steps[8];
};
// The parts are 40 bytes of description, 16 of members header and 8 * 16 of steps. They must lie
// without gaps, because the answer is copied out as one block.
static_assert(sizeof(VolumeBasicSupport) == 184, "the volume node's basic support answer is 184 bytes");

// The answer depends on the room given: below 4 bytes the request is refused, up to 39 only the
// access flags are written, up to 183 the description alone, and from 184 the description with all
// eight channel ranges.
NTSTATUS AnswerVolumeBasicSupport(PPCPROPERTY_REQUEST request) {
  if (request->ValueSize < sizeof(ULONG) || !request->Value) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
    *static_cast<PULONG>(request->Value) = kVolumeAccessFlags;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  VolumeBasicSupport answer = {};
  answer.Description.AccessFlags = kVolumeAccessFlags;
  // Gives the full size even when only the description is copied, so a caller learns how much room
  // to bring next time.
  answer.Description.DescriptionSize = sizeof(VolumeBasicSupport);
  answer.Description.PropTypeSet.Set = KSPROPTYPESETID_General;
  answer.Description.PropTypeSet.Id = VT_I4;
  answer.Description.PropTypeSet.Flags = 0;
  answer.Description.MembersListCount = 1;
  answer.Members.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
  answer.Members.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
  answer.Members.MembersCount = 8;
  answer.Members.Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
  // One stepped range for each of the eight channels, all alike: whole decibels from -64 to 0.
  for (KSPROPERTY_STEPPING_LONG& step : answer.Steps) {
    step.SteppingDelta = kOneDecibel;
    step.Bounds.SignedMinimum = kMinimumNodeLevel;
    step.Bounds.SignedMaximum = 0;
  }
  const ULONG bytes = request->ValueSize >= sizeof(answer) ? sizeof(answer) : sizeof(KSPROPERTY_DESCRIPTION);
  RtlCopyMemory(request->Value, &answer, bytes);
  request->ValueSize = bytes;
  return STATUS_SUCCESS;
}

// --- Data-range intersection -------------------------------------------------------------------

BOOLEAN IsAudioRange(const KSDATARANGE* range) { return range->FormatSize >= sizeof(KSDATARANGE_AUDIO); }

// Valid only after IsAudioRange has accepted the range; otherwise the limits would be read from
// beyond its end.
const KSDATARANGE_AUDIO* AsAudio(const KSDATARANGE* range) {
  return reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
}

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

// The DirectSound form carries its buffer description's two words between
// the header and the wave format.
constexpr ULONG kDsoundWords = 2 * sizeof(ULONG);

// Picks one format both ranges allow for the non-PCM pin. The comparisons run from the kind of
// data to the limits, and the result is a data format header followed by a plain WAVEFORMATEX.
NTSTATUS IntersectNonPcm(const KSDATARANGE* client, const KSDATARANGE* mine, ULONG outputLength, PUCHAR result,
                         PULONG resultLength) {
  const GUID& major = client->MajorFormat;
  const GUID& sub = client->SubFormat;
  if (!IsEqualGUIDAligned(major, KSDATAFORMAT_TYPE_AUDIO) && !IsEqualGUIDAligned(major, KSDATAFORMAT_TYPE_WILDCARD)) {
    return STATUS_NO_MATCH;
  }
  const BOOLEAN dolby = IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL);
  const BOOLEAN wmaPro = IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO);
  if (!dolby && !wmaPro && !IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_PCM) &&
      !IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_WILDCARD)) {
    return STATUS_NO_MATCH;
  }
  // The limits below are read from both ranges: a plain range has none.
  if (!IsAudioRange(client) || !IsAudioRange(mine)) return STATUS_NO_MATCH;
  BOOLEAN dsound;
  if (IsEqualGUIDAligned(client->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
      IsEqualGUIDAligned(client->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD)) {
    dsound = FALSE;
  } else if (IsEqualGUIDAligned(client->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
    dsound = TRUE;
  } else {
    return STATUS_NO_MATCH;
  }
  // 64 bytes of header and 18 of wave format make 82, or 90 with the two DirectSound words.
  const ULONG size = sizeof(KSDATAFORMAT) + (dsound ? kDsoundWords : 0) + sizeof(WAVEFORMATEX);
  *resultLength = size;
  // A length of zero asks for the size only. It is answered before the channel limits are
  // compared, so getting a size does not yet promise a match.
  if (outputLength == 0) return STATUS_BUFFER_OVERFLOW;
  if (outputLength < size) return STATUS_BUFFER_TOO_SMALL;
  const KSDATARANGE_AUDIO* a = AsAudio(client);
  const KSDATARANGE_AUDIO* b = AsAudio(mine);
  // The smaller maximum must be exactly two: a client limit of 8 against this pin's 2 passes, a
  // mono client does not.
  if (Smaller(a->MaximumChannels, b->MaximumChannels) != 2) return STATUS_NO_MATCH;

  KSDATAFORMAT header = {};
  header.FormatSize = size;
  header.SampleSize = 4;
  header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  header.SubFormat = sub;
  header.Specifier = dsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  WAVEFORMATEX wfx = {};
  wfx.wFormatTag = dolby ? WAVE_FORMAT_DOLBY_AC3_SPDIF : (wmaPro ? WAVE_FORMAT_WMASPDIF : WAVE_FORMAT_PCM);
  wfx.nChannels = 2;
  wfx.nSamplesPerSec = Smaller(a->MaximumSampleFrequency, b->MaximumSampleFrequency);
  wfx.wBitsPerSample = static_cast<WORD>(Smaller(a->MaximumBitsPerSample, b->MaximumBitsPerSample));
  // Two channels of bits / 8 bytes come to bits / 4, so 16 bits give a block of 4 bytes.
  wfx.nBlockAlign = static_cast<WORD>(wfx.wBitsPerSample / 4);
  wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * (wfx.wBitsPerSample / 4);
  wfx.cbSize = 0;
  RtlZeroMemory(result, size);
  RtlCopyMemory(result, &header, sizeof(header));
  // The wave format is placed at the end of the result, so in the DirectSound form the two words
  // before it stay zero.
  RtlCopyMemory(result + size - sizeof(wfx), &wfx, sizeof(wfx));
  DbgPrint("DataRangeIntersection ntStatus = STATUS_SUCCESS\n");
  return STATUS_SUCCESS;
}

// The PCM counterpart takes no wildcard for type or subformat and returns a WAVEFORMATEXTENSIBLE,
// which also names the speaker positions.
NTSTATUS IntersectPcm(LONG kind, LONG osCode, const KSDATARANGE* client, const KSDATARANGE* mine,
                      ULONG outputLength, PUCHAR result, PULONG resultLength) {
  if (!IsEqualGUIDAligned(client->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
      !IsEqualGUIDAligned(client->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!IsAudioRange(client) || !IsAudioRange(mine)) return STATUS_NO_MATCH;
  const BOOLEAN dsound = IsEqualGUIDAligned(client->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
  // The sizes are 64 + 40 = 104 bytes, or 112 in the DirectSound form.
  const ULONG size = sizeof(KSDATAFORMAT) + (dsound ? kDsoundWords : 0) + sizeof(WAVEFORMATEXTENSIBLE);
  if (outputLength == 0) {
    *resultLength = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (outputLength < size) return STATUS_BUFFER_TOO_SMALL;
  const KSDATARANGE_AUDIO* a = AsAudio(client);
  const KSDATARANGE_AUDIO* b = AsAudio(mine);
  // The lower of the two maxima decides: a client that allows 8 on a filter limited to 6 gets 6.
  // Counts without a mask below, such as 1 or 5, end in no match.
  const ULONG channels = Smaller(a->MaximumChannels, b->MaximumChannels);
  if (kind == WavePinCapture && channels != 2) return STATUS_NO_MATCH;
  DWORD mask;
  switch (channels) {
    case 2: mask = kChannelMaskStereo; break;
    case 4: mask = kChannelMaskQuad; break;
    // Systems with the side surround trait get the 5.1 mask with side speakers, the others the
    // plain 5.1 mask.
    case 6: mask = OsTraitsOf(osCode).SideSurroundSix ? kChannelMask5Point1Side : kChannelMask5Point1; break;
    case 8: mask = kChannelMask7Point1; break;
    default: return STATUS_NO_MATCH;
  }
  WAVEFORMATEXTENSIBLE wfx = {};
  wfx.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wfx.Format.nChannels = static_cast<WORD>(channels);
  wfx.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  wfx.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  wfx.Samples.wValidBitsPerSample = 16;
  wfx.dwChannelMask = mask;
  wfx.Format.nSamplesPerSec = Smaller(a->MaximumSampleFrequency, b->MaximumSampleFrequency);
  wfx.Format.wBitsPerSample = static_cast<WORD>(Smaller(a->MaximumBitsPerSample, b->MaximumBitsPerSample));
  // Valid bits stay at 16 unless the system has this trait. With it, a 24-bit container is
  // declared as 24 valid bits; without it, the same container keeps 16.
  if (OsTraitsOf(osCode).SideSurroundSix && wfx.Format.wBitsPerSample != 16) wfx.Samples.wValidBitsPerSample = wfx.Format.wBitsPerSample;
  // Six channels of 24 bits give 6 * 24 / 8 = 18 bytes a frame, and at 48000 Hz 864000 bytes a
  // second.
  wfx.Format.nBlockAlign = static_cast<WORD>(channels * wfx.Format.wBitsPerSample / 8);
  wfx.Format.nAvgBytesPerSec = wfx.Format.nSamplesPerSec * wfx.Format.nBlockAlign;

  // Starts from the client's range, so its type and subformat carry over; size, sample size and
  // specifier are then replaced. A specifier other than DirectSound is answered as WAVEFORMATEX.
  KSDATAFORMAT header = *client;
  header.FormatSize = size;
  header.SampleSize = wfx.Format.nBlockAlign;
  header.Specifier = dsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  RtlZeroMemory(result, size);
  RtlCopyMemory(result, &header, sizeof(header));
  RtlCopyMemory(result + size - sizeof(wfx), &wfx, sizeof(wfx));
  *resultLength = size;
  return STATUS_SUCCESS;
}

}  // namespace wavefilter

const PCAUTOMATION_TABLE g_WaveVolumeAutomationTable = wavefilter::PropertyTable(wavefilter::kVolumeItems);
const PCAUTOMATION_TABLE g_WaveSampleRateAutomationTable = wavefilter::PropertyTable(wavefilter::kSampleRateItems);
const PCAUTOMATION_TABLE g_WaveSpeakerAutomationTable = wavefilter::PropertyTable(wavefilter::kSpeakerItems);
const PCAUTOMATION_TABLE g_Wave3dAutomationTable = wavefilter::PropertyTable(wavefilter::k3dTable.Items);

// Expects a single bit. Any value without a case gives 48000, including 0 for a pair that names no
// rate.
ULONG NonPcmRateOfBit(ULONG bit) {
  switch (bit) {
    case 0x10: return 44100;
    case 0x40: return 96000;
    case 0x80: return 192000;
    default: return 48000;
  }
}

LONG SpeakerTypeOfChannelMask(ULONG mask, UCHAR disablePexaSpk) {
  switch (mask) {
    case kChannelMaskStereo: return UsesStereoReplacement(disablePexaSpk) ? 20 : 4;
    case kChannelMaskCenter: return 2;
    case kChannelMaskQuad: return UsesQuadReplacement(disablePexaSpk) ? 19 : 3;
    case kChannelMask5Point1:
    case kChannelMask5Point1Side: return 6;
    case kChannelMask7Point1Wide:
    case kChannelMask7Point1: return 7;
    case kChannelMaskSurround: return 5;
    default: return 4;
  }
}

NTSTATUS BuildWaveFilterAA(CMiniportAA* owner, FilterDescription* description) {
  // Checked here because BuildWaveDescriptor uses the description without testing it.
  if (!owner || !description) return STATUS_INVALID_PARAMETER;
  return owner->BuildWaveDescriptor(description);
}

// --- The descriptor ---------------------------------------------------------------------------

namespace wavefilter {

// What the pair, the system and the flags make of one build.
struct WavePlan {
  // The WaveNeed bits the filter has.
  ULONG Present;
  BOOLEAN StereoRender;  // the PCM render pin offers the stereo ranges only
  // Takes the place of kInstancesOfSystem in the PCM render row.
  ULONG PcmInstances;
  ULONG MaxChannels;
  ULONG RenderRateBits;
};

// All or nothing: on success the block and the pin map belong to the description, on failure both
// are freed here and the map pointer is reset.
NTSTATUS BuildWavePins(FilterDescription* d, const WavePlan& plan) {
  NTSTATUS status = STATUS_SUCCESS;
  auto* block = static_cast<PinBlock*>(AllocateZeroed(sizeof(PinBlock)));
  d->Pins = new (NonPagedPool, kWaveTag) CPinMap();
  if (!block || !d->Pins) status = STATUS_INSUFFICIENT_RESOURCES;
  CDescriptorBuilder builder;
  if (NT_SUCCESS(status)) {
    FillRanges(block);
    for (KSDATARANGE_AUDIO& range : block->MultichannelPcm) range.MaximumChannels = plan.MaxChannels;
    ULONG highest = 0, lowest = 0;
    // Going upwards, the last hit is the highest bit; the next loop goes downwards and ends on the
    // lowest. Bits 0x50 give 0x40 and 0x10, so the ranges run from 44100 to 96000 Hz.
    for (ULONG bit = 0x01; bit <= 0x80; bit <<= 1) {
      if (plan.RenderRateBits & bit) highest = bit;
    }
    for (ULONG bit = 0x80; bit >= 0x01; bit >>= 1) {
      if (plan.RenderRateBits & bit) lowest = bit;
    }
    for (KSDATARANGE_AUDIO& range : block->NonPcm) {
      range.MinimumSampleFrequency = NonPcmRateOfBit(lowest);
      range.MaximumSampleFrequency = NonPcmRateOfBit(highest);
    }
    builder.UsePins(block->Pins, kWaveMaxPins);
    for (const WavePinRow& row : kWavePins) {
      // Every needed bit must be present; a partial match skips the row.
      if ((plan.Present & row.Needs) != row.Needs) continue;
      // The row is a constant shared by all builds, so the instance count is changed in a copy.
      PinRow pin = row.Pin;
      if (pin.Instances == kInstancesOfSystem) pin.Instances = plan.PcmInstances;
      ULONG count = 0;
      PKSDATARANGE* ranges = RangesOf(block, row.Ranges, plan.StereoRender, &count);
      status = builder.AddPin(d->Pins, pin, ranges, count);
      if (!NT_SUCCESS(status)) break;
    }
  }
  if (!NT_SUCCESS(status)) {
    // Either allocation may have failed alone, so the block is tested, while delete accepts null
    // by itself.
    if (block) ExFreePool(block);
    delete d->Pins;
    d->Pins = nullptr;
    return status;
  }
  d->Blocks[0] = block;
  d->Descriptor->PinSize = sizeof(PCPIN_DESCRIPTOR);
  d->Descriptor->PinCount = builder.PinCount();
  d->Descriptor->Pins = block->Pins;
  return STATUS_SUCCESS;
}

// Follows the same ownership rule as the pins: the description receives the node array and its map
// only when every wanted node was added.
NTSTATUS BuildWaveNodes(FilterDescription* d, const WavePlan& plan) {
  NTSTATUS status = STATUS_SUCCESS;
  auto* nodes = static_cast<PCNODE_DESCRIPTOR*>(AllocateZeroed(kWaveMaxNodes * sizeof(PCNODE_DESCRIPTOR)));
  d->Nodes = new (NonPagedPool, kWaveTag) CPinMap();
  if (!nodes || !d->Nodes) status = STATUS_INSUFFICIENT_RESOURCES;
  CDescriptorBuilder builder;
  builder.UseNodes(nodes, kWaveMaxNodes);
  for (const WaveNodeRow& row : kWaveNodes) {
    // Also stops the loop at once when an allocation above failed, before AddNode could use a null
    // array or map.
    if (!NT_SUCCESS(status)) break;
    if ((plan.Present & row.Needs) == row.Needs) status = builder.AddNode(d->Nodes, row.Node);
  }
  if (!NT_SUCCESS(status)) {
    if (nodes) ExFreePool(nodes);
    delete d->Nodes;
    d->Nodes = nullptr;
    return status;
  }
  d->Blocks[1] = nodes;
  d->Descriptor->NodeSize = sizeof(PCNODE_DESCRIPTOR);
  d->Descriptor->NodeCount = builder.NodeCount();
  d->Descriptor->Nodes = nodes;
  return STATUS_SUCCESS;
}

NTSTATUS BuildWaveConnections(FilterDescription* d) {
  auto* block =
      static_cast<PCCONNECTION_DESCRIPTOR*>(AllocateZeroed(kWaveMaxConnections * sizeof(PCCONNECTION_DESCRIPTOR)));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  CDescriptorBuilder builder;
  builder.UseConnections(block, kWaveMaxConnections);
  // The chains name pins and nodes by kind; these maps supply the numbers they got in this build.
  builder.FindPinsIn(d->Pins);
  builder.FindNodesIn(d->Nodes);
  NTSTATUS status = builder.Chain(kCaptureChain);
  if (NT_SUCCESS(status)) status = builder.Chain(kPcmRenderChain);
  if (NT_SUCCESS(status)) status = builder.Chain(kNonPcmChain);
  // Handed over even when a chain failed, because the caller frees the blocks in the description
  // on failure.
  d->Blocks[2] = block;
  d->Descriptor->ConnectionCount = builder.ConnectionCount();
  d->Descriptor->Connections = block;
  return status;
}

}  // namespace wavefilter

// Reads the switches, makes the plan and runs the three builders in order, each only if the one
// before succeeded. The flags are stored in the miniport, and the 3D and simple-render ones shape
// the plan below.
NTSTATUS CMiniportAA::BuildWaveDescriptor(FilterDescription* d) {
  using namespace wavefilter;
  auto* descriptor = static_cast<PPCFILTER_DESCRIPTOR>(AllocateZeroed(sizeof(PCFILTER_DESCRIPTOR)));
  if (!descriptor) return STATUS_INSUFFICIENT_RESOURCES;
  d->Descriptor = descriptor;
  const ULONG controlFlags = ReadSettingDword(u"ControlFlags", 0);
  m_bNo3dNode = (controlFlags & kControlFlagNo3dNode) != 0;
  m_bSimpleRender = (controlFlags & kControlFlagSimpleRender) != 0;
  m_bNoSpeakerPlacement = (controlFlags & kControlFlagNoSpeakerPlacement) != 0;
  // The stereo replacement layout stands until a saved configuration is loaded over it.
  if (UsesStereoReplacement(m_DisablePexaSpk)) m_SpeakerCfg.SpeakerConfig = static_cast<LONG>(kSpeakerTypeSixChannelFrontFold);

  const OsTraits& os = GetOsTraits();
  const ULONG capabilities = m_FilterPairInfo.CapabilityBits;
  const BOOLEAN renders = (capabilities & kPairRenders) != 0;
  WavePlan plan = {};
  plan.StereoRender = os.StereoPcmRenderOnly || m_bSimpleRender;
  // The condition covers the whole test before the question mark, so a stereo-only pin gets 65
  // instances even on a system that asks for one PCM stream.
  plan.PcmInstances = !plan.StereoRender && os.OnePcmRenderStream ? 1 : 65;
  plan.MaxChannels = static_cast<ULONG>(m_MaxPexaChannels);
  plan.RenderRateBits = m_FilterPairInfo.RenderRateBits;
  if (capabilities & kPairCaptures) plan.Present |= kNeedCapture;
  if (renders) plan.Present |= kNeedRender;
  // This bit may be set on a pair that does not render. Nothing is built from it then, because the
  // rows that use it also ask for kNeedRender.
  if (!os.DirectRenderPath && !m_bSimpleRender) plan.Present |= kNeedMixPath;
  if (!m_bNo3dNode) plan.Present |= kNeed3d;
  // Follows the render capability and its own switch alone, so the non-PCM pin exists even when
  // the PCM path is reduced to the simple one.
  if (renders && !m_bNoNonPcm) plan.Present |= kNeedNonPcm;

  NTSTATUS status = BuildWavePins(d, plan);
  if (NT_SUCCESS(status)) status = BuildWaveNodes(d, plan);
  if (NT_SUCCESS(status)) status = BuildWaveConnections(d);
  // The maps of the steps that completed stay for the miniport's destructor.
  if (!NT_SUCCESS(status)) {
    // The entries are cleared as they are freed, so later cleanup cannot free them again. The
    // descriptor goes last and its pointer is reset too.
    for (PVOID& block : d->Blocks) {
      if (block) ExFreePool(block);
      block = nullptr;
    }
    ExFreePool(descriptor);
    d->Descriptor = nullptr;
  }
  return status;
}

// --- Data-range intersection --------------------------------------------------------------------

NTSTATUS CMiniportAA::DataRangeIntersection(ULONG pinId, PKSDATARANGE clientDataRange, PKSDATARANGE myDataRange,
                                            ULONG outputBufferLength, PVOID resultantFormat,
                                            PULONG resultantFormatLength) {
  using namespace wavefilter;
  // A missing result buffer is accepted only with length 0, the request for the size.
  if (!clientDataRange || !myDataRange || !resultantFormatLength || (outputBufferLength && !resultantFormat)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The pin's number depends on which rows were built, so its kind has to come from the map.
  const LONG kind = WavePinKind(pinId);
  auto* result = static_cast<PUCHAR>(resultantFormat);
  if (kind == WavePinNonPcmRender) {
    return IntersectNonPcm(clientDataRange, myDataRange, outputBufferLength, result, resultantFormatLength);
  }
  return IntersectPcm(kind, GetOsCode(), clientDataRange, myDataRange, outputBufferLength, result,
                      resultantFormatLength);
}

// --- Node property handlers --------------------------------------------------------------------

BOOLEAN CMiniportAA::IsWave3dNode(ULONG node) const { return WaveNodeKind(node) == WaveNode3d ? TRUE : FALSE; }

// Node numbers shift when rows are left out, so handlers compare kinds and not numbers. Without a
// map the answer is -1.
LONG CMiniportAA::WaveNodeKind(ULONG node) const {
  return m_Wave.Nodes ? m_Wave.Nodes->KindByNumber(static_cast<LONG>(node)) : -1;
}

// Serves the volume and pan nodes. With a stream the level belongs to that stream; without one it
// is kept in the miniport's own array, separately for each node and channel.
NTSTATUS CMiniportAA::HandleWaveVolume(PPCPROPERTY_REQUEST request) {
  using namespace wavefilter;
  if (!request || !request->MajorTarget || !request->PropertyItem) return STATUS_INVALID_PARAMETER;
  if (request->Node == PCFILTER_NODE || request->PropertyItem->Id != KSPROPERTY_AUDIO_VOLUMELEVEL) {
    return STATUS_INVALID_PARAMETER;
  }
  CMiniportAA* that = MiniportOf(request);
  const LONG kind = that->WaveNodeKind(request->Node);
  if (kind != WaveNodeVolume && kind != WaveNodePan) return STATUS_INVALID_PARAMETER;
  // Answered before the value and channel checks below, since basic support has its own size rules
  // and needs no channel.
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return AnswerVolumeBasicSupport(request);

  const BOOLEAN get = (request->Verb & KSPROPERTY_TYPE_GET) != 0;
  if (!get && !(request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_PARAMETER;
  if (!HasValue(request)) return STATUS_BUFFER_TOO_SMALL;
  if (get) request->ValueSize = sizeof(LONG);
  LONG channel;
  if (!ChannelOf(request, &channel)) return STATUS_INVALID_PARAMETER;
  PLONG value = static_cast<PLONG>(request->Value);
  StreamOfRequest stream(request);
  if (stream) {
    // The stream's own channel count is the limit, and -1 for all channels is refused as well.
    if (channel < 0 || static_cast<ULONG>(channel) >= stream->Channels()) return STATUS_INVALID_PARAMETER;
    const ULONG index = static_cast<ULONG>(channel);
    if (get) {
      *value = kind == WaveNodeVolume ? stream->VolumeLevel(index) : stream->PanLevel(index);
      return STATUS_SUCCESS;
    }
    return kind == WaveNodeVolume ? stream->SetVolumeLevel(channel, *value) : stream->SetPanLevel(channel, *value);
  }
  // Without a stream the limit is the eight channels the stored levels are kept for.
  if (channel < 0 || channel > 7) return STATUS_INVALID_PARAMETER;
  LONG* stored = kind == WaveNodeVolume ? that->m_NodeVolume : that->m_NodePan;
  if (get) {
    *value = stored[channel];
    return STATUS_SUCCESS;
  }
  // A whole decibel between -64 and 0, rounded towards minus infinity.
  LONG level = *value;
  // Limiting comes before rounding. The lower limit is itself a whole decibel, so the rounding
  // cannot push a level below it.
  if (level < kMinimumNodeLevel) level = kMinimumNodeLevel;
  if (level > 0) level = 0;
  // Clearing the low 16 bits rounds down for negative values too: -1.5 dB is 0xFFFE8000 and
  // becomes 0xFFFE0000, which is -2 dB.
  level = static_cast<LONG>(static_cast<ULONG>(level) & 0xFFFF0000u);
  *value = level;
  stored[channel] = level;
  return STATUS_SUCCESS;
}

// The rate belongs to a stream, so a request without one fails, as does one for a node other than
// the sample rate converter. The stream's reference is dropped on every return path.
NTSTATUS CMiniportAA::HandleSamplingRate(PPCPROPERTY_REQUEST request) {
  using namespace wavefilter;
  if (!request || !request->MajorTarget || !request->PropertyItem) return STATUS_UNSUCCESSFUL;
  StreamOfRequest stream(request);
  if (!stream || MiniportOf(request)->WaveNodeKind(request->Node) != WaveNodeSrc ||
      request->PropertyItem->Id != KSPROPERTY_AUDIO_SAMPLING_RATE) {
    return STATUS_UNSUCCESSFUL;
  }
  if (!HasValue(request)) return STATUS_BUFFER_TOO_SMALL;
  PULONG value = static_cast<PULONG>(request->Value);
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    *value = stream->GetFrequency();
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  if (request->Verb & KSPROPERTY_TYPE_SET) return stream->SetFrequency(*value);
  return STATUS_UNSUCCESSFUL;
}

// Does nothing when the device, its extension or the event does not exist, so callers need not
// check first.
VOID CMiniportAA::SignalSpeakerChange() {
  PDEVICE_OBJECT device = DeviceObject();
  if (!device || !device->DeviceExtension) return;
  PDEVICE_CONTEXT context = GetDeviceContext(device);
  if (context->NotifyEvent) context->NotifyEvent->SignalNotifyEvent();
}

// Handles the channel mask and the stereo geometry for the whole miniport, not for one stream. A
// set stores the value, derives a speaker type from it, applies that unless m_bCutMsSpeaker is
// set, and signals the change.
NTSTATUS CMiniportAA::HandleSpeakerProperty(PPCPROPERTY_REQUEST request) {
  using namespace wavefilter;
  if (!request || !request->MajorTarget || !request->PropertyItem) return STATUS_INVALID_PARAMETER;
  CMiniportAA* that = MiniportOf(request);
  const ULONG id = request->PropertyItem->Id;
  if (id != KSPROPERTY_AUDIO_CHANNEL_CONFIG && id != KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!HasValue(request)) return STATUS_BUFFER_TOO_SMALL;
  PLONG value = static_cast<PLONG>(request->Value);
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    *value = id == KSPROPERTY_AUDIO_CHANNEL_CONFIG ? static_cast<LONG>(that->m_ChannelMask) : that->m_SpeakerGeometry;
    request->ValueSize = sizeof(LONG);
    return STATUS_SUCCESS;
  }
  if (!(request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_PARAMETER;
  LONG speakerType;
  if (id == KSPROPERTY_AUDIO_CHANNEL_CONFIG) {
    that->m_ChannelMask = static_cast<ULONG>(*value);
    speakerType = SpeakerTypeOfChannelMask(static_cast<ULONG>(*value), that->m_DisablePexaSpk);
  } else {
    that->m_SpeakerGeometry = *value;
    // Only the headphone geometry changes the speaker type; any other value is just remembered,
    // and no signal is sent for it.
    if (*value != KSAUDIO_STEREO_SPEAKER_GEOMETRY_HEADPHONE) return STATUS_SUCCESS;
    speakerType = 1;
  }
  // With this switch on, the system's choice is stored and signalled but leaves the speaker
  // configuration alone.
  if (!that->m_bCutMsSpeaker) {
    // The listener mode and the exchange bytes stay as the control panel set them.
    SpeakerConfigRecord record = that->m_SpeakerCfg;
    record.SpeakerConfig = speakerType;
    const NTSTATUS applied = that->AccessSpeakerConfig(2, &record);
    // A refusal is only traced. The request still succeeds, as the new mask or geometry has been
    // stored by then.
    if (!NT_SUCCESS(applied)) {
      DbgPrint("CMiniportAA: speaker type %d from the system was not applied (0x%08X)\n", speakerType,
               static_cast<ULONG>(applied));
    }
  }
  // The control panel rereads the configuration on this signal.
  that->SignalSpeakerChange();
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportAA::HandleDs3dBuffer(PPCPROPERTY_REQUEST request) {
  using namespace wavefilter;
  if (!request) return STATUS_INVALID_PARAMETER;
  StreamOfRequest stream(request);
  // Without a stream there is nothing to change, and the request counts as done. FALSE selects the
  // buffer's properties, TRUE in the next handler the listener's.
  return stream ? stream->Ds3dProperty(request, FALSE) : STATUS_SUCCESS;
}

NTSTATUS CMiniportAA::HandleDs3dListener(PPCPROPERTY_REQUEST request) {
  using namespace wavefilter;
  if (!request) return STATUS_INVALID_PARAMETER;
  StreamOfRequest stream(request);
  return stream ? stream->Ds3dProperty(request, TRUE) : STATUS_SUCCESS;
}

// Accepts get and set for the 3D node without storing anything, so the node cannot be switched off
// here; other nodes report the property as not implemented.
NTSTATUS CMiniportAA::HandleNodeEnable(PPCPROPERTY_REQUEST request) {
  using namespace wavefilter;
  if (!request || !request->MajorTarget || !request->PropertyItem) return STATUS_INVALID_PARAMETER;
  if (MiniportOf(request)->WaveNodeKind(request->Node) != WaveNode3d) return STATUS_NOT_IMPLEMENTED;
  if (request->PropertyItem->Id == KSPROPERTY_TOPOLOGYNODE_ENABLE &&
      (request->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET))) {
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

// Passes the effect sets on to the stream's voice. Unlike the two DirectSound 3D handlers, it
// fails when the request has no stream.
NTSTATUS CMiniportAA::HandleEffectProperty(PPCPROPERTY_REQUEST request) {
  using namespace wavefilter;
  if (!request || !request->MajorTarget) return STATUS_UNSUCCESSFUL;
  if (MiniportOf(request)->WaveNodeKind(request->Node) != WaveNode3d) return STATUS_UNSUCCESSFUL;
  StreamOfRequest stream(request);
  if (!stream) return STATUS_UNSUCCESSFUL;
  // The verbs are tested in a fixed order, so a request that carries the basic support bit is
  // answered as such even if a get or set bit is also present.
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return stream->NodePropertyBasicSupport(request);
  if (request->Verb & KSPROPERTY_TYPE_GET) return stream->ForwardNodeProperty(request, FALSE);
  if (request->Verb & KSPROPERTY_TYPE_SET) return stream->ForwardNodeProperty(request, TRUE);
  return STATUS_UNSUCCESSFUL;
}
