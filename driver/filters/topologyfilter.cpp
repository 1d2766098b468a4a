/*
 * Describes the topology side of an audio device to PortCls as pins, control nodes and
 * connections, and answers the volume, mute, switch and selector requests that arrive for those
 * nodes. BuildTopologyDescriptor runs a Builder, which keeps what the device pair's capabilities,
 * family controls and features call for, and leaves in the miniport the source behind each record
 * selector input. A request enters through an automation table, FindNodeLine turns its node number
 * into a mixer line, and the handler reads or writes that line. Choosing a record source relies on
 * the list a successful build left, and also steers the loopback flag, the format broker and the
 * microphone monitor.
 */
#include "topologyfilter.h"

#include "captureengine.h"
#include "controlids.h"
#include "controlpanel.h"
#include "formatbroker.h"
#include "micmonitorentries.h"
#include "miniportaa.h"
#include "mixerline.h"
#include "oscode.h"
#include "settings.h"
#include "topologycommon.h"

namespace topofilter {

using namespace topology_common;

constexpr GUID kNameMicSelect = {0x2BC31D6B, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
constexpr GUID kNameMicBoost = {0x2BC31D6A, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
constexpr GUID kNameMasterLoudness = {0x914CD0FD, 0x98D9, 0x4C69, {0xA0, 0x21, 0xA5, 0x26, 0x1D, 0xE8, 0x5C, 0x17}};

// --- Automation tables of the nodes ---------------------------------------------------------
constexpr ULONG kGetSetSupport =
    PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
// Entries with this mask do not announce basic support, so the switch and selector nodes offer get
// and set alone.
constexpr ULONG kGetSet = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET;

const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGetSetSupport, HandleVolumeProperty}};
const PCPROPERTY_ITEM kMuteItems[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGetSetSupport, HandleBooleanProperty}};
// AGC and loudness share one table because the switch nodes come in both types and
// HandleBooleanProperty treats the two properties alike.
const PCPROPERTY_ITEM kSwitchItems[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, kGetSet, HandleBooleanProperty},
                                        {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, kGetSet, HandleBooleanProperty}};
const PCPROPERTY_ITEM kMuxItems[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kGetSet, HandleMuxProperty}};

// Only the property part is filled; the method and event parts stay empty. The count is passed by
// hand and must match the length of the array, so adding an item means changing the matching Table
// call as well.
constexpr PCAUTOMATION_TABLE Table(const PCPROPERTY_ITEM* items, ULONG count) {
  return {sizeof(PCPROPERTY_ITEM), count, items, 0, 0, nullptr, 0, 0, nullptr, 0};
}
const PCAUTOMATION_TABLE kVolumeTable = Table(kVolumeItems, 1);
const PCAUTOMATION_TABLE kMuteTable = Table(kMuteItems, 1);
const PCAUTOMATION_TABLE kSwitchTable = Table(kSwitchItems, 2);
const PCAUTOMATION_TABLE kMuxTable = Table(kMuxItems, 1);

// Control (list 2) numbers the builder asks about.
constexpr ULONG kControlMicBoost = 6;
// Together with the PlaybackControl column of the source rows this completes 0 to 5, and the
// microphone's input control 9 fills the gap in their CaptureControl column (7, 8, 10, 11, 12).
constexpr ULONG kControlMicVolume = 2;
constexpr ULONG kControlMicInput = 9;
constexpr ULONG kControlSpdifInSwitch = 13;
constexpr ULONG kControlLoudness = 15;

// Mixer lines the builder and the handlers name.
enum : ULONG {
  // These numbers are also tested as bare ranges in VolumeGetLine, BooleanSetLine and
  // BooleanChannel0Line, and computed as 38 + source in UpdateTopologyMicMonitor. Renumbering a
  // line here means changing those places and the source rows too.
  LineMicVol = 4, LinePcBeepVol = 5, LineMasterVol = 8, LineMicMute = 13, LineMicBoost = 14, LineMicSel = 15,
  LinePcBeepMute = 16, LineMasterMute = 19, LineMasterLoudness = 20, LineSum = 21, LineRecordSel = 22,
  LineInputMicVol = 26, LineInputWaveOut = 30, LineStereoMix = 31, LineMonoMix = 32, LineMicSwitch = 42,
  LineSpdifInSwitch = 45, LineBareMic = 49, LineSpdifOutSwitch = 53, LineSpdifInSwitchPair = 57,
  LineSpdifInOsSwitch = 59, LineSpdifIn = 64, LineAc3Mute = 65, LineAc3Bare = 66,
};

// Record-source values beyond the ordinary sources'.
constexpr LONG kSourceMic = 4, kSourceSpdifIn = 7, kSourceWaveOut = 8, kSourceStereoMix = 9, kSourceMonoMix = 10;

// The five ordinary sources share one pattern.
struct SourceRow {
  LONG Pin;
  ULONG Feature;
  // Decides the shape of the source: with this control it gets its own volume and mute into the
  // sum, without it at most a switch towards the capture side.
  ULONG PlaybackControl;  // L
  ULONG CaptureControl;   // C
  // InputLine and BareLine are alternatives on the capture side: the first is built when
  // CaptureControl is present, the second when it is not.
  ULONG VolumeLine, MuteLine, InputLine, BareLine, SwitchLine;
  // The value the record selector line holds for this source, which is not the selector input
  // number a client sees. SwitchLine must stay 38 + SelectorValue, for example 38 + 3 = 41 for the
  // CD row, since the monitor finds the switch that way.
  LONG SelectorValue;
  const GUID* VolumeName;
  const GUID* MuteName;
};
const SourceRow kLineIn = {kTopoPinLineIn,       kFeatureLineIn, 0, 7, 1, 10, 23, 46, 39, 1, &KSAUDFNAME_LINE_IN_VOLUME,
                           &KSAUDFNAME_LINE_MUTE};
