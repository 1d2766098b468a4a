/*
 * Fills arrays supplied by the caller with the pin, node and connection descriptors of a PortCls
 * filter, then points a filter descriptor at them. Rows come first: a row's index in its array is
 * the number registered for its kind, and chains find their endpoints by kind. A chain therefore
 * has to follow the rows it joins, and Describe comes last because it copies the counts as they
 * stand.
 */
#include "descriptorbuilder.h"

#include "mixerline.h"

NTSTATUS CDescriptorBuilder::AddPin(CPinMap* map, const PinRow& row, const PKSDATARANGE* ranges, ULONG rangeCount) {
  if (m_nPins >= m_MaxPins) return STATUS_INSUFFICIENT_RESOURCES;
  // The number is registered before the slot is taken, so a refused Append leaves the array and
  // its count unchanged.
  NTSTATUS status = map->Append(static_cast<LONG>(m_nPins), row.Kind);
  if (!NT_SUCCESS(status)) return status;
  PCPIN_DESCRIPTOR& pin = m_pPins[m_nPins++];
  pin.MaxGlobalInstanceCount = row.Instances;
  pin.MaxFilterInstanceCount = row.Instances;
  pin.MinFilterInstanceCount = 0;
  pin.AutomationTable = nullptr;
  pin.KsPinDescriptor.DataRangesCount = rangeCount;
  // Only the pointer is stored: the ranges must stay valid as long as the descriptor is used.
  pin.KsPinDescriptor.DataRanges = ranges;
  pin.KsPinDescriptor.DataFlow = row.Flow;
  pin.KsPinDescriptor.Communication = row.Communication;
  pin.KsPinDescriptor.Category = row.Category;
  pin.KsPinDescriptor.Name = row.Name;
  return STATUS_SUCCESS;
}

NTSTATUS CDescriptorBuilder::AddNode(CPinMap* map, const NodeRow& row) {
  if (m_nNodes >= m_MaxNodes) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = map->Append(static_cast<LONG>(m_nNodes), row.Kind);
  if (!NT_SUCCESS(status)) return status;
  PCNODE_DESCRIPTOR& node = m_pNodes[m_nNodes++];
  node.Flags = 0;
  node.AutomationTable = row.Table;
  node.Type = row.Type;
  node.Name = row.Name;
  return STATUS_SUCCESS;
}

NTSTATUS CDescriptorBuilder::AddLineNode(CMixerValueStore* lines, const NodeRow& row,
                                         const MixerControlRecord* control, LONG initial) {
  if (m_nNodes >= m_MaxNodes) return STATUS_INSUFFICIENT_RESOURCES;
  PCNODE_DESCRIPTOR* cursor = m_pNodes + m_nNodes;
  // The count goes in by address and the cursor starts at the first free slot; nothing here
  // advances m_nNodes itself.
  return AddMixerNode(lines, static_cast<ULONG>(row.Kind), &cursor, row.Type, row.Name, row.Table, &m_nNodes,
                      control, initial);
}

BOOLEAN CDescriptorBuilder::Resolve(const ChainEnd& end, ULONG* node, ULONG* pin) const {
  if (end.IsPin) {
    // A kind without a number gives -1, which the cast turns into a huge value, so the outputs
    // mean something only when the result is true.
    const LONG number = m_pPinMap ? m_pPinMap->NumberByKind(end.Kind) : -1;
    *node = PCFILTER_NODE;
    *pin = static_cast<ULONG>(number);
    return number >= 0;
  }
  LONG number = -1;
  if (m_pNodeMap) number = m_pNodeMap->NumberByKind(end.Kind);
  // When both lookups are set, the mixer lines' answer replaces the map's, even if it is negative.
  if (m_pLines) number = m_pLines->NodeByLineIndex(static_cast<ULONG>(end.Kind));
  *node = static_cast<ULONG>(number);
  *pin = 0;
  return number >= 0;
}

NTSTATUS CDescriptorBuilder::ChainOf(const ChainEnd* ends, ULONG count, ULONG lastInput) {
  // This check keeps the two stack arrays in bounds, as `built` never passes `count`.
  if (count > kMaxChain) return STATUS_INVALID_PARAMETER;
  ULONG nodes[kMaxChain], pins[kMaxChain];
  ULONG built = 0;
  for (ULONG i = 0; i < count; ++i) {
    // A slot is kept only when its endpoint resolves; otherwise the next endpoint overwrites it.
    // Pin 0, a missing optional node and node 3 leave two entries and so one connection, pin 0 to
    // node 3.
    if (Resolve(ends[i], &nodes[built], &pins[built])) {
      ++built;
    } else if (!ends[i].Optional) {
      // No connection has been written yet, so the chain is dropped whole and this counts as
      // success.
      return STATUS_SUCCESS;
    }
  }
  // Written as i + 1 < built because built - 1 would wrap around when nothing resolved.
  for (ULONG i = 0; i + 1 < built; ++i) {
    if (m_nConnections >= m_MaxConnections) return STATUS_INSUFFICIENT_RESOURCES;
    const BOOLEAN fromPin = nodes[i] == PCFILTER_NODE;
    const BOOLEAN toPin = nodes[i + 1] == PCFILTER_NODE;
    // With three built endpoints, i = 1 is the last link and takes lastInput. If the chain ends in
    // a filter pin, the pin's number is used instead.
    const ULONG input = i + 2 == built ? lastInput : 1;
    m_pConnections[m_nConnections++] = {nodes[i], fromPin ? pins[i] : 0, nodes[i + 1], toPin ? pins[i + 1] : input};
  }
  return STATUS_SUCCESS;
}

VOID CDescriptorBuilder::Describe(PCFILTER_DESCRIPTOR* filter, const PCAUTOMATION_TABLE* table) const {
  filter->Version = 0;
  filter->AutomationTable = table;
  filter->PinSize = sizeof(PCPIN_DESCRIPTOR);
  filter->PinCount = m_nPins;
  filter->Pins = m_pPins;
  filter->NodeSize = sizeof(PCNODE_DESCRIPTOR);
  filter->NodeCount = m_nNodes;
  filter->Nodes = m_pNodes;
  filter->ConnectionCount = m_nConnections;
  filter->Connections = m_pConnections;
  filter->CategoryCount = 0;
  filter->Categories = nullptr;
}
