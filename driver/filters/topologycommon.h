// What both topology filters ("AA_Topology", "AB_Topology") are built of
// and answer their node requests with: the pin and node names the system
// resolves through the driver's registry entries, the bridge pins' analog
// range, the descriptor's pool blocks, nodes whose mixer line starts from
// the family's control of its number, and the request checks and the
// stepped-range answer of basic support. Each filter keeps its own rows,
// tables and rules.
#pragma once

#include "adapterif.h"
#include "descriptorbuilder.h"
#include "devicefamily.h"
#include "miniportfactories.h"

// The pool tag of the topology descriptors' blocks.
inline constexpr ULONG kTopologyTag = MakeTag("TOPO");

namespace topology_common {

// --- Names the system resolves through the driver's registry entries ----------------------
inline constexpr GUID kNameAuxAlternative = {0x3A8FE731, 0xDA60, 0x4BD7, {0xAD, 0x6F, 0x7E, 0x16, 0xE4, 0x0C, 0x8A, 0x84}};
inline constexpr GUID kNameAux = {0xAF24C5CC, 0xA32D, 0x479F, {0x9F, 0xFB, 0xBF, 0xD0, 0x0E, 0x13, 0x5B, 0xA9}};
// The video input's pin, which the main pair calls its TV tuner.
inline constexpr GUID kNameTvTuner = {0x32E06BEE, 0xBD20, 0x48B8, {0x95, 0x52, 0xE5, 0x24, 0x0E, 0xAF, 0x05, 0xBC}};
inline constexpr GUID kNamePcBeepPin = {0x51C53816, 0x3407, 0x4BA0, {0x8B, 0x4D, 0xB4, 0xFC, 0xAD, 0xC6, 0x5A, 0x54}};
inline constexpr GUID kNameStereoMixPin = {0x3EC8502B, 0x5D89, 0x4D2D, {0xA7, 0x8A, 0xFF, 0x45, 0xCA, 0x18, 0xA3, 0xB7}};
inline constexpr GUID kNameMonoMixPin = {0x00DFF078, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
inline constexpr GUID kNameSpdifInPin = {0x5AEA5794, 0xAA8A, 0x4AAF, {0xAB, 0x8B, 0x48, 0x54, 0xC9, 0x7B, 0x5D, 0x90}};
inline constexpr GUID kNameSpdifOutPin = {0x2C42DDBD, 0x85D3, 0x4DAE, {0x94, 0x73, 0x82, 0xFB, 0xAF, 0x51, 0xBC, 0x5B}};
inline constexpr GUID kNameVideoVolume = {0x9B46E708, 0x992A, 0x11D2, {0xAC, 0x4D, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
inline constexpr GUID kNameVideoMute = {0x9B46E709, 0x992A, 0x11D2, {0xAC, 0x4D, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
inline constexpr GUID kNamePhoneVolume = {0x0A8C1A87, 0x42B0, 0x11D2, {0x95, 0xD2, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID kNamePhoneMute = {0x0A8C1A88, 0x42B0, 0x11D2, {0x95, 0xD2, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID kNameSourceSwitch = {0xE23E291E, 0x1B5B, 0x4657, {0xB0, 0x46, 0x01, 0x90, 0x38, 0x3A, 0xBC, 0xA1}};
inline constexpr GUID kNameSpdifInSwitch = {0xD0DF1519, 0x7207, 0x4135, {0x9E, 0xFD, 0x93, 0x40, 0x61, 0x11, 0x3F, 0xFA}};
inline constexpr GUID kNameStereoMixVolume = {0x1AD247ED, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
inline constexpr GUID kNameMonoMixVolume = {0x22B0EAFE, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};

// The topology pins of both pairs by kind: the pin map finds them by these
// numbers, and the wave filter's bridges meet the three from and to it.
enum TopologyPinKind : LONG {
  kTopoPinWaveRender = 0,  // from the wave filter's PCM render path
  kTopoPinLineIn = 1,
  kTopoPinAux = 2,
  kTopoPinCd = 3,
  kTopoPinMic = 4,
  kTopoPinPcBeep = 5,
  kTopoPinVideo = 6,
  kTopoPinStereoMix = 7,
  kTopoPinMonoMix = 8,
  kTopoPinPhone = 10,
  kTopoPinSpdifIn = 11,
  kTopoPinNonPcmRender = 12,  // from the wave filter's non-PCM path
  kTopoPinSpeaker = 13,
  kTopoPinCapture = 14,  // to the wave filter's capture path
  kTopoPinSpdifOut = 15,
};

// Bridge pins have no instances and this one range.
extern KSDATARANGE g_AnalogRange;
extern const PKSDATARANGE g_AnalogRanges[1];

// Room in a topology descriptor's arrays.
inline constexpr ULONG kMaxPins = 16;
inline constexpr ULONG kMaxNodes = 70;
inline constexpr ULONG kMaxConnections = 128;

// The descriptor and its three arrays (zeroed paged pool), the pin map and
// the mixer lines, persisted with `pair`'s index after their names; the
// builder writes into the arrays and finds pins and nodes in the two maps.
// On failure the caller frees what was made (FreeFilterDescription).
NTSTATUS AllocateTopologyDescription(FilterDescription* d, PDEVICE_OBJECT device, ULONG pair,
                                     CDescriptorBuilder* build);

// What a node's mixer line starts from: nothing (a software line), or the
// family's control of the line's number over a mono or stereo preset.
enum class LineControl { None, Mono, Stereo };
MixerControlRecord FamilyLineControl(IDeviceFamilyInfo* family, ULONG pair, ULONG line, LineControl kind);
// The next node with its mixer line `row.Kind`.
NTSTATUS AddFamilyLineNode(CDescriptorBuilder* build, CMixerValueStore* lines, IDeviceFamilyInfo* family, ULONG pair,
                           const NodeRow& row, LineControl kind, LONG initial);

// The frame of a topology filter's builder: the family's answers for the
// pair, the description being built and the descriptor builder over its
// arrays. BuildDescriptor allocates, runs the filter's three steps in order
// and describes the filter.
class CTopologyBuilder {
 public:
  NTSTATUS BuildDescriptor(const PCAUTOMATION_TABLE* filterTable);

 protected:
  CTopologyBuilder(IDeviceFamilyInfo* family, ULONG pair, IAdapterCommon* adapter, FilterDescription* d);
  ~CTopologyBuilder() = default;
  CTopologyBuilder(const CTopologyBuilder&) = delete;
  CTopologyBuilder& operator=(const CTopologyBuilder&) = delete;

  virtual NTSTATUS BuildPins() = 0;
  virtual NTSTATUS BuildNodes() = 0;
  virtual NTSTATUS BuildConnections() = 0;

  // The family's feature (list 1) and topology control (list 2) switches for the pair.
  BOOLEAN Feature(ULONG id) const { return m_pFamily->IsFeatureEnabled(m_Pair, id) != 0; }
  BOOLEAN Control(ULONG id) const { return m_pFamily->IsTopologyFeatureEnabled(m_Pair, id) != 0; }
  // A node with its mixer line `line`.
  NTSTATUS Node(ULONG line, const GUID* type, const GUID* name, const PCAUTOMATION_TABLE* table, LineControl kind,
                LONG initial = 0);

  IDeviceFamilyInfo* m_pFamily;
  ULONG m_Pair;
  FilterDescription* m_pD;
  PDEVICE_OBJECT m_pDevice;
  CDescriptorBuilder m_Build;
};

// --- Node requests ------------------------------------------------------------------------

inline bool InRange(ULONG value, ULONG low, ULONG high) { return value >= low && value <= high; }
// 16.16 fixed-point decibels.
constexpr LONG Decibels(LONG whole, LONG tenths = 0) { return whole * 65536 + tenths * 65536 / 10; }

// The channel of the request's instance; false when the instance is too short.
bool RequestChannel(PPCPROPERTY_REQUEST request, LONG* channel);

// The basic-support answer: the access flags alone into a value too small
// for the description; the description; and with `ranges` stepped ranges
// (0 to 2, one a channel) its members list too, when the value holds all of
// it.
NTSTATUS DescribeSteppedProperty(PPCPROPERTY_REQUEST request, ULONG access, ULONG variantType, ULONG ranges,
                                 ULONG membersFlags, LONG step, LONG minimum, LONG maximum);

}  // namespace topology_common