const SourceRow kAux = {kTopoPinAux, kFeatureAux, 1, 8, 2, 11, 24, 47, 40, 2, &KSAUDFNAME_AUX_VOLUME, &KSAUDFNAME_AUX_MUTE};
const SourceRow kCd = {kTopoPinCd, kFeatureCd, 3, 10, 3, 12, 25, 48, 41, 3, &KSAUDFNAME_CD_VOLUME, &KSAUDFNAME_CD_MUTE};
const SourceRow kVideo = {kTopoPinVideo, kFeatureVideo, 4, 11, 6, 17, 27, 50, 43, 5, &kNameVideoVolume, &kNameVideoMute};
const SourceRow kPhone = {kTopoPinPhone, kFeaturePhone, 5, 12, 7, 18, 28, 51, 44, 6, &kNamePhoneVolume, &kNamePhoneMute};

constexpr KSPIN_DATAFLOW kIn = KSPIN_DATAFLOW_IN;
constexpr KSPIN_DATAFLOW kOut = KSPIN_DATAFLOW_OUT;
// Bridge pins carry no stream of their own; they stand for a jack or for the link to the wave
// filter.
constexpr KSPIN_COMMUNICATION kBridge = KSPIN_COMMUNICATION_NONE;

// What a pin needs to be offered.
enum class PinNeeds { Always, Render, Capture, Feature, NonPcmOutput };

struct TopologyPinRow {
  PinRow Pin;
  PinNeeds Needs;
  ULONG Feature;  // list 1, for PinNeeds::Feature
};

// The pins in the order they are numbered. The aux and CD pins take their
// names from the driver's registry entries at the build.
const TopologyPinRow kTopologyPins[] = {
    {{kTopoPinWaveRender, &KSCATEGORY_AUDIO, nullptr, 0, kIn, kBridge}, PinNeeds::Render, 0},
    {{kTopoPinLineIn, &KSNODETYPE_LINE_CONNECTOR, &KSAUDFNAME_LINE_IN, 0, kIn, kBridge}, PinNeeds::Feature, kFeatureLineIn},
    {{kTopoPinAux, &KSNODETYPE_ANALOG_CONNECTOR, &kNameAux, 0, kIn, kBridge}, PinNeeds::Feature, kFeatureAux},
    {{kTopoPinCd, &KSNODETYPE_CD_PLAYER, nullptr, 0, kIn, kBridge}, PinNeeds::Feature, kFeatureCd},
    {{kTopoPinMic, &KSNODETYPE_MICROPHONE, nullptr, 0, kIn, kBridge}, PinNeeds::Feature, kFeatureMic},
    {{kTopoPinPcBeep, &KSNODETYPE_LINE_CONNECTOR, &kNamePcBeepPin, 0, kIn, kBridge}, PinNeeds::Feature, kFeaturePcBeep},
    {{kTopoPinVideo, &KSNODETYPE_ANALOG_CONNECTOR, &kNameTvTuner, 0, kIn, kBridge}, PinNeeds::Feature, kFeatureVideo},
    {{kTopoPinStereoMix, &KSNODETYPE_ANALOG_CONNECTOR, &kNameStereoMixPin, 0, kIn, kBridge}, PinNeeds::Feature, kFeatureStereoMix},
    {{kTopoPinMonoMix, &KSNODETYPE_ANALOG_CONNECTOR, &kNameMonoMixPin, 0, kIn, kBridge}, PinNeeds::Feature, kFeatureMonoMix},
    {{kTopoPinPhone, &KSNODETYPE_PHONE_LINE, nullptr, 0, kIn, kBridge}, PinNeeds::Feature, kFeaturePhone},
    {{kTopoPinSpdifIn, &KSNODETYPE_SPDIF_INTERFACE, &kNameSpdifInPin, 0, kIn, kBridge},
     PinNeeds::Feature,
     kFeatureSpdifIn},
    {{kTopoPinSpeaker, &KSNODETYPE_SPEAKER, &KSAUDFNAME_VOLUME_CONTROL, 0, kOut, kBridge}, PinNeeds::Always, 0},
    {{kTopoPinCapture, &KSCATEGORY_AUDIO, nullptr, 0, kOut, kBridge}, PinNeeds::Capture, 0},
    // The wave filter offers its non-PCM bridge under the same test (its
    // m_bNoNonPcm, decided by the wave Init after this one).
    {{kTopoPinNonPcmRender, &KSCATEGORY_AUDIO, nullptr, 0, kIn, kBridge}, PinNeeds::NonPcmOutput, 0},
    {{kTopoPinSpdifOut, &KSNODETYPE_SPDIF_INTERFACE, &kNameSpdifOutPin, 0, kOut, kBridge}, PinNeeds::NonPcmOutput, 0},
};

// The overrides work on the shared description m_pD. BuildConnections depends on BuildNodes having
// run, since CaptureMicrophone chooses its first chain end by which lines already exist.
class Builder final : public CTopologyBuilder {
 public:
  // Reads the owner's family record without a check, so the caller must have made sure it is not
  // null, as BuildTopologyDescriptor does.
  Builder(CMiniportAA* owner, FilterDescription* d)
      : CTopologyBuilder(owner->FamilyInfo(), owner->PairIndex(), owner->Adapter(), d), m_pOwner(owner) {
    const ULONG bits = owner->PairInfo().CapabilityBits;
    m_bRender = (bits & kPairRenders) != 0;
    m_bCapture = (bits & kPairCaptures) != 0;
    m_bSpdifInPair = (bits & kPairSpdifIn) != 0;
    m_bSpdifRouteNodes = GetOsTraits().SpdifRouteNodes;
  }

  NTSTATUS Build() {
    const NTSTATUS status = BuildDescriptor(&g_ControlPanelAutomationTable);
    if (!NT_SUCCESS(status)) return status;
    // The selector list is handed over only once the whole description stands, so a failed build
    // does not publish inputs that lead nowhere. Slot 0 is left alone because selector inputs
    // count from 1.
    m_pOwner->m_RecSelCount = m_nInputs;
    for (LONG i = 1; i <= m_nInputs; ++i) m_pOwner->m_RecSelSource[i] = m_Inputs[i];
    return STATUS_SUCCESS;
  }

 private:
  BOOLEAN Both() const { return m_bRender && m_bCapture; }
  // Meaningful only after BuildNodes has created the lines.
  BOOLEAN Has(ULONG line) const { return m_pD->MixerLines->FindLine(line) != nullptr; }

