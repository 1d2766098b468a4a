/*
 * Builds the topology filter's description for one miniport and serves the property requests that
 * reach its nodes. The builder turns constant tables of pins and sources into pins, nodes and
 * connections, leaving out what the device's features do not call for. A node stands for a mixer
 * line, and that line number ties the two halves together: the builder makes nodes by line, and
 * the handlers go from a request's node back to its line. Setting a line that bears on the wave
 * output or the selected recording source also recomputes the miniport's render or capture gains,
 * so the line has to be written before the gains are updated.
 */
#include "topologyab.h"

#include <cstring>

#include "kernelhelpers.h"
#include "miniportab.h"
#include "mixerline.h"
#include "settings.h"
#include "topologycommon.h"

namespace topologyab {

using namespace topology_common;

// The S/PDIF output's pin: a digital audio interface.
constexpr GUID kDigitalAudioInterface = {0xDFF21FE2, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// --- Automation tables of the nodes ---------------------------------------------------------
constexpr ULONG kGet = PCPROPERTY_ITEM_FLAG_GET;
constexpr ULONG kSet = PCPROPERTY_ITEM_FLAG_SET;
constexpr ULONG kBasic = PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

// The flags name the verbs an item accepts, so the read-only CPU resources item has no set flag,
// and its handler refuses a set as well.
const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | kSet | kBasic, HandleVolumePropertyAB},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGet | kBasic, HandleCpuResourcesPropertyAB}};
// Of the four automation tables below, the volume table is the one that offers a control-change
// event.
const PCEVENT_ITEM kVolumeEvents[] = {{&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                       PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, nullptr}};
const PCPROPERTY_ITEM kMuteItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGet | kSet | kBasic, HandleBooleanPropertyAB},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGet | kBasic, HandleCpuResourcesPropertyAB}};
const PCPROPERTY_ITEM kSwitchItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, kGet | kSet, HandleBooleanPropertyAB},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, kGet | kSet, HandleBooleanPropertyAB},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGet | kBasic, HandleCpuResourcesPropertyAB}};
const PCPROPERTY_ITEM kMuxItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kGet | kSet, HandleMuxPropertyAB},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGet | kBasic, HandleCpuResourcesPropertyAB}};

// N is deduced from the array, so the item count follows the table when a row is added. The event
// count is passed by hand and has to match the event array.
template <ULONG N>
constexpr PCAUTOMATION_TABLE PropertyTable(const PCPROPERTY_ITEM (&items)[N], const PCEVENT_ITEM* events = nullptr,
                                           ULONG eventCount = 0) {
  return {sizeof(PCPROPERTY_ITEM), N, items, 0, 0, nullptr, sizeof(PCEVENT_ITEM), eventCount, events, 0};
}
// Nodes are given the address of these tables, so the tables have static storage and outlive the
// description that points to them.
const PCAUTOMATION_TABLE kVolumeTable = PropertyTable(kVolumeItems, kVolumeEvents, 1);
const PCAUTOMATION_TABLE kMuteTable = PropertyTable(kMuteItems);
const PCAUTOMATION_TABLE kSwitchTable = PropertyTable(kSwitchItems);
const PCAUTOMATION_TABLE kMuxTable = PropertyTable(kMuxItems);

// The S/PDIF output path's two bridge pins carry the digital range, the
// others the analog one.
KSDATARANGE g_DigitalRangeAB = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
const PKSDATARANGE g_DigitalRangesAB[] = {&g_DigitalRangeAB};

// A marker, not a feature mask: test for it before calling Feature.
constexpr ULONG kAlways = 0xFFFFFFFF;
constexpr KSPIN_DATAFLOW kIn = KSPIN_DATAFLOW_IN;
constexpr KSPIN_DATAFLOW kOut = KSPIN_DATAFLOW_OUT;
constexpr KSPIN_COMMUNICATION kBridge = KSPIN_COMMUNICATION_NONE;

struct PinRowAB {
  PinRow Pin;
  ULONG Feature;  // kAlways: every device
  // Selects the digital range over the analog one when the pin is added. The S/PDIF input's row
  // has FALSE here and so gets the analog range.
  BOOLEAN Digital;
};

