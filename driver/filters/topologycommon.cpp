/*
 * Allocates and fills the filter description behind a mixer topology, and answers the property
 * checks its node handlers share. BuildDescriptor first gets the zeroed arrays and the two maps,
 * then runs the derived filter's pin, node and connection steps, which write through the shared
 * descriptor builder. Node lines pass through Node and AddFamilyLineNode, where the family may
 * supply the control they start from. The request helpers at the end hold no state and work only
 * on the request they are given.
 */
#include "topologycommon.h"

#include <cstring>

#include "mixerline.h"

namespace topology_common {

KSDATARANGE g_AnalogRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                             KSDATAFORMAT_SPECIFIER_NONE};
// The header's extern declaration gives this const array external linkage; without it the array
// would be local to this source file.
const PKSDATARANGE g_AnalogRanges[1] = {&g_AnalogRange};

namespace {

PVOID TopologyBlock(ULONG bytes) {
  PVOID block = ExAllocatePoolWithTag(PagedPool, bytes, kTopologyTag);
  if (block) RtlZeroMemory(block, bytes);
  return block;
}

}  // namespace

NTSTATUS AllocateTopologyDescription(FilterDescription* d, PDEVICE_OBJECT device, ULONG pair,
                                     CDescriptorBuilder* build) {
  d->Descriptor = static_cast<PPCFILTER_DESCRIPTOR>(TopologyBlock(sizeof(PCFILTER_DESCRIPTOR)));
  auto* pins = static_cast<PCPIN_DESCRIPTOR*>(TopologyBlock(kMaxPins * sizeof(PCPIN_DESCRIPTOR)));
  auto* nodes = static_cast<PCNODE_DESCRIPTOR*>(TopologyBlock(kMaxNodes * sizeof(PCNODE_DESCRIPTOR)));
  auto* connections =
      static_cast<PCCONNECTION_DESCRIPTOR*>(TopologyBlock(kMaxConnections * sizeof(PCCONNECTION_DESCRIPTOR)));
  // The blocks are recorded before the null check, so that after a partial failure the caller can
  // still find and free those that were made.
  d->Blocks[0] = pins;
  d->Blocks[1] = nodes;
  d->Blocks[2] = connections;
  if (!d->Descriptor || !pins || !nodes || !connections) return STATUS_INSUFFICIENT_RESOURCES;
  d->Pins = new (NonPagedPool, kPinMapTag) CPinMap();
  if (!d->Pins) return STATUS_INSUFFICIENT_RESOURCES;
  d->MixerLines = new (NonPagedPool, kMixerLineTag) CMixerValueStore(device, pair);
  if (!d->MixerLines) return STATUS_INSUFFICIENT_RESOURCES;
  build->UsePins(pins, kMaxPins);
  build->UseNodes(nodes, kMaxNodes);
  build->UseConnections(connections, kMaxConnections);
  build->FindPinsIn(d->Pins);
  build->FindNodesIn(d->MixerLines);
  return STATUS_SUCCESS;
}

MixerControlRecord FamilyLineControl(IDeviceFamilyInfo* family, ULONG pair, ULONG line, LineControl kind) {
  MixerControlRecord control = {nullptr, kind == LineControl::Stereo};
  FamilyControl found = {};
  // When the family has no control for the line, Effect stays null but the record still carries
  // the mono or stereo choice.
  if (NT_SUCCESS(family->GetControl(pair, line, &found))) control.Effect = found.Effect;
  return control;
}

NTSTATUS AddFamilyLineNode(CDescriptorBuilder* build, CMixerValueStore* lines, IDeviceFamilyInfo* family, ULONG pair,
                           const NodeRow& row, LineControl kind, LONG initial) {
  // A software line never asks the family; the null record tells it apart from a line whose family
  // lookup failed.
  if (kind == LineControl::None) return build->AddLineNode(lines, row, nullptr, initial);
  const MixerControlRecord control = FamilyLineControl(family, pair, static_cast<ULONG>(row.Kind), kind);
  return build->AddLineNode(lines, row, &control, initial);
}