  ULONG ReadDword(PCWSTR name) const {
    // The status of the read is ignored; starting from 0 makes a setting that yields nothing count
    // as switched off.
    ULONG value = 0;
    ReadWriteSetting(m_pDevice, SETTING_OPERATION_READ, &value, sizeof(value), name);
    return value;
  }

  BOOLEAN Offered(const TopologyPinRow& row) const {
    switch (row.Needs) {
      case PinNeeds::Always: return TRUE;
      case PinNeeds::Render: return m_bRender;
      case PinNeeds::Capture: return m_bCapture;
      case PinNeeds::Feature: return Feature(row.Feature);
      // Needs the feature, an operating system that knows non-PCM formats and a rendering pair,
      // all three. Both the non-PCM render pin and the S/PDIF output pin hang on this test, so
      // they appear or vanish together.
      case PinNeeds::NonPcmOutput: return Feature(kFeatureSpdifOut) && OsHasNonPcm() && m_bRender;
    }
    return FALSE;
  }

  // The CD pin's type and name, as the registry entries rename it.
  VOID RenameCdPin(PinRow* pin) const {
    // The first non-zero entry wins: with both TvTunerNameCD and LineInNameCD set, the pin becomes
    // a TV tuner. With none set it keeps the CD player type and no name.
    if (ReadDword(u"TvTunerNameCD")) {
      pin->Category = &KSNODETYPE_TV_TUNER_AUDIO;
      pin->Name = &kNameTvTuner;
    } else if (ReadDword(u"AuxInNameCD")) {
      pin->Category = &KSNODETYPE_TV_TUNER_AUDIO;
      pin->Name = &kNameAux;
    } else if (ReadDword(u"LineInNameCD")) {
      pin->Category = &KSNODETYPE_ANALOG_CONNECTOR;
      pin->Name = &KSAUDFNAME_LINE_IN;
    }
  }

  NTSTATUS BuildPins() override {
    NTSTATUS status = STATUS_SUCCESS;
    for (const TopologyPinRow& row : kTopologyPins) {
      // Works on a copy, because the table is constant and shared by every device while the names
      // vary with the registry.
      PinRow pin = row.Pin;
      // The aux name is read whether or not the pin is offered.
      if (pin.Kind == kTopoPinAux && ReadDword(u"AuxLineIn1NameAux")) pin.Name = &kNameAuxAlternative;
      if (!Offered(row)) continue;
      if (pin.Kind == kTopoPinCd) RenameCdPin(&pin);
      // After a failure the loop runs on without adding pins, and the first failing status is the
      // one returned.
      if (NT_SUCCESS(status)) status = m_Build.AddPin(m_pD->Pins, pin, g_AnalogRanges, 1);
    }
    return status;
  }

  // Nodes of the control tables; a listed control is the family's control
  // of the line's number.
  NTSTATUS Volume(ULONG line, const GUID* name, LineControl kind) {
    return Node(line, &KSNODETYPE_VOLUME, name, &kVolumeTable, kind);
  }
  // The initial value defaults to 0; the microphone's playback mute is the caller that passes 1.
  NTSTATUS Mute(ULONG line, const GUID* name, LineControl kind, LONG initial = 0) {
    return Node(line, &KSNODETYPE_MUTE, name, &kMuteTable, kind, initial);
  }
  // The on/off switches are presented as AGC nodes, with a table that answers both AGC and
  // loudness.
  NTSTATUS Switch(ULONG line, const GUID* name, LineControl kind) {
    return Node(line, &KSNODETYPE_AGC, name, &kSwitchTable, kind);
  }
  // A node without an automation table: it holds a place in the graph but offers the client
  // nothing to read or set.
  NTSTATUS Bare(ULONG line) { return Node(line, &KSNODETYPE_MUTE, nullptr, nullptr, LineControl::None); }

  NTSTATUS Source(const SourceRow& s) {
    if (!Feature(s.Feature)) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (Control(s.PlaybackControl)) {
      status = Volume(s.VolumeLine, s.VolumeName, LineControl::Stereo);
      if (NT_SUCCESS(status)) status = Mute(s.MuteLine, s.MuteName, LineControl::Stereo);
    } else if (Both()) {
      status = Switch(s.SwitchLine, &kNameSourceSwitch, LineControl::Mono);
    }
    // Independent of the playback half: a pair that only captures gets just the input volume or
    // the bare node, plus playback nodes where the family has that control.
    if (NT_SUCCESS(status) && m_bCapture) {
      status = Control(s.CaptureControl) ? Volume(s.InputLine, s.VolumeName, LineControl::Stereo) : Bare(s.BareLine);
    }
    return status;
  }

  // Follows the pattern of Source, but with select and boost nodes in front and mono playback
  // controls. It has its own function because those two nodes depend on a feature and a control of
  // their own.
  NTSTATUS Microphone() {
    if (!Feature(kFeatureMic)) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (Feature(kFeatureMicSelect)) {
      // The select switch is a loudness node rather than an AGC node and starts at 1, so it cannot
      // go through Switch.
      status = Node(LineMicSel, &KSNODETYPE_LOUDNESS, &kNameMicSelect, &kSwitchTable, LineControl::Mono, 1);
    }
    if (NT_SUCCESS(status) && Control(kControlMicBoost)) {
      status = Switch(LineMicBoost, &kNameMicBoost, LineControl::Mono);
    }
    if (NT_SUCCESS(status)) {
      if (Control(kControlMicVolume)) {
        status = Volume(LineMicVol, &KSAUDFNAME_MIC_VOLUME, LineControl::Mono);
        if (NT_SUCCESS(status)) status = Mute(LineMicMute, &KSAUDFNAME_MIC_MUTE, LineControl::Mono, 1);
      } else if (Both()) {
        status = Switch(LineMicSwitch, &kNameSourceSwitch, LineControl::Mono);
      }
    }
    if (NT_SUCCESS(status) && m_bCapture) {
      status = Control(kControlMicInput) ? Volume(LineInputMicVol, &KSAUDFNAME_MIC_VOLUME, LineControl::Stereo)
                                         : Bare(LineBareMic);
    }
    return status;
  }