// Connections refer to a pin by its kind, the first value of a row. A pin under a feature must
// have its chain built under the same feature, or the chain would name a pin that was not added.
const PinRowAB kPins[] = {
    {{kTopoPinWaveRender, &KSCATEGORY_AUDIO, nullptr, 0, kIn, kBridge}, kAlways, FALSE},
    {{kTopoPinLineIn, &KSNODETYPE_LINE_CONNECTOR, &KSAUDFNAME_LINE_IN, 0, kIn, kBridge}, kFeatureLineIn, FALSE},
    {{kTopoPinAux, &KSNODETYPE_ANALOG_CONNECTOR, &kNameAux, 0, kIn, kBridge}, kFeatureAux, FALSE},
    {{kTopoPinCd, &KSNODETYPE_CD_PLAYER, nullptr, 0, kIn, kBridge}, kFeatureCd, FALSE},
    {{kTopoPinMic, &KSNODETYPE_MICROPHONE, nullptr, 0, kIn, kBridge}, kFeatureMic, FALSE},
    {{kTopoPinPcBeep, &KSNODETYPE_LINE_CONNECTOR, &kNamePcBeepPin, 0, kIn, kBridge}, kFeaturePcBeep, FALSE},
    {{kTopoPinVideo, &KSNODETYPE_ANALOG_CONNECTOR, &kNameTvTuner, 0, kIn, kBridge}, kFeatureVideo, FALSE},
    {{kTopoPinStereoMix, &KSNODETYPE_ANALOG_CONNECTOR, &kNameStereoMixPin, 0, kIn, kBridge}, kFeatureStereoMix, FALSE},
    {{kTopoPinMonoMix, &KSNODETYPE_ANALOG_CONNECTOR, &kNameMonoMixPin, 0, kIn, kBridge}, kFeatureMonoMix, FALSE},
    {{kTopoPinPhone, &KSNODETYPE_PHONE_LINE, nullptr, 0, kIn, kBridge}, kFeaturePhone, FALSE},
    {{kTopoPinSpdifIn, &KSNODETYPE_SPDIF_INTERFACE, &kNameSpdifInPin, 0, kIn, kBridge}, kFeatureSpdifIn, FALSE},
    {{kTopoPinSpeaker, &KSNODETYPE_SPEAKER, &KSAUDFNAME_VOLUME_CONTROL, 0, kOut, kBridge}, kAlways, FALSE},
    {{kTopoPinCapture, &KSCATEGORY_AUDIO, nullptr, 0, kOut, kBridge}, kAlways, FALSE},
    {{kTopoPinNonPcmRender, &KSCATEGORY_AUDIO, nullptr, 0, kIn, kBridge}, kFeatureSpdifOut, TRUE},
    {{kTopoPinSpdifOut, &kDigitalAudioInterface, &kNameSpdifOutPin, 0, kOut, kBridge}, kFeatureSpdifOut, TRUE},
};

// Mixer lines the builder and the handlers name.
enum : ULONG {
  // These are mixer line numbers, not a sequence to renumber: the handlers test them by range.
  // LineInputMic, 26, for example, is also the input line in the microphone's source row and lies
  // in the 23 to 28 group of input volumes.
  LinePcBeepVol = 5, LinePcBeepMute = 16, LineSum = 21, LineInputMic = 26, LineStereoMix = 31, LineMonoMix = 32,
  LineSpdifIn = 64, LineSpdifInSwitch = 59, LineSpdifOutMute = 65, LineSpdifOutMux = 66,
};
constexpr LONG kSelectorSpdifIn = 7, kSelectorStereoMix = 9, kSelectorMonoMix = 10;

// The six sources with a playback path (volume and mute where the family
// has the topology switch, a switch node otherwise) and an input volume on
// the record selector.
struct SourceRowAB {
  LONG Pin;
  ULONG Feature;
  // Number of the family control that decides the source's shape; SourceNodes and BuildConnections
  // both test it.
  ULONG TopologySwitch;
  // VolumeLine and MuteLine are used when the control is present, SwitchLine when it is absent,
  // and InputLine in both cases.
  ULONG VolumeLine, MuteLine, SwitchLine, InputLine;
  // Has to agree with InputLineOfSource: InputLine is 22 plus this number. Line in has 1 and 23,
  // the phone 6 and 28.
  LONG SelectorInput;
  // Names both the playback volume node and the input volume node of the source.
  const GUID* VolumeName;
  const GUID* MuteName;
  BOOLEAN InputControl;  // the input volume is the family's control of its line
  ULONG SumInput;        // the sum's input its playback path meets
};
// The sum's inputs are fixed per source, not per path built: the microphone
// shares input 2 with the PC beep, line in shares input 3 with the phone.
constexpr ULONG kSumInputWave = 1, kSumInputPcBeep = 2;
const SourceRowAB kLineIn = {kTopoPinLineIn,        kFeatureLineIn,    0, 1, 10, 39, 23, 1, &KSAUDFNAME_LINE_IN_VOLUME,
                             &KSAUDFNAME_LINE_MUTE, TRUE, 3};