CTopologyBuilder::CTopologyBuilder(IDeviceFamilyInfo* family, ULONG pair, IAdapterCommon* adapter,
                                   FilterDescription* d)
    : m_pFamily(family), m_Pair(pair), m_pD(d), m_pDevice(adapter ? adapter->GetDeviceObject() : nullptr) {}

// The first failing step stops the rest and its status is returned. Describe runs last and only on
// success, so a failed build never publishes half-filled arrays through the descriptor.
NTSTATUS CTopologyBuilder::BuildDescriptor(const PCAUTOMATION_TABLE* filterTable) {
  NTSTATUS status = AllocateTopologyDescription(m_pD, m_pDevice, m_Pair, &m_Build);
  if (NT_SUCCESS(status)) status = BuildPins();
  if (NT_SUCCESS(status)) status = BuildNodes();
  if (NT_SUCCESS(status)) status = BuildConnections();
  if (NT_SUCCESS(status)) m_Build.Describe(m_pD->Descriptor, filterTable);
  return status;
}

NTSTATUS CTopologyBuilder::Node(ULONG line, const GUID* type, const GUID* name, const PCAUTOMATION_TABLE* table,
                                LineControl kind, LONG initial) {
  const NodeRow row = {static_cast<LONG>(line), type, name, table};
  return AddFamilyLineNode(&m_Build, m_pD->MixerLines, m_pFamily, m_Pair, row, kind, initial);
}

// On false the channel is left unwritten. True means only that four bytes were present; the
// value's range is for the caller to judge.
bool RequestChannel(PPCPROPERTY_REQUEST request, LONG* channel) {
  if (!request->Instance || request->InstanceSize < sizeof(LONG)) return false;
  std::memcpy(channel, request->Instance, sizeof(LONG));
  return true;
}

NTSTATUS DescribeSteppedProperty(PPCPROPERTY_REQUEST request, ULONG access, ULONG variantType, ULONG ranges,
                                 ULONG membersFlags, LONG step, LONG minimum, LONG maximum) {
  if (!request->Value || request->ValueSize < sizeof(ULONG)) return STATUS_INVALID_DEVICE_REQUEST;
  // A value of 4 to 39 bytes gets the access flags alone, and ValueSize drops to 4.
  if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
    std::memcpy(request->Value, &access, sizeof(access));
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  struct {
    KSPROPERTY_DESCRIPTION Description;
    KSPROPERTY_MEMBERSHEADER Members;
    KSPROPERTY_STEPPING_LONG Ranges[2];
  } answer = {};
  static_assert(sizeof(answer) == 88, "a stereo stepped answer is 88 bytes");
  // The clamp must precede the size calculation and the loop, since the answer has room for two
  // ranges.
  if (ranges > 2) ranges = 2;
  // With 40 bytes of description, 16 of header and 16 a range, no ranges give 40, one gives 72 and
  // two give 88.
  const ULONG size =
      sizeof(answer.Description) + (ranges ? sizeof(answer.Members) + ranges * sizeof(answer.Ranges[0]) : 0);
  answer.Description.AccessFlags = access;
  // This is the full size even when only the description is copied, so a caller with a 40-byte
  // value learns how much a complete stereo answer needs: 88.
  answer.Description.DescriptionSize = size;
  answer.Description.PropTypeSet.Set = KSPROPTYPESETID_General;
  answer.Description.PropTypeSet.Id = variantType;
  answer.Description.MembersListCount = ranges ? 1 : 0;
  answer.Members.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
  answer.Members.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
  answer.Members.MembersCount = ranges;
  answer.Members.Flags = membersFlags;
  for (ULONG c = 0; c < ranges; ++c) {
    answer.Ranges[c].SteppingDelta = static_cast<ULONG>(step);
    answer.Ranges[c].Bounds.SignedMinimum = minimum;
    answer.Ranges[c].Bounds.SignedMaximum = maximum;
  }
  // The members list goes only with its ranges, into a value that holds all of it.
  const ULONG given = ranges && request->ValueSize >= size ? size : sizeof(KSPROPERTY_DESCRIPTION);
  std::memcpy(request->Value, &answer, given);
  request->ValueSize = given;
  return STATUS_SUCCESS;
}

}  // namespace topology_common