  NTSTATUS BuildNodes() override {
    NTSTATUS status = STATUS_SUCCESS;
    // Runs a creation only while all earlier ones succeeded, so the first failure stops the rest
    // and its status is kept.
    auto step = [&status](auto&& make) {
      if (NT_SUCCESS(status)) status = make();
    };
    // The wave input volume feeds the record selector with the render stream, so it needs both
    // directions on the pair.
    if (Both()) step([&] { return Volume(LineInputWaveOut, &KSAUDFNAME_WAVE_VOLUME, LineControl::None); });
    step([&] { return Source(kLineIn); });
    step([&] { return Source(kAux); });
    step([&] { return Source(kCd); });
    step([&] { return Microphone(); });
    if (Feature(kFeaturePcBeep) && m_bRender) {
      step([&] { return Volume(LinePcBeepVol, &KSAUDFNAME_PC_SPEAKER_VOLUME, LineControl::Mono); });
      step([&] { return Mute(LinePcBeepMute, &KSAUDFNAME_PC_SPEAKER_MUTE, LineControl::Mono); });
    }
    step([&] { return Source(kVideo); });
    step([&] { return Source(kPhone); });
    if (m_bCapture) {
      if (Feature(kFeatureSpdifIn)) {
        step([&] { return Node(LineSpdifIn, &KSNODETYPE_MUTE, nullptr, &kMuteTable, LineControl::None); });
        if (m_bSpdifRouteNodes) step([&] { return Switch(LineSpdifInOsSwitch, &kNameSpdifInSwitch, LineControl::None); });
        if (Control(kControlSpdifInSwitch) && m_bRender) {
          step([&] { return Switch(LineSpdifInSwitch, &kNameSourceSwitch, LineControl::Mono); });
        }
      }
      if (Feature(kFeatureStereoMix)) {
        step([&] { return Volume(LineStereoMix, &kNameStereoMixVolume, LineControl::Stereo); });
      }
      if (Feature(kFeatureMonoMix)) step([&] { return Volume(LineMonoMix, &kNameMonoMixVolume, LineControl::Mono); });
      step([&] {
        // The selector starts on the microphone; the initial value is a source value, not an input
        // number.
        return Node(LineRecordSel, &KSNODETYPE_MUX, &KSAUDFNAME_RECORDING_SOURCE, &kMuxTable, LineControl::Mono,
                    kSourceMic);
      });
    }
    if (m_bRender) {
      step([&] { return Node(LineSum, &KSNODETYPE_SUM, nullptr, nullptr, LineControl::None); });
      step([&] { return Volume(LineMasterVol, &KSAUDFNAME_MASTER_VOLUME, LineControl::Stereo); });
      step([&] { return Mute(LineMasterMute, &KSAUDFNAME_MASTER_MUTE, LineControl::Stereo); });
      if (Control(kControlLoudness)) {
        step([&] {
          return Node(LineMasterLoudness, &KSNODETYPE_LOUDNESS, &kNameMasterLoudness, &kSwitchTable,
                      LineControl::Stereo);
        });
      }
      if (Feature(kFeatureSpdifOut)) {
        step([&] { return Mute(LineAc3Mute, nullptr, LineControl::None); });
        // Created only where the operating system wants the extra routing nodes; Render therefore
        // lists it as an optional end.
        if (m_bSpdifRouteNodes) step([&] { return Node(LineAc3Bare, &KSNODETYPE_MUX, nullptr, nullptr, LineControl::None); });
      }
    }
    // The S/PDIF switches of the control panel: lines without nodes.
    if (Feature(kFeatureSpdifOut)) {
      // Depends on the S/PDIF output feature alone, so the line also exists on a pair that does
      // not render.
      step([&] { return NodelessLine(LineSpdifOutSwitch); });
      if (m_bSpdifInPair) step([&] { return NodelessLine(LineSpdifInSwitchPair); });
    }
    if (NT_SUCCESS(status)) {
      // The AC-3 stream reads the mute as the line loaded it.
      CMixerLine* ac3 = m_pD->MixerLines->FindLine(LineAc3Mute);
      m_pOwner->m_bAc3Mute = ac3 && ac3->GetValue(0) != 0;
    }
    return status;
  }

  // Passes -1 as the node number. FindNodeLine rejects negative numbers, so such a line cannot be
  // reached by a node request, only by its line number.
  NTSTATUS NodelessLine(ULONG line) {
    const MixerControlRecord control = FamilyLineControl(m_pFamily, m_Pair, line, LineControl::Mono);
    return m_pD->MixerLines->CreateMixerLine(-1, line, &control, 0);
  }

  // --- Connections

  NTSTATUS Render() {
    // Counts the sum node's inputs from 1, the wave stream first. Chains for missing sources are
    // never started, so the numbers have no gaps: with line-in and PC beep alone, wave is 1,
    // line-in 2 and PC beep 3.
    ULONG input = 1;
    const ChainEnd wave[] = {PinEnd(kTopoPinWaveRender), NodeEnd(LineSum)};
    NTSTATUS status = m_Build.Chain(wave, input++);
    auto toSum = [&](const ChainEnd* ends, ULONG count) {
      if (NT_SUCCESS(status)) status = m_Build.ChainOf(ends, count, input++);
    };
    auto source = [&](const SourceRow& s) {
      // A source without a playback control has no volume or mute node and does not reach the
      // speakers through the sum.
      if (!Feature(s.Feature) || !Control(s.PlaybackControl)) return;
      const ChainEnd ends[] = {PinEnd(s.Pin), NodeEnd(s.VolumeLine), NodeEnd(s.MuteLine), NodeEnd(LineSum)};
      toSum(ends, 4);
    };
    source(kLineIn);
    source(kAux);
    source(kCd);
    // The select and boost nodes are optional because each was built under a condition of its own;
    // the volume and mute exist whenever this control does.
    if (Feature(kFeatureMic) && Control(kControlMicVolume)) {
      const ChainEnd ends[] = {PinEnd(kTopoPinMic), Optional(NodeEnd(LineMicSel)), Optional(NodeEnd(LineMicBoost)),
                               NodeEnd(LineMicVol), NodeEnd(LineMicMute),          NodeEnd(LineSum)};
      toSum(ends, 6);
    }
    if (Feature(kFeaturePcBeep)) {
      const ChainEnd ends[] = {PinEnd(kTopoPinPcBeep), NodeEnd(LinePcBeepVol), NodeEnd(LinePcBeepMute),
                               NodeEnd(LineSum)};
      toSum(ends, 4);
    }
    source(kVideo);
    source(kPhone);
    // The non-PCM path goes straight to the S/PDIF output. It must bypass the sum and the master
    // controls, because encoded data cannot be mixed or scaled like PCM.
    if (NT_SUCCESS(status) && Feature(kFeatureSpdifOut)) {
      const ChainEnd ends[] = {PinEnd(kTopoPinNonPcmRender), NodeEnd(LineAc3Mute), Optional(NodeEnd(LineAc3Bare)),
                               PinEnd(kTopoPinSpdifOut)};
      status = m_Build.Chain(ends);
    }
    if (NT_SUCCESS(status)) {
      const ChainEnd ends[] = {NodeEnd(LineSum), NodeEnd(LineMasterVol), NodeEnd(LineMasterMute),
                               Optional(NodeEnd(LineMasterLoudness)), PinEnd(kTopoPinSpeaker)};
      status = m_Build.Chain(ends);
    }
    return status;
  }