const SourceRowAB kAux = {kTopoPinAux, kFeatureAux, 1, 2, 11, 40, 24, 2, &KSAUDFNAME_AUX_VOLUME, &KSAUDFNAME_AUX_MUTE, TRUE, 6};
const SourceRowAB kCd = {kTopoPinCd, kFeatureCd, 3, 3, 12, 41, 25, 3, &KSAUDFNAME_CD_VOLUME, &KSAUDFNAME_CD_MUTE, TRUE, 4};
// The topology switch numbers do not follow the order of the lines: the microphone has switch 2
// and the CD switch 3, although the CD's lines come first.
const SourceRowAB kMic = {kTopoPinMic, kFeatureMic, 2, 4, 13, 42, 26, 4, &KSAUDFNAME_MIC_VOLUME, &KSAUDFNAME_MIC_MUTE, TRUE, 2};
const SourceRowAB kVideo = {kTopoPinVideo, kFeatureVideo, 4, 6, 17, 43, 27, 5, &kNameVideoVolume, &kNameVideoMute, FALSE, 5};
const SourceRowAB kPhone = {kTopoPinPhone, kFeaturePhone, 5, 7, 18, 44, 28, 6, &kNamePhoneVolume, &kNamePhoneMute, FALSE, 3};

// Supplies the device-specific parts of the description to the common builder. BuildConnections
// repeats the feature and control tests of BuildNodes because its chains name nodes by line, so a
// condition changed in one has to change in the other.
class Builder final : public CTopologyBuilder {
 public:
  // Uses the owner at once, so the caller has to rule out a null owner before constructing a
  // builder.
  Builder(CMiniportAB* owner, FilterDescription* d)
      : CTopologyBuilder(owner->FamilyInfo(), owner->PairIndex(), owner->Adapter(), d) {}

 private:
  NTSTATUS BuildPins() override {
    ULONG auxAlternative = 0;
    // The read's status is not examined. The variable starts at zero, which keeps the table's name
    // for the aux pin; a non-zero setting selects the alternative name.
    ReadWriteSetting(m_pDevice, SETTING_OPERATION_READ, &auxAlternative, sizeof(auxAlternative),
                     u"AuxLineIn1NameAux");
    NTSTATUS status = STATUS_SUCCESS;
    for (const PinRowAB& row : kPins) {
      // The marker is compared first, so it does not reach Feature as if it were a mask.
      if (row.Feature != kAlways && !Feature(row.Feature)) continue;
      // A copy, because the aux pin's name may be replaced and the table is constant and shared by
      // all builds.
      PinRow pin = row.Pin;
      if (pin.Kind == kTopoPinAux && auxAlternative) pin.Name = &kNameAuxAlternative;
      // After a failure the remaining rows are passed over without adding pins, and the first
      // failing status is the one returned.
      if (NT_SUCCESS(status)) {
        status = m_Build.AddPin(m_pD->Pins, pin, row.Digital ? g_DigitalRangesAB : g_AnalogRanges, 1);
      }
    }
    return status;
  }

  NTSTATUS Volume(ULONG line, const GUID* name, LineControl kind = LineControl::None) {
    return Node(line, &KSNODETYPE_VOLUME, name, &kVolumeTable, kind);
  }
  NTSTATUS Mute(ULONG line, const GUID* name) { return Node(line, &KSNODETYPE_MUTE, name, &kMuteTable, LineControl::None); }

  // Makes the nodes of one source. A source the device lacks is a success with no nodes, so the
  // caller can list all six without testing.
  NTSTATUS SourceNodes(const SourceRowAB& s) {
    if (!Feature(s.Feature)) return STATUS_SUCCESS;
    NTSTATUS status;
    // With the control the source gets a playback volume and mute; otherwise a single mono switch
    // takes their place. The input volume follows in either case.
    if (Control(s.TopologySwitch)) {
      status = Volume(s.VolumeLine, s.VolumeName);
      if (NT_SUCCESS(status)) status = Mute(s.MuteLine, s.MuteName);
    } else {
      status = Node(s.SwitchLine, &KSNODETYPE_AGC, &kNameSourceSwitch, &kSwitchTable, LineControl::Mono);
    }
    if (NT_SUCCESS(status)) {
      status = Volume(s.InputLine, s.VolumeName, s.InputControl ? LineControl::Stereo : LineControl::None);
    }
    return status;
  }

