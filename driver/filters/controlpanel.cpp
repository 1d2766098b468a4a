// The control-panel property set of "AA_Topology" and the paths that apply
// its values.
#include "controlpanel.h"

#include "miniportaa.h"

// No items until the set is part of the build.
const PCAUTOMATION_TABLE g_ControlPanelAutomationTable = {sizeof(PCPROPERTY_ITEM), 0, nullptr, 0, 0, nullptr, 0, 0,
                                                         nullptr, 0};

NTSTATUS CMiniportAA::AccessSpeakerConfig(ULONG op, SpeakerConfigRecord* record) {
  if (!record) return STATUS_INVALID_PARAMETER;
  if (op == 1) {
    *record = m_SpeakerCfg;
    return STATUS_SUCCESS;
  }
  DbgPrint("CMiniportAA: the speaker configuration's set path is not part of this build\n");
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CMiniportAA::SetSpdifOutput(const UCHAR*, BOOLEAN) {
  DbgPrint("CMiniportAA: the S/PDIF output's set path is not part of this build\n");
  return STATUS_NOT_IMPLEMENTED;
}

VOID CMiniportAA::LoadSpdifOutput() {}