  // The next selector input, numbered and listed whether or not a chain reaches it.
  ULONG NextInput(LONG value) {
    // 0 means the list is full, which is unambiguous because real inputs start at 1. The
    // pre-increment below fills slots 1 to kMaxRecordInputs, hence the one extra element in
    // m_Inputs.
    if (m_nInputs >= CMiniportAA::kMaxRecordInputs) return 0;
    m_Inputs[++m_nInputs] = value;
    return static_cast<ULONG>(m_nInputs);
  }

  // The chain `ends` into the selector's next input.
  NTSTATUS ToSelector(const ChainEnd* ends, ULONG count, LONG value) {
    // The number is taken before anything else, so a source without a chain still occupies its
    // input and the later sources keep matching numbers in m_Inputs.
    const ULONG input = NextInput(value);
    if (input == 0) return STATUS_INSUFFICIENT_RESOURCES;
    if (count == 0) return STATUS_SUCCESS;
    ChainEnd chain[CDescriptorBuilder::kMaxChain];
    // One place is needed for the selector, which is appended as the last end.
    if (count + 1 > CDescriptorBuilder::kMaxChain) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < count; ++i) chain[i] = ends[i];
    chain[count] = NodeEnd(LineRecordSel);
    return m_Build.ChainOf(chain, count + 1, input);
  }

  // Three shapes arise. With playback and capture controls, the pin goes through the input volume.
  // With the playback control alone, the signal is taken behind the playback volume and passes the
  // bare node. Without a playback control, it runs from the pin through the switch, if there is
  // one, to the input volume or bare node.
  NTSTATUS CaptureSource(const SourceRow& s) {
    if (!Feature(s.Feature)) return STATUS_SUCCESS;
    if (Control(s.PlaybackControl)) {
      const ChainEnd withInput[] = {PinEnd(s.Pin), NodeEnd(s.InputLine)};
      const ChainEnd withoutInput[] = {NodeEnd(s.VolumeLine), NodeEnd(s.BareLine)};
      return ToSelector(Control(s.CaptureControl) ? withInput : withoutInput, 2, s.SelectorValue);
    }
    // Without an input volume the source's bare node stands in its place.
    const ChainEnd ends[] = {PinEnd(s.Pin), Optional(NodeEnd(s.SwitchLine)),
                             NodeEnd(Control(s.CaptureControl) ? s.InputLine : s.BareLine)};
    return ToSelector(ends, 3, s.SelectorValue);
  }

  // With an input volume the chain starts at the boost node when that exists, so that recording
  // gets the boosted signal. With just the playback volume it branches off behind that.
  NTSTATUS CaptureMicrophone() {
    if (!Feature(kFeatureMic)) return STATUS_SUCCESS;
    if (Control(kControlMicInput)) {
      // The switch stands in the chain only where the microphone has no volume.
      const ChainEnd ends[] = {Has(LineMicBoost) ? NodeEnd(LineMicBoost) : PinEnd(kTopoPinMic),
                               Optional(NodeEnd(LineMicSwitch)), NodeEnd(LineInputMicVol)};
      return ToSelector(ends, 3, kSourceMic);
    }
    if (Control(kControlMicVolume)) {
      const ChainEnd ends[] = {NodeEnd(LineMicVol), NodeEnd(LineBareMic)};
      return ToSelector(ends, 2, kSourceMic);
    }
    // No chain is made, but the microphone keeps its input number and can still be selected.
    return ToSelector(nullptr, 0, kSourceMic);
  }

  // The order of these steps fixes the input numbers clients use. With rendering, line-in and
  // microphone, the list becomes 1 = 8 (wave out), 2 = 1 (line-in), 3 = 4 (microphone); on a
  // capture-only pair, line-in moves up to input 1.
  NTSTATUS Capture() {
    NTSTATUS status = STATUS_SUCCESS;
    auto step = [&status](auto&& make) {
      if (NT_SUCCESS(status)) status = make();
    };
    if (m_bRender) {
      const ChainEnd ends[] = {PinEnd(kTopoPinWaveRender), NodeEnd(LineInputWaveOut)};
      step([&] { return ToSelector(ends, 2, kSourceWaveOut); });
    }
    step([&] { return CaptureSource(kLineIn); });
    step([&] { return CaptureSource(kAux); });
    step([&] { return CaptureSource(kCd); });
    step([&] { return CaptureMicrophone(); });
    step([&] { return CaptureSource(kVideo); });
    step([&] { return CaptureSource(kPhone); });
    if (Feature(kFeatureSpdifIn)) {
      const ChainEnd ends[] = {PinEnd(kTopoPinSpdifIn), NodeEnd(LineSpdifIn), Optional(NodeEnd(LineSpdifInOsSwitch)),
                               Optional(NodeEnd(LineSpdifInSwitch))};
      step([&] { return ToSelector(ends, 4, kSourceSpdifIn); });
    }
    if (Feature(kFeatureStereoMix)) {
      const ChainEnd ends[] = {PinEnd(kTopoPinStereoMix), NodeEnd(LineStereoMix)};
      step([&] { return ToSelector(ends, 2, kSourceStereoMix); });
    }
    if (Feature(kFeatureMonoMix)) {
      const ChainEnd ends[] = {PinEnd(kTopoPinMonoMix), NodeEnd(LineMonoMix)};
      step([&] { return ToSelector(ends, 2, kSourceMonoMix); });
    }
    const ChainEnd selector[] = {NodeEnd(LineRecordSel), PinEnd(kTopoPinCapture)};
    step([&] { return m_Build.Chain(selector); });
    return status;
  }

  // Connects the two directions separately; a failure on the render side keeps the capture side
  // from being started.
  NTSTATUS BuildConnections() override {
    NTSTATUS status = m_bRender ? Render() : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && m_bCapture) status = Capture();
    return status;
  }

  CMiniportAA* m_pOwner;
  BOOLEAN m_bRender = FALSE, m_bCapture = FALSE, m_bSpdifInPair = FALSE, m_bSpdifRouteNodes = FALSE;
  LONG m_nInputs = 0;
  // Source value per selector input, with slot 0 unused.
  LONG m_Inputs[CMiniportAA::kMaxRecordInputs + 1] = {};
};