  NTSTATUS BuildNodes() override {
    NTSTATUS status = STATUS_SUCCESS;
    // Runs a step while nothing has failed. Later steps are then not called at all, so status
    // keeps the first failure.
    auto step = [&status](auto&& make) {
      if (NT_SUCCESS(status)) status = make();
    };
    step([&] { return Volume(kLineWaveVolAB, &KSAUDFNAME_WAVE_VOLUME); });
    step([&] { return Mute(kLineWaveMuteAB, &KSAUDFNAME_WAVE_MUTE); });
    step([&] { return SourceNodes(kLineIn); });
    step([&] { return SourceNodes(kAux); });
    step([&] { return SourceNodes(kCd); });
    step([&] { return SourceNodes(kMic); });
    if (Feature(kFeaturePcBeep)) {
      step([&] { return Volume(LinePcBeepVol, &KSAUDFNAME_PC_SPEAKER_VOLUME); });
      step([&] { return Mute(LinePcBeepMute, &KSAUDFNAME_PC_SPEAKER_MUTE); });
    }
    step([&] { return SourceNodes(kVideo); });
    step([&] { return SourceNodes(kPhone); });
    step([&] { return Node(LineSum, &KSNODETYPE_SUM, nullptr, nullptr, LineControl::None); });
    step([&] { return Volume(kLineMasterVolAB, &KSAUDFNAME_MASTER_VOLUME); });
    step([&] { return Mute(kLineMasterMuteAB, &KSAUDFNAME_MASTER_MUTE); });
    // The same number as the microphone row's SelectorInput; the two have to stay equal for this
    // to mean the microphone.
    constexpr LONG kMicrophoneInput = 4;
    step([&] {
      return Node(kLineRecordSelAB, &KSNODETYPE_MUX, &KSAUDFNAME_RECORDING_SOURCE, &kMuxTable, LineControl::Mono,
                  kMicrophoneInput);
    });
    if (Feature(kFeatureStereoMix)) step([&] { return Volume(LineStereoMix, &kNameStereoMixVolume); });
    if (Feature(kFeatureMonoMix)) step([&] { return Volume(LineMonoMix, &kNameMonoMixVolume); });
    if (Feature(kFeatureSpdifIn)) {
      step([&] { return Node(LineSpdifIn, &KSNODETYPE_MUTE, nullptr, &kMuteTable, LineControl::None); });
      step([&] { return Node(LineSpdifInSwitch, &KSNODETYPE_AGC, &kNameSpdifInSwitch, &kSwitchTable, LineControl::None); });
    }
    if (Feature(kFeatureSpdifOut)) {
      // The digital output's two nodes have no automation table, so they offer no properties; they
      // are there for the S/PDIF output's chain to pass through.
      step([&] { return Node(LineSpdifOutMute, &KSNODETYPE_MUTE, nullptr, nullptr, LineControl::None); });
      step([&] { return Node(LineSpdifOutMux, &KSNODETYPE_MUX, nullptr, nullptr, LineControl::None); });
    }
    // Lines the control panel keeps for the pair, without nodes.
    for (ULONG line : {33u, 34u, 35u}) step([&] { return m_pD->MixerLines->CreateMixerLine(-1, line, nullptr, 0); });
    return status;
  }

  // --- Connections

