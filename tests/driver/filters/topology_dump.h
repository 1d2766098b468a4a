// The topology filter's descriptor as text: pins, nodes, connections and the
// record selector's inputs, with the identifiers by name.
#pragma once

#include <cstdio>
#include <string>

#include "miniportaa.h"
#include "mixerline.h"

namespace topotest {

// Renders a topology filter descriptor as one string, so that a test can compare the whole filter
// with a literal. Dump() walks the pins, the nodes, the connections and then the selector's inputs
// in index order; GuidName() shortens identifiers, TableName() condenses a node's automation table
// and End() writes one side of a connection. The structure comes from the descriptor, while pin
// kinds, line numbers and selector sources come from the miniport, so both arguments must belong
// to the same initialised miniport.
inline std::string GuidName(const GUID* g) {
  if (!g) return "-";
  struct Named {
    const GUID* guid;
    const char* name;
  };
  static const Named kNames[] = {
      {&KSCATEGORY_AUDIO, "AUDIO"},
      {&KSNODETYPE_LINE_CONNECTOR, "LINE_CONNECTOR"},
      {&KSNODETYPE_ANALOG_CONNECTOR, "ANALOG_CONNECTOR"},
      {&KSNODETYPE_MICROPHONE, "MICROPHONE"},
      {&KSNODETYPE_PHONE_LINE, "PHONE_LINE"},
      {&KSNODETYPE_SPDIF_INTERFACE, "SPDIF"},
      {&KSNODETYPE_SPEAKER, "SPEAKER"},
      {&KSNODETYPE_CD_PLAYER, "CD_PLAYER"},
      {&KSNODETYPE_TV_TUNER_AUDIO, "TV_TUNER"},
      {&KSNODETYPE_VOLUME, "VOLUME"},
      {&KSNODETYPE_MUTE, "MUTE"},
      {&KSNODETYPE_AGC, "AGC"},
      {&KSNODETYPE_LOUDNESS, "LOUDNESS"},
      {&KSNODETYPE_MUX, "MUX"},
      {&KSNODETYPE_SUM, "SUM"},
      {&KSAUDFNAME_LINE_IN, "LINE_IN"},
      {&KSAUDFNAME_VOLUME_CONTROL, "VOLUME_CONTROL"},
      {&KSAUDFNAME_LINE_IN_VOLUME, "LINE_IN_VOLUME"},
      {&KSAUDFNAME_LINE_MUTE, "LINE_MUTE"},
      {&KSAUDFNAME_AUX_VOLUME, "AUX_VOLUME"},
      {&KSAUDFNAME_AUX_MUTE, "AUX_MUTE"},
      {&KSAUDFNAME_CD_VOLUME, "CD_VOLUME"},
      {&KSAUDFNAME_CD_MUTE, "CD_MUTE"},
      {&KSAUDFNAME_WAVE_VOLUME, "WAVE_VOLUME"},
      {&KSAUDFNAME_MIC_VOLUME, "MIC_VOLUME"},
      {&KSAUDFNAME_MIC_MUTE, "MIC_MUTE"},
      {&KSAUDFNAME_PC_SPEAKER_VOLUME, "PC_SPEAKER_VOLUME"},
      {&KSAUDFNAME_PC_SPEAKER_MUTE, "PC_SPEAKER_MUTE"},
      {&KSAUDFNAME_RECORDING_SOURCE, "RECORDING_SOURCE"},
      {&KSAUDFNAME_MASTER_VOLUME, "MASTER_VOLUME"},
      {&KSAUDFNAME_MASTER_MUTE, "MASTER_MUTE"},
  };
  for (const Named& n : kNames) {
    if (IsEqualGUIDAligned(*g, *n.guid)) return n.name;
  }
  char text[40];
  // An identifier outside the table keeps only its first 48 bits, as in {3EC8502B-5D89}; two that
  // differ only after that would print alike.
  std::snprintf(text, sizeof text, "{%08X-%04X}", static_cast<unsigned>(g->Data1), g->Data2);
  return text;
}

inline std::string TableName(const PCAUTOMATION_TABLE* table) {
  if (!table) return "-";
  std::string out;
  // Ids are joined in table order, with "b" for an item that also answers basic support: a single
  // item 13 with it gives "13b", items 21 and 23 without it give "21+23". A table with no items
  // gives an empty string, unlike the "-" of a null table.
  for (ULONG i = 0; i < table->PropertyCount; ++i) {
    const PCPROPERTY_ITEM& item = table->Properties[i];
    out += (i ? "+" : "") + std::to_string(item.Id) + (item.Flags & KSPROPERTY_TYPE_BASICSUPPORT ? "b" : "");
  }
  return out;
}

inline std::string End(ULONG node, ULONG pin) {
  // PCFILTER_NODE stands for the filter itself, so the pin is one of its own: "P5", against
  // "N13.0" for pin 0 of node 13.
  return node == PCFILTER_NODE ? "P" + std::to_string(pin) : "N" + std::to_string(node) + "." + std::to_string(pin);
}

// One line per pin ("P<number> k<kind> <flow> <category> <name>"), node
// ("N<number> L<line> <type> <name> <property ids>"), connection and the
// selector's inputs (input=source value).
inline std::string Dump(const PCFILTER_DESCRIPTOR* f, const CMiniportAA* m) {
  std::string out;
  for (ULONG i = 0; i < f->PinCount; ++i) {
    const KSPIN_DESCRIPTOR& k = f->Pins[i].KsPinDescriptor;
    out += "P" + std::to_string(i) + " k" + std::to_string(m->TopologyPins()->KindByNumber(static_cast<LONG>(i))) +
           (k.DataFlow == KSPIN_DATAFLOW_IN ? " in " : " out ") + GuidName(k.Category) + " " + GuidName(k.Name) + "\n";
  }
  for (ULONG i = 0; i < f->NodeCount; ++i) {
    const PCNODE_DESCRIPTOR& n = f->Nodes[i];
    out += "N" + std::to_string(i) + " L" + std::to_string(m->MixerLines()->LineIndexByNode(static_cast<LONG>(i))) +
           " " + GuidName(n.Type) + " " + GuidName(n.Name) + " " + TableName(n.AutomationTable) + "\n";
  }
  for (ULONG i = 0; i < f->ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR& c = f->Connections[i];
    out += End(c.FromNode, c.FromNodePin) + ">" + End(c.ToNode, c.ToNodePin) + "\n";
  }
  out += "sel";
  // Selector inputs count from 1, so m_RecSelSource[0] is not printed; a count of 0 leaves the
  // bare line "sel".
  for (LONG i = 1; i <= m->m_RecSelCount; ++i) out += " " + std::to_string(i) + "=" + std::to_string(m->m_RecSelSource[i]);
  return out + "\n";
}

}  // namespace topotest