// --- Node requests ---------------------------------------------------------------------------

// The line of a request's node and its range record.
struct NodeLine {
  CMiniportAA* Miniport;
  CMixerLine* Line;
  // The mixer line number, comparable with the Line constants; not the node number from the
  // request.
  ULONG Index;
  BOOLEAN Stereo;
  // When FALSE, Range is all zeros and must not be used as a range; HandleVolumeProperty then
  // keeps its defaults.
  BOOLEAN RangeRead;
  ControlRange Range;
};

NTSTATUS FindNodeLine(PPCPROPERTY_REQUEST request, NodeLine* out) {
  if (!request->MajorTarget || request->Node == PCFILTER_NODE) return STATUS_INVALID_PARAMETER;
  // The target arrives as a plain IUnknown, so the cast steps down through IMiniportTopology, the
  // interface it belongs to, to reach the right object address.
  auto* miniport = static_cast<CMiniportAA*>(static_cast<IMiniportTopology*>(request->MajorTarget));
  CMixerValueStore* store = miniport->MixerLines();
  // Larger node numbers would turn negative in the cast to LONG below and could match lines that
  // have no node.
  if (!store || request->Node > 0x7FFFFFFFu) return STATUS_INVALID_PARAMETER;
  const LONG index = store->LineIndexByNode(static_cast<LONG>(request->Node));
  if (index < 0) return STATUS_INVALID_PARAMETER;
  out->Miniport = miniport;
  out->Index = static_cast<ULONG>(index);
  out->Line = store->FindLine(out->Index);
  out->Range = ControlRange{};
  out->RangeRead = NT_SUCCESS(out->Line->GetInfo(&out->Range, sizeof(out->Range)));
  // A line whose record cannot be read counts as stereo, unless the line
  // itself is mono: it has no right value to answer or set.
  out->Stereo = !out->Line->IsMono() && (!out->RangeRead || out->Range.Exposed != 0);
  return STATUS_SUCCESS;
}

bool VolumeGetLine(ULONG i) {
  return InRange(i, 0, 4) || InRange(i, 6, 8) || InRange(i, 23, 28) || InRange(i, 30, 32);
}

// Channel 0 the left value, 1 the right (stereo only), -1 both, the right first.
NTSTATUS SetLine(const NodeLine& n, LONG channel, LONG value) {
  // On a mono line, channels 0 and -1 both write the single value, and channel 1 is refused.
  if (!n.Stereo) {
    if (channel == 1) return STATUS_INVALID_PARAMETER;
    return n.Line->SetValue(value, 0);
  }
  if (channel == 0 || channel == 1) return n.Line->SetValue(value, channel);
  // The left value is written even when the right one fails. The right failure is reported first;
  // if the right succeeded, the left status decides.
  const NTSTATUS right = n.Line->SetValue(value, 1);
  const NTSTATUS left = n.Line->SetValue(value, 0);
  return NT_SUCCESS(right) ? left : right;
}

// A stepped-range answer: the description, and a range a channel when they fit.
NTSTATUS BasicSupport(PPCPROPERTY_REQUEST request, const NodeLine& n, ULONG variantType, LONG step, LONG minimum,
                      LONG maximum) {
  constexpr ULONG kAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
  return DescribeSteppedProperty(request, kAccess, variantType, n.Stereo ? 2 : 1,
                                 n.Stereo ? KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL : 0, step, minimum,
                                 maximum);
}

// The range of a volume line whose record cannot be read.
VOID DefaultVolumeRange(ULONG line, LONG* step, LONG* minimum, LONG* maximum) {
  // Must be tested before the range 23 to 28, which contains this line (26); the other way round
  // the microphone input would get the 6 dB maximum instead of its own.
  if (line == LineInputMicVol) {
    *step = Decibels(1, 5), *minimum = 0, *maximum = Decibels(22, 5);
  } else if (InRange(line, 23, 28) || line == LineStereoMix || line == LineMonoMix) {
    *step = Decibels(1, 5), *minimum = 0, *maximum = Decibels(6);
  } else {
    *step = Decibels(1), *minimum = Decibels(-64), *maximum = 0;
  }
}

bool BooleanSetLine(ULONG i) {
  return InRange(i, 9, 13) || InRange(i, 15, 20) || i == LineSpdifIn || i == LineAc3Mute;
}
// Microphone boost and the source switches, which have one value. No number here also appears in
// BooleanSetLine, so the order of the two tests does not matter.
bool BooleanChannel0Line(ULONG i) { return i == LineMicBoost || InRange(i, 39, 45); }

}  // namespace topofilter

// The description is overwritten without being freed, so it must not own anything on entry. On
// success it is filled; on failure it has been released again and the owner's selector count and
// AC-3 mute flag are reset.
NTSTATUS BuildTopologyDescriptor(CMiniportAA* owner, FilterDescription* description) {
  using namespace topofilter;
  if (!owner || !description || !owner->FamilyInfo()) return STATUS_INVALID_PARAMETER;
  *description = FilterDescription{};
  owner->m_RecSelCount = 0;
  Builder builder(owner, description);
  const NTSTATUS status = builder.Build();
  if (!NT_SUCCESS(status)) {
    FreeFilterDescription(description);
    owner->m_RecSelCount = 0;
    // BuildNodes may already have set this from the loaded line before a later step failed.
    owner->m_bAc3Mute = FALSE;
    DbgPrint("AA_Topology: building the descriptor failed with status 0x%08X\n", static_cast<ULONG>(status));
  }
  return status;
}