  NTSTATUS BuildConnections() override {
    NTSTATUS status = STATUS_SUCCESS;
    // Works as step does in BuildNodes. It calls the lambda immediately, which is why the lambdas
    // may capture the local arrays of ends by reference.
    auto chain = [&status](auto&& make) {
      if (NT_SUCCESS(status)) status = make();
    };
    const ChainEnd wave[] = {PinEnd(kTopoPinWaveRender), NodeEnd(kLineWaveVolAB), NodeEnd(kLineWaveMuteAB),
                             NodeEnd(LineSum)};
    chain([&] { return m_Build.Chain(wave, kSumInputWave); });
    // Connects one source under the same tests that SourceNodes used to make its nodes.
    auto source = [&](const SourceRowAB& s) {
      if (!Feature(s.Feature)) return;
      if (Control(s.TopologySwitch)) {
        // The source's pin feeds two chains here: playback into the sum, and recording into the
        // selector. The recording chain starts at the pin, so the playback volume and mute do not
        // lie on it.
        const ChainEnd playback[] = {PinEnd(s.Pin), NodeEnd(s.VolumeLine), NodeEnd(s.MuteLine), NodeEnd(LineSum)};
        chain([&] { return m_Build.Chain(playback, s.SumInput); });
        const ChainEnd record[] = {PinEnd(s.Pin), NodeEnd(s.InputLine), NodeEnd(kLineRecordSelAB)};
        chain([&] { return m_Build.Chain(record, static_cast<ULONG>(s.SelectorInput)); });
      } else {
        // Without the control there is no playback chain. The switch and the input volume lie in
        // series on the way to the record selector, and the source does not meet the sum.
        const ChainEnd record[] = {PinEnd(s.Pin), NodeEnd(s.SwitchLine), NodeEnd(s.InputLine),
                                   NodeEnd(kLineRecordSelAB)};
        chain([&] { return m_Build.Chain(record, static_cast<ULONG>(s.SelectorInput)); });
      }
    };
    source(kLineIn);
    source(kAux);
    source(kCd);
    source(kMic);
    if (Feature(kFeaturePcBeep)) {
      // The beep goes to the sum alone; it has no input on the record selector.
      const ChainEnd beep[] = {PinEnd(kTopoPinPcBeep), NodeEnd(LinePcBeepVol), NodeEnd(LinePcBeepMute),
                               NodeEnd(LineSum)};
      chain([&] { return m_Build.Chain(beep, kSumInputPcBeep); });
    }
    source(kVideo);
    source(kPhone);
    if (Feature(kFeatureSpdifIn)) {
      const ChainEnd ends[] = {PinEnd(kTopoPinSpdifIn), NodeEnd(LineSpdifIn), NodeEnd(LineSpdifInSwitch),
                               NodeEnd(kLineRecordSelAB)};
      chain([&] { return m_Build.Chain(ends, kSelectorSpdifIn); });
    }
    if (Feature(kFeatureSpdifOut)) {
      // This path runs from its own render pin to the S/PDIF pin without touching the sum, so the
      // master volume and mute nodes are not on it.
      const ChainEnd ends[] = {PinEnd(kTopoPinNonPcmRender), NodeEnd(LineSpdifOutMute), NodeEnd(LineSpdifOutMux),
                               PinEnd(kTopoPinSpdifOut)};
      chain([&] { return m_Build.Chain(ends); });
    }
    // Everything that meets in the sum passes the master volume and mute before the speaker pin.
    const ChainEnd master[] = {NodeEnd(LineSum), NodeEnd(kLineMasterVolAB), NodeEnd(kLineMasterMuteAB),
                               PinEnd(kTopoPinSpeaker)};
    chain([&] { return m_Build.Chain(master); });
    if (Feature(kFeatureStereoMix)) {
      const ChainEnd ends[] = {PinEnd(kTopoPinStereoMix), NodeEnd(LineStereoMix), NodeEnd(kLineRecordSelAB)};
      chain([&] { return m_Build.Chain(ends, kSelectorStereoMix); });
    }
    if (Feature(kFeatureMonoMix)) {
      const ChainEnd ends[] = {PinEnd(kTopoPinMonoMix), NodeEnd(LineMonoMix), NodeEnd(kLineRecordSelAB)};
      chain([&] { return m_Build.Chain(ends, kSelectorMonoMix); });
    }
    const ChainEnd selector[] = {NodeEnd(kLineRecordSelAB), PinEnd(kTopoPinCapture)};
    chain([&] { return m_Build.Chain(selector); });
    return status;
  }

};

// --- Node requests ---------------------------------------------------------------------------

// The miniport, line and line index of a request's node; false when the
// node is the filter or has no mixer line.
struct NodeLineAB {
  // Both pointers are borrowed from the request's target and its line store; nobody releases them
  // through this record.
  CMiniportAB* Miniport;
  CMixerLine* Line;
  ULONG Index;
};
// Fills the record for the handlers. Read it only after a true result: when the line is not found,
// the miniport and index have already been written.
bool FindNodeLine(PPCPROPERTY_REQUEST request, NodeLineAB* out) {
  // The upper bound keeps the cast to LONG below from turning a large node number into a negative
  // one.
  if (!request->MajorTarget || request->Node == PCFILTER_NODE || request->Node > 0x7FFFFFFFu) return false;
  // The target arrives as an IUnknown. Going through IMiniportTopology names the base it belongs
  // to, so the compiler can apply the right offset to reach the miniport.
  auto* miniport = static_cast<CMiniportAB*>(static_cast<IMiniportTopology*>(request->MajorTarget));
  CMixerValueStore* store = miniport->MixerLines();
  if (!store) return false;
  const LONG index = store->LineIndexByNode(static_cast<LONG>(request->Node));
  if (index < 0) return false;
  out->Miniport = miniport;
  out->Index = static_cast<ULONG>(index);
  out->Line = store->FindLine(out->Index);
  return out->Line != nullptr;
}

