// The building blocks both filters' descriptors are made of: pin and node
// rows kept as static const tables next to the filter that serves them, and
// connections written as chains of endpoints of which only the present ones
// are joined. Each filter keeps its own blocks; the builder fills them.
#pragma once

#include "pinmap.h"
#include "portcls.h"

class CMixerValueStore;
struct MixerControlRecord;

// One pin of a filter. The data ranges are the filter's own copies.
struct PinRow {
  LONG Kind;
  const GUID* Category;
  const GUID* Name;
  ULONG Instances;
  KSPIN_DATAFLOW Flow;
  KSPIN_COMMUNICATION Communication;
};

// One node of a filter; `Kind` is the wave node kind or the topology's mixer line.
struct NodeRow {
  LONG Kind;
  const GUID* Type;
  const GUID* Name;
  const PCAUTOMATION_TABLE* Table;
};

// One step of a chain: a filter pin or a node, both by kind. An optional
// step that was not built is passed over; a required one that was not
// built leaves the whole chain out.
struct ChainEnd {
  BOOLEAN IsPin;
  BOOLEAN Optional;
  LONG Kind;
};
constexpr ChainEnd PinEnd(LONG kind) { return {TRUE, FALSE, kind}; }
constexpr ChainEnd NodeEnd(LONG kind) { return {FALSE, FALSE, kind}; }
constexpr ChainEnd Optional(ChainEnd end) { return {end.IsPin, TRUE, end.Kind}; }

class CDescriptorBuilder {
 public:
  // The longest chain a filter writes.
  static constexpr ULONG kMaxChain = 10;

  // The blocks the rows and chains are written into, each with its room.
  VOID UsePins(PCPIN_DESCRIPTOR* pins, ULONG room) { m_pPins = pins, m_MaxPins = room; }
  VOID UseNodes(PCNODE_DESCRIPTOR* nodes, ULONG room) { m_pNodes = nodes, m_MaxNodes = room; }
  VOID UseConnections(PCCONNECTION_DESCRIPTOR* connections, ULONG room) {
    m_pConnections = connections, m_MaxConnections = room;
  }

  // Where pin and node numbers are looked up by kind: a map of node kinds
  // (the wave filter) or the mixer lines that own the nodes (the topology).
  VOID FindPinsIn(const CPinMap* pins) { m_pPinMap = pins; }
  VOID FindNodesIn(const CPinMap* nodes) { m_pNodeMap = nodes; }
  VOID FindNodesIn(const CMixerValueStore* lines) { m_pLines = lines; }

  // The next pin, numbered in `map`, with its data ranges.
  NTSTATUS AddPin(CPinMap* map, const PinRow& row, const PKSDATARANGE* ranges, ULONG rangeCount);
  // The next node, numbered in `map`.
  NTSTATUS AddNode(CPinMap* map, const NodeRow& row);
  // The next node with the mixer line `row.Kind` that owns it.
  NTSTATUS AddLineNode(CMixerValueStore* lines, const NodeRow& row, const MixerControlRecord* control, LONG initial);

  // Joins the chain's built endpoints in order: a filter pin by its number,
  // a node from output 0 into input 1, the last node into `lastInput`.
  NTSTATUS ChainOf(const ChainEnd* ends, ULONG count, ULONG lastInput);
  template <ULONG N>
  NTSTATUS Chain(const ChainEnd (&ends)[N], ULONG lastInput = 1) {
    return ChainOf(ends, N, lastInput);
  }

  // The filter descriptor over what was built, with no categories.
  VOID Describe(PCFILTER_DESCRIPTOR* filter, const PCAUTOMATION_TABLE* table) const;

  ULONG PinCount() const { return m_nPins; }
  ULONG NodeCount() const { return m_nNodes; }
  ULONG ConnectionCount() const { return m_nConnections; }

 private:
  // The pin or node number of an endpoint; false when it was not built.
  BOOLEAN Resolve(const ChainEnd& end, ULONG* node, ULONG* pin) const;

  PCPIN_DESCRIPTOR* m_pPins = nullptr;
  ULONG m_MaxPins = 0;
  PCNODE_DESCRIPTOR* m_pNodes = nullptr;
  ULONG m_MaxNodes = 0;
  PCCONNECTION_DESCRIPTOR* m_pConnections = nullptr;
  ULONG m_MaxConnections = 0;
  const CPinMap* m_pPinMap = nullptr;
  const CPinMap* m_pNodeMap = nullptr;
  const CMixerValueStore* m_pLines = nullptr;
  ULONG m_nPins = 0, m_nNodes = 0, m_nConnections = 0;
};