NTSTATUS HandleVolumeProperty(PPCPROPERTY_REQUEST request) {
  using namespace topofilter;
  if (!request || !request->PropertyItem || request->PropertyItem->Id != KSPROPERTY_AUDIO_VOLUMELEVEL) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  NodeLine n;
  NTSTATUS status = FindNodeLine(request, &n);
  if (!NT_SUCCESS(status)) return status;
  // A node can carry the volume table and still be refused here if its line number is not listed.
  const bool listed = VolumeGetLine(n.Index) || n.Index == LinePcBeepVol;
  if (!listed) return STATUS_INVALID_PARAMETER;
  // Answered before the channel is parsed, because a basic support query does not have to name
  // one.
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    LONG step, minimum, maximum;
    DefaultVolumeRange(n.Index, &step, &minimum, &maximum);
    // A range read from the device replaces all three defaults together, never just one of them.
    if (n.RangeRead) step = n.Range.Step, minimum = n.Range.Minimum, maximum = n.Range.Maximum;
    return BasicSupport(request, n, VT_I4, step, minimum, maximum);
  }
  LONG channel;
  if (!RequestChannel(request, &channel) || !request->Value) return STATUS_INVALID_PARAMETER;
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    if (request->ValueSize < sizeof(LONG)) return STATUS_INVALID_PARAMETER;
    // Reading needs one definite channel: -1 is refused, and 1 works only on a stereo line other
    // than the PC beep.
    const bool right = channel == 1 && n.Stereo && n.Index != LinePcBeepVol;
    if (channel != 0 && !right) return STATUS_INVALID_PARAMETER;
    const LONG value = n.Line->GetValue(channel);
    RtlCopyMemory(request->Value, &value, sizeof(value));
    request->ValueSize = sizeof(value);
    return STATUS_SUCCESS;
  }
  if (request->Verb & KSPROPERTY_TYPE_SET) {
    // A set needs exactly four bytes, while a get accepts a larger buffer and reports the four it
    // used.
    if (request->ValueSize != sizeof(LONG)) return STATUS_INVALID_PARAMETER;
    if (channel != 0 && channel != 1 && channel != -1) return STATUS_INVALID_PARAMETER;
    if (n.Index == LinePcBeepVol && channel == 1) return STATUS_INVALID_PARAMETER;
    LONG value;
    RtlCopyMemory(&value, request->Value, sizeof(value));
    return SetLine(n, channel, value);
  }
  return STATUS_INVALID_PARAMETER;
}