// A null value or one shorter than a LONG fails. A longer one passes, so a handler that needs the
// exact size has to check for it.
bool ValueFits(PPCPROPERTY_REQUEST request) { return request->Value && request->ValueSize >= sizeof(LONG); }

// Requires that ValueFits has succeeded. The copy makes no demand on the buffer's alignment, and
// the size is cut down to the four bytes written.
VOID Answer(PPCPROPERTY_REQUEST request, LONG value) {
  std::memcpy(request->Value, &value, sizeof(value));
  request->ValueSize = sizeof(value);
}

// Description and, when ranged, one stepped range, as far as the value holds them.
NTSTATUS DescribeProperty(PPCPROPERTY_REQUEST request, ULONG access, ULONG variantType, bool ranged, LONG step,
                          LONG minimum, LONG maximum) {
  return DescribeSteppedProperty(request, access, variantType, ranged ? 1 : 0, 0, step, minimum, maximum);
}

constexpr ULONG kAccessGetSetSupport = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kAccessGetSupport = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;

// The volume lines that can be read and set. It has to contain the groups of InputVolumeLine,
// because the volume handler tests this first and updates the capture gains afterwards.
bool VolumeLine(ULONG i) {
  return i == 0 || i == 1 || i == 4 || i == 8 || InRange(i, 23, 28) || InRange(i, 30, 32);
}
bool InputVolumeLine(ULONG i) { return InRange(i, 23, 28) || InRange(i, 30, 32); }
// Lines with a separate value for each side; the switch lines below have side 0 alone.
bool BooleanStereoLine(ULONG i) { return i == 9 || i == 10 || i == 13 || i == 14 || i == 19; }
bool SwitchLine(ULONG i) { return InRange(i, 39, 44); }

// The first failure of the two sides, else success.
NTSTATUS Either(NTSTATUS first, NTSTATUS second) { return NT_SUCCESS(first) ? second : first; }

}  // namespace topologyab

// --- The filter's build and the gains -------------------------------------------------------------

NTSTATUS BuildTopologyDescriptorAB(CMiniportAB* owner, FilterDescription* description) {
  // The builder's constructor uses the owner, and the build needs the family's information, so
  // both are checked before the description is cleared.
  if (!owner || !description || !owner->FamilyInfo()) return STATUS_INVALID_PARAMETER;
  *description = FilterDescription{};
  topologyab::Builder builder(owner, description);
  const NTSTATUS status = builder.BuildDescriptor(nullptr);
  // A build that stops midway is freed here, before the failing status goes back to the caller.
  if (!NT_SUCCESS(status)) {
    FreeFilterDescription(description);
    DbgPrint("AB_Topology: building the descriptor failed with status 0x%08X\n", static_cast<ULONG>(status));
  }
  return status;
}

// Turns the selector's value into the line of that source's input volume: 4 gives 26, the
// microphone, and 9 gives 31, the stereo mix. The values 0 and 7 and those above 10 give -1.
LONG InputLineOfSource(LONG value) {
  if (value >= 1 && value <= 6) return 22 + value;
  if (value >= 8 && value <= 10) return 22 + value;
  return -1;
}

// Folds the wave and master lines into one linear gain for each side. Call it after a change to
// any of the four lines it reads, since it works from their stored values.
VOID CMiniportAB::UpdateRenderGains() {
  CMixerValueStore* lines = MixerLines();
  if (!lines) return;
  FpuContextArea fpu;
  // Floating-point work in the kernel needs the state saved first. If that fails, the earlier
  // gains stay in force.
  if (!NT_SUCCESS(SaveFpuStateChecked(&fpu))) return;
  // A line that does not exist reads as 0, which means no attenuation for a volume and not muted
  // for a mute.
  auto value = [lines](ULONG index, LONG side) {
    const CMixerLine* line = lines->FindLine(index);
    return line ? line->GetValue(side) : 0;
  };
  for (LONG side = 0; side < 2; ++side) {
    // The wave mute silences the wave path as the master mute silences all of it.
    const bool muted = value(kLineMasterMuteAB, side) != 0 || value(kLineWaveMuteAB, side) != 0;
    LONG master = value(kLineMasterVolAB, side);
    // Cut off before the addition, so a positive master cannot lift a lowered wave volume: wave
    // -10 with master +4 gives -10, not -6.
    if (master > 0) master = 0;
    // Attenuations on a decibel scale add where gains would multiply. The 64-bit sum cannot
    // overflow, even with both lines at the lowest LONG.
    LONGLONG sum = LONGLONG(value(kLineWaveVolAB, side)) + master;
    if (sum < kDbFloor) sum = kDbFloor;
    // The wave volume is limited only here, after the addition: +5 with a master of -3 gives 2 and
    // becomes 0, while +5 with a master of -8 gives -3.
    if (sum > 0) sum = 0;
    // A muted side gets exactly zero, not the small gain that the floor stands for.
    m_RenderGain[side] = muted ? 0.0f : AttenuationToGainFloat(static_cast<LONG>(sum));
  }
  RestoreFpuStateChecked(&fpu);
}

// Takes the line that changed and the side, where -1 means both, and refreshes the capture gains
// from the input volume of the selected source.
VOID CMiniportAB::UpdateCaptureGains(ULONG line, LONG channel) {
  CMixerValueStore* lines = MixerLines();
  const CMixerLine* selector = lines ? lines->FindLine(kLineRecordSelAB) : nullptr;
  if (!selector) return;
  const LONG input = InputLineOfSource(selector->GetValue(0));
  // A volume change on a source that is not selected has no effect now; its stored value is picked
  // up when the selector changes to it.
  if (line != kLineRecordSelAB && static_cast<LONG>(line) != input) return;
  // A selection without an input line ends here with both capture gains left as they were. The
  // exits come before the floating-point save, so they owe no restore.
  const CMixerLine* source = input >= 0 ? lines->FindLine(static_cast<ULONG>(input)) : nullptr;
  if (!source) return;
  FpuContextArea fpu;
  if (!NT_SUCCESS(SaveFpuStateChecked(&fpu))) return;
  if (channel == 1 || channel == -1) m_CaptureGain[1] = AttenuationToGainFloat(source->GetValue(1));
  if (channel == 0 || channel == -1) m_CaptureGain[0] = AttenuationToGainFloat(source->GetValue(0));
  RestoreFpuStateChecked(&fpu);
}

// --- Node property handlers -------------------------------------------------------------------------

NTSTATUS HandleVolumePropertyAB(PPCPROPERTY_REQUEST request) {
  using namespace topologyab;
  // Serves describe, get and set for the volume nodes, in that order of precedence if a verb
  // carries several flags.
  if (!request || !request->PropertyItem || request->PropertyItem->Id != KSPROPERTY_AUDIO_VOLUMELEVEL) {
    return STATUS_INVALID_PARAMETER;
  }
  NodeLineAB n;
  if (!FindNodeLine(request, &n)) return STATUS_INVALID_PARAMETER;
  // Answered before the channel and value checks, which apply to reading and writing a side.
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    LONG step = Decibels(1, 5), minimum = 0, maximum = Decibels(6);
    if (n.Index <= 4 || n.Index == kLineMasterVolAB) {
      step = Decibels(3), minimum = Decibels(-45), maximum = 0;
    } else if (n.Index == LineInputMic) {
      maximum = Decibels(22, 5);
    } else if (!InputVolumeLine(n.Index)) {
      return STATUS_INVALID_PARAMETER;
    }
    return DescribeProperty(request, kAccessGetSetSupport, VT_I4, true, step, minimum, maximum);
  }
  LONG channel;
  if (!VolumeLine(n.Index) || !RequestChannel(request, &channel) || !ValueFits(request)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    // Both sides cannot be read at once, since they may differ; -1 is accepted for a set.
    if (channel != 0 && channel != 1) return STATUS_INVALID_PARAMETER;
    Answer(request, n.Line->GetValue(channel));
    return STATUS_SUCCESS;
  }
  // A get accepts a larger buffer, but a set must bring exactly one LONG.
  if (!(request->Verb & KSPROPERTY_TYPE_SET) || request->ValueSize != sizeof(LONG)) return STATUS_INVALID_PARAMETER;
  if (channel != 0 && channel != 1 && channel != -1) return STATUS_INVALID_PARAMETER;
  LONG value;
  std::memcpy(&value, request->Value, sizeof(value));
  NTSTATUS status = STATUS_SUCCESS;
  // Channel 1 writes side 1, channel 0 writes side 0, and -1 writes both. Side 0 is still written
  // if side 1 failed, and the first failure is reported.
  if (channel != 0) status = n.Line->SetValue(value, 1);
  if (channel != 1) status = Either(status, n.Line->SetValue(value, 0));
  // The gains are computed from what the lines now hold, so this follows the writes; it also runs
  // after a failed write, when one side may have changed.
  if (n.Index == kLineWaveVolAB || n.Index == kLineMasterVolAB) n.Miniport->UpdateRenderGains();
  if (InputVolumeLine(n.Index)) n.Miniport->UpdateCaptureGains(n.Index, channel);
  return status;
}