// Serves the mute, AGC and loudness properties alike: the line number, not the property, decides
// which channels may be read or written.
NTSTATUS HandleBooleanProperty(PPCPROPERTY_REQUEST request) {
  using namespace topofilter;
  if (!request || !request->PropertyItem) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG id = request->PropertyItem->Id;
  if (id != KSPROPERTY_AUDIO_MUTE && id != KSPROPERTY_AUDIO_AGC && id != KSPROPERTY_AUDIO_LOUDNESS) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  NodeLine n;
  NTSTATUS status = FindNodeLine(request, &n);
  if (!NT_SUCCESS(status)) return status;
  // Lines that may answer for the right channel too, provided n.Stereo holds; those in getMono
  // answer for channel 0 only.
  const bool getStereo = InRange(n.Index, 9, 13) || InRange(n.Index, 15, 19) || n.Index == LineSpdifIn ||
                         n.Index == LineAc3Mute;
  const bool getMono = n.Index == LineMicBoost || n.Index == LineMasterLoudness || InRange(n.Index, 39, 45);
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    if (!getStereo && !getMono && !BooleanSetLine(n.Index)) return STATUS_INVALID_PARAMETER;
    return BasicSupport(request, n, VT_BOOL, 1, 0, 1);
  }
  LONG channel;
  if (!RequestChannel(request, &channel) || !request->Value || request->ValueSize < sizeof(ULONG)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    const bool answers = channel == 0 ? (getStereo || getMono) : (channel == 1 && getStereo && n.Stereo);
    if (!answers) return STATUS_INVALID_PARAMETER;
    // Whatever non-zero value the line holds is returned as 1, the value expected of a BOOL.
    const ULONG value = n.Line->GetValue(channel) != 0 ? 1 : 0;
    RtlCopyMemory(request->Value, &value, sizeof(value));
    request->ValueSize = sizeof(value);
    return STATUS_SUCCESS;
  }
  if (request->Verb & KSPROPERTY_TYPE_SET) {
    if (channel != 0 && channel != 1 && channel != -1) return STATUS_INVALID_PARAMETER;
    LONG given;
    RtlCopyMemory(&given, request->Value, sizeof(given));
    // Any non-zero input is stored as 1, so 0xFFFFFFFF from a client and 1 have the same effect.
    const LONG value = given != 0 ? 1 : 0;
    if (BooleanSetLine(n.Index)) {
      status = SetLine(n, channel, value);
      // The flag copies the line for the AC-3 stream, so it changes only when the line accepted
      // the value.
      if (NT_SUCCESS(status) && n.Index == LineAc3Mute) n.Miniport->m_bAc3Mute = value != 0;
      return status;
    }
    if (BooleanChannel0Line(n.Index)) {
      if (channel == 1) return STATUS_INVALID_PARAMETER;
      status = n.Line->SetValue(value, 0);
      if (n.Index != LineMicBoost) n.Miniport->UpdateTopologyMicMonitor();
      return status;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS HandleMuxProperty(PPCPROPERTY_REQUEST request) {
  using namespace topofilter;
  if (!request || !request->PropertyItem || request->PropertyItem->Id != KSPROPERTY_AUDIO_MUX_SOURCE ||
      !request->Value || request->ValueSize < sizeof(ULONG)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  NodeLine n;
  NTSTATUS status = FindNodeLine(request, &n);
  if (!NT_SUCCESS(status)) return status;
  // The selector is the one line with this property; other nodes are turned away here.
  if (n.Index != LineRecordSel) return STATUS_INVALID_PARAMETER;
  CMiniportAA* miniport = n.Miniport;
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    const LONG source = n.Line->GetValue(0);
    // Translates the stored source back into an input number. With the list 8, 1, 4 and the line
    // holding 4, the answer is 3.
    for (LONG i = 1; i <= miniport->m_RecSelCount; ++i) {
      if (miniport->m_RecSelSource[i] != source) continue;
      const ULONG input = static_cast<ULONG>(i);
      RtlCopyMemory(request->Value, &input, sizeof(input));
      request->ValueSize = sizeof(input);
      return STATUS_SUCCESS;
    }
    // The line holds a source no input of this device carries.
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (request->Verb & KSPROPERTY_TYPE_SET) {
    LONG input;
    RtlCopyMemory(&input, request->Value, sizeof(input));
    // Passes on an input number, not a source value; SetRecordSource checks the range.
    return miniport->SetRecordSource(input);
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

// --- Record source and monitor ----------------------------------------------------------------

namespace topofilter {

// Stereo mix is made in software when the device has no mix of its own (no
// line 31, or its record's second word 0).
BOOLEAN HardwareStereoMix(CMixerValueStore* lines) {
  CMixerLine* mix = lines ? lines->FindLine(LineStereoMix) : nullptr;
  if (!mix) return FALSE;
  ControlRange range = {};
  // A failed read counts as no hardware mix, which leads the callers to choose the software
  // loopback.
  return NT_SUCCESS(mix->GetInfo(&range, sizeof(range))) && range.Word1 != 0;
}

}  // namespace topofilter

// Takes the one-based selector input and translates it to a source value. The line is written
// first, and everything after it follows from the accepted value.
NTSTATUS CMiniportAA::SetRecordSource(LONG input) {
  using namespace topofilter;
  // With no built topology the count is 0, so every input is refused.
  if (input < 1 || input > m_RecSelCount) return STATUS_INVALID_PARAMETER;
  CMixerLine* line = m_Topology.MixerLines ? m_Topology.MixerLines->FindLine(LineRecordSel) : nullptr;
  if (!line) return STATUS_INVALID_DEVICE_STATE;
  const LONG value = m_RecSelSource[input];
  // A source the device refused is not recorded as chosen: the flags and
  // the capture path stay with the one that plays.
  const NTSTATUS status = line->SetValue(value, 0);
  if (!NT_SUCCESS(status)) return status;
  // Set for source 8 and for 9 even with a hardware mix; the loopback flag below is narrower.
  // Source 9 on a device with its own mix gives TRUE here, FALSE there and mode 0; source 8 gives
  // TRUE, FALSE and mode 1.
  m_bSoftwareStereoMix = value == kSourceWaveOut || value == kSourceStereoMix;
  m_bRecSelLoopback = value == kSourceStereoMix && !topofilter::HardwareStereoMix(m_Topology.MixerLines);
  // Has to follow the SetValue above, since it reads the selector line to learn the current
  // source.
  UpdateTopologyMicMonitor();
  if (m_pFormatBroker) m_pFormatBroker->SetMode((value == kSourceWaveOut || m_bRecSelLoopback) ? 1 : 0);
  return STATUS_SUCCESS;
}

// Brings the monitor in step with the selector and the source switch, and can be called
// repeatedly: an open monitor is kept while the switch stays on and is closed when it goes off or
// the new source has no switch here.
VOID CMiniportAA::UpdateTopologyMicMonitor() {
  using namespace topofilter;
  CMixerValueStore* lines = m_Topology.MixerLines;
  CMixerLine* record = lines ? lines->FindLine(LineRecordSel) : nullptr;
  if (!record) return;
  const LONG source = record->GetValue(0);
  // For stereo mix, mono mix and non-positive values the monitor is left as it is, open or closed.
  if (source <= 0 || source >= kSourceStereoMix) return;
  CMixerLine* switchLine = source <= 6 ? lines->FindLine(static_cast<ULONG>(38 + source)) : nullptr;
  if (switchLine && switchLine->GetValue(0) != 0) {
    if (m_pTopologyMicMonitor) return;
    CMicMonitor* monitor = nullptr;
    if (!NT_SUCCESS(g_MiniportFactories.CreateMicMonitor(this, &monitor)) || !monitor) return;
    // 48 kHz, two channels, 16 bits: a frame is 2 * 2 = 4 bytes, which makes 48000 * 4 = 192000
    // bytes a second. The derived fields must change along with the rate or the width.
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    if (!NT_SUCCESS(g_MicMonitorEntries.Open(monitor, &format))) {
      // Not kept closed: the next switch-on tries again.
      g_MicMonitorEntries.Delete(monitor);
      return;
    }
    // Stored only after a successful open, so a non-null pointer means an open monitor that must
    // be closed before it is deleted.
    m_pTopologyMicMonitor = monitor;
    return;
  }
  if (m_pTopologyMicMonitor) {
    g_MicMonitorEntries.Close(m_pTopologyMicMonitor);
    g_MicMonitorEntries.Delete(m_pTopologyMicMonitor);
    m_pTopologyMicMonitor = nullptr;
  }
}

VOID CMiniportAA::ApplySavedRecordSource() {
  using namespace topofilter;
  CMixerLine* line = m_Topology.MixerLines ? m_Topology.MixerLines->FindLine(LineRecordSel) : nullptr;
  // Needs both the built topology and the format broker; without either it returns and changes
  // nothing, so it has to be called once both exist.
  if (!line || !m_pFormatBroker) return;
  const LONG value = line->GetValue(0);
  // The same test as a selection at run time: a device that mixes the
  // render output into its capture itself must not get it a second time.
  m_bRecSelLoopback = value == kSourceStereoMix && !HardwareStereoMix(m_Topology.MixerLines);
  // Mode 1 for wave out, and for stereo mix when it is made in software; any other source gives
  // mode 0.
  m_pFormatBroker->SetMode((value == kSourceWaveOut || m_bRecSelLoopback) ? 1 : 0);
}