NTSTATUS HandleBooleanPropertyAB(PPCPROPERTY_REQUEST request) {
  using namespace topologyab;
  if (!request || !request->PropertyItem) return STATUS_INVALID_PARAMETER;
  const ULONG id = request->PropertyItem->Id;
  // Mute nodes and switch nodes share this handler; the line's number, not the property, decides
  // whether it has one side or two.
  if (id != KSPROPERTY_AUDIO_MUTE && id != KSPROPERTY_AUDIO_AGC) return STATUS_INVALID_PARAMETER;
  NodeLineAB n;
  if (!FindNodeLine(request, &n)) return STATUS_INVALID_PARAMETER;
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    // Fewer lines are described than can be read and set: a switch line, for example, is refused
    // here but served below.
    const bool described = n.Index == 9 || n.Index == 10 || n.Index == 13 || n.Index == kLineMasterMuteAB;
    if (!described || !request->Value || request->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    return DescribeProperty(request, kAccessGetSetSupport, VT_BOOL, false, 0, 0, 0);
  }
  LONG channel;
  if (!RequestChannel(request, &channel) || !ValueFits(request)) return STATUS_INVALID_PARAMETER;
  const bool stereo = BooleanStereoLine(n.Index);
  if (!stereo && !SwitchLine(n.Index)) return STATUS_INVALID_PARAMETER;
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    if (channel != 0 && !(channel == 1 && stereo)) return STATUS_INVALID_PARAMETER;
    // Any non-zero stored value is reported as 1.
    Answer(request, n.Line->GetValue(channel) != 0 ? 1 : 0);
    return STATUS_SUCCESS;
  }
  if (!(request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_PARAMETER;
  if (channel != 0 && channel != 1 && channel != -1) return STATUS_INVALID_PARAMETER;
  LONG value;
  std::memcpy(&value, request->Value, sizeof(value));
  NTSTATUS status = STATUS_SUCCESS;
  // With channel -1, a two-sided line has both sides written and a switch line just side 0.
  if (channel != 1) status = n.Line->SetValue(value, 0);
  if (stereo && channel != 0) status = Either(status, n.Line->SetValue(value, 1));
  if (n.Index == kLineMasterMuteAB || n.Index == kLineWaveMuteAB) n.Miniport->UpdateRenderGains();
  return status;
}

NTSTATUS HandleMuxPropertyAB(PPCPROPERTY_REQUEST request) {
  using namespace topologyab;
  // A request that fails here gets a different status from one that names the wrong node, which
  // the next check answers with an invalid parameter.
  if (!request || !request->PropertyItem || request->PropertyItem->Id != KSPROPERTY_AUDIO_MUX_SOURCE ||
      request->Node == PCFILTER_NODE || !ValueFits(request)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  NodeLineAB n;
  if (!FindNodeLine(request, &n) || n.Index != kLineRecordSelAB) return STATUS_INVALID_PARAMETER;
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    Answer(request, n.Line->GetValue(0));
    return STATUS_SUCCESS;
  }
  if (!(request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_PARAMETER;
  LONG value;
  std::memcpy(&value, request->Value, sizeof(value));
  // The selector has one value for both channels, kept on side 0.
  const NTSTATUS status = n.Line->SetValue(value, 0);
  n.Miniport->UpdateCaptureGains(kLineRecordSelAB, -1);
  return status;
}

// Reports a constant, that the node's work is not done on the host's processor. The line is looked
// up just to confirm that the node has one.
NTSTATUS HandleCpuResourcesPropertyAB(PPCPROPERTY_REQUEST request) {
  using namespace topologyab;
  if (!request || !request->PropertyItem || request->PropertyItem->Id != KSPROPERTY_AUDIO_CPU_RESOURCES) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  NodeLineAB n;
  if (!FindNodeLine(request, &n)) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    return DescribeProperty(request, kAccessGetSupport, VT_I4, false, 0, 0, 0);
  }
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    if (!ValueFits(request)) return STATUS_BUFFER_TOO_SMALL;
    Answer(request, KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}
